// A node's platform state database, shared by the stand-ins that keep
// framework state (STMF, iSCSI target, services, faults, imported pools).
//
// Every thread gets its own connection, opened on first use and reopened
// when the state folder changes or after a fork (a connection never crosses
// a fork). Connections wait up to 10 s for a lock (the restore's threads,
// the server and the tool use one node's database at once) and the journal
// is WAL, so readers never wait for a writer. A change runs in one
// IMMEDIATE transaction, so concurrent read-modify-write steps never lose
// an update. Busy answers that outlast the wait come back as SQLITE_BUSY
// for the caller to turn into its own busy code.
#ifndef PLATFORM_STORE_H
#define PLATFORM_STORE_H

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>

namespace qzmplatform {

// The calling thread's connection to $QZM_PLATFORM_DIR/platform.db, the
// folder and schema made when missing; nullptr when it cannot be opened.
sqlite3 *state_db();

// $QZM_PLATFORM_DIR/<name>.
std::string state_file(const char *name);

// One prepared statement; values are always bound, never written into SQL.
class Statement {
public:
    Statement(sqlite3 *db, const char *sql);
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    Statement &bind(int index, int64_t value);
    Statement &bind(int index, const std::string &value);
    Statement &bind(int index, const char *value);   // null binds NULL
    Statement &bind_null(int index);

    // True while a row is there; afterwards result() is SQLITE_DONE or the error.
    bool step();
    int result() const { return rc_; }
    bool ok() const { return rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE; }
    // Runs to the end; SQLITE_DONE or the error.
    int run();
    void reset();

    int64_t integer(int column) const;
    std::string text(int column) const;
    bool is_null(int column) const;

private:
    sqlite3_stmt *stmt_ = nullptr;
    int rc_;
};

// A transaction that rolls back unless committed. Writers take the write
// lock at the start (IMMEDIATE).
class Transaction {
public:
    Transaction(sqlite3 *db, bool write);
    ~Transaction();
    Transaction(const Transaction &) = delete;
    Transaction &operator=(const Transaction &) = delete;
    int result() const { return rc_; }   // SQLITE_OK when it began
    int commit();

private:
    sqlite3 *db_;
    int rc_;
    bool open_ = false;
};

// An injected fault of the function, taking one of its counted calls: its
// code (and errno, 0 for none) when one is due. A count below 0 never runs out.
struct Fault {
    int code;
    int error_number;
};
std::optional<Fault> take_fault(sqlite3 *db, const char *function);

// Settings of the node (the framework's service and ALUA state).
std::optional<std::string> setting(sqlite3 *db, const char *name);
int set_setting(sqlite3 *db, const char *name, const std::string &value);

}  // namespace qzmplatform

#endif
