// The global settings store: one row, id 0, of the table `global`.
//
// Each write is two statements on two connections: make sure row 0 exists,
// then update it under a condition that decides create, update or clear on
// the state that the UPDATE itself sees. Both are safe to repeat.
#include <string>

#include "qzmdb/CDB_Debug.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/CDB_Utils.h"
#include "qzmdb/QZMDB_Global.h"
#include "cdb_log.h"

namespace qzmcdb {

// Keeps the cluster-wide settings as columns of one table row and gives each a read, create,
// update and delete. The named methods fix the column name, turn their arguments into one value
// and call the generic sqlite_*_global helpers, and each write ends in perform_sql_cmd_global(). A
// setting counts as absent while its column is NULL: create fills a NULL column, update overwrites
// whatever is there, and delete puts NULL back. Reads go through a select instead and return text,
// also for settings written as integers.
SQLite_Global sqlite_gbl;

static const char *const ORIGIN = "SQLite_Global::perform_sql_cmd_global()";

// Two arguments pick the mode: update false creates, update true overwrites, and update true with
// the value "NULL" clears. That text is thus reserved on the update path. The key goes into the
// SQL as a column name, so it must name a column of the table. Returns CDB_SQL_EXEC when a
// statement fails, and CDB_SQL_WRITE or CDB_SQL_DELETE when both ran but nothing changed.
int SQLite_Global::perform_sql_cmd_global(std::string dbName, std::string key, std::string value, bool update)
{
    SQLiteDB &q = qzmsql;
    std::string table = q.get_table_name(TBL_GLOBAL, false);
    bool deleteMode = update && value == "NULL";
    // Clearing needs the keyword NULL in the SET clause, hence the flag. A quoted 'NULL' would be
    // ordinary text, and the IS NULL test of a later create would not match it.
    std::string set = q.sql_literal(key, value, deleteMode ? SQLiteValue::BARE : 0);
    // With the key poll_time, create adds "AND poll_time IS NULL", so a second create matches no
    // row and leaves the first value alone. Delete adds "AND poll_time IS NOT NULL", so clearing
    // an unset column is reported. A plain update adds nothing and therefore also fills a column
    // that is still NULL.
    std::string where = q.sql_literal("id", "0");
    if (!update)
        where += " AND " + key + " IS NULL";
    else if (deleteMode)
        where += " AND " + key + " IS NOT NULL";
    // In SQLite an UPDATE that matches no row is not an error, so without the INSERT the first
    // setting of a new database would be lost.
    const std::string stmts[2] = {
        "INSERT OR IGNORE INTO " + table + " ( id ) VALUES ( '0' );",
        "UPDATE " + table + " SET " + set + " WHERE " + where + ";",
    };
    // Both calls share this counter, and the test after the loop takes it as the last call left
    // it, so the UPDATE must stay second.
    int changes = 0;
    for (const auto &sql : stmts) {
        int rc = q.perform_sql_cmd(dbName, TBL_GLOBAL, sql, &changes, 0);
        log_trace("SQLite_Global::perform_sql_cmd_global(): Number of database changes: " + std::to_string(changes));
        // A failed INSERT stops here before the UPDATE is tried. The caller gets the same code for
        // either statement, not the rc itself.
        if (rc != 0) {
            log_error(ORIGIN, std::string("Failed to perform global command [") + cdb_error_string(CDB_SQL_EXEC) + "]");
            return CDB_SQL_EXEC;
        }
    }
    // SQLite counts a matched row even if the new value equals the old one, so repeating the same
    // update does not end up here.
    if (changes == 0) {
        // Only for the message: cluster_name is shown as "cluster name".
        std::string alias = replace_substr(key, "_", " ");
        if (deleteMode) {
            log_error(ORIGIN, "Failed to remove " + alias + " value [The value may not exist]");
            return CDB_SQL_DELETE;
        }
        log_error(ORIGIN, "Failed to write " + alias + " value [The value may already exist]");
        return CDB_SQL_WRITE;
    }
    return CDB_OK;
}

std::string SQLite_Global::sqlite_read_global(std::string dbName, std::string key)
{
    // Starts as a failure, so a select that never sets it is not taken for a success.
    int status = 1;
    qzmSQLVec r = qzmsql.perform_sql_select(dbName, key, TBL_GLOBAL, "", "", &status, nullptr);
    if (status != 0)
        return "";
    return qzmsql.get_first_value(r, false, "");
}

// With update false the clear mode cannot be reached, whatever the value is.
int SQLite_Global::sqlite_write_global_str(std::string dbName, std::string key, std::string value)
{
    return perform_sql_cmd_global(dbName, key, value, false);
}

int SQLite_Global::sqlite_write_global_int(std::string dbName, std::string key, int value)
{
    return sqlite_write_global_str(dbName, key, inttostring(value));
}

int SQLite_Global::sqlite_update_global_str(std::string dbName, std::string key, std::string value)
{
    return perform_sql_cmd_global(dbName, key, value, true);
}

int SQLite_Global::sqlite_update_global_int(std::string dbName, std::string key, int value)
{
    return sqlite_update_global_str(dbName, key, inttostring(value));
}

// Clears one column by way of the reserved value; the row and its other settings stay.
int SQLite_Global::sqlite_delete_global(std::string dbName, std::string key)
{
    return perform_sql_cmd_global(dbName, key, "NULL", true);
}

std::string SQLite_Global::read_cluster_name(std::string dbName)
{
    return sqlite_read_global(dbName, "cluster_name");
}

int SQLite_Global::create_cluster_name(std::string dbName, std::string name)
{
    return sqlite_write_global_str(dbName, "cluster_name", name);
}

int SQLite_Global::update_cluster_name(std::string dbName, std::string name)
{
    return sqlite_update_global_str(dbName, "cluster_name", name);
}

int SQLite_Global::delete_cluster_name(std::string dbName)
{
    return sqlite_delete_global(dbName, "cluster_name");
}

std::string SQLite_Global::read_cluster_description(std::string dbName)
{
    return sqlite_read_global(dbName, "cluster_description");
}

int SQLite_Global::create_cluster_description(std::string dbName, std::string desc)
{
    return sqlite_write_global_str(dbName, "cluster_description", desc);
}

int SQLite_Global::update_cluster_description(std::string dbName, std::string desc)
{
    return sqlite_update_global_str(dbName, "cluster_description", desc);
}

int SQLite_Global::delete_cluster_description(std::string dbName)
{
    return sqlite_delete_global(dbName, "cluster_description");
}

std::string SQLite_Global::read_cluster_identifier(std::string dbName)
{
    return sqlite_read_global(dbName, "cluster_ident");
}

// The column is cluster_ident, shorter than the method names; all four identifier methods must
// agree on it.
int SQLite_Global::create_cluster_identifier(std::string dbName, std::string ident)
{
    return sqlite_write_global_str(dbName, "cluster_ident", ident);
}

int SQLite_Global::update_cluster_identifier(std::string dbName, std::string ident)
{
    return sqlite_update_global_str(dbName, "cluster_ident", ident);
}

int SQLite_Global::delete_cluster_identifier(std::string dbName)
{
    return sqlite_delete_global(dbName, "cluster_ident");
}

std::string SQLite_Global::read_disc_hb_backoff(std::string dbName)
{
    return sqlite_read_global(dbName, "disc_hb_backoff");
}

// The three numbers share one column as a single string, so they are created, replaced and cleared
// together.
int SQLite_Global::create_disc_hb_backoff(std::string dbName, int start, int multiplier, int max)
{
    return sqlite_write_global_str(dbName, "disc_hb_backoff", get_disc_hb_backoff_str(start, multiplier, max));
}

int SQLite_Global::update_disc_hb_backoff(std::string dbName, int start, int multiplier, int max)
{
    return sqlite_update_global_str(dbName, "disc_hb_backoff", get_disc_hb_backoff_str(start, multiplier, max));
}

int SQLite_Global::delete_disc_hb_backoff(std::string dbName)
{
    return sqlite_delete_global(dbName, "disc_hb_backoff");
}

std::string SQLite_Global::read_poll_time(std::string dbName)
{
    return sqlite_read_global(dbName, "poll_time");
}

int SQLite_Global::create_poll_time(std::string dbName, int pt)
{
    return sqlite_write_global_int(dbName, "poll_time", pt);
}

// Unlike create_poll_time(), this succeeds whether or not a value is already set.
int SQLite_Global::update_poll_time(std::string dbName, int pt)
{
    return sqlite_update_global_int(dbName, "poll_time", pt);
}

int SQLite_Global::delete_poll_time(std::string dbName)
{
    return sqlite_delete_global(dbName, "poll_time");
}

std::string SQLite_Global::read_realtime(std::string dbName)
{
    return sqlite_read_global(dbName, "realtime");
}

int SQLite_Global::create_realtime(std::string dbName, int rt)
{
    return sqlite_write_global_int(dbName, "realtime", rt);
}

int SQLite_Global::update_realtime(std::string dbName, int rt)
{
    return sqlite_update_global_int(dbName, "realtime", rt);
}

int SQLite_Global::delete_realtime(std::string dbName)
{
    return sqlite_delete_global(dbName, "realtime");
}

std::string SQLite_Global::read_event_notify(std::string dbName)
{
    return sqlite_read_global(dbName, "event_notify");
}

int SQLite_Global::create_event_notify(std::string dbName, std::string en)
{
    return sqlite_write_global_str(dbName, "event_notify", en);
}

int SQLite_Global::update_event_notify(std::string dbName, std::string en)
{
    return sqlite_update_global_str(dbName, "event_notify", en);
}

int SQLite_Global::delete_event_notify(std::string dbName)
{
    return sqlite_delete_global(dbName, "event_notify");
}

std::string SQLite_Global::read_ipdevice_monitor(std::string dbName)
{
    return sqlite_read_global(dbName, "ip_device");
}

// Both numbers are packed into one string for the ip_device column, so neither can be changed
// alone.
int SQLite_Global::create_ipdevice_monitor(std::string dbName, int pu, int pd)
{
    return sqlite_write_global_str(dbName, "ip_device", get_monitor_str(pu, pd));
}

int SQLite_Global::update_ipdevice_monitor(std::string dbName, int pu, int pd)
{
    return sqlite_update_global_str(dbName, "ip_device", get_monitor_str(pu, pd));
}

int SQLite_Global::delete_ipdevice_monitor(std::string dbName)
{
    return sqlite_delete_global(dbName, "ip_device");
}

std::string SQLite_Global::read_fcdevice_monitor(std::string dbName)
{
    return sqlite_read_global(dbName, "fc_device");
}

int SQLite_Global::create_fcdevice_monitor(std::string dbName, int pu, int pd)
{
    return sqlite_write_global_str(dbName, "fc_device", get_monitor_str(pu, pd));
}

// Same packing as for ip_device but in a column of its own, so the two monitors are set
// independently.
int SQLite_Global::update_fcdevice_monitor(std::string dbName, int pu, int pd)
{
    return sqlite_update_global_str(dbName, "fc_device", get_monitor_str(pu, pd));
}

int SQLite_Global::delete_fcdevice_monitor(std::string dbName)
{
    return sqlite_delete_global(dbName, "fc_device");
}

std::string SQLite_Global::read_heartbeat_timeout(std::string dbName)
{
    return sqlite_read_global(dbName, "heartbeat_timeout");
}

int SQLite_Global::create_heartbeat_timeout(std::string dbName, int ht)
{
    return sqlite_write_global_int(dbName, "heartbeat_timeout", ht);
}

int SQLite_Global::update_heartbeat_timeout(std::string dbName, int ht)
{
    return sqlite_update_global_int(dbName, "heartbeat_timeout", ht);
}

int SQLite_Global::delete_heartbeat_timeout(std::string dbName)
{
    return sqlite_delete_global(dbName, "heartbeat_timeout");
}

std::string SQLite_Global::read_net_cipher(std::string dbName)
{
    return sqlite_read_global(dbName, "net_cipher");
}

// The setting is stored as a number without a range test here, and read_net_cipher() gives it back
// as text.
int SQLite_Global::create_net_cipher(std::string dbName, int hc)
{
    return sqlite_write_global_int(dbName, "net_cipher", hc);
}

int SQLite_Global::update_net_cipher(std::string dbName, int hc)
{
    return sqlite_update_global_int(dbName, "net_cipher", hc);
}

int SQLite_Global::delete_net_cipher(std::string dbName)
{
    return sqlite_delete_global(dbName, "net_cipher");
}
}  // namespace qzmcdb
