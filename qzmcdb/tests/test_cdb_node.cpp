// Node rename and deletion in one transaction, their lock, and the database
// resets.
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cdb_test_util.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/CDB_SQLite_Services.h"
#include "qzmdb/CDB_SQLite_Heartbeat.h"
#include "qzmdb/QZMDB_Heartbeats.h"
#include "qzmdb/QZMDB_Props.h"

using namespace qzmcdb;
using cdbtest::raw_sql;
using cdbtest::raw_value;
using Pairs = std::vector<std::vector<std::string>>;

namespace {

class qzmcdbNode : public cdbtest::CdbTest {
protected:
    SQLiteDB &q = qzmsql;
    void SetUp() override
    {
        CdbTest::SetUp();
        QZMDB_Heartbeats &h = qzmdb_heartbeats;
        h.create_net_heartbeat_pair(db, "nodeA", "nodeB");
        h.create_net_heartbeat(db, "nodeB", "nodeA", "192.168.9.1");  // private addresses of nodeA
        h.create_net_heartbeat(db, "nodeC", "nodeA", "192.168.9.2");
        h.create_disc_heartbeat_pair(db, "nodeA", "nodeC", "/dev/d", 1, 2, "svc");
        q.perform_sql_cmd(db, TBL_SERVICES, "INSERT INTO services (name) VALUES ('svc');", nullptr, 0);
        q.perform_sql_cmd(db, TBL_SERVERS, "INSERT INTO servers (service_name, server_name) VALUES ('svc', 'nodeA');",
                          nullptr, 0);
        q.perform_sql_cmd(db, TBL_VIPS,
                          "INSERT INTO vips (service_name, vip, server_name, ipdevice) VALUES ('svc', '10.9.9.9', "
                          "'nodeA', 'e1000g0');",
                          nullptr, 0);
        qzmdb_prop.create_prop(db, "custom", "kept");
    }
    std::string dump() { return cdbtest::sqlite3_cli(db, ".dump"); }
    bool snapshot_left() { return std::ifstream(db + ".tmp").good(); }
    std::string uses(const std::string &node)
    {
        return raw_value(db, "SELECT (SELECT count(*) FROM heartbeats WHERE source_node = '" + node +
                                 "' OR destination_node = '" + node + "') + (SELECT count(*) FROM servers WHERE "
                                 "server_name = '" + node + "') + (SELECT count(*) FROM vips WHERE server_name = '" +
                                 node + "');");
    }
    Pairs keep = {{"192.168.9.1", "192.168.9.1"}, {"192.168.9.2", "192.168.9.2"}};
};

}  // namespace

TEST_F(qzmcdbNode, RenameEverywhere)
{
    std::string before = uses("nodeA");
    EXPECT_EQ(q.rename_cluster_node(db, "nodeA", "nodeZ", keep), 0);
    EXPECT_EQ(uses("nodeA"), "0");
    EXPECT_EQ(uses("nodeZ"), before);
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM heartbeats WHERE via_path LIKE '192.168.9.%';"), "2");
    EXPECT_FALSE(snapshot_left());
    EXPECT_EQ(raw_value(db, "PRAGMA foreign_key_check;"), "");
}

// A node name is one name whatever its case, as the tables keep it: the
// old name in another case renames every row or none, and a name that is
// not in the database renames nothing and says so.
TEST_F(qzmcdbNode, RenameTakesTheOldNameInAnyCaseAndRefusesAnAbsentOne)
{
    std::string before = uses("nodeA");
    EXPECT_EQ(q.rename_cluster_node(db, "NODEA", "nodeZ", keep), 0);
    EXPECT_EQ(uses("nodeA"), "0");
    EXPECT_EQ(uses("nodeZ"), before);

    std::string kept = dump();
    EXPECT_NE(q.rename_cluster_node(db, "nodeQ", "nodeY", {}), 0);
    EXPECT_EQ(cdblog.get_err(), CDB_VALNOTFOUND);
    EXPECT_EQ(dump(), kept);
}

