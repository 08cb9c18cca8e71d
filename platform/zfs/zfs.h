// The ZFS library calls for a machine without ZFS: datasets of the pools
// that this node has imported. A pool is a folder that every test host sees
// at the same path; its pool.json describes its datasets (platform/store/
// STATE.md), and the node's platform database lists the pools it imported.
// Importing and exporting (binding the root file system on its mount point
// and the volumes under /dev/zvol/rdsk/<pool>) is the test harness's part.
#ifndef PLATFORM_ZFS_H
#define PLATFORM_ZFS_H

#include "nvpair.h"
#include "platform_boolean.h"

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct libzfs_handle libzfs_handle_t;
typedef struct zfs_handle zfs_handle_t;

typedef enum {
    ZFS_TYPE_FILESYSTEM = 0x1,
    ZFS_TYPE_SNAPSHOT = 0x2,
    ZFS_TYPE_VOLUME = 0x4
} zfs_type_t;

typedef enum {
    ZFS_PROP_MOUNTPOINT = 1,
    ZFS_PROP_XATTR,
    ZFS_PROP_ATIME,
    ZFS_PROP_RECORDSIZE,
    ZFS_PROP_COMPRESSION,
    ZFS_PROP_COMPRESSRATIO,
    ZFS_PROP_SPECIAL_SMALL_BLOCKS,
    ZFS_PROP_SNAPSHOT_COUNT,
    ZFS_PROP_SNAPSHOT_LIMIT,
    ZFS_PROP_GUID,
    ZFS_PROP_VOLSIZE
} zfs_prop_t;

// Where a property's value comes from (bit values, as callers print them).
typedef enum {
    ZPROP_SRC_NONE = 0x1,
    ZPROP_SRC_DEFAULT = 0x2,
    ZPROP_SRC_TEMPORARY = 0x4,
    ZPROP_SRC_LOCAL = 0x8,
    ZPROP_SRC_INHERITED = 0x10,
    ZPROP_SRC_RECEIVED = 0x20
} zprop_source_t;

// A library handle; null with errno when the node's state cannot be read
// or a "libzfs_init" fault is seeded (a count below 0 keeps it failing).
libzfs_handle_t *libzfs_init(void);
void libzfs_fini(libzfs_handle_t *hdl);
// Accepted; the stand-in prints no errors of its own.
void libzfs_print_on_error(libzfs_handle_t *hdl, boolean_t on);

// The dataset of an imported pool when its type is one of `types`; null
// with errno ENOENT (no such dataset, or its pool is not imported here) or
// EINVAL (a name that is no dataset name, or a dataset of another type).
zfs_handle_t *zfs_open(libzfs_handle_t *hdl, const char *name, int types);
void zfs_close(zfs_handle_t *zhp);
const char *zfs_get_name(const zfs_handle_t *zhp);
zfs_type_t zfs_get_type(const zfs_handle_t *zhp);

// A property's value as text into buf (len bytes): 0, or -1 with errno
// (ENOENT: the dataset has no such property, as a volume has no mount point;
// ERANGE: buf too small). The mount point of a file system is its own
// "mountpoint", else its parent's with its own name appended, else, for
// the pool's root, "/<pool>". statbuf and literal are accepted and unused.
//
// The other properties come from the dataset's "properties" object (a value,
// or {"value": v, "source": "local"|"default"|"inherited"|"received"|
// "temporary"|"none"}); absent, the default holds (xattr and atime "on",
// recordsize 131072, compression "off", compressratio 1.00x,
// special_small_blocks 0, snapshot_count and snapshot_limit "none" ...).
// Numbers are decimal when literal, else in zfs_nicenum form.
int zfs_prop_get(zfs_handle_t *zhp, zfs_prop_t prop, char *buf, size_t len, zprop_source_t *src,
                 char *statbuf, size_t statlen, boolean_t literal);

