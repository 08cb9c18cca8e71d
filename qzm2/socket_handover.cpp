// Bound sockets handed to the daemon a restart brings up, through the
// restart channel or (from a daemon of an earlier release) across an exec,
// and taken over by the new image (see socket_handover.h for why).
#include "socket_handover.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <cstddef>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "port_holders.h"
#include "qzmlib/process.h"
#include "sockets.h"

namespace {
// Descriptors received from the previous daemon that no one has adopted yet. Joining the channel
// and claiming inherited sockets add to it, taking one passes its ownership to the caller, and the
// release functions close the rest. A descriptor may be listed only once, or it would be closed
// twice.
std::vector<int> claimed;

// A failed query gives -1, which differs from both 0 and 1, so the on/off tests in takeable()
// treat an unreadable option as a mismatch.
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

// Finds the socket's inode in the kernel's table of sockets of that type and tests the uid
// recorded there. A socket missing from the table counts as not root's.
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

namespace {
constexpr char channel_name[] = "/channel";
// Room for the text a restart hands over (the instance lines) and the
// sockets (the four and the fixed source port's).
constexpr size_t channel_message_max = 64 * 1024;
constexpr int channel_fds_max = 8;

bool channel_address(const std::string &folder, sockaddr_un *a, socklen_t *len)
{
    std::string path = folder + channel_name;
    // The terminating NUL must fit too: with the 108-byte sun_path of Linux the path may have 107
    // characters, which leaves 99 for the folder before "/channel".
    if (path.size() >= sizeof a->sun_path)
        return false;
    *a = sockaddr_un{};
    a->sun_family = AF_UNIX;
    memcpy(a->sun_path, path.c_str(), path.size() + 1);
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

// The folder holds the channel only when no one but this user could have
// put a name in it.
bool private_folder(const std::string &folder, std::string *why)
{
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0) {
        *why = folder + ": " + strerror(errno);
        return false;
    }
    // lstat does not follow a link, so a symbolic link to a good folder fails the directory test.
    // Mode 0700 passes, while 0750 leaves 050 under the mask and is refused.
    if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        *why = folder + ": not a folder of uid " + std::to_string(geteuid()) + " closed to others";
        return false;
    }
    return true;
}

// Compares device and inode after following links, so the /proc exe link matches the program under
// whatever path it is given. If either stat fails, the files count as different.
bool same_file(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}
} // namespace

int handover_channel_listen(const std::string &folder, std::string *why)
{
    // The folder above it (the install root's run/) may be missing.
    size_t slash = folder.rfind('/');
    if (slash != std::string::npos && slash > 0)
        mkdir(folder.substr(0, slash).c_str(), 0755);
    // An existing folder is accepted here whatever its owner or mode, so the private_folder()
    // check below has to come before anything in it is unlinked or bound.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = "can't make " + folder + ": " + strerror(errno);
        return -1;
    }
    if (!private_folder(folder, why))
        return -1;
    sockaddr_un a;
    socklen_t len;
    if (!channel_address(folder, &a, &len)) {
        *why = folder + ": name too long for a socket";
        return -1;
    }
    // A name left by a daemon that was killed while it waited.
    unlink(a.sun_path);
    // SOCK_SEQPACKET keeps message boundaries, so the hand-over text and each later word arrive as
    // one message. Non-blocking mode lets handover_channel_accept() return at once when nobody has
    // connected.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd, 4) != 0) {
        *why = std::string("can't open the restart channel ") + a.sun_path + ": " + strerror(errno);
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

// A return of -1 with *why empty means no connection could be accepted, usually because none is
// waiting; -1 with text means a peer came and was turned away. On success the caller owns the
// connection.
int handover_channel_accept(int listener, const std::string &program, pid_t *peer, std::string *why)
{
    why->clear();
    int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (conn < 0)
        return -1;
    ucred cred{};
    socklen_t len = sizeof cred;
    // The kernel records these credentials when the peer connects, so the pid and uid do not rest
    // on anything the peer says.
    if (getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        *why = std::string("restart channel peer unknown: ") + strerror(errno);
    } else if (cred.uid != geteuid()) {
        *why = "restart channel peer pid " + std::to_string(cred.pid) + " runs as uid " +
               std::to_string(cred.uid) + ", not as this daemon";
    } else if (!same_file("/proc/" + std::to_string(cred.pid) + "/exe", program)) {
        *why = "restart channel peer pid " + std::to_string(cred.pid) + " (" +
               process_program_name(static_cast<int>(cred.pid)) + ") does not run " + program;
    }
    if (!why->empty()) {
        // Closing without sending is the refusal itself: the peer's recvmsg in
        // handover_channel_join() then returns 0.
        close(conn);
        return -1;
    }
    *peer = cred.pid;
    return conn;
}

