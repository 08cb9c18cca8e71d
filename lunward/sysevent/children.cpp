// Handler-script children.  The queue processor never waits for a script:
// it notes the child on the entry (pid and start time survive in the meta
// file) and settles the entry when it collects the child at a later run.
#include "lunward/sysevent/children.h"
#include "lunward/sysevent/log_text.h"

#include "lunward/lib/event_log.h"
#include "lunward/lib/event_queue.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/sysevent/entries.h"
#include "qzmlib/kvisig.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

time_t system_clock(void)
{
    return time(nullptr);
}

// All ages and time limits in this file are measured through this pointer, so replacing it moves
// the timeouts and the hourly alert together.
time_t (*clock_source)(void) = system_clock;
pid_t (*fork_source)(void) = fork;
// Counts since the last reset, not children now alive: collecting a child does not lower it.
int forked_processes;
// vCenter connection state: when the outstanding "lost" alert was raised
// and when a check last succeeded; -1 for none since this process started.
time_t vcenter_lost_alert = -1;
// Once set, it never returns to -1, so the wording for a first connection appears at most once per
// process.
time_t vcenter_last_good = -1;

// A finished vCenter check: the first success after a start or after a
// loss queues a "gained" alert; a failure queues a "lost" alert at most
// once an hour.
void vcenter_result(int code)
{
    // A failed clock gives -1, which in both variables means none; 0 keeps the mark from being
    // stored as a time.
    time_t now = QZEventMan_now();
    if (now == -1)
        now = 0;
    if (code == 0) {
        QZEventMan_writelog(2, "%s vCenter checker - completed code 0 - all OK\n", "[QuINF]");
        // True when a loss is outstanding or no check has succeeded yet. Repeated successes fail
        // both tests and queue nothing.
        if (vcenter_lost_alert != -1 || vcenter_last_good == -1) {
            QZEventMan_writelog(0, vcenter_last_good == -1 ? "%s %svCenter checker - initial connection made.%s\n"
                                                           : "%s %svCenter checker - connection regained.%s\n",
                                "[QuINF]", GREEN, RESET);
            QZEventMan_write_to_on_disc_queue(QZEventMan_create_vcentre_connection_gained_node());
        }
        // Clearing the mark ends the outage, so the next failure raises an alert at once, however
        // recent the last one was.
        vcenter_lost_alert = -1;
        vcenter_last_good = now;
        return;
    }
    QZEventMan_writelog(2, "%s vCenter checker - completed code %d - sending event to PGW...\n", "[QuINF]", code);
    // With an alert at 10000, a failure at 13600 stays silent, because 13600 is not less than
    // 13600, and one at 13601 alerts again. The mark moves only when an alert is raised, so
    // failures in between do not push the hour back.
    if (vcenter_lost_alert == -1 || vcenter_lost_alert + 3600 < now) {
        vcenter_lost_alert = now;
        QZEventMan_writelog(0,
                            "%s %svCenter checker - creating vCenter alert for PGW (first event or an hour has passed "
                            "since last event)...%s\n",
                            "[QuINF]", RED, RESET);
        QZEventMan_write_to_on_disc_queue(QZEventMan_create_vcentre_connection_lost_node());
    }
}

std::string live_status()
{
    // Returned by value; callers use c_str() inside the one call expression, which keeps the
    // temporary alive long enough.
    return lunward_path(QZEVENTMAN_LIVE_STATUS);
}

// Only files inside the queue folder are ever removed for an entry: a meta
// file may name any path, and a crafted one must not delete outside it.
void unlink_in_queue(const char *path)
{
    if (QZEventMan_path_in_queue(path))
        unlink(path);
}

}  // namespace

// May return -1 when the clock fails. Callers here turn that into 0 when they store it and skip
// the time limits when they compare it.
time_t QZEventMan_now(void)
{
    return clock_source();
}

// Null brings the system clock back, so the pointer can be called without a test.
void QZEventMan_set_clock(time_t (*clock)(void))
{
    clock_source = clock != nullptr ? clock : system_clock;
}

