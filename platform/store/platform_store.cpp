// The node's state database: per-thread connections, statements and
// transactions, injected faults.
#include "platform_store.h"

#include "platform_devid.h"
#include "schema_sql.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qzmplatform {

namespace {

// Remembers the path and process it was opened for, so that state_db() can tell when it no longer
// fits.
struct Connection {
    sqlite3 *db = nullptr;
    pid_t pid = 0;
    std::string path;

    ~Connection()
    {
        // A connection inherited through fork belongs to the parent.
        if (db != nullptr && pid == getpid())
            sqlite3_close(db);
    }
};

thread_local Connection connection;

// Tries the folder itself first and goes to the parent only when that is missing. With only /a
// there, /a/b/c fails, the recursion makes /a/b, and the last mkdir makes c. EEXIST counts as
// success, so callers racing to make the same folder all get through.
int make_folder(const std::string &dir)
{
    if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST)
        return 0;
    if (errno != ENOENT)
        return -1;
    size_t slash = dir.find_last_of('/');
    // Ends the recursion when there is no parent left to make: a name without a slash, or one
    // directly under the root.
    if (slash == std::string::npos || slash == 0 || make_folder(dir.substr(0, slash)) != 0)
        return -1;
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST ? 0 : -1;
}

sqlite3 *open_state(const std::string &path)
{
    if (make_folder(platform_state_dir()) != 0)
        return nullptr;
    // The iSCSI configuration holds CHAP and RADIUS secrets (in the stored
    // base64 form, which is no protection): the database is root's alone,
    // and SQLite gives its journal files the same mode.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return nullptr;
    close(fd);
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
        // SQLite can hand out a handle even when opening fails, and it has to be closed all the
        // same.
        sqlite3_close(db);
        errno = EIO;
        return nullptr;
    }
    // Set before the first statement, so the ones below wait for a lock too.
    sqlite3_busy_timeout(db, 10000);
    // WAL is a property of the file; only the first opener switches it, and
    // a busy answer here means another process is doing just that.
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    // Unlike WAL, this belongs to the connection and not the file, so every open sets it.
    sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
    bool fresh;
    {
        // The inner block finalizes this statement before the schema is written.
        Statement known(db, "SELECT 1 FROM sqlite_master WHERE name = 'pool'");
        fresh = !known.step();
    }
    if (fresh) {
        Transaction t(db, true);
        if (t.result() != SQLITE_OK || sqlite3_exec(db, schema_sql, nullptr, nullptr, nullptr) != SQLITE_OK ||
            t.commit() != SQLITE_OK) {
            sqlite3_close(db);
            errno = EIO;
            return nullptr;
        }
    }
    return db;
}

}  // namespace

std::string state_file(const char *name)
{
    return std::string(platform_state_dir()) + "/" + name;
}

// Works out the path on every call, so a changed state folder takes effect at the next one.
// Statements on the old connection must be gone by then, or sqlite3_close refuses to close it.
sqlite3 *state_db()
{
    std::string path = state_file("platform.db");
    if (connection.db != nullptr && (connection.pid != getpid() || connection.path != path)) {
        if (connection.pid == getpid())
            sqlite3_close(connection.db);
        connection.db = nullptr;
    }
    // After a failed open db stays null, so the next call tries again.
    if (connection.db == nullptr) {
        connection.db = open_state(path);
        connection.pid = getpid();
        connection.path = path;
    }
    return connection.db;
}

Statement::Statement(sqlite3 *db, const char *sql)
{
    // A null db or failed prepare leaves stmt_ null and the error in rc_. Binds then do nothing,
    // step() returns false and run() returns that error, so callers can check once at the end.
    rc_ = db ? sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) : SQLITE_MISUSE;
}

Statement::~Statement()
{
    sqlite3_finalize(stmt_);
}

Statement &Statement::bind(int index, int64_t value)
{
    if (stmt_)
        sqlite3_bind_int64(stmt_, index, value);
    return *this;
}