// The kernel gives the receiver duplicates, so this daemon's own sockets stay open and usable. The
// text must not be empty, since the other side reads a zero-length message as a refusal, and one
// above channel_message_max is rejected there as truncated.
int handover_channel_send(int conn, const std::string &text)
{
    int fds[channel_fds_max];
    int n = sockets_up(fds, channel_fds_max);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof fds)] = {};
    iovec iov{const_cast<char *>(text.data()), text.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (n > 0) {
        msg.msg_control = control;
        // The space includes alignment padding, the length below does not. For five sockets on
        // 64-bit Linux that is CMSG_SPACE(20) = 40 against CMSG_LEN(20) = 36.
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * static_cast<size_t>(n));
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * static_cast<size_t>(n));
        memcpy(CMSG_DATA(c), fds, sizeof(int) * static_cast<size_t>(n));
    }
    // The accepted connection is non-blocking, so this waits up to 5 seconds for room to send.
    pollfd p{conn, POLLOUT, 0};
    if (poll(&p, 1, 5000) != 1)
        return errno = ETIMEDOUT, -1;
    // MSG_NOSIGNAL turns a peer that has gone into an error return instead of a SIGPIPE.
    return sendmsg(conn, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()) ? 0 : -1;
}

void handover_channel_close(int listener, const std::string &folder)
{
    if (listener >= 0)
        close(listener);
    sockaddr_un a;
    socklen_t len;
    if (channel_address(folder, &a, &len))
        unlink(a.sun_path);
}

// Returns 1 when joined, 0 when no daemon waits and an ordinary start can go on, and -1 with *why
// set when a channel exists but cannot be used. After 1 the caller owns *conn, and the sockets
// that came are in the claimed list.
int handover_channel_join(const std::string &folder, int *conn, pid_t *daemon, std::string *text,
                          std::string *why)
{
    sockaddr_un a;
    socklen_t len;
    struct stat st;
    if (!channel_address(folder, &a, &len) || lstat(a.sun_path, &st) != 0)
        return 0;
    if (!private_folder(folder, why))
        return -1;
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::string("can't make a socket: ") + strerror(errno);
        return -1;
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), len) != 0) {
        // Saved first because close() may change errno, which decides between "nobody waits" and a
        // real failure.
        int err = errno;
        close(fd);
        // The name of a daemon that no longer waits.
        if (err == ECONNREFUSED || err == ENOENT)
            return 0;
        *why = std::string("can't join the restart channel ") + a.sun_path + ": " + strerror(err);
        return -1;
    }
    ucred cred{};
    socklen_t clen = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0 || cred.uid != geteuid()) {
        close(fd);
        *why = "the restart channel is not held by this daemon's user";
        return -1;
    }
    // The waiting daemon checks this process, then sends; a daemon that
    // refuses it closes the connection.
    std::vector<char> buffer(channel_message_max);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * channel_fds_max)] = {};
    iovec iov{buffer.data(), buffer.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    pollfd p{fd, POLLIN, 0};
    ssize_t got = -1;
    // On a timeout `got` stays -1. MSG_CMSG_CLOEXEC marks the descriptors as they arrive, leaving
    // no moment in which a started program could inherit them.
    if (poll(&p, 1, 30000) == 1)
        got = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    std::vector<int> received;
    // The control buffer is walked only after a successful receive; before that its length field
    // still holds the full buffer size.
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); got >= 0 && c; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // The payload length gives the number of descriptors: a cmsg_len of 36 with a 16-byte
            // header leaves 20 bytes, which is five.
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            const int *in = reinterpret_cast<const int *>(CMSG_DATA(c));
            for (size_t i = 0; i < count; ++i)
                received.push_back(in[i]);
        }
    // Descriptors may have been installed even when the message was cut short, so they are closed
    // here instead of being leaked.
    if (got <= 0 || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
        for (int r : received)
            close(r);
        close(fd);
        *why = got == 0 ? "the restarting daemon refused this process" : "no hand-over came through the channel";
        return -1;
    }
    for (int r : received)
        if (std::find(claimed.begin(), claimed.end(), r) == claimed.end())
            claimed.push_back(r);
    text->assign(buffer.data(), static_cast<size_t>(got));
    *conn = fd;
    *daemon = cred.pid;
    return 1;
}

// Covers sockets inherited across an exec, which have no message to announce them. Those already
// claimed through the channel are skipped.
void claim_handed_over_sockets(int udp_port, int tcp_port)
{
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return;
    // The numbers are collected first and examined after closedir(), so the scan does not depend
    // on a directory that is changing. The directory's own descriptor is left out because
    // closedir() ends it.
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
        // The type and port must match as a pair: a stream socket on the UDP port is left alone.
        // An unbound socket has port 0 and is passed over as well.
        if (port <= 0 || !((type == SOCK_DGRAM && port == udp_port) || (type == SOCK_STREAM && port == tcp_port)))
            continue;
        // Whatever it turns out to be, it must not reach the programs the
        // daemon runs.
        set_close_on_exec(fd, true);
        claimed.push_back(fd);
    }
}

