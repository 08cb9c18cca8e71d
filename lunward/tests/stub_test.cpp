// The generated client stubs against a server that takes the call and never
// answers: once the call's time-out passes the stub gives null with the
// time-out readable on the handle, and the handle stays the caller's, so a
// later call on it goes out again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lunward/lib/families.h"

namespace {

// Bytes waiting on fd, read without blocking.
size_t drain(int fd)
{
    size_t total = 0;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
        total += static_cast<size_t>(n);
    return total;
}

TEST(Stub, SilentServerGivesNullAndKeepsTheHandle)
{
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length), 0);
    int sock = RPC_ANYSOCK;
    CLIENT *client = clnttcp_create(&address, RPCVIEWS_PROG, RPCVIEWS_VERS, &sock, 0, 0);
    ASSERT_NE(client, nullptr) << clnt_spcreateerror("create");
    int server_side = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(server_side, 0);
    // The call's own time-out is 25 s; the handle's setting stands in for it.
    struct timeval wait = {1, 0};
    ASSERT_TRUE(clnt_control(client, CLSET_TIMEOUT, reinterpret_cast<char *>(&wait)));

    lunward_rpc_outbound_data_t *request = lunward_malloc_lunward_rpc_outbound_data();
    for (int call = 0; call < 2; call++) {
        SCOPED_TRACE(call);
        EXPECT_EQ(lunward_noop_1(request, client), nullptr);
        struct rpc_err error;
        clnt_geterr(client, &error);
        EXPECT_EQ(error.re_status, RPC_TIMEDOUT);
        EXPECT_GT(drain(server_side), 0u);  // the call went out on the kept handle
    }
    lunward_free_lunward_rpc_outbound_data(request);
    clnt_destroy(client);
    close(server_side);
    close(listener);
}

}  // namespace
