// The four sockets on one port, and the dispatch of datagrams by content.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "config.h"
#include "daemon_log.h"
#include "sockets.h"

namespace {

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
        init_sockets();
        port = free_port();
        netsock4_info.port = netsock6_info.port = reqsock4_info.port = reqsock6_info.port = port;
        config.network_protocols = network_protocols_both;
        config.clustername = "unitcluster";
    }
    void TearDown() override
    {
        close_sockets();
        for (socket_info *i : {&netsock4_info, &netsock6_info, &reqsock4_info, &reqsock6_info})
            i->current_state = sock_down;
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

} // namespace
