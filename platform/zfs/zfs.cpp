// Datasets of imported pools, read from their pool folders.
#include "zfs.h"

#include "platform_store.h"
#include "pool_description.h"
#include "property_value.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

// Answers questions about datasets of imported pools: zfs_open finds the pool from the first part
// of the name and moves its description into a new handle, and the later calls look the dataset up
// again by name in that held copy. Names, types, mount points, properties and user properties thus
// reflect the moment of opening. A library handle from libzfs_init must come first, but it carries
// no state and is tested only for null. Failures come back as null or -1, with the reason in errno
// where the call sets one.
struct libzfs_handle {
    int unused = 0;
};

// Owns user_props through a raw pointer, so a copied handle would free the list twice; pass
// handles by pointer.
struct zfs_handle {
    qzmplatform::zfs::Pool pool;
    std::string name;
    zfs_type_t type;
    // Null until the first zfs_get_user_props call fills it; later calls return the same list.
    nvlist_t *user_props = nullptr;
    ~zfs_handle() { nvlist_free(user_props); }
};

namespace {

// Accepts 1 to 255 characters: "tank/a" passes, "/tank", "tank/", "tank//a" and "tank@s" do not.
// Null and empty names are refused first, so back() below has a character to read.
bool valid_dataset_name(const char *name)
{
    if (name == nullptr || *name == '\0' || *name == '/' || strlen(name) >= 256)
        return false;
    std::string n = name;
    if (n.back() == '/' || n.find("//") != std::string::npos || n.find('@') != std::string::npos)
        return false;
    // The unsigned type matters: isalnum is undefined for the negative values a plain char can
    // hold.
    for (unsigned char c : n)
        if (!isalnum(c) && !strchr("-_.:/", c))
            return false;
    return true;
}

// The mount point of a file system: its own, else its parent's with its
// last name appended, else "/<pool>" for the root.
std::optional<std::pair<std::string, zprop_source_t>> mount_point(const qzmplatform::zfs::Pool &pool,
                                                                  const std::string &name)
{
    const nlohmann::json *d = qzmplatform::zfs::dataset(pool, name);
    if (d == nullptr)
        return std::nullopt;
    // A "mountpoint" that is not a string counts as absent, and the search goes on to the parent.
    auto own = d->find("mountpoint");
    if (own != d->end() && own->is_string())
        return std::pair(own->get<std::string>(), ZPROP_SRC_LOCAL);
    size_t slash = name.rfind('/');
    if (slash == std::string::npos)
        return std::pair("/" + name, ZPROP_SRC_DEFAULT);
    // Climbs one level per call until a dataset has its own mount point or the root is reached.
    // With "/export" set on "tank", "tank/a/b" becomes "/export/a/b". A level absent from the
    // description ends the climb with no answer.
    auto parent = mount_point(pool, name.substr(0, slash));
    if (!parent)
        return std::nullopt;
    // The appended part keeps its leading slash, so a parent mounted at "/" must add nothing, or
    // "tank/a" would become "//a".
    std::string base = parent->first == "/" ? "" : parent->first;
    // Reported as inherited even if the parent's own value was only the default.
    return std::pair(base + name.substr(slash), ZPROP_SRC_INHERITED);
}

// Serves the properties other than the mount point. Each table row gives the name to look up in
// "properties" and the value, source and format to fall back on.
int other_property(zfs_handle_t *zhp, zfs_prop_t prop, char *buf, size_t len, zprop_source_t *src,
                   boolean_t literal)
{
    using nlohmann::json;
    using qzmplatform::zfs::PropertyKind;
    using qzmplatform::zfs::PropertyValue;
    const json *d = qzmplatform::zfs::dataset(zhp->pool, zhp->name);
    const json *props = nullptr;
    if (d != nullptr) {
        auto it = d->find("properties");
        if (it != d->end())
            props = &*it;
    }
    struct Known { zfs_prop_t prop; const char *name; PropertyValue fallback; };
    // The rows for guid and volsize take their fallback from fields of the dataset itself, or 0
    // when those are absent. A new property needs a row here, else it ends in EINVAL.
    const Known known[] = {
        {ZFS_PROP_XATTR, "xattr", {json("on"), ZPROP_SRC_DEFAULT, PropertyKind::text}},
        {ZFS_PROP_ATIME, "atime", {json("on"), ZPROP_SRC_DEFAULT, PropertyKind::text}},
        {ZFS_PROP_RECORDSIZE, "recordsize", {json(131072), ZPROP_SRC_DEFAULT, PropertyKind::bytes}},
        {ZFS_PROP_COMPRESSION, "compression", {json("off"), ZPROP_SRC_DEFAULT, PropertyKind::text}},
        {ZFS_PROP_COMPRESSRATIO, "compressratio", {json(100), ZPROP_SRC_NONE, PropertyKind::ratio}},
        {ZFS_PROP_SPECIAL_SMALL_BLOCKS, "special_small_blocks", {json(0), ZPROP_SRC_DEFAULT, PropertyKind::bytes}},
        {ZFS_PROP_SNAPSHOT_COUNT, "snapshot_count", {json(UINT64_MAX), ZPROP_SRC_DEFAULT, PropertyKind::limit}},
        {ZFS_PROP_SNAPSHOT_LIMIT, "snapshot_limit", {json(UINT64_MAX), ZPROP_SRC_DEFAULT, PropertyKind::limit}},
        {ZFS_PROP_GUID, "guid", {json(d ? d->value("guid", uint64_t(0)) : 0), ZPROP_SRC_NONE, PropertyKind::number}},
        {ZFS_PROP_VOLSIZE, "volsize", {json(d ? d->value("volsize", uint64_t(0)) : 0), ZPROP_SRC_LOCAL,
                                       PropertyKind::bytes}},
    };
    for (const Known &k : known) {
        if (k.prop != prop)
            continue;
        // Without this test a file system would report its fallback volume size instead of having
        // no such property.
        if (prop == ZFS_PROP_VOLSIZE && zhp->type != ZFS_TYPE_VOLUME) {
            errno = ENOENT;
            return -1;
        }
        return qzmplatform::zfs::format_property(qzmplatform::zfs::property(props, k.name, k.fallback), buf, len,
                                                 src, literal);
    }
    errno = EINVAL;
    return -1;
}

}  // namespace