// A replacement has to keep fork's contract: negative on failure, 0 on the child's side, the pid
// on the parent's. Returning 0 makes the caller take the child's path, which ends in exec or
// _exit. Null restores the real fork.
void QZEventMan_set_fork(pid_t (*fork_call)(void))
{
    fork_source = fork_call != nullptr ? fork_call : fork;
}

void QZEventMan_reset_forked_processes_count(void)
{
    forked_processes = 0;
}

void QZEventMan_increment_forked_processes(void)
{
    forked_processes++;
}

int QZEventMan_get_forked_processes_count(void)
{
    return forked_processes;
}

// Removes the entry's files from the folder but leaves the entry in the loaded list, so a caller
// walking that list may go on to the next one.
void QZEventMan_delete_all_queue_files(qzm_eventq_node_t *entry)
{
    unlink_in_queue(entry->queue_file);
    unlink_in_queue(entry->meta_file_path);
    unlink_in_queue(entry->json_file_path);
    // Tells later passes over the same loaded list that the entry is finished; without it the
    // hung-child check would take it for a job whose child has vanished. It is set whether or not
    // the unlinks succeeded.
    entry->admin.queue_file_removed = 1;
}

void QZEventMan_unlink_from_disk_queue_and_mark_deleted(qzm_eventq_node_t *queue, qzm_eventq_node_t *entry,
                                                        const char *caller)
{
    QZEventMan_writelog(1, "%s %sunlinking processed entry (caller %s): %s%s%s%s%s%s\n", "[QuINF]", "\033[33m", caller,
                        QZEventMan_base_name(entry->queue_file), entry->meta_file_path != nullptr ? " / " : "",
                        QZEventMan_base_name(entry->meta_file_path), entry->json_file_path != nullptr ? " / " : "",
                        QZEventMan_base_name(entry->json_file_path), RESET);
    // The list head serves this log line alone; removal works from the entry.
    if (queue == nullptr)
        QZEventMan_writelog(3, "%s queue ptr is NULL in delete from disk...\n", "[QuINF]");
    QZEventMan_delete_all_queue_files(entry);
}

// Records and entries are matched by the text of the queue file path, since the queue may be
// loaded anew while the records live on. A record or a caller without a path matches nothing.
qzm_child_pid_queue_t *QZEventMan_check_for_child(qzm_child_pid_queue_t *children, const char *queue_file)
{
    for (; children != nullptr; children = children->next)
        if (queue_file != nullptr && children->queue_file != nullptr && strcmp(children->queue_file, queue_file) == 0)
            return children;
    return nullptr;
}

void QZEventMan_free_child_pid_node(qzm_child_pid_queue_t *record)
{
    // Accepts null. The record must already be out of its list, as nothing here repairs the links
    // around it.
    if (record == nullptr)
        return;
    free(record->queue_file);
    free(record->json_file_path);
    free(record->shell_wrapper);
    free(record->description);
    free(record);
}

