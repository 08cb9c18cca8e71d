// The server side of an ALUA sync request: this node adds the views of its
// volume-backed LUs on the node the request names, one add-view call per
// view.
#ifndef LUNWARD_LIB_MAPPING_ALUA_RESTORE_H
#define LUNWARD_LIB_MAPPING_ALUA_RESTORE_H

#include "lunward/lib/lunward_types.h"
#include "stmf.h"

// Procedure 43: 22 when the caller's RPC is not enabled, 0 for a caller
// without ALUA configuration, else the restore's result.
int lunward_restore_to_remote(lunward_handle_t *handle);
// Every volume-backed LU: 0, or the first failing LU's result (the walk
// goes on after it).
int lunward_remote_restore_all_LU_and_views(lunward_handle_t *handle);
// One LU's views: 0, 4 when the peer cannot be reached or a call got no
// answer, 11 when the peer refused a view, 12, or the framework's code.
int lunward_remote_add_views_for_LU(lunward_handle_t *handle, stmfGuid *guid, const char *volume);

#endif
