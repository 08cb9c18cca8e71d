// SQLiteDB: the cluster database library's only way into SQLite.
//
// No connection outlives a library call: every operation opens its own
// connection, runs one or a few statements in autocommit mode and closes it.
// Processes that share the file are coordinated only by SQLite's file locks
// and the busy handler here (waits of 0.1, 0.2, ... 0.6 s, then SQLITE_BUSY).
//
// Values never travel inside SQL text. `sql_literal`, `sql_value` and
// `sql_escape_quotes` return an opaque token that carries the value
// (hex-encoded between two control characters); `db_exec` turns every token
// into a "?" parameter and binds the value, so no value is ever read by an
// SQL parser. A token put between single quotes by its caller ('<token>')
// is bound as text; a token inside a longer quoted literal is spliced in
// with "||". Statement texts written to the debug log therefore show "?"
// where the values were.
//
// Lower layers (db_exec, perform_sql_cmd, queries, snapshots) answer
// SQLite's own result codes; the stores turn them into cdb_error_enum codes.
#ifndef QZMCDB_CDB_SQLITE_H
#define QZMCDB_CDB_SQLITE_H

#include <sqlite3.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "qzmdb/CDB_Enums.h"

namespace qzmcdb {

// A query result: rows of [column name, value text] pairs, NULL as "".
typedef std::vector<std::vector<std::vector<std::string>>> qzmSQLVec;

class SQLiteValue {
public:
    // Flags of the comparison terms that sql_literal builds.
    enum Flags { NOCASE = 1, INVERSE = 2, BARE = 4 };
};

class SQLiteDB {
public:
    // --- connections and statements -------------------------------------
    // A connection, or null. A reader never creates the file and rolls a
    // hot journal back first (last result 24 when locked, 26 otherwise).
    // Every successful open resets the last result code to 0; a failed one
    // leaves failure_code's code (a reader of a missing file: unchanged).
    sqlite3 *sqlite_open(std::string dbName, bool readOnly);
    // Closes `db` (the caller's ownership ends). A connection that changed
    // rows marks the database not vanilla unless `vanilla` is non-zero.
    int sqlite_close(sqlite3 *db, int vanilla);
    // Runs the first statement of sqlStr; rows read; SQLite status (DONE as
    // 0) into *result. A failed step sets the last result to 29 (24 busy,
    // 23 a damaged file); so does a prepare that failed on the file.
    qzmSQLVec db_exec(sqlite3 *db, std::string sqlStr, int *result, bool rawMode);
    // Rolls "<dbName>-journal" back when present: 0 or the failed status.
    int journal_handler(std::string dbName);
    // 0 for a readable database; 26 for a file that is not one; another
    // non-zero SQLite status when the path cannot be opened at all.
    int is_valid_db(std::string dbName);
    // The busy callback: 1 to retry after (count+1) * 0.1 s, 0 after six
    // (2.1 s in all: long enough for another process's write on a loaded
    // machine, short enough that a held lock soon reads as 24).
    static int lock_handler(void *v, int count);
    int sqlite_init(sqlite3 *db);
    int enable_foreign_key_support(sqlite3 *db);
    int disable_foreign_key_support(sqlite3 *db);
    bool has_foreign_key_support(sqlite3 *db);
    std::vector<std::string> foreign_key_check(sqlite3 *db);
    // Sets the private "VANILLA" property to "false" when `db` changed rows.
    int unset_vanilla(sqlite3 *db);
    // The library code of a failed open or read with SQLite status
    // `status`: 24 busy or locked, 23 not a database or damaged, 26 cannot
    // open (missing rights included), 29 anything else; 0 for success.
    static int failure_code(int status);
    // True for the codes that failure_code gives for a failure: a caller
    // whose read came back empty tells "could not read" from "unset" by
    // the last result code.
    static bool is_read_failure(int code);
    // *sqlRet = ret; CDB_SQL_EXEC (29) for a non-zero ret, else 0.
    int qzmcdb_return_status_handler(int ret, int *sqlRet);

