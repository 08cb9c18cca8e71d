// Reads every record of every node given through the client API's info
// cache, three times in one process: cold (empty cache), warm (at once
// again) and after the cluster's poll time has passed. For each pass it
// prints the wall time and how many TCP connections the daemons accepted
// meanwhile. The count comes from the daemons themselves: every accepted
// connection raises a daemon's request salt by one, so the greeting of a
// connection made just before and just after a pass brackets the pass.
//
//   qzmapi_cache_bench NODE...      (inside a test host; see cache_bench.py)
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netdb.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "qzmapi/qzmapi.h"

namespace {

// The salt of a new connection to node's daemon, or -1.
long long greeting_salt(const std::string &node)
{
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(node.c_str(), "1195", &hints, &res) != 0)
        return -1;
    long long salt = -1;
    int fd = socket(res->ai_family, res->ai_socktype, res->ai_protocol);
    if (fd >= 0 && connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
        char greeting[9];
        size_t got = 0;
        while (got < sizeof greeting) {
            ssize_t n = recv(fd, greeting + got, sizeof greeting - got, 0);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (got == sizeof greeting)
            salt = std::strtoll(std::string(greeting, 8).c_str(), nullptr, 16);
    }
    if (fd >= 0)
        close(fd);
    freeaddrinfo(res);
    return salt;
}

std::vector<long long> salts(const std::vector<std::string> &nodes)
{
    std::vector<long long> out;
    for (const auto &n : nodes)
        out.push_back(greeting_salt(n));
    return out;
}

// Every line of every record letter the cache keeps, of every node.
size_t read_all(const std::vector<std::string> &nodes)
{
    static const char letters[] = "BCFGHINPRSW";
    size_t bytes = 0;
    for (const auto &node : nodes)
        for (const char *l = letters; *l; ++l)
            bytes += qzm5::qzmCache.getAllLetterInfoHandler(*l, node, true, "bench").size();
    return bytes;
}

void pass(const char *name, const std::vector<std::string> &nodes)
{
    std::vector<long long> before = salts(nodes);
    auto t0 = std::chrono::steady_clock::now();
    size_t bytes = read_all(nodes);
    auto t1 = std::chrono::steady_clock::now();
    std::vector<long long> after = salts(nodes);
    long long connections = 0;
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (before[i] < 0 || after[i] < 0) {
            std::fprintf(stderr, "node %s did not greet\n", nodes[i].c_str());
            std::exit(1);
        }
        connections += (after[i] - before[i] - 1) & 0xffffffffLL;
    }
    double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    std::printf("%s ms=%.3f connections=%lld bytes=%zu\n", name, ms, connections, bytes);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> nodes(argv + 1, argv + argc);
    if (nodes.empty()) {
        std::fprintf(stderr, "usage: qzmapi_cache_bench NODE...\n");
        return 2;
    }
    pass("cold", nodes);
    pass("warm", nodes);
    int poll = qzm5::qzmCluster.getPollTime(nodes[0]);
    std::this_thread::sleep_for(std::chrono::milliseconds(poll * 1000 + 1100));
    pass("stale", nodes);
    return 0;
}
