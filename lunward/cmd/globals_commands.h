// The sub-commands on the cluster-wide COMSTAR objects as a whole.  Each
// run function returns the tool's exit status.
#ifndef LUNWARD_CMD_GLOBALS_COMMANDS_H
#define LUNWARD_CMD_GLOBALS_COMMANDS_H

#include "lunward/lib/lunward_types.h"

// The six save files written from this node and copied to the others; the
// first failure of a listing, a write or a copy, else 0.
int lunward_backup_globals(lunward_handle_t *handle);
// Re-creates the globals on this node from its save files; the first
// failing file's result, else 0.
int lunward_restore_globals(lunward_handle_t *handle);
// Removes every global object of this node, without RPC: defaults reset,
// target groups, host groups, portal groups, targets, initiators.  Every
// step runs; the first failing step's code, else 0.
int lunward_destroy_globals(lunward_handle_t *handle);
// destroy-globals, then restore-globals; the first failure of either.
int lunward_create_globals(lunward_handle_t *handle);
// This node's whole configuration as one JSON document, whatever -j says; 0.
int lunward_list_all(lunward_handle_t *handle);

#endif
