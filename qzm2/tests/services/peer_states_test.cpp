// Peer service states: what a peer's status block changes in the model, the
// split-brain reaction (panic, and with etc/.vcnt the reboot of the node that
// kept the service), the bad-CRC start-up gate, and the same reaction to a
// peer on another file that may run a service of this node unseen.
#include "fixture.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "peer_states.h"
#include "status_block.h"

namespace {

class PeerStates : public ServicesFixture {
protected:
    void SetUp() override
    {
        ServicesFixture::SetUp();
        reboots = 0;
        split_brain_reboot = [] { ++reboots; };
        bad_heartbeats = bad_heartbeats_t();
    }
    void TearDown() override
    {
        ServicesFixture::TearDown();
        machines[1].status = nullptr;
    }

    // Beta's block with one record per (instance number, state).
    void receive(std::vector<std::pair<unsigned, service_state>> records, bool halt = false, unsigned count = 0)
    {
        memset(&block, 0, sizeof block);
        strcpy(block.hostname, "beta");
        block.heartbeat_version = 3;
        block.set_server_halt(halt);
        for (size_t i = 0; i < records.size(); ++i)
            block.service[i].status_word =
                hb_service_record::make_word(records[i].first, mode_automatic, records[i].second, true, true);
        block.set_service_count(count ? count : static_cast<unsigned>(records.size()));
        machines[1].status = &block;
        extract_service_info(&machines[1]);
    }

    static inline int reboots = 0;
    status_block block;
};

TEST_F(PeerStates, PeerStateIsTakenInAndRemembered)
{
    receive({{1, running}}, true);
    EXPECT_EQ(instances[1].status.state(), running);
    EXPECT_EQ(service.active, &instances[1]);
    EXPECT_EQ(service.last_active_time, mono_now);
    EXPECT_EQ(machines[1].server_halt_flag, 1);
    EXPECT_EQ(machines[1].status, nullptr);
    EXPECT_TRUE(calls.empty());
}

TEST_F(PeerStates, BadEntriesAreSkippedOthersTakenIn)
{
    // Number 7 is beyond the table; 0 is alpha's (ours), which beta may not
    // speak for; 1 is beta's own.
    local().status.s_state = stopped;
    config.service_count = 3;  // so the count of three entries is not cut
    receive({{7, running}, {0, running}, {1, starting}});
    config.service_count = 1;
    EXPECT_EQ(local().status.state(), stopped);
    EXPECT_EQ(instances[1].status.state(), starting);
}

TEST_F(PeerStates, CountAboveTheServicesIsCut)
{
    receive({{1, running}}, false, 70);
    EXPECT_EQ(instances[1].status.state(), running);
}

struct SplitCase {
    const char *name;
    bool vcnt;
    service_state before_starting;  // what alpha saw before it started
    service_state local_state;
    int reboots;
    bool panic_script;
    bool first_poll = false;  // the daemon's first: no active instance remembered yet
};

class SplitBrain : public PeerStates, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitBrain, Reaction)
{
    const SplitCase &c = GetParam();
    config.running_on_vcenter = c.vcnt;
    local().status.s_state = c.local_state;
    local().service_state_before_starting = c.before_starting;
    service.active = c.first_poll ? nullptr : &local();
    receive({{1, running}});
    EXPECT_EQ(reboots, c.reboots);
    if (c.panic_script) {
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].action, panic_script);
        EXPECT_EQ(calls[0].attempt, 0);
    } else {
        EXPECT_TRUE(calls.empty());
    }
    EXPECT_EQ(service.active, &instances[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SplitBrain,
    ::testing::Values(
        SplitCase{"no_vcnt_both_panic", false, unknown, running, 0, true},
        SplitCase{"vcnt_kept_it_reboots", true, unknown, running, 1, true},
        SplitCase{"vcnt_took_over_from_lost_spared", true, lost, running, 0, true},
        SplitCase{"already_panicking", false, unknown, panicking, 0, false},
        SplitCase{"already_panicked_vcnt", true, lost, panicked, 0, false},
        SplitCase{"first_poll_after_a_restart", false, unknown, running, 0, true, true},
        SplitCase{"first_poll_after_a_restart_vcnt", true, unknown, running, 1, true, true}),
    [](const ::testing::TestParamInfo<SplitCase> &info) { return std::string(info.param.name); });

TEST_F(PeerStates, NoSplitBrainForAServiceNotServedHere)
{
    service.local_instance = nullptr;
    instances[2].status.s_state = running;
    service.active = &instances[2];
    receive({{1, running}});
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(service.active, &instances[1]);
    service.local_instance = &local();
}

TEST_F(PeerStates, BadCrcGateHoldsStartsForThreePolls)
{
    events();
    status_block bad{};
    strcpy(bad.hostname, "beta");
    bad.config_crc = 0x1234;
    std::vector<bool> allowed;
    for (long seq = 9; seq <= 16; ++seq) {
        config.sequence_num = seq;
        if (seq == 10 || seq == 11)
            bad_heartbeats.log_bad_heartbeat(&bad, "net", "10.0.0.2:1195");
        allowed.push_back(service_startup_ok(nullptr));
    }
    std::vector<bool> expected = {true, false, false, false, false, false, true, true};
    EXPECT_EQ(allowed, expected);
    std::vector<std::string> lines = {"EH 0", "EH 1"};
    EXPECT_EQ(events(), lines);
}

TEST_F(PeerStates, HeldStartsDoNotCountDown)
{
    status_block bad{};
    bad.config_crc = 0x1234;
    config.sequence_num = 100;
    service.active = &instances[1];
    for (int i = 0; i < 10; ++i) {
        bad_heartbeats.log_bad_heartbeat(&bad, "net", "beta");
        poll();
    }
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(service.countdown_start, 0);
    for (int i = 0; i < 12 && calls.empty(); ++i)
        poll();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].action, start_script);
}

} // namespace

