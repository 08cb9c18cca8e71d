// Request child. This is the seam for the request protocol: it sends the
// salt greeting and takes in the request within the 15-second limit, but
// answers no request letter yet; the protocol work replaces the body after
// the receive with the dispatch.
#include "request.h"

#include <cstdio>
#include <unistd.h>

#include "sockets.h"

namespace {
constexpr size_t request_buffer_size = 65000;
constexpr int request_receive_timeout = 15;
}

void handle_req(int sock, int /*pipe_fd*/, unsigned long salt, const struct sockaddr_storage * /*peer*/)
{
    char greeting[16];
    int n = snprintf(greeting, sizeof greeting, "%08lx\n", salt & 0xFFFFFFFFul);
    if (write(sock, greeting, static_cast<size_t>(n)) != n) {
        close(sock);
        return;
    }
    static char buffer[request_buffer_size];
    recv_ip_msg(sock, buffer, request_buffer_size - 3, request_receive_timeout);
    close(sock);
}
