// The HTTP side of the allowed-host check service: a request-head parser
// and a single-threaded event loop that serves every connection at once.
//
// The web server in front asks before each certificate, so one slow or idle
// client must never delay another's answer: a connection costs a descriptor
// and a few bytes while it waits, not a thread, and every connection must
// deliver a whole request within a fixed time of its last answer (or of
// being accepted), whatever it trickles, or it is closed.
#ifndef QZMHTTP_CHECK_SERVER_H
#define QZMHTTP_CHECK_SERVER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vnqtls {

// A request's head, as far as the service reads it.
struct RequestHead {
    std::string method;   // as sent, case kept
    std::string target;   // the request target, undecoded
    bool keep_alive = false;  // the connection may carry another request
    bool chunked = false;     // a Transfer-Encoding body: its end is not read
    uint64_t body_length = 0; // Content-Length bytes after the head
    size_t head_length = 0;   // bytes of the head, its blank line included
};

enum class HeadStatus { incomplete, complete, bad };

// Longest head read; anything longer is a bad request.
constexpr size_t max_head_bytes = 8192;

// Parses the head at the start of `buffer` (lines end in CRLF or LF).
HeadStatus parse_head(std::string_view buffer, RequestHead &head);

enum class QueryValue { absent, decoded, undecodable };

// The value of the first pair of a request target's query whose name,
// URL-decoded ("+" is a blank), is `name`. decoded: *value holds the decoded
// value; undecodable: the value has a broken escape or a ";", and *value
// holds it as sent; absent: no such pair, *value is "". A later pair of the
// same name never stands in for a first one that cannot be decoded.
QueryValue query_value(std::string_view target, std::string_view name, std::string *value);

struct Reply {
    int status = 404;  // 200 or 404
    std::string body;
};

// The reply's bytes; `close` adds "Connection: close".
std::string format_reply(const Reply &reply, bool close);

struct ServerLimits {
    int request_ms = 5000;           // to deliver a whole request, and to linger after a last reply
    size_t max_connections = 16384;  // the oldest connection gives way beyond this
};

// Serves on a listening socket until a fatal error (returned as errno).
// The handler sees each complete head, GET or not, and must not block.
int serve(int listen_fd, const std::function<Reply(const RequestHead &)> &handler, const ServerLimits &limits);

}  // namespace vnqtls

#endif
