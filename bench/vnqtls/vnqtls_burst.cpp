// Client side of the vnqtls benchmark, run inside a test host: opens
// `--idle` connections that never send a request, then
//   burst:  opens `--burst` connections at once, each asking one check, and
//           times each from its connect() to the end of its answer;
//   beside: asks `--single` checks one after the other on new connections.
// Prints the latencies in milliseconds as JSON.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// one_check() reads until the stream ends, so it depends on Connection: close here. Senders pass
// sizeof request - 1 to leave out the terminating zero byte.
const char request[] = "GET /?domain=node1 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// A non-blocking connect() normally returns -1 with EINPROGRESS, which counts as started; epoll
// reports the outcome later. Any other failure ends the process, including a failed socket(),
// since connect() on -1 fails too.
int open_socket(bool blocking)
{
    int fd = socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(8331);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        perror("connect");
        exit(1);
    }
    return fd;
}

// One burst connection. Its index in the vector is also its epoll tag, and fd becomes -1 once it
// is finished.
struct Pending {
    int fd;
    Clock::time_point start;
    bool sent = false;
    std::string answer;
};

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void print(const char *name, const std::vector<double> &values, bool last)
{
    printf("\"%s\": [", name);
    for (size_t i = 0; i < values.size(); ++i)
        printf("%s%.3f", i ? ", " : "", values[i]);
    printf("]%s", last ? "" : ", ");
}

// Returns latencies of answered connections in the order they finished, not the order they were
// opened. The rest are added to *failures.
std::vector<double> burst(int count, int *failures)
{
    int ep = epoll_create1(0);
    std::vector<Pending> pending(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        // All connections are opened before the first epoll_wait(), so an early connection's time
        // also covers the opening of those after it.
        pending[i].start = Clock::now();
        pending[i].fd = open_socket(false);
        struct epoll_event ev = {};
        ev.events = EPOLLOUT | EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, pending[i].fd, &ev);
    }
    std::vector<double> latencies;
    int left = count;
    struct epoll_event events[256];
    while (left > 0) {
        // The 30 seconds restart with each wait, so they limit silence and not the whole burst.
        // Connections still open when the loop ends count as failures.
        int n = epoll_wait(ep, events, 256, 30000);
        if (n <= 0)
            break;
        for (int e = 0; e < n; ++e) {
            Pending &p = pending[events[e].data.u32];
            if (p.fd < 0)
                continue;
            if (!p.sent && (events[e].events & EPOLLOUT)) {
                if (send(p.fd, request, sizeof request - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request - 1)) {
                    p.sent = true;
                    struct epoll_event ev = {};
                    // A connected socket is nearly always writable, so with level-triggered epoll,
                    // keeping EPOLLOUT would wake the loop without cause while the answer is
                    // awaited.
                    ev.events = EPOLLIN;
                    ev.data.u32 = events[e].data.u32;
                    epoll_ctl(ep, EPOLL_CTL_MOD, p.fd, &ev);
                }
                continue;
            }
            char buf[1024];
            ssize_t got = read(p.fd, buf, sizeof buf);
            if (got > 0) {
                p.answer.append(buf, static_cast<size_t>(got));
                // An answer is complete when its collected text ends in "OK", however it was
                // split: after a read ending in "O" the loop goes on, and a following "K"
                // completes it. The size test comes first because compare() throws when its
                // position lies past the end.
                if (p.answer.size() < 4 || p.answer.compare(p.answer.size() - 2, 2, "OK") != 0)
                    continue;
                latencies.push_back(ms_since(p.start));
            } else if (got < 0 && errno == EAGAIN) {
                continue;
            } else {
                // End of stream or a read error before the closing "OK" is a failure and adds no
                // latency.
                ++*failures;
            }
            close(p.fd);
            p.fd = -1;
            --left;
        }
    }
    *failures += left;
    close(ep);
    return latencies;
}

// Unlike burst(), this times up to the end of the stream. A failure returns -1, which main()
// prints among the single values without raising "failures".
double one_check()
{
    Clock::time_point start = Clock::now();
    int fd = open_socket(true);
    if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) < 0)
        return -1;
    std::string answer;
    char buf[1024];
    ssize_t got;
    while ((got = read(fd, buf, sizeof buf)) > 0)
        answer.append(buf, static_cast<size_t>(got));
    close(fd);
    return answer.size() >= 2 && answer.compare(answer.size() - 2, 2, "OK") == 0 ? ms_since(start) : -1;
}

}  // namespace

int main(int argc, char **argv)
{
    int idle = 0, count = 1000, single = 50;
    // Options are read in pairs: a last argument without a value is ignored, and an unknown name
    // is skipped together with its value.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        int value = atoi(argv[i + 1]);
        if (name == "--idle")
            idle = value;
        else if (name == "--burst")
            count = value;
        else if (name == "--single")
            single = value;
    }
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    // Each connection holds a descriptor and the idle ones stay open throughout, so the soft limit
    // is raised to the hard one.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    std::vector<int> held;
    // Connected without waiting for each handshake: with a short listen
    // queue the later ones would otherwise take seconds to get in, and be
    // gone from the server before the first check.
    for (int i = 0; i < idle; ++i)
        held.push_back(open_socket(false));
    int failures = 0;
    std::vector<double> burst_ms = count > 0 ? burst(count, &failures) : std::vector<double>();
    std::vector<double> single_ms;
    for (int i = 0; i < single; ++i)
        single_ms.push_back(one_check());
    printf("{");
    print("burst", burst_ms, false);
    print("single", single_ms, false);
    printf("\"failures\": %d}\n", failures);
    for (int fd : held)
        close(fd);
    return 0;
}
