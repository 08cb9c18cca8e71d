// Handler-script children of the queue processor: start for an entry,
// collection of their ends, time-outs and the drop of entries whose child
// vanished or hung.
#ifndef LUNWARD_SYSEVENT_CHILDREN_H
#define LUNWARD_SYSEVENT_CHILDREN_H

#include <sys/types.h>

#include <ctime>

#include "lunward/lib/lunward_types.h"

#define QZEVENTMAN_HANDLER_SCRIPT "/opt/VNQ/QZM-5/bin/qzmsysevent_handler.sh"

typedef struct qzm_child_pid_queue_s {
    pid_t child_pid;
    time_t start_time;
    char *queue_file;
    char *json_file_path;
    char *shell_wrapper;
    boolean_t rm_shell_wrapper;
    char *description;
    int SIGUSR1_sent;
    int SIGKILL_sent;
    struct qzm_child_pid_queue_s *next;
} qzm_child_pid_queue_t;

// The clock the time limits read; tests move it.
time_t QZEventMan_now(void);
void QZEventMan_set_clock(time_t (*clock)(void));
// The fork a handler start makes; tests make it fail.  Null restores fork.
void QZEventMan_set_fork(pid_t (*fork_call)(void));

void QZEventMan_reset_forked_processes_count(void);
void QZEventMan_increment_forked_processes(void);
int QZEventMan_get_forked_processes_count(void);

// 0 when a child serves the entry (started now or before), and also when
// the fork failed: the entry is then unchanged (its child pid still -1) and
// is tried again at a later run.  13 when the script is not executable.
int QZEventMan_run_local_device_event_script(qzm_eventq_node_t *entry, qzm_child_pid_queue_t **children,
                                             const char *operation, const char *description, const char *arg1,
                                             const char *arg2);
qzm_child_pid_queue_t *QZEventMan_check_for_child(qzm_child_pid_queue_t *children, const char *queue_file);
void QZEventMan_reap_children(qzm_child_pid_queue_t **children);
void QZEventMan_check_for_queue_entries_waiting_on_non_existent_or_hung_children(long limit);
// The same two steps on a queue the caller has loaded (and frees): a queue
// run loads the folder once for both and for its own pass.
void QZEventMan_reap_children_of(qzm_eventq_node_t *queue, qzm_child_pid_queue_t **children);
void QZEventMan_check_for_hung_children_of(qzm_eventq_node_t *queue, long limit);
void QZEventMan_check_for_child_timeout(qzm_child_pid_queue_t *children, long limit);
void QZEventMan_terminate_child_processes(qzm_child_pid_queue_t *children);
void QZEventMan_free_child_pid_node(qzm_child_pid_queue_t *record);

// Removes the entry's queue, meta and payload files (those inside the queue
// folder only) and marks it removed.
void QZEventMan_delete_all_queue_files(qzm_eventq_node_t *entry);
void QZEventMan_unlink_from_disk_queue_and_mark_deleted(qzm_eventq_node_t *queue, qzm_eventq_node_t *entry,
                                                        const char *caller);

#endif
