// The receiving side of the file copy between nodes (procedures 60 to 66):
// local operations run inside the server's call frame.  The handle carries the decoded request; each
// returns 0 or an error code, which travels back as the reply's code.
#ifndef LUNWARD_SERVER_SERVER_RSYNC_H
#define LUNWARD_SERVER_SERVER_RSYNC_H

#include "lunward/lib/lunward_types.h"

// 60: a signature of the target (made empty, with the source's folder,
// when missing); 0, an errno value or the delta library's code.
int lunward_local_rsync_create_signature(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply);
// 61: patches the target with the delta into the .new_ file and puts that
// file's MD5 into the reply; 0, an errno value, or 4 when patching failed.
int lunward_local_rsync_apply_delta(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply);
// 62: the .new_ file over the target; 0 or the rename's errno value.
int lunward_local_rsync_rename(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply);
// 63: removes the .delta and .sig files; always 0.
int lunward_local_rsync_tidy(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply);
// 64: the MD5 of checksum_file into the reply; 2 (and no sum) when unreadable.
int lunward_local_rsync_get_checksum(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply);
// 65: up to 16384 bytes from the offset into the reply's block.
int lunward_local_rsync_get_file(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply);
// 66: the request's block written to the file, appended or from empty.
int lunward_local_rsync_put_file(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply);

#endif
