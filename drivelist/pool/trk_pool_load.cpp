// Loading a pool's configuration (imported here, else through the
// exported-pool search) and walking its vdev tree into the flat disc list
// that the drive list and the inventory consume, and the branch tree that
// the JSON output shows. Both views share the disc records; the flat list
// owns them.
#include "trk_pool.h"
#include "trk_build_info.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Role flags for the leaves being visited. The walk sets one before it descends into a log group,
// the cache list or the spare list and writes 0 afterwards; a leaf reads them when its disc record
// is made. With none set, and no is_log on the leaf itself, the disc counts as data.
int walk_log = 0;
int walk_cache = 0;
int walk_spare = 0;
// Redundancy of the group whose children are being walked. It is set before the children are
// visited, copied into each leaf's record, and zeroed when a group's walk ends.
int parent_redundancy = 0;

// "<text>,raw" unless the text's last comma-separated part already is "raw".
std::string with_raw(const std::string &text)
{
    // Only the part after the last comma counts: "/devices/pci@0/disk@1,0:a" ends in ",0:a" and
    // becomes "/devices/pci@0/disk@1,0:a,raw", while a text already ending in ",raw" comes back
    // unchanged. A text without a comma gets the suffix as well.
    size_t comma = text.rfind(',');
    if (comma != std::string::npos && text.compare(comma, std::string::npos, ",raw") == 0)
        return text;
    return text + ",raw";
}

}  // namespace

// The walk writes these same variables directly and resets them to 0, not to their former value,
// so a flag set here does not survive a walk that handles that role.
void trk_set_is_log_drive(int on) { walk_log = on; }
int trk_get_is_log_drive(void) { return walk_log; }
void trk_set_is_cache_drive(int on) { walk_cache = on; }
int trk_get_is_cache_drive(void) { return walk_cache; }
void trk_set_is_spare_drive(int on) { walk_spare = on; }
int trk_get_is_spare_drive(void) { return walk_spare; }

// Works from the name's prefix, so the numbered names of the walk fit: "mirror-0" with 3 children
// gives 2, "raidz2-1" gives 2 from its digit, and "raidz-0" gives 1 because no digit from 1 to 9
// follows. The child count matters for mirrors only. Other names, and null, give 0.
int trk_calculate_redundancy(const char *name, int children)
{
    int r = 0;
    if (name != nullptr && strncmp(name, "mirror", 6) == 0)
        r = children - 1;
    else if (name != nullptr && strncmp(name, "raidz", 5) == 0)
        r = name[5] >= '1' && name[5] <= '9' ? name[5] - '0' : 1;
    TRK_DBG(1, "D0 Redundancy set to %d", r);
    return r;
}

// The numbers are set here and not parsed from the text; the compatibility check compares them
// with its own 2 and 1. Either pointer may be null.
const char *trk_zfs_version(int *major, int *minor)
{
    // Static, so the returned pointer stays valid after the call and must not be freed by the
    // caller.
    static const std::string text = std::string(TRK_KERNEL_PREFIX) + TRK_KERNEL_RELEASE_TEXT;
    if (major)
        *major = 2;
    if (minor)
        *minor = 1;
    return text.c_str();
}

// Returns 0 on a match and 2 on a mismatch. The text is allocated and belongs to the caller, but
// it can be null even on a mismatch when the allocation fails, so callers must judge by the return
// value.
int trk_zpool_search_import_compat_check(char **text, int major, int minor)
{
    if (text)
        *text = nullptr;
    if (major == 2 && minor == 1)
        return 0;
    // After a failed asprintf the pointer's content is undefined, hence the reset to null; callers
    // pass it to free.
    if (text && asprintf(text, "Incompatible ZFS kernel version: expected %d.%d, installed %d.%d", 2, 1, major,
                         minor) < 0)
        *text = nullptr;
    return 2;
}

