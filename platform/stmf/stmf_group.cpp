// Host and target groups and their members.
#include "stmf_internal.h"

#include <vector>

namespace qzmplatform::stmf {
namespace {

// change_member and list_members call this inside their transaction, so the answer still holds
// when they go on to the member rows.
bool group_exists(sqlite3 *db, const char *kind, const std::string &name)
{
    Statement s(db, "SELECT 1 FROM stmf_group WHERE kind = ?1 AND name = ?2");
    s.bind(1, kind).bind(2, name);
    return s.step();
}

int create_group(const char *function, const char *kind, stmfGroupName *name)
{
    auto n = group_name(name);
    if (!n)
        return STMF_ERROR_INVALID_ARG;
    return call(function, [&](sqlite3 *db, int &) {
        // A name that is already there is ignored rather than failing, so a duplicate shows up as
        // zero changed rows and gets its own code below.
        Statement s(db, "INSERT OR IGNORE INTO stmf_group (kind, name) VALUES (?1, ?2)");
        s.bind(1, kind).bind(2, *n);
        if (s.run() != SQLITE_DONE)
            return db_code(s.result());
        return sqlite3_changes(db) ? 0 : STMF_ERROR_EXISTS;
    });
}

int delete_group(const char *function, const char *kind, stmfGroupName *name)
{
    auto n = group_name(name);
    if (!n)
        return STMF_ERROR_INVALID_ARG;
    return call(function, [&](sqlite3 *db, int &) {
        // Both deletes share one transaction. The early returns leave before the commit, so a
        // group is not removed without its members.
        Transaction t(db, true);
        if (t.result() != SQLITE_OK)
            return db_code(t.result());
        Statement g(db, "DELETE FROM stmf_group WHERE kind = ?1 AND name = ?2");
        g.bind(1, kind).bind(2, *n);
        if (g.run() != SQLITE_DONE)
            return db_code(g.result());
        // This must be read before the next DELETE, because sqlite3_changes reports on the latest
        // statement that changed rows.
        if (sqlite3_changes(db) == 0)
            return STMF_ERROR_NOT_FOUND;
        // Member rows refer to their group by kind and name. Left behind, they would turn up in a
        // new group created later under the same name.
        Statement m(db, "DELETE FROM stmf_group_member WHERE kind = ?1 AND group_name = ?2");
        m.bind(1, kind).bind(2, *n);
        if (m.run() != SQLITE_DONE)
            return db_code(m.result());
        int rc = t.commit();
        return rc == SQLITE_OK ? 0 : db_code(rc);
    });
}

// Adding and removing differ only in the SQL and in the code for "nothing changed"; the checks,
// the transaction and the bindings are shared.
int change_member(const char *function, const char *kind, stmfGroupName *name, stmfDevid *member, bool add)
{
    auto n = group_name(name);
    if (!n || member == nullptr || member->identLength == 0)
        return STMF_ERROR_INVALID_ARG;
    return call(function, [&](sqlite3 *db, int &) {
        Transaction t(db, true);
        if (t.result() != SQLITE_OK)
            return db_code(t.result());
        // Checked apart from the member, so that removing from a group that does not exist is not
        // reported as a missing member.
        if (!group_exists(db, kind, *n))
            return STMF_ERROR_GROUP_NOT_FOUND;
        // Both statements number their parameters alike, which lets one chain of binds serve
        // either of them.
        Statement s(db, add ? "INSERT OR IGNORE INTO stmf_group_member (kind, group_name, member) VALUES (?1, ?2, ?3)"
                            : "DELETE FROM stmf_group_member WHERE kind = ?1 AND group_name = ?2 AND member = ?3");
        s.bind(1, kind).bind(2, *n).bind(3, devid_text(*member));
        if (s.run() != SQLITE_DONE)
            return db_code(s.result());
        // No changed row means the request was already met: adding a member twice gives
        // STMF_ERROR_EXISTS, and removing one that is not in the group gives
        // STMF_ERROR_MEMBER_NOT_FOUND.
        if (sqlite3_changes(db) == 0)
            return add ? STMF_ERROR_EXISTS : STMF_ERROR_MEMBER_NOT_FOUND;
        int rc = t.commit();
        return rc == SQLITE_OK ? 0 : db_code(rc);
    });
}

int list_groups(const char *function, const char *kind, stmfGroupList **list)
{
    if (list == nullptr)
        return STMF_ERROR_INVALID_ARG;
    return call(function, [&](sqlite3 *db, int &) {
        // The names are collected first because the allocation below needs their number.
        std::vector<std::string> names;
        Statement s(db, "SELECT name FROM stmf_group WHERE kind = ?1 ORDER BY seq");
        s.bind(1, kind);
        while (s.step())
            names.push_back(s.text(0));
        // step() also ends the loop on a failure, so the result has to be checked before the list
        // counts as complete.
        if (s.result() != SQLITE_DONE)
            return db_code(s.result());
        // The block comes from calloc and passes to the caller, to be released with
        // stmfFreeMemory. An empty result still gives a list, with a count of 0.
        auto *out = new_list<stmfGroupList, stmfGroupName>(names.size());
        if (out == nullptr)
            return STMF_ERROR_NOMEM;
        for (size_t i = 0; i < names.size(); ++i)
            copy_field(out->name[i], sizeof out->name[i], names[i]);
        *list = out;
        return 0;
    });
}

int list_members(const char *function, const char *kind, stmfGroupName *name, stmfGroupProperties **members)
{
    auto n = group_name(name);
    if (!n || members == nullptr)
        return STMF_ERROR_INVALID_ARG;
    return call(function, [&](sqlite3 *db, int &) {
        // The existence check and the member query share a transaction, so they describe the same
        // state of the group.
        Transaction t(db, false);
        if (!group_exists(db, kind, *n))
            return STMF_ERROR_GROUP_NOT_FOUND;
        std::vector<std::string> found;
        Statement s(db, "SELECT member FROM stmf_group_member WHERE kind = ?1 AND group_name = ?2 ORDER BY seq");
        s.bind(1, kind).bind(2, *n);
        while (s.step())
            found.push_back(s.text(0));
        if (s.result() != SQLITE_DONE)
            return db_code(s.result());
        auto *out = new_list<stmfGroupProperties, stmfDevid>(found.size());
        if (out == nullptr)
            return STMF_ERROR_NOMEM;
        // devid_from_text sets the length as well as the bytes of each entry. The caller's pointer
        // is assigned only after the list is filled.
        for (size_t i = 0; i < found.size(); ++i)
            devid_from_text(found[i], &out->name[i]);
        *members = out;
        return 0;
    });
}

}  // namespace
}  // namespace qzmplatform::stmf

