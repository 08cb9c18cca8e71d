// Pool loading, the vdev walk into a flat disc list and a branch tree, the
// version check of the exported-pool search, and the JSON output of a pool.
// The walk keeps its flags process-wide: one walk at a time.
#ifndef DRIVELIST_TRK_POOL_H
#define DRIVELIST_TRK_POOL_H

#include "trk_types.h"

#define TRK_SEARCH_IMPORT_VERSION "Version 3: (ZFS 2.1)"

// The flat disc list of the handle's pool (caller frees it and the tree),
// or null. With no pool name, a GUID alone names the pool.
disk_t *trk_load_vdev_tree(tallyrack_hdl_t *hdl);
nvlist_t *trk_load_zpool_config(tallyrack_hdl_t *hdl, libzfs_handle_t *zfs, zpool_handle_t **pool);
// The exported pools (caller frees), or null; *error gets a new text on a
// version mismatch.
nvlist_t *trk_zpool_search_import(tallyrack_hdl_t *hdl, libzfs_handle_t *zfs, const char *caller, char **error);
disk_t *trk_walk_vdev_tree(tallyrack_hdl_t *hdl, libzfs_handle_t *zfs, zpool_handle_t *pool, nvlist_t *nv,
                           disk_t *list, int level, const char *parent, int indent, trk_branch_t *branch);
char *trk_get_zpool_vdev_name(libzfs_handle_t *zfs, zpool_handle_t *pool, nvlist_t *nv, int flags);
int trk_calculate_redundancy(const char *name, int children);
const char *trk_zfs_version(int *major, int *minor);
int trk_zpool_search_import_compat_check(char **text, int major, int minor);
void trk_zpool_search_compat_out(tallyrack_hdl_t *hdl, FILE *out, int indent, int step, int trailing_comma);
int trk_check_vdev_stats_validity(const vdev_stat_t *vs);
const char *trk_get_vdev_state_str(uint64_t state);

void trk_set_is_log_drive(int on);
int trk_get_is_log_drive(void);
void trk_set_is_cache_drive(int on);
int trk_get_is_cache_drive(void);
void trk_set_is_spare_drive(int on);
int trk_get_is_spare_drive(void);

trk_zpool_tree_t *trk_create_tree_root(tallyrack_hdl_t *hdl);
trk_branch_t *trk_new_branch_node(const char *name, int children);
void trk_append_to_zpool_tree_branch(trk_branch_t **list, trk_branch_t *node);
int trk_add_leaf_to_branch(trk_branch_t *node, disk_t *disk);
trk_branch_t **trk_get_branch_by_device_type(trk_zpool_tree_t *root, nvlist_t *nv);
void trk_free_branch(trk_branch_t *list);
void trk_free_tree(tallyrack_hdl_t *hdl);

// JSON output of a pool and the shared text escaping.
void trk_show_tree(tallyrack_hdl_t *hdl, zpool_handle_t *pool, nvlist_t *config, int indent, int step, FILE *out);
// The text escaped for a JSON string (quotes, backslashes, control
// characters); valid until the next call.
const char *gaugewell_json_string_sanitiser(const char *text);
#define trk_json_escape gaugewell_json_string_sanitiser
const char *trk_get_zpool_state_str(uint64_t state);
const char *trk_zprop_source_str(int source);
void trk_reset_firstout(void);
void trk_nvl_inspector(const char *title, nvlist_t *nvl);

#endif
