// The service state machine over a hand-built model with a fake clock: when
// the heir starts (the countdown in its cases), who does not start, the
// countdown messages and their cancellation, posted requests, the stop of
// all local services and the manual-mode reminder.
#include "fixture.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace {

class StateMachine : public ServicesFixture {
protected:
    // Polls until the local start script runs; returns the seconds from the
    // poll that started the countdown, or -1 after `limit` polls.
    long seconds_to_start(int limit = 200)
    {
        time_t begun = 0;
        for (int i = 0; i < limit; ++i) {
            poll();
            if (begun == 0 && service.countdown_start != 0)
                begun = service.countdown_start;
            for (const script_call &c : calls)
                if (c.machine == "alpha" && c.action == start_script)
                    return static_cast<long>(mono_now - (begun ? begun : mono_now));
        }
        return -1;
    }

    // The countdown lines among the user messages logged since the last call.
    std::vector<std::string> countdown_lines()
    {
        std::vector<std::string> lines;
        for (const std::string &m : messages_logged())
            if (m.find("start in") != std::string::npos)
                lines.push_back(m);
        return lines;
    }

    // beta, first in SERVER order, ran the service and was lost: alpha counts
    // down the full run timeout.
    void lose_the_active_peer(int runtimeout)
    {
        config.sequence_num = 100;
        machines[1].mstate = down;
        instances[1].status.s_state = lost;
        service.active = &instances[1];
        service.instances = {&instances[1], &local()};
        local().runtimeout = static_cast<int16_t>(runtimeout);
    }
};

// The failover countdown in the cases that shape it. The local instance
// (alpha) is second in SERVER order behind beta unless `local_first`.
struct CountdownCase {
    const char *name;
    bool local_first;
    heartbeat_state peer_machine;
    service_state peer_state;
    bool peer_remembered_active;  // the service was seen active on beta
    unsigned local_mode;
    int initimeout, runtimeout;
    long expected_seconds;
};

class Countdown : public StateMachine, public ::testing::WithParamInterface<CountdownCase> {};

TEST_P(Countdown, StartsAfterTheExpectedTime)
{
    const CountdownCase &c = GetParam();
    st_instance &peer = instances[1];
    if (!c.local_first)
        service.instances = {&peer, &local()};
    machines[1].mstate = c.peer_machine;
    peer.status.s_state = c.peer_state;
    if (c.peer_remembered_active)
        service.active = &peer;
    local().status.s_priority = c.local_mode;
    local().initimeout = static_cast<int16_t>(c.initimeout);
    local().runtimeout = static_cast<int16_t>(c.runtimeout);
    config.sequence_num = c.peer_remembered_active ? 100 : 0;
    EXPECT_EQ(seconds_to_start(), c.expected_seconds);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].attempt, 0);
    // The runner's own doing: the instance is starting behind a live start
    // child with attempt 1.
    EXPECT_EQ(local().status.state(), starting);
    ASSERT_NE(live_kids, nullptr);
    EXPECT_EQ(live_kids->action, start_script);
    EXPECT_EQ(live_kids->attempt, 1);
    EXPECT_NE(live_kids->pid, 0);
    EXPECT_EQ(live_kids->next, nullptr);
    EXPECT_EQ(service.countdown_start, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Countdown,
    ::testing::Values(
        // A peer lost without the halt flag: the full run timeout, not the
        // heartbeat timeout, because its machine is down.
        CountdownCase{"lost_peer_full_run_timeout", false, down, lost, true, mode_automatic, 10, 30, 30},
        // Run timeout 7 with POLL_TIME 2 rounds up to 8.
        CountdownCase{"rounded_up_to_poll_time", false, down, lost, true, mode_automatic, 7, 7, 8},
        // A halted peer: at once.
        CountdownCase{"halted_peer_at_once", false, down, halted, true, mode_automatic, 10, 30, 0},
        // Every state known, both up: lowered to HEARTBEAT_TIMEOUT 11 -> 12.
        CountdownCase{"all_known_heartbeat_timeout", true, up, stopped, true, mode_automatic, 10, 30, 12},
        // Never seen active, peer never heard: initial 60, run 10, poll 2:
        // 60 - 2k at poll k, so the 16th poll, 30 s after the countdown began.
        CountdownCase{"initial_timeout_shrinks", true, never_seen, unknown, false, mode_automatic, 60, 10, 30},
        // Quickstart once seen active, every state known: at once.
        CountdownCase{"quickstart_all_known", true, up, stopped, true, mode_quickstart, 10, 30, 0},
        // Quickstart with the peer down: the full run timeout.
        CountdownCase{"quickstart_peer_down", true, down, lost, true, mode_quickstart, 10, 30, 30},
        // A run timeout below POLL_TIME + 1 is raised to it (3 -> 4).
        CountdownCase{"at_least_poll_time_plus_one", true, up, stopped, true, mode_automatic, 1, 1, 4}),
    [](const ::testing::TestParamInfo<CountdownCase> &info) { return std::string(info.param.name); });

