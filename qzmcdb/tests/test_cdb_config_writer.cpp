// The configuration file writer against golden files: every line exactly,
// the "# Created" line by its pattern. The same golden files are fed to the
// daemon's own parser by tests/system/test_cdb_config_files.py.
//
// QZMCDB_WRITE_GOLDEN=1 rewrites the golden files from the current output
// (for a deliberate format change; review the diff).
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "cdb_test_util.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/QZMDB_Config.h"
#include "qzmdb/QZMDB_Global.h"
#include "qzmdb/QZMDB_Heartbeats.h"
#include "qzmdb/QZMDB_Props.h"
#include "qzmdb/QZMDB_Services.h"

using namespace qzmcdb;
using cdbtest::raw_sql;
using cdbtest::sqlite3_cli;

#ifndef QZMCDB_GOLDEN_DIR
#error "QZMCDB_GOLDEN_DIR must name the golden files' folder"
#endif

namespace {

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

class qzmcdbConfigWriter : public cdbtest::CdbTest {
protected:
    QZMDB_Services &f = qzmdb_services;
    QZMDB_Global &g = qzmdb_global;
    QZMDB_Heartbeats &h = qzmdb_heartbeats;
    QZMDB_Config &c = qzmdb_config;

    void TearDown() override
    {
        cli.singleNodeFlag = false;
        cdblog.trigger_debug_mode(0);
    }

    std::string preview(bool tags, bool primary, int *rc = nullptr)
    {
        std::ostringstream out;
        int r = c.config_preview(out, db, tags, primary);
        if (rc)
            *rc = r;
        return out.str();
    }

    // Compares `text` with the golden file line by line; the "# Created"
    // line by pattern.
    void expect_golden(const std::string &text, const std::string &name)
    {
        std::string path = std::string(QZMCDB_GOLDEN_DIR) + "/" + name;
        const char *w = getenv("QZMCDB_WRITE_GOLDEN");
        if (w && std::string(w) == "1") {
            std::ofstream(path, std::ios::binary) << text;
            return;
        }
        std::string golden = slurp(path);
        ASSERT_FALSE(golden.empty()) << path;
        std::istringstream a(text), b(golden);
        std::string la, lb;
        int n = 0;
        static const std::regex created(R"(# Created \w{3} \d{4}-\d\d-\d\d \d\d:\d\d:\d\d \S+ by .*)");
        while (true) {
            bool ga = static_cast<bool>(std::getline(a, la)), gb = static_cast<bool>(std::getline(b, lb));
            n++;
            if (!ga || !gb) {
                EXPECT_EQ(ga, gb) << name << " differs in length at line " << n;
                break;
            }
            if (lb.rfind("# Created ", 0) == 0) {
                EXPECT_TRUE(std::regex_match(la, created)) << name << ":" << n << ": " << la;
                EXPECT_EQ(la.substr(la.find(" by ")), lb.substr(lb.find(" by "))) << name << ":" << n;
                continue;
            }
            EXPECT_EQ(la, lb) << name << ":" << n;
        }
        EXPECT_EQ(text.back(), '\n');
    }

    // The worked example: service web on node1 (priority 1) and node2
    // (priority 0), primary vip 10.0.0.50/255.255.255.0 on e1000g0 (vips
    // ids 1 and 2), IP device monitor on, FC monitor off.
    void worked_example()
    {
        ASSERT_EQ(f.add_vip_to_service(db, "web", "10.0.0.50", "e1000g0", "node1", "255.255.255.0"), 0);
        ASSERT_EQ(f.add_vip_to_service(db, "web", "10.0.0.50", "e1000g0", "node2", "255.255.255.0"), 0);
        ASSERT_EQ(f.create_service_desc(db, "web", "Web"), 0);
        ASSERT_EQ(f.create_service_initimeout(db, "web", 20), 0);
        ASSERT_EQ(f.create_service_runtimeout(db, "web", 8), 0);
        ASSERT_EQ(f.set_server_priority(db, "web", "node1", 1), 0);
        ASSERT_EQ(f.set_server_priority(db, "web", "node2", 0), 0);
        ASSERT_EQ(g.create_cluster_name(db, "example"), 0);
        ASSERT_EQ(g.create_ipdevice_monitor(db, 3, 2), 0);
        ASSERT_EQ(h.create_net_heartbeat_pair(db, "node1", "node2"), 0);
    }

