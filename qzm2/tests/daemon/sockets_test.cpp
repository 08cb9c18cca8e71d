// The four sockets on one port and the fixed source port's, and the
// dispatch of datagrams by content.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config.h"
#include "daemon_log.h"
#include "port_holders.h"
#include "socket_handover.h"
#include "sockets.h"

namespace {

// These tests bind real ports, both protocols on a number picked free for
// one of them: on the host, anything else running (a connection's ephemeral
// port, another test) may take it between the pick and the bind.  Where the
// process may make a network namespace of its own, it runs there, with its
// loopback up.
void own_network()
{
    static bool done = false;
    if (done || unshare(CLONE_NEWNET) != 0)
        return;
    done = true;
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq r{};
    strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
    if (s >= 0 && ioctl(s, SIOCGIFFLAGS, &r) == 0) {
        r.ifr_flags |= IFF_UP;
        ioctl(s, SIOCSIFFLAGS, &r);
    }
    if (s >= 0)
        close(s);
}

int free_port()
{
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

class DaemonSockets : public ::testing::Test {
protected:
    void SetUp() override
    {
        own_network();
        config.network_protocols = network_protocols_both;
        config.netbeat_source_port = 0;
        port = free_port();
        records();
        config.clustername = "unitcluster";
    }
    void TearDown() override
    {
        close_sockets();
        for (socket_info *i : {&netsock4_info, &netsock6_info, &reqsock4_info, &reqsock6_info, &srcsock4_info})
            i->current_state = sock_down;
        config.netbeat_source_port = 0;
    }
    // The records as start-up makes them, on the test's port.
    void records()
    {
        init_sockets();
        netsock4_info.port = netsock6_info.port = reqsock4_info.port = reqsock6_info.port = port;
    }
    // The file names a fixed source port (NETBEAT_SOURCE_PORT source).
    void source_port_setting(int source)
    {
        config.netbeat_source_port = source;
        records();
    }

    // Sends `data` to the IPv4 heartbeat socket, lets the daemon take it in,
    // and returns the reply datagram ("" when none came within 300 ms).
    std::string exchange(const std::string &data)
    {
        int c = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(c, data.data(), data.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        pollfd in{netsock4, POLLIN, 0};
        EXPECT_EQ(poll(&in, 1, 2000), 1);
        accept_ipv4_udp(netsock4);
        pollfd back{c, POLLIN, 0};
        std::string reply;
        if (poll(&back, 1, 300) == 1) {
            char buf[9000];
            ssize_t n = recv(c, buf, sizeof buf, 0);
            reply.assign(buf, n > 0 ? static_cast<size_t>(n) : 0);
        }
        close(c);
        return reply;
    }
    int port = 0;
};

bool have_ipv6()
{
    int s = socket(AF_INET6, SOCK_DGRAM, 0);
    if (s < 0)
        return false;
    close(s);
    return true;
}

TEST_F(DaemonSockets, BothFamiliesBindTheSamePort)
{
    if (!have_ipv6())
        GTEST_SKIP() << "no IPv6 on this machine";
    socket_setup_all();
    EXPECT_EQ(netsock4_info.current_state, sock_up);
    EXPECT_EQ(netsock6_info.current_state, sock_up);
    EXPECT_EQ(reqsock4_info.current_state, sock_up);
    EXPECT_EQ(reqsock6_info.current_state, sock_up);
}

TEST_F(DaemonSockets, IPv6AloneStaysDualStack)
{
    if (!have_ipv6())
        GTEST_SKIP() << "no IPv6 on this machine";
    config.network_protocols = AF_INET6;
    socket_setup_all();
    ASSERT_EQ(reqsock6_info.current_state, sock_up);
    EXPECT_EQ(netsock4, -1);
    int v6only = -1;
    socklen_t len = sizeof v6only;
    getsockopt(reqsock6, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len);
    EXPECT_EQ(v6only, 0);  // IPv4 clients still reach it
}

TEST_F(DaemonSockets, PortHeldElsewhereStaysBindingThenComesUp)
{
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    EXPECT_EQ(socket_setup(&reqsock4, &reqsock4_info, sock_up), sock_binding);
    EXPECT_GE(reqsock4, 0);
    close(holder);
    EXPECT_EQ(socket_setup(&reqsock4, &reqsock4_info, sock_up), sock_up);
}

// A socket of the family and type bound to `address`:`port`, with the
// option asked for (0: none) set first; -1 with errno when the bind fails.
int bind_beside(int family, int type, const char *address, int port, int option = 0)
{
    int s = socket(family, type | SOCK_CLOEXEC, 0);
    int on = 1;
    if (option)
        setsockopt(s, SOL_SOCKET, option, &on, sizeof on);
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET6) {
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(&a);
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET6, address, &a6->sin6_addr);
        len = sizeof *a6;
    } else {
        auto *a4 = reinterpret_cast<sockaddr_in *>(&a);
        a4->sin_family = AF_INET;
        a4->sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, address, &a4->sin_addr);
        len = sizeof *a4;
    }
    if (bind(s, reinterpret_cast<sockaddr *>(&a), len) != 0) {
        int err = errno;
        close(s);
        errno = err;
        return -1;
    }
    return s;
}

