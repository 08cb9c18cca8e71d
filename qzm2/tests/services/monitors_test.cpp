// Monitor expressions applied to the local instance (blocking, stopping, the
// K and J events), the tagged-interface probe counting and its D events, the
// fibre-channel publishing rule and target-port probe, and relay monitor
// pings, replies and time-outs.
#include "fixture.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "fc_monitor.h"
#include "platform_hba.h"
#include "monitor_block.h"
#include "netif_monitor.h"
#include "relay_monitor.h"

namespace {

// A settable variable.
class Knob : public With_boolean_value {
public:
    // The variable name passed here is what boolean_value_definition() returns, so "A" and "B" are
    // the names that appear in the event lines and in the recorded monitor text.
    explicit Knob(const char *variable_name) { name = variable_name; }
    expression_value_t boolean_value() override { return value; }
    const char *boolean_value_definition() override { return name.c_str(); }
    expression_value_t value = exp_unknown;
};

// Gives the local instance two one-variable expressions, run over A and start over B. SetUp only
// attaches the text buffers; a test switches an expression on by pointing run_monitor_exp or
// start_monitor_exp at it, and with neither set the monitors have nothing to evaluate.
class Monitors : public ServicesFixture {
protected:
    void SetUp() override
    {
        // The base SetUp has to come first: it clears local_monitor_expression_variables, which is
        // filled again below.
        ServicesFixture::SetUp();
        run.add_operand(&a);
        start.add_operand(&b);
        local().run_monitor_string_p = &run_text;
        local().start_monitor_string_p = &start_text;
        config.local_monitor_expression_variables = {&a, &b};
    }
    void TearDown() override
    {
        local().run_monitor_exp = local().start_monitor_exp = nullptr;
        local().run_monitor_string_p = local().start_monitor_string_p = nullptr;
        ServicesFixture::TearDown();
    }
    // Runs the monitor steps alone, in this order. Unlike poll(), it moves neither the clocks nor
    // the sequence number and makes no full service pass.
    void pass()
    {
        pre_process_monitor_states();
        check_resource_monitors();
        post_process_monitor_states();
    }

    // The expressions keep pointers to the knobs, which is how a later change of a.value reaches
    // them. Declared first, the knobs are destroyed last.
    Knob a{"A"}, b{"B"};
    Monitor_expression run, start;
    save_string run_text, start_text;
};

// One row of inputs and expected results. block_state is what the monitors concluded, blocked is
// the instance's status, and stopped tells whether a script was run; the three can differ, as when
// a START block leaves the instance running for want of a backup.
struct BlockCase {
    const char *name;
    bool has_run, has_start;
    expression_value_t run_value, start_value;
    bool backup_runnable;
    monitor_block_states block_state;
    bool blocked;
    bool stopped;
};

class Blocking : public Monitors, public ::testing::WithParamInterface<BlockCase> {};

TEST_P(Blocking, RunningInstance)
{
    const BlockCase &c = GetParam();
    if (c.has_run)
        local().run_monitor_exp = &run;
    if (c.has_start)
        local().start_monitor_exp = &start;
    // Both values are set even where no expression is attached; the last table row relies on this,
    // with both false and still no block.
    a.value = c.run_value;
    b.value = c.start_value;
    local().status.s_state = running;
    // The fixture's service has just instances 0 and 1, so putting instance 1 in manual mode
    // leaves no server to take over.
    if (!c.backup_runnable)
        instances[1].status.s_priority = mode_manual;
    pass();
    EXPECT_EQ(local().monitor_block_state, c.block_state);
    EXPECT_EQ(!local().status.unblocked(), c.blocked);
    // calls is filled by the fixture's recorder, so an empty list means that the pass started no
    // script at all.
    EXPECT_EQ(!calls.empty(), c.stopped);
    if (c.stopped) {
        EXPECT_EQ(calls[0].action, stop_script);
    }
}

// The lambda makes each row's name part of the test name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Blocking,
    ::testing::Values(
        BlockCase{"run_false_stops_without_backup", true, false, exp_false, exp_unknown, false, mb_run_blocked, true,
                  true},
        BlockCase{"start_false_stops_with_backup", false, true, exp_unknown, exp_false, true, mb_start_blocked, true,
                  true},
        BlockCase{"start_false_no_backup_keeps_running", false, true, exp_unknown, exp_false, false, mb_start_blocked,
                  true, false},
        BlockCase{"start_true_unblocks", false, true, exp_unknown, exp_true, true, mb_unblocked, false, false},
        BlockCase{"start_unknown_no_change", false, true, exp_unknown, exp_unknown, true, mb_unknown, false, false},
        BlockCase{"run_true_start_unknown_no_change", true, true, exp_true, exp_unknown, true, mb_unknown, false,
                  false},
        BlockCase{"no_expressions_never_blocked", false, false, exp_false, exp_false, true, mb_unknown, false,
                  false}),
    [](const ::testing::TestParamInfo<BlockCase> &info) { return std::string(info.param.name); });

