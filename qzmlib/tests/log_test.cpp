// Logger routing, message streams, name tables and signal flags.
#include "qzmlib/kvilog.h"
#include "qzmlib/kvisig.h"
#include "qzmlib/log_hex.h"
#include "qzmlib/message_stream.h"
#include "qzmlib/sysnames.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Captures what a call writes to the real stdout and stderr descriptors.
struct Captured {
    // The text that reached descriptor 1 and descriptor 2 while the callable ran.
    std::string out, err;
};

// Points descriptors 1 and 2 at temporary files, runs f, puts the real ones back and returns what
// the files hold. Working on descriptors rather than on the FILE objects also catches output that
// bypasses stdio.
template <typename F>
Captured capture(F f)
{
    // Text still buffered from before would otherwise be flushed into the temporary files and be
    // taken for output of f.
    fflush(stdout);
    fflush(stderr);
    FILE *o = tmpfile(), *e = tmpfile();
    int saved_out = dup(1), saved_err = dup(2);
    dup2(fileno(o), 1);
    dup2(fileno(e), 2);
    f();
    // Whatever f left in the stdio buffers has to go out while 1 and 2 still lead to the temporary
    // files.
    fflush(stdout);
    fflush(stderr);
    dup2(saved_out, 1);
    dup2(saved_err, 2);
    close(saved_out);
    close(saved_err);
    auto slurp = [](FILE *fp) {
        std::string s;
        // The duplicated descriptor shares its file offset with fp, so after the writes the
        // position is at the end.
        rewind(fp);
        char buf[512];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, fp)) > 0)
            s.append(buf, n);
        fclose(fp);
        return s;
    };
    return {slurp(o), slurp(e)};
}

// One setting of the six global logger switches. The cases fill it by position, so the order of
// the members matters.
struct Switches {
    int log_level, debug_level, to_syslog, to_std, errs_stderr, errs_stdout;
    // The members hide the globals of the same name, hence the :: on the two levels. The values
    // stay in force after the call, so a test that applies its own has to put the usual ones back.
    void apply() const
    {
        ::log_level = log_level;
        ::debug_level = debug_level;
        log_to_syslog = to_syslog;
        log_to_stdstreams = to_std;
        log_errs_to_stderr = errs_stderr;
        log_errs_to_stdout = errs_stdout;
    }
};