// Writes two members of an object that the caller has opened and will close. The first always ends
// in a comma because the second follows; trailing_comma decides only about the last. Without JSON
// mode nothing is written.
void trk_zpool_search_compat_out(tallyrack_hdl_t *hdl, FILE *out, int indent, int step, int trailing_comma)
{
    if (hdl == nullptr || !hdl->json || out == nullptr)
        return;
    int major = 0, minor = 0;
    const char *kernel = trk_zfs_version(&major, &minor);
    char *error = nullptr;
    // The flag is shared with the exported-pool search, so one handle logs the mismatch once,
    // whichever comes first. The JSON below still carries the text each time.
    if (kernel != nullptr && trk_zpool_search_import_compat_check(&error, major, minor) != 0 && error &&
        !hdl->version_issue_logged) {
        dated_printf(TRK_ERR, "Probable ZFS version issue: %s", error);
        hdl->version_issue_logged = 1;
    }
    int in = indent + step;
    fprintf(out, "%*s\"zpool_search_import\": {\n", indent, "");
    fprintf(out, "%*s\"version\": \"%s\",\n", in, "", TRK_SEARCH_IMPORT_VERSION);
    fprintf(out, "%*s\"major\": \"%d\",\n", in, "", 2);
    fprintf(out, "%*s\"minor\": \"%d\",\n", in, "", 1);
    // The escaped text lives only until the next escape call, so each fprintf here takes no more
    // than one.
    fprintf(out, "%*s\"error\": \"%s\"\n", in, "", trk_json_escape(error ? error : ""));
    fprintf(out, "%*s},\n", indent, "");
    fprintf(out, "%*s\"zfs_kernel_version\": {\n", indent, "");
    fprintf(out, "%*s\"error\": \"\",\n", in, "");
    fprintf(out, "%*s\"version\": \"%s\",\n", in, "", trk_json_escape(kernel ? kernel : ""));
    fprintf(out, "%*s\"major\": \"%d\",\n", in, "", major);
    fprintf(out, "%*s\"minor\": \"%d\"\n", in, "", minor);
    fprintf(out, "%*s}%s\n", indent, "", trailing_comma ? "," : "");
    free(error);
}

// Only CANT_OPEN and FAULTED, or a null pointer, count as invalid; a degraded or offline vdev
// still passes. The loader retries on 0.
int trk_check_vdev_stats_validity(const vdev_stat_t *vs)
{
    if (vs == nullptr)
        return 0;
    if (vs->vs_state == VDEV_STATE_CANT_OPEN || vs->vs_state == VDEV_STATE_FAULTED) {
        TRK_DBG(1, "D0 vs-vs_state is %s", trk_get_vdev_state_str(vs->vs_state));
        return 0;
    }
    return 1;
}

// The position in the table is the numeric state, so the order must follow the enum: 4 gives
// CANT_OPEN and 7 HEALTHY. From 8 upwards the answer is "UNKNOWN".
const char *trk_get_vdev_state_str(uint64_t state)
{
    static const char *const names[] = {"VDEV_STATE_UNKNOWN", "VDEV_STATE_CLOSED",    "VDEV_STATE_OFFLINE",
                                        "VDEV_STATE_REMOVED", "VDEV_STATE_CANT_OPEN", "VDEV_STATE_FAULTED",
                                        "VDEV_STATE_DEGRADED", "VDEV_STATE_HEALTHY"};
    return state < 8 ? names[state] : "UNKNOWN";
}

// The name is allocated by libzfs, and the caller frees it, as the walk does on its paths.
char *trk_get_zpool_vdev_name(libzfs_handle_t *zfs, zpool_handle_t *pool, nvlist_t *nv, int flags)
{
    return zpool_vdev_name(zfs, pool, nv, flags);
}

