// The queue processor: the second daemon process, which alone acts on and
// removes queue entries.
#ifndef LUNWARD_SYSEVENT_QUEUE_PROCESSOR_H
#define LUNWARD_SYSEVENT_QUEUE_PROCESSOR_H

#include "lunward/lib/lunward_types.h"
#include "lunward/sysevent/children.h"
#include "lunward/sysevent/listener.h"

// Never returns.
[[noreturn]] void QZEventMan_queue_main_loop(int interval);
void QZEventMan_request_queue_run(void);
void QZEventMan_request_clear_queue(void);
qzm_child_pid_queue_t **QZEventMan_get_child_queue_head(void);
qzm_event_cache_node_t **QZEventMan_get_event_cache_head(void);

// One run of the queue: reap, drop hung entries, load, handle, time out,
// purge, expire, free; then the parent and clear checks.
void QZEventMan_run_queue_once(int interval);
// Handles one entry by its type (the part of a pass after the connection).
void QZEventMan_handle_entry(qzm_eventq_node_t *queue, qzm_eventq_node_t *entry, qzm_child_pid_queue_t **children,
                             rpc_connections_t *connections);
boolean_t QZEventMan_mark_duplicates(qzm_eventq_node_t *queue);
void QZEventMan_remove_old_files_from_queue(qzm_eventq_node_t *queue);
void QZEventMan_clear_queue(void);
// Stop of the queue processor: children, pid file, log; exits 0.
[[noreturn]] void QZEventMan_queue_processor_exit(const char *reason);

#endif
