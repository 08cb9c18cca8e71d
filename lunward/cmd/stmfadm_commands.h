// The stmfadm-style sub-commands: each runs one procedure on the nodes and
// prints the per-node results (changes) or each node's listing.  Every run
// function returns the tool's exit status.
#ifndef LUNWARD_CMD_STMFADM_COMMANDS_H
#define LUNWARD_CMD_STMFADM_COMMANDS_H

#include <cstdio>

#include "lunward/lib/lunward_types.h"

typedef enum { HOST_GROUP = 0, TARGET_GROUP = 1, TARGET_PORTAL_GROUP = 2 } stmf_group_type_t;

// Runs one change procedure on every node (this node first) and reports
// each node's result with the given text; the highest node code.  The
// itadm-style sub-commands share it.
int lunward_run_change_on_all_nodes(lunward_handle_t *handle, const char *command, lunward_rpc_stub_t stub,
                                    const char *report);

int lunward_add_tg_members(lunward_handle_t *handle);
int lunward_add_hg_members(lunward_handle_t *handle);
int lunward_remove_hg_members(lunward_handle_t *handle);
int lunward_remove_tg_members(lunward_handle_t *handle);
int lunward_create_tg(lunward_handle_t *handle);
int lunward_create_hg(lunward_handle_t *handle);
int lunward_create_lu(lunward_handle_t *handle);
int lunward_delete_hg(lunward_handle_t *handle);     // 17 when a view uses the group
int lunward_delete_lu(lunward_handle_t *handle);
int lunward_delete_tg(lunward_handle_t *handle);     // 17 when a view uses the group
int lunward_import_lu(lunward_handle_t *handle);
int lunward_list_hg(lunward_handle_t *handle);
int lunward_list_lu(lunward_handle_t *handle);
int lunward_list_state(lunward_handle_t *handle);
int lunward_list_tg(lunward_handle_t *handle);
int lunward_list_view(lunward_handle_t *handle);
int lunward_modify_lu(lunward_handle_t *handle);
int lunward_offline_lu(lunward_handle_t *handle);
int lunward_online_lu(lunward_handle_t *handle);
int lunward_offline_target(lunward_handle_t *handle);
int lunward_online_target(lunward_handle_t *handle);

// Whether a view on any node uses the request's first group; the using
// view is kept in the group-in-use record.
boolean_t lunward_check_if_group_in_use(lunward_handle_t *handle, stmf_group_type_t type);
// Printers of the check: record the first view of the reply whose group on
// that side is the request's first group.  Always 0.
int lunward_lookup_hg_in_view(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *out, int tabs,
                              boolean_t part_of_block);
int lunward_lookup_tg_in_view(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *out, int tabs,
                              boolean_t part_of_block);
void lunward_set_group_in_use_flag(const char *guid, int index);
void lunward_clear_group_in_use_flag(void);
boolean_t lunward_get_group_in_use_flag(void);
const char *lunward_get_group_in_use(void);   // the GUID text, or "unknown"
int lunward_get_index_in_use(void);
// Prints the refusal (text, or one JSON block per connection); 17.
int lunward_print_group_in_use(lunward_handle_t *handle, const char *command);

#endif