namespace {

// What the gate logs for the first bad heartbeat of a series, captured from
// standard error.
class BadCrcMessages : public PeerStates {
protected:
    std::string logged_while(const std::function<void()> &action)
    {
        fflush(stderr);
        FILE *capture = tmpfile();
        int saved = dup(2);
        dup2(fileno(capture), 2);
        action();
        fflush(stderr);
        dup2(saved, 2);
        close(saved);
        std::string text;
        rewind(capture);
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, capture)) > 0)
            text.append(buffer, n);
        fclose(capture);
        return text;
    }
};

struct CrcCase {
    const char *name;
    long previous_crc;  // the configuration's CRC before the last restart
    long sequence_num;  // polls since start-up (POLL_TIME 2)
    const char *first;  // expected in the first line
    const char *second;
};

class CrcMessages : public BadCrcMessages, public ::testing::WithParamInterface<CrcCase> {};

TEST_P(CrcMessages, FirstOfASeries)
{
    const CrcCase &c = GetParam();
    config.old_config_file_crc = c.previous_crc;
    config.config_file_crc = 0xbeef;
    config.sequence_num = c.sequence_num;
    status_block bad{};
    strcpy(bad.hostname, "beta");
    bad.config_crc = 0x1234;
    std::string text = logged_while([&] { bad_heartbeats.log_bad_heartbeat(&bad, "net", "10.0.0.2:1195"); });
    EXPECT_NE(text.find(c.first), std::string::npos) << text;
    EXPECT_NE(text.find(c.second), std::string::npos) << text;
    // The next one of the series is not logged.
    config.sequence_num++;
    EXPECT_EQ(logged_while([&] { bad_heartbeats.log_bad_heartbeat(&bad, "net", "10.0.0.2:1195"); })
                  .find("config CRC in net"),
              std::string::npos);
    config.old_config_file_crc = -1;
}

INSTANTIATE_TEST_SUITE_P(
    Table, CrcMessages,
    ::testing::Values(
        CrcCase{"previous_config_soon_after_restart", 0x1234, 10,
                "NOTICE: Old config CRC in net heartbeat from 10.0.0.2:1195 (\"beta\"), CRC=1234, expected beef",
                "waiting for 10.0.0.2:1195 to update /opt/VNQ/QZM-5/etc/config"},
        CrcCase{"previous_config_after_300_s", 0x1234, 150,
                "CRIT: Bad config CRC in net heartbeat from 10.0.0.2:1195 (\"beta\"), CRC=1234, expected beef",
                "ie. the config file on 10.0.0.2:1195 is different from /opt/VNQ/QZM-5/etc/config here on alpha"},
        CrcCase{"another_config", 0x5555, 10,
                "CRIT: Bad config CRC in net heartbeat from 10.0.0.2:1195 (\"beta\"), CRC=1234, expected beef",
                "is different from /opt/VNQ/QZM-5/etc/config here on alpha"}),
    [](const ::testing::TestParamInfo<CrcCase> &info) { return std::string(info.param.name); });

} // namespace

