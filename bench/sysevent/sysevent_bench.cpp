// Event manager figures.  (1) Event to handler: a retire event posted into
// the node's event folder, delivered by the listener's thread, queued,
// picked up by a queue run started as soon as the entry is on disc (the
// daemon waits up to its queue interval for that run; that wait is left
// out) and handed to the handler script, until the script has started.
// (2) One queue run over N entries, with entries that stay (a pool destroy
// is kept until it expires) and entries the run removes.  Wall time, and
// on-CPU time of all the process's threads from /proc/self/task/*/schedstat.
// (3) A burst of file-sync requests: 8 request clients (processes) queue
// their share through the request client's file-sync builder while the
// processor runs the queue again and again, as it does when every request
// wakes it; requests a second, beside one request alone, and a check that
// every entry was copied exactly once.  Everything lives under a temporary
// folder.
#include "libsysevent.h"
#include "lunward/lib/connections.h"
#include "lunward/lib/event_log.h"
#include "lunward/lib/event_queue.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/sysevent/children.h"
#include "lunward/sysevent/cluster_ops.h"
#include "lunward/sysevent/listener.h"
#include "lunward/sysevent/queue_processor.h"
#include "lunward/sysevent/request.h"
#include "lunward/sysevent/command_line.h"
#include "nvpair.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double cpu_seconds(const std::string &process = "self")
{
    double total = 0;
    const std::string tasks = "/proc/" + process + "/task/";
    if (DIR *d = opendir(tasks.c_str())) {
        while (struct dirent *ent = readdir(d)) {
            if (ent->d_name[0] == '.')
                continue;
            std::ifstream in(tasks + ent->d_name + "/schedstat");
            unsigned long long ns = 0;
            if (in >> ns)
                total += ns / 1e9;
        }
        closedir(d);
    }
    return total;
}

std::string root;

// One local node without a target sync server: enough for a queue run.
rpc_connections_t *local_only(struct timeval, struct timeval, int)
{
    rpc_connections_t *c = lunward_rpc_connection_malloc_structure(nullptr, "bench", {0, 0}, 1);
    c->is_localhost = B_TRUE;
    return c;
}

QZEventMan_cluster_ops_t ops;

bool queue_has_entry()
{
    bool found = false;
    if (DIR *d = opendir((root + "/opt/VNQ/QZM-5/event-queue").c_str())) {
        while (struct dirent *ent = readdir(d))
            found = found || strncmp(ent->d_name, "QZE-", 4) == 0;
        closedir(d);
    }
    return found;
}

double percentile(std::vector<double> v, double p)
{
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void event_to_handler(int events)
{
    std::string started = root + "/started";
    std::string script = root + "/opt/VNQ/QZM-5/bin/qzmsysevent_handler.sh";
    std::ofstream(script) << "#!/bin/sh\n: > '" << started << "'\n";
    chmod(script.c_str(), 0755);
    sysevent_handle_t *handle = sysevent_bind_handle(QZEventMan_qz_sysevent_handler);
    const char *classes[] = {"ESC_dev_retire"};
    if (handle == nullptr || sysevent_subscribe_event(handle, "EC_dev_status", classes, 1) != 0) {
        fprintf(stderr, "bind failed\n");
        exit(1);
    }
    std::vector<double> ms;
    double cpu = cpu_seconds();
    for (int i = 0; i < events; i++) {
        unlink(started.c_str());
        nvlist_t *attrs = nullptr;
        nvlist_alloc(&attrs, NV_UNIQUE_NAME, 0);
        std::string path = "/bench/disk" + std::to_string(i);
        nvlist_add_string(attrs, "phys_path", path.c_str());
        auto t0 = Clock::now();
        sysevent_post_event("EC_dev_status", "ESC_dev_retire", "bench", attrs);
        nvlist_free(attrs);
        while (!queue_has_entry())
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        // An entry whose meta file is still being written waits for the
        // next run, as it would in the daemon.
        QZEventMan_run_queue_once(10);
        for (int wait = 0; access(started.c_str(), F_OK) != 0; wait++) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (wait % 10 == 9 && QZEventMan_get_forked_processes_count() == 0)
                QZEventMan_run_queue_once(10);
        }
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        // Let the script end and its entry leave the queue before the next event.
        while (queue_has_entry()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            QZEventMan_run_queue_once(10);
        }
    }
    cpu = cpu_seconds() - cpu;
    sysevent_unbind_handle(handle);
    fprintf(stderr, "event posted -> handler started: p50 %.1f ms, p99 %.1f ms (%d events; %.2f ms CPU/event "
                    "incl. settling)\n",
            percentile(ms, 0.5), percentile(ms, 0.99), events, cpu * 1000 / events);
}

void queue_run(int entries, queue_entry_t type, const char *label)
{
    for (int i = 0; i < entries; i++) {
        qzm_eventq_node_t *e = QZEventMan_malloc_queue_node(type);
        QZEventMan_update_queue_reason(e, "bench entry %d", i);
        if (QZEventMan_write_to_on_disc_queue(e) != 0) {
            fprintf(stderr, "queue write failed\n");
            exit(1);
        }
    }
    double cpu = cpu_seconds();
    auto t0 = Clock::now();
    QZEventMan_run_queue_once(10);
    double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    cpu = cpu_seconds() - cpu;
    fprintf(stderr, "queue run over %d entries (%s): %.1f ms wall, %.1f ms CPU\n", entries, label, wall, cpu * 1000);
    QZEventMan_clear_queue();
}