// Starts the handler script for one entry and returns without waiting. The result is 13 when the
// script is missing or not executable, else 0. A 0 does not prove that a script was started: it
// also covers a child already at work on the entry and a failed fork.
int QZEventMan_run_local_device_event_script(qzm_eventq_node_t *entry, qzm_child_pid_queue_t **children,
                                             const char *operation, const char *description, const char *arg1,
                                             const char *arg2)
{
    const char *type = QZEventMan_strevent_type(entry->event_type);
    // Keeps one script per entry: the queue is gone through again while a script is still running,
    // and without this test a second one would start on the same event.
    if (QZEventMan_check_for_child(*children, entry->queue_file) != nullptr) {
        QZEventMan_writelog(1, "%s %schild is running and servicing: %s %s%s\n", "[EvERR]", GREEN,
                            QZEventMan_base_name(entry->queue_file), type, RESET);
        return 0;
    }
    QZEventMan_path_writelog(live_status().c_str(), "%s %sNO child is running and servicing: %s %s%s\n", "[EvERR]",
                             GREEN, QZEventMan_base_name(entry->queue_file), type, RESET);
    std::string text = std::string(description != nullptr ? description : "unknown") + ":" +
                       (operation != nullptr ? operation : "unknown");
    std::string script = lunward_path(QZEVENTMAN_HANDLER_SCRIPT);
    // Tested before the fork, so that a missing script is reported to the caller and not
    // discovered in the child, where only an exit code could tell of it.
    if (access(script.c_str(), X_OK) != 0) {
        QZEventMan_writelog(0, "%s %smissing executable '%s': %s%s\n", "[EvERR]", RED, script.c_str(),
                            strerror(errno), RESET);
        return 13;
    }
    // Empties the output buffers first; otherwise the child would inherit a copy of unwritten text
    // and both processes could write it out.
    fflush(nullptr);
    pid_t pid = fork_source();
    if (pid < 0) {
        // The entry stays as it was and is tried again at a later run.
        QZEventMan_writelog(0, "%s %sfailed to fork queue daemon - %s%s\n", "[EvERR]", RED, strerror(errno), RESET);
        return 0;
    }
    // From here to _exit is the child's side. It must not return, or two processes would go on
    // working through the same queue.
    if (pid == 0) {
        QZEventMan_path_writelog(live_status().c_str(), "%s running event handler '%s %s'\n", "[QuINF]",
                                 script.c_str(), operation);
        // The list ends at the first null, so arg2 is passed only when arg1 is there and cannot
        // slip into its place.
        const char *argv[] = {script.c_str(), operation, arg1, arg1 != nullptr ? arg2 : nullptr, nullptr};
        // The processor ignores SIGPIPE once it has connected to the nodes,
        // and an ignored signal survives the exec: the script gets the
        // default back, so a pipe reader that goes away ends its writer.
        // SIGUSR2 stays as the run left it.
        kvi_sigdefault(SIGPIPE);
        execv(script.c_str(), const_cast<char *const *>(argv));
        // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied
        // from the parent, and the reaping code reports 8 as ENOEXEC.
        _exit(8);
    }
    time_t now = QZEventMan_now();
    if (now == -1)
        now = 0;
    QZEventMan_update_queue_reason(entry, "running sub-process to service queue entry");
    // Start time and pid are put on the entry before its status turns to running, so that an entry
    // recorded as running also names its child. The hung-child check depends on both.
    entry->admin.child_process_start_time = now;
    entry->admin.child_process_pid = pid;
    QZEventMan_update_queue_status(entry, QUEUE_STATUS_LOCAL_RUNNING);
    QZEventMan_path_writelog(live_status().c_str(), "%s forked process PID %ld handling queue file [%s]\n", "[QuINF]",
                             static_cast<long>(pid), QZEventMan_base_name(entry->queue_file));
    auto *r = static_cast<qzm_child_pid_queue_t *>(calloc(1, sizeof(qzm_child_pid_queue_t)));
    // The script is already running by now, so this is no failure for the caller. Without a record
    // its exit code will be ignored when it is collected; the entry still carries the pid for the
    // hung-child check.
    if (r == nullptr) {
        QZEventMan_writelog(0, "%s Unable to allocate memory for child process node!\n", "[QuERR]");
        return 0;
    }
    r->child_pid = pid;
    r->start_time = now;
    // The record takes its own copies because it outlives the loaded queue entry; they are
    // released in QZEventMan_free_child_pid_node.
    r->queue_file = entry->queue_file != nullptr ? strdup(entry->queue_file) : nullptr;
    r->json_file_path = entry->json_file_path != nullptr ? strdup(entry->json_file_path) : nullptr;
    r->shell_wrapper = strdup(script.c_str());
    r->description = strdup(text.c_str());
    QZEventMan_writelog(1, *children == nullptr ? "%s adding child %ld to queue at head.\n"
                                                : "%s adding child %ld to queue at tail.\n",
                        "[QuINF]", static_cast<long>(pid));
    // Walks the links themselves and not the records, so an empty list and a filled one are
    // handled by the same assignment.
    qzm_child_pid_queue_t **tail = children;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = r;
    // Counted after the record is in the list, so a child without a record is not included.
    QZEventMan_increment_forked_processes();
    return 0;
}

