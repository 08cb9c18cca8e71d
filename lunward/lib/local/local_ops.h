// The operations one node performs on its own STMF framework when an RPC
// procedure asks: logical units and views.  Each takes the per-run handle,
// whose request it reads, and (where it fills one) the reply of the call.
// Results: 0, an errno value, or an STMF status code (0x8000 and above)
// passed through.  Local changes queue a COMSTAR sync event as the request's
// send_pgw_event says (add-view always sends).
#ifndef LUNWARD_LIB_LOCAL_OPS_H
#define LUNWARD_LIB_LOCAL_OPS_H

#include <cstdio>

#include "lunward/lib/lunward_types.h"
#include "stmf.h"

#define LUNWARD_TIMINGS_FILE "/opt/VNQ/QZM-5/log/lunward/timings.txt"

// ---- logical units ----
// Appends the node's LUs (properties and views) to *head in the framework's
// order; with backing_up_or_restoring_views only the data file and the
// views, and only the LUs of the handle's pool.  0, or the LU list's code.
int lunward_create_lu_list(lunward_handle_t *handle, logical_unit_list_t **head);
int lunward_local_list_lu(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *out);   // 36
int lunward_local_create_lu(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply);            // 19: 0 or 22
int lunward_local_import_lu(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply);            // 39
int lunward_local_modify_lu(lunward_handle_t *handle);                                                // 42: 0 or 22
int lunward_local_delete_lu(lunward_handle_t *handle);                                                // 20: 0, 19 or code
int lunward_local_online_offline_lu(lunward_handle_t *handle, boolean_t cmd_is_online);
int lunward_local_online_lu(lunward_handle_t *handle);                                                // 40
int lunward_local_offline_lu(lunward_handle_t *handle);                                               // 41

// ---- views ----
int lunward_local_add_view(lunward_handle_t *handle);              // 1: 0, 17, 22 or code
int lunward_local_remove_view(lunward_handle_t *handle);           // 2: 0, 19 or code
int lunward_local_lu_delete_all_views(lunward_handle_t *handle);   // 47
int lunward_local_list_view(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *out);  // 38: 0
// Appends one listed view record (a copy of guid_text) to the reply's views_list.
void lunward_copy_view_to_view_list(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply,
                                    const char *guid_text, stmfViewEntry entry);
// A listed view record of a framework entry: groups unless "all", the index
// and LUN text when the entry marks them valid; GUID left unset.
stmf_view_entry_t *lunward_view_record_from_entry(const stmfViewEntry &entry);

#endif
