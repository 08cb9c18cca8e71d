// The command line: values as the options leave them, the one-shot options
// that end the parse, and the stop command's care with stale pid files.
#include "lunward/lib/comstar_event.h"
#include "lunward/sysevent/command_line.h"
#include "lunward/sysevent/sysevent_pids.h"
#include "temp_root.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Runs the option parser in-process on made-up argument lists and checks both its return value and
// what it leaves behind. parse() builds an argv, calls the parser and fills a Parsed, whose
// destructor releases the argument block and the nodes text, so each parse gets a Parsed of its
// own. A status of -1 means that no option ended the parse; 0 or 1 is a final result. Pid files
// and debug markers live under the temporary root, but the debug level is process-wide and has to
// be put back by hand.
struct Parsed {
    int status;
    QZEventMan_cmd_line_args_t *args;
    QZEventMan_start_values_t values;
    ~Parsed()
    {
        free(values.nodes);
        QZEventMan_free_cmd_line_args_t(args);
    }
};

// Parses "qzmsyseventd" and the words; stdout and stderr of one-shots are
// swallowed by the test's own output.
void parse(Parsed &p, std::initializer_list<const char *> words)
{
    // The words and the pointer array outlive this call, so a pointer into them that the parser
    // may keep is still good when the test reads its results. The next parse() overwrites both, so
    // read the texts of an earlier Parsed before parsing again.
    static std::vector<std::string> keep;
    keep.assign({"qzmsyseventd"});
    for (const char *w : words)
        keep.emplace_back(w);
    static std::vector<char *> argv;
    argv.clear();
    // Pointers are taken only once keep is complete: a later emplace_back could move the strings
    // and leave earlier pointers dangling.
    for (auto &w : keep)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    p.args = QZEventMan_alloc_cmd_line_args_t();
    // Zeroed first, so the interval of 10 expected without a usable -q is the parser's own
    // setting.
    p.values = {};
    p.status = QZEventMan_parse_command_line(static_cast<int>(keep.size()), argv.data(), p.args, &p.values);
}

// Lets the tables spell a null pointer as "(null)". An empty string stays empty, so the rows
// giving -n "" or "=" pass only if nodes is left null.
const char *or_null(const char *s)
{
    return s != nullptr ? s : "(null)";
}

class CommandLine : public TempRoot {};

