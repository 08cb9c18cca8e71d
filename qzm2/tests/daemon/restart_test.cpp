// When the poll loop may carry a restart out: never across a script of a
// local instance (its exit would go unseen, and the restarted daemon would
// find the instance in a state nothing moves on), and for a cold restart
// only once every service is stopped, however the bits arrived (a hot and a
// cold restart asked for within one poll).
#include <gtest/gtest.h>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "config.h"
#include "model.h"
#include "restart.h"
#include "shared_segment.h"

namespace {

class RestartWait : public ::testing::Test {
protected:
    void SetUp() override
    {
        machine.name = "unit";
        service.name = "web";
        inst.machine = &machine;
        inst.service = &service;
        inst.status.init(0);
        machine.instances = {&inst};
        service.instances = {&inst};
        service.local_instance = &inst;
        config.machine = &machine;
        config.qzmmon_action = &word;
        word = 0;
        // Forgets what the previous case waited for.
        restart_waits_for_scripts();
    }
    void TearDown() override
    {
        config.machine = nullptr;
        config.qzmmon_action = nullptr;
    }

    volatile sig_atomic_t word = 0;
    st_machine machine;
    st_service service;
    st_instance inst;
};

constexpr unsigned hot = QZM_ACTION_HOT_RESTART | QZM_ACTION_EXIT;
constexpr unsigned cold = QZM_ACTION_COLD_RESTART | QZM_ACTION_STOP;
constexpr unsigned exit_bit = QZM_ACTION_EXIT;

}  // namespace

