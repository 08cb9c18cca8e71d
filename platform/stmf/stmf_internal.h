// What the STMF stand-in's files share: the call frame (state database,
// injected faults, busy answers), list allocation and the text forms of
// GUIDs and identifiers.
#ifndef PLATFORM_STMF_INTERNAL_H
#define PLATFORM_STMF_INTERNAL_H

#include "platform_store.h"
#include "stmf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

namespace qzmplatform::stmf {

// A database failure as a framework code: a lock that outlasted the wait is
// the framework being busy.
inline int db_code(int sqlite_rc)
{
    return sqlite_rc == SQLITE_BUSY || sqlite_rc == SQLITE_LOCKED ? STMF_ERROR_BUSY : STMF_STATUS_ERROR;
}

// Runs the body of a call: opens the node's database, answers an injected
// fault, and sets errno from the body's `error_number` after everything the
// body made is gone (so no clean-up can overwrite it).
int call(const char *function, const std::function<int(sqlite3 *, int &error_number)> &body);

// A list of n items after its count, zeroed; nullptr when out of memory.
template <typename List, typename Item>
List *new_list(size_t n)
{
    auto *list = static_cast<List *>(calloc(1, sizeof(List) + n * sizeof(Item)));
    if (list)
        list->cnt = uint32_t(n);
    return list;
}

std::string guid_text(const stmfGuid &guid);
bool guid_from_text(const std::string &text, stmfGuid *guid);
std::string devid_text(const stmfDevid &devid);
void devid_from_text(const std::string &text, stmfDevid *devid);
// The group name within its field, or nothing when it is not terminated.
std::optional<std::string> group_name(const stmfGroupName *name);
// Copies text into a fixed field, cut to fit with its NUL.
void copy_field(char *field, size_t size, const std::string &text);

// A seeded transition of an object (kind "lu" or "target"), taken by the
// next state change: how many reads show the passing state, and the state
// it settles in (the one asked for when not seeded).
struct Settling {
    int64_t reads = 0;
    std::optional<int64_t> final_status;
};
Settling take_transition(sqlite3 *db, const char *kind, const std::string &object);

}  // namespace qzmplatform::stmf

#endif
