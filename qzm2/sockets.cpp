// Request and heartbeat sockets. A socket that cannot be made stays down and
// is retried each cycle; one that cannot be bound keeps its descriptor and
// is rebound each cycle.  At start-up a port that another process holds
// refuses the start instead: while it holds the port the daemon would hear
// none of its peers.
#include "sockets.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>
#include <utility>

#include <string>
#include <vector>

#include "config.h"
#include "daemon_log.h"
#include "daemon_seams.h"
#include "info_records.h"
#include "port_holders.h"
#include "qzmlib/hexdump.h"
#include "qzmlib/ports.h"
#include "socket_handover.h"

int netsock4 = -1, netsock6 = -1, reqsock4 = -1, reqsock6 = -1, srcsock4 = -1;
socket_info netsock4_info, netsock6_info, reqsock4_info, reqsock6_info, srcsock4_info;

namespace {
constexpr size_t max_datagram = 1832;
constexpr size_t sender_text_size = 57;

// Reports a state at most once per interval, or at once when it changes.
struct log_limiter {
    bool used = false;
    int last_state = 0;
    long last_report_cycle = 0;
    bool due(int state, long interval_seconds)
    {
        long poll = config.poll_time > 0 ? config.poll_time : 1;
        long cycles = (interval_seconds + poll - 1) / poll;
        bool report = !used || state != last_state || config.sequence_num - last_report_cycle > cycles;
        if (report) {
            used = true;
            last_state = state;
            last_report_cycle = config.sequence_num;
        }
        return report;
    }
};
log_limiter limiters[5];  // TCP6, UDP6, TCP4, UDP4, the source port's UDP4

void refresh_time_now() { time_now = time(nullptr); }
} // namespace

void clear_socket_info(socket_info *info, int type, int family)
{
    info->wanted_state = sock_down;
    info->current_state = sock_down;
    info->last_request_time = 0;
    info->type = type;
    info->port = 0;
    info->address_family = family;
    info->bind_error = 0;
}

const char *sock_state_name(int state)
{
    switch (state) {
    case sock_down: return "down";
    case sock_binding: return "binding";
    case sock_up: return "up";
    default: return "unknown";
    }
}

const char *address_type_name(int type)
{
    switch (type) {
    case 0: return "unknown";
    case 4: return "inet";
    case 6: return "inet6";
    default: return "[unknown]";
    }
}

// Both families on one port: the IPv6 socket must not claim the IPv4 port
// too, or the IPv4 bind would fail. Alone it stays dual-stack.
static bool ipv4_sockets_wanted() { return config.network_protocols != AF_INET6; }

// The port of the fifth socket: NETBEAT_SOURCE_PORT above 0 (the other
// settings send from the heartbeat socket or from a socket per datagram),
// for IPv4, the only family that sends from it; 0 for none.
static int fixed_source_port()
{
    long p = config.netbeat_source_port;
    return p > 0 && ipv4_sockets_wanted() ? static_cast<int>(p) : 0;
}

// The kind text of a record ("TCP6", "UDP6", "TCP4", "UDP4"; empty for
// any other combination) and its log limiter (null then).
static const char *socket_kind(const socket_info *info, log_limiter **limiter)
{
    const char *kind = "";
    *limiter = nullptr;
    if (info == &srcsock4_info)
        kind = "UDP4", *limiter = &limiters[4];
    else if (info->address_family == AF_INET6 && info->type == SOCK_STREAM)
        kind = "TCP6", *limiter = &limiters[0];
    else if (info->address_family == AF_INET6 && info->type == SOCK_DGRAM)
        kind = "UDP6", *limiter = &limiters[1];
    else if (info->address_family == AF_INET && info->type == SOCK_STREAM)
        kind = "TCP4", *limiter = &limiters[2];
    else if (info->address_family == AF_INET && info->type == SOCK_DGRAM)
        kind = "UDP4", *limiter = &limiters[3];
    return kind;
}

