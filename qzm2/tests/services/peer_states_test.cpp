// Peer service states: what a peer's status block changes in the model, the
// split-brain reaction (panic, and with etc/.vcnt the reboot of the node that
// kept the service), the bad-CRC start-up gate, and what a peer this node
// cannot read may and may not do.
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
    service_state peer_state = running;  // beta's record
    bool remembered_peer = false;  // beta's own instance is the one remembered (lost, and back)
    service_state peer_when_lost = unknown;  // beta's instance's state when beta was last lost
};

class SplitBrain : public PeerStates, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitBrain, Reaction)
{
    const SplitCase &c = GetParam();
    config.running_on_vcenter = c.vcnt;
    local().status.s_state = c.local_state;
    local().service_state_before_starting = c.before_starting;
    local().last_active_machine_before_starting = instances[1].machine;
    local().taken_over_state_when_lost = c.peer_when_lost;
    // beta's link lost again since, web panicked there all along: that loss
    // says nothing of the panic alpha took the service over beside.
    instances[1].state_when_lost = c.peer_state;
    service.active = c.first_poll ? nullptr : c.remembered_peer ? &instances[1] : &local();
    receive({{1, c.peer_state}});
    EXPECT_EQ(reboots, c.reboots);
    if (c.panic_script) {
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].action, panic_script);
        EXPECT_EQ(calls[0].attempt, 0);
    } else {
        EXPECT_TRUE(calls.empty());
    }
    // A panicked peer instance is no owner beside one this node kept: the
    // one remembered stays.
    bool peer_owns = c.peer_state != panicked ||
                     (c.before_starting == lost && (c.peer_when_lost == panicked || c.peer_when_lost == panicking) &&
                      c.local_state == running);
    EXPECT_EQ(service.active, peer_owns ? &instances[1] : c.first_poll ? nullptr : &local());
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
        SplitCase{"first_poll_after_a_restart_vcnt", true, unknown, running, 1, true, true},
        // beta's panic script ran to its end: it runs nothing, whether its
        // block comes in the poll after the panic or after its daemon's
        // restart, and the owner that was left keeps the service.
        SplitCase{"peer_panicked_owner_keeps_it", false, unknown, running, 0, false, false, panicked},
        SplitCase{"peer_panicked_owner_keeps_it_vcnt", true, unknown, running, 0, false, false, panicked},
        SplitCase{"peer_panicked_first_poll_vcnt", true, lost, running, 0, false, true, panicked},
        // alpha took web over from beta while beta was lost: a panic alpha
        // learns of once beta is heard again came after (beta fenced itself);
        // one alpha knew of before beta was lost decided nothing (it may have
        // been killed at its time-out), so it is a second owner.
        SplitCase{"peer_panicked_after_take_over", false, lost, running, 0, false, false, panicked},
        SplitCase{"peer_panicked_before_take_over", false, lost, running, 0, true, false, panicked, false, panicked},
        SplitCase{"peer_panicked_before_take_over_first_poll_vcnt", true, lost, running, 0, true, true, panicked,
                  false, panicked},
        SplitCase{"peer_panicking_when_taken_over", false, lost, running, 0, true, false, panicked, false, panicking},
        // A panic still running has not ended the service there yet.
        // alpha started it in the poll before beta's block came back.
        SplitCase{"remembered_is_the_peer_itself", false, lost, running, 0, true, false, running, true},
        SplitCase{"peer_panicking_is_active", false, unknown, running, 0, true, false, panicking}),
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

// After alpha took the service over from beta (lost), what it hears of beta
// but cannot read (an envelope no key opens, a block with another CRC and
// records numbered by another file) holds its starts back and ends nothing:
// anyone able to send from beta's address could have sent it, and a
// repaired beta that runs nothing sends the same.  beta is first in SERVER
// order; alpha is this node.
class UnreadablePeer : public PeerStates {
protected:
    void SetUp() override
    {
        PeerStates::SetUp();
        config.machines = {&machines[0], &machines[1], &machines[2]};
        service.instances = {&instances[1], &local()};
        config.sequence_num = 100;
        machines[1].mstate = down;
        instances[1].status.s_state = lost;
    }
    void TearDown() override
    {
        config.machines.clear();
        PeerStates::TearDown();
    }

