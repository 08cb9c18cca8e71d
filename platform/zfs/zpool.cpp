// Pools of the node: imported ones (the node's pool table) with their
// configuration, status and properties, read from their folders' pool.json,
// and the exported-pool search over the shared search folders. The
// configuration is built afresh from the description at every open, so a
// test that rewrites pool.json sees the new tree on the next run.
#include "zfs.h"

#include "nvpair_json.h"
#include "platform_store.h"
#include "pool_description.h"
#include "property_value.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <string>

// Opens imported pools and answers for their state, configuration, status, properties and vdev
// names, and searches folders for pools that are not imported. Opening stores the pool's
// description in the handle and builds an nvlist configuration from it through make_config, which
// the search also uses with a different state. Status and properties are read from the held
// description, not from that nvlist. The handle owns the configuration, so a list from
// zpool_get_config is valid only until zpool_close, whereas lists from the search and texts from
// zpool_vdev_name belong to the caller.
struct zpool_handle {
    qzmplatform::zfs::Pool pool;
    // Stays null when the description has no usable vdev_tree; the handle is still valid then.
    nvlist_t *config = nullptr;
    ~zpool_handle() { nvlist_free(config); }
};

// The extern declaration in the header gives this const object external linkage; without it, it
// would be local to this source.
const pool_config_ops_t libzfs_config_ops = {0};

namespace {

using nlohmann::json;
using qzmplatform::zfs::Pool;

// The configuration nvlist of a described pool in the given state.
nvlist_t *make_config(const Pool &pool, uint64_t state)
{
    const json &d = pool.description;
    // Without a vdev_tree object there is no configuration: an open pool then reports null, and
    // the search leaves the pool out.
    auto tree = d.find("vdev_tree");
    if (tree == d.end() || !tree->is_object())
        return nullptr;
    json c = json::object();
    c["name"] = pool.name;
    c["state"] = state;
    // The description's "guid" is stored under the key "pool_guid".
    c["pool_guid"] = d.value("guid", uint64_t(0));
    c["version"] = d.value("version", uint64_t(5000));
    c["vdev_tree"] = *tree;
    nvlist_t *nvl = nullptr;
    // A failed conversion looks the same to callers as a missing tree; on success the caller owns
    // the list.
    if (qzmplatform::nvlist_from_json(c, &nvl) != 0)
        return nullptr;
    return nvl;
}

// Reads state and aux from places 1 and 2 of the root's "vdev_stats". For [0, 4, 2] the state is
// VDEV_STATE_CANT_OPEN and aux is VDEV_AUX_CORRUPT_DATA, which zpool_state_to_name turns into
// "FAULTED".
uint64_t root_state(const json &description, uint64_t *aux)
{
    *aux = 0;
    auto tree = description.find("vdev_tree");
    if (tree == description.end() || !tree->is_object())
        return VDEV_STATE_UNKNOWN;
    auto stats = tree->find("vdev_stats");
    // A tree without at least three stats counts as healthy, whereas a missing tree counts as
    // unknown.
    if (stats == tree->end() || !stats->is_array() || stats->size() < 3)
        return VDEV_STATE_HEALTHY;
    *aux = (*stats)[2].get<uint64_t>();
    return (*stats)[1].get<uint64_t>();
}

// True when a fault is seeded for this function name, with errno already set, so the caller can
// return at once. With no state database it reports no fault.
bool fail_seeded(const char *function)
{
    if (sqlite3 *db = qzmplatform::state_db()) {
        if (auto fault = qzmplatform::take_fault(db, function)) {
            errno = fault->error_number ? fault->error_number : fault->code;
            return true;
        }
    }
    return false;
}

// Splits the setting at colons and drops empty parts. With no database or no setting the list is
// empty, and so the search finds nothing.
std::vector<std::string> search_dirs()
{
    std::vector<std::string> dirs;
    sqlite3 *db = qzmplatform::state_db();
    if (db == nullptr)
        return dirs;
    auto value = qzmplatform::setting(db, "zfs.search_dirs");
    if (!value)
        return dirs;
    size_t start = 0;
    // For "/a::/b:" this takes "/a", skips the empty part at 3, takes "/b", and makes a last empty
    // pass at 7. The <= allows that pass; the next start, 8, ends the loop.
    while (start <= value->size()) {
        size_t end = value->find(':', start);
        if (end == std::string::npos)
            end = value->size();
        if (end > start)
            dirs.push_back(value->substr(start, end - start));
        start = end + 1;
    }
    return dirs;
}

}  // namespace