TEST_F(qzmcdbNode, RenamePrivateAddressesIncludingAnExchange)
{
    Pairs swap = {{"192.168.9.1", "192.168.9.2"}, {"192.168.9.2", "192.168.9.1"}};
    EXPECT_EQ(q.rename_cluster_node(db, "nodeA", "nodeZ", swap), 0);
    EXPECT_EQ(raw_value(db, "SELECT via_path FROM heartbeats WHERE source_node = 'nodeB' AND destination_node = "
                            "'nodeZ' AND via_path != '';"),
              "192.168.9.2");
    EXPECT_EQ(raw_value(db, "SELECT via_path FROM heartbeats WHERE source_node = 'nodeC' AND type = 'NET_4';"),
              "192.168.9.1");
    EXPECT_FALSE(snapshot_left());
}

TEST_F(qzmcdbNode, RefusalsLeaveDatabaseAndNoSnapshot)
{
    struct { std::string from, to; Pairs priv; int rc; int err; } cases[] = {
        {"nodeA", "nodeA", keep, 1, CDB_VALEXISTS},
        {"nodeA", "nodeB", keep, 1, CDB_VALEXISTS},         // a destination already
        {"nodeA", "NODEB", keep, 1, CDB_VALEXISTS},         // node names compare without case
        {"nodeA", "nodeZ", {}, 1, CDB_INVALIDTOKENS},        // two private addresses, none given
        {"nodeA", "nodeZ", {{"192.168.9.1"}, {"192.168.9.2", "x"}}, 1, CDB_INVALIDTOKENS},
        {"nodeA", "nodeZ", {{"10.0.0.1", "x"}, {"192.168.9.2", "y"}}, 1, CDB_VALNOTFOUND},
        {"nodeA", "nodeZ", {{"192.168.9.1", "x"}, {"192.168.9.2", "x"}}, 1, CDB_VALCONFLICT},
    };
    std::string before = dump();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        EXPECT_EQ(q.rename_cluster_node(db, c.from, c.to, c.priv), c.rc);
        EXPECT_EQ(cdblog.get_err(), c.err);
        EXPECT_EQ(dump(), before);
        EXPECT_FALSE(snapshot_left());
    }
    std::string empty = dir.file("empty.db");
    raw_sql(empty, "CREATE TABLE other (a);");
    EXPECT_EQ(q.rename_cluster_node(empty, "a", "b"), 1);
    EXPECT_EQ(cdblog.get_err(), CDB_VALNOTFOUND);
    EXPECT_FALSE(std::ifstream(empty + ".tmp").good());
}

