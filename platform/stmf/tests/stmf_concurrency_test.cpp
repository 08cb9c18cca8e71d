// Eight threads in each of two processes map units of one node at once:
// every view lands, no two share an index or a LUN where they meet, and the
// database stays sound.
#include "platform_test_dir.h"
#include "stmf.h"
#include "stmf_test_util.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using qzmplatform::testing::StateDir;

constexpr int threads = 8;
constexpr int views_per_thread = 12;

// Each thread adds views for its own host groups to one shared unit and to
// a unit of its own; a failed add is counted.
int map_views(const stmfGuid &shared, const std::vector<stmfGuid> &own, int process)
{
    std::atomic<int> failures = 0;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < views_per_thread; ++i) {
                std::string hg = "hg-" + std::to_string(process) + "-" + std::to_string(t) + "-" + std::to_string(i);
                stmfViewEntry a = view(hg.c_str(), nullptr);
                stmfGuid g = shared;
                if (stmfAddViewEntry(&g, &a) != 0)
                    ++failures;
                stmfViewEntry b = view(nullptr, hg.c_str());
                g = own[size_t(t)];
                if (stmfAddViewEntry(&g, &b) != 0)
                    ++failures;
            }
        });
    for (auto &w : workers)
        w.join();
    return failures;
}

TEST(StmfConcurrencyTest, ThreadsAndProcessesLoseNoUpdate)
{
    StateDir dir;
    stmfGuid shared{};
    ASSERT_EQ(0, create_lu(dir.file("shared"), &shared));
    std::vector<std::vector<stmfGuid>> own(2, std::vector<stmfGuid>(threads));
    for (int p = 0; p < 2; ++p)
        for (int t = 0; t < threads; ++t)
            ASSERT_EQ(0, create_lu(dir.file("own-" + std::to_string(p) + "-" + std::to_string(t)), &own[p][t]));

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(map_views(shared, own[1], 1) == 0 ? 0 : 1);
    EXPECT_EQ(0, map_views(shared, own[0], 0));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second process had failures";

    int each = threads * views_per_thread;
    EXPECT_EQ(std::to_string(4 * each), dir.query("SELECT count(*) FROM view"));
    stmfViewEntryList *list = nullptr;
    ASSERT_EQ(0, stmfGetViewEntryList(&shared, &list));
    EXPECT_EQ(uint32_t(2 * each), list->cnt);
    for (uint32_t i = 0; i < list->cnt; ++i)
        EXPECT_EQ(i, list->ve[i].veIndex) << "indexes are dense: none was given twice";
    stmfFreeMemory(list);
    EXPECT_EQ("0", dir.query("SELECT count(*) FROM view a JOIN view b ON a.rowid < b.rowid AND a.lun = b.lun "
                             "AND (a.host_group IS NULL OR b.host_group IS NULL OR a.host_group = b.host_group) "
                             "AND (a.target_group IS NULL OR b.target_group IS NULL OR a.target_group = b.target_group)"))
        << "no two views that reach one host through one target share a LUN";
    EXPECT_EQ("ok", dir.query("PRAGMA integrity_check"));
}

}  // namespace