bool is_open(int fd)
{
    return fcntl(fd, F_GETFD) >= 0;
}

// Another local user who binds the heartbeat port on this node's own
// address takes every datagram sent to that address from the daemon's
// wildcard socket: no bind of the port beside the daemon's sockets may
// succeed, whatever the address, family or option.
TEST_F(DaemonSockets, NoOtherSocketBindsThePortBesideTheDaemonsSockets)
{
    if (!have_ipv6())
        GTEST_SKIP() << "no IPv6 on this machine";
    socket_setup_all();
    ASSERT_EQ(netsock4_info.current_state, sock_up);
    ASSERT_EQ(netsock6_info.current_state, sock_up);
    ASSERT_EQ(reqsock4_info.current_state, sock_up);
    struct Attempt {
        const char *what;
        int family, type;
        const char *address;
        int option;
    };
    const Attempt attempts[] = {
        {"own address, SO_REUSEADDR", AF_INET, SOCK_DGRAM, "127.0.0.1", SO_REUSEADDR},
        {"own address", AF_INET, SOCK_DGRAM, "127.0.0.1", 0},
        {"own address, SO_REUSEPORT", AF_INET, SOCK_DGRAM, "127.0.0.1", SO_REUSEPORT},
        {"wildcard, SO_REUSEADDR", AF_INET, SOCK_DGRAM, "0.0.0.0", SO_REUSEADDR},
        {"own address mapped into IPv6, SO_REUSEADDR", AF_INET6, SOCK_DGRAM, "::ffff:127.0.0.1", SO_REUSEADDR},
        {"IPv6 loopback, SO_REUSEADDR", AF_INET6, SOCK_DGRAM, "::1", SO_REUSEADDR},
        {"IPv6 wildcard, SO_REUSEADDR", AF_INET6, SOCK_DGRAM, "::", SO_REUSEADDR},
        {"request port, own address, SO_REUSEADDR", AF_INET, SOCK_STREAM, "127.0.0.1", SO_REUSEADDR},
        {"request port, IPv6 loopback, SO_REUSEADDR", AF_INET6, SOCK_STREAM, "::1", SO_REUSEADDR},
    };
    for (const Attempt &a : attempts) {
        int s = bind_beside(a.family, a.type, a.address, port, a.option);
        EXPECT_LT(s, 0) << a.what;
        if (s >= 0)
            close(s);
        else
            EXPECT_EQ(errno, EADDRINUSE) << a.what;
    }
}

// A port that another program holds when the daemon starts refuses the
// start at once, naming the holder; nothing is waited for.  So does the
// fixed source port, on any address: sent from a port the kernel picks,
// the daemon's heartbeats would leave the holder to send as this node's
// daemon.  The child is then never given a socket said to hold the port.
TEST_F(DaemonSockets, APortAnotherProgramHoldsRefusesTheStartAndNamesIt)
{
    struct Case {
        const char *what;
        bool source_port;  // the holder's port: the fixed source port, else the heartbeat port
        const char *address;
    };
    for (const Case &c : {Case{"heartbeat port", false, "0.0.0.0"}, Case{"source port", true, "0.0.0.0"},
                          Case{"source port, one address", true, "127.0.0.1"}}) {
        SCOPED_TRACE(c.what);
        config.network_protocols = AF_INET;
        const int source = free_port();
        source_port_setting(source);
        const int held = c.source_port ? source : port;
        int holder = bind_beside(AF_INET, SOCK_DGRAM, c.address, held);
        ASSERT_GE(holder, 0);
        testing::internal::CaptureStderr();
        auto began = std::chrono::steady_clock::now();
        bool started = socket_setup_at_start(20);
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        std::string log = testing::internal::GetCapturedStderr();
        close(holder);
        EXPECT_FALSE(started);
        EXPECT_LT(took, 5.0);
        std::string named = "CRIT: UDP4 port " + std::to_string(held) + " is held by pid " +
                            std::to_string(getpid()) + " (qzm2_daemon_test, uid " + std::to_string(getuid()) + ")";
        EXPECT_NE(log.find(named), std::string::npos) << log;
        // The request socket of the same family came up; nothing else was made.
        EXPECT_EQ(reqsock4_info.current_state, sock_up);
        EXPECT_EQ(netsock6, -1);
        int error = 0;
        if (c.source_port) {
            EXPECT_EQ(source_port_socket(&error), -1);
            EXPECT_EQ(error, EADDRINUSE);
        } else {
            EXPECT_EQ(srcsock4_info.current_state, sock_up);
        }
        TearDown();
        SetUp();
    }
}