socket_state socket_setup(int *fd, socket_info *info, socket_state wanted)
{
    log_limiter *limiter;
    const char *kind = socket_kind(info, &limiter);

    socket_state old_state = info->current_state;
    if (info->current_state != wanted) {
        refresh_time_now();
        if (wanted == sock_down) {
            if (*fd >= 0)
                close(*fd);
            *fd = -1;
            info->current_state = sock_down;
        } else if (wanted == sock_up) {
            sockaddr_storage addr{};
            socklen_t addrlen;
            if (info->address_family == AF_INET6) {
                auto *a6 = reinterpret_cast<sockaddr_in6 *>(&addr);
                a6->sin6_family = AF_INET6;
                a6->sin6_addr = in6addr_any;
                a6->sin6_port = htons(static_cast<uint16_t>(info->port));
                addrlen = sizeof(sockaddr_in6);
            } else {
                auto *a4 = reinterpret_cast<sockaddr_in *>(&addr);
                a4->sin_family = AF_INET;
                a4->sin_addr.s_addr = htonl(INADDR_ANY);
                a4->sin_port = htons(static_cast<uint16_t>(info->port));
                addrlen = sizeof(sockaddr_in);
            }
            bool attempt = true;
            const bool v6only = info->address_family == AF_INET6 && ipv4_sockets_wanted();
            if (info->current_state == sock_down) {
                int handed = take_handed_over_socket(info->address_family, info->type, info->port, v6only);
                if (handed >= 0) {
                    debug(0, "Socket %d of %s port %d taken over from the restart", handed, kind, info->port);
                    *fd = handed;
                    info->current_state = sock_up;
                    info->bind_error = 0;
                    attempt = false;
                }
            }
            if (info->current_state == sock_down) {
                int s = socket(info->address_family, info->type, 0);
                if (s < 0) {
                    int err = errno;
                    if (!limiter || limiter->due(0, 86400))
                        sys_log(LOG_ALERT, "E0009: failed to create %s socket for port %d - %s\n", kind,
                                info->port, strerror(err));
                    attempt = false;
                } else {
                    int on = 1;
                    if (info->type == SOCK_DGRAM &&
                        setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0)
                        debug(0, "setsockopt(...SO_BROADCAST...): %s", strerror(errno));
                    // Not on the heartbeat sockets: with it another user may bind
                    // the port too, on this node's own address, and the more
                    // specific bind takes every datagram meant for the daemon.
                    // A listening TCP socket shuts any other bind of its port
                    // out, and needs it to bind again past old connections.
                    if (info->type == SOCK_STREAM &&
                        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
                        debug(0, "setsockopt(...SO_REUSEADDR...): %s", strerror(errno));
                    if (info->type == SOCK_STREAM) {
                        linger lg{0, 0};
                        if (setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) < 0)
                            debug(0, "setsockopt(...SO_LINGER...): %s", strerror(errno));
                    }
                    if (v6only && setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) < 0)
                        debug(0, "setsockopt(...IPV6_V6ONLY...): %s", strerror(errno));
                    int flags = fcntl(s, F_GETFD);
                    if (flags < 0)
                        debug(1, "Can't get %s port %d socket fd_flags: %s", kind, info->port, strerror(errno));
                    else if (fcntl(s, F_SETFD, flags | FD_CLOEXEC) < 0)
                        debug(1, "Can't set %s port %d socket fd_flags: %s", kind, info->port, strerror(errno));
                    *fd = s;
                    info->current_state = sock_binding;
                }
            }
            if (attempt && info->current_state == sock_binding) {
                int r = bind(*fd, reinterpret_cast<sockaddr *>(&addr), addrlen);
                if (r < 0) {
                    info->bind_error = errno;
                    debug(6, "bind %s: %d,%d %s", kind, r, errno, strerror(errno));
                } else {
                    info->bind_error = 0;
                    if (info->type == SOCK_STREAM && listen(*fd, 10) < 0)
                        debug(3, "listen() failed: %s", strerror(errno));
                    info->current_state = sock_up;
                }
            }
        }
    }

    if (info->current_state != old_state) {
        if (info->last_request_time == 0)
            info->last_request_time = time_now;
        long delay = static_cast<long>(time_now - info->last_request_time);
        if (delay)
            debug(0, "Delayed socket %d state change. %s port %d was %s, is %s, delay = %lds\n", *fd, kind,
                  info->port, sock_state_name(old_state), sock_state_name(info->current_state), delay);
        else
            debug(0, "Socket %d state change. %s port %d was %s, is %s\n", *fd, kind, info->port,
                  sock_state_name(old_state), sock_state_name(info->current_state));
    } else if (wanted != info->wanted_state) {
        debug(0, "Socket %d change request. %s port %d wanted %s, now want %s, is %s\n", *fd, kind, info->port,
              sock_state_name(info->wanted_state), sock_state_name(wanted), sock_state_name(info->current_state));
    }
    if (wanted != info->wanted_state) {
        info->wanted_state = wanted;
        if (time_now == 0)
            refresh_time_now();
        info->last_request_time = time_now;
    }
    return info->current_state;
}