// Each row sets the switches, logs one message and checks both streams. At level 0 an error of
// priority 0 passes but an info message of priority 0 does not; the latter needs level 1. An error
// of priority 2 at level 2 goes untagged to stdout while syslog is on, and to stderr once it is
// off.
TEST(qzmlibKvilog, RoutingByLevelAndSwitches)
{
    // Both levels 0, syslog and standard streams on, errors to stderr but not to stdout.
    const Switches defaults{0, 0, 1, 1, 1, 0};
    struct Case {
        const char *name;
        Switches sw;
        int pri, type;
        // error_tag is looked at only when on_stdout is set.
        bool on_stdout, error_tag, on_stderr;
    } cases[] = {
        {"error pri 0 default", defaults, 0, LOG_ERR, false, false, true},
        {"info pri 0 default: filtered", defaults, 0, LOG_INFO, false, false, false},
        {"info pri 0 level 1", {1, 0, 1, 1, 1, 0}, 0, LOG_INFO, true, false, false},
        {"error pri 2 level 2: stdout untagged", {2, 0, 1, 1, 1, 0}, 2, LOG_ERR, true, false, false},
        {"error pri 2 level 2 no syslog: stays an error", {2, 0, 0, 1, 1, 0}, 2, LOG_ERR, false, false, true},
        {"errors to stdout", {0, 0, 1, 1, 1, 1}, 0, LOG_ERR, true, true, true},
        {"error pri 1 filtered at level 0", defaults, 1, LOG_ERR, false, false, false},
        {"debug uses debug_level", {0, 1, 1, 1, 1, 0}, 0, LOG_DEBUG, true, false, false},
        {"debug filtered by debug_level", {5, 0, 1, 1, 1, 0}, 0, LOG_DEBUG, false, false, false},
        {"all std switches off", {1, 0, 0, 0, 0, 0}, 0, LOG_INFO, false, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.sw.apply();
        Captured got = capture([&] { kvilog(c.pri, c.type, "msg %d", 42); });
        if (c.on_stdout) {
            // rfind from position 0 can match only at the start, so this tests for the prefix
            // "[pid ". What stands between the pid and the closing bracket is not compared.
            EXPECT_EQ(got.out.rfind("[" + std::to_string(getpid()) + " ", 0), 0u) << got.out;
            std::string tail = c.error_tag ? "] ERROR: msg 42\n" : "]  msg 42\n";
            EXPECT_NE(got.out.find(tail), std::string::npos) << got.out;
        } else {
            EXPECT_EQ(got.out, "");
        }
        // stderr gets the bare message, without pid or tag.
        EXPECT_EQ(got.err, c.on_stderr ? "msg 42\n" : "");
    }
    // The switches are globals and would carry the last row's values into later tests.
    defaults.apply();
}

TEST(qzmlibMessageStreams, LevelsNewlinesAndLazyCreation)
{
    // This value is seen only until the stream exists, so nothing that runs earlier in the process
    // may have used report.
    EXPECT_EQ(report_get_level(), -99);  // not made yet
    EXPECT_EQ(report_set_level(2), 0);   // made on demand, old level 0
    Captured got = capture([] {
        // The result counts the added newline: "shown here" has 10 characters, which gives 11. A
        // filtered message gives 0.
        EXPECT_EQ(report(2, "shown %s", "here"), 11);
        EXPECT_EQ(report(3, "hidden"), 0);
        const char *empty = "";
        // An empty text writes nothing at all, not even a newline.
        EXPECT_EQ(report(0, empty), 0);
        // The text already ends in a newline and gets no second one: 4 + 1 = 5.
        EXPECT_EQ(report(1, "line\n"), 5);
    });
    EXPECT_EQ(got.out, "shown here\nline\n");

    got = capture([] {
        EXPECT_EQ(debug(1, "not at level 0"), 0);
        EXPECT_EQ(debug_set_level(1), 0);
        EXPECT_EQ(debug(1, "now"), 4);
    });
    EXPECT_EQ(got.err, "now\n");
    EXPECT_EQ(debug_get_level(), 1);

    FILE *f = tmpfile();
    // The setter hands back the former stream. It has to be set again before f is closed, or debug
    // would go on holding a closed FILE.
    FILE *old = debug_set_stream(f);
    EXPECT_EQ(debug_get_stream(), f);
    debug(0, "to file");
    debug_set_stream(old);
    rewind(f);
    char buf[32] = {};
    EXPECT_NE(fgets(buf, sizeof buf, f), nullptr);
    EXPECT_STREQ(buf, "to file\n");
    fclose(f);
    debug_set_level(0);
}

// The lookup ignores case and accepts a leading "LOG_". The prefix alone, an empty name and a null
// pointer all give -1.
TEST(qzmlibSysnames, FacilityTable)
{
    struct {
        const char *name;
        int code;
    } cases[] = {
        {"LOCAL0", LOG_LOCAL0}, {"local0", LOG_LOCAL0}, {"LoG_LoCaL0", LOG_LOCAL0}, {"log_daemon", LOG_DAEMON},
        {"CRON", LOG_CRON},     {"AUTHPRIV", LOG_AUTHPRIV}, {"LOCAL7", LOG_LOCAL7}, {"NOSUCH", -1},
        {"LOG_", -1},           {"", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(syslog_facility_code(c.name), c.code) << c.name;
    EXPECT_EQ(syslog_facility_code(nullptr), -1);
    EXPECT_STREQ(syslog_facility_name(LOG_DAEMON), "DAEMON");
    EXPECT_STREQ(syslog_facility_name(24), "DAEMON");
    EXPECT_EQ(syslog_facility_name(12345), nullptr);
    // Every row's name leads back to its value.
    for (const nametable *row = syslog_facility_table; row->name; ++row)
        EXPECT_EQ(syslog_facility_code(row->name), row->value) << row->name;
}

// Signals with two names show both, joined by a slash. 0, negative numbers and 37, a real-time
// signal on Linux, give the placeholder, never a null pointer.
TEST(qzmlibSysnames, SignalNamesUseThisSystemsNumbers)
{
    struct {
        int sig;
        const char *name;
    } cases[] = {
        {SIGHUP, "HUP"},   {SIGABRT, "ABRT/IOT"}, {SIGUSR1, "USR1"}, {SIGUSR2, "USR2"},
        {SIGCHLD, "CHLD/CLD"}, {SIGTERM, "TERM"}, {SIGKILL, "KILL"}, {SIGIO, "IO/POLL"},
        {0, "[unknown]"},  {37, "[unknown]"},     {-1, "[unknown]"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(signam(c.sig), c.name) << c.sig;
    EXPECT_STREQ(signam(10), "USR1");  // Linux numbering
}

// Only the address counts: the test installs it and compares it with what sigaction reports.
void handler(int) {}

// kvi_signal installs a handler for one delivery (SA_RESETHAND), kvi_sigset one that stays.
// SIGALRM is the row without SA_RESTART, so an alarm can break off a blocking call with EINTR
// instead of having it resumed.
TEST(qzmlibKvisig, FlagsPerSignal)
{
    struct Case {
        int sig;
        bool once;
        bool restart;
    } cases[] = {
        {SIGALRM, false, false},
        {SIGCHLD, false, true},
        {SIGTERM, true, true},
        {SIGUSR2, false, true},
    };
    for (const auto &c : cases) {
        // Read first, because the install call has to return exactly this earlier handler.
        struct sigaction before {};
        sigaction(c.sig, nullptr, &before);
        kvi_sighandler_t prev = c.once ? kvi_signal(c.sig, handler) : kvi_sigset(c.sig, handler);
        EXPECT_EQ(prev, before.sa_handler);
        struct sigaction now {};
        sigaction(c.sig, nullptr, &now);
        EXPECT_EQ(now.sa_handler, handler);
        EXPECT_EQ((now.sa_flags & SA_RESTART) != 0, c.restart) << c.sig;
        EXPECT_EQ((now.sa_flags & SA_RESETHAND) != 0, c.once) << c.sig;
        // The signal is in its own mask and so stays blocked while its handler runs.
        EXPECT_EQ(sigismember(&now.sa_mask, c.sig), 1);
        EXPECT_EQ(kvi_sigdefault(c.sig), 0);
    }
    // The kernel lets nobody catch or ignore SIGKILL. The two calls report that differently:
    // SIG_ERR from one, -1 from the other.
    EXPECT_EQ(kvi_sigset(SIGKILL, handler), SIG_ERR);
    EXPECT_EQ(kvi_sigignore(SIGKILL), -1);
    EXPECT_EQ(kvi_sigignore(SIGUSR1), 0);
    struct sigaction now {};
    sigaction(SIGUSR1, nullptr, &now);
    EXPECT_EQ(get_disposition(&now), SIG_IGN);
    // An ignored signal would stay ignored for the rest of the process and in programs it starts.
    kvi_sigdefault(SIGUSR1);
}

// The dump's columns are read by position, so each case pins whole lines.
TEST(qzmlibLogHex, LinesAndPartialFirstLine)
{
    // Level 10 lets priority 1 through, and errors to stderr is the one output switched on.
    Switches{10, 0, 0, 0, 1, 0}.apply();
    std::string data = "0123456789ABCDEF\x01xyz";
    struct {
        // The label is the offset rounded down to a multiple of 16. With 0x13 the first line is
        // labelled 10 and leaves three positions blank, so it takes 13 of the 20 bytes and the
        // line labelled 20 takes the other 7.
        unsigned long offset;
        std::vector<std::string> lines;
    } cases[] = {
        {0,
         {"   0:  30 31 32 33 34 35 36 37  38 39 41 42 43 44 45 46  |0123456789ABCDEF|",
          "  10:  01 78 79 7a                                       | xyz            |"}},
        {0x13,
         {"  10:           30 31 32 33 34  35 36 37 38 39 41 42 43  |   0123456789ABC|",
          "  20:  44 45 46 01 78 79 7a                              |DEF xyz         |"}},
        // Only four digits fit the offset column.
        {0x12340,
         {"2340:  30 31 32 33 34 35 36 37  38 39 41 42 43 44 45 46  |0123456789ABCDEF|",
          "2350:  01 78 79 7a                                       | xyz            |"}},
    };
    for (const auto &c : cases) {
        Captured got = capture([&] { kvi_log_hex(1, LOG_ERR, "pfx", data.data(), data.size(), c.offset); });
        std::string want;
        for (const auto &l : c.lines) {
            // Guards the expected text itself: 5 characters of label, 52 of hex with its gaps and
            // 18 of text with its bars make 75.
            ASSERT_EQ(l.size(), 75u) << l;
            want += "pfx: " + l + "\n";
        }
        EXPECT_EQ(got.err, want) << std::hex << c.offset;
    }
    // No data gives no line, not even the prefix.
    Captured none = capture([&] { kvi_log_hex(1, LOG_ERR, "pfx", data.data(), 0, 0); });
    EXPECT_EQ(none.err, "");
    Switches{0, 0, 1, 1, 1, 0}.apply();
}

}  // namespace
