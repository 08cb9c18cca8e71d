/*
 * Checks that a file name was given, then hands the connections, the request and the file and node
 * names to lunward_rsync and returns its code.
 */
#include "lunward/cmd/rsync_command.h"

#include <cerrno>

#include "lunward/lib/flog.h"
#include "lunward/lib/rsync/rsync.h"

int lunward_rsync_front(lunward_handle_t *handle)
{
    if (handle->local_rsync_file == nullptr) {
        flog(FLOG_WRITE | FLOG_STDERR, "rsync: requires a file name argument\n");
        return EINVAL;
    }
    return lunward_rsync(handle->rpc_connections, handle->lunward_rpc_outbound_data, handle->local_rsync_file,
                         handle->remote_rsync_file, handle->rsync_node);
}
