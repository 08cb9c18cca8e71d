// Start-up units: the restart argument vector, the product-name override
// file and the first-line reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "branding.h"
#include "poll_loop.h"
#include "restart.h"
#include "shared_segment.h"
#include "../config/config_test_util.h"

namespace {

std::vector<std::string> filtered(std::vector<std::string> args, const char *extra = nullptr)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    char **out = filter_argv(static_cast<int>(args.size()), argv.data(), 'i', extra);
    std::vector<std::string> result;
    for (char **p = out; p && *p; ++p) {
        result.emplace_back(*p);
        free(*p);
    }
    free(out);
    return result;
}

const std::string reconfigure = "/opt/VNQ/QZM-5/bin/reconfigure";

TEST(DaemonFilterArgv, DropsInitialiseModeOnly)
{
    struct Case {
        std::vector<std::string> in;
        std::vector<std::string> out;
    } cases[] = {
        {{"qzmmon", "-ni", "-p", "/x"}, {reconfigure, "-n", "-p", "/x"}},
        {{"qzmmon", "-i"}, {reconfigure}},
        {{"qzmmon"}, {reconfigure}},
        {{"qzmmon", "-iii", "-d5"}, {reconfigure, "-", "-d5"}},
        {{"qzmmon", "-p", "/opt/initial"}, {reconfigure, "-p", "/opt/initial"}},  // values keep their i
        {{"qzmmon", "-b", "u", "-fi"}, {reconfigure, "-b", "u", "-f"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(filtered(c.in), c.out);
}

TEST(DaemonFilterArgv, ExtraArgumentGoesFirst)
{
    EXPECT_EQ(filtered({"qzmmon", "-ni"}, "-x"), (std::vector<std::string>{reconfigure, "-x", "-n"}));
}

class DaemonStartupFiles : public ::testing::Test {
protected:
    void TearDown() override { unlink(path.c_str()); }
    const char *write(const std::string &text)
    {
        std::ofstream(path, std::ios::binary) << text;
        return path.c_str();
    }
    std::string path = "/tmp/qzm-startup-unit-" + std::to_string(getpid());
};

TEST_F(DaemonStartupFiles, BrandingProductName)
{
    struct Case {
        const char *name;
        std::string json;
        const char *product;  // null: no override
    } cases[] = {
        {"plain", R"({"productName": "Acme Store"})", "Acme Store"},
        {"nested", R"({"ui": {"productName": "Inner"}, "x": 1})", "Inner"},
        {"first_of_two", R"({"productName": "One", "productName": "Two"})", "One"},
        {"number_value", R"({"productName": 5})", nullptr},
        {"capital_p", R"({"ProductName": "X"})", nullptr},
        {"longer_key", R"({"productNames": "X"})", nullptr},
        {"key_as_value", R"({"a": "productName", "b": "X"})", nullptr},
        {"broken_json", R"({"productName": "X")", nullptr},
        {"empty_file", "", nullptr},
        {"too_big", "{\"productName\": \"X\", \"pad\": \"" + std::string(32800, 'a') + "\"}", nullptr},
    };
    for (const auto &c : cases) {
        char *got = read_branding(write(c.json));
        if (c.product) {
            ASSERT_NE(got, nullptr) << c.name;
            EXPECT_STREQ(got, c.product) << c.name;
        } else {
            EXPECT_EQ(got, nullptr) << c.name;
        }
        free(got);
    }
    EXPECT_EQ(read_branding("/nonexistent/qzm/branding.json"), nullptr);
}

TEST_F(DaemonStartupFiles, FirstLineOfFile)
{
    struct Case {
        std::string text;
        const char *line;
    } cases[] = {
        {"Name\r\nmore", "Name"},
        {"Name\rrest\nmore", "Name"},
        {"Name", "Name"},
        {"", nullptr},
        {std::string(600, 'a'), nullptr},  // 511 bytes kept
    };
    for (const auto &c : cases) {
        char *got = get_string_from_file(write(c.text));
        if (c.text.size() == 600) {
            ASSERT_NE(got, nullptr);
            EXPECT_EQ(std::string(got), std::string(511, 'a'));
        } else if (c.line) {
            ASSERT_NE(got, nullptr);
            EXPECT_STREQ(got, c.line);
        } else {
            EXPECT_EQ(got, nullptr);
        }
        free(got);
    }
}

TEST(DaemonSegmentSize, FollowsDiscHeartbeatsAndEventQueue)
{
    EXPECT_EQ(segment_size(2, 8192), 38080u);
    EXPECT_EQ(segment_size(2, 8190), 38080u);
    EXPECT_EQ(segment_size(1, 8192), 33984u);
    // The queue is rounded up to 8 so that what follows it stays aligned.
    EXPECT_EQ(segment_size(0, 1001), 21696u + 1008u);
    EXPECT_EQ(segment_size(0, 1004), 21696u + 1008u);
}

TEST(DaemonSegmentLayout, EightByteFieldsAlignedWhateverTheEventQueue)
{
    struct Case {
        int eventq;
        int local_instances;
    };
    const Case cases[] = {{8192, 1}, {1001, 0}, {1001, 1}, {1004, 2}, {1001, 64}, {4, 64}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "EVENT_Q " << c.eventq << ", " << c.local_instances << " instances");
        std::string text = "EVENT_Q " + std::to_string(c.eventq) +
                           "\nMACHINE node1 10.0.0.1\nNET node2\nDISC node2 /dev/a:0:8\nDISC node2 /dev/b:0:8\n"
                           "MACHINE node2 10.0.0.2\nNET node1\n";
        for (int i = 0; i < c.local_instances; ++i)
            text += "SERVICE s" + std::to_string(i) + " 10.0.0.5\nIPDEVICE e0\nSERVER node1\n";
        parse_outcome outcome = parse_text(text);
        ASSERT_EQ(outcome.result, 0) << outcome.messages;
        carve_status_area();
        carve_config_update_key();  // stores its 8-byte expiry field
        status_shm->status.sequence_num = 7;  // as trigger_hb does
        std::vector<const void *> pieces = {status_shm, config.shared_config_update_key, grab_disc_heartbeat_slot(),
                                            grab_disc_heartbeat_slot()};
        const unsigned char *start = config.local_status_mem.pool_start;
        for (const void *piece : pieces) {
            ASSERT_NE(piece, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(piece) % 8, 0u);
            EXPECT_LT(static_cast<const unsigned char *>(piece), start + config.local_status_mem.pool_size);
        }
    }
}

TEST(DaemonNextHour, SkipsAnHourWithinThreeMinutes)
{
    setenv("TZ", "UTC", 1);
    tzset();
    const time_t base = 1781000000 - 1781000000 % 3600;  // a full hour, UTC
    EXPECT_EQ(next_hour_after(base + 30 * 60), base + 3600);
    EXPECT_EQ(next_hour_after(base + 58 * 60 + 30), base + 7200);  // 09:58:30 -> 11:00
    EXPECT_EQ(next_hour_after(base + 57 * 60), base + 3600);       // exactly 180 s away
    EXPECT_EQ(next_hour_after(base), base + 3600);
}

// A cycle lasts POLL_TIME to the millisecond, wherever in a second it began:
// one begun late in a second must not end at the next second's boundary
// (two cycles, two wake-ups of the children, back to back).  A deadline
// further ahead than a cycle means the wall clock went back.
TEST(DaemonCycleWait, LastsThePollTimeToTheMillisecond)
{
    struct Row {
        const char *what;
        int64_t began_ms;  // the cycle's start: its deadline is POLL_TIME later
        int64_t now_ms;
        long poll_time;
        long left_ms;
        int64_t deadline_ms;  // afterwards
        long clock_step;
    };
    const Row rows[] = {
        {"begun late in a second, just past the boundary", 10999, 11000, 1, 999, 11999, 0},
        {"begun late in a second, just before the deadline", 10999, 11998, 1, 1, 11999, 0},
        {"at the deadline", 10999, 11999, 1, 0, 11999, 0},
        {"past the deadline", 10999, 12500, 1, 0, 11999, 0},
        {"begun on a second, POLL_TIME 2", 20000, 21000, 2, 1000, 22000, 0},
        {"begun late in a second, POLL_TIME 2", 20999, 21001, 2, 1998, 22999, 0},
        {"clock went back 4.5 s within POLL_TIME 2", 20000, 15500, 2, 2000, 17500, 4},
        {"clock went back one hour", 3700000, 100000, 5, 5000, 105000, 3600},
        {"back 3 s: within a cycle and the margin", 20000, 17000, 2, 5000, 22000, 0},
    };
    for (const Row &r : rows) {
        int64_t deadline = r.began_ms + r.poll_time * 1000;
        long step = -1;
        EXPECT_EQ(cycle_wait_left(&deadline, r.now_ms, r.poll_time, &step), r.left_ms) << r.what;
        EXPECT_EQ(deadline, r.deadline_ms) << r.what;
        EXPECT_EQ(step, r.clock_step) << r.what;
    }
}

} // namespace

// Datagrams that queued on the heartbeat sockets while the loop did not run
// (a stalled process) are all read before the links are judged, from both
// sockets, however late the cycle is; a flood stops at the bound.
namespace {
std::vector<int> served_from;
int udp_socket_with_queue(int datagrams, sockaddr_in *bound)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    int out = socket(AF_INET, SOCK_DGRAM, 0);
    for (int i = 0; i < datagrams; ++i)
        sendto(out, "hb", 2, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    close(out);
    if (bound)
        *bound = a;
    return fd;
}
} // namespace

TEST(DaemonPollLoop, QueuedDatagramsAreAllReadWithoutWaiting)
{
    struct Case {
        int queued4, queued6, limit, expect;
    };
    for (const Case &c : std::vector<Case>{{20, 3, 4096, 23}, {0, 0, 4096, 0}, {30, 0, 10, 10}}) {
        int fds[2] = {udp_socket_with_queue(c.queued4, nullptr), udp_socket_with_queue(c.queued6, nullptr)};
        served_from.clear();
        int n = serve_queued(fds, 2,
                             [](int fd, int index) {
                                 char buf[16];
                                 if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0)
                                     served_from.push_back(index);
                             },
                             c.limit);
        EXPECT_EQ(n, c.expect);
        EXPECT_EQ(static_cast<int>(served_from.size()), c.expect);
        if (c.limit > c.queued4 + c.queued6) {
            EXPECT_EQ(std::count(served_from.begin(), served_from.end(), 0), c.queued4);
            EXPECT_EQ(std::count(served_from.begin(), served_from.end(), 1), c.queued6);
        }
        close(fds[0]);
        close(fds[1]);
    }
}

