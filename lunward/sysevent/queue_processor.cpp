// Queue processor.  It wakes once a second and runs the queue every
// interval (or at the end of the current second on SIGUSR2).  Signal
// handlers only set flags, except the stop, so a run is never interrupted
// half-way through an entry.
#include "lunward/sysevent/queue_processor.h"
#include "lunward/sysevent/log_text.h"

#include "lunward/lib/event_log.h"
#include "lunward/lib/event_queue.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/rpc/connect.h"
#include "lunward/lib/connections.h"
#include "lunward/sysevent/daemon.h"
#include "lunward/sysevent/sysevent_pids.h"
#include "lunward/lib/comstar_event.h"
#include "lunward/lib/families.h"
#include "lunward/sysevent/cluster_ops.h"
#include "lunward/sysevent/jobs.h"
#include "lunward/sysevent/replay.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Ends in a slash because the pool name is appended to it directly.
#define VOLUME_CACHE "/opt/VNQ/QZM-5/etc/volume-cache/"

namespace {

// Passes of the main loop left before the next run; below zero means run now. Signal handlers
// write it, hence volatile sig_atomic_t.
volatile sig_atomic_t sleep_counter;
volatile sig_atomic_t clear_queue_request;
// Children started for queue entries. The reaping, the timeout check and the exit all work on this
// one list.
qzm_child_pid_queue_t *children;
// Filled by remote_retire, consulted by local_retire and purged at the end of each run.
qzm_event_cache_node_t *event_cache;
// Failed runs left before the connection error is logged again. It starts at 0, so the first
// failure logs and sets 60; the next 59 are silent and the sixtieth logs again.
int connection_failures;
// Stays 0 until the main loop starts, which turns off the parent check for a run made outside the
// loop.
pid_t parent_at_fork;

// Looks through the whole queue, the entry being handled included, for one of the given kinds
// whose script is still running. The handlers use it to keep device scripts from overlapping.
bool running_of(const qzm_eventq_node_t *queue, std::initializer_list<int> types)
{
    for (const qzm_eventq_node_t *e = queue; e != nullptr; e = e->next)
        for (int t : types)
            if (static_cast<int>(e->event_type) == t && e->admin.device_queue_status == QUEUE_STATUS_LOCAL_RUNNING)
                return true;
    return false;
}

// Drops an entry of a kind that is not carried out here, leaving a warning in the log.
void upstream(qzm_eventq_node_t *queue, qzm_eventq_node_t *entry)
{
    QZEventMan_writelog(0, "%s WARNING: unexpected PGW event '%s' encountered on non PGW machine; removing.\n",
                        "[QuERR]", QZEventMan_strevent_type(entry->event_type));
    QZEventMan_unlink_from_disk_queue_and_mark_deleted(queue, entry, "QZEventMan_process_queue");
}

// process_queue still reads the entry's next pointer after its handler returns, so a removed entry
// must stay allocated until the queue is freed at the end of the run.
void remove_entry(qzm_eventq_node_t *queue, qzm_eventq_node_t *entry, const char *caller = "QZEventMan_process_queue")
{
    QZEventMan_unlink_from_disk_queue_and_mark_deleted(queue, entry, caller);
}

// Moves a local retire or unretire on by at most one step per run: an initial entry starts its
// script, a running one is left alone, and a completed one is removed. Waiting is simply returning
// with the entry still queued.
void local_retire(qzm_eventq_node_t *queue, qzm_eventq_node_t *entry, qzm_child_pid_queue_t **kids)
{
    // Without a path there is no device to act on; the entry stays until the age limit removes it.
    if (entry->device_path == nullptr)
        return;
    bool un = entry->event_type == QZEVENT_device_unretire;
    // A retire that another node asked for can raise a local event for the same device. The cached
    // record identifies it, and dropping the entry keeps the script from running a second time.
    if (QZEventMan_lookup_device_in_event_cache_queue(&event_cache, entry)) {
        QZEventMan_writelog(0, "%s%s located event cache entry for device %s, no further processing required.%s\n",
                            "[QuINF]", GREEN, entry->device_path, RESET);
        remove_entry(queue, entry);
        return;
    }
    switch (entry->admin.device_queue_status) {
    case QUEUE_STATUS_INITIAL: {
        // One device script at a time: while a retire, an unretire or a checker runs, the entry
        // keeps its initial status and is looked at again on the next run.
        if (running_of(queue, {QZEVENT_device_retire, QZEVENT_device_unretire, QZEVENT_device_checker}))
            return;
        // If the script cannot be started the error is logged and the entry stays queued, so a
        // later run tries again.
        int rc = QZEventMan_run_local_device_event_script(entry, kids, un ? "unretire" : "retire",
                                                          "device retire/unretire event", entry->device_path,
                                                          entry->devid);
        if (rc != 0)
            QZEventMan_writelog(0, "%s%s unable to run device %sretire for device %s - %s%s\n", "[QuINF]", RED,
                                un ? "un" : "", entry->device_path, strerror(rc), RESET);
        break;
    }
    case QUEUE_STATUS_LOCAL_RUNNING:
        break;
    case QUEUE_STATUS_LOCAL_COMPLETE:
        QZEventMan_writelog(0, "%s %sdevice retire/unretire completed - now move to remote node%s\n", "[QuINF]", RED,
                            RESET);
        QZEventMan_unlink_from_disk_queue_and_mark_deleted(nullptr, entry,
                                                           "QZEventMan_queue_handler[DEVICE_QUEUE_STATUS_LOCAL_COMPLETE]");
        break;
    }
}

// Runs the script for a retire or unretire requested by another node and remembers the device in
// the event cache, where local_retire looks it up.
void remote_retire(qzm_eventq_node_t *queue, qzm_eventq_node_t *entry, qzm_child_pid_queue_t **kids)
{
    bool un = entry->event_type == QZEVENT_device_unretire_in;
    const char *path = entry->device_path != nullptr ? entry->device_path : "";
    QZEventMan_writelog(0, "%s incoming %sretire device in queue, %sretiring device = '%s'\n", "[QuINF]",
                        un ? "un" : "", un ? "un" : "", path);
    int rc = QZEventMan_run_local_device_event_script(entry, kids, un ? "unretire-from-remote" : "retire-from-remote",
                                                      un ? "device-unretire" : "device-retire", entry->device_path,
                                                      entry->devid);
    if (rc == 0 && entry->admin.child_process_pid <= 0)
        return;  // the fork failed: nothing ran, so the entry waits for the next run
    if (rc != 0) {
        // A non-zero result is final: the error is logged, nothing is cached and the entry is
        // removed below without another attempt.
        QZEventMan_writelog(0, "%s device '%s' %sretire failed: %d, %s\n", "[QuERR]", path, un ? "un" : "", rc,
                            strerror(rc));
    } else if (qzm_event_cache_node_t *r =
                   QZEventMan_malloc_event_cache_node(entry->event_type, entry->device_path, entry->devid)) {
        // Recorded as soon as the script has been started. If no record could be allocated this
        // step is skipped, and the entry is removed all the same.
        QZEventMan_add_to_event_cache_queue(&event_cache, r);
    }
    remove_entry(queue, entry);
}

// Takes the machine's name from the first word of the entry's JSON file and hands it to the
// node-recover script. A missing, unreadable or blank file leaves the name as UNKNOWN, and the
// script is run anyway.
void node_recover(qzm_eventq_node_t *entry, qzm_child_pid_queue_t **kids)
{
    char name[1024] = "UNKNOWN";
    if (entry->json_file_path != nullptr)
        if (FILE *f = fopen(entry->json_file_path, "re")) {
            // Read into a separate buffer so that a failed read cannot disturb the fallback name.
            // The width of 1023 leaves room for the terminator.
            char word[1024];
            if (fscanf(f, "%1023s", word) == 1)
                snprintf(name, sizeof name, "%s", word);
            fclose(f);
            QZEventMan_writelog(0, "%s machine %s has recovered\n", "[QuINF]", name);
        }
    QZEventMan_run_local_device_event_script(entry, kids, "node-recover", name, name, nullptr);
}

// Unlike a retire, a checker does not wait its turn: if device work is already running, the entry
// is dropped. It is also dropped when the script cannot be started.
void checker(qzm_eventq_node_t *queue, qzm_eventq_node_t *entry, qzm_child_pid_queue_t **kids)
{
    const char *caller = "QZEventMan_process_queue[delete device checker job]";
    if (running_of(queue, {QZEVENT_device_retire, QZEVENT_device_unretire, QZEVENT_device_checker})) {
        remove_entry(queue, entry, caller);
        return;
    }
    int rc = QZEventMan_run_local_device_event_script(entry, kids, "check-devices", "check devices", nullptr, nullptr);
    if (rc == 0) {
        QZEventMan_writelog(0, "%s device checker process started.\n", "[QuINF]");
    } else {
        QZEventMan_writelog(0, "%s%s unable to run device checker: %s%s\n", "[QuINF]", RED, strerror(rc), RESET);
        remove_entry(queue, entry, caller);
    }
}

void vcenter_checker(qzm_eventq_node_t *queue, qzm_eventq_node_t *entry, qzm_child_pid_queue_t **kids)
{
    const char *caller = "QZEventMan_process_queue[delete vCenter checker job]";
    // The marker file switches vCenter checks on; without it the entry is removed before any
    // script is considered.
    if (access(lunward_path("/opt/VNQ/QZM-5/etc/.vcnt").c_str(), F_OK) != 0) {
        remove_entry(queue, entry);
        return;
    }
    if (running_of(queue, {QZEVENT_vCenter_checker})) {
        remove_entry(queue, entry, caller);
        return;
    }
    int rc = QZEventMan_run_local_device_event_script(entry, kids, "check-vcenter", "check vCenter", nullptr, nullptr);
    if (rc == 0) {
        // A normal start goes only to the live status file, while a failed start goes to the event
        // log.
        QZEventMan_path_writelog(lunward_path(QZEVENTMAN_LIVE_STATUS).c_str(), "%s vCenter checker process started.\n",
                                 "[QuINF]");
    } else {
        QZEventMan_writelog(0, "%s%s unable to run vCenter checker: %s%s\n", "[QuINF]", RED, strerror(rc), RESET);
        remove_entry(queue, entry, caller);
    }
}

// The copy of a file to the other nodes, for a pool cache (type 1) and a
// file sync (type 21); the entry stays until a copy succeeds, and logs its
// failure once.
struct CopyLines {
    // Takes two arguments, the tag and the label.
    const char *recovered;
    // This one and the next take four: tag, label, error number and error text. The callers fill
    // the struct by position, so the order of the fields matters.
    const char *down;
    const char *failed;
};

// Sends one local file to the nodes of the connection list and decides from the result whether the
// entry is finished. Success and a vanished source remove it; any other error leaves it for the
// next run.
void copy_to_peers(qzm_eventq_node_t *queue, qzm_eventq_node_t *entry, rpc_connections_t *connections,
                   const char *local, const char *remote, const char *label, const CopyLines &lines)
{
    const QZEventMan_cluster_ops_t *ops = QZEventMan_cluster_ops();
    auto *request = static_cast<lunward_rpc_outbound_data_t *>(calloc(1, sizeof(lunward_rpc_outbound_data_t)));
    // Starting from ENOMEM makes a failed allocation take the same path as a failed copy, so the
    // entry is kept. An absent rsync operation is likewise reported as ENOSYS.
    int rc = ENOMEM;
    if (request != nullptr) {
        rc = ops->rsync != nullptr ? ops->rsync(connections, request, local, remote) : ENOSYS;
        lunward_free_lunward_rpc_outbound_data(request);
    }
    if (rc == 0) {
        // The recovery line appears only if a failure was logged before, so a copy that works the
        // first time says nothing here.
        if (entry->admin.log_rsync_made)
            QZEventMan_writelog(0, lines.recovered, "[QuINF]", label);
        remove_entry(queue, entry);
    } else if (rc == ENOENT) {
        // With the source file gone no later attempt could succeed, so this error ends the entry.
        QZEventMan_writelog(0, "%s rsync file disappeared: %s...ignoring\n", "[QuERR]", local);
        remove_entry(queue, entry);
    } else if (!entry->admin.log_rsync_made) {
        // Set on the first failure and tested above, this keeps an unreachable node from adding
        // the same line on each run. The entry is also flagged as modified because its state has
        // changed.
        entry->admin.log_rsync_made = 1;
        entry->admin.modified = 1;
        QZEventMan_writelog(0, rc == EINTR ? lines.down : lines.failed, "[QuERR]", label, rc, strerror(rc));
    }
}

// Publishes a pool's live cache file as the stable one, first on this node and then on the others.
// For a pool named tank, tank.cache-live is copied to tank.cache.
void volume_cache_copy(qzm_eventq_node_t *queue, qzm_eventq_node_t *entry, rpc_connections_t *connections)
{
    const char *pool = entry->pool_name != nullptr ? entry->pool_name : "";
    // A pool name is one path component: anything else names no cache file.
    bool plain = *pool != '\0' && strchr(pool, '/') == nullptr && strcmp(pool, ".") != 0 && strcmp(pool, "..") != 0;
    std::string live = lunward_path(VOLUME_CACHE) + pool + ".cache-live";
    std::string stable = lunward_path(VOLUME_CACHE) + pool + ".cache";
    // The name is tested before the file system is touched. For a bad name access is never called
    // and errno means nothing, which is why the log line then reports EINVAL.
    if (!plain || access(live.c_str(), R_OK) != 0) {
        QZEventMan_writelog(0, "%s unable to read cache live file '%s' for pool '%s' (%s)\n", "[QuINF]", live.c_str(),
                            pool, strerror(plain ? errno : EINVAL));
        QZEventMan_writelog(0, "%s   skipping sync as pool has been exported and cache file already updated.\n",
                            "[QuINF]");
        remove_entry(queue, entry);
        return;
    }
    // This loop only writes trace lines, one for each remote connection; the copying is done below
    // for the list as a whole.
    for (rpc_connections_t *c = connections; c != nullptr; c = c->next)
        if (!c->is_localhost)
            QZEventMan_writelog(2, "%s copy live to stable cache '%s' --> '%s:%s'\n", "[QuINF]", live.c_str(),
                                c->hostname != nullptr ? c->hostname : "", stable.c_str());
    QZEventMan_local_copy_file(live.c_str(), stable.c_str());
    // The live file is the source here too, but it arrives under the stable name.
    copy_to_peers(queue, entry, connections, live.c_str(), stable.c_str(), pool,
                  {"%s pool '%s' remote node recovered - cache rsync successful\n",
                   "%s pool '%s' cache file rsync returned INTR: %d (%s) - remote node down\n",
                   "%s pool '%s' cache file rsync returned error: %d (%s)\n"});
}

void sync_file(qzm_eventq_node_t *queue, qzm_eventq_node_t *entry, rpc_connections_t *connections)
{
    const char *local = entry->sync_file_local != nullptr ? entry->sync_file_local : "";
    // Without a remote path the file goes to the same path on the other nodes.
    const char *remote = entry->sync_file_remote != nullptr ? entry->sync_file_remote : local;
    QZEventMan_writelog(0, "%s Syncing local file '%s' to remote '%s'\n", "[QuINF]", local, remote);
    copy_to_peers(queue, entry, connections, local, remote, local,
                  {"%s pool '%s' remote node recovered - sync file successful\n",
                   "%s sync file '%s' returned INTR: %d (%s) - remote node down\n",
                   "%s sync file '%s' returned error: %d (%s)\n"});
}

void handle_signal(int sig)
{
    switch (sig) {
    case SIGUSR1:
        QZEventMan_request_clear_queue();
        break;
    case SIGUSR2:
        QZEventMan_request_queue_run();
        break;
    // Signals other than the two above end the process from within the handler; the call does not
    // return.
    default:
        QZEventMan_queue_processor_exit(strsignal(sig));
    }
}

}  // namespace

