// A pool of many LUs moving between nodes: the backup that writes the
// mapping database, and the restore's thread pool that imports every zvol
// and adds its view, with 1 and 8 threads.  Wall time and on-CPU time of
// the whole process (every thread, as the scheduler accounts it), per LU.
// The stand-ins' state and the fixed paths go to a temporary folder whose
// name is as long as the zvol device prefix, so that its files stand for
// the pool's zvols.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>

#include "bench/common/lunward_bench.h"
#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/mapping/mapping_db.h"
#include "lunward/lib/mapping/restore.h"
#include "platform_store.h"
#include "stmf.h"

namespace {

double cpu_seconds()
{
    struct timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

using Clock = std::chrono::steady_clock;

template <typename F>
void measure(const char *label, int count, F &&body)
{
    double cpu = cpu_seconds();
    auto start = Clock::now();
    body();
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    cpu = cpu_seconds() - cpu;
    fprintf(stderr, "%-30s %9.1f ms wall %9.1f ms CPU %8.1f us wall/LU %8.1f us CPU/LU\n", label, wall * 1000,
            cpu * 1000, wall * 1e6 / count, cpu * 1e6 / count);
}

// Deregisters every LU and drops its views, as on a node the pool has left.
bool clear_framework()
{
    stmfGuidList *list = nullptr;
    if (stmfGetLogicalUnitList(&list) != 0)
        return false;
    for (uint32_t i = 0; i < list->cnt; i++) {
        stmfViewEntryList *views = nullptr;
        if (stmfGetViewEntryList(&list->guid[i], &views) == 0) {
            for (uint32_t v = 0; v < views->cnt; v++)
                stmfRemoveViewEntry(&list->guid[i], views->ve[v].veIndex);
            stmfFreeMemory(views);
        }
        stmfDeleteLu(&list->guid[i]);
    }
    stmfFreeMemory(list);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    int count = argc > 1 ? atoi(argv[1]) : 1000;
    std::string root = bench_make_state_root("/tmp/lp.XXXXXX", {"/opt/VNQ/QZM-5/event-queue", "/pool"});
    if (root.empty())
        return 1;

    std::string description = R"({"name": "tank", "datasets": {"tank": {"type": "filesystem"})";
    stmfGroupName group = "hg1";   // a view names a group the node has
    if (stmfCreateHostGroup(&group) != 0)
        return 1;
    for (int i = 0; i < count; i++) {
        std::string name = "tank/vol" + std::to_string(i);
        description += ", \"" + name + "\": {\"type\": \"volume\", \"volsize\": 1048576}";
        stmfGuid guid;
        if (!bench_make_lu(root + "/" + name, &guid))
            return 1;
        stmfViewEntry view{};
        view.allTargets = B_TRUE;
        strcpy(view.hostGroup, "hg1");
        view.luNbrValid = B_TRUE;
        view.luNbr[0] = static_cast<uint8_t>(i / 256);
        view.luNbr[1] = static_cast<uint8_t>(i % 256);
        if (stmfAddViewEntry(&guid, &view) != 0)
            return 1;
    }
    std::ofstream(root + "/pool/pool.json") << description << "}}";
    std::string folder = root + "/pool";
    sqlite3_stmt *seed = nullptr;
    if (sqlite3_prepare_v2(qzmplatform::state_db(), "INSERT INTO pool (name, folder) VALUES ('tank', ?)", -1, &seed,
                           nullptr) != SQLITE_OK ||
        sqlite3_bind_text(seed, 1, folder.c_str(), -1, SQLITE_TRANSIENT) != SQLITE_OK || sqlite3_step(seed) != SQLITE_DONE)
        return 1;
    sqlite3_finalize(seed);
    fprintf(stderr, "%d LUs with one view each\n", count);

    lunward_handle_t *handle = lunward_init();
    handle->zpool = lunward_strdup("tank");
    snprintf(handle->zpool_mount_point, sizeof handle->zpool_mount_point, "%s/tank", root.c_str());
    handle->lunward_rpc_outbound_data->options_list.backing_up_or_restoring_views = TRUE;
    std::string db = lunward_mapping_db_path(handle);

    for (int run = 1; run <= 3; run++) {
        int result = 0;
        measure(("backup, run " + std::to_string(run)).c_str(), count,
                [&] { result = lunward_save_LUs_to_map_files(handle, db.c_str()); });
        if (result != 0)
            return 1;
    }

    for (int threads : {1, 8}) {
        if (!clear_framework())
            return 1;
        FILE *in = fopen(db.c_str(), "r");
        lunward_import_queue_t *head = lunward_malloc_import_queue_entry(1), *item = head;
        int read = 0, n = 1;
        while ((read = lunward_read_view_entry(handle, in, item)) == 0) {
            // The database names the devices; here they are the folder's files.
            free(item->zvol_full_path);
            item->zvol_full_path = strdup((root + "/" + item->zvol).c_str());
            item->next = lunward_malloc_import_queue_entry(++n);
            item = item->next;
        }
        fclose(in);
        item->view->view_entry_index = -2;
        lunward_thread_pool_t *pool = nullptr;
        std::string label = "restore, " + std::to_string(threads) + " thread" + (threads > 1 ? "s" : "");
        measure(label.c_str(), count, [&] { pool = lunward_thread_pool_constructor(head, threads); });
        if (pool == nullptr || pool->failures != 0)
            return 1;
        lunward_thread_pool_free(pool);
        while (head != nullptr) {
            lunward_import_queue_t *next = head->next;
            free(head->zvol);
            free(head->zvol_full_path);
            head->view->next = nullptr;
            lunward_free_view_list(head->view);
            free(head);
            head = next;
        }
    }

    lunward_free_lunward_rpc_outbound_data(handle->lunward_rpc_outbound_data);
    lunward_handle_free(handle);
    free(handle);
    return bench_remove_state_root(root) ? 0 : 1;
}