TEST_F(StateMachine, OnlyTheHeirStartsAndTheOthersSayWhere)
{
    // alpha is second behind a runnable beta: beta is the heir.
    service.instances = {&instances[1], &local()};
    for (int i = 0; i < 20; ++i)
        poll();
    EXPECT_TRUE(calls.empty());
    auto logged = messages_logged();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "Service web not running, is automatic/unblocked, will start on beta."),
              1);
    // A peer reporting the service active again re-arms the message.
    service.last_active_time = mono_now + 1;
    poll();
    logged = messages_logged();
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "Service web not running, is automatic/unblocked, will start on beta."),
              1);
}

TEST_F(StateMachine, NoHeirNothingStarts)
{
    for (st_instance &i : instances)
        i.status.s_priority = mode_manual;
    for (int i = 0; i < 5; ++i)
        poll();
    EXPECT_TRUE(calls.empty());
    auto logged = messages_logged();
    EXPECT_NE(std::find(logged.begin(), logged.end(), "Service web not running, is stopped/manual/unblocked, not starting it."),
              logged.end());
}

TEST_F(StateMachine, CountdownMessagesFallOnTensOfSeconds)
{
    config.poll_time = 1;
    lose_the_active_peer(37);
    seconds_to_start();
    std::vector<std::string> countdown = countdown_lines();
    std::vector<std::string> expected = {"Service web not running, start in 37 seconds",
                                         "Service web not running, start in 30 seconds",
                                         "Service web not running, start in 20 seconds",
                                         "Service web not running, start in 10 seconds"};
    EXPECT_EQ(countdown, expected);
}

// While what is left of the initial timeout shapes the countdown, it shrinks
// from poll to poll: each line names when the start really comes.
TEST_F(StateMachine, CountdownMessagesNameTheStartThatComes)
{
    struct Case {
        int initimeout, runtimeout;
        long poll_time;
        long started_after;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {12, 4, 1, 6, {"Service web not running, start in 6 seconds"}},
        {60, 10, 2, 30,
         {"Service web not running, start in 30 seconds", "Service web not running, start in 20 seconds",
          "Service web not running, start in 10 seconds"}},
    };
    for (const Case &c : cases) {
        messages_logged();
        calls.clear();
        service.countdown_start = 0;
        config.poll_time = c.poll_time;
        config.sequence_num = 0;
        machines[1].mstate = never_seen;
        instances[1].status.s_state = unknown;
        service.active = nullptr;
        local().status.s_state = stopped;
        local().initimeout = static_cast<int16_t>(c.initimeout);
        local().runtimeout = static_cast<int16_t>(c.runtimeout);
        EXPECT_EQ(seconds_to_start(), c.started_after) << c.initimeout;
        EXPECT_EQ(countdown_lines(), c.lines) << c.initimeout;
    }
}

// A step of the wall clock, either way and of any size, 3 s into a 30 s
// countdown after the peer running the service was lost: the start script
// runs 30 s after the countdown began on the monotonic clock, and the
// countdown lines fall ten seconds apart as without a step.
class ClockStep : public StateMachine, public ::testing::WithParamInterface<long> {
protected:
    static inline time_t wall, mono;
    static void fake_clocks(time_t *w, time_t *m)
    {
        *w = wall;
        *m = mono;
    }
};

TEST_P(ClockStep, CountdownKeepsItsLength)
{
    const long step = GetParam();
    messages_logged();  // those of earlier tests
    wall = time_now;
    mono = mono_now;
    auto saved = daemon_clocks;
    daemon_clocks = fake_clocks;
    lose_the_active_peer(30);
    // One poll as the daemon runs it: both clocks read, then the pass.
    auto poll_stepped = [&](long wall_step) {
        ++config.sequence_num;
        wall += config.poll_time + wall_step;
        mono += config.poll_time;
        check_services();
    };
    poll_stepped(0);
    const time_t begun = mono;
    ASSERT_EQ(service.countdown_start, begun);
    poll_stepped(0);
    poll_stepped(0);
    poll_stepped(step);
    while (calls.empty() && mono - begun < 100)
        poll_stepped(0);
    daemon_clocks = saved;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].action, start_script);
    EXPECT_EQ(mono - begun, 30);
    std::vector<std::string> countdown = countdown_lines();
    std::vector<std::string> expected = {"Service web not running, start in 30 seconds",
                                         "Service web not running, start in 20 seconds",
                                         "Service web not running, start in 10 seconds"};
    EXPECT_EQ(countdown, expected);
}