void QZEventMan_request_queue_run(void)
{
    // The main loop sees the negative count at its next pass and runs the queue without sleeping
    // first.
    sleep_counter = -1;
}

void QZEventMan_request_clear_queue(void)
{
    // Acted on only at the end of a queue run, so the request waits for the next run and does not
    // start one.
    clear_queue_request = 1;
}

qzm_child_pid_queue_t **QZEventMan_get_child_queue_head(void)
{
    // Hands out the address of the head, so a caller can add or remove the first child and this
    // process sees the change.
    return &children;
}

qzm_event_cache_node_t **QZEventMan_get_event_cache_head(void)
{
    return &event_cache;
}

// Sends an entry to the handler for its kind. Nothing is returned: a handler that is finished with
// an entry removes it, and one left in place is offered again on the next run.
void QZEventMan_handle_entry(qzm_eventq_node_t *queue, qzm_eventq_node_t *entry, qzm_child_pid_queue_t **kids,
                             rpc_connections_t *connections)
{
    switch (static_cast<int>(entry->event_type)) {
    case QZEVENT_zpool_cache_sync:
        volume_cache_copy(queue, entry, connections);
        break;
    case QZEVENT_sync_file:
        sync_file(queue, entry, connections);
        break;
    case QZEVENT_PGW_comstar_event:
        QZEventMan_process_comstar_queue_event(connections, queue, entry);
        break;
    case QZEVENT_device_retire:
    case QZEVENT_device_unretire:
        local_retire(queue, entry, kids);
        break;
    case QZEVENT_PGW_sysconfig_sync_out:
    case QZEVENT_PGW_public_event_sync_out:
        QZEventMan_writelog(0, "%s WARNING: unexpected PGW event '%s' encountered on non PGW machine; removing.\n",
                            "[QuERR]",
                            entry->event_type == QZEVENT_PGW_sysconfig_sync_out ? "QZEVENT_PGW_sysconfig_sync_out"
                                                                                : "QZEVENT_PGW_public_event_sync_out");
        remove_entry(queue, entry);
        break;
    // These incoming kinds are only logged and removed; none of them starts a script here.
    case QZEVENT_PGW_sysconfig_sync_in:
    case QZEVENT_PGW_public_event_sync_in:
    case QZEVENT_QZM_public_event_sync_in:
    case QZEVENT_QZM_zpool_import_in:
    case QZEVENT_QZM_zpool_export_in:
    case QZEVENT_QZM_VIP_add_in:
    case QZEVENT_QZM_VIP_remove_in:
    case QZEVENT_QZM_VIP_modify_in:
        upstream(queue, entry);
        break;
    case QZEVENT_QZM_public_event_sync_out:
        QZEventMan_writelog(0,
                            "%s NOTE: QZM event 'QZEVENT_QZM_public_event_sync_out' received - ignoring and removing "
                            "from queue.\n",
                            "[QuERR]");
        remove_entry(queue, entry);
        break;
    case QZEVENT_QZM_public_event_machine_state:
        node_recover(entry, kids);
        break;
    case QZEVENT_device_retire_in:
    case QZEVENT_device_unretire_in:
        remote_retire(queue, entry, kids);
        break;
    case QZEVENT_device_checker:
        checker(queue, entry, kids);
        break;
    case QZEVENT_vCenter_checker:
        vcenter_checker(queue, entry, kids);
        break;
    case QZEVENT_vCenter_connection_lost:
    case QZEVENT_vCenter_connection_gained: {
        bool lost = entry->event_type == QZEVENT_vCenter_connection_lost;
        // Both branches remove the entry. If an alert of the same kind is running it goes as a
        // redundant job, otherwise as an unexpected event.
        if (running_of(queue, {static_cast<int>(entry->event_type)}))
            remove_entry(queue, entry,
                         lost ? "QZEventMan_process_queue[delete vCenter connection lost alert job]"
                              : "QZEventMan_process_queue[delete vCenter connection gained alert job]");
        else
            upstream(queue, entry);
        break;
    }
    default:
        // Destroy entries and unknown kinds wait for the seven-day expiry.
        break;
    }
}

