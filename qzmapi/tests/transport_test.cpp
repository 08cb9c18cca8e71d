// The transport against a fake daemon on the loopback interface: the
// greeting, the message layout, busy retries and the failures of a node
// that refuses, stays silent or is not there.
#include "fake_daemon.h"
#include "records.h"

#include "qzmapi/actions.h"
#include "qzmapi/auth.h"
#include "qzmapi/cache.h"
#include "qzmapi/debug.h"
#include "qzmapi/net.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>

using namespace qzm5;

namespace {

// The tests share the process-wide qzmCache and qzmNet, so SetUp puts both into a known state
// before each one. Without that, records or a time-out left by one test would decide the outcome
// of the next.
class TransportTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip leaves SetUp at once and the test body is not run, so without the private
        // network no test touches the real port or the globals below.
        if (!fake::private_network())
            GTEST_SKIP() << "needs a private network namespace (root)";
        qzmCache.clearCache();
        // Time stamp and poll time are reset along with the records, so nothing cached for an
        // earlier daemon can pass as fresh.
        qzmCache.LastUpdated = 0;
        qzmCache.PollTime = 0;
        // Tests that shorten the time-out need not restore it, because each test starts again from
        // 3 seconds.
        qzmNet.setTimeout(3);
        qzmNet.pref_AF = AF_INET;
    }
};

// Info requests get the records; everything else gets reply.
fake::Daemon::Answer records_or(const std::string &reply, fake::NodeState s = fake::NodeState())
{
    // The reply and the node state are captured by copy, since the daemon calls the lambda long
    // after this function has returned.
    return [reply, s](const std::string &local, const std::string &msg) {
        // rfind with position 0 compares only at the start of the message, which makes it a
        // starts-with test for the combined info request.
        if (msg.rfind("CBCFGHINPRWT", 0) == 0)
            return fake::records(local, s);
        return reply;
    };
}

// Counts exact matches of the request line, so info requests made along the way are left out, and
// so is a longer line such as "G 0 1" when "G 0" is wanted.
size_t count_requests(fake::Daemon &d, const std::string &line)
{
    size_t n = 0;
    for (const auto &e : d.exchanges())
        if (fake::request_line(e.message) == line)
            n++;
    return n;
}

} // namespace

using qzmapiTransport = TransportTest;

TEST_F(qzmapiTransport, GreetingInPiecesStillGivesTheWholeSalt)
{
    fake::Behaviour b;
    // The pieces join to the salt 0a1b2c3d. The client has to go on reading until the newline; the
    // 200 ms pause is far below the 3-second time-out.
    b.greetingPieces = {"0a1b", "2c", "3d\n"};
    b.pauseMs = 200;
    fake::Daemon d([](const std::string &, const std::string &) { return std::string("a"); }, b);
    ASSERT_TRUE(d.ok);
    // A credentials vector holds the user name and the digest of the password, not the password
    // itself.
    std::vector<std::string> creds{"_qzmadmin", qzmAuth.getPwdDigest("secret")};
    char *reply = nullptr;
    ASSERT_EQ(qzmNet.qzmcomms(reply, "127.0.0.1", "1195", "G 3", creds, ""), QZM_OK);
    // The call hands over a buffer allocated with new[], so the array form of unique_ptr must own
    // it.
    std::unique_ptr<char[]> owned(reply);
    // The reply buffer starts with the greeting's newline; the letter is at index 1.
    EXPECT_STREQ(reply, "\na");
    ASSERT_EQ(d.count(), 1u);
    // The fixed digest proves the whole salt was used: one computed from the first piece alone
    // would differ, as it would for another command or password.
    EXPECT_EQ(d.exchanges()[0].message, "G 3\n_qzmadmin 10BCC59C25A3DA3FB61D523BBC67126DDD819EC9\n");
}