extern "C" {

void zfs_nicenum(uint64_t num, char *buf, size_t len)
{
    if (buf == nullptr || len == 0)
        return;
    static const char units[] = "BKMGTPE";
    int index = 0;
    uint64_t n = num;
    // Stopping at index 6 keeps the index inside units and the shift below at 60 bits or less.
    while (n >= 1024 && index < 6) {
        n /= 1024;
        index++;
    }
    if (index == 0) {
        snprintf(buf, len, "%llu", (unsigned long long)num);
        return;
    }
    // Exact multiples show no decimals: 131072 gives "128K", while 1536 goes on to "1.50K".
    if (num % (uint64_t(1) << (10 * index)) == 0) {
        snprintf(buf, len, "%llu%c", (unsigned long long)n, units[index]);
        return;
    }
    // the most decimals that keep the text within five characters
    double value = double(num) / double(uint64_t(1) << (10 * index));
    // Tries two decimals, then one, then none: 12595 gives "12.30K", which is six characters, so
    // "12.3K" is used.
    for (int decimals = 2; decimals >= 0; decimals--) {
        char tmp[32];
        snprintf(tmp, sizeof tmp, "%.*f%c", decimals, value, units[index]);
        if (strlen(tmp) <= 5 || decimals == 0) {
            snprintf(buf, len, "%s", tmp);
            return;
        }
    }
}

nvlist_t *zfs_get_user_props(zfs_handle_t *zhp)
{
    if (zhp == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    if (zhp->user_props != nullptr)
        return zhp->user_props;
    if (nvlist_alloc(&zhp->user_props, NV_UNIQUE_NAME, 0) != 0) {
        errno = ENOMEM;
        return nullptr;
    }
    // A dataset without user properties gets an empty list, not null, and that list is kept as
    // well.
    const nlohmann::json *d = qzmplatform::zfs::dataset(zhp->pool, zhp->name);
    if (d != nullptr) {
        auto user = d->find("user_properties");
        if (user != d->end() && user->is_object()) {
            for (const auto &[name, value] : user->items()) {
                if (!value.is_string())
                    continue;
                nvlist_t *entry = nullptr;
                if (nvlist_alloc(&entry, NV_UNIQUE_NAME, 0) != 0)
                    continue;
                nvlist_add_string(entry, "value", value.get_ref<const std::string &>().c_str());
                nvlist_add_string(entry, "source", zhp->name.c_str());
                nvlist_add_nvlist(zhp->user_props, name.c_str(), entry);
                // Freed straight after it is added, so this relies on nvlist_add_nvlist having
                // taken a copy.
                nvlist_free(entry);
            }
        }
    }
    return zhp->user_props;
}


libzfs_handle_t *libzfs_init(void)
{
    sqlite3 *db = qzmplatform::state_db();
    if (db == nullptr)
        return nullptr;
    // A seeded fault reports its error number, or its code when that number is 0.
    if (auto fault = qzmplatform::take_fault(db, "libzfs_init")) {
        errno = fault->error_number ? fault->error_number : fault->code;
        return nullptr;
    }
    return new (std::nothrow) libzfs_handle;
}

void libzfs_fini(libzfs_handle_t *hdl)
{
    delete hdl;
}

zfs_handle_t *zfs_open(libzfs_handle_t *hdl, const char *name, int types)
{
    if (hdl == nullptr || !valid_dataset_name(name)) {
        errno = EINVAL;
        return nullptr;
    }
    if (sqlite3 *db = qzmplatform::state_db()) {
        if (auto fault = qzmplatform::take_fault(db, "zfs_open")) {
            errno = fault->error_number ? fault->error_number : fault->code;
            return nullptr;
        }
    }
    std::string n = name;
    // The pool name ends at the first slash; for "tank" find gives npos and substr takes the whole
    // name.
    auto pool = qzmplatform::zfs::imported_pool(n.substr(0, n.find('/')));
    if (!pool)
        return nullptr;
    const nlohmann::json *d = qzmplatform::zfs::dataset(*pool, n);
    if (d == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    // A missing or unknown type is treated as a file system.
    std::string kind = d->value("type", "");
    zfs_type_t type = kind == "volume" ? ZFS_TYPE_VOLUME : kind == "snapshot" ? ZFS_TYPE_SNAPSHOT
                                                                              : ZFS_TYPE_FILESYSTEM;
    if ((types & type) == 0) {
        errno = EINVAL;
        return nullptr;
    }
    // The pool is moved only now because d was looked up in it; d must not be used after this
    // line.
    auto *h = new (std::nothrow) zfs_handle{std::move(*pool), n, type, nullptr};
    if (h == nullptr)
        errno = ENOMEM;
    return h;
}

void zfs_close(zfs_handle_t *zhp)
{
    // Also frees the user property list and ends the life of the text from zfs_get_name.
    delete zhp;
}

const char *zfs_get_name(const zfs_handle_t *zhp)
{
    return zhp ? zhp->name.c_str() : nullptr;
}

zfs_type_t zfs_get_type(const zfs_handle_t *zhp)
{
    return zhp ? zhp->type : ZFS_TYPE_FILESYSTEM;
}

int zfs_prop_get(zfs_handle_t *zhp, zfs_prop_t prop, char *buf, size_t len, zprop_source_t *src, char *, size_t,
                 boolean_t literal)
{
    if (zhp == nullptr || buf == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (prop != ZFS_PROP_MOUNTPOINT)
        return other_property(zhp, prop, buf, len, src, literal);
    if (zhp->type != ZFS_TYPE_FILESYSTEM) {
        errno = ENOENT;
        return -1;
    }
    auto mp = mount_point(zhp->pool, zhp->name);
    if (!mp) {
        errno = ENOENT;
        return -1;
    }
    // The terminator counts too: "/tank" needs a buffer of 6 bytes. On failure neither buf nor src
    // is written.
    if (mp->first.size() + 1 > len) {
        errno = ERANGE;
        return -1;
    }
    memcpy(buf, mp->first.c_str(), mp->first.size() + 1);
    if (src)
        *src = mp->second;
    return 0;
}

}  // extern "C"
