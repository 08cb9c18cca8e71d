// The ZFS volume test of a dataset name.
#include <cerrno>

#include "lunward/lib/flog.h"
#include "lunward/lib/utils.h"

// Lets libzfs try to open the dataset as a volume; a failed open for whatever reason is logged as
// a warning and answered with B_FALSE.
boolean_t lunward_zvol_is_zfs_volume(libzfs_handle_t *zfs, const char *dataset)
{
    zfs_handle_t *zhp = zfs_open(zfs, dataset, ZFS_TYPE_VOLUME);
    if (zhp == nullptr) {
        int error = errno;
        flog(FLOG_WRITE | FLOG_STDERR, "WARNING: Can't zfs_open(%s): errno (%d): %s\n", dataset, error,
             lunward_strerror(error));
        return B_FALSE;
    }
    zfs_close(zhp);
    return B_TRUE;
}