// An unusable -q (0, abc, =-5) leaves the interval at 10. One leading '=' of a value is dropped:
// the long-option syntax splits --queue-interval==30 at the first '=', and the remaining =30 is
// read as 30. -s sets both sync names and -u replaces only the remote one, in either order. An
// unknown -r is an error by itself, but after a known one it changes nothing.
TEST_F(CommandLine, ValuesAsTheOptionsLeaveThem)
{
    struct Case {
        std::initializer_list<const char *> words;
        int status;
        int interval;
        int lists;
        const char *nodes;
        const char *sync_local;
        const char *sync_remote;
        int request;
    } cases[] = {
        {{"-q", "0"}, -1, 10, 0, "(null)", "(null)", "(null)", 0},
        {{"-q", "abc"}, -1, 10, 0, "(null)", "(null)", "(null)", 0},
        {{"-q", "=-5"}, -1, 10, 0, "(null)", "(null)", "(null)", 0},
        {{"-q", "30"}, -1, 30, 0, "(null)", "(null)", "(null)", 0},
        {{"--queue-interval==30"}, -1, 30, 0, "(null)", "(null)", "(null)", 0},
        {{"-l", "-l"}, -1, 10, 2, "(null)", "(null)", "(null)", 0},
        {{"-n", ""}, -1, 10, 0, "(null)", "(null)", "(null)", 0},
        {{"-n", "="}, -1, 10, 0, "(null)", "(null)", "(null)", 0},
        {{"-n", "=node1,node2"}, -1, 10, 0, "node1,node2", "(null)", "(null)", 0},
        {{"-s", "a"}, -1, 10, 0, "(null)", "a", "a", 0},
        {{"-u", "b", "-s", "a"}, -1, 10, 0, "(null)", "a", "b", 0},
        {{"-s", "a", "-u", "b"}, -1, 10, 0, "(null)", "a", "b", 0},
        {{"-r", "PGW_SYSCONFIG"}, -1, 10, 0, "(null)", "(null)", "(null)", QZREQUEST_PGW_SYSCONFIG},
        {{"-r", "file_sync", "-r", "nosuch"}, -1, 10, 0, "(null)", "(null)", "(null)", QZREQUEST_SYNC_FILE},
        {{"-l", "-r", "qzm_publicevent"}, -1, 10, 1, "(null)", "(null)", "(null)", QZREQUEST_QZM_PUBLICEVENT},
        // Parsing stops at the first payload word: the -l after it is payload.
        {{"-r", "qzm_publicevent", "state=up", "-l"}, -1, 10, 0, "(null)", "(null)", "(null)",
         QZREQUEST_QZM_PUBLICEVENT},
        {{"-e", "2"}, -1, 10, 0, "(null)", "(null)", "(null)", 0},
        // Usage errors end with a non-zero status.
        {{"-r", "nosuch"}, 1, 10, 0, "(null)", "(null)", "(null)", 0},
        {{"-e", "0"}, 1, 10, 0, "(null)", "(null)", "(null)", 0},
        {{"-j"}, 1, 10, 0, "(null)", "(null)", "(null)", 0},
        {{"-q"}, 1, 10, 0, "(null)", "(null)", "(null)", 0},
        {{"-m"}, 1, 10, 0, "(null)", "(null)", "(null)", 0},
        // One-shots end the parse with 0 and leave later options unread.
        {{"-h", "-r", "nosuch"}, 0, 10, 0, "(null)", "(null)", "(null)", 0},
        {{"-v", "-l"}, 0, 10, 0, "(null)", "(null)", "(null)", 0},
        {{"-Q", "-l"}, -1, 10, 1, "(null)", "(null)", "(null)", 0},
    };
    for (const auto &c : cases) {
        std::string name;
        for (const char *w : c.words)
            name += std::string(w) + " ";
        Parsed p;
        parse(p, c.words);
        EXPECT_EQ(p.status, c.status) << name;
        // Where the parse ended early only the status counts; the other columns of such a row are
        // not compared.
        if (c.status != -1)
            continue;
        EXPECT_EQ(p.values.queue_interval, c.interval) << name;
        EXPECT_EQ(p.values.list_count, c.lists) << name;
        EXPECT_STREQ(or_null(p.values.nodes), c.nodes) << name;
        EXPECT_STREQ(or_null(p.args->sync_file_local), c.sync_local) << name;
        EXPECT_STREQ(or_null(p.args->sync_file_remote), c.sync_remote) << name;
        EXPECT_EQ(p.args->located_request, c.request) << name;
    }
}

// first_payload is an index into argv with the program name as 0: -b is 1, -L info takes 2 and 3,
// -t QZM_MACHINE takes 4 and 5, so state=up is 6. argc stays the full count of 8, which makes
// words 6 and 7 the payload.
TEST_F(CommandLine, RequestPayloadStartsAfterTheOptions)
{
    Parsed p;
    parse(p, {"-b", "-L", "info", "-t", "QZM_MACHINE", "state=up", "remote=node2"});
    ASSERT_EQ(p.status, -1);
    EXPECT_EQ(p.args->batch_mode, B_TRUE);
    EXPECT_STREQ(p.args->qzmevent_log_level, "info");
    EXPECT_STREQ(p.args->qzmevent_log_type, "QZM_MACHINE");
    EXPECT_EQ(p.values.first_payload, 6);
    EXPECT_EQ(p.args->argc, 8);
}

// Options act in the order given. With -k first the parse is over before -D 5 is seen; with -D 4
// first the level is already set when -k ends the parse. A negative level leaves 0.
TEST_F(CommandLine, DebugLevelAppliesOnlyBeforeAStop)
{
    QZEventMan_setdebug(0);
    {
        Parsed p;
        parse(p, {"-D", "-3"});
        EXPECT_EQ(p.values.debug_level, 0);
    }
    {
        Parsed p;
        parse(p, {"-k", "-D", "5"});
        EXPECT_EQ(p.status, 0);
        EXPECT_EQ(QZEventMan_getdebug(), 0);
    }
    {
        Parsed p;
        parse(p, {"-D", "4", "-k"});
        EXPECT_EQ(p.status, 0);
        EXPECT_EQ(QZEventMan_getdebug(), 4);
    }
    // Without this, later tests in the same process would inherit level 4.
    QZEventMan_setdebug(0);
}

