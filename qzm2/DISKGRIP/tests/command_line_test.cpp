// Command words, options and the exit status of a whole run.
#include "diskgrip_fixture.h"

#include "diskgrip.h"
#include "diskgrip_child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Matching is case-blind and starts at the front of the name, with or without MHIOC. STATUS
// therefore finds MHIOCSTATUS and not MHIOCPGR3_STATUS, and RESERVE finds nothing although
// PGR3_RESERVE is a command.
TEST(DiskgripLookup, WordsMatchByUniquePrefixWithOrWithoutThePrefix)
{
    // A shortened word counts only while one row fits it: "qt" is enough for MHIOCQTAKE, while "Q"
    // fits several rows and is refused as ambiguous.
    const struct {
        const char *word;
        const char *row;  // nullptr: not found; "ambiguous"
    } cases[] = {
        {"pgr3_stat", "MHIOCPGR3_STATUS"},
        {"PGR3_STATUS", "MHIOCPGR3_STATUS"},
        {"mhiocpgr3_status", "MHIOCPGR3_STATUS"},
        {"STATUS", "MHIOCSTATUS"},
        {"tkown", "MHIOCTKOWN"},
        {"MHIOCTKOWN", "MHIOCTKOWN"},
        {"qt", "MHIOCQTAKE"},
        {"scsi_t", "MHIOCSCSI_TUR"},
        {"enfailfast", "MHIOCENFAILFAST"},
        {"PGR3_RE", "ambiguous"},
        {"Q", "ambiguous"},
        {"MHIOC", "ambiguous"},
        {"RESERVE", nullptr},
        {"bogus", nullptr},
    };
    for (const auto &c : cases) {
        // The result is a row index when it is zero or more, -1 when no row fits and -2 when
        // several do. A caller must rule out both negatives before indexing command_table.
        int index = diskgrip_table_lookup(command_table, c.word, "MHIOC");
        if (c.row == nullptr)
            EXPECT_EQ(index, -1) << c.word;
        else if (std::string(c.row) == "ambiguous")
            EXPECT_EQ(index, -2) << c.word;
        else
            EXPECT_STREQ(index >= 0 ? command_table[index].name : "", c.row) << c.word;
    }
}

// The millisecond reader reports bad input as -1 because 0 is a valid wait; the delay reader
// returns 1 for success and 0 for malformed text.
TEST(DiskgripArguments, MillisecondsAndTakeOwnershipDelays)
{
    EXPECT_EQ(diskgrip_read_milliseconds("0"), 0);
    EXPECT_EQ(diskgrip_read_milliseconds("1500"), 1500);
    EXPECT_EQ(diskgrip_read_milliseconds(""), -1);
    EXPECT_EQ(diskgrip_read_milliseconds("12a"), -1);
    EXPECT_EQ(diskgrip_read_milliseconds("-5"), -1);
    // Twenty-three digits exceed even 64 bits, so an overflow has to be reported as bad input and
    // not clamped to a huge wait.
    EXPECT_EQ(diskgrip_read_milliseconds("99999999999999999999999"), -1);

    options_t o = {};
    // The three fields are read in the order reinstate, minimum, maximum, and exactly three are
    // needed. Among the rejected strings, 4294967297 is 2^32 + 1 and would wrap to 1, and
    // 2147483648 is one past the largest int.
    EXPECT_EQ(diskgrip_read_command_args(&o, "0:1000:20000"), 1);
    EXPECT_EQ(o.tkown_delay.reinstate_resv_delay, 0);
    EXPECT_EQ(o.tkown_delay.min_ownership_delay, 1000);
    EXPECT_EQ(o.tkown_delay.max_ownership_delay, 20000);
    // A delay past an int counts as malformed, never as the value it wraps to.
    for (const char *partial : {"0:1000", "1:2:3:4", "1:2:x", "", "1::3", "4294967297:1:2", "0:2147483648:1",
                                "0:1:99999999999999999999"})
        EXPECT_EQ(diskgrip_read_command_args(&o, partial), 0) << partial;
}

class DiskgripCommandLine : public DiskgripTest {};