// The fixed source port is the daemon's own socket, as the heartbeat port
// is: made at start, bound on the wildcard address with no other socket
// beside it, and the one the network heartbeat child sends from.  Not made
// where no IPv4 heartbeat could use it, nor for the other settings.
TEST_F(DaemonSockets, TheFixedSourcePortIsHeldByTheDaemonItself)
{
    struct Case {
        const char *what;
        int protocols;
        long setting;  // NETBEAT_SOURCE_PORT: 1 for a free port, -2 for REOPEN it
        bool held;
    };
    const Case cases[] = {
        {"IPv4", AF_INET, 1, true},
        {"both families", network_protocols_both, 1, true},
        {"REOPEN with a port", AF_INET, -2, true},
        {"IPv6 alone", AF_INET6, 1, false},
        {"the heartbeat socket (0)", AF_INET, 0, false},
        {"a socket per datagram (REOPEN)", AF_INET, -1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.protocols != AF_INET && !have_ipv6())
            continue;
        config.network_protocols = c.protocols;
        const int source = free_port();
        source_port_setting(c.setting == 1 ? source : c.setting == -2 ? -source : static_cast<int>(c.setting));
        testing::internal::CaptureStderr();
        ASSERT_TRUE(socket_setup_at_start(0));
        testing::internal::GetCapturedStderr();
        int error = 0;
        int fd = source_port_socket(&error);
        if (!c.held) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(srcsock4, -1);
        } else {
            ASSERT_GE(fd, 0);
            EXPECT_EQ(fd, srcsock4);
            sockaddr_in a{};
            socklen_t len = sizeof a;
            ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
            EXPECT_EQ(ntohs(a.sin_port), source);
            EXPECT_EQ(a.sin_addr.s_addr, htonl(INADDR_ANY));
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
            for (int option : {0, SO_REUSEADDR, SO_REUSEPORT}) {
                int beside = bind_beside(AF_INET, SOCK_DGRAM, "127.0.0.1", source, option);
                EXPECT_LT(beside, 0) << option;
                if (beside >= 0)
                    close(beside);
            }
            // What a restart hands on.
            int fds[8];
            int n = sockets_up(fds, 8);
            EXPECT_NE(std::find(fds, fds + n, fd), fds + n);
        }
        TearDown();
        SetUp();
    }
}

// What a daemon of this program left behind (the heartbeat child of a
// killed daemon, still on the port for a few seconds) is waited for, up
// to the bound; past it, the start is refused and the leftover named.
TEST_F(DaemonSockets, APortLeftByAnEarlierDaemonIsWaitedForUpToTheBound)
{
    if (getuid() != 0)
        GTEST_SKIP() << "a leftover of the daemon is root's";
    char folder[] = "/tmp/qzm2-leftover-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string program = std::string(folder) + "/qzmmon";
    ASSERT_EQ(system(("cp /bin/sleep " + program).c_str()), 0);
    struct Case {
        const char *seconds_held;
        int wait_seconds;
        bool started;
    };
    for (const Case &c : {Case{"1.5", 20, true}, Case{"30", 1, false}}) {
        int held = bind_beside(AF_INET, SOCK_DGRAM, "0.0.0.0", port);
        ASSERT_GE(held, 0);
        pid_t leftover = fork();
        if (leftover == 0) {
            fcntl(held, F_SETFD, 0);
            execl(program.c_str(), "qzmmon", c.seconds_held, static_cast<char *>(nullptr));
            _exit(127);
        }
        close(held);
        usleep(200 * 1000);  // the exec has named the holder qzmmon
        config.network_protocols = AF_INET;
        testing::internal::CaptureStderr();
        bool started = socket_setup_at_start(c.wait_seconds);
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(started, c.started) << log;
        std::string named = "port " + std::to_string(port) + " is still held by pid " + std::to_string(leftover) +
                            " (qzmmon, uid 0), left by an earlier";
        EXPECT_NE(log.find(named), std::string::npos) << log;
        if (c.started)
            EXPECT_EQ(netsock4_info.current_state, sock_up);
        else
            EXPECT_NE(log.find("CRIT: UDP4 port " + std::to_string(port) + " is held by pid " +
                               std::to_string(leftover) + " (qzmmon, uid 0)"),
                      std::string::npos)
                << log;
        kill(leftover, SIGKILL);
        waitpid(leftover, nullptr, 0);
        TearDown();
        SetUp();
    }
    unlink(program.c_str());
    rmdir(folder);
}

