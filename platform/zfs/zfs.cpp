// Datasets of imported pools, read from their pool folders.
#include "zfs.h"

#include "platform_store.h"
#include "pool_description.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

struct libzfs_handle {
    int unused = 0;
};

struct zfs_handle {
    qzmplatform::zfs::Pool pool;
    std::string name;
    zfs_type_t type;
};

namespace {

bool valid_dataset_name(const char *name)
{
    if (name == nullptr || *name == '\0' || *name == '/' || strlen(name) >= 256)
        return false;
    std::string n = name;
    if (n.back() == '/' || n.find("//") != std::string::npos || n.find('@') != std::string::npos)
        return false;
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
    auto own = d->find("mountpoint");
    if (own != d->end() && own->is_string())
        return std::pair(own->get<std::string>(), ZPROP_SRC_LOCAL);
    size_t slash = name.rfind('/');
    if (slash == std::string::npos)
        return std::pair("/" + name, ZPROP_SRC_DEFAULT);
    auto parent = mount_point(pool, name.substr(0, slash));
    if (!parent)
        return std::nullopt;
    std::string base = parent->first == "/" ? "" : parent->first;
    return std::pair(base + name.substr(slash), ZPROP_SRC_INHERITED);
}

}  // namespace

extern "C" {

libzfs_handle_t *libzfs_init(void)
{
    sqlite3 *db = qzmplatform::state_db();
    if (db == nullptr)
        return nullptr;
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
    auto pool = qzmplatform::zfs::imported_pool(n.substr(0, n.find('/')));
    if (!pool)
        return nullptr;
    const nlohmann::json *d = qzmplatform::zfs::dataset(*pool, n);
    if (d == nullptr) {
        errno = ENOENT;
        return nullptr;
    }
    std::string kind = d->value("type", "");
    zfs_type_t type = kind == "volume" ? ZFS_TYPE_VOLUME : kind == "snapshot" ? ZFS_TYPE_SNAPSHOT
                                                                              : ZFS_TYPE_FILESYSTEM;
    if ((types & type) == 0) {
        errno = EINVAL;
        return nullptr;
    }
    auto *h = new (std::nothrow) zfs_handle{std::move(*pool), n, type};
    if (h == nullptr)
        errno = ENOMEM;
    return h;
}

void zfs_close(zfs_handle_t *zhp)
{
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
                 boolean_t)
{
    if (zhp == nullptr || buf == nullptr || prop != ZFS_PROP_MOUNTPOINT) {
        errno = EINVAL;
        return -1;
    }
    if (zhp->type != ZFS_TYPE_FILESYSTEM) {
        errno = ENOENT;
        return -1;
    }
    auto mp = mount_point(zhp->pool, zhp->name);
    if (!mp) {
        errno = ENOENT;
        return -1;
    }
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
