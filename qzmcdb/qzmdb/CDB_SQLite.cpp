// SQLiteDB: connections, statements, the busy handler, hot-journal rollback,
// the vanilla mark, the read path and the SQL value pieces.
#include "qzmdb/CDB_SQLite.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "qzmdb/CDB_CLI.h"
#include "qzmdb/CDB_Debug.h"
#include "qzmdb/CDB_Utils.h"
#include "cdb_bind.h"
#include "cdb_log.h"

namespace qzmcdb {

SQLiteDB qzmsql;

static void trace(const std::string &method, const std::string &text)
{
    if (cdblog_gone || !cdblog.tracing())
        return;
    log_trace("SQLiteDB::" + method + "(): " + text);
}

int SQLiteDB::failure_code(int status)
{
    switch (status & 0xff) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
        return CDB_OK;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return CDB_SQL_LOCKED;
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
        return CDB_SQL_INVALIDDB;
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return CDB_SQL_OPEN;
    default:
        return CDB_SQL_EXEC;
    }
}

bool SQLiteDB::is_read_failure(int code)
{
    return code == CDB_SQL_LOCKED || code == CDB_SQL_INVALIDDB || code == CDB_SQL_OPEN || code == CDB_SQL_EXEC;
}

sqlite3 *SQLiteDB::sqlite_open(std::string dbName, bool readOnly)
{
    if (sharedDb != nullptr && dbName == sharedName)
        return sharedDb;
    trace("sqlite_open", "opening " + dbName + (readOnly ? " read-only" : " read-write"));
    int flags = readOnly ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    if (readOnly) {
        if (!file_exists(dbName)) {
            log_trace("SQLiteDB::sqlite_open(): Cannot create database in read-only mode - aborting open");
            // Left for the caller: no file is no answer, not an unset value.
            cdblog.set_err(CDB_FILE_NOTFOUND);
            return nullptr;
        }
        int jr = journal_handler(dbName);
        if (jr != 0) {
            cdblog.set_err(jr == SQLITE_BUSY ? CDB_SQL_LOCKED : CDB_SQL_OPEN);
            return nullptr;
        }
    }
    // The database and its copies hold hidden token properties and password
    // digests: a file this opening creates is the owner's alone (SQLite
    // itself would create it 0644 under the usual umask, and its journals
    // follow the database's mode).
    if (!readOnly && !dbName.empty() && dbName[0] != ':' && !file_exists(dbName)) {
        int fd = ::open(dbName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0)
            ::close(fd);
    }
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(dbName.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        log_error("SQLiteDB::sqlite_open()", "Can't open database " + dbName + ": " +
                                                 (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
        sqlite3_close(db);
        // Left for the caller: an open that failed is never an empty database.
        cdblog.set_err(failure_code(rc));
        return nullptr;
    }
    if (int ir = sqlite_init(db); ir != 0) {
        log_error("SQLiteDB::sqlite_open()", "Failed to perform inital database commands");
        sqlite3_close(db);
        cdblog.set_err(failure_code(ir));
        return nullptr;
    }
    return db;
}

int SQLiteDB::sqlite_close(sqlite3 *db, int vanilla)
{
    if (db == nullptr) {
        trace("sqlite_close", "Non-op [Can't close NULL database]");
        return sqlite3_close(nullptr);
    }
    if (db == sharedDb)
        return SQLITE_OK;
    int changes = sqlite3_total_changes(db);
    trace("sqlite_close", "total changes " + std::to_string(changes));
    if (vanilla == 0 && changes >= 1) {
        if (unset_vanilla(db) != 0)
            cdblog.set_err(CDB_UNSETVAN);
    }
    return sqlite3_close(db);
}

// Inside the transaction of a shared connection, a conflict of an
// "OR ROLLBACK" statement must undo that statement alone (as it does on a
// per-call connection), not the whole run's transaction.
static void shared_statement(std::string &sql)
{
    static const std::string rollback = " OR ROLLBACK ";
    for (size_t at = sql.find(rollback); at != std::string::npos; at = sql.find(rollback, at))
        sql.replace(at, rollback.size(), " OR ABORT ");
}

// True for a statement that only reads (SELECT or WITH first).
static bool is_query(const std::string &sql)
{
    size_t at = sql.find_first_not_of(" \t\r\n");
    if (at == std::string::npos)
        return false;
    auto starts = [&](const char *word) {
        size_t n = std::strlen(word);
        return sql.size() - at > n && strncasecmp(sql.c_str() + at, word, n) == 0 &&
               std::isspace(static_cast<unsigned char>(sql[at + n]));
    };
    return starts("SELECT") || starts("WITH");
}

void SQLiteDB::drop_shared_statements()
{
    for (auto &entry : sharedStatements)
        sqlite3_finalize(entry.second);
    sharedStatements.clear();
}

qzmSQLVec SQLiteDB::db_exec(sqlite3 *db, std::string sqlStr, int *result, bool rawMode)
{
    qzmSQLVec rows;
    ExpandedSql ex = expand_value_tokens(sqlStr);
    bool cached = false;
    if (db == sharedDb) {
        shared_statement(ex.sql);
        // A change of the schema (a table rebuilt) drops every statement
        // prepared before it; only a plain query is kept for the next call.
        if (is_query(ex.sql))
            cached = true;
        else
            drop_shared_statements();
    }
    // Only the text with its "?" placeholders is logged: values never are.
    trace("db_exec", "statement: " + ex.sql);
    int status = SQLITE_ERROR;
    sqlite3_busy_handler(db, &SQLiteDB::lock_handler, nullptr);
    sqlite3_stmt *stmt = nullptr;
    if (!ex.ok) {
        trace("db_exec", "malformed value token in statement - not run");
    } else {
        if (cached) {
            auto found = sharedStatements.find(ex.sql);
            if (found != sharedStatements.end()) {
                stmt = found->second;
                sharedStatements.erase(found);  // back in once it ran cleanly
                status = SQLITE_OK;
            } else {
                status = sqlite3_prepare_v2(db, ex.sql.c_str(), static_cast<int>(ex.sql.size()), &stmt, nullptr);
            }
        } else {
            status = sqlite3_prepare_v2(db, ex.sql.c_str(), static_cast<int>(ex.sql.size()), &stmt, nullptr);
        }
        if (status != SQLITE_OK || stmt == nullptr) {
            if (status == SQLITE_OK)  // only white space or a comment
                status = SQLITE_DONE;
            std::string msg = "prepare failed with status " + std::to_string(status) + " [" +
                              sqlite3_errmsg(db) + "]";
            if (rawMode)
                trace("db_exec", msg);
            else
                log_error("SQLiteDB::db_exec()", msg);
            // A plain error is the statement's own (a missing table or
            // column, which the callers handle); anything else means the
            // file could not be read: locked, damaged or unreadable.
            if (status != SQLITE_DONE && (status & 0xff) != SQLITE_ERROR)
                cdblog.set_err(failure_code(status));
        } else if ((status = bind_expanded(stmt, ex)) == SQLITE_OK) {
            while (true) {
                int rc = sqlite3_step(stmt);
                if (rc == SQLITE_ROW) {
                    std::vector<std::vector<std::string>> row;
                    int cols = sqlite3_column_count(stmt);
                    for (int c = 0; c < cols; c++) {
                        const unsigned char *t = sqlite3_column_text(stmt, c);
                        int len = sqlite3_column_bytes(stmt, c);
                        const char *name = sqlite3_column_name(stmt, c);
                        row.push_back({name ? name : "",
                                       t ? std::string(reinterpret_cast<const char *>(t), len) : ""});
                    }
                    rows.push_back(std::move(row));
                    continue;
                }
                if (rc == SQLITE_DONE) {
                    status = SQLITE_OK;
                } else if (rc == SQLITE_BUSY) {
                    log_verbose(CDB_VERBOSE_LOW, "sqlite3_step(): Failed to obtain lock for database");
                    cdblog.set_err(CDB_SQL_LOCKED);
                    status = rc;
                } else {
                    trace("db_exec", std::string("step failed: ") + sqlite3_errmsg(db));
                    // A damaged file says so; every other failure is 29.
                    cdblog.set_err(failure_code(rc) == CDB_SQL_INVALIDDB ? CDB_SQL_INVALIDDB : CDB_SQL_EXEC);
                    status = rc;
                }
                break;
            }
            sqlite3_reset(stmt);
        }
    }
    if (stmt != nullptr && cached && status == SQLITE_OK) {
        // Kept for the next call of the same text: reset (above) and with no
        // value left bound. A statement that failed is not kept.
        sqlite3_clear_bindings(stmt);
        sharedStatements.emplace(ex.sql, stmt);
        stmt = nullptr;
    }
    if (stmt != nullptr) {
        int fr = sqlite3_finalize(stmt);
        // A failed step repeats its code here; only a new failure is news.
        if (fr != SQLITE_OK && status == SQLITE_OK)
            log_error("SQLiteDB::db_exec()", "sqlite3_finalize(): error code " + std::to_string(fr) +
                                                 " [" + sqlite3_errstr(fr) + "]");
    }
    if (status == SQLITE_DONE)
        status = SQLITE_OK;
    if (result)
        *result = status;
    trace("db_exec", "status " + std::to_string(status));
    return rows;
}

int SQLiteDB::lock_handler(void *, int count)
{
    if (count > 5)
        return 0;
    int wait = (count + 1) * 100000;
    log_verbose(CDB_VERBOSE_LOW, "Database locked - will retry in " + std::to_string(wait) + " microsecond(s)");
    ::usleep(wait);
    return 1;
}

// While a writer of any connection holds the reserved lock and does not yet
// want the exclusive one, the journal is that writer's own, not a hot one:
// a reader reads the last committed state as usual instead of contending
// with it for the exclusive lock that a rollback needs (a stream of short
// writes would otherwise starve every reader). SQLite's locks are POSIX
// record locks on fixed bytes past the first gigabyte (pending, then
// reserved); they are looked up in the kernel's lock table, because opening
// and closing the file here would drop any lock this process holds on it.
static bool journal_of_a_writer_at_work(const std::string &dbName)
{
    struct stat st;
    if (::stat(dbName.c_str(), &st) != 0)
        return false;
    const unsigned long long pendingByte = 0x40000000ULL, reservedByte = pendingByte + 1;
    std::ifstream locks("/proc/locks");
    std::string line;
    bool reserved = false, pending = false;
    while (std::getline(locks, line)) {
        std::istringstream in(line);
        std::string number, kind, mode, type, pid, id, from, to;
        if (!(in >> number >> kind) || kind == "->" || !(in >> mode >> type >> pid >> id >> from >> to))
            continue;
        unsigned major = 0, minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(id.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3 || inode != st.st_ino ||
            major != ::major(st.st_dev) || minor != ::minor(st.st_dev))
            continue;
        unsigned long long first = std::strtoull(from.c_str(), nullptr, 10);
        unsigned long long last = to == "EOF" ? ~0ULL : std::strtoull(to.c_str(), nullptr, 10);
        reserved = reserved || (first <= reservedByte && reservedByte <= last);
        pending = pending || (first <= pendingByte && pendingByte <= last);
    }
    return reserved && !pending;
}

int SQLiteDB::journal_handler(std::string dbName)
{
    std::string journal = dbName + "-journal";
    if (!file_exists(journal))
        return 0;
    if (journal_of_a_writer_at_work(dbName)) {
        trace("journal_handler", "the journal belongs to a writer at work - nothing to roll back");
        return 0;
    }
    log_verbose(CDB_VERBOSE_LOW, "Journal file detected - opening in write mode to allow rollback");
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(dbName.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK) {
        log_error("SQLiteDB::journal_handler()",
                  std::string("Failed to open database to rollback journal [ ") + sqlite3_errstr(rc) + " ]");
        sqlite3_close(db);
        return rc;
    }
    int status = 0;
    int before = cdblog.get_err();
    db_exec(db, "VACUUM", &status, true);
    if (status == SQLITE_BUSY) {
        if (before != CDB_SQL_LOCKED)
            log_error("SQLiteDB::journal_handler()",
                      "Database Locked - Cannot open database to rollback the detected journal");
    } else if (status != 0) {
        log_error("SQLiteDB::journal_handler()",
                  std::string("Database vacuum failed [ ") + sqlite3_errstr(status) + " ]");
    } else if (file_exists(journal)) {
        log_error("SQLiteDB::journal_handler()", "Failed to rollback journal");
        status = 1;
    } else {
        log_verbose(CDB_VERBOSE_LOW, "Journal rollback successful");
    }
    sqlite3_close(db);
    return status;
}

int SQLiteDB::is_valid_db(std::string dbName)
{
    int saved = cdblog.get_error_print_status();
    cdblog.trigger_error_print(0);
    sqlite3 *db = sqlite_open(dbName, true);
    int status = SQLITE_CANTOPEN;
    if (db != nullptr) {
        db_exec(db, "PRAGMA quick_check", &status, true);
        sqlite_close(db, 0);
    } else {
        // No connection, no check: a path that cannot be opened is not a
        // usable database.
        trace("is_valid_db", "cannot open " + dbName + " - reported invalid");
    }
    cdblog.trigger_error_print(saved);
    if (db == nullptr)
        return status;
    return status == SQLITE_NOTADB ? SQLITE_NOTADB : 0;
}

int SQLiteDB::sqlite_init(sqlite3 *db)
{
    if (cli.verboseFlag > 0) {
        int code = cdblog.get_err();
        log_verbose(CDB_VERBOSE_HIGH, "SQLiteDB::sqlite_init(): Resetting global qzmcdb error. Previous code was " +
                                          std::to_string(code) + " [ " + cdb_error_string(code) + "]");
    }
    cdblog.set_err(CDB_OK);
    return enable_foreign_key_support(db);
}

int SQLiteDB::enable_foreign_key_support(sqlite3 *db)
{
    int status = 0;
    db_exec(db, "PRAGMA foreign_keys = ON;", &status, true);
    return status;
}

int SQLiteDB::disable_foreign_key_support(sqlite3 *db)
{
    int status = 0;
    db_exec(db, "PRAGMA foreign_keys = OFF;", &status, true);
    return status;
}

bool SQLiteDB::has_foreign_key_support(sqlite3 *db)
{
    int status = 0;
    qzmSQLVec r = db_exec(db, "PRAGMA foreign_keys;", &status, true);
    return status == 0 && get_first_value(r, false, "") == "1";
}

std::vector<std::string> SQLiteDB::foreign_key_check(sqlite3 *db)
{
    int status = 0;
    qzmSQLVec r = db_exec(db, "PRAGMA foreign_key_check;", &status, true);
    if (status != 0)
        return {};
    return get_all_values(r, false, "");
}

int SQLiteDB::unset_vanilla(sqlite3 *db)
{
    if (sqlite3_total_changes(db) == 0)
        return 0;
    int rc = check_table(db, TBL_PROPS, false);
    if (rc != 0) {
        log_error("SQLiteDB::unset_vanilla()", "Failed to locate properties table");
        return rc;
    }
    int status = 0;
    db_exec(db, "UPDATE props SET " + sql_literal("value", "false") + " WHERE " +
                    sql_literal("key", "VANILLA") + " AND " +
                    sql_literal("value", "false", SQLiteValue::INVERSE) + ";",
            &status, true);
    trace("unset_vanilla", "status " + std::to_string(status));
    return status;
}

int SQLiteDB::qzmcdb_return_status_handler(int ret, int *sqlRet)
{
    if (sqlRet)
        *sqlRet = ret;
    return ret != 0 ? CDB_SQL_EXEC : CDB_OK;
}

// --- read path ---------------------------------------------------------

qzmSQLVec SQLiteDB::exec_sql_query(std::string dbName, std::string sqlCmd, int *result, int *cdbRes)
{
    int status = 1, colFlag = 0;
    sqlite3 *db = sqlite_open(dbName, true);
    if (db == nullptr)
        return {};
    qzmSQLVec rows = db_exec(db, sqlCmd, &status, true);
    if (status != 0 && has_column_error(db, status)) {
        trace("exec_sql_query", "missing column");
        colFlag = CDB_SQL_COLUMN;
    }
    if (result)
        *result = status;
    if (cdbRes)
        *cdbRes = colFlag;
    sqlite_close(db, 0);
    return rows;
}

qzmSQLVec SQLiteDB::perform_sql_select(std::string dbName, std::string selectStr,
                                       sql_table_syntax table, std::string whereStr,
                                       std::string additStr, int *result, int *cdbRes)
{
    return perform_sql_select_v2(dbName, selectStr, table, whereStr, additStr, false, result, cdbRes);
}

// One read-only connection serves both the table check and the query: the
// answer is the same as asking on two, at half the opens.
static qzmSQLVec select_once(SQLiteDB &q, const std::string &dbName, const std::string &name,
                             const std::string &sql, int &status, int &colFlag)
{
    status = 1;
    colFlag = 0;
    sqlite3 *db = q.sqlite_open(dbName, true);
    if (db == nullptr)
        return {};
    qzmSQLVec rows;
    int ts = sqlite3_table_column_metadata(db, "main", name.c_str(), nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr);
    if (ts == SQLITE_ERROR) {
        trace("perform_sql_select", "table " + name + " does not exist");
        // A file without a single table (an empty file, one never written)
        // holds no configuration at all: the caller must not take the
        // empty answer for a value that is merely unset.
        int count = 0;
        qzmSQLVec any = q.db_exec(db, "SELECT count(*) FROM sqlite_master;", &count, true);
        if (count == 0 && q.get_first_value(any, false, "") == "0")
            cdblog.set_err(CDB_VALNOTFOUND);
    } else if (ts != SQLITE_OK) {
        trace("perform_sql_select", "schema not readable, status " + std::to_string(ts));
        cdblog.set_err(q.failure_code(ts));
        status = ts;
    } else {
        rows = q.db_exec(db, sql, &status, true);
        if (status != 0 && q.has_column_error(db, status))
            colFlag = CDB_SQL_COLUMN;
    }
    q.sqlite_close(db, 0);
    return rows;
}

qzmSQLVec SQLiteDB::perform_sql_select_v2(std::string dbName, std::string selectStr,
                                          sql_table_syntax table, std::string whereStr,
                                          std::string additStr, bool handleColErr,
                                          int *result, int *cdbRes)
{
    std::string name = get_table_name(table, false);
    std::string sql = "SELECT " + selectStr + " FROM " + name;
    if (!whereStr.empty())
        sql += " WHERE " + whereStr;
    if (!additStr.empty())
        sql += " " + additStr;
    sql += ";";
    int status = 1, colFlag = 0;
    qzmSQLVec rows;
    if (!name.empty())
        rows = select_once(*this, dbName, name, sql, status, colFlag);
    if (status != 0 && colFlag == CDB_SQL_COLUMN) {
        trace("perform_sql_select_v2", "missing column in table " + name);
        if (handleColErr && force_table_rebuild(dbName, table, 0) == 0)
            rows = select_once(*this, dbName, name, sql, status, colFlag);
    }
    if (result)
        *result = status;
    if (cdbRes)
        *cdbRes = colFlag;
    return rows;
}

std::vector<std::string> SQLiteDB::list_tables(std::string dbName, bool showAll)
{
    std::string sql = "SELECT name FROM sqlite_master WHERE type = 'table'";
    if (!showAll)
        sql += " AND name NOT LIKE 'sqlite?_%' ESCAPE '?'";
    sql += ";";
    int status = 1;
    qzmSQLVec r = exec_sql_query(dbName, sql, &status, nullptr);
    if (status != 0)
        return {};
    return get_all_values(r, false, "");
}

int SQLiteDB::table_exists(std::string dbName, std::string table)
{
    int status = -1;
    qzmSQLVec r = exec_sql_query(dbName,
                                 "SELECT name FROM sqlite_master WHERE " + sql_literal("type", "table") +
                                     " AND " + sql_literal("name", table) + ";",
                                 &status, nullptr);
    if (status != 0)
        return -1;
    return r.empty() ? 0 : 1;
}

int SQLiteDB::holds_cluster_tables(std::string dbName)
{
    int status = -1;
    qzmSQLVec r = exec_sql_query(dbName, "SELECT name FROM sqlite_master WHERE type = 'table';", &status, nullptr);
    if (status != 0)
        return -1;
    std::vector<std::string> tables = get_all_values(r, false, "");
    for (int t = 0; t < TBL_COUNT; t++) {
        if (t == TBL_PROPS || t == TBL_GUIUSERS)
            continue;
        if (vec_has_val(get_table_name(static_cast<sql_table_syntax>(t), false), tables))
            return 1;
    }
    return 0;
}

std::string SQLiteDB::get_first_value(qzmSQLVec vvv, bool lowerCase, std::string prefix)
{
    std::string v;
    if (!vvv.empty() && !vvv[0].empty() && vvv[0][0].size() == 2)
        v = lowerCase ? lowerStr(vvv[0][0][1]) : vvv[0][0][1];
    return prefix + v;
}

std::vector<std::string> SQLiteDB::get_all_values(qzmSQLVec vvv, bool lowerCase, std::string prefix)
{
    std::vector<std::string> out;
    for (const auto &row : vvv)
        for (const auto &pair : row)
            if (pair.size() == 2)
                out.push_back(prefix + (lowerCase ? lowerStr(pair[1]) : pair[1]));
    return out;
}

std::string SQLiteDB::sql_escape_quotes(std::string s)
{
    return make_value_token(TOKEN_TEXT, s);
}

std::string SQLiteDB::sql_value(std::string value)
{
    return make_value_token(TOKEN_AUTO, value);
}

std::string SQLiteDB::sql_literal(std::string key, std::string value, int flags)
{
    std::string op = (flags & SQLiteValue::INVERSE) ? " != " : " = ";
    if ((flags & SQLiteValue::BARE) && value == "NULL")
        return key + op + "NULL";
    // The case-blind comparison folds ASCII letters as lower() would, but on
    // the column itself, so that an index made case-blind on it serves the
    // query instead of a scan that lower-cases every row. Its value is
    // always bound as text, like the names it is compared with.
    if (flags & SQLiteValue::NOCASE)
        return key + op + make_value_token(TOKEN_TEXT, lowerStr(value)) + " COLLATE NOCASE";
    return key + op + make_value_token(TOKEN_AUTO, value);
}

}  // namespace qzmcdb