// The version check comes first, and a mismatch ends the call before any search. A null result
// with a null *error can mean that the search gave nothing, or that the mismatch text could not be
// allocated.
nvlist_t *trk_zpool_search_import(tallyrack_hdl_t *hdl, libzfs_handle_t *zfs, const char *caller, char **error)
{
    if (error)
        *error = nullptr;
    int major = 0, minor = 0;
    if (trk_zfs_version(&major, &minor) != nullptr) {
        char *text = nullptr;
        if (trk_zpool_search_import_compat_check(&text, major, minor) != 0) {
            if (!hdl->version_issue_logged) {
                dated_printf(TRK_ERR, "Probable ZFS version issue: %s", text ? text : "");
                hdl->version_issue_logged = 1;
            }
            if (error)
                *error = text;
            else
                free(text);
            return nullptr;
        }
    }
    TRK_DBG(2, "D1 %s(): searching exported pools", caller ? caller : "");
    importargs_t args{};
    static char rdsk[] = "/dev/rdsk";
    static char *dirs[] = {rdsk};
    args.path = dirs;
    args.paths = 0;
    args.cachefile = hdl->cache_file;
    args.can_be_active = B_FALSE;
    args.scan = B_TRUE;
    uint64_t guid = 0;
    bool by_guid = false;
    if (hdl->guid != nullptr && *hdl->guid) {
        char *end = nullptr;
        // strtoull reports overflow only through errno, so it is cleared first. The whole text
        // must be decimal: "123" is taken as a GUID, while "123abc" stops at "a" and the search
        // goes by name.
        errno = 0;
        unsigned long long v = strtoull(hdl->guid, &end, 10);
        by_guid = errno == 0 && end && *end == '\0';
        guid = v;
    }
    // Just one criterion is filled in, and a valid GUID wins over a pool name.
    if (by_guid)
        args.guid = guid;
    else
        args.poolname = hdl->pool_name;
    return zpool_search_import(zfs, &args, &libzfs_config_ops);
}

// Ownership depends on *pool. When it is set, the configuration belongs to that handle and must
// not be freed separately; when it is null, the result is a copy that the caller frees.
nvlist_t *trk_load_zpool_config(tallyrack_hdl_t *hdl, libzfs_handle_t *zfs, zpool_handle_t **pool)
{
    *pool = nullptr;
    if (hdl->pool_name != nullptr && (*pool = zpool_open_canfail(zfs, hdl->pool_name)) != nullptr) {
        nvlist_t *config = zpool_get_config(*pool, nullptr);
        // *pool stays set here although the result is null, so the caller must still close it.
        if (config == nullptr)
            dated_printf(TRK_ERR, "Failed to get zpool config!");
        return config;
    }
    char *error = nullptr;
    nvlist_t *found = trk_zpool_search_import(hdl, zfs, __func__, &error);
    if (found == nullptr) {
        if (error)
            dated_printf(TRK_ERR, "%s", error);
        else
            dated_printf(TRK_ERR, "Pool %s does not exist!", hdl->pool_name ? hdl->pool_name : hdl->guid);
        free(error);
        return nullptr;
    }
    // The answer must outlive the search result: the pool handle is null, so
    // the caller keeps the copy through the handle's search list below.
    nvlist_t *answer = nullptr;
    // The first configuration whose state is readable and neither destroyed nor unavailable ends
    // the loop. One without a state is only provisional, since a later entry can replace it.
    for (nvpair_t *e = nvlist_next_nvpair(found, nullptr); e; e = nvlist_next_nvpair(found, e)) {
        nvlist_t *config = nullptr;
        if (nvpair_value_nvlist(e, &config) != 0)
            continue;
        uint64_t state = 0;
        if (nvlist_lookup_uint64(config, "state", &state) != 0) {
            dated_printf(TRK_ERR, "Failed to get zpool state from nv_config");
            answer = config;
            continue;
        }
        if (state == POOL_STATE_DESTROYED) {
            answer = nullptr;
            continue;
        }
        if (state == POOL_STATE_UNAVAIL) {
            dated_printf(TRK_ERR, "Pool %s state is unavailable!", hdl->pool_name ? hdl->pool_name : "");
            answer = nullptr;
            break;
        }
        answer = config;
        break;
    }
    nvlist_t *copy = nullptr;
    // answer points into the search result, so it is duplicated before that result is freed. If
    // the duplication fails, copy stays null and the caller sees a failed load.
    if (answer != nullptr) {
        uint64_t version = 0;
        nvlist_lookup_uint64(answer, "version", &version);
        TRK_DBG(1, "D0 pool version %llu", (unsigned long long)version);
        nvlist_dup(answer, &copy, 0);
    } else {
        dated_printf(TRK_ERR, "Pool %s does not exist!", hdl->pool_name ? hdl->pool_name : (hdl->guid ? hdl->guid : ""));
    }
    nvlist_free(found);
    return copy;
}