// Rows ending in -V need no drive: if the option before it is accepted, the run reaches the
// version output and ends with 0. So "-C 0 -V" ends with 0 after its warning, whereas "-C 5x -V"
// stops at the count with 2.
TEST_F(DiskgripCommandLine, OptionErrorsEndTheRunWithTheirMessage)
{
    // Only the rows about command words and missing commands need a real disc; the others end
    // while options are still being read. The two count limits differ by one: 2147483647 is too
    // large for -P but allowed for -R.
    std::string d = disc("d0");
    const struct {
        std::vector<std::string> args;
        int status;
        const char *message;
    } cases[] = {
        {{"-x"}, 2, "Unknown option 'x'"},
        {{"-vqy"}, 2, "Unknown option 'y'"},
        {{"-C"}, 2, "Missing count for -C"},
        {{"-P"}, 2, "Missing sub-process count for -P"},
        {{"-P", "x"}, 2, "Missing sub-process count for -P"},
        {{"-R"}, 2, "Missing sub-process count for -R"},
        {{"-s"}, 2, "Missing milliseconds value for -s"},
        {{"-s", "1x"}, 2, "Bad milliseconds value for -s: 1x"},
        {{"-w"}, 2, "Missing milliseconds value for -w"},
        {{"-w", "2.5"}, 2, "Bad milliseconds value for -w: 2.5"},
        {{"-f"}, 2, "Missing file argument for -f"},
        {{"-f", "/nonexistent/drives", d, "SCSI_INQUIRY"}, 2,
         "Cannot read drive file /nonexistent/drives: No such file or directory"},
        {{"-f", "/", "SCSI_INQUIRY"}, 2, "Cannot read drive file /: Is a directory"},
        {{"-f", "/dev/zero", "SCSI_INQUIRY"}, 2, "Cannot read drive file /dev/zero: not a regular file"},
        {{"-W"}, 2, "Missing file argument for -W"},
        {{"-X"}, 2, "Missing file argument for -X"},
        {{"-t"}, 2, "Missing code value for -t; valid types are:"},
        {{"-t", "bogus"}, 2, "Invalid value (bogus) for reservation type"},
        {{"-n"}, 1, ""},
        {{"-m"}, 0, ""},
        {{"-h"}, 0, "Usage: diskgrip [options] [<device> <command>]"},
        {{"-t", "earo", "-V"}, 0, "Configured to use Exclusive Access - Registrants Only [EARO]"},
        {{"-C", "0", "-V"}, 0, "Bad integer value for -C: 0 - setting to default of 1"},
        // Counts are taken whole and in range: a count that wrapped left the
        // run with no attempt at all, one cut at a letter with another.
        {{"-P", "4294967296", "-V"}, 2, "Bad count for -P: 4294967296 (whole number, 0 to 2147483646)"},
        {{"-P", "2147483647", "-V"}, 2, "Bad count for -P: 2147483647"},
        {{"-P4294967297v", "-V"}, 2, "Bad count for -P: 4294967297"},
        {{"-P", "3x", "-V"}, 2, "Bad count for -P: 3x"},
        {{"-R", "4294967296", "-V"}, 2, "Bad count for -R: 4294967296 (whole number, 0 to 2147483647)"},
        {{"-R18446744073709551617", "-V"}, 2, "Bad count for -R: 18446744073709551617"},
        {{"-R", "2y", "-V"}, 2, "Bad count for -R: 2y"},
        {{"-P3", "-R", "0", "-V"}, 0, "DISKGRIP version"},
        {{"-C", "4294967297", "-V"}, 2, "Bad integer value for -C: 4294967297\n"},
        {{"-C", "5x", "-V"}, 2, "Bad integer value for -C: 5x\n"},
        {{"-C", "abc", "-V"}, 2, "Bad integer value for -C: abc\n"},
        {{d, "ENFAILFAST"}, 2, "Missing time value for ENFAILFAST"},
        {{d, "ENFAILFAST", "x1"}, 2, "Bad time value given for ENFAILFAST\"x1\""},
        {{d, "PGR3_RE"}, 2, "Bad command ignored: \"PGR3_RE\""},
        {{d, "SCSI_INQUIRY", "NOSUCH"}, 2, "Bad command ignored: \"NOSUCH\""},
        // A drive and no command asked for nothing.
        {{d}, 2, "No command given for"},
        {{"-d", d, d}, 2, "No command given for"},
    };
    for (const auto &c : cases) {
        // Each row gets a process of its own, so options and debug level set by one row cannot
        // leak into the next.
        tool_run r = run("A", c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.out;
        // Only standard output is captured, so an error message sent to standard error would fail
        // here. The match is on a part of the text, which lets a row leave out the usage or list
        // that follows.
        EXPECT_TRUE(contains(r.out, c.message)) << c.message << "\n" << r.out;
    }
}

// A fifo once held the open of a drive file or report file for ever; a
// drive file link is not followed to what it names. Each is refused at once
// with its file's message.
TEST_F(DiskgripCommandLine, FilesThatCouldHoldTheRunAreRefusedWithoutWaiting)
{
    std::string a = disc("a");
    std::string fifo = root + "/fifo", link = root + "/link", list = root + "/drives";
    // Nobody ever opens the other end of this fifo, so an ordinary blocking open of it would never
    // return.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    write(list, a + "\n");
    // The link leads to a valid list naming a real disc. A refusal can then only come from the
    // link itself, not from what it points to.
    ASSERT_EQ(symlink(list.c_str(), link.c_str()), 0);
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-f", fifo, "SCSI_INQUIRY"}, "Cannot read drive file " + fifo + ": not a regular file"},
        {{"-f", link, "SCSI_INQUIRY"}, "Cannot read drive file " + link + ": not a regular file"},
        // A report file that is a fifo nobody reads: the open fails at once
        // and the run goes on, as for any report file that cannot be opened.
        {{"-W", fifo, a, "SCSI_INQUIRY"}, "Open failed on success file " + fifo + ": No such device or address"},
        {{"-X", fifo, a, "SCSI_INQUIRY"}, "Open failed on fail file " + fifo + ": No such device or address"},
    };
    for (const auto &c : cases) {
        // Every row starts with its option, so the second argument is the path under test.
        const std::string &path = c.args[1];
        std::string out_path = root + "/out-fifo";
        int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // The child is started directly because run() waits without limit, and a tool stuck in an
        // open would hang the whole test program.
        pid_t pid = diskgrip_start_child(root + "/platform-A", root + "/etc-A", c.args, fd);
        close(fd);
        // A generous bound: the refusal needs no wait at all.
        int wstatus = 0;
        pid_t got = 0;
        // waitpid with WNOHANG returns 0 while the child still runs. At most 600 polls of 100 ms
        // give the 60 s named in the failure text, and a child that ends early is noticed within
        // about 100 ms.
        for (int i = 0; i < 600 && (got = waitpid(pid, &wstatus, WNOHANG)) == 0; ++i)
            usleep(100000);
        if (got == 0) {
            // A stuck child must be killed before the blocking wait below, which would otherwise
            // hang as well. That wait reaps it, and the loop goes on to the next row since there
            // is no exit status to check.
            kill(pid, SIGKILL);
            waitpid(pid, &wstatus, 0);
            ADD_FAILURE() << "diskgrip " << c.args[0] << " " << path << " still waits after 60 s";
            continue;
        }
        // WEXITSTATUS means something only after a normal exit, hence the WIFEXITED test first.
        // The report file rows also expect 2: the commands go on, but the failed open still marks
        // the run.
        EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 2) << c.args[0] << " " << path;
        EXPECT_TRUE(contains(read(out_path), c.message)) << read(out_path);
    }
}