    void every_global()
    {
        ASSERT_EQ(g.create_cluster_name(db, "2site"), 0);
        ASSERT_EQ(g.create_cluster_description(db, "Two sites, one cluster"), 0);
        ASSERT_EQ(g.create_cluster_identifier(db, "east4711"), 0);
        ASSERT_EQ(g.create_disc_hb_backoff(db, 10, 2, 60), 0);
        ASSERT_EQ(g.create_poll_time(db, 2), 0);
        ASSERT_EQ(g.create_realtime(db, 1), 0);
        ASSERT_EQ(g.create_event_notify(db, "/opt/VNQ/QZM-5/bin/report_injector"), 0);
        ASSERT_EQ(g.create_ipdevice_monitor(db, 3, 2), 0);
        ASSERT_EQ(g.create_fcdevice_monitor(db, 1, 10), 0);
        ASSERT_EQ(g.create_heartbeat_timeout(db, 11), 0);
        ASSERT_EQ(g.create_net_cipher(db, 1), 0);
        ASSERT_EQ(qzmdb_prop.create_prop(db, "prop_nethb_reopensocket", "-1"), 0);
    }
};

}  // namespace

TEST_F(qzmcdbConfigWriter, WorkedExampleBothForms)
{
    worked_example();
    int rc = -1;
    expect_golden(preview(true, false, &rc), "worked_example_tags.cfg");
    EXPECT_EQ(rc, 0);
    expect_golden(preview(true, true, &rc), "worked_example_primary.cfg");
    EXPECT_EQ(rc, 0);
}

TEST_F(qzmcdbConfigWriter, GlobalsMachinesAndCommentHeader)
{
    every_global();
    ASSERT_EQ(c.create_header_comment(db, "Site A and B\\maintained by ops\\do not edit"), 0);
    ASSERT_EQ(h.create_net_heartbeat_pair(db, "node2", "node1"), 0);
    ASSERT_EQ(h.create_net_heartbeat_pair(db, "node2", "node1", "10.195.9.1"), 0);
    ASSERT_EQ(h.create_serial_heartbeat_pair(db, "node1", "node2", "/dev/term/a"), 0);
    ASSERT_EQ(h.create_disc_heartbeat_pair(db, "node2", "node1", "/dev/rdsk/c1t0d0s0", 64, 128, "", ""), 0);
    ASSERT_EQ(h.create_net_heartbeat(db, "node3", "node1", ""), 0);  // node1 also a destination only
    expect_golden(preview(false, false), "globals_machines.cfg");
}

TEST_F(qzmcdbConfigWriter, SingleNodeForms)
{
    every_global();
    ASSERT_EQ(h.create_net_heartbeat_pair(db, "node1", "node2"), 0);
    ASSERT_EQ(f.add_vip_to_service(db, "web", "10.0.0.50", "e0", "node1"), 0);
    ASSERT_EQ(f.add_vip_to_service(db, "web", "10.0.0.50", "e0", "node2"), 0);
    // The FC monitor line is commented out for a single node, so no derived
    // start monitor names %_FCDEV_MONITOR (the parser would not know it).
    cli.singleNodeFlag = true;
    ASSERT_EQ(h.create_machine_name(db, "node2"), 0);
    expect_golden(preview(true, true), "single_node.cfg");
    EXPECT_EQ(preview(true, false).find("%_FCDEV_MONITOR"), std::string::npos);
    ASSERT_EQ(h.delete_machine_name(db), 0);
    // Without its machine the single-node text holds no machine, which the
    // daemon refuses: nothing is shown, and the cause is named.
    int rc = 0;
    EXPECT_EQ(preview(true, true, &rc), "");
    EXPECT_EQ(rc, CDB_NOSERVER);
}