// Before the links are judged, the heartbeat sockets are read again only
// when the wait cannot vouch for them: an idle cycle, whose wait ended on
// its time-out with nothing queued, costs no further system call, and what
// arrives right after is for the next wait; a wait that ended just after
// serving a datagram, or a loop that stalled after its wait, reads all.
TEST(DaemonPollLoop, QueuedDatagramsAreReadOnlyWhenTheWaitCannotVouchForTheSockets)
{
    struct Case {
        const char *what;
        bool readable_at_last_poll;
        int64_t judged_ms;  // the last poll of the wait returned at 100000
        int expect;
    };
    const Case cases[] = {
        {"wait ended on its time-out, judged at once", false, 100005, 0},
        {"wait ended on its time-out, judged 0.9 s later", false, 100900, 0},
        {"wait ended on its time-out, the loop stalled before judging", false, 109000, 5},
        {"wait ended just after serving a datagram", true, 100005, 5},
    };
    for (const Case &c : cases) {
        sockaddr_in to;
        int fds[2] = {udp_socket_with_queue(0, &to), udp_socket_with_queue(0, nullptr)};
        heartbeat_queues queues;
        queues.after_wait_poll(c.readable_at_last_poll, 100000);
        // Datagrams that arrive after the wait's last poll.
        int out = socket(AF_INET, SOCK_DGRAM, 0);
        for (int i = 0; i < 5; ++i)
            sendto(out, "hb", 2, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        close(out);
        served_from.clear();
        int n = queues.read_queued(fds, 2,
                                   [](int fd, int index) {
                                       char buf[16];
                                       if (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0)
                                           served_from.push_back(index);
                                   },
                                   c.judged_ms, 4096);
        EXPECT_EQ(n, c.expect) << c.what;
        EXPECT_EQ(static_cast<int>(served_from.size()), c.expect) << c.what;
        pollfd left{fds[0], POLLIN, 0};
        EXPECT_EQ(poll(&left, 1, 0), c.expect == 0 ? 1 : 0) << c.what;  // left for the next wait
        close(fds[0]);
        close(fds[1]);
    }
}