// The operator's block and the monitors' gate side by side. Each step is
// one poll: "B"/"U" an operator's block/unblock request, "t"/"f"/"?" the
// START monitor's value that poll. A monitor that finds its condition true
// lifts only the block it set.
struct OperatorCase {
    const char *name;
    std::vector<const char *> steps;
    bool blocked;  // after the last step
    // Tracked apart from blocked: after "f", "U", "f" the instance is still blocked, by its
    // monitor, while this is false.
    bool operator_blocked;
};

class OperatorBlock : public Monitors, public ::testing::WithParamInterface<OperatorCase> {};

TEST_P(OperatorBlock, KeptApartFromTheMonitors)
{
    const OperatorCase &c = GetParam();
    local().start_monitor_exp = &start;
    b.value = exp_true;
    // One poll with the monitor true fixes an unblocked starting point, so that any block found
    // later comes from the steps.
    poll();
    ASSERT_TRUE(local().status.unblocked());
    for (const char *step : c.steps) {
        SCOPED_TRACE(step);
        // An operator step leaves b.value alone, so the monitor repeats its last value in that
        // poll. In "f", "B", "t" the second poll sees both the request and a monitor that is still
        // false.
        switch (step[0]) {
        case 'B': local().request = set_blocked_request; break;
        case 'U': local().request = set_unblocked_request; break;
        case 't': b.value = exp_true; break;
        case 'f': b.value = exp_false; break;
        default: b.value = exp_unknown; break;
        }
        poll();
        // Withdraws the request so that it counts for one poll; left in place, it would be
        // presented again at the next step.
        local().request = no_request;
    }
    EXPECT_EQ(!local().status.unblocked(), c.blocked);
    EXPECT_EQ(local().is_runnable(), !c.blocked);
    EXPECT_EQ(local().operator_blocked, c.operator_blocked);
}

// In "B", "f", "U", "t" both blocks are set, U lifts the operator's and t the monitor's, so both
// results are false. In "B", "?", "U", "?" the monitor never set a block, so U alone is enough to
// unblock.
INSTANTIATE_TEST_SUITE_P(
    Table, OperatorBlock,
    ::testing::Values(
        OperatorCase{"operator_block_holds_over_healthy_polls", {"B", "t", "t", "t"}, true, true},
        OperatorCase{"operator_block_outlasts_a_monitor_block", {"B", "f", "f", "t", "t"}, true, true},
        OperatorCase{"monitor_lifts_its_own_block", {"f", "t"}, false, false},
        OperatorCase{"monitor_block_under_operator_block", {"f", "B", "t"}, true, true},
        OperatorCase{"operator_unblock_leaves_a_monitor_block", {"f", "U", "f"}, true, false},
        OperatorCase{"operator_unblock_then_monitor_true", {"B", "f", "U", "t"}, false, false},
        OperatorCase{"unknown_monitor_moves_nothing", {"B", "?", "U", "?"}, false, false}),
    [](const ::testing::TestParamInfo<OperatorCase> &info) { return std::string(info.param.name); });