namespace {

// A peer on another configuration file: its blocks never reach the model,
// so whether it may run this node's service unseen is decided from what this
// node knows of itself (it took the service over while it could not read
// the peer, or it did not run itself for longer than the heartbeat
// time-out).  beta is first in SERVER order; alpha is this node.
class UnreadablePeer : public PeerStates {
protected:
    void SetUp() override
    {
        PeerStates::SetUp();
        unreadable_peers = unreadable_peers_t();
        config.machines = {&machines[0], &machines[1], &machines[2]};
        service.instances = {&instances[1], &local()};
        config.sequence_num = 100;
        machines[1].mstate = down;
        instances[1].status.s_state = lost;
    }
    void TearDown() override
    {
        config.machines.clear();
        unreadable_peers = unreadable_peers_t();
        PeerStates::TearDown();
    }

    // alpha takes the service over from beta as the daemon does: polls
    // until its countdown runs out and the start script runs.
    void take_over()
    {
        service.active = instances[1].status.state() == unknown ? nullptr : &instances[1];
        for (int i = 0; i < 50 && calls.empty(); ++i)
            poll();
        ASSERT_EQ(calls.size(), 1u);
        ASSERT_EQ(calls[0].action, start_script);
        calls.clear();
    }

    // What this node read of a block it cannot take in: only its clear
    // header (an envelope no key opens), or its records too (another CRC),
    // which show every instance of the sender inactive, or one active.
    enum class records { unread, inactive, active };

    // A block of `host` with another configuration's CRC reaches the intake,
    // sent by the machine `from` names (by default `host`'s own).
    void hear(const char *host, records seen = records::unread, const char *from = nullptr)
    {
        status_block other{};
        memcpy(other.hostname, host, strnlen(host, sizeof other.hostname));
        other.config_crc = 0x61a;
        if (seen != records::unread) {
            // Numbered by the other file: nothing here can map them.
            other.service[0].status_word = hb_service_record::make_word(7, mode_automatic, stopped, true, true);
            other.service[1].status_word = hb_service_record::make_word(
                9, mode_automatic, seen == records::active ? running : stopped, true, true);
            other.set_service_count(2);
        }
        const char *sender = from != nullptr ? from : host;
        const st_machine *m = nullptr;
        for (const st_machine &candidate : machines)
            if (candidate.name == sender)
                m = &candidate;
        take_in_unreadable_block(&other, "net", "10.0.0.2:1195", m, seen != records::unread);
    }

