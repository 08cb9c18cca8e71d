// Target ports, their sessions, and the framework's service and ALUA state.
// Ports of iSCSI targets come and go with the iSCSI configuration's commits
// (platform/iscsit); tests seed sessions and other ports.
#include "stmf_internal.h"

#include <vector>

namespace qzmplatform::stmf {
namespace {

// Keeps target ports, their sessions and the service and ALUA settings in a SQLite database, which
// the entry points that need it reach through a lambda handed to call(). Taking a port online or
// offline goes through change_state, which stores either the end status or a passing one with a
// number of reads left. stmfGetTargetProperties counts those reads down and puts the end status in
// place on the last, so reading the properties is what moves a change forward. The list calls
// collect their rows first and hand out a list only once it is filled.
int change_state(const char *function, stmfDevid *target, bool online)
{
    if (target == nullptr)
        return STMF_ERROR_INVALID_ARG;
    return call(function, [&](sqlite3 *db, int &) {
        std::string id = devid_text(*target);
        // The status check, the taking of the transition and the update share one transaction, so
        // the status compared is the one replaced.
        Transaction t(db, true);
        if (t.result() != SQLITE_OK)
            return db_code(t.result());
        Statement now(db, "SELECT status FROM target_port WHERE ident = ?1");
        now.bind(1, id);
        if (!now.step())
            return STMF_ERROR_NOT_FOUND;
        int64_t wanted = online ? STMF_TARGET_PORT_ONLINE : STMF_TARGET_PORT_OFFLINE;
        // Only the end status counts as already there: a port still ONLINING passes this check
        // when asked to go online again.
        if (now.integer(0) == wanted)
            return STMF_ERROR_EXISTS;
        // Taken after the check above, so a request refused with STMF_ERROR_EXISTS uses up no
        // transition.
        Settling s = take_transition(db, "target", id);
        int64_t final_status = s.final_status.value_or(wanted);
        int64_t passing = online ? STMF_TARGET_PORT_ONLINING : STMF_TARGET_PORT_OFFLINING;
        Statement set(db, "UPDATE target_port SET status = ?2, settle_reads = ?3, settle_status = ?4 WHERE ident = ?1");
        // With 3 reads and no final status of its own, an online request stores ONLINING, 3 and
        // ONLINE; with 0 reads the final status is stored at once.
        set.bind(1, id).bind(2, s.reads > 0 ? passing : final_status).bind(3, s.reads).bind(4, final_status);
        if (set.run() != SQLITE_DONE)
            return db_code(set.result());
        int rc = t.commit();
        return rc == SQLITE_OK ? 0 : db_code(rc);
    });
}

bool port_exists(sqlite3 *db, const std::string &id)
{
    Statement s(db, "SELECT 1 FROM target_port WHERE ident = ?1");
    s.bind(1, id);
    return s.step();
}

}  // namespace
}  // namespace qzmplatform::stmf

using namespace qzmplatform;
using namespace qzmplatform::stmf;