TEST_F(DiskgripCommandLine, DriveListOptionEndsAtTheNextDashArgumentWhichIsNotApplied)
{
    std::string a = disc("a"), b = disc("b");
    // The list after -d takes a and b, then -v closes it and is used up in doing so. SCSI_INQUIRY
    // is therefore read as a command and runs on both drives.
    tool_run r = run("A", {"-d", a, b, "-v", "SCSI_INQUIRY"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, a + " - Vendor 'QZM-SIM '"));
    EXPECT_TRUE(contains(r.out, b + " - Vendor 'QZM-SIM '"));
    EXPECT_FALSE(contains(r.out, "About to ioctl")) << "-v ended the list and must not apply";
}

TEST_F(DiskgripCommandLine, DriveFileNamesTheDrivesOneALine)
{
    std::string a = disc("a"), b = disc("b"), c = disc("c");
    std::string list = root + "/drives";
    // The list mixes a comment, an empty line, a line of blanks, a path with blanks around it and
    // a CR ending, and an indented comment. Only a and b are drives, so blanks must be trimmed
    // before the test for '#' and before the path is opened.
    write(list, "# discs of the service\n" + a + "\n\n   \n  " + b + " \r\n  # " + c + "\n");
    tool_run r = run("A", {"-f", list, "SCSI_INQUIRY"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, a + " - Vendor 'QZM-SIM '")) << r.out;
    EXPECT_TRUE(contains(r.out, b + " - Vendor 'QZM-SIM '")) << r.out;
    // The search is for the full path of c, so it must not show up even in an error about a drive
    // that failed to open.
    EXPECT_FALSE(contains(r.out, c)) << "a comment line is no drive";

    // A drive named before -f comes first; every word after it is a command.
    r = run("A", {c, "-f", list, "SCSI_INQUIRY", "PGR3_STATUS"});
    EXPECT_EQ(r.status, 0) << r.out;
    size_t at_c = r.out.find(c + " - Vendor"), at_a = r.out.find(a + " - Vendor");
    // Both positions are checked against npos first. Since npos is the largest size_t, a missing
    // line for a would otherwise satisfy at_c < at_a.
    EXPECT_TRUE(at_c != std::string::npos && at_a != std::string::npos && at_c < at_a) << r.out;
    EXPECT_TRUE(contains(r.out, "No keys registered on this disk")) << r.out;

    r = run("A", {"-f", list});
    EXPECT_EQ(r.status, 2) << r.out;
    // With several drives waiting, the message names the first one in the file.
    EXPECT_TRUE(contains(r.out, "No command given for " + a)) << r.out;
}