using namespace qzmplatform::stmf;

extern "C" {

// The entry points add two things: their own name, under which call() looks for an injected fault,
// and the kind. Every query filters by kind, so a host group and a target group of the same name
// stay apart.
int stmfCreateHostGroup(stmfGroupName *name) { return create_group("stmfCreateHostGroup", "host", name); }
int stmfCreateTargetGroup(stmfGroupName *name) { return create_group("stmfCreateTargetGroup", "target", name); }
int stmfDeleteHostGroup(stmfGroupName *name) { return delete_group("stmfDeleteHostGroup", "host", name); }
int stmfDeleteTargetGroup(stmfGroupName *name) { return delete_group("stmfDeleteTargetGroup", "target", name); }

int stmfAddToHostGroup(stmfGroupName *name, stmfDevid *member)
{
    return change_member("stmfAddToHostGroup", "host", name, member, true);
}

int stmfAddToTargetGroup(stmfGroupName *name, stmfDevid *member)
{
    return change_member("stmfAddToTargetGroup", "target", name, member, true);
}

// The final false selects the DELETE in change_member; the adding calls pass true.
int stmfRemoveFromHostGroup(stmfGroupName *name, stmfDevid *member)
{
    return change_member("stmfRemoveFromHostGroup", "host", name, member, false);
}

int stmfRemoveFromTargetGroup(stmfGroupName *name, stmfDevid *member)
{
    return change_member("stmfRemoveFromTargetGroup", "target", name, member, false);
}

int stmfGetHostGroupList(stmfGroupList **list) { return list_groups("stmfGetHostGroupList", "host", list); }
int stmfGetTargetGroupList(stmfGroupList **list) { return list_groups("stmfGetTargetGroupList", "target", list); }

int stmfGetHostGroupMembers(stmfGroupName *name, stmfGroupProperties **members)
{
    return list_members("stmfGetHostGroupMembers", "host", name, members);
}

int stmfGetTargetGroupMembers(stmfGroupName *name, stmfGroupProperties **members)
{
    return list_members("stmfGetTargetGroupMembers", "target", name, members);
}

}  // extern "C"
