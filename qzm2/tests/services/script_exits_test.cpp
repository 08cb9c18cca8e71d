// Script children: the exit-code table (what each exit of each script leads
// to, retries up to SCRIPT_TRIES, mount checks), the qzmexec argument vector
// and environment, and a real script child run end to end through a
// stand-in qzmexec is left to the system tests (the path is fixed).
#include "fixture.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/wait.h>

#include "qzmlib/process.h"
#include "shared_segment.h"

namespace {

class ScriptExits : public ServicesFixture {
protected:
    // Feeds one finished child of `action` with `status` at `attempt`;
    // `signals` is how many time-out signals the daemon had sent it.
    void finish(script_request action, int status, int attempt = 1, int signals = 0)
    {
        local().setstate(script_running_state(action));
        service_kid kid;
        kid.action = action;
        kid.instance = &local();
        kid.attempt = attempt;
        kid.signals_sent = signals;
        kid.exit_status = static_cast<kid_exit_code_t>(status);
        active_script_count = 1;
        process_service_exit(&kid);
    }
};

struct ExitCase {
    const char *name;
    script_request action;
    int status;
    int attempt;
    script_request next_script;  // null_script: none
    int next_attempt;
    service_state state_after;  // when no script follows
};

class ExitTable : public ScriptExits, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitTable, NextStep)
{
    const ExitCase &c = GetParam();
    finish(c.action, c.status, c.attempt);
    if (c.next_script == null_script) {
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(local().status.state(), c.state_after);
    } else {
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].action, c.next_script);
        EXPECT_EQ(calls[0].attempt, c.next_attempt);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExitTable,
    ::testing::Values(
        ExitCase{"start_ok_running", start_script, 0, 1, null_script, 0, running},
        ExitCase{"start_warn_running", start_script, 1, 1, null_script, 0, running},
        ExitCase{"start_retry", start_script, 2, 3, start_script, 3, unknown},
        ExitCase{"start_last_attempt_aborts", start_script, 2, 10, abort_script, 0, unknown},
        ExitCase{"start_abort", start_script, 3, 1, abort_script, 0, unknown},
        ExitCase{"start_unknown_code_aborts", start_script, 42, 1, abort_script, 0, unknown},
        ExitCase{"start_broken_safe", start_script, 4, 1, null_script, 0, broken_safe},
        ExitCase{"start_broken_unsafe", start_script, 5, 1, null_script, 0, broken_unsafe},
        ExitCase{"start_broken_site_safe", start_script, 6, 1, null_script, 0, broken_site_safe},
        ExitCase{"stop_ok_stopped", stop_script, 0, 1, null_script, 0, stopped},
        ExitCase{"stop_retry", stop_script, 2, 1, stop_script, 1, unknown},
        ExitCase{"stop_abort_unsafe", stop_script, 3, 1, null_script, 0, broken_unsafe},
        ExitCase{"bounce_ok_starts", bounce_script, 0, 1, start_script, 0, unknown},
        ExitCase{"bounce_abort_unsafe", bounce_script, 3, 1, null_script, 0, broken_unsafe},
        ExitCase{"abort_ok_broken_safe", abort_script, 0, 1, null_script, 0, broken_safe},
        ExitCase{"abort_fail_unsafe", abort_script, 3, 1, null_script, 0, broken_unsafe},
        ExitCase{"panic_ok_panicked", panic_script, 0, 1, null_script, 0, panicked},
        ExitCase{"panic_fail_panicked", panic_script, 3, 1, null_script, 0, panicked},
        ExitCase{"panic_retry", panic_script, 2, 4, panic_script, 4, unknown},
        ExitCase{"panic_broken_safe", panic_script, 4, 1, null_script, 0, broken_safe}),
    [](const ::testing::TestParamInfo<ExitCase> &info) { return std::string(info.param.name); });