    // --- read path and SQL pieces ----------------------------------------
    // Runs a complete query on a read-only connection. *result the status,
    // *cdbRes 0 or CDB_SQL_COLUMN (30). Neither is written when the
    // database cannot be opened.
    qzmSQLVec exec_sql_query(std::string dbName, std::string sqlCmd, int *result, int *cdbRes);
    // "SELECT <selectStr> FROM <table>[ WHERE <whereStr>][ <additStr>];" when
    // the table exists (status 1 and no rows when it does not).
    qzmSQLVec perform_sql_select(std::string dbName, std::string selectStr,
                                 sql_table_syntax table, std::string whereStr,
                                 std::string additStr, int *result, int *cdbRes);
    // The same; with handleColErr a table lacking a column of its current
    // definition is rebuilt and the query run once more.
    qzmSQLVec perform_sql_select_v2(std::string dbName, std::string selectStr,
                                    sql_table_syntax table, std::string whereStr,
                                    std::string additStr, bool handleColErr,
                                    int *result, int *cdbRes);
    std::vector<std::string> list_tables(std::string dbName, bool showAll);
    // 1 exists, 0 does not, -1 the query failed or no database.
    int table_exists(std::string dbName, std::string table);
    // 1 when the database holds at least one of the cluster's tables (any
    // table of the schema but the properties and the GUI users), 0 when it
    // holds none (an empty file, a file of properties only): such a file is
    // no cluster configuration. -1 when the tables cannot be listed; the
    // last result says why.
    int holds_cluster_tables(std::string dbName);
    std::string get_first_value(qzmSQLVec vvv, bool lowerCase, std::string prefix);
    std::vector<std::string> get_all_values(qzmSQLVec vvv, bool lowerCase, std::string prefix);
    // A text-bound value token for `s` (see the file comment). Put between
    // single quotes or used bare, it is bound as the text `s` unchanged.
    std::string sql_escape_quotes(std::string s);
    // A value token bound as a 64-bit integer when `value` is a plain
    // decimal integer that fits one exactly ("007" binds 7), else as text.
    std::string sql_value(std::string value);
    // The term "<key> = <value token>": NOCASE compares <key> with the value
    // text under COLLATE NOCASE (ASCII letters folded, as lower() folds them),
    // INVERSE uses " != ". BARE writes the keyword NULL
    // for the value "NULL" (how a setting is cleared); any other value is
    // bound as sql_value binds it.
    std::string sql_literal(std::string key, std::string value, int flags = 0);

    // --- schema and self-repair ------------------------------------------
    std::string get_table_syntax(sql_table_syntax s);
    // "" for an unknown id; "temp_" in front with isTemp.
    std::string get_table_name(sql_table_syntax s, bool isTemp);
    // Creates the table (or its temp_ twin) when missing: the status.
    int check_table(sqlite3 *db, sql_table_syntax table, bool isTemp);
    int check_table_exists(sqlite3 *db, sql_table_syntax table);
    // "DROP TABLE IF EXISTS <name>;": 0, CDB_FILE_OPEN (14) or a status.
    int drop_sqlite_table(std::string dbName, sql_table_syntax tbl);
    std::vector<std::string> get_common_table_columns(sqlite3 *db, std::string tbl1, std::string tbl2);
    int rename_sqlite_table(sqlite3 *db, std::string oldName, std::string newName);
    // Rebuilds the table with its current definition, keeping its rows, in
    // one transaction: 0 or the failing step's status (19 for foreign key
    // violations found afterwards).
    int rebuild_sqlite_table(sqlite3 *db, sql_table_syntax tbl);
    int force_table_rebuild(std::string dbName, sql_table_syntax table, int vanilla);
    bool has_column_error(sqlite3 *db, int result);
    // Runs one INSERT/UPDATE/DELETE/DROP on a read-write connection, creating
    // the table first (not for DROP; a DELETE on a missing table changes
    // nothing) and repairing a missing column once. Rows changed into
    // *changeCount (-1 until the statement ran). 0, CDB_FILE_OPEN (14) or
    // the failing SQLite status.
    int perform_sql_cmd(std::string dbName, sql_table_syntax table, std::string sqlCmd,
                        int *changeCount, int vanilla);

