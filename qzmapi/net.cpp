// Transport to the daemons: the request exchange, service requests with
// busy retries, node tests, name resolution and cluster discovery.
#include "qzmapi/net.h"
#include "qzmapi/auth.h"
#include "qzmapi/cache.h"
#include "qzmapi/cluster.h"
#include "qzmapi/debug.h"
#include "qzmapi/response.h"
#include "qzmapi/trace_lines.h"
#include "qzmapi/utils.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <iostream>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/select.h>
#include <unistd.h>

namespace qzm5 {

// Carries requests to the daemons over TCP and finds clusters by UDP broadcast. qzmcomms runs one
// whole exchange: resolve, connect, read the greeting, send the command with an optional
// authentication line, then read until the peer closes. serviceCommand builds on it, forming the
// request text and repeating it while the daemon is busy; testNode goes through the cache with a
// shorter connect limit. The time limits and the list of stalled endpoints are members shared by
// these calls, so changing a limit affects later exchanges. Errors are logged and mostly handed
// back as codes.
const char *const QZM_REQUEST_PORT = "1195";

int getIpFamily(int family)
{
    // 0 stays 0 and any family other than IPv4 and IPv6 becomes 1, so a result of 1 is no IP
    // version.
    if (family == 0)
        return 0;
    if (family == AF_INET)
        return 4;
    if (family == AF_INET6)
        return 6;
    return 1;
}

// The reply's share of the default time-outs: connecting and the greeting
// keep their 3 seconds, the reply gets room for a busy daemon.
static const int DEFAULT_REPLY_SECONDS = 30;

QZMNet::QZMNet()
{
    qzmUtils::printClassMsg("QZMNet", false);
    setTimeout(3);
    // Has to follow setTimeout, which sets the reply limit to the same 3 seconds as the connect
    // limit; in the other order the longer default would be lost.
    replyTimeoutSec = DEFAULT_REPLY_SECONDS;
    replyTimeoutUsec = 0;
}

void QZMNet::setTimeout(float timeout)
{
    timeoutSec = static_cast<int>(timeout);
    // The fraction becomes microseconds: 2.5 gives 2 and 500000. A time-out of 0 leaves both parts
    // 0, which the waits below take as no limit at all.
    timeoutUsec = static_cast<int>((timeout - static_cast<float>(timeoutSec)) * 1000000.0f);
    replyTimeoutSec = timeoutSec;
    replyTimeoutUsec = timeoutUsec;
    // Stalls were judged by the old limits, so a new time-out lets every node be asked again at
    // once.
    stalled.clear();
}

// Reports an error of this layer, stores its code and returns it.
static int report(const char *trace, const std::string &text, qzm_error_enum code)
{
    std::ostringstream s;
    s << text << std::endl;
    qzmDebug.error(trace, s);
    return Debug::setError(code);
}

// Waits until fd is ready for events or the time-out passes. With no
// time-out (both 0) it waits for ever. 1 ready, 0 timed out, -1 error.
static int wait_fd(int fd, short events, const struct timeval *limit)
{
    struct pollfd p = {fd, events, 0};
    int ms = -1;
    // Rounding up matters for short rests: 1 microsecond gives (1 + 999) / 1000 = 1 ms, while
    // plain division would give 0 and poll would not wait.
    if (limit != nullptr)
        ms = static_cast<int>(limit->tv_sec * 1000 + (limit->tv_usec + 999) / 1000); // never rounds to "now"
    for (;;) {
        int rc = poll(&p, 1, ms);
        // A signal that interrupts poll is no failure, so the wait is taken up again.
        if (rc < 0 && errno == EINTR)
            continue;
        return rc < 0 ? -1 : (rc > 0 ? 1 : 0);
    }
}

int QZMNet::connectTimeout(int sockfd, const struct sockaddr *addr, socklen_t addrlen, int tSec, int tUsec)
{
    int flags = fcntl(sockfd, F_GETFL, 0);
    // In non-blocking mode connect() returns at once with EINPROGRESS and the wait can be bounded.
    // Each way out puts the old flags back, so the socket is in its former mode for the rest of
    // the exchange.
    fcntl(sockfd, F_SETFL, flags | O_NONBLOCK);
    if (connect(sockfd, addr, addrlen) < 0) {
        if (errno != EINPROGRESS) {
            // The trace and fcntl may both change errno, and the caller builds its message from
            // it, so the value is kept and put back.
            int e = errno;
            trace_line(2, "QZMNet::connectTimeout(): connect failed [" + std::to_string(e) + "] " + strerror(e));
            fcntl(sockfd, F_SETFL, flags);
            errno = e;
            return QZM_SOCK_CONNECT;
        }
        struct timeval tv = {tSec, tUsec};
        int rc = wait_fd(sockfd, POLLOUT, (tSec == 0 && tUsec == 0) ? nullptr : &tv);
        if (rc < 0) {
            fcntl(sockfd, F_SETFL, flags);
            return QZM_SOCK_SELECT;
        }
        if (rc == 0) {
            fcntl(sockfd, F_SETFL, flags);
            // poll leaves no error code when time runs out; this one gives the caller's strerror()
            // a fitting text.
            errno = ETIMEDOUT;
            return QZM_SOCK_TIMEOUT;
        }
        int err = 0;
        socklen_t len = sizeof err;
        // Writable only means that the attempt has ended, not that it succeeded. The outcome is in
        // SO_ERROR, for example ECONNREFUSED, and is passed on through errno.
        if (getsockopt(sockfd, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) {
            fcntl(sockfd, F_SETFL, flags);
            errno = err;
            return QZM_SOCK_GETOPTS;
        }
    }
    fcntl(sockfd, F_SETFL, flags);
    return QZM_OK;
}

using steady = std::chrono::steady_clock;

// A time limit that may be absent (0 seconds and 0 microseconds: none).
struct time_limit {
    bool limited;
    steady::time_point end;
    time_limit(int sec, int usec)
        : limited(!(sec == 0 && usec == 0)),
          end(steady::now() + std::chrono::seconds(sec) + std::chrono::microseconds(usec))
    {
    }
    // The time left, for wait_fd: null without a limit.
    const struct timeval *left(struct timeval &tv) const
    {
        if (!limited)
            return nullptr;
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(end - steady::now()).count();
        // Past the end the rest is clamped to 0. wait_fd then polls once without waiting, so data
        // that is already there is still taken, and a negative time-out, which poll treats as
        // endless, never reaches it.
        if (us < 0)
            us = 0;
        tv.tv_sec = static_cast<time_t>(us / 1000000);
        tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
        return &tv;
    }
};

static long long steady_ms()
{
    // The steady clock is not moved by changes of the system time, so the times kept for stalled
    // nodes stay comparable.
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady::now().time_since_epoch()).count();
}

static std::string seconds_text(int sec, int usec)
{
    std::ostringstream s;
    // Two parts become one number for messages: 2 and 500000 read as "2.5".
    s << static_cast<double>(sec) + static_cast<double>(usec) / 1e6;
    return s.str();
}

// The numeric address and port a request goes to, whatever name it was given by.
static std::string endpoint_of(const struct addrinfo *a)
{
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (getnameinfo(a->ai_addr, a->ai_addrlen, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "";
    return std::string(host) + " " + serv;
}

// Closes the socket and frees the address list whatever way the exchange ends.
struct exchange_guard {
    // -1 and null mean nothing is owned yet, so the destructor can run after any early return. The
    // address list must live until connectTimeout has used it, which is why it is released here
    // and not sooner.
    int fd = -1;
    struct addrinfo *res = nullptr;
    ~exchange_guard()
    {
        if (fd >= 0)
            close(fd);
        if (res != nullptr)
            freeaddrinfo(res);
    }
};

// The message as the log may show it: the authentication line masked.
static std::string loggable_message(const std::string &command, bool authenticated, const std::string &user,
                                    const std::string &data)
{
    // For an authenticated command "B 0" by user root with 20 bytes of data, the log gets "B 0",
    // "root ****" and "[20 data bytes]". Neither the second line's remainder nor the data is
    // shown.
    std::string m = command + "\n";
    if (authenticated)
        m += user + " ****\n";
    if (!data.empty())
        m += "[" + std::to_string(data.size()) + " data bytes]\n";
    return m;
}

int QZMNet::qzmcomms(char *&buffer, std::string address, std::string port, std::string command,
                     std::vector<std::string> authvec, std::string data)
{
    static const char *T = "QZMNet::qzmcomms()";
    bool authenticated = false;
    // Two elements make an authenticated request and none an anonymous one. Any other size is
    // refused here, before a connection is opened.
    if (authvec.size() == 2) {
        authenticated = true;
    } else if (authvec.empty()) {
        trace_line(2, "QZMNet::qzmcomms(): warning: empty authentication vector detected");
    } else if (authvec.size() == 1) {
        return report(T, "authentication vector with no digest detected", QZM_AUTH_DIGEST);
    } else {
        return report(T, "invalid authentication vector detected", QZM_AUTH_INVALID);
    }
    if (address.empty())
        address = "127.0.0.1";
    if (port.empty())
        port = QZM_REQUEST_PORT;
    trace_line(2, "QZMNet::qzmcomms(): connecting to " + address + ":" + port);

    exchange_guard g;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    // Any preference other than the two IP families leaves the choice to the resolver.
    hints.ai_family = (pref_AF == AF_INET || pref_AF == AF_INET6) ? pref_AF : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(address.c_str(), port.c_str(), &hints, &g.res) != 0 || g.res == nullptr) {
        g.res = nullptr;
        return report(T, "failed to get address info for " + address + ":" + port, QZM_SOCK_RESOLVE_HOST);
    }
    // A node that greeted and then let the reply's time-out run out would only
    // make the caller wait that long again: a report that visits every node
    // asks each one several times, and one stalled member must not multiply
    // the wait.
    const std::string endpoint = endpoint_of(g.res);
    const long long now_ms = steady_ms();
    // Expired entries are dropped on the way, so the list is tidied by use and needs no timer. The
    // check comes before the socket is created, so a stalled node costs no waiting here.
    for (auto it = stalled.begin(); it != stalled.end();) {
        if (it->second <= now_ms) {
            it = stalled.erase(it);
        } else if (it->first == endpoint) {
            return report(T, "no reply from " + address + ":" + port + ": it stalled " +
                                 "a moment ago and is not asked again yet",
                          QZM_SOCK_TIMEOUT);
        } else {
            ++it;
        }
    }
    // Remembered for the wait it cost, and at least for the default reply
    // limit: long enough for one report, short enough for a program that runs
    // on to try the node again.
    auto remember_stall = [&](int sec, int usec) {
        // The times are in milliseconds: a reply limit of 2 s is raised to 30000, while 45 s and
        // 500000 microseconds give 45500.
        long long hold = static_cast<long long>(sec) * 1000 + usec / 1000;
        if (hold < DEFAULT_REPLY_SECONDS * 1000LL)
            hold = DEFAULT_REPLY_SECONDS * 1000LL;
        if (!endpoint.empty())
            stalled.emplace_back(endpoint, steady_ms() + hold);
    };

    g.fd = socket(g.res->ai_family, g.res->ai_socktype | SOCK_CLOEXEC, g.res->ai_protocol);
    if (g.fd < 0)
        return report(T, "Failed to create the socket", QZM_SOCK_CREATE);

    if (connectTimeout(g.fd, g.res->ai_addr, g.res->ai_addrlen, timeoutSec, timeoutUsec) != QZM_OK) {
        // connectTimeout leaves the reason in errno. It is copied before the message is built, as
        // building it may change errno.
        int e = errno;
        return report(T, "cannot connect to server " + address + ": " + strerror(e), QZM_SOCK_CONNECT);
    }
    trace_line(2, "QZMNet::qzmcomms(): connected to " + address + ":" + port);

    // The greeting is 8 hex digits and a newline. It may arrive in pieces,
    // so it is read until all 9 bytes are in or the time-out has passed.
    const time_limit greetingLimit(timeoutSec, timeoutUsec);
    // One byte more than the salt, for the newline. That ninth byte is not thrown away: it becomes
    // the first character of the reply below.
    char greeting[9];
    memset(greeting, 0, sizeof greeting);
    size_t have = 0;
    while (have < sizeof greeting) {
        struct timeval tv;
        int rc = wait_fd(g.fd, POLLIN, greetingLimit.left(tv));
        if (rc < 0) {
            int e = errno;
            return report(T, std::string("select() error [") + strerror(e) + "] address:port=" + address + ":" + port,
                          QZM_SOCK_SELECT);
        }
        // A time-out at this stage is not entered in the stalled list; only a node that has
        // greeted gets there.
        if (rc == 0)
            return report(T, "network timed out connecting to " + address + ":" + port, QZM_SOCK_TIMEOUT);
        // At most the missing bytes are asked for, so nothing after the greeting is consumed here.
        ssize_t n = recv(g.fd, greeting + have, sizeof greeting - have, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            return report(T, "failed to receive salt from host: " + address + ":" + port + " [" + strerror(e) + "]",
                          QZM_COMMS_SALT);
        }
        if (n == 0) {
            // A peer that closes without sending a byte is an error, while a partial greeting goes
            // on with zero bytes in place of the rest.
            if (have == 0)
                return report(T, "host didn't return a salt: " + address + ":" + port + " [" + strerror(errno) + "]",
                              QZM_COMMS_SALT);
            break; // the missing bytes stay zero
        }
        have += static_cast<size_t>(n);
    }
    std::string saltText(greeting, 8);
    // The detour through c_str() ends the traced text at the first zero byte, which a short
    // greeting may contain.
    if (Debug::getDebugLevel() >= 3)
        trace_line(3, "QZMNet::qzmcomms(): salt = " + std::string(saltText.c_str()));

    if (command.empty())
        command = "CCN";
    std::string line;
    // A newline ends the command on the wire, so one inside the command would make the daemon see
    // its remainder as a further line. All are removed before the authentication line is made.
    for (char c : command)
        if (c != '\n')
            line.push_back(c);

    std::string message = line + "\n";
    if (authenticated) {
        std::string salt = qzmAuth.getBin(saltText);
        // Computed over `line`, the command exactly as it is sent, and over the salt of this
        // connection. The result therefore belongs to this one exchange and a retry has to build
        // it anew.
        std::string authline = qzmAuth.generateAuthline(authvec, salt, line);
        // An error already stored by the authentication code is passed on; the general code is
        // used only if there is none.
        if (authline.empty())
            return Debug::getError() != QZM_OK ? Debug::getError() : Debug::setError(QZM_AUTH_GENDIGEST);
        message += authline + "\n";
    }
    // The data follows the last line unchanged, and no newline is added after it.
    message += data;
    trace_line(3, "QZMNet::qzmcomms(): sending message: " +
                 loggable_message(line, authenticated, authenticated ? authvec[0] : "", data));

    // Sending and the whole reply share one limit: a node that stops reading
    // or stops answering, or answers a byte at a time, ends the wait alike.
    const time_limit replyLimit(replyTimeoutSec, replyTimeoutUsec);
    // Both time-outs after the greeting end here, so both put the endpoint on the stalled list
    // before they report.
    auto stalled_reply = [&](const char *what) {
        remember_stall(replyTimeoutSec, replyTimeoutUsec);
        return report(T, std::string(what) + address + ":" + port + " within " +
                             seconds_text(replyTimeoutSec, replyTimeoutUsec) + " second(s)",
                      QZM_SOCK_TIMEOUT);
    };
    size_t sent = 0;
    while (sent < message.size()) {
        struct timeval tv;
        int ready = wait_fd(g.fd, POLLOUT, replyLimit.left(tv));
        if (ready < 0) {
            // errno is copied first because the calls after it may change it. The message holds
            // the authentication line and is overwritten with zeros on each way out of the sending
            // loop.
            int e = errno;
            std::fill(message.begin(), message.end(), '\0');
            return report(T, std::string("select() error [") + strerror(e) + "] address:port=" + address + ":" + port,
                          QZM_SOCK_SELECT);
        }
        if (ready == 0) {
            std::fill(message.begin(), message.end(), '\0');
            return stalled_reply("request not taken by ");
        }
        // connectTimeout restored the socket's flags, so without MSG_DONTWAIT a large request
        // could block beyond the limit. MSG_NOSIGNAL turns a connection closed by the peer into an
        // error return instead of a SIGPIPE that would end the program.
        ssize_t n = send(g.fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n < 0) {
            int e = errno;
            std::fill(message.begin(), message.end(), '\0');
            return report(T, std::string("send() command reported an error [") + strerror(e) + "]", QZM_SOCK_SEND);
        }
        // send may take only part of the message; the next round continues behind it.
        sent += static_cast<size_t>(n);
    }
    std::fill(message.begin(), message.end(), '\0');

    // The reply runs to the end of the connection. The daemon ends a request
    // child that takes too long, but only a daemon that still runs its poll
    // loop does: the wait keeps its own limit.
    std::string reply(greeting + 8, have > 8 ? have - 8 : 0);
    if (have > 8 && greeting[8] == '\0')
        reply.clear();
    char chunk[8192];
    for (;;) {
        struct timeval tv;
        int ready = wait_fd(g.fd, POLLIN, replyLimit.left(tv));
        if (ready < 0) {
            int e = errno;
            return report(T, std::string("select() error [") + strerror(e) + "] address:port=" + address + ":" + port,
                          QZM_SOCK_SELECT);
        }
        if (ready == 0)
            return stalled_reply("no reply from ");
        // Data reported as ready may be gone by the time it is read. MSG_DONTWAIT turns that into
        // EAGAIN and another bounded wait instead of a block without limit.
        ssize_t n = recv(g.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n < 0) {
            int e = errno;
            return report(T, std::string("recv() command reported an error [") + strerror(e) + "]", QZM_SOCK_RECV);
        }
        // The peer closing the connection is the only normal end of a reply; no length or end mark
        // is looked for.
        if (n == 0)
            break;
        // Bytes from a zero byte to the end of the chunk are left out: "ab", zero, "cd" adds "ab".
        // The reply thus contains no zero byte, and the C string made from it below is complete.
        size_t len = strnlen(chunk, static_cast<size_t>(n));
        reply.append(chunk, len);
        if (Debug::getDebugLevel() >= 3)
            trace_line(3, "QZMNet::qzmcomms(): received [" + std::string(chunk, len) + "]");
    }
    // The buffer is set only on success, and the caller then owns it and releases it with
    // delete[]. After an error it still has the value it came in with.
    buffer = qzmUtils::stringToChar(reply);
    if (Debug::getDebugLevel() >= 2)
        trace_line(2, "QZMNet::qzmcomms(): QZM response message: " + qzmResponse.getQZMResponseMsg(buffer));
    return QZM_OK;
}

int QZMNet::serviceCommand(std::string address, std::string port, std::string command,
                           std::vector<std::string> authvec, unsigned serviceNum, unsigned attempts,
                           std::string cmdSuffix)
{
    static const char *T = "QZMNet::serviceCommand()";
    try {
        int count = qzmCluster.getServiceCount(address);
        // A failed count becomes 0, so every service number is refused below. It also has to be
        // non-negative before the cast to unsigned, where -1 would turn into a huge count.
        if (count < 0)
            count = 0;
        if (serviceNum >= static_cast<unsigned>(count)) {
            trace_line(2, "QZMNet::serviceCommand(): invalid service number provided [" + std::to_string(serviceNum) +
                         "]");
            return Debug::setError(QZM_SVC_INVALID);
        }
        qzmCache.refreshCache(address, port, true);

        if (command.empty())
            return QZM_OK;
        std::string n = std::to_string(serviceNum);
        std::string request;
        // The first letter decides, and for the letters in this group anything after it is
        // ignored. "B" for service 3 with the suffix "node1" is sent as "B 3 node1". J and L carry
        // no service number, and "@AQ" is the one extended form accepted.
        switch (command[0]) {
        case 'B': case 'C': case 'D': case 'E': case 'F': case 'G': case 'H': case 'I': case 'K':
        case 'M': case 'N': case 'O': case 'R': case 'U': case 'W': case 'X': case 'Y': case 'Z':
        case '[':
            request = std::string(1, command[0]) + " " + n;
            break;
        case 'J':
            if (command.size() == 1)
                request = "J";
            else if (command[1] == 'A')
                request = "JA";
            else
                return report(T, "Unrecognised secondary command passed", QZM_UNKNOWN_SUBCMD);
            break;
        case 'L':
            request = "L ";
            break;
        case '@':
            if (command.size() < 2)
                return report(T, "Nothing passed to extended request packet", QZM_EMPTY_SUBCMD);
            if (command[1] != 'A')
                return report(T, std::string("Unrecognised Extended Command passed: ") + command[1],
                              QZM_UNKNOWN_SUBCMD);
            if (command.size() < 3 || command[2] != 'Q')
                return report(T, std::string("Unrecognised request passed to extended service command: ") +
                                     (command.size() < 3 ? std::string() : std::string(1, command[2])),
                              QZM_UNKNOWN_EXTCMD);
            request = "@AQ " + n;
            break;
        default:
            return report(T, "Unrecognised Input Error", QZM_UNKNOWN_SVCCMD);
        }
        if (!cmdSuffix.empty())
            request += " " + cmdSuffix;

        // No attempts allowed means nothing is sent, and the call is an error rather than a
        // success.
        if (attempts == 0)
            return Debug::setError(QZM_COMMS_QZMERR);
        for (unsigned attempt = 1;; attempt++) {
            char *reply = nullptr;
            // A transport error ends the call at once; only a busy answer is repeated. Each
            // attempt is a new connection with its own greeting.
            int rc = qzmcomms(reply, address, port, request, authvec, "");
            if (rc != QZM_OK)
                return rc;
            // Takes over the array that qzmcomms allocated, so it is released on each path,
            // including the continue below.
            std::unique_ptr<char[]> owned(reply);
            // After a full greeting, index 0 is the newline left from it and index 1 the first
            // character of the answer; 'k' there means busy. Testing index 0 first keeps an empty
            // reply from being read past its end.
            if (reply[0] != '\0' && reply[1] == 'k') {
                // With 3 attempts the request goes out up to three times with two pauses in
                // between; a third busy answer ends the call without another pause.
                if (attempt >= attempts) {
                    trace_line(1, "QZMNet::serviceCommand(): Reached maximum number of attempts: Aborting");
                    return Debug::setError(QZM_SVC_ATTEMPT_EXPIRE);
                }
                int poll = qzmCache.getPollTime(address);
                trace_line(1, "QZMNet::serviceCommand(): QZM is busy - Retrying in " + std::to_string(poll) +
                             " second(s)");
                // An unknown or zero poll time gives no pause, so the next attempt follows
                // immediately.
                if (poll > 0)
                    sleep(static_cast<unsigned>(poll));
                continue;
            }
            int code = qzmResponse.getQZMResponseStatus(reply);
            if (code != QZM_OK)
                return Debug::setError(code);
            // For this command the request text itself is printed on standard output once the
            // daemon has accepted it.
            if (command[0] == 'Y')
                std::cout << request << std::endl;
            return QZM_OK;
        }
    } catch (const std::exception &e) {
        return report(T, std::string("EXCEPTION - ") + e.what(), QZM_EXCEPT_SVCCMD);
    }
}

int QZMNet::testNode(std::string address, std::string port)
{
    // Two seconds to connect and greet; the reply keeps the caller's limit.
    int keepSec = timeoutSec, keepUsec = timeoutUsec;
    // The members are set directly because setTimeout would also shorten the reply limit and clear
    // the stalled list.
    timeoutSec = 2;
    timeoutUsec = 0;
    std::ostringstream captured;
    // Whatever the refresh writes to cerr is collected and reported as one error of this test.
    // `captured` is a local, so cerr must get its old buffer back before the function ends; a
    // return added in between would leave it pointing at a destroyed object.
    std::streambuf *saved = std::cerr.rdbuf(captured.rdbuf());
    bool colour = Debug::useColour;
    Debug::useColour = false;
    int rc = qzmCache.refreshCache(address, port, false);
    Debug::useColour = colour;
    if (!captured.str().empty()) {
        std::ostringstream s;
        s << captured.str();
        qzmDebug.error("QZMNet::test_node()", s);
    }
    // Restored only after the report, so text the logger itself writes to cerr goes to the local
    // buffer and not to the terminal.
    std::cerr.rdbuf(saved);
    timeoutSec = keepSec;
    timeoutUsec = keepUsec;
    return rc;
}

int QZMNet::validateHost(std::string host, char **ip)
{
    static const char *T = "QZMNet::validateHost()";
    // Cleared first, so the caller finds null after any failure. A null `ip` is allowed and only
    // checks the name.
    if (ip != nullptr)
        *ip = nullptr;
    if (host.empty())
        return report(T, "empty string provided to host", QZM_EMPTY_COMMAND);
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0)
        return report(T, "getaddrinfo: " + host + ": " + gai_strerror(rc), QZM_SOCK_RESOLVE_HOST);
    std::string v4, v6;
    int result = QZM_OK;
    // Later addresses overwrite earlier ones, so the last of each family is kept.
    for (struct addrinfo *a = res; a != nullptr; a = a->ai_next) {
        char text[INET6_ADDRSTRLEN];
        const void *src;
        if (a->ai_family == AF_INET)
            src = &reinterpret_cast<struct sockaddr_in *>(a->ai_addr)->sin_addr;
        else if (a->ai_family == AF_INET6)
            src = &reinterpret_cast<struct sockaddr_in6 *>(a->ai_addr)->sin6_addr;
        else {
            result = report(T, "unknown address family detected", QZM_UNKNOWN_AFINET);
            // Leaves the loop instead of returning, so that the address list is still freed below.
            break;
        }
        if (inet_ntop(a->ai_family, src, text, sizeof text) == nullptr) {
            int e = errno;
            result = report(T, std::string("inet_ntop failed - ") + strerror(e), QZM_SOCK_NTOP);
            break;
        }
        (a->ai_family == AF_INET ? v4 : v6) = text;
    }
    freeaddrinfo(res);
    if (result != QZM_OK)
        return result;
    if (v6.empty() && v4 == "0.0.0.0")
        return report(T, "failed to resolve the hostname " + host, QZM_SOCK_RESOLVE_HOST);
    // An IPv6 address is preferred if the name has one. The copy comes from strdup, so it is
    // released with free() and not with delete[].
    if (ip != nullptr) {
        *ip = strdup(v6.empty() ? v4.c_str() : v6.c_str());
    }
    return QZM_OK;
}

int QZMNet::validateAddressFamily(std::string ipaddr, int *version)
{
    static const char *T = "QZMNet::validateAddressFamily()";
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    // Accepts only an address in numeric form; a host name fails without a name lookup.
    hints.ai_flags = AI_NUMERICHOST;
    int rc = getaddrinfo(ipaddr.c_str(), nullptr, &hints, &res);
    if (rc != 0)
        return report(T, std::string("invalid address - ") + gai_strerror(rc), QZM_SOCK_RESOLVE_HOST);
    // Copied out because the list it comes from is freed on the next line.
    int family = res->ai_family;
    freeaddrinfo(res);
    if (family == AF_INET || family == AF_INET6) {
        if (version != nullptr)
            *version = family == AF_INET ? 4 : 6;
        return QZM_OK;
    }
    // -1 marks a family that is neither of the two. When the address could not be parsed at all,
    // the function has already returned and `version` is unchanged.
    if (version != nullptr)
        *version = -1;
    std::ostringstream s;
    s << ipaddr << " is an is unknown address format " << family << std::endl;
    qzmDebug.error(T, s);
    return QZM_INVALID_ADDR;
}

// One discovered group: a C line and the N lines right after it.
struct discovery_group {
    std::string cline;
    std::vector<std::string> nlines;
};

// Missing fields read as empty text, so a short N line prints with gaps instead of being read out
// of range.
static std::string field(const std::vector<std::string> &f, size_t i) { return i < f.size() ? f[i] : ""; }

static void print_group(const discovery_group &g, const std::vector<std::string> &c, int mode, bool pretty)
{
    // The plain form repeats the lines as they were received, so it can be parsed again.
    if (!pretty) {
        std::cout << "\n" << g.cline << "\n";
        for (const auto &n : g.nlines)
            std::cout << n << "\n";
        return;
    }
    const std::string rule(54, '=');
    const std::string dashes = " " + std::string(52, '-') + " ";
    std::cout << "\n" << rule << "\n";
    std::cout << " Cluster Name : " << field(c, 1) << "\n";
    std::cout << dashes << "\n";
    std::cout << " Number of Nodes     : " << field(c, 2) << "\n";
    int i = 0;
    for (const auto &n : g.nlines) {
        std::vector<std::string> nf;
        qzmUtils::tokenizer(n, nf, " ");
        // The nodes are numbered from 0 in order of arrival; fields 1 and 2 of an N line give an
        // entry such as "[0] name [address]".
        std::cout << "\n  [" << i++ << "] " << field(nf, 1) << " [" << field(nf, 2) << "]";
    }
    std::cout << "\n\n" << dashes << "\n";
    std::cout << " Number of Services  : " << field(c, 3) << "\n";
    std::cout << " Serial Number       : " << (field(c, 5) == "-1" ? std::string("<n/a>") : field(c, 5)) << "\n";
    std::cout << " Poll Time           : " << qzmUtils::stringToInt(field(c, 8)) << "\n";
    std::cout << " Start Time          : " << qzmUtils::getTimeStr(strtol(field(c, 9).c_str(), nullptr, 10))
              << "\n";
    std::cout << " Bootstrap Mode      : " << (field(c, 10) != "0" ? "Enabled" : "Disabled") << "\n";
    // The two machine fields describe the node that answered, so they are left out when configured
    // clusters are listed.
    if (mode != qzm_discover_cluster) {
        std::cout << " Machine Identifier  : " << field(c, 11) << "\n";
        std::cout << " Machine Description : " << field(c, 12) << "\n";
    }
    std::cout << dashes << "\n";
    std::cout << " Config File Size    : " << qzmUtils::stringToInt(field(c, 7)) << " byte(s)" << "\n";
    std::cout << "  CRC                  : " << field(c, 4) << "\n";
    std::cout << "  Last Modified        : " << qzmUtils::getTimeStr(strtol(field(c, 6).c_str(), nullptr, 10))
              << "\n";
}

int QZMNet::discoverClusters(std::string address, int mode, bool prettyPrint)
{
    static const char *T = "QZMNet::discoverClusters()";
    std::string dest = address.empty() ? "255.255.255.255" : address;
    struct addrinfo hints, *res = nullptr;
    memset(&hints, 0, sizeof hints);
    // Restricted to IPv4, which the default broadcast address needs and which makes the copy into
    // a sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    if (getaddrinfo(dest.c_str(), QZM_REQUEST_PORT, &hints, &res) != 0 || res == nullptr) {
        std::ostringstream s;
        s << "gethostbyname" << std::endl;
        qzmDebug.error(T, s);
        return QZM_SOCK_RESOLVE_HOST;
    }
    struct sockaddr_in to;
    memcpy(&to, res->ai_addr, sizeof to);
    freeaddrinfo(res);

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::ostringstream s;
        s << "socket" << std::endl;
        qzmDebug.error(T, s);
        return QZM_SOCK_CREATE;
    }
    int on = 1;
    // Without this option the system refuses to send to a broadcast address.
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) < 0) {
        close(fd);
        std::ostringstream s;
        s << "setsockopt (SO_BROADCAST)" << std::endl;
        qzmDebug.error(T, s);
        return QZM_SOCK_GETOPTS;
    }
    unsigned char probe[8];
    memset(probe, 0xCD, sizeof probe);
    if (sendto(fd, probe, sizeof probe, 0, reinterpret_cast<struct sockaddr *>(&to), sizeof to) < 0) {
        close(fd);
        std::ostringstream s;
        s << "sendto" << std::endl;
        qzmDebug.error(T, s);
        return QZM_SOCK_SEND;
    }
    std::cout << "Searching for Clusters..." << std::flush;
    std::vector<std::string> lines;
    for (;;) {
        // The limit starts anew for each datagram, so the search ends after 2.5 seconds of silence
        // and not 2.5 seconds in total. With answers at 1 and 3 seconds it ends at about 5.5.
        struct timeval tv = {2, 500000};
        if (wait_fd(fd, POLLIN, &tv) <= 0)
            break;
        char buf[2048];
        // One byte is held back for the terminator written below.
        ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            continue;
        buf[n] = '\0';
        // The tokenizer appends, so the lines of all answers gather in one list in order of
        // arrival.
        qzmUtils::tokenizer(std::string(buf), lines, "\n");
    }
    close(fd);
    std::cout << " Done" << std::endl;

    std::vector<discovery_group> groups;
    bool inGroup = false;
    for (const auto &l : lines) {
        if (!l.empty() && l[0] == 'C') {
            groups.push_back({l, {}});
            inGroup = true;
        } else if (!l.empty() && l[0] == 'N' && inGroup) {
            groups.back().nlines.push_back(l);
        } else {
            inGroup = false;
        }
    }
    std::vector<std::string> printedCrcs;
    int printed = 0;
    for (const auto &g : groups) {
        std::vector<std::string> c;
        qzmUtils::tokenizer(g.cline, c, " ");
        // print_group and the tests below use indexes up to 12, so other sizes are skipped. A
        // quoted text with blanks is one token and does not upset the count.
        if (c.size() != 13)
            continue;
        bool bootstrap = c[10] != "0";
        if (mode == qzm_discover_bootstrap && !bootstrap)
            continue;
        if (mode == qzm_discover_cluster && bootstrap)
            continue;
        // Several nodes of one cluster may answer; if three send the same field 4, only the first
        // is printed. Bootstrap nodes are exempt, so each one that answers is listed.
        if (!bootstrap && qzmUtils::vectorHasValue(c[4], printedCrcs))
            continue;
        print_group(g, c, mode, prettyPrint);
        printedCrcs.push_back(c[4]);
        printed++;
    }
    const std::string dashes = " " + std::string(52, '-') + " ";
    const char *what = mode == qzm_discover_cluster     ? " configured cluster(s)"
                       : mode == qzm_discover_bootstrap ? " bootstrap node(s)"
                                                         : " cluster(s)";
    // The total counts printed groups, not answers, so duplicates and filtered groups are not in
    // it. Finding none is still a success.
    std::cout << "\n" << dashes << "\n" << " Found " << printed << what << "\n" << dashes << "\n\n" << std::flush;
    return QZM_OK;
}

int QZMNet::readqzm(std::string address, std::string port, bool forceUpdate)
{
    std::cout << "Warning: QZMNet::readqzm() is deprecated! " << "Use QZMNetCache::refreshCache() instead!"
              << std::endl;
    // Every error code of the refresh is reduced to -1; callers that need the reason call
    // refreshCache themselves.
    return qzmCache.refreshCache(address, port, forceUpdate) == 0 ? 0 : -1;
}

} // namespace qzm5
