// Service actions, the move's checks and the configuration lock requests
// against the fake two-node cluster.
#include "fake_daemon.h"
#include "records.h"

#include "qzmapi/actions.h"
#include "qzmapi/auth.h"
#include "qzmapi/cache.h"
#include "qzmapi/debug.h"
#include "qzmapi/net.h"

#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <sys/prctl.h>
#include <sys/wait.h>

using namespace qzm5;
using V = std::vector<std::string>;

namespace {

// Runs the client's actions against daemons faked on two addresses and checks the return codes and
// the request lines that arrived. The fixture clears the shared cache, lets a test edit records
// and replies, then starts the daemon; requests() lists what was sent apart from record reads.
// Full moves use LiveCluster, whose records change with the requests, because serviceMove polls
// for these changes. They run in forked processes, since a successful move ends its caller.
const std::string N1 = "127.0.0.1";
const std::string N2 = NODE2_ADDR;

bool is_info(const std::string &msg) { return msg.rfind("CBCFGHINPRWT", 0) == 0; }

// Records for info requests; every other request gets the reply its line
// maps to ("a" when none is given).
struct Cluster {
    fake::NodeState one, two;
    std::map<std::string, std::string> replies; // request line -> reply
    // The lambda keeps a pointer to this Cluster and reads it at each request, so the Cluster must
    // stay in place while the daemon runs.
    fake::Daemon::Answer answer()
    {
        return [this](const std::string &local, const std::string &msg) {
            if (is_info(msg))
                return fake::records(local, local == NODE2_ADDR ? two : one);
            auto it = replies.find(fake::request_line(msg));
            // A plain a reaches the client as the second character, after a newline, which is
            // where the reply letter is looked up.
            return it == replies.end() ? std::string("a") : it->second;
        };
    }
};

class ActionsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!fake::private_network())
            GTEST_SKIP() << "needs a private network namespace (root)";
        // Cache and network settings outlast a single test; records left from the one before could
        // hide this test's cluster.
        qzmCache.clearCache();
        qzmCache.LastUpdated = 0;
        qzmCache.PollTime = 0;
        qzmNet.setTimeout(3);
        qzmNet.pref_AF = AF_INET;
        c.one.pollTime = c.two.pollTime = 2;
        c.two.state0 = 1;
    }
    // Kept apart from SetUp so that a test can change records and replies first. A failed ASSERT
    // here leaves only start(), not the test.
    void start()
    {
        daemon = std::make_unique<fake::Daemon>(c.answer());
        ASSERT_TRUE(daemon->ok);
    }
    // Request lines other than info requests, in order, with the node asked.
    V requests()
    {
        V out;
        for (const auto &e : daemon->exchanges())
            if (!is_info(e.message))
                out.push_back(e.local + " " + fake::request_line(e.message));
        return out;
    }
    Cluster c;
    std::unique_ptr<fake::Daemon> daemon;
    const V creds{"op", qzmAuth.getPwdDigest("secret")};
};

} // namespace

using qzmapiActions = ActionsTest;

// Server names are matched without regard to case, service names exactly: NODE2 is valid, SVC1 is
// not. A service may also be given by number, where 2a counts as 2. Validation sends nothing but
// record reads.
TEST_F(qzmapiActions, ServersAndServices)
{
    start();
    struct {
        const char *host;
        bool valid;
    } servers[] = {{"node1", true}, {"NODE2", true}, {"127.0.0.1", true}, {NODE2_ADDR, true}, {"node2.example", false}};
    for (const auto &s : servers)
        EXPECT_EQ(qzmActions.validateServer(s.host), s.valid) << s.host;
    struct {
        const char *service;
        int number;
    } services[] = {{"3", 3}, {"2a", 2}, {"svc1", 1}, {"SVC1", -1}, {"nope", -1}};
    for (const auto &s : services)
        EXPECT_EQ(qzmActions.validateInstance(s.service, N1), s.number) << s.service;
    EXPECT_TRUE(requests().empty());
}

