// Repeating jobs and the target configuration sync.  The sync job merges
// only when two checks in a row find the same differences (same checksum),
// so a change still being made on one node is never copied half-way; and
// only the node whose name sorts first merges, so the two nodes never merge
// against each other.  The replay's filtered sync skips both rules: it
// applies one change that a node has just made.
#include "lunward/sysevent/jobs.h"
#include "lunward/sysevent/log_text.h"

#include "lunward/lib/connections.h"
#include "lunward/lib/event_log.h"
#include "lunward/lib/event_queue.h"
#include "lunward/lib/families.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/lib/handle.h"
#include "lunward/rpc/fanout.h"
#include "lunward/sysevent/children.h"
#include "lunward/sysevent/entries.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Keeps a linked list of timed jobs and carries out the work they start. A caller ticks the list
// with QZEventMan_dec_repeating_jobs and then calls QZEventMan_run_repeating_jobs, which invokes
// the handler of each job whose countdown or idle limit has run out. The sync handler checks the
// node list, connects, looks for queued changes, compares the nodes and only then may merge; the
// other two handlers just queue an entry. job_lock guards the job list, while the checksum and the
// two flags carry sync state from one run to the next.
std::mutex job_lock;
// Head of the list, in the order the jobs were appended, which is also the order they run in. Null
// before creation and after QZEventMan_free_repeating_jobs.
qzm_repeat_jobs_t *jobs;
std::string saved_checksum;
// Tells whether saved_checksum holds a value; the two are set and cleared together.
bool have_checksum;
// Set once the node count has been logged as wrong, so a lasting condition is logged once and not
// on each run. Cleared when two nodes are seen again.
int not_two_nodes_flag;
// Works the same way for connection errors: set at the first failed run, cleared by the first run
// that connects without errors, and each change is logged once.
int nodes_down_flag;

// Time from a to b in microseconds. The microsecond difference may be negative and the seconds
// make up for it: from 10 s 900000 to 12 s 100000 gives 2000000 - 800000 = 1200000.
long micros_between(const struct timeval &a, const struct timeval &b)
{
    return (b.tv_sec - a.tv_sec) * 1000000L + (b.tv_usec - a.tv_usec);
}

// Releases what establish_rpc_sync_connections set up, after a failure as well as after a full
// run. A null handle, left by a failed lunward_init, is accepted.
void free_sync_handle(lunward_handle_t *handle)
{
    if (handle == nullptr)
        return;
    // The request pointer is read out first because it is needed after lunward_handle_free has
    // dealt with the handle's contents.
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    QZEventMan_cluster_ops()->disconnect_all(handle->rpc_connections);
    // Cleared so that the handle no longer refers to connections that have just been closed.
    handle->rpc_connections = nullptr;
    lunward_handle_free(handle);
    lunward_free_lunward_rpc_outbound_data(request);
    free(handle);
}

// Creates the handle, connects to the nodes and, unless told to ignore them, looks for queued
// changes. The handle is stored in *out before anything else can fail, so the caller must pass it
// to free_sync_handle whatever is returned.
int establish_rpc_sync_connections(lunward_handle_t **out, boolean_t ignore_pending_events)
{
    lunward_handle_t *handle = lunward_init();
    *out = handle;
    if (handle == nullptr)
        return ENOMEM;
    handle->rpc_connections = QZEventMan_cluster_ops()->connect_all({0, 500000}, {0, 0}, 10);
    if (handle->rpc_connections == nullptr) {
        QZEventMan_writelog(2, "%s unable to establish connection to ANY cluster nodes.\n", "[QuERR]");
        return QZEVENTMAN_SYNC_HOSTS_DOWN;
    }
    // A connection error ends the run here, before any comparison, since a node that can't be
    // reached can't be compared.
    if (lunward_rpc_connection_check_for_any_connection_errors(handle->rpc_connections)) {
        if (!nodes_down_flag) {
            QZEventMan_writelog(1, "%s COMSTAR sync - nodes are down - cannot perform sync at present.\n", "[QuERR]");
            nodes_down_flag = 1;
        }
        return QZEVENTMAN_SYNC_HOSTS_DOWN;
    }
    if (nodes_down_flag) {
        QZEventMan_writelog(1, "%s COMSTAR sync - nodes that were down have now recovered - continuing.\n", "[QuERR]");
        nodes_down_flag = 0;
    }
    // The flag is tested first, so a caller that ignores pending events also avoids the remote
    // call to the nodes.
    if (!ignore_pending_events && QZEventMan_check_all_nodes_for_outstanding_comstar_events(handle)) {
        QZEventMan_writelog(2, "%s outstanding COMSTAR events in queue - not running sync.\n", "[JoINF]");
        // Forgetting the checksum means that both matching checks must come after the pending
        // changes are done; one taken before them can't count as the first of the pair.
        QZEventMan_clear_sync_checksum();
        return QZEVENTMAN_SYNC_PENDING;
    }
    return 0;
}