void init_sockets()
{
    clear_socket_info(&netsock4_info, SOCK_DGRAM, AF_INET);
    clear_socket_info(&netsock6_info, SOCK_DGRAM, AF_INET6);
    clear_socket_info(&reqsock4_info, SOCK_STREAM, AF_INET);
    clear_socket_info(&reqsock6_info, SOCK_STREAM, AF_INET6);
    clear_socket_info(&srcsock4_info, SOCK_DGRAM, AF_INET);
    int tcp = get_qzm_tcp_port();
    int udp = get_qzm_udp_port();
    netsock4_info.port = netsock6_info.port = udp;
    reqsock4_info.port = reqsock6_info.port = tcp;
    srcsock4_info.port = fixed_source_port();
}

namespace {
struct wanted_socket {
    int *fd;
    socket_info *info;
};

constexpr int sockets_max = 5;
const wanted_socket every_socket[sockets_max] = {{&netsock4, &netsock4_info}, {&netsock6, &netsock6_info},
                                                 {&reqsock4, &reqsock4_info}, {&reqsock6, &reqsock6_info},
                                                 {&srcsock4, &srcsock4_info}};

// The sockets of the configured families, in the order they are brought up.
int wanted_sockets(wanted_socket out[sockets_max])
{
    int n = 0;
    if (config.network_protocols != AF_INET) {
        out[n++] = {&netsock6, &netsock6_info};
        out[n++] = {&reqsock6, &reqsock6_info};
    }
    if (config.network_protocols != AF_INET6) {
        out[n++] = {&netsock4, &netsock4_info};
        out[n++] = {&reqsock4, &reqsock4_info};
    }
    if (srcsock4_info.port > 0 && config.network_protocols != AF_INET6)
        out[n++] = {&srcsock4, &srcsock4_info};
    return n;
}

long monotonic_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec);
}
} // namespace

void socket_setup_all()
{
    wanted_socket wanted[sockets_max];
    int n = wanted_sockets(wanted);
    for (int i = 0; i < n; ++i)
        socket_setup(wanted[i].fd, wanted[i].info, sock_up);
}

void keep_takeable_handed_over_sockets(int udp, int tcp)
{
    std::vector<handed_over_kind> kinds;
    if (config.network_protocols != AF_INET) {
        bool v6only = ipv4_sockets_wanted();
        kinds.push_back({AF_INET6, SOCK_DGRAM, udp, v6only});
        kinds.push_back({AF_INET6, SOCK_STREAM, tcp, v6only});
    }
    if (config.network_protocols != AF_INET6) {
        kinds.push_back({AF_INET, SOCK_DGRAM, udp, false});
        kinds.push_back({AF_INET, SOCK_STREAM, tcp, false});
    }
    if (int source = fixed_source_port())
        kinds.push_back({AF_INET, SOCK_DGRAM, source, false});
    release_untakeable_handed_over_sockets(kinds);
}

