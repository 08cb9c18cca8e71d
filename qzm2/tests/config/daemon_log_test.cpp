// Daemon log lines: the stamp, the severity prefixes, the level filter and
// the user-message newline rule.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "config.h"
#include "daemon_log.h"

namespace {

// Runs the given function with standard error captured and returns what it wrote. A plain function
// pointer suffices because the table's lambdas capture nothing.
std::string captured(void (*write_lines)())
{
    testing::internal::CaptureStderr();
    write_lines();
    return testing::internal::GetCapturedStderr();
}

TEST(daemon_log, LineFormatAndLevels)
{
    struct log_case {
        void (*write_lines)();
        const char *expected;  // after the stamp; empty: nothing written
    };
    // debug writes when its level is at most Debugbool: level 1 is hidden at 0, level 3 is shown
    // at 3. sys_log ignores that filter, so its level 7 line appears even with Debugbool at 0. A
    // number without a severity, such as 9, gets the prefix "unknown". A line feed is added only
    // where the text lacks one, so "ends\n" does not produce a blank line.
    const log_case cases[] = {
        {[] { Debugbool = 0; debug(0, "plain %d", 1); }, "plain 1\n"},
        {[] { Debugbool = 0; debug(1, "hidden"); }, ""},
        {[] { Debugbool = 3; debug(3, "shown at 3\n"); }, "shown at 3\n"},
        {[] { Debugbool = 0; sys_log(7, "always"); }, "DEBUG: always\n"},
        {[] { sys_log(3, "bad"); }, "ERR: bad\n"},
        {[] { sys_log(9, "odd"); }, "unknown: odd\n"},
        {[] { make_log(5, "Service %s is now %s", "web", "running"); }, "NOTICE: Service web is now running\n"},
        {[] { make_log(6, "ends\n"); }, "INFO: ends\n"},
    };
    // Matches a stamp such as "[7 Mar 25 14:05:09] " with its trailing blank. Only the shape is
    // checked, as the time differs on every run.
    const std::regex stamp(R"(^\[\d+ [A-Z][a-z]{2} \d\d \d\d:\d\d:\d\d\] )");
    for (const log_case &c : cases) {
        SCOPED_TRACE(c.expected);
        std::string out = captured(c.write_lines);
        // A filtered line must leave nothing at all, not even a stamp, so the whole output is
        // compared and the stamp search is skipped.
        if (c.expected[0] == '\0') {
            EXPECT_EQ(out, "");
            continue;
        }
        std::smatch match;
        ASSERT_TRUE(std::regex_search(out, match, stamp)) << out;
        EXPECT_EQ(out.substr(match.length()), c.expected);
    }
    // The level is a global shared with the other tests in this program, so it is put back to 0.
    Debugbool = 0;
}

TEST(daemon_log, UserMessagesAreKeptByTheParentOnly)
{
    // Making this process the master is what lets make_log keep the message here; the forked child
    // has another pid and so doesn't qualify.
    pid_t saved = config.master_pid;
    config.master_pid = getpid();
    // Earlier tests may have left messages in the queue, so the checks count from this size rather
    // than from zero.
    unsigned long before = messages.size();
    testing::internal::CaptureStderr();
    make_log(6, "kept by the parent");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(messages.size(), before + 1);

    // A forked child logs as often as it likes; its queue stays as it was.
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        // The child's thousand log lines go to /dev/null, so they don't flood the test's own
        // output.
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDERR_FILENO);
        for (int i = 0; i < 1000; ++i)
            make_log(1, "write_check open failed %d", i);
        unsigned long size = messages.size();
        // _exit ends the child without running the exit handlers or flushing the stdio buffers it
        // inherited from the test program.
        _exit(write(report[1], &size, sizeof size) == sizeof size ? 0 : 1);
    }
    // With the parent's copy of the write end closed, a child that dies before reporting gives end
    // of file on the read below instead of blocking it forever.
    close(report[1]);
    unsigned long child_size = 0;
    EXPECT_EQ(read(report[0], &child_size, sizeof child_size), static_cast<ssize_t>(sizeof child_size));
    close(report[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // The child starts with a copy of the queue that already holds the parent's message, so before
    // + 1 means its 1000 calls added nothing.
    EXPECT_EQ(child_size, before + 1);
    config.master_pid = saved;
}

// User messages are kept 45 s on the daemon's monotonic clock, as its
// countdowns are: a step of the wall clock either way right after a message
// neither drops it at the next purge nor keeps it past its 45 s.
TEST(daemon_log, UserMessagesAgeOnTheMonotonicClock)
{
    // Static storage lets the clock function below reach both values without capturing them.
    static time_t wall, mono;
    auto saved_clocks = daemon_clocks;
    daemon_clocks = [](time_t *w, time_t *m) {
        *w = wall;
        *m = mono;
    };
    pid_t saved = config.master_pid;
    config.master_pid = getpid();
    // The wall clock is stepped an hour forward, then an hour back. Aged by wall time, the message
    // would seem 3645 s old at the first purge and be dropped too early, or -3554 s old at the
    // second and be kept too long.
    for (time_t step : {3600, -3600}) {
        wall = 2000000000;
        mono = 7000;
        message_queue_purge(-1);  // start empty: everything is older than now + 1
        ASSERT_EQ(messages.size(), 0u);
        testing::internal::CaptureStderr();
        make_log(6, "stepped %ld", static_cast<long>(step));
        testing::internal::GetCapturedStderr();
        // The monotonic clock goes from 7000 to 7045: at an age of exactly 45 s the message still
        // stays. One second later, at 46 s, the purge removes it.
        wall += step + 45;
        mono += 45;
        message_queue_purge(45);
        EXPECT_EQ(messages.size(), 1u) << step;
        wall += 1;
        mono += 1;
        message_queue_purge(45);
        EXPECT_EQ(messages.size(), 0u) << step;
    }
    config.master_pid = saved;
    daemon_clocks = saved_clocks;
}

TEST(daemon_log, DebugIfChangedLogsOnlyChanges)
{
    int state = 1;
    Debugbool = 0;
    testing::internal::CaptureStderr();
    // The return value tells whether the stored state changed, not whether a line was written. The
    // calls take state through 1, 2 and 3; the last change is stored and returned as true although
    // its level 5 is above Debugbool and nothing is logged.
    EXPECT_FALSE(debug_if_changed(&state, 1, 0, "same"));
    EXPECT_TRUE(debug_if_changed(&state, 2, 0, "changed"));
    EXPECT_TRUE(debug_if_changed(&state, 3, 5, "quiet change"));
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(state, 3);
    EXPECT_NE(out.find("changed\n"), std::string::npos);
    EXPECT_EQ(out.find("same"), std::string::npos);
    EXPECT_EQ(out.find("quiet"), std::string::npos);
}

TEST(daemon_log, Helpers)
{
    EXPECT_STREQ(nullstring(nullptr), "<Null>");
    EXPECT_NE(hash32(0), 0u);
    EXPECT_EQ(hash32(12345), hash32(12345));
    EXPECT_NE(hash32(1), hash32(2));
    EXPECT_EQ(set_environment_var("QZM2_TEST_VAR", nullptr), 0);
    // A null value above gives 0, while a real one gives 1 and is stored whole, blank included.
    EXPECT_EQ(set_environment_var("QZM2_TEST_VAR", "v w"), 1);
    EXPECT_STREQ(getenv("QZM2_TEST_VAR"), "v w");
    EXPECT_EQ(check_mountpoint("/"), 1);
    EXPECT_EQ(check_mountpoint("/no/such/mount/point"), 0);
}

}  // namespace
