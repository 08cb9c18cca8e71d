// Snapshot of the node's imported pools (vdev trees with states and error
// counts), two quick pool tests and a SCSI INQUIRY with media size, for the
// management back end's Python code.
#ifndef QZM_ZFSLIB_H
#define QZM_ZFSLIB_H 1

#include <stdint.h>

#include "zfs.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZPOOLDMP_NAME "zpooldmp"
// The user property that holds the storage framework's object store id.
#define S3_STOREID "com.norlith.pgw:s3storeid"

typedef enum {
    VDEV_USAGE_UNDEF = 0,
    VDEV_USAGE_DATA,
    VDEV_USAGE_LOG,
    VDEV_USAGE_CACHE,
    VDEV_USAGE_SPARE,
    VDEV_USAGE_MIRROR,
    VDEV_USAGE_ROOT,
    VDEV_USAGE_FILE,
    VDEV_USAGE_REPLACING,
    VDEV_USAGE_RAIDZ,
    VDEV_USAGE_MISSING,
    VDEV_USAGE_HOLE,
    VDEV_USAGE_SPECIAL
} vdev_usage_t;

typedef struct qzm_vdev_node_def {
    vdev_usage_t vdev_usage;
    char *name;
    char *mountpoint;
    char *failmode;
    char *s3_access;
    char *type;
    char *path;
    char *devid;
    char *state;
    char *read_errors;
    char *write_errors;
    char *checksum_errors;
    uint64_t guid;
    int status;
    struct qzm_vdev_node_def *next;
} qzm_vdev_node_t;

typedef struct qzm_zpool_node_def {
    struct qzm_zpool_node_def *next;
    qzm_vdev_node_t *vdev_root;
    qzm_vdev_node_t *vdev_list;
} qzm_zpool_node_t;

typedef struct zpool_iter_data_def {
    libzfs_handle_t *zfs_lib_handle;
    qzm_zpool_node_t *qzm_zpool_head;
    int dump_nvlist;
    int test_imported;
    int test_exported;
    int test_resilvering;
    int is_imported;
    char *pool_name;
} zpool_iter_data_t;

typedef struct py_uscsi_info {
    char *device_type;
    char *vendor;
    char *product;
    char *revision;
    char *serial_no;
    uint32_t lbsize;
    uint32_t pbsize;
    uint64_t lblocks;
    char *errtype;
    int errnum;
} py_uscsi_info_t;

typedef struct is_zpool_imported_struct {
    const char *pool_name;
    int result;
    int zpool_status_to_check;
} is_zpool_imported_t;

// Records and lists (qzm_zpool_node.cpp).
qzm_vdev_node_t *qzm_new_vdev_node(void);
void qzm_free_vdev_node(qzm_vdev_node_t *vdev);
qzm_zpool_node_t *qzm_new_zpool_node(void);
void qzm_free_zpool_node(qzm_zpool_node_t *pool);
qzm_zpool_node_t *qzm_append_zpool(zpool_iter_data_t *data);
void qzm_append_vdev(qzm_zpool_node_t *pool, qzm_vdev_node_t *vdev);
zpool_iter_data_t *new_zpool_iter_data(void);
const char *vdev_usage_to_string(int usage);
const char *qzm_vdev_usage_word(int usage);
const char *qzm_vdev_guid_string(const qzm_vdev_node_t *vdev);
void print_vdev_node(const char *prefix, const qzm_vdev_node_t *vdev, int depth, const char *detail);
void print_zpool_tree(const zpool_iter_data_t *data);
void print_vdev_tree(zpool_handle_t *zhp, const char *name, nvlist_t *nv, int indent, boolean_t logs_only,
                     zpool_iter_data_t *data);

// ZFS helpers, vdev loading, pool tests (qzm_zfsutils.cpp).
char *get_zfs_property(zpool_handle_t *zhp, zfs_prop_t prop);
char *get_zfs_userprop(zpool_handle_t *zhp, const char *propname);
void load_vdev_config(const char *node_name, const char *mountpoint, const char *failmode, nvlist_t *nv,
                      boolean_t is_spare, qzm_zpool_node_t *pool, zpool_handle_t *zhp, libzfs_handle_t *hdl,
                      vdev_usage_t usage);
void qzm_zpool_init(zpool_iter_data_t *data);
// The pool and vdev nodes that callers hold (the Python binding's objects).
// A node of a snapshot stays allocated while anyone holds it, even past the
// snapshot's fini, but can no longer be read then; so a later snapshot never
// reuses the address of a held node, and a holder of a finished node gets
// "not live" rather than another snapshot's node or freed memory.
#define QZM_NODE_VDEV 1
#define QZM_NODE_POOL 2
// Whether node is a node of this kind that may be read: of a snapshot that
// qzm_zpool_fini has not finished, or made alone and not yet released.
int qzm_node_is_live(const void *node, int kind);
// One more holder of a node of a live snapshot (no effect on others).
void qzm_node_hold(const void *node);
// One holder fewer: a finished node, or one made alone, is freed with its
// last holder. A release without a hold does nothing.
void qzm_node_release(const void *node);
// A zeroed node its maker allocated alone, with the maker as its one
// holder; freed (free, with its strings for a vdev) at its last release.
void qzm_node_made_alone(const void *node, int kind);
void qzm_zpool_fini(zpool_iter_data_t *data);
int is_zpool_imported(const char *pool_name);
int is_zpool_resilvering(const char *pool_name);

// Pool walk (qzm_zpool_iterator.cpp).
int zpool_iterator(zpool_handle_t *zhp, void *data);

// SCSI inquiry (qzm_uscsi_inquiry.cpp).
#define QZM_INQUIRY_LEN 132
py_uscsi_info_t *qzm_uscsi_inquiry(const char *path);
// The static record every inquiry fills and returns; never freed.
const py_uscsi_info_t *qzm_uscsi_result_record(void);
// Fills the record's strings from raw inquiry data (len bytes, may be short).
void qzm_fill_inquiry(py_uscsi_info_t *info, const unsigned char *data, size_t len);

#ifdef __cplusplus
}
#endif

#endif
