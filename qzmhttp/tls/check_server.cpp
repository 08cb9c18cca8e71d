// The check service's HTTP/1.1 server: one epoll loop, non-blocking
// sockets, and one deadline per connection.
//
// Every deadline is "now + request_ms" when set, so the connections kept
// in deadline order are simply kept in the order their deadlines were last
// set: a connection whose deadline moves goes to the back of the list, and
// expiry only ever looks at the front.
#include "check_server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>

namespace vnqtls {

namespace {

bool is_token_char(unsigned char c)
{
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool equal_nocase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// Does a comma-separated header value hold this token?
bool has_token(std::string_view value, std::string_view token)
{
    while (!value.empty()) {
        size_t comma = value.find(',');
        if (equal_nocase(trim(value.substr(0, comma)), token))
            return true;
        if (comma == std::string_view::npos)
            break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

bool url_decode(std::string_view in, std::string &out)
{
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '+') {
            out += ' ';
        } else if (in[i] == '%') {
            if (i + 2 >= in.size())
                return false;
            int high = hex_value(in[i + 1]), low = hex_value(in[i + 2]);
            if (high < 0 || low < 0)
                return false;
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += in[i];
        }
    }
    return true;
}

}  // namespace

HeadStatus parse_head(std::string_view buffer, RequestHead &head)
{
    head = RequestHead();
    size_t pos = 0;
    // Blank lines before a request (after a body, say) are skipped.
    while (pos < buffer.size() && (buffer[pos] == '\r' || buffer[pos] == '\n'))
        ++pos;
    bool first = true, has_length = false;
    int version_minor = 1;
    bool close = false, keep = false;
    for (;;) {
        size_t end = buffer.find('\n', pos);
        if (end == std::string_view::npos)
            return buffer.size() > max_head_bytes ? HeadStatus::bad : HeadStatus::incomplete;
        if (end + 1 > max_head_bytes)
            return HeadStatus::bad;
        std::string_view line = buffer.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        pos = end + 1;
        if (first) {
            size_t a = line.find(' ');
            size_t b = a == std::string_view::npos ? a : line.find(' ', a + 1);
            if (b == std::string_view::npos || line.find(' ', b + 1) != std::string_view::npos)
                return HeadStatus::bad;
            std::string_view method = line.substr(0, a), target = line.substr(a + 1, b - a - 1),
                             version = line.substr(b + 1);
            if (method.empty() || !std::all_of(method.begin(), method.end(), is_token_char) || target.empty())
                return HeadStatus::bad;
            for (unsigned char c : target)
                if (c <= ' ' || c == 127)
                    return HeadStatus::bad;
            if (version == "HTTP/1.1")
                version_minor = 1;
            else if (version == "HTTP/1.0")
                version_minor = 0;
            else
                return HeadStatus::bad;
            head.method = method;
            head.target = target;
            first = false;
            continue;
        }
        if (line.empty())
            break;
        size_t colon = line.find(':');
        if (colon == 0 || colon == std::string_view::npos)
            return HeadStatus::bad;
        std::string_view name = line.substr(0, colon), value = trim(line.substr(colon + 1));
        if (!std::all_of(name.begin(), name.end(), is_token_char))
            return HeadStatus::bad;  // folded lines and blanks before the colon included
        if (equal_nocase(name, "Content-Length")) {
            if (value.empty() || value.size() > 18 ||
                !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); }))
                return HeadStatus::bad;
            uint64_t length = std::stoull(std::string(value));
            if (has_length && length != head.body_length)
                return HeadStatus::bad;
            head.body_length = length;
            has_length = true;
        } else if (equal_nocase(name, "Transfer-Encoding")) {
            head.chunked = true;
        } else if (equal_nocase(name, "Connection")) {
            close = close || has_token(value, "close");
            keep = keep || has_token(value, "keep-alive");
        }
    }
    if (head.chunked && has_length)
        return HeadStatus::bad;
    head.keep_alive = !close && !head.chunked && (version_minor == 1 || keep);
    head.head_length = pos;
    return HeadStatus::complete;
}