TEST_F(qzmcdbNode, FailedChangeIsUndoneAndReported)
{
    // A trigger makes the vips step fail after heartbeats and servers have
    // been renamed: the snapshot puts everything back, the snapshot is
    // gone, and the failure (not the restore's success) is what comes back.
    raw_sql(db, "CREATE TRIGGER no_vip_rename BEFORE UPDATE OF server_name ON vips "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    std::string before = dump();
    int rc = q.rename_cluster_node(db, "nodeA", "nodeZ", keep);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(cdblog.get_err(), CDB_SQL_UPDATE);
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(uses("nodeZ"), "0");
    EXPECT_FALSE(snapshot_left());
}

TEST_F(qzmcdbNode, RenameWaitsForTheSnapshotLock)
{
    // Another rename (or node deletion) holds the database's snapshot lock.
    std::string lockPath = db + ".lock";
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    std::atomic<bool> done{false};
    int rc = -1;
    std::thread t([&] {
        rc = q.rename_cluster_node(db, "nodeA", "nodeZ", keep);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done);
    EXPECT_FALSE(snapshot_left());  // no snapshot taken while the other holds it
    flock(fd, LOCK_UN);
    close(fd);
    t.join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(uses("nodeZ") != "0", true);
}

// Another writer commits while a rename or a deletion runs: every library
// open of the database (there is one per statement outside a transaction)
// first lets a writer of another connection commit a row. A trigger then
// makes the change's last step fail. The change is undone; the writer's
// rows all stay.
namespace {

std::string writerDb;
std::atomic<bool> writerArmed{false};
thread_local bool inWriter = false;
std::vector<int> writerCommits;

int writer_at_open(sqlite3 *, char **, const sqlite3_api_routines *)
{
    if (!writerArmed || inWriter)
        return SQLITE_OK;
    inWriter = true;
    int n = static_cast<int>(writerCommits.size()) + 1;
    sqlite3 *h = nullptr;
    if (sqlite3_open_v2(writerDb.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(h, 100);
        std::string sql = "INSERT INTO other_writer (n) VALUES (" + std::to_string(n) + ");";
        if (sqlite3_exec(h, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK)
            writerCommits.push_back(n);
    }
    sqlite3_close(h);
    inWriter = false;
    return SQLITE_OK;
}

}  // namespace

TEST_F(qzmcdbNode, FailedChangeKeepsOtherWritersCommits)
{
    struct {
        const char *what, *trigger;
        bool rename;
    } cases[] = {
        {"rename", "BEFORE UPDATE OF server_name ON vips", true},
        {"delete", "BEFORE DELETE ON vips", false},
    };
    sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(writer_at_open));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        raw_sql(db, "DROP TABLE IF EXISTS other_writer; DROP TRIGGER IF EXISTS refuse; "
                    "CREATE TABLE other_writer (n INTEGER); CREATE TRIGGER refuse " + std::string(c.trigger) +
                        " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        std::string nodes = raw_value(db, "SELECT group_concat(source_node || destination_node) FROM heartbeats;");
        writerDb = db;
        writerCommits.clear();
        writerArmed = true;
        int rc = c.rename ? q.rename_cluster_node(db, "nodeA", "nodeZ", keep) : q.delete_cluster_node(db, "nodeA");
        writerArmed = false;
        EXPECT_EQ(rc, 1);
        EXPECT_NE(cdblog.get_err(), CDB_OK);
        ASSERT_FALSE(writerCommits.empty());
        std::string expected;
        for (int n : writerCommits)
            expected += (expected.empty() ? "" : ",") + std::to_string(n);
        EXPECT_EQ(raw_value(db, "SELECT group_concat(n) FROM (SELECT n FROM other_writer ORDER BY n);"), expected);
        // ... and the change itself left nothing behind.
        EXPECT_EQ(raw_value(db, "SELECT group_concat(source_node || destination_node) FROM heartbeats;"), nodes);
        EXPECT_EQ(uses("nodeZ"), "0");
    }
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)(void)>(writer_at_open));
}

// While another process holds the database, a rename or a deletion changes
// nothing and says why.
TEST_F(qzmcdbNode, HeldDatabaseIsReportedAsLocked)
{
    std::string before = dump();
    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    cdblog.set_err(CDB_OK);
    EXPECT_EQ(q.rename_cluster_node(db, "nodeA", "nodeZ", keep), 1);
    EXPECT_EQ(cdblog.get_err(), CDB_SQL_LOCKED);
    cdblog.set_err(CDB_OK);
    EXPECT_EQ(q.delete_cluster_node(db, "nodeA"), 1);
    EXPECT_EQ(cdblog.get_err(), CDB_SQL_LOCKED);
    sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(dump(), before);
}

TEST_F(qzmcdbNode, ResetConfigKeepsPropsAndUsers)
{
    q.perform_sql_cmd(db, TBL_GUIUSERS, "INSERT INTO gui_users (username) VALUES ('admin');", nullptr, 0);
    q.perform_sql_cmd(db, TBL_GLOBAL, "INSERT INTO global (id, poll_time) VALUES (0, 2);", nullptr, 0);
    EXPECT_EQ(q.reset_config_db(db), 0);
    auto tables = q.list_tables(db, false);
    std::sort(tables.begin(), tables.end());
    EXPECT_EQ(tables, (std::vector<std::string>{"gui_users", "props"}));
    EXPECT_EQ(qzmdb_prop.read_prop(db, "custom"), "kept");
}

TEST_F(qzmcdbNode, ResetClusterKeepsNetworkRemovesDisc)
{
    EXPECT_EQ(q.reset_qzm_cluster(db), 0);
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM heartbeats WHERE type = 'DISC';"), "0");
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM heartbeats WHERE type = 'NET_4';"), "4");
    for (const char *t : {"vips", "servers", "services", "setenv", "mount_points"})
        EXPECT_EQ(q.table_exists(db, t), 0) << t;
    EXPECT_EQ(q.reset_qzm_cluster(db), 0);  // no disc heartbeats left: still 0
}

// Node names that look like numbers are names: deleting or renaming one
// touches its own rows only, and a new name is stored as written (a new
// name that reads as an address, such as 0042, is refused by the rules).
TEST_F(qzmcdbNode, NamesThatLookLikeNumbersStayText)
{
    struct {
        const char *name, *lookalike, *newName;
    } cases[] = {{"007", "7", "-042"}, {"0042", "42", "-0007"}, {"1e3", "1000", "2e3"}, {"-1", "-01", "-02"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (bool rename : {false, true}) {
            db = dir.file(std::string(rename ? "rename-" : "delete-") + c.name + ".db");
            // The commands store no such name; a database may still hold one.
            ASSERT_EQ(sqlite_hbt.create_net_heartbeat(db, c.name, "peer", "", "", true, false, false), 0);
            ASSERT_EQ(sqlite_hbt.create_net_heartbeat(db, c.lookalike, "peer", "", "", true, false, false), 0);
            ASSERT_EQ(sqlite_svc.write_service_vip(db, "web", "10.0.0.1", "e0", c.name, "24", 0, false), 0);
            ASSERT_EQ(sqlite_svc.write_service_vip(db, "web", "10.0.0.1", "e0", c.lookalike, "24", 0, false), 0);
            ASSERT_EQ(uses(c.name), "4");  // two heartbeats, a server row and an address
            ASSERT_EQ(uses(c.lookalike), "4");
            if (rename) {
                EXPECT_EQ(q.rename_cluster_node(db, c.name, c.newName), 0);
                EXPECT_EQ(uses(c.newName), "4");
                EXPECT_EQ(raw_value(db, "SELECT count(*) FROM heartbeats WHERE typeof(source_node) != 'text' OR "
                                        "typeof(destination_node) != 'text';"),
                          "0");
                EXPECT_EQ(raw_value(db, "SELECT count(*) FROM servers WHERE typeof(server_name) != 'text';"), "0");
            } else {
                EXPECT_EQ(q.delete_cluster_node(db, c.name), 0);
            }
            EXPECT_EQ(uses(c.name), "0");
            EXPECT_EQ(uses(c.lookalike), "4");
        }
    }
}

// Whatever a node operation ends in, the database's folder holds what it
// held: no lock file, no snapshot.
TEST_F(qzmcdbNode, NothingLeftBehindInTheFolder)
{
    auto listing = [&] {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir.path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> before = listing();
    EXPECT_EQ(q.delete_cluster_node(db, "ghost"), 1);
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(q.rename_cluster_node(db, "nodeA", "nodeB", keep), 1);
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(q.rename_cluster_node(db, "nodeA", "nodeZ", keep), 0);
    EXPECT_EQ(listing(), before);
    EXPECT_EQ(q.delete_cluster_node(db, "nodeZ"), 0);
    EXPECT_EQ(listing(), before);
    // A node operation on a database that is not there creates nothing.
    EXPECT_EQ(q.delete_cluster_node(dir.file("missing.db"), "nodeA"), 1);
    EXPECT_EQ(cdblog.get_err(), CDB_VALNOTFOUND);
    EXPECT_EQ(q.rename_cluster_node(dir.file("missing.db"), "nodeA", "nodeZ"), 1);
    EXPECT_EQ(listing(), before);
    // A snapshot that fails leaves no empty snapshot file.
    const std::string bad = dir.file("bad.db");
    std::ofstream(bad) << std::string(4096, 'x');
    const std::vector<std::string> withBad = listing();
    EXPECT_NE(q.create_snapshot(bad), 0);
    EXPECT_EQ(listing(), withBad);
    EXPECT_EQ(q.delete_cluster_node(bad, "nodeA"), 1);
    EXPECT_EQ(listing(), withBad);
}

// A link planted at "<db>.tmp" in a shared folder: neither a rename (done
// or refused) nor a deletion writes a copy of the database where it points.
TEST_F(qzmcdbNode, PlantedLinkBesideTheDatabaseGetsNoCopy)
{
    const std::string target = dir.file("copy-of-secrets.db");
    ASSERT_EQ(symlink(target.c_str(), (db + ".tmp").c_str()), 0);
    EXPECT_EQ(q.rename_cluster_node(db, "nodeA", "nodeB", keep), 1);
    EXPECT_EQ(q.rename_cluster_node(db, "nodeA", "nodeZ", keep), 0);
    EXPECT_EQ(q.delete_cluster_node(db, "nodeZ"), 0);
    struct stat st;
    EXPECT_NE(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(::lstat((db + ".tmp").c_str(), &st), 0);  // not ours to remove
}
