// The service store's ground layer: one statement runner per table, the
// existence test, the services row's life, and one column of a services
// or servers row.
//
// A services row is the parent of every vips, servers and mount_points row
// (foreign keys are on), so writers add it first; it goes again when the
// last row that names the service goes, taking its parameters with it.
#include <set>

#include "qzmdb/CDB_Utils.h"
#include "cdb_svc.h"

namespace qzmcdb {

using namespace svc;

// Runs the SQL of the service tables and keeps the single values of a services or servers row. The
// _perform_sql_cmd_ methods hand their statements to run_on with their table's id. A parameter
// write adds the services row, builds an UPDATE and leaves its outcome to
// _handle_sql_cmd_services, which turns the SQLite status and the change count into a result code.
// A removal takes the same path and then lets _handle_service_param_remove drop the services row
// if no counted table names the service. The description and option methods are thin callers of
// these.
SQLite_Services sqlite_svc;

// Splits the outcome in two: the return value is the code for callers, *sqlRet the SQLite status
// they format with errstr. Both pointers may be null, as in _add_service_row.
static int run_on(sql_table_syntax table, const std::string &dbName, const std::string &sqlCmd,
                  int *changes, int *sqlRet)
{
    int rc = qzmsql.perform_sql_cmd(dbName, table, sqlCmd, changes, 0);
    return qzmsql.qzmcdb_return_status_handler(rc, sqlRet);
}

// The SQL text names its table itself, so a statement has to go to the runner of that same table;
// this holds for the four runners below too.
int SQLite_Services::_perform_sql_cmd_services(std::string dbName, std::string sqlCmd, int *changes, int *sqlRet)
{
    return run_on(TBL_SERVICES, dbName, sqlCmd, changes, sqlRet);
}

int SQLite_Services::_perform_sql_cmd_servers(std::string dbName, std::string sqlCmd, int *changes, int *sqlRet)
{
    return run_on(TBL_SERVERS, dbName, sqlCmd, changes, sqlRet);
}

int SQLite_Services::_perform_sql_cmd_vips(std::string dbName, std::string sqlCmd, int *changes, int *sqlRet)
{
    return run_on(TBL_VIPS, dbName, sqlCmd, changes, sqlRet);
}

int SQLite_Services::_perform_sql_cmd_setenv(std::string dbName, std::string sqlCmd, int *changes, int *sqlRet)
{
    return run_on(TBL_SETENV, dbName, sqlCmd, changes, sqlRet);
}

int SQLite_Services::_perform_sql_cmd_mountpoints(std::string dbName, std::string sqlCmd, int *changes,
                                                  int *sqlRet)
{
    return run_on(TBL_MOUNTPOINTS, dbName, sqlCmd, changes, sqlRet);
}

// An empty node asks for the service alone. An unknown service and an unknown node both end in
// false with CDB_NOSERVICE; just the logged message tells them apart.
bool SQLite_Services::_check_service_node_exists(std::string dbName, std::string service, std::string node,
                                                 bool showErr)
{
    bool serviceFound = false;
    if (service.empty()) {
        // A row without a name reads as "" in the list.
        for (const std::string &name : get_service_list(dbName)) {
            if (name != service)
                continue;
            serviceFound = true;
            if (node.empty())
                return true;
            // The name matched but the node is not among its servers: serviceFound stays true, so
            // the message below blames the node and not the service.
            if (vec_has_val(node, get_servers_for_service(dbName, service)))
                return true;
            break;
        }
    } else {
        // Asked of the table's index, not by reading every service and node
        // (the writer asks for each instance): names compare exactly, as in
        // the lists; a read that fails finds nothing.
        auto holds = [&](sql_table_syntax table, const std::string &where) {
            int status = 1;
            qzmSQLVec r = qzmsql.perform_sql_select(dbName, "1", table, where, "LIMIT 1", &status, nullptr);
            return status == 0 && !r.empty();
        };
        serviceFound = holds(TBL_SERVICES, eq("name", service));
        // The COLLATE stands behind the right-hand value and, being explicit, overrides the
        // column's own collation. A row for "alpha" is therefore not found when asked for "Alpha".
        // The servers table is asked only once the service is known.
        if (serviceFound &&
            (node.empty() ||
             holds(TBL_SERVERS, eq("service_name", service) + " AND " + eq("server_name", node) + " COLLATE BINARY")))
            return true;
    }
    if (showErr)
        log_error(trace_of("_check_service_node_exists"),
                  serviceFound ? node + " not known by service " + service : "Unknown service " + service);
    // Set even when showErr is false, so that a silent caller can still read the reason.
    cdblog.set_err(CDB_NOSERVICE);
    return false;
}

// OR IGNORE makes the call repeatable: an existing row keeps its parameters and the call still
// succeeds. Adding nothing is normal here, so the change count is not asked for.
int SQLite_Services::_add_service_row(std::string dbName, std::string service)
{
    return _perform_sql_cmd_services(dbName, "INSERT OR IGNORE INTO services ( name ) VALUES ( " + text(service) + " );",
                                     nullptr, nullptr);
}

// Counts the rows that name the service in vips, servers, setenv and mount_points, and deletes the
// services row when there are none. Heartbeats tagged with the service are not counted and do not
// keep it.
int SQLite_Services::_handle_service_param_remove(std::string dbName, std::string service)
{
    const std::string origin = trace_of("_handle_service_param_remove");
    // A SELECT that names a missing table fails as a whole, so only the tables this database has
    // go into the union.
    std::vector<std::string> tables = qzmsql.list_tables(dbName, false);
    std::vector<std::string> parts;
    if (vec_has_val("vips", tables))
        parts.push_back("SELECT service_name AS service FROM vips");
    if (vec_has_val("servers", tables))
        parts.push_back("SELECT service_name AS service FROM servers");
    if (vec_has_val("setenv", tables))
        parts.push_back("SELECT service_name AS service FROM setenv");
    if (vec_has_val("mount_points", tables))
        parts.push_back("SELECT service AS service FROM mount_points");
    // With none of the four tables present nothing can name the service, and the code goes
    // straight to the DELETE.
    if (!parts.empty()) {
        // Starts as an error, so a query that never sets it is not taken for a count.
        int status = SQLITE_CANTOPEN;
        // UNION ALL keeps equal rows, so the count is one of rows: two vips and one server give 3.
        qzmSQLVec r = qzmsql.exec_sql_query(dbName,
                                            "SELECT count(*), tem.service FROM ( " + stringify_vector(parts, " UNION ALL ") +
                                                ") AS tem WHERE " + eq("tem.service", service) + ";",
                                            &status, nullptr);
        if (status != 0) {
            log_error(origin, "Failed to obtain service instances - [" + errstr(status) + "]");
            return status;
        }
        std::vector<std::string> values = qzmsql.get_all_values(r, false, "");
        // count(*) without GROUP BY returns one row even when nothing matches, with 0 and a NULL
        // name, so two values are expected in both cases.
        if (values.size() != 2) {
            log_error(origin, "Invalid number of values (" + std::to_string(values.size()) + ") returned - expected 2");
            return CDB_VALIDFAIL;
        }
        int conv = 0;
        int count = strtoint(values[0], &conv);
        // A count that cannot be read ends the call. Taken as 0 it would delete the services row
        // of a service still in use.
        if (conv != 0) {
            log_error(origin, "Failed to convert service count value " + values[0] + " to an integer");
            return conv;
        }
        // Keeping the row is a success too; the caller's own removal has already been done.
        if (count >= 1) {
            log_trace(origin + " : Found " + std::to_string(count) + " entries for " + values[1] +
                      " - Don't remove service");
            return 0;
        }
        log_trace(origin + ": Removing service " + service);
    }
    int sqlRet = 0;
    // No change count is asked for, so a services row that is already gone is not an error.
    int rc = _perform_sql_cmd_services(dbName, "DELETE FROM services WHERE " + eq("name", service) + ";", nullptr,
                                       &sqlRet);
    if (rc != 0)
        log_error(origin, "Failed to remove service - [" + errstr(sqlRet) + "]");
    return rc;
}

// Judges an UPDATE by status first, then by changed rows, then by whether the service exists. The
// order matters: zero changes says something about the value only once the statement is known to
// have run.
int SQLite_Services::_handle_sql_cmd_services(std::string dbName, std::string sqlCmd, std::string service,
                                              std::string key, bool delMode)
{
    int changes = 0, sqlRet = 0;
    int result = _perform_sql_cmd_services(dbName, sqlCmd, &changes, &sqlRet);
    std::string reason;
    if (sqlRet != 0) {
        reason = errstr(sqlRet);
        result = CDB_SQL_EXEC;
    } else if (changes > 0) {
        // A statement that ran but matched no row. For a known service the value itself was in the
        // way: already set for a plain write, already NULL for a plain removal.
        result = 0;
    } else if (_check_service_node_exists(dbName, service, "", true)) {
        reason = delMode ? "The value may not exist" : "The value may already exist";
        result = delMode ? CDB_SQL_DELETE : CDB_SQL_WRITE;
    } else {
        // The check above has logged the unknown service, so reason stays empty and the message at
        // the end is left out.
        result = CDB_NOSERVICE;
    }
    // Clearing a value can take the whole row: if no vips, servers, setenv or mount_points row
    // names the service, removing its description also deletes its other parameters.
    if (delMode && result == 0)
        result = _handle_service_param_remove(dbName, service);
    if (!reason.empty())
        log_error(trace_of("_handle_sql_cmd_services"),
                  std::string("Failed to ") + (delMode ? "remove " : "write ") + replace_substr(key, "_", " ") +
                      " value for service " + service + " [" + reason + "]");
    return result;
}

std::string SQLite_Services::_read_service_param(std::string dbName, std::string service, std::string key,
                                                 bool showErr)
{
    int status = 1, cdbRes = 0;
    qzmSQLVec r = qzmsql.perform_sql_select(dbName, key, TBL_SERVICES, eq("name", service), "", &status, &cdbRes);
    // Only an unknown column is logged. Other failures give "" without a message, even with
    // showErr set.
    if (status != 0) {
        if (cdbRes == CDB_SQL_COLUMN)
            log_error(trace_of("_read_service_param"), "Failed to find " + key + " in the database");
        return "";
    }
    std::string value = qzmsql.get_first_value(r, false, "");
    // One message at most: the check logs an unknown service itself and returns false, which
    // leaves this message to a known service whose value is empty.
    if (value.empty() && showErr && _check_service_node_exists(dbName, service, "", true))
        log_error(trace_of("_read_service_param"), "Failed to find " + key + " for service " + service);
    return value;
}

// The INTEGER columns of services; every other column holds text.
static bool integer_column(const std::string &key)
{
    // Decides how _write_service_param builds its assignment: a key listed here goes through
    // sql_literal, the others through eq as text, so a description of "10" stays text.
    static const std::set<std::string> ints = {"initimeout", "runtimeout", "priority"};
    return ints.count(key) != 0;
}

// With force the value is overwritten. Without it only a NULL column is filled; a column holding
// '' is not NULL and counts as set.
int SQLite_Services::_write_service_param(std::string dbName, std::string service, std::string key,
                                          std::string value, bool force)
{
    if (int rc = refuse_args("_write_service_param", {{"service name", service}, {"key", key}}, {{"value", value}}))
        return rc;
    // Creates the parent first, so the UPDATE finds a row for a new service as well. Without this
    // a first write would change nothing and end as an unknown service.
    int rc = _add_service_row(dbName, service);
    if (rc != 0)
        return rc;
    std::string set = integer_column(key) ? qzmsql.sql_literal(key, value) : eq(key, value);
    std::string sql = "UPDATE services SET " + set + " WHERE " + eq("name", service);
    // key enters the SQL as a column name and not as a quoted value, so it has to be the name of a
    // services column.
    if (!force)
        sql += " AND " + key + " IS NULL";
    return _handle_sql_cmd_services(dbName, sql + ";", service, key, false);
}

int SQLite_Services::_remove_service_param(std::string dbName, std::string service, std::string key, bool force)
{
    // The name identifies the row and is what the child tables refer to, so it cannot be cleared
    // like a parameter.
    if (key == "name")
        return CDB_SQL_DELETE;
    if (int rc = refuse_args("_remove_service_param", {{"service name", service}, {"key", key}}))
        return rc;
    // BARE is passed so that NULL goes in as the SQL keyword and not as the text 'NULL'.
    std::string sql = "UPDATE services SET " + qzmsql.sql_literal(key, "NULL", SQLiteValue::BARE) + " WHERE " +
                      eq("name", service);
    // Without force a column that is already NULL is not matched, and the call ends in
    // CDB_SQL_DELETE. With force the row is matched anyway and the call succeeds.
    if (!force)
        sql += " AND " + key + " IS NOT NULL";
    return _handle_sql_cmd_services(dbName, sql + ";", service, key, true);
}

// The servers counterpart of _read_service_param, with the same rule for failures: "" is returned,
// and just an unknown column is logged.
std::string SQLite_Services::_read_server_param(std::string dbName, std::string service, std::string server,
                                                std::string key, bool showErr)
{
    int status = 1, cdbRes = 0;
    qzmSQLVec r = qzmsql.perform_sql_select(dbName, key, TBL_SERVERS,
                                            eq("service_name", service) + " AND " + eq_nocase("server_name", server),
                                            "", &status, &cdbRes);
    if (status != 0) {
        if (cdbRes == CDB_SQL_COLUMN)
            log_error(trace_of("_read_server_param"), "Failed to find " + key + " in the database");
        return "";
    }
    std::string value = qzmsql.get_first_value(r, false, "");
    // The node is left empty, so this tests the service alone. An unknown server of a known
    // service is reported as a missing key.
    if (value.empty() && showErr && _check_service_node_exists(dbName, service, "", true))
        log_error(trace_of("_read_server_param"), "Failed to find " + key + " for service " + service);
    return value;
}

std::string SQLite_Services::read_service_description(std::string dbName, std::string service)
{
    return _read_service_param(dbName, service, "description", true);
}

// Refuses to replace: a second description for the same service ends in CDB_SQL_WRITE, and the
// stored one stays.
int SQLite_Services::write_service_description(std::string dbName, std::string service, std::string desc)
{
    return _write_service_param(dbName, service, "description", desc, false);
}

// The forced form: it replaces a stored description and also works when there is none yet, since
// the services row is added on the way.
int SQLite_Services::update_service_description(std::string dbName, std::string service, std::string desc)
{
    return _write_service_param(dbName, service, "description", desc, true);
}

// Not forced, so removing a description that was never set is reported and does not pass as done.
int SQLite_Services::remove_service_description(std::string dbName, std::string service)
{
    return _remove_service_param(dbName, service, "description", false);
}

std::string SQLite_Services::read_service_option(std::string dbName, std::string service)
{
    return _read_service_param(dbName, service, "option", true);
}

// Fills an unset option only; update_service_option is the one that overwrites.
int SQLite_Services::write_service_option(std::string dbName, std::string service, std::string optStr)
{
    return _write_service_param(dbName, service, "option", optStr, false);
}

int SQLite_Services::update_service_option(std::string dbName, std::string service, std::string optStr)
{
    return _write_service_param(dbName, service, "option", optStr, true);
}

// Like the description's removal, this can delete the services row when no counted table names the
// service.
int SQLite_Services::remove_service_option(std::string dbName, std::string service)
{
    return _remove_service_param(dbName, service, "option", false);
}

}  // namespace qzmcdb
