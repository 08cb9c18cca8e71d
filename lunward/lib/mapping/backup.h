// The pool backup (backup, update, backup-remove and the -b of the view
// sub-commands) and the removal of a pool's LUs and views from this node
// (remove, request-alua-unsync, the last step of backup -r).
#ifndef LUNWARD_LIB_MAPPING_BACKUP_H
#define LUNWARD_LIB_MAPPING_BACKUP_H

#include "lunward/lib/lunward_types.h"
#include "stmf.h"
#include "zfs.h"

#define LUNWARD_DEFAULT_VIEW_UNLOADS 30
#define LUNWARD_REMOVE_INCOMPLETE EAGAIN   // 11: LUs of the pool still registered
#define LUNWARD_BACKUP_NOT_MOUNTED ENOENT  // 2: -r asked, but no picture could be saved

// Saves the pool's LUs and views to its mapping database, then, with
// remove_after_backup, removes them from this node.  0 (also when skipped
// because another process holds the pool's failover lock), or the failed
// write's result, in which case nothing is removed; with remove_after_backup
// the removal's result, or 2 when the pool's root is not mounted (no picture
// saved, nothing removed).
int lunward_backup_LUs_and_views(lunward_handle_t *handle);
// Deletes the ten numbered legacy mapping folders of the pool.
void lunward_clear_legacy_mapping_dir(lunward_handle_t *handle);

// remove: passes over the framework's LUs until none of the pool is left
// (or one pass in ALUA mode, which puts them in standby).  0; the last
// pass's result; 11 when LUs are left after the last try; the errno of the
// ZFS library's start.
int lunward_remove_LUs_and_views(lunward_handle_t *handle);
// request-alua-unsync: removes the views of every zvol LU on the other nodes.
int lunward_request_alua_unsync(lunward_handle_t *handle);
int lunward_remove_all_LU_and_views(lunward_handle_t *handle, libzfs_handle_t *zfs, int attempt);
// LUs the removal still has to handle; -1 when the LU list cannot be had.
int lunward_get_LU_count(lunward_handle_t *handle, libzfs_handle_t *zfs);
int lunward_remove_views_on_remote(lunward_handle_t *handle, const stmfGuid *guid);
int lunward_remove_LU_and_associated_views(lunward_handle_t *handle, const stmfGuid *guid);

#endif