TEST_F(ScriptExits, AlwaysFailingScriptRunsScriptTriesTimesThenAborts)
{
    // Attempt numbers go 1..10: the runner is asked for attempts 1..9 after
    // the first (attempt 0 + 1) and then for the abort.
    local().setstate(starting);
    int attempt = 1;
    for (;;) {
        calls.clear();
        service_kid kid;
        kid.action = start_script;
        kid.instance = &local();
        kid.attempt = attempt;
        kid.exit_status = kid_restart;
        active_script_count = 1;
        process_service_exit(&kid);
        ASSERT_EQ(calls.size(), 1u);
        if (calls[0].action == abort_script)
            break;
        ASSERT_EQ(calls[0].action, start_script);
        attempt = calls[0].attempt + 1;
    }
    EXPECT_EQ(attempt, config.max_script_tries);
}

// Forks that keep failing: every run counts as an exit 2 that the next poll
// processes, so each script is tried SCRIPT_TRIES times, one try per poll,
// and the instance ends where the exit table leads instead of staying in a
// transitional state with no child behind it.
struct ForkFailureCase {
    const char *name;
    script_request first;          // the run whose fork fails first
    service_state state;           // the instance's state before it
    std::vector<script_request> runs;  // the scripts tried, SCRIPT_TRIES each
    service_state end;
};

class ForkFailures : public ScriptExits, public ::testing::WithParamInterface<ForkFailureCase> {};