TEST_F(qzmapiTransport, MessageLayout)
{
    fake::Daemon d([](const std::string &, const std::string &) { return std::string("a\nrest of reply\n"); });
    ASSERT_TRUE(d.ok);
    // The rows show three layout rules: a newline inside the command is dropped, an empty command
    // becomes CCN, and with credentials the authentication line stands between the command and the
    // data.
    struct {
        std::string command;
        std::vector<std::string> authvec;
        std::string data;
        std::string sent;
    } cases[] = {
        {"C\nCN", {}, "", "CCN\n"},
        {"", {}, "", "CCN\n"},
        {"@LN key 5 1f", {"bob", qzmAuth.getPwdDigest("")}, "hello",
         "@LN key 5 1f\nbob " + qzmAuth.generateAuthline({"bob", qzmAuth.getPwdDigest("")}, qzmAuth.getBin("0a1b2c3d"),
                                                         "@LN key 5 1f") +
             "\nhello"},
    };
    for (const auto &c : cases) {
        // One daemon serves all rows, so the count before the call is also the index of the
        // exchange the call adds.
        size_t before = d.count();
        char *reply = nullptr;
        // The empty port still reaches the daemon that other tests address as 1195.
        ASSERT_EQ(qzmNet.qzmcomms(reply, "127.0.0.1", "", c.command, c.authvec, c.data), QZM_OK) << c.command;
        std::unique_ptr<char[]> owned(reply);
        EXPECT_STREQ(reply, "\na\nrest of reply\n");
        ASSERT_EQ(d.count(), before + 1);
        std::string sent = d.exchanges()[before].message;
        // With credentials the expected line is rebuilt from the salt 0a1b2c3d, so it matches only
        // while that is the daemon's default greeting.
        if (c.authvec.empty())
            EXPECT_EQ(sent, c.sent);
        else
            EXPECT_EQ(sent, "@LN key 5 1f\n" +
                                qzmAuth.generateAuthline(c.authvec, qzmAuth.getBin("0a1b2c3d"), "@LN key 5 1f") +
                                "\nhello");
    }
}

// No daemon is running here, so a connection attempt would give QZM_SOCK_CONNECT. Getting the
// authentication codes instead shows the vector is checked first: one element lacks the digest,
// three are invalid, and the reply pointer stays null.
TEST_F(qzmapiTransport, BadVectorsAreRefusedBeforeConnecting)
{
    char *reply = nullptr;
    EXPECT_EQ(qzmNet.qzmcomms(reply, "127.0.0.1", "1195", "J", {"bob"}, ""), QZM_AUTH_DIGEST);
    EXPECT_EQ(qzmNet.qzmcomms(reply, "127.0.0.1", "1195", "J", {"a", "b", "c"}, ""), QZM_AUTH_INVALID);
    EXPECT_EQ(reply, nullptr);
}

TEST_F(qzmapiTransport, NoDaemonIsConnectionRefused)
{
    char *reply = nullptr;
    testing::internal::CaptureStderr();
    bool cli = Debug::cliMode;
    // Makes the API write its error text to standard error, where the capture picks it up; the old
    // value is put back because the flag is global.
    Debug::cliMode = true;
    int rc = qzmNet.qzmcomms(reply, "127.0.0.1", "1195", "J", {}, "");
    Debug::cliMode = cli;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, QZM_SOCK_CONNECT);
    EXPECT_EQ(Debug::getError(), QZM_SOCK_CONNECT);
    EXPECT_NE(err.find("cannot connect to server 127.0.0.1: Connection refused"), std::string::npos) << err;
    EXPECT_EQ(reply, nullptr);
}

TEST_F(qzmapiTransport, SilentDaemonTimesOut)
{
    fake::Behaviour b;
    b.silent = true;
    fake::Daemon d([](const std::string &, const std::string &) { return std::string(); }, b);
    ASSERT_TRUE(d.ok);
    qzmNet.setTimeout(0.5f);
    char *reply = nullptr;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qzmNet.qzmcomms(reply, "127.0.0.1", "1195", "J", {}, ""), QZM_SOCK_TIMEOUT);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // The lower bound sits a little under the 0.5-second time-out to allow for clock and rounding
    // differences; it shows that the call really waited.
    EXPECT_GE(took, 0.45);
    EXPECT_LT(took, 10.0);  // bounded, with room for a loaded machine
}

TEST_F(qzmapiTransport, GreetingCutShortTimesOut)
{
    // Half a salt and then nothing: the read waits for the rest until the
    // time-out instead of hashing a salt that was never sent.
    fake::Behaviour b;
    b.greetingPieces = {"0a1b", "2c3d\n"};
    // Three times the 0.5-second time-out set below, so the second piece comes too late.
    b.pauseMs = 1500;
    fake::Daemon d([](const std::string &, const std::string &) { return std::string("a"); }, b);
    ASSERT_TRUE(d.ok);
    qzmNet.setTimeout(0.5f);
    char *reply = nullptr;
    EXPECT_EQ(qzmNet.qzmcomms(reply, "127.0.0.1", "1195", "J", {}, ""), QZM_SOCK_TIMEOUT);
}

