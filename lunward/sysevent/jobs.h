// Repeating jobs of the queue processor: the target configuration sync of a
// two-node cluster, the hourly device check and the vCenter connection
// check, counted down in loop ticks; and the sync routine that the COMSTAR
// change replay also runs, narrowed to one object.
#ifndef LUNWARD_SYSEVENT_JOBS_H
#define LUNWARD_SYSEVENT_JOBS_H

#include <ctime>

#include "lunward/lib/lunward_types.h"
#include "lunward/sysevent/cluster_ops.h"

typedef enum runner_e {
    RUNNER_check_comstar_sync = 0,
    RUNNER_check_pool_device_status = 1,
    RUNNER_check_vcentre_connection = 2,
} runner_t;

// Results of the sync routine besides 0 (a check ran).
#define QZEVENTMAN_SYNC_NOT_MASTER 1
#define QZEVENTMAN_SYNC_NOT_TWO_NODES EINVAL
#define QZEVENTMAN_SYNC_HOSTS_DOWN LUNWARD_ERR_RPCBIND_FAILED
#define QZEVENTMAN_SYNC_PENDING EAGAIN

typedef int (*QZEventMan_job_handler_t)(qzm_eventq_node_t *queue, boolean_t ignore_pending_events,
                                         boolean_t send_framework_events, const char *caller,
                                         const QZEventMan_sync_filter_t *filter, int filter_count);

typedef struct qzm_repeat_jobs_s {
    long countdown_timer;
    long countdown_setting;
    long not_run_time;
    time_t last_run;
    char *name;
    runner_t runner_type;
    QZEventMan_job_handler_t handler;
    struct qzm_repeat_jobs_s *next;
} qzm_repeat_jobs_t;

void QZEventMan_create_repeating_jobs(void);
void QZEventMan_free_repeating_jobs(void);
// One tick: every countdown lowered by one; the number of jobs now due.
int QZEventMan_dec_repeating_jobs(void);
void QZEventMan_run_repeating_jobs(qzm_eventq_node_t *queue);
void QZEventMan_reset_repeating_job_counter(runner_t type);
void QZEventMan_zero_repeating_job_counter(runner_t type);
// The job with that runner type (tests read its countdown); null when none.
const qzm_repeat_jobs_t *QZEventMan_find_repeating_job(runner_t type);

// 0 when a check ran, else one of the QZEVENTMAN_SYNC_ results.
int QZEventMan_comstar_sync(qzm_eventq_node_t *queue, boolean_t ignore_pending_events,
                            boolean_t send_framework_events, const char *caller,
                            const QZEventMan_sync_filter_t *filter, int filter_count);
int QZEventMan_check_nodes_for_sync(boolean_t ignore_pending_events);
// 1 when a node has COMSTAR changes queued or gave no answer.
int QZEventMan_check_all_nodes_for_outstanding_comstar_events(lunward_handle_t *handle);
// True when the checksum equals the one saved by the run before (both are
// then forgotten); otherwise the new one is saved.
boolean_t QZEventMan_calculate_sync_trigger(const char *checksum_hex);
void QZEventMan_clear_sync_checksum(void);
const char *QZEventMan_get_sync_checksum(void);  // null when none is saved

int QZEventMan_device_check(qzm_eventq_node_t *queue, boolean_t, boolean_t, const char *caller,
                            const QZEventMan_sync_filter_t *, int);
int QZEventMan_vCentre_check(qzm_eventq_node_t *queue, boolean_t, boolean_t, const char *caller,
                             const QZEventMan_sync_filter_t *, int);

#endif