// Recurses depth first. Level 1 is the pool's root vdev and everything below is passed level 2.
// The list head goes in and comes back, changed only when it was null, so callers must keep the
// returned value. The branch argument matters only to a leaf; a group makes its own node.
disk_t *trk_walk_vdev_tree(tallyrack_hdl_t *hdl, libzfs_handle_t *zfs, zpool_handle_t *pool, nvlist_t *nv,
                           disk_t *list, int level, const char *parent, int indent, trk_branch_t *branch)
{
    if (nv == nullptr) {
        dated_printf(TRK_ERR, "Error: trk_add_vdev_disks passed null nv");
        return list;
    }
    uint64_t is_log = 0;
    nvlist_lookup_uint64(nv, "is_log", &is_log);
    nvlist_t **children = nullptr;
    uint_t nchildren = 0;
    // A vdev without a "children" array is treated as a leaf and becomes a disc record.
    if (nvlist_lookup_nvlist_array(nv, "children", &children, &nchildren) != 0) {
        // Lookups that fail leave these defaults in place. The strings found belong to nv and are
        // not freed here.
        char *devid = nullptr, *phys = nullptr;
        uint64_t guid = 0;
        nvlist_lookup_string(nv, "devid", &devid);
        nvlist_lookup_uint64(nv, "guid", &guid);
        nvlist_lookup_string(nv, "phys_path", &phys);
        const char *status = "UNKNOWN";
        vdev_stat_t *vs = nullptr;
        uint_t nstats = 0;
        int rc = nvlist_lookup_uint64_array(nv, "vdev_stats", (uint64_t **)&vs, &nstats);
        // The array of 64-bit words is read as a vdev_stat_t, whose first three words are
        // timestamp, state and aux; with fewer, vs_aux would lie outside it. A short array has rc
        // 0, so the message uses EINVAL instead.
        if (rc == 0 && nstats >= 3)
            status = zpool_state_to_name(vdev_state_t(vs->vs_state), vdev_aux_t(vs->vs_aux));
        else
            dated_printf(TRK_ERR, "Failed to get VDEV status (seting to UNKNOWN) for pool %s: %s",
                         hdl->pool_name ? hdl->pool_name : "", strerror(rc ? rc : EINVAL));
        char *name = trk_get_zpool_vdev_name(zfs, pool, nv, VDEV_NAME_TYPE_ID);
        if (name == nullptr)
            return list;
        // The order decides when several apply: log, cache, spare, then data. The leaf's own
        // is_log covers a single log disc that stands outside any log group.
        int type = (walk_log || is_log) ? TRK_LOG : walk_cache ? TRK_CACHE : walk_spare ? TRK_SPARE : TRK_DATA;
        // A missing phys_path or devid stays an empty string instead of turning into a bare
        // "/devices" or ",raw".
        std::string path = phys ? with_raw(std::string("/devices") + phys) : "";
        std::string id = devid ? with_raw(devid) : "";
        disk_t *d = trk_malloc_tallyrack_node(hdl, name, status, id.c_str(), path.c_str(), parent, hdl->pool_name,
                                              guid, 0, parent_redundancy, type);
        if (d == nullptr) {
            dated_printf(TRK_ERR, "Memory exhausted - malloc is failing!");
            free(name);
            return list;
        }
        TRK_DBG(2, "D1 %*sleaf %s (%s) parent %s", indent, "", name, status, parent ? parent : "");
        if (branch)
            trk_add_leaf_to_branch(branch, d);
        if (list == nullptr) {
            list = d;
        } else {
            // Appending at the tail keeps the discs in the order in which the walk meets them.
            disk_t *tail = list;
            while (tail->next)
                tail = tail->next;
            tail->next = d;
        }
        trk_set_field_widths(hdl, d);
        int len = int(strlen(d->vdev_name));
        if (len > hdl->widest_vdev_name)
            hdl->widest_vdev_name = len;
        free(name);
        return list;
    }
    char *name = trk_get_zpool_vdev_name(zfs, pool, nv, VDEV_NAME_TYPE_ID);
    // A copy, because the name serves as the parent text for the whole walk of the children, after
    // the libzfs string is freed.
    std::string own = name ? name : "";
    free(name);
    if (level == 1 && own.empty() && hdl->pool_name)
        own = hdl->pool_name;
    // Must precede the loop over the children, since leaves read it. For "raidz2-0" with six
    // discs, each disc directly beneath gets 2.
    parent_redundancy = trk_calculate_redundancy(own.c_str(), int(nchildren));
    trk_branch_t *node = trk_new_branch_node(own.c_str(), int(nchildren));
    trk_branch_t **target = nullptr;
    if (hdl->tree_root)
        target = is_log ? &hdl->tree_root->log : trk_get_branch_by_device_type(hdl->tree_root, nv);
    if (node && target)
        trk_append_to_zpool_tree_branch(target, node);
    else if (node) {
        // With no list to hold it, the node has no owner and is freed by hand. Setting it to null
        // keeps the children from being added to freed memory.
        free(node->name);
        free(node);
        node = nullptr;
    }
    // Passes the log role down to leaves whose own nv carries no is_log. It has to be cleared
    // after the loop: log is tested first, so discs visited later would otherwise be typed as log
    // too.
    if (is_log)
        walk_log = 1;
    for (uint_t i = 0; i < nchildren; i++) {
        trk_branch_t *child_branch = node;
        // Leaves directly under the root join the head node of the list for their role, not the
        // root's own node. When there is no such list or it is empty, they appear in the flat list
        // only.
        if (level == 1 && hdl->tree_root) {
            trk_branch_t **list_for = trk_get_branch_by_device_type(hdl->tree_root, children[i]);
            uint64_t child_log = 0;
            nvlist_lookup_uint64(children[i], "is_log", &child_log);
            if (child_log)
                list_for = &hdl->tree_root->log;
            child_branch = list_for ? *list_for : nullptr;
        }
        list = trk_walk_vdev_tree(hdl, zfs, pool, children[i], list, 2, own.c_str(), indent + 1, child_branch);
    }
    if (is_log)
        walk_log = 0;
    // Cache and spare discs sit in arrays of their own on the root vdev, not among its children,
    // so they are read once, at level 1. The flags are the only thing that tells their leaves
    // apart from data discs.
    if (level == 1) {
        nvlist_t **extra = nullptr;
        uint_t n = 0;
        if (nvlist_lookup_nvlist_array(nv, "l2cache", &extra, &n) == 0) {
            walk_cache = 1;
            for (uint_t i = 0; i < n; i++)
                list = trk_walk_vdev_tree(hdl, zfs, pool, extra[i], list, 2, own.c_str(), indent + 1,
                                          hdl->tree_root ? hdl->tree_root->cache : nullptr);
            walk_cache = 0;
        }
        if (nvlist_lookup_nvlist_array(nv, "spares", &extra, &n) == 0) {
            walk_spare = 1;
            for (uint_t i = 0; i < n; i++)
                list = trk_walk_vdev_tree(hdl, zfs, pool, extra[i], list, 2, own.c_str(), indent + 1,
                                          hdl->tree_root ? hdl->tree_root->spares : nullptr);
            walk_spare = 0;
        }
    }
    // Keeps a finished group's value from reaching discs outside it: after "mirror-0", a cache
    // disc is recorded with 0.
    parent_redundancy = 0;
    return list;
}