// Adds one job at the tail of the list. The caller must hold job_lock. If memory runs out the job
// is left out and nothing is reported.
void append_job(const char *name, runner_t type, long setting, long not_run_time, QZEventMan_job_handler_t handler,
                time_t now)
{
    // calloc leaves next null, which is what ends the list once the job is linked in.
    auto *job = static_cast<qzm_repeat_jobs_t *>(calloc(1, sizeof(qzm_repeat_jobs_t)));
    if (job == nullptr || (job->name = strdup(name)) == nullptr) {
        free(job);
        return;
    }
    // Starting at the full setting means a new job first comes due after that many ticks, not at
    // once.
    job->countdown_timer = setting;
    job->countdown_setting = setting;
    job->not_run_time = not_run_time;
    job->last_run = now;
    job->runner_type = type;
    job->handler = handler;
    // Walking the address of each link lets an empty list and a filled one be handled alike: the
    // new job is stored in whichever pointer was null.
    qzm_repeat_jobs_t **link = &jobs;
    while (*link != nullptr)
        link = &(*link)->next;
    *link = job;
}

}  // namespace

// Settings are counted in ticks, but the idle limit after them is in seconds, and -1 turns that
// limit off. The call appends without emptying the list, so calling it twice with no free in
// between would give two of each job.
void QZEventMan_create_repeating_jobs(void)
{
    std::lock_guard<std::mutex> guard(job_lock);
    time_t now = QZEventMan_now();
    append_job("COMSTAR Sync", RUNNER_check_comstar_sync, 300, 300, QZEventMan_comstar_sync, now);
    append_job("Device Check", RUNNER_check_pool_device_status, 3600, -1, QZEventMan_device_check, now);
    append_job("vCentre connect Check", RUNNER_check_vcentre_connection, 60, -1, QZEventMan_vCentre_check, now);
}

void QZEventMan_free_repeating_jobs(void)
{
    std::lock_guard<std::mutex> guard(job_lock);
    while (jobs != nullptr) {
        // The next pointer must be read before the job holding it is freed.
        qzm_repeat_jobs_t *next = jobs->next;
        free(jobs->name);
        free(jobs);
        jobs = next;
    }
}

// A countdown is not stopped at zero: a job that isn't run goes on to -1, -2 and so on, and is
// counted as due on each tick until QZEventMan_run_repeating_jobs resets it.
int QZEventMan_dec_repeating_jobs(void)
{
    std::lock_guard<std::mutex> guard(job_lock);
    int due = 0;
    for (qzm_repeat_jobs_t *j = jobs; j != nullptr; j = j->next)
        if (--j->countdown_timer <= 0)
            due++;
    return due;
}

// Runs the due jobs one after another with job_lock held throughout. The mutex is not recursive,
// so a handler must not call any function here that takes it, such as
// QZEventMan_reset_repeating_job_counter.
void QZEventMan_run_repeating_jobs(qzm_eventq_node_t *queue)
{
    time_t now = QZEventMan_now();
    std::lock_guard<std::mutex> guard(job_lock);
    for (qzm_repeat_jobs_t *j = jobs; j != nullptr; j = j->next) {
        // Catches a job whose ticks come more slowly than seconds. With a limit of 300 and a last
        // run at 1000, time 1300 does not force it but 1301 does.
        bool forced = j->not_run_time != -1 && now - j->last_run > j->not_run_time;
        if (forced)
            QZEventMan_writelog(0, "%s %sForce running '%s' job as it has been idle for over %ld seconds%s\n",
                                "[QuINF]", RED, j->name, j->not_run_time, RESET);
        if (j->countdown_timer >= 1 && !forced)
            continue;
        if (!forced)
            QZEventMan_writelog(3,
                                "%s %sRunning '%s' job - triggered by countdown timer, resetting countdown timer to "
                                "%ld.%s\n",
                                "[QuINF]", GREEN, j->name, j->countdown_setting, RESET);
        // Timer and run time are reset before the handler is called and its result is not used, so
        // a job that fails waits a full period before its next try.
        j->countdown_timer = j->countdown_setting;
        j->last_run = now;
        j->handler(queue, B_FALSE, B_FALSE, "QZEventMan_run_repeating_jobs", nullptr, 0);
    }
}

