// Cost of diskgrip runs on simulated discs. Each run is a child process, as
// a service script would start it; two nodes are two platform folders with
// their own initiator names (and key files). Wall time per run and the
// child's on-CPU time, read from /proc/<pid>/schedstat while it is a zombie
// (exact, unlike the 10 ms ticks of the usage counters).
//
//   diskgrip_bench [rounds]     (default 20)
#include "diskgrip_child.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Set once in main, before any disc is made or child started, since both build their paths from
// it.
std::string root;

// A status of -1 means that the child did not exit by itself, for example because a signal ended
// it.
struct cost {
    double wall_ms = 0, cpu_ms = 0;
    int status = -1;
};

// Starts one child as the given node, waits for it to end, and reads its CPU time before reaping
// it. The node's name picks the platform and etc folders, which main must have made.
cost run(const std::string &node, const std::vector<std::string> &args)
{
    auto start = std::chrono::steady_clock::now();
    static int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = diskgrip_start_child(root + "/platform-" + node, root + "/etc-" + node, args, null);
    siginfo_t info;
    // WNOWAIT leaves the ended child unreaped, so its /proc entry is still there to read below.
    // The wall time is taken first and leaves that reading out.
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    cost c;
    c.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
    unsigned long long on_cpu_ns = 0;
    sched >> on_cpu_ns;
    c.cpu_ms = on_cpu_ns / 1e6;
    int status = 0;
    // Reaps the child, which would otherwise stay a zombie until the benchmark ends.
    waitpid(pid, &status, 0);
    c.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return c;
}

// Sorts its own copy, so the caller's order is kept. With an even count it takes the upper of the
// two middle values: 20 runs give index 10, the eleventh smallest.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string make_disc(int n)
{
    std::string path = root + "/disc" + std::to_string(n) + ".img";
    // resize_file needs an existing file, so an empty one is created first; growing it to 1 MiB
    // writes no data.
    std::ofstream(path).close();
    std::filesystem::resize_file(path, 1 << 20);
    return path;
}

void forget(const std::string &disc)
{
    // A missing file is no error here, so this also works before a disc's first run.
    std::filesystem::remove(disc + ".mhd");
}

}  // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 20;
    // atoi gives 0 for text that is no number, which becomes one round here, so the loops below
    // run at least once.
    if (rounds < 1)
        rounds = 1;
    char dir[] = "/var/tmp/diskgrip-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    root = dir;
    for (const char *node : {"A", "B"}) {
        std::filesystem::create_directories(root + "/platform-" + node);
        std::filesystem::create_directories(root + "/etc-" + node);
        std::ofstream(root + "/platform-" + node + "/initiator") << "node" << node << "\n";
    }
    const int drives = 64;
    std::vector<std::string> discs;
    for (int i = 0; i < drives; ++i)
        discs.push_back(make_disc(i));
    run("A", {"-I"});
    run("B", {"-I"});

    // One child handles all 64 discs, which is why the per-drive figures further down divide a
    // run's median by the number of drives.
    std::vector<std::string> reserve{"-q", "-w", "0", "-d"};
    reserve.insert(reserve.end(), discs.begin(), discs.end());
    reserve.insert(reserve.end(), {"-c", "PGR3_RESERVE", "ENFAILFAST", "1000"});
    std::vector<double> wall, cpu;
    for (int r = 0; r < rounds; ++r) {
        // Removing the side files before each run gives every round the same start, and happens
        // outside the measured time.
        for (const auto &d : discs)
            forget(d);
        cost c = run("A", reserve);
        if (c.status != 0) {
            fprintf(stderr, "PGR3_RESERVE + ENFAILFAST run ended with %d\n", c.status);
            return 1;
        }
        wall.push_back(c.wall_ms);
        cpu.push_back(c.cpu_ms);
    }
    printf("PGR3_RESERVE + ENFAILFAST 1000 (-w 0) over %d drives, %d runs:\n", drives, rounds);
    printf("  run: median %.1f ms wall, %.1f ms on CPU\n", median(wall), median(cpu));
    printf("  per drive: %.2f ms wall, %.2f ms on CPU\n", median(wall) / drives, median(cpu) / drives);

    const std::string &disc = discs[0];
    // Drops what the last reserve round left on this disc, so the first take starts without it.
    forget(disc);
    int takes = rounds * 10;
    wall.clear();
    cpu.clear();
    auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < takes; ++t) {
        // Even takes run as node A and odd ones as B, so each take after the first comes from the
        // node that did not make the previous one.
        cost c = run(t % 2 == 0 ? "A" : "B", {"-q", disc, "PGR3_TAKE"});
        if (c.status != 0) {
            fprintf(stderr, "PGR3_TAKE run %d ended with %d\n", t, c.status);
            return 1;
        }
        wall.push_back(c.wall_ms);
        cpu.push_back(c.cpu_ms);
    }
    // Covers the whole loop, including the reading of each child's CPU time, so takes per second
    // need not match the inverse of the median.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    printf("PGR3_TAKE back and forth between two nodes, %d takes:\n", takes);
    printf("  %.1f takes/s; per take median %.2f ms wall, %.2f ms on CPU\n", takes / seconds, median(wall),
           median(cpu));
    std::filesystem::remove_all(root);
    return 0;
}