TEST_F(DiskgripCommandLine, OptionsAffectOnlyTheCommandsAfterThem)
{
    std::string d = disc("d0");
    // The arguments are walked from left to right, so PGR3_RESERVE has already run, with its
    // message, by the time -q is read. In the next run -q stands before the command and silences
    // it.
    tool_run r = run("A", {d, "PGR3_RESERVE", "-q"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "About to reserve disk " + d));
    r = run("A", {"-q", d, "PGR3_RELEASE"});
    EXPECT_FALSE(contains(r.out, "About to release disk"));
}

TEST_F(DiskgripCommandLine, ExitStatusOverDrivesAndCommands)
{
    // The optional second argument seeds the disc's state file, here to simulate a drive without
    // PGR3 and one with 4096-byte physical blocks.
    std::string held = disc("held"), free_disc = disc("free"), no_pgr = disc("nopgr", "pgr3 0\n"),
                four_k = disc("fourk", "pbsize 4096\n"), missing = root + "/missing.img";
    // Node A's reservation must outlive its process, as the rows below rely on A being the holder
    // and B being shut out. ASSERT stops the test if that setup fails.
    ASSERT_EQ(run("A", {held, "PGR3_RESERVE"}).status, 0);
    const struct {
        const char *why;
        const char *node;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"holder's own status", "A", {held, "PGR3_STATUS"}, 7},
        {"status seen by the other node", "B", {held, "PGR3_STATUS"}, 1},
        {"last drive decides informative results", "B", {"-d", held, free_disc, "-c", "PGR3_STATUS"}, 0},
        {"last drive decides informative results", "B", {"-d", free_disc, held, "-c", "PGR3_STATUS"}, 1},
        {"a failure on an early drive is not hidden", "B", {"-d", missing, free_disc, "-c", "SCSI_INQUIRY"}, 2},
        {"the failure is not hidden by a later command", "B",
         {"-d", held, free_disc, "-c", "PGR3_RESERVE", "SCSI_TUR"}, 2},
        {"a reserve shut out by the holder", "B", {held, "PGR3_RESERVE"}, 2},
        {"a command that reaches no drive", "A", {missing, "SCSI_INQUIRY", "SCSI_TUR"}, 49},
        {"any drive supports PGR3", "A", {"-d", free_disc, no_pgr, "-c", "PGR3_TEST"}, 0},
        // The recorded error is not cleared between drives of one test.
        {"an unsupported drive marks those after it", "A", {"-d", no_pgr, free_disc, "-c", "PGR3_TEST"}, 48},
        {"no drive supports PGR3", "A", {no_pgr, "PGR3_TEST"}, 48},
        {"4K physical blocks on any drive", "A", {"-d", four_k, free_disc, "-c", "SCSI_BLK4K"}, 8},
        {"512-byte blocks", "A", {free_disc, "SCSI_BLK4K"}, 0},
        {"a bad word after good ones", "A", {free_disc, "SCSI_INQUIRY", "XYZ"}, 2},
    };
    // The rows share the discs and run in order, so each sees what earlier ones left behind; a new
    // row that reserves a disc can change the results after it. A missing drive gives 2 beside a
    // working one, but 49 when it is the only drive.
    for (const auto &c : cases) {
        tool_run r = run(c.node, c.args);
        EXPECT_EQ(r.status, c.status) << c.why << "\n" << r.out;
    }
}

TEST_F(DiskgripCommandLine, SkippedDriveAfterAFailureAndTheFailFiles)
{
    std::string ok = disc("ok"), missing = root + "/missing.img";
    std::string good = root + "/good", bad = root + "/bad";
    tool_run r = run("A", {"-v", "-W", good, "-X", bad, "-d", missing, ok, "-c", "SCSI_TUR", "SCSI_INQUIRY"});
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(contains(r.out, "Skipping MHIOCSCSI_INQUIRY on " + missing + " because previous operation failed"));
    // The good drive is listed once for each successful command, hence twice. The missing drive
    // fails SCSI_TUR and is then skipped for SCSI_INQUIRY, and a skip adds no second line to the
    // fail file.
    EXPECT_EQ(read(good), ok + "\n" + ok + "\n");
    EXPECT_EQ(read(bad), missing + "\n");

    // Without -v successful drives do not reach the success file.
    r = run("A", {"-W", good, ok, "SCSI_TUR"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read(good), "");

    // A success file that cannot be written: the run goes on and fails.
    r = run("A", {"-W", root + "/no/such/folder/file", ok, "SCSI_TUR"});
    EXPECT_TRUE(contains(r.out, "Open failed on success file"));
    // The same command on the same disc ended with 0 just above, so the 2 comes from the report
    // file alone.
    EXPECT_EQ(r.status, 2);
}

}  // namespace
