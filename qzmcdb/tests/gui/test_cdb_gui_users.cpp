// Web GUI accounts: the administrator rules, case-free names, the e-mail
// and text columns, logins and the enabled flag, each case a short script
// run on a database of its own and checked step by step.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "../cdb_test_util.h"
#include "qzmdb/CDB_Misc.h"
#include "qzmdb/CDB_SQLite.h"

using namespace qzmcdb;

namespace {

// Checks the GUI account calls through scripts kept as data: a case is a list of steps, each step
// names an operation, and one loop turns it into a GUI_Users call or a raw query and compares
// return code, value read and standard error with the step's expectations. Steps of a case share
// one database file, so their order matters, while different cases get different files. Three
// things the table cannot express have tests of their own: a login time between two clock
// readings, the file modes of the database and its copies, and two processes deleting at once.
enum Op {
    CREATE, DELETE, LOGIN, SET_ROLE, SET_NAME, SET_EMAIL, DROP_EMAIL, SET_PASSWORD, DISABLE, ENABLE,
    // reads: `value` is the expected text ("" empty, numbers in decimal)
    READ_ROLE, READ_NAME, READ_EMAIL, READ_PASSWORD, READ_COUNT, READ_LAST, IS_ENABLED, USERS,
    // raw SQL on the file: `text` the query, `value` the first column
    SQL,
};

// One row of a script. The defaults describe a successful call that prints nothing, so a row
// spells out only what differs. All three expectations are still compared on every step, which
// means an unexpected message fails a step that never mentions one. Rows use designated
// initialisers, which C++ accepts only in the order of the fields below, so moving a field breaks
// the tables.
struct Step {
    Op op;
    const char *user = "";
    const char *text = "";    // full name, e-mail, password or query
    const char *email = "";   // CREATE only
    // Used by CREATE and SET_ROLE. A CREATE row without it asks for a view-only account, which is
    // refused while the database has no account yet.
    int num = USER_ROLE_VIEW; // a role
    bool enabled = true;      // CREATE only
    // Read steps leave the loop's rc at 0, so a row that reads has to keep this default.
    int rc = 0;               // changing steps
    // Changing steps leave the loop's value empty, so they have to keep this default.
    const char *value = "";   // reads
    // Compared as a whole, the final line feed included, not searched for as a part.
    const char *err = "";     // standard error of the step
};

struct Case {
    const char *name;
    std::vector<Step> steps;
};

// Expected for a view-only and for an operator account alike: on an empty database only the
// administrator role gets through.
const char *const NOT_FIRST = "Error: The first user to be added to the database must be an admin\n";
// What a setter prints when its user name matches no row; it goes with the code CDB_SQL_UPDATE.
const char *const NO_CHANGE = "Error: Failed to update user info - no change detected in database\n";
// Printed when a number or flag is read for an account that is not there. A login of an unknown
// user prints this text first and the no-change text after it, which is why that row spells out
// both.
const char *const EMPTY = "Error: Empty string detected\n";

// Raw SQL steps look past the readers where these cannot tell two states apart: READ_EMAIL gives
// an empty text for a missing address, and only typeof(email) shows that the column is really
// NULL. In the first case the expected "0,0,1,2" reads as login count 0, last login 0, enabled 1
// and role 2, the state of a new administrator. The rows for ROOT and rOOt reach the account
// created as root, whereas 007 and 7 must stay two accounts although they are equal as numbers.
const Case cases[] = {
    {"the first account must be an administrator",
     {{.op = CREATE, .user = "guest", .num = USER_ROLE_VIEW, .rc = CDB_VALIDFAIL, .err = NOT_FIRST},
      {.op = CREATE, .user = "ops", .num = USER_ROLE_OPS, .rc = CDB_VALIDFAIL, .err = NOT_FIRST},
      {.op = USERS, .value = ""},
      {.op = CREATE, .user = "root", .text = "Root User", .email = "root@example.com", .num = USER_ROLE_ADMIN},
      {.op = SQL, .text = "SELECT logincount || ',' || lastlogin || ',' || enabled || ',' || role FROM gui_users", .value = "0,0,1,2"},
      {.op = CREATE, .user = "guest", .num = USER_ROLE_VIEW},
      {.op = USERS, .value = "guest,root"}}},
    {"names are unique whatever their case",
     {{.op = CREATE, .user = "root", .num = USER_ROLE_ADMIN},
      {.op = CREATE, .user = "ROOT", .rc = CDB_VALEXISTS},
      {.op = CREATE, .user = "Root", .num = USER_ROLE_ADMIN, .rc = CDB_VALEXISTS},
      {.op = READ_ROLE, .user = "rOOt", .value = "2"}}},
    {"an e-mail address is shared by no two accounts, its absence by any number",
     {{.op = CREATE, .user = "root", .text = "", .email = "a@example.com", .num = USER_ROLE_ADMIN},
      {.op = CREATE, .user = "guest", .text = "", .email = "a@example.com", .rc = CDB_VALEXISTS},
      {.op = CREATE, .user = "g1"},
      {.op = CREATE, .user = "g2"},
      {.op = SQL, .text = "SELECT count(*) FROM gui_users WHERE email IS NULL", .value = "2"},
      {.op = SET_EMAIL, .user = "g1", .text = "b@example.com"},
      {.op = SET_EMAIL, .user = "g2", .text = "b@example.com", .rc = CDB_SQL_EXEC},
      {.op = SET_EMAIL, .user = "g1", .text = ""},
      {.op = SQL, .text = "SELECT typeof(email) FROM gui_users WHERE username = 'g1'", .value = "null"},
      {.op = SET_EMAIL, .user = "nobody", .text = "c@example.com", .rc = CDB_SQL_UPDATE, .err = NO_CHANGE},
      {.op = DROP_EMAIL, .user = "root"},
      {.op = READ_EMAIL, .user = "root", .value = ""}}},
    {"roles outside 0 to 2 are refused",
     {{.op = CREATE, .user = "root", .num = 3, .rc = CDB_VALOUTOFRANGE, .err = "Error: Invalid role ID provided [3]\n"},
      {.op = CREATE, .user = "root", .num = -1, .rc = CDB_VALOUTOFRANGE, .err = "Error: Invalid role ID provided [-1]\n"},
      {.op = CREATE, .user = "root", .num = USER_ROLE_ADMIN},
      {.op = SET_ROLE, .user = "root", .num = 3, .rc = CDB_VALOUTOFRANGE},
      {.op = SET_ROLE, .user = "root", .num = -1, .rc = CDB_VALOUTOFRANGE},
      {.op = READ_ROLE, .user = "root", .value = "2"}}},
    {"the last administrator stays, in any spelling of its name",
     {{.op = CREATE, .user = "root", .num = USER_ROLE_ADMIN},
      {.op = CREATE, .user = "guest"},
      {.op = DELETE, .user = "root", .rc = CDB_VALIDFAIL, .err = "Error: Cannot remove root - at least one administrator account is required\n"},
      {.op = DELETE, .user = "ROOT", .rc = CDB_VALIDFAIL, .err = "Error: Cannot remove ROOT - at least one administrator account is required\n"},
      {.op = DELETE, .user = "guest"},
      {.op = DELETE, .user = "nobody"},
      {.op = USERS, .value = "root"}}},
    {"demoting the only administrator blocks every deletion until there is one again",
     {{.op = CREATE, .user = "root", .num = USER_ROLE_ADMIN},
      {.op = CREATE, .user = "guest"},
      {.op = SET_ROLE, .user = "root", .num = USER_ROLE_OPS},
      {.op = DELETE, .user = "guest", .rc = CDB_VALIDFAIL, .err = "Error: Cannot remove guest - at least one administrator account is required\n"},
      {.op = SET_ROLE, .user = "guest", .num = USER_ROLE_ADMIN},
      {.op = DELETE, .user = "root"},
      {.op = USERS, .value = "guest"}}},
    {"without the table nothing can be deleted",
     {{.op = DELETE, .user = "root", .rc = CDB_VALIDFAIL, .err = "Error: Falied to determine if root is the last administrator \n"},
      {.op = USERS, .value = ""}}},
    {"the text NULL of a setter is SQL NULL, of a new account a text",
     {{.op = CREATE, .user = "root", .text = "NULL", .num = USER_ROLE_ADMIN},
      {.op = READ_NAME, .user = "root", .value = "NULL"},
      {.op = SET_NAME, .user = "root", .text = "NULL"},
      {.op = READ_NAME, .user = "root", .value = ""},
      {.op = SQL, .text = "SELECT typeof(realname) FROM gui_users", .value = "null"},
      {.op = SET_NAME, .user = "nobody", .text = "x", .rc = CDB_SQL_UPDATE, .err = NO_CHANGE}}},
    {"texts that look like numbers stay texts",
     {{.op = CREATE, .user = "007", .text = "007", .email = "", .num = USER_ROLE_ADMIN},
      {.op = CREATE, .user = "7", .num = USER_ROLE_ADMIN},
      {.op = READ_ROLE, .user = "007", .value = "2"},
      {.op = READ_NAME, .user = "007", .value = "007"},
      {.op = SET_PASSWORD, .user = "007", .text = "0001"},
      {.op = READ_PASSWORD, .user = "007", .value = "0001"},
      {.op = DELETE, .user = "007"},
      {.op = USERS, .value = "7"}}},
    {"logins are counted and stamped",
     {{.op = CREATE, .user = "root", .num = USER_ROLE_ADMIN},
      {.op = LOGIN, .user = "nobody", .rc = CDB_SQL_UPDATE, .err = "Error: Empty string detected\n"
                                                    "Error: Failed to update user info - no change detected in database\n"},
      {.op = READ_COUNT, .user = "root", .value = "0"},
      {.op = LOGIN, .user = "root"},
      {.op = LOGIN, .user = "ROOT"},
      {.op = READ_COUNT, .user = "root", .value = "2"},
      {.op = READ_COUNT, .user = "nobody", .value = "-1", .err = EMPTY}}},
    {"the enabled flag",
     {{.op = CREATE, .user = "root", .num = USER_ROLE_ADMIN},
      {.op = IS_ENABLED, .user = "root", .value = "1"},
      {.op = DISABLE, .user = "root"},
      {.op = IS_ENABLED, .user = "root", .value = "0"},
      {.op = ENABLE, .user = "root"},
      {.op = IS_ENABLED, .user = "root", .value = "1"},
      {.op = CREATE, .user = "off", .enabled = false},
      {.op = IS_ENABLED, .user = "off", .value = "0"},
      {.op = IS_ENABLED, .user = "nobody", .value = "0", .err = EMPTY},
      {.op = DISABLE, .user = "nobody", .rc = CDB_SQL_UPDATE, .err = NO_CHANGE}}},
    {"empty arguments",
     {{.op = CREATE, .user = "", .num = USER_ROLE_ADMIN, .rc = CDB_EMPTY_STRING, .err = "Error: No user name provided\n"},
      {.op = DELETE, .user = "", .rc = CDB_EMPTY_STRING, .err = "Error: No user name provided\n"},
      {.op = LOGIN, .user = "", .rc = CDB_EMPTY_STRING, .err = "Error: No username provided - cannot update user info in database\n"},
      {.op = SET_NAME, .user = "", .text = "x", .rc = CDB_EMPTY_STRING, .err = "Error: No username provided - cannot update user info in database\n"}}},
};

// Turns a list of names into one text that a step can hold: guest and root become "guest,root",
// and an empty list becomes an empty text.
std::string joined(const std::vector<std::string> &v)
{
    std::string s;
    // The comma goes in front of a name once the result has content, so there is none at either
    // end.
    for (const std::string &x : v)
        s += (s.empty() ? "" : ",") + x;
    return s;
}

// Holds the GUI_Users object that the tests call, and fixes how messages are printed.
class GuiUsers : public cdbtest::CdbTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first, so the two flags below hold whatever it does.
        CdbTest::SetUp();
        Debug::cliMode = true;
        // Standard error is compared byte for byte, and colour codes around a message would break
        // the match.
        Debug::useColour = false;
    }
    GUI_Users users;
};