// Keeps the first of several equal entries and marks the later ones, comparing each entry with
// those after it. Returns B_TRUE if it marked at least one.
boolean_t QZEventMan_mark_duplicates(qzm_eventq_node_t *queue)
{
    boolean_t found = B_FALSE;
    // Every pair of entries has its trace line, and asking whether a line
    // is wanted costs system calls (the debug marker, the log's size): with
    // a long queue that question was nearly all of a run's time.  It is
    // asked once per pass.
    const bool trace = QZEventMan_full_logging_enabled(3);
    for (qzm_eventq_node_t *a = queue; a != nullptr; a = a->next) {
        // An entry already marked equals an earlier survivor, which has been compared with the
        // rest of the queue. With three equal entries the first marks the other two and they are
        // passed over here.
        if (a->admin.duplicate)
            continue;
        if (trace)
            QZEventMan_writelog(3, "%s checking queue entry %s for duplicates.\n", "[QuINF]", a->queue_file);
        for (qzm_eventq_node_t *b = a->next; b != nullptr; b = b->next) {
            if (b->admin.duplicate)
                continue;
            if (trace)
                QZEventMan_writelog(3, "%s comparing %s against %s for duplication.\n", "[QuINF]", a->queue_file,
                                    b->queue_file);
            if (a->event_type != b->event_type)
                continue;
            const char *l2 = nullptr;
            const char *l1 = nullptr;
            switch (static_cast<int>(a->event_type)) {
            case QZEVENT_zpool_cache_sync:
                // Cache syncs must agree in both name and GUID, so a pool created anew under an
                // old name keeps its own entry. A missing name matches nothing. The checker and
                // alert kinds below need only the same type.
                if (a->pool_name == nullptr || b->pool_name == nullptr || strcmp(a->pool_name, b->pool_name) != 0 ||
                    a->pool_guid != b->pool_guid)
                    continue;
                QZEventMan_writelog(2, "%s cache sync '%s' is a duplicate of '%s'.\n", "[QuINF]", b->queue_file,
                                    a->queue_file);
                l1 = "%s%s removing zpool cache sync duplicate from queue: %s%s\n";
                break;
            case QZEVENT_device_checker:
                l2 = "%s device checker '%s' is a duplicate of '%s' queue no %ld.\n";
                l1 = "%s%s removing device checker duplicate from queue: %s%s\n";
                break;
            case QZEVENT_vCenter_checker:
                l2 = "%s vCenter checker '%s' is a duplicate of '%s' queue no %ld.\n";
                l1 = "%s%s removing vCenter checker duplicate from queue: %s%s\n";
                break;
            case QZEVENT_vCenter_connection_lost:
                l2 = "%s vCenter connection lost alert '%s' is a duplicate of '%s' queue no %ld.\n";
                l1 = "%s%s removing vCenter connection lost alert duplicate from queue: %s%s\n";
                break;
            case QZEVENT_vCenter_connection_gained:
                l2 = "%s vCenter connection gained alert '%s' is a duplicate of '%s' queue no %ld.\n";
                l1 = "%s%s removing vCenter connection gained alert duplicate from queue: %s%s\n";
                break;
            default:
                // Kinds not listed above are never merged; two retires both stay in the queue.
                continue;
            }
            // Null for a cache sync, whose level 2 line was already written in its case because it
            // takes no queue number.
            if (l2 != nullptr)
                QZEventMan_writelog(2, l2, "[QuINF]", b->queue_file, a->queue_file,
                                    static_cast<long>(a->admin.queue_number));
            QZEventMan_writelog(1, l1, "[QuINF]", GREEN, b->queue_file, RESET);
            // The files go at once, but the entry stays linked in memory; the mark below is what
            // makes process_queue pass over it.
            QZEventMan_delete_all_queue_files(b);
            b->admin.duplicate = 1;
            found = B_TRUE;
        }
    }
    return found;
}