// Puts off the first job of this type by a full period. last_run is left alone, so the idle limit
// can still force the job earlier.
void QZEventMan_reset_repeating_job_counter(runner_t type)
{
    std::lock_guard<std::mutex> guard(job_lock);
    for (qzm_repeat_jobs_t *j = jobs; j != nullptr; j = j->next)
        if (j->runner_type == type) {
            j->countdown_timer = j->countdown_setting;
            return;
        }
}

void QZEventMan_zero_repeating_job_counter(runner_t type)
{
    std::lock_guard<std::mutex> guard(job_lock);
    QZEventMan_writelog(0, "%s %szero job timer called on type %d %s\n", "[QuINF]", RED, static_cast<int>(type), RESET);
    for (qzm_repeat_jobs_t *j = jobs; j != nullptr; j = j->next) {
        QZEventMan_writelog(0, "%s %szero job timer checking %d == %d%s\n", "[QuINF]", RED,
                            static_cast<int>(j->runner_type), static_cast<int>(type), RESET);
        if (j->runner_type == type) {
            QZEventMan_writelog(0, "%s %szero job timer%s\n", "[QuINF]", RED, RESET);
            // Zero already counts as due, so the job runs in the next
            // QZEventMan_run_repeating_jobs call, whether or not a tick lowers it to -1 first.
            j->countdown_timer = 0;
            return;
        }
    }
}

// The job returned still belongs to the list: the caller must not free it, nor use it after
// QZEventMan_free_repeating_jobs.
const qzm_repeat_jobs_t *QZEventMan_find_repeating_job(runner_t type)
{
    std::lock_guard<std::mutex> guard(job_lock);
    for (qzm_repeat_jobs_t *j = jobs; j != nullptr; j = j->next)
        if (j->runner_type == type)
            return j;
    return nullptr;
}

void QZEventMan_clear_sync_checksum(void)
{
    saved_checksum.clear();
    have_checksum = false;
}

// The pointer leads into saved_checksum, so it is good only until the checksum is next saved or
// cleared.
const char *QZEventMan_get_sync_checksum(void)
{
    return have_checksum ? saved_checksum.c_str() : nullptr;
}

// Decides whether an unfiltered sync may merge, and updates the saved state as it does so, so it
// must be called once per check. Checks giving A, B, B return false, false, true.
boolean_t QZEventMan_calculate_sync_trigger(const char *checksum_hex)
{
    // With no checksum there is nothing to compare; the saved one stays as it was.
    if (checksum_hex == nullptr || *checksum_hex == '\0')
        return B_FALSE;
    QZEventMan_writelog(1, "%s comstar sync checksum is '%s'\n", "[JoINF]", checksum_hex);
    if (!have_checksum) {
        QZEventMan_writelog(1, "%s saving copy of checksum\n", "[JoINF]");
        saved_checksum = checksum_hex;
        have_checksum = true;
        return B_FALSE;
    }
    if (saved_checksum != checksum_hex) {
        QZEventMan_writelog(1, "%s checksums differ - updating saved copy\n", "[JoINF]");
        saved_checksum = checksum_hex;
        return B_FALSE;
    }
    QZEventMan_writelog(1, "%s checksums are the same - doing sync\n", "[JoINF]");
    // After a trigger the count starts afresh: if the same differences are still there, two more
    // checks are needed before another merge.
    QZEventMan_clear_sync_checksum();
    return B_TRUE;
}

