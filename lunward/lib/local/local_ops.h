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
int lunward_local_add_view(lunward_handle_t *handle);              // 1: 0, 17, 22 or code (a taken LUN: the conflict)
// Whether the LU has the view the entry describes: the same host and target
// side and the same LUN where the entry gives one.  The entry number is no
// part of a view (a restore may find the view stored under another), so it
// is not compared.  The framework's view conflict means this, or that the
// index or LUN is another view's.
boolean_t lunward_view_entry_exists(stmfGuid *guid, const stmfViewEntry *wanted);
int lunward_local_remove_view(lunward_handle_t *handle);           // 2: 0, 19 or code
int lunward_local_lu_delete_all_views(lunward_handle_t *handle);   // 47
int lunward_local_list_view(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *out);  // 38: 0
// Appends one listed view record (a copy of guid_text) to the reply's views_list.
void lunward_copy_view_to_view_list(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply,
                                    const char *guid_text, stmfViewEntry entry);
// A listed view record of a framework entry: groups unless "all", the index
// and LUN text when the entry marks them valid; GUID left unset.
stmf_view_entry_t *lunward_view_record_from_entry(const stmfViewEntry &entry);

// ---- host and target groups, target state ----
// Group operations tolerate the outcome that means the node has the wanted
// result already (exists on create, missing on delete or removal, member
// present in a host group) unless the request's report_all_errors is set.
int lunward_local_create_tg(lunward_handle_t *handle);            // 10
int lunward_local_create_hg(lunward_handle_t *handle);            // 11
int lunward_local_delete_tg(lunward_handle_t *handle);            // 12
int lunward_local_delete_hg(lunward_handle_t *handle);            // 13
int lunward_local_add_tg_members(lunward_handle_t *handle);       // 14
int lunward_local_add_hg_members(lunward_handle_t *handle);       // 15
int lunward_local_remove_tg_members(lunward_handle_t *handle);    // 16
int lunward_local_remove_hg_members(lunward_handle_t *handle);    // 17
int lunward_local_set_target_state(lunward_handle_t *handle);     // 18: 0, 22, 16, 11 or code
int lunward_local_list_hg(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *out);     // 34
int lunward_local_list_tg(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *out);     // 35
// 37: the service state in the reply; the result is that of reading the ALUA state.
int lunward_local_list_state(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *out);
// 17 when the target is in the wanted state already, else the change's
// result and its wait.
int lunward_local_online_offline_target(lunward_handle_t *handle, boolean_t online, stmfDevid *target);
// Reads the target's state up to 30 times, 0.3 s apart: 0 when it reached
// the wanted state, 16 when it settled the other way, 11 when it did not settle.
int lunward_local_wait_for_target_state_transition(lunward_handle_t *handle, stmfDevid *target,
                                                   boolean_t want_target_online);
// Pause between two reads of a changing target, in microseconds (300000);
// tests shorten it.
void lunward_set_target_wait_interval(unsigned microseconds);

#endif