namespace {

// Runs call on a thread of its own and gives it limit seconds. A call still
// waiting then is a failure of the test, not a hung test: the daemon lets go
// of its stalled connections so the call can end.
struct Timed {
    // Stays -1 until the call has returned its own code.
    int rc = -1;
    double seconds = 0;
    bool inTime = false;
    std::string err;
};

// Starts the call on a second thread and waits up to limit seconds. If it is still blocked,
// release lets the stalled connections go so that the call can return, and resume puts the daemon
// back to stalling for the next case. The caller reads from inTime whether that was necessary.
Timed within(double limit, fake::Daemon &d, const std::function<int()> &call)
{
    bool cli = Debug::cliMode;
    Debug::cliMode = true;
    // Started before the thread, so that nothing the call writes escapes the capture.
    testing::internal::CaptureStderr();
    auto t0 = std::chrono::steady_clock::now();
    // The async policy is needed: a deferred call would only run inside get, and wait_for would
    // never report it ready.
    auto f = std::async(std::launch::async, call);
    Timed t;
    t.inTime = f.wait_for(std::chrono::duration<double>(limit)) == std::future_status::ready;
    if (!t.inTime)
        d.release();
    // Has to come after release, or it could block for good, and before resume, which would make
    // the daemon stall again while the call is still ending.
    t.rc = f.get();
    d.resume();
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Read only once the call has ended, so its error text is complete.
    t.err = testing::internal::GetCapturedStderr();
    Debug::cliMode = cli;
    return t;
}

} // namespace

// A node that greets and then neither reads nor answers: every way the
// library talks to a node ends with the caller's time-out and names the node.
TEST_F(qzmapiTransport, NodeThatGreetsThenStallsEndsWithinTheTimeOut)
{
    fake::Behaviour b;
    b.stallAfterGreeting = true;
    fake::Daemon d(records_or("a"), b);
    ASSERT_TRUE(d.ok);
    std::vector<std::string> creds{"_qzmadmin", qzmAuth.getPwdDigest("secret")};
    // More than the kernel buffers of both ends take from a peer that never reads.
    const std::string bigFile(64 << 20, 'x');
    // Each row wraps another entry point into a function returning an int, so one loop can check
    // them all. An empty says means that no error text is looked for, as with the node test, which
    // keeps standard error quiet.
    struct {
        const char *what;
        std::function<int()> call;
        int rc;
        const char *says; // the error text that names the node
    } cases[] = {
        {"request",
         [&] {
             char *reply = nullptr;
             int rc = qzmNet.qzmcomms(reply, "127.0.0.1", "1195", "J", creds, "");
             delete[] reply;
             return rc;
         },
         QZM_SOCK_TIMEOUT, "no reply from 127.0.0.1:1195 within 1 second(s)"},
        {"info request by name",
         [&] { return qzmCache.refreshCache("node1", "1195", true); }, QZM_SOCK_TIMEOUT,
         "no reply from node1:1195 within 1 second(s)"},
        {"node test", [&] { return qzmNet.testNode("127.0.0.1", "1195"); }, QZM_SOCK_TIMEOUT, ""},
        // The service count cannot be read: nothing is sent.
        {"service action",
         [&] { return qzmNet.serviceCommand("127.0.0.1", "1195", "G", creds, 0, 5, ""); }, QZM_SVC_INVALID,
         "no reply from 127.0.0.1:1195 within 1 second(s)"},
        {"configuration lock",
         [&] {
             std::string reply = qzmActions.lockNode("127.0.0.1", "60", creds, "", "");
             // lockNode returns text, so failure is an empty string and the reason is fetched from
             // Debug. An answer would turn into 0 and fail the comparison.
             return reply.empty() ? Debug::getError() : 0;
         },
         QZM_SOCK_TIMEOUT, "no reply from 127.0.0.1:1195 within 1 second(s)"},
        {"configuration upload not read",
         [&] {
             // The file is too big for the socket buffers, so the time-out strikes while sending.
             // That is why this row expects "request not taken by" rather than "no reply from".
             std::string reply = qzmActions.configNew("127.0.0.1", bigFile, "1f", creds, "", "");
             return reply.empty() ? Debug::getError() : 0;
         },
         QZM_SOCK_TIMEOUT, "request not taken by 127.0.0.1:1195 within 1 second(s)"},
    };
    for (const auto &c : cases) {
        qzmNet.setTimeout(1); // also forgets the stall of the case before
        // With records still cached, the info request and the service count could be answered
        // without asking the node.
        qzmCache.clearCache();
        Timed t = within(20, d, c.call);
        EXPECT_TRUE(t.inTime) << c.what << ": still waiting after 20 s";
        EXPECT_EQ(t.rc, c.rc) << c.what;
        // Shows that the case waited for its own time-out; a stall remembered from the case before
        // would end it at once.
        EXPECT_GE(t.seconds, 0.9) << c.what;
        if (*c.says) {
            EXPECT_NE(t.err.find(c.says), std::string::npos) << c.what << "\n" << t.err;
        }
    }
    EXPECT_EQ(qzmNet.timeoutSec, 1); // the node test gives back the caller's time-out
}