TEST_F(qzmcdbConfigWriter, ServicesPrioritiesPoolsAndMonitors)
{
    ASSERT_EQ(g.create_cluster_name(db, "mix"), 0);
    ASSERT_EQ(g.create_ipdevice_monitor(db, 3, 2), 0);
    ASSERT_EQ(g.create_fcdevice_monitor(db, 1, 10), 0);
    ASSERT_EQ(h.create_net_heartbeat_pair(db, "node1", "node2"), 0);
    ASSERT_EQ(h.create_net_heartbeat_pair(db, "node3", "node1"), 0);
    ASSERT_EQ(h.create_net_heartbeat_pair(db, "node3", "node2"), 0);
    // Service priorities 10, unset and 9: written 9, 10, unset.
    const char *names[] = {"ten", "none", "nine"};
    for (const char *s : names) {
        ASSERT_EQ(f.add_vip_to_service(db, s, "10.1.0.1", "e1000g0", "node1", "16"), 0);
        ASSERT_EQ(f.create_service_desc(db, s, std::string("service ") + s), 0);
    }
    ASSERT_EQ(f.set_service_priority(db, "ten", 10), 0);
    ASSERT_EQ(f.set_service_priority(db, "nine", 9), 0);
    // "nine": pools, drives, GUID, environment, mount points, an IPv6 extra
    // address, node priorities 10 and 2 and unset, operators and a custom
    // start monitor.
    ASSERT_EQ(f.create_service_option(db, "nine", "-v fast"), 0);
    ASSERT_EQ(f.create_service_initimeout(db, "nine", 0), 0);
    ASSERT_EQ(f.create_service_mount_point(db, "nine", "/data"), 0);
    ASSERT_EQ(f.create_service_setenv(db, "nine", "MODE", "fast"), 0);
    ASSERT_EQ(f.create_additional_pool(db, "nine", "pool2", "", "/pool2"), 0);
    ASSERT_EQ(f.create_additional_pool(db, "nine", "pool3", "1234567890"), 0);
    ASSERT_EQ(f.create_reservation_drive(db, "nine", "c0t5d0"), 0);
    ASSERT_EQ(f.create_reservation_drive(db, "nine", "c0t6d0"), 0);
    ASSERT_EQ(f.create_service_guid(db, "nine", "98765432109876543210"), 0);
    ASSERT_EQ(f.add_vip_to_service(db, "nine", "10.1.0.2", "e1000g1", "node1", "-"), 0);
    ASSERT_EQ(f.add_vip_to_service(db, "nine", "fd00::9", "e1000g1", "node1", "64", true), 0);
    ASSERT_EQ(f.set_ipdevice_logic(db, "nine", "node1", "e1000g1", "OR"), 0);
    ASSERT_EQ(f.set_fcdevice_logic(db, "nine", "node1", "XOR"), 0);
    ASSERT_EQ(f.add_vip_to_service(db, "nine", "10.1.0.1", "e1000g0", "node2", "16"), 0);
    ASSERT_EQ(f.add_vip_to_service(db, "nine", "10.1.0.1", "e1000g0", "node3", "16"), 0);
    ASSERT_EQ(f.set_server_priority(db, "nine", "node1", 10), 0);
    ASSERT_EQ(f.set_server_priority(db, "nine", "node2", 2), 0);
    ASSERT_EQ(raw_sql(db, "UPDATE servers SET priority = NULL WHERE server_name = 'node3';").size(), 0u);
    // An IPv6 primary vip on a service of its own.
    ASSERT_EQ(f.add_vip_to_service(db, "six", "fd00::50", "e1000g0", "node2", "64", true), 0);
    int rc = -1;
    expect_golden(preview(true, false, &rc), "services_tags.cfg");
    EXPECT_EQ(rc, 0);
    expect_golden(preview(true, true, &rc), "services_primary.cfg");
    EXPECT_EQ(rc, 0);
    expect_golden(preview(false, true, &rc), "services_plain.cfg");
    EXPECT_EQ(rc, 0);

    // A custom start monitor replaces the derived one, written as read.
    ASSERT_EQ(f.set_server_start_monitor(db, "nine", "node2", "TRUE"), 0);
    std::string text = preview(true, true);
    EXPECT_NE(text.find(" SERVER %node2\n  IPDEVICE \"e1000g0\" MONITOR_TAG T6\n  START_MONITOR TRUE\n"),
              std::string::npos)
        << text;
    // One whose device words become monitor names the file does not define
    // ("nine-node2-e1000g0") is refused by the daemon's checks, so the text
    // is not shown at all.
    ASSERT_EQ(f.set_server_start_monitor(db, "nine", "node2", "e1000g0 AND TRUE"), 0);
    EXPECT_EQ(preview(true, true, &rc), "");
    EXPECT_EQ(rc, CDB_VALIDFAIL);
}