// Expires entries by age whatever their kind or state, which puts an end to retries that never
// succeed. Entries whose file has already been removed are skipped.
void QZEventMan_remove_old_files_from_queue(qzm_eventq_node_t *queue)
{
    time_t now = QZEventMan_now();
    if (now == -1)
        now = 0;
    for (qzm_eventq_node_t *e = queue; e != nullptr; e = e->next) {
        // 604800 is 7 * 24 * 3600 seconds; an entry of exactly that age is kept.
        if (e->admin.queue_file_removed || e->queued_time >= now - 604800)
            continue;
        time_t when = static_cast<time_t>(e->queued_time);
        // The log format has no newline of its own and relies on the one ctime_r adds; this
        // initial value supplies it if the conversion writes nothing.
        char text[64] = "\n";
        ctime_r(&when, text);
        QZEventMan_writelog(0, "%s queue file %s is older than 7 days deleting - queue file created: %s", "[QuINF]",
                            e->queue_file != nullptr ? e->queue_file : "", text);
        QZEventMan_delete_all_queue_files(e);
    }
}

void QZEventMan_clear_queue(void)
{
    // Cleared before the work starts, so a request that arrives during the deletion is kept for
    // the next run.
    clear_queue_request = 0;
    QZEventMan_writelog(0, "%s%s received request to clear queue!%s\n", "[EvINF]", RED, RESET);
    std::string folder = lunward_path(QZEVENTMAN_QUEUE_DIR);
    DIR *d = opendir(folder.c_str());
    if (d == nullptr) {
        QZEventMan_writelog(0, "%s %s: opendir(%s) failed: %s\n", "[QuERR]", "QZEventMan_clear_queue", folder.c_str(),
                            strerror(errno));
        return;
    }
    // Deletes by name relative to the open directory. With flags of 0 unlinkat does not remove
    // subdirectories, and a file that cannot be deleted is passed over.
    while (struct dirent *ent = readdir(d))
        if (strcmp(ent->d_name, ".") != 0 && strcmp(ent->d_name, "..") != 0)
            unlinkat(dirfd(d), ent->d_name, 0);
    closedir(d);
}

