// The ZFS library calls for a machine without ZFS: datasets of the pools
// that this node has imported. A pool is a folder that every test host sees
// at the same path; its pool.json describes its datasets (platform/store/
// STATE.md), and the node's platform database lists the pools it imported.
// Importing and exporting (binding the root file system on its mount point
// and the volumes under /dev/zvol/rdsk/<pool>) is the test harness's part.
#ifndef PLATFORM_ZFS_H
#define PLATFORM_ZFS_H

#include "platform_boolean.h"

#include <stddef.h>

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
    ZFS_PROP_MOUNTPOINT = 1
} zfs_prop_t;

// Where a property's value comes from.
typedef enum {
    ZPROP_SRC_NONE = 0x1,
    ZPROP_SRC_DEFAULT = 0x2,
    ZPROP_SRC_LOCAL = 0x4,
    ZPROP_SRC_INHERITED = 0x8
} zprop_source_t;

// A library handle; null with errno when the node's state cannot be read.
libzfs_handle_t *libzfs_init(void);
void libzfs_fini(libzfs_handle_t *hdl);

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
int zfs_prop_get(zfs_handle_t *zhp, zfs_prop_t prop, char *buf, size_t len, zprop_source_t *src,
                 char *statbuf, size_t statlen, boolean_t literal);

#ifdef __cplusplus
}
#endif

#endif
