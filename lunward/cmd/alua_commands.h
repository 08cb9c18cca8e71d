// The ALUA pair's sub-commands: switching the pair on and off on every
// node, reporting each pair node's state, and asking for the views of one
// node to be re-added on the other.  Every run function returns the tool's
// exit status.
#ifndef LUNWARD_CMD_ALUA_COMMANDS_H
#define LUNWARD_CMD_ALUA_COMMANDS_H

#include "lunward/lib/lunward_types.h"

// 22 when the cluster has not exactly two nodes or this host is not one of
// them (nothing changes); else the highest code a node answered.
int lunward_alua_enable(lunward_handle_t *handle);
// The highest code a node answered.
int lunward_alua_disable(lunward_handle_t *handle);
// Prints the local pair configuration and each pair node's state, then
// repairs this node's kernel state; 0.
int lunward_alua_state(lunward_handle_t *handle);
// 0; 2 without a connection to the other pair node or to this one; 4 when
// the call failed; 11 when the node that restores answered a failure.
int lunward_request_alua_sync(lunward_handle_t *handle);
int lunward_request_alua_push_sync(lunward_handle_t *handle);
// Procedure 43 to the node of from, naming the node of to as the one whose
// views are re-added.
int lunward_perform_alua_sync(lunward_handle_t *handle, rpc_connections_t *from, rpc_connections_t *to);

#endif