// Runs the table. A mismatch is reported without ending the case, so later steps may fail merely
// because an earlier one did: start from the first failure.
TEST_F(GuiUsers, Cases)
{
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The counter gives case0.db, case1.db and so on, so no case sees accounts of another.
        std::string file = dir.file("case" + std::to_string(n++) + ".db");
        int i = 0;
        for (const Step &s : c.steps) {
            // Counted from 0 within the case, so a failure report points to the row.
            SCOPED_TRACE("step " + std::to_string(i++));
            // Capturing starts and ends within the step, because googletest allows one capture of
            // standard error at a time. It ends before the comparisons, which keeps their own
            // reports out of the captured text.
            testing::internal::CaptureStderr();
            int rc = 0;
            std::string value;
            // Changing operations fill rc and reading ones fill value; numbers become decimal text
            // so that one string comparison serves them all.
            switch (s.op) {
            case CREATE: rc = users.create_user(file, s.user, s.text, s.email, "digest", s.num, s.enabled); break;
            case DELETE: rc = users.delete_user(file, s.user); break;
            case LOGIN: rc = users.login_user(file, s.user); break;
            case SET_ROLE: rc = users.update_role(file, s.user, s.num); break;
            case SET_NAME: rc = users.update_realname(file, s.user, s.text); break;
            case SET_EMAIL: rc = users.update_email_address(file, s.user, s.text); break;
            case DROP_EMAIL: rc = users.delete_email_address(file, s.user); break;
            case SET_PASSWORD: rc = users.update_password_hash(file, s.user, s.text); break;
            case DISABLE: rc = users.disable_account(file, s.user); break;
            case ENABLE: rc = users.enable_account(file, s.user); break;
            case READ_ROLE: value = std::to_string(users.read_role_id(file, s.user)); break;
            case READ_NAME: value = users.read_realname(file, s.user); break;
            case READ_EMAIL: value = users.read_email_address(file, s.user); break;
            case READ_PASSWORD: value = users.read_password_hash(file, s.user); break;
            case READ_COUNT: value = std::to_string(users.read_login_count(file, s.user)); break;
            case READ_LAST: value = std::to_string(users.read_last_login(file, s.user)); break;
            // A disabled and an unknown account both give "0" here; the message expected in err
            // tells them apart.
            case IS_ENABLED: value = users.is_account_enabled(file, s.user) ? "1" : "0"; break;
            case USERS: value = joined(users.list_users(file)); break;
            case SQL: value = cdbtest::raw_value(file, s.text); break;
            }
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(rc, s.rc);
            EXPECT_EQ(value, s.value);
            EXPECT_EQ(err, s.err);
        }
    }
}

