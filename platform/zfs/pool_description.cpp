/*
 * Finds the node's imported pools in its database and reads their descriptions from pool.json in
 * each pool's folder. A lookup by name takes the folder from the pool table and passes it to the
 * folder reader, so both ways to a pool share the same checks and errno values. Dataset lookups
 * work on the loaded description alone and touch neither database nor disk.
 */
#include "pool_description.h"

#include "platform_store.h"

#include <cerrno>
#include <fstream>

namespace qzmplatform::zfs {

std::optional<Pool> imported_pool(const std::string &name)
{
    sqlite3 *db = state_db();
    if (db == nullptr) {
        errno = EIO;
        return std::nullopt;
    }
    Pool pool;
    {
        Statement s(db, "SELECT folder FROM pool WHERE name = ?1");
        s.bind(1, name);
        if (!s.step()) {
            // SQLITE_DONE means the query ran and found no row; another result is a database
            // error.
            errno = s.result() == SQLITE_DONE ? ENOENT : EIO;
            return std::nullopt;
        }
        pool.name = name;
        pool.folder = s.text(0);
    }
    auto in_folder = pool_in_folder(pool.folder);
    if (!in_folder)
        return std::nullopt;
    // The name in the pool table wins over the one in pool.json.
    in_folder->name = name;
    return in_folder;
}

std::optional<Pool> pool_in_folder(const std::string &folder)
{
    std::ifstream in(folder + "/pool.json");
    if (!in) {
        errno = ENOENT;
        return std::nullopt;
    }
    Pool pool;
    pool.folder = folder;
    pool.description = nlohmann::json::parse(in, nullptr, false);
    // Bad JSON parses to a discarded value, which is no object and so ends as EIO.
    if (!pool.description.is_object() || !pool.description.value("name", nlohmann::json()).is_string()) {
        errno = EIO;
        return std::nullopt;
    }
    pool.name = pool.description["name"].get<std::string>();
    return pool;
}

std::vector<std::string> imported_pool_names()
{
    std::vector<std::string> names;
    sqlite3 *db = state_db();
    if (db == nullptr)
        return names;
    Statement s(db, "SELECT name FROM pool ORDER BY name");
    while (s.step())
        names.push_back(s.text(0));
    return names;
}

// The result points into pool.description, so the Pool must outlive it.
const nlohmann::json *dataset(const Pool &pool, const std::string &name)
{
    auto sets = pool.description.find("datasets");
    if (sets == pool.description.end() || !sets->is_object())
        return nullptr;
    auto d = sets->find(name);
    return d == sets->end() || !d->is_object() ? nullptr : &*d;
}

}  // namespace qzmplatform::zfs
