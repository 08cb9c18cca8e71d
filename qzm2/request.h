// The request child's side of the request protocol on TCP port 1195: the salt
// greeting, the single receive and its limits, the lock gate, the dispatch on
// the request letter, the authentication line with its salted SHA-1 check,
// and the reply forms. The handlers live in request_actions.cpp (service and
// daemon actions), request_config_update.cpp (the @L sub-requests),
// request_listings.cpp (the fixed-layout listings) and info_records.cpp /
// info_services.cpp (the info records).
//
// Every handler takes the request buffer, which is also the reply buffer, and
// its end, and returns the length of the reply left at the start of the
// buffer (0: nothing more to send).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/socket.h>

#include "qzmlib/sha1.h"

// The request letters; the value of each is its character.
enum request_packet_code {
    req_extended = '@', req_config = 'A', req_bounce = 'B', req_info = 'C', req_timeout = 'D',
    req_restart = 'E', req_pass = 'F', req_stop = 'G', req_manual = 'H', req_automatic = 'I',
    req_chkpw = 'J', req_bstop = 'K', req_sysdown = 'L', req_maint = 'M', req_heartbeats = 'N',
    req_servlist = 'O', req_hostlist = 'P', req_hblist = 'Q', req_events = 'R', req_getconf = 'S',
    req_getstat = 'T', req_repair = 'U', req_block = 'W', req_unblock = 'X', req_log = 'Y',
    req_requesthandler = 'Z', req_sayrunning = '[', req_aux = 'a'
};

// The two-letter requests after '@': first letter * 256 + second.
enum extended_request_packet_code {
    ext_AQ = 'A' * 256 + 'Q', ext_LB = 'L' * 256 + 'B', ext_LC = 'L' * 256 + 'C', ext_LH = 'L' * 256 + 'H',
    ext_LL = 'L' * 256 + 'L', ext_LN = 'L' * 256 + 'N', ext_LR = 'L' * 256 + 'R', ext_LU = 'L' * 256 + 'U'
};

// The reply letters; the value of each is its character.
enum response_packet_code {
    rep_ok = 'a', rep_already = 'b', rep_notrun = 'c', rep_fail = 'd', rep_passfail = 'e',
    rep_stopping = 'f', rep_badservice = 'g', rep_manual = 'h', rep_sysdown = 'i', rep_not_broken = 'j',
    rep_busy = 'k', rep_args = 'l', rep_locked = 'm', rep_data = 'n', rep_ll_locked = 'p',
    rep_unknown = 'u', rep_waiting = 'w', rep_atend = 'z'
};

// Size of the request child's buffer, and the most one receive asks for.
constexpr size_t request_buffer_size = 65000;
constexpr size_t request_receive_limit = 64997;
// A message not starting with '@' and longer than this is dropped unanswered.
constexpr int request_max_plain_message = 1280;
// The newline ending the request line of an authenticated request must lie
// within this many bytes; the blank ending the user name within the next.
constexpr int request_max_auth_offset = 136;
constexpr int request_max_user_offset = 30;

// The install root under which the request handlers find etc/config, the
// password file and the files of the A request. The daemon never changes it;
// unit tests point it at a private folder.
extern std::string request_install_root;

// The requesting user for the request child's log lines: "[unknown]" until
// an authentication line has been read.
extern const char *request_user;

// "family address:port" of the peer, for the request child's log lines.
extern char request_peer_text[80];

// Serves one connection and returns (the caller ends the child with status
// 99): greets with the salt (8 lower-case hex digits and a newline), receives
// the message once, answers and closes `sock`. `pipe_fd` is the write end of
// the child's mailbox pipe to the parent (-1: none).
void handle_req(int sock, int pipe_fd, unsigned long salt, const struct sockaddr_storage *peer);

// Steps after the receive, without the network: `buf` holds `msgsize`
// received bytes and has room up to `bufend` (at least two bytes beyond the
// message). Applies the size limit, ends the message with a newline and a
// NUL, applies the lock gate and dispatches. Returns the reply length at the
// start of `buf`, or -1 when the message is dropped without a reply. `sock`
// is used only by handlers that stream (A) or read more (@LN); -1 is allowed.
int serve_request_message(int sock, char *buf, char *bufend, int msgsize, unsigned long salt, int pipe_fd);

// R: the info reply of C for the letters that follow, then "Events to
// follow\n" (both sent at once), and after 5 seconds the closing line as the
// reply.
int do_req_events(int sock, char *rbuf, char *rbufend);

// Dispatches on the first byte of `rbuf` (a message of `msgsize` bytes, ended
// by a newline and a NUL); returns the reply length left at the start of rbuf.
int call_request_handler(int sock, char *rbuf, char *rbufend, int msgsize, unsigned long request_salt,
                         const char **user, int pipe_fd);

// Checks the authentication line of the message in Inbuf (msgsize bytes,
// NUL-terminated; Outbuf is the same buffer). 0: the request may go on. 1:
// refused, with the reply letter ('i' or 'e') in Outbuf[0] and a reply
// length of 1. *User becomes the user name of the line once it is read.
int check_authorisation(char *Inbuf, char *Outbuf, char *Outbuffend, int msgsize, unsigned long Salt,
                        const char **User);

// The error form: `code`, a blank, the formatted text and a newline unless
// the text ends with one, cut at `end`. The text is formatted before the
// buffer is written (arguments may point into it). Returns the length.
int set_rep_error(char *buff, char *end, char code, const char *fmt, ...) __attribute__((format(printf, 4, 5)));

// Sends len bytes with at most three calls of send, going on with the rest
// after a partial send; what is unsent after the third is dropped. A socket
// of -1 sends nothing.
void ip_send(int sock, const char *buf, size_t len, int flags);

// The request digest: SHA-1 of the salt (4 bytes, most significant first),
// the request line, the user name and the user's stored password digest.
class shs_authenticate {
public:
    shs_authenticate();
    ~shs_authenticate();
    shs_authenticate(const shs_authenticate &) = delete;
    shs_authenticate &operator=(const shs_authenticate &) = delete;

    // Keeps a copy of `user` and looks up its stored digest: 0, 2 (no memory),
    // 3 (no such user) or 5 (the password file cannot be read).
    int set_user_info(const char *user);
    // Sets the stored digest directly (tests, benchmarks); keeps `user`.
    void set_password_digest(const char *user, const uint32_t words[5]);
    void update(const void *data, size_t size);
    // Appends the user name and the password digest and completes the hash
    // into digest (20 bytes). -1 without a user or with size below 20, else 20.
    int finish(unsigned char *digest, size_t size);

private:
    int get_password_entry(const char *User);

    char *username = nullptr;
    SHS_INFO shs_info;
    uint32_t password_hash_words[5] = {};
    unsigned char password_hash_bytes[20] = {};
    unsigned char data_buffer[64];
    int data_size = 0;
};

// Writes wordcount words as bytes, most significant byte first.
void copy_and_maybe_swap(unsigned char *dest, const uint32_t *src, int wordcount);