TEST_F(GuiUsers, LastLoginIsTheTimeOfTheLatestLogin)
{
    ASSERT_EQ(users.create_user(db, "root", "", "", "", USER_ROLE_ADMIN), CDB_OK);
    // An account that has never logged in reads as 0, not as an error.
    EXPECT_EQ(users.read_last_login(db, "root"), 0);
    ASSERT_EQ(users.login_user(db, "root"), CDB_OK);
    // Taken after the first login, so the range checked below belongs to the second one.
    long before = static_cast<long>(std::time(nullptr));
    ASSERT_EQ(users.login_user(db, "root"), CDB_OK);
    long after = static_cast<long>(std::time(nullptr));
    long last = users.read_last_login(db, "root");
    // Both bounds are inclusive because the clock counts whole seconds: before, last and after are
    // often the same number.
    EXPECT_GE(last, before);
    EXPECT_LE(last, after);
}

TEST_F(GuiUsers, RoleTexts)
{
    // Besides the three roles, one number above the range and one below it must give a text too.
    const std::pair<int, const char *> roles[] = {
        {0, "view-only"}, {1, "operator"}, {2, "admin"}, {3, "invalid"}, {-1, "invalid"}};
    for (const auto &[id, text] : roles)
        EXPECT_EQ(users.get_role_string(id), text) << id;
}