// The restart channel gives the bound sockets, the very ones, to a peer of
// the daemon's own user that runs the expected program, and to no other;
// the new daemon trusts only a channel in a folder closed to others.
TEST_F(DaemonSockets, TheRestartChannelHandsTheSocketsToTheExpectedProgramAlone)
{
    if (getuid() != 0)
        GTEST_SKIP() << "the daemon's sockets are root's";
    config.network_protocols = AF_INET;
    const int source = free_port();
    source_port_setting(source);
    socket_setup_all();
    ASSERT_EQ(netsock4_info.current_state, sock_up);
    ASSERT_EQ(reqsock4_info.current_state, sock_up);
    ASSERT_EQ(srcsock4_info.current_state, sock_up);
    const unsigned long udp = socket_inode(netsock4), tcp = socket_inode(reqsock4), src = socket_inode(srcsock4);
    char base[] = "/tmp/qzm-channel-XXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string folder = std::string(base) + "/run/.restart";
    std::string why;
    int listener = handover_channel_listen(folder, &why);
    ASSERT_GE(listener, 0) << why;
    struct stat st;
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    char self[4096];
    ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(len, 0);
    self[len] = '\0';

    struct Case {
        const char *name;
        std::string program;  // what the daemon expects its peer to run
        bool handed;
    } cases[] = {
        {"the expected program", self, true},
        {"another program", "/bin/sh", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pid_t child = fork();
        if (child == 0) {
            int conn = -1;
            pid_t daemon = 0;
            std::string text, err;
            int joined = handover_channel_join(folder, &conn, &daemon, &text, &err);
            if (!c.handed)
                _exit(joined == -1 ? 0 : 10 + joined);
            if (joined != 1 || daemon != getppid() || text != "seconds 3\n3 svc\n")
                _exit(20 + joined);
            // As the new daemon's start-up does before it forks.
            keep_takeable_handed_over_sockets(port, port);
            int u = take_handed_over_socket(AF_INET, SOCK_DGRAM, port, false);
            int t = take_handed_over_socket(AF_INET, SOCK_STREAM, port, false);
            if (socket_inode(u) != udp || socket_inode(t) != tcp || !(fcntl(u, F_GETFD) & FD_CLOEXEC))
                _exit(30);
            // The fixed source port goes with them and is kept: no moment
            // of the restart leaves it free.
            if (socket_inode(take_handed_over_socket(AF_INET, SOCK_DGRAM, source, false)) != src)
                _exit(31);
            _exit(0);
        }
        pollfd p{listener, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 10000), 1);
        pid_t peer = 0;
        int conn = handover_channel_accept(listener, c.program, &peer, &why);
        if (c.handed) {
            ASSERT_GE(conn, 0) << why;
            EXPECT_EQ(peer, child);
            EXPECT_EQ(handover_channel_send(conn, "seconds 3\n3 svc\n"), 0);
        } else {
            EXPECT_EQ(conn, -1);
            EXPECT_NE(why.find("does not run /bin/sh"), std::string::npos) << why;
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (conn >= 0)
            close(conn);
    }

    // Joined only where no other user could have put the name.
    int conn = -1;
    pid_t daemon = 0;
    std::string text;
    chmod(folder.c_str(), 0755);
    EXPECT_EQ(handover_channel_join(folder, &conn, &daemon, &text, &why), -1);
    EXPECT_NE(why.find("closed to others"), std::string::npos) << why;
    chmod(folder.c_str(), 0700);
    // Once the restart is over, the name is gone: an ordinary start.
    handover_channel_close(listener, folder);
    EXPECT_EQ(handover_channel_join(folder, &conn, &daemon, &text, &why), 0);
    rmdir(folder.c_str());
    rmdir((std::string(base) + "/run").c_str());
    rmdir(base);
}

// The image a restart runs takes over the sockets it was handed: the very
// sockets, so the port was never free.  A descriptor on the port that is
// not such a socket is closed, and a fresh socket made.
TEST_F(DaemonSockets, TheNewImageTakesOverOnlyTheDaemonsOwnKindOfSocket)
{
    if (getuid() != 0)
        GTEST_SKIP() << "the daemon's sockets are root's";
    config.network_protocols = AF_INET;
    socket_setup_all();
    ASSERT_EQ(netsock4_info.current_state, sock_up);
    ASSERT_EQ(reqsock4_info.current_state, sock_up);
    unsigned long udp = socket_inode(netsock4), tcp = socket_inode(reqsock4);
    // As after the exec: descriptors open, records new.
    netsock4 = reqsock4 = -1;
    init_sockets();
    netsock4_info.port = netsock6_info.port = reqsock4_info.port = reqsock6_info.port = port;
    claim_handed_over_sockets(port, port);
    EXPECT_TRUE(handed_over_listener(port));
    EXPECT_FALSE(request_port_listening(port));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(socket_setup_at_start(0));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(socket_inode(netsock4), udp);
    EXPECT_EQ(socket_inode(reqsock4), tcp);
    EXPECT_EQ(netsock4_info.current_state, sock_up);
    EXPECT_EQ(reqsock4_info.current_state, sock_up);
    EXPECT_NE(log.find("taken over from the restart"), std::string::npos) << log;
    TearDown();
    SetUp();

    struct Stranger {
        const char *what;
        int type;
        const char *address;
        int option;
        bool listening;
    };
    const Stranger strangers[] = {
        {"UDP on one address", SOCK_DGRAM, "127.0.0.1", 0, false},
        {"UDP that lets others bind beside it", SOCK_DGRAM, "0.0.0.0", SO_REUSEADDR, false},
        {"UDP that shares its port", SOCK_DGRAM, "0.0.0.0", SO_REUSEPORT, false},
        {"TCP bound but not listening", SOCK_STREAM, "0.0.0.0", SO_REUSEADDR, false},
    };
    for (const Stranger &st : strangers) {
        config.network_protocols = AF_INET;
        int fd = bind_beside(AF_INET, st.type, st.address, port, st.option);
        ASSERT_GE(fd, 0) << st.what;
        claim_handed_over_sockets(port, port);
        testing::internal::CaptureStderr();
        bool started = socket_setup_at_start(0);
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(started) << st.what;
        EXPECT_FALSE(is_open(fd)) << st.what;
        socket_info &record = st.type == SOCK_DGRAM ? netsock4_info : reqsock4_info;
        int own = st.type == SOCK_DGRAM ? netsock4 : reqsock4;
        EXPECT_EQ(record.current_state, sock_up) << st.what;
        EXPECT_NE(socket_inode(own), 0ul) << st.what;
        TearDown();
        SetUp();
    }
}

// A restart onto a configuration of other families hands on sockets that
// no socket of the new daemon can take: they are let go before the daemon
// forks into the background, or the start-up's first process (which waits
// for the daemon to report) would hold the port against it.
TEST_F(DaemonSockets, HandedOverSocketsNoRecordCanTakeAreLetGoBeforeTheDaemonForks)
{
    if (getuid() != 0 || !have_ipv6())
        GTEST_SKIP() << "the daemon's sockets are root's, over both families";
    socket_setup_all();
    ASSERT_EQ(netsock6_info.current_state, sock_up);
    ASSERT_EQ(netsock4_info.current_state, sock_up);
    const int udp6 = netsock6, tcp6 = reqsock6, udp4 = netsock4, tcp4 = reqsock4;
    netsock4 = netsock6 = reqsock4 = reqsock6 = -1;
    claim_handed_over_sockets(port, port);
    config.network_protocols = AF_INET;  // the file now restricts the cluster to IPv4
    keep_takeable_handed_over_sockets(port, port);
    EXPECT_FALSE(is_open(udp6));
    EXPECT_FALSE(is_open(tcp6));
    EXPECT_TRUE(is_open(udp4));
    EXPECT_TRUE(is_open(tcp4));
    EXPECT_EQ(take_handed_over_socket(AF_INET, SOCK_DGRAM, port, false), udp4);
    EXPECT_EQ(take_handed_over_socket(AF_INET, SOCK_STREAM, port, false), tcp4);
    close(udp4);
    close(tcp4);
}

// The request port held by a program that is no daemon of this system
// shows no running daemon: the start goes on and names it when it binds.
TEST_F(DaemonSockets, AListenerOfAnotherProgramIsNoRunningDaemon)
{
    int other = bind_beside(AF_INET, SOCK_STREAM, "0.0.0.0", port, SO_REUSEADDR);
    ASSERT_GE(other, 0);
    ASSERT_EQ(listen(other, 1), 0);
    EXPECT_FALSE(request_port_listening(port));
    config.network_protocols = AF_INET;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(socket_setup_at_start(20));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("CRIT: TCP4 port " + std::to_string(port) + " is held by pid " + std::to_string(getpid()) +
                       " (qzm2_daemon_test"),
              std::string::npos)
        << log;
    close(other);
}

