// The sending side of a file copy between nodes: for each other node, the
// sums are compared, the node makes a signature of its copy, this node
// fetches it, makes a delta of its own file against it and sends it, and
// the node patches its copy into a new file, proves it by its sum and
// renames it into place.  Nothing is copied to a node whose sum is equal.
#ifndef LUNWARD_LIB_RSYNC_RSYNC_H
#define LUNWARD_LIB_RSYNC_RSYNC_H

#include "lunward/lib/lunward_types.h"

// Signatures: block length and strong-sum length, fixed on both ends.
#define LUNWARD_RSYNC_SIG_BLOCK 2048
#define LUNWARD_RSYNC_SIG_STRONG 8

// Copies local_path to remote_path (local_path when null) on every node of
// connections but this one, or on remote_node alone (connected here).
// 0 on success; the errno value when the local file cannot be read; 5 when
// there is no connection; else the first non-zero code of any step on any
// node (4: a node could not be called).  A failing signature call ends the
// copy for the remaining nodes too.  Once the node loop was reached, the
// request's strings, block and lists are released (they read as unset).
int lunward_rsync(rpc_connections_t *connections, lunward_rpc_outbound_data_t *request, const char *local_path,
                  const char *remote_path, const char *remote_node);

// The steps on one connection; each returns 0, 4 when the node did not
// answer, the node's non-zero code, or a local errno value.
// Fetches the node's file of path into the local file of the same path.
// EFBIG once the next offset would not fit the wire's 32 bits.
int lunward_rsync_get_file(rpc_connections_t *connection, lunward_rpc_outbound_data_t *request, const char *path);
// Sends the local file of path to the same path on the node, 16384 bytes a call.
int lunward_rsync_put_file(rpc_connections_t *connection, lunward_rpc_outbound_data_t *request, const char *path);
// Makes the local delta file from the fetched signature; 0, or 1 on any failure.
int lunward_rsync_create_delta(rpc_connections_t *connection, lunward_rpc_outbound_data_t *request);
// Has the node patch its copy; 22 when the patched file's sum differs from local_path's.
int lunward_rsync_apply_delta(rpc_connections_t *connection, lunward_rpc_outbound_data_t *request,
                              const char *local_path);
int lunward_rsync_rename(rpc_connections_t *connection, lunward_rpc_outbound_data_t *request);
int lunward_rsync_tidy(rpc_connections_t *connection, lunward_rpc_outbound_data_t *request);

#endif