QueryValue query_value(std::string_view target, std::string_view name, std::string *value)
{
    value->clear();
    size_t question = target.find('?');
    if (question == std::string_view::npos)
        return QueryValue::absent;
    std::string_view query = target.substr(question + 1);
    query = query.substr(0, query.find('#'));
    std::string key;
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view pair = query.substr(0, amp);
        query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
        if (pair.empty())
            continue;
        size_t equals = pair.find('=');
        std::string_view raw_value = equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
        // A name that cannot be decoded is no pair of this name.
        if (!url_decode(pair.substr(0, equals), key) || key != name)
            continue;
        if (raw_value.find(';') != std::string_view::npos || !url_decode(raw_value, *value)) {
            value->assign(raw_value);
            return QueryValue::undecodable;
        }
        return QueryValue::decoded;
    }
    return QueryValue::absent;
}

std::string format_reply(const Reply &reply, bool close)
{
    std::string out = reply.status == 200 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 404 Not Found\r\n";
    if (!reply.body.empty())
        out += "Content-Type: text/plain; charset=utf-8\r\n";
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    if (close)
        out += "Connection: close\r\n";
    out += "\r\n";
    out += reply.body;
    return out;
}

namespace {

using Clock = std::chrono::steady_clock;

struct Connection {
    std::list<Connection>::iterator self;
    int fd = -1;  // -1 once closed
    std::string in, out;
    uint64_t body_left = 0;  // body bytes of the last request still to skip
    bool closing = false;    // no request after the one answered
    bool lingering = false;  // answered and shut for writing: reading to the end
    bool want_out = false;   // waiting for room to write
    Clock::time_point deadline;
};

class Loop {
  public:
    Loop(int listen_fd, const std::function<Reply(const RequestHead &)> &handler, const ServerLimits &limits)
        : listen_fd_(listen_fd), handler_(handler), limits_(limits)
    {
    }
    int run();

  private:
    using Iter = std::list<Connection>::iterator;
    void accept_all();
    void renew(Iter c);
    void close_connection(Iter c);
    void on_event(Iter c, uint32_t events);
    bool read_input(Iter c);  // false when the connection has ended
    void answer(Iter c);
    bool flush(Iter c);       // false when the connection has ended
    void watch(Iter c, bool out);

    int listen_fd_;
    int epoll_fd_ = -1;
    const std::function<Reply(const RequestHead &)> &handler_;
    ServerLimits limits_;
    std::list<Connection> connections_;  // in deadline order
    // Closed during one batch of events: kept until the batch ends, since a
    // later event of the batch may still point at them.
    std::list<Connection> closed_;
    int spare_fd_ = -1;  // given up to take one connection off the queue when out of descriptors
};

void Loop::renew(Iter c)
{
    c->deadline = Clock::now() + std::chrono::milliseconds(limits_.request_ms);
    connections_.splice(connections_.end(), connections_, c);
}

void Loop::close_connection(Iter c)
{
    close(c->fd);  // leaves the epoll set with it
    c->fd = -1;
    closed_.splice(closed_.end(), connections_, c);
}

void Loop::watch(Iter c, bool out)
{
    if (c->want_out == out)
        return;
    c->want_out = out;
    struct epoll_event ev = {};
    ev.events = out ? EPOLLOUT : EPOLLIN;
    ev.data.ptr = &*c;
    epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c->fd, &ev);
}

void Loop::accept_all()
{
    for (;;) {
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM)
                return;  // EAGAIN, or a connection that ended in the queue
            if (errno == EMFILE && !connections_.empty()) {
                close_connection(connections_.begin());  // the oldest waiter gives way
                continue;
            }
            // Nothing of ours to give way: take the connection off the queue
            // and close it, or the listening socket would stay ready for ever.
            if (spare_fd_ >= 0) {
                close(spare_fd_);
                int dropped = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (dropped >= 0)
                    close(dropped);
                spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
            }
            return;
        }
        if (connections_.size() >= limits_.max_connections)
            close_connection(connections_.begin());
        connections_.emplace_back();
        Iter c = std::prev(connections_.end());
        c->self = c;
        c->fd = fd;
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.ptr = &*c;
        if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
            close_connection(c);
            continue;
        }
        renew(c);
    }
}