// The dataset's user properties as a new list owned by the handle: each
// name maps to a list {"value": text, "source": dataset name}; from the
// dataset's "user_properties" object. Null with errno ENOMEM.
nvlist_t *zfs_get_user_props(zfs_handle_t *zhp);

// Short number form ("0", "17", "1.2K", "512M", "1.50G"), at most 5
// characters, powers of 1024.
void zfs_nicenum(uint64_t num, char *buf, size_t len);

/* ---- Pools ----
 * A pool's configuration is its description's "vdev_tree" (the root vdev
 * as an nvlist in JSON form: type, id, guid, children, is_log, alloc_bias,
 * nparity, path, devid, phys_path, whole_disk, vdev_stats [time, state, aux],
 * and on the root l2cache and spares), together with its name, "guid",
 * "version" (default 5000) and state. */

typedef struct zpool_handle zpool_handle_t;

typedef enum {
    POOL_STATE_ACTIVE = 0,
    POOL_STATE_EXPORTED,
    POOL_STATE_DESTROYED,
    POOL_STATE_SPARE,
    POOL_STATE_L2CACHE,
    POOL_STATE_UNINITIALIZED,
    POOL_STATE_UNAVAIL,
    POOL_STATE_POTENTIALLY_ACTIVE
} pool_state_t;
#define POOL_STATE_UNAVAILABLE POOL_STATE_UNAVAIL

typedef enum {
    VDEV_STATE_UNKNOWN = 0,
    VDEV_STATE_CLOSED,
    VDEV_STATE_OFFLINE,
    VDEV_STATE_REMOVED,
    VDEV_STATE_CANT_OPEN,
    VDEV_STATE_FAULTED,
    VDEV_STATE_DEGRADED,
    VDEV_STATE_HEALTHY
} vdev_state_t;

typedef enum {
    VDEV_AUX_NONE = 0,
    VDEV_AUX_OPEN_FAILED,
    VDEV_AUX_CORRUPT_DATA,
    VDEV_AUX_NO_REPLICAS,
    VDEV_AUX_BAD_GUID_SUM,
    VDEV_AUX_TOO_SMALL,
    VDEV_AUX_BAD_LABEL,
    VDEV_AUX_VERSION_NEWER,
    VDEV_AUX_VERSION_OLDER,
    VDEV_AUX_UNSUP_FEAT,
    VDEV_AUX_SPARED,
    VDEV_AUX_ERR_EXCEEDED,
    VDEV_AUX_IO_FAILURE,
    VDEV_AUX_BAD_LOG
} vdev_aux_t;

// The head of a "vdev_stats" uint64 array; callers check the array's length
// before they read past vs_aux.
typedef struct vdev_stat {
    uint64_t vs_timestamp;
    uint64_t vs_state;
    uint64_t vs_aux;
    uint64_t vs_alloc;
    uint64_t vs_space;
    uint64_t vs_dspace;
    uint64_t vs_rsize;
    uint64_t vs_esize;
    uint64_t vs_ops[6];
    uint64_t vs_bytes[6];
    uint64_t vs_read_errors;
    uint64_t vs_write_errors;
    uint64_t vs_checksum_errors;
} vdev_stat_t;

typedef enum {
    ZPOOL_PROP_NAME = 0,
    ZPOOL_PROP_SIZE,
    ZPOOL_PROP_CAPACITY,
    ZPOOL_PROP_HEALTH,
    ZPOOL_PROP_GUID,
    ZPOOL_PROP_VERSION,
    ZPOOL_PROP_FAILUREMODE,
    ZPOOL_PROP_FREE,
    ZPOOL_PROP_ALLOCATED,
    ZPOOL_PROP_FRAGMENTATION,
    ZPOOL_PROP_ASHIFT,
    ZPOOL_PROP_AUTOTRIM
} zpool_prop_t;

