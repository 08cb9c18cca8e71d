// Node priorities, start monitors and the priority listings; environment
// entries of every type; mount points with and without pools.
#include "cdb_test_util.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/CDB_SQLite_Services.h"

using namespace qzmcdb;
using cdbtest::raw_value;
using cdbtest::sqlite3_cli;
using Strings = std::vector<std::string>;

namespace {

// Puts the service store through writes, refusals and removals on the fixture's database, and
// reads raw rows where the stored form differs from what the readers return. Steps within a test
// build on the rows left by earlier ones, so their order matters.
class qzmcdbSvcEnv : public cdbtest::CdbTest {
protected:
    SQLite_Services &s = sqlite_svc;
    // The capture has to be open before the call runs, which is why the call arrives as a closure.
    // Its code goes out through rc because the return value carries the printed text.
    std::string listing(const std::function<int()> &call, int *rc)
    {
        testing::internal::CaptureStdout();
        *rc = call();
        return testing::internal::GetCapturedStdout();
    }
};

}  // namespace

TEST_F(qzmcdbSvcEnv, NodePriorityRangeAndKeptColumns)
{
    // 0 and 63 are the accepted ends of the range; 64 and -1 fall just outside. The refused writes
    // for c leave no row, as the dump below lists a and b alone.
    EXPECT_EQ(s._create_server_priority_param(db, "web", "a", 0), 0);
    EXPECT_EQ(s._create_server_priority_param(db, "web", "b", 63), 0);
    EXPECT_EQ(s._create_server_priority_param(db, "web", "c", 64), CDB_VALOUTOFRANGE);
    EXPECT_EQ(s._create_server_priority_param(db, "web", "c", -1), CDB_VALOUTOFRANGE);
    EXPECT_EQ(s._create_server_start_monitor_param(db, "web", "a", "T1 AND T2"), 0);
    // A finds the row stored as a, since node names match regardless of case. The priority goes
    // from 0 to 7 and the start monitor written just before stays.
    EXPECT_EQ(s._create_server_priority_param(db, "web", "A", 7), 0);
    EXPECT_EQ(s._create_server_start_monitor_param(db, "web", "b", "T3"), 0);
    EXPECT_EQ(sqlite3_cli(db, "SELECT server_name, priority, start_monitor FROM servers ORDER BY 1;"),
              "a|7|@T1 AND @T2\nb|63|@T3\n");
    // Clearing keeps the node among the service's nodes.
    EXPECT_EQ(s._remove_server_priority_param(db, "web", "a"), 0);
    EXPECT_EQ(s.get_servers_for_service(db, "web"), (Strings{"a", "b"}));
    EXPECT_EQ(s._read_server_priority_param(db, "web", "a"), "");
    EXPECT_EQ(s._remove_server_priority_param(db, "web", "zz"), CDB_SQL_DELETE);
    EXPECT_EQ(s._remove_server_start_monitor_param(db, "web", "zz"), CDB_SQL_DELETE);
    EXPECT_EQ(s._remove_server_start_monitor_param(db, "web", "a"), 0);
    // quote() tells an empty string from NULL, which plain output would show alike: a cleared
    // monitor is stored as ''.
    EXPECT_EQ(sqlite3_cli(db, "SELECT quote(start_monitor) FROM servers WHERE server_name = 'a';"), "''\n");
    EXPECT_EQ(s._read_server_start_monitor_param(db, "web", "a"), "");
}

// A written name is stored with a leading @, and reading puts the service and node in its place:
// T1 becomes @T1, then web-alpha-T1. Operators count only in capitals, so a small "or" is stored
// as a name. %_FCDEV_MONITOR gets no mark, while true and false are marked but come back as TRUE
// and FALSE without the prefix.
TEST_F(qzmcdbSvcEnv, StartMonitorForms)
{
    struct Case {
        const char *written;
        const char *stored;
        const char *read;
    };
    const Case cases[] = {
        {"T1 AND T2", "@T1 AND @T2", "web-alpha-T1 AND web-alpha-T2"},
        {"T1 AND (T2 OR T3)", "@T1 AND (@T2 OR @T3)", "web-alpha-T1 AND (web-alpha-T2 OR web-alpha-T3)"},
        {"((T12 or T3))", "((@T12 @or @T3))", "((web-alpha-T12 web-alpha-or web-alpha-T3))"},
        {"t1 and t2", "@t1 @and @t2", "web-alpha-t1 web-alpha-and web-alpha-t2"},
        {"%_FCDEV_MONITOR OR T1", "%_FCDEV_MONITOR OR @T1", "%_FCDEV_MONITOR OR web-alpha-T1"},
        {"true OR T1", "@true OR @T1", "TRUE OR web-alpha-T1"},
        {"false AND T1 XOR False", "@false AND @T1 XOR @False", "FALSE AND web-alpha-T1 XOR FALSE"},
        {"NOT ( T1 EOR T2 )", "NOT ( @T1 EOR @T2 )", "NOT ( web-alpha-T1 EOR web-alpha-T2 )"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.written);
        // Service and node are the same in every round, so each write replaces the monitor of one
        // row. The unfiltered SELECT below depends on that.
        ASSERT_EQ(s._create_server_start_monitor_param(db, "web", "alpha", c.written), 0);
        EXPECT_EQ(raw_value(db, "SELECT start_monitor FROM servers;"), c.stored);
        EXPECT_EQ(s._read_server_start_monitor_param(db, "web", "alpha"), c.read);
    }
}

