// Snapshots: create, restore, delete, and what a missing snapshot does.
#include <sys/stat.h>

#include <fstream>

#include "cdb_test_util.h"
#include "qzmdb/CDB_SQLite.h"

using namespace qzmcdb;
using cdbtest::raw_sql;
using cdbtest::raw_value;

namespace {

class qzmcdbSnapshot : public cdbtest::CdbTest {
protected:
    SQLiteDB &q = qzmsql;
    bool exists(const std::string &p) { return std::ifstream(p).good(); }
};

}  // namespace

TEST_F(qzmcdbSnapshot, CreateChangeRestore)
{
    EXPECT_EQ(q._get_snapshot_name("/opt/VNQ/QZM-5/etc/.cluster.db"), "/opt/VNQ/QZM-5/etc/.cluster.db.tmp");
    raw_sql(db, "CREATE TABLE t (v); INSERT INTO t VALUES (1), (2);");
    ASSERT_EQ(q.create_snapshot(db), 0);
    EXPECT_TRUE(exists(db + ".tmp"));
    raw_sql(db, "DELETE FROM t; CREATE TABLE u (w);");
    EXPECT_EQ(q.restore_snapshot(db, false), 0);
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM t;"), "2");
    EXPECT_EQ(q.table_exists(db, "u"), 0);
    EXPECT_TRUE(exists(db + ".tmp"));

    raw_sql(db, "DELETE FROM t;");
    EXPECT_EQ(q.restore_snapshot(db, true), 0);
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM t;"), "2");
    EXPECT_FALSE(exists(db + ".tmp"));
    EXPECT_EQ(raw_value(db, "PRAGMA integrity_check;"), "ok");
}

TEST_F(qzmcdbSnapshot, NamedSnapshotsAndDelete)
{
    raw_sql(db, "CREATE TABLE t (v); INSERT INTO t VALUES (1);");
    std::string named = dir.file("named.snap");
    ASSERT_EQ(q.create_snapshot_v2(db, named), 0);
    ASSERT_EQ(q.create_snapshot(db), 0);
    raw_sql(db, "INSERT INTO t VALUES (2);");
    EXPECT_EQ(q.restore_snapshot_v2(db, named, true), 0);
    EXPECT_FALSE(exists(named));
    EXPECT_TRUE(exists(db + ".tmp"));  // the default snapshot is left alone
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM t;"), "1");

    EXPECT_EQ(q.delete_snapshot(db), 0);
    Debug::cliMode = true;
    Debug::useColour = false;
    testing::internal::CaptureStderr();
    EXPECT_EQ(q.delete_snapshot(db), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error: Snapshot " + db + ".tmp not found\n");
}

TEST_F(qzmcdbSnapshot, RestoreFromMissingSnapshotTouchesNothing)
{
    raw_sql(db, "CREATE TABLE t (v); INSERT INTO t VALUES (1);");
    std::string before = cdbtest::sqlite3_cli(db, ".dump");
    std::string missing = dir.file("no-such.snap");
    EXPECT_EQ(q.restore_snapshot_v2(db, missing, true), CDB_FILE_OPEN);
    EXPECT_FALSE(exists(missing));
    EXPECT_EQ(cdbtest::sqlite3_cli(db, ".dump"), before);
    EXPECT_EQ(q.restore_snapshot(db, true), CDB_FILE_OPEN);
    EXPECT_FALSE(exists(db + ".tmp"));
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM t;"), "1");
}

TEST_F(qzmcdbSnapshot, CreateOfMissingDatabaseAndUnopenableTarget)
{
    EXPECT_EQ(q.create_snapshot(db), 0);
    EXPECT_TRUE(exists(db));
    EXPECT_TRUE(exists(db + ".tmp"));
    EXPECT_EQ(q.create_snapshot_v2(db, dir.file("no-dir/snap")), CDB_FILE_OPEN);
}

TEST_F(qzmcdbSnapshot, RestoreWaitsThenGivesBusy)
{
    raw_sql(db, "CREATE TABLE t (v);");
    ASSERT_EQ(q.create_snapshot(db), 0);
    sqlite3 *h = nullptr;
    sqlite3_open(db.c_str(), &h);
    sqlite3_exec(h, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr);
    EXPECT_EQ(q.restore_snapshot(db, true), SQLITE_BUSY);
    EXPECT_TRUE(exists(db + ".tmp"));  // kept for another try
    sqlite3_exec(h, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(h);
    EXPECT_EQ(q.restore_snapshot(db, true), 0);
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM t;"), "0");
}