// The accounts hold password digests: the database and every copy of it
// are for their owner alone.
TEST_F(GuiUsers, FilesHoldingDigestsArePrivate)
{
    ASSERT_EQ(users.create_user(db, "root", "", "", "digest", USER_ROLE_ADMIN), CDB_OK);
    // No target is named here; the copy is looked for below under the database path with .tmp
    // added.
    ASSERT_EQ(qzmsql.create_snapshot(db), 0);
    ASSERT_EQ(qzmsql.create_snapshot_v2(db, db + ".snap"), 0);
    for (const std::string &path : {db, db + ".tmp", db + ".snap"}) {
        struct stat st;
        // A missing copy ends the test here, before the unfilled stat buffer could be read.
        ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
        // The mask removes the file type and keeps the permission, set-id and sticky bits: a
        // regular file with mode 0100600 gives 0600, while 0100644 would give 0644 and fail.
        EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
    }
}

}  // namespace

// Two processes each remove one of the last two administrators at the same
// moment: one of them is refused, every time, and an administrator stays.
TEST_F(GuiUsers, ConcurrentRemovalsKeepOneAdministrator)
{
    // Whether the two deletions really overlap is up to the scheduler, so the race is run many
    // times.
    constexpr int ROUNDS = 20;
    for (int round = 0; round < ROUNDS; round++) {
        SCOPED_TRACE(round);
        // A new file each time, since the previous round leaves its database with a single
        // administrator.
        db = dir.file("round" + std::to_string(round) + ".db");
        ASSERT_EQ(users.create_user(db, "ann", "Ann", "", "x", USER_ROLE_ADMIN, true), 0);
        ASSERT_EQ(users.create_user(db, "bob", "Bob", "", "x", USER_ROLE_ADMIN, true), 0);
        // The pipe is the starting gate. A read on it returns only when no write end is open in
        // any process, so each child closes its inherited copy and then blocks until the parent
        // closes the last one.
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        pid_t kids[2];
        const char *names[2] = {"ann", "bob"};
        for (int k = 0; k < 2; k++) {
            kids[k] = fork();
            if (kids[k] == 0) {
                char c;
                ::close(go[1]);
                // Both start together when the parent closes the pipe.
                ssize_t n = ::read(go[0], &c, 1);
                (void)n;
                // _exit ends the child without running the test program's exit handlers or
                // flushing buffers copied by fork. The status is 0 for a deletion that succeeded
                // and 1 for any other result.
                _exit(users.delete_user(db, names[k]) == 0 ? 0 : 1);
            }
        }
        ::close(go[0]);
        ::close(go[1]);
        int removed = 0;
        for (pid_t kid : kids) {
            int st = 0;
            waitpid(kid, &st, 0);
            // A child killed by a signal must not pass for one that was refused.
            ASSERT_TRUE(WIFEXITED(st));
            removed += WEXITSTATUS(st) == 0 ? 1 : 0;
        }
        // Two would mean that both children found the other administrator still present; zero
        // would mean that neither deletion got through.
        EXPECT_EQ(removed, 1);
        // Read from the file itself, so the result does not rest on the exit statuses alone.
        EXPECT_EQ(cdbtest::raw_value(db, "SELECT count(*) FROM gui_users WHERE role = 2;"), "1");
    }
}