TEST_F(qzmcdbSvcEnv, RefusedStartMonitorKeepsTheStoredOne)
{
    ASSERT_EQ(s._create_server_start_monitor_param(db, "web", "alpha", "T1"), 0);
    struct Case {
        const char *monitor;
        int expected;
    };
    // @ and -, which the stored and expanded forms use themselves, are refused in a name, and so
    // are & and _, though %_FCDEV_MONITOR passes as a whole. Blanks alone count as empty, not as a
    // bad character.
    const Case cases[] = {
        {"T1 & T2", CDB_INVALIDCHAR}, {"vnic_1 OR e0", CDB_INVALIDCHAR}, {"@T1", CDB_INVALIDCHAR},
        {"T-1", CDB_INVALIDCHAR},     {"", CDB_EMPTY_STRING},            {"   ", CDB_EMPTY_STRING},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.monitor);
        EXPECT_EQ(s._create_server_start_monitor_param(db, "web", "alpha", c.monitor), c.expected);
        EXPECT_EQ(s._read_server_start_monitor_param(db, "web", "alpha"), "web-alpha-T1");
    }
}

TEST_F(qzmcdbSvcEnv, PriorityListings)
{
    int rc = -1;
    EXPECT_EQ(listing([&] { return s.list_service_priorities_cli(db); }, &rc), "");
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(s.write_service_vip(db, "s", "10.0.0.5", "e0", "alpha", "", 1, false), 0);
    ASSERT_EQ(s._create_server_priority_param(db, "s", "beta", 0), 0);
    // Setting and then clearing leaves a node that has a row but no priority, the case that prints
    // as a bare beta line.
    ASSERT_EQ(s._remove_server_priority_param(db, "s", "beta"), 0);
    ASSERT_EQ(s._write_service_param(db, "s", "priority", "2", true), 0);
    ASSERT_EQ(s.write_service_description(db, "t", "no address"), 0);
    EXPECT_EQ(listing([&] { return s.list_server_priorities_cli(db, "s"); }, &rc), "alpha : 1\nbeta : \n");
    EXPECT_EQ(rc, 0);
    // An unset service priority prints as -, whereas the unset node priority above prints as
    // nothing. The brackets stay even without an address.
    EXPECT_EQ(listing([&] { return s.list_service_priorities_cli(db); }, &rc), "s [10.0.0.5] : 2\nt [] : -\n");
    EXPECT_EQ(rc, 0);
    // Neither this call nor the one for ghost prints anything to standard output, so the code
    // alone tells a service without nodes from an unknown one.
    EXPECT_EQ(listing([&] { return s.list_server_priorities_cli(db, "t"); }, &rc), "");
    EXPECT_EQ(rc, CDB_NOSERVER);
    EXPECT_EQ(listing([&] { return s.list_server_priorities_cli(db, "ghost"); }, &rc), "");
    EXPECT_EQ(rc, CDB_NOSERVICE);
}

