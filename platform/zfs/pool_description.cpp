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
            errno = s.result() == SQLITE_DONE ? ENOENT : EIO;
            return std::nullopt;
        }
        pool.name = name;
        pool.folder = s.text(0);
    }
    std::ifstream in(pool.folder + "/pool.json");
    if (!in) {
        errno = ENOENT;
        return std::nullopt;
    }
    pool.description = nlohmann::json::parse(in, nullptr, false);
    if (!pool.description.is_object()) {
        errno = EIO;
        return std::nullopt;
    }
    return pool;
}

const nlohmann::json *dataset(const Pool &pool, const std::string &name)
{
    auto sets = pool.description.find("datasets");
    if (sets == pool.description.end() || !sets->is_object())
        return nullptr;
    auto d = sets->find(name);
    return d == sets->end() || !d->is_object() ? nullptr : &*d;
}

}  // namespace qzmplatform::zfs