TEST(DaemonPortHolders, LinesOfProcNet)
{
    struct Row {
        const char *line;
        int family;
        bool parsed, wildcard;
        int port, state;
        unsigned uid;
        unsigned long inode;
    };
    const Row rows[] = {
        {"  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
         "pointer drops",
         AF_INET, false, false, 0, 0, 0, 0},
        {"  123: 00000000:04AB 00000000:0000 07 00000000:00000000 00:00000000 00000000 65534        0 91234 2 "
         "0000000000000000 0",
         AF_INET, true, true, 1195, 7, 65534, 91234},
        {"    7: 0200C30A:04AB 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 777 2 "
         "0000000000000000 0",
         AF_INET, true, false, 1195, 7, 0, 777},
        {"    1: 00000000000000000000000000000000:04AB 00000000000000000000000000000000:0000 0A 00000000:00000000 "
         "00:00000000 00000000     0        0 4242 1 0000000000000000 100 0 0 10 0",
         AF_INET6, true, true, 1195, 10, 0, 4242},
        {"    1: 0000000000000000FFFF00000100007F:04AB 00000000000000000000000000000000:0000 07 00000000:00000000 "
         "00:00000000 00000000  1000        0 99 2 0000000000000000 0",
         AF_INET6, true, false, 1195, 7, 1000, 99},
        {"    1: 0100007F:04AB 00000000:0000 07 00000000:00000000 00:00000000 00000000 0 0 5 2 0 0", AF_INET6, false,
         false, 0, 0, 0, 0},  // an IPv4 address in the IPv6 file
        {"garbage", AF_INET, false, false, 0, 0, 0, 0},
    };
    for (const Row &r : rows) {
        net_socket_entry e;
        bool parsed = parse_proc_net_line(r.line, r.family, &e);
        EXPECT_EQ(parsed, r.parsed) << r.line;
        if (!parsed || !r.parsed)
            continue;
        EXPECT_EQ(e.family, r.family) << r.line;
        EXPECT_EQ(e.wildcard, r.wildcard) << r.line;
        EXPECT_EQ(e.port, r.port) << r.line;
        EXPECT_EQ(e.state, r.state) << r.line;
        EXPECT_EQ(e.uid, r.uid) << r.line;
        EXPECT_EQ(e.inode, r.inode) << r.line;
    }
}

