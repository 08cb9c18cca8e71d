// Peer service states: what a peer's status block changes in the model, the
// split-brain reaction (panic, and with etc/.vcnt the reboot of the node that
// kept the service) and the bad-CRC start-up gate.
#include "fixture.h"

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
    local().status.s_state = running;
    config.service_count = 3;  // so the count of three entries is not cut
    receive({{7, running}, {0, stopped}, {1, starting}});
    config.service_count = 1;
    EXPECT_EQ(local().status.state(), running);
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
};

class SplitBrain : public PeerStates, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitBrain, Reaction)
{
    const SplitCase &c = GetParam();
    config.running_on_vcenter = c.vcnt;
    local().status.s_state = c.local_state;
    local().service_state_before_starting = c.before_starting;
    service.active = &local();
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
        SplitCase{"already_panicked_vcnt", true, lost, panicked, 0, false}),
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
