// The sub-commands that only look: dump (every node's whole configuration),
// get-lu and get-zvol (which logical unit a zvol backs, and the reverse,
// asked of the nodes in connection order), and meta-data (this build's
// identity).  Each returns the tool's exit status, 0.
#ifndef LUNWARD_CMD_INFO_COMMANDS_H
#define LUNWARD_CMD_INFO_COMMANDS_H

#include <cstdio>

#include "lunward/lib/lunward_types.h"

// The state, defaults, groups, portal groups, targets, initiators and
// logical units of every node, one section each; 0 whatever a listing gave.
int lunward_dump(lunward_handle_t *handle);
// The GUID of the logical unit on /dev/zvol/rdsk/<zvol> (the zvol in the
// handle's zpool_cmd_line_arg), from the first node that has one; 0, found
// or not.
int lunward_get_lu(lunward_handle_t *handle);
// The data file of the logical unit whose GUID is the request's lu_name
// (compared with case), from the first node that has it; 0, found or not.
int lunward_get_zvol(lunward_handle_t *handle);
// The "MetaData" block alone, as a JSON document with -j, else as text; 0.
int lunward_meta_data(lunward_handle_t *handle);

// Printers of the look-ups (the list iterator's printer shape): they print
// nothing and keep the first match of a node's LU list.  Always 0.
int lunward_lookup_lu(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *out, int level,
                      boolean_t part_of_block);
int lunward_lookup_zvol(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *out, int level,
                        boolean_t part_of_block);

#endif