    int panics() const
    {
        return static_cast<int>(std::count_if(calls.begin(), calls.end(), [](const script_call &c) {
            return c.machine == "alpha" && c.action == panic_script;
        }));
    }
};

struct UnreadableCase {
    const char *name;
    bool took_over;               // else alpha ran the service before
    heartbeat_state beta_machine;  // beta when alpha took it over
    service_state beta_state;
    service_state local_state;    // alpha's, when it ran it before
    service_state before_starting;
    long unread_for;              // the gap alpha did not run, in the poll it hears beta
    bool beta_read_between;       // a block of beta taken in after the take-over or the gap
    service_state local_after;    // alpha's state set before hearing beta (unknown: as it is)
    const char *heard;            // host name of the unreadable block
    bool vcnt;
    bool panic;
    int reboots;
    const char *line;  // in the CRIT line, null for none
};

class UnreadableDecision : public UnreadablePeer, public ::testing::WithParamInterface<UnreadableCase> {};

TEST_P(UnreadableDecision, Table)
{
    const UnreadableCase &c = GetParam();
    config.running_on_vcenter = c.vcnt;
    if (c.took_over) {
        machines[1].mstate = c.beta_machine;
        instances[1].status.s_state = c.beta_state;
        take_over();
    } else {
        local().status.s_state = c.local_state;
        local().service_state_before_starting = c.before_starting;
        service.active = &local();
    }
    if (c.beta_read_between) {
        check_unreadable_peers(c.unread_for);
        // beta's block taken in, then beta restarted on another file.
        machines[1].mstate = up;
        receive({{1, stopped}});
        machines[1].mstate = down;
    }
    if (c.local_after != unknown)
        local().status.s_state = c.local_after;
    testing::internal::CaptureStderr();
    hear(c.heard);
    check_unreadable_peers(c.beta_read_between ? 0 : c.unread_for);
    // The next poll hears beta again: a decision is taken once.
    hear(c.heard);
    check_unreadable_peers(0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(panics(), c.panic ? 1 : 0) << err;
    EXPECT_EQ(reboots, c.reboots);
    size_t crit = err.find("CRIT: Possible split brain: service web is ");
    if (c.line) {
        EXPECT_NE(crit, std::string::npos) << err;
        EXPECT_NE(err.find(std::string("may be active on beta, which runs another configuration (CRC=61a) that this "
                                       "node cannot read; ") + c.line),
                  std::string::npos)
            << err;
        EXPECT_EQ(err.find("Possible split brain", crit + 30), std::string::npos) << err;
    } else {
        EXPECT_EQ(crit, std::string::npos) << err;
    }
    EXPECT_EQ(err.find("Remote host beta should panic") != std::string::npos, c.vcnt && c.panic && !c.reboots) << err;
    // The same intake holds starts back, whoever the block names.
    EXPECT_FALSE(service_startup_ok(nullptr));
}

constexpr service_state asis = unknown;
INSTANTIATE_TEST_SUITE_P(
    Table, UnreadableDecision,
    ::testing::Values(
        // A roll-out: alpha ran the service all along, and hears beta on
        // another file.
        UnreadableCase{"roll_out_alone", false, down, lost, running, unknown, 0, false, asis, "beta", true, false, 0,
                       nullptr},
        UnreadableCase{"took_over_from_lost", true, down, lost, asis, unknown, 0, false, asis, "beta", false, true, 0,
                       "web was started here while beta was not heard"},
        // With etc/.vcnt the node that took it over is spared, as from a
        // lost peer: beta kept it, beta reboots.
        UnreadableCase{"took_over_from_lost_vcnt", true, down, lost, asis, unknown, 0, false, asis, "beta", true, true,
                       0, "web was started here while beta was not heard"},
        // beta restarted on the new file and never read here (its instance
        // unknown): the take-over is one all the same, and spared too.
        UnreadableCase{"took_over_from_never_seen_vcnt", true, never_seen, unknown, asis, unknown, 0, false, asis,
                       "beta", true, true, 0, "web was started here while beta was not heard"},
        // beta went with the halt flag: it stopped its services first.
        UnreadableCase{"took_over_from_halted", true, down, halted, asis, unknown, 0, false, asis, "beta", false, false,
                       0, nullptr},
        // Read once after the take-over, beta's state of the service was
        // known: the split-brain test of readable blocks had its turn.
        UnreadableCase{"took_over_then_beta_read", true, down, lost, asis, unknown, 0, true, asis, "beta", false, false,
                       0, nullptr},
        UnreadableCase{"took_over_then_stopped", true, down, lost, asis, unknown, 0, false, stopped, "beta", false,
                       false, 0, nullptr},
        UnreadableCase{"took_over_already_panicked", true, down, lost, asis, unknown, 0, false, panicked, "beta", true,
                       false, 0, nullptr},
        // Blocks that name no peer of the service, or this node itself.
        UnreadableCase{"took_over_gamma_heard", true, down, lost, asis, unknown, 0, false, asis, "gamma", false, false,
                       0, nullptr},
        UnreadableCase{"took_over_own_name_heard", true, down, lost, asis, unknown, 0, false, asis, "alpha", false,
                       false, 0, nullptr},
        UnreadableCase{"took_over_unknown_name_heard", true, down, lost, asis, unknown, 0, false, asis, "delta", false,
                       false, 0, nullptr},
        // alpha did not run for longer than HEARTBEAT_TIMEOUT (11): beta may
        // have taken the service over; alpha kept it, so with etc/.vcnt it
        // reboots, unless it had taken it over from a lost peer itself.
        UnreadableCase{"stalled_beyond_timeout", false, down, lost, running, unknown, 20, false, asis, "beta", false,
                       true, 0, "this node did not run for 20 s"},
        UnreadableCase{"stalled_beyond_timeout_vcnt", false, down, lost, running, unknown, 20, false, asis, "beta", true,
                       true, 1, "this node did not run for 20 s"},
        UnreadableCase{"stalled_took_it_from_lost_vcnt", false, down, lost, running, lost, 20, false, asis, "beta", true,
                       true, 0, "this node did not run for 20 s"},
        UnreadableCase{"stalled_broken_unsafe", false, down, lost, broken_unsafe, unknown, 20, false, asis, "beta",
                       false, true, 0, "this node did not run for 20 s"},
        UnreadableCase{"stalled_not_longer_than_timeout", false, down, lost, running, unknown, 11, false, asis, "beta",
                       false, false, 0, nullptr},
        UnreadableCase{"stalled_service_not_active", false, down, lost, stopped, unknown, 20, false, asis, "beta", false,
                       false, 0, nullptr},
        UnreadableCase{"stalled_then_beta_read", false, down, lost, running, unknown, 20, true, asis, "beta", false,
                       false, 0, nullptr}),
    [](const ::testing::TestParamInfo<UnreadableCase> &info) { return std::string(info.param.name); });

// A peer that is up is read: an unreadable block in the same poll (a second
// link that cannot be read) decides nothing, and the readable one clears
// what the take-over noted.
TEST_F(UnreadablePeer, PeerReadInThePollDecidesByItsBlock)
{
    take_over();
    machines[1].mstate = up;
    receive({{1, stopped}});
    hear("beta");
    check_unreadable_peers(0);
    machines[1].mstate = down;
    hear("beta");
    check_unreadable_peers(0);
    EXPECT_EQ(panics(), 0);
}

// A restart hands what it noted over to the daemon it becomes, which cannot
// read beta either: the take-over (or the stall) still ends the service when
// beta is heard.  A line of a service or peer the new file does not hold, of
// a service no longer active here, or one this daemon does not write, is
// left alone.
TEST_F(UnreadablePeer, ARestartHandsWhatItNotedOver)
{
    take_over();
    const std::string started = unreadable_peers_hand_over();
    EXPECT_EQ(started, "unseen web beta started\n");
    struct Case {
        const char *name;
        std::string handed;
        service_state local_state;
        const char *line;  // in the CRIT line, null for no panic
    };
    const std::vector<Case> cases = {
        {"started", started, running, "web was started here while beta was not heard"},
        {"stalled", "unseen web beta stalled 20\n", running, "this node did not run for 20 s"},
        {"among the instances", "3 web\n" + started + "1 db\n", running, "web was started here"},
        {"a service not held", "unseen db beta started\n", running, nullptr},
        {"a peer not serving it", "unseen web gamma started\n", running, nullptr},
        {"a peer not held", "unseen web delta started\n", running, nullptr},
        {"no longer active", started, stopped, nullptr},
        {"malformed", "unseen web beta\nunseen web beta stalled\nunseen web beta later 3\n unseen web beta started\n",
         running, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unreadable_peers = unreadable_peers_t();
        calls.clear();
        local().status.s_state = c.local_state;
        unreadable_peers_taken_over(c.handed);
        if (c.line != nullptr) {
            EXPECT_EQ(unreadable_peers_hand_over(), c.handed.find("stalled") != std::string::npos ? c.handed : started);
        }
        testing::internal::CaptureStderr();
        hear("beta");
        check_unreadable_peers(0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(panics(), c.line ? 1 : 0) << err;
        if (c.line) {
            EXPECT_NE(err.find(c.line), std::string::npos) << err;
        }
    }
}

// A block of beta whose records were read and show none of beta's
// instances active: beta runs nothing, so it is no second owner, and the
// take-over stays noted until a block of beta shows one active.  A block
// that gamma sends under beta's name is no word of beta at all.
TEST_F(UnreadablePeer, WhatABlockShowsOfItsSenderDecides)
{
    take_over();
    struct Step {
        const char *what;
        records seen;
        const char *from;
        int panics;
    };
    const std::vector<Step> steps = {
        {"beta back on the new file with nothing running", records::inactive, nullptr, 0},
        {"gamma writing beta's name", records::active, "gamma", 0},
        {"gamma writing beta's name, unread", records::unread, "gamma", 0},
        {"beta with an instance active", records::active, nullptr, 1},
    };
    for (const Step &step : steps) {
        testing::internal::CaptureStderr();
        hear("beta", step.seen, step.from);
        check_unreadable_peers(0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(panics(), step.panics) << step.what << "\n" << err;
        EXPECT_EQ(err.find("Possible split brain") != std::string::npos, step.panics == 1) << step.what << err;
        // Each of them holds the starts back all the same.
        EXPECT_FALSE(service_startup_ok(nullptr)) << step.what;
    }
}

// Heard only later: what the take-over noted holds until beta is heard.
TEST_F(UnreadablePeer, HeardPollsAfterTheTakeOver)
{
    take_over();
    for (int i = 0; i < 5; ++i) {
        poll();
        check_unreadable_peers(0);
    }
    EXPECT_EQ(panics(), 0);
    testing::internal::CaptureStderr();
    hear("beta");
    check_unreadable_peers(0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(panics(), 1);
}

} // namespace
