// The drive list reader on any text, both forms, long lines included: every
// disc it gives has terminated fields, a legacy list only data discs named
// under /dev/rdsk, and a limit is kept.
#include "trk_pool.h"
#include "trk_tallyrack.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void check_terminated(const char *field, size_t size)
{
    if (strnlen(field, size) == size)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static tallyrack_hdl_t *hdl = trk_malloc_tallyrack_hdl();
    if (size == 0)
        return 0;
    int max = data[0] % 4 == 0 ? -1 : data[0] % 4;
    FILE *f = fmemopen(const_cast<uint8_t *>(data + 1), size - 1, "r");
    if (f == nullptr)
        return 0;
    int legacy = 0;
    disk_t *list = trk_read_res_drives_stream(hdl, f, max, &legacy);
    fclose(f);
    int n = 0;
    for (const disk_t *d = list; d; d = d->next, n++) {
        check_terminated(d->vdev_name, sizeof d->vdev_name);
        check_terminated(d->devid, sizeof d->devid);
        check_terminated(d->vdev_path, sizeof d->vdev_path);
        check_terminated(d->status, sizeof d->status);
        check_terminated(d->pool, sizeof d->pool);
        check_terminated(d->parent, sizeof d->parent);
        if (legacy && (d->type != TRK_DATA || strncmp(d->vdev_name, "/dev/rdsk/", 10) != 0))
            abort();
    }
    if (legacy && max >= 0 && n > max)
        abort();
    trk_free_tallyrack(list);
    return 0;
}