// svc1 is translated to its number, hence the 1 in the lines; the halt sends JA without one. The
// count taken before each call shows that an action sends exactly one request.
TEST_F(qzmapiActions, SimpleActionsSendTheirLetters)
{
    start();
    struct {
        int (QZMActions::*action)(std::string, std::string, unsigned, authvec_t, std::string, std::string);
        const char *line;
    } cases[] = {
        {&QZMActions::serviceManual, "H 1"},     {&QZMActions::serviceAuto, "I 1"},
        {&QZMActions::serviceBlockStop, "K 1"},  {&QZMActions::serviceBlock, "W 1"},
        {&QZMActions::serviceUnblock, "X 1"},    {&QZMActions::serviceBounce, "B 1"},
        {&QZMActions::servicePass, "F 1"},       {&QZMActions::serviceRepair, "U 1"},
        {&QZMActions::serviceQuickstart, "@AQ 1"}, {&QZMActions::serviceRecovered, "[ 1"},
        {&QZMActions::serviceHalt, "JA"},
    };
    for (const auto &k : cases) {
        size_t before = requests().size();
        EXPECT_EQ((qzmActions.*k.action)("svc1", N2, 1, creds, "", ""), QZM_OK) << k.line;
        V r = requests();
        ASSERT_EQ(r.size(), before + 1) << k.line;
        EXPECT_EQ(r.back(), N2 + " " + k.line);
    }
    // Every one of them was authenticated with the given credentials.
    for (const auto &e : daemon->exchanges()) {
        if (is_info(e.message))
            continue;
        EXPECT_EQ(e.message.substr(e.message.find('\n') + 1, 3), "op ");
    }
}

// Only the restart reaches the daemon, whose letter d becomes QZM_COMMS_FAIL. An unknown service,
// an unknown node and an action value without a command are refused before anything is sent, so E
// 0 is the single request.
TEST_F(qzmapiActions, FailuresOfActions)
{
    c.replies["E 0"] = "d Unknown request\n";
    c.replies["G 1"] = "c";
    start();
    EXPECT_EQ(qzmActions.serviceRestart("svc0", N1, 1, creds, "", ""), QZM_COMMS_FAIL);
    EXPECT_EQ(qzmActions.serviceAuto("nope", N1, 1, creds, "", ""), QZM_SVC_INVALID);
    EXPECT_EQ(qzmActions.serviceAuto("svc0", "node2.example", 1, creds, "", ""), QZM_SVC_INVALID);
    EXPECT_EQ(qzmActions.performAction("svc0", N1, 1, creds, "", "", static_cast<qzm_cluster_actions>(16), -1, ""),
              QZM_EMPTY_COMMAND);
    EXPECT_EQ(qzmActions.serviceShutdown("node2.example", 1, creds, "", ""), QZM_SVC_UNKNOWN);
    EXPECT_EQ(requests(), (V{N1 + " E 0"}));
}

// A stop normally sends G. Only state 1 with mode 1, stopped but automatic, sends H instead; the
// other rows change one of the two values to show that both are needed.
TEST_F(qzmapiActions, StopOfAStoppedAutomaticInstanceSetsManual)
{
    struct {
        int state, mode;
        const char *line;
    } cases[] = {{1, 1, "H 0"}, {1, 0, "G 0"}, {1, 2, "G 0"}, {3, 1, "G 0"}};
    for (const auto &k : cases) {
        c.one.state0 = k.state;
        c.one.mode0 = k.mode;
        start();
        qzmCache.clearCache();
        EXPECT_EQ(qzmActions.serviceStop("svc0", N1, 1, creds, "", ""), QZM_OK);
        EXPECT_EQ(requests(), (V{N1 + " " + k.line})) << k.state << "/" << k.mode;
        // Ends the daemon before the next start(), where the assignment would build the new one
        // before dropping the old one, both on the same addresses.
        daemon.reset();
    }
}

// Tests both limits at their edges. 10800 passes and 10801 fails for either value, and the run
// timeout must be above 3 * 2 = 6, so 7 passes and 6 fails. The text 0120 is read as decimal 120.
// Rows with a null line expect that nothing was sent.
TEST_F(qzmapiActions, TimeoutRangesAndTheNumbersSent)
{
    start();
    struct {
        const char *ini, *run;
        int rc;
        const char *line;
    } cases[] = {
        {"0", "7", QZM_OK, "D 1 0 7"}, // poll time 2: the run timeout must exceed 6
        {"10800", "10800", QZM_OK, "D 1 10800 10800"},
        {"0120", " 180", QZM_OK, "D 1 120 180"}, // the checked numbers go out
        {"60", "6", QZM_RANGE_RUNTIMEOUT, nullptr},
        {"60", "10801", QZM_RANGE_RUNTIMEOUT, nullptr},
        {"60", "soon", QZM_RANGE_RUNTIMEOUT, nullptr},
        {"10801", "60", QZM_RANGE_INITIMEOUT, nullptr},
        {"abc", "60", QZM_RANGE_INITIMEOUT, nullptr},
        {"-1", "60", QZM_RANGE_INITIMEOUT, nullptr},
    };
    for (const auto &k : cases) {
        size_t before = requests().size();
        EXPECT_EQ(qzmActions.serviceTimeout("svc1", N1, k.ini, k.run, 1, creds, "", ""), k.rc) << k.ini << " " << k.run;
        V r = requests();
        if (k.line) {
            ASSERT_EQ(r.size(), before + 1);
            EXPECT_EQ(r.back(), N1 + " " + k.line);
        } else {
            EXPECT_EQ(r.size(), before);
        }
    }
}

