// qzmcli as a program against fake daemons of a two-node cluster: node1
// answers on 127.0.0.1, node2 on 192.0.2.2, in this test's own network
// namespace. Each case runs the built program and compares its output and
// exit status.
#include "../fake_daemon.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const std::string N2 = NODE2_ADDR;
const std::string RED = "\033[31m", PLAIN = "\033[39m";

// Colour as the API logger writes an error line.
std::string err(const std::string &text) { return RED + "Error: " + text + "\n" + PLAIN; }

struct Result {
    int rc = -1;
    std::string out, err;
    double seconds = 0; // how long the program ran
};

// A run still going after limit seconds is killed (status -9): a hang fails
// the case instead of the whole test program.
Result qzmcli(const std::vector<std::string> &args, const std::string &input = "", int limit = 120)
{
    auto t0 = std::chrono::steady_clock::now();
    auto deadline = t0 + std::chrono::seconds(limit);
    int out[2], errp[2], in[2];
    if (pipe(out) != 0 || pipe(errp) != 0 || pipe(in) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(errp[1], 2);
        for (int fd : {out[0], out[1], errp[0], errp[1], in[0], in[1]})
            close(fd);
        std::vector<char *> argv;
        std::string program = QZMCLI_PROGRAM;
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (auto &a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        setenv("TZ", "UTC", 1);
        execv(QZMCLI_PROGRAM, argv.data());
        _exit(127);
    }
    close(out[1]);
    close(errp[1]);
    close(in[0]);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) {
    }
    close(in[1]);
    Result r;
    struct pollfd p[2] = {{out[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
    int open = 2;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (open == 0 || left.count() <= 0 || poll(p, 2, static_cast<int>(left.count())) <= 0)
            break;
        for (int i = 0; i < 2; i++) {
            if (p[i].fd < 0 || !(p[i].revents & (POLLIN | POLLHUP)))
                continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(p[i].fd);
                p[i].fd = -1;
                open--;
            } else {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            }
        }
    }
    for (auto &f : p)
        if (f.fd >= 0)
            close(f.fd);
    int status = 0;
    if (open > 0)
        kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.rc = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    // The API warns once per process when the install root has no log folder.
    std::string warning = "warning: Failed to open /opt/VNQ/QZM-5/log/qzmapi.log for logging";
    for (size_t at; (at = r.err.find(warning)) != std::string::npos;)
        r.err.erase(at, r.err.find('\n', at) + 1 - at);
    return r;
}

// What the fake nodes report. node2 serves svc1 before svc0 in its instance
// lines, so an instance's position is not its service number there.
struct Options {
    std::string crc1 = "1a2b", crc2 = "1a2b";
    std::string clusterId = "-";
    bool node2Up = true;
    bool node2ExtraService = false; // node2's records name a third service
    bool noCluster = false;         // node1 answers without a C record
    std::string authReply = "a";
    bool node2RefusesPassword = false; // node2's own password file does not know it
    std::string actionReply = "a";
    bool node2Stalls = false; // node2 greets, then never answers
    bool node2Renumbered = false; // node2's file (another CRC) numbers svc1 before svc0
    bool node1LeftDb = false;     // a roll-out dropped db while it ran on node1
};

std::string records(const std::string &local, const Options &o)
{
    bool one = local != N2;
    std::vector<std::string> services = {
        "T 0 svc0 10.0.0.100 255.255.255.0 \"first service\" node1 eth0 60 60 node2 eth2 60 60",
        "T 1 svc1 NONE - \"\" node2 eth1 30 30",
    };
    if (!one && o.node2ExtraService)
        services.push_back("T 2 svc2 10.0.0.102 - \"third\" node2 eth0 30 30");
    std::string r = "a\n";
    if (!(one && o.noCluster))
        r += "C testclu 2 " + std::to_string(services.size()) + " " + (one ? o.crc1 : o.crc2) +
             " -1 1700000000 512 30 1700000100 0 " + o.clusterId + " \"two nodes\"\n";
    r += "G 0 net node1 node2 192.0.2.2 192.0.2.2 - -\n";
    r += "G 1 disc node1 node2 /dev/dsk/a:1 (10 2 300)\n";
    r += "G 2 net node2 node1 127.0.0.1 - - -\n";
    r += "G 3 serial node2 node1 /dev/term/b\n";
    if (one) {
        r += "H 2 Up 42 1700000200\nH 3 Down 5 0\n";
        r += "I 0 3 1 1 60 60 1 svc0 0 1700000000 3\n";
    } else if (o.node2Renumbered) {
        r += "H 0 Up 40 1700000200\n";
        r += "I 0 3 0 0 30 30 1 svc1 0 1700000000 1\n";
        r += "I 1 1 1 1 60 60 1 svc0 0 1700000000 2\n";
    } else {
        // Id 9 names no configured link: it must be passed over.
        r += "H 0 Up 40 1700000200\nH 1 DiscCheck 0 0\nH 9 Up 1 1\n";
        r += "I 1 3 0 0 30 30 1 svc1 0 1700000000 1\n";
        r += "I 0 1 1 1 60 60 1 svc0 0 1700000000 2\n";
        if (o.node2ExtraService)
            r += "I 2 1 1 1 30 30 1 svc2 0 1700000000 0\n";
    }
    if (one && o.node1LeftDb)
        r += "U db running\n";
    r += "N node1 127.0.0.1 inet\nN node2 192.0.2.2 inet\n";
    r += "P node1 0 eth1  inet 10.0.1.5 255.255.255.0  inet 10.0.1.6 -\n";
    r += "R 3.0.0 29-Jun-2026-10:27 \"3.0.0 special\" p \"3.0.0\"\n";
    r += one ? "W node1 node1 - 127.0.0.1 inet\n" : "W node2 node2 - 192.0.2.2 inet\n";
    for (const auto &t : services)
        r += t + "\n";
    return r;
}

class qzmcliCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!fake::private_network())
            GTEST_SKIP() << "needs a private network namespace (root)";
    }
    void start()
    {
        auto answer = [this](const std::string &local, const std::string &msg) -> std::string {
            if (msg.rfind("CBCFGHINPRWT", 0) == 0)
                return records(local, options);
            std::string line = fake::request_line(msg);
            if (line == "CCN")
                return "a\n";
            if (local == N2 && options.node2RefusesPassword)
                return "e\n";
            if (line == "J")
                return options.authReply + "\n";
            return options.actionReply + "\n";
        };
        fake::Behaviour b;
        b.stallAfterGreeting = options.node2Stalls;
        b.stallOnlyAt = N2;
        daemon = std::make_unique<fake::Daemon>(answer, b, options.node2Up ? "0.0.0.0" : "127.0.0.1");
        ASSERT_TRUE(daemon->ok);
    }
    void TearDown() override { daemon.reset(); }

    // Request lines the fake saw at an address, info and credential requests left out.
    std::vector<std::string> requests(const std::string &at)
    {
        std::vector<std::string> lines;
        for (const auto &e : daemon->exchanges()) {
            std::string line = fake::request_line(e.message);
            if (e.local == at && line.rfind("CBCFGHINPRWT", 0) != 0 && line != "CCN" && line != "J")
                lines.push_back(e.message.substr(0, e.message.find('\n')));
        }
        return lines;
    }

    Options options;
    std::unique_ptr<fake::Daemon> daemon;
};

