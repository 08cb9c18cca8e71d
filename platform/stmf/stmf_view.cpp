// View entries, kept per GUID whether or not the unit is registered, so
// that a unit's views outlive its deletion and come back with its import.
#include "stmf_internal.h"

#include <set>
#include <vector>

namespace qzmplatform::stmf {
namespace {

// Adds, lists and removes the views that map a unit, named by its GUID, to hosts and targets under
// a LUN. stmfAddViewEntry passes the caller's entry to add_view, which turns it into a View,
// checks it against the stored rows, fills in a missing index or LUN, inserts the row and writes
// the result back through to_entry. Indexes are unique within one GUID, whereas LUNs are compared
// across the views of all units. Listing uses the same to_entry, so an added view and a listed one
// are encoded alike.
struct View {
    int64_t index;
    std::optional<std::string> host_group;     // nothing: all hosts
    std::optional<std::string> target_group;   // nothing: all targets
    int64_t lun;
};

std::optional<std::string> optional_text(const Statement &s, int column)
{
    // Keeps SQL NULL, which means all hosts or all targets, apart from an empty string.
    return s.is_null(column) ? std::nullopt : std::optional(s.text(column));
}

void to_entry(const View &v, stmfViewEntry *e)
{
    memset(e, 0, sizeof *e);
    e->veIndexValid = B_TRUE;
    e->veIndex = uint32_t(v.index);
    e->allHosts = v.host_group ? B_FALSE : B_TRUE;
    if (v.host_group)
        copy_field(e->hostGroup, sizeof e->hostGroup, *v.host_group);
    e->allTargets = v.target_group ? B_FALSE : B_TRUE;
    if (v.target_group)
        copy_field(e->targetGroup, sizeof e->targetGroup, *v.target_group);
    e->luNbrValid = B_TRUE;
    // High byte first: LUN 300 becomes 1 and 44, which add_view reads back as 1 * 256 + 44.
    e->luNbr[0] = uint8_t(v.lun >> 8);
    e->luNbr[1] = uint8_t(v.lun & 0xFF);
}

int add_view(sqlite3 *db, const std::string &guid, stmfViewEntry *entry)
{
    // -1 marks an index or LUN that the caller left open; the choice is made further down, once
    // the taken ones are known.
    View v{-1, std::nullopt, std::nullopt, -1};
    if (!entry->allHosts) {
        v.host_group = group_name(&entry->hostGroup);
        if (!v.host_group)
            return STMF_ERROR_INVALID_ARG;
    }
    if (!entry->allTargets) {
        v.target_group = group_name(&entry->targetGroup);
        if (!v.target_group)
            return STMF_ERROR_INVALID_ARG;
    }
    if (entry->luNbrValid) {
        v.lun = int64_t(entry->luNbr[0]) * 256 + entry->luNbr[1];
        if (v.lun > STMF_MAX_LUN)
            return STMF_ERROR_INVALID_ARG;
    }
    if (entry->veIndexValid)
        v.index = entry->veIndex;

    // Begun before the lookups, so that an index or LUN found free is still free at the insert
    // when other threads or processes add views too.
    Transaction t(db, true);
    if (t.result() != SQLITE_OK)
        return db_code(t.result());
    // A view names its groups: one that the node does not have is refused,
    // as the framework refuses it.
    const struct {
        const std::optional<std::string> &name;
        const char *kind;
        int refused;
    } groups[] = {{v.host_group, "host", STMF_ERROR_INVALID_HG}, {v.target_group, "target", STMF_ERROR_INVALID_TG}};
    for (const auto &g : groups) {
        if (!g.name)
            continue;
        Statement known(db, "SELECT 1 FROM stmf_group WHERE kind = ?1 AND name = ?2");
        known.bind(1, g.kind).bind(2, g.name->c_str());
        // No row with SQLITE_DONE means the group does not exist; any other result is a database
        // error and is reported as such.
        if (!known.step())
            return known.result() == SQLITE_DONE ? g.refused : db_code(known.result());
    }
    std::set<int64_t> indexes;
    Statement own(db, "SELECT ve_index, host_group, target_group FROM view WHERE guid = ?1");
    own.bind(1, guid);
    while (own.step()) {
        // Two empty optionals compare equal, so a second view for all hosts and all targets of one
        // unit conflicts as well, whatever its LUN.
        if (optional_text(own, 1) == v.host_group && optional_text(own, 2) == v.target_group)
            return STMF_ERROR_VE_CONFLICT;
        indexes.insert(own.integer(0));
    }
    if (own.result() != SQLITE_DONE)
        return db_code(own.result());
    // One LUN cannot show two things to one host through one target: the
    // LUNs of every view whose hosts and targets meet this one's are taken.
    std::set<int64_t> luns;
    // A missing group on either side matches everything. A new view for host group "a" and all
    // targets meets the views of "a" and those for all hosts, but not one for "b". The GUID is
    // left out on purpose, since other units' LUNs count too.
    Statement meeting(db, "SELECT lun FROM view WHERE (?1 IS NULL OR host_group IS NULL OR host_group = ?1) "
                          "AND (?2 IS NULL OR target_group IS NULL OR target_group = ?2)");
    meeting.bind(1, v.host_group ? v.host_group->c_str() : nullptr);
    meeting.bind(2, v.target_group ? v.target_group->c_str() : nullptr);
    while (meeting.step())
        luns.insert(meeting.integer(0));
    if (meeting.result() != SQLITE_DONE)
        return db_code(meeting.result());
    if (v.index >= 0 && indexes.count(v.index))
        return STMF_ERROR_VE_CONFLICT;
    if (v.lun >= 0 && luns.count(v.lun))
        return STMF_ERROR_VE_CONFLICT;
    // Takes the lowest free index: with 0, 1 and 3 in use the new view gets 2.
    if (v.index < 0)
        for (v.index = 0; indexes.count(v.index); ++v.index) {
        }
    if (v.lun < 0) {
        // Stops one past STMF_MAX_LUN when every LUN is taken. That case gives
        // STMF_ERROR_LUN_IN_USE, while a taken LUN the caller asked for gives
        // STMF_ERROR_VE_CONFLICT.
        for (v.lun = 0; v.lun <= STMF_MAX_LUN && luns.count(v.lun); ++v.lun) {
        }
        if (v.lun > STMF_MAX_LUN)
            return STMF_ERROR_LUN_IN_USE;
    }
    Statement add(db, "INSERT INTO view (guid, ve_index, host_group, target_group, lun) VALUES (?1, ?2, ?3, ?4, ?5)");
    add.bind(1, guid).bind(2, v.index).bind(5, v.lun);
    add.bind(3, v.host_group ? v.host_group->c_str() : nullptr);
    add.bind(4, v.target_group ? v.target_group->c_str() : nullptr);
    if (add.run() != SQLITE_DONE)
        return db_code(add.result());
    int rc = t.commit();
    if (rc != SQLITE_OK)
        return db_code(rc);
    // Written back only after the commit, so a refused add leaves the caller's entry unchanged and
    // a successful one shows the index and LUN chosen.
    to_entry(v, entry);
    return 0;
}

}  // namespace
}  // namespace qzmplatform::stmf

