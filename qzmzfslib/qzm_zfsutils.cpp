// ZFS helpers: properties of a pool's top dataset, loading one vdev (and its
// children) into the pool's records, library init and fini, the pool tests.
#include "qzm_zfslib.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unordered_map>

namespace {

// The dataset handle of the pool's top file system, under its own library
// handle; both closed by the destructor. Messages name the calling helper.
struct top_dataset {
    libzfs_handle_t *hdl = nullptr;
    zfs_handle_t *zhp = nullptr;

    top_dataset(zpool_handle_t *pool, const char *who)
    {
        const char *name = zpool_get_name(pool);
        hdl = libzfs_init();
        if (hdl == nullptr) {
            fprintf(stderr, "qzm_zfsutils->%s(): libzfs_init() failed for pool %s: %s\n", who, name,
                    strerror(errno));
            return;
        }
        zhp = zfs_open(hdl, name, ZFS_TYPE_FILESYSTEM);
        if (zhp == nullptr)
            fprintf(stderr, "qzm_zfsutils->%s(): zfs_open() failed for pool %s: %s\n", who, name, strerror(errno));
    }
    ~top_dataset()
    {
        if (zhp != nullptr)
            zfs_close(zhp);
        if (hdl != nullptr)
            libzfs_fini(hdl);
    }
    top_dataset(const top_dataset &) = delete;
    top_dataset &operator=(const top_dataset &) = delete;
};

char *copy_of(const char *s)
{
    return s != nullptr ? strdup(s) : nullptr;
}

vdev_usage_t usage_of_type(const char *type)
{
    static const struct {
        const char *type;
        vdev_usage_t usage;
    } table[] = {{"root", VDEV_USAGE_ROOT},
                 {"disk", VDEV_USAGE_DATA},
                 {"file", VDEV_USAGE_FILE},
                 {"mirror", VDEV_USAGE_MIRROR},
                 {"replacing", VDEV_USAGE_REPLACING},
                 {"raidz", VDEV_USAGE_RAIDZ},
                 {"missing", VDEV_USAGE_MISSING},
                 {"hole", VDEV_USAGE_HOLE}};
    if (type != nullptr)
        for (const auto &row : table)
            if (strcmp(row.type, type) == 0)
                return row.usage;
    return VDEV_USAGE_UNDEF;
}

char *nicenum_copy(uint64_t n)
{
    char buf[6];
    zfs_nicenum(n, buf, sizeof buf);
    return strdup(buf);
}

int match_pool(zpool_handle_t *zhp, void *arg)
{
    auto *test = static_cast<is_zpool_imported_t *>(arg);
    int found = strcasecmp(zpool_get_name(zhp), test->pool_name) == 0;
    if (found) {
        test->result = test->zpool_status_to_check < 0 ||
                       zpool_get_status(zhp, nullptr, nullptr) == test->zpool_status_to_check;
    }
    zpool_close(zhp);
    return found;
}

// A status below 0 asks only whether the pool is imported.
int pool_test(const char *who, const char *pool_name, int status)
{
    libzfs_handle_t *hdl = libzfs_init();
    if (hdl == nullptr) {
        fprintf(stderr, "%s(): ERROR: libzfs_init() failed: %s\n", who, strerror(errno));
        return 0;
    }
    libzfs_print_on_error(hdl, B_TRUE);
    is_zpool_imported_t test = {pool_name, 0, status};
    (void)zpool_iter(hdl, match_pool, &test);
    libzfs_fini(hdl);
    return test.result;
}

}  // namespace

