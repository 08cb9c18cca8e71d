// The request child: one connection, one request. The parent accepts the
// connection and forks; everything here runs in that child, reads its own
// copy of the model, and changes the daemon only through the shared segment,
// the mailbox pipe and files under etc.
//
// The buffer discipline: the message is received once into a 65000-byte
// buffer and the reply is built over it. Handlers must never read past the
// NUL the receive step puts after the message, nor write past the buffer.
#include "request.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "config.h"
#include "daemon_log.h"
#include "daemon_paths.h"
#include "info_records.h"
#include "qzmlib/bstring.h"
#include "qzmlib/digest_text.h"
#include "qzmlib/passwd_file.h"
#include "request_actions.h"
#include "request_config_update.h"
#include "request_listings.h"
#include "shared_segment.h"
#include "sockets.h"

// handle_req drives one exchange: it sends the salt, receives one message, has
// serve_request_message bound, gate and dispatch it, and sends as many bytes as the returned
// length says. call_request_handler picks the handler by the first byte; for many letters it runs
// check_authorisation first, which rebuilds the expected digest with shs_authenticate from the
// same salt the client was sent. Request and reply share one buffer, so a field needed after the
// reply is begun must be copied or used before that. A returned length of 0 or less sends nothing.
std::string request_install_root = QZM_ROOT;
const char *request_user = "[unknown]";
char request_peer_text[80] = "";

// ---------------------------------------------------------------------------
// Reply helpers

int set_rep_error(char *buff, char *end, char code, const char *fmt, ...)
{
    // Format first: the arguments may point into the buffer we overwrite.
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 1023 characters is cut here, before the cut at the end of the reply buffer
    // applies.
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n < 0)
        text[0] = '\0';
    debug(4, "handle_req: %s", text);
    // Without room for the code and the blank there is no reply at all: handle_req sends nothing
    // for a length of 0.
    if (end - buff < 2)
        return 0;
    char *p = buff;
    *p++ = code;
    *p++ = ' ';
    p = bstrcpy(p, end, text);
    size_t len = strlen(text);
    // For code 'd' and the text "Bad" the buffer becomes "d Bad" and a newline, length 6; a text
    // that brings its own newline gets no second one.
    if (p < end - 1 && (len == 0 || text[len - 1] != '\n'))
        p = bstrcpy(p, end, "\n");
    if (p >= end)
        p = end - 1;  // cut: the last byte holds the NUL, which is not sent
    return static_cast<int>(p - buff);
}

void ip_send(int sock, const char *buf, size_t len, int flags)
{
    if (sock < 0)
        return;
    // Failed and partial sends both use up an attempt. If the first call takes 100 of 250 bytes,
    // the second starts at byte 100 with 150 left.
    for (int attempt = 0; attempt < 3 && len > 0; ++attempt) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // could end the child before it logs anything.
        ssize_t n = send(sock, buf, len, flags | MSG_NOSIGNAL);
        if (n < 0) {
            // errno is saved at once because later calls may change it. EAGAIN is retried without
            // a log line.
            int err = errno;
            if (err != EAGAIN)
                debug(0, "handle_req: %ld byte send failed: %s", (long)len, strerror(err));
            sleep(1);
            continue;
        }
        buf += n;
        len -= static_cast<size_t>(n);
    }
}

void copy_and_maybe_swap(unsigned char *dest, const uint32_t *src, int wordcount)
{
    // Shifting instead of copying memory gives the same bytes on every host: 0x01020304 becomes 01
    // 02 03 04. dest needs room for 4 * wordcount bytes.
    for (int i = 0; i < wordcount; ++i) {
        dest[4 * i] = static_cast<unsigned char>(src[i] >> 24);
        dest[4 * i + 1] = static_cast<unsigned char>(src[i] >> 16);
        dest[4 * i + 2] = static_cast<unsigned char>(src[i] >> 8);
        dest[4 * i + 3] = static_cast<unsigned char>(src[i]);
    }
}

// ---------------------------------------------------------------------------
// The request digest

shs_authenticate::shs_authenticate()
{
    shsInit(&shs_info);
}

