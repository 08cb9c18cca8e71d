// Import of a previous-version database: old databases made by a few lines
// of SQL through the sqlite3 command line, rows read back with raw SQL.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cdb_test_util.h"
#include "qzmdb/QZMDB_Config.h"
#include "qzmdb/QZMDB_Props.h"

using namespace qzmcdb;
using cdbtest::sqlite3_cli;

namespace {

// The columns are all TEXT and carry no constraints, so a test can store an empty service name or
// a number such as '30x', and it is the import that has to refuse it.
const char *const OLD_SCHEMA =
    "CREATE TABLE global (key TEXT, value TEXT);"
    "CREATE TABLE machine (type TEXT, source TEXT, destination TEXT, via TEXT, tag TEXT);"
    "CREATE TABLE service (name TEXT, type TEXT, key TEXT, value TEXT);"
    "CREATE TABLE server (service TEXT, key TEXT, value TEXT, server TEXT, vip TEXT, netmask TEXT);"
    "CREATE TABLE properties (key TEXT, value TEXT, desc TEXT);";

// Each test builds an old database with make_old, imports it through c, and then looks at the
// result from outside the library, with q for rows and file for raw bytes. The paths db and dir
// come from the base fixture. Every test runs with its own folder as working directory, so
// relative names such as cdb-hash.txt resolve there.
class qzmcdbImport : public cdbtest::CdbTest {
protected:
    QZMDB_Config &c = qzmdb_config;
    std::string old;
    std::string cwd;
    void SetUp() override
    {
        CdbTest::SetUp();
        old = dir.file("old.db");
        char buf[4096];
        // getcwd returns null on failure; the fallback gives TearDown a directory it can still
        // change to.
        cwd = getcwd(buf, sizeof buf) ? buf : "/";
        // cdb-hash.txt goes to the working directory.
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
    // The working directory belongs to the whole process, so without this a later test would start
    // in this test's folder.
    void TearDown() override { (void)chdir(cwd.c_str()); }
    // The schema has plain CREATE TABLE statements, which fail on tables that exist. A test that
    // calls this more than once must remove the old file in between.
    void make_old(const std::string &rows) { sqlite3_cli(old, std::string(OLD_SCHEMA) + rows); }
    // The expected strings rely on the tool's list output: columns joined by '|', a newline after
    // each row, and NULL printed as nothing, just like empty text.
    std::string q(const std::string &sql) { return sqlite3_cli(db, sql); }
    // A file that cannot be opened gives an empty string, so a missing file and an empty one look
    // the same here.
    std::string file(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// Besides one row for each kind of mapping, this holds the awkward ones: a disc path with a colon
// of its own, a disc path without block numbers, two POOLMOUNT rows for one pool, an address
// without netmask, and properties that must stay out of the listing.
const char *const FULL_OLD =
    "INSERT INTO global VALUES ('CLUSTER_NAME', 'oldone'), ('POLL_TIME', '2');"
    "INSERT INTO machine VALUES ('NET', 'node1', 'node2', '', ''), ('NET_6', 'node2', 'node1', 'fd00::1', ''),"
    " ('SERIAL', 'node1', 'node2', '/dev/term/a', ''), ('DISC', 'node1', 'node2', '/dev/dsk/c0:1:512:518', 'web'),"
    " ('DISC', 'node2', 'node1', '/dev/plain', '');"
    "INSERT INTO service VALUES ('web', 'STD', 'DESCRIPTION', 'Web tier'), ('web', 'STD', 'RUNTIMEOUT', '8'),"
    " ('web', 'STD', 'PRIORITY', '3'), ('web', 'POOL', 'pool2', '777'), ('web', 'POOLMOUNT', 'pool2', '/a'),"
    " ('web', 'POOLMOUNT', 'pool2', '/p2'), ('web', 'RESERVATION', 'c0t5d0', 'c0t5d0'),"
    " ('web', 'GUID', 'ZPOOL_GUID', '111'), ('web', 'STD', 'MOUNT_POINT', '/web');"
    "INSERT INTO server VALUES ('web', 'IPDEVICE', 'e0', 'node1', '10.0.0.1', '24'),"
    " ('web', 'EXTRA_IPDEVICE', 'e1', 'node1', '10.0.0.2', ''), ('web', 'PRIORITY', '5', 'node1', '', '');"
    "INSERT INTO properties VALUES ('b', '2', ''), ('A', '1', 'first'), ('HEADER_COMMENT', 'hello', ''),"
    " ('kxtoken_x', 'secret', ''), ('POLL_TIME', 'x', '');";

}  // namespace

TEST_F(qzmcdbImport, EveryTableArrives)
{
    make_old(FULL_OLD);
    EXPECT_EQ(c.import_sqlite_database(db, old), 0);
    EXPECT_EQ(q("SELECT cluster_name, poll_time FROM global;"), "oldone|2\n");
    // The old type NET arrives as NET_4. A disc path without numbers gains zeros, so '/dev/plain'
    // becomes '/dev/plain:0:0', while '/dev/dsk/c0:1:512:518' comes through unchanged despite the
    // extra colon in its path.
    EXPECT_EQ(q("SELECT type, source_node, destination_node, via_path, service_tag FROM heartbeats ORDER BY 1, 2;"),
              "DISC|node1|node2|/dev/dsk/c0:1:512:518|web\nDISC|node2|node1|/dev/plain:0:0|\nNET_4|node1|node2||\n"
              "NET_6|node2|node1|fd00::1|\nSERIAL|node1|node2|/dev/term/a|\n");
    EXPECT_EQ(q("SELECT name, description, runtimeout, priority FROM services;"), "web|Web tier|8|3\n");
    // The old row type decides the new one: POOL becomes additional-pool and GUID becomes
    // zpool-guid. A RESERVATION whose value merely repeats its key is stored with an empty value.
    // Upper case sorts before lower case, which puts ZPOOL_GUID first.
    EXPECT_EQ(q("SELECT type, key, value FROM setenv ORDER BY key;"),
              "zpool-guid|ZPOOL_GUID|111\nreservation|c0t5d0|\nadditional-pool|pool2|777\n");
    // quote() tells NULL from empty text. Of the two POOLMOUNT rows for pool2 the later one,
    // '/p2', is kept and '/a' is gone; '/web' came from an STD row, which names no pool, hence
    // NULL.
    EXPECT_EQ(q("SELECT mount_point, quote(pool) FROM mount_points ORDER BY 1;"), "/p2|'pool2'\n/web|NULL\n");
    // IPDEVICE makes the primary address and EXTRA_IPDEVICE a further one with is_primary 0.
    EXPECT_EQ(q("SELECT vip, ipdevice, netmask, is_primary FROM vips ORDER BY 1;"), "10.0.0.1|e0|24|1\n10.0.0.2|e1||0\n");
    EXPECT_EQ(q("SELECT server_name, priority FROM servers;"), "node1|5\n");
    EXPECT_EQ(qzmdb_config.read_header_comment(db), "hello");
    // Each line is key#value#description, sorted by key. HEADER_COMMENT has moved to the header
    // comment, and neither kxtoken_x nor the POLL_TIME property may show up here.
    EXPECT_EQ(file("cdb-hash.txt"), "A#1#first\nb#2#\n");
    struct stat st;
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::ifstream(db + ".tmp").good());
    EXPECT_FALSE(std::ifstream(db + ".old").good());  // there was no database before
}

TEST_F(qzmcdbImport, FailuresLeaveTheSelectedDatabase)
{
    sqlite3_cli(db, "CREATE TABLE keep (x); INSERT INTO keep VALUES (42);");
    // Comparing bytes instead of rows also catches a database that was rewritten with the same
    // content.
    const std::string before = file(db);
    struct Case {
        const char *what;
        // Null stands for an old database that lacks every table but global.
        const char *rows;
        int expected;
    };
    const Case cases[] = {
        {"no such table", nullptr, CDB_SQL_EXEC},
        {"unknown heartbeat type", "INSERT INTO machine VALUES ('USB', 'a', 'b', '', '');", CDB_HBT_TYPE},
        {"service row without name", "INSERT INTO service VALUES ('', 'STD', 'OPTION', 'x');", CDB_NOSERVICE},
        {"POOLMOUNT of another pool",
         "INSERT INTO service VALUES ('web', 'POOL', 'p1', '1'), ('web', 'POOLMOUNT', 'p2', '/m');", CDB_VALIDFAIL},
        {"POOLMOUNT without pool", "INSERT INTO service VALUES ('web', 'POOLMOUNT', 'p2', '/m');", CDB_VALIDFAIL},
        {"global that is no integer", "INSERT INTO global VALUES ('POLL_TIME', 'two');", CDB_STRTOINTFAIL},
        {"server row without service", "INSERT INTO server VALUES ('', 'IPDEVICE', 'e0', 'n', '10.0.0.1', '');",
         CDB_NOSERVICE},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        ::unlink(old.c_str());
        if (k.rows)
            make_old(k.rows);
        else
            sqlite3_cli(old, "CREATE TABLE global (key TEXT, value TEXT);");
        EXPECT_EQ(c.import_sqlite_database(db, old), k.expected);
        EXPECT_EQ(file(db), before);
    }
    // Nothing written at all: no "<db>.tmp" to apply.
    ::unlink(old.c_str());
    // All five tables exist but are empty, so unlike the first case no read fails. The temporary
    // file is removed before the import, since one left by an earlier case could be taken for this
    // import's result.
    make_old("");
    ::unlink((db + ".tmp").c_str());
    EXPECT_EQ(c.import_sqlite_database(db, old), CDB_FILE_NOTFOUND);
    EXPECT_EQ(file(db), before);
}

TEST_F(qzmcdbImport, ApplyKeepsThePreviousDatabaseAsOld)
{
    sqlite3_cli(db, "CREATE TABLE keep (x); INSERT INTO keep VALUES (42);");
    const std::string before = file(db);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // import runs. It must be replaced: just one earlier generation is kept.
    std::ofstream(db + ".old") << "older";
    make_old("INSERT INTO global VALUES ('CLUSTER_NAME', 'new');");
    EXPECT_EQ(c.import_sqlite_database(db, old), 0);
    EXPECT_EQ(file(db + ".old"), before);
    EXPECT_EQ(q("SELECT cluster_name FROM global;"), "new\n");
}

TEST_F(qzmcdbImport, FailedApplyLeavesTheDatabaseIntact)
{
    sqlite3_cli(db, "CREATE TABLE keep (x); INSERT INTO keep VALUES (42);");
    const std::string before = file(db);
    // A file cannot be renamed over a directory, and the entry put inside keeps the directory from
    // being removed as an empty one, so the step that saves the previous database has to fail.
    ASSERT_EQ(mkdir((db + ".old").c_str(), 0700), 0);
    std::ofstream(db + ".old/x") << "x";
    make_old("INSERT INTO global VALUES ('CLUSTER_NAME', 'new');");
    EXPECT_EQ(c.import_sqlite_database(db, old), CDB_FILE_RENAME);
    EXPECT_EQ(file(db), before);
    EXPECT_FALSE(std::ifstream(db + ".old.new").good());
}

// The working directory may be shared: a name planted there beside the
// property listing is never followed, and the listing leaves no other file.
TEST_F(qzmcdbImport, PlantedNamesInTheWorkingDirectoryAreNotFollowed)
{
    const std::string victim = dir.file("victim");
    std::ofstream(victim) << "keep me\n";
    for (const char *planted : {"cdb-hash.txt.tmp", ".cdb-hash.txt.tmp"})
        ASSERT_EQ(symlink(victim.c_str(), planted), 0);
    make_old(FULL_OLD);
    EXPECT_EQ(c.import_sqlite_database(db, old), 0);
    EXPECT_EQ(file(victim), "keep me\n");
    struct stat st;
    // lstat describes the name itself; stat would follow a link and report a regular file even if
    // the listing were one.
    ASSERT_EQ(lstat("cdb-hash.txt", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(file("cdb-hash.txt"), "A#1#first\nb#2#\n");
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    // Directory iteration has no defined order. Both planted links are still in the expected list:
    // they are left alone, not cleaned up.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".cdb-hash.txt.tmp", "cdb-hash.txt", "cdb-hash.txt.tmp", "cluster.db",
                                               "old.db", "victim"}));
}

// The database's folder may be writable by others: a link planted at
// "<db>.tmp", pointing nowhere or at a file, is removed, never written
// through, and never renamed over the database.
TEST_F(qzmcdbImport, PlantedLinkAtTheImportFileIsNotFollowed)
{
    // The two kinds fail differently: writing through a dangling link would create the target,
    // writing through the other would overwrite it. Each round therefore checks its own target.
    for (bool dangling : {true, false}) {
        SCOPED_TRACE(dangling ? "dangling link" : "link to a file");
        const std::string target = dir.file(dangling ? "elsewhere.db" : "victim.db");
        ::unlink(db.c_str());
        ::unlink(target.c_str());
        if (!dangling)
            std::ofstream(target) << "keep me\n";
        ASSERT_EQ(symlink(target.c_str(), (db + ".tmp").c_str()), 0);
        ::unlink(old.c_str());
        make_old(FULL_OLD);
        EXPECT_EQ(c.import_sqlite_database(db, old), 0);
        struct stat st;
        // Had the link itself been renamed into place, lstat would show a link here, while stat
        // would see only its target.
        ASSERT_EQ(lstat(db.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(q("SELECT cluster_name FROM global;"), "oldone\n");
        if (dangling)
            EXPECT_FALSE(std::ifstream(target).good());
        else
            EXPECT_EQ(file(target), "keep me\n");
        EXPECT_NE(lstat((db + ".tmp").c_str(), &st), 0);
    }
}

// Numbers of the old rows are taken whole, as the daemon reads them: a
// hexadecimal block is its value, and a number with a tail ends the import
// with 52, naming the row; the selected database stays as it was.
TEST_F(qzmcdbImport, NumbersAreTakenWholeOrRefused)
{
    // 0x200 is 2 * 256 = 512 and 0x1e is 16 + 14 = 30; the import stores both in decimal.
    make_old("INSERT INTO machine VALUES ('DISC', 'castor', 'pollux', '/dev/sdb:0x200:1024', '');"
             "INSERT INTO service VALUES ('web', 'STD', 'RUNTIMEOUT', '0x1e'), ('web', 'STD', 'INITIMEOUT', '12');");
    EXPECT_EQ(c.import_sqlite_database(db, old), 0);
    EXPECT_EQ(q("SELECT via_path FROM heartbeats;"), "/dev/sdb:512:1024\n");
    EXPECT_EQ(q("SELECT runtimeout, initimeout FROM services;"), "30|12\n");

    struct Case {
        const char *rows, *named;
    };
    // Each value starts with valid digits, so a parser that stops at the first bad character would
    // accept '30x' as 30. The second member is the text the error must contain: field, owner and
    // the value as written.
    const Case cases[] = {
        {"INSERT INTO service VALUES ('web', 'STD', 'RUNTIMEOUT', '30x');", "RUNTIMEOUT of service web '30x'"},
        {"INSERT INTO service VALUES ('web', 'STD', 'INITIMEOUT', '12abc');", "INITIMEOUT of service web '12abc'"},
        {"INSERT INTO service VALUES ('web', 'STD', 'PRIORITY', '3x');", "PRIORITY of service web '3x'"},
        {"INSERT INTO server VALUES ('web', 'PRIORITY', '5z', 'node1', '', '');",
         "PRIORITY of server node1 in service web '5z'"},
        {"INSERT INTO machine VALUES ('DISC', 'castor', 'pollux', '/dev/sdb:512x:1024', '');",
         "disc heartbeat block of castor to pollux '512x'"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.rows);
        std::filesystem::remove(old);
        make_old(k.rows);
        // From the second half on, db holds the successful import above, and that is what each
        // refused import must leave byte for byte.
        const std::string before = file(db);
        Debug::cliMode = true;
        // Colour codes could split the text searched for below.
        Debug::useColour = false;
        testing::internal::CaptureStderr();
        // EXPECT rather than ASSERT, so that a mismatch does not leave the test with stderr still
        // captured and cliMode still set.
        EXPECT_EQ(c.import_sqlite_database(db, old), CDB_STRTOINTFAIL);
        std::string errs = testing::internal::GetCapturedStderr();
        Debug::cliMode = false;
        EXPECT_NE(errs.find(k.named), std::string::npos) << errs;
        EXPECT_EQ(file(db), before);
    }
}

// The old rows keep the rules of the commands: a node named like a monitor
// ends the import with 35, naming it, and the selected database stays.
TEST_F(qzmcdbImport, NodeNamesKeepTheRulesOfTheCommands)
{
    // The refused name stands once as heartbeat source, once as heartbeat destination and once as
    // the node of a service address, so each place a node name enters is checked.
    const char *rows[] = {
        "INSERT INTO machine VALUES ('NET', 'T1', 'node2', '', '');",
        "INSERT INTO machine VALUES ('NET', 'node1', 'TRUE', '', '');",
        "INSERT INTO server VALUES ('web', 'IPDEVICE', 'e0', '_NET_x', '10.0.0.1', '24');",
    };
    for (const char *r : rows) {
        SCOPED_TRACE(r);
        std::filesystem::remove(old);
        make_old(r);
        Debug::cliMode = true;
        Debug::useColour = false;
        testing::internal::CaptureStderr();
        EXPECT_EQ(c.import_sqlite_database(db, old), CDB_INVALIDCHAR);
        std::string errs = testing::internal::GetCapturedStderr();
        Debug::cliMode = false;
        EXPECT_NE(errs.find("The node name '"), std::string::npos) << errs;
        // This test starts without a database, so leaving it as it was means that no refused
        // import may create one.
        EXPECT_FALSE(std::filesystem::exists(db));
    }
}