using namespace qzmplatform;
using namespace qzmplatform::stmf;

extern "C" {

int stmfGetViewEntryList(stmfGuid *guid, stmfViewEntryList **list)
{
    if (guid == nullptr || list == nullptr)
        return STMF_ERROR_INVALID_ARG;
    return call("stmfGetViewEntryList", [&](sqlite3 *db, int &) {
        std::vector<View> views;
        // No check that the unit is registered: a GUID without views gives an empty list and
        // success.
        Statement s(db, "SELECT ve_index, host_group, target_group, lun FROM view WHERE guid = ?1 ORDER BY ve_index");
        s.bind(1, guid_text(*guid));
        while (s.step())
            views.push_back({s.integer(0), optional_text(s, 1), optional_text(s, 2), s.integer(3)});
        if (s.result() != SQLITE_DONE)
            return db_code(s.result());
        auto *out = new_list<stmfViewEntryList, stmfViewEntry>(views.size());
        if (out == nullptr)
            return STMF_ERROR_NOMEM;
        for (size_t i = 0; i < views.size(); ++i)
            to_entry(views[i], &out->ve[i]);
        *list = out;
        return 0;
    });
}

int stmfAddViewEntry(stmfGuid *guid, stmfViewEntry *entry)
{
    if (guid == nullptr || entry == nullptr)
        return STMF_ERROR_INVALID_ARG;
    return call("stmfAddViewEntry", [&](sqlite3 *db, int &) { return add_view(db, guid_text(*guid), entry); });
}

int stmfRemoveViewEntry(stmfGuid *guid, uint32_t index)
{
    if (guid == nullptr)
        return STMF_ERROR_INVALID_ARG;
    return call("stmfRemoveViewEntry", [&](sqlite3 *db, int &) {
        Statement s(db, "DELETE FROM view WHERE guid = ?1 AND ve_index = ?2");
        s.bind(1, guid_text(*guid)).bind(2, int64_t(index));
        if (s.run() != SQLITE_DONE)
            return db_code(s.result());
        // No deleted row means there was no such view. A freed index can be given out again, as
        // add_view picks the lowest one.
        return sqlite3_changes(db) ? 0 : STMF_ERROR_NOT_FOUND;
    });
}

}  // extern "C"
