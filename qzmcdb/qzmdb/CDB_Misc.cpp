// The web GUI's user accounts.
//
// Every text, the account name included, is bound as text: a name or a
// full name such as "007" is stored, found and removed as written, never
// read as the number 7. Only the integer columns take numbers.
#include "qzmdb/CDB_Misc.h"

#include "qzmdb/CDB_Debug.h"
#include "qzmdb/CDB_Enums.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/CDB_Utils.h"
#include "qzmdb/QZMDB_Props.h"
#include "cdb_log.h"

namespace qzmcdb {

namespace {

// Used by the statements written out by hand here; the selects name the same table through
// TBL_GUIUSERS, so the two must stay in step.
const char *const TABLE = "gui_users";

// Gives the method name shown in front of a logged error: "create_user" becomes
// "GUI_Users::create_user()".
std::string origin(const char *op)
{
    return std::string("GUI_Users::") + op + "()";
}

// The account the statement is about, compared without regard to case by
// the column's collation.
std::string user_is(const std::string &username)
{
    // sql_escape_quotes returns a value token, not escaped text. db_exec swaps the token for a "?"
    // and binds the name, so a quote inside a name cannot end the SQL string.
    return "username = '" + qzmsql.sql_escape_quotes(username) + "'";
}

// The administrators other than `username` (all of them for "").
std::string other_admins(const std::string &username)
{
    // The number is USER_ROLE_ADMIN, and only the role is tested here.
    std::string where = "role = 2";
    // Both sides are lower-cased so that "Root" and "root" are one account. Otherwise an
    // administrator named in another case would be counted as somebody else and could be removed
    // as the last one.
    if (!username.empty())
        where += " AND lower(username) != '" + qzmsql.sql_escape_quotes(lowerStr(username)) + "'";
    return where;
}

// Decides how _update_user_info binds a value. An integer column added to the table must be listed
// here too, or its numbers are bound as text.
bool integer_column(const std::string &column)
{
    return column == "role" || column == "lastlogin" || column == "logincount" || column == "enabled";
}

}  // namespace

// The return value folds every non-zero status into CDB_SQL_EXEC; the raw status goes out through
// sqlRet, which create_user needs to recognise a constraint failure.
int GUI_Users::_perform_sql_cmd_gui_users(std::string dbName, std::string sqlCmd, int *changes, int *sqlRet)
{
    int status = qzmsql.perform_sql_cmd(dbName, TBL_GUIUSERS, sqlCmd, changes, 0);
    return qzmsql.qzmcdb_return_status_handler(status, sqlRet);
}

// The column name becomes part of the SQL text, since a bound parameter cannot stand for a column.
// It must therefore be a fixed name, as the public readers below pass, and not text from a user.
std::string GUI_Users::_sqlite_read_gui_users_column(std::string dbName, std::string username, std::string column)
{
    int status = 1;
    qzmSQLVec r = qzmsql.perform_sql_select(dbName, column, TBL_GUIUSERS, user_is(username), "", &status, nullptr);
    if (status != 0)
        return "";
    // db_exec turns SQL NULL into "", and get_first_value gives "" for no rows. An unknown
    // account, a NULL and an empty text thus look the same to the caller.
    return qzmsql.get_first_value(r, false, "");
}

std::string GUI_Users::_read_user_info(std::string dbName, std::string username, std::string key)
{
    if (dbName.empty() || key.empty()) {
        log_error(origin("_read_user_info"), dbName.empty() ? "No database path provided"
                                                            : "No key provided - cannot read value from database");
        cdblog.set_err(CDB_EMPTY_STRING);
        return "";
    }
    return _sqlite_read_gui_users_column(dbName, username, key);
}

int GUI_Users::_read_user_info_int(std::string dbName, std::string username, std::string key)
{
    std::string text = _read_user_info(dbName, username, key);
    // A stored integer never reads as empty text, so this means no such account, a NULL or a
    // failed read.
    if (text.empty()) {
        log_error(origin("_read_user_info_int"), "Empty string detected");
        return -1;
    }
    int status = 0;
    int value = strtoint(text, &status);
    if (status != 0)
        log_error(origin("_read_user_info_int"), "Cannot convert " + text + " to an integer");
    return value;
}

// Runs one UPDATE and judges it by the number of rows changed. As with the readers, key is pasted
// into the statement and must be a fixed column name.
int GUI_Users::_update_user_info(std::string dbName, std::string username, std::string key, std::string value)
{
    const std::string where = origin("_update_user_info");
    // The three checks do not return at once, so that one call logs every argument that is
    // missing.
    bool missing = false;
    if (dbName.empty()) {
        log_error(where, "No database path provided");
        missing = true;
    }
    if (username.empty()) {
        log_error(where, "No username provided - cannot update user info in database");
        missing = true;
    }
    if (key.empty()) {
        log_error(where, "No key provided - cannot update user info in database");
        missing = true;
    }
    if (missing)
        return CDB_EMPTY_STRING;
    // Three ways to bind: "NULL" becomes the SQL keyword in any column, "2" for role goes through
    // sql_value, which picks the type, and "007" for realname stays text.
    std::string bound;
    if (value == "NULL")
        bound = "NULL";
    else if (integer_column(key))
        bound = qzmsql.sql_value(value);
    else
        bound = "'" + qzmsql.sql_escape_quotes(value) + "'";
    std::string sql = std::string("UPDATE OR ABORT ") + TABLE + " SET " + key + " = " + bound + " WHERE " +
                      user_is(username) + ";";
    int changes = -1;
    if (_perform_sql_cmd_gui_users(dbName, sql, &changes) != CDB_OK)
        return CDB_SQL_EXEC;
    // SQLite counts a matched row as changed even when the new value equals the old one. Zero
    // therefore means that no account has this name, and writing the same value twice still
    // succeeds.
    if (changes < 1) {
        log_error(where, "Failed to update user info - no change detected in database");
        return CDB_SQL_UPDATE;
    }
    return CDB_OK;
}

std::vector<std::string> GUI_Users::list_users(std::string dbName)
{
    log_trace("GUI_Users::list_users(): called [dbName=" + dbName + "]");
    int status = 1;
    qzmSQLVec r = qzmsql.perform_sql_select(dbName, "username", TBL_GUIUSERS, "", "", &status, nullptr);
    if (status != 0)
        return {};
    // get_all_values flattens rows and columns into one list; with a single column selected that
    // is one entry per account.
    return qzmsql.get_all_values(r, false, "");
}

std::vector<std::string> GUI_Users::_list_admins(std::string dbName, std::string username, int *result)
{
    log_trace("GUI_Users::list_users(): called [dbName=" + dbName + "]");
    int status = 1;
    qzmSQLVec r = qzmsql.perform_sql_select(dbName, "username", TBL_GUIUSERS, other_admins(username), "", &status,
                                            nullptr);
    // A failed read and a table without other administrators both give an empty list; only this
    // status tells them apart.
    if (result != nullptr)
        *result = status;
    if (status != 0)
        return {};
    return qzmsql.get_all_values(r, false, "");
}

// The answer holds only for the moment of the read. delete_user does not rely on it but repeats
// the same filter inside its own transaction.
int GUI_Users::_is_last_admin(std::string dbName, std::string username)
{
    if (username.empty()) {
        log_error(origin("_is_last_admin"), "A non-empty user name is required");
        return -1;
    }
    int status = 1;
    std::vector<std::string> others = _list_admins(dbName, username, &status);
    if (status != 0)
        return -1;
    return others.empty() ? 1 : 0;
}

// Also serves as the range check for roles: create_user and update_role refuse whatever gives
// "invalid", so a new role needs a case here before it can be stored.
std::string GUI_Users::get_role_string(int id)
{
    switch (id) {
    case USER_ROLE_VIEW: return "view-only";
    case USER_ROLE_OPS: return "operator";
    case USER_ROLE_ADMIN: return "admin";
    default: return "invalid";
    }
}

int GUI_Users::create_user(std::string dbName, std::string username, std::string realname, std::string email,
                           std::string password, int role, bool enabled)
{
    const std::string where = origin("create_user");
    if (dbName.empty() || username.empty()) {
        log_error(where, dbName.empty() ? "No database path provided" : "No user name provided");
        return CDB_EMPTY_STRING;
    }
    if (get_role_string(role) == "invalid") {
        log_error(where, "Invalid role ID provided [" + std::to_string(role) + "]");
        return CDB_VALOUTOFRANGE;
    }
    // list_users also gives an empty list when the read fails, so a role below administrator is
    // refused then as well.
    if (list_users(dbName).empty() && role != USER_ROLE_ADMIN) {
        log_error(where, "The first user to be added to the database must be an admin");
        return CDB_VALIDFAIL;
    }
    SQLiteDB &q = qzmsql;
    // An empty e-mail is stored as NULL because SQLite lets any number of NULLs into a unique
    // column, while two empty strings would clash. The login time and count start at 0.
    std::string sql = std::string("INSERT OR FAIL INTO ") + TABLE +
                      " ( username, realname, email, password, role, lastlogin, logincount, enabled ) VALUES ('" +
                      q.sql_escape_quotes(username) + "', '" + q.sql_escape_quotes(realname) + "', " +
                      (email.empty() ? std::string("NULL") : "'" + q.sql_escape_quotes(email) + "'") + ", '" +
                      q.sql_escape_quotes(password) + "', " + std::to_string(role) + ", 0, 0, " +
                      (enabled ? "1" : "0") + ");";
    int status = 0;
    if (_perform_sql_cmd_gui_users(dbName, sql, nullptr, &status) == CDB_OK)
        return CDB_OK;
    // A broken constraint is reported as a name or e-mail already taken; other failures stay
    // CDB_SQL_EXEC.
    return status == SQLITE_CONSTRAINT ? CDB_VALEXISTS : CDB_SQL_EXEC;
}

int GUI_Users::delete_user(std::string dbName, std::string username)
{
    const std::string where = origin("delete_user");
    log_trace("GUI_Users::delete_user(): called [dbName=" + dbName + ", username=" + username + "]");
    if (dbName.empty() || username.empty()) {
        log_error(where, dbName.empty() ? "No database path provided" : "No user name provided");
        return CDB_EMPTY_STRING;
    }
    // Shared by the steps that cannot tell who the other administrators are; not knowing counts as
    // a refusal, so nothing is deleted.
    auto undetermined = [&] {
        log_error(where, "Falied to determine if " + username + " is the last administrator ");
        return CDB_VALIDFAIL;
    };
    // Opening for writing would create a missing file, so a mistyped path has to be caught before
    // sqlite_open.
    if (!file_exists(dbName))
        return undetermined();
    // The check and the delete are one write transaction: two processes
    // that each remove one of the last two administrators at once must not
    // both find the other one still there.
    SQLiteDB &q = qzmsql;
    sqlite3 *db = q.sqlite_open(dbName, false);
    if (db == nullptr)
        return undetermined();
    int status = 0;
    // IMMEDIATE takes the write lock now rather than at the DELETE, so no other process can change
    // the administrators after the SELECT. If another writer holds the lock, lock_handler waits
    // 0.1 to 0.6 seconds over six tries, about 2.1 in all, before this fails.
    q.db_exec(db, "BEGIN IMMEDIATE;", &status, true);
    if (status != 0) {
        q.sqlite_close(db, 0);
        return undetermined();
    }
    int rc = CDB_OK;
    qzmSQLVec others = q.db_exec(db,
                                 std::string("SELECT username FROM ") + TABLE + " WHERE " + other_admins(username) + ";",
                                 &status, true);
    // With "root" as the only administrator, deleting "bob" finds root and goes on, while deleting
    // "root" finds nobody and is refused.
    if (status != 0) {
        rc = undetermined();
    } else if (others.empty()) {
        log_error(where, "Cannot remove " + username + " - at least one administrator account is required");
        rc = CDB_VALIDFAIL;
    } else {
        // The number of deleted rows is not looked at, so an unknown name still ends in success.
        q.db_exec(db, std::string("DELETE FROM ") + TABLE + " WHERE " + user_is(username) + ";", &status, true);
        if (status == 0)
            q.db_exec(db, "COMMIT;", &status, true);
        if (status != 0)
            rc = CDB_SQL_EXEC;
    }
    if (rc != CDB_OK) {
        // A ROLLBACK that fails, for instance because SQLite has already ended the transaction,
        // would store its own result code over the one that explains the refusal.
        int keep = cdblog.get_err();
        q.db_exec(db, "ROLLBACK;", nullptr, true);
        cdblog.set_err(keep);
    }
    // Must follow the COMMIT or ROLLBACK: closing may update the vanilla mark in props, and that
    // write would be lost inside a transaction left open.
    q.sqlite_close(db, 0);
    return rc;
}

std::string GUI_Users::read_realname(std::string dbName, std::string username)
{
    return _read_user_info(dbName, username, "realname");
}

std::string GUI_Users::read_email_address(std::string dbName, std::string username)
{
    return _read_user_info(dbName, username, "email");
}

std::string GUI_Users::read_password_hash(std::string dbName, std::string username)
{
    return _read_user_info(dbName, username, "password");
}

int GUI_Users::update_realname(std::string dbName, std::string username, std::string name)
{
    return _update_user_info(dbName, username, "realname", name);
}

int GUI_Users::update_email_address(std::string dbName, std::string username, std::string address)
{
    // The text "NULL" is what _update_user_info turns into SQL NULL, so an empty address clears
    // the column just as delete_email_address does.
    return _update_user_info(dbName, username, "email", address.empty() ? "NULL" : address);
}

int GUI_Users::delete_email_address(std::string dbName, std::string username)
{
    return _update_user_info(dbName, username, "email", "NULL");
}

int GUI_Users::update_password_hash(std::string dbName, std::string username, std::string password)
{
    return _update_user_info(dbName, username, "password", password);
}

int GUI_Users::read_role_id(std::string dbName, std::string username)
{
    return _read_user_info_int(dbName, username, "role");
}

int GUI_Users::read_last_login(std::string dbName, std::string username)
{
    return _read_user_info_int(dbName, username, "lastlogin");
}

int GUI_Users::read_login_count(std::string dbName, std::string username)
{
    return _read_user_info_int(dbName, username, "logincount");
}

int GUI_Users::update_role(std::string dbName, std::string username, int role)
{
    // Checked before the write because _update_user_info does not look at the range of a value.
    if (get_role_string(role) == "invalid")
        return CDB_VALOUTOFRANGE;
    return _update_user_info(dbName, username, "role", std::to_string(role));
}

int GUI_Users::login_user(std::string dbName, std::string username)
{
    const std::string where = origin("trigger_user_login");
    if (dbName.empty() || username.empty()) {
        log_error(where, dbName.empty() ? "No database path provided"
                                        : "No username provided - cannot update user info in database");
        return CDB_EMPTY_STRING;
    }
    // The count is read first and written back raised by one: a stored 4 becomes 5.
    int count = _read_user_info_int(dbName, username, "logincount");
    if (count >= 0)
        count++;
    SQLiteDB &q = qzmsql;
    // One statement sets both columns, so the login time and the count cannot get out of step if
    // it fails.
    std::string sql = std::string("UPDATE OR ABORT ") + TABLE + " SET lastlogin = " +
                      q.sql_value(qzmdb_prop.get_timestamp()) + ", logincount = " + q.sql_value(std::to_string(count)) +
                      " WHERE " + user_is(username) + ";";
    int changes = -1;
    if (_perform_sql_cmd_gui_users(dbName, sql, &changes) != CDB_OK)
        return CDB_SQL_EXEC;
    if (changes < 1) {
        log_error(where, "Failed to update user info - no change detected in database");
        return CDB_SQL_UPDATE;
    }
    return CDB_OK;
}

bool GUI_Users::is_account_enabled(std::string dbName, std::string username)
{
    int enabled = _read_user_info_int(dbName, username, "enabled");
    // An unknown account or a failed read gives -1 and counts as disabled, so doubt never enables
    // an account.
    return enabled != -1 && enabled != 0;
}

int GUI_Users::disable_account(std::string dbName, std::string username)
{
    // Only the flag changes; the row with its password, role and login count stays for
    // enable_account to bring back.
    return _update_user_info(dbName, username, "enabled", "0");
}

int GUI_Users::enable_account(std::string dbName, std::string username)
{
    return _update_user_info(dbName, username, "enabled", "1");
}

}  // namespace qzmcdb
