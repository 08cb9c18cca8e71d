// The run's handle and the disc records: allocation with the defaults that
// both tools start from, the list helpers and the drive table's widths.
#include "trk_types.h"
#include "trk_pool.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The column labels' lengths are the widths' starting values.
const uint32_t default_widths[TRK_COLUMNS] = {9, 9, 5, 21, 6, 4, 4, 6, 17};

}  // namespace

// Copies at most cap - 1 bytes and silently cuts the rest: with cap 129, a text of 200 characters
// keeps 128. A null src gives an empty string, and cap 0 writes nothing because not even the
// terminator would fit.
void trk_copy(char *dst, size_t cap, const char *src)
{
    if (cap == 0)
        return;
    size_t n = src ? strnlen(src, cap - 1) : 0;
    if (n)
        memcpy(dst, src, n);
    dst[n] = '\0';
}

// *field must be null or heap memory, because it is freed first. For the same reason value must
// not point into the old text.
void trk_set_text(char **field, const char *value)
{
    free(*field);
    *field = value ? strdup(value) : nullptr;
}

// calloc() leaves every pointer null and every switch off, so just the defaults that differ from
// zero are set below. Returns null when memory runs out.
tallyrack_hdl_t *trk_malloc_tallyrack_hdl(void)
{
    auto *hdl = static_cast<tallyrack_hdl_t *>(calloc(1, sizeof(tallyrack_hdl_t)));
    if (hdl == nullptr)
        return nullptr;
    hdl->no_cache = 1;
    hdl->exported_vdevs = 1;
    memcpy(hdl->width, default_widths, sizeof default_widths);
    hdl->widest_vdev_name = -1;
    hdl->max_disks = -1;
    hdl->test_delay = -1;
    hdl->test_retries = -1;
    // In seconds; gaugewell's -t replaces it.
    hdl->cache_timeout = 10;
    return hdl;
}

void trk_free_tallyrack_hdl(tallyrack_hdl_t *hdl)
{
    if (hdl == nullptr)
        return;
    // Code that lends its library handle to hdl->zfs must set the field back to null before
    // closing it. A handle still found here is taken as forgotten, logged and closed.
    if (hdl->zfs != nullptr) {
        dated_printf(TRK_ERR, "ZFS library handle still open at exit - closing it");
        libzfs_fini(hdl->zfs);
    }
    trk_free_tree(hdl);
    // These are the text fields the handle owns. A new owned text must be added here or it leaks;
    // guid stays out because it is borrowed.
    for (char *text : {hdl->cache_dir, hdl->cache_file, hdl->hb_keyword, hdl->file_name, hdl->pool_name,
                       hdl->service_name, hdl->script_path, hdl->exported_query, hdl->imported_query,
                       hdl->named_pool})
        free(text);
    free(hdl);
}

// Copies every text into the record's fixed arrays, cutting what does not fit, so the caller keeps
// ownership of its arguments. The new record is linked to nothing.
disk_t *trk_malloc_tallyrack_node(tallyrack_hdl_t *, const char *vdev_name, const char *status, const char *devid,
                                  const char *vdev_path, const char *parent, const char *pool, uint64_t guid,
                                  uint64_t size, int parent_redundancy, int type)
{
    auto *d = static_cast<disk_t *>(calloc(1, sizeof(disk_t)));
    if (d == nullptr)
        return nullptr;
    trk_copy(d->vdev_name, TRK_DEVID_LEN + 1, vdev_name);
    trk_copy(d->status, sizeof d->status, status);
    trk_copy(d->devid, sizeof d->devid, devid);
    trk_copy(d->vdev_path, sizeof d->vdev_path, vdev_path);
    trk_copy(d->parent, sizeof d->parent, parent);
    trk_copy(d->pool, sizeof d->pool, pool);
    d->guid = guid;
    d->size = size;
    d->parent_redundancy = parent_redundancy;
    d->type = type;
    return d;
}

// Returns the head of the list, which the caller must store, since the first disc becomes the
// head. When allocation fails, the list comes back unchanged and the error is only logged.
disk_t *trk_add_disk(tallyrack_hdl_t *hdl, disk_t *list, const char *vdev_name, int type, const char *vdev_path,
                     const char *devid, const char *status, const char *pool, const char *parent, uint64_t guid,
                     uint64_t size, int parent_redundancy)
{
    disk_t *d = trk_malloc_tallyrack_node(hdl, vdev_name, status, devid, vdev_path, parent, pool, guid, size,
                                          parent_redundancy, type);
    if (d == nullptr) {
        dated_printf(TRK_ERR, "%s(): memory exhausted - malloc failed", __func__);
        return list;
    }
    TRK_DBG(1, "D0 adding disk %s type %s devid %s path %s status %s pool %s parent %s guid %llu pred %d",
            d->vdev_name, trk_get_disk_type_str(type), d->devid, d->vdev_path, d->status, d->pool, d->parent,
            (unsigned long long)guid, parent_redundancy);
    if (list == nullptr)
        return d;
    disk_t *tail = list;
    // Appending at the tail keeps the discs in the order they were added, at the price of walking
    // the whole list for each one.
    while (tail->next)
        tail = tail->next;
    tail->next = d;
    return list;
}

// Tree leaves point at these discs without owning them, so a tree built on the list must not be
// used afterwards.
void trk_free_tallyrack(disk_t *list)
{
    while (list) {
        disk_t *next = list->next;
        free(list);
        list = next;
    }
}

// Widths only grow: a 12-character name raises the first column from 9 to 12, and a later one of 8
// leaves it there. The order of values must match default_widths; the ninth width is not touched
// here.
void trk_set_field_widths(tallyrack_hdl_t *hdl, const disk_t *d)
{
    if (hdl == nullptr || d == nullptr)
        return;
    // Kept in a named variable because values holds a pointer into it until the loop is done.
    std::string guid = std::to_string(d->guid);
    const char *values[8] = {d->vdev_name, guid.c_str(), d->devid, d->vdev_path, d->status,
                             trk_get_disk_type_str(d->type), d->pool, d->parent};
    for (int i = 0; i < 8; i++) {
        uint32_t len = uint32_t(strlen(values[i]));
        if (len > hdl->width[i])
            hdl->width[i] = len;
    }
}

// Walks the list twice, first to find the widest text per column and then to print aligned lines.
// Below debug level 1 it does neither.
void trk_print_list_disk_t(const disk_t *list, const char *label)
{
    if (debug < 1)
        return;
    int count = 0;
    size_t w_devid = 5, w_parent = 6, w_name = 4, w_path = 4, w_stat = 5;
    for (const disk_t *d = list; d; d = d->next) {
        count++;
        w_devid = std::max(w_devid, strlen(d->devid));
        w_parent = std::max(w_parent, strlen(d->parent));
        w_name = std::max(w_name, strlen(d->vdev_name));
        w_path = std::max(w_path, strlen(d->vdev_path));
        w_stat = std::max(w_stat, strlen(d->status));
    }
    dated_printf(TRK_DEBUG, "D0 list %s: %d entries", label ? label : "", count);
    for (const disk_t *d = list; d; d = d->next)
        dated_printf(TRK_DEBUG, "D0   %-*s %-*s %-*s %-*s vstat %-*s pred %d eres %d hbsug %s %s", (int)w_devid,
                     d->devid, (int)w_parent, d->parent, (int)w_name, d->vdev_name, (int)w_path, d->vdev_path,
                     (int)w_stat, d->status, d->parent_redundancy, d->eligible, d->hb_suggested ? "ON" : "OFF",
                     trk_get_disk_type_str(d->type));
}