namespace {
// Decides whether an inherited socket equals the one this daemon would have bound itself: same
// type, family and port, on the wildcard address. A query that fails makes the socket unfit.
bool takeable(int fd, int family, int type, int port, bool v6only)
{
    int bound_family = 0;
    bool wildcard = false;
    if (socket_option(fd, SOL_SOCKET, SO_TYPE) != type || bound_port(fd, &bound_family, &wildcard) != port ||
        bound_family != family || !wildcard)
        return false;
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // Success here means the socket is connected to one peer, so it could not serve requests from
    // everyone.
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &len) == 0)
        return false;
    if (type == SOCK_STREAM && socket_option(fd, SOL_SOCKET, SO_ACCEPTCONN) != 1)
        return false;
    // Another user could bind beside a socket that allows it.
    if ((type == SOCK_DGRAM && socket_option(fd, SOL_SOCKET, SO_REUSEADDR) != 0) ||
        socket_option(fd, SOL_SOCKET, SO_REUSEPORT) != 0)
        return false;
    // With the option off, an IPv6 wildcard socket also covers IPv4, so the setting has to be
    // exactly what the caller planned for.
    if (family == AF_INET6 && socket_option(fd, IPPROTO_IPV6, IPV6_V6ONLY) != (v6only ? 1 : 0))
        return false;
    return made_by_root(fd, type);
}
} // namespace

// Removing the entry hands ownership to the caller, and later releases no longer close it. Unfit
// sockets stay listed until a release function is called.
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

// Keeps a socket that fits at least one wanted kind and closes the others. erase() already returns
// the next element, so only the keep branch advances.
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

// Looser than takeable(): address, owner and sharing options are not looked at, and the socket
// stays in the list.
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

namespace {

// Unaffected by changes to the wall clock. 12 s and 345678901 ns give 12345.
long monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The next word on the channel within `wait_ms` (-1: without bound): 1 with
// it in *word, 0 when the peer hung up (or the channel failed), -1 when
// nothing came in time. Ready data is read even when the time is up, for a
// process stopped while it waited wakes with its time gone.
int next_channel_word(int conn, int wait_ms, std::string *word)
{
    long end = wait_ms < 0 ? 0 : monotonic_ms() + wait_ms;
    for (;;) {
        // Recomputed on each pass so interruptions do not extend the wait: of 5000 ms with 1200
        // gone, 3800 remain. Past the deadline it is 0, which still polls once for ready data.
        long left = wait_ms < 0 ? -1 : std::max(0L, end - monotonic_ms());
        pollfd p{conn, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return 0;
        if (ready == 0) {
            if (left == 0)
                return -1;
            continue;
        }
        char buf[256];
        // The joining side's socket is a blocking one, so MSG_DONTWAIT keeps a false wake-up from
        // hanging here beyond the deadline.
        ssize_t n = recv(conn, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            continue;
        if (n <= 0)
            return 0;
        word->assign(buf, static_cast<size_t>(n));
        return 1;
    }
}

bool say_on_channel(int conn, const char *word)
{
    size_t len = strlen(word);
    return send(conn, word, len, MSG_NOSIGNAL) == static_cast<ssize_t>(len);
}

} // namespace

// The old daemon's half of the closing exchange: it says "ending" and may go only after hearing
// "taking". `withdrawn`, which may be null, is asked last, so a change of mind during the wait
// still counts. Any other outcome sends "keeping". The connection stays open for the caller.
bool handover_end_agreed(int conn, int wait_ms, bool (*withdrawn)())
{
    std::string word;
    // The new daemon, having said "taking", still leaves on "keeping".
    if (say_on_channel(conn, "ending") && next_channel_word(conn, wait_ms, &word) == 1 && word == "taking" &&
        !(withdrawn && withdrawn()))
        return true;
    say_on_channel(conn, "keeping");
    return false;
}

// The new daemon's half. Silence within `wait_ms` gives timed_out; a hang-up, an unexpected word
// or an answer that could not be sent gives hung_up. After "taking" is sent, the old daemon's
// hang-up confirms the take-over. The connection is closed on every outcome, so the caller must
// not use it again.
handover_end handover_await_end(int conn, int wait_ms)
{
    std::string word;
    int got = next_channel_word(conn, wait_ms, &word);
    handover_end end = got < 0 ? handover_end::timed_out : handover_end::hung_up;
    if (got == 1 && word == "ending" && say_on_channel(conn, "taking")) {
        // Said: from now on the old daemon may be gone at any moment, and
        // this process must not leave. Only a "keeping" that crossed the
        // answer takes it back.
        end = next_channel_word(conn, -1, &word) == 1 && word == "keeping" ? handover_end::kept
                                                                            : handover_end::taking;
    }
    close(conn);
    return end;
}
