// Read-only questions about a service's addresses, devices and nodes, and
// the "#"-joined summaries the command line and the Python side split.
//
// Node names are matched without regard to case (lower() or the column's
// collation); a vip asked for its family matches only in its own case.
#include "qzmdb/CDB_Utils.h"
#include "cdb_svc.h"

namespace qzmcdb {

using namespace svc;

// Every value of a select, or {} when the table is missing or it failed.
static std::vector<std::string> select_all(const std::string &dbName, const std::string &what,
                                           sql_table_syntax table, const std::string &where,
                                           const std::string &addit = "")
{
    // The failure value is set up front, and a failed select is folded into the empty list, so
    // callers of this helper cannot tell an error from no rows.
    int status = 1;
    qzmSQLVec r = qzmsql.perform_sql_select(dbName, what, table, where, addit, &status, nullptr);
    return status == 0 ? qzmsql.get_all_values(r, false, "") : std::vector<std::string>{};
}

// For callers that need several columns or must tell failure from an empty result. It sets *status
// to 1 before the select, so they may pass an uninitialised int, and they must check it before
// using the rows.
static qzmSQLVec select_rows(const std::string &dbName, const std::string &what, sql_table_syntax table,
                             const std::string &where, const std::string &addit, int *status)
{
    *status = 1;
    return qzmsql.perform_sql_select(dbName, what, table, where, addit, status, nullptr);
}

// The flag chooses between primary and additional devices and cannot ask for both;
// get_service_ipdevices_v2 takes the filter itself and so also accepts VIP_ALL.
std::vector<std::string> SQLite_Services::get_service_ipdevices(std::string dbName, std::string service,
                                                                std::string node, bool primary)
{
    return _get_service_ipdevices_list(dbName, service, node, primary ? VIP_PRIMARY : VIP_ADDITIONAL);
}

std::vector<std::string> SQLite_Services::get_service_ipdevices_v2(std::string dbName, std::string service,
                                                                   std::string node, primary_vip_filter primary)
{
    return _get_service_ipdevices_list(dbName, service, node, primary);
}

std::vector<std::string> SQLite_Services::_get_service_ipdevices_list(std::string dbName, std::string service,
                                                                      std::string node, primary_vip_filter primary)
{
    std::string cond = eq("service_name", service) + " AND " + eq_nocase("server_name", node);
    // VIP_ALL adds no condition. A filter value other than VIP_PRIMARY and VIP_ALL selects the
    // additional devices.
    if (primary == VIP_PRIMARY)
        cond += " AND is_primary = 1";
    else if (primary != VIP_ALL)
        cond += " AND is_primary = 0";
    int status;
    // A device that carries several vips on the node has several rows, and DISTINCT reduces them
    // to one name.
    qzmSQLVec r = select_rows(dbName, "DISTINCT ipdevice", TBL_VIPS, cond, "", &status);
    if (status != 0)
        return {};
    std::vector<std::string> out = qzmsql.get_all_values(r, false, "");
    if (out.empty() && _check_service_node_exists(dbName, service, "", true))
        log_error(trace_of("_get_service_ipdevices_list"),
                  primary == VIP_PRIMARY ? "No (primary) IP Device found for " + node + " on " + service
                                         : "No (additional) IP Device(s) found for " + node + " on " + service);
    return out;
}

// Reads one column, named by key, from the vips rows of a node. A device normally picks the row;
// when the device itself is wanted, the vip does. Where several rows fit, the first value is
// returned, so key ipdevice_logic with device eth0 and no vip takes the operator from the first
// eth0 row.
std::string SQLite_Services::_get_service_ipdevice_param(std::string dbName, std::string key, std::string service,
                                                         std::string node, std::string ipdevice, std::string vip)
{
    const std::string origin = trace_of("_get_service_ipdevice_param");
    bool bad = false;
    // The checks run one after the other without returning, so a call with several empty arguments
    // logs each of them before it is turned down.
    auto check = [&](bool failed, const char *text) {
        if (failed) {
            log_error(origin, text);
            bad = true;
        }
    };
    check(dbName.empty(), "Empty DB name provided");
    check(key.empty(), "Empty key provided");
    check(service.empty(), "Empty service provided");
    check(node.empty(), "Empty node provided");
    // The two conditions complement each other: key netmask needs a device and may leave the vip
    // empty, while key ipdevice needs a vip and may leave the device empty.
    check(key != "ipdevice" && ipdevice.empty(), "Empty IP device provided");
    check(key == "ipdevice" && vip.empty(), "Empty vip provided");
    if (bad) {
        // The empty string is also what a missing value gives, so the error code set here is what
        // marks a bad call.
        cdblog.set_err(CDB_EMPTY_STRING);
        return "";
    }
    std::string cond = eq("service_name", service) + " AND " + eq_nocase("server_name", node);
    if (!ipdevice.empty())
        cond += " AND " + eq("ipdevice", ipdevice);
    if (!vip.empty())
        cond += " AND " + eq_nocase("vip", vip);
    int status;
    qzmSQLVec r = select_rows(dbName, key, TBL_VIPS, cond, "", &status);
    if (status != 0)
        return "";
    std::string value = qzmsql.get_first_value(r, false, "");
    // Here the node is part of the existence check as well, so a missing value is reported for a
    // node the service is known to have.
    if (value.empty() && _check_service_node_exists(dbName, service, node, true)) {
        std::string text = "No " + key + " found";
        if (!ipdevice.empty())
            text += " for IP Device " + ipdevice;
        if (!vip.empty())
            text += " assigned with vip " + vip;
        log_error(origin, text + " on " + node + " in service " + service);
    }
    return value;
}

// Shared by the plain list and the list with families, so both filter alike. The service is a
// fixed condition, while an empty device or server drops its own. Devices are compared with eq and
// servers with eq_nocase.
static std::string vip_conditions(const std::string &service, const std::string &ipdevice,
                                  const std::string &server, bool hidePrimary)
{
    std::string cond = eq("service_name", service);
    if (!ipdevice.empty())
        cond += " AND " + eq("ipdevice", ipdevice);
    if (!server.empty())
        cond += " AND " + eq_nocase("server_name", server);
    if (hidePrimary)
        cond += " AND is_primary = 0";
    return cond;
}

std::vector<std::string> SQLite_Services::_list_service_vips(std::string dbName, std::string service,
                                                             std::string ipdevice, std::string server,
                                                             bool hidePrimary)
{
    // A vip has a row for each server that can carry it, so without DISTINCT a service on two
    // nodes would list it twice.
    return select_all(dbName, "DISTINCT vip", TBL_VIPS, vip_conditions(service, ipdevice, server, hidePrimary));
}

// Pairs each vip with the is_ipv6 column as stored text, not as a family name; elsewhere in these
// methods "0" stands for IPv4 and other text for IPv6.
std::vector<std::pair<std::string, std::string>> SQLite_Services::_list_service_vips_inet(
    std::string dbName, std::string service, std::string ipdevice, std::string server, bool hidePrimary)
{
    int status;
    qzmSQLVec r = select_rows(dbName, "DISTINCT vip,is_ipv6", TBL_VIPS,
                              vip_conditions(service, ipdevice, server, hidePrimary), "", &status);
    std::vector<std::pair<std::string, std::string>> out;
    if (status != 0)
        return out;
    // Each cell is itself a sequence with the value at index 1. The size test guards the fixed
    // indexes, so a row of another width is skipped.
    for (const auto &row : r)
        if (row.size() == 2)
            out.emplace_back(row[0][1], row[1][1]);
    return out;
}

std::vector<std::string> SQLite_Services::get_service_vips(std::string dbName, std::string service,
                                                           std::string server, bool hidePrimary)
{
    // The empty device lifts the device condition, which is the one difference from
    // get_ipdevice_vips.
    return _list_service_vips(dbName, service, "", server, hidePrimary);
}

std::vector<std::string> SQLite_Services::get_ipdevice_vips(std::string dbName, std::string service,
                                                            std::string ipdevice, std::string server,
                                                            bool hidePrimary)
{
    return _list_service_vips(dbName, service, ipdevice, server, hidePrimary);
}

std::vector<std::pair<std::string, std::string>> SQLite_Services::get_ipdevice_vips_inet(
    std::string dbName, std::string service, std::string ipdevice, std::string server, bool hidePrimary)
{
    return _list_service_vips_inet(dbName, service, ipdevice, server, hidePrimary);
}

// Unlike vip_conditions, an empty service is allowed and lifts the limit, so the summaries then
// cover the vips of all services. With hidePrimary off as well, the condition is empty.
static std::string summary_conditions(const std::string &service, bool hidePrimary)
{
    std::vector<std::string> conds;
    if (!service.empty())
        conds.push_back(eq("service_name", service));
    if (hidePrimary)
        conds.push_back("is_primary = 0");
    return stringify_vector(conds, " AND ");
}

// Gives one string per distinct vip, role, family and netmask. The service name is not selected,
// so with an empty service two services holding identical values share one entry.
std::vector<std::string> SQLite_Services::get_vip_summary(std::string dbName, std::string service, bool hidePrimary)
{
    int status;
    qzmSQLVec r = select_rows(dbName, "DISTINCT vip, is_primary, is_ipv6, netmask", TBL_VIPS,
                              summary_conditions(service, hidePrimary), "", &status);
    std::vector<std::string> out;
    if (status != 0)
        return out;
    for (const auto &row : r) {
        if (row.size() != 4)
            continue;
        // A row with vip v1, is_primary 1, is_ipv6 0 and no netmask becomes "v1#m#4#-". The dash
        // keeps the fourth field filled, so a reader splitting on "#" finds four parts for a row
        // without a netmask too.
        std::vector<std::string> fields = {row[0][1], row[1][1] == "1" ? "m" : "s", row[2][1] == "0" ? "4" : "6",
                                           row[3][1].empty() ? "-" : row[3][1]};
        out.push_back(stringify_vector(fields, "#"));
    }
    return out;
}

// Keeps the older form of the summary, with the family spelled inet or inet6; the v2 method can
// also give 4 or 6.
std::vector<std::string> SQLite_Services::get_vips_server_summary(std::string dbName, std::string service,
                                                                  bool hidePrimary)
{
    return get_vips_server_summary_v2(dbName, service, hidePrimary, true);
}

// Folds the rows of one vip into one string: service, vip and family once, then server, device and
// netmask for each node. Rows for v1 of web on n1/eth0 and n2/eth1 without netmasks give
// "web#v1#inet#n1#eth0#-#n2#eth1#-".
std::vector<std::string> SQLite_Services::get_vips_server_summary_v2(std::string dbName, std::string service,
                                                                     bool hidePrimary, bool useInet)
{
    int status;
    // The order matters beyond looks: primary vips come first, and rows of the same vip are
    // brought together, which the grouping below relies on.
    qzmSQLVec r = select_rows(dbName, "service_name, vip, is_ipv6, server_name, ipdevice, netmask", TBL_VIPS,
                              summary_conditions(service, hidePrimary), "ORDER BY is_primary DESC ,vip ASC", &status);
    std::vector<std::string> out;
    if (status != 0)
        return out;
    std::string entry, curService, curVip;
    for (const auto &row : r) {
        if (row.size() != 6)
            continue;
        const std::string &name = row[0][1], &vip = row[1][1];
        // Each row is compared with the entry in progress, not with all earlier ones. A change of
        // service or vip closes that entry and opens a new one, whose family is taken from its
        // first row.
        if (entry.empty() || name != curService || vip != curVip) {
            if (!entry.empty())
                out.push_back(entry);
            bool v4 = row[2][1] == "0";
            entry = name + "#" + vip + "#" + (useInet ? (v4 ? "inet" : "inet6") : (v4 ? "4" : "6"));
            curService = name;
            curVip = vip;
        }
        entry += "#" + row[3][1] + "#" + row[4][1] + "#" + (row[5][1].empty() ? "-" : row[5][1]);
    }
    // The loop stores an entry when the next one begins, so the last must be added here. Without
    // rows, entry is still empty and the list stays empty.
    if (!entry.empty())
        out.push_back(entry);
    return out;
}

std::vector<std::string> SQLite_Services::get_servers_for_service(std::string dbName, std::string service)
{
    // An empty name is logged and answered with an empty list before a query is made;
    // get_services_for_server treats an empty server the same way.
    if (service.empty()) {
        log_error(trace_of("get_servers_for_service"), "Empty service name detected");
        return {};
    }
    return select_all(dbName, "server_name", TBL_SERVERS, eq("service_name", service));
}

std::vector<std::string> SQLite_Services::get_services_for_server(std::string dbName, std::string server)
{
    if (server.empty()) {
        log_error(trace_of("get_services_for_server"), "Empty server name detected");
        return {};
    }
    return select_all(dbName, "service_name", TBL_SERVERS, eq("server_name", server));
}

// The empty condition selects all rows of the services table; a failed select looks the same as a
// database without services.
std::vector<std::string> SQLite_Services::get_service_list(std::string dbName)
{
    return select_all(dbName, "DISTINCT name", TBL_SERVICES, "");
}

// Answers with CDB_INET_IPV4 or CDB_INET_IPV6, or with a code saying why there is no family.
// Failures go to the trace log and not the error log, so callers have to act on the code.
int SQLite_Services::get_service_vip_inet_family(std::string dbName, std::string service, std::string vip)
{
    const std::string t = trace_of("get_service_vip_inet_family") + " : ";
    if (service.empty() || vip.empty()) {
        log_trace(t + "empty service or vip");
        return CDB_EMPTY_STRING;
    }
    // A database file that is not there yet holds no vips either.
    int exists = file_exists(dbName) ? qzmsql.table_exists(dbName, "vips") : 0;
    // The table check has three outcomes: 0 means no table and so no vip, 1 means go on, and other
    // values mean the check itself failed. Keeping the last apart stops a database error from
    // passing as CDB_NOVIP.
    if (exists == 0) {
        log_trace(t + "no vips table");
        return CDB_NOVIP;
    }
    if (exists != 1) {
        log_trace(t + "table check failed");
        return CDB_SQL_EXEC;
    }
    int status;
    // Fetches all vips of the service and leaves the comparison to the loop below, where the C++
    // string test is exact whatever collation the column has.
    qzmSQLVec r = select_rows(dbName, "DISTINCT vip, is_ipv6", TBL_VIPS, eq("service_name", service), "", &status);
    if (status != 0) {
        log_trace(t + "query failed");
        return CDB_SQL_EXEC;
    }
    // CDB_NOVIP stands unless a row matches. The loop does not stop at a match, so the last
    // matching row decides.
    int result = CDB_NOVIP;
    for (const auto &row : r)
        if (row.size() == 2 && row[0][1] == vip)
            result = row[1][1] == "0" ? CDB_INET_IPV4 : CDB_INET_IPV6;
    log_trace(t + "family answer " + std::to_string(result));
    return result;
}

}  // namespace qzmcdb
