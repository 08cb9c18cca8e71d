// The global settings: create, read, update, clear, for every setting.
#include <functional>

#include "cdb_test_util.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/QZMDB_Global.h"

using namespace qzmcdb;
using cdbtest::raw_value;

namespace {

class qzmcdbGlobal : public cdbtest::CdbTest {};

// One setting, reached through the facade with a value of each kind.
struct Setting {
    const char *name;
    // The column can differ from the setting's name: cluster_identifier is kept in cluster_ident
    // and ipdevice_monitor in ip_device. It is used only for raw SQL checks.
    const char *column;
    std::function<std::string(const std::string &)> read;
    std::function<int(const std::string &, int)> create;  // value chosen by the int
    std::function<int(const std::string &, int)> update;
    std::function<int(const std::string &)> del;
    std::function<std::string(int)> text;  // what the int's value reads back as
};

// Being at namespace scope, the reference can be used inside the lambdas below without a capture.
QZMDB_Global &g = qzmdb_global;

// Gives every setting the same call shape, whatever its own methods take, so one loop can drive
// them all. A setting added here is picked up by the lifecycle, missing-table and unsupported-type
// tests.
std::vector<Setting> settings()
{
    // The blanks and the apostrophe make each stored value a test of SQL quoting as well: 5
    // becomes "value 5 it's".
    auto str = [](int v) { return "value " + std::to_string(v) + " it's"; };
    // The name and identifier stand bare in the configuration file.
    auto word = [](int v) { return "site" + std::to_string(v); };
    auto num = [](int v) { return std::to_string(v); };
    std::vector<Setting> s;
// The setting's name is pasted into the four method names, so they must follow the read_, create_,
// update_ and delete_ pattern. The text maker is captured by copy because the lambdas outlive this
// function.
#define TEXT_SETTING(n, col, str)                                                                        \
    s.push_back({#n, col, [](const std::string &d) { return g.read_##n(d); },                            \
                 [str](const std::string &d, int v) { return g.create_##n(d, str(v)); },                  \
                 [str](const std::string &d, int v) { return g.update_##n(d, str(v)); },                  \
                 [](const std::string &d) { return g.delete_##n(d); }, str})
// The int is passed on unchanged and is expected back in decimal, so -1 reads as "-1".
#define INT_SETTING(n, col)                                                                              \
    s.push_back({#n, col, [](const std::string &d) { return g.read_##n(d); },                            \
                 [](const std::string &d, int v) { return g.create_##n(d, v); },                          \
                 [](const std::string &d, int v) { return g.update_##n(d, v); },                          \
                 [](const std::string &d) { return g.delete_##n(d); }, num})
    // The name and the identifier use the plain word maker, since the facade refuses blanks and
    // apostrophes in both.
    TEXT_SETTING(cluster_name, "cluster_name", word);
    TEXT_SETTING(cluster_description, "cluster_description", str);
    TEXT_SETTING(cluster_identifier, "cluster_ident", word);
    TEXT_SETTING(event_notify, "event_notify", str);
    INT_SETTING(poll_time, "poll_time");
    INT_SETTING(realtime, "realtime");
    INT_SETTING(heartbeat_timeout, "heartbeat_timeout");
    INT_SETTING(net_cipher, "net_cipher");
#undef TEXT_SETTING
#undef INT_SETTING
    // Settings with several parts are written out by hand. Only the first part varies, so 5 is
    // stored with 2 and 60 and reads back as "5,2,60".
    s.push_back({"disc_hb_backoff", "disc_hb_backoff", [](const std::string &d) { return g.read_disc_hb_backoff(d); },
                 [](const std::string &d, int v) { return g.create_disc_hb_backoff(d, v, 2, 60); },
                 [](const std::string &d, int v) { return g.update_disc_hb_backoff(d, v, 2, 60); },
                 [](const std::string &d) { return g.delete_disc_hb_backoff(d); },
                 [](int v) { return std::to_string(v) + ",2,60"; }});
    // Two parts, joined by a comma when read: 5 gives "5,2".
    s.push_back({"ipdevice_monitor", "ip_device", [](const std::string &d) { return g.read_ipdevice_monitor(d); },
                 [](const std::string &d, int v) { return g.create_ipdevice_monitor(d, v, 2); },
                 [](const std::string &d, int v) { return g.update_ipdevice_monitor(d, v, 2); },
                 [](const std::string &d) { return g.delete_ipdevice_monitor(d); },
                 [](int v) { return std::to_string(v) + ",2"; }});
    s.push_back({"fcdevice_monitor", "fc_device", [](const std::string &d) { return g.read_fcdevice_monitor(d); },
                 [](const std::string &d, int v) { return g.create_fcdevice_monitor(d, v, 10); },
                 [](const std::string &d, int v) { return g.update_fcdevice_monitor(d, v, 10); },
                 [](const std::string &d) { return g.delete_fcdevice_monitor(d); },
                 [](int v) { return std::to_string(v) + ",10"; }});
    return s;
}

}  // namespace

TEST_F(qzmcdbGlobal, EverySettingLifecycle)
{
    // All settings share one database, so each pass must leave its setting cleared. The order of
    // the table then does not matter.
    for (const auto &s : settings()) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.read(db), "");
        EXPECT_EQ(s.create(db, -1), CDB_OK);
        EXPECT_EQ(s.read(db), s.text(-1));
        EXPECT_EQ(s.create(db, 5), CDB_SQL_WRITE);  // set already: unchanged
        EXPECT_EQ(s.read(db), s.text(-1));
        EXPECT_EQ(s.update(db, 5), CDB_OK);
        EXPECT_EQ(s.read(db), s.text(5));
        // Writing the value already held is a success, unlike a second create or a second delete.
        EXPECT_EQ(s.update(db, 5), CDB_OK);  // the same value again
        EXPECT_EQ(s.del(db), CDB_OK);
        EXPECT_EQ(s.read(db), "");
        // A read returns "" for a cleared setting, which could also be an empty text. The column
        // type shows that the delete left a real NULL.
        EXPECT_EQ(raw_value(db, std::string("SELECT typeof(") + s.column + ") FROM global;"), "null");
        EXPECT_EQ(s.del(db), CDB_SQL_DELETE);
    }
    // One row throughout.
    EXPECT_EQ(raw_value(db, "SELECT count(*) || ':' || min(id) FROM global;"), "1:0");
}

TEST_F(qzmcdbGlobal, NullTextAndMessages)
{
    // Messages reach the terminal only in this mode, and without colour they can be compared as
    // plain text.
    Debug::cliMode = true;
    Debug::useColour = false;
    EXPECT_EQ(g.create_event_notify(db, "NULL"), CDB_OK);  // a create stores the text
    EXPECT_EQ(g.read_event_notify(db), "NULL");
    EXPECT_EQ(g.update_event_notify(db, "NULL"), CDB_OK);  // an update clears
    EXPECT_EQ(g.read_event_notify(db), "");
    testing::internal::CaptureStderr();
    // The setting is already clear, so the update behaves like a delete that finds nothing: it
    // returns the delete's code and prints the delete's message.
    EXPECT_EQ(g.update_event_notify(db, "NULL"), CDB_SQL_DELETE);
    EXPECT_EQ(g.create_cluster_name(db, "alpha"), CDB_OK);
    EXPECT_EQ(g.create_cluster_name(db, "beta"), CDB_SQL_WRITE);
    EXPECT_EQ(g.delete_poll_time(db), CDB_SQL_DELETE);
    // Three messages for four calls, in call order: the successful create prints nothing on
    // stderr.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Error: Failed to remove event notify value [The value may not exist]\n"
              "Error: Failed to write cluster name value [The value may already exist]\n"
              "Error: Failed to remove poll time value [The value may not exist]\n");
    EXPECT_EQ(g.read_cluster_name(db), "alpha");
    // The store keeps any text, a bare integer as SQLite's number; the
    // facade takes no identifier that starts with a digit (below).
    EXPECT_EQ(sqlite_gbl.create_cluster_identifier(db, "007"), CDB_OK);
    // The store turned "007" into the integer 7, so the leading zeros are gone for good.
    EXPECT_EQ(sqlite_gbl.read_cluster_identifier(db), "7");
}

// What the configuration file cannot hold (a quote or line break in a
// quoted text, a blank in the name, an identifier that is no name) is
// refused by the facade that every path stores through, create and update
// alike, and nothing is stored. A clear ("NULL" to an update) still clears.
TEST_F(qzmcdbGlobal, TextsTheFileCannotHoldAreRefused)
{
    // Member pointers let one loop run the same checks over four settings. Only settings whose
    // create and update take a single text fit these signatures.
    struct Text {
        const char *what;
        int (QZMDB_Global::*create)(std::string, std::string);
        int (QZMDB_Global::*update)(std::string, std::string);
        std::string (QZMDB_Global::*read)(std::string);
        std::vector<std::string> refused, accepted;
    };
    // The rules differ by setting: "2site" and "OR" are good cluster names but "OR" is refused as
    // an identifier, and a description may hold blanks, a comma and a tab. The text with an
    // embedded zero byte is built with its length of 4; without it the string would end after "n"
    // and test nothing.
    const Text texts[] = {
        {"cluster name", &QZMDB_Global::create_cluster_name, &QZMDB_Global::update_cluster_name,
         &QZMDB_Global::read_cluster_name, {"my cluster", "a\"b", "it's", "a(b", "tab\there", "line\nbreak"},
         {"2site", "OR", "east.site", "%x", "a;b"}},
        {"cluster description", &QZMDB_Global::create_cluster_description, &QZMDB_Global::update_cluster_description,
         &QZMDB_Global::read_cluster_description, {"say \"hi\"", "one\ntwo", "cr\r", std::string("n\0ul", 4)},
         {"Two sites, one cluster", "it's\there"}},
        {"cluster identifier", &QZMDB_Global::create_cluster_identifier, &QZMDB_Global::update_cluster_identifier,
         &QZMDB_Global::read_cluster_identifier, {"a b", "007", "_east", "OR", "a%b", "x\ny"},
         {"east4711", "east.site", "e-1_2"}},
        {"event notifier", &QZMDB_Global::create_event_notify, &QZMDB_Global::update_event_notify,
         &QZMDB_Global::read_event_notify, {"/bin/a\"b", "/bin/a\nb"}, {"/opt/my tools/notify"}},
    };
    for (const Text &t : texts) {
        // Refused values run first, while the setting is still empty, so an empty read proves that
        // neither call stored anything.
        for (const std::string &value : t.refused) {
            SCOPED_TRACE(std::string(t.what) + ": " + value);
            EXPECT_EQ((g.*t.create)(db, value), CDB_INVALIDCHAR);
            EXPECT_EQ((g.*t.update)(db, value), CDB_INVALIDCHAR);
            EXPECT_EQ((g.*t.read)(db), "");
        }
        for (const std::string &value : t.accepted) {
            SCOPED_TRACE(std::string(t.what) + ": " + value);
            // No create comes before this, so an update also sets a value that was not there.
            EXPECT_EQ((g.*t.update)(db, value), CDB_OK);
            EXPECT_EQ((g.*t.read)(db), value);
            // Clears the setting so that the next value starts from empty.
            EXPECT_EQ((g.*t.update)(db, "NULL"), CDB_OK);
        }
    }
}

TEST_F(qzmcdbGlobal, ReadsNeverCreateAndUnsupportedType)
{
    // The database now exists and holds a table, but not the settings table, so a read has to cope
    // with the missing table rather than a missing file.
    cdbtest::raw_sql(db, "CREATE TABLE other (a);");
    for (const auto &s : settings())
        EXPECT_EQ(s.read(db), "") << s.name;
    EXPECT_EQ(qzmsql.table_exists(db, "global"), 0);

    // The facade picks its store by this shared selection, and 1 is not SQLite.
    cli.dbSelect = 1;
    for (const auto &s : settings()) {
        EXPECT_EQ(s.create(db, 1), CDB_UNSUPPORTEDDB) << s.name;
        EXPECT_EQ(s.update(db, 1), CDB_UNSUPPORTEDDB) << s.name;
        EXPECT_EQ(s.del(db), CDB_UNSUPPORTEDDB) << s.name;
        // A read has no code to return, so the empty text alone looks like an unset setting; the
        // reason is only in the logger's last error.
        EXPECT_EQ(s.read(db), "") << s.name;
        EXPECT_EQ(cdblog.get_err(), CDB_UNKNOWN_DB);
    }
    // The selection is global state and must be put back before anything else relies on it.
    cli.dbSelect = SQLITE3;
    EXPECT_EQ(qzmsql.table_exists(db, "global"), 0);
}

TEST_F(qzmcdbGlobal, FailedStatementGivesExecCode)
{
    // SQLite creates a missing file but not a missing directory, so the open fails. The code must
    // differ from CDB_SQL_WRITE, which tells the caller that a value is already set.
    EXPECT_EQ(g.create_poll_time(dir.file("no-dir/db"), 3), CDB_SQL_EXEC);
    EXPECT_EQ(sqlite_gbl.update_realtime(db, 1), CDB_OK);
    EXPECT_EQ(sqlite_gbl.read_realtime(db), "1");
}