// A report asks each node many times: a node that stalled is not waited for
// again, while the others are still asked. A new time-out starts afresh.
TEST_F(qzmapiTransport, AStalledNodeIsNotWaitedForAgain)
{
    fake::Behaviour b;
    b.stallAfterGreeting = true;
    // Only node2 stalls, so the same daemon can show further down that the other address is still
    // served.
    b.stallOnlyAt = NODE2_ADDR;
    fake::Daemon d(records_or("a"), b);
    ASSERT_TRUE(d.ok);
    qzmNet.setTimeout(1);
    auto ask = [](const std::string &node) {
        char *reply = nullptr;
        int rc = qzmNet.qzmcomms(reply, node, "1195", "CCN", {}, "");
        delete[] reply;
        return rc;
    };
    Timed t = within(20, d, [&] { return ask(NODE2_ADDR); });
    EXPECT_EQ(t.rc, QZM_SOCK_TIMEOUT);
    ASSERT_EQ(d.stalled().size(), 1u);
    // Asked again, by address or by name: at once, naming the node as asked.
    for (std::string node : {std::string(NODE2_ADDR), std::string("node2")}) {
        // The stall was recorded when asking by address, yet asking by name must find it too, and
        // the message has to repeat the name the caller used.
        t = within(20, d, [&] { return ask(node); });
        EXPECT_EQ(t.rc, QZM_SOCK_TIMEOUT) << node;
        EXPECT_NE(t.err.find("no reply from " + node + ":1195: it stalled"), std::string::npos) << t.err;
    }
    // The number of stalled connections is unchanged, which proves that both refusals came without
    // a new connection.
    EXPECT_EQ(d.stalled().size(), 1u) << "the stalled node was asked again";
    EXPECT_EQ(ask("127.0.0.1"), QZM_OK);
    // The value is the same as before; it is the call itself that forgets the stall. The next
    // request therefore connects again and the stalled count goes from 1 to 2.
    qzmNet.setTimeout(1);
    t = within(20, d, [&] { return ask(NODE2_ADDR); });
    EXPECT_EQ(t.rc, QZM_SOCK_TIMEOUT);
    EXPECT_EQ(d.stalled().size(), 2u);
}

TEST_F(qzmapiTransport, BusyIsRetriedAfterOnePollTimeThenGivesUp)
{
    // Letter k means another request is in progress, which is the one answer this test expects to
    // be repeated.
    fake::Daemon d(records_or("k"));
    ASSERT_TRUE(d.ok);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(qzmNet.serviceCommand("127.0.0.1", "1195", "G", {}, 0, 3, ""), QZM_SVC_ATTEMPT_EXPIRE);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Three attempts give three requests but only two sleeps, since there is none after the last.
    // With the record's poll time of 1 second that makes at least 2 seconds.
    EXPECT_EQ(count_requests(d, "G 0"), 3u);
    EXPECT_GE(took, 2.0); // two sleeps of the 1-second poll time
    EXPECT_LT(took, 15.0); // bounded, with room for a loaded machine
    EXPECT_EQ(Debug::getError(), QZM_SVC_ATTEMPT_EXPIRE);
}

