// A service's typed environment entries (setenv) and its mount points.
//
// setenv holds four kinds under one key space per service: SETENV pairs,
// additional pools with their GUIDs, the service pool's GUID and the
// reservation drives. A mount point may be linked by name to one of the
// service's additional pools; nothing in the schema ties the two, so the
// link is checked when the row is written.
#include "qzmdb/CDB_Utils.h"
#include "cdb_svc.h"

namespace qzmcdb {

using namespace svc;

// The words returned here are what the type column of setenv holds, and get_setenvs_of_type
// compares against them, so changing one cuts off the rows already written under the old word. A
// value outside the four cases falls through to the empty string, which _create_service_env_param
// turns into CDB_EMPTY_STRING before it touches the table.
std::string SQLite_Services::_get_setenv_type_str(setenv_type t)
{
    switch (t) {
    case ENV_STANDARD: return "standard";
    case ENV_ADDIT_POOL: return "additional-pool";
    case ENV_ZPOOL_GUID: return "zpool-guid";
    case ENV_RESERVATION: return "reservation";
    }
    return "";
}

// Looks a value up by service and key alone; envType takes no part in the query and just picks the
// wording of the error. An empty result can mean a failed select, an absent row or an empty value,
// and the return value does not tell these apart.
std::string SQLite_Services::_read_service_env_param(std::string dbName, std::string service, std::string key,
                                                     unsigned int envType, bool showErr)
{
    // Starting at 1 means that a select which returns without setting status counts as failed.
    int status = 1;
    qzmSQLVec r = qzmsql.perform_sql_select(dbName, "value", TBL_SETENV,
                                            eq("service_name", service) + " AND " + eq("key", key), "", &status,
                                            nullptr);
    if (status != 0)
        return "";
    std::string value = qzmsql.get_first_value(r, false, "");
    // The message needs a service that is known, so a lookup on an unknown service is not reported
    // here as a missing key.
    if (value.empty() && showErr && _check_service_node_exists(dbName, service, "", true)) {
        // For service web, key tank1 with ENV_ADDIT_POOL gives "GUID for tank1 on service web".
        // Under another type, key ZPOOL_GUID gives "service GUID for service web" and key PORT
        // gives "PORT for service web".
        std::string what = envType == ENV_ADDIT_POOL
                               ? "GUID for " + key + " on service " + service
                               : (key == "ZPOOL_GUID" ? std::string("service GUID") : key) + " for service " + service;
        log_error(trace_of("_read_service_env_param"), "Failed to find " + what);
    }
    return value;
}

// Writes in two statements: an insert that claims the key without a value, then an update that
// fills the value in. Without force, a key already taken ends the work after the first statement
// and keeps its value; with force, the update overwrites what is there.
int SQLite_Services::_create_service_env_param(std::string dbName, setenv_type type, std::string service,
                                               std::string key, std::string value, bool force)
{
    std::string typeStr = _get_setenv_type_str(type);
    if (typeStr.empty())
        return CDB_EMPTY_STRING;
    if (int rc = refuse_args("_create_service_env_param", {{"service name", service}, {"key", key}},
                             {{"value", value}}))
        return rc;
    // force is passed on as the quiet flag. On a forced write an existing key makes OR IGNORE
    // change no row, which the helper counts as an error, and that expected message should not be
    // printed.
    int rc = _handle_service_env_param(dbName,
                                       "INSERT OR IGNORE INTO setenv ( service_name, type, key) VALUES ( " +
                                           text(service) + ", " + text(typeStr) + ", " + text(key) + " );",
                                       service, force);
    // A forced write goes on whatever the insert returned, because the update below can still find
    // the existing row; the update's code is the one the caller gets.
    if (!force && rc != 0)
        return rc;
    std::string sql = "UPDATE setenv SET " + eq("value", value) + " WHERE " + eq("service_name", service) + " AND " +
                      eq("key", key);
    // Limits an unforced update to a row whose value is still unset, such as the one just
    // inserted, so a stored value is not replaced.
    if (!force)
        sql += " AND value IS NULL";
    return _handle_service_env_param(dbName, sql + ";", service, false);
}

int SQLite_Services::_delete_service_env_param(std::string dbName, std::string service, std::string key)
{
    if (int rc = refuse_args("_delete_service_env_param", {{"service name", service}, {"key", key}}))
        return rc;
    // Matches on service and key whatever the entry's type. A key that is not there changes no row
    // and comes back as CDB_SQL_DELETE.
    return _handle_service_env_param(dbName,
                                     "DELETE FROM setenv WHERE " + eq("service_name", service) + " AND " +
                                         eq("key", key) + ";",
                                     service, false);
}

// listValues picks the column to return. For additional pools the keys are the pool names and the
// values their GUIDs, so the flag decides which of the two the caller sees.
std::vector<std::string> SQLite_Services::get_setenvs_of_type(std::string dbName, std::string service,
                                                              setenv_type type, bool listValues)
{
    std::string typeStr = _get_setenv_type_str(type);
    int status = 1;
    qzmSQLVec r = qzmsql.perform_sql_select(dbName, listValues ? "value" : "key", TBL_SETENV,
                                            eq("service_name", service) + " AND " + eq("type", typeStr), "",
                                            &status, nullptr);
    // A failed select gives an empty list with no message from this method; the message below is
    // for a select that worked but found nothing on a known service.
    if (status != 0)
        return {};
    std::vector<std::string> out = qzmsql.get_all_values(r, false, "");
    if (out.empty() && _check_service_node_exists(dbName, service, "", true))
        log_error(trace_of("get_setenvs_of_type"),
                  "No " + typeStr + " environment variables found for service " + service);
    return out;
}

// _create_mountpoint_param checks a pool link against this list, so it has to return the names
// (keys) and not the GUIDs.
std::vector<std::string> SQLite_Services::get_additional_pools(std::string dbName, std::string service)
{
    return get_setenvs_of_type(dbName, service, ENV_ADDIT_POOL, false);
}

// Runs one statement on setenv and reduces the outcome to one code: CDB_SQL_EXEC for an SQL error,
// CDB_SQL_DELETE or CDB_SQL_WRITE when no row changed, and otherwise the code of the follow-up
// step on the service row.
int SQLite_Services::_handle_service_env_param(std::string dbName, std::string sqlCmd, std::string service,
                                               bool quiet)
{
    int changes = 0, sqlRet = 0;
    _perform_sql_cmd_setenv(dbName, sqlCmd, &changes, &sqlRet);
    // rfind with position 0 is a starts-with test. No separate mode is passed in, so a statement
    // with a leading blank or a lower-case keyword would be treated as a write.
    bool removal = sqlCmd.rfind("DELETE", 0) == 0;
    int result;
    std::string reason;
    if (sqlRet != 0) {
        result = CDB_SQL_EXEC;
        reason = errstr(sqlRet);
    } else if (changes > 0) {
        // A write makes sure the service has its own row, and a removal hands over to
        // _handle_service_param_remove. No reason is set on this path, so a failure of either step
        // is returned but not logged here.
        result = removal ? _handle_service_param_remove(dbName, service) : _add_service_row(dbName, service);
    } else {
        result = removal ? CDB_SQL_DELETE : CDB_SQL_WRITE;
        reason = removal ? "The variable may not exist" : "The variable may already exist";
    }
    if (!reason.empty()) {
        // The earlier print state is saved and put back afterwards, so a caller that had already
        // switched printing off keeps it off.
        int printState = cdblog.get_error_print_status();
        if (quiet)
            cdblog.trigger_error_print(false);
        log_error(trace_of("_handle_service_env_param"),
                  std::string("Failed to ") + (removal ? "remove" : "write") +
                      " service environment variable for service " + service + " [" + reason + "]");
        if (quiet)
            cdblog.trigger_error_print(printState != 0);
    }
    return result;
}

// --- mount points --------------------------------------------------------

std::vector<std::string> SQLite_Services::_get_mountpoint_param_list(std::string dbName, std::string service,
                                                                     std::string pool, bool showErr)
{
    // Each argument that is filled in narrows the search. Service web with pool tank1 gives two
    // conditions joined by AND; with both empty there is no condition and the list covers the
    // whole table.
    std::vector<std::string> conds;
    if (!service.empty())
        conds.push_back(eq("service", service));
    if (!pool.empty())
        conds.push_back(eq("pool", pool));
    int status = 1;
    qzmSQLVec r = qzmsql.perform_sql_select(dbName, "mount_point", TBL_MOUNTPOINTS, stringify_vector(conds, " AND "),
                                            "", &status, nullptr);
    std::vector<std::string> out = status == 0 ? qzmsql.get_all_values(r, false, "") : std::vector<std::string>{};
    // The message needs a named service, so a search by pool alone that finds nothing stays
    // silent.
    if (out.empty() && showErr && !service.empty() && _check_service_node_exists(dbName, service, "", true))
        log_error(trace_of("_get_mountpoint_param_list"), "No mountpoint entries found for " + service);
    return out;
}

// key is the name of the column to read and goes into the select as it is. If the mount point has
// several rows, for instance one for each linked pool, the first value is returned.
std::string SQLite_Services::_read_mountpoint_param(std::string dbName, std::string service, std::string mount,
                                                    std::string key, bool showErr)
{
    const std::string origin = trace_of("_read_mountpoint_param");
    int status = 1, cdbRes = 0;
    qzmSQLVec r = qzmsql.perform_sql_select(dbName, key, TBL_MOUNTPOINTS,
                                            eq("service", service) + " AND " + eq("mount_point", mount), "", &status,
                                            &cdbRes);
    if (status != 0) {
        // An unknown column is logged even when showErr is false; for other failed selects this
        // method returns the empty string without a message.
        if (cdbRes == CDB_SQL_COLUMN)
            log_error(origin, "Failed to find " + key + " for mount point in the database");
        return "";
    }
    std::string value = qzmsql.get_first_value(r, false, "");
    if (value.empty() && showErr && _check_service_node_exists(dbName, service, "", true))
        log_error(origin, "Failed to find " + key + " for mount point " + mount + " in service " + service);
    return value;
}

// The outcome of one statement on mount_points (see the header).
static int mount_outcome(SQLite_Services &s, const std::string &dbName, const std::string &service, bool delMode,
                         int sqlRet, int changes)
{
    int result = 0;
    std::string reason;
    // A constraint failure has two readings, which is why the service is looked up here: if it
    // exists the row is taken for a duplicate, if not the statement lacked its service and the
    // answer is CDB_NOSERVICE.
    if (sqlRet == SQLITE_CONSTRAINT) {
        if (s._check_service_node_exists(dbName, service, "", true)) {
            result = delMode ? CDB_SQL_DELETE : CDB_SQL_WRITE;
            reason = "The entry already exists";
        } else {
            result = CDB_NOSERVICE;
            reason = "Failed to locate the service in the database";
        }
    } else if (sqlRet != 0) {
        result = CDB_SQL_EXEC;
        reason = errstr(sqlRet);
    } else if (changes <= 0) {
        // No SQL error but no row changed raises the same question. For an unknown service the
        // reason stays empty, so CDB_NOSERVICE is returned from here without a log line.
        if (s._check_service_node_exists(dbName, service, "", true)) {
            result = delMode ? CDB_SQL_DELETE : CDB_SQL_WRITE;
            reason = delMode ? "The value may not exist" : "The value may already exist";
        } else {
            result = CDB_NOSERVICE;
        }
    }
    // The follow-up runs after a delete that really removed something, and its code replaces the
    // 0.
    if (delMode && result == 0)
        result = s._handle_service_param_remove(dbName, service);
    // The trace name is fixed, so failures also appear under _handle_sql_cmd_mountpoints when
    // _create_mountpoint_param calls this function directly.
    if (!reason.empty())
        log_error(trace_of("_handle_sql_cmd_mountpoints"),
                  std::string("Failed to ") + (delMode ? "remove" : "write") + " mount point value for service " +
                      service + " [" + reason + "]");
    return result;
}

// delMode has to agree with the statement: unlike _handle_service_env_param, nothing here looks at
// the SQL text to find out whether it deletes.
int SQLite_Services::_handle_sql_cmd_mountpoints(std::string dbName, std::string sqlCmd, std::string service,
                                                 bool delMode)
{
    int changes = 0, sqlRet = 0;
    _perform_sql_cmd_mountpoints(dbName, sqlCmd, &changes, &sqlRet);
    return mount_outcome(*this, dbName, service, delMode, sqlRet, changes);
}

// Makes sure the service row exists, then writes the mount point by one of two routes. An empty
// pool stores an unlinked row with a NULL pool; a named pool is first checked against the
// service's additional pools.
int SQLite_Services::_create_mountpoint_param(std::string dbName, std::string service, std::string mount,
                                              std::string pool, bool force)
{
    const std::string origin = trace_of("_create_mountpoint_param");
    if (int rc = refuse_args("_create_mountpoint_param", {{"service name", service}, {"mount point", mount}},
                             {{"pool", pool}}))
        return rc;
    // The service row has to come first, so that the mount point's insert finds its service and a
    // later constraint failure can be read as a duplicate.
    if (!_check_service_node_exists(dbName, service, "", false)) {
        int rc = _add_service_row(dbName, service);
        if (rc != 0) {
            log_error(origin, "Failed to add service entry to database");
            return rc;
        }
    }
    if (pool.empty()) {
        // NULL pools never collide under the table's uniqueness rule, so
        // the statement itself keeps an unlinked mount point single.
        int changes = 0, sqlRet = 0;
        // The SELECT of literals yields one row or none. If web already has an unlinked /data,
        // nothing is inserted and changes stays 0 without an SQL error. A /data row linked to
        // tank1 does not block the insert, since the test asks for pool IS NULL.
        _perform_sql_cmd_mountpoints(dbName,
                                     "INSERT INTO mount_points ( service, mount_point ) SELECT " + text(service) +
                                         ", " + text(mount) + " WHERE NOT EXISTS (SELECT 1 FROM mount_points WHERE " +
                                         eq("service", service) + " AND " + eq("mount_point", mount) +
                                         " AND pool IS NULL);",
                                     &changes, &sqlRet);
        if (sqlRet == 0 && changes == 0) {
            if (force)
                return 0;  // the row asked for is there, as a replacement would leave it
            log_error(trace_of("_handle_sql_cmd_mountpoints"),
                      "Failed to write mount point value for service " + service + " [The entry already exists]");
            return CDB_SQL_WRITE;
        }
        // The case of no error and no change has returned above, so what arrives here is an SQL
        // error or a row that was written.
        return mount_outcome(*this, dbName, service, false, sqlRet, changes);
    }
    // The pool must already be registered as an ENV_ADDIT_POOL entry of the same service; a pool
    // of another service does not count.
    if (!vec_has_val(pool, get_additional_pools(dbName, service))) {
        log_error(origin, "Cannot link to non-existant pool '" + pool + "'");
        return CDB_VALNOTFOUND;
    }
    // REPLACE removes the clashing row and inserts the new one. ROLLBACK makes a clash fail with
    // SQLITE_CONSTRAINT, which mount_outcome reports as an existing entry, and it also undoes a
    // transaction that is open at that moment.
    return _handle_sql_cmd_mountpoints(dbName,
                                       std::string("INSERT OR ") + (force ? "REPLACE" : "ROLLBACK") +
                                           " INTO mount_points ( service, mount_point, pool ) VALUES ( " +
                                           text(service) + ", " + text(mount) + ", " + text(pool) + " );",
                                       service, false);
}

// Only the service is required, and each empty argument widens the delete. Mount /data without a
// pool removes the linked and unlinked /data rows alike; with mount and pool both empty, all mount
// points of the service go.
int SQLite_Services::_delete_mountpoint_param(std::string dbName, std::string service, std::string mount,
                                              std::string pool)
{
    if (int rc = refuse_args("_delete_mountpoint_param", {{"service name", service}}))
        return rc;
    std::string cond = eq("service", service);
    if (!mount.empty())
        cond += " AND " + eq("mount_point", mount);
    if (!pool.empty())
        cond += " AND " + eq("pool", pool);
    return _handle_sql_cmd_mountpoints(dbName, "DELETE FROM mount_points WHERE " + cond + ";", service, true);
}

}  // namespace qzmcdb