// Makes one pass over the loaded entries with a single set of connections. An empty queue returns
// before any connection is made.
static void process_queue(qzm_eventq_node_t *queue)
{
    if (queue == nullptr)
        return;
    QZEventMan_reset_forked_processes_count();
    // The second field is in microseconds, so this is half a second.
    struct timeval timeout = {0, 500000};
    struct timeval reduced = {0, 0};
    rpc_connections_t *connections = QZEventMan_cluster_ops()->connect_all(timeout, reduced, 10);
    // Without connections the whole pass is skipped, including entries that need only local work;
    // they wait on disk for the next run.
    if (connections == nullptr) {
        if (--connection_failures <= 0) {
            QZEventMan_writelog(0, "%s%s unable to establish QZM/RPC connection to cluster nodes.%s\n", "[QuERR]", RED,
                                RESET);
            connection_failures = 60;
        }
        return;
    }
    // Must come before the loop, which relies on the marks to handle only one of several equal
    // entries.
    QZEventMan_mark_duplicates(queue);
    for (qzm_eventq_node_t *e = queue; e != nullptr; e = e->next) {
        // The file may have been removed earlier in this run, for instance while children were
        // collected; the entry in memory then only reminds us that it is done.
        if (e->admin.queue_file_removed) {
            QZEventMan_writelog(1, "%s %squeue entry is marked as processed (queue file removed) %s%s\n", "[QuINF]",
                                GREEN, QZEventMan_base_name(e->queue_file), RESET);
            continue;
        }
        QZEventMan_path_writelog(lunward_path(QZEVENTMAN_LIVE_STATUS).c_str(),
                                 "%s processing event in queue: %s - %s; child processes so far for this run %d\n",
                                 "[QuINF]", QZEventMan_base_name(e->queue_file), QZEventMan_strevent_type(e->event_type),
                                 QZEventMan_get_forked_processes_count());
        // Relies on the order of the enumeration: a kind numbered after QZEVENT_QZM_VIP_modify_in
        // never reaches the handler, even if a case is added there.
        if (e->admin.duplicate || static_cast<int>(e->event_type) > QZEVENT_QZM_VIP_modify_in)
            continue;
        QZEventMan_handle_entry(queue, e, &children, connections);
    }
    QZEventMan_cluster_ops()->disconnect_all(connections);
}

