// The view changes over the nodes: add-view and remove-view (with the pool
// backup of -b).  They are the sub-commands' run functions, and the
// restores and the removal below the command layer send their views
// through them too.  Each returns the tool's exit status.
#ifndef LUNWARD_LIB_MAPPING_VIEW_CHANGES_H
#define LUNWARD_LIB_MAPPING_VIEW_CHANGES_H

#include "lunward/lib/lunward_types.h"
#include "stmf.h"

// add-view: on both ALUA nodes with an ALUA configuration loaded, else on
// this node only (nothing with ALUA_remote_only); prints one block per node
// unless the run is a backup or restore.  The last failing node's code.
int lunward_add_view(lunward_handle_t *handle);
// Prints the add-view results (text or JSON) and backs up the pool with -b.
int lunward_print_view_added(lunward_handle_t *handle, lunward_rpc_returned_data_list_t *replies);
// remove-view on every node; backs up the pool with -b; the highest code.
int lunward_remove_view(lunward_handle_t *handle);
// Overwrites the request's first view record with the framework entry of
// the LU; B_FALSE without a record to fill.
boolean_t lunward_copy_view_to_handle(lunward_handle_t *handle, const stmfGuid *guid, const stmfViewEntry *entry);

#endif