// The pool's condition as the description's "status" gives it (a number).
typedef enum {
    ZPOOL_STATUS_RESILVERING = 24,
    ZPOOL_STATUS_OK = 27
} zpool_status_t;
typedef int zpool_errata_t;

// zpool_vdev_name flags: VDEV_NAME_TYPE_ID names a non-leaf vdev "<type>-<id>"
// (raidz with its parity: raidz2-0); leaves are named by their path without
// "/dev/dsk/" (and without "s0" when whole_disk), the root by the pool.
#define VDEV_NAME_PATH 0x1
#define VDEV_NAME_GUID 0x2
#define VDEV_NAME_FOLLOW_LINKS 0x4
#define VDEV_NAME_TYPE_ID 0x8

// An imported pool by name; null with errno ENOENT when this node has not
// imported it (canfail: no message either way).
zpool_handle_t *zpool_open_canfail(libzfs_handle_t *hdl, const char *name);
zpool_handle_t *zpool_open(libzfs_handle_t *hdl, const char *name);
void zpool_close(zpool_handle_t *zhp);
const char *zpool_get_name(zpool_handle_t *zhp);
int zpool_get_state(zpool_handle_t *zhp);
// The configuration, owned by the pool handle (null when the description
// has no vdev_tree).
nvlist_t *zpool_get_config(zpool_handle_t *zhp, nvlist_t **oldconfig);
zpool_status_t zpool_get_status(zpool_handle_t *zhp, char **msgid, zpool_errata_t *errata);
// 0, or -1 (errno EINVAL for an unknown property, ERANGE for a short buffer).
// Values come from the description's "properties" (as for datasets); health
// defaults to the root vdev's state name, guid, name and version to the
// pool's, failmode to "wait", autotrim to "off", the sizes to 0.
int zpool_get_prop(zpool_handle_t *zhp, zpool_prop_t prop, char *buf, size_t len, zprop_source_t *src,
                   boolean_t literal);

typedef int (*zpool_iter_f)(zpool_handle_t *, void *);
// Calls func for every pool imported here, in name order; the callee owns
// (closes) the handle. Stops at and returns the first non-zero answer.
int zpool_iter(libzfs_handle_t *hdl, zpool_iter_f func, void *data);

// A new text: the vdev's name (see the flags above); null with no name.
char *zpool_vdev_name(libzfs_handle_t *hdl, zpool_handle_t *zhp, nvlist_t *nv, int flags);
// "ONLINE", "DEGRADED", "FAULTED", "OFFLINE", "REMOVED", "UNAVAIL",
// "CORRUPTED" (cannot open, corrupt data), "SPLIT" ... "UNKNOWN".
const char *zpool_state_to_name(vdev_state_t state, vdev_aux_t aux);

/* The exported-pool search: the pools of the search folders that this node
 * has not imported. The folders are the node's setting "zfs.search_dirs"
 * (':'-separated); each subfolder holding a pool.json is a pool. A pool
 * whose description has "destroyed": true is found in state
 * POOL_STATE_DESTROYED, the others POOL_STATE_EXPORTED. */
typedef struct importargs {
    char **path;        // device folders; accepted, the search folders hold the pools
    int paths;
    const char *poolname;  // only pools of this name, when set
    uint64_t guid;         // only the pool of this GUID, when non-zero
    const char *cachefile; // accepted
    boolean_t can_be_active;
    boolean_t scan;
    nvlist_t *policy;
} importargs_t;

typedef struct pool_config_ops {
    int unused;
} pool_config_ops_t;
extern const pool_config_ops_t libzfs_config_ops;

// A new list (caller frees): one pair per pool found, named by the pool,
// its value the pool's configuration; names may repeat. Null with errno
// when the state cannot be read (ENOENT: no search folder setting is no
// error, the list is empty).
nvlist_t *zpool_search_import(void *hdl, importargs_t *args, const pool_config_ops_t *ops);

#ifdef __cplusplus
}
#endif

#endif
