// The pool that a run works on: its name as typed (without a trailing
// slash) and the mount point of its root file system, where its mapping
// database lives.
#ifndef LUNWARD_LIB_ZPOOL_H
#define LUNWARD_LIB_ZPOOL_H

#include "lunward/lib/lunward_types.h"

// Sets handle->zpool to a new copy of zpool_cmd_line_arg with one trailing
// "/" removed, then looks the mount point up.  12 without a pool argument or
// memory; else what lunward_get_zpool_mount_point gives.
int lunward_zpool_init(lunward_handle_t *handle);
// Fills handle->zpool_mount_point with the "mountpoint" property of the file
// system handle->zpool; 0, or the errno value of the failing step.
int lunward_get_zpool_mount_point(lunward_handle_t *handle);

#endif