TEST_F(qzmcdbConfigWriter, FibreChannelMonitorOnly)
{
    ASSERT_EQ(g.create_fcdevice_monitor(db, 1, 10), 0);
    ASSERT_EQ(f.add_vip_to_service(db, "web", "10.0.0.50", "e1000g0", "node1"), 0);
    ASSERT_EQ(h.create_net_heartbeat_pair(db, "node1", "node2"), 0);
    std::string text = preview(true, true);
    EXPECT_NE(text.find("\n  IPDEVICE \"e1000g0\"\n  START_MONITOR %_FCDEV_MONITOR\n"), std::string::npos) << text;
}

TEST_F(qzmcdbConfigWriter, DebugCommentLines)
{
    worked_example();
    ASSERT_EQ(f.create_service_mount_point(db, "web", "/web"), 0);
    cdblog.trigger_debug_mode(1);
    expect_golden(preview(true, false), "debug_comments.cfg");
}

TEST_F(qzmcdbConfigWriter, Bootstrap)
{
    std::string target = dir.file("config");
    EXPECT_EQ(c.make_config("", target, true), 0);
    expect_golden(slurp(target), "bootstrap.cfg");
}

TEST_F(qzmcdbConfigWriter, MakeConfigReplacesTheTargetWhole)
{
    worked_example();
    std::string target = dir.file("config");
    std::ofstream(target) << "old\n";
    chmod(target.c_str(), 0640);
    EXPECT_EQ(c.make_config(db, target, false, true, false), 0);
    std::string text = slurp(target);
    std::string again = preview(true, false);
    EXPECT_EQ(text.substr(text.find("\n#\n")), again.substr(again.find("\n#\n")));
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // No temporary file is left beside it.
    EXPECT_EQ(sqlite3_cli(db, "SELECT 1;"), "1\n");
    int files = 0;
    for (auto &e : std::filesystem::directory_iterator(dir.path()))
        files += e.path().filename().string()[0] == '.' ? 1 : 0;
    EXPECT_EQ(files, 0);
}

