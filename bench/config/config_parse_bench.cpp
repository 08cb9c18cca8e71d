// Time to parse and check a large configuration: 32 machines, each with a
// network heartbeat to every other machine, a disc and a serial heartbeat to
// its neighbour, and 64 services served by four machines each.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "config.h"
#include "config_read.h"

namespace {

// Builds the text in memory, so its size follows from the two constants: 32 machines give 32 * 31
// = 992 NET lines plus 32 DISC and 32 SERIAL lines, and 64 services with four servers each give
// 256 SERVER lines.
std::string large_configuration()
{
    const int machines = 32, services = 64;
    std::string text = "CLUSTER_NAME bench\nPOLL_TIME 2\nRELAY_MONITOR gw 10.9.0.1\n";
    for (int m = 0; m < machines; m++) {
        text += "MACHINE node" + std::to_string(m) + " 10.0." + std::to_string(m / 250) + "." +
                std::to_string(m % 250 + 1) + "\n";
        for (int peer = 0; peer < machines; peer++)
            if (peer != m)
                text += "  NET node" + std::to_string(peer) + "\n";
        // The neighbours form a ring, so machine 31 wraps round to node0 and no line names an
        // undeclared machine.
        int neighbour = (m + 1) % machines;
        text += "  DISC node" + std::to_string(neighbour) + " /dev/rdsk/c1t" + std::to_string(m) + "d0s0:0:8\n";
        text += "  SERIAL node" + std::to_string(neighbour) + " /dev/term/" + std::to_string(m) + "\n";
    }
    for (int s = 0; s < services; s++) {
        text += "SERVICE svc" + std::to_string(s) + " 10.1." + std::to_string(s) + ".1 24 \"service " +
                std::to_string(s) + "\"\n";
        text += "  INITIMEOUT 30\n  RUNTIMEOUT 20\n  IPDEVICE e1000g0\n  SETENV POOL \"pool" + std::to_string(s) +
                "\"\n  MOUNT_POINT /pool" + std::to_string(s) + "\n";
        for (int k = 0; k < 4; k++) {
            // Servers are consecutive machines, wrapping at the end: service 30 is served by
            // node30, node31, node0 and node1.
            text += "  SERVER node" + std::to_string((s + k) % machines) + "\n";
            if (k == 0)
                text += "    START_MONITOR gw AND NOT (FALSE OR node" + std::to_string((s + 1) % machines) + ")\n";
        }
    }
    return text;
}

void BM_ParseLargeConfiguration(benchmark::State &state)
{
    std::string text = large_configuration();
    // mkstemp writes the chosen name into this array, so it cannot be a string literal.
    char path[] = "/tmp/qzm2-config-bench-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        state.SkipWithError("cannot write the configuration");
        return;
    }
    close(fd);
    config.hostname = "node0";
    // The parser's start-up lines (one per machine) go to /dev/null.
    int saved = dup(STDERR_FILENO);
    int quiet = open("/dev/null", O_WRONLY);
    int result = 0;
    for (auto _ : state) {
        // Standard error is silenced only around the parse, so messages printed outside the loop
        // still appear; the two dup2 calls count in the measured time.
        dup2(quiet, STDERR_FILENO);
        result = get_config_info(path, 0, nullptr);
        dup2(saved, STDERR_FILENO);
    }
    // Each iteration opens the file by its path again, so it can go only after the loop.
    unlink(path);
    if (result != 0)
        state.SkipWithError("the configuration did not parse cleanly");
    state.counters["bytes"] = static_cast<double>(text.size());
    state.counters["heartbeats"] = config.heartbeat_count;
    state.counters["instances"] = config.instance_count;
}
BENCHMARK(BM_ParseLargeConfiguration)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