bool socket_setup_at_start(int wait_seconds)
{
    socket_setup_all();
    // A socket handed on that none of the records took (another family
    // setting, a changed port) would hold this daemon's own port.
    release_handed_over_sockets();
    socket_setup_all();

    wanted_socket wanted[sockets_max];
    int n = wanted_sockets(wanted);
    bool told[sockets_max] = {};
    const long began = monotonic_seconds();
    for (;;) {
        std::vector<unsigned long> own;
        for (int i = 0; i < n; ++i)
            if (unsigned long inode = socket_inode(*wanted[i].fd))
                own.push_back(inode);
        bool waiting = false;
        for (int i = 0; i < n; ++i) {
            socket_info *info = wanted[i].info;
            if (info->current_state == sock_up || info->bind_error != EADDRINUSE)
                continue;
            log_limiter *limiter;
            const char *kind = socket_kind(info, &limiter);
            std::vector<port_holder> holders = port_holders(info->type, info->port, own);
            // A socket whose process is not (or no longer) seen is looked at
            // again: a holder on its way out closes it any moment.
            bool foreign = false;
            for (const port_holder &h : holders)
                foreign = foreign || (h.pid > 0 && !h.ours);
            // Held by nothing any more, or by the leftover of an earlier
            // daemon of this program: the next attempt will tell.  Said
            // once, also when the wait is over before a second look.
            if (!foreign && !holders.empty() && holders[0].pid > 0 && !told[i]) {
                debug(0, "%s port %d is still held by %s, left by an earlier %s; waiting up to %d s", kind,
                      info->port, port_holder_text(holders).c_str(), config.product.c_str(), wait_seconds);
                told[i] = true;
            }
            bool out_of_time = monotonic_seconds() - began >= wait_seconds;
            if (foreign || out_of_time) {
                std::string text = holders.empty() ? std::string("a socket this daemon cannot find") :
                                                     port_holder_text(holders);
                sys_log(LOG_CRIT, "%s port %d is held by %s; %s does not start without its port", kind, info->port,
                        text.c_str(), config.product.c_str());
                return false;
            }
            waiting = true;
        }
        if (!waiting)
            return true;
        usleep(200 * 1000);
        socket_setup_all();
    }
}

void close_sockets()
{
    for (const wanted_socket &s : every_socket) {
        if (*s.fd >= 0)
            close(*s.fd);
        *s.fd = -1;
    }
}

void reopen_closed_sockets()
{
    for (const wanted_socket &s : every_socket)
        if (*s.fd < 0)
            s.info->current_state = sock_down;
    socket_setup_all();
}

int sockets_up(int *fds, int max)
{
    int n = 0;
    // A socket that never came up holds no port.
    for (const wanted_socket &s : every_socket)
        if (*s.fd >= 0 && s.info->current_state == sock_up && n < max)
            fds[n++] = *s.fd;
    return n;
}

int source_port_socket(int *error)
{
    if (srcsock4 >= 0 && srcsock4_info.current_state == sock_up)
        return srcsock4;
    // Sent from an unbound socket the datagrams would leave from a port
    // the kernel picks, while the fixed one is free for anyone.
    *error = srcsock4_info.bind_error ? srcsock4_info.bind_error : EBADF;
    return -1;
}

bool request_port_listening(int port)
{
    if (handed_over_listener(port))
        return false;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_ANY);
    a4.sin_port = htons(static_cast<uint16_t>(port));
    bool held = bind(s, reinterpret_cast<sockaddr *>(&a4), sizeof a4) != 0 && errno == EADDRINUSE;
    close(s);
    if (!held)
        return false;
    // Another user's program on the port is no daemon: the start goes on,
    // to be refused by name when it binds its own sockets.
    std::vector<port_holder> holders = port_holders(SOCK_STREAM, port, {});
    for (const port_holder &h : holders)
        if (h.ours || h.pid == 0)
            return true;
    return holders.empty();
}

