// Pool name and mount point of a run (see zpool.h).
#include "lunward/lib/zpool.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "zfs.h"

// Turns the pool argument into a name owned by the handle, then asks libzfs where that dataset is
// mounted. The name must be set before the lookup, which reads it from the handle and writes the
// path into a buffer there. Failures come back as nonzero codes, so 0 means that the mount point
// was read.
int lunward_zpool_init(lunward_handle_t *handle)
{
    LUNWARD_TRACE_ENTRY();
    // Releases the name of an earlier call; the null then sends a run without an argument into the
    // error branch below.
    free(handle->zpool);
    handle->zpool = nullptr;
    const char *given = handle->zpool_cmd_line_arg;
    if (given != nullptr)
        handle->zpool = lunward_strdup(given);
    if (handle->zpool == nullptr) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%s*** ALLOCATION ERROR: out of memory at %s in %s() line %d%s\n", LUNWARD_RED,
             "lunward_zpool", "lunward_zpool_init", __LINE__, LUNWARD_RESET);
        LUNWARD_TRACE_EXIT();
        return ENOMEM;
    }
    size_t length = strlen(handle->zpool);
    // "tank/" becomes "tank", but "tank//" keeps one slash. The length test stops an empty name
    // from being indexed before its start.
    if (length > 0 && handle->zpool[length - 1] == '/')
        handle->zpool[length - 1] = '\0';
    int rc = lunward_get_zpool_mount_point(handle);
    LUNWARD_TRACE_EXIT();
    return rc;
}

int lunward_get_zpool_mount_point(lunward_handle_t *handle)
{
    LUNWARD_TRACE_ENTRY();
    const char *pool = handle->zpool != nullptr ? handle->zpool : "";
    libzfs_handle_t *zfs = libzfs_init();
    if (zfs == nullptr) {
        int rc = errno != 0 ? errno : EIO;
        flog(FLOG_WRITE | FLOG_STDERR, "ERROR: libzfs_init failed: %d - %s\n", rc, strerror(rc));
        LUNWARD_TRACE_EXIT();
        return rc;
    }
    zfs_handle_t *dataset = zfs_open(zfs, pool, ZFS_TYPE_FILESYSTEM);
    if (dataset == nullptr) {
        // Taken before libzfs_fini, which may change errno; ENOENT stands in for 0 so that the
        // failure cannot read as success.
        int rc = errno != 0 ? errno : ENOENT;
        libzfs_fini(zfs);
        flog(FLOG_WRITE, "ERROR: zfs_open for parent fs %s: %d - %s\n", pool, rc, strerror(rc));
        LUNWARD_TRACE_EXIT();
        return rc;
    }
    int rc = zfs_prop_get(dataset, ZFS_PROP_MOUNTPOINT, handle->zpool_mount_point, sizeof handle->zpool_mount_point,
                          nullptr, nullptr, 0, B_FALSE);
    if (rc != 0) {
        // The call answers -1; its errno is the code a caller can act on.
        rc = errno != 0 ? errno : EIO;
        flog(FLOG_WRITE | FLOG_STDERR, "ERROR: %s->zfs_prop_get(ZFS_PROP_MOUNTPOINT) failed: %d - %s\n", pool, rc,
             strerror(rc));
    } else {
        flog(FLOG_WRITE, "Pool '%s' mount point: %s\n", pool, handle->zpool_mount_point);
    }
    // Success and failure both pass here, and the dataset is closed before the library handle it
    // came from.
    zfs_close(dataset);
    libzfs_fini(zfs);
    LUNWARD_TRACE_EXIT();
    return rc;
}
