// pipecall: sends standard input once to a TCP server (by default the
// cluster monitor's port) and copies the reply to standard output.
#include "qzmlib/find_basename.h"
#include "qzmlib/hosts.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Makes one request and reply exchange over TCP: stdin is collected, sent with a single call, and
// what comes back goes to stdout until the server closes the connection. main checks the options,
// host and port first, then starts the time limit, reads the input, resolves, connects, sends and
// copies. Nothing is sent until stdin has ended within message_size bytes. Failures, the time
// limit included, end with exit code 1.
constexpr size_t message_size = 8192;
constexpr int default_port = 1195;
const char *program = "pipecall";

void usage(FILE *out)
{
    fprintf(out,
            "Usage: %s [options] host [port]\n"
            "Copies from stdin to network, and then from network to stdout.\n"
            "Options are:\n"
            " -h            Print this help summary\n"
            " -v            Print version and exit\n"
            " -w <seconds>  Timeout after this number of seconds\n"
            " --            Terminate options (allows host to start with '-')\n",
            program);
}

// The time limit ends the run wherever it stands, without a word.
void timed_out(int) { _exit(1); }

// Returns 1 so that main can report and leave in one statement. An error of 0 means there is no
// errno text to add.
int fail(const char *message, int error)
{
    if (error != 0)
        fprintf(stderr, "%s: %s - %s\n", program, message, strerror(error));
    else
        fprintf(stderr, "%s: %s\n", program, message);
    return 1;
}

// write may take fewer bytes than offered: if 4096 of 8192 are taken, the next round offers the
// remaining 4096. False leaves errno for the caller's message.
bool write_all(const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = write(1, data, size);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    program = find_basename(argv[0]);
    long timeout = 0;
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const char *arg = argv[i];
        // The index moves past the marker before the loop ends, so the next argument is the host
        // even if it starts with a dash.
        if (strncmp(arg, "--", 2) == 0) {
            ++i;
            break;
        }
        if (strcmp(arg, "-h") == 0) {
            usage(stdout);
            return 0;
        }
        if (strncmp(arg, "-w", 2) == 0) {
            // Both -w5 and -w 5 are accepted; the second form takes the next argument and moves i
            // onto it.
            const char *value = arg[2] != '\0' ? arg + 2 : nullptr;
            if (value == nullptr) {
                if (i + 1 >= argc) {
                    fprintf(stderr, "%s: Missing timeout after -w\n", program);
                    return 1;
                }
                value = argv[++i];
            }
            // strtol would also accept leading blanks and a sign, so asking for a digit first
            // keeps a value such as -5 out.
            if (!isdigit(static_cast<unsigned char>(value[0]))) {
                fprintf(stderr, "%s: Missing number for -w (\"%s\" found)\n", program, value);
                return 1;
            }
            errno = 0;
            timeout = strtol(value, nullptr, 10);
            // alarm() holds an unsigned number of seconds: a larger limit
            // would be cut to its low bits, 2^32 to no limit at all.
            if (errno == ERANGE || timeout > static_cast<long>(UINT_MAX)) {
                fprintf(stderr, "%s: Timeout out of range for -w (\"%s\" found)\n", program, value);
                return 1;
            }
            continue;
        }
        fprintf(stderr, "%s: Unknown option in %s\n", program, arg);
        return 1;
    }
    if (i >= argc) {
        fprintf(stderr, "%s: Missing host\n", program);
        usage(stderr);
        return 1;
    }
    const char *host = argv[i++];
    int port = default_port;
    if (i < argc) {
        char *end = nullptr;
        long value = strtol(argv[i], &end, 10);
        // The end pointer catches text without a number and trailing characters: 80x stops at x
        // and is refused, as are 0 and 65536.
        if (end == argv[i] || *end != '\0' || value < 1 || value > 65535) {
            fprintf(stderr, "%s: Bad port %s\n", program, argv[i]);
            return 1;
        }
        port = static_cast<int>(value);
        ++i;
    }
    if (i < argc) {
        fprintf(stderr, "%s: Extra args on line\n", program);
        return 1;
    }

    // The clock starts before stdin is read, so the limit covers a slow producer, the name lookup
    // and the connection as well as the reply. With 0 no alarm is set.
    if (timeout > 0) {
        signal(SIGALRM, timed_out);
        alarm(static_cast<unsigned>(timeout));
    }

    // The whole input is read before connecting: input the server would
    // only see cut short is refused instead of being sent in part.
    static char buffer[message_size + 1];
    size_t used = 0;
    for (;;) {
        // The spare byte of the buffer tells a full message from one that is too long. After 8192
        // bytes one more byte is requested: end of input accepts the message, another byte makes
        // used 8193 and refuses it. It also keeps the requested size above 0, since a read of 0
        // bytes would look like end of input.
        ssize_t n = read(0, buffer + used, sizeof buffer - used);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail("Error reading from stdin", errno);
        }
        if (n == 0)
            break;
        used += static_cast<size_t>(n);
        if (used > message_size) {
            fprintf(stderr, "%s: Input longer than %zu bytes, nothing sent\n", program, message_size);
            return 1;
        }
    }

    errno = 0;
    struct hostent *he = gethost(host);
    if (he == nullptr || he->h_addrtype != AF_INET || he->h_addr_list == nullptr || he->h_addr_list[0] == nullptr)
        return fail("Can't get address for host", 0);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return fail("Can't create socket", errno);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    memcpy(&sa.sin_addr, he->h_addr_list[0], sizeof sa.sin_addr);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sa), sizeof sa) < 0) {
        // Saved before close, which may change errno.
        int error = errno;
        close(fd);
        return fail("Can't connect to server", error);
    }
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return, where SIGPIPE would
    // end the program without a message. Empty input skips the send, but the reply is still read.
    if (used > 0 && send(fd, buffer, used, MSG_NOSIGNAL) != static_cast<ssize_t>(used)) {
        int error = errno;
        close(fd);
        return fail("Can't send message to server", error);
    }
    char piece[message_size];
    for (;;) {
        ssize_t n = recv(fd, piece, sizeof piece, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            int error = errno;
            close(fd);
            return fail("Error reading from server", error);
        }
        // The server closing its side is the normal end of the reply; a server that keeps the
        // connection open holds the program here until the time limit, if one was set.
        if (n == 0)
            break;
        if (!write_all(piece, static_cast<size_t>(n))) {
            int error = errno;
            close(fd);
            return fail("Error writing to stdout", error);
        }
    }
    alarm(0);
    close(fd);
    return 0;
}
