// The request client (-r): turns one request of a script, the cluster
// monitor or an operator into queue entries (with their JSON payloads) and
// wakes the queue processor.  Also the node down and up notifications that
// a machine event of the cluster monitor runs.
#ifndef LUNWARD_SYSEVENT_REQUEST_H
#define LUNWARD_SYSEVENT_REQUEST_H

#include "lunward/sysevent/command_line.h"

// Runs the request and returns the status the process exits with: 0 when
// done or deliberately nothing to do, an errno value when a required value
// was missing (EINVAL) or a payload or entry could not be made.  argv[first..]
// are the payload words.
int QZEventMan_process_incoming_request(QZEventMan_cmd_line_args_t *args, int argc, char **argv,
                                        const char *nodes, int first);

// Each returns 0 or an errno value and sets *run_queue when it queued something.
int QZEventMan_process_event_PGW_SYSCONFIG(QZEventMan_cmd_line_args_t *args, int argc, char **argv,
                                           const char *nodes, int first, boolean_t *run_queue);
int QZEventMan_process_event_PGW_PUBLIC(QZEventMan_cmd_line_args_t *args, int argc, char **argv, const char *nodes,
                                        int first, boolean_t *run_queue);
int QZEventMan_process_event_PGW_COMSTAR(QZEventMan_cmd_line_args_t *args, int argc, char **argv,
                                         const char *nodes, int first, boolean_t *run_queue);
int QZEventMan_process_event_QZM_PUBLIC(QZEventMan_cmd_line_args_t *args, int argc, char **argv, const char *nodes,
                                        int first, boolean_t *run_queue);
int QZEventMan_process_event_PGW_ZPOOL(QZEventMan_cmd_line_args_t *args, int argc, char **argv, const char *nodes,
                                       int first, boolean_t *run_queue);
int QZEventMan_process_event_PGW_S3(QZEventMan_cmd_line_args_t *args, int argc, char **argv, const char *nodes,
                                    int first, boolean_t *run_queue);
int QZEventMan_process_event_SYNC_FILE(QZEventMan_cmd_line_args_t *args, int argc, char **argv, const char *nodes,
                                       int first, boolean_t *run_queue);
int QZEventMan_process_event_PGW_VIP(QZEventMan_cmd_line_args_t *args, int argc, char **argv, const char *nodes,
                                     int first, boolean_t *run_queue);

// Marker files of a peer: after a down only .lost-contact-<node> exists,
// after an up only .gained-contact-<node>, and the up queues the
// machine-state entry that runs the node recovery.  Nothing for an empty
// name or one with a "/".  The up returns 0 or the errno of what failed.
void QZEventMan_machine_down_hook(const char *node);
int QZEventMan_machine_up_hook(const char *node, boolean_t batch, const char *nodes);


#endif
