// Bound sockets kept across the restart's exec and taken over by the new
// image (see socket_handover.h for why).
#include "socket_handover.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "port_holders.h"
#include "sockets.h"

namespace {
std::vector<int> claimed;

int socket_option(int fd, int level, int name)
{
    int value = -1;
    socklen_t len = sizeof value;
    return getsockopt(fd, level, name, &value, &len) == 0 ? value : -1;
}

// The port and whether the address is the wildcard one; -1 when the
// descriptor is no bound IPv4 or IPv6 socket.
int bound_port(int fd, int *family, bool *wildcard)
{
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return -1;
    *family = a.ss_family;
    if (a.ss_family == AF_INET) {
        auto *a4 = reinterpret_cast<sockaddr_in *>(&a);
        *wildcard = a4->sin_addr.s_addr == htonl(INADDR_ANY);
        return ntohs(a4->sin_port);
    }
    if (a.ss_family == AF_INET6) {
        auto *a6 = reinterpret_cast<sockaddr_in6 *>(&a);
        *wildcard = IN6_IS_ADDR_UNSPECIFIED(&a6->sin6_addr);
        return ntohs(a6->sin6_port);
    }
    return -1;
}

bool made_by_root(int fd, int type)
{
    unsigned long inode = socket_inode(fd);
    for (const net_socket_entry &e : proc_net_sockets(type))
        if (e.inode == inode)
            return e.uid == 0;
    return false;
}

bool set_close_on_exec(int fd, bool on)
{
    int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && fcntl(fd, F_SETFD, on ? flags | FD_CLOEXEC : flags & ~FD_CLOEXEC) == 0;
}
} // namespace

int execv_keeping_sockets(const char *path, char *const argv[])
{
    const struct {
        int fd;
        const socket_info *info;
    } sockets[] = {{netsock4, &netsock4_info}, {netsock6, &netsock6_info},
                   {reqsock4, &reqsock4_info}, {reqsock6, &reqsock6_info}};
    // A socket that never came up holds no port: the exec closes it.
    for (const auto &s : sockets)
        if (s.fd >= 0 && s.info->current_state == sock_up)
            set_close_on_exec(s.fd, false);
    execv(path, argv);
    int err = errno;
    for (const auto &s : sockets)
        if (s.fd >= 0)
            set_close_on_exec(s.fd, true);
    errno = err;
    return -1;
}

void claim_handed_over_sockets(int udp_port, int tcp_port)
{
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return;
    std::vector<int> fds;
    while (dirent *e = readdir(d)) {
        char *end;
        long fd = strtol(e->d_name, &end, 10);
        if (*end == '\0' && fd > STDERR_FILENO && fd != dirfd(d))
            fds.push_back(static_cast<int>(fd));
    }
    closedir(d);
    for (int fd : fds) {
        if (socket_inode(fd) == 0 || std::find(claimed.begin(), claimed.end(), fd) != claimed.end())
            continue;
        int type = socket_option(fd, SOL_SOCKET, SO_TYPE);
        int family = 0;
        bool wildcard = false;
        int port = bound_port(fd, &family, &wildcard);
        if (port <= 0 || !((type == SOCK_DGRAM && port == udp_port) || (type == SOCK_STREAM && port == tcp_port)))
            continue;
        // Whatever it turns out to be, it must not reach the programs the
        // daemon runs.
        set_close_on_exec(fd, true);
        claimed.push_back(fd);
    }
}

namespace {
bool takeable(int fd, int family, int type, int port, bool v6only)
{
    int bound_family = 0;
    bool wildcard = false;
    if (socket_option(fd, SOL_SOCKET, SO_TYPE) != type || bound_port(fd, &bound_family, &wildcard) != port ||
        bound_family != family || !wildcard)
        return false;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0)
        return false;
    if (type == SOCK_STREAM && socket_option(fd, SOL_SOCKET, SO_ACCEPTCONN) != 1)
        return false;
    // Another user could bind beside a socket that allows it.
    if ((type == SOCK_DGRAM && socket_option(fd, SOL_SOCKET, SO_REUSEADDR) != 0) ||
        socket_option(fd, SOL_SOCKET, SO_REUSEPORT) != 0)
        return false;
    if (family == AF_INET6 && socket_option(fd, IPPROTO_IPV6, IPV6_V6ONLY) != (v6only ? 1 : 0))
        return false;
    return made_by_root(fd, type);
}
} // namespace

int take_handed_over_socket(int family, int type, int port, bool v6only)
{
    for (auto it = claimed.begin(); it != claimed.end(); ++it) {
        int fd = *it;
        if (!takeable(fd, family, type, port, v6only))
            continue;
        claimed.erase(it);
        return fd;
    }
    return -1;
}

void release_untakeable_handed_over_sockets(const std::vector<handed_over_kind> &wanted)
{
    for (auto it = claimed.begin(); it != claimed.end();) {
        bool keep = false;
        for (const handed_over_kind &k : wanted)
            keep = keep || takeable(*it, k.family, k.type, k.port, k.v6only);
        if (keep) {
            ++it;
        } else {
            close(*it);
            it = claimed.erase(it);
        }
    }
}

void release_handed_over_sockets()
{
    for (int fd : claimed)
        close(fd);
    claimed.clear();
}

bool handed_over_listener(int port)
{
    for (int fd : claimed) {
        int family = 0;
        bool wildcard = false;
        if (socket_option(fd, SOL_SOCKET, SO_TYPE) == SOCK_STREAM && bound_port(fd, &family, &wildcard) == port &&
            socket_option(fd, SOL_SOCKET, SO_ACCEPTCONN) == 1)
            return true;
    }
    return false;
}