// The pid files name a live process that is not the daemon, as when a pid is used again after the
// daemon died. The stop must signal nobody, yet still return 0 and leave neither file behind.
TEST_F(CommandLine, StopSparesAProcessThatIsNotTheDaemon)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execlp("sleep", "sleep", "30", static_cast<char *>(nullptr));
        // If exec fails, the child must not return into the test runner and carry on with the
        // tests as a second copy.
        _exit(127);
    }
    for (const char *file : {QZEVENTMAN_MAIN_PID_FILE, QZEVENTMAN_QUEUE_PID_FILE}) {
        std::ofstream(at(file)) << child << "\n";
    }
    long pid = -1;
    // The pid read from the file is handed back even when the answer is no, so a filled-in pid
    // does not mean that the daemon runs.
    EXPECT_EQ(QZEventMan_is_running(QZEVENTMAN_MAIN_PID_FILE, &pid), B_FALSE);
    EXPECT_EQ(pid, child);

    Parsed p;
    parse(p, {"-k"});
    EXPECT_EQ(p.status, 0);
    Parsed c;
    parse(c, {"-C"});
    EXPECT_EQ(c.status, 0);
    // Still alive: neither SIGTERM, SIGKILL nor SIGUSR1 reached it.
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0);
    EXPECT_NE(access(at(QZEVENTMAN_MAIN_PID_FILE).c_str(), F_OK), 0);
    EXPECT_NE(access(at(QZEVENTMAN_QUEUE_PID_FILE).c_str(), F_OK), 0);
    // EXPECT does not leave the test, so this is reached even after a failed check, and no
    // sleeping or zombie child outlasts the test.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

// Leading spaces, a minus sign and text after the digits are passed over. Dropping the sign
// matters, as kill() takes a negative number for a process group. No digits, an empty file and a
// missing file all give 0, so 0 means no pid.
TEST_F(CommandLine, PidFileReading)
{
    struct Case {
        const char *content;
        long pid;
    } cases[] = {{"1234\n", 1234}, {"  77 trailing", 77}, {"none", 0}, {"", 0}, {"-5\n", 5}};
    for (const auto &c : cases) {
        std::ofstream(at(QZEVENTMAN_MAIN_PID_FILE)) << c.content;
        EXPECT_EQ(QZEventMan_get_pid_from_file(QZEVENTMAN_MAIN_PID_FILE), c.pid) << c.content;
    }
    unlink(at(QZEVENTMAN_MAIN_PID_FILE).c_str());
    EXPECT_EQ(QZEventMan_get_pid_from_file(QZEVENTMAN_MAIN_PID_FILE), 0);
}

// The rows depend on their order: each option that makes a marker is followed by the one that
// removes it. That leaves the full-debug name free for symlink(), which would otherwise fail with
// EEXIST.
TEST_F(CommandLine, DebugMarkersAndAPlantedLink)
{
    const std::string full = at(QZEVENTMAN_FULL_DEBUG_MARKER);
    const std::string keep = at(QZEVENTMAN_PRESERVE_DEBUG_MARKER);
    struct Case {
        const char *option;
        const std::string *path;
        bool exists;
    } cases[] = {{"-X", &full, true}, {"-x", &full, false}, {"-Z", &keep, true}, {"-z", &keep, false}};
    for (const auto &c : cases) {
        Parsed p;
        parse(p, {c.option});
        EXPECT_EQ(p.status, 0) << c.option;
        EXPECT_EQ(access(c.path->c_str(), F_OK) == 0, c.exists) << c.option;
    }
    // A link planted at the marker's name is not followed.
    const std::string victim = root + "/victim";
    // The target does not exist, so creating the marker through the link would make victim appear.
    ASSERT_EQ(symlink(victim.c_str(), full.c_str()), 0);
    Parsed p;
    parse(p, {"-X"});
    EXPECT_NE(access(victim.c_str(), F_OK), 0);
}

}  // namespace