// For callers without a loaded queue: the list is read, used and freed within the call, while the
// child records stay with the caller for the next run.
void QZEventMan_reap_children(qzm_child_pid_queue_t **children)
{
    qzm_eventq_node_t *queue = nullptr;
    QZEventMan_read_queue_from_disk(&queue);
    QZEventMan_reap_children_of(queue, children);
    QZEventMan_free_queue(&queue);
}

// Collects the children that have ended and settles their entries. Entries are removed from disc
// and flagged in the given list but not unlinked from it, so the same list can go to the
// hung-child check afterwards.
void QZEventMan_reap_children_of(qzm_eventq_node_t *queue, qzm_child_pid_queue_t **children)
{
    int status;
    pid_t pid;
    // WNOHANG makes this a poll: waitpid gives 0 while children are still running and -1 when
    // there are none, and both end the loop. Several children that ended since the last run are
    // all collected in this one.
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        qzm_child_pid_queue_t **link = children;
        while (*link != nullptr && (*link)->child_pid != pid)
            link = &(*link)->next;
        qzm_child_pid_queue_t *r = *link;
        // A child of this process that has no record, for instance after a failed allocation;
        // collecting it is all that can be done here.
        if (r == nullptr)
            continue;
        QZEventMan_writelog(2, "%s waitpid located child (%d) in queue SIGUSR1 sent = %d, SIGKILL sent = %d\n",
                            "[QuINF]", static_cast<int>(pid), r->SIGUSR1_sent, r->SIGKILL_sent);
        const char *file = r->queue_file != nullptr ? r->queue_file : "*unknown queue file name*";
        // The flags decide, not the wait status, so a script that catches SIGUSR1 and exits with 0
        // is still treated as stopped. Its files stay in the folder and its exit code is not used;
        // the record alone goes.
        if (r->SIGUSR1_sent > 0 || r->SIGKILL_sent > 0) {
            QZEventMan_writelog(0,
                                "%s %schild process [%d] '%s' terminated due to signal from queue process; removing "
                                "child but leaving %s in queue%s\n",
                                "[QuINF]", RED, static_cast<int>(pid), r->description, file, RESET);
        } else {
            // May end at null, when the entry is no longer in the loaded queue; the record's own
            // paths are used then.
            qzm_eventq_node_t *entry = queue;
            while (entry != nullptr &&
                   (entry->queue_file == nullptr || r->queue_file == nullptr ||
                    strcmp(entry->queue_file, r->queue_file) != 0))
                entry = entry->next;
            // Follows the shell's convention: exit code 3 stays 3, while death by signal 9 becomes
            // 128 + 9 = 137. Without WUNTRACED waitpid reports no stopped children, so a child
            // that did not exit was killed by a signal.
            int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Retire and unretire have a second half on the other node, so their entries must
            // outlive the local script; other entries are finished with it.
            bool device = entry != nullptr &&
                          (entry->event_type == QZEVENT_device_retire || entry->event_type == QZEVENT_device_unretire);
            const char *suffix = device ? "; (device retire/unretire) - sending to remote" : "; unlinking queue/JSON files";
            // Codes with a name here are printed by it, the rest as number and strerror text. The
            // name affects the log alone; what becomes of the entry does not depend on it.
            const char *named = code == 0 ? "0" : code == 4 ? "EINTR" : code == 8 ? "ENOEXEC" : code == 22 ? "EINVAL" : nullptr;
            // The live status keeps only the latest line: the outcome goes
            // to the main log as well, as an error only when the script failed.
            if (named != nullptr) {
                QZEventMan_path_writelog(live_status().c_str(),
                                         "%s %schild process [%d] '%s' completed code %s for queue file %s%s%s\n",
                                         "[QuINF]", GREEN, static_cast<int>(pid), r->description, named, file, suffix,
                                         RESET);
                QZEventMan_writelog(0, "%s %schild process [%d] '%s' completed code %s for queue file %s%s%s\n",
                                    code == 0 ? "[QuINF]" : "[QuERR]", code == 0 ? GREEN : RED,
                                    static_cast<int>(pid), r->description, named, file, suffix, RESET);
            } else {
                QZEventMan_path_writelog(live_status().c_str(),
                                         "%s %schild process [%d] '%s' completed code '%d - %s' for queue file %s%s%s\n",
                                         "[QuERR]", GREEN, static_cast<int>(pid), r->description, code,
                                         strerror(code), file, suffix, RESET);
                QZEventMan_writelog(0, "%s %schild process [%d] '%s' completed code '%d - %s' for queue file %s%s%s\n",
                                    "[QuERR]", RED, static_cast<int>(pid), r->description, code, strerror(code), file,
                                    suffix, RESET);
            }
            // A device entry is kept and marked locally complete when that can be recorded. Any
            // other entry is removed whatever its script's exit code was, so a failed script is
            // not run again for it.
            if (entry != nullptr) {
                QZEventMan_update_queue_reason(entry, device ? "device retire/unretire sub-process complete - "
                                                               "sending to remote node"
                                                             : "sub-process complete");
                if (entry->event_type == QZEVENT_vCenter_checker)
                    vcenter_result(code);
                // A completion that cannot be recorded would leave the entry
                // as it was before its script ran, and the next run would run
                // the script again: the entry is done, so it goes now, as the
                // next run would have taken it.
                if (!device || QZEventMan_update_queue_status(entry, QUEUE_STATUS_LOCAL_COMPLETE) != 0)
                    QZEventMan_unlink_from_disk_queue_and_mark_deleted(queue, entry, "QZEventMan_reap_children");
            } else {
                // The entry has gone from the loaded queue, but its files may still be in the
                // folder, so they are removed by the paths copied when the child was started.
                QZEventMan_writelog(0, "%s %sdirectly unlinking processed entry: %s%s%s%s\n", "[QuINF]", RED,
                                    QZEventMan_base_name(r->queue_file), r->json_file_path != nullptr ? " / " : "",
                                    QZEventMan_base_name(r->json_file_path), RESET);
                unlink_in_queue(r->queue_file);
            }
            // Runs with or without an entry. Where the entry was just removed this normally finds
            // nothing left; for a device entry kept for the remote node, it removes the JSON file
            // named by the record while the queue file stays.
            unlink_in_queue(r->json_file_path);
        }
        *link = r->next;
        // The previous link already skips this record, so freeing it leaves the list whole. link
        // itself pointed at that previous link and not into the freed record.
        QZEventMan_free_child_pid_node(r);
    }
}