void QZEventMan_run_queue_once(int interval)
{
    // From here to the end of the run SIGUSR2 is ignored, so it cannot alter the counter set next.
    // A request made before this point is served by the load below. The main loop installs the
    // handlers again on its next pass.
    signal(SIGUSR2, SIG_IGN);
    sleep_counter = interval + 1;
    QZEventMan_writelog(3, "%s --------------> Running queue [%s] interval %d.\n", "[QuINF]", QZEVENTMAN_QUEUE_DIR,
                        interval);
    // One load serves the whole run: collecting children, the hung check
    // and the pass over the entries see the same entries, and what the
    // first two change is in memory (and in the meta files) for the third.
    qzm_eventq_node_t *queue = nullptr;
    QZEventMan_read_queue_from_disk(&queue);
    // Collecting finished children comes first, so that the pass sees their results and does not
    // treat a finished script as still running.
    QZEventMan_reap_children_of(queue, &children);
    QZEventMan_check_for_hung_children_of(queue, 360);
    process_queue(queue);
    QZEventMan_writelog(3, "%s <-------------> Queue run complete, checking for child timeouts.\n", "[QuINF]");
    QZEventMan_check_for_child_timeout(children, 300);
    QZEventMan_writelog(3, "%s <-------------> Running repeating jobs.\n", "[QuINF]");
    QZEventMan_run_repeating_jobs(queue);
    QZEventMan_purge_event_cache(&event_cache, QZEventMan_now());
    // Expiry follows the pass, so even an entry past the age limit gets one last attempt.
    QZEventMan_remove_old_files_from_queue(queue);
    QZEventMan_free_queue(&queue);
    QZEventMan_remove_queue_leftovers(QZEventMan_now());
    QZEventMan_writelog(3, "%s <-------------- Main queue loop complete.\n", "[QuINF]");
    // The listener never reaps this process: a changed parent means it is gone.
    if (parent_at_fork != 0 && getppid() != parent_at_fork) {
        // The comparison uses the parent recorded at the start, since an orphan may be adopted by
        // a process other than 1.
        QZEventMan_writelog(0, "%s Queue handler (PID %ld) exiting due to parent PID of 1 (died)\n", "[EvINF]",
                            static_cast<long>(getpid()));
        QZEventMan_queue_processor_exit("parent gone");
    }
    // Comes last, when the loaded list has been freed, so no entry in memory is left pointing at
    // files deleted here.
    if (clear_queue_request == 1)
        QZEventMan_clear_queue();
}