extern "C" {

void libzfs_print_on_error(libzfs_handle_t *, boolean_t) {}

zpool_handle_t *zpool_open_canfail(libzfs_handle_t *hdl, const char *name)
{
    // A slash would make this a dataset name, which cannot name a pool.
    if (hdl == nullptr || name == nullptr || *name == '\0' || strchr(name, '/')) {
        errno = EINVAL;
        return nullptr;
    }
    auto pool = qzmplatform::zfs::imported_pool(name);
    if (!pool)
        return nullptr;
    auto *h = new (std::nothrow) zpool_handle;
    if (h == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    h->pool = std::move(*pool);
    // Built from h->pool, since the local pool has been moved from by now. A null result does not
    // fail the open.
    h->config = make_config(h->pool, POOL_STATE_ACTIVE);
    return h;
}

zpool_handle_t *zpool_open(libzfs_handle_t *hdl, const char *name)
{
    return zpool_open_canfail(hdl, name);
}

void zpool_close(zpool_handle_t *zhp)
{
    delete zhp;
}

const char *zpool_get_name(zpool_handle_t *zhp)
{
    return zhp ? zhp->pool.name.c_str() : nullptr;
}

int zpool_get_state(zpool_handle_t *zhp)
{
    // Handles come only from imported pools, so a non-null one is active whatever its vdevs'
    // state.
    return zhp ? POOL_STATE_ACTIVE : POOL_STATE_UNAVAIL;
}

nvlist_t *zpool_get_config(zpool_handle_t *zhp, nvlist_t **oldconfig)
{
    // There is no earlier configuration to offer, so the caller's pointer is cleared rather than
    // left unset.
    if (oldconfig)
        *oldconfig = nullptr;
    return zhp ? zhp->config : nullptr;
}

zpool_status_t zpool_get_status(zpool_handle_t *zhp, char **msgid, zpool_errata_t *errata)
{
    if (msgid)
        *msgid = nullptr;
    if (errata)
        *errata = 0;
    if (zhp == nullptr)
        return ZPOOL_STATUS_OK;
    auto s = zhp->pool.description.find("status");
    // A missing, negative or non-numeric status counts as ZPOOL_STATUS_OK.
    if (s == zhp->pool.description.end() || !s->is_number_unsigned())
        return ZPOOL_STATUS_OK;
    return zpool_status_t(s->get<int>());
}

int zpool_get_prop(zpool_handle_t *zhp, zpool_prop_t prop, char *buf, size_t len, zprop_source_t *src,
                   boolean_t literal)
{
    using qzmplatform::zfs::PropertyKind;
    using qzmplatform::zfs::PropertyValue;
    if (zhp == nullptr || buf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const json &d = zhp->pool.description;
    uint64_t aux = 0;
    // Worked out before the table because the fallback for health is the name of this state.
    uint64_t state = root_state(d, &aux);
    struct Known { zpool_prop_t prop; const char *name; PropertyValue fallback; };
    // Each row pairs a property with its name in "properties" and a fallback; name, guid and
    // version fall back on the pool's own data. A property without a row ends in EINVAL.
    const Known known[] = {
        {ZPOOL_PROP_NAME, "name", {json(zhp->pool.name), ZPROP_SRC_NONE, PropertyKind::text}},
        {ZPOOL_PROP_SIZE, "size", {json(0), ZPROP_SRC_NONE, PropertyKind::bytes}},
        {ZPOOL_PROP_CAPACITY, "capacity", {json(0), ZPROP_SRC_NONE, PropertyKind::percent}},
        {ZPOOL_PROP_HEALTH, "health",
         {json(zpool_state_to_name(vdev_state_t(state), vdev_aux_t(aux))), ZPROP_SRC_NONE, PropertyKind::text}},
        {ZPOOL_PROP_GUID, "guid", {json(d.value("guid", uint64_t(0))), ZPROP_SRC_NONE, PropertyKind::number}},
        {ZPOOL_PROP_VERSION, "version",
         {json(d.value("version", uint64_t(5000))), ZPROP_SRC_DEFAULT, PropertyKind::number}},
        {ZPOOL_PROP_FAILUREMODE, "failmode", {json("wait"), ZPROP_SRC_DEFAULT, PropertyKind::text}},
        {ZPOOL_PROP_FREE, "free", {json(0), ZPROP_SRC_NONE, PropertyKind::bytes}},
        {ZPOOL_PROP_ALLOCATED, "allocated", {json(0), ZPROP_SRC_NONE, PropertyKind::bytes}},
        {ZPOOL_PROP_FRAGMENTATION, "fragmentation", {json(0), ZPROP_SRC_NONE, PropertyKind::percent}},
        {ZPOOL_PROP_ASHIFT, "ashift", {json(0), ZPROP_SRC_DEFAULT, PropertyKind::number}},
        {ZPOOL_PROP_AUTOTRIM, "autotrim", {json("off"), ZPROP_SRC_DEFAULT, PropertyKind::text}},
    };
    for (const Known &k : known) {
        if (k.prop != prop)
            continue;
        auto props = d.find("properties");
        PropertyValue v = qzmplatform::zfs::property(props == d.end() ? nullptr : &*props, k.name, k.fallback);
        return qzmplatform::zfs::format_property(v, buf, len, src, literal);
    }
    errno = EINVAL;
    return -1;
}

int zpool_iter(libzfs_handle_t *hdl, zpool_iter_f func, void *data)
{
    if (hdl == nullptr || func == nullptr)
        return -1;
    for (const std::string &name : qzmplatform::zfs::imported_pool_names()) {
        zpool_handle_t *zhp = zpool_open_canfail(hdl, name.c_str());
        // A pool that cannot be opened is passed over and does not stop the walk.
        if (zhp == nullptr)
            continue;
        // The handle is not closed here, even on an early stop, because func has taken it over.
        if (int rc = func(zhp, data))
            return rc;
    }
    return 0;
}

// Picks the name by kind: the root takes the pool's name, a vdev with a path takes that path, and
// a group takes its type. The caller frees the result. Of the flags, only VDEV_NAME_TYPE_ID has an
// effect.
char *zpool_vdev_name(libzfs_handle_t *, zpool_handle_t *zhp, nvlist_t *nv, int flags)
{
    if (nv == nullptr)
        return nullptr;
    // Starts as null so that a list without "type" can be told apart in the tests below.
    char *type = nullptr;
    nvlist_lookup_string(nv, "type", &type);
    std::string name;
    char *path = nullptr;
    if (type != nullptr && strcmp(type, "root") == 0) {
        if (zhp != nullptr)
            name = zhp->pool.name;
        else
            name = "root";
    } else if (nvlist_lookup_string(nv, "path", &path) == 0) {
        name = path;
        // "/dev/dsk/" is 9 characters long, so "/dev/dsk/c1t0d0s0" becomes "c1t0d0s0", and
        // "c1t0d0" below when whole_disk is set.
        if (name.rfind("/dev/dsk/", 0) == 0)
            name.erase(0, 9);
        uint64_t whole = 0;
        nvlist_lookup_uint64(nv, "whole_disk", &whole);
        // A name that still starts with a slash lies outside /dev/dsk and keeps its "s0".
        if (whole && name.size() > 2 && name.compare(name.size() - 2, 2, "s0") == 0 && name[0] != '/')
            name.resize(name.size() - 2);
    } else if (type != nullptr && strcmp(type, "disk") != 0 && strcmp(type, "file") != 0) {
        name = type;
        uint64_t parity = 0;
        // A raidz vdev with nparity 2 and id 0 becomes "raidz2", then "raidz2-0" if the id is
        // asked for.
        if (strcmp(type, "raidz") == 0 && nvlist_lookup_uint64(nv, "nparity", &parity) == 0)
            name += std::to_string(parity);
        uint64_t id = 0;
        if ((flags & VDEV_NAME_TYPE_ID) && nvlist_lookup_uint64(nv, "id", &id) == 0)
            name += "-" + std::to_string(id);
    } else {
        // A disk or file without a path, or a vdev with neither path nor type, has no name.
        return nullptr;
    }
    char *out = strdup(name.c_str());
    if (out == nullptr)
        errno = ENOMEM;
    return out;
}

const char *zpool_state_to_name(vdev_state_t state, vdev_aux_t aux)
{
    switch (state) {
    case VDEV_STATE_CLOSED:
    case VDEV_STATE_OFFLINE: return "OFFLINE";
    case VDEV_STATE_REMOVED: return "REMOVED";
    case VDEV_STATE_CANT_OPEN:
        // Only here does aux change the name: these two causes turn "UNAVAIL" into "FAULTED".
        if (aux == VDEV_AUX_CORRUPT_DATA || aux == VDEV_AUX_BAD_LOG)
            return "FAULTED";
        return "UNAVAIL";
    case VDEV_STATE_FAULTED: return "FAULTED";
    case VDEV_STATE_DEGRADED: return "DEGRADED";
    case VDEV_STATE_HEALTHY: return "ONLINE";
    default: return "UNKNOWN";
    }
}

// Walks the search folders, drops pools that are live here or fail the caller's filters, and adds
// a configuration for each of the rest. Of args, only poolname and guid are used. Finding nothing
// gives an empty list, not null.
nvlist_t *zpool_search_import(void *hdl, importargs_t *args, const pool_config_ops_t *)
{
    if (hdl == nullptr || args == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (fail_seeded("zpool_search_import"))
        return nullptr;
    nvlist_t *found = nullptr;
    // Flags of 0 leave out NV_UNIQUE_NAME, so two pools of the same name in different folders both
    // stay in the list.
    if (nvlist_alloc(&found, 0, 0) != 0)
        return nullptr;
    std::vector<std::string> imported = qzmplatform::zfs::imported_pool_names();
    for (const std::string &dir : search_dirs()) {
        std::error_code ec;
        std::vector<std::string> folders;
        // With the error code passed in, a search folder that cannot be opened yields no entries
        // instead of throwing.
        for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
            if (entry.is_directory(ec))
                folders.push_back(entry.path().string());
        // Directory order is unspecified; sorting gives the same result order on each run.
        std::sort(folders.begin(), folders.end());
        for (const std::string &folder : folders) {
            auto pool = qzmplatform::zfs::pool_in_folder(folder);
            if (!pool)
                continue;
            // A pool imported here under its folder is live, not exported.
            if (std::find(imported.begin(), imported.end(), pool->name) != imported.end()) {
                // The name alone is not enough: another pool of the same name in a different
                // folder is still a candidate, so the folders themselves are compared.
                auto live = qzmplatform::zfs::imported_pool(pool->name);
                if (live && std::filesystem::equivalent(live->folder, folder, ec))
                    continue;
            }
            if (args->poolname != nullptr && pool->name != args->poolname)
                continue;
            if (args->guid != 0 && pool->description.value("guid", uint64_t(0)) != args->guid)
                continue;
            bool destroyed = pool->description.value("destroyed", false);
            nvlist_t *config = make_config(*pool, destroyed ? POOL_STATE_DESTROYED : POOL_STATE_EXPORTED);
            if (config == nullptr)
                continue;
            int rc = nvlist_add_nvlist(found, pool->name.c_str(), config);
            // The list is expected to hold its own copy by now, so this one is freed whether or
            // not the add succeeded.
            nvlist_free(config);
            if (rc != 0) {
                // A failed add discards the pools found so far; the caller gets null, not a
                // partial list.
                nvlist_free(found);
                errno = rc;
                return nullptr;
            }
        }
    }
    return found;
}

}  // extern "C"
