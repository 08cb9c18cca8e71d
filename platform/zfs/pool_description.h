// A pool folder's description (pool.json) and the node's imported pools, in
// one place for every reader of pools (datasets now; pool configuration,
// vdev trees, status and properties grow here, in the same file).
#ifndef PLATFORM_POOL_DESCRIPTION_H
#define PLATFORM_POOL_DESCRIPTION_H

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qzmplatform::zfs {

struct Pool {
    std::string name;
    std::string folder;          // shared by every test host at the same path
    nlohmann::json description;  // pool.json
};

// The pool of that name if this node has it imported and its description
// reads; errno ENOENT (not imported, or its folder is gone) or EIO.
std::optional<Pool> imported_pool(const std::string &name);

// The pool described in a folder (its name from the description), or
// nothing with errno ENOENT or EIO.
std::optional<Pool> pool_in_folder(const std::string &folder);

// The names of the pools imported here, in name order.
std::vector<std::string> imported_pool_names();

// The description of a dataset of the pool, or nothing.
const nlohmann::json *dataset(const Pool &pool, const std::string &name);

}  // namespace qzmplatform::zfs

#endif