    // --- snapshots ---------------------------------------------------------
    std::string _get_snapshot_name(std::string dbName);
    int create_snapshot(std::string dbName);
    int restore_snapshot(std::string dbName, bool cleanup);
    int delete_snapshot(std::string dbName);
    // 0 copied; 1 did not start/failed; 5 busy; 14 a file did not open (a
    // restore from a snapshot that does not exist, too: nothing is touched).
    int create_snapshot_v2(std::string dbName, std::string snapshotName);
    int restore_snapshot_v2(std::string dbName, std::string snapshotName, bool cleanup);
    // 0 removed; 1 not found or not removed.
    int delete_snapshot_v2(std::string snapshotName);
    int _process_snapshot(std::string dbSrc, std::string dbDst, int action);

    // --- node rename and resets ------------------------------------------
    // Renames a node in heartbeats, servers and vips in one write
    // transaction, holding the database's snapshot lock. 0, or 1 with the
    // cause as the last result (24 locked, 23 damaged, the failing step's
    // code); a failed change is rolled back, other writers' commits stay.
    int rename_cluster_node(std::string dbName, std::string oldNode, std::string newNode,
                            std::vector<std::vector<std::string>> privHbts = {});
    // Removes a node: its heartbeats in both directions, then its vips and
    // servers rows in every service through the service store, in one
    // transaction under the same lock as a rename. Results as for a rename.
    int delete_cluster_node(std::string dbName, std::string node);
    int _rename_private_heartbeats(std::string dbName, std::string node,
                                   std::vector<std::vector<std::string>> privHbts);
    int _rename_table_node(std::string dbName, sql_table_syntax table, std::string colName,
                           std::string oldNode, std::string newNode);
    int _delete_table_node(std::string dbName, sql_table_syntax table, std::string colName,
                           std::string node);
    int reset_config_db(std::string dbName);
    int reset_qzm_cluster(std::string dbName);

    // --- one connection for a whole run (see SharedConnection) -------------
    sqlite3 *sharedDb = nullptr;
    std::string sharedName;
    // The shared connection's prepared statements by their text (with "?"
    // placeholders): a run asks the same few questions thousands of times.
    std::unordered_map<std::string, sqlite3_stmt *> sharedStatements;
    void drop_shared_statements();
};

// One connection and one transaction for a run of many library calls on
// `dbName`: while it is alive, every open of that database by the library
// answers this connection and every close leaves it open. The configuration
// writer reads through it (one open, one consistent state of the tables);
// the file reader writes through it, so that a file is stored whole or not
// at all. Inside it a statement's "OR ROLLBACK" only undoes that statement,
// as it does outside a transaction.
//
// A reading one takes its read lock and checks every page at once, so a
// database that cannot be read fails here, before anything is written.
// The store's own calls keep their per-call connections when none is alive.
class SharedConnection {
public:
    SharedConnection(const std::string &dbName, bool write);
    ~SharedConnection();  // rolls back what was not committed
    SharedConnection(const SharedConnection &) = delete;
    SharedConnection &operator=(const SharedConnection &) = delete;
    // 0, or the code of the failure as SQLiteDB::failure_code maps it
    // (locked, not a database or damaged, cannot open). cause() tells why.
    int status() const { return code; }
    const std::string &cause() const { return why; }
    // Commits the write transaction (retrying a busy commit for a while):
    // 0, or the code as for status(), the changes rolled back.
    int commit();

private:
    int fail(int sqliteStatus);
    sqlite3 *db = nullptr;
    bool ended = false;
    int code = 0;
    std::string why;
};

// Serialises node rename, node deletion and the import that replaces the
// database file, so that no change is made to a file about to be replaced. Takes an exclusive flock on "<db>.lock" (created 0600) and waits for
// it; on destruction the file is removed and the lock released. held() is
// false when the lock file could not be opened or locked.
class SnapshotLock {
public:
    explicit SnapshotLock(const std::string &dbName);
    ~SnapshotLock();
    SnapshotLock(const SnapshotLock &) = delete;
    SnapshotLock &operator=(const SnapshotLock &) = delete;
    bool held() const { return fd >= 0; }

private:
    std::string path;
    int fd = -1;
};

extern SQLiteDB qzmsql;

}  // namespace qzmcdb

#endif
