// GUI_Users: the web GUI's user accounts in the table `gui_users`.
//
// The management back end keeps its accounts here through the Python
// module; the command line never calls this class and the qzmcdb program
// does not contain it. The password column holds whatever digest text the
// caller hands in: this class never computes or compares it.
//
// Two rules guard the administrators: the first account must be one, and
// an account is not deleted while no other administrator would remain.
// Both are checked on a connection of their own before the write; nothing
// locks the check and the write together. Account names compare without
// regard to letter case. Results are cdb_error_enum codes unless a value is
// named; the reads give "" or -1 when there is nothing to read.
#ifndef QZMCDB_CDB_MISC_H
#define QZMCDB_CDB_MISC_H

#include <string>
#include <vector>

namespace qzmcdb {

enum gui_user_roles { USER_ROLE_VIEW = 0, USER_ROLE_OPS = 1, USER_ROLE_ADMIN = 2 };

class GUI_Users {
public:
    GUI_Users() {}

    // Every account name, in the order SQLite returns them; {} when the
    // table is missing or the read fails.
    std::vector<std::string> list_users(std::string dbName);
    // 0; 33 empty path or name; 41 an invalid role; 51 a first account that
    // is no administrator; 39 the name (in any case) or e-mail is taken; 29.
    int create_user(std::string dbName, std::string username, std::string realname = "",
                    std::string email = "", std::string password = "", int role = USER_ROLE_VIEW,
                    bool enabled = true);
    // 0 (also when no such account); 33; 51 when no other administrator
    // would remain or that cannot be told; 29.
    int delete_user(std::string dbName, std::string username);

    std::string read_realname(std::string dbName, std::string username);
    std::string read_email_address(std::string dbName, std::string username);
    std::string read_password_hash(std::string dbName, std::string username);
    // The setters: 0; 33; 29 a failed statement; 27 no such account. The
    // text "NULL" stores SQL NULL; an empty e-mail address stores NULL.
    int update_realname(std::string dbName, std::string username, std::string name);
    int update_email_address(std::string dbName, std::string username, std::string address);
    int delete_email_address(std::string dbName, std::string username);
    int update_password_hash(std::string dbName, std::string username, std::string password);

    // "view-only", "operator", "admin", else "invalid".
    std::string get_role_string(int id);
    int read_role_id(std::string dbName, std::string username);
    int read_last_login(std::string dbName, std::string username);
    int read_login_count(std::string dbName, std::string username);
    // 41 for an invalid role; no administrator rule applies.
    int update_role(std::string dbName, std::string username, int role);
    // Counts one login and stamps its time: 0, 33, 29 or 27.
    int login_user(std::string dbName, std::string username);
    bool is_account_enabled(std::string dbName, std::string username);
    int disable_account(std::string dbName, std::string username);
    int enable_account(std::string dbName, std::string username);

    // --- internal steps ------------------------------------------------
    // The raw SQLite status into *sqlRet; 29 for a non-zero one, else 0.
    int _perform_sql_cmd_gui_users(std::string dbName, std::string sqlCmd, int *changes = nullptr,
                                   int *sqlRet = nullptr);
    std::string _sqlite_read_gui_users_column(std::string dbName, std::string username, std::string column);
    std::string _read_user_info(std::string dbName, std::string username, std::string key);
    int _read_user_info_int(std::string dbName, std::string username, std::string key);
    int _update_user_info(std::string dbName, std::string username, std::string key, std::string value);
    // The administrators other than `username`; the select's status into
    // *result.
    std::vector<std::string> _list_admins(std::string dbName, std::string username, int *result = nullptr);
    // 1 no other administrator, 0 another one exists, -1 cannot tell.
    int _is_last_admin(std::string dbName, std::string username);
};

}  // namespace qzmcdb

#endif
