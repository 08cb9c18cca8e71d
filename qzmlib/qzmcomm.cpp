// A single request-reply exchange. It receives once: callers talk to
// servers that answer in one segment, and a partial reply is theirs to judge.
#include "qzmlib/qzmcomm.h"

#include "qzmlib/hosts.h"
#include "qzmlib/kvisig.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

const char *qzmcomm_last_error_message = nullptr;

namespace {
// Catching SIGALRM with an empty handler keeps its default action, which would end the process,
// from applying.
void alarm_noted(int) {}
}  // namespace

int qzmcomm(char *buffer, size_t send_size, size_t buffer_size, const char *host, int port, int timeout)
{
    qzmcomm_last_error_message = nullptr;
    // The lookup comes before the alarm is armed, so timeout bounds only the connect, send and
    // receive steps together.
    struct hostent *he = gethost(host);
    if (he == nullptr || he->h_addr_list == nullptr || he->h_addr_list[0] == nullptr) {
        qzmcomm_last_error_message = "Can't get address for host";
        return -1;
    }
    if (timeout > 0) {
        kvi_sigset(SIGALRM, alarm_noted);
        alarm(static_cast<unsigned>(timeout));
    }
    int result = -1;
    int saved = 0;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        saved = errno;
        qzmcomm_last_error_message = "Can't create socket";
    } else {
        struct sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        // Only the first address of the host is tried; a host with several gets no second attempt.
        memcpy(&sa.sin_addr, he->h_addr_list[0], sizeof sa.sin_addr);
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) < 0) {
            saved = errno;
            // MSG_NOSIGNAL makes a connection closed by the server show up as a failed send
            // (EPIPE) instead of a SIGPIPE that could end the process.
            qzmcomm_last_error_message = "Can't connect to server";
        } else if (send(fd, buffer, send_size, MSG_NOSIGNAL) != static_cast<ssize_t>(send_size)) {
            saved = errno;
            qzmcomm_last_error_message = "Can't communicate with server";
        } else {
            size_t room = buffer_size > 0 ? buffer_size - 1 : 0;
            ssize_t got = recv(fd, buffer, room, 0);
            if (got < 0) {
                saved = errno;
                qzmcomm_last_error_message = "Error reading reply from server";
            } else {
                // The byte held back from recv takes the NUL: a 512-byte buffer receives at most
                // 511. A server that closes without answering gives 0 and an empty string, which
                // counts as success.
                buffer[got] = '\0';
                result = static_cast<int>(got);
            }
        }
        close(fd);
    }
    // Cancels what is left of the time-out so that it cannot go off later in the caller's code.
    if (timeout > 0)
        alarm(0);
    // close() may have changed errno since the failure, so the failing step's value goes back
    // last.
    if (result < 0)
        errno = saved;
    return result;
}
