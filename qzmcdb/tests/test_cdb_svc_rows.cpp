// Service store ground layer: the services row's life, service parameters,
// how values are bound, and the refusals that run before any statement.
#include "cdb_test_util.h"
#include "qzmdb/QZMDB_Services.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/CDB_SQLite_Heartbeat.h"
#include "qzmdb/CDB_SQLite_Services.h"

using namespace qzmcdb;
using cdbtest::raw_sql;
using cdbtest::raw_value;
using cdbtest::sqlite3_cli;

namespace {

// The tests call the store directly and then look at the tables through sqlite3_cli or raw_value.
// The expected rows therefore come from plain SQL and do not rest on the read methods under test.
class qzmcdbSvcRows : public cdbtest::CdbTest {
protected:
    SQLite_Services &s = sqlite_svc;
    // Each name ends with a newline, so one service reads as "web\n" and a table with no rows
    // reads as the empty string.
    std::string services() { return sqlite3_cli(db, "SELECT name FROM services ORDER BY name;"); }
    // The whole database as SQL text. Comparing two dumps shows a change in any table, not just in
    // the one a call was aimed at.
    std::string dump() { return sqlite3_cli(db, ".dump"); }
};

}  // namespace

TEST_F(qzmcdbSvcRows, WriteCreatesRowClearDropsItWithItsOtherParameters)
{
    EXPECT_EQ(s.write_service_description(db, "web", "front end"), 0);
    EXPECT_EQ(services(), "web\n");
    // The row already exists and the write still succeeds: a write is refused when its own column
    // is set, not when the service is there.
    EXPECT_EQ(s.write_service_option(db, "web", "-x"), 0);
    // Clearing one parameter of a service nothing else names drops the row.
    EXPECT_EQ(s.remove_service_description(db, "web"), 0);
    EXPECT_EQ(services(), "");
    // The option "-x" was never cleared itself; it went with the row. The read returns the empty
    // string, and the error code is what tells a missing service from an option that was not set.
    EXPECT_EQ(s.read_service_option(db, "web"), "");
    EXPECT_EQ(cdblog.get_err(), CDB_NOSERVICE);
}