// Returns 0 when this node may go on with the sync. With ignore_pending_events set, the test for
// the merging node is skipped and either node may go on.
int QZEventMan_check_nodes_for_sync(boolean_t ignore_pending_events)
{
    const QZEventMan_cluster_ops_t *ops = QZEventMan_cluster_ops();
    char **names = nullptr;
    int count = 0;
    ops->list_nodes(&names, &count);
    int rc = 0;
    // Fewer than two names is treated as hosts being down; only a count above two reaches the next
    // branch and switches the sync off as not a two-node cluster.
    if (names == nullptr || count < 2 || names[0] == nullptr || names[1] == nullptr) {
        QZEventMan_writelog(1, "%s node list or members are NULL - aborting further sync processing\n", "[JoINF]");
        rc = QZEVENTMAN_SYNC_HOSTS_DOWN;
    } else if (count != 2) {
        if (!not_two_nodes_flag) {
            QZEventMan_writelog(0, "%s cluster does not report two nodes [reports %d node%s] - COMSTAR sync disabled\n",
                                "[JoINF]", count, count >= 2 ? "s" : "");
            not_two_nodes_flag = 1;
        }
        rc = QZEVENTMAN_SYNC_NOT_TWO_NODES;
    } else {
        if (not_two_nodes_flag) {
            QZEventMan_writelog(0, "%s cluster now reports two nodes - COMSTAR sync enabled\n", "[JoINF]");
            not_two_nodes_flag = 0;
        }
        if (!ignore_pending_events) {
            // strcmp orders by byte value, so both nodes reach the same answer whatever order
            // their lists are in: of "alpha" and "beta", "alpha" is chosen on both.
            const char *master = strcmp(names[1], names[0]) < 0 ? names[1] : names[0];
            bool local = ops->is_local_node(master);
            QZEventMan_writelog(2, "%s sync master host is [%s] [%s]\n", "[JoINF]", master,
                                local ? "is this host" : "is not this host");
            rc = local ? 0 : QZEVENTMAN_SYNC_NOT_MASTER;
        }
    }
    if (names != nullptr)
        ops->free_nodes(names, count);
    return rc;
}

// Asks the nodes whether such entries are queued and stops at the first non-zero reply. A failed
// call also has a non-zero code, so a silent node holds the sync back just as a busy one does.
int QZEventMan_check_all_nodes_for_outstanding_comstar_events(lunward_handle_t *handle)
{
    lunward_rpc_returned_data_list_t *replies = nullptr;
    QZEventMan_cluster_ops()->call_all(handle, handle->lunward_rpc_outbound_data,
                                       "QZEventMan_check_all_nodes_for_outstanding_comstar_events",
                                       sysevt_comstar_evt_in_queue_1, &replies, B_TRUE);
    int result = 0;
    for (lunward_rpc_returned_data_list_t *r = replies; r != nullptr; r = r->next) {
        const lunward_rpc_returned_data_t *d = r->rpc_returned_data;
        if (d == nullptr)
            continue;
        const char *host = d->local_hostname != nullptr ? d->local_hostname : "";
        if (d->return_code == LUNWARD_ERR_CALL_FAILED || d->return_code == LUNWARD_ERR_RPCBIND_FAILED)
            QZEventMan_writelog(2, "%s timed out on %s\n", "[JoINF]", host);
        QZEventMan_writelog(2, "%s checked %s return code = %d\n", "[JoINF]", host, d->return_code);
        if (d->return_code != 0) {
            result = 1;
            break;
        }
    }
    lunward_free_rpc_returned_data_list(replies);
    return result;
}

