// Node rename and database resets.
//
// A node name lives in four columns (heartbeats.source_node and
// destination_node, servers.server_name, vips.server_name). A rename or a
// deletion runs all its statements in one write transaction and either
// completes in all of them or is rolled back. It never copies a file back
// over the database: other commands may have committed in the meantime, and
// a failed change must undo its own statements only.
#include <functional>
#include <set>
#include <string>

#include "qzmdb/CDB_Debug.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/CDB_SQLite_Heartbeat.h"
#include "qzmdb/CDB_SQLite_Services.h"
#include "qzmdb/CDB_Utils.h"
#include "qzmdb/QZMDB_InputRules.h"
#include "cdb_log.h"

namespace qzmcdb {

static const char *const RENAME = "SQLiteDB::rename_cluster_node()";

// "<column> = <value>" with the value bound as text: node names and paths
// are text whatever they look like ("007" and "7" are two nodes), and a
// name written as a number would lose its leading zeros.
static std::string text_eq(SQLiteDB &q, const std::string &column, const std::string &value)
{
    return column + " = " + q.sql_escape_quotes(value);
}

// A node name matched as the tables keep it unique: in any case. Not every
// column says so itself (vips.server_name does not), and a rename that
// matched some of them only would leave the node half renamed.
static std::string node_eq(SQLiteDB &q, const std::string &column, const std::string &value)
{
    return text_eq(q, column, value) + " COLLATE NOCASE";
}

// Runs `steps` (0 or a failure, with the cause left as the last result) in
// one write transaction on `dbName`, under the database's snapshot lock so
// that an import never swaps the file underneath. A failure rolls back what
// the steps changed and nothing else. The result is 0, or 1 with the last
// result saying why (24 when another process holds the database, 23 for a
// damaged file, the failing step's code otherwise).
static int in_one_transaction(const std::string &origin, const std::string &dbName,
                              const std::function<int()> &steps)
{
    SnapshotLock lock(dbName);
    if (!lock.held())
        return cdblog.set_err(CDB_FILE_OPEN), 1;
    int rc = 0, err = CDB_OK;
    {
        SharedConnection run(dbName, true);
        if (run.status() != 0) {
            log_error(origin, "Cannot change the database " + dbName + " - " + run.cause());
            return cdblog.set_err(run.status()), 1;
        }
        rc = steps();
        if (rc == 0 && run.commit() != 0) {
            log_error(origin, "Cannot commit the change to " + dbName + " - " + run.cause());
            cdblog.set_err(run.status());
            rc = 1;
        }
        err = cdblog.get_err();
        if (rc != 0 && err == CDB_OK)
            err = CDB_SQL_EXEC;
    }  // a change not committed is rolled back here
    cdblog.set_err(err);
    return rc == 0 ? 0 : 1;
}


int SQLiteDB::_rename_table_node(std::string dbName, sql_table_syntax table, std::string colName,
                                 std::string oldNode, std::string newNode)
{
    std::string name = get_table_name(table, false);
    int rc = perform_sql_cmd(dbName, table,
                             "UPDATE OR ROLLBACK " + name + " SET " + text_eq(*this, colName, newNode) +
                                 " WHERE " + node_eq(*this, colName, oldNode) + ";",
                             nullptr, 0);
    if (rc != 0) {
        log_error("SQLiteDB::_rename_table_node()",
                  "Failed to rename " + oldNode + " as " + newNode + " in table " + name);
        cdblog.set_err(CDB_SQL_UPDATE);
        return rc;
    }
    log_trace("SQLiteDB::_rename_table_node() : Successfully renamed " + oldNode + " as " + newNode +
              " in table " + name);
    return 0;
}

int SQLiteDB::_delete_table_node(std::string dbName, sql_table_syntax table, std::string colName,
                                 std::string node)
{
    std::string name = get_table_name(table, false);
    int rc = perform_sql_cmd(dbName, table,
                             "DELETE FROM " + name + " WHERE " + node_eq(*this, colName, node) + ";",
                             nullptr, 0);
    if (rc != 0) {
        log_error("SQLiteDB::_delete_table_node()", "Failed to remove " + node + " from table " + name);
        cdblog.set_err(CDB_SQL_UPDATE);
        return rc;
    }
    log_trace("SQLiteDB::_delete_table_node() : Successfully removed " + node + " from table " + name);
    return 0;
}

int SQLiteDB::_rename_private_heartbeats(std::string dbName, std::string node,
                                         std::vector<std::vector<std::string>> privHbts)
{
    const std::string origin = "SQLiteDB::_rename_private_heartbeats()";
    int status = 0;
    qzmSQLVec r = exec_sql_query(dbName,
                                 "SELECT via_path FROM heartbeats WHERE (type = 'NET' OR type = 'NET_4' "
                                 "OR type = 'NET_6') AND " + text_eq(*this, "destination_node", node) +
                                     " AND " + sql_literal("via_path", "", SQLiteValue::INVERSE),
                                 &status, nullptr);
    if (status != 0) {
        log_error(origin, "Failed to obtain the private heartbeats");
        return status;
    }
    std::vector<std::string> found = get_all_values(r, false, "");
    if (found.size() != privHbts.size()) {
        log_error(origin, "Found " + std::to_string(found.size()) + " private heartbeats but got " +
                              std::to_string(privHbts.size()) + " entries in heartbeat handler object");
        cdblog.set_err(CDB_INVALIDTOKENS);
        return 1;
    }
    std::vector<std::pair<std::string, std::string>> changes;
    std::set<std::string> reserved;
    for (const auto &e : privHbts) {
        if (e.size() != 2) {
            log_error(origin, "Invalid private heartbeat object provided - expected object entry contains " +
                                  std::to_string(e.size()) + " entries but 2 were expected");
            cdblog.set_err(CDB_INVALIDTOKENS);
            return 1;
        }
        if (!vec_has_val(e[0], found)) {
            log_error(origin, e[0] + " does not match a private heartbeat in the database ");
            cdblog.set_err(CDB_VALNOTFOUND);
            return 1;
        }
        if (reserved.count(e[1])) {
            log_error(origin, "New private heartbeat value " + e[1] + " has already been reserved for " + node);
            cdblog.set_err(CDB_VALCONFLICT);
            return 1;
        }
        // The new address is written on the NET lines as it stands.
        if (int rc = check_net_via(e[1], e[1].find(':') != std::string::npos, origin.c_str())) {
            cdblog.set_err(rc);
            return 1;
        }
        reserved.insert(e[1]);
        if (e[0] == e[1]) {
            log_trace(origin + ": Skipping update for unchanged private heartbeat entry " + e[0]);
            continue;
        }
        changes.emplace_back(e[0], e[1]);
    }
    // Two stages, so that exchanged or chained addresses never merge: every
    // changed address first moves to a name of its own that no address can
    // have (it holds control characters), then to its new value.
    auto stage = [](size_t i) { return std::string("\x01qzmcdb-rename\x01") + std::to_string(i); };
    for (size_t pass = 0; pass < 2; pass++) {
        for (size_t i = 0; i < changes.size(); i++) {
            const std::string &from = pass == 0 ? changes[i].first : stage(i);
            const std::string &to = pass == 0 ? stage(i) : changes[i].second;
            int rc = perform_sql_cmd(dbName, TBL_HEARTBEATS,
                                     "UPDATE OR ROLLBACK heartbeats SET " + text_eq(*this, "via_path", to) +
                                         " WHERE " + text_eq(*this, "via_path", from) + ";",
                                     nullptr, 0);
            if (rc != 0) {
                log_error(origin, "Failed to update private heartbeat entry " + changes[i].first + " to " +
                                      changes[i].second);
                cdblog.set_err(CDB_SQL_UPDATE);
                return rc;
            }
        }
    }
    return 0;
}

// The node rows that `node` would be found in: heartbeats in both
// directions, servers and vips, as far as those tables exist. "" when none
// does; the count of rows naming `node` otherwise (through *count).
static int count_node_rows(SQLiteDB &q, const std::string &dbName, const std::string &node,
                           const std::string &origin, bool *hbt, bool *svr, bool *vip, std::string *count)
{
    std::vector<std::string> tables = q.list_tables(dbName, false);
    if (cdblog.get_err() != CDB_OK) {
        log_error(origin, "Failed to list the tables of " + dbName);
        return 1;
    }
    *hbt = vec_has_val("heartbeats", tables);
    *svr = vec_has_val("servers", tables);
    *vip = vec_has_val("vips", tables);
    std::vector<std::string> subs;
    if (*hbt) {
        subs.push_back("SELECT source_node AS node FROM heartbeats");
        subs.push_back("SELECT destination_node AS node FROM heartbeats");
    }
    if (*svr)
        subs.push_back("SELECT server_name AS node FROM servers");
    if (*vip)
        subs.push_back("SELECT server_name AS node FROM vips");
    count->clear();
    if (subs.empty())
        return 0;
    int status = 0;
    qzmSQLVec r = q.exec_sql_query(dbName,
                                   "SELECT count(*), tem.node FROM ( " + stringify_vector(subs, " UNION ALL ") +
                                       ") AS tem WHERE " + text_eq(q, "tem.node", node) + ";",
                                   &status, nullptr);
    if (status != 0) {
        log_error(origin, "Failed to obtain count of heartbeat nodes");
        if (cdblog.get_err() == CDB_OK)
            cdblog.set_err(CDB_SQL_EXEC);
        return 1;
    }
    *count = q.get_first_value(r, false, "");
    if (count->empty())
        *count = "0";
    return 0;
}

int SQLiteDB::rename_cluster_node(std::string dbName, std::string oldNode, std::string newNode,
                                  std::vector<std::vector<std::string>> privHbts)
{
    if (oldNode == newNode) {
        log_error(RENAME, "The new node name " + newNode + " matches the old node name " + oldNode);
        cdblog.set_err(CDB_VALEXISTS);
        return 1;
    }
    if (!file_exists(dbName)) {
        log_error(RENAME, "Node name " + oldNode + " does not exist in the database");
        cdblog.set_err(CDB_VALNOTFOUND);
        return 1;
    }
    // The new name keeps the rules an added node keeps, on every road to
    // this store (the Python module reaches it directly): one the file can
    // hold, no service's name, and no service monitor of the renamed node
    // shared with another.
    int rule = check_node_name(newNode, RENAME);
    if (rule == 0)
        rule = check_node_not_service(dbName, newNode, RENAME);
    if (rule == 0)
        rule = check_renamed_instances(dbName, oldNode, newNode, RENAME);
    if (rule != 0) {
        cdblog.set_err(rule);
        return 1;
    }
    return in_one_transaction(RENAME, dbName, [&]() {
        bool hbt = false, svr = false, vip = false;
        std::string count;
        if (count_node_rows(*this, dbName, newNode, RENAME, &hbt, &svr, &vip, &count) != 0)
            return 1;
        if (count.empty()) {
            log_error(RENAME, "Node name " + oldNode + " does not exist in the database");
            cdblog.set_err(CDB_VALNOTFOUND);
            return 1;
        }
        if (count != "0") {
            log_error(RENAME, "Cannot rename node - a node entry for " + newNode + " already exists in the database");
            cdblog.set_err(CDB_VALEXISTS);
            return 1;
        }
        std::string oldCount;
        if (count_node_rows(*this, dbName, oldNode, RENAME, &hbt, &svr, &vip, &oldCount) != 0)
            return 1;
        if (oldCount.empty() || oldCount == "0") {
            log_error(RENAME, "Node name " + oldNode + " does not exist in the database");
            cdblog.set_err(CDB_VALNOTFOUND);
            return 1;
        }
        log_trace("SQLiteDB::rename_cluster_node() : Node name " + newNode + " is not currently used in the database");
        int rc = 0;
        if (hbt) {
            rc = _rename_private_heartbeats(dbName, oldNode, privHbts);
            if (rc == 0)
                rc = _rename_table_node(dbName, TBL_HEARTBEATS, "source_node", oldNode, newNode);
            if (rc == 0)
                rc = _rename_table_node(dbName, TBL_HEARTBEATS, "destination_node", oldNode, newNode);
        }
        if (rc == 0 && svr)
            rc = _rename_table_node(dbName, TBL_SERVERS, "server_name", oldNode, newNode);
        if (rc == 0 && vip)
            rc = _rename_table_node(dbName, TBL_VIPS, "server_name", oldNode, newNode);
        return rc;
    });
}

int SQLiteDB::delete_cluster_node(std::string dbName, std::string node)
{
    const std::string origin = "SQLiteDB::delete_cluster_node()";
    // A database that is not there holds no node, and opening it for the
    // change would create it.
    if (!file_exists(dbName)) {
        log_error(origin, "Node name " + node + " does not exist in the database");
        cdblog.set_err(CDB_VALNOTFOUND);
        return 1;
    }
    return in_one_transaction(origin, dbName, [&]() {
        bool hbt = false, svr = false, vip = false;
        std::string count;
        if (count_node_rows(*this, dbName, node, origin, &hbt, &svr, &vip, &count) != 0)
            return 1;
        if (count.empty()) {
            log_error(origin, "Node name " + node + " does not exist in the database");
            cdblog.set_err(CDB_VALNOTFOUND);
            return 1;
        }
        if (count == "0") {
            log_error(origin, "Cannot remove node - could not find " + node + " in the database");
            cdblog.set_err(CDB_VALNOTFOUND);
            return 1;
        }
        int rc = 0;
        if (hbt) {
            rc = _delete_table_node(dbName, TBL_HEARTBEATS, "source_node", node);
            if (rc == 0)
                rc = _delete_table_node(dbName, TBL_HEARTBEATS, "destination_node", node);
        }
        if (rc == 0) {
            for (const std::string &service : sqlite_svc.get_services_for_server(dbName, node)) {
                rc = sqlite_svc.delete_service_vip(dbName, service, "", node);
                if (rc != 0) {
                    if (cdblog.get_err() == CDB_OK)
                        cdblog.set_err(rc);
                    break;
                }
            }
        }
        return rc;
    });
}

int SQLiteDB::reset_config_db(std::string dbName)
{
    log_verbose(CDB_VERBOSE_LOW, "==== Removing database configuration values ====");
    log_verbose(CDB_VERBOSE_MED, "Preparing to remove database configuration values...");
    int rc = 0;
    for (int t = TBL_VIPS; t <= TBL_SETENV; t++) {
        auto tbl = static_cast<sql_table_syntax>(t);
        std::string name = get_table_name(tbl, false);
        log_verbose(CDB_VERBOSE_HIGH, "Processing SQLite table " + name);
        if (tbl == TBL_PROPS) {
            log_verbose(CDB_VERBOSE_LOW, "Retaining database properties - skipping props table");
            continue;
        }
        if (tbl == TBL_GUIUSERS) {
            log_verbose(CDB_VERBOSE_LOW, "Retaining GUI users - skipping gui_users table");
            continue;
        }
        rc = drop_sqlite_table(dbName, tbl);
        if (rc != 0) {
            log_verbose(CDB_VERBOSE_LOW, "Failed to drop " + name + " table from database");
            break;
        }
        log_verbose(CDB_VERBOSE_LOW, "Successfully dropped " + name + " table from database");
    }
    log_verbose(CDB_VERBOSE_LOW, "==== Finished removing database configuration values ====");
    return rc;
}

int SQLiteDB::reset_qzm_cluster(std::string dbName)
{
    log_verbose(CDB_VERBOSE_LOW, "==== Performing QZM cluster reset on database ====");
    // One transaction: a reset that cannot finish (a damaged heartbeats
    // table, say) leaves the services where they were, and a damaged table
    // is never taken for one without disc heartbeats.
    int rc = 0;
    int done = in_one_transaction("SQLiteDB::reset_qzm_cluster()", dbName, [&]() {
        // What the reset keeps must read whole first: a damaged page (of the
        // heartbeats, say) answers some queries from an index and would pass
        // for a table without disc heartbeats.
        int status = 0;
        std::string verdict = get_first_value(exec_sql_query(dbName, "PRAGMA quick_check;", &status, nullptr), false, "");
        if (status != 0 || verdict.substr(0, verdict.find('\n')) != "ok") {
            log_error("SQLiteDB::reset_qzm_cluster()", "Failed to reset cluster - the database " + dbName +
                                                           " is damaged: " + verdict.substr(0, verdict.find('\n')));
            cdblog.set_err(CDB_SQL_INVALIDDB);
            return rc = CDB_SQL_INVALIDDB;
        }
        for (int t = TBL_VIPS; t <= TBL_SETENV; t++) {
            auto tbl = static_cast<sql_table_syntax>(t);
            std::string name = get_table_name(tbl, false);
            log_verbose(CDB_VERBOSE_HIGH, " Processing SQLite table " + name);
            if (tbl == TBL_PROPS || tbl == TBL_GUIUSERS || tbl == TBL_GLOBAL || tbl == TBL_HEARTBEATS) {
                log_verbose(CDB_VERBOSE_LOW, "Skipping table " + name + " - not related to storing services");
                continue;
            }
            rc = drop_sqlite_table(dbName, tbl);
            if (rc != 0) {
                log_verbose(CDB_VERBOSE_LOW, "Failed to drop " + name + " table from database");
                cdblog.set_err(rc);
                return rc;
            }
            log_verbose(CDB_VERBOSE_LOW, "Successfully dropped " + name + " table from database");
        }
        cdblog.set_err(CDB_OK);
        size_t n = sqlite_hbt.get_disc_config_lines(dbName, "").size();
        if (int e = cdblog.get_err(); n == 0 && e != CDB_OK) {
            log_error("SQLiteDB::reset_qzm_cluster()", "Failed to reset cluster - cannot read the disc heartbeats of " +
                                                           dbName + " [" + cdb_error_string(e) + "]");
            return rc = e;
        }
        if (n == 0) {
            log_verbose(CDB_VERBOSE_MED, "No disc heartbeats found - skipping heartbeat removal");
            return 0;
        }
        log_verbose(CDB_VERBOSE_LOW, "Found " + std::to_string(n) + " disc heartbeat(s) in database - attempting removal");
        if (sqlite_hbt.bulk_delete_disc_heartbeats(dbName, "") != 0) {
            log_error("SQLiteDB::reset_qzm_cluster()", "Failed to reset cluster - failed to bulk remove disc heartbeat(s)");
            cdblog.set_err(CDB_SQL_DELETE);
            return rc = 1;
        }
        log_verbose(CDB_VERBOSE_LOW, "Successfully removed disc heartbeat(s)");
        return 0;
    });
    if (done != 0 && rc == 0)
        rc = cdblog.get_err() != CDB_OK ? cdblog.get_err() : 1;
    log_verbose(CDB_VERBOSE_LOW, "==== Finished performing QZM cluster reset on database ====");
    return rc;
}

}  // namespace qzmcdb
