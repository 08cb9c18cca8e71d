// Snapshots: create, restore, delete, and what a missing snapshot does.
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <vector>

#include "cdb_test_util.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/QZMDB_Props.h"

using namespace qzmcdb;
using cdbtest::raw_sql;
using cdbtest::raw_value;

namespace {

// Exercises copying a database to a snapshot file and back. The default snapshot lies beside the
// database under its name plus .tmp, and the _v2 calls take a path instead. A restore replaces the
// whole database, and its last argument decides whether the snapshot is removed after success. The
// tests also cover failures, which must leave database and snapshot usable, and the file mode and
// file type that a new snapshot gets.
class qzmcdbSnapshot : public cdbtest::CdbTest {
protected:
    SQLiteDB &q = qzmsql;
    // Opening for reading follows symbolic links, so a link that points nowhere counts as not
    // existing.
    bool exists(const std::string &p) { return std::ifstream(p).good(); }
};

}  // namespace

TEST_F(qzmcdbSnapshot, CreateChangeRestore)
{
    EXPECT_EQ(q._get_snapshot_name("/opt/VNQ/QZM-5/etc/.cluster.db"), "/opt/VNQ/QZM-5/etc/.cluster.db.tmp");
    raw_sql(db, "CREATE TABLE t (v); INSERT INTO t VALUES (1), (2);");
    ASSERT_EQ(q.create_snapshot(db), 0);
    EXPECT_TRUE(exists(db + ".tmp"));
    // Both rows and schema are changed, because a restore must also remove the table u that the
    // snapshot does not know.
    raw_sql(db, "DELETE FROM t; CREATE TABLE u (w);");
    EXPECT_EQ(q.restore_snapshot(db, false), 0);
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM t;"), "2");
    EXPECT_EQ(q.table_exists(db, "u"), 0);
    EXPECT_TRUE(exists(db + ".tmp"));

    raw_sql(db, "DELETE FROM t;");
    // The first restore kept the snapshot, so it can be used a second time. Passing true removes
    // it afterwards.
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
    // Both snapshots hold one row, so a count of 1 after the restore shows that this second row is
    // gone.
    raw_sql(db, "INSERT INTO t VALUES (2);");
    EXPECT_EQ(q.restore_snapshot_v2(db, named, true), 0);
    EXPECT_FALSE(exists(named));
    EXPECT_TRUE(exists(db + ".tmp"));  // the default snapshot is left alone
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM t;"), "1");

    EXPECT_EQ(q.delete_snapshot(db), 0);
    // These switches send the error text to stderr without colour codes, so it can be compared
    // exactly. They are set before the second delete, which finds nothing and returns 1.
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
    // SQLite creates a missing file when it opens one by default. A restore that did so would
    // leave a stray file and could copy an empty database over the real one.
    EXPECT_FALSE(exists(missing));
    EXPECT_EQ(cdbtest::sqlite3_cli(db, ".dump"), before);
    EXPECT_EQ(q.restore_snapshot(db, true), CDB_FILE_OPEN);
    EXPECT_FALSE(exists(db + ".tmp"));
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM t;"), "1");
}

TEST_F(qzmcdbSnapshot, CreateOfMissingDatabaseAndUnopenableTarget)
{
    // Nothing has written to db yet, so this call creates the database as well as its snapshot,
    // and returns 0.
    EXPECT_EQ(q.create_snapshot(db), 0);
    EXPECT_TRUE(exists(db));
    EXPECT_TRUE(exists(db + ".tmp"));
    EXPECT_EQ(q.create_snapshot_v2(db, dir.file("no-dir/snap")), CDB_FILE_OPEN);
}

