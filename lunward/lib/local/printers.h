// The printers of the COMSTAR list replies: one node's reply as text in
// the administrator's familiar layout, or as JSON (one document, or one
// member of an enclosing object at the given level).  Output goes to
// standard output.  Result: 0, or 2 when the user named objects in text
// mode and none of them printed.  A null reply prints nothing.
#ifndef LUNWARD_LIB_LOCAL_PRINTERS_H
#define LUNWARD_LIB_LOCAL_PRINTERS_H

#include <cstdio>

#include "lunward/lib/lunward_types.h"

// The shape every printer has, so the list iterator can call any of them.
typedef int (*lunward_printer_t)(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *save,
                                 int level, boolean_t part_of_multi_block);

int lunward_print_hg(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *save, int level,
                     boolean_t part_of_multi_block);
int lunward_print_tg(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *save, int level,
                     boolean_t part_of_multi_block);
int lunward_print_tpgs(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *save, int level,
                       boolean_t part_of_multi_block);
int lunward_print_lu(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *save, int level,
                     boolean_t part_of_multi_block);
int lunward_print_view(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *save, int level,
                       boolean_t part_of_multi_block);
int lunward_print_state(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *save, int level,
                        boolean_t part_of_multi_block);

// One block of a group save file: its name and members, one line each.
void lunward_backup_group(FILE *save, const group_list_t *group);

// The iSCSI printers.  The save form writes the blocks (targets,
// initiators) or key lines (defaults) of the globals save files, secrets in
// the library's stored form; -X (show_secret) shows them decoded.
int lunward_print_defaults(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *save, int level,
                           boolean_t part_of_multi_block);
int lunward_print_targets(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *save, int level,
                          boolean_t part_of_multi_block);
int lunward_print_initiators(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *save, int level,
                             boolean_t part_of_multi_block);
// One block of the targets save file.
void lunward_backup_targets(FILE *save, const target_list_t *target);
// Target status and protocol numbers as the listings name them.
const char *lunward_get_target_status(int status, boolean_t lower_case);
const char *lunward_get_target_protocol(int protocol);

// Status number of an LU as the listings name it.
const char *lunward_get_lu_operational_status(int status);
// Whether the request's group list names the group (any case); marks the
// matching entry found_in_search.  True without a group filter.
boolean_t lunward_group_name_in_list(lunward_handle_t *handle, const char *name);

#endif