TEST_F(qzmcdbSvcEnv, EveryEnvironmentType)
{
    struct Case {
        setenv_type type;
        const char *key;
        const char *value;
        const char *stored;
    };
    const Case cases[] = {
        {ENV_STANDARD, "MODE", "fast", "standard"},
        {ENV_ADDIT_POOL, "tank2", "1234", "additional-pool"},
        {ENV_ZPOOL_GUID, "ZPOOL_GUID", "5678", "zpool-guid"},
        {ENV_RESERVATION, "c0t1d0", "", "reservation"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_EQ(s._create_service_env_param(db, c.type, "web", c.key, c.value, false), 0);
        // The last argument picks keys when false and values when true. For the reservation the
        // value list holds one empty string; it is not an empty list.
        EXPECT_EQ(s.get_setenvs_of_type(db, "web", c.type, false), Strings{c.key});
        EXPECT_EQ(s.get_setenvs_of_type(db, "web", c.type, true), Strings{c.value});
    }
    EXPECT_EQ(sqlite3_cli(db, "SELECT type, key, quote(value) FROM setenv ORDER BY rowid;"),
              "standard|MODE|'fast'\nadditional-pool|tank2|'1234'\nzpool-guid|ZPOOL_GUID|'5678'\n"
              "reservation|c0t1d0|''\n");
    EXPECT_EQ(s._create_service_env_param(db, static_cast<setenv_type>(9), "web", "K", "v", false), CDB_EMPTY_STRING);
    // One key space per service: the type of an existing key never changes.
    EXPECT_EQ(s._create_service_env_param(db, ENV_STANDARD, "web", "ZPOOL_GUID", "1", false), CDB_SQL_WRITE);
    // With the last argument true an existing key is updated: the value becomes 1, but the row
    // stays a zpool-guid although ENV_STANDARD was passed.
    EXPECT_EQ(s._create_service_env_param(db, ENV_STANDARD, "web", "ZPOOL_GUID", "1", true), 0);
    EXPECT_EQ(sqlite3_cli(db, "SELECT type, value FROM setenv WHERE key = 'ZPOOL_GUID';"), "zpool-guid|1\n");
    EXPECT_EQ(s._read_service_env_param(db, "web", "tank2", ENV_STANDARD, true), "1234");
    EXPECT_EQ(s._delete_service_env_param(db, "web", "nokey"), CDB_SQL_DELETE);
    // Once the last of the four entries is gone, the service has nothing left and its row in
    // services goes too.
    for (const Case &c : cases)
        EXPECT_EQ(s._delete_service_env_param(db, "web", c.key), 0);
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM services;"), "0");
}

TEST_F(qzmcdbSvcEnv, EnvironmentReadsOnMissingTableAndUnknownService)
{
    EXPECT_EQ(s._read_service_env_param(db, "web", "K", ENV_STANDARD, true), "");
    EXPECT_TRUE(s.get_additional_pools(db, "web").empty());
    ASSERT_EQ(s.write_service_description(db, "web", "x"), 0);
    ASSERT_EQ(s._create_service_env_param(db, ENV_STANDARD, "web", "K", "v", false), 0);
    EXPECT_TRUE(s.get_additional_pools(db, "ghost").empty());
    EXPECT_EQ(cdblog.get_err(), CDB_NOSERVICE);
}

TEST_F(qzmcdbSvcEnv, MountPointsWithAndWithoutPools)
{
    ASSERT_EQ(s._create_mountpoint_param(db, "web", "/data", "", false), 0);
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM services;"), "1");
    // A second unlinked create of the same mount point adds nothing.
    EXPECT_EQ(s._create_mountpoint_param(db, "web", "/data", "", false), CDB_SQL_WRITE);
    EXPECT_EQ(s._create_mountpoint_param(db, "web", "/data", "", true), 0);
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM mount_points;"), "1");

    // A pool can be linked only after it was added to the service as ENV_ADDIT_POOL, and its name
    // is compared exactly: TANK2 does not find tank2.
    EXPECT_EQ(s._create_mountpoint_param(db, "web", "/p", "tank2", false), CDB_VALNOTFOUND);
    ASSERT_EQ(s._create_service_env_param(db, ENV_ADDIT_POOL, "web", "tank2", "1", false), 0);
    EXPECT_EQ(s._create_mountpoint_param(db, "web", "/p", "TANK2", false), CDB_VALNOTFOUND);
    EXPECT_EQ(s._create_mountpoint_param(db, "web", "/p", "tank2", false), 0);
    EXPECT_EQ(s._create_mountpoint_param(db, "web", "/p", "tank2", false), CDB_SQL_WRITE);
    EXPECT_EQ(s._create_mountpoint_param(db, "web", "/p", "tank2", true), 0);
    // This linked row stands beside the unlinked /data, since mount point and pool together tell
    // rows apart.
    EXPECT_EQ(s._create_mountpoint_param(db, "web", "/data", "tank2", false), 0);

    EXPECT_EQ(s._read_mountpoint_param(db, "web", "/p", "pool", true), "tank2");
    EXPECT_EQ(s._read_mountpoint_param(db, "web", "/nothere", "pool", true), "");
    Strings linked = s._get_mountpoint_param_list(db, "web", "tank2", true);
    std::sort(linked.begin(), linked.end());
    EXPECT_EQ(linked, (Strings{"/data", "/p"}));
    // An empty service and pool mean no filter: /data without a pool, /data on tank2 and /p on
    // tank2 make 3, and the row of service db then makes 4.
    EXPECT_EQ(s._get_mountpoint_param_list(db, "", "", true).size(), 3u);
    ASSERT_EQ(s._create_mountpoint_param(db, "db", "/db", "", false), 0);
    EXPECT_EQ(s._get_mountpoint_param_list(db, "", "", true).size(), 4u);

    // By service and mount point alone: linked and unlinked rows go.
    EXPECT_EQ(s._delete_mountpoint_param(db, "web", "/data", ""), 0);
    EXPECT_EQ(s._get_mountpoint_param_list(db, "web", "", true), Strings{"/p"});
    EXPECT_EQ(s._delete_mountpoint_param(db, "web", "/data", ""), CDB_SQL_DELETE);
    EXPECT_EQ(s._delete_mountpoint_param(db, "ghost", "/data", ""), CDB_NOSERVICE);
    // An empty mount point removes all that db has. Nothing else held db in services, so it
    // leaves, while web stays with /p and tank2.
    EXPECT_EQ(s._delete_mountpoint_param(db, "db", "", ""), 0);
    EXPECT_EQ(sqlite3_cli(db, "SELECT name FROM services;"), "web\n");
}
