// Resets, node rename and deletion, and the header comment through the
// configuration facade.
#include <fstream>

#include "cdb_test_util.h"
#include "qzmdb/QZMDB_Config.h"
#include "qzmdb/QZMDB_Global.h"
#include "qzmdb/QZMDB_Heartbeats.h"
#include "qzmdb/QZMDB_Props.h"
#include "qzmdb/QZMDB_Services.h"

using namespace qzmcdb;
using cdbtest::raw_sql;
using cdbtest::raw_value;
using cdbtest::sqlite3_cli;

namespace {

// Runs the whole-database operations of the configuration facade against one small cluster that
// the set-up builds: a cluster name, a heartbeat pair of each of three types, a service with an
// address, a setting and a mount point, a property, and a GUI account. Resets are judged by the
// tables that remain. Calls that must fail are judged by comparing a full text dump taken before
// and after, so a partial change shows up wherever it is. The last test turns this round and
// checks that an output file survives a database that cannot be read.
class qzmcdbConfigDb : public cdbtest::CdbTest {
protected:
    QZMDB_Config &c = qzmdb_config;
    void SetUp() override
    {
        CdbTest::SetUp();
        qzmdb_global.create_cluster_name(db, "keep");
        qzmdb_heartbeats.create_net_heartbeat_pair(db, "node1", "node2");
        qzmdb_heartbeats.create_serial_heartbeat_pair(db, "node1", "node2", "/dev/term/a");
        qzmdb_heartbeats.create_disc_heartbeat_pair(db, "node1", "node2", "/dev/rdsk/c0d0", 1, 9, "web");
        qzmdb_services.add_vip_to_service(db, "web", "10.0.0.1", "e0", "node1");
        qzmdb_services.create_service_setenv(db, "web", "K", "v");
        qzmdb_services.create_service_mount_point(db, "web", "/m");
        qzmdb_prop.create_prop(db, "custom", "kept");
        // One column is enough here: the tests only ask whether the table and its row outlive a
        // reset.
        raw_sql(db, "CREATE TABLE IF NOT EXISTS gui_users (username TEXT); INSERT INTO gui_users VALUES ('admin');");
    }
    // The table name is pasted into the query as it is, so pass only fixed names.
    std::string count(const char *table) { return raw_value(db, std::string("SELECT count(*) FROM ") + table + ";"); }
    // The dump holds schema as well as rows, so equal dumps mean that neither changed.
    std::string dump() { return sqlite3_cli(db, ".dump"); }
};

}  // namespace

TEST_F(qzmcdbConfigDb, ConfigResetKeepsPropertiesAndGuiUsers)
{
    EXPECT_EQ(c.reset_config_db(db), 0);
    // The inner query sorts first because group_concat joins rows in the order they reach it.
    EXPECT_EQ(raw_value(db, "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                            "ORDER BY name);"),
              "gui_users,props");
    EXPECT_EQ(count("gui_users"), "1");
    EXPECT_EQ(qzmdb_prop.read_prop(db, "custom"), "kept");
}

TEST_F(qzmcdbConfigDb, ClusterResetKeepsGlobalsAndNetworkAndSerialHeartbeats)
{
    EXPECT_EQ(c.reset_qzm_cluster(db), 0);
    EXPECT_EQ(raw_value(db, "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
                            "ORDER BY name);"),
              "global,gui_users,heartbeats,props");
    // The disc pair from the set-up is gone, while the other two types remain.
    EXPECT_EQ(sqlite3_cli(db, "SELECT DISTINCT type FROM heartbeats ORDER BY 1;"), "NET_4\nSERIAL\n");
    EXPECT_EQ(qzmdb_global.read_cluster_name(db), "keep");
    EXPECT_EQ(c.reset_qzm_cluster(db), 0);  // no disc heartbeats left: still 0
}

