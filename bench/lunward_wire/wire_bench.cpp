// Timings of the target sync wire, run inside a test host by wire_bench.py:
//   xdr <rounds>                      encode + decode of a request of 1,000 views
//   calls <proc> <rounds> <node>...   fan-outs of one procedure over the nodes
//   connect <host> <rounds>           connects to a host (silent: link cut)
// Prints one JSON object: wall latencies (seconds) and on-CPU seconds of
// this process (from /proc/self/schedstat).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/common/lunward_bench.h"
#include "lunward/lib/connections.h"
#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/handle.h"
#include "lunward/rpc/connect.h"
#include "lunward/rpc/fanout.h"

namespace {

using Clock = std::chrono::steady_clock;

// Prints the CPU figure as given, and the callers divide by their rounds first, so cpu_seconds is
// per round. A percentile is picked by index without interpolation: of 200 sorted latencies, p50
// is index 100 and p99 index 198. No latencies at all give 0.
void report(const std::vector<double> &latencies, double cpu)
{
    std::vector<double> sorted = latencies;
    std::sort(sorted.begin(), sorted.end());
    auto at = [&sorted](double p) {
        return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
    };
    printf("{\"rounds\": %zu, \"p50\": %.9f, \"p99\": %.9f, \"cpu_seconds\": %.6f}\n", sorted.size(), at(0.5),
           at(0.99), cpu);
}

// Builds the request once, outside the timing, then encodes it to memory and decodes it back in
// each round. A failed encode or decode returns 1 and prints no figures.
int xdr(int rounds)
{
    lunward_rpc_outbound_data_t *request = lunward_malloc_lunward_rpc_outbound_data();
    for (int i = 0; i < 1000; i++) {
        stmf_view_entry_t *view = lunward_malloc_view_entry();
        view->stmf_guid_str = strdup("600144F0C0FFEE000000000000000019");
        view->host_group = strdup("hostgroup-1");
        view->target_group = strdup("targetgroup-1");
        char lun[16];
        snprintf(lun, sizeof lun, "%d", i);
        view->lu_number = strdup(lun);
        lunward_append_view_entry_list_entry(request, view);
    }
    // A memory stream does not grow: the whole encoded request must fit in this 1 MiB, or the
    // encode fails. Raising the view count may mean raising this too.
    std::vector<char> buffer(1 << 20);
    std::vector<double> latencies;
    double cpu0 = bench_on_cpu_seconds();
    for (int r = 0; r < rounds; r++) {
        auto t0 = Clock::now();
        XDR x;
        xdrmem_create(&x, buffer.data(), static_cast<u_int>(buffer.size()), XDR_ENCODE);
        if (!xdr_lunward_rpc_outbound_data_t(&x, request))
            return 1;
        // The position has to be read before the stream is destroyed; it limits the decode to the
        // bytes just written.
        u_int length = xdr_getpos(&x);
        xdr_destroy(&x);
        // Must start zeroed: XDR allocates memory where it finds a null pointer, and would take a
        // leftover value for a buffer to fill.
        lunward_rpc_outbound_data_t decoded = {};
        xdrmem_create(&x, buffer.data(), length, XDR_DECODE);
        if (!xdr_lunward_rpc_outbound_data_t(&x, &decoded))
            return 1;
        xdr_destroy(&x);
        // Frees what the decode allocated, and does so before the clock is read, so each latency
        // covers encode, decode and release.
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_lunward_rpc_outbound_data_t), reinterpret_cast<char *>(&decoded));
        latencies.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    report(latencies, (bench_on_cpu_seconds() - cpu0) / rounds);
    return 0;
}

// Connects to the nodes once, before the clock starts, so the latencies show the fan-out over open
// connections and not the connecting.
int calls(int procedure, int rounds, char **nodes, int count)
{
    lunward_handle_t *handle = lunward_init();
    // The second field is in microseconds, so these are 500 ms and 5 ms.
    struct timeval timeout = {0, 500000}, reduced = {0, 5000};
    handle->rpc_connections = lunward_rpc_connect_all_nodes(timeout, reduced, 0, nodes, count, 0);
    // Only the head of the connection list is marked.
    handle->rpc_connections->is_localhost = B_TRUE;
    // Procedure 10 creates a target group, and the request then carries the one group tg1; any
    // other number runs the no-op call.
    lunward_rpc_stub_t stub = procedure == 10 ? lunward_rpc_create_tg_1 : lunward_noop_1;
    if (procedure == 10)
        lunward_append_group_list_entry(handle->lunward_rpc_outbound_data, lunward_malloc_group_list_entry("tg1", 0));
    std::vector<double> latencies;
    double cpu0 = bench_on_cpu_seconds();
    for (int r = 0; r < rounds; r++) {
        auto t0 = Clock::now();
        lunward_rpc_returned_data_list_t *replies = nullptr;
        lunward_perform_rpc_call_on_all_cluster_nodes(handle, handle->lunward_rpc_outbound_data, "bench", stub,
                                                       &replies, B_FALSE);
        // Releasing the replies is part of the measured round.
        lunward_free_rpc_returned_data_list(replies);
        latencies.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    }
    // The connections are checked after the last round; an error left on any of them makes the run
    // return 1 instead of printing figures.
    for (rpc_connections_t *c = handle->rpc_connections; c != nullptr; c = c->next)
        if (c->call_errno != 0)
            return 1;
    report(latencies, (bench_on_cpu_seconds() - cpu0) / rounds);
    return 0;
}

int connect_to(const char *host, int rounds)
{
    std::vector<double> latencies;
    double cpu0 = bench_on_cpu_seconds();
    for (int r = 0; r < rounds; r++) {
        // Passed by pointer, so it is set afresh to 500 ms in each round, whatever the call does
        // to it.
        struct timeval budget = {0, 500000};
        auto t0 = Clock::now();
        CLIENT *client = lunward_clnt_create_timed(host, RPCVIEWS_PROG, RPCVIEWS_VERS, "tcp", &budget);
        // Taken before the client is checked, so a failed connect counts as well, which is what a
        // silent host is measured by. Destroying the client falls outside the latency but inside
        // the CPU time.
        latencies.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        if (client != nullptr)
            clnt_destroy(client);
    }
    report(latencies, (bench_on_cpu_seconds() - cpu0) / rounds);
    return 0;
}

}  // namespace

// The log is opened before any mode runs. Exit status 2 means a wrong command line, while 1 comes
// from a mode that failed.
int main(int argc, char **argv)
{
    lunward_log_open(0, "/dev/null", nullptr);
    if (argc == 3 && strcmp(argv[1], "xdr") == 0)
        return xdr(atoi(argv[2]));
    // Five arguments are the least that leave one node: argv + 4 is the first node and argc - 4
    // their count.
    if (argc >= 5 && strcmp(argv[1], "calls") == 0)
        return calls(atoi(argv[2]), atoi(argv[3]), argv + 4, argc - 4);
    if (argc == 4 && strcmp(argv[1], "connect") == 0)
        return connect_to(argv[2], atoi(argv[3]));
    fprintf(stderr, "usage: lunward_wire_bench xdr|calls|connect ...\n");
    return 2;
}