    // alpha takes the service over from beta as the daemon does: polls
    // until its countdown runs out and the start script runs.
    void take_over()
    {
        bad_heartbeats = bad_heartbeats_t();
        instances[1].status.s_state = lost;
        local().status.s_state = stopped;
        machines[1].mstate = down;
        calls.clear();
        service.active = &instances[1];
        for (int i = 0; i < 50 && calls.empty(); ++i)
            poll();
        ASSERT_EQ(calls.size(), 1u);
        ASSERT_EQ(calls[0].action, start_script);
        calls.clear();
        local().status.s_state = running;
        poll();  // the next poll remembers the instance running here
        ASSERT_EQ(service.active, &local());
    }

    void hear(const char *host, bool records_seen, service_state shown, unsigned number = 1)
    {
        status_block other{};
        memcpy(other.hostname, host, strnlen(host, sizeof other.hostname));
        other.config_crc = 0x61a;
        if (records_seen) {
            other.service[0].status_word = hb_service_record::make_word(number, mode_automatic, shown, true, true);
            other.set_service_count(1);
        }
        const st_machine *m = nullptr;
        for (const st_machine &candidate : machines)
            if (candidate.name == host)
                m = &candidate;
        take_in_unreadable_block(&other, "net", "10.0.0.2:1195", m, records_seen);
    }
};

