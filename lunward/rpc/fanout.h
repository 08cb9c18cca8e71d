// Calling one procedure on the nodes: a single call, the fan-out of a change
// (local node first), the per-node report whose value is the run's exit
// status, the fan-out of a listing with its printer, and add-view on the
// ALUA pair.
#ifndef LUNWARD_RPC_FANOUT_H
#define LUNWARD_RPC_FANOUT_H

#include <cstdio>

#include "lunward/lib/lunward_types.h"

// The printer a listing calls once per answering node.
typedef int (*lunward_print_fn)(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *out,
                                int level, boolean_t part_of_block);

// One call: the stub's reply (valid until the stub's next call) or null.
// The node's outcome is kept on the connection; its log lines are replayed
// into the local log.
lunward_rpc_returned_data_t *lunward_rpc_call(rpc_connections_t *connection, lunward_rpc_outbound_data_t *request,
                                              lunward_rpc_stub_t stub, boolean_t report_errors);
// The same without replaying the server's log and without console reports.
lunward_rpc_returned_data_t *lunward_rpc_call_quiet(rpc_connections_t *connection,
                                                    lunward_rpc_outbound_data_t *request, lunward_rpc_stub_t stub);
// Releases the contents of a stub's reply; null is ignored.
void lunward_rpc_returned_data_t_free(lunward_rpc_returned_data_t *reply);

// Local node (unless remote_only), then the others (unless local_only),
// skipping connections marked skip; a copy of each reply (or a 145
// placeholder) goes to *replies when given.  Returns 0.
int lunward_perform_rpc_call_on_all_cluster_nodes(lunward_handle_t *handle, lunward_rpc_outbound_data_t *request,
                                                   const char *call_name, lunward_rpc_stub_t stub,
                                                   lunward_rpc_returned_data_list_t **replies,
                                                   boolean_t report_errors);
// Per-node report (text or JSON); the highest code of the nodes reported,
// or ENOMEM when the message cannot be formatted.
int lunward_report_call_results_on_cluster_nodes(lunward_handle_t *handle, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
int lunward_list_iterator(lunward_handle_t *handle, const char *list_name, lunward_rpc_stub_t stub,
                          lunward_print_fn print);
int lunward_perform_add_view_on_alua_nodes(lunward_handle_t *handle, lunward_rpc_outbound_data_t *request,
                                           const char *call_name, lunward_rpc_stub_t stub,
                                           lunward_rpc_returned_data_list_t **replies);
void lunward_backup_local_and_remote_rpc_settings(lunward_handle_t *handle);
void lunward_restore_local_and_remote_rpc_settings(lunward_handle_t *handle);

#endif
