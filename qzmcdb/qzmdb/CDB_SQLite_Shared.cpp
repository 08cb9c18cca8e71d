// SharedConnection: one connection and one transaction for a run of many
// library calls (see CDB_SQLite.h).
#include <string>

#include "qzmdb/CDB_Debug.h"
#include "qzmdb/CDB_SQLite.h"
#include "cdb_log.h"

namespace qzmcdb {

static const int COMMIT_TRIES = 20;  // each after the busy handler's waits

int SharedConnection::fail(int sqliteStatus)
{
    if (why.empty())
        why = db != nullptr && sqliteStatus != SQLITE_BUSY ? sqlite3_errmsg(db) : sqlite3_errstr(sqliteStatus);
    code = SQLiteDB::failure_code(sqliteStatus);
    if (code == CDB_OK)
        code = CDB_SQL_EXEC;
    return code;
}

SharedConnection::SharedConnection(const std::string &dbName, bool write)
{
    SQLiteDB &q = qzmsql;
    if (q.sharedDb != nullptr) {
        code = CDB_SQL_OPEN;
        why = "another run holds the database";
        return;
    }
    cdblog.set_err(CDB_OK);
    db = q.sqlite_open(dbName, !write);
    if (db == nullptr) {
        code = SQLiteDB::is_read_failure(cdblog.get_err()) ? cdblog.get_err() : CDB_SQL_OPEN;
        why = code == CDB_SQL_LOCKED    ? sqlite3_errstr(SQLITE_BUSY)
              : code == CDB_SQL_INVALIDDB ? sqlite3_errstr(SQLITE_NOTADB)
                                          : "the file cannot be opened as a database";
        return;
    }
    int status = 0;
    q.db_exec(db, write ? "BEGIN IMMEDIATE;" : "BEGIN;", &status, true);
    if (status == 0 && !write) {
        // Takes the read lock and reads every page: a file that is no
        // database, a truncated or damaged one, fails here and not halfway.
        qzmSQLVec r = q.db_exec(db, "PRAGMA quick_check;", &status, true);
        std::string verdict = q.get_first_value(r, false, "");
        verdict = verdict.substr(0, verdict.find('\n'));
        if (status == 0 && verdict != "ok") {
            why = "the database is damaged: " + verdict;
            status = SQLITE_CORRUPT;
        }
    }
    if (status != 0) {
        fail(status);
        sqlite3_close(db);
        db = nullptr;
        return;
    }
    q.sharedDb = db;
    q.sharedName = dbName;
    cdblog.set_err(CDB_OK);
}

int SharedConnection::commit()
{
    if (code != 0 || db == nullptr || ended)
        return code;
    SQLiteDB &q = qzmsql;
    int status = 0;
    // The vanilla mark belongs to the same transaction as the changes.
    if (q.unset_vanilla(db) != 0)
        log_error("SharedConnection::commit()", "Failed to clear the vanilla mark");
    for (int i = 0; i < COMMIT_TRIES; i++) {
        q.db_exec(db, "COMMIT;", &status, true);
        if (status != SQLITE_BUSY)
            break;
    }
    if (status != 0)
        return fail(status);
    ended = true;
    return 0;
}

SharedConnection::~SharedConnection()
{
    if (db == nullptr)
        return;
    SQLiteDB &q = qzmsql;
    if (!ended && !sqlite3_get_autocommit(db)) {
        int status = 0;
        q.db_exec(db, "ROLLBACK;", &status, true);
    }
    // A connection with statements left unfinalized would not close.
    q.drop_shared_statements();
    q.sharedDb = nullptr;
    q.sharedName.clear();
    sqlite3_close(db);
}

}  // namespace qzmcdb