TEST_P(ForkFailures, TriedOncePerPollThenTheTableDecides)
{
    const ForkFailureCase &c = GetParam();
    config.max_script_tries = 3;
    script_fork = [] { errno = EAGAIN; return static_cast<pid_t>(-1); };
    local().status.s_state = c.state;
    testing::internal::CaptureStderr();
    Debugbool = 0;
    service_script_runner(&local(), c.first, 0);
    int polls = 0;
    // The stop of all services sees the instance busy until the end.
    while (live_kids != nullptr && polls < 100) {
        EXPECT_GT(shutdown_local_services(), 0);
        EXPECT_EQ(active_script_count, 1u);
        ++polls;
        collect_finished_children();  // poll step 14
        ASSERT_LE(calls.size(), static_cast<size_t>(polls + 1)) << "more than one try in one poll";
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(local().status.state(), c.end);
    EXPECT_EQ(active_script_count, 0u);
    EXPECT_EQ(shutdown_local_services(), 0);
    std::vector<script_request> expected;
    for (script_request r : c.runs)
        for (int i = 0; i < config.max_script_tries; ++i)
            expected.push_back(r);
    std::vector<script_request> tried;
    for (const script_call &call : calls)
        tried.push_back(call.action);
    EXPECT_EQ(tried, expected);
    EXPECT_EQ(polls, static_cast<int>(expected.size()));
    EXPECT_NE(log.find("fork() failed: Resource temporarily unavailable"), std::string::npos);
    EXPECT_NE(log.find("scripts failed - retrying (pid 0 exit 2)"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ForkFailures,
    ::testing::Values(
        ForkFailureCase{"stop", stop_script, running, {stop_script}, broken_unsafe},
        ForkFailureCase{"start_then_abort", start_script, stopped, {start_script, abort_script}, broken_unsafe},
        ForkFailureCase{"bounce", bounce_script, running, {bounce_script}, broken_unsafe},
        ForkFailureCase{"panic", panic_script, running, {panic_script}, panicked}),
    [](const ::testing::TestParamInfo<ForkFailureCase> &info) { return std::string(info.param.name); });

// A script that the time-out signalled counts as killed (exit 3) whatever
// it exits with: a TERM handler that exits 0 or asks for a retry must not
// make a stop clean or run the script again.
struct KilledCase {
    const char *name;
    script_request action;
    int status;                  // what the script exited with after the signal
    script_request next_script;  // null_script: none
    service_state state_after;   // when no script follows
};

class KilledScripts : public ScriptExits, public ::testing::WithParamInterface<KilledCase> {};

TEST_P(KilledScripts, CountAsExitThree)
{
    const KilledCase &c = GetParam();
    testing::internal::CaptureStderr();
    finish(c.action, c.status, 1, 1);
    std::string log = testing::internal::GetCapturedStderr();
    if (c.next_script == null_script) {
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(local().status.state(), c.state_after);
    } else {
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].action, c.next_script);
        EXPECT_EQ(calls[0].attempt, 0);
    }
    EXPECT_NE(log.find("scripts failed - disabling (pid 0 exit 3)"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Table, KilledScripts,
    ::testing::Values(KilledCase{"stop_exits_0_unsafe", stop_script, 0, null_script, broken_unsafe},
                      KilledCase{"stop_asks_retry_unsafe", stop_script, 2, null_script, broken_unsafe},
                      KilledCase{"start_exits_0_aborts", start_script, 0, abort_script, unknown},
                      KilledCase{"start_warns_aborts", start_script, 1, abort_script, unknown},
                      KilledCase{"bounce_exits_0_unsafe", bounce_script, 0, null_script, broken_unsafe},
                      KilledCase{"abort_exits_0_unsafe", abort_script, 0, null_script, broken_unsafe}),
    [](const ::testing::TestParamInfo<KilledCase> &info) { return std::string(info.param.name); });

// A script's session as its time-out finds it: a first process that leads
// it (as the script child does) and whose TERM handler exits 0, and a child
// of it that ignores SIGTERM, in the first one's group or in a group of its
// own (a time-out wrapper's, a shell job's). The test is their subreaper, so
// the child, orphaned when the first one ends, is still the test's to reap.
struct script_group {
    pid_t leader = -1, member = -1;
};

void exit_0_on_term(int)
{
    _exit(0);
}

script_group hanging_group(bool member_groups_itself)
{
    script_group g;
    int ready[2];
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || pipe(ready) != 0)
        return g;
    g.leader = fork();
    if (g.leader == 0) {
        signal(SIGTERM, exit_0_on_term);
        setsid();
        pid_t member = fork();
        if (member == 0) {
            signal(SIGTERM, SIG_IGN);
            if (member_groups_itself)
                setpgid(0, 0);
            member = getpid();
            (void)!write(ready[1], &member, sizeof member);
            close(ready[0]);
            close(ready[1]);
            for (;;)
                pause();
        }
        close(ready[0]);
        close(ready[1]);
        for (;;)
            pause();
    }
    close(ready[1]);
    if (read(ready[0], &g.member, sizeof g.member) != sizeof g.member)
        g.member = -1;
    close(ready[0]);
    return g;
}

// Reaps `pid` within `seconds`; false (and the process left) otherwise.
bool reaped_within(pid_t pid, int *status, int seconds)
{
    for (int i = 0; i < seconds * 100; ++i) {
        if (waitpid(pid, status, WNOHANG) == pid)
            return true;
        usleep(10000);
    }
    return false;
}

// A stop script's record as the daemon keeps it for `leader`, due now.
service_kid *timed_out_stop(st_instance &local, pid_t leader)
{
    config.sequence_num = 100;
    local.setstate(stopping);
    service_kid *kid = new service_kid();
    kid->action = stop_script;
    kid->instance = &local;
    kid->attempt = 1;
    kid->type_of_kid = kid_is_service;
    kid->pid = kid->spid = leader;
    kid->timeout_beat = 100;
    append_kid(kid);
    active_script_count = 1;
    return kid;
}

struct SessionCase {
    const char *name;
    bool member_groups_itself;
};

class TimedOutSessions : public ScriptExits, public ::testing::WithParamInterface<SessionCase> {};

// The whole session gets the time-out's signals, the SIGKILL too after the
// first process has exited, and the instance keeps its transitional state
// until no process of the session is left: the heartbeats say "stopping",
// not "stopped", while a child of the stop script may still hold the
// service.
TEST_P(TimedOutSessions, EndedWholeBeforeTheExitCounts)
{
    script_group g = hanging_group(GetParam().member_groups_itself);
    ASSERT_GT(g.leader, 0);
    ASSERT_GT(g.member, 0);
    service_kid *kid = timed_out_stop(local(), g.leader);
    testing::internal::CaptureStderr();

    check_service_script_processes();  // SIGTERM to the session
    int status = 0;
    ASSERT_TRUE(reaped_within(g.leader, &status, 5));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    process_child_death(g.leader, status);
    for (int poll = 0; poll < 3; ++poll)
        collect_finished_children();
    EXPECT_EQ(local().status.state(), stopping) << "processed while a child of the script lives";
    EXPECT_EQ(live_kids, kid);

    config.sequence_num = kid->timeout_beat;
    check_service_script_processes();  // SIGKILL to what is left of it
    bool member_killed = reaped_within(g.member, &status, 5);
    EXPECT_TRUE(member_killed) << "the child that ignored SIGTERM survived";
    if (member_killed) {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        collect_finished_children();
        EXPECT_EQ(live_kids, nullptr);
        EXPECT_EQ(local().status.state(), broken_unsafe);
    }
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("timeout #2, killing -KILL -" + std::to_string(g.leader)), std::string::npos) << log;
    kill(g.member, SIGKILL);
    waitpid(g.member, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, TimedOutSessions,
    ::testing::Values(SessionCase{"member_in_the_script_group", false},
                      SessionCase{"member_in_a_group_of_its_own", true}),
    [](const ::testing::TestParamInfo<SessionCase> &info) { return std::string(info.param.name); });

// A script run whose process left the session, as a start script that
// launches a daemon makes one: the runner leads the session, is the child
// subreaper of the run and holds SIGTERM (as the daemon's runner does, so
// that it outlives the time-out's first signal), and below it a process
// that ignores SIGTERM and made a session of its own, either as its child
// (setsid) or as an orphan of a double fork that the runner took in.
struct detached_run {
    pid_t runner = -1, detached = -1;
};

detached_run run_with_detached_process(bool double_fork)
{
    detached_run run;
    int ready[2];
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0 || pipe(ready) != 0)
        return run;
    run.runner = fork();
    if (run.runner == 0) {
        setsid();
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        sigset_t term;
        sigemptyset(&term);
        sigaddset(&term, SIGTERM);
        sigprocmask(SIG_BLOCK, &term, nullptr);
        if (fork() == 0) {
            sigprocmask(SIG_UNBLOCK, &term, nullptr);
            signal(SIGTERM, SIG_IGN);
            if (double_fork && fork() != 0)
                _exit(0);
            setsid();
            pid_t self = getpid();
            (void)!write(ready[1], &self, sizeof self);
            for (;;)
                pause();
        }
        close(ready[0]);
        close(ready[1]);
        // Exits once nothing of the run is left.
        while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
        }
        _exit(0);
    }
    close(ready[1]);
    if (read(ready[0], &run.detached, sizeof run.detached) != sizeof run.detached)
        run.detached = -1;
    close(ready[0]);
    return run;
}