TEST_F(qzmapiTransport, BusyThenAcceptedSucceeds)
{
    // Shared ownership lets every copy of the lambda count in the same integer. Info requests
    // return before reaching it, so they do not use up the busy answer.
    auto answered = std::make_shared<int>(0);
    fake::Daemon d([answered](const std::string &local, const std::string &msg) {
        if (msg.rfind("CBCFGHINPRWT", 0) == 0)
            return fake::records(local, fake::NodeState());
        // The first service request gets k and later ones get a, hence exactly two "H 1" lines
        // below.
        return std::string((*answered)++ == 0 ? "k" : "a");
    });
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(qzmNet.serviceCommand("127.0.0.1", "1195", "H", {}, 1, 5, ""), QZM_OK);
    EXPECT_EQ(count_requests(d, "H 1"), 2u);
}

TEST_F(qzmapiTransport, RequestLinesAndRefusals)
{
    fake::Daemon d(records_or("a"));
    ASSERT_TRUE(d.ok);
    // Accepted rows show how the line is built: "@AQX" loses its extra letter, J and JA carry no
    // service number, L carries only the suffix, and D puts the suffix after the number. Refused
    // rows give a code and send nothing. The number is checked even where the line omits it, as L
    // with service 5 shows.
    struct {
        std::string command;
        unsigned service;
        std::string suffix;
        int rc;
        std::string line; // empty: nothing sent
    } cases[] = {
        {"G", 1, "", QZM_OK, "G 1"},
        {"@AQX", 1, "", QZM_OK, "@AQ 1"},
        {"@AQ", 0, "", QZM_OK, "@AQ 0"},
        {"J", 0, "", QZM_OK, "J"},
        {"JA", 1, "", QZM_OK, "JA"},
        {"L", 0, "", QZM_OK, "L "},
        {"D", 1, "120 180", QZM_OK, "D 1 120 180"},
        {"[", 0, "", QZM_OK, "[ 0"},
        {"@", 0, "", QZM_EMPTY_SUBCMD, ""},
        {"@B", 0, "", QZM_UNKNOWN_SUBCMD, ""},
        {"@AB", 0, "", QZM_UNKNOWN_EXTCMD, ""},
        {"JX", 0, "", QZM_UNKNOWN_SUBCMD, ""},
        {"A", 0, "", QZM_UNKNOWN_SVCCMD, ""},
        {"a", 0, "", QZM_UNKNOWN_SVCCMD, ""},
        {"G", 2, "", QZM_SVC_INVALID, ""}, // the node has two services
        {"L", 5, "", QZM_SVC_INVALID, ""},
        {"", 0, "", QZM_OK, ""},
    };
    for (const auto &c : cases) {
        size_t before = d.exchanges().size();
        EXPECT_EQ(qzmNet.serviceCommand("127.0.0.1", "1195", c.command, {}, c.service, 1, c.suffix), c.rc)
            << c.command;
        // Collects only what this row sent apart from info requests, because the command may first
        // ask the node for its records to learn the service count.
        std::vector<std::string> sent;
        auto ex = d.exchanges();
        for (size_t i = before; i < ex.size(); i++)
            if (ex[i].message.rfind("CBCFGHINPRWT", 0) != 0)
                sent.push_back(fake::request_line(ex[i].message));
        if (c.line.empty())
            EXPECT_TRUE(sent.empty()) << c.command;
        else
            EXPECT_EQ(sent, std::vector<std::string>{c.line}) << c.command;
    }
}

TEST_F(qzmapiTransport, ReplyLettersBecomeCodes)
{
    struct {
        std::string reply;
        int rc;
    } cases[] = {{"a", 0}, {"e", 23}, {"g", 24}, {"c", 21}, {"p@LL locked", 19}, {"d Unknown request\n", 22}, {"", 19}};
    for (const auto &c : cases) {
        // A new daemon for each reply; it is destroyed at the end of the pass, which frees the
        // address for the next one.
        fake::Daemon d(records_or(c.reply));
        ASSERT_TRUE(d.ok);
        qzmCache.clearCache();
        // A single attempt, so each reply is turned into its code directly, with no retry in
        // between.
        EXPECT_EQ(qzmNet.serviceCommand("127.0.0.1", "1195", "G", {}, 0, 1, ""), c.rc) << c.reply;
    }
}

TEST_F(qzmapiTransport, ZeroAttemptsSendNothing)
{
    fake::Daemon d(records_or("a"));
    ASSERT_TRUE(d.ok);
    // With no attempt allowed the result is an error code, not QZM_OK, so a caller cannot take it
    // for a command that was carried out.
    EXPECT_EQ(qzmNet.serviceCommand("127.0.0.1", "1195", "G", {}, 0, 0, ""), QZM_COMMS_QZMERR);
    EXPECT_EQ(count_requests(d, "G 0"), 0u);
}

