// The cluster database's schema and its self-repair.
//
// A table is created the first time a statement writes to it. When a
// statement fails because the table lacks a column of its current
// definition, the table is rebuilt from the definition, keeping its rows,
// and the statement runs once more: a database of an older release grows
// its new columns on first use, without a migration step.
#include <string>

#include "qzmdb/CDB_Debug.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/CDB_Utils.h"
#include "cdb_log.h"

namespace qzmcdb {

static void trace(const std::string &method, const std::string &text)
{
    log_trace("SQLiteDB::" + method + "(): " + text);
}

std::string SQLiteDB::get_table_syntax(sql_table_syntax s)
{
    // The exact texts placed between the parentheses of CREATE TABLE; the
    // file keeps them as written, so they never change for an old table.
    switch (s) {
    case TBL_VIPS:
        return "id INTEGER PRIMARY KEY, service_name TEXT NOT NULL, vip TEXT NOT NULL CHECK( "
               "CASE WHEN vip IS \"*\" THEN is_primary IS 0 END ), netmask TEXT, server_name TEXT "
               "NOT NULL, ipdevice TEXT NOT NULL, is_primary INTEGER, is_ipv6 INTEGER, "
               "ipdevice_logic TEXT,    unique (service_name, server_name COLLATE NOCASE, vip "
               "COLLATE NOCASE), FOREIGN KEY(service_name) REFERENCES services(name)";
    case TBL_GLOBAL:
        return "id INTEGER PRIMARY KEY DEFAULT 0, cluster_name TEXT, cluster_description TEXT, "
               "cluster_ident TEXT, disc_hb_backoff TEXT, poll_time INTEGER, realtime INTEGER, "
               "event_notify TEXT, ip_device TEXT, fc_device TEXT, heartbeat_timeout "
               "INTEGER,net_cipher INTEGER";
    case TBL_GUIUSERS:
        return "username TEXT UNIQUE COLLATE NOCASE, realname TEXT, email TEXT UNIQUE, password "
               "TEXT, role INTEGER, lastlogin INTEGER, logincount INTEGER DEFAULT 0, enabled "
               "INTEGER DEFAULT 1";
    case TBL_HEARTBEATS:
        return "type TEXT NOT NULL, source_node TEXT NOT NULL COLLATE NOCASE, destination_node "
               "TEXT NOT NULL COLLATE NOCASE, via_path TEXT COLLATE NOCASE, service_tag TEXT,id "
               "TEXT,unique (type, source_node COLLATE NOCASE, destination_node COLLATE NOCASE, "
               "via_path COLLATE NOCASE)";
    case TBL_MOUNTPOINTS:
        return "service TEXT, mount_point TEXT, pool TEXT, FOREIGN KEY(service) REFERENCES "
               "services(name), unique (service, mount_point, pool)";
    case TBL_PROPS:
        return "key TEXT PRIMARY KEY, value TEXT CHECK(value <> '') , description TEXT, "
               "creation_time INTEGER, update_time INTEGER, update_reference TEXT, is_private "
               "INTEGER NOT NULL";
    case TBL_SERVERS:
        return "service_name TEXT NOT NULL, server_name TEXT NOT NULL COLLATE NOCASE, priority "
               "INTEGER, start_monitor TEXT, fcdevice_logic TEXT, FOREIGN KEY(service_name) "
               "REFERENCES services(name), unique (service_name , server_name COLLATE NOCASE)";
    case TBL_SERVICES:
        return "name TEXT PRIMARY KEY, description TEXT, option TEXT, initimeout INTEGER, "
               "runtimeout INTEGER, priority INTEGER, storage_type TEXT NOT NULL DEFAULT 'disk'";
    case TBL_SETENV:
        return "service_name TEXT NOT NULL, type TEXT NOT NULL, key TEXT NOT NULL, value "
               "TEXT,unique (service_name, key)";
    default:
        return "";
    }
}

std::string SQLiteDB::get_table_name(sql_table_syntax s, bool isTemp)
{
    static const char *const names[TBL_COUNT] = {"vips", "global", "gui_users", "heartbeats",
                                                 "mount_points", "props", "servers", "services",
                                                 "setenv"};
    if (s < 0 || s >= TBL_COUNT)
        return "";
    return (isTemp ? "temp_" : "") + std::string(names[s]);
}

// SQLITE_OK when the connection's schema has the table, SQLITE_ERROR when
// it has not, another status (busy) when the schema could not be read. No
// statement is run.
static int table_state(sqlite3 *db, const std::string &name)
{
    return sqlite3_table_column_metadata(db, "main", name.c_str(), nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr);
}

static bool has_table(sqlite3 *db, const std::string &name)
{
    return table_state(db, name) == SQLITE_OK;
}

int SQLiteDB::check_table(sqlite3 *db, sql_table_syntax table, bool isTemp)
{
    std::string name = get_table_name(table, isTemp);
    if (name.empty())
        return SQLITE_ERROR;
    // The common case, an existing table, costs a schema lookup only.
    if (has_table(db, name))
        return 0;
    int status = 0;
    db_exec(db, "CREATE TABLE IF NOT EXISTS " + name + " ( " + get_table_syntax(table) + " );", &status, true);
    return status;
}

int SQLiteDB::check_table_exists(sqlite3 *db, sql_table_syntax table)
{
    int status = 0;
    qzmSQLVec r = db_exec(db,
                          "SELECT count(*) FROM sqlite_master WHERE " + sql_literal("type", "table") +
                              " AND " + sql_literal("name", get_table_name(table, false)) + ";",
                          &status, true);
    std::string v = status == 0 ? get_first_value(r, false, "") : "0";
    return strtoint(v) > 0 ? 1 : 0;
}

int SQLiteDB::drop_sqlite_table(std::string dbName, sql_table_syntax tbl)
{
    int rc = perform_sql_cmd(dbName, tbl, "DROP TABLE IF EXISTS " + get_table_name(tbl, false) + ";", nullptr, 0);
    if (rc != 0)
        log_error("SQLiteDB::drop_sqlite_table()", sqlite3_errstr(rc));
    return rc;
}

std::vector<std::string> SQLiteDB::get_common_table_columns(sqlite3 *db, std::string tbl1, std::string tbl2)
{
    int status = 0;
    qzmSQLVec r = db_exec(db,
                          "SELECT DISTINCT name FROM pragma_table_info(" + sql_escape_quotes(tbl1) +
                              ") WHERE name IN (SELECT DISTINCT name FROM pragma_table_info(" +
                              sql_escape_quotes(tbl2) + "));",
                          &status, true);
    if (status != 0) {
        log_error("SQLiteDB::get_common_table_columns()", sqlite3_errstr(status));
        return {};
    }
    return get_all_values(r, false, "");
}

int SQLiteDB::rename_sqlite_table(sqlite3 *db, std::string oldName, std::string newName)
{
    int status = 0;
    db_exec(db, "ALTER TABLE " + oldName + " RENAME TO " + newName + ";", &status, true);
    if (status != 0)
        log_error("SQLiteDB::rename_sqlite_table()", "Failed to rename table " + oldName + " to " +
                                                         newName + "[" + sqlite3_errstr(status) + "]");
    return status;
}

int SQLiteDB::rebuild_sqlite_table(sqlite3 *db, sql_table_syntax tbl)
{
    const std::string origin = "SQLiteDB::rebuild_sqlite_table()";
    std::string name = get_table_name(tbl, false);
    std::string temp = get_table_name(tbl, true);
    if (name.empty())
        return SQLITE_ERROR;
    auto err = [&](const std::string &what, int st) {
        log_error(origin, what + " [" + sqlite3_errstr(st) + "]");
    };
    int status = 0;

    // Foreign keys cannot be switched inside a transaction: before it.
    bool fkOn = has_foreign_key_support(db);
    if (fkOn && (status = disable_foreign_key_support(db)) != 0) {
        err("Failed to disable foreign key support", status);
        return status;
    }
    auto restore_fk = [&]() {
        if (fkOn)
            enable_foreign_key_support(db);
    };

    // Every step below commits together or not at all, so a crash or a
    // failure in the middle leaves the table as it was, rows included.
    db_exec(db, "BEGIN IMMEDIATE;", &status, true);
    if (status != 0) {
        err("Failed to start the rebuild transaction", status);
        restore_fk();
        return status;
    }
    auto fail = [&](const std::string &what, int st) {
        err(what, st);
        int ignored = 0;
        db_exec(db, "ROLLBACK;", &ignored, true);
        restore_fk();
        return st;
    };

    // A temp_ table left by an older, step-by-step rebuild may hold the only
    // copy of rows: it is used as it is. An empty one is dropped so that the
    // new table gets the current columns.
    if (has_table(db, temp)) {
        qzmSQLVec r = db_exec(db, "SELECT count(*) FROM " + temp + ";", &status, true);
        if (status == 0 && get_first_value(r, false, "") == "0")
            db_exec(db, "DROP TABLE " + temp + ";", &status, true);
        if (status != 0)
            return fail("Failed to create temporary table", status);
    }
    if ((status = check_table(db, tbl, true)) != 0)
        return fail("Failed to create temporary table", status);

    if (has_table(db, name)) {
        std::string cols = stringify_vector(get_common_table_columns(db, name, temp), ", ");
        db_exec(db, "INSERT INTO " + temp + "( " + cols + ") SELECT " + cols + " FROM " + name + ";", &status, true);
        if (status != 0)
            return fail("Failed to transfer existing data into rebuilt table", status);
        db_exec(db, "DROP TABLE " + name + ";", &status, true);
        if (status != 0)
            return fail("Failed to drop old table", status);
    }
    if ((status = rename_sqlite_table(db, temp, name)) != 0)
        return fail("Failed to rename table", status);
    db_exec(db, "COMMIT;", &status, true);
    if (status != 0)
        return fail("Failed to commit the rebuilt table", status);

    if (!foreign_key_check(db).empty()) {
        log_error(origin, "Foreign key violations detected after rebuild");
        return SQLITE_CONSTRAINT;
    }
    if (fkOn && (status = enable_foreign_key_support(db)) != 0) {
        err("Failed to re-enable foreign key support", status);
        return status;
    }
    trace("rebuild_sqlite_table", "rebuilt table " + name);
    return 0;
}

int SQLiteDB::force_table_rebuild(std::string dbName, sql_table_syntax table, int vanilla)
{
    const std::string origin = "SQLiteDB::force_table_rebuild()";
    sqlite3 *db = sqlite_open(dbName, false);
    if (db == nullptr) {
        log_error(origin, "Failed to open the database " + dbName);
        return CDB_FILE_OPEN;
    }
    int rc = rebuild_sqlite_table(db, table);
    if (rc != 0) {
        log_error(origin, "Failed to rebuild table " + get_table_name(table, false) + " in database");
        sqlite_close(db, vanilla);
        return rc;
    }
    return sqlite_close(db, vanilla);
}

bool SQLiteDB::has_column_error(sqlite3 *db, int result)
{
    if (result != SQLITE_ERROR || db == nullptr)
        return false;
    std::string msg = sqlite3_errmsg(db);
    return msg.rfind("no such column:", 0) == 0 || msg.find("has no column named") != std::string::npos;
}

// The statement's first keyword, upper-cased, after white space and
// comments: what the statement does is decided by how it begins, never by
// words that occur later in it.
static std::string leading_keyword(const std::string &sql)
{
    size_t i = 0, n = sql.size();
    while (i < n) {
        if (isspace(static_cast<unsigned char>(sql[i]))) {
            i++;
        } else if (sql.compare(i, 2, "--") == 0) {
            size_t e = sql.find('\n', i);
            i = e == std::string::npos ? n : e + 1;
        } else if (sql.compare(i, 2, "/*") == 0) {
            size_t e = sql.find("*/", i + 2);
            i = e == std::string::npos ? n : e + 2;
        } else {
            break;
        }
    }
    std::string word;
    while (i < n && isalpha(static_cast<unsigned char>(sql[i])))
        word += static_cast<char>(toupper(static_cast<unsigned char>(sql[i++])));
    return word;
}

int SQLiteDB::perform_sql_cmd(std::string dbName, sql_table_syntax table, std::string sqlCmd,
                              int *changeCount, int vanilla)
{
    const std::string origin = "SQLiteDB::perform_sql_cmd()";
    if (changeCount)
        *changeCount = -1;
    sqlite3 *db = sqlite_open(dbName, false);
    if (db == nullptr) {
        log_error(origin, "Failed to open the database " + dbName);
        return CDB_FILE_OPEN;
    }
    std::string name = get_table_name(table, false);
    std::string kind = leading_keyword(sqlCmd);
    if (kind == "DROP") {
        // nothing to create for a table about to go
    } else if (kind == "DELETE") {
        // Only a table known to be missing skips the statement; a schema
        // that cannot be read now (locked) lets the statement report it.
        if (table_state(db, name) == SQLITE_ERROR) {
            if (changeCount)
                *changeCount = 0;
            return sqlite_close(db, vanilla);
        }
    } else {
        int rc = check_table(db, table, false);
        if (rc != 0) {
            log_error(origin, "Failed to create the table " + name + " in database " + dbName + " [" +
                                  sqlite3_errmsg(db) + "]");
            sqlite_close(db, vanilla);
            return rc;
        }
    }
    int status = 0;
    db_exec(db, sqlCmd, &status, true);
    if (has_column_error(db, status)) {
        if (rebuild_sqlite_table(db, table) != 0) {
            log_error(origin, "Failed to rebuild table " + name + " in database");
        } else {
            db_exec(db, sqlCmd, &status, true);
        }
    }
    if (status != 0) {
        trace("perform_sql_cmd", "statement failed with status " + std::to_string(status));
        sqlite_close(db, vanilla);
        return status;
    }
    if (changeCount)
        *changeCount = sqlite3_changes(db);
    return sqlite_close(db, vanilla);
}

}  // namespace qzmcdb
