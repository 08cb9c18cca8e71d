// Removal of a whole service from every table that names it.
//
// The tables that refer to services(name) by foreign key go first and the
// services row last, all in one transaction: a failure or a busy database
// leaves the service whole, never its servers and vips gone and the rest
// still there.
#include <optional>

#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/CDB_SQLite_Heartbeat.h"
#include "cdb_svc.h"

namespace qzmcdb {

using namespace svc;

int SQLite_Services::_delete_service(std::string dbName, std::string service)
{
    const std::string origin = trace_of("_delete_service");
    // An empty name would build service_tag = '', which every untagged
    // heartbeat matches.
    if (int rc = refuse_args("_delete_service", {{"service name", service}}))
        return rc;

    // Inside a caller's run the caller's transaction holds; alone, one of
    // our own.
    std::optional<SharedConnection> run;
    if (qzmsql.sharedDb == nullptr) {
        run.emplace(dbName, true);
        if (run->status() != 0) {
            log_error(origin, "Failed to remove service " + service + " : " + run->cause());
            return cdblog.set_err(run->status());
        }
    }
    struct Step {
        const char *column;
        const char *table;
        const char *reason;
        std::string cond;
    };
    Step steps[] = {
        {"service", "mount_points", "Failed to remove mountpoint entries", ""},
        {"service_name", "servers", "Failed to remove server entries", ""},
        {"service_name", "setenv", "Failed to remove environment variable entries", ""},
        {"service_name", "vips", "Failed to remove vip entries", ""},
        {"service_tag", "heartbeats", "Failed to remove tagged heartbeat entries", ""},
        {"name", "services", "Failed to remove service entries", ""},
    };
    for (Step &s : steps)
        s.cond = eq(s.column, service);

    // The pool listing reports a service without pools, or an unknown one;
    // that belongs in the log, not on the terminal.
    int printState = cdblog.get_error_print_status();
    cdblog.trigger_error_print(false);
    std::vector<std::string> pools = get_additional_pools(dbName, service);
    cdblog.trigger_error_print(printState != 0);
    for (const std::string &pool : pools) {
        if (pool.empty())
            continue;
        for (Step &s : steps)
            s.cond += " OR " + eq(s.column, pool);
    }

    int total = 0;
    for (size_t i = 0; i < std::size(steps); i++) {
        std::string sql = std::string("DELETE FROM ") + steps[i].table + " WHERE " + steps[i].cond + ";";
        int changes = 0, sqlRet = 0, rc;
        switch (i) {
        case 0: rc = _perform_sql_cmd_mountpoints(dbName, sql, &changes, &sqlRet); break;
        case 1: rc = _perform_sql_cmd_servers(dbName, sql, &changes, &sqlRet); break;
        case 2: rc = _perform_sql_cmd_setenv(dbName, sql, &changes, &sqlRet); break;
        case 3: rc = _perform_sql_cmd_vips(dbName, sql, &changes, &sqlRet); break;
        case 4: rc = sqlite_hbt.perform_sql_cmd_heartbeat(dbName, sql, &changes, &sqlRet); break;
        default: rc = _perform_sql_cmd_services(dbName, sql, &changes, &sqlRet); break;
        }
        if (rc != 0 || sqlRet != 0) {
            log_error(origin, "Failed to remove service " + service + " : " + steps[i].reason);
            return rc != 0 ? rc : CDB_SQL_EXEC;
        }
        if (changes > 0)
            total += changes;
    }
    if (total == 0) {
        log_error(origin, "No entries removed for service " + service + " : The service may not exist");
        return CDB_NOSERVICE;
    }
    if (run && run->commit() != 0) {
        log_error(origin, "Failed to remove service " + service + " : " + run->cause());
        return cdblog.set_err(run->status());
    }
    return 0;
}

int SQLite_Services::delete_service(std::string dbName, std::string service)
{
    return _delete_service(dbName, service);
}

}  // namespace qzmcdb