// With no daemon the service count cannot be read, so even service 0 is refused as invalid and the
// caller does not see the connection error as the result.
TEST_F(qzmapiTransport, UnreachableNodeHasNoServices)
{
    EXPECT_EQ(qzmNet.serviceCommand("127.0.0.1", "1195", "G", {}, 0, 1, ""), QZM_SVC_INVALID);
}

TEST_F(qzmapiTransport, TestNodeKeepsStandardErrorClean)
{
    bool cli = Debug::cliMode;
    Debug::cliMode = true;
    testing::internal::CaptureStderr();
    // Nothing listens yet, so the test of the node must fail, and it must do so silently although
    // cliMode is on.
    EXPECT_NE(qzmNet.testNode("127.0.0.1", "1195"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    Debug::cliMode = cli;
    // Still the value from SetUp, so the node test leaves the caller's time-out as it was even
    // when it fails.
    EXPECT_EQ(qzmNet.timeoutSec, 3);
    fake::Daemon d(records_or("a"));
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(qzmNet.testNode("127.0.0.1", "1195"), 0);
}

TEST_F(qzmapiTransport, ResolvingNamesAndFamilies)
{
    char *ip = nullptr;
    EXPECT_EQ(qzmNet.validateHost("127.0.0.1", &ip), QZM_OK);
    ASSERT_NE(ip, nullptr);
    EXPECT_STREQ(ip, "127.0.0.1");
    // The address string is released with free, not delete[], unlike the reply buffer of qzmcomms.
    free(ip);
    EXPECT_EQ(qzmNet.validateHost("", &ip), QZM_EMPTY_COMMAND);
    // The pointer still held the freed address before this call, so null here shows that a failed
    // call resets it.
    EXPECT_EQ(ip, nullptr);
    // The .invalid domain is reserved and never resolves, so the result does not depend on the
    // name server.
    EXPECT_EQ(qzmNet.validateHost("no-such-host.invalid", &ip), QZM_SOCK_RESOLVE_HOST);
    int v = 0;
    EXPECT_EQ(qzmNet.validateAddressFamily("10.1.2.3", &v), QZM_OK);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(qzmNet.validateAddressFamily("fd00::1", &v), QZM_OK);
    EXPECT_EQ(v, 6);
    // Only literal addresses have a family here; a host name is refused, even one that other tests
    // can connect to.
    EXPECT_EQ(qzmNet.validateAddressFamily("node1", &v), QZM_SOCK_RESOLVE_HOST);
    EXPECT_EQ(getIpFamily(0), 0);
    EXPECT_EQ(getIpFamily(AF_INET), 4);
    EXPECT_EQ(getIpFamily(AF_INET6), 6);
    EXPECT_EQ(getIpFamily(AF_UNIX), 1);
}

TEST_F(qzmapiTransport, SetTimeoutSplitsSecondsAndMicroseconds)
{
    qzmNet.setTimeout(2.25f);
    EXPECT_EQ(qzmNet.timeoutSec, 2);
    // 2.25 has an exact float form, so its fraction gives exactly 250000 microseconds and the
    // comparison needs no tolerance.
    EXPECT_EQ(qzmNet.timeoutUsec, 250000);
    qzmNet.setTimeout(3);
}

namespace {

// Answers the discovery probe on UDP port 1195 with one datagram per node.
class DiscoveryResponder {
public:
    // Binds before starting the thread, so a probe sent right after construction waits in the
    // socket's queue even if the thread is not polling yet. If the port is taken, ok stays false
    // and no thread is started.
    explicit DiscoveryResponder(std::vector<std::string> datagrams) : replies(std::move(datagrams))
    {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(1195);
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        ok = bind(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) == 0;
        if (ok)
            worker = std::thread([this] { run(); });
    }
    // The order matters: raise the flag, wait for the thread, then close. Closing first would take
    // the descriptor away from a thread still polling it. After a failed bind there is no thread,
    // which joinable reports.
    ~DiscoveryResponder()
    {
        stop = true;
        if (worker.joinable())
            worker.join();
        close(fd);
    }
    bool ok = false;
    // Atomic because the worker increments it while the test thread reads it.
    std::atomic<int> probes{0};

private:
    void run()
    {
        while (!stop) {
            struct pollfd p = {fd, POLLIN, 0};
            // The 50 ms limit makes the loop look at stop regularly, so the destructor does not
            // wait for a datagram that never comes.
            if (poll(&p, 1, 50) <= 0)
                continue;
            unsigned char buf[64];
            struct sockaddr_in from;
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr *>(&from), &len);
            // A probe is exactly eight bytes of 0xCD. The length is tested first, so the count
            // looks only at bytes that were received.
            if (n != 8 || std::count(buf, buf + 8, 0xCD) != 8)
                continue;
            // Counted before the replies go out, so a client that has its answers also finds the
            // probe counted.
            probes++;
            for (const auto &r : replies)
                sendto(fd, r.data(), r.size(), 0, reinterpret_cast<struct sockaddr *>(&from), len);
        }
    }
    std::vector<std::string> replies;
    int fd = -1;
    std::atomic<bool> stop{false};
    std::thread worker;
};

// Builds one node's datagram, a C line and two N lines. Only the CRC and the bootstrap flag vary,
// the fields by which the tests tell clusters and bootstrap nodes apart.
std::string discovery_reply(const char *crc, int bootstrap)
{
    return std::string("C testclu 2 2 ") + crc + " -1 1700000000 512 1 1700000100 " + std::to_string(bootstrap) +
           " - \"two nodes\"\nN node1 127.0.0.1 inet\nN node2 " NODE2_ADDR " inet\n";
}

// discoverClusters prints its result instead of returning it, so standard output is captured
// around the call and handed back as text.
std::string discover(int mode, bool pretty)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(qzmNet.discoverClusters("127.0.0.1", mode, pretty), QZM_OK);
    return testing::internal::GetCapturedStdout();
}

} // namespace