INSTANTIATE_TEST_SUITE_P(StateMachine, ClockStep, ::testing::Values(-3600L, -30L, -1L, 1L, 30L, 3600L),
                         [](const ::testing::TestParamInfo<long> &info) {
                             return (info.param < 0 ? "back_" : "ahead_") + std::to_string(std::labs(info.param));
                         });

TEST_F(StateMachine, ActivePeerCancelsTheCountdownWithEvent)
{
    local().runtimeout = 30;
    config.sequence_num = 100;
    service.active = &instances[1];  // seen before, stopped now
    poll();
    ASSERT_NE(service.countdown_start, 0);
    events();
    // beta's heartbeat says it is starting.
    instances[1].status.s_state = starting;
    poll();
    EXPECT_EQ(service.countdown_start, 0);
    EXPECT_EQ(service.active, &instances[1]);
    auto lines = events();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "EC web active"), lines.end());
    for (int i = 0; i < 20; ++i)
        poll();
    EXPECT_TRUE(calls.empty());
}

TEST_F(StateMachine, ManualModeCancelsWithModeChangeReason)
{
    local().runtimeout = 30;
    poll();
    ASSERT_NE(service.countdown_start, 0);
    events();
    local().status.s_priority = mode_manual;
    poll();
    EXPECT_EQ(service.countdown_start, 0);
    auto lines = events();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "EC web mode_change"), lines.end());
}

TEST_F(StateMachine, StartWaitsForUnknownMonitorAndUpdateLock)
{
    config.sequence_num = 100;
    service.active = &instances[1];
    local().runtimeout = 4;
    Monitor_expression expression;
    local().start_monitor_exp = &expression;  // no nodes: always unknown
    for (int i = 0; i < 10; ++i)
        poll();
    EXPECT_TRUE(calls.empty());
    EXPECT_NE(service.countdown_start, 0);  // still running: starts once the obstacle goes
    local().start_monitor_exp = nullptr;

    shared_config_update_key_info lock{};
    strcpy(const_cast<char *>(lock.config_update_key), "holder");
    lock.lock_expire_sequence_number = config.sequence_num + 2;
    config.shared_config_update_key = &lock;
    poll();
    poll();
    EXPECT_TRUE(calls.empty());
    poll();  // the lock expired
    config.shared_config_update_key = nullptr;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].action, start_script);
}

TEST_F(StateMachine, QuickstartInstanceThatIsNotHeirLeavesQuickstart)
{
    service.instances = {&instances[1], &local()};
    local().status.s_priority = mode_quickstart;
    poll();
    EXPECT_EQ(local().status.priority(), static_cast<unsigned>(mode_automatic));
}

TEST_F(StateMachine, RestrictedInstanceGoesManualWhenServiceActiveElsewhere)
{
    local().manual_only = true;
    instances[1].status.s_state = running;
    poll();
    EXPECT_EQ(local().status.priority(), static_cast<unsigned>(mode_manual));
}

// Posted requests: the table of what each does in a given state.
struct RequestCase {
    const char *name;
    action_request request;
    service_state state;
    unsigned mode;
    script_request script;  // null_script: none
    service_state state_after;
    unsigned mode_after;
    bool blocked_after;
};

class Requests : public StateMachine, public ::testing::WithParamInterface<RequestCase> {
protected:
    // The instance in the case's state with its request posted.
    void post(const RequestCase &c)
    {
        local().status.s_state = c.state;
        local().status.s_priority = c.mode;
        local().request = c.request;
    }
    // The request was carried out as the case says, and cleared.
    void expect_applied(const RequestCase &c)
    {
        EXPECT_EQ(local().request, no_request);
        if (c.script == null_script) {
            EXPECT_TRUE(calls.empty());
        } else {
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].action, c.script);
            EXPECT_EQ(calls[0].attempt, 0);
        }
        EXPECT_EQ(local().status.state(), c.state_after);
        EXPECT_EQ(local().status.priority(), c.mode_after);
        EXPECT_EQ(!local().status.unblocked(), c.blocked_after);
    }
};