void QZEventMan_check_for_queue_entries_waiting_on_non_existent_or_hung_children(long limit)
{
    qzm_eventq_node_t *queue = nullptr;
    QZEventMan_read_queue_from_disk(&queue);
    QZEventMan_check_for_hung_children_of(queue, limit);
    QZEventMan_free_queue(&queue);
}

// Works from the entries and not from the child records, so it also finds jobs started by an
// earlier queue process. It removes files but sends no signal; stopping a slow child is left to
// QZEventMan_check_for_child_timeout. The limit is in seconds.
void QZEventMan_check_for_hung_children_of(qzm_eventq_node_t *queue, long limit)
{
    time_t now = QZEventMan_now();
    for (qzm_eventq_node_t *e = queue; e != nullptr; e = e->next) {
        // An entry whose child ended and was collected in this run is gone
        // from the folder already, though the loaded copy still says
        // running: its child did not go away, it was reaped.
        if (e->admin.device_queue_status != QUEUE_STATUS_LOCAL_RUNNING || e->admin.queue_file_removed)
            continue;
        const char *file = e->queue_file != nullptr ? e->queue_file : "";
        long pid = e->admin.child_process_pid;
        // Running without a usable pid means no child can ever be collected for the entry, so it
        // would stay in the queue for good.
        if (pid < 1) {
            QZEventMan_writelog(1, "%s Found job (%s) in running state with no child PID!\n", "[QuERR]", file);
            QZEventMan_delete_all_queue_files(e);
            continue;
        }
        QZEventMan_writelog(1, "%s Found job (%s) waiting on child process '%ld'\n", "[QuERR]", file, pid);
        std::string proc = "/proc/" + std::to_string(pid);
        // Asks whether the process exists without needing to be its parent, which waitpid would
        // require. A child that has ended but was not yet collected still has its /proc directory
        // and counts as present.
        if (access(proc.c_str(), F_OK) != 0) {
            QZEventMan_writelog(0,
                                "%s%s Yikes - child process '%ld' has gone away (can happen after restart): removing "
                                "job.%s\n",
                                "[QuERR]", RED, pid, RESET);
            QZEventMan_delete_all_queue_files(e);
        } else if (now != -1 && e->admin.child_process_start_time > 0 &&
                   now - e->admin.child_process_start_time > limit) {
            // Reached with a process still there and an age above the limit: with a limit of 600,
            // 600 seconds is kept and 601 is removed. An unknown start time or a failed clock
            // skips the test, as no age can be worked out.
            QZEventMan_writelog(0, "%s%s Yikes - child process '%ld' has timed out, removing job.%s\n", "[QuERR]", RED,
                                pid, RESET);
            QZEventMan_delete_all_queue_files(e);
        }
    }
}