Statement &Statement::bind(int index, const std::string &value)
{
    // SQLITE_TRANSIENT makes SQLite copy the text, which the const char * overload needs because
    // its string is a temporary.
    if (stmt_)
        sqlite3_bind_text(stmt_, index, value.data(), int(value.size()), SQLITE_TRANSIENT);
    return *this;
}

Statement &Statement::bind(int index, const char *value)
{
    return value ? bind(index, std::string(value)) : bind_null(index);
}

Statement &Statement::bind_null(int index)
{
    if (stmt_)
        sqlite3_bind_null(stmt_, index);
    return *this;
}

bool Statement::step()
{
    // Stops after SQLITE_DONE, because another sqlite3_step would start the statement over and an
    // INSERT would run twice.
    if (stmt_ == nullptr || !ok() || rc_ == SQLITE_DONE)
        return false;
    rc_ = sqlite3_step(stmt_);
    return rc_ == SQLITE_ROW;
}

int Statement::run()
{
    while (step()) {
    }
    return rc_;
}

void Statement::reset()
{
    if (stmt_) {
        // Keeps the bound values; only those that change need binding again.
        sqlite3_reset(stmt_);
        rc_ = SQLITE_OK;
    }
}

int64_t Statement::integer(int column) const
{
    return sqlite3_column_int64(stmt_, column);
}

std::string Statement::text(int column) const
{
    const unsigned char *t = sqlite3_column_text(stmt_, column);
    // The text is fetched first, so the byte count is that of its UTF-8 form. NULL comes back as
    // "", which only is_null() tells from an empty text.
    return t ? std::string(reinterpret_cast<const char *>(t), size_t(sqlite3_column_bytes(stmt_, column)))
             : std::string();
}

bool Statement::is_null(int column) const
{
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Transaction::Transaction(sqlite3 *db, bool write) : db_(db)
{
    rc_ = db ? sqlite3_exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN", nullptr, nullptr, nullptr) : SQLITE_MISUSE;
    open_ = rc_ == SQLITE_OK;
}

Transaction::~Transaction()
{
    if (open_)
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

int Transaction::commit()
{
    // A second commit gives SQLITE_MISUSE, and one after a failed BEGIN gives the error of that
    // BEGIN.
    if (!open_)
        return rc_ == SQLITE_OK ? SQLITE_MISUSE : rc_;
    rc_ = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    // A failed COMMIT, such as a busy one, can leave the transaction open, so the destructor still
    // rolls it back.
    open_ = rc_ != SQLITE_OK;
    return rc_;
}

// A count of 2 goes to 1 and then 0, after which the row no longer matches; -1 is not lowered and
// keeps matching.
std::optional<Fault> take_fault(sqlite3 *db, const char *function)
{
    // A plain read first: most calls have no fault, and a read takes no lock.
    {
        Statement due(db, "SELECT 1 FROM fault WHERE function = ?1 AND count != 0");
        due.bind(1, function);
        if (!due.step())
            return std::nullopt;
    }
    // One statement both takes a call and reads the fault, so two threads
    // never share the last counted call.
    Statement take(db, "UPDATE fault SET count = count - (count > 0) "
                       "WHERE function = ?1 AND count != 0 RETURNING code, errno");
    take.bind(1, function);
    // No row here means that another caller took the last counted call since the read above.
    if (!take.step())
        return std::nullopt;
    Fault f{int(take.integer(0)), int(take.integer(1))};
    // Steps the UPDATE to its end, after the row's values have been copied.
    take.run();
    return f;
}

// Gives nullopt when the row is missing and also when the read fails.
std::optional<std::string> setting(sqlite3 *db, const char *name)
{
    Statement s(db, "SELECT value FROM setting WHERE name = ?1");
    s.bind(1, name);
    if (!s.step())
        return std::nullopt;
    return s.text(0);
}

int set_setting(sqlite3 *db, const char *name, const std::string &value)
{
    Statement s(db, "INSERT OR REPLACE INTO setting (name, value) VALUES (?1, ?2)");
    s.bind(1, name).bind(2, value);
    // Success is SQLITE_DONE, not SQLITE_OK.
    return s.run();
}

}  // namespace qzmplatform
