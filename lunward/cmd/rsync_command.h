// The "rsync" sub-command: copies the named file to the other nodes.
#ifndef LUNWARD_CMD_RSYNC_COMMAND_H
#define LUNWARD_CMD_RSYNC_COMMAND_H

#include "lunward/lib/lunward_types.h"

// Copies local_rsync_file to remote_rsync_file (the same path when unset)
// on every connected node but this one, or on rsync_node alone.  The tool's
// exit status: 0, or the copy's first failure code.
int lunward_rsync_front(lunward_handle_t *handle);

#endif
