// Allocate, append, duplicate and free routines of every wire record.
// Ownership: each string field holds its own allocation; a list node belongs
// to the list it is linked into and nested lists to the entry holding them;
// appends pass the node over without copying; copies are deep.  Every
// allocator returns null without memory.
#ifndef LUNWARD_LIB_FAMILIES_H
#define LUNWARD_LIB_FAMILIES_H

#include "lunward/lib/lunward_types.h"

// A heap copy of text, or null for null (or without memory).
char *lunward_strdup(const char *text);

// ---- allocate ----
lunward_rpc_outbound_data_t *lunward_malloc_lunward_rpc_outbound_data(void);
lunward_rpc_returned_data_t *lunward_malloc_rpc_returned_data(boolean_t set_info_fields, boolean_t set_NULL);
lunward_rpc_returned_data_list_t *lunward_malloc_returned_data_list(void);
stmf_view_entry_t *lunward_malloc_view_entry(void);
// Takes the GUID string itself (released when the record cannot be made).
logical_unit_list_t *lunward_malloc_lu_list_entry(char *guid);
lu_props_list_t *lunward_malloc_lu_props_entry(const char *name, const char *value, int property_id);
group_list_t *lunward_malloc_group_list_entry(const char *name, int tpg_tag);
group_list_members_t *lunward_malloc_group_list_member_entry(const char *name);
target_list_t *lunward_malloc_target_list_entry(const char *name);
target_session_list_t *lunward_malloc_target_session_list_entry(void);
initiator_list_t *lunward_malloc_initiator_list_entry(const char *name);
defaults_t *lunward_malloc_defaults_list_entry(void);
state_t *lunward_malloc_state_list_entry(void);
isns_server_list_t *lunward_malloc_isns_server_entry(const char *name);
generic_print_name_list_t *lunward_malloc_generic_print_name_list_entry(const char *name);
alua_config_t *lunward_malloc_alua_config_t(void);
lunward_import_queue_t *lunward_malloc_import_queue_entry(int entry_number);

// Fills the answering node's identity (host name, version, build date,
// source revision, empty checksum); leaves log_message alone.
void lunward_set_returned_data_variables(lunward_rpc_returned_data_t *reply);

// ---- append (no copy, no count changed) ----
void lunward_append_hg_list_entry(lunward_rpc_returned_data_t *reply, group_list_t *group);
void lunward_append_tg_list_entry(lunward_rpc_returned_data_t *reply, group_list_t *group);
void lunward_append_tpg_list_entry(lunward_rpc_returned_data_t *reply, group_list_t *group);
void lunward_append_initiator_list_entry(lunward_rpc_returned_data_t *reply, initiator_list_t *initiator);
void lunward_append_target_list_entry(lunward_rpc_returned_data_t *reply, target_list_t *target);
void lunward_append_view_list_entry_to_ret_data(lunward_rpc_returned_data_t *reply, stmf_view_entry_t *view);
void lunward_append_state_entry(lunward_rpc_returned_data_t *reply, state_t *state);
void lunward_append_lu_list_entry(logical_unit_list_t **head, logical_unit_list_t *lu);
void lunward_append_rpc_returned_data_entry(lunward_rpc_returned_data_list_t **head,
                                            lunward_rpc_returned_data_t *reply, int index);
void lunward_append_view_to_logical_unit_entry(logical_unit_list_t *lu, stmf_view_entry_t *view);
void lunward_append_session_list_entry(target_list_t *target, target_session_list_t *session);
void lunward_append_tpg_target_list_entry(target_list_t *target, group_list_t *group);
void lunward_append_group_list_member_entry(group_list_t *group, group_list_members_t *member);
void lunward_append_view_entry_list_entry(lunward_rpc_outbound_data_t *request, stmf_view_entry_t *view);
void lunward_append_lu_props_list_entry(lunward_rpc_outbound_data_t *request, lu_props_list_t *property);
void lunward_append_isns_server_list_entry(lunward_rpc_outbound_data_t *request, isns_server_list_t *server);
void lunward_append_group_list_entry(lunward_rpc_outbound_data_t *request, group_list_t *group);
void lunward_append_generic_print_name_list_entry(lunward_rpc_outbound_data_t *request,
                                                  generic_print_name_list_t *name);
void lunward_assign_group_list_entry(lunward_rpc_outbound_data_t *request, group_list_t *group);

// ---- duplicate (deep; null source gives null; a failed copy releases its part) ----
lunward_rpc_returned_data_t *lunward_dup_returned_data(const lunward_rpc_returned_data_t *reply);
defaults_t *lunward_dup_defaults(const defaults_t *defaults);
state_t *lunward_dup_state(const state_t *state);
group_list_t *lunward_dup_group_list(const group_list_t *list);
initiator_list_t *lunward_dup_initiator_list(const initiator_list_t *list);
logical_unit_list_t *lunward_dup_lu_list(const logical_unit_list_t *list);
target_list_t *lunward_dup_target_list(const target_list_t *list);
target_session_list_t *lunward_dup_target_session_list(const target_session_list_t *list);
stmf_view_entry_t *lunward_dup_view_list(const stmf_view_entry_t *list);

// ---- free (null-safe) ----
// Not the view entry list and not the data block.
void lunward_free_lunward_rpc_outbound_data(lunward_rpc_outbound_data_t *request);
void lunward_free_rpc_returned_data(lunward_rpc_returned_data_t *reply);
void lunward_free_rpc_returned_data_list(lunward_rpc_returned_data_list_t *list);
void lunward_free_lu_list(logical_unit_list_t *list);
void lunward_free_view_list(stmf_view_entry_t *list);
void lunward_free_group_list(group_list_t *list);
void lunward_free_target_list(target_list_t *list);
void lunward_free_target_session_list(target_session_list_t *list);
void lunward_free_initiator_list(initiator_list_t *list);
void lunward_free_defaults(defaults_t *defaults);
void lunward_free_state(state_t *state);
void lunward_free_alua_config_t(alua_config_t *config);
void lunward_free_lu_props_list(lunward_rpc_outbound_data_t *request);
void lunward_free_isns_server_list(lunward_rpc_outbound_data_t *request);
void lunward_free_generic_print_name_list(lunward_rpc_outbound_data_t *request);
// The single view at the head of the handle's request.
void lunward_free_view_entry(lunward_handle_t *handle);

// TRUE without a name filter, or when a filter name equals name ignoring case.
bool_t lunward_name_in_generic_print_name_list(const lunward_rpc_outbound_data_t *request, const char *name);

#endif