TEST(DaemonPortHolders, TheHolderOfAPortIsNamedUnlessItIsExcepted)
{
    int port = free_port();
    int udp = bind_beside(AF_INET, SOCK_DGRAM, "127.0.0.1", port);
    int tcp = bind_beside(AF_INET6, SOCK_STREAM, "::", port, SO_REUSEADDR);
    ASSERT_GE(udp, 0);
    ASSERT_GE(tcp, 0);
    ASSERT_EQ(listen(tcp, 1), 0);
    std::vector<port_holder> held = port_holders(SOCK_DGRAM, port, {});
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].pid, getpid());
    EXPECT_EQ(held[0].program, "qzm2_daemon_test");
    EXPECT_EQ(held[0].inode, socket_inode(udp));
    EXPECT_FALSE(held[0].ours);
    EXPECT_EQ(port_holder_text(held),
              "pid " + std::to_string(getpid()) + " (qzm2_daemon_test, uid " + std::to_string(getuid()) + ")");
    EXPECT_TRUE(port_holders(SOCK_DGRAM, port, {socket_inode(udp)}).empty());
    EXPECT_EQ(port_holders(SOCK_STREAM, port, {}).size(), 1u);
    // A connection to a port does not hold it.
    int client = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<uint16_t>(port));
    to.sin6_addr = in6addr_loopback;
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&to), sizeof to), 0);
    int accepted = accept(tcp, nullptr, nullptr);
    EXPECT_EQ(port_holders(SOCK_STREAM, port, {}).size(), 1u);
    close(accepted);
    close(client);
    close(tcp);
    close(udp);
    EXPECT_TRUE(port_holders(SOCK_DGRAM, port, {}).empty());
}