// Each call moves an overdue child one step on: the first two send SIGUSR1, the third and later
// ones SIGKILL. The time a script gets to finish by itself is therefore the time between calls.
// Records stay in the list until the child is collected.
void QZEventMan_check_for_child_timeout(qzm_child_pid_queue_t *children, long limit)
{
    time_t now = QZEventMan_now();
    // Without a clock no age can be trusted, so nobody is signalled in this run.
    if (now == -1)
        return;
    for (qzm_child_pid_queue_t *r = children; r != nullptr; r = r->next) {
        long long running = static_cast<long long>(now - r->start_time);
        // A start time of 0 means the clock failed when the child was forked; such a child is
        // never timed out here. Running for exactly the limit is still allowed.
        if (r->start_time == 0 || running <= limit)
            continue;
        if (r->SIGUSR1_sent <= 1) {
            if (r->SIGUSR1_sent == 0)
                QZEventMan_writelog(0, "%s Timing out process ID %d (running for %lld seconds), sending SIGUSR1\n",
                                    "[QuINF]", static_cast<int>(r->child_pid), running);
            // Besides driving the escalation, the counter tells the reaping code that this child
            // was stopped from here, so it leaves the entry's files alone.
            r->SIGUSR1_sent++;
            kill(r->child_pid, SIGUSR1);
        } else {
            if (r->SIGKILL_sent == 0)
                QZEventMan_writelog(0,
                                    "%s Killing process ID %d (running for %lld seconds - SIGUSR1 failed to "
                                    "terminate), sending SIGKILL\n",
                                    "[QuINF]", static_cast<int>(r->child_pid), running);
            // Raised on every further call, while the log line above is written for the first
            // SIGKILL alone.
            r->SIGKILL_sent++;
            kill(r->child_pid, SIGKILL);
        }
    }
}

// Signals the children in the list regardless of age. It neither waits for them nor frees their
// records, and it leaves the sent counters as they were.
void QZEventMan_terminate_child_processes(qzm_child_pid_queue_t *children)
{
    QZEventMan_writelog(0, "%s %s%s: terminating all running child processes:%s\n", "[QuINF]", RED, "Queue  process",
                        RESET);
    for (qzm_child_pid_queue_t *r = children; r != nullptr; r = r->next) {
        QZEventMan_writelog(0, "%s %s%s: killing event child (PID %d) with SIGUSR1/SIGKILL%s\n", "[QuINF]", RED,
                            "Queue  process", static_cast<int>(r->child_pid), RESET);
        kill(r->child_pid, SIGUSR1);
        // The second field is in nanoseconds, so the pause is 500 ns per child and a long list
        // does not hold up the caller. SIGKILL follows without asking whether SIGUSR1 had worked.
        struct timespec pause_time = {0, 500};
        nanosleep(&pause_time, nullptr);
        kill(r->child_pid, SIGKILL);
    }
    QZEventMan_writelog(1, "%s %s%s%s: terminate children complete%s\n", "[EvINF]", RED, BOLD, "Queue  process", RESET);
}
