// Times the two STMF stand-in paths that the target sync code leans on most,
// in a fresh state folder of its own:
//  - adding one view to each of N units (the restore's add-view batch),
//  - listing N units the way the list builder does: the unit list, then per
//    unit its resource, ten property reads, its properties and its views.
// Each figure is the median of five runs, as wall time and as on-CPU time of
// this process (from /proc/self/schedstat, in nanoseconds, not ticks).
#include "stmf.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

uint64_t on_cpu_ns()
{
    std::ifstream in("/proc/self/schedstat");
    uint64_t ns = 0;
    in >> ns;
    return ns;
}

struct Figure {
    double wall_ms;
    double cpu_ms;
};

template <typename F>
Figure measure(F &&f)
{
    auto start = std::chrono::steady_clock::now();
    uint64_t cpu = on_cpu_ns();
    f();
    return {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
            double(on_cpu_ns() - cpu) / 1e6};
}

Figure median(std::vector<Figure> v)
{
    auto mid = [&](auto key) {
        std::vector<double> x;
        for (auto &f : v)
            x.push_back(key(f));
        std::sort(x.begin(), x.end());
        return x[x.size() / 2];
    };
    return {mid([](const Figure &f) { return f.wall_ms; }), mid([](const Figure &f) { return f.cpu_ms; })};
}

void check(int rc, const char *what)
{
    if (rc != 0) {
        fprintf(stderr, "%s failed: 0x%x\n", what, rc);
        exit(1);
    }
}

const uint32_t properties[] = {STMF_LU_PROP_FILENAME,      STMF_LU_PROP_META_FILENAME, STMF_LU_PROP_SIZE,
                               STMF_LU_PROP_BLOCK_SIZE,    STMF_LU_PROP_MGMT_URL,      STMF_LU_PROP_VID,
                               STMF_LU_PROP_PID,           STMF_LU_PROP_SERIAL_NUM,    STMF_LU_PROP_WRITE_PROTECT,
                               STMF_LU_PROP_WRITE_CACHE_DISABLE, STMF_LU_PROP_ACCESS_STATE};

size_t list_all()
{
    stmfGuidList *units = nullptr;
    check(stmfGetLogicalUnitList(&units), "stmfGetLogicalUnitList");
    size_t views_seen = 0;
    for (uint32_t i = 0; i < units->cnt; ++i) {
        luResource r = nullptr;
        check(stmfGetLuResource(&units->guid[i], &r), "stmfGetLuResource");
        for (uint32_t prop : properties) {
            char value[256];
            size_t size = sizeof value;
            stmfGetLuProp(r, prop, value, &size);
        }
        stmfFreeLuResource(r);
        stmfLogicalUnitProperties p;
        check(stmfGetLogicalUnitProperties(&units->guid[i], &p), "stmfGetLogicalUnitProperties");
        stmfViewEntryList *views = nullptr;
        check(stmfGetViewEntryList(&units->guid[i], &views), "stmfGetViewEntryList");
        views_seen += views->cnt;
        stmfFreeMemory(views);
    }
    stmfFreeMemory(units);
    return views_seen;
}

}  // namespace

int main(int argc, char **argv)
{
    int n = argc > 1 ? atoi(argv[1]) : 1000;
    char tmpl[] = "/tmp/platform-stmf-bench.XXXXXX";
    std::string dir = mkdtemp(tmpl);
    setenv("QZM_PLATFORM_DIR", dir.c_str(), 1);
    std::vector<Figure> adds;
    std::vector<Figure> lists;
    for (int g = 0; g < 16; ++g) {   // a view names a group the node has
        stmfGroupName group{};
        snprintf(group, sizeof group, "hg%d", g);
        check(stmfCreateHostGroup(&group), "stmfCreateHostGroup");
    }
    for (int round = 0; round < 5; ++round) {
        // Each round adds its views to a fresh set of units, so every run
        // does the same work against a table that holds the earlier rounds'.
        std::vector<stmfGuid> guids(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            std::string file = dir + "/r" + std::to_string(round) + "-lu" + std::to_string(i);
            int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0644);
            if (fd < 0 || ftruncate(fd, 1 << 20) != 0)
                check(-1, "backing file");
            close(fd);
            luResource r = nullptr;
            check(stmfCreateLuResource(STMF_DISK, &r), "stmfCreateLuResource");
            check(stmfSetLuProp(r, STMF_LU_PROP_FILENAME, file.c_str()), "stmfSetLuProp");
            check(stmfCreateLu(r, &guids[size_t(i)]), "stmfCreateLu");
            stmfFreeLuResource(r);
        }
        adds.push_back(measure([&] {
            for (int i = 0; i < n; ++i) {
                stmfViewEntry e{};
                e.allTargets = B_TRUE;
                snprintf(e.hostGroup, sizeof e.hostGroup, "hg%d", i % 16);
                check(stmfAddViewEntry(&guids[size_t(i)], &e), "stmfAddViewEntry");
            }
        }));
        if (round == 0) {
            for (int k = 0; k < 5; ++k)
                lists.push_back(measure([&] {
                    if (list_all() != size_t(n))
                        check(-1, "view count");
                }));
        }
    }
    Figure add = median(adds);
    Figure list = median(lists);
    printf("add %d views (one per unit, 0 to %d views stored before): wall %.1f ms, on-CPU %.1f ms (%.1f us per view)\n",
           n, 4 * n, add.wall_ms, add.cpu_ms, 1000.0 * add.cpu_ms / n);
    printf("list %d units with 11 properties, unit properties and views: wall %.1f ms, on-CPU %.1f ms "
           "(%.1f us per unit)\n", n, list.wall_ms, list.cpu_ms, 1000.0 * list.cpu_ms / n);
    std::filesystem::remove_all(dir);
    return 0;
}
