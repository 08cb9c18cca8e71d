// The per-pool walk: one pool record with its root vdev, then its data vdevs,
// its log vdevs, its cache devices and its spares, in that order.
#include "qzm_zfslib.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Each getter returns nonzero when the pair holds another type, so the chain of calls doubles as a
// type test and the first match prints. Nested lists recurse four columns deeper. Strings and
// child lists still belong to nvl, so nothing is freed here.
void dump_nvlist(const nvlist_t *nvl, int indent)
{
    for (nvpair_t *p = nvlist_next_nvpair(nvl, nullptr); p != nullptr; p = nvlist_next_nvpair(nvl, p)) {
        const char *name = nvpair_name(p);
        uint64_t u;
        char *s;
        nvlist_t *child;
        nvlist_t **children;
        uint64_t *numbers;
        uint_t count;
        if (nvpair_value_uint64(p, &u) == 0) {
            printf("%*s%s: %" PRIu64 "\n", indent, "", name, u);
        } else if (nvpair_value_string(p, &s) == 0) {
            printf("%*s%s: '%s'\n", indent, "", name, s);
        } else if (nvpair_value_nvlist(p, &child) == 0) {
            printf("%*s%s:\n", indent, "", name);
            // A list at indent 0 prints its own pairs at column 4, and a list inside that one at
            // column 8.
            dump_nvlist(child, indent + 4);
        } else if (nvlist_lookup_nvlist_array(nvl, name, &children, &count) == 0) {
            for (uint_t i = 0; i < count; i++) {
                printf("%*s%s[%u]:\n", indent, "", name, i);
                dump_nvlist(children[i], indent + 4);
            }
        } else if (nvlist_lookup_uint64_array(nvl, name, &numbers, &count) == 0) {
            printf("%*s%s:", indent, "", name);
            for (uint_t i = 0; i < count; i++)
                printf(" %" PRIu64, numbers[i]);
            printf("\n");
        } else {
            // A type that none of the getters above accepts still leaves its name in the dump,
            // without a value.
            printf("%*s%s\n", indent, "", name);
        }
    }
}

// A tree without the named array adds nothing to the pool and is no error. The name from
// zpool_vdev_name is allocated for the caller, so each turn frees its own.
void load_entries(nvlist_t *tree, const char *array, zpool_handle_t *zhp, zpool_iter_data_t *data,
                  qzm_zpool_node_t *pool, vdev_usage_t usage, boolean_t is_spare)
{
    nvlist_t **entries;
    uint_t count;
    if (nvlist_lookup_nvlist_array(tree, array, &entries, &count) != 0)
        return;
    for (uint_t i = 0; i < count; i++) {
        char *name = zpool_vdev_name(data->zfs_lib_handle, zhp, entries[i], 0);
        load_vdev_config(name, nullptr, nullptr, entries[i], is_spare, pool, zhp, data->zfs_lib_handle, usage);
        free(name);
    }
}

}  // namespace

// Returns 0 on every path, so a pool that cannot be read does not end a zpool_iter walk over the
// others. It also owns zhp and closes it itself.
extern "C" int zpool_iterator(zpool_handle_t *zhp, void *arg)
{
    auto *data = static_cast<zpool_iter_data_t *>(arg);
    nvlist_t *config = zpool_get_config(zhp, nullptr);
    nvlist_t *tree = nullptr;
    if (config == nullptr) {
        printf("config: The configuration cannot be determined.\n");
    } else {
        char *mountpoint = get_zfs_property(zhp, ZFS_PROP_MOUNTPOINT);
        char failmode[11] = "";
        if (zpool_get_prop(zhp, ZPOOL_PROP_FAILUREMODE, failmode, sizeof failmode, nullptr, B_FALSE) != 0)
            failmode[0] = '\0';
        // The tree is looked up before the record is appended, so a pool without one leaves no
        // empty record in the list.
        if (nvlist_lookup_nvlist(config, "vdev_tree", &tree) != 0) {
            printf("config: The vdev tree cannot be determined.\n");
        } else if (qzm_zpool_node_t *pool = qzm_append_zpool(data); pool == nullptr) {
            fprintf(stderr, "zpool_iterator(): out of memory for pool %s\n", zpool_get_name(zhp));
        } else {
            libzfs_handle_t *hdl = data->zfs_lib_handle;
            // An empty failmode is passed as null, which keeps "not known" apart from a real
            // value.
            load_vdev_config(zpool_get_name(zhp), mountpoint, failmode[0] != '\0' ? failmode : nullptr, tree,
                             B_FALSE, pool, zhp, hdl, VDEV_USAGE_UNDEF);
            nvlist_t **children;
            uint_t count;
            if (nvlist_lookup_nvlist_array(tree, "children", &children, &count) == 0) {
                for (uint_t c = 0; c < count; c++) {
                    uint64_t is_log = 0;
                    // With children whose is_log is absent, 1 and 0, only the second is loaded
                    // here; a missing flag counts as 0.
                    if (nvlist_lookup_uint64(children[c], "is_log", &is_log) != 0 || is_log == 0)
                        continue;
                    char *name = zpool_vdev_name(hdl, zhp, children[c], VDEV_NAME_PATH);
                    load_vdev_config(name, nullptr, nullptr, children[c], B_FALSE, pool, zhp, hdl, VDEV_USAGE_LOG);
                    free(name);
                }
            }
            load_entries(tree, "l2cache", zhp, data, pool, VDEV_USAGE_CACHE, B_FALSE);
            load_entries(tree, "spares", zhp, data, pool, VDEV_USAGE_SPARE, B_TRUE);
            if (data->dump_nvlist)
                dump_nvlist(config, 0);
        }
        free(mountpoint);
    }
    // This has to stay last: config and tree belong to the handle and go away with it.
    zpool_close(zhp);
    return 0;
}