const std::string SEP = " - - - - - - - - - - - - - - - - - - - -\n";

TEST_F(qzmcliCommands, StatusOfAHealthyCluster)
{
    start();
    Result r = qzmcli({"status"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Contacted 127.0.0.1\n"
                     " Found cluster \"testclu\", CRC = 0x1a2b, ID = <none>\n" +
                         SEP +
                         "Hosts:\n"
                         "\n node1 (127.0.0.1) UP\n QZM-5 release 3.0.0 (built on 29-Jun-2026-10:27)\n"
                         "\n node2 (192.0.2.2) UP\n QZM-5 release 3.0.0 (built on 29-Jun-2026-10:27)\n"
                         "\n 2 nodes configured, 2 online.\n" +
                         SEP +
                         "Services:\n"
                         " [00] svc0 - \"first service\"\n"
                         "      node1 : running automatic unblocked\n"
                         "        Configured vip(s) : 10.0.0.100, 10.0.1.5, 10.0.1.6\n\n"
                         "      node2 : stopped automatic unblocked\n"
                         "        Configured vip(s) : 10.0.0.100\n\n"
                         "\n"
                         " [01] svc1 - \"\"\n"
                         "      node2 : running manual blocked\n"
                         "        Configured vip(s) : \n\n"
                         "\n"
                         " 2 services configured\n"
                         "   1 service instances stopped\n"
                         "   2 service instances running\n" +
                         SEP +
                         "Heartbeats:\n"
                         "\n"
                         " 00 net node1 -> node2 (via 192.0.2.2) [192.0.2.2]: Up, last heartbeat #40 "
                         "Tue 2023-11-14 22:16:40 UTC\n"
                         " 01 disc node1 -> node2 (via /dev/dsk/a:1 [10,2,300]): DiscCheck, last heartbeat #0\n"
                         " 02 net node2 -> node1 (via 127.0.0.1) Up, last heartbeat #42 Tue 2023-11-14 22:16:40 UTC\n"
                         " 03 serial node2 -> node1 (via /dev/term/b [-1,-1,-1]): Down, last heartbeat #5\n"
                         "4 cluster heartbeats configured, 2 up, 2 down\n" +
                         SEP + "\nErrors:\nNo errors detected\n\n");

    // Asked of node2, the lists are node2's; the identifier is printed as given.
    options.clusterId = "clu-7";
    r = qzmcli({"-h", N2, "stat", "ignored"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find(SEP)), "Contacted 192.0.2.2\n"
                                                 " Found cluster \"testclu\", CRC = 0x1a2b, ID = clu-7\n");

    r = qzmcli({"status", "a", "b"});
    EXPECT_EQ(r.rc, 14);
    EXPECT_EQ(r.err, err("Invalid number of args provided"));

    r = qzmcli({"-q", "status"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out + r.err, "");
}

// A service that a roll-out dropped while it ran is still up and watched by
// nobody: the report names it under Errors, whatever the sections show.
TEST_F(qzmcliCommands, StatusNamesAServiceLeftRunningUnmonitored)
{
    options.node1LeftDb = true;
    start();
    Result r = qzmcli({"status"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.out.find("\nErrors:\n" +
                         err("Service db is not in the configuration any more: left running on node1, unmonitored") +
                         "\n"),
              std::string::npos)
        << r.out;
}

TEST_F(qzmcliCommands, StatusWithANodeDown)
{
    options.node2Up = false;
    start();
    Result r = qzmcli({"status"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.out.find("\n node2 (192.0.2.2) not responding\n\n 2 nodes configured, 1 online.\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" 00 net node1 -> node2 (via 192.0.2.2) [192.0.2.2]: Down (no response from node2)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("4 cluster heartbeats configured, 1 up, 3 down\n"), std::string::npos) << r.out;
    // The sections' complaints are listed under Errors, not on the terminal.
    std::string errors = r.out.substr(r.out.find("\nErrors:\n"));
    std::string skipped = err("skipping non-responsive node 192.0.2.2");
    size_t first = errors.find(skipped);
    ASSERT_NE(first, std::string::npos) << errors;
    EXPECT_NE(errors.find(skipped, first + 1), std::string::npos) << errors;
    EXPECT_EQ(r.err, "");

    // The listings leave the silent node out and say so.
    r = qzmcli({"-v", "interfaces"});
    EXPECT_EQ(r.out.rfind("node1:\n svc0 ", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("node2"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(err("failed to obtain info from 192.0.2.2")), std::string::npos) << r.err;
    r = qzmcli({"-d", "1", "-v", "list"});
    EXPECT_EQ(r.out.rfind("debug level set to 1\nnode1:\n svc0 ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("errors:\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(err("skipping non-responsive node 192.0.2.2")), std::string::npos) << r.out;
    r = qzmcli({"modes"});
    EXPECT_NE(r.out.find("\nHost node2 is offline at 192.0.2.2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.rc, 0); // the refused connection, as the client API recorded it
}

TEST_F(qzmcliCommands, StatusOfABrokenClusterWarnsAndShowsTheSections)
{
    options.crc2 = "1A2B"; // letter case alone is a difference
    start();
    Result r = qzmcli({"status"});
    EXPECT_EQ(r.rc, 51);
    EXPECT_EQ(r.err, err("!!! CRITICAL !!!\n A CRC mismatch has been detected within this cluster:\n\n"
                         "  1a2b : node1[127.0.0.1]\n  1A2B : node2[192.0.2.2]\n\n"
                         " Check the config files are the same on each clustered node\n"));
    // In the middle of a roll-out the operator sees the hosts, the services
    // and the heartbeats all the same. node2's heartbeat ids are positions
    // in its own file, so its links are not read into the contacted node's
    // table, and the report says so.
    EXPECT_EQ(r.out.substr(0, r.out.find(SEP)), "Contacted 127.0.0.1\n, broken cluster detected\n\n"
                                                 " Found cluster \"testclu\", CRC = 0x1a2b, ID = <none>\n");
    EXPECT_NE(r.out.find("\n 2 nodes configured, 2 online.\n"), std::string::npos) << r.out;
    const std::string svc0 = " [00] svc0 - \"first service\"\n"
                             "      node1 : running automatic unblocked\n"
                             "        Configured vip(s) : 10.0.0.100, 10.0.1.5, 10.0.1.6\n\n"
                             "      node2 : stopped automatic unblocked\n";
    EXPECT_NE(r.out.find(svc0), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" 00 net node1 -> node2 (via 192.0.2.2) [192.0.2.2]: Down (no response from node2)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nErrors:\n" + RED +
                         "Error: CRC value mismatch detected - check the config files are the same for each "
                         "cluster node"),
              std::string::npos)
        << r.out;

    // A file that numbers the services otherwise: node2's instance of each
    // service is the one of that name, not the one of that number.
    options.node2Renumbered = true;
    r = qzmcli({"status"});
    EXPECT_EQ(r.rc, 51);
    EXPECT_NE(r.out.find(svc0), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" [01] svc1 - \"\"\n      node2 : running manual blocked\n"), std::string::npos) << r.out;
    options.node2Renumbered = false;

    // Local-only mode checks nothing across nodes and shows the local node alone.
    r = qzmcli({"-L", "status"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.out.find("\n node1 (127.0.0.1) UP\n QZM-5 release 3.0.0 (built on 29-Jun-2026-10:27)\n"
                         "\n 2 nodes configured, 1 contacted\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("node2 :"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" 02 net node2 -> node1 (via 127.0.0.1) Up, last heartbeat #42"), std::string::npos);
    EXPECT_EQ(r.out.find(" 00 net"), std::string::npos);
    EXPECT_NE(r.out.find("4 cluster heartbeats configured, \n2 heartbeats configured for node1, 1 up, 3 down\n"),
              std::string::npos)
        << r.out;
}

TEST_F(qzmcliCommands, StatusOfANodeWithoutCluster)
{
    options.noCluster = true;
    start();
    Result r = qzmcli({"status"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "Contacted 127.0.0.1\n, no cluster found\n");
}

struct Case {
    std::vector<std::string> args;
    int rc;
    std::string out;
    std::string err; // expected standard error; "*" when not compared
};

void run_cases(const std::vector<Case> &cases)
{
    for (const auto &c : cases) {
        Result r = qzmcli(c.args);
        std::string label;
        for (const auto &a : c.args)
            label += a + " ";
        EXPECT_EQ(r.rc, c.rc) << label << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, c.out) << label;
        if (c.err != "*") {
            EXPECT_EQ(r.err, c.err) << label;
        }
    }
}

TEST_F(qzmcliCommands, Listings)
{
    start();
    run_cases({
        {{"nodes"}, 0, "node1 *\nnode2\n", ""},
        {{"-v", "nodes"}, 0, "node1 [127.0.0.1] *\nnode2 [192.0.2.2]\n", ""},
        {{"-v", "nodes", N2}, 0, "node1 [127.0.0.1]\nnode2 [192.0.2.2] *\n", ""},
        // A wrong argument count is never a success.
        {{"nodes", "a", "b"}, 14, "", ""},
        // Each node's block under its own name: the links it sends.
        {{"heartbeats"}, 0, "node1 : net=1 disc=1 serial=0\nnode2 : net=1 disc=0 serial=1\n", ""},
        {{"-v", "heartbeats", "node1"},
         0,
         "node1 : net=1 disc=1 serial=0\n\tnode1\tnet\t192.0.2.2\n\tnode1\tdisc\t/dev/dsk/a:1\n",
         ""},
        {{"-v", "heartbeats", "node2"},
         0,
         "node2 : net=1 disc=0 serial=1\n\tnode2\tnet\t127.0.0.1\n\tnode2\tserial\t/dev/term/b\n",
         ""},
        {{"heartbeats", "127.0.0.1"}, 0, "node1 : net=1 disc=1 serial=0\n", ""},
        {{"heartbeats", "nowhere"}, 87, "", err("nowhere - unknown cluster host")},
        {{"heartbeats", "a", "b"}, 14, "", err("Invalid number of args provided")},
        {{"-L", "heartbeats"}, 8, "", err("this command is not supported in local only mode")},
        {{"list"}, 0, "svc0 : node1\n\n", ""},
        {{"list", "node2"}, 0, "svc0 : not running\n\n", ""},
        {{"list", "localhost"}, 0, "svc0 : not running\n\n", ""},
        {{"list", "", "nosuch"}, 84, "unknown service\n", ""},
        {{"list", "nohost"}, 87, "error: unknown host provided\n", ""},
        // The error is held back at debug level 0: only the status tells.
        {{"list", "a", "b", "c"}, 14, "", ""},
        {{"-L", "list"}, 8, "", err("this command is not supported in local only mode")},
        // node2's instances are read from node2 and joined to their services
        // by number: svc1 comes first there and has no address of its own.
        {{"-v", "list"},
         0,
         "node1:\n"
         " svc0    running          automatic \tunblocked\t10.0.0.100\teth0\t60  60\n"
         "node2:\n"
         " svc1    running          manual    \tblocked  \tNONE      \teth1\t30  30\n"
         " svc0    stopped          automatic \tunblocked\t10.0.0.100\teth2\t60  60\n",
         ""},
        {{"-v", "list", "", "svc1"},
         84,
         "node1:\n svc1 - unknown service\nnode2:\n"
         " svc1    running          manual    \tblocked  \tNONE      \teth1\t30  30\n",
         ""},
        {{"modes"},
         0,
         "\nHost node1 is online at 127.0.0.1\nService svc0 is running automatic on machine node1 at 127.0.0.1\n"
         "\nHost node2 is online at 192.0.2.2\nService svc1 is running manual on machine node2 at 192.0.2.2\n"
         "Service svc0 is stopped automatic on machine node2 at 192.0.2.2\n",
         ""},
        {{"modes", "a", "b"}, 14, "", err("Invalid number of args provided")},
        {{"interfaces"},
         0,
         "node1      0    eth1         inet   10.0.1.5     255.255.255.0   \n"
         "                             inet   10.0.1.6     -               \n",
         ""},
        {{"interfaces", "node2"}, 0, "", ""},
        {{"-v", "interfaces", "node1"},
         0,
         "node1:\n"
         " svc0       running        automaticunblocked   10.0.0.100 eth0         60    60  \n"
         "                                                10.0.1.5   eth1      \n"
         "                                                10.0.1.6   eth1      \n",
         ""},
        {{"-v", "interfaces", "node2", "svc1"},
         0,
         "node2:\n svc1       running        manual  blocked     NONE       eth1         30    30  \n",
         ""},
        {{"-v", "interfaces", "", "svc9"},
         84,
         "node1:\n svc9 - cannot find service\nnode2:\n svc9 - cannot find service\n",
         ""},
        {{"-v", "interfaces", "nohost"}, 87, "", err(" nohost - unknown cluster host")},
    });
}

TEST_F(qzmcliCommands, FloatingNamesLocateAndBlockStatus)
{
    start();
    run_cases({
        {{"vname"}, 0, "10.0.0.100\n", ""},
        // node2's first instance line is svc1's: pairing by position would
        // call svc0 running there.
        {{"-h", N2, "vname"}, 0, "NONE\n", ""},
        {{"-h", N2, "-F", "10.0.0.100", "vname"}, 0, "stopped\n", ""},
        {{"-F", "10.0.0.100", "vname"}, 0, "running\n", ""},
        {{"-F", "10.9.9.9", "vname"}, 0, "cannot run here\n", ""},
        {{"vname", "x"}, 14, "error: the vname command doesn't accept arguments\n", ""},
        {{"locate", "svc1"}, 0, "node2\n", "*"},
        {{"-n", "locate", "svc1"}, 0, "192.0.2.2\n", "*"},
        {{"-s", "svc0", "locate"}, 0, "node1\n", ""},
        {{"locate", "nosuch"}, 84, "-\n", "*"},
        {{"locate"}, 13, "", err("Invalid number of args provided")},
        {{"locate", "a", "b"}, 14, "", err("Invalid number of args provided")},
        {{"-L", "locate", "svc0"}, 8, "", err("this command is not supported in local only mode")},
        {{"isblocked", "svc1", N2}, 1, "svc1 is blocked on 192.0.2.2\n", ""},
        {{"isblocked", "svc0", "127.0.0.1"}, 0, "svc0 is unblocked on 127.0.0.1\n", ""},
        {{"isblocked", "nosuch", "127.0.0.1"}, 84, "Unable to obtain block status for unknown service 'nosuch'\n", "*"},
        {{"isblocked", "svc0"}, 13, "", err("not enough arguments provided")},
        {{"isblocked", "a", "b", "c"}, 14, "", err("too many arguments provided")},
    });
}

TEST_F(qzmcliCommands, CommandWordsAndConnection)
{
    Result r = qzmcli({"status"}); // nothing answers yet
    EXPECT_NE(r.rc, 0);
    EXPECT_NE(r.err.find(err("Cannot talk to QZM on node 127.0.0.1 - Please check that QZM is running and "
                             "accessible on this node")),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
    // The connection is checked before the word is looked at.
    EXPECT_EQ(qzmcli({"bogus"}).rc, r.rc);

    start();
    r = qzmcli({"bogus"});
    EXPECT_EQ(r.rc, 15);
    EXPECT_EQ(r.err, err("could not find command 'bogus'"));
    EXPECT_EQ(r.out.rfind("qzmcli: [switches] [command] [<parameters>]\n", 0), 0u);

    r = qzmcli({});
    EXPECT_EQ(r.rc, 10);
    EXPECT_EQ(r.err, err("no command supplied"));
    EXPECT_EQ(r.out.rfind("qzmcli: [switches] [command] [<parameters>]\n", 0), 0u);

    // A switch after the command word is an argument: status asks "-v".
    r = qzmcli({"status", "-v"});
    EXPECT_EQ(r.out.rfind("Contacted -v\n", 0), 0u) << r.out;

    r = qzmcli({"-V"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out.rfind(" qzmcli release    : 4.3.1\n qzmcli build date : ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\n- - - - - - - - - - - - - - - - - - - - -\n qzm-5 release     : 3.0.0\n"
                         " qzm-5 build date  : 29-Jun-2026-10:27\n"),
              std::string::npos)
        << r.out;
}

TEST_F(qzmcliCommands, CredentialsAndActions)
{
    start();
    Result r = qzmcli({"-u", "bob", "-p", "pw", "stop", "svc0"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "Connecting to 127.0.0.1\nUser/Pass OK\n");
    EXPECT_EQ(requests("127.0.0.1"), std::vector<std::string>{"G 0"});

    // Arguments are looked at after the credentials.
    r = qzmcli({"-u", "bob", "-p", "pw", "stop", "a", "b", "c"});
    EXPECT_EQ(r.rc, 14);
    EXPECT_EQ(r.out, "Connecting to 127.0.0.1\nUser/Pass OK\n");
    EXPECT_EQ(r.err, err("Invalid number of args provided"));

    // The user and password are asked for when not given.
    r = qzmcli({"block", N2, "svc1"}, "bob\npw\n");
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "Connecting to " + N2 + "\nUsername: Please enter password: \nUser/Pass OK\n");
    EXPECT_EQ(requests(N2), std::vector<std::string>{"W 1"});

    // -l goes to the daemon's log, at severity 7, before the action.
    r = qzmcli({"-u", "bob", "-p", "pw", "-l", "maintenance", "-s", "svc0", "unblock", "ignored"});
    EXPECT_EQ(r.rc, 0) << r.err;
    auto seen = requests("127.0.0.1");
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen[seen.size() - 2], "Y 0 7 maintenance");
    EXPECT_EQ(seen.back(), "X 0");

    r = qzmcli({"-u", "bob", "-p", "pw", "msg", "warn", "disk", "almost", "full"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "disk almost full\nConnecting to 127.0.0.1\nUser/Pass OK\nY 0 4 disk almost full\n");
    EXPECT_EQ(requests("127.0.0.1").back(), "Y 0 4 disk almost full");
    run_cases({
        {{"msg", "info"}, 0, "", ""},
        {{"msg"}, 10, "", err("this command requires args")},
        {{"msg", "loud", "hello"},
         6,
         " msg [severity] [message text]\n"
         " where severity is 'emerg', 'alert', 'crit', 'err', 'warn',  'notice', 'info', 'debug'\n"
         "\n\tmsg             write a message to monitor process for qzm logging\n"
         "\tqzmlog          write a message to monitor process for qzm logging\n",
         ""},
        {{"timeout", "30", "200"}, 14, "", err("Invalid number of args provided")},
        {{"timeout", "30"}, 13, "", err("Invalid number of args provided")},
        {{"move", "node2"},
         13,
         " move [service] [target host]\n move [source host] [service] [target host]\n",
         err("invalid number of commands provided to move command")},
        {{"quickmove", "a", "b", "c", "d"},
         14,
         " move [service] [target host]\n move [source host] [service] [target host]\n",
         err("invalid number of commands provided to move command")},
    });

    r = qzmcli({"-u", "bob", "-p", "pw", "-s", "svc0", "timeout", "other", "30", "200"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(requests("127.0.0.1").back().rfind("D 0 ", 0), 0u) << requests("127.0.0.1").back();

    // The move checks its attempt count before anything moves.
    r = qzmcli({"-u", "bob", "-p", "pw", "-a", "0", "move", "svc0", "node2"});
    EXPECT_EQ(r.rc, 55) << r.err;
}

TEST_F(qzmcliCommands, WrongPassword)
{
    options.authReply = "e";
    start();
    Result r = qzmcli({"-u", "bob", "-p", "wrong", "manual", "svc0"});
    EXPECT_EQ(r.rc, 19);
    EXPECT_EQ(r.out, "Connecting to 127.0.0.1\n");
    EXPECT_EQ(r.err, err("[bob@127.0.0.1]: Password Match Failed"));
    EXPECT_TRUE(requests("127.0.0.1").empty());

    r = qzmcli({"-q", "-u", "bob", "-p", "wrong", "manual", "svc0"});
    EXPECT_EQ(r.rc, 19);
    EXPECT_EQ(r.out + r.err, "");
}

// Each node has its own password file: the credentials are checked on the
// node that carries the action out, and a refused action says why.
TEST_F(qzmcliCommands, CredentialsAreCheckedOnTheNodeActedOn)
{
    options.node2RefusesPassword = true;
    start();
    struct {
        std::vector<std::string> args;
        std::string node;
    } refused[] = {
        {{"-u", "bob", "-p", "pw", "stop", "node2", "svc0"}, "node2"},
        {{"-u", "bob", "-p", "pw", "-h", N2, "-s", "svc0", "manual"}, N2},
        {{"-u", "bob", "-p", "pw", "-c", N2, "block", "svc1"}, N2},
        {{"-u", "bob", "-p", "pw", "-h", N2, "unblock"}, N2}, // every service of node2
    };
    for (const auto &c : refused) {
        Result r = qzmcli(c.args);
        EXPECT_EQ(r.rc, 19) << c.node << "\n" << r.out << r.err;
        EXPECT_EQ(r.out, "Connecting to " + c.node + "\n");
        EXPECT_EQ(r.err, err("[bob@" + c.node + "]: Password Match Failed"));
    }
    EXPECT_TRUE(requests(N2).empty());
    EXPECT_TRUE(requests("127.0.0.1").empty());

    // node1 still takes the same credentials.
    Result r = qzmcli({"-u", "bob", "-p", "pw", "stop", "node1", "svc0"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "Connecting to node1\nUser/Pass OK\n");
    EXPECT_EQ(requests("127.0.0.1"), std::vector<std::string>{"G 0"});
}

TEST_F(qzmcliCommands, ARefusedActionSaysWhatFailed)
{
    struct {
        std::string reply;
        int rc;
        std::string why;
    } cases[] = {
        {"e", 23, "Password Match Failed"},
        {"c", 21, "Not running: Service to be killed/restarted"},
        {"d Unknown request", 22, "Something failed (bad password etc.)"},
    };
    for (const auto &c : cases) {
        options.actionReply = c.reply;
        start();
        Result r = qzmcli({"-u", "bob", "-p", "pw", "bounce", "svc0"});
        EXPECT_EQ(r.rc, c.rc) << c.reply;
        EXPECT_EQ(r.err, err("Failed to apply action bounce for service svc0 on node 127.0.0.1 : " + c.why))
            << c.reply;
        daemon.reset();
    }
}

// A member that greets and then stalls: the report and the actions end
// within the time-out and name the node.
TEST_F(qzmcliCommands, AMemberThatStallsIsNamedWithinTheTimeOut)
{
    options.node2Stalls = true;
    start();
    Result r = qzmcli({"-T", "2", "status"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_LT(r.seconds, 40) << "one wait for the stalled node, not one per question";
    EXPECT_NE(r.out.find("\n node2 (192.0.2.2) not responding\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(err("skipping non-responsive node 192.0.2.2")), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n node1 (127.0.0.1) UP\n"), std::string::npos) << r.out;

    struct {
        std::vector<std::string> args;
        int rc;
        std::string says;
    } cases[] = {
        {{"-T", "2", "-u", "bob", "-p", "pw", "stop", "node2", "svc0"},
         78,
         err("Failed to connect to QZM on node node2 : Socket timeout reached")},
        {{"-T", "2", "-h", N2, "status"},
         78,
         err("Cannot talk to QZM on node 192.0.2.2 - Please check that QZM is running and accessible on this node")},
        // Without -T the reply wait has a limit of its own.
        {{"-h", N2, "list"},
         78,
         err("Cannot talk to QZM on node 192.0.2.2 - Please check that QZM is running and accessible on this node")},
    };
    for (const auto &c : cases) {
        r = qzmcli(c.args);
        EXPECT_EQ(r.rc, c.rc) << r.err;
        EXPECT_LT(r.seconds, 90);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// Without a service name an action covers every service of the node acted
// on, counted and named from that node's own records.
TEST_F(qzmcliCommands, ActionOnEveryServiceOfTheNodeActedOn)
{
    options.node2ExtraService = true;
    start();
    Result r = qzmcli({"-u", "bob", "-p", "pw", "-h", N2, "manual"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(requests(N2), (std::vector<std::string>{"H 0", "H 1", "H 2"}));
    EXPECT_TRUE(requests("127.0.0.1").empty());

    r = qzmcli({"-u", "bob", "-p", "pw", "manual"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(requests("127.0.0.1"), (std::vector<std::string>{"H 0", "H 1"}));
}

} // namespace

namespace {

std::string read_file(const std::string &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return text;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    return text;
}

// The argument list goes to the API log at debug level 1 and above; the
// password never does, whichever way it was given.
TEST_F(qzmcliCommands, PasswordNeverReachesTheLog)
{
    if (!fake::private_install_root())
        GTEST_SKIP() << "needs a private install root";
    start();
    const std::string log = "/opt/VNQ/QZM-5/log/qzmapi.log";
    Result r = qzmcli({"-d", "3", "-u", "bob", "-pTopSecret1", "stop", "svc0"});
    EXPECT_EQ(r.rc, 0) << r.err;
    r = qzmcli({"-d", "1", "-u", "bob", "-p", "TopSecret2", "-s", "svc0", "stop"});
    EXPECT_EQ(r.rc, 0) << r.err;
    std::string text = read_file(log);
    EXPECT_NE(text.find("CLI::launch(): argv[5] = -p********\n"), std::string::npos) << text;
    EXPECT_NE(text.find("CLI::launch(): argv[6] = ********\n"), std::string::npos) << text;
    EXPECT_NE(text.find("CLI::launch(): argv[9] = stop\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("TopSecret"), std::string::npos) << text;
}

} // namespace