// Ends the process in a fixed order: children first, then the pid file, and the log last because
// each step still writes to it. It never returns.
void QZEventMan_queue_processor_exit(const char *reason)
{
    QZEventMan_writelog(0, "%s %s%s: signal handler received '%s' - terminate and exit%s\n", "[QuINF]", RED,
                        "Queue  process", reason, RESET);
    QZEventMan_writelog(1, "%s %s%s%s: step 1 - terminate children%s\n", "[QuINF]", RED, "\033[1m", "Queue  process",
                        RESET);
    QZEventMan_terminate_child_processes(children);
    QZEventMan_writelog(1, "%s %s%s%s: step 2 - clear pid%s\n", "[QuINF]", RED, "\033[1m", "Queue  process", RESET);
    QZEventMan_clear_pid_file(QZEVENTMAN_QUEUE_PID_FILE);
    QZEventMan_writelog(1, "%s %s%s%s: step 3 - close log%s\n", "[QuINF]", RED, "\033[1m", "Queue  process", RESET);
    QZEventMan_closelog();
    // _exit skips the exit handlers and stdio flushing that exit would perform, which matters
    // because this can be called from a signal handler.
    _exit(0);
}

// A run request does not cut the pass short: the rest of its second is
// slept and the run follows, so every request of a burst that arrives within
// one pass is served by one run (one load of the queue, one set of
// connections) instead of a run each.
static void sleep_whole_pass()
{
    struct timespec left = {1, 0};
    // When a signal interrupts the sleep, nanosleep stores the time remaining in left, so the next
    // call sleeps only the rest and the pass still lasts one second.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Never returns; the process ends through QZEventMan_queue_processor_exit. Each pass counts down
// both the repeating jobs and the sleep counter, then either sleeps a second or runs the queue.
void QZEventMan_queue_main_loop(int interval)
{
    // Read before anything else, as later runs compare the current parent with this value.
    parent_at_fork = getppid();
    QZEventMan_register_sighandler(handle_signal, "QZEventMan_queue_processor:entry");
    QZEventMan_set_queue_daemon_pid(getpid());
    QZEventMan_create_repeating_jobs();
    sleep_counter = interval + 1;
    for (;;) {
        // Staying in the root directory keeps the process from holding a mounted file system busy.
        if (chdir("/") != 0)
            QZEventMan_writelog(3, "%s chdir(/) failed: %s\n", "[QuINF]", strerror(errno));
        // Repeated on each pass because a run leaves SIGUSR2 ignored.
        QZEventMan_register_sighandler(handle_signal, "QZEventMan_queue_processor:loop");
        bool job_due = QZEventMan_dec_repeating_jobs() > 0;
        int taken = sleep_counter;
        sleep_counter = taken - 1;
        // With an interval of 10 the counter starts at 11, so taken goes from 11 down to 0 over
        // twelve sleeping passes; the next finds -1 and runs at once. A run request sets -1
        // directly and skips the rest of the countdown.
        if (taken >= 0) {
            sleep_whole_pass();
            // A repeating job that has come due cuts the countdown short: the pass still sleeps
            // its second, then falls through to a run, which carries out the job near its end.
            if (!job_due)
                continue;
        }
        QZEventMan_run_queue_once(interval);
    }
}