TEST_P(Requests, AppliedAndCleared)
{
    const RequestCase &c = GetParam();
    post(c);
    process_action_request(&local());
    expect_applied(c);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Requests,
    ::testing::Values(
        RequestCase{"stop_running", stop_request, running, 1, stop_script, stopping, 0, false},
        RequestCase{"stop_stopped_only_manual", stop_request, stopped, 1, null_script, stopped, 0, false},
        RequestCase{"restart_running", restart_request, running, 1, start_script, starting, 1, false},
        RequestCase{"restart_stopped_nothing", restart_request, stopped, 1, null_script, stopped, 1, false},
        RequestCase{"bounce_running", bounce_request, running, 1, bounce_script, bouncing, 1, false},
        RequestCase{"pass_keeps_mode", pass_request, running, 1, stop_script, stopping, 1, false},
        RequestCase{"set_manual", set_manual_request, running, 1, null_script, running, 0, false},
        RequestCase{"set_automatic", set_automatic_request, stopped, 0, null_script, stopped, 1, false},
        RequestCase{"set_quickstart", set_quickstart_request, stopped, 0, null_script, stopped, 2, false},
        RequestCase{"repair_broken_unsafe", repair_request, broken_unsafe, 1, null_script, stopped, 0, false},
        RequestCase{"repair_running_nothing", repair_request, running, 1, null_script, running, 1, false},
        RequestCase{"sayrunning_panicked", sayrunning_request, panicked, 0, null_script, running, 0, false},
        RequestCase{"sayrunning_stopped_nothing", sayrunning_request, stopped, 0, null_script, stopped, 0, false},
        RequestCase{"set_blocked", set_blocked_request, stopped, 1, null_script, stopped, 1, true},
        RequestCase{"bstop_running", bstop_request, running, 1, stop_script, stopping, 1, true}),
    [](const ::testing::TestParamInfo<RequestCase> &info) { return std::string(info.param.name); });

// A request accepted in the poll in which the stop of the services is asked
// for (qzmcli stop, then sysdown) is applied by the stop, not dropped: its
// client was told it was taken, and the state file must keep the mode it
// set for the next start. One script runs, whichever of the two asks for it.
class RequestsBeforeAStop : public Requests {};

TEST_P(RequestsBeforeAStop, AppliedByTheStop)
{
    const RequestCase &c = GetParam();
    post(c);
    int busy = shutdown_local_services();
    expect_applied(c);
    EXPECT_EQ(busy, c.script == null_script ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestsBeforeAStop,
    ::testing::Values(
        RequestCase{"stop_running_stops_manual", stop_request, running, 1, stop_script, stopping, 0, false},
        RequestCase{"manual_of_stopped", set_manual_request, stopped, 1, null_script, stopped, 0, false},
        RequestCase{"automatic_of_stopped", set_automatic_request, stopped, 0, null_script, stopped, 1, false},
        RequestCase{"block_of_running", set_blocked_request, running, 1, stop_script, stopping, 1, true},
        RequestCase{"bounce_runs_alone", bounce_request, running, 1, bounce_script, bouncing, 1, false},
        RequestCase{"repair_of_broken", repair_request, broken_unsafe, 1, null_script, stopped, 0, false}),
    [](const ::testing::TestParamInfo<RequestCase> &info) { return std::string(info.param.name); });

TEST_F(StateMachine, ShutdownStopsWhatRunsAndCountsTheBusy)
{
    // One local instance per state: which get the stop script, which count.
    const service_state states[] = {unknown, stopped,  starting, running, stopping,      halting,  halted, panicking,
                                    panicked, broken_unsafe, broken_safe, aborting, lost, bouncing, broken_site_safe};
    std::vector<st_instance> locals(std::size(states));
    std::vector<st_service> services(std::size(states));
    machines[0].instances.clear();
    for (size_t i = 0; i < locals.size(); ++i) {
        services[i].name = "s" + std::to_string(i);
        locals[i].machine = &machines[0];
        locals[i].service = &services[i];
        locals[i].status.s_state = states[i];
        machines[0].instances.push_back(&locals[i]);
    }
    EXPECT_EQ(shutdown_local_services(), 8);
    std::vector<std::string> stopped_ones;
    for (const script_call &c : calls) {
        EXPECT_EQ(c.action, stop_script);
        EXPECT_EQ(c.attempt, 0);
    }
    EXPECT_EQ(calls.size(), 3u);  // running, halting, halted
    machines[0].instances = {&local()};
}

TEST_F(StateMachine, ManualReminderAboutAnHourAfterTheModeChange)
{
    config.poll_time = 60;
    local().status.s_priority = mode_automatic;
    config.sequence_num = 10;
    local().setpriority(mode_manual);  // arms the reminder at 10
    events();
    config.sequence_num = 69;
    check_reminder_events(&local());
    EXPECT_TRUE(events().empty());
    config.sequence_num = 70;
    check_reminder_events(&local());
    auto lines = events();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 4), "i 0 ");
    config.sequence_num = 200;
    check_reminder_events(&local());
    EXPECT_TRUE(events().empty());

    // A change back to automatic first drops the reminder.
    local().setpriority(mode_manual);
    local().setpriority(mode_automatic);
    config.sequence_num = 1000;
    check_reminder_events(&local());
    EXPECT_EQ(local().last_priority_change_sequence_number, 0);
    EXPECT_TRUE(events().empty());
}

} // namespace