// Returns 0 once the comparison stage is reached, even if the comparison itself failed; that
// result is only logged. Other values say why the run ended earlier.
int QZEventMan_comstar_sync(qzm_eventq_node_t *, boolean_t ignore_pending_events, boolean_t send_framework_events,
                            const char *caller, const QZEventMan_sync_filter_t *filter, int filter_count)
{
    if (ignore_pending_events)
        QZEventMan_writelog(0, "%s check sync called with ignore pending events; caller ident '%s'.\n", "[JoINF]",
                            caller);
    else
        QZEventMan_writelog(1, "%s check sync called, caller ident '%s'.\n", "[JoINF]", caller);
    int rc = QZEventMan_check_nodes_for_sync(ignore_pending_events);
    if (rc != 0)
        return rc;
    lunward_handle_t *handle = nullptr;
    rc = establish_rpc_sync_connections(&handle, ignore_pending_events);
    if (rc != 0) {
        free_sync_handle(handle);
        return rc;
    }
    const QZEventMan_cluster_ops_t *ops = QZEventMan_cluster_ops();
    // A reference into the handle's own request, so flags set here are seen by the check and merge
    // calls that are given the handle.
    options_list_t &options = handle->lunward_rpc_outbound_data->options_list;
    options.local_for_merge_resolve = 1;

    struct timeval before, after_check, after_filter;
    gettimeofday(&before, nullptr);
    // Zeroed so that, if no check function is there to fill it in, changes is 0 and the merge
    // branch below can't be entered.
    QZEventMan_sync_check_t check{};
    if (ops->check_sync != nullptr) {
        check.result = ops->check_sync(handle, filter, filter_count, caller, &check);
    } else {
        // Without the check nothing is known to differ: nothing is merged.
        check.result = ENOSYS;
    }
    gettimeofday(&after_check, nullptr);
    if (filter != nullptr)
        QZEventMan_writelog(1, "%s COMSTAR sync returned: %d [FILTER APPLIED], with %d changes after filtering from %d\n",
                            "[JoINF]", check.result, check.changes, check.changes_found);
    else
        QZEventMan_writelog(1, "%s COMSTAR sync returned: %d, with %d changes required\n", "[JoINF]", check.result,
                            check.changes);
    gettimeofday(&after_filter, nullptr);
    QZEventMan_writelog(1, "%sSYNC DATA TIMING: gather %ld, sync %ld, total %ld%s\n", GREEN,
                        micros_between(before, after_check), micros_between(after_check, after_filter),
                        micros_between(before, after_filter), RESET);

    // No differences breaks the run of matching checks, so an older checksum must not pair up with
    // a later one.
    if (check.changes < 1) {
        QZEventMan_clear_sync_checksum();
    } else {
        FILE *log = QZEventMan_get_logfile_fp();
        // On a timed run the list is printed only from the second check on, when a checksum is
        // already saved. The one printed is that earlier value, as this run's is not compared
        // until below.
        if ((have_checksum || ignore_pending_events) && log != nullptr && ops->print_operations != nullptr) {
            std::string line(82, '=');
            QZEventMan_writelog(0, "%s %s\n", "[JoINF]", line.c_str());
            QZEventMan_writelog(0, "%s sync checksum is [%s], %d change%s required:\n", "[JoINF]",
                                have_checksum ? saved_checksum.c_str() : "***unset***", check.changes,
                                check.changes >= 2 ? "s" : "");
            ops->print_operations(handle, check.operations, log);
            fflush(log);
            QZEventMan_writelog(0, "%s %s\n", "[JoINF]", line.c_str());
        }
        bool log_entry = options.qzeventman_log_entry_required;
        options.qzeventman_log_entry_required = 1;
        // A caller that ignores pending events merges at once, without the checksum comparison,
        // and gets framework events only if it asked for them.
        if (ignore_pending_events) {
            if (send_framework_events)
                options.send_pgw_event = 1;
            if (ops->merge_sync != nullptr)
                ops->merge_sync(handle, check.operations);
        } else if (QZEventMan_calculate_sync_trigger(check.checksum)) {
            // Events are switched on for this merge alone and the former setting is put back after
            // it.
            bool send = options.send_pgw_event;
            options.send_pgw_event = 1;
            QZEventMan_writelog(0, "%s COMSTAR merge has been triggered with %d changes required (PGW events %s)\n",
                                "[JoINF]", check.changes, options.send_pgw_event ? "enabled" : "disabled");
            if (ops->merge_sync != nullptr)
                ops->merge_sync(handle, check.operations);
            options.send_pgw_event = send;
        }
        options.qzeventman_log_entry_required = log_entry;
    }
    if (check.operations != nullptr && ops->free_operations != nullptr)
        ops->free_operations(check.operations);
    free_sync_handle(handle);
    return 0;
}

// Only queues an entry and returns, which keeps the time spent under job_lock short.
int QZEventMan_device_check(qzm_eventq_node_t *, boolean_t, boolean_t, const char *caller,
                            const QZEventMan_sync_filter_t *, int)
{
    QZEventMan_writelog(3, "%s check device status called, caller ident '%s'.\n", "[JoINF]", caller);
    QZEventMan_write_to_on_disc_queue(QZEventMan_create_device_check_node());
    return 0;
}

int QZEventMan_vCentre_check(qzm_eventq_node_t *, boolean_t, boolean_t, const char *caller,
                             const QZEventMan_sync_filter_t *, int)
{
    QZEventMan_writelog(3, "%s check vCentre connection called, caller ident '%s'.\n", "[JoINF]", caller);
    // The marker file's presence alone decides; its contents are not read. Without it nothing is
    // queued and the result is still 0.
    if (access(lunward_path("/opt/VNQ/QZM-5/etc/.vcnt").c_str(), F_OK) == 0)
        QZEventMan_write_to_on_disc_queue(QZEventMan_create_vcentre_check_node());
    return 0;
}