static void sender_text(const sockaddr_storage &from, char *out, size_t size)
{
    char addr[INET6_ADDRSTRLEN] = "?";
    if (from.ss_family == AF_INET6) {
        auto *a6 = reinterpret_cast<const sockaddr_in6 *>(&from);
        inet_ntop(AF_INET6, &a6->sin6_addr, addr, sizeof addr);
        snprintf(out, size, "[%s]:%d", addr, ntohs(a6->sin6_port));
    } else {
        auto *a4 = reinterpret_cast<const sockaddr_in *>(&from);
        inet_ntop(AF_INET, &a4->sin_addr, addr, sizeof addr);
        snprintf(out, size, "%s:%d", addr, ntohs(a4->sin_port));
    }
}

static void accept_udp(int sock, bool v6)
{
    int err = 0;
    socklen_t elen = sizeof err;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err) {
        debug(5, "Net heartbeat getsockopt error: %s", strerror(err));
        return;
    }
    unsigned char data[max_datagram];
    sockaddr_storage from{};
    socklen_t fromlen = sizeof from;
    ssize_t n = recvfrom(sock, data, sizeof data, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromlen);
    if (n < 0) {
        debug(4, "Net heartbeat/cluster discovery recvfrom error: %s", strerror(errno));
        return;
    }
    // The sender as text serves a log line or a discovery reply only: a
    // heartbeat, which every peer sends each poll, goes on without it.
    char sender[sender_text_size] = "";
    if (Debugbool >= 7) {
        sender_text(from, sender, sizeof sender);
        debug(7, v6 ? "Net6 read %d bytes + %ld address bytes from %s\n"
                    : "Net read %d bytes + %ld address bytes from %s\n",
              (int)n, (long)fromlen, sender);
    }
    if (Debugbool > 8)
        kvi_dump_hex(stderr, data, static_cast<size_t>(n), 0);
    if (!v6 && n > 0 && data[0] == 0x82) {
        relay_ping_reply(data, static_cast<size_t>(n), reinterpret_cast<sockaddr *>(&from), fromlen);
        return;
    }
    if (n > 5 && data[4] == 0xCD && data[5] == 0xCD) {
        if (sender[0] == '\0')
            sender_text(from, sender, sizeof sender);
        reply_to_cluster_discovery(v6 ? 6 : 4, sender, sock, reinterpret_cast<sockaddr *>(&from), fromlen);
        return;
    }
    net_heartbeat_intake(data, static_cast<size_t>(n), reinterpret_cast<sockaddr *>(&from), fromlen,
                         v6 ? AF_INET6 : AF_INET);
}

void accept_ipv4_udp(int sock) { accept_udp(sock, false); }
void accept_ipv6_udp(int sock) { accept_udp(sock, true); }

// A discovery reply (up to 8 KB of records for a 6-byte datagram) goes to
// whatever address the datagram claims to come from. Answering each sender
// address at most once a second, and at most discovery_senders addresses in
// any one second, keeps a forged source from turning the node into a
// reflector; a real client asks once and waits for its answer.
namespace {
constexpr int discovery_senders = 64;
struct discovery_sender {
    bool used = false;
    int family = 0;
    unsigned char address[16] = {};
    long second = 0;
};
discovery_sender discovery_table[discovery_senders];
unsigned long discovery_refused = 0;
long discovery_refusal_logged = 0;
bool discovery_refusal_ever_logged = false;
} // namespace