TEST_F(qzmcdbConfigDb, RenameAndDeletionCodes)
{
    const std::string before = dump();
    // Renaming a node to itself gives the same code as renaming it to another existing node.
    EXPECT_EQ(c.rename_cluster_node(db, "node1", "node1"), CDB_VALEXISTS);
    EXPECT_EQ(c.rename_cluster_node(db, "node1", "node2"), CDB_VALEXISTS);
    EXPECT_EQ(c.delete_cluster_node(db, "ghost"), CDB_VALNOTFOUND);
    EXPECT_EQ(dump(), before);
    // No database was put at this path, and the answer is the same as for an unknown node.
    EXPECT_EQ(c.delete_cluster_node(dir.file("empty.db"), "node1"), CDB_VALNOTFOUND);

    // The trigger makes the rename fail once it reaches the servers table, so work already done on
    // other tables has to be undone.
    sqlite3_cli(db, "CREATE TRIGGER stop BEFORE UPDATE ON servers BEGIN SELECT RAISE(ABORT, 'injected'); END;");
    // Taken after the trigger is in place, since the trigger is part of the dump.
    const std::string armed = dump();
    EXPECT_NE(c.rename_cluster_node(db, "node1", "node9"), 0);
    EXPECT_EQ(dump(), armed);
    sqlite3_cli(db, "DROP TRIGGER stop; CREATE TRIGGER stop BEFORE DELETE ON vips BEGIN SELECT RAISE(ABORT, 'x'); END;");
    const std::string armed2 = dump();
    EXPECT_NE(c.delete_cluster_node(db, "node1"), 0);
    EXPECT_EQ(dump(), armed2);
    // The failed calls leave no working copy behind either.
    EXPECT_FALSE(std::ifstream(db + ".tmp").good());

    sqlite3_cli(db, "DROP TRIGGER stop;");
    // Deleting under the new name shows that the rename took hold. Every heartbeat of the set-up
    // involves this node, so none may remain.
    EXPECT_EQ(c.rename_cluster_node(db, "node1", "node9"), 0);
    EXPECT_EQ(c.delete_cluster_node(db, "node9"), 0);
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM heartbeats;"), "0");
}

TEST_F(qzmcdbConfigDb, OtherDatabaseTypeRefusesOnlyTheDatabaseMembers)
{
    // Any value other than SQLITE3 will do to select a different database type.
    cli.dbSelect = SQLITE3 + 1;
    const std::string before = dump();
    EXPECT_EQ(c.reset_config_db(db), CDB_UNSUPPORTEDDB);
    EXPECT_EQ(c.reset_qzm_cluster(db), CDB_UNSUPPORTEDDB);
    EXPECT_EQ(c.rename_cluster_node(db, "node1", "node9"), CDB_UNSUPPORTEDDB);
    EXPECT_EQ(c.delete_cluster_node(db, "node1"), CDB_UNSUPPORTEDDB);
    EXPECT_EQ(dump(), before);
    EXPECT_EQ(c.create_header_comment(db, "still works"), 0);
    EXPECT_EQ(c.read_header_comment(db), "still works");
}

TEST_F(qzmcdbConfigDb, HeaderCommentCodes)
{
    EXPECT_EQ(c.read_header_comment(db), "");
    // With no comment stored, update creates one, whereas create refuses to replace one.
    EXPECT_EQ(c.update_header_comment(db, "made by update"), 0);
    EXPECT_EQ(c.read_header_comment(db), "made by update");
    EXPECT_EQ(c.create_header_comment(db, "again"), CDB_VALEXISTS);
    EXPECT_EQ(c.delete_header_comment(db), 0);
    EXPECT_EQ(c.delete_header_comment(db), CDB_PROPNOTFOUND);
    EXPECT_EQ(c.create_header_comment(db, "a\\b"), 0);
    // Read with raw SQL because read_prop does not return private properties.
    EXPECT_EQ(raw_value(db, "SELECT is_private FROM props WHERE key = 'HEADER_COMMENT';"), "1");
    EXPECT_EQ(qzmdb_prop.read_prop(db, "HEADER_COMMENT"), "");  // private: not a public property
    EXPECT_EQ(c.create_header_comment("", "x"), CDB_EMPTY_STRING);
}

// The writer stops at the first read that fails and leaves the file it was
// to replace byte for byte as it was, whatever kept the database unread.
TEST_F(qzmcdbConfigDb, UnreadableDatabaseNeverReplacesTheConfiguration)
{
    const std::string cfg = dir.file("keep.cfg");
    ASSERT_EQ(c.make_config(db, cfg, false, false, false), 0);
    std::ifstream in(cfg, std::ios::binary);
    const std::string before((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Guards the comparisons below, which would prove little if the first file had come out
    // without its content.
    ASSERT_NE(before.find("keep"), std::string::npos);
    auto now = [&] {
        std::ifstream f(cfg, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    };

    const std::string damaged = dir.file("damaged.db");
    // Long enough for a database, but without the header that SQLite expects at the start.
    std::ofstream(damaged) << std::string(8192, '\xa5');
    EXPECT_EQ(c.make_config(damaged, cfg, false, false, false), CDB_SQL_INVALIDDB);
    EXPECT_EQ(now(), before);

    sqlite3 *holder = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
    // A second connection holds the exclusive lock while the writer tries to read.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(c.make_config(db, cfg, false, false, false), CDB_SQL_LOCKED);
    sqlite3_exec(holder, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    EXPECT_EQ(now(), before);
}