TEST_F(Monitors, NoAlternativeServersMessageOncePerBlocking)
{
    local().start_monitor_exp = &start;
    local().status.s_state = running;
    instances[1].status.s_priority = mode_manual;
    b.value = exp_false;
    pass();
    // The second pass finds the same block still in force and must not log the message again.
    pass();
    auto logged = messages_logged();
    EXPECT_EQ(std::count(logged.begin(), logged.end(),
                         "No alternative servers available for service web, not stopping it"),
              1);
    // A true value ends the block, so the next false is a new one and logs once more.
    // messages_logged() returns only what came since its last call, hence a count of 1 again, not
    // 2.
    b.value = exp_true;
    pass();
    b.value = exp_false;
    pass();
    logged = messages_logged();
    EXPECT_EQ(std::count(logged.begin(), logged.end(),
                         "No alternative servers available for service web, not stopping it"),
              1);
}

TEST_F(Monitors, ChangeSendsKAndJEvents)
{
    // RUN = A AND B; A goes true -> false while B stays true.
    Monitor_expression both;
    both.add_operand(&a);
    both.add_operand(&b);
    // The operator follows its operands, and the recorded text lists the parts in the same order:
    // A, B, then AND with its result.
    both.add_operator(exp_and);
    local().run_monitor_exp = &both;
    a.value = b.value = exp_true;
    pass();
    // Empties the pipe of whatever the first evaluation sent, so that only the lines for the
    // true->false change are compared.
    events();
    a.value = exp_false;
    pass();
    // The K line carries the whole expression, including the unchanged B, while the J line names
    // just the variable that changed.
    std::vector<std::string> expected = {"K web run \"true->false\" \"A=true->false B=true AND:false\"",
                                         "J web run \"true->false\" \"A=true->false\""};
    EXPECT_EQ(events(), expected);
    // The stored text begins with a blank that the K line does not have.
    EXPECT_STREQ(run_text.get(), " A=true->false B=true AND:false");
    // The expression is local to this test and is gone before TearDown runs, so it is detached
    // here.
    local().run_monitor_exp = nullptr;
}

TEST_F(Monitors, NothingIsEvaluatedWhileTheUpdateLockIsHeld)
{
    local().run_monitor_exp = &run;
    local().status.s_state = running;
    // A running instance with a false RUN monitor would be stopped, as the first Blocking row
    // shows; an empty calls list therefore means the lock held the evaluation back.
    a.value = exp_false;
    shared_config_update_key_info lock{};
    strcpy(const_cast<char *>(lock.config_update_key), "k");
    // The fixture starts the sequence number at 0, so an expiry at 99 keeps the lock in force
    // during the pass.
    lock.lock_expire_sequence_number = 99;
    config.shared_config_update_key = &lock;
    pass();
    config.shared_config_update_key = nullptr;
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(local().monitor_block_state, mb_unknown);
}

// ---- tagged interfaces ----

