// The itadm-style sub-commands: each runs one procedure on every node, so
// that all nodes make the same change to their iSCSI configuration, then
// prints one report line per node (changes) or each node's listing.  Every
// run function returns the tool's exit status: the highest node code.
#ifndef LUNWARD_CMD_ITADM_COMMANDS_H
#define LUNWARD_CMD_ITADM_COMMANDS_H

#include "lunward/lib/lunward_types.h"

// Without a target name, one is generated here, once, so every node
// creates the same target; 28 or 12 before any node is asked when it
// cannot be made.
int lunward_create_target(lunward_handle_t *handle);
int lunward_modify_target(lunward_handle_t *handle);
int lunward_delete_target(lunward_handle_t *handle);
int lunward_list_target(lunward_handle_t *handle);
int lunward_create_tpg(lunward_handle_t *handle);
int lunward_delete_tpg(lunward_handle_t *handle);
int lunward_list_tpg(lunward_handle_t *handle);
int lunward_create_initiator(lunward_handle_t *handle);
int lunward_modify_initiator(lunward_handle_t *handle);
int lunward_delete_initiator(lunward_handle_t *handle);
int lunward_list_initiator(lunward_handle_t *handle);
int lunward_modify_defaults(lunward_handle_t *handle);
int lunward_list_defaults(lunward_handle_t *handle);

#endif