// Checks the pool's identity, replaces the handle's tree, loads the configuration and then walks
// it. On a later failure the result is null, but the handle keeps the newly made tree root.
disk_t *trk_load_vdev_tree(tallyrack_hdl_t *hdl)
{
    TRK_TRACE_IN();
    // A GUID alone names the pool only when it is one: otherwise the search
    // would go by no name at all and find every exported pool.
    bool guid_alone = false;
    if (hdl->pool_name == nullptr && hdl->guid != nullptr && *hdl->guid) {
        char *end = nullptr;
        errno = 0;
        strtoull(hdl->guid, &end, 10);
        guid_alone = errno == 0 && *end == '\0';
    }
    if (hdl->pool_name == nullptr && !guid_alone) {
        TRK_DBG(1, "D0 %s(): called with no pool defined", __func__);
        return nullptr;
    }
    trk_free_tree(hdl);
    if (trk_create_tree_root(hdl) == nullptr)
        return nullptr;
    libzfs_handle_t *zfs = hdl->zfs;
    // A library handle already in hdl is borrowed and left open; only one opened here is closed at
    // the end.
    bool own_library = zfs == nullptr;
    if (own_library && (zfs = libzfs_init()) == nullptr) {
        dated_printf(TRK_ERR, "Failed to initialise ZFS library");
        return nullptr;
    }
    disk_t *list = nullptr;
    zpool_handle_t *pool = nullptr;
    nvlist_t *search_copy = nullptr;
    // Up to three attempts, half a second apart. Only a root state of CANT_OPEN or FAULTED leads
    // to another; other errors end the loop at once. Each attempt loads the configuration afresh,
    // since the old one would keep showing the old state.
    for (int attempt = 0; attempt < 3; attempt++) {
        if (attempt > 0)
            usleep(500 * 1000);
        zpool_close(pool);
        pool = nullptr;
        nvlist_free(search_copy);
        search_copy = nullptr;
        nvlist_t *config = trk_load_zpool_config(hdl, zfs, &pool);
        if (config == nullptr) {
            dated_printf(TRK_ERR, "Failed to load nv configuration for pool %s",
                         hdl->pool_name ? hdl->pool_name : hdl->guid);
            break;
        }
        if (pool == nullptr)
            search_copy = config;  // a copy from the search: ours to free
        // A GUID alone names the pool: its discs carry the pool's own name.
        char *config_name = nullptr;
        // This stores the name in the handle, so a retry after a GUID-only start tries to open the
        // pool by name before it searches.
        if (hdl->pool_name == nullptr && nvlist_lookup_string(config, "name", &config_name) == 0)
            trk_set_text(&hdl->pool_name, config_name);
        nvlist_t *root = nullptr;
        if (nvlist_lookup_nvlist(config, "vdev_tree", &root) != 0) {
            dated_printf(TRK_ERR, "Failed getting root pool config");
            break;
        }
        vdev_stat_t *vs = nullptr;
        uint_t n = 0;
        int rc = nvlist_lookup_uint64_array(root, "vdev_stats", (uint64_t **)&vs, &n);
        if (rc == ENOENT) {
            dated_printf(TRK_ERR, "Pool %s vdev status unavailable!", hdl->pool_name);
            break;
        }
        // The same minimum of three words as for a leaf, needed before vs_state is read below.
        if (rc != 0 || n < 3) {
            dated_printf(TRK_ERR, "Failed to get VDEV status (ZPOOL_CONFIG_VDEV_STATS) for pool %s: %s",
                         hdl->pool_name, strerror(rc ? rc : EINVAL));
            break;
        }
        if (!trk_check_vdev_stats_validity(vs)) {
            if (attempt < 2)
                continue;
            dated_printf(TRK_ERR, "Pool %s vdev stats unavailable after three attempts (%s)!", hdl->pool_name,
                         trk_get_vdev_state_str(vs->vs_state));
            break;
        }
        // The list starts out null and the pool's name is the parent text for the root. For a pool
        // found by the search, pool is null here.
        list = trk_walk_vdev_tree(hdl, zfs, pool, root, nullptr, 1, hdl->pool_name, 1, nullptr);
        break;
    }
    // The walk reads lists owned by the pool handle or by the search copy, so they are released
    // only now. The library goes last because the pool was opened through it.
    zpool_close(pool);
    nvlist_free(search_copy);
    if (own_library)
        libzfs_fini(zfs);
    TRK_TRACE_OUT();
    return list;
}