// Two cycles back to back wake a monitor twice for one block. The second
// wake-up is no missed poll (which is logged at level 0 and, past three,
// ends the monitor): the monitor waits on for the next block.
TEST(MonitorWait, ASecondWakeUpForTheSameBlockIsNoMissedPoll)
{
    // The mapping is shared so that blocks the parent publishes after the fork reach the child;
    // private memory would leave the child with its own copy.
    auto *area = static_cast<shared_status *>(
        mmap(nullptr, sizeof(shared_status), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(area, MAP_FAILED);
    std::memset(static_cast<void *>(area), 0, sizeof *area);
    auto publish = [&](int64_t sequence) {
        status_block block;
        std::memset(&block, 0, sizeof block);
        block.sequence_num = sequence;
        area->lock.write_locked_data(&area->status, &block, sizeof block);
    };
    publish(1);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // Blocked from the fork on, as the daemon's children have it.
    sigset_t usr2, old;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    // SIGUSR2 ends a process by default. Blocked before the fork, a signal sent before the child
    // starts waiting stays pending instead of killing it.
    sigprocmask(SIG_BLOCK, &usr2, &old);
    pid_t child = fork();
    if (child == 0) {
        config.poll_time = 30;  // a wait that runs out takes half a minute: none does here
        status_block copy;
        int missed = 0;
        long last = -1;
        monitor_child_wait(area, "test monitor", &copy, &missed, &last);
        if (write(ready[1], "x", 1) != 1)
            _exit(2);
        monitor_child_wait(area, "test monitor", &copy, &missed, &last);
        // Exits with 0 only if the second wait returned block 2 with no poll counted as missed;
        // otherwise the exit status is 10 plus the missed count.
        _exit(last == 2 && missed == 0 ? 0 : 10 + missed);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    ASSERT_GT(child, 0);
    kill(child, SIGUSR2);
    pollfd first{ready[0], POLLIN, 0};
    // This test does not derive from ServicesFixture, so poll here is the system call, with a
    // limit of 60 seconds, and not the fixture's method.
    ASSERT_EQ(poll(&first, 1, 60000), 1) << "the monitor never took the first block";
    kill(child, SIGUSR2);  // no new block
    // Pending signals of one kind merge into one. Without the pause, this wake-up and the one for
    // block 2 could arrive as a single signal and the case would go untested.
    usleep(500000);        // room to take it before the next one
    publish(2);
    kill(child, SIGUSR2);
    int status = 0;
    // Waits up to 1200 times 50 ms, one minute. Once the loop has reaped the child, the next
    // waitpid returns -1, not 0, so the kill branch is skipped and status keeps its value.
    for (int i = 0; i < 1200 && waitpid(child, &status, WNOHANG) == 0; ++i)
        usleep(50000);
    if (waitpid(child, &status, WNOHANG) == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the monitor never took the second block";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit status " << WEXITSTATUS(status);
    close(ready[0]);
    close(ready[1]);
    munmap(area, sizeof *area);
}

TEST(TaggedInterface, PublishesAfterTheProbeCountAndFlapsDoNot)
{
    config.netif_down_probes = 3;
    config.netif_up_probes = 2;
    // Starts at a value that is none of the expected states, so the check below proves that the
    // constructor resets the word.
    volatile int32_t word = 7;
    Tagged_interface t("eth9", &word);
    EXPECT_EQ(word, if_unknown);
    std::vector<int> published;
    auto feed = [&](std::initializer_list<netif_states> observed) {
        for (netif_states s : observed) {
            t.observe(s);
            published.push_back(static_cast<int>(word));
        }
    };
    // Up needs two checks; a flap of two downs never publishes.
    feed({if_running, if_running, if_blocked, if_blocked, if_running, if_blocked, if_blocked, if_blocked});
    // The second running check publishes 1. Two blocked checks fall short of three and the running
    // one between restarts the count, so 2 appears only at the third blocked check in a row.
    std::vector<int> expected = {0, 1, 1, 1, 1, 1, 1, 2};
    EXPECT_EQ(published, expected);
}

TEST_F(Monitors, InterfaceStateChangesGiveDEvents)
{
    volatile int32_t word = 0;
    Tagged_interface t("eth9", &word);
    // Bound to its tag, the variable takes the tag's name; the device stays.
    Monitor_symtab_node tag;
    tag.set("_NET_alpha_web", &t);
    EXPECT_STREQ(t.boolean_value_definition(), "Network_interface/eth9");
    config.tagged_interface_list = &t;
    events();
    word = if_running;
    check_tagged_network_interfaces();
    word = if_blocked;
    check_tagged_network_interfaces();
    check_tagged_network_interfaces();
    word = if_unknown;
    check_tagged_network_interfaces();
    // Four checks give two lines: running sends 1, blocked sends 0, the repeated blocked sends
    // nothing, and neither does the change to unknown.
    std::vector<std::string> expected = {"D eth9 1", "D eth9 0"};
    EXPECT_EQ(events(), expected);
    EXPECT_EQ(t.boolean_value(), exp_unknown);
    word = if_blocked;
    check_tagged_network_interfaces();
    EXPECT_EQ(t.boolean_value(), exp_false);
    config.tagged_interface_list = nullptr;
}

TEST(TaggedInterface, MissingInterfaceReadsBlockedLoopbackRunning)
{
    int sock = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(sock, 0);
    config.netmon_check_IFF_UP = true;
    EXPECT_FALSE(interface_is_ok(sock, "qzmnosuchif0"));
    EXPECT_TRUE(interface_is_ok(sock, "lo"));
    config.netmon_check_IFF_UP = false;
    close(sock);
}

// ---- fibre channel ----

TEST(FibreChannel, FailurePublishedAfterProbesPlusOneRecoveryAtOnce)
{
    // The count of failures in a row lives with the caller and must be kept from one probe to the
    // next.
    int failures = 0;
    std::vector<int> words;
    for (bool failed : {true, true, false, true, true, true, true, false, false})
        words.push_back(fcmon_publish(failed, 2, &failures));
    // A good probe in between restarts the count; the third failure in a
    // row publishes 1; the first good probe publishes 2.
    std::vector<int> expected = {0, 0, 2, 0, 0, 1, 1, 2, 2};
    // With a limit of 2, the first two failures in a row return 0 and the third returns 1. Further
    // failures repeat the 1 and further good probes repeat the 2, so the result does not mark
    // changes only.
    EXPECT_EQ(words, expected);
}

struct PortCase {
    const char *name;
    const char *file;  // null: no file
    int result;
};

class TargetPorts : public ::testing::TestWithParam<PortCase> {};

TEST_P(TargetPorts, AllDownOrNot)
{
    char tmpl[] = "/tmp/qzm-hba-XXXXXX";
    std::filesystem::path dir = mkdtemp(tmpl);
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is read.
    if (GetParam().file)
        std::ofstream(dir / "fc-target-ports") << GetParam().file;
    // Set before the library is loaded and removed after the ports are read, so both calls see
    // this case's directory.
    setenv("QZM_PLATFORM_DIR", dir.c_str(), 1);
    HBA_LoadLibrary();
    EXPECT_EQ(get_target_attr(0), GetParam().result);
    unsetenv("QZM_PLATFORM_DIR");
    std::filesystem::remove_all(dir);
}

// The result is 1 only if at least one port is down and none is online. An unreadable port counts
// for neither side: alone it gives 0, beside a down port the result is 1.
INSTANTIATE_TEST_SUITE_P(
    Table, TargetPorts,
    ::testing::Values(PortCase{"no_target_ports", nullptr, 0},
                      PortCase{"all_down", "qlt0 offline 2100001b32000001 p0\nqlt0 linkdown 2100001b32000002\n"
                                           "qlt1 error 2100001b32000003\n", 1},
                      PortCase{"one_up", "qlt0 offline 2100001b32000001\nqlt1 online 2100001b32000002\n", 0},
                      PortCase{"unreadable_only", "qlt0 unreadable 2100001b32000001\n", 0},
                      PortCase{"unreadable_and_down", "qlt0 unreadable 2100001b32000001\nqlt0 6 2100001b32000002\n", 1}),
    [](const ::testing::TestParamInfo<PortCase> &info) { return std::string(info.param.name); });

TEST(FibreChannel, WwnAndStatusNames)
{
    const uint8_t wwn[8] = {0x21, 0, 0, 0x1b, 0x32, 0, 0, 0x01};
    // The first byte is the most significant: 0x21 ends up at the top of the 64-bit value.
    EXPECT_EQ(wwnConversion(wwn), 0x2100001b32000001ull);
    EXPECT_STREQ(get_status(0), "OK");
    EXPECT_STREQ(get_status(12), "UNAVAILABLE");
    EXPECT_STREQ(get_status(13), "Undefined error code");
}

// ---- relay monitors ----

class Relay : public ::testing::Test {
protected:
    void SetUp() override
    {
        config.relay_monitor_table = {&monitor};
        // Must succeed before a reply can be matched to the sender's address; a failed ASSERT here
        // also keeps the test body from running.
        ASSERT_EQ(relay_monitor_init(&monitor, -1), 0);
    }
    void TearDown() override { config.relay_monitor_table.clear(); }

    // A reply to ping n from `address`.
    void reply(long n, const char *address = "127.0.0.1", unsigned index = 0)
    {
        unsigned char data[relay_ping_size];
        relay_build_ping(data, index, n);
        // A reply is the ping with the same index and number, with the bytes at offsets 0 and 4
        // changed to 0x82.
        data[0] = data[4] = 0x82;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, address, &from.sin_addr);
        // Differs from the monitor's port 5555, and such replies are still accepted: the sender is
        // matched without its port.
        from.sin_port = htons(40000);
        // Twelve bytes reach just to the end of the ping number at offsets 8 to 11; the zero bytes
        // after it are not needed.
        handle_relay_ping_reply(data, 12, reinterpret_cast<sockaddr *>(&from), sizeof from);
    }

    Relay_monitor monitor{nullptr, 0, "agent", "127.0.0.1", 5555};
};

TEST_F(Relay, PingLayout)
{
    unsigned char ping[relay_ping_size];
    relay_build_ping(ping, 0x0102, 0x0A0B0C0D);
    // Index and number are stored high byte first, at offsets 2 and 8. Their bytes all differ, so
    // a swap would show.
    const unsigned char expected[relay_ping_size] = {0x81, 1, 1, 2, 0x81, 1, 0, 0, 0x0A, 0x0B, 0x0C, 0x0D, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(ping, expected, sizeof ping));
}

TEST_F(Relay, TrueOnRecentReplyFalseAfterFourPolls)
{
    std::vector<expression_value_t> values;
    for (long seq = 1; seq <= 16; ++seq) {
        config.sequence_num = seq;
        if (seq == 10)
            reply(10);
        if (seq == 12)
            reply(7);  // 5 polls old: ignored
        // Runs after the reply of the same poll, so the answer to 10 already counts at 10. It
        // lasts while the age is at most 4: 14 - 10 is 4, still true, and 15 - 10 is 5, false.
        timeout_relay_agent_states();
        values.push_back(monitor.expression_value);
    }
    // Unknown until poll 4 (never answered), false, true from the reply to
    // 10 through poll 14, false at 15.
    std::vector<expression_value_t> expected = {exp_unknown, exp_unknown, exp_unknown, exp_false, exp_false,
                                                exp_false,   exp_false,   exp_false,   exp_false, exp_true,
                                                exp_true,    exp_true,    exp_true,    exp_true,  exp_false,
                                                exp_false};
    EXPECT_EQ(values, expected);
}

TEST_F(Relay, WrongSenderOrIndexIsDiscarded)
{
    // Equal to the number in the replies, so age cannot be why the first two are dropped; index 7
    // lies outside the one-entry table.
    config.sequence_num = 20;
    reply(20, "127.0.0.2");
    EXPECT_EQ(monitor.expression_value, exp_unknown);
    reply(20, "127.0.0.1", 7);
    EXPECT_EQ(monitor.expression_value, exp_unknown);
    reply(20);
    EXPECT_EQ(monitor.expression_value, exp_true);
}

TEST(RelayInit, UnresolvableAddressFails)
{
    // The .invalid domain is reserved and never resolves, so the result does not depend on the
    // network's names.
    Relay_monitor bad{nullptr, 0, "bad", "no-such-host.invalid", 5555};
    EXPECT_EQ(relay_monitor_init(&bad, -1), 1);
    Relay_monitor empty{nullptr, 0, "empty", "", 5555};
    EXPECT_EQ(relay_monitor_init(&empty, -1), 1);
}

} // namespace