TEST_F(UnreadablePeer, HoldsStartsAndEndsNothing)
{
    struct Case {
        const char *what;
        const char *host;
        bool records_seen;
        service_state shown;
        bool vcnt;
    };
    const std::vector<Case> cases = {
        {"an envelope no key opens", "beta", false, running, false},
        {"an envelope no key opens, etc/.vcnt", "beta", false, running, true},
        {"another CRC showing the service running", "beta", true, running, false},
        {"another CRC showing it running, etc/.vcnt", "beta", true, running, true},
        {"another CRC, a repaired node running nothing", "beta", true, stopped, false},
        {"another CRC naming this node", "alpha", true, running, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        config.running_on_vcenter = c.vcnt;
        take_over();
        testing::internal::CaptureStderr();
        for (int i = 0; i < 3; ++i) {
            hear(c.host, c.records_seen, c.shown);
            poll();
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(calls.empty()) << err;
        EXPECT_EQ(reboots, 0);
        EXPECT_EQ(local().status.state(), running);
        EXPECT_EQ(err.find("split brain"), std::string::npos) << err;
        EXPECT_FALSE(service_startup_ok(nullptr));
    }
    config.running_on_vcenter = false;
}

// beta on another file numbers web 7 and sends its name table: alpha then
// reads beta's record of web by name, and a second owner is ended as on one
// file.  A table for another CRC, one from an address not beta's, or none,
// maps nothing; a service beta's file dropped while it ran there is named
// in the table as running, unnumbered.
TEST_F(UnreadablePeer, RecordsOfAnotherFileAreReadByName)
{
    struct Case {
        const char *what;
        std::vector<name_entry> table;  // empty: none sent
        uint16_t table_crc;
        bool vouched;
        service_state shown;
        bool panic;
    };
    const std::vector<Case> cases = {
        {"no table", {}, 0x61a, true, running, false},
        {"web running by name", {{7, 0, "web"}}, 0x61a, true, running, true},
        {"web stopped by name", {{7, 0, "web"}}, 0x61a, true, stopped, false},
        {"web panicked by name", {{7, 0, "web"}}, 0x61a, true, panicked, false},
        {"another service's number", {{7, 0, "db"}}, 0x61a, true, running, false},
        {"a table of another CRC", {{7, 0, "web"}}, 0x61b, true, running, false},
        {"a table not from beta's address", {{7, 0, "web"}}, 0x61a, false, running, false},
        {"left running there, unnumbered", {{names_unnumbered, running, "web"}}, 0x61a, true, stopped, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        take_over();
        unsigned char datagram[names_datagram_max];
        size_t next = 0;
        // A fresh table replaces what beta sent for an earlier case.
        const std::vector<name_entry> reset = {{99, 0, "none"}};
        int size = pack_names(datagram, "beta", 0x1, reset.data(), reset.size(), 0, &next);
        ASSERT_TRUE(peer_names_take_in(datagram, static_cast<size_t>(size), [](const char *) { return true; }));
        if (!c.table.empty()) {
            size = pack_names(datagram, "beta", c.table_crc, c.table.data(), c.table.size(), 0, &next);
            EXPECT_EQ(next, c.table.size());
            bool vouched = c.vouched;
            EXPECT_TRUE(peer_names_take_in(datagram, static_cast<size_t>(size),
                                           [&](const char *host) { return vouched && strcmp(host, "beta") == 0; }));
        }
        testing::internal::CaptureStderr();
        hear("beta", true, c.shown, 7);
        poll();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(calls.size(), c.panic ? 1u : 0u) << err;
        if (c.panic) {
            EXPECT_EQ(calls[0].action, panic_script);
        }
        EXPECT_FALSE(service_startup_ok(nullptr));
    }
}

// beta on a file that renames it (what alpha's file calls beta, beta's own
// calls "oldbeta"): the transport tells its block by its address and hands
// it on as beta's.  Its records and name table count under the name beta
// gives itself; a name alpha's file gives another machine never does.
TEST_F(UnreadablePeer, APeerItsOwnFileRenamedIsReadAsTheMachineOfItsAddress)
{
    struct Case {
        const char *what;
        const char *named;  // the name beta's block and table carry
        bool panic;
    };
    const std::vector<Case> cases = {
        {"a name this file holds for no machine", "oldbeta", true},
        {"this file's name of another machine", "gamma", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        take_over();
        const std::vector<name_entry> table = {{7, 0, "web"}};
        unsigned char datagram[names_datagram_max];
        size_t next = 0;
        int size = pack_names(datagram, c.named, 0x61a, table.data(), table.size(), 0, &next);
        ASSERT_TRUE(peer_names_take_in(datagram, static_cast<size_t>(size), [](const char *) { return true; }));
        status_block other{};
        memcpy(other.hostname, c.named, strlen(c.named));
        other.config_crc = 0x61a;
        other.service[0].status_word = hb_service_record::make_word(7, mode_automatic, running, true, true);
        other.set_service_count(1);
        testing::internal::CaptureStderr();
        take_in_unreadable_block(&other, "net", "10.0.0.2:1195", &machines[1], true);
        poll();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(calls.size(), c.panic ? 1u : 0u) << err;
        if (c.panic) {
            EXPECT_EQ(calls[0].action, panic_script);
        }
    }
}

// beta read by name is down for its links: once it falls silent for a
// time-out in which alpha listened, its instance is lost and may be taken
// over; a gap in which alpha did not run starts the count afresh.
TEST_F(UnreadablePeer, APeerReadByNameThatFallsSilentIsLost)
{
    const std::vector<name_entry> table = {{7, 0, "web"}};
    unsigned char datagram[names_datagram_max];
    size_t next = 0;
    int size = pack_names(datagram, "beta", 0x61a, table.data(), table.size(), 0, &next);
    ASSERT_TRUE(peer_names_take_in(datagram, static_cast<size_t>(size), [](const char *) { return true; }));
    hear("beta", true, running, 7);
    EXPECT_EQ(instances[1].status.state(), running);
    age_records_read_by_name(0);
    mono_now += 8;
    age_records_read_by_name(8);  // alpha did not run for 8 s
    mono_now += 8;
    age_records_read_by_name(0);
    EXPECT_EQ(instances[1].status.state(), running);
    mono_now += 4;
    age_records_read_by_name(0);
    EXPECT_EQ(instances[1].status.state(), lost);
}

} // namespace