bool discovery_reply_allowed(const sockaddr *from, const char *sender, long now)
{
    discovery_sender key;
    key.family = from->sa_family;
    if (key.family == AF_INET6)
        memcpy(key.address, &reinterpret_cast<const sockaddr_in6 *>(from)->sin6_addr, 16);
    else
        memcpy(key.address, &reinterpret_cast<const sockaddr_in *>(from)->sin_addr, 4);
    discovery_sender *known = nullptr, *free_entry = nullptr;
    for (discovery_sender &entry : discovery_table) {
        if (entry.used && entry.family == key.family && memcmp(entry.address, key.address, 16) == 0) {
            known = &entry;
            break;
        }
        if (free_entry == nullptr && (!entry.used || entry.second != now))
            free_entry = &entry;
    }
    discovery_sender *target = known != nullptr ? (known->second != now ? known : nullptr) : free_entry;
    if (target != nullptr) {
        key.used = true;
        key.second = now;
        *target = key;
        return true;
    }
    ++discovery_refused;
    if (!discovery_refusal_ever_logged || now - discovery_refusal_logged >= 60) {
        debug(0, "Cluster discovery reply to %s refused: more than one a second per sender (%lu refused)", sender,
              discovery_refused);
        discovery_refusal_logged = now;
        discovery_refusal_ever_logged = true;
        discovery_refused = 0;
    }
    return false;
}

void reply_to_cluster_discovery(int ip_version, const char *sender, int sock, const sockaddr *to, socklen_t tolen)
{
    const char *fam = ip_version == 6 ? "IPv6" : "IPv4";
    debug(4, "Received %s cluster discovery packet from socket %d %s", fam, sock, sender);
    timespec clock{};
    clock_gettime(CLOCK_MONOTONIC, &clock);
    if (!discovery_reply_allowed(to, sender, static_cast<long>(clock.tv_sec)))
        return;
    char reply[8192];
    char *end = reply + sizeof reply;
    char *p = info_C(reply, end);
    p = info_N(p, end);
    size_t len = strnlen(reply, sizeof reply - 1);
    if (p == reply)
        len = 0;
    int err = 0;
    socklen_t elen = sizeof err;
    getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &elen);
    if (sendto(sock, reply, len, MSG_DONTWAIT, to, tolen) < 0) {
        int e = errno;
        debug(0, "%s Cluster discovery reply to socket %d %s sendto error %d: %s", fam, sock, sender, e, strerror(e));
        if (e == ECONNREFUSED)
            debug(0, "Error %d can occur if there is no route back to the sender the multicast.", e);
    } else {
        debug(4, "Sent %s cluster discovery reply to socket %d %s", fam, sock, sender);
    }
}

static volatile sig_atomic_t recv_signal = 0;
static void recv_alarm_handler(int sig)
{
    int saved = errno;
    recv_signal = sig;
    signal(SIGALRM, recv_alarm_handler);
    errno = saved;
}

ssize_t recv_ip_msg(int sock, char *buf, size_t size, int timeout)
{
    static sigset_t blocked;
    static bool made = false;
    if (!made) {
        sigemptyset(&blocked);
        for (int s : {SIGCHLD, SIGINT, SIGHUP, SIGQUIT})
            sigaddset(&blocked, s);
        made = true;
    }
    sigset_t old;
    sigprocmask(SIG_BLOCK, &blocked, &old);
    ssize_t r = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        recv_signal = 0;
        struct sigaction sa{};
        sa.sa_handler = recv_alarm_handler;  // no SA_RESTART: the alarm must end recv
        sigemptyset(&sa.sa_mask);
        sigaction(SIGALRM, &sa, nullptr);
        alarm(static_cast<unsigned>(timeout));
        r = recv(sock, buf, size - 1, 0);
        int err = errno;
        alarm(0);
        if (r >= 0) {
            buf[r] = '\0';
            break;
        }
        debug(3, "signal %ld in recv_ip_msg%s", (long)recv_signal,
              recv_signal == SIGALRM ? " (SIGALRM timeout)" : "");
        if (err == EAGAIN) {
            debug(1, "*** recv warning: retrying after EAGAIN");
            continue;
        }
        debug(1, "*** recv error: %s", strerror(err));
        break;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return r;
}