std::string copies_log;

// Each copy to the peers appends its file's name: every request must
// appear exactly once.
int count_copy(rpc_connections_t *, lunward_rpc_outbound_data_t *, const char *local, const char *)
{
    int fd = open(copies_log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return EIO;
    std::string line = std::string(local) + "\n";
    bool ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    return ok ? 0 : EIO;
}

int file_sync_request(int client, int i)
{
    std::string path = "/bench/file-" + std::to_string(client) + "-" + std::to_string(i);
    QZEventMan_cmd_line_args_t args = {};
    args.located_request = QZREQUEST_SYNC_FILE;
    args.deliver_always = B_TRUE;
    args.sync_file_local = path.data();
    args.sync_file_remote = path.data();
    return QZEventMan_process_incoming_request(&args, 0, nullptr, nullptr, 0);
}

// Requests a second of clients clients with per_client requests each; the
// processor's on-CPU time per request in *processor_ms.
double request_burst(int clients, int per_client, double *processor_ms)
{
    pid_t processor = fork();
    if (processor == 0) {
        signal(SIGTERM, SIG_DFL);
        for (;;)
            QZEventMan_run_queue_once(10);
    }
    auto t0 = Clock::now();
    std::vector<pid_t> writers;
    for (int c = 0; c < clients; c++) {
        pid_t pid = fork();
        if (pid == 0) {
            for (int i = 0; i < per_client; i++)
                if (file_sync_request(c, i) != 0)
                    _exit(1);
            _exit(0);
        }
        writers.push_back(pid);
    }
    bool failed = false;
    for (pid_t pid : writers) {
        int status = 0;
        waitpid(pid, &status, 0);
        failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    while (queue_has_entry())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    *processor_ms = cpu_seconds(std::to_string(processor)) * 1000 / (clients * per_client);
    kill(processor, SIGKILL);
    waitpid(processor, nullptr, 0);
    std::map<std::string, int> copies;
    std::ifstream in(copies_log);
    for (std::string line; std::getline(in, line);)
        copies[line]++;
    int twice = 0;
    for (const auto &c : copies)
        twice += c.second > 1;
    if (failed || static_cast<int>(copies.size()) != clients * per_client || twice != 0)
        fprintf(stderr, "burst: %s, %zu of %d requests copied, %d copied twice\n", failed ? "a request failed" : "",
                copies.size(), clients * per_client, twice);
    unlink(copies_log.c_str());
    QZEventMan_clear_queue();
    return clients * per_client / seconds;
}

void burst(int requests)
{
    copies_log = root + "/copies";
    ops.rsync = count_copy;
    QZEventMan_set_cluster_ops(&ops);
    double one_cpu = cpu_seconds();
    auto t0 = Clock::now();
    const int alone = 50;
    for (int i = 0; i < alone; i++)
        file_sync_request(99, i);
    double one_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count() / alone;
    one_cpu = (cpu_seconds() - one_cpu) * 1000 / alone;
    QZEventMan_clear_queue();
    double processor_ms = 0;
    double rate = request_burst(8, requests / 8, &processor_ms);
    fprintf(stderr, "file-sync requests: one alone %.2f ms wall, %.2f ms CPU; 8 clients with a running processor: "
                    "%.0f requests/s (%d requests), processor %.2f ms CPU per request\n",
            one_ms, one_cpu, rate, requests / 8 * 8, processor_ms);
}

}  // namespace

int main(int argc, char **argv)
{
    int events = argc > 1 ? atoi(argv[1]) : 100;
    int entries = argc > 2 ? atoi(argv[2]) : 1000;
    int requests = argc > 3 ? atoi(argv[3]) : 2000;
    char pattern[] = "/tmp/sysevent_bench.XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        return 1;
    root = pattern;
    for (const char *dir : {"/opt", "/opt/VNQ", "/opt/VNQ/QZM-5", "/opt/VNQ/QZM-5/log", "/opt/VNQ/QZM-5/bin",
                            "/opt/VNQ/QZM-5/event-queue", "/opt/VNQ/QZM-5/etc", "/tmp", "/var", "/var/run", "/state",
                            "/state/sysevent"})
        mkdir((root + dir).c_str(), 0755);
    setenv("QZM_PLATFORM_DIR", (root + "/state").c_str(), 1);
    lunward_set_path_root(root.c_str());
    QZEventMan_setdebug(getenv("BENCH_DEBUG") != nullptr ? 3 : 0);
    ops = *QZEventMan_cluster_ops();
    ops.connect_all = local_only;
    QZEventMan_set_cluster_ops(&ops);

    event_to_handler(events);
    queue_run(entries, QZEVENT_zpool_destroy, "all stay");
    queue_run(entries, QZEVENT_QZM_public_event_sync_out, "all removed");
    burst(requests);

    QZEventMan_closelog();
    std::string cmd = "rm -rf '" + root + "'";
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
