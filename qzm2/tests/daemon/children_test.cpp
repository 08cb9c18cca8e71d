// Child records: the decoding of a child's end into its exit code, and the
// time limits (SIGTERM, then SIGKILL, then an hourly warning) of request and
// script children, on real processes.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "children.h"
#include "config.h"
#include "model.h"
#include "qzmlib/kvisig.h"
#include "shared_segment.h"

namespace {

// A child that ignores SIGTERM and waits to be killed.
pid_t stubborn_child()
{
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGTERM, SIG_IGN);
        setpgid(0, 0);  // scripts are signalled as a process group
        close(ready[0]);
        close(ready[1]);  // tells the parent the set-up is done
        for (;;)
            pause();
    }
    setpgid(pid, pid);
    close(ready[1]);
    char byte;
    while (read(ready[0], &byte, 1) > 0) {
    }
    close(ready[0]);
    return pid;
}

service_kid *record(pid_t pid, kid_type_t type, long timeout_beat)
{
    service_kid *k = new service_kid();
    k->pid = k->spid = pid;
    k->type_of_kid = type;
    k->timeout_beat = timeout_beat;
    append_kid(k);
    return k;
}

void drop(service_kid *k)
{
    if (get_kid_struct(k->pid) == k || get_kid_struct(0) == k)
        delete k;
}

TEST(DaemonChildDeath, ExitCodesFromWaitStatus)
{
    struct Case {
        const char *name;
        int signal;  // 0: exit with `code`
        int code;
        int expect;
    } cases[] = {
        {"exit 0", 0, 0, kid_ok},
        {"exit 5", 0, 5, kid_broken_unsafe},
        {"killed by SIGHUP means restart", SIGHUP, 0, kid_restart},
        {"killed by SIGKILL means abort", SIGKILL, 0, kid_abort},
        {"killed by SIGSEGV means abort", SIGSEGV, 0, kid_abort},
    };
    for (const Case &c : cases) {
        pid_t pid = fork();
        if (pid == 0) {
            if (c.signal) {
                signal(c.signal, SIG_DFL);
                raise(c.signal);
            }
            _exit(c.code);
        }
        service_kid *k = record(pid, kid_is_service, 0);
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        process_child_death(pid, status);
        EXPECT_EQ(k->pid, 0) << c.name;
        EXPECT_EQ(k->exit_status, c.expect) << c.name;
        EXPECT_EQ(get_kid_struct(0), k);
        delete k;
    }
}

// A request child's pipe is given back when the child is reaped, so the
// parent's descriptors do not grow with the requests of one cycle; what the
// child left in it is still processed with the record's exit.
TEST(DaemonRequestChildren, PipeClosedWhenReapedMailboxKeptForTheExit)
{
    struct Case {
        const char *name;
        const char *message;  // written by the child before it ends; null: nothing
        const char *logged;
    } cases[] = {
        {"log line", "Y 0 6 reaped then logged", "] INFO: reaped then logged\n"},
        {"nothing written", nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        service_kid *k = new service_kid();
        k->type_of_kid = kid_is_request;
        ASSERT_EQ(pipe(k->pipe_fd), 0);
        pid_t pid = fork();
        if (pid == 0) {
            if (c.message && write(k->pipe_fd[1], c.message, strlen(c.message)) < 0)
                _exit(1);
            _exit(kid_is_request_handler);
        }
        close(k->pipe_fd[1]);
        k->pipe_fd[1] = -1;
        int kept = k->pipe_fd[0];
        k->pid = k->spid = pid;
        append_kid(k);
        ++request_child_count;
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        process_child_death(pid, status);
        EXPECT_EQ(k->pipe_fd[0], -1);
        EXPECT_EQ(fcntl(kept, F_GETFD), -1) << "the parent still holds the pipe of an ended child";
        EXPECT_EQ(get_kid_struct(0), k);
        testing::internal::CaptureStderr();
        process_request_exit(k);  // frees the record
        std::string out = testing::internal::GetCapturedStderr();
        if (c.logged) {
            EXPECT_NE(out.find(c.logged), std::string::npos) << out;
        }
    }
}

TEST(DaemonChildLimits, TermThenKillThenHourlyWarning)
{
    struct Case {
        const char *name;
        kid_type_t type;
        int poll_time;
        long term_to_kill;   // cycles from SIGTERM to SIGKILL
        long kill_to_warn;   // cycles from SIGKILL to the first warning
    } cases[] = {
        {"request, poll 5", kid_is_request, 5, 3, 720},
        {"script, poll 2", kid_is_service, 2, 15, 1800},
        {"script, poll 7", kid_is_service, 7, 5, 5},
    };
    for (const Case &c : cases) {
        config.poll_time = c.poll_time;
        config.sequence_num = 100;
        pid_t pid = stubborn_child();
        service_kid *k = record(pid, c.type, 103);

        config.sequence_num = 102;
        check_service_script_processes();
        EXPECT_EQ(k->signals_sent, 0) << c.name;

        config.sequence_num = 103;
        check_service_script_processes();
        EXPECT_EQ(k->signals_sent, 1) << c.name;
        EXPECT_EQ(k->timeout_beat, 103 + c.term_to_kill) << c.name;
        EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << c.name;  // SIGTERM ignored

        config.sequence_num = k->timeout_beat;
        check_service_script_processes();
        EXPECT_EQ(k->signals_sent, 2) << c.name;
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid) << c.name;
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.name;
        EXPECT_EQ(k->timeout_beat, 103 + c.term_to_kill * 2) << c.name;

        // Still listed (not yet reaped by the loop): further limits only warn.
        config.sequence_num = k->timeout_beat;
        check_service_script_processes();
        EXPECT_EQ(k->signals_sent, 2) << c.name;
        EXPECT_EQ(k->timeout_beat, 103 + c.term_to_kill * 2 + (c.poll_time + 3599) / c.poll_time) << c.name;
        k->pid = 0;
        drop(k);
    }
}