TEST_F(qzmcdbSnapshot, DatabaseAndSnapshotsAreCreatedPrivate)
{
    // Under the usual umask, every file the library creates, and a snapshot
    // file an older version left readable, end up 0600.
    mode_t saved = umask(022);
    // A file that cannot be examined gives -1, which never equals 0600, so a missing file fails
    // the check too. The mask drops the file type and keeps the permission bits.
    auto mode = [](const std::string &p) {
        struct stat st;
        return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };
    const std::string named = dir.file("named.snap"), fresh = dir.file("fresh.db");
    struct Step {
        const char *what;
        std::function<int()> act;
        std::vector<std::string> files;
    } steps[] = {
        {"a new database and its snapshot", [&] { return q.create_snapshot(db); }, {db, db + ".tmp"}},
        {"a named snapshot", [&] { return q.create_snapshot_v2(db, named); }, {named}},
        {"a database made by a property", [&] { return qzmdb_prop.create_prop(fresh, "k", "v"); }, {fresh}},
        {"a left-over readable snapshot",
         [&] {
             ::chmod((db + ".tmp").c_str(), 0644);
             return q.create_snapshot(db);
         },
         {db + ".tmp"}},
    };
    // The steps must run in this order: the last one loosens the mode of the default snapshot that
    // the first one made.
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.act(), 0);
        for (const std::string &file : step.files)
            EXPECT_EQ(mode(file), 0600) << file;
    }
    // The umask belongs to the whole process, so it is put back for the tests that follow.
    umask(saved);
}

TEST_F(qzmcdbSnapshot, RestoreWaitsThenGivesBusy)
{
    raw_sql(db, "CREATE TABLE t (v);");
    ASSERT_EQ(q.create_snapshot(db), 0);
    sqlite3 *h = nullptr;
    sqlite3_open(db.c_str(), &h);
    sqlite3_exec(h, "BEGIN EXCLUSIVE; INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr);
    // The removal asked for by true happens only after a successful restore, so a busy database
    // does not cost the snapshot.
    EXPECT_EQ(q.restore_snapshot(db, true), SQLITE_BUSY);
    EXPECT_TRUE(exists(db + ".tmp"));  // kept for another try
    sqlite3_exec(h, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(h);
    EXPECT_EQ(q.restore_snapshot(db, true), 0);
    // The commit made the other connection's row real, so a count of 0 shows that the second
    // restore replaced it with the empty table.
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM t;"), "0");
}

// A snapshot's name may be planted by others (a shared folder): a link at
// it, pointing nowhere or at a file, is replaced by the private snapshot;
// nothing is created or changed where it pointed.
TEST_F(qzmcdbSnapshot, PlantedLinkAtTheSnapshotNameIsReplacedNotFollowed)
{
    raw_sql(db, "CREATE TABLE t (v); INSERT INTO t VALUES (1);");
    mode_t saved = umask(022);
    for (bool dangling : {true, false}) {
        for (bool named : {false, true}) {
            SCOPED_TRACE(std::string(dangling ? "dangling" : "live") + (named ? " named" : " default"));
            const std::string snap = named ? dir.file("named.snap") : db + ".tmp";
            // Each of the four rounds clears both names first, since symlink fails if its name is
            // already taken by the snapshot of an earlier round.
            const std::string target = dir.file("target");
            ::unlink(target.c_str());
            ::unlink(snap.c_str());
            if (!dangling)
                std::ofstream(target) << "keep me\n";
            ASSERT_EQ(symlink(target.c_str(), snap.c_str()), 0);
            EXPECT_EQ(named ? q.create_snapshot_v2(db, snap) : q.create_snapshot(db), 0);
            struct stat st;
            // lstat looks at the name itself. stat would follow a link that was left in place and
            // report the regular file behind it.
            ASSERT_EQ(lstat(snap.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(raw_value(snap, "SELECT count(*) FROM t;"), "1");
            if (dangling) {
                EXPECT_FALSE(exists(target));
            } else {
                std::ifstream in(target);
                std::string line;
                std::getline(in, line);
                EXPECT_EQ(line, "keep me");
                ASSERT_EQ(stat(target.c_str(), &st), 0);
                // The text is seven characters and a line break, so 8 bytes. The size catches
                // anything added after the first line, which getline alone would miss.
                EXPECT_EQ(st.st_size, 8);
            }
        }
    }
    umask(saved);
}