// The lower limit of the run timeout comes from the poll time, so with a dash in its place even 60
// is refused.
TEST_F(qzmapiActions, TimeoutRefusedWithoutAPollTime)
{
    c.one.pollText = "-";
    start();
    EXPECT_EQ(qzmActions.serviceTimeout("svc1", N1, "60", "60", 1, creds, "", ""), QZM_POLLTIME_ERROR);
    EXPECT_TRUE(requests().empty());
}

TEST_F(qzmapiActions, LogAndShutdown)
{
    start();
    testing::internal::CaptureStdout();
    EXPECT_EQ(qzmActions.serviceLog("0", "1", "hello world", N1, 1, creds, "", ""), QZM_OK);
    // The log request is echoed on stdout. The shutdown below has no argument, so its line ends in
    // the blank after L.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Y 0 1 hello world\n");
    EXPECT_EQ(qzmActions.serviceShutdown(N2, 1, creds, "", ""), QZM_OK);
    EXPECT_EQ(requests(), (V{N1 + " Y 0 1 hello world", N2 + " L "}));
}

// The rows follow the order of the checks in serviceMove: attempts outside 1 to 300, a service not
// located, a target not configured, refused credentials. J is answered with e, so even the last
// row stops before CCN.
TEST_F(qzmapiActions, MoveChecksRefuseBeforeAnythingChanges)
{
    c.replies["J"] = "e";
    start();
    struct {
        const char *service, *target;
        unsigned attempts;
        int rc;
    } cases[] = {
        {"svc0", "node2", 0, QZM_MVE_INVALIDATTEMPTS},
        {"svc0", "node2", 301, QZM_MVE_INVALIDATTEMPTS},
        {"svc1", "node2", 20, QZM_SVC_UNKNOWN},       // runs nowhere
        {"svc0", "NODE2", 20, QZM_SVC_UNCONFNODE},    // names are exact here
        {"svc0", "node2", 20, QZM_COMMS_QZMERR},      // credentials refused
    };
    for (const auto &k : cases) {
        qzmCache.clearCache();
        EXPECT_EQ(qzmActions.serviceMove(k.service, k.target, creds, "", "", k.attempts, 0, 0), k.rc)
            << k.service << " to " << k.target << " x" << k.attempts;
    }
    for (const auto &r : requests())
        EXPECT_EQ(r.substr(r.find(' ') + 1), "J") << "only the credential check was sent";
}

// The comparison with the source comes after the credential and reachability requests, so J and
// CCN are both sent before the refusal.
TEST_F(qzmapiActions, MoveToTheNodeWhereTheServiceRunsIsRefused)
{
    start();
    EXPECT_EQ(qzmActions.serviceMove("svc0", "node1", creds, "", "", 20, 0, 0), QZM_SVC_ALREADYRUNNING);
    EXPECT_EQ(requests(), (V{N1 + " J", N1 + " CCN"}));
}