shs_authenticate::~shs_authenticate()
{
    free(username);
}

int shs_authenticate::set_user_info(const char *user)
{
    // The old name is released first, so the object can be given another user. The copy comes from
    // strdup and is owned here until the destructor frees it.
    free(username);
    username = strdup(user);
    if (!username)
        return 2;
    return get_password_entry(user);
}

void shs_authenticate::set_password_digest(const char *user, const uint32_t words[5])
{
    free(username);
    username = strdup(user);
    memcpy(password_hash_words, words, sizeof password_hash_words);
    copy_and_maybe_swap(password_hash_bytes, password_hash_words, 5);
}

// Reads the password file on each lookup, finds the user's entry and keeps its digest both as
// words and as the bytes that finish hashes. A stored digest that cannot be decoded gives 3, the
// same code as an unknown user.
int shs_authenticate::get_password_entry(const char *User)
{
    std::string file = request_install_root + "/etc/passwd";
    int result = read_password_file(file.c_str(), 0);
    if (result != pwf_ok) {
        char text[256];
        snprintf(text, sizeof text, pwd_file_err(result), strerror(errno));
        debug(0, "%s", text);
        return 5;
    }
    long index = find_entry(User);
    if (index < 0)
        return 3;
    if (ascii_to_digest(password_hash_words, pfile.entry[index].pass) != 0)
        return 3;
    copy_and_maybe_swap(password_hash_bytes, password_hash_words, 5);
    return 0;
}

void shs_authenticate::update(const void *data, size_t size)
{
    // The SHA-1 unit's update takes whole 64-byte blocks on every call but
    // the last: hold back the remainder until a block is complete.
    const unsigned char *p = static_cast<const unsigned char *>(data);
    while (size > 0) {
        // data_size stays between 0 and 63 from one call to the next, so take is at least 1 and
        // the loop always advances. After the 4-byte salt, a 100-byte line first adds 60 bytes to
        // complete a block, and the remaining 40 wait in data_buffer.
        size_t take = 64 - static_cast<size_t>(data_size);
        if (take > size)
            take = size;
        memcpy(data_buffer + data_size, p, take);
        data_size += static_cast<int>(take);
        p += take;
        size -= take;
        if (data_size == 64) {
            shsUpdate(&shs_info, data_buffer, 64);
            data_size = 0;
        }
    }
}

// Works once per object: it adds the name and password digest to the running hash and then closes
// it. The salt and the request line must already have gone in through update, in that order, or
// the result will not match the client's.
int shs_authenticate::finish(unsigned char *digest, size_t size)
{
    if (!username || size < 20)
        return -1;
    update(username, strlen(username));
    update(password_hash_bytes, sizeof password_hash_bytes);
    // This is the one call that may pass a partial block, so it has to come directly before
    // shsFinal.
    shsUpdate(&shs_info, data_buffer, data_size);
    data_size = 0;
    shsFinal(&shs_info);
    shsGetDigest(&shs_info, digest);
    return 20;
}

// ---------------------------------------------------------------------------
// Authentication

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    // The -1 also covers the newline and the NUL after the message, so a digest that is too short
    // stops the digit loop.
    return -1;
}