extern "C" {

char *get_zfs_property(zpool_handle_t *zhp, zfs_prop_t prop)
{
    top_dataset top(zhp, "get_zfs_property");
    if (top.zhp == nullptr)
        return nullptr;
    char buf[1024];
    if (zfs_prop_get(top.zhp, prop, buf, sizeof buf, nullptr, nullptr, 0, B_FALSE) != 0)
        return nullptr;
    return strdup(buf);
}

char *get_zfs_userprop(zpool_handle_t *zhp, const char *propname)
{
    const char *pool = zpool_get_name(zhp);
    top_dataset top(zhp, "get_zfs_userprop");
    if (top.zhp == nullptr)
        return nullptr;
    nvlist_t *props = zfs_get_user_props(top.zhp);
    if (props == nullptr) {
        fprintf(stderr, "qzm_zfsutils->get_zfs_userprop(): zfs_get_user_props() failed for pool %s: %s\n", pool,
                strerror(errno));
        return nullptr;
    }
    nvlist_t *entry;
    int rc = nvlist_lookup_nvlist(props, propname, &entry);
    if (rc != 0) {
        if (rc != ENOENT)
            fprintf(stderr, "qzm_zfsutils->get_zfs_userprop(): nvlist_lookup_nvlist() failed for pool %s: %d %s\n",
                    pool, rc, strerror(rc));
        return nullptr;
    }
    char *value;
    rc = nvlist_lookup_string(entry, "value", &value);
    if (rc != 0) {
        fprintf(stderr, "qzm_zfsutils->get_zfs_userprop(): nvlist_lookup_string() failed for pool %s: %s\n", pool,
                strerror(rc));
        return nullptr;
    }
    return strdup(value);
}

void load_vdev_config(const char *node_name, const char *mountpoint, const char *failmode, nvlist_t *nv,
                      boolean_t is_spare, qzm_zpool_node_t *pool, zpool_handle_t *zhp, libzfs_handle_t *hdl,
                      vdev_usage_t usage)
{
    qzm_vdev_node_t *vdev = qzm_new_vdev_node();
    if (vdev == nullptr) {
        // Out of memory: stop here and keep what was built.
        fprintf(stderr, "load_vdev_config(): out of memory loading vdev %s\n", node_name ? node_name : "");
        return;
    }
    vdev->name = copy_of(node_name);
    vdev->mountpoint = copy_of(mountpoint);
    vdev->failmode = copy_of(failmode);
    vdev->status = zpool_get_status(zhp, nullptr, nullptr);

    uint64_t *stats;
    uint_t nstats;
    if (nvlist_lookup_uint64_array(nv, "vdev_stats", &stats, &nstats) == 0 && nstats >= 3) {
        vdev_stat_t vs = {};
        memcpy(&vs, stats, std::min<size_t>(nstats * sizeof(uint64_t), sizeof vs));
        vdev->state = copy_of(zpool_state_to_name(static_cast<vdev_state_t>(vs.vs_state),
                                                  static_cast<vdev_aux_t>(vs.vs_aux)));
        if (!is_spare) {
            vdev->read_errors = nicenum_copy(vs.vs_read_errors);
            vdev->write_errors = nicenum_copy(vs.vs_write_errors);
            vdev->checksum_errors = nicenum_copy(vs.vs_checksum_errors);
        }
    }
    if (vdev->read_errors == nullptr)
        vdev->read_errors = strdup("0");
    if (vdev->write_errors == nullptr)
        vdev->write_errors = strdup("0");
    if (vdev->checksum_errors == nullptr)
        vdev->checksum_errors = strdup("0");

    char *s;
    if (nvlist_lookup_string(nv, "type", &s) == 0)
        vdev->type = strdup(s);
    vdev->vdev_usage = usage == VDEV_USAGE_UNDEF ? usage_of_type(vdev->type) : usage;
    if (nvlist_lookup_string(nv, "path", &s) == 0)
        vdev->path = strdup(s);
    if (nvlist_lookup_string(nv, "devid", &s) == 0)
        vdev->devid = strdup(s);
    (void)nvlist_lookup_uint64(nv, "guid", &vdev->guid);

    if (vdev->type != nullptr && strcmp(vdev->type, "root") == 0 && pool->vdev_root == nullptr)
        pool->vdev_root = vdev;
    else
        qzm_append_vdev(pool, vdev);

    nvlist_t **children;
    uint_t count;
    if (nvlist_lookup_nvlist_array(nv, "children", &children, &count) != 0)
        return;
    for (uint_t c = 0; c < count; c++) {
        if (nvlist_exists(children[c], "is_hole"))
            continue;
        uint64_t is_log = 0;
        if (nvlist_lookup_uint64(children[c], "is_log", &is_log) == 0 && is_log != 0)
            continue;
        char *name = zpool_vdev_name(hdl, zhp, children[c], VDEV_NAME_PATH);
        load_vdev_config(name, nullptr, nullptr, children[c], is_spare, pool, zhp, hdl, VDEV_USAGE_UNDEF);
        free(name);
    }
}

// Every pool and vdev node that a caller may hold, by address: its kind,
// whether it can still be read, whether a snapshot owns it (else it was made
// alone and its last holder frees it) and how many holders it has. A node
// is freed only when it leaves this table, so an address in the table is
// always memory of that kind, and a held node is never freed: a later
// snapshot cannot reuse its address under an old holder.
namespace {
struct node_entry {
    int kind;
    bool live;
    bool snapshot;
    long holders;
};
std::unordered_map<const void *, node_entry> nodes;

void free_node(const void *node, int kind)
{
    if (kind == QZM_NODE_POOL) {
        // Only the record itself: its vdevs are nodes of their own here.
        free(const_cast<void *>(node));
    } else {
        qzm_free_vdev_node(static_cast<qzm_vdev_node_t *>(const_cast<void *>(node)));
    }
}

// A snapshot gives up a node at its fini: freed now unless a caller holds
// it, in which case it stays, unreadable, until the last holder lets go.
void leave_snapshot(const void *node)
{
    auto it = nodes.find(node);
    if (it == nodes.end())
        return;
    if (it->second.holders > 0) {
        it->second.live = false;
        it->second.snapshot = false;
        return;
    }
    int kind = it->second.kind;
    nodes.erase(it);
    free_node(node, kind);
}

void join_snapshot(const void *node, int kind)
{
    if (node != nullptr)
        nodes.emplace(node, node_entry{kind, true, true, 0});
}
}  // namespace

void qzm_node_made_alone(const void *node, int kind)
{
    if (node != nullptr)
        nodes[node] = node_entry{kind, true, false, 1};
}

void qzm_node_hold(const void *node)
{
    auto it = nodes.find(node);
    if (it != nodes.end())
        ++it->second.holders;
}

void qzm_node_release(const void *node)
{
    auto it = nodes.find(node);
    // A release without a hold (a destructor called twice from Python)
    // takes nothing from other holders.
    if (it == nodes.end() || it->second.holders == 0)
        return;
    if (--it->second.holders > 0 || it->second.snapshot)
        return;
    int kind = it->second.kind;
    nodes.erase(it);
    free_node(node, kind);
}

int qzm_node_is_live(const void *node, int kind)
{
    auto it = node != nullptr ? nodes.find(node) : nodes.end();
    return it != nodes.end() && it->second.kind == kind && it->second.live;
}

static void mark_snapshot(const zpool_iter_data_t *data)
{
    for (const qzm_zpool_node_t *p = data->qzm_zpool_head; p != nullptr; p = p->next) {
        join_snapshot(p, QZM_NODE_POOL);
        join_snapshot(p->vdev_root, QZM_NODE_VDEV);
        for (const qzm_vdev_node_t *v = p->vdev_list; v != nullptr; v = v->next)
            join_snapshot(v, QZM_NODE_VDEV);
    }
}

void qzm_zpool_init(zpool_iter_data_t *data)
{
    data->zfs_lib_handle = libzfs_init();
    if (data->zfs_lib_handle == nullptr) {
        fprintf(stderr, "qzm_zpool_init(): ERROR: libzfs_init() failed: %s\n", strerror(errno));
        return;
    }
    libzfs_print_on_error(data->zfs_lib_handle, B_TRUE);
    (void)zpool_iter(data->zfs_lib_handle, zpool_iterator, data);
    mark_snapshot(data);
}

void qzm_zpool_fini(zpool_iter_data_t *data)
{
    if (data == nullptr)
        return;
    if (data->zfs_lib_handle != nullptr)
        libzfs_fini(data->zfs_lib_handle);
    for (qzm_zpool_node_t *p = data->qzm_zpool_head; p != nullptr;) {
        qzm_zpool_node_t *next = p->next;
        for (qzm_vdev_node_t *v = p->vdev_list; v != nullptr;) {
            qzm_vdev_node_t *following = v->next;
            leave_snapshot(v);
            v = following;
        }
        leave_snapshot(p->vdev_root);
        leave_snapshot(p);
        p = next;
    }
    free(data->pool_name);
    free(data);
}

int is_zpool_imported(const char *pool_name)
{
    return pool_test("is_zpool_imported", pool_name, -1);
}

int is_zpool_resilvering(const char *pool_name)
{
    return pool_test("is_zpool_resilvering", pool_name, ZPOOL_STATUS_RESILVERING);
}

}  // extern "C"
