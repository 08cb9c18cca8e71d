// Pool and vdev records, their lists and the diagnostic printers.
#include "qzm_zfslib.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// The usage number is the index, so order matters: 2 gives LOG and 4 gives SPARE.
const char *const usage_words[] = {"UNDEF", "DATA",   "LOG",       "CACHE", "SPARE",   "MIRROR", "ROOT",
                                   "FILE",  "REPLACING", "RAIDZ", "MISSING", "HOLE",   "SPECIAL"};
// Same order as usage_words, each padded to seven characters so that printed columns line up.
const char *const short_words[] = {"undef  ", "disk   ", "log    ", "cache  ", "spare  ", "mirror ", "root   ",
                                   "file   ", "replac ", "raidz  ", "missing", "hole   ", "special"};
// Counted from usage_words but also the bound for short_words, so a new usage needs an entry in
// both tables.
constexpr int usage_count = sizeof usage_words / sizeof usage_words[0];

}  // namespace

extern "C" {

// The zeroed strings let qzm_free_vdev_node take a node that is only partly filled. The status is
// set by hand because zero is not the OK value in libzfs.
qzm_vdev_node_t *qzm_new_vdev_node(void)
{
    auto *vdev = static_cast<qzm_vdev_node_t *>(calloc(1, sizeof(qzm_vdev_node_t)));
    if (vdev != nullptr)
        vdev->status = ZPOOL_STATUS_OK;
    return vdev;
}

// The node owns its strings, so each must be null or come from malloc. The next pointer is not
// followed; unlinking or walking the list is the caller's part.
void qzm_free_vdev_node(qzm_vdev_node_t *vdev)
{
    if (vdev == nullptr)
        return;
    for (char *s : {vdev->name, vdev->mountpoint, vdev->failmode, vdev->type, vdev->path, vdev->devid, vdev->state,
                    vdev->read_errors, vdev->write_errors, vdev->checksum_errors})
        free(s);
    free(vdev);
}

qzm_zpool_node_t *qzm_new_zpool_node(void)
{
    return static_cast<qzm_zpool_node_t *>(calloc(1, sizeof(qzm_zpool_node_t)));
}

// The root is held apart from vdev_list and freed on its own, so it must never be in that list as
// well, or it would be freed twice. Later pools in the chain are left alone.
void qzm_free_zpool_node(qzm_zpool_node_t *pool)
{
    if (pool == nullptr)
        return;
    qzm_free_vdev_node(pool->vdev_root);
    for (qzm_vdev_node_t *v = pool->vdev_list; v != nullptr;) {
        // The link is read first, since v is gone after the free.
        qzm_vdev_node_t *next = v->next;
        qzm_free_vdev_node(v);
        v = next;
    }
    free(pool);
}

// The record is linked while still empty and stays owned by the list; the returned pointer is for
// filling it in. Returns null, with the list unchanged, when memory runs out.
qzm_zpool_node_t *qzm_append_zpool(zpool_iter_data_t *data)
{
    qzm_zpool_node_t *pool = qzm_new_zpool_node();
    if (pool == nullptr)
        return nullptr;
    // Pointing at the link rather than the node makes an empty list the same case as a longer one.
    qzm_zpool_node_t **tail = &data->qzm_zpool_head;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = pool;
    return pool;
}

// Keeps the order of arrival and hands ownership to the pool. The link in vdev is not reset, so it
// should be null, as in a new node.
void qzm_append_vdev(qzm_zpool_node_t *pool, qzm_vdev_node_t *vdev)
{
    qzm_vdev_node_t **tail = &pool->vdev_list;
    while (*tail != nullptr)
        tail = &(*tail)->next;
    *tail = vdev;
}

zpool_iter_data_t *new_zpool_iter_data(void)
{
    return static_cast<zpool_iter_data_t *>(calloc(1, sizeof(zpool_iter_data_t)));
}

// Gives null outside the table, so check the result before printing it; qzm_vdev_usage_word always
// gives a text.
const char *vdev_usage_to_string(int usage)
{
    return usage >= 0 && usage < usage_count ? usage_words[usage] : nullptr;
}

const char *qzm_vdev_usage_word(int usage)
{
    return usage >= 0 && usage < usage_count ? short_words[usage] : "undef ";
}

// One static text, as callers of the binding expect: each call overwrites it.
const char *qzm_vdev_guid_string(const qzm_vdev_node_t *vdev)
{
    // Two characters for 0x, sixteen digits and the zero byte make 19; a guid of 255 reads
    // 0x00000000000000ff.
    static char text[19];
    snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(vdev->guid));
    return text;
}

void print_vdev_node(const char *prefix, const qzm_vdev_node_t *vdev, int depth, const char *detail)
{
    // The second padding offsets the first: depth 0 pads two columns after the word and depth 2
    // pads none, so the names align.
    fprintf(stderr, "%*s%s->%s%*s: %s", depth, "", prefix, qzm_vdev_usage_word(vdev->vdev_usage), 2 - depth, "",
            vdev->name ? vdev->name : "");
    const struct {
        const char *format;
        const char *value;
    } fields[] = {{", mountpoint=[%s]", vdev->mountpoint}, {", failmode=[%s]", vdev->failmode},
                  {", type=[%s]", vdev->type},             {", path=[%s]", vdev->path},
                  {", devid=[%s]", vdev->devid},           {", state=[%s]", vdev->state}};
    for (const auto &f : fields)
        if (f.value != nullptr)
            fprintf(stderr, f.format, f.value);
    // A zero guid is taken as not set and left out.
    if (vdev->guid != 0)
        fprintf(stderr, ", guid=[0x%016llx]", static_cast<unsigned long long>(vdev->guid));
    fprintf(stderr, " (%s)\n", detail ? detail : "");
}

void print_zpool_tree(const zpool_iter_data_t *data)
{
    for (const qzm_zpool_node_t *pool = data->qzm_zpool_head; pool != nullptr; pool = pool->next) {
        if (pool->vdev_root != nullptr)
            print_vdev_node("Root", pool->vdev_root, 0, "");
        for (const qzm_vdev_node_t *v = pool->vdev_list; v != nullptr; v = v->next)
            print_vdev_node("Vdev", v, 2, "");
        fprintf(stderr, "\n");
    }
}

// A null name prints no line for nv itself, only its children. Unlike the printers above, this one
// writes to stdout.
void print_vdev_tree(zpool_handle_t *zhp, const char *name, nvlist_t *nv, int indent, boolean_t logs_only,
                     zpool_iter_data_t *data)
{
    nvlist_t **children;
    uint_t count;
    if (name != nullptr)
        printf("\t%*s%s\n", indent, "", name);
    if (nvlist_lookup_nvlist_array(nv, "children", &children, &count) != 0)
        return;
    for (uint_t c = 0; c < count; c++) {
        uint64_t is_log = 0;
        (void)nvlist_lookup_uint64(children[c], "is_log", &is_log);
        // Keeps log children when logs_only is set and the others when it is not, so two calls
        // show the two groups separately.
        if ((is_log != 0) != (logs_only != B_FALSE))
            continue;
        char *child = zpool_vdev_name(data->zfs_lib_handle, zhp, children[c], VDEV_NAME_PATH);
        // The filter is for the top level only: the disks below a log mirror carry no is_log of
        // their own, and passing logs_only down would drop them.
        print_vdev_tree(zhp, child, children[c], indent + 2, B_FALSE, data);
        free(child);
    }
}

}  // extern "C"
