// The cluster-wide COMSTAR objects as a whole: the walk that lists them on
// this node and writes the six save files (copied to the other nodes) or
// prints one JSON document, their re-creation from the save files, and the
// removal of every host and target group.  All take the per-run handle.
#ifndef LUNWARD_LIB_GLOBALS_GLOBALS_H
#define LUNWARD_LIB_GLOBALS_GLOBALS_H

#include "lunward/lib/globals/save_readers.h"
#include "lunward/lib/lunward_types.h"

typedef enum { LUNWARD_WALK_SAVE_FILES = 0, LUNWARD_WALK_JSON = 1 } lunward_walk_t;

// Save files: each kind is listed on this node, its file replaced whole and
// copied to the other nodes; a kind whose listing fails keeps its old file
// everywhere.  Every kind is tried; the result is the first failure of a
// listing, a write or a copy, else 0.  JSON: one document of this node's
// configuration on standard output; 0.
int lunward_output_memory_framework(lunward_handle_t *handle, lunward_walk_t operation);

// The creation steps restore uses: groups through this node's server,
// targets, initiators and defaults through the local iSCSI operations.
const lunward_globals_steps_t *lunward_globals_restore_steps(void);

// Readers of the four file kinds with the restore steps (see save_readers.h).
int lunward_create_group(lunward_handle_t *handle, const char *path, lunward_group_kind_t kind);
int lunward_create_targets(lunward_handle_t *handle, const char *path);
int lunward_create_initiators(lunward_handle_t *handle, const char *path);
int lunward_create_defaults(lunward_handle_t *handle, const char *path);

// Re-creates everything from the six files in dependency order (portal
// groups first, defaults last) with the given steps; every file is read;
// the first failing file's result, else 0.
int lunward_restore_globals_with(lunward_handle_t *handle, const lunward_globals_steps_t *steps);

// Delete every host (target) group of this node through the framework:
// every group is tried; the code of the last failed deletion, the list's
// code when it cannot be read, else 0.
int lunward_delete_all_hg(lunward_handle_t *handle);
int lunward_delete_all_tg(lunward_handle_t *handle);

#endif