// Finds the request line and the user name, looks the user up, then hashes and compares. The
// failure code goes only to the log; each failure is answered with the same letter, so the client
// cannot tell an unknown user from a wrong password. On success the buffer is left untouched, and
// the handler can still parse the request.
int check_authorisation(char *Inbuf, char *Outbuf, char * /*Outbuffend*/, int msgsize, unsigned long Salt,
                        const char **User)
{
    unsigned action = action_word_get();
    // A daemon that is stopping or halting refuses before the message is parsed, so even a wrong
    // password gets the system-down letter here.
    if (action & (QZM_ACTION_STOP | QZM_ACTION_HALTING)) {
        Outbuf[0] = rep_sysdown;
        return 1;
    }
    int failure = 0;
    const char *message_end = Inbuf + msgsize;
    // The search covers the shorter of the message and 136 bytes, so the newline must be at offset
    // 0 to 135 and no byte beyond the message is looked at.
    size_t window = static_cast<size_t>(msgsize < request_max_auth_offset ? msgsize : request_max_auth_offset);
    const char *newline = static_cast<const char *>(memchr(Inbuf, '\n', window));
    const char *auth = nullptr, *blank = nullptr;
    shs_authenticate shs;
    if (!newline) {
        debug(6, "Can't find authentication line");
        failure = 1;
    } else {
        auth = newline + 1;
        // room is 0 when the newline is the last received byte; memchr then finds nothing and the
        // request fails with code 2.
        size_t room = static_cast<size_t>(message_end - auth);
        blank = static_cast<const char *>(
            memchr(auth, ' ', room < static_cast<size_t>(request_max_user_offset) ? room : request_max_user_offset));
        if (!blank) {
            debug(6, "Can't extract authentication username");
            failure = 2;
        } else {
            // The name is shorter than 30 bytes: one buffer for the child's life.
            static char name[request_max_user_offset + 1];
            size_t length = static_cast<size_t>(blank - auth);
            memcpy(name, auth, length);
            name[length] = '\0';
            debug(8, "Checking authorisation for user %s", name);
            *User = name;
            failure = shs.set_user_info(name);
        }
    }
    if (failure) {
        debug(8, "Authentication failure code %d before hashing", failure);
    } else {
        // The authentication line carries a secret: log only the request line.
        debug(4, "Command + auth = <<%.*s\n****>>\n", (int)(newline - Inbuf), Inbuf);
        // The bytes are laid out as in the greeting: salt 0x12345678 was sent as "12345678" and is
        // hashed as 12 34 56 78.
        unsigned char salt[4] = {static_cast<unsigned char>(Salt >> 24), static_cast<unsigned char>(Salt >> 16),
                                 static_cast<unsigned char>(Salt >> 8), static_cast<unsigned char>(Salt)};
        shs.update(salt, 4);
        // The newline itself is not hashed; a client that includes it gets a different digest.
        shs.update(Inbuf, static_cast<size_t>(newline - Inbuf));
        unsigned char expected[20];
        shs.finish(expected, sizeof expected);
        unsigned char given[20];
        long count = 0;
        const char *p = blank + 1;
        // Each round turns two digits into one byte, so count 38 fills given[19] and ends the loop
        // at 40. Testing p + 1 keeps both digits inside the message.
        for (; count < 40 && p + 1 < message_end; p += 2) {
            int hi = hex_value(p[0]), lo = hex_value(p[1]);
            if (hi < 0 || lo < 0)
                break;
            given[count / 2] = static_cast<unsigned char>(hi * 16 + lo);
            count += 2;
        }
        // This test must precede the comparison, since given is filled only as far as digits were
        // read.
        if (count < 40) {
            debug(0, "Auth key string is %ld bytes, expected %d", count, 40);
            failure = 7;
        } else if (memcmp(given, expected, 20) != 0) {
            failure = 4;
        }
    }
    debug(4, "Authorisation %s, result = %d.", failure ? "failed" : "succeeded", failure);
    if (failure) {
        Outbuf[0] = rep_passfail;
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Dispatch

// Authenticates, then runs the handler; a refusal is the one-letter reply.
#define AUTHENTICATED(call)                                                                      \
    do {                                                                                         \
        if (check_authorisation(rbuf, rbuf, rbufend, msgsize, request_salt, user))               \
            return 1;                                                                            \
        return (call);                                                                           \
    } while (0)

// The macro returns on both of its paths, so its cases need no break. It evaluates the handler
// call only after the check, and *user is therefore already the name from the authentication line.
// Cases that return a handler directly are answered without authentication.
int call_request_handler(int sock, char *rbuf, char *rbufend, int msgsize, unsigned long request_salt,
                         const char **user, int pipe_fd)
{
    unsigned char letter = static_cast<unsigned char>(rbuf[0]);
    switch (letter) {
    case req_extended: {
        if (rbuf[1] == 'L')
            AUTHENTICATED(do_config_update_request(sock, rbuf, rbufend, msgsize, rbuf, rbufend, request_salt, *user));
        if (rbuf[1] == 'A') {
            // The check comes before the third letter is examined, so an unauthenticated client
            // gets a refusal even for an unknown @A request.
            if (check_authorisation(rbuf, rbuf, rbufend, msgsize, request_salt, user))
                return 1;
            if (rbuf[2] == 'Q')
                return do_req_ext_AQ(rbuf, rbufend, *user);
            debug(1, "Unknown %s request: %s", "do_misc_authenticated_command", "Unknown @A request");
            return set_rep_error(rbuf, rbufend, rep_fail, "Unknown @A request\n");
        }
        return set_rep_error(rbuf, rbufend, rep_unknown, "Unknown @ request\n");
    }
    case req_config: {
        const char *p = rbuf + 1;
        while (*p == ' ' || *p == '\t')
            ++p;
        // Only a printable character after the blanks counts as a name and requires
        // authentication. "A" followed directly by the newline takes the open path with a null
        // name.
        if (*p > ' ' && *p < 0x7f) {
            // The name is copied because the handler receives the same buffer to build its reply
            // in.
            std::string name(p, strcspn(p, "\n"));
            AUTHENTICATED(do_req_config(rbuf, rbufend, sock, name.c_str()));
        }
        return do_req_config(rbuf, rbufend, sock, nullptr);
    }
    case req_bounce:
        AUTHENTICATED(do_req_bounce(rbuf, rbufend, *user));
    case req_info:
        return do_req_info(rbuf, rbuf, rbufend);
    case req_timeout:
        AUTHENTICATED(do_req_timeout(rbuf, rbufend, *user));
    case req_pass:
        AUTHENTICATED(do_req_pass(rbuf, rbufend, *user));
    case req_stop:
        AUTHENTICATED(do_req_stop(rbuf, rbufend, *user));
    case req_manual:
    case req_automatic:
        AUTHENTICATED(do_req_man_auto(rbuf, rbufend, *user));
    case req_chkpw:
        AUTHENTICATED(do_req2a(rbuf, rbufend, *user));
    case req_bstop:
        AUTHENTICATED(do_req_bstop(rbuf, rbufend, *user));
    case req_sysdown:
        AUTHENTICATED(do_req_sysdown(rbuf, rbufend, *user));
    case req_maint:
        AUTHENTICATED(do_req_maint(rbuf, rbufend, *user));
    case req_heartbeats:
        return do_req_heartbeats(rbuf, rbufend);
    case req_servlist:
        return do_req_servlist(rbuf, rbufend);
    case req_hostlist:
        return do_req_hostlist(rbuf, rbuf, rbufend);
    case req_hblist:
        return do_req_hblist(rbuf, rbuf, rbufend);
    case req_events:
        return do_req_events(sock, rbuf, rbufend);
    case req_getconf:
        return do_req_getconf(rbuf, rbufend);
    case req_getstat:
        return get_fullstatus(rbuf, rbuf, rbufend);
    case req_repair:
        AUTHENTICATED(do_req_repair(rbuf, rbufend, *user));
    case req_block:
    case req_unblock:
        AUTHENTICATED(do_req_block(rbuf, rbufend, *user));
    case req_log:
        return do_req_log(rbuf, rbufend, msgsize, pipe_fd);
    case req_requesthandler:
        return do_req_requesthandler(rbuf, rbuf, rbufend);
    case req_sayrunning:
        AUTHENTICATED(do_sayrunning(rbuf, rbufend, *user));
    case req_aux:
        AUTHENTICATED(do_req_aux(rbuf, rbufend, pipe_fd));
    default: {
        // "d" and the text with no blank between them.
        static const char unknown[] = "dUnknown request\n";
        // The terminating NUL is left out of both the copy and the length, so 17 bytes are sent.
        memcpy(rbuf, unknown, sizeof unknown - 1);
        return static_cast<int>(sizeof unknown - 1);
    }
    }
}

int serve_request_message(int sock, char *buf, char *bufend, int msgsize, unsigned long salt, int pipe_fd)
{
    // The two spare bytes are for the newline and NUL written below.
    if (msgsize < 0 || bufend - buf < msgsize + 2)
        return -1;
    // Only '@' requests may use the rest of the buffer; any other message of 1281 bytes or more is
    // dropped without an answer.
    if (msgsize > request_max_plain_message && buf[0] != '@') {
        debug(5, "handle_req: message too big (DOS attack?)... ignoring\n");
        return -1;
    }
    // Every message ends with a newline, and a NUL after it bounds every scan.
    buf[msgsize] = '\n';
    buf[msgsize + 1] = '\0';
    size_t first_line = strcspn(buf, "\n");
    // At most 32 bytes of the first line are logged, which keeps the authentication line that
    // follows it out of the log.
    debug(2, "handle_req(%.*s) from %s salt=%08lx %d bytes", (int)(first_line < 32 ? first_line : 32), buf,
          request_peer_text, salt & 0xFFFFFFFFul, msgsize);
    // The gate comes before dispatch and authentication. While the lock is held only C and the @L
    // requests pass, so the @L exchange itself can go on; everything else gets the locked reply.
    if (ll_locked() && buf[0] != req_info && !(buf[0] == '@' && buf[1] == 'L')) {
        static const char locked[] = "p@LL locked";
        memcpy(buf, locked, sizeof locked - 1);
        return static_cast<int>(sizeof locked - 1);
    }
    return call_request_handler(sock, buf, bufend, msgsize, salt, &request_user, pipe_fd);
}

int do_req_events(int sock, char *rbuf, char *rbufend)
{
    int len = do_req_info(rbuf, rbuf, rbufend);
    static const char follow[] = "Events to follow\n";
    char *p = bstrcpy(rbuf + len, rbufend, follow);
    // The first part is sent from here because the buffer is about to be reused for the closing
    // line, which the caller sends.
    ip_send(sock, rbuf, static_cast<size_t>(p - rbuf), 0);
    if (sock >= 0)
        sleep(5);
    return static_cast<int>(bstrcpy(rbuf, rbufend, "Event process terminating\n") - rbuf);
}

void handle_req(int sock, int pipe_fd, unsigned long salt, const struct sockaddr_storage *peer)
{
    const sockaddr *sa = reinterpret_cast<const sockaddr *>(peer);
    // Each call continues where the previous one ended, within the 80 bytes. The text must be
    // complete before the first log line that prints it.
    char *p = bstr_sockfamily(request_peer_text, request_peer_text + sizeof request_peer_text, sa);
    p = bstrcpy(p, request_peer_text + sizeof request_peer_text, " ");
    bstr_sockaddrport(p, request_peer_text + sizeof request_peer_text, sa);

    char greeting[10];
    // unsigned long may be 64 bits wide; without the mask a larger salt could print more than 8
    // digits and push the newline out of the 10-byte array.
    snprintf(greeting, sizeof greeting, "%08lx\n", salt & 0xFFFFFFFFul);
    // The greeting has to go out before the receive, since the client needs the salt to compute
    // its digest.
    ip_send(sock, greeting, 9, 0);
    debug(9, "Sent salt=%.8s to %s", greeting, request_peer_text);

    static char buffer[request_buffer_size];
    // A poll time of zero or less still gives the client one unit of waiting time.
    int timeout = config.poll_time > 0 ? static_cast<int>(config.poll_time) : 1;
    // Even 64998 received bytes leave room for the newline and NUL: together they fill the
    // 65000-byte buffer exactly.
    ssize_t n = recv_ip_msg(sock, buffer, request_receive_limit + 1, timeout);
    if (n <= 0) {
        debug(5, "handle_req: recv error... ignoring request\n");
        close(sock);
        return;
    }
    int len = serve_request_message(sock, buffer, buffer + sizeof buffer, static_cast<int>(n), salt, pipe_fd);
    if (len > 0) {
        if (len <= 509)
            debug(6, "handle_req: returning %d: %.*s", len, len, buffer);
        else
            debug(6, "handle_req: returning %d bytes", len);
        ip_send(sock, buffer, static_cast<size_t>(len), 0);
    }
    close(sock);
}