TEST_F(DaemonSockets, DiscoveryDatagramGetsClusterRecord)
{
    socket_setup_all();
    ASSERT_GE(netsock4, 0);
    // The sender is named in the log line even below the level that names
    // the sender of every datagram.
    int level = Debugbool;
    Debugbool = 4;
    testing::internal::CaptureStderr();
    std::string reply = exchange(std::string("\0\0\0\0\xCD\xCD", 6));
    std::string log = testing::internal::GetCapturedStderr();
    Debugbool = level;
    EXPECT_EQ(reply.rfind("C unitcluster ", 0), 0u) << reply;
    EXPECT_NE(log.find("Received IPv4 cluster discovery packet from socket " + std::to_string(netsock4) +
                       " 127.0.0.1:"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Net read"), std::string::npos) << log;
    // Five bytes of 0xCD are no discovery request; nothing answers them.
    EXPECT_EQ(exchange(std::string(5, '\xCD')), "");
    // Nor a heartbeat-sized datagram of another content.
    EXPECT_EQ(exchange(std::string(40, '\x01')), "");
}

TEST(DaemonDiscoveryLimit, OneReplyASecondPerSenderFromABoundedTable)
{
    auto v4 = [](const char *text) {
        sockaddr_storage a{};
        auto *in = reinterpret_cast<sockaddr_in *>(&a);
        in->sin_family = AF_INET;
        in->sin_port = htons(40000);
        inet_pton(AF_INET, text, &in->sin_addr);
        return a;
    };
    sockaddr_storage v6{};
    reinterpret_cast<sockaddr_in6 *>(&v6)->sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fd00::7", &reinterpret_cast<sockaddr_in6 *>(&v6)->sin6_addr);
    struct Row {
        sockaddr_storage from;
        long second;
        bool answered;
    };
    const Row rows[] = {
        {v4("10.0.0.1"), 1000, true},
        {v4("10.0.0.1"), 1000, false},  // again within the second
        {v4("10.0.0.2"), 1000, true},   // another sender
        {v6, 1000, true},
        {v6, 1000, false},
        {v4("10.0.0.1"), 1001, true},   // the next second
    };
    testing::internal::CaptureStderr();
    for (const Row &r : rows)
        EXPECT_EQ(discovery_reply_allowed(reinterpret_cast<const sockaddr *>(&r.from), "s", r.second), r.answered)
            << r.second;
    // A forger cycling through addresses gets at most 64 replies a second.
    int answered = 0;
    for (int i = 0; i < 1000; ++i) {
        std::string address = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        sockaddr_storage from = v4(address.c_str());
        answered += discovery_reply_allowed(reinterpret_cast<const sockaddr *>(&from), "s", 2000);
    }
    EXPECT_EQ(answered, 64);
    // The table does not keep a sender out once its second has passed.
    sockaddr_storage again = v4("10.0.0.1");
    EXPECT_TRUE(discovery_reply_allowed(reinterpret_cast<const sockaddr *>(&again), "s", 2001));
    std::string log = testing::internal::GetCapturedStderr();
    // Refusals are logged once a minute, not once each: at 1000, then at 2000.
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("Cluster discovery reply to s refused", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 2u) << log;
}

TEST(DaemonSocketNames, StateAndAddressTypeTexts)
{
    EXPECT_STREQ(sock_state_name(sock_down), "down");
    EXPECT_STREQ(sock_state_name(sock_binding), "binding");
    EXPECT_STREQ(sock_state_name(sock_up), "up");
    EXPECT_STREQ(sock_state_name(7), "unknown");
    EXPECT_STREQ(address_type_name(0), "unknown");
    EXPECT_STREQ(address_type_name(4), "inet");
    EXPECT_STREQ(address_type_name(6), "inet6");
    EXPECT_STREQ(address_type_name(5), "[unknown]");
}

// The end of a hand-over: the old daemon ends only on the new one's
// "taking", and the new one, once it said so, leaves only on the old one's
// "keeping". Whatever stalls either side (a stopped process), exactly one of
// them keeps the node's services.
class HandoverEnd : public ::testing::Test {
protected:
    int sv[2] = {-1, -1};
    void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0); }
    void TearDown() override
    {
        for (int fd : sv)
            if (fd >= 0)
                close(fd);
    }
    void say(int fd, const char *word) { ASSERT_EQ(send(fd, word, strlen(word), MSG_NOSIGNAL), (ssize_t)strlen(word)); }
    // The words waiting on `fd`, up to a hang-up or a quiet of `quiet_ms`.
    std::vector<std::string> words(int fd, int quiet_ms = 200)
    {
        std::vector<std::string> out;
        pollfd p{fd, POLLIN, 0};
        char buf[64];
        ssize_t n;
        while (poll(&p, 1, quiet_ms) == 1 && (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            out.emplace_back(buf, static_cast<size_t>(n));
        return out;
    }
};

TEST_F(HandoverEnd, TheOldDaemonEndsOnlyOnTaking)
{
    enum new_t { answers, hung_up, silent };
    struct Case {
        const char *name;
        new_t peer;
        const char *answer;
        int wait_ms;
        bool ends;
        bool (*withdrawn)() = nullptr;
    } cases[] = {
        {"it answers taking", answers, "taking", 2000, true},
        // Stopped while it waited, it wakes with its time gone: the answer
        // that came meanwhile is the new daemon's commitment.
        {"it answered taking, the wait is over", answers, "taking", 0, true},
        {"it says something else", answers, "holding", 2000, false},
        {"it hung up (its time-out came first)", hung_up, nullptr, 2000, false},
        {"it does not answer", silent, nullptr, 100, false},
        // A sysdown asked of the old daemon meanwhile: it stays to carry
        // it out, and the new one, told so, leaves.
        {"it answers taking, but a sysdown came", answers, "taking", 2000, false, [] { return true; }},
        {"it answers taking, nothing came", answers, "taking", 2000, true, [] { return false; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        if (c.peer == answers)
            say(sv[1], c.answer);
        if (c.peer == hung_up) {
            close(sv[1]);
            sv[1] = -1;
        }
        EXPECT_EQ(handover_end_agreed(sv[0], c.wait_ms, c.withdrawn), c.ends);
        if (c.peer != hung_up) {
            // Where it keeps its services it says so, and a "taking" on its
            // way is taken back.
            std::vector<std::string> expected{"ending"};
            if (!c.ends)
                expected.push_back("keeping");
            EXPECT_EQ(words(sv[1]), expected);
        }
    }
}

TEST_F(HandoverEnd, TheNewDaemonLeavesOnlyWhenTheOldOneKeeps)
{
    struct Case {
        const char *name;
        std::vector<const char *> said;   // by the old daemon, then it hangs up
        bool answered;                    // the new daemon said "taking"
        handover_end end;
    } cases[] = {
        {"the old one ends", {"ending"}, true, handover_end::taking},
        {"its keeping crossed the answer", {"ending", "keeping"}, true, handover_end::kept},
        {"it gave the restart up", {}, false, handover_end::hung_up},
        {"it said something else", {"refused"}, false, handover_end::hung_up},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        handover_end end = handover_end::timed_out;
        int conn = sv[1];
        sv[1] = -1;
        std::thread successor([&] { end = handover_await_end(conn, 10000); });
        for (const char *w : c.said)
            say(sv[0], w);
        std::vector<std::string> answer;
        if (c.answered) {
            // The new daemon answers and then waits without bound: only the
            // old one's hang-up lets it go on.
            pollfd p{sv[0], POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 10000), 1);
            char buf[64];
            ssize_t n = recv(sv[0], buf, sizeof buf, 0);
            answer.emplace_back(buf, static_cast<size_t>(std::max<ssize_t>(n, 0)));
        }
        close(sv[0]);
        sv[0] = -1;
        successor.join();
        EXPECT_EQ(end, c.end);
        EXPECT_EQ(answer, c.answered ? std::vector<std::string>{"taking"} : std::vector<std::string>{});
    }
}

// The fault itself: the old daemon decided to end and was stopped until the
// new one's time-out passed. The new one has closed the channel by the time
// it decides to leave, so the old one, woken, keeps its services; had it not
// stalled, both agree on the end.
TEST_F(HandoverEnd, AStallOfTheOldDaemonLeavesExactlyOneOfThem)
{
    for (bool stalled : {false, true}) {
        SCOPED_TRACE(stalled ? "the old daemon stalled past the time-out" : "no stall");
        TearDown();
        SetUp();
        handover_end end = handover_end::taking;
        int conn = sv[1];
        sv[1] = -1;
        std::thread successor([&] { end = handover_await_end(conn, stalled ? 50 : 10000); });
        if (stalled)
            successor.join();
        bool ends = handover_end_agreed(sv[0], 5000);
        if (ends) {
            close(sv[0]);
            sv[0] = -1;
        }
        if (!stalled)
            successor.join();
        EXPECT_EQ(ends, !stalled);
        EXPECT_EQ(end, stalled ? handover_end::timed_out : handover_end::taking);
    }
}

} // namespace