TEST_F(qzmapiTransport, DiscoveryMergesTheNodesOfOneCluster)
{
    // Two equal datagrams stand for two nodes reporting the same cluster and must merge into one.
    // The third has a C line with too few fields and must leave no trace in the output.
    DiscoveryResponder r({discovery_reply("1a2b", 0), discovery_reply("1a2b", 0),
                          "C short line\nN x 1.2.3.4 inet\n"});
    ASSERT_TRUE(r.ok);
    std::string out = discover(qzm_discover_all, false);
    // Checked before the second discovery, which sends a probe of its own.
    EXPECT_EQ(r.probes.load(), 1);
    EXPECT_EQ(out.find("Searching for Clusters... Done\n"), 0u) << out;
    EXPECT_NE(out.find("\nC testclu 2 2 1a2b"), std::string::npos);
    // The first and the last occurrence being the same position means the CRC appears exactly
    // once.
    EXPECT_EQ(out.find("1a2b"), out.rfind("1a2b")) << "one cluster printed once";
    EXPECT_EQ(out.find("short"), std::string::npos);
    EXPECT_NE(out.find(" Found 1 cluster(s)\n"), std::string::npos) << out;

    // The pretty form turns raw fields into words: the serial number -1 shows as <n/a> and the
    // bootstrap flag 0 as Disabled.
    out = discover(qzm_discover_cluster, true);
    for (const char *line : {" Cluster Name : testclu\n", " Number of Nodes     : 2\n", "\n  [0] node1 [127.0.0.1]",
                             "\n  [1] node2 [" NODE2_ADDR "]", " Serial Number       : <n/a>\n",
                             " Poll Time           : 1\n", " Bootstrap Mode      : Disabled\n",
                             " Config File Size    : 512 byte(s)\n", "  CRC                  : 1a2b\n",
                             " Found 1 configured cluster(s)\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find("Machine Identifier"), std::string::npos);
}

TEST_F(qzmapiTransport, DiscoveryKeepsBootstrapNodesApart)
{
    // The second datagram differs in CRC and has the bootstrap flag set, so the full listing
    // counts two entries while the bootstrap mode counts only this one.
    DiscoveryResponder r({discovery_reply("1a2b", 0), discovery_reply("ffff", 1)});
    ASSERT_TRUE(r.ok);
    EXPECT_NE(discover(qzm_discover_all, false).find(" Found 2 cluster(s)\n"), std::string::npos);
    std::string out = discover(qzm_discover_bootstrap, true);
    EXPECT_NE(out.find(" Found 1 bootstrap node(s)\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" Bootstrap Mode      : Enabled\n"), std::string::npos);
    // The description is the quoted last field of the C line, printed with its quotes.
    EXPECT_NE(out.find(" Machine Description : \"two nodes\"\n"), std::string::npos);
}
