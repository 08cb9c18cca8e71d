// The LU list on a node with many LUs: building the list (every property,
// and the backup's reduced form) and printing it as text and JSON.  Wall
// time per run and the process's on-CPU time (from /proc/self/schedstat).
// The stand-in's state and the fixed paths go to a temporary folder.
// The list also reports its own phases (the framework's LU list, resources,
// unit properties and view lists) to the timings file; the time outside
// them is the list's own bookkeeping, which must grow linearly with the
// LU count (10,000 LUs: under 50 ms).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

#include "bench/common/lunward_bench.h"
#include "lunward/lib/families.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/local/local_ops.h"
#include "lunward/lib/local/printers.h"
#include "stmf.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
void measure(const char *label, int runs, F &&body)
{
    double cpu = bench_on_cpu_seconds();
    auto start = Clock::now();
    for (int i = 0; i < runs; i++)
        body();
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    cpu = bench_on_cpu_seconds() - cpu;
    fprintf(stderr, "%-34s %8.1f ms wall/run %8.1f ms CPU/run (%d runs)\n", label, wall * 1000 / runs, cpu * 1000 / runs,
            runs);
}

// Seconds of the last list outside the framework's phases: its overall
// time less the phase lines (those naming a framework call after " - "),
// from the timings file's "[s.us]  Time taken ..." lines.
double outside_phases(const std::string &timings)
{
    std::map<std::string, double> last;
    std::ifstream in(timings);
    std::string line;
    while (std::getline(in, line)) {
        size_t open = line.find('['), close = line.find(']'), label = line.find("Time taken ");
        if (open != std::string::npos && close != std::string::npos && label != std::string::npos)
            last[line.substr(label)] = atof(line.substr(open + 1, close - open - 1).c_str());
    }
    double outside = last["Time taken overall loading of LU's"];
    for (const auto &[label, seconds] : last)
        if (label.find(" - stmf") != std::string::npos)
            outside -= seconds;
    return outside;
}

}  // namespace

int main(int argc, char **argv)
{
    int count = argc > 1 ? atoi(argv[1]) : 1000;
    std::string root = bench_make_state_root("/tmp/lu_list_bench.XXXXXX");
    if (root.empty())
        return 1;

    for (const char *name : {"hg1", "hg2"}) {   // a view names a group the node has
        stmfGroupName group{};
        snprintf(group, sizeof group, "%s", name);
        if (stmfCreateHostGroup(&group) != 0)
            return 1;
    }
    for (int i = 0; i < count; i++) {
        stmfGuid guid;
        if (!bench_make_lu(root + "/tank/vol" + std::to_string(i), &guid))
            return 1;
        for (const char *group : {"hg1", "hg2"}) {
            stmfViewEntry view{};
            view.allTargets = B_TRUE;
            strcpy(view.hostGroup, group);
            if (stmfAddViewEntry(&guid, &view) != 0)
                return 1;
        }
    }
    fprintf(stderr, "%d LUs with two views each\n", count);

    lunward_handle_t *handle = lunward_init();
    handle->zpool = lunward_strdup("tank");
    lunward_rpc_returned_data_t *reply = lunward_malloc_rpc_returned_data(B_FALSE, B_TRUE);
    reply->local_hostname = lunward_strdup("node1");
    options_list_t &options = handle->lunward_rpc_outbound_data->options_list;
    const int runs = 5;
    const std::string timings = root + "/opt/VNQ/QZM-5/log/lunward/timings.txt";

    for (bool reduced : {false, true}) {
        options.backing_up_or_restoring_views = reduced ? TRUE : FALSE;
        double outside = 0;
        measure(reduced ? "list, reduced (backup)" : "list, full", runs, [&] {
            lunward_free_lu_list(reply->lu_list);
            reply->lu_list = nullptr;
            lunward_create_lu_list(handle, &reply->lu_list);
            outside += outside_phases(timings);
        });
        fprintf(stderr, "%-34s %8.1f ms/run outside the framework's phases\n", "", outside * 1000 / runs);
    }
    options.backing_up_or_restoring_views = FALSE;
    lunward_free_lu_list(reply->lu_list);
    reply->lu_list = nullptr;
    lunward_create_lu_list(handle, &reply->lu_list);

    // The fan-out keeps a copy of every node's reply: the copy of a large
    // listing must stay linear in its length.
    measure("copy of the reply", runs, [&] { lunward_free_rpc_returned_data(lunward_dup_returned_data(reply)); });

    fflush(stdout);
    int saved = dup(1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    options.verbose = TRUE;
    for (bool json : {false, true}) {
        options.json_output = json ? TRUE : FALSE;
        measure(json ? "print verbose, JSON" : "print verbose, text", runs,
                [&] { lunward_print_lu(handle, reply, nullptr, 0, B_FALSE); fflush(stdout); });
    }
    options.extended_info = TRUE;
    measure("print verbose, JSON -x", runs, [&] { lunward_print_lu(handle, reply, nullptr, 0, B_FALSE); fflush(stdout); });
    dup2(saved, 1);
    close(null);

    lunward_free_rpc_returned_data(reply);
    lunward_free_lunward_rpc_outbound_data(handle->lunward_rpc_outbound_data);
    lunward_handle_free(handle);
    free(handle);
    return bench_remove_state_root(root) ? 0 : 1;
}
