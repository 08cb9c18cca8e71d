// Several runs of the command line in one process, as the Python module
// makes them: each must see only its own switches and database, and a
// silent run must give the terminal back.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../cdb_test_util.h"
#include "qzmdb/CDB_CLI.h"
#include "qzmdb/CDB_Constants.h"
#include "qzmdb/CDB_Utils.h"
#include "qzmdb/CDB_SQLite_Services.h"
#include "qzmdb/QZMDB_Props.h"

using namespace qzmcdb;

namespace {

// Each test but the last drives the shared cli object through run(), which hands cmd_line an
// argument list and captures both output streams. A test can then compare the exact text and look
// at the fields the run left in cli. Where runs follow one another, an earlier one sets switches,
// silence or a path, and a later one must show no trace of them. The last test uses run() only to
// fill a database, then damages the file and calls the listing functions directly.
struct RunResult {
    int rc;
    std::string out;
    std::string err;
};

RunResult run(std::vector<std::string> words)
{
    words.insert(words.begin(), "qzmcdb");
    std::vector<char *> argv;
    // The pointers are taken after the insert, which moves the strings. The closing null is not
    // counted in argc, which comes from words.
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = cli.cmd_line(static_cast<int>(words.size()), argv.data());
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return {rc, out, err};
}

class RepeatedRuns : public cdbtest::CdbTest {
protected:
    void SetUp() override
    {
        // The base fixture turns colour on, so it must run first; the tests compare messages
        // without colour codes.
        CdbTest::SetUp();
        Debug::useColour = false;
        good = dir.file("good.db");
        bad = dir.file("bad.db");
        cdbtest::raw_sql(good, "CREATE TABLE t (a TEXT);");
        // A SQLite database starts with a fixed header string, which 600 bytes of 'x' cannot
        // match.
        FILE *f = std::fopen(bad.c_str(), "w");
        std::fputs(std::string(600, 'x').c_str(), f);
        std::fclose(f);
    }
    std::string good, bad;
};

TEST_F(RepeatedRuns, EachRunStartsAfresh)
{
    // Silent, verbose, on a file that is no database.
    RunResult first = run({"-s", "-v", "-t", bad, "valid-db"});
    // The silent switch hides the error but not the verbose note, and the result code still
    // reports the failure.
    EXPECT_EQ(first.rc, CDB_SQL_INVALIDDB);
    EXPECT_EQ(first.out, "Verbose level set to 1\n");
    EXPECT_EQ(first.err, "");

    // Neither the silence nor the verbose level nor the path carries over.
    RunResult second = run({"-t", good, "valid-db"});
    EXPECT_EQ(second.rc, CDB_OK);
    EXPECT_EQ(second.out, " " + good + " is a valid SQLite database file\n");
    EXPECT_EQ(second.err, "");

    // Errors reach standard error again after a silent run.
    RunResult third = run({"-s", "-t", good, "foo"});
    EXPECT_EQ(third.rc, CDB_CLI_CMDUNKNOWN);
    RunResult fourth = run({"-t", good, "foo"});
    EXPECT_EQ(fourth.rc, CDB_CLI_CMDUNKNOWN);
    EXPECT_EQ(fourth.err, "Error: the command 'foo' is unrecognised\n");
}

TEST_F(RepeatedRuns, SwitchesAndFlagsDoNotCarryOver)
{
    // The first run goes through the single-node read (valid-db would
    // return before it), so the flag is really set there.
    ASSERT_EQ(qzmdb_prop.create_prop(good, "prop_single_node_cluster", "true"), CDB_OK);
    RunResult first = run({"-p", "-a", "-g", "-x", "-n", "node1", "-N", "a,b", "-t", good, "list-props"});
    EXPECT_EQ(first.rc, CDB_OK);
    // Shows that the first run really set these; otherwise the cleared values expected after the
    // second run would prove nothing.
    EXPECT_EQ(cli.pairFlag, 1);
    EXPECT_EQ(cli.nodeOptList, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(cli.singleNodeFlag);

    // This database has no prop_single_node_cluster, so singleNodeFlag must fall back to false.
    std::string other = dir.file("other.db");
    ASSERT_EQ(qzmdb_prop.create_prop(other, "custom", "v"), CDB_OK);
    RunResult second = run({"-t", other, "list-props"});
    EXPECT_EQ(second.rc, CDB_OK);
    EXPECT_EQ(cli.dbPathStr, other);
    EXPECT_EQ(cli.pairFlag, 0);
    EXPECT_EQ(cli.allFlag, 0);
    EXPECT_EQ(cli.batchFlag, 0);
    EXPECT_EQ(cli.inet6Flag, 0);
    EXPECT_EQ(cli.nodeOpt, "");
    EXPECT_TRUE(cli.nodeOptList.empty());
    EXPECT_FALSE(cli.singleNodeFlag);
}

// Only the exact value "true" of prop_single_node_cluster makes the
// configuration the single-node form.
TEST_F(RepeatedRuns, SingleNodeFormOnlyForTrue)
{
    const std::string marker = "# [SINGLE NODE CONFIGURATION]";
    struct {
        const char *value;
        bool single;
    } cases[] = {{"true", true}, {"TRUE", false}, {"yes", false}, {"1", false}, {"false", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        // Each value gets a new database, so that no property of an earlier case is left in it.
        std::string db = dir.file(std::string("single-") + c.value + ".db");
        // A machine for either form: the single-node form's own, the
        // other's from the heartbeat pair.
        ASSERT_EQ(run({"-t", db, "ga-name", "alpha"}).rc, CDB_OK);
        ASSERT_EQ(run({"-t", db, "ha-name", "node1"}).rc, CDB_OK);
        ASSERT_EQ(run({"-t", db, "-p", "ha-net", "node1", "node2"}).rc, CDB_OK);
        ASSERT_EQ(qzmdb_prop.create_prop(db, "prop_single_node_cluster", c.value), CDB_OK);
        RunResult preview = run({"-t", db, "config-preview"});
        EXPECT_EQ(preview.rc, CDB_OK);
        EXPECT_EQ(preview.out.find(marker) != std::string::npos, c.single);
        // Both forms name the cluster. This also keeps an empty preview from passing the cases
        // that expect no marker.
        EXPECT_NE(preview.out.find("CLUSTER_NAME alpha"), std::string::npos);
    }
}

TEST_F(RepeatedRuns, EachRunReadsItsOwnDatabase)
{
    // The two names differ, so a run that still used the database of the run before it would print
    // the wrong one.
    std::string one = dir.file("one.db"), two = dir.file("two.db");
    ASSERT_EQ(run({"-t", one, "ga-name", "first"}).rc, CDB_OK);
    ASSERT_EQ(run({"-t", two, "ga-name", "second"}).rc, CDB_OK);
    RunResult a = run({"-v", "-t", one, "gg-name"});
    RunResult b = run({"-t", two, "gg-name"});
    RunResult c = run({"-s", "-t", one, "gg-name"});
    // Here the switch stands after the command and must still be taken.
    RunResult d = run({"gg-name", "-t", two});
    EXPECT_EQ(a.out, "Verbose level set to 1\nfirst\n");
    EXPECT_EQ(b.out, "second\n");
    EXPECT_EQ(c.out, "");
    EXPECT_EQ(c.rc, CDB_OK);
    EXPECT_EQ(d.out, "second\n");
}

TEST_F(RepeatedRuns, SecondRunWithoutPathTakesTheDefault)
{
    // A settings file could name another path than the default this test expects.
    if (file_exists(CDB_SETTINGS_FILE))
        GTEST_SKIP() << "this machine has a settings file";
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The default path is relative, so the runs are made in the temporary directory, which holds
    // no qzmcdb.db.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    RunResult first = run({"-t", good, "valid-db"});
    // Had the path of the first run stayed, this would find good.db valid again.
    RunResult second = run({"valid-db"});
    // The working directory belongs to the whole process, so it is put back before the checks.
    EXPECT_EQ(chdir(cwd), 0);
    EXPECT_EQ(first.rc, CDB_OK);
    EXPECT_EQ(second.rc, CDB_SQL_INVALIDDB);
    EXPECT_EQ(second.out, " qzmcdb.db is NOT a valid SQLite database file\n");
    EXPECT_FALSE(file_exists(dir.file("qzmcdb.db")));
}

// The listings themselves stop at a read that fails halfway (the database
// damaged or taken after the dispatcher's check): its code, never "found
// 0", an empty list or a service without addresses.
TEST_F(RepeatedRuns, ListingsStopAtAFailedRead)
{
    const std::string db = dir.file("listed.db");
    // The first element names its type so that the type of the list can be deduced. The commands
    // store a heartbeat pair and a service address, so the listings have rows to lose.
    for (std::vector<std::string> words : {std::vector<std::string>{"ga-name", "c1"},
                                           {"-p", "ha-net", "castor", "pollux"},
                                           {"sa-vip", "web", "10.0.0.5", "-i", "eth0", "-n", "castor"}}) {
        words.insert(words.begin(), {"-t", db});
        ASSERT_EQ(run(words).rc, 0);
    }
    // The table field names the table to damage, the what field the command that the call stands
    // for. The calls go past cmd_line, whose own check of the database could end the run before
    // the listing reads anything.
    struct Case {
        const char *table;
        const char *what;
        std::function<int()> list;
    } cases[] = {
        {"heartbeats", "hl-net", [&] { return cli.print_formatted_hb_list(db, "NET", ""); }},
        {"heartbeats", "hl-net castor", [&] { return cli.print_formatted_hb_list(db, "NET", "castor"); }},
        {"heartbeats", "hg-net", [&] { return cli.read_hbts_cli(db, HBT_NET, ""); }},
        {"heartbeats", "hg-net castor", [&] { return cli.read_hbts_cli(db, HBT_NET, "castor"); }},
        {"vips", "sg-vips web", [&] { return cli.print_configured_vips_cli(db, "web"); }},
        {"vips", "pl-svc", [&] { return sqlite_svc.list_service_priorities_cli(db); }},
    };
    const std::string clean = dir.file("clean.db");
    ASSERT_TRUE(std::filesystem::copy_file(db, clean));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes the damage of the case before.
        std::filesystem::copy_file(clean, db, std::filesystem::copy_options::overwrite_existing);
        // SQLite counts pages from 1, so with the 4096-byte pages assumed here a root page of 3
        // starts at byte 8192. Page 1, where the schema starts, is left alone, so the failure
        // comes when the table itself is read.
        int page = std::stoi(cdbtest::raw_value(db, std::string("SELECT rootpage FROM sqlite_master WHERE name = '") +
                                                        c.table + "';"));
        FILE *f = std::fopen(db.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        std::fseek(f, static_cast<long>(page - 1) * 4096, SEEK_SET);
        // A b-tree page starts with a type byte, and 0xa5 is none that SQLite knows, so it reports
        // the file as corrupt.
        std::fwrite(std::string(4096, '\xa5').data(), 1, 4096, f);
        std::fclose(f);
        // Without cmd_line, the path and the command-line mode are set by hand.
        cli.dbPathStr = db;
        Debug::cliMode = true;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = c.list();
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, CDB_SQL_INVALIDDB) << out << err;
        EXPECT_EQ(out.find("Found 0"), std::string::npos) << out;
        EXPECT_NE(err.find(db), std::string::npos) << err;
    }
}

}  // namespace