TEST_F(qzmcdbConfigWriter, FailuresKeepThePreviousFile)
{
    worked_example();
    std::string target = dir.file("config");
    const std::string old = "CLUSTER_NAME old\n";
    std::ofstream(target) << old;
    struct Case {
        const char *what;
        std::function<void()> arrange;
        std::function<int()> run;
        int expected;  // -1: any non-zero code
        std::function<void()> undo;
    };
    std::string missing = dir.file("missing.db");
    const Case cases[] = {
        {"missing database", [] {}, [&] { return c.make_config(missing, target); }, CDB_FILE_NOTFOUND, [] {}},
        {"line feed in a description",
         [&] { raw_sql(db, "UPDATE services SET description = 'a' || char(10) || 'b';"); },
         [&] { return c.make_config(db, target, false, true); }, CDB_INVALIDCHAR,
         [&] { raw_sql(db, "UPDATE services SET description = 'Web';"); }},
        {"quote in a quoted global",
         [&] { raw_sql(db, "UPDATE global SET cluster_description = 'say \"hi\"';"); },
         [&] { return c.make_config(db, target); }, CDB_INVALIDCHAR,
         [&] { raw_sql(db, "UPDATE global SET cluster_description = NULL;"); }},
        {"carriage return in a heartbeat",
         [&] { raw_sql(db, "UPDATE heartbeats SET via_path = '10.9.9.9' || char(13) WHERE source_node = 'node1';"); },
         [&] { return c.make_config(db, target); }, CDB_INVALIDCHAR,
         [&] { raw_sql(db, "UPDATE heartbeats SET via_path = '' WHERE source_node = 'node1';"); }},
        {"line feed in the header comment", [&] { qzmdb_prop.root_create(db, "HEADER_COMMENT", "one\ntwo", "", true); },
         [&] { return c.make_config(db, target); }, CDB_INVALIDCHAR, [&] { c.delete_header_comment(db); }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        k.arrange();
        int rc = k.run();
        if (k.expected < 0)
            EXPECT_NE(rc, 0);
        else
            EXPECT_EQ(rc, k.expected);
        EXPECT_EQ(slurp(target), old);
        k.undo();
    }
    EXPECT_EQ(c.make_config(db, target), 0);  // the undos leave a writable database
}

// A service the writer would leave out is refused where it is stored, with
// the reason, and nothing of it is stored: a name the language cannot hold
// (35) or the name of a node of the cluster (38).
TEST_F(qzmcdbConfigWriter, ServicesTheLanguageCannotHoldAreRefusedWhenStored)
{
    worked_example();
    const std::pair<const char *, int> names[] = {
        {"bad name", CDB_INVALIDCHAR}, {"2web", CDB_INVALIDCHAR}, {"web.svc", CDB_INVALIDCHAR},
        {"_web", CDB_INVALIDCHAR},     {"OR", CDB_INVALIDCHAR},   {"SERVICE", CDB_INVALIDCHAR},
        {"inet6", CDB_INVALIDCHAR},    {"10.0.0.9", CDB_INVALIDCHAR}, {"w\xc3\xa9" "b", CDB_INVALIDCHAR},
        {"db#web", CDB_INVALIDCHAR},   {"node1", CDB_VALCONFLICT}};
    const std::string before = sqlite3_cli(db, ".dump");
    for (const auto &[name, code] : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(f.add_vip_to_service(db, name, "10.0.0.60", "e0", "node1"), code);
        EXPECT_EQ(f.create_service_desc(db, name, "d"), code);
        EXPECT_EQ(f.set_server_priority(db, name, "node1", 1), code);
        EXPECT_EQ(f.create_service_mount_point(db, name, "/m"), code);
        EXPECT_EQ(f.create_reservation_drive(db, name, "c0t0d0"), code);
    }
    // The same for an environment key the SETENV line cannot hold.
    for (const char *key : {"MY VAR", "1X", "A.B", "TAG", "_x"})
        EXPECT_EQ(f.create_service_setenv(db, "web", key, "v"), CDB_INVALIDCHAR) << key;
    EXPECT_EQ(sqlite3_cli(db, ".dump"), before);
    EXPECT_EQ(f.create_service_setenv(db, "web", "MY_VAR-2", "v"), 0);
    // A node named like a service is refused where its heartbeat is stored.
    EXPECT_EQ(h.create_net_heartbeat_pair(db, "node1", "web"), CDB_VALCONFLICT);
    EXPECT_EQ(h.create_machine_name(db, "web"), CDB_VALCONFLICT);
}

// What an older version stored, or what only a later command completes (a
// node without heartbeats yet), is left out of the file: the other services
// are still shown, but the generation fails naming each one left out, and
// config-make installs nothing.
TEST_F(qzmcdbConfigWriter, ServicesLeftOutFailTheGenerationByName)
{
    worked_example();
    std::string target = dir.file("config");
    std::ofstream(target) << "old\n";
    auto stored = [&](const std::string &name, const std::string &node) {
        raw_sql(db, "INSERT INTO services (name) VALUES ('" + name + "'); INSERT INTO servers (service_name, "
                    "server_name, priority) VALUES ('" + name + "', '" + node + "', 0); INSERT INTO vips (service_name, "
                    "ipdevice, server_name, vip, netmask, is_primary, is_ipv6, ipdevice_logic) VALUES ('" + name +
                    "', 'e0', '" + node + "', '10.0.0.60', '', 1, 0, 'AND');");
    };
    struct Case {
        std::string name, node;
        int code;
        const char *says;
    };
    const Case cases[] = {
        {"bad name", "node1", CDB_INVALIDCHAR, "a service name starts with a letter"},
        {"_web", "node1", CDB_INVALIDCHAR, "a service name starts with a letter"},
        // Once written as "SERVICE web": a second block of web's name.
        {"web#x", "node1", CDB_INVALIDCHAR, "a service name starts with a letter"},
        {"node2", "node1", CDB_VALCONFLICT, "a machine of the cluster has the same name"},
        {"lone", "node5", CDB_NOSERVER, "its node node5 has no machine section"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        stored(k.name, k.node);
        Debug::cliMode = true;
        Debug::useColour = false;
        testing::internal::CaptureStderr();
        int rc = 0;
        std::string text = preview(true, true, &rc);
        int made = c.make_config(db, target, false, true, true);
        std::string said = testing::internal::GetCapturedStderr();
        Debug::cliMode = false;
        EXPECT_EQ(rc, k.code);
        EXPECT_EQ(made, k.code);
        EXPECT_EQ(text.find("SERVICE " + k.name + " "), std::string::npos);
        EXPECT_NE(text.find("SERVICE web "), std::string::npos);
        EXPECT_EQ(text.find("SERVICE web ", text.find("SERVICE web ") + 1), std::string::npos);
        EXPECT_NE(said.find("Error: service " + k.name + " left out of the configuration file: " + k.says),
                  std::string::npos)
            << said;
        EXPECT_EQ(slurp(target), "old\n");
        raw_sql(db, "DELETE FROM vips WHERE service_name = '" + k.name + "'; DELETE FROM servers WHERE service_name = '" +
                        k.name + "'; DELETE FROM services WHERE name = '" + k.name + "';");
    }
    EXPECT_EQ(c.make_config(db, target), 0);
}

TEST_F(qzmcdbConfigWriter, LockedDatabaseKeepsThePreviousFile)
{
    worked_example();
    std::string target = dir.file("config");
    std::ofstream(target) << "old\n";
    // A sqlite3 shell holds the database in an exclusive transaction.
    FILE *shell = popen(("sqlite3 '" + db + "' > /dev/null").c_str(), "w");
    ASSERT_NE(shell, nullptr);
    fputs("BEGIN EXCLUSIVE;\nDELETE FROM global;\n", shell);
    fflush(shell);
    bool locked = false;
    for (int i = 0; i < 100 && !locked; i++) {
        int rc = 0;
        raw_sql(db, "PRAGMA busy_timeout = 0; SELECT count(*) FROM global;", &rc);
        locked = rc == SQLITE_BUSY;
        if (!locked)
            usleep(50000);
    }
    EXPECT_TRUE(locked);
    EXPECT_NE(c.make_config(db, target), 0);
    EXPECT_EQ(slurp(target), "old\n");
    fputs("ROLLBACK;\n", shell);
    pclose(shell);
    EXPECT_EQ(c.make_config(db, target), 0);
}

TEST_F(qzmcdbConfigWriter, VerboseTextStaysOutOfTheFile)
{
    worked_example();
    cli.verboseFlag = 3;
    Debug::cliMode = true;
    std::string target = dir.file("config");
    testing::internal::CaptureStdout();
    int rc = c.make_config(db, target, false, true, false);
    std::string shown = testing::internal::GetCapturedStdout();
    Debug::cliMode = false;
    cli.verboseFlag = 0;
    EXPECT_EQ(rc, 0);
    EXPECT_NE(shown.find("Generating Config File"), std::string::npos);
    std::string text = slurp(target);
    std::string again = preview(true, false);
    EXPECT_EQ(text.substr(text.find("\n#\n")), again.substr(again.find("\n#\n")));
}

TEST_F(qzmcdbConfigWriter, UnwritableServiceLeavesTheOthers)
{
    worked_example();
    raw_sql(db, "INSERT INTO services (name) VALUES ('a#b#c');");
    int rc = -1;
    std::string text = preview(true, false, &rc);
    EXPECT_EQ(rc, CDB_INVALIDCHAR);
    EXPECT_NE(text.find("SERVICE web "), std::string::npos);
    EXPECT_EQ(text.find("a#b"), std::string::npos);
}

TEST_F(qzmcdbConfigWriter, TargetThatIsADirectory)
{
    worked_example();
    std::string target = dir.file("adir");
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    EXPECT_EQ(c.make_config(db, target), CDB_FILE_OPEN);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(c.make_config(db, dir.file("nodir/config")), CDB_FILE_OPEN);
}

TEST_F(qzmcdbConfigWriter, MissingDatabasePreviewWritesNothing)
{
    int rc = -1;
    std::string missing = dir.file("missing.db");
    std::ostringstream out;
    rc = c.config_preview(out, missing);
    EXPECT_EQ(rc, CDB_FILE_NOTFOUND);
    EXPECT_EQ(out.str(), "");
}

TEST_F(qzmcdbConfigWriter, SnapshotCodes)
{
    worked_example();
    std::string snap = dir.file("snap.db");
    EXPECT_EQ(c.create_sql_snapshot(db, snap), 0);
    EXPECT_EQ(c.restore_sql_snapshot(db, dir.file("nothere.db")), CDB_SQL_OPEN);
    EXPECT_EQ(c.restore_sql_snapshot(db, snap, true), 0);
    EXPECT_FALSE(std::ifstream(snap).good());
    EXPECT_EQ(c.delete_sql_snapshot(snap), CDB_SQL_BACKUP);
}
