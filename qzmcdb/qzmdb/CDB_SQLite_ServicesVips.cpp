// A service's floating addresses (vips) and which of them is primary.
//
// Every row of the primary address carries is_primary 1, on every node that
// carries it; the first address of a service becomes primary, and when the
// primary address loses its last node the oldest additional address (the
// lowest row id) takes the status over, so the choice is stable. "*" is
// never primary (the table refuses it), so it is never chosen.
#include "qzmdb/CDB_Utils.h"
#include "cdb_svc.h"

namespace qzmcdb {

using namespace svc;

namespace {

// The primary status as the insert itself decides it: the address is primary
// unless another address of the service already is. Deciding it inside the
// one statement keeps two writers from both taking a service's first
// address as primary.
std::string primary_expression(const std::string &service, const std::string &vip)
{
    // Suppose A is primary. Adding A on a second node finds no other primary address and yields 1,
    // so all rows of A agree. Adding B finds A and yields 0. In a service without rows, the first
    // address yields 1. The "vip !=" part is what lets the primary address spread to more nodes.
    return "(CASE WHEN EXISTS (SELECT 1 FROM vips WHERE " + eq("service_name", service) +
           " AND is_primary = 1 AND vip != " + text(vip) + ") THEN 0 ELSE 1 END)";
}

// Gives the primary status to the oldest additional address (the lowest
// row id) of the service: 0 when done or when there is none to give it to.
int hand_primary_over(SQLite_Services &s, const std::string &dbName, const std::string &service)
{
    const std::string v = trace_of("_handle_remove_vip_primary_status") + ": ";
    log_trace(v + "Searching for a replacement primary vip");
    int status = 1;
    // Rows that are already primary are left out, so the address about to be deleted cannot be
    // chosen as its own successor. Ordering by id makes the first row the oldest: with B at id 4
    // and C at id 7, B is taken.
    qzmSQLVec r = qzmsql.perform_sql_select(dbName, "vip", TBL_VIPS,
                                            eq("service_name", service) + " AND is_primary = 0 AND vip != '*'",
                                            "ORDER BY id", &status, nullptr);
    // The fallback code matters: a failed query with no error recorded would otherwise return
    // CDB_OK, and the caller would go on deleting as if the status had been handed over.
    if (status != 0)
        return cdblog.get_err() != CDB_OK ? cdblog.get_err() : CDB_SQL_EXEC;
    std::string next = qzmsql.get_first_value(r, false, "");
    // Having no successor is a normal end, for example when the service's only address is removed,
    // so it returns 0 and the deletion goes ahead.
    if (next.empty()) {
        log_trace(v + "No additional vips available to replace the existing primary vip");
        return 0;
    }
    log_trace(v + "Found additional vips - using " + next + " as the new primary vip");
    // set_primary_vip checks that the address belongs to the service and then rewrites the flag on
    // all of the service's rows, so the old primary address loses the status in the same step.
    int rc = s.set_primary_vip(dbName, service, next);
    if (rc != 0)
        log_error(trace_of("_delete_vip"), std::string("Failed to set primary vip [") + cdb_error_string(rc) + "]");
    else
        log_trace(v + "Sucessfully set " + next + " as the primary vip for " + service);
    return rc;
}

}  // namespace

// Adds one address on one node. All checks come first, then the rows are written in the order
// service, server, vip. Each failing step returns at once, so a later row is not attempted when an
// earlier one failed.
int SQLite_Services::_create_vip(std::string dbName, std::string service, std::string vip, std::string ipdevice,
                                 std::string netmask, std::string server, int serverPriority, bool ipv6Addr,
                                 bool update)
{
    const std::string origin = trace_of("_create_vip");
    bool empty = false;
    // Collects instead of returning, so a call with several empty arguments logs each of them
    // before it fails once with CDB_EMPTY_STRING.
    auto need = [&](const std::string &v, const char *what) {
        if (v.empty()) {
            log_error(origin, std::string("Empty ") + what + " detected ");
            empty = true;
        }
    };
    need(vip, "vip");
    need(service, "service name");
    need(ipdevice, "ipdevice");
    need(server, "server");
    if (empty)
        return CDB_EMPTY_STRING;
    // A netmask is optional; its absence is traced and the address is still added.
    if (netmask.empty())
        log_trace(origin + ": WARNING: Empty netmask detected");
    if (int rc = refuse_args("_create_vip", {{"service name", service}, {"vip", vip}, {"ipdevice", ipdevice},
                                             {"server", server}},
                             {{"netmask", netmask}}))
        return rc;

    // An address keeps one family within a service. The lookup result is compared with the
    // requested family, and a clash returns the family already on record as the error code: asking
    // for IPv6 on a known IPv4 address returns CDB_INET_IPV4.
    int family = get_service_vip_inet_family(dbName, service, vip);
    if (ipv6Addr && family == CDB_INET_IPV4) {
        log_error(origin, "Cannot add " + vip + " as an IPv6 address - already known to service as an IPv4 address");
        return CDB_INET_IPV4;
    }
    if (!ipv6Addr && family == CDB_INET_IPV6) {
        log_error(origin, "Cannot add " + vip + " as an IPv4 address - already known to service as an IPv6 address");
        return CDB_INET_IPV6;
    }
    // The lookup shares its return value between families and failure, so the failure code needs
    // this test of its own. Any other result lets the address through.
    if (family == CDB_SQL_EXEC)
        return CDB_SQL_EXEC;
    // Last check before the first write, so a priority such as 64 leaves no service or server row
    // behind.
    if (!_process_service_priority(serverPriority))
        return CDB_VALOUTOFRANGE;

    // Traced only: the insert below decides the status itself.
    _process_primary_status(dbName, service, vip);
    // The first address of an unknown service also creates the service's row, so callers need not
    // register the service beforehand.
    if (!_check_service_node_exists(dbName, service, "", false)) {
        log_trace(origin + ": Attempting to add entry for " + service + " to the database");
        int rc = _add_service_row(dbName, service);
        if (rc != 0) {
            log_error(origin, "Failed to add service entry to database");
            return rc;
        }
    }
    int sqlRet = 0;
    // OR IGNORE lets a node carry several addresses: a server row that conflicts with an existing
    // one is skipped without an error. The stored priority then stays, and the serverPriority of
    // this call has no effect on it.
    int rc = _perform_sql_cmd_servers(dbName,
                                      "INSERT OR IGNORE INTO servers (service_name, server_name, priority) VALUES ( " +
                                          text(service) + ", " + text(server) + ", " + integer(serverPriority) + " );",
                                      nullptr, &sqlRet);
    if (sqlRet != 0) {
        log_error(origin, "Failed to write server entry [" + (sqlRet == 1 ? std::string("Entry already exists")
                                                                           : errstr(sqlRet)) + "]");
        return rc;
    }
    // For an update, OR REPLACE removes the conflicting row and inserts this one. For a plain
    // write, OR ROLLBACK makes a conflict fail the statement and roll back the open transaction.
    // In both cases is_primary is computed inside the insert, not taken from the caller.
    rc = _perform_sql_cmd_vips(dbName,
                               std::string("INSERT OR ") + (update ? "REPLACE" : "ROLLBACK") +
                                   " INTO vips (service_name, ipdevice, server_name, vip, netmask, is_primary, "
                                   "is_ipv6, ipdevice_logic) VALUES ( " +
                                   text(service) + ", " + text(ipdevice) + ", " + text(server) + ", " + text(vip) +
                                   ", " + text(netmask) + ", " + primary_expression(service, vip) + ", " +
                                   integer(ipv6Addr ? 1 : 0) +
                                   ", 'AND' );",
                               nullptr, &sqlRet);
    // With a plain write, an address that is already there shows up as SQLITE_CONSTRAINT, which is
    // why that code is reported as an existing entry and not as a database error.
    if (sqlRet != 0) {
        log_error(origin, "Failed to write vip entry for " + vip + " in service " + service + " on server " + server +
                              " [" +
                              (sqlRet == 1 || sqlRet == SQLITE_CONSTRAINT ? std::string("Entry already exists")
                                                                          : errstr(sqlRet)) +
                              "]");
        return rc;
    }
    return 0;
}

bool SQLite_Services::_process_service_priority(int priority)
{
    // Both ends are allowed: 0 and 63 pass, -1 and 64 do not. The result is a bool, so the caller
    // picks the error code, and _create_vip returns CDB_VALOUTOFRANGE.
    if (priority >= 0 && priority <= 63)
        return true;
    log_error(trace_of("_process_service_priority"),
              "priority value [" + std::to_string(priority) + "] out of range 0 - 63");
    return false;
}

// Tells whether vip would count as primary: 1 if it is the primary address or none is known, 0 if
// another address is. A failed query also gives 1. _create_vip ignores the result, so a change
// here alters the trace but not the stored status.
int SQLite_Services::_process_primary_status(std::string dbName, std::string service, std::string vip)
{
    const std::string origin = trace_of("_process_primary_status");
    int status = 1;
    // DISTINCT is needed because the primary address has a flagged row on each of its nodes. An
    // address on three nodes then yields one value, and a second value really means a second
    // primary address.
    qzmSQLVec r = qzmsql.perform_sql_select(dbName, "DISTINCT vip", TBL_VIPS,
                                            eq("service_name", service) + " AND is_primary = 1", "", &status,
                                            nullptr);
    if (status != 0 || r.empty()) {
        log_trace(origin + ": A primary vip does NOT exist for the service " + service);
        return 1;
    }
    log_trace(origin + ": A primary vip already exists for the service " + service);
    std::vector<std::string> vips = qzmsql.get_all_values(r, false, "");
    if (vips.size() > 1)
        log_error(origin, "WARNING: Multiple primary vips detected");
    if (vips.empty()) {
        log_trace(origin + ": Failed to extract vip(s) from object");
        return 0;
    }
    return vips[0] == vip ? 1 : 0;
}

// Deletes address rows, or with netmask set only clears their netmask. For a deletion the order
// is: hand the primary status over, delete the rows, settle the status again if whole nodes were
// emptied, drop servers without addresses, then clean up the service's settings.
int SQLite_Services::_delete_vip(std::string dbName, std::string service, std::string vip, std::string server,
                                 std::string ipdevice, bool netmask)
{
    const std::string origin = trace_of("_delete_vip");
    if (int rc = refuse_args("_delete_vip", {{"service name", service}}))
        return rc;
    // Only the service is required; each further argument narrows the match. Service and server
    // select every address on that node, adding a vip leaves that address there, and the service
    // alone selects all of its rows.
    std::string cond = eq("service_name", service);
    if (!vip.empty())
        cond += " AND " + eq_nocase("vip", vip);
    if (!server.empty())
        cond += " AND " + eq_nocase("server_name", server);
    if (!ipdevice.empty())
        cond += " AND " + eq("ipdevice", ipdevice);
    // Both statements share one condition, so clearing a netmask touches exactly the rows that a
    // deletion with the same arguments would remove.
    std::string sql = netmask ? "UPDATE OR FAIL vips SET netmask = NULL WHERE " + cond + ";"
                              : "DELETE FROM vips WHERE " + cond + ";";

    // Clearing a netmask removes no address, so it never hands the primary
    // status over.
    if (!netmask) {
        // Must run before the delete: it looks up the primary address and its nodes in the rows
        // that are about to go.
        int hand = _handle_remove_vip_primary_status(dbName, service, vip, server);
        if (hand != 0)
            log_error(origin, std::string("Failed to remove server entry [") + cdb_error_string(hand) + "]");
        // A failed statement of the hand-over leaves its code here: remove
        // nothing then, so the primary status is never lost with the rows.
        if (int err = cdblog.get_err()) {
            log_trace(origin + ": Returning due to qzmcdb error value");
            return err;
        }
    }
    int changes = 0, sqlRet = 0;
    if (_perform_sql_cmd_vips(dbName, sql, &changes, &sqlRet) == CDB_SQL_EXEC)
        return CDB_SQL_EXEC;
    bool noMatch = false;
    // No change has three outcomes. An unknown service ends with CDB_NOSERVICE. A known service
    // with a named vip goes on and finally reports CDB_NOVIP. With an empty vip the empty match is
    // accepted and the cleanup below still runs.
    if (changes <= 0) {
        if (!_check_service_node_exists(dbName, service, "", true))
            return CDB_NOSERVICE;
        log_error(origin, "No changes made when removing vip entry - check the vip values exist");
        // A named address that is not there is the caller's mistake; only
        // the node deletion's "every address" may find none.
        noMatch = !vip.empty();
    }
    // Clearing a netmask leaves every row in place, so neither the servers nor the service's
    // settings can have become orphaned and the cleanup is skipped.
    if (netmask)
        return noMatch ? CDB_NOVIP : 0;
    // Removing every address of a node can take the primary address with
    // it (its only node): the oldest address left takes the status over,
    // as when that one address is removed by name.
    if (vip.empty() && changes > 0 && read_primary_vip(dbName, service, true).empty()) {
        // An empty result from read_primary_vip means either no primary address or a failed read.
        // The recorded error tells the two apart, so a failed read does not lead to a new choice
        // of primary.
        if (int err = cdblog.get_err())
            return err;
        if (int rc = hand_primary_over(*this, dbName, service))
            return rc;
    }
    sqlRet = 0;
    // A server row lives as long as the service has some address on that node. If n1 carries A and
    // B, removing A keeps n1, and removing B as well drops it. Must follow the vips delete, since
    // the subquery looks at the rows that are left.
    if (_perform_sql_cmd_servers(dbName,
                                 "DELETE FROM servers WHERE " + eq("service_name", service) +
                                     " AND server_name NOT IN (SELECT server_name FROM vips WHERE " +
                                     eq("service_name", service) + ");",
                                 nullptr, &sqlRet) != 0) {
        log_error(origin, "Failed to remove server entry [" + errstr(sqlRet) + "]");
        return CDB_SQL_EXEC;
    }
    int rc = _handle_service_param_remove(dbName, service);
    // A failure in the cleanup outranks the missing address: CDB_NOVIP is returned only when
    // everything else succeeded.
    return rc == 0 && noMatch ? CDB_NOVIP : rc;
}

// Decides whether a deletion would cost the service its primary address and, if so, moves the
// status first. Returns 0 when nothing has to move as well as after a successful move, and
// otherwise the code of the failed step.
int SQLite_Services::_handle_remove_vip_primary_status(std::string dbName, std::string service, std::string vip,
                                                       std::string server)
{
    const std::string v = trace_of("_handle_remove_vip_primary_status") + ": ";
    std::string primary = read_primary_vip(dbName, service, true);
    // An empty vip removes every address of the node: that takes the
    // primary address only where it is on no other node.
    if (!vip.empty() && primary != vip) {
        log_trace(v + "No action required - " + vip + " is not a primary vip");
        return 0;
    }
    // Nothing is decided yet for a whole node: whether the primary address survives is seen only
    // after the delete, and _delete_vip looks again then.
    if (vip.empty() && !primary.empty()) {
        log_trace(v + "No action required - the service keeps its primary vip " + primary);
        return 0;
    }
    if (!vip.empty()) {
        log_trace(v + vip + " is a primary vip - checking if the server is the last to be removed ");
        // Without a server the address goes from every node, so there are no remaining nodes to
        // count and the status has to move.
        if (server.empty()) {
            log_trace(v + "All entries for the primary vip on " + server + " will be removed");
        } else {
            // Node names are fetched in lower case because they are compared with
            // lowerStr(server). With the primary address on n1 only, removing it from N1 moves the
            // status; with it on n1 and n2, two names come back and the status stays.
            std::vector<std::string> nodes = get_primary_vip_servers(dbName, service, true);
            if (nodes.empty()) {
                log_trace(v + "No servers configured for primary vip - Attempting to reassign primary vip");
            } else if (nodes.size() == 1 && nodes[0] == lowerStr(server)) {
                log_trace(v + server + " is the last primary vip server entry to be removed - Attempting to reassign "
                                       "primary vip ");
            } else if (nodes.size() == 1) {
                log_trace(v + server + " is not a primary vip server entry.");
                return 0;
            } else {
                log_trace(v + server + "Additional servers configured for primary vip - not reallocating primary vip");
                return 0;
            }
        }
    }
    // Reached when the named primary address is about to lose its last node, or when vip is empty
    // and the service has no primary address. In the second case the address chosen may itself sit
    // on the node being removed, which the check after the delete in _delete_vip picks up.
    return hand_primary_over(*this, dbName, service);
}

int SQLite_Services::set_primary_vip(std::string dbName, std::string service, std::string vip)
{
    // Without this test an unknown address would match no row in the CASE below, and the update
    // would clear the flag everywhere, leaving the service without a primary address.
    if (!vec_has_val(vip, get_service_vips(dbName, service, "", false))) {
        log_error("SQLite_Services", "Vip " + vip + " is not assigned for service " + service);
        return CDB_NOVIP;
    }
    // One statement sets and clears the flag on all rows of the service. With A on n1 and n2 and B
    // on n1, choosing B writes 0 to both rows of A and 1 to that of B. There is no moment with two
    // primary addresses or none, and a constraint failure rolls the change back.
    return _perform_sql_cmd_vips(dbName,
                                 "UPDATE OR ROLLBACK vips SET is_primary = CASE WHEN " + eq_nocase("vip", vip) +
                                     " THEN 1 ELSE 0 END WHERE " + eq("service_name", service) + ";",
                                 nullptr, nullptr);
}

// Reads one column of the primary rows; key goes into the query as the column name. An empty
// service, a failed query and a missing value all return an empty string, so callers that must
// tell them apart have to consult cdblog.get_err(), as _delete_vip does.
std::string SQLite_Services::_read_primary_param(std::string dbName, std::string service, std::string key,
                                                 bool quiet)
{
    const std::string origin = trace_of("_read_primary_param");
    if (service.empty()) {
        if (!quiet)
            log_error(origin, "Empty service name detected");
        return "";
    }
    int status = 1;
    qzmSQLVec r = qzmsql.perform_sql_select(dbName, key, TBL_VIPS, eq("service_name", service) + " AND is_primary = 1",
                                            "", &status, nullptr);
    if (status != 0)
        return "";
    std::vector<std::string> values = qzmsql.get_all_values(r, false, "");
    if (values.empty()) {
        // The missing value is logged as an error only for a service that exists.
        if (!quiet && _check_service_node_exists(dbName, service, "", true))
            log_error(origin, "Failed to find " + key + " for service " + service);
        return "";
    }
    if (values.size() > 1)
        log_verbose(CDB_VERBOSE_HIGH, origin + ": WARNING: Multiple primary entries detected for " + key);
    // The primary address can have a row on several nodes; the first value stands for all of them.
    return values[0];
}

std::string SQLite_Services::read_primary_vip(std::string dbName, std::string service, bool quiet)
{
    return _read_primary_param(dbName, service, "vip", quiet);
}

std::string SQLite_Services::read_primary_netmask(std::string dbName, std::string service, bool quiet)
{
    return _read_primary_param(dbName, service, "netmask", quiet);
}

// Lists the nodes that carry the primary address. An empty list can mean an empty service name, a
// failed query or no primary rows. Ask for lower case when the names are to be compared with a
// lower-cased name.
std::vector<std::string> SQLite_Services::get_primary_vip_servers(std::string dbName, std::string service,
                                                                  bool lowerCase)
{
    const std::string origin = trace_of("get_primary_vip_servers");
    if (service.empty()) {
        log_error(origin, "Empty service name detected");
        return {};
    }
    if (lowerCase)
        log_trace(origin + ": Lower-case node names requested");
    int status = 1;
    qzmSQLVec r = qzmsql.perform_sql_select(dbName, "server_name", TBL_VIPS,
                                            eq("service_name", service) + " AND is_primary = 1", "", &status, nullptr);
    if (status != 0)
        return {};
    return qzmsql.get_all_values(r, lowerCase, "");
}

// --- accessors ---------------------------------------------------------

int SQLite_Services::write_service_vip(std::string dbName, std::string service, std::string vip,
                                       std::string ipdevice, std::string server, std::string netmask,
                                       int serverPriority, bool ipv6Addr)
{
    // The order changes on the way: callers pass ipdevice, server, netmask, while _create_vip
    // takes ipdevice, netmask, server. All are strings, so the compiler does not notice a swap.
    return _create_vip(dbName, service, vip, ipdevice, netmask, server, serverPriority, ipv6Addr, false);
}

int SQLite_Services::update_service_vip(std::string dbName, std::string service, std::string vip,
                                        std::string ipdevice, std::string server, std::string netmask,
                                        int serverPriority, bool ipv6Addr)
{
    return _create_vip(dbName, service, vip, ipdevice, netmask, server, serverPriority, ipv6Addr, true);
}

int SQLite_Services::delete_service_vip(std::string dbName, std::string service, std::string vip,
                                        std::string server)
{
    // No device is given, so the address goes from the named node on whatever device it sits. An
    // empty vip means every address of that node.
    return _delete_vip(dbName, service, vip, server, "", false);
}

int SQLite_Services::delete_service_ipdevice(std::string dbName, std::string service, std::string vip,
                                             std::string ipdevice, std::string server)
{
    // Here the device comes before the server, but _delete_vip expects the server first. Both are
    // strings, so keep the swap in mind when editing.
    return _delete_vip(dbName, service, vip, server, ipdevice, false);
}

int SQLite_Services::delete_service_vip_netmask(std::string dbName, std::string service, std::string vip,
                                                std::string server)
{
    // The final true turns the deletion into a netmask update: the rows, the servers and the
    // primary status all stay.
    return _delete_vip(dbName, service, vip, server, "", true);
}

int SQLite_Services::set_primary_netmask(std::string dbName, std::string service, std::string mask, bool update)
{
    const std::string origin = trace_of("set_primary_netmask");
    if (int rc = refuse_args("set_primary_netmask", {{"service name", service}}, {{"netmask", mask}}))
        return rc;
    // The current netmask steers the checks below. An existing one needs update set, otherwise
    // CDB_VALEXISTS is returned; with none present, update makes no difference.
    std::string current = read_primary_netmask(dbName, service, true);
    if (!current.empty() && !update) {
        log_error(origin, "Netmask already exists for primary vip assigned to service " + service);
        return CDB_VALEXISTS;
    }
    // An empty netmask can also mean that there is no primary address at all. This test separates
    // the two, since the update below would then match no row and change nothing.
    if (read_primary_vip(dbName, service, true).empty()) {
        log_error(origin, "No primary vip found for service " + service +
                              " - please set a primary vip before modifying the primary netmask");
        return CDB_NOVIP;
    }
    // Emptying a netmask that is already empty is reported as CDB_VALNOTFOUND. An empty mask gets
    // past this point only with update set and a netmask present.
    if (current.empty() && mask.empty()) {
        log_error(origin, "The netmask for the primary vip assigned to service " + service + " is already empty");
        return CDB_VALNOTFOUND;
    }
    // The primary address is matched by its flag and not by name, so its rows on all nodes get the
    // same netmask.
    return _perform_sql_cmd_vips(dbName,
                                 "UPDATE OR ROLLBACK vips SET netmask = " + text(mask) + " WHERE " +
                                     eq("service_name", service) + " AND is_primary = 1;",
                                 nullptr, nullptr);
}

std::string SQLite_Services::get_service_vip_netmask(std::string dbName, std::string service, std::string vip,
                                                     std::string server)
{
    int status = 1;
    // Address and node are matched without regard to case, the service name exactly. An empty
    // result can mean no such row, no netmask or a failed query.
    qzmSQLVec r = qzmsql.perform_sql_select(dbName, "DISTINCT netmask", TBL_VIPS,
                                            eq("service_name", service) + " AND " + eq_nocase("vip", vip) + " AND " +
                                                eq_nocase("server_name", server),
                                            "", &status, nullptr);
    return status == 0 ? qzmsql.get_first_value(r, false, "") : "";
}

std::string SQLite_Services::read_server_start_monitor_id(std::string dbName, std::string service,
                                                          std::string server, std::string ipdevice)
{
    int status = 1;
    // The id is that of a vips row found by service, device and node. No address takes part in the
    // condition, so where several addresses share the device on that node, the first row returned
    // is used.
    qzmSQLVec r = qzmsql.perform_sql_select_v2(dbName, "id", TBL_VIPS,
                                               eq("service_name", service) + " AND " + eq_nocase("ipdevice", ipdevice) +
                                                   " AND " + eq_nocase("server_name", server),
                                               "", true, &status, nullptr);
    return status == 0 ? qzmsql.get_first_value(r, false, "") : "";
}

std::string SQLite_Services::read_service_ipdevice(std::string dbName, std::string service, std::string node)
{
    std::vector<std::string> devices = get_service_ipdevices(dbName, service, node, true);
    // A node may have several devices for the service; only the first in the list is returned, and
    // an empty string when there is none.
    return devices.empty() ? "" : devices[0];
}

std::string SQLite_Services::read_service_ipdevice_netmask(std::string dbName, std::string service,
                                                           std::string node, std::string ipdevice, std::string vip)
{
    // This reader and the two below share one helper: the second argument names the wanted column
    // and the rest identify the row.
    return _get_service_ipdevice_param(dbName, "netmask", service, node, ipdevice, vip);
}

std::string SQLite_Services::read_service_ipdevice_vip(std::string dbName, std::string service, std::string node,
                                                       std::string ipdevice)
{
    return _get_service_ipdevice_param(dbName, "vip", service, node, ipdevice, "");
}

std::string SQLite_Services::read_service_ipdevice_for_vip(std::string dbName, std::string service,
                                                           std::string node, std::string vip)
{
    // The reverse of read_service_ipdevice_vip: the address is known and the device is wanted, so
    // the device argument stays empty and the vip is filled in.
    return _get_service_ipdevice_param(dbName, "ipdevice", service, node, "", vip);
}

}  // namespace qzmcdb