// Whether `pid` is gone or only a zombie within `seconds`.
bool ended_within(pid_t pid, int seconds)
{
    for (int i = 0; i < seconds * 100; ++i) {
        std::vector<std::string> stat = process_stat_fields(pid);
        if (stat.empty() || stat[0] == "Z" || stat[0] == "X")
            return true;
        usleep(10000);
    }
    return false;
}

class DetachedProcesses : public ScriptExits, public ::testing::WithParamInterface<bool> {};

// The time-out finds a process that left the script's session under the
// runner and ends it with the run; the run's exit waits for it.
TEST_P(DetachedProcesses, EndedWithTheRunAtItsTimeOut)
{
    detached_run run = run_with_detached_process(GetParam());
    ASSERT_GT(run.runner, 0);
    ASSERT_GT(run.detached, 0);
    service_kid *kid = timed_out_stop(local(), run.runner);
    testing::internal::CaptureStderr();

    check_service_script_processes();  // SIGTERM: ignored below the runner
    int status = 0;
    EXPECT_FALSE(reaped_within(run.runner, &status, 1)) << "the runner ended with a process of the run left";
    collect_finished_children();
    EXPECT_EQ(live_kids, kid);
    EXPECT_EQ(local().status.state(), stopping);

    config.sequence_num = kid->timeout_beat;
    check_service_script_processes();  // SIGKILL
    EXPECT_TRUE(ended_within(run.detached, 5)) << "a process that left the session outlived the time-out";
    ASSERT_TRUE(reaped_within(run.runner, &status, 5));
    process_child_death(run.runner, status);
    collect_finished_children();
    EXPECT_EQ(live_kids, nullptr);
    EXPECT_EQ(local().status.state(), broken_unsafe);
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("killing -TERM " + std::to_string(run.detached) + ", which left its session"),
              std::string::npos)
        << log;
    if (live_kids == kid)
        drop_live_kids();
    kill(run.detached, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
}