TEST_F(qzmcdbSvcRows, RowKeptWhileAnyTableNamesTheService)
{
    struct Case {
        const char *what;
        std::function<int(const std::string &)> add;
        // Whether the services row must survive once its only parameter, the description, is
        // cleared.
        bool keeps;
    };
    std::vector<Case> cases = {
        {"vip", [&](const std::string &d) { return s.write_service_vip(d, "web", "10.0.0.1", "e0", "a", "", 0, false); }, true},
        {"server", [&](const std::string &d) { return s._create_server_priority_param(d, "web", "a", 3); }, true},
        {"setenv", [&](const std::string &d) { return s._create_service_env_param(d, ENV_STANDARD, "web", "K", "v", false); }, true},
        {"mount", [&](const std::string &d) { return s._create_mountpoint_param(d, "web", "/m", "", false); }, true},
        {"tagged heartbeat only",
         [&](const std::string &d) {
             // The heartbeat carries the tag "web", but a tag does not count as a reference, so
             // the row is dropped as if nothing named the service.
             return sqlite_hbt.create_disc_heartbeat(d, "a", "b", "/dev/x", 1, 2, "web", "", false, false);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own database, or the rows added by one case would keep the service
        // alive in the next. The file name uses the first five characters of the label ("server"
        // gives "serve.db"), so a new label must differ from the others within those five.
        std::string d = dir.file(std::string(c.what).substr(0, 5) + ".db");
        ASSERT_EQ(s.write_service_description(d, "web", "x"), 0);
        ASSERT_EQ(c.add(d), 0);
        EXPECT_EQ(s.remove_service_description(d, "web"), 0);
        EXPECT_EQ(raw_value(d, "SELECT count(*) FROM services;"), c.keeps ? "1" : "0");
    }
}

TEST_F(qzmcdbSvcRows, WriteVersusUpdateAndClearResults)
{
    ASSERT_EQ(s.write_service_description(db, "web", "one"), 0);
    // A write fills an empty column only. The refusal leaves "one" in place, and replacing a set
    // value takes the update call.
    EXPECT_EQ(s.write_service_description(db, "web", "two"), CDB_SQL_WRITE);
    EXPECT_EQ(s.read_service_description(db, "web"), "one");
    EXPECT_EQ(s.update_service_description(db, "web", "two"), 0);
    EXPECT_EQ(s.read_service_description(db, "web"), "two");
    EXPECT_EQ(s.remove_service_option(db, "web"), CDB_SQL_DELETE);  // already NULL
    // The name column identifies the row and cannot be cleared as a parameter, although it holds a
    // value. The result is the same code as for a column that is already empty.
    EXPECT_EQ(s._remove_service_param(db, "web", "name", false), CDB_SQL_DELETE);
    // A service without a row gives CDB_NOSERVICE, while an existing service with nothing to clear
    // gives CDB_SQL_DELETE.
    EXPECT_EQ(s.remove_service_option(db, "ghost"), CDB_NOSERVICE);
}

TEST_F(qzmcdbSvcRows, RowDropWithoutAnyReferringTable)
{
    ASSERT_EQ(s.write_service_description(db, "web", "x"), 0);
    // Confirms the starting point: after a description alone, none of the four referring tables
    // exists. The clearing below must take a missing table as holding no reference instead of
    // failing on it.
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('vips','servers','setenv','mount_points');"),
              "0");
    EXPECT_EQ(s.remove_service_description(db, "web"), 0);
    EXPECT_EQ(services(), "");
}

TEST_F(qzmcdbSvcRows, ExistenceTestIsExactWhileNodeLookupsFoldCase)
{
    ASSERT_EQ(s._create_server_priority_param(db, "web", "NodeA", 1), 0);
    EXPECT_TRUE(s._check_service_node_exists(db, "web", "NodeA", false));
    // Resets the error, so that the CDB_NOSERVICE checked below comes from the failed lookup and
    // not from an earlier call.
    cdblog.set_err(0);
    EXPECT_FALSE(s._check_service_node_exists(db, "web", "nodea", false));
    EXPECT_EQ(cdblog.get_err(), CDB_NOSERVICE);
    // With an empty node the test asks about the service alone. "Web" does not match "web", so
    // service names are compared exactly too.
    EXPECT_FALSE(s._check_service_node_exists(db, "Web", "", false));
    // The parameter read folds the case of the node name and finds the row of "NodeA", which the
    // existence test above did not.
    EXPECT_EQ(s._read_server_priority_param(db, "web", "nodea"), "1");
    // Names that read as numbers are compared as the text they are.
    ASSERT_EQ(s._create_server_priority_param(db, "007", "0017", 1), 0);
    EXPECT_TRUE(s._check_service_node_exists(db, "007", "0017", false));
    // Compared as numbers, 7 equals 007 and 17 equals 0017, and both of these lookups would
    // wrongly succeed.
    EXPECT_FALSE(s._check_service_node_exists(db, "7", "", false));
    EXPECT_FALSE(s._check_service_node_exists(db, "007", "17", false));
}

// Text columns keep text exactly; names that read as numbers are found.
TEST_F(qzmcdbSvcRows, TextValuesAreBoundAsText)
{
    ASSERT_EQ(s.write_service_description(db, "007", "007"), 0);
    ASSERT_EQ(s._create_service_env_param(db, ENV_STANDARD, "007", "LEVEL", "007", false), 0);
    // This is above the largest signed 64-bit integer, 9223372036854775807. If SQLite turned it
    // into a number it would become a floating point value and lose digits, so an exact match
    // proves it stayed text.
    const std::string guid = "12345678901234567890";
    ASSERT_EQ(s._create_service_env_param(db, ENV_ZPOOL_GUID, "007", "ZPOOL_GUID", guid, false), 0);
    ASSERT_EQ(s._create_server_priority_param(db, "007", "0017", 5), 0);
    // typeof shows the storage class. A description converted to a number would come back as 7
    // with type integer instead of 007 with type text.
    EXPECT_EQ(sqlite3_cli(db, "SELECT description, typeof(description), typeof(name) FROM services;"),
              "007|text|text\n");
    EXPECT_EQ(sqlite3_cli(db, "SELECT key, value, typeof(value) FROM setenv ORDER BY key;"),
              "LEVEL|007|text\nZPOOL_GUID|" + guid + "|text\n");
    // The priority is the counterpart: it is stored as an integer in the same row in which the
    // node name keeps its leading zeros as text.
    EXPECT_EQ(sqlite3_cli(db, "SELECT server_name, typeof(server_name), priority, typeof(priority) FROM servers;"),
              "0017|text|5|integer\n");
    EXPECT_EQ(sqlite3_cli(db, "SELECT name FROM services;"), "007\n");
    EXPECT_EQ(s.read_service_description(db, "007"), "007");
    EXPECT_EQ(s._read_service_env_param(db, "007", "LEVEL", ENV_STANDARD, true), "007");
    EXPECT_EQ(s._read_server_priority_param(db, "007", "0017"), "5");
    EXPECT_EQ(s.get_services_for_server(db, "0017"), std::vector<std::string>{"007"});
    EXPECT_TRUE(s._check_service_node_exists(db, "007", "0017", false));
}

TEST_F(qzmcdbSvcRows, EmptyNamesAndLineBreakersWriteNothing)
{
    // The service must exist, so that the update cases are refused for their value and not because
    // there is no row to update.
    ASSERT_EQ(s.write_service_description(db, "web", "x"), 0);
    const std::string before = dump();
    struct Case {
        const char *what;
        int expected;
        std::function<int()> call;
    };
    // The NUL case passes the length 3 explicitly. A string built from the bare literal would end
    // after "a" and be a valid description.
    std::vector<Case> cases = {
        {"empty service param", CDB_EMPTY_STRING, [&] { return s.write_service_option(db, "", "x"); }},
        {"description with LF", CDB_INVALIDCHAR, [&] { return s.update_service_description(db, "web", "a\nb"); }},
        {"option with CR", CDB_INVALIDCHAR, [&] { return s.update_service_option(db, "web", "a\rb"); }},
        {"option with quote", CDB_INVALIDCHAR, [&] { return s.update_service_option(db, "web", "say \"hi\""); }},
        {"description with NUL", CDB_INVALIDCHAR,
         [&] { return s.update_service_description(db, "web", std::string("a\0b", 3)); }},
        {"service name with LF", CDB_INVALIDCHAR, [&] { return s.write_service_description(db, "w\nb", "x"); }},
        {"empty env key", CDB_EMPTY_STRING,
         [&] { return s._create_service_env_param(db, ENV_STANDARD, "web", "", "v", false); }},
        {"env value with LF", CDB_INVALIDCHAR,
         [&] { return s._create_service_env_param(db, ENV_STANDARD, "web", "K", "a\nb", true); }},
        {"empty pool", CDB_EMPTY_STRING,
         [&] { return s._create_service_env_param(db, ENV_ADDIT_POOL, "web", "", "1", false); }},
        {"empty drive", CDB_EMPTY_STRING,
         [&] { return s._create_service_env_param(db, ENV_RESERVATION, "web", "", "", false); }},
        {"mount with quote", CDB_INVALIDCHAR, [&] { return s._create_mountpoint_param(db, "web", "/a\"b", "", false); }},
        {"vip with LF", CDB_INVALIDCHAR,
         [&] { return s.write_service_vip(db, "web", "10.0.0.1\n", "e0", "a", "", 0, false); }},
        {"netmask with CR", CDB_INVALIDCHAR,
         [&] { return s.write_service_vip(db, "web", "10.0.0.1", "e0", "a", "24\r", 0, false); }},
        {"device with quote", CDB_INVALIDCHAR,
         [&] { return s.write_service_vip(db, "web", "10.0.0.1", "e\"0", "a", "", 0, false); }},
        {"node with LF", CDB_INVALIDCHAR, [&] { return s._create_server_priority_param(db, "web", "a\nb", 1); }},
        {"empty node priority", CDB_EMPTY_STRING, [&] { return s._create_server_priority_param(db, "web", "", 1); }},
        {"empty service removal", CDB_EMPTY_STRING, [&] { return s.delete_service(db, ""); }},
        {"empty env removal key", CDB_EMPTY_STRING, [&] { return s._delete_service_env_param(db, "web", ""); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.expected);
        EXPECT_EQ(cdblog.get_err(), c.expected);
        // The dump is compared with the state before the first case. It also shows a table created
        // on the way to a refusal, since only a description has been written so far.
        EXPECT_EQ(dump(), before);
    }
}

TEST_F(qzmcdbSvcRows, EmptyServiceRemovalKeepsUntaggedHeartbeats)
{
    ASSERT_EQ(sqlite_hbt.create_net_heartbeat(db, "a", "b", "", "", true, false, false), 0);
    // The service tag is empty here. A removal that ran with an empty service name could match
    // this heartbeat and delete it.
    ASSERT_EQ(sqlite_hbt.create_disc_heartbeat(db, "a", "b", "/dev/x", 1, 2, "", "", false, false), 0);
    const std::string before = sqlite3_cli(db, "SELECT count(*) FROM heartbeats;");
    // Without this check two counts of zero would compare equal below and prove nothing.
    ASSERT_NE(before, "0\n");
    EXPECT_EQ(s.delete_service(db, ""), CDB_EMPTY_STRING);
    EXPECT_EQ(sqlite3_cli(db, "SELECT count(*) FROM heartbeats;"), before);
}

TEST_F(qzmcdbSvcRows, ServerParameterReadAndMissingColumn)
{
    ASSERT_EQ(s._create_server_priority_param(db, "web", "a", 2), 0);
    // The node is stored as "a" and found as "A", and the integer priority comes back as text.
    EXPECT_EQ(s._read_server_param(db, "web", "A", "priority", true), "2");
    // A column the table does not have reads as an empty string, the same text as a value that is
    // not set.
    EXPECT_EQ(s._read_server_param(db, "web", "a", "no_such_column", true), "");
    EXPECT_EQ(s._read_service_param(db, "web", "no_such_column", true), "");
}

// A service removal is one change: when a later table refuses its rows (a
// trigger stands in for a failing or busy write), the servers, vips and
// settings removed before it come back, and a retry then removes it all.
TEST_F(qzmcdbSvcRows, RemovalThatFailsHalfwayLeavesTheServiceWhole)
{
    QZMDB_Services &f = qzmdb_services;
    // Adding the address also creates the servers row for node1, which is why the count below
    // finds one without a separate call.
    ASSERT_EQ(f.add_vip_to_service(db, "web", "10.0.0.1", "e0", "node1"), 0);
    ASSERT_EQ(f.create_service_mount_point(db, "web", "/web"), 0);
    ASSERT_EQ(f.create_service_setenv(db, "web", "MODE", "fast"), 0);
    ASSERT_EQ(f.create_service_desc(db, "web", "Web tier"), 0);
    // Joins five row counts into one text, in the order servers, vips, mount_points, setenv,
    // services. "11111" means one row in each, and a half-finished removal would show up as a mix
    // such as "00001".
    const std::string count = "SELECT (SELECT count(*) FROM servers) || (SELECT count(*) FROM vips) || "
                              "(SELECT count(*) FROM mount_points) || (SELECT count(*) FROM setenv) || "
                              "(SELECT count(*) FROM services);";
    ASSERT_EQ(raw_value(db, count), "11111");
    int rc = 0;
    // ABORT undoes only the statement that fired the trigger and keeps earlier changes of the same
    // transaction. The other rows can therefore come back only if delete_service rolls back the
    // whole removal.
    raw_sql(db, "CREATE TRIGGER refuse BEFORE DELETE ON services BEGIN SELECT RAISE(ABORT, 'refused'); END;", &rc);
    ASSERT_EQ(rc, SQLITE_OK);
    EXPECT_NE(f.delete_service(db, "web"), 0);
    EXPECT_EQ(raw_value(db, count), "11111");
    raw_sql(db, "DROP TRIGGER refuse;", &rc);
    // The retry also shows that the failed attempt left no open transaction or other state that
    // blocks a new removal.
    EXPECT_EQ(f.delete_service(db, "web"), 0);
    EXPECT_EQ(raw_value(db, count), "00000");
}
