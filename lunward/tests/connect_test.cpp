// The timed connect as root: it goes out from a privileged port, and when
// none is free (closed connections hold theirs for a minute, so a busy node
// runs out) it fails the node with that errno instead of connecting from an
// unprivileged port the server would refuse.  Each test runs in a network
// namespace of its own, with a stand-in rpcbind on 127.0.0.1:111 that
// points at a plain listener, so the privileged range can be used up
// without touching anyone else's connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lunward/lib/connections.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/lib/flog.h"
#include "lunward/rpc/connect.h"

namespace {

bool read_all(int fd, void *buffer, size_t count)
{
    auto *p = static_cast<char *>(buffer);
    while (count > 0) {
        ssize_t n = read(fd, p, count);
        if (n <= 0)
            return false;
        p += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

int listener(const char *address, uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address, &a.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 16) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t port_of(int fd, bool peer)
{
    struct sockaddr_in a = {};
    socklen_t length = sizeof a;
    if (peer)
        getpeername(fd, reinterpret_cast<sockaddr *>(&a), &length);
    else
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length);
    return ntohs(a.sin_port);
}

class ReservedPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "the privileged source port is root's";
        if (unshare(CLONE_NEWNET) != 0)
            GTEST_SKIP() << "no network namespace: " << strerror(errno);
        int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct ifreq lo = {};
        strcpy(lo.ifr_name, "lo");
        ASSERT_EQ(ioctl(s, SIOCGIFFLAGS, &lo), 0);
        lo.ifr_flags |= IFF_UP;
        ASSERT_EQ(ioctl(s, SIOCSIFFLAGS, &lo), 0);
        close(s);
        // Room for a socket on every privileged port.
        struct rlimit files;
        getrlimit(RLIMIT_NOFILE, &files);
        if (files.rlim_cur < 4096) {
            files.rlim_cur = files.rlim_max = std::max<rlim_t>(files.rlim_max, 4096);
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
        }

        program = listener("127.0.0.1", 0);
        ASSERT_GE(program, 0);
        rpcbind = listener("127.0.0.1", 111);
        ASSERT_GE(rpcbind, 0);
        answering = std::thread([this] { answer_port_queries(port_of(program, false)); });

        char pattern[] = "/tmp/lunward_connect_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        ASSERT_EQ(mkdir((root + "/tmp").c_str(), 0755), 0);
        lunward_set_path_root(root.c_str());
        lunward_log_open(FLOG_STDERR, "/dev/null", nullptr);
    }
    void TearDown() override
    {
        for (int fd : taken)
            close(fd);
        if (answering.joinable()) {
            stop = true;
            answering.join();
        }
        if (rpcbind >= 0)
            close(rpcbind);
        if (program >= 0)
            close(program);
        if (!root.empty()) {
            lunward_set_path_root(nullptr);
            ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
        }
    }

    // rpcbind's GETPORT, one call per connection as the connect makes it:
    // every program is at `port`.
    void answer_port_queries(uint16_t port)
    {
        while (!stop) {
            struct pollfd p = {rpcbind, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int fd = accept4(rpcbind, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            uint32_t mark = 0;
            std::vector<char> call;
            if (read_all(fd, &mark, 4)) {
                call.resize(ntohl(mark) & 0x7fffffff);
                if (call.size() >= 4 && read_all(fd, call.data(), call.size())) {
                    uint32_t reply[8];
                    reply[0] = htonl(0x80000000u | 28);
                    memcpy(&reply[1], call.data(), 4);   // xid
                    reply[2] = htonl(1);                  // a reply
                    reply[3] = htonl(0);                  // accepted
                    reply[4] = htonl(0);                  // no verifier
                    reply[5] = htonl(0);
                    reply[6] = htonl(0);                  // success
                    reply[7] = htonl(port);
                    (void)!write(fd, reply, sizeof reply);
                }
            }
            close(fd);
        }
    }

    // Holds every privileged port on every address but `spare`.
    void take_privileged_ports(uint16_t spare = 0)
    {
        for (uint16_t port = 1; port < 1024; port++) {
            if (port == spare)
                continue;
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
                EXPECT_EQ(port, 111) << strerror(errno);   // the stand-in rpcbind's
                close(fd);
                continue;
            }
            taken.push_back(fd);
        }
    }

    CLIENT *create()
    {
        struct timeval budget = {10, 0};
        return lunward_clnt_create_timed("127.0.0.1", RPCVIEWS_PROG, RPCVIEWS_VERS, "tcp", &budget);
    }

    // The source port of the connection the program's listener got; -1
    // when none came.
    int accepted_from(int wait_ms)
    {
        struct pollfd p = {program, POLLIN, 0};
        if (poll(&p, 1, wait_ms) <= 0)
            return -1;
        int fd = accept4(program, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            return -1;
        int port = port_of(fd, true);
        close(fd);
        return port;
    }

    int program = -1, rpcbind = -1;
    std::atomic<bool> stop{false};
    std::thread answering;
    std::vector<int> taken;
    std::string root;
};

TEST_F(ReservedPort, ConnectsFromAPrivilegedPort)
{
    CLIENT *client = create();
    ASSERT_NE(client, nullptr) << clnt_spcreateerror("create");
    int from = accepted_from(20000);
    clnt_destroy(client);
    EXPECT_GT(from, 0);
    EXPECT_LT(from, 1024);
}

TEST_F(ReservedPort, NoneFreeFailsTheNodeWithItsOwnErrnoAndNeverConnectsUnprivileged)
{
    take_privileged_ports();
    testing::internal::CaptureStderr();
    CLIENT *client = create();
    std::string said = testing::internal::GetCapturedStderr();
    ASSERT_EQ(client, nullptr);
    EXPECT_EQ(rpc_createerr.cf_stat, RPC_SYSTEMERROR);
    EXPECT_EQ(rpc_createerr.cf_error.re_errno, EADDRINUSE);
    EXPECT_NE(said.find("127.0.0.1: no privileged local port free to connect from - " +
                        std::string(strerror(EADDRINUSE))),
              std::string::npos)
        << said;

    // The pass over the nodes keeps that errno as the node's code (not the
    // time-out of a node that did not answer) and leaves no marker that
    // would shorten the node's next tries.
    char node[] = "127.0.0.1";
    char *nodes[] = {node};
    struct timeval timeout = {10, 0}, reduced = {300, 5000};
    testing::internal::CaptureStderr();
    rpc_connections_t *list = lunward_rpc_connect_all_nodes(timeout, reduced, 0, nodes, 1, 0);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->clnt_handle, nullptr);
    EXPECT_EQ(list->call_errno, EADDRINUSE);
    ASSERT_NE(list->RPC_connection_error, nullptr);
    EXPECT_NE(std::string(list->RPC_connection_error).find(strerror(EADDRINUSE)), std::string::npos)
        << list->RPC_connection_error;
    lunward_rpc_connection_shutdown_all(list);
    struct stat st;
    EXPECT_NE(lstat((root + "/tmp/lunward.rpc_timeout-127.0.0.1").c_str(), &st), 0);

    // Nothing reached the program from an unprivileged port.
    EXPECT_EQ(accepted_from(200), -1);
}

}  // namespace