// A script that ended by itself as its time ran out, not yet reaped by the
// loop, is not signalled: it was not killed, and its own exit stands.
TEST(DaemonChildLimits, ScriptEndedOnItsOwnIsNotSignalled)
{
    config.poll_time = 2;
    config.sequence_num = 103;
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);  // as a script child leads its own group
        _exit(0);
    }
    setpgid(pid, pid);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);  // a zombie now
    service_kid *k = record(pid, kid_is_service, 103);
    check_service_script_processes();
    EXPECT_EQ(k->signals_sent, 0);
    EXPECT_EQ(k->timeout_beat, 103);
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    process_child_death(pid, status);
    EXPECT_EQ(k->exit_status, kid_ok);
    drop(k);
}

TEST(DaemonChildLimits, NoLimitMeansNeverSignalled)
{
    config.poll_time = 1;
    config.sequence_num = 1;
    pid_t pid = stubborn_child();
    service_kid *k = record(pid, kid_is_service, 0);
    config.sequence_num = 1000000;
    check_service_script_processes();
    EXPECT_EQ(k->signals_sent, 0);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    k->pid = 0;
    drop(k);
}

} // namespace

namespace {

// The log line a request child forwards (Y): its number gives the severity
// bits only, never facility bits, and nothing more severe than crit.
TEST(DaemonChildPipe, LogRequestSeverity)
{
    struct Case {
        const char *message;
        const char *logged;  // the severity prefix and the text
    } cases[] = {
        {"Y 0 3 plain error", "ERR: plain error"},
        {"Y 0 6 info", "INFO: info"},
        {"Y 0 0 emergency", "CRIT: emergency"},
        {"Y 0 1 alert", "CRIT: alert"},
        // Two digits are read whole; the text starts at the blank after them.
        {"Y 0 80 authpriv emergency", "CRIT:  authpriv emergency"},
        {"Y 0 13 facility bits", "NOTICE:  facility bits"},
        {"Y 0 -1 negative", "DEBUG:  negative"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        ASSERT_EQ(write(fds[1], c.message, strlen(c.message)), static_cast<ssize_t>(strlen(c.message)));
        close(fds[1]);
        testing::internal::CaptureStderr();
        read_child_pipe(fds[0]);
        std::string out = testing::internal::GetCapturedStderr();
        close(fds[0]);
        EXPECT_NE(out.find(std::string("] ") + c.logged + "\n"), std::string::npos) << out;
    }
}

} // namespace

namespace {

// One byte from `fd`, waiting at most `seconds`; 0 when none came.
char byte_within(int fd, int seconds)
{
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    if (poll(&p, 1, seconds * 1000) == 1 && read(fd, &byte, 1) != 1)
        byte = 0;
    return byte;
}

// A slot child that is still sending the last block when the parent's next
// wake-up comes must not sleep through that wake-up: the wait that follows
// ends at once, not after the whole time-out (a skipped poll's send).
TEST(DaemonSlotChildWait, WakeUpSentWhileBusyEndsTheNextWait)
{
    int up[2], down[2];
    ASSERT_EQ(pipe(up), 0);
    ASSERT_EQ(pipe(down), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        kvi_sigset(SIGUSR2, [](int) {});  // as the slot children have it
        char byte;
        if (write(up[1], "w", 1) != 1)
            _exit(1);
        slot_child_wait(600);  // woken by the parent
        if (write(up[1], "b", 1) != 1)
            _exit(1);
        // Busy until the parent has sent the next wake-up.
        while (read(down[0], &byte, 1) < 0 && errno == EINTR) {
        }
        slot_child_wait(600);
        if (write(up[1], "r", 1) != 1)
            _exit(1);
        _exit(0);
    }
    close(up[1]);
    close(down[0]);
    ASSERT_EQ(byte_within(up[0], 60), 'w');
    char got = 0;
    for (int tries = 0; tries < 300 && got == 0; ++tries) {  // the child may not be waiting yet
        kill(pid, SIGUSR2);
        got = byte_within(up[0], 1);
    }
    EXPECT_EQ(got, 'b');
    kill(pid, SIGUSR2);
    ASSERT_EQ(write(down[1], "s", 1), 1);
    EXPECT_EQ(byte_within(up[0], 60), 'r') << "the wake-up sent during the work was lost";
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(up[0]);
    close(down[1]);
}

} // namespace

namespace {

// The heartbeat senders run for as long as the daemon does: also while a
// sysdown or a cold restart waits for the stop scripts, and while a restart
// waits for a script; only the end of the loop (the exit bit, on which the
// children end) stops the re-forking.
TEST(DaemonSlotChildren, ForkedAgainInEveryWaitUntilTheLoopEnds)
{
    struct {
        const char *what;
        unsigned action;
        bool wanted;
    } cases[] = {
        {"running", 0, true},
        {"sysdown waiting for the stop scripts", QZM_ACTION_STOP, true},
        {"cold restart waiting for the stop scripts", QZM_ACTION_STOP | QZM_ACTION_COLD_RESTART, true},
        {"hot restart waiting for a script", QZM_ACTION_HOT_RESTART, true},
        {"cold restart waiting for a script", QZM_ACTION_COLD_RESTART, true},
        {"stopped services, ending", QZM_ACTION_STOP | QZM_ACTION_EXIT, false},
        {"restart carried out", QZM_ACTION_HOT_RESTART | QZM_ACTION_EXIT, false},
        {"exiting", QZM_ACTION_EXITING, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(slot_children_wanted(c.action), c.wanted) << c.what;
}

} // namespace