bool Loop::read_input(Iter c)
{
    char buf[16384];
    for (;;) {
        ssize_t n = read(c->fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK;
        if (n == 0)
            return false;  // the client is done: nothing half-read is answered
        if (c->lingering)
            continue;
        size_t used = 0;
        if (c->body_left > 0) {
            used = static_cast<size_t>(std::min<uint64_t>(c->body_left, static_cast<uint64_t>(n)));
            c->body_left -= used;
        }
        c->in.append(buf + used, static_cast<size_t>(n) - used);
        if (c->in.size() > max_head_bytes + sizeof buf)
            return true;  // enough to decide on; the rest waits for the answer
    }
}

// Answers every complete request in the input, in order, until one needs
// more bytes or the connection is to close.
void Loop::answer(Iter c)
{
    while (!c->closing && c->body_left == 0) {
        RequestHead head;
        HeadStatus status = parse_head(c->in, head);
        if (status == HeadStatus::incomplete) {
            // Bytes that can only be blank lines are not a request yet.
            if (c->in.find_first_not_of("\r\n") == std::string::npos)
                c->in.clear();
            return;
        }
        Reply reply;
        if (status == HeadStatus::bad) {
            c->closing = true;
            c->in.clear();
        } else {
            reply = handler_(head);
            c->closing = !head.keep_alive;
            size_t body_here = static_cast<size_t>(std::min<uint64_t>(head.body_length, c->in.size() - head.head_length));
            c->body_left = head.body_length - body_here;
            c->in.erase(0, head.head_length + body_here);
        }
        c->out += format_reply(reply, c->closing);
        renew(c);
        if (c->closing)
            c->in.clear();
    }
}

bool Loop::flush(Iter c)
{
    while (!c->out.empty()) {
        ssize_t n = send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            watch(c, true);
            return true;
        }
        if (n < 0)
            return false;
        c->out.erase(0, static_cast<size_t>(n));
    }
    watch(c, false);
    if (c->closing && !c->lingering) {
        // Closing at once could reset the connection over unread request
        // bytes and lose the answer: shut our side and read to the end.
        shutdown(c->fd, SHUT_WR);
        c->lingering = true;
    }
    return true;
}

void Loop::on_event(Iter c, uint32_t events)
{
    if ((events & EPOLLOUT) && !flush(c))
        return close_connection(c);
    if (c->want_out)
        return;  // no new answers before the last one is out
    bool open = read_input(c);
    if (!c->lingering) {
        answer(c);
        if (!flush(c))
            return close_connection(c);
    }
    if (events & EPOLLERR)
        return close_connection(c);
    if (!open) {
        if (!c->want_out)
            return close_connection(c);
        // The client has sent all it will; its last answer is still going
        // out, and the connection ends after it.
        c->closing = true;
    }
}

int Loop::run()
{
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd_ < 0)
        return errno;
    spare_fd_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int flags = fcntl(listen_fd_, F_GETFL);
    fcntl(listen_fd_, F_SETFL, flags | O_NONBLOCK);
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &ev) != 0)
        return errno;
    struct epoll_event events[256];
    for (;;) {
        int timeout = -1;
        if (!connections_.empty()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connections_.front().deadline -
                                                                              Clock::now());
            timeout = static_cast<int>(std::max<long long>(left.count() + 1, 0));
        }
        int n = epoll_wait(epoll_fd_, events, 256, timeout);
        if (n < 0 && errno != EINTR)
            return errno;
        for (int i = 0; i < n; ++i) {
            if (events[i].data.ptr == nullptr) {
                accept_all();
                continue;
            }
            auto *conn = static_cast<Connection *>(events[i].data.ptr);
            if (conn->fd >= 0)
                on_event(conn->self, events[i].events);
        }
        closed_.clear();
        Clock::time_point now = Clock::now();
        while (!connections_.empty() && connections_.front().deadline <= now)
            close_connection(connections_.begin());
        closed_.clear();
    }
}

}  // namespace

int serve(int listen_fd, const std::function<Reply(const RequestHead &)> &handler, const ServerLimits &limits)
{
    Loop loop(listen_fd, handler, limits);
    return loop.run();
}

}  // namespace vnqtls