TEST_F(RestartWait, ExitWaitsForScriptsAndStops)
{
    struct Case {
        const char *name;
        unsigned action;
        service_state state;
        bool waits;
        action_request request = no_request;
    } cases[] = {
        {"hot, running", hot, running, false},
        {"hot, stopped", hot, stopped, false},
        {"hot, running, a stop posted", hot, running, true, stop_request},
        {"hot, stopped, a mode posted", hot, stopped, true, set_manual_request},
        {"bootstrap restart, a bounce posted", QZM_ACTION_COLD_RESTART | exit_bit, running, true, bounce_request},
        {"hot, start script", hot, starting, true},
        {"hot, stop script", hot, stopping, true},
        {"hot, panic script", hot, panicking, true},
        {"hot, abort script", hot, aborting, true},
        {"hot, bounce script", hot, bouncing, true},
        {"hot and cold in one poll, running", hot | cold, running, true},
        {"hot and cold in one poll, stop script", hot | cold, stopping, true},
        {"hot and cold in one poll, stopped", hot | cold, stopped, false},
        {"cold, all stopped", cold | exit_bit, stopped, false},
        {"cold, nothing the stop acts on", cold | exit_bit, broken_unsafe, false},
        {"cold, stop script", cold | exit_bit, stopping, true},
        {"bootstrap restart (no services stopped)", QZM_ACTION_COLD_RESTART | exit_bit, running, false},
        {"not a restart: stop", QZM_ACTION_STOP | exit_bit, stopping, false},
        {"restart not due yet", cold, stopping, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        word = 0;
        restart_waits_for_scripts();
        inst.setstate(c.state);
        inst.request = c.request;
        word = static_cast<sig_atomic_t>(c.action);
        EXPECT_EQ(restart_waits_for_scripts(), c.waits);
        // Waiting takes the exit bit back, so the heartbeat senders go on;
        // the restart itself stays asked for.
        EXPECT_EQ(action_word_get(), c.waits ? c.action & ~exit_bit : c.action);
    }
}

TEST_F(RestartWait, HotRestartGoesOnOnceItsScriptsEnded)
{
    inst.setstate(starting);
    word = hot;
    ASSERT_TRUE(restart_waits_for_scripts());
    // Still starting after the poll: the restart keeps waiting.
    hot_restart_when_scripts_ended();
    EXPECT_EQ(action_word_get(), hot & ~exit_bit);
    EXPECT_TRUE(restart_waits_for_scripts());
    // The start script ended, and a request was posted meanwhile: the poll
    // that carries it out must come first.
    inst.setstate(running);
    inst.request = pass_request;
    hot_restart_when_scripts_ended();
    EXPECT_EQ(action_word_get(), hot & ~exit_bit);
    inst.request = no_request;
    // The next poll restarts.
    inst.setstate(running);
    hot_restart_when_scripts_ended();
    EXPECT_EQ(action_word_get(), hot);
    EXPECT_FALSE(restart_waits_for_scripts());
    EXPECT_EQ(action_word_get(), hot);

    // With the services being stopped the stop step gives the exit bit, not
    // this one.
    word = hot | cold;
    ASSERT_TRUE(restart_waits_for_scripts());
    hot_restart_when_scripts_ended();
    EXPECT_EQ(action_word_get(), (hot | cold) & ~exit_bit);
}

// A sysdown while a restart waits (for its scripts, for the stop of a cold
// one) takes the restart out: the stop then ends the daemon, and nothing
// runs bin/reconfigure after it.
TEST_F(RestartWait, SysdownDropsAWaitingRestart)
{
    struct Case {
        const char *name;
        unsigned before, after;
    } cases[] = {
        {"hot, waiting for a script", QZM_ACTION_HOT_RESTART, 0},
        {"hot, due", hot, 0},
        {"cold, stopping the services", cold, QZM_ACTION_STOP},
        {"cold, all stopped", cold | exit_bit, QZM_ACTION_STOP},
        {"no restart", QZM_ACTION_STOP, QZM_ACTION_STOP},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        word = static_cast<sig_atomic_t>(c.before);
        restart_dropped_by_sysdown();
        EXPECT_EQ(action_word_get(), c.after);
    }
}

// The wait for the new daemon: long enough for a loaded machine, short
// against the peers' time-out.
TEST(RestartHandover, BoundIsHalfTheTimeoutAtMostFivePollsAtLeastThreeSeconds)
{
    struct Case {
        long poll, timeout, bound;
    } cases[] = {
        {1, 6, 3}, {1, 20, 5}, {2, 11, 5}, {5, 26, 13}, {1, 2, 3}, {10, 300, 50}, {0, 6, 3},
    };
    for (const Case &c : cases)
        EXPECT_EQ(restart_handover_bound(c.poll, c.timeout), c.bound) << c.poll << " " << c.timeout;
}

// A cold restart reports its services stopped only when they are.
TEST_F(RestartWait, ColdRestartReportsAServiceItCouldNotStop)
{
    config.product = "QZM-5";
    inst.setstate(stopped);
    EXPECT_EQ(cold_restart_report(), "QZM-5 cold restart: All services stopped.");
    inst.setstate(broken_unsafe);
    EXPECT_EQ(cold_restart_report(), "QZM-5 cold restart: service web is broken_unsafe, not stopped.");
}

// The old daemon's end is for good: it must not come once the new daemon
// has stopped waiting for it (the bound passed while a script ran or this
// daemon was stopped, or the new one hung up), or the node is left with no
// daemon at all.
TEST(RestartHandover, EndsOnlyWithinTheBoundAndWhileTheNewDaemonWaits)
{
    enum peer_t { connected, said_more, hung_up };
    struct Case {
        const char *name;
        bool held, script_holds, past_deadline;
        peer_t peer;
        handover_move move;
    } cases[] = {
        {"holding, scripts ended", true, false, false, connected, handover_move::complete},
        {"holding, a script runs", true, true, false, connected, handover_move::wait},
        {"not holding yet", false, false, false, connected, handover_move::wait},
        {"holding, scripts ended, bound passed", true, false, true, connected, handover_move::give_up},
        {"holding, a script runs, bound passed", true, true, true, connected, handover_move::give_up},
        {"not holding, bound passed", false, false, true, connected, handover_move::give_up},
        {"holding, scripts ended, new daemon hung up", true, false, false, hung_up, handover_move::give_up},
        {"holding, scripts ended, new daemon hung up after a word", true, false, false, said_more,
         handover_move::give_up},
        {"holding, a script runs, new daemon hung up", true, true, false, hung_up, handover_move::wait},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        if (c.peer == said_more) {
            ASSERT_EQ(write(sv[1], "x", 1), 1);
        }
        if (c.peer != connected)
            close(sv[1]);
        EXPECT_EQ(restart_handover_move(c.held, c.script_holds, c.past_deadline, sv[0]), c.move);
        close(sv[0]);
        if (c.peer == connected)
            close(sv[1]);
    }
}