// With pid 4194303 the part up to the exclamation mark takes 18 + 7 + 1 = 26 characters. Login and
// host keep at most 31 each. If they and the @ still exceed the remaining 54, they shrink further,
// in the third row to 26 and 27, which makes exactly 80.
TEST(qzmapiOwnerKey, StaysWithinEightyCharacters)
{
    struct {
        long pid;
        std::string login, host, key;
    } cases[] = {
        {123, "root", "node1", "qzmapi/QZMActions_123!root@node1"},
        {4194303, std::string(40, 'l'), "h", "qzmapi/QZMActions_4194303!" + std::string(31, 'l') + "@h"},
        {4194303, std::string(31, 'l'), std::string(31, 'h'),
         "qzmapi/QZMActions_4194303!" + std::string(26, 'l') + "@" + std::string(27, 'h')},
        {4194303, "ops", std::string(64, 'h'), "qzmapi/QZMActions_4194303!ops@" + std::string(31, 'h')},
    };
    for (const auto &k : cases) {
        std::string key = QZMActions::ownerKey(k.pid, k.login, k.host);
        EXPECT_EQ(key, k.key);
        EXPECT_LE(key.size(), 80u);
    }
    std::string own = QZMActions::ownerKey();
    EXPECT_EQ(own.rfind("qzmapi/QZMActions_" + std::to_string(getpid()) + "!", 0), 0u) << own;
    EXPECT_GE(own.size(), 20u);
    EXPECT_LE(own.size(), 80u);
}

TEST_F(qzmapiActions, ConfigurationLockRequests)
{
    c.replies["@FG /etc/x"] = "u Unknown @ request\n";
    start();
    const std::string key = QZMActions::ownerKey();
    EXPECT_EQ(qzmActions.lockNode(N1, "60", creds, "", ""), "\na");
    EXPECT_EQ(qzmActions.configNew(N1, "CLUSTER_NAME x\n", "1f2e", creds, "", ""), "\na");
    EXPECT_EQ(qzmActions.configNew(N1, "", "0", creds, "", ""), "\na");
    EXPECT_EQ(qzmActions.configCommit(N1, creds, "", ""), "\na");
    EXPECT_EQ(qzmActions.hotRestart(N1, creds, "", ""), "\na");
    EXPECT_EQ(qzmActions.coldRestart(N1, creds, "", ""), "\na");
    EXPECT_EQ(qzmActions.configRollback(N1, creds, "", ""), "\na");
    EXPECT_EQ(qzmActions.unlockNode(N1, creds, "", ""), "\na");
    EXPECT_EQ(qzmActions.fileGet(N1, "/etc/x", "op", "secret"), "\nu Unknown @ request\n");
    auto ex = daemon->exchanges();
    ASSERT_EQ(ex.size(), 9u);
    const char *lines[] = {"@LL ", "@LN ", "@LN ", "@LC ", "@LH ", "@LR ", "@LB ", "@LU "};
    // CLUSTER_NAME x with its newline has 15 bytes, hence the 15 before the given 1f2e; the empty
    // file sends length 0.
    const char *args[] = {" 60", " 15 1f2e", " 0 0", "", "", "", "", ""};
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(fake::request_line(ex[i].message), lines[i] + key + args[i]);
    // The file follows the authentication line; an empty file sends nothing after it.
    std::string authline = qzmAuth.generateAuthline(creds, qzmAuth.getBin("0a1b2c3d"), "@LN " + key + " 15 1f2e");
    EXPECT_EQ(ex[1].message, "@LN " + key + " 15 1f2e\n" + authline + "\nCLUSTER_NAME x\n");
    EXPECT_EQ(ex[2].message.substr(ex[2].message.size() - 1), "\n");
    EXPECT_EQ(fake::request_line(ex[8].message), "@FG /etc/x");

    daemon.reset();
    // Without a daemon the call returns an empty text and leaves the reason in the error code.
    // That is reset first, so the code checked must come from this call.
    Debug::setError(QZM_OK);
    EXPECT_EQ(qzmActions.unlockNode(N1, creds, "", ""), "");
    EXPECT_EQ(Debug::getError(), QZM_SOCK_CONNECT);
}