INSTANTIATE_TEST_SUITE_P(Table, DetachedProcesses, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "orphan_of_a_double_fork" : "child_with_setsid");
                         });

// A zombie of the session whose parent left it (started a session of its
// own after the fork) and never reaps it can do nothing more: it does not
// hold the script's exit, which would leave the instance stopping, and a
// sysdown or restart waiting, for ever.
TEST_F(ScriptExits, TimedOutScriptHeldByNoZombie)
{
    int ready[2];
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_EQ(pipe(ready), 0);
    pid_t leader = fork();
    if (leader == 0) {
        signal(SIGTERM, exit_0_on_term);
        setsid();
        if (fork() == 0) {
            pid_t zombie = fork();
            if (zombie == 0)
                _exit(0);
            siginfo_t info{};
            waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT);  // ended, not reaped
            setsid();
            pid_t self = getpid();
            (void)!write(ready[1], &self, sizeof self);
            for (;;)
                pause();
        }
        close(ready[1]);
        for (;;)
            pause();
    }
    close(ready[1]);
    pid_t parent = -1;
    ASSERT_EQ(read(ready[0], &parent, sizeof parent), static_cast<ssize_t>(sizeof parent));
    close(ready[0]);
    service_kid *kid = timed_out_stop(local(), leader);
    testing::internal::CaptureStderr();

    check_service_script_processes();
    int status = 0;
    ASSERT_TRUE(reaped_within(leader, &status, 5));
    process_child_death(leader, status);
    collect_finished_children();
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(live_kids, nullptr) << log;
    EXPECT_EQ(local().status.state(), broken_unsafe);
    if (live_kids == kid)
        drop_live_kids();
    kill(parent, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0) {
    }
}

TEST_F(ScriptExits, FollowUpWhoseForkFailsIsTriedAtTheNextPoll)
{
    // A bounce ends well, the start that follows cannot be forked once: the
    // instance is starting behind a record that the next poll retries, and
    // the retry's child runs.
    local().setstate(bouncing);
    static int forks_to_fail;
    forks_to_fail = 1;
    script_fork = [] {
        if (forks_to_fail-- > 0) {
            errno = ENOMEM;
            return static_cast<pid_t>(-1);
        }
        return fake_fork();
    };
    service_kid *bounce = new service_kid();
    bounce->action = bounce_script;
    bounce->instance = &local();
    bounce->attempt = 1;
    bounce->type_of_kid = kid_is_service;
    bounce->exit_status = kid_ok;
    append_kid(bounce);
    active_script_count = 1;
    testing::internal::CaptureStderr();
    collect_finished_children();
    EXPECT_EQ(local().status.state(), starting);
    ASSERT_NE(live_kids, nullptr);
    EXPECT_EQ(live_kids->pid, 0);
    collect_finished_children();
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].action, start_script);
    EXPECT_EQ(calls[1].attempt, 1);
    EXPECT_EQ(local().status.state(), starting);
    ASSERT_NE(live_kids, nullptr);
    EXPECT_NE(live_kids->pid, 0);
    EXPECT_EQ(live_kids->attempt, 2);
    EXPECT_EQ(active_script_count, 1u);
}

TEST_F(ScriptExits, BounceWhileStoppingServicesEndsStopped)
{
    unsigned action_word = QZM_ACTION_STOP;
    config.qzmmon_action = reinterpret_cast<volatile sig_atomic_t *>(&action_word);
    finish(bounce_script, 0);
    config.qzmmon_action = nullptr;
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(local().status.state(), stopped);
}

TEST_F(ScriptExits, MountChecks)
{
    // "/" is always mounted; a fresh folder under /tmp never is.
    char tmpl[] = "/tmp/qzm-notmounted-XXXXXX";
    std::string folder = mkdtemp(tmpl);
    st_mountpoint root{"/"}, plain{folder};

    local().mountpoints = {&root, &plain};
    finish(start_script, 0);  // plain is not mounted: abort
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].action, abort_script);
    ASSERT_NE(local().mount_check_failed, nullptr);
    EXPECT_EQ(std::string(local().mount_check_failed), folder);

    calls.clear();
    finish(abort_script, 0);  // root is still mounted after the stop: unsafe
    EXPECT_EQ(local().status.state(), broken_unsafe);
    ASSERT_NE(local().umount_check_failed, nullptr);
    EXPECT_EQ(std::string(local().umount_check_failed), "/");

    local().mountpoints = {&plain};
    finish(abort_script, 0);  // all unmounted: broken_safe
    EXPECT_EQ(local().status.state(), broken_safe);
    finish(stop_script, 0);
    EXPECT_EQ(local().status.state(), stopped);
    local().mountpoints = {&root};
    finish(start_script, 0);
    EXPECT_EQ(local().status.state(), running);
    local().mountpoints.clear();
    rmdir(folder.c_str());
}

