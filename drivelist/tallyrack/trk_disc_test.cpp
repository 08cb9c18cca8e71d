// The disc test before a service's pools are trusted to be fenced, and the
// two conversions between device names and device ids.
#include "trk_tallyrack.h"

#include "platform_devid.h"
#include "platform_mhd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

// Returns 0 as soon as one disc in a pass can be reached and 32 if none can; the rest of that pass
// is still run. With 3 retries there are up to 4 passes with 3 pauses between them. An empty list
// uses up all passes and gives 32.
int do_disk_test(disk_t *list, int retries, int delay_ms)
{
    TRK_TRACE_IN();
    // A negative count means that none was given: the cluster property decides, with 3 as the
    // fallback.
    if (retries < 0) {
        char *v = trk_cdb_read_prop("prop_scsi2_retry_count", "3", 1);
        retries = v ? atoi(v) : 3;
        free(v);
        if (retries < 0)
            retries = 3;
    }
    if (delay_ms < 0)
        delay_ms = 100;
    int result = 32;
    for (int pass = 0; pass <= retries && result == 32; pass++) {
        if (pass > 0) {
            // The whole delay, however long: its microseconds in usleep's
            // 32-bit count wrapped from 4294968 ms on to almost nothing.
            struct timespec pause = {time_t(delay_ms / 1000), long(delay_ms % 1000) * 1000000L};
            // An interrupted nanosleep writes the remaining time back into pause, so the loop
            // sleeps the rest and not the whole delay again.
            while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
            }
        }
        for (disk_t *d = list; d; d = d->next) {
            const char *device = strcmp(d->vdev_name, "path") == 0 ? d->vdev_path : d->vdev_name;
            // Unknown discs can never pass; the warning is limited to the first pass so that
            // retries do not repeat it.
            if (strcmp(d->vdev_name, "unknown") == 0) {
                if (pass == 0)
                    dated_printf(TRK_WARN, "Unknown disk");
                continue;
            }
            int error = 0;
            int fd = open(device, O_RDONLY | O_NDELAY | O_CLOEXEC);
            if (fd < 0) {
                error = errno;
                dated_printf(TRK_NOTICE, "Failed to open disk %s: %s (attempt %i)", device, strerror(error), pass + 1);
                TRK_DBG(1, "D0 %s(): Test failed to open disk [%s]", __func__, device);
            } else {
                if (mhd_ioctl(fd, MHIOCSTATUS, nullptr) < 0 && (errno == EIO || errno == ENOENT)) {
                    error = errno;
                    dated_printf(TRK_NOTICE, "%s: %s (attempt %i)", device, strerror(error), pass + 1);
                    TRK_DBG(1, "D0 Failed: %s", device);
                }
                close(fd);
            }
            // EIO and ENOENT alone mark a disc as failed. Another error, such as EBUSY, counts as
            // reached.
            if (error == EIO || error == ENOENT)
                continue;
            TRK_DBG(1, "D0 %s(): disk [%s] passed test - OK", __func__, device);
            result = 0;
        }
    }
    TRK_TRACE_OUT();
    return result;
}

// Returns 1 with an id that the caller must free, or 2 with *devid null.
int trk_get_devid_from_diskname(const char *name, char **devid)
{
    *devid = nullptr;
    int fd = open(name, O_RDONLY | O_NDELAY | O_CLOEXEC);
    if (fd < 0)
        return 2;
    char *id = nullptr;
    int rc = platform_devid_of_fd(fd, &id);
    close(fd);
    if (rc != 0) {
        TRK_DBG(1, "D0 devid_get() ** failed **");
        return 2;
    }
    *devid = id;
    return 1;
}

// Returns 1 with a path that the caller must free, or 0 with *name null. An id of "-" counts as no
// id.
int trk_get_name_from_devid(tallyrack_hdl_t *, const char *devid, char **name)
{
    *name = nullptr;
    if (devid == nullptr || *devid == '\0' || strcmp(devid, "-") == 0)
        return 0;
    char *path = nullptr;
    if (platform_devid_to_path(devid, "/dev/rdsk", &path) != 0)
        return 0;
    TRK_DBG(1, "D0 devid %s is %s", devid, path);
    *name = path;
    return 1;
}