namespace {

// A cluster whose daemons act on the mode and stop requests of service 0
// the way real ones would: a stopped service starts on the first node, in
// configuration order, whose mode lets it start.
struct LiveCluster {
    // Taken by the answers and by the final checks, since both touch the node records.
    std::mutex lock;
    fake::NodeState node[2];
    static int index(const std::string &local) { return local == NODE2_ADDR ? 1 : 0; }
    fake::Daemon::Answer answer()
    {
        return [this](const std::string &local, const std::string &msg) {
            std::lock_guard<std::mutex> g(lock);
            int me = index(local);
            std::string line = fake::request_line(msg);
            if (line == "H 0")
                node[me].mode0 = 0;
            else if (line == "I 0")
                node[me].mode0 = 1;
            else if (line == "@AQ 0")
                node[me].mode0 = 2;
            else if (line == "G 0") {
                // The stopped node goes manual, so the scan below can't start the service there
                // again. In a move node2 has mode 1 or 2 by then and goes from state 1 to 3.
                node[me].mode0 = 0;
                node[me].state0 = 1;
                for (auto &n : node)
                    if (n.mode0 >= 1 && n.state0 == 1 && (node[0].state0 != 3 && node[1].state0 != 3))
                        n.state0 = 3;
            }
            if (is_info(msg))
                return fake::records(local, node[me]);
            return std::string("a");
        };
    }
};

// Runs a move the way a program does: its process ends once the move has
// been handed to a child; waits for that child too. Returns the child's
// exit status, or -1.
int run_move(const std::vector<std::string> &creds, int quick, int sticky)
{
    // The move's child is orphaned when its parent exits; as subreaper this process inherits it
    // and can collect its status with waitpid.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    fflush(nullptr);
    pid_t caller = fork();
    if (caller == 0) {
        int rc = qzmActions.serviceMove("svc0", "node2", creds, "", "", 5, quick, sticky);
        _exit(100 + rc); // only reached when the move failed
    }
    int st = 0;
    waitpid(caller, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
        return -1;
    // Waits about 600 * 0.1 = 60 seconds at most. The move's three polls sleep at most 5 * 3 = 15
    // seconds each, 45 together.
    for (int i = 0; i < 600; i++) {
        pid_t w = waitpid(-1, &st, WNOHANG);
        if (w > 0)
            return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        usleep(100000);
    }
    return -1;
}

struct MoveCase {
    int quick, sticky;
    const char *startLine;
    int mode1, mode2; // modes afterwards: node1 (source), node2 (target)
    std::vector<std::string> restore;
};

void check_move(const std::vector<std::string> &creds, const MoveCase &k)
{
    LiveCluster live;
    live.node[0].pollTime = live.node[1].pollTime = 1;
    live.node[0].state0 = 3; // running on node1, automatic
    live.node[0].mode0 = 1;
    live.node[1].state0 = 1; // stopped on node2, manual
    live.node[1].mode0 = 0;
    fake::Daemon d(live.answer());
    ASSERT_TRUE(d.ok);
    qzmCache.clearCache();
    // The capture redirects the descriptor itself to a file, so it also holds what the forked
    // processes print.
    testing::internal::CaptureStdout();
    int status = run_move(creds, k.quick, k.sticky);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("NB. This command may leave some servers in manual mode.\n"
                       "    You must manually switch them back to automatic mode\n"
                       "    after the service has moved as required.\n\n"),
              std::string::npos)
        << out;
    V sent;
    for (const auto &e : d.exchanges())
        if (!is_info(e.message))
            sent.push_back(std::string(LiveCluster::index(e.local) ? "node2 " : "node1 ") +
                           fake::request_line(e.message));
    // The order is part of the check: credentials and reachability at the target, source manual,
    // target enabled, source stopped, modes restored. The source gets G and not H because it is
    // running.
    V expected{"node2 J", "node2 CCN", "node1 H 0", std::string("node2 ") + k.startLine, "node1 G 0"};
    expected.insert(expected.end(), k.restore.begin(), k.restore.end());
    EXPECT_EQ(sent, expected);
    std::lock_guard<std::mutex> g(live.lock);
    EXPECT_EQ(live.node[0].state0, 1);
    EXPECT_EQ(live.node[1].state0, 3);
    EXPECT_EQ(live.node[0].mode0, k.mode1);
    EXPECT_EQ(live.node[1].mode0, k.mode2);
}

} // namespace

// Each move polls the nodes 3 s apart, so the three kinds run as three tests.
TEST_F(qzmapiActions, MoveGivesBothNodesTheirModesBack)
{
    // node1 began automatic and node2 manual, so the target goes back with H and the source with
    // I.
    check_move(creds, {0, 0, "I 0", 1, 0, {"node2 H 0", "node1 I 0"}});
}

TEST_F(qzmapiActions, StickyMoveExchangesTheModes)
{
    check_move(creds, {0, 1, "I 0", 0, 1, {"node2 I 0", "node1 H 0"}});
}

TEST_F(qzmapiActions, QuickMoveStartsInQuickstartMode)
{
    // Quickstart, mode 2, serves only to start the target; the restore replaces it with the
    // earlier manual mode.
    check_move(creds, {1, 0, "@AQ 0", 1, 0, {"node2 H 0", "node1 I 0"}});
}