TEST_F(ScriptExits, ActiveScriptEventsOnZeroCrossings)
{
    events();
    active_script_count = 0;
    send_active_script_event(1);
    send_active_script_event(1);
    send_active_script_event(-1);
    send_active_script_event(-1);
    std::vector<std::string> expected = {"EA 1", "EA 0"};
    EXPECT_EQ(events(), expected);
}

struct ArgumentCase {
    const char *name;
    script_request action;
    int attempt;
    const char *option;  // null: none
    const char *netmask;
    address_type type;
    std::vector<std::string> argv;
};

class Arguments : public ScriptExits, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(Arguments, Vector)
{
    const ArgumentCase &c = GetParam();
    if (c.option)
        service.option_string = c.option;
    if (c.netmask)
        service.netmask = c.netmask;
    service.floatname_type = c.type;
    qzmexec_arguments args;
    build_qzmexec_arguments(args, &local(), script_command_word(c.action), c.attempt);
    std::vector<std::string> got;
    for (int i = 0; args.argv[i] != nullptr; ++i)
        got.push_back(args.argv[i]);
    EXPECT_EQ(got, c.argv);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Arguments,
    ::testing::Values(
        ArgumentCase{"start_defaults", start_script, 1, nullptr, nullptr, ipv4,
                     {QZM_QZMEXEC, "start", "web", "eth0", "10.0.0.100", "1", "-", "-", "inet"}},
        ArgumentCase{"bounce_is_stop_with_options", bounce_script, 3, "opt with blanks", "24", ipv6,
                     {QZM_QZMEXEC, "stop", "web", "eth0", "10.0.0.100", "3", "opt with blanks", "24", "inet6"}},
        ArgumentCase{"panic_unknown_type", panic_script, 1, nullptr, nullptr, type_unknown,
                     {QZM_QZMEXEC, "panic", "web", "eth0", "10.0.0.100", "1", "-", "-", "unknown"}}),
    [](const ::testing::TestParamInfo<ArgumentCase> &info) { return std::string(info.param.name); });

TEST_F(ScriptExits, EnvironmentOfTheScript)
{
    extra_interface extra;
    extra.ifname = "eth1";
    extra.add_address(6, "fd00::5", nullptr);
    extra.add_address(4, "10.1.0.5", "255.255.255.0");  // in front: listed first
    local().extra_ip_devices = &extra;
    name_value_pair second("B_VAR", "two words", nullptr), first("A_VAR", "1", &second);
    local().setenv = &first;
    service.last_active_instance = &instances[1];
    instances[1].status.s_state = lost;
    service.instances = {&instances[1], &local()};
    for (const char *name : {"QZM_IPDEV_1", "QZM_LAST_ACTIVE_SERVER", "QZM_CURRENT_STATE", "A_VAR", "B_VAR",
                             "QZM_PRIMARY_SERVER"})
        unsetenv(name);
    set_script_environment(&local());
    EXPECT_STREQ(getenv("QZM_IPDEV_1"), "eth1  inet 10.1.0.5 255.255.255.0  inet6 fd00::5 -");
    EXPECT_STREQ(getenv("QZM_LAST_ACTIVE_SERVER"), "beta");
    EXPECT_STREQ(getenv("QZM_CURRENT_STATE"), "lost");
    EXPECT_STREQ(getenv("A_VAR"), "1");
    EXPECT_STREQ(getenv("B_VAR"), "two words");
    EXPECT_STREQ(getenv("QZM_PRIMARY_SERVER"), "beta");
    local().extra_ip_devices = nullptr;
    local().setenv = nullptr;
    extra.clear();
}

} // namespace