extern "C" {

int stmfGetTargetList(stmfDevidList **list)
{
    if (list == nullptr)
        return STMF_ERROR_INVALID_ARG;
    return call("stmfGetTargetList", [&](sqlite3 *db, int &) {
        std::vector<std::string> ids;
        Statement s(db, "SELECT ident FROM target_port ORDER BY seq");
        while (s.step())
            ids.push_back(s.text(0));
        // step() also ends the loop on an error, so only SQLITE_DONE proves the list complete.
        if (s.result() != SQLITE_DONE)
            return db_code(s.result());
        auto *out = new_list<stmfDevidList, stmfDevid>(ids.size());
        if (out == nullptr)
            return STMF_ERROR_NOMEM;
        for (size_t i = 0; i < ids.size(); ++i)
            devid_from_text(ids[i], &out->devid[i]);
        *list = out;
        return 0;
    });
}

int stmfGetTargetProperties(stmfDevid *target, stmfTargetProperties *props)
{
    if (target == nullptr || props == nullptr)
        return STMF_ERROR_INVALID_ARG;
    return call("stmfGetTargetProperties", [&](sqlite3 *db, int &) {
        std::string id = devid_text(*target);
        bool pending;
        {
            // The probe has a block of its own so that it is gone before the transaction begins.
            // Only a port with reads left needs the writing kind of transaction.
            Statement p(db, "SELECT 1 FROM target_port WHERE ident = ?1 AND settle_reads > 0");
            p.bind(1, id);
            pending = p.step();
        }
        Transaction t(db, pending);
        if (t.result() != SQLITE_OK)
            return db_code(t.result());
        if (pending) {
            // SQL evaluates both assignments against the old row: at 2 the count drops to 1 and
            // the status stays, at 1 it drops to 0 and settle_status takes over. The count is
            // tested again because another caller may have used the last read since the probe;
            // then no row changes and it cannot go below 0.
            Statement settle(db, "UPDATE target_port SET settle_reads = settle_reads - 1, "
                                 "status = CASE WHEN settle_reads = 1 THEN settle_status ELSE status END "
                                 "WHERE ident = ?1 AND settle_reads > 0");
            settle.bind(1, id);
            if (settle.run() != SQLITE_DONE)
                return db_code(settle.result());
        }
        // Selected after the count-down, so the read that uses up the last count already reports
        // the final status.
        Statement s(db, "SELECT alias, provider, status, protocol FROM target_port WHERE ident = ?1");
        s.bind(1, id);
        if (!s.step())
            return STMF_ERROR_NOT_FOUND;
        // Cleared only once the row is found: an unknown port leaves the caller's structure as it
        // was.
        memset(props, 0, sizeof *props);
        copy_field(props->alias, sizeof props->alias, s.text(0));
        copy_field(props->providerName, sizeof props->providerName, s.text(1));
        props->status = int(s.integer(2));
        props->protocol = int(s.integer(3));
        int rc = t.commit();
        return rc == SQLITE_OK ? 0 : db_code(rc);
    });
}

int stmfGetSessionList(stmfDevid *target, stmfSessionList **list)
{
    if (target == nullptr || list == nullptr)
        return STMF_ERROR_INVALID_ARG;
    return call("stmfGetSessionList", [&](sqlite3 *db, int &) {
        std::string id = devid_text(*target);
        // One transaction gives the port check and the session query the same view of the
        // database. An unknown port is an error, while a known one without sessions gives an empty
        // list.
        Transaction t(db, false);
        if (!port_exists(db, id))
            return STMF_ERROR_NOT_FOUND;
        struct Row {
            std::string initiator, alias;
            int64_t created;
        };
        std::vector<Row> rows;
        Statement s(db, "SELECT initiator, alias, created FROM session WHERE target = ?1 ORDER BY seq");
        s.bind(1, id);
        while (s.step())
            rows.push_back({s.text(0), s.text(1), s.integer(2)});
        if (s.result() != SQLITE_DONE)
            return db_code(s.result());
        auto *out = new_list<stmfSessionList, stmfSession>(rows.size());
        if (out == nullptr)
            return STMF_ERROR_NOMEM;
        for (size_t i = 0; i < rows.size(); ++i) {
            devid_from_text(rows[i].initiator, &out->session[i].initiator);
            copy_field(out->session[i].alias, sizeof out->session[i].alias, rows[i].alias);
            out->session[i].creationTime = time_t(rows[i].created);
        }
        *list = out;
        return 0;
    });
}

int stmfOnlineTarget(stmfDevid *target)
{
    return change_state("stmfOnlineTarget", target, true);
}

int stmfOfflineTarget(stmfDevid *target)
{
    return change_state("stmfOfflineTarget", target, false);
}

int stmfDevidFromIscsiName(char *name, stmfDevid *devid)
{
    // The null tests must come before the dereference and strlen. A name of exactly
    // STMF_IDENT_LENGTH characters still passes, and no port of that name has to exist.
    if (name == nullptr || devid == nullptr || *name == '\0' || strlen(name) > STMF_IDENT_LENGTH)
        return STMF_ERROR_INVALID_ARG;
    devid_from_text(name, devid);
    return 0;
}

int stmfGetState(stmfState *state)
{
    if (state == nullptr)
        return STMF_ERROR_INVALID_ARG;
    return call("stmfGetState", [&](sqlite3 *db, int &) {
        auto operational = setting(db, "stmf.operational");
        auto config = setting(db, "stmf.config");
        // Both settings must be present before either field is written, so the caller never gets
        // half a state.
        if (!operational || !config)
            return STMF_ERROR_SERVICE_NOT_FOUND;
        state->operationalState = atoi(operational->c_str());
        state->configState = atoi(config->c_str());
        return 0;
    });
}

int stmfGetAluaState(boolean_t *enabled, uint32_t *node)
{
    if (enabled == nullptr || node == nullptr)
        return STMF_ERROR_INVALID_ARG;
    return call("stmfGetAluaState", [&](sqlite3 *db, int &) {
        auto on = setting(db, "alua.enabled");
        auto id = setting(db, "alua.node");
        if (!on || !id)
            return STMF_ERROR_SERVICE_NOT_FOUND;
        *enabled = atoi(on->c_str()) ? B_TRUE : B_FALSE;
        *node = uint32_t(strtoul(id->c_str(), nullptr, 10));
        return 0;
    });
}

int stmfSetAluaState(boolean_t enabled, uint32_t node)
{
    return call("stmfSetAluaState", [&](sqlite3 *db, int &) {
        Transaction t(db, true);
        if (t.result() != SQLITE_OK)
            return db_code(t.result());
        // The node is written only when enabling. After enabling with node 1 and then disabling,
        // stmfGetAluaState reports B_FALSE and still node 1.
        if (set_setting(db, "alua.enabled", enabled ? "1" : "0") != SQLITE_DONE ||
            (enabled && set_setting(db, "alua.node", std::to_string(node)) != SQLITE_DONE))
            return STMF_STATUS_ERROR;
        int rc = t.commit();
        return rc == SQLITE_OK ? 0 : db_code(rc);
    });
}

}  // extern "C"
