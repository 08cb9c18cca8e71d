// Connections, statements, the busy handler, the hot-journal rollback, the
// vanilla mark, the read path and the binding of every value.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "cdb_test_util.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/CDB_Utils.h"
#include "qzmdb/QZMDB_Global.h"
#include "qzmdb/QZMDB_Props.h"

using namespace qzmcdb;
using cdbtest::raw_sql;
using cdbtest::raw_value;

namespace {

class qzmcdbSqlite : public cdbtest::CdbTest {
protected:
    SQLiteDB &q = qzmsql;
    int cmd(const std::string &sql, sql_table_syntax t = TBL_PROPS, int *changes = nullptr)
    {
        return q.perform_sql_cmd(db, t, sql, changes, 0);
    }
};

// Holds an exclusive lock on `db` from another connection for `ms`.
std::thread hold_lock(const std::string &db, int ms, std::atomic<bool> &locked)
{
    return std::thread([db, ms, &locked] {
        sqlite3 *h = nullptr;
        sqlite3_open(db.c_str(), &h);
        sqlite3_exec(h, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr);
        locked = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        sqlite3_exec(h, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_close(h);
    });
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST_F(qzmcdbSqlite, OpenReadOnlyNeverCreates)
{
    EXPECT_EQ(q.sqlite_open(db, true), nullptr);
    EXPECT_FALSE(cdbtest::TempDir().path().empty());
    EXPECT_FALSE(std::ifstream(db).good());
    sqlite3 *h = q.sqlite_open(db, false);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(q.has_foreign_key_support(h));
    EXPECT_EQ(q.sqlite_close(h, 0), 0);
    EXPECT_TRUE(std::ifstream(db).good());
    EXPECT_EQ(q.sqlite_close(nullptr, 0), 0);
}

TEST_F(qzmcdbSqlite, StatementResults)
{
    sqlite3 *h = q.sqlite_open(db, false);
    ASSERT_NE(h, nullptr);
    int st = -1;
    q.db_exec(h, "CREATE TABLE t (a TEXT UNIQUE, b TEXT);", &st, true);
    EXPECT_EQ(st, 0);
    q.db_exec(h, "INSERT INTO t VALUES ('x', NULL);", &st, true);
    EXPECT_EQ(st, 0);
    qzmSQLVec r = q.db_exec(h, "SELECT a, b FROM t;", &st, true);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], (std::vector<std::vector<std::string>>{{"a", "x"}, {"b", ""}}));
    r = q.db_exec(h, "SELECT a FROM t WHERE a = 'none';", &st, true);
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(st, 0);
    cdblog.set_err(0);
    q.db_exec(h, "INSERT INTO t VALUES ('x', 'y');", &st, true);
    EXPECT_EQ(st, SQLITE_CONSTRAINT);
    EXPECT_EQ(cdblog.get_err(), CDB_SQL_EXEC);
    q.db_exec(h, "SELECT absent_col FROM t;", &st, true);
    EXPECT_EQ(st, SQLITE_ERROR);
    EXPECT_TRUE(q.has_column_error(h, st));
    q.sqlite_close(h, 0);

    int code = 0;
    EXPECT_EQ(q.qzmcdb_return_status_handler(19, &code), CDB_SQL_EXEC);
    EXPECT_EQ(code, 19);
    EXPECT_EQ(q.qzmcdb_return_status_handler(0, nullptr), 0);
}

TEST_F(qzmcdbSqlite, ValuesAreBoundNeverSqlText)
{
    // Values that would change a statement built as text: a bare "--5"
    // opens a comment there, and the newline of the second value ends it.
    ASSERT_EQ(qzmdb_prop.create_prop(db, "k1", "one"), 0);
    ASSERT_EQ(qzmdb_prop.create_prop(db, "k2", "two"), 0);
    ASSERT_EQ(qzmdb_prop.create_prop(db, "k3", "three"), 0);
    int changes = -1;
    std::string hostile = "x'\nWHERE 1=1 --";
    EXPECT_EQ(q.perform_sql_cmd(db, TBL_PROPS,
                                "UPDATE props SET " + q.sql_literal("value", "--5") + ", " +
                                    q.sql_literal("update_reference", hostile) + " WHERE " +
                                    q.sql_literal("key", "k2") + ";",
                                &changes, 0),
              0);
    EXPECT_EQ(changes, 1);
    auto rows = raw_sql(db, "SELECT key, value, update_reference FROM props WHERE is_private = 0 ORDER BY key;");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"k1", "one", ""}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"k2", "--5", hostile}));
    EXPECT_EQ(rows[2], (std::vector<std::string>{"k3", "three", ""}));

    // The same through the stores.
    EXPECT_EQ(qzmdb_prop.update_prop(db, "k3", "--5", hostile), 0);
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM props WHERE value = '--5';"), "2");
    EXPECT_EQ(qzmdb_prop.read_prop(db, "k1"), "one");
    EXPECT_EQ(qzmdb_global.create_cluster_name(db, "--5"), 0);
    EXPECT_EQ(qzmdb_global.read_cluster_name(db), "--5");
}

TEST_F(qzmcdbSqlite, LiteralBindingRules)
{
    // Plain decimal integers bind as integers (007 reads back as 7); every
    // other value binds as text, unchanged.
    struct { std::string in; std::string stored; std::string type; } cases[] = {
        {"007", "7", "integer"}, {"-5", "-5", "integer"}, {"+7", "7", "integer"},
        {"5a", "5a", "text"}, {"--5", "--5", "text"}, {" 7", " 7", "text"},
        {"O'Neil", "O'Neil", "text"}, {"", "", "text"},
        {"99999999999999999999", "99999999999999999999", "text"},
    };
    raw_sql(db, "CREATE TABLE t (v);");
    for (const auto &c : cases) {
        raw_sql(db, "DELETE FROM t;");
        sqlite3 *h = q.sqlite_open(db, false);
        int st = -1;
        q.db_exec(h, "INSERT INTO t (v) VALUES (" + q.sql_value(c.in) + ");", &st, true);
        q.sqlite_close(h, 1);
        EXPECT_EQ(st, 0) << c.in;
        EXPECT_EQ(raw_value(db, "SELECT v FROM t;"), c.stored) << c.in;
        EXPECT_EQ(raw_value(db, "SELECT typeof(v) FROM t;"), c.type) << c.in;
    }
    // Quoted by its caller, or spliced into a longer quoted text: text.
    sqlite3 *h = q.sqlite_open(db, false);
    int st = -1;
    q.db_exec(h, "DELETE FROM t;", &st, true);
    q.db_exec(h, "INSERT INTO t (v) VALUES ('" + q.sql_escape_quotes("007") + "');", &st, true);
    q.db_exec(h, "INSERT INTO t (v) VALUES ('<" + q.sql_escape_quotes("it's") + ">');", &st, true);
    q.sqlite_close(h, 1);
    auto rows = raw_sql(db, "SELECT v, typeof(v) FROM t ORDER BY rowid;");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"007", "text"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"<it's>", "text"}));

    // Flags.
    raw_sql(db, "INSERT INTO t VALUES ('Svc1');");
    EXPECT_EQ(q.exec_sql_query(db, "SELECT v FROM t WHERE " + q.sql_literal("v", "SVC1", SQLiteValue::NOCASE) + ";",
                               nullptr, nullptr).size(), 1u);
    EXPECT_EQ(q.exec_sql_query(db, "SELECT v FROM t WHERE " + q.sql_literal("v", "Svc1", SQLiteValue::INVERSE) + ";",
                               nullptr, nullptr).size(), 2u);
    EXPECT_EQ(q.sql_literal("cluster_name", "NULL", SQLiteValue::BARE), "cluster_name = NULL");
}

// The case-blind comparison is made on the column, so that an index made
// case-blind on it answers instead of a scan of every row.
TEST_F(qzmcdbSqlite, CaseBlindLookupUsesTheIndex)
{
    raw_sql(db, "CREATE TABLE s (n TEXT NOT NULL COLLATE NOCASE, v TEXT, UNIQUE (n));"
                "INSERT INTO s VALUES ('Node1', 'one'), ('node2', 'two');");
    std::string where = " FROM s WHERE " + q.sql_literal("n", "NODE1", SQLiteValue::NOCASE) + ";";
    std::vector<std::string> plan = q.get_all_values(q.exec_sql_query(db, "EXPLAIN QUERY PLAN SELECT v" + where,
                                                                      nullptr, nullptr),
                                                     false, "");
    bool indexed = false;
    for (const std::string &p : plan)
        indexed = indexed || p.find("USING INDEX") != std::string::npos;
    EXPECT_TRUE(indexed) << stringify_vector(plan, " | ");
    EXPECT_EQ(q.get_all_values(q.exec_sql_query(db, "SELECT v" + where, nullptr, nullptr), false, ""),
              std::vector<std::string>{"one"});
    // Still no more than ASCII letters fold, as lower() folds them.
    EXPECT_TRUE(q.exec_sql_query(db, "SELECT v FROM s WHERE " + q.sql_literal("n", "NODE1 ", SQLiteValue::NOCASE) +
                                         ";",
                                 nullptr, nullptr).empty());
}

// A shared connection prepares each query text once and runs it again with
// the next values; no value of one call is left bound for the next, a
// statement that failed is not kept, and a change of the schema drops them.
TEST_F(qzmcdbSqlite, SharedConnectionReusesItsQueriesSafely)
{
    raw_sql(db, "CREATE TABLE mount_points (k TEXT, v TEXT); INSERT INTO mount_points VALUES ('a', '1'), ('b', '2');");
    int status = -1;
    auto ask = [&](const std::string &what, const std::string &key) {
        return q.get_all_values(q.perform_sql_select(db, what, TBL_MOUNTPOINTS, q.sql_literal("k", key), "",
                                                     &status, nullptr),
                                false, "");
    };
    {
        SharedConnection run(db, false);
        ASSERT_EQ(run.status(), 0);
        EXPECT_EQ(ask("v", "a"), std::vector<std::string>{"1"});
        EXPECT_EQ(status, 0);
        EXPECT_EQ(ask("v", "b"), std::vector<std::string>{"2"});
        EXPECT_TRUE(ask("v", "c").empty());
        EXPECT_EQ(status, 0);
        EXPECT_EQ(q.sharedStatements.size(), 1u);
        // A query that cannot be prepared (no such column) is not kept.
        EXPECT_TRUE(ask("nosuch", "a").empty());
        EXPECT_NE(status, 0);
        EXPECT_EQ(q.sharedStatements.size(), 1u);
    }
    // Every kept statement was finalized with the connection.
    EXPECT_TRUE(q.sharedStatements.empty());
    EXPECT_EQ(q.sharedDb, nullptr);
    {
        SharedConnection run(db, true);
        ASSERT_EQ(run.status(), 0);
        EXPECT_EQ(ask("*", "a"), (std::vector<std::string>{"a", "1"}));
        // A new column: the kept statements go, and the next query sees it.
        EXPECT_EQ(q.perform_sql_cmd(db, TBL_MOUNTPOINTS, "ALTER TABLE mount_points ADD COLUMN w TEXT DEFAULT 'x';",
                                    nullptr, 0),
                  0);
        EXPECT_TRUE(q.sharedStatements.empty());
        EXPECT_EQ(ask("*", "a"), (std::vector<std::string>{"a", "1", "x"}));
    }
    EXPECT_TRUE(q.sharedStatements.empty());
    // Not committed: rolled back, and the file is free for a new writer.
    EXPECT_EQ(raw_sql(db, "SELECT * FROM mount_points WHERE k = 'b';")[0].size(), 2u);
}

TEST_F(qzmcdbSqlite, StatementKindComesFromLeadingKeyword)
{
    // A value holding "DROP TABLE" or "DELETE FROM" does not change how the
    // statement is treated: the INSERT still creates its table.
    int changes = -1;
    EXPECT_EQ(q.perform_sql_cmd(db, TBL_PROPS,
                                "INSERT INTO props (key, value, is_private) VALUES ('" +
                                    q.sql_escape_quotes("DROP TABLE x") + "', '" +
                                    q.sql_escape_quotes("DELETE FROM y") + "', 0);",
                                &changes, 0),
              0);
    EXPECT_EQ(changes, 1);
    // A DELETE on a missing table runs nothing and creates nothing.
    EXPECT_EQ(q.perform_sql_cmd(db, TBL_SETENV, "  delete FROM setenv WHERE " + q.sql_literal("key", "a") + ";",
                                &changes, 0),
              0);
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(q.table_exists(db, "setenv"), 0);
    EXPECT_EQ(q.drop_sqlite_table(db, TBL_VIPS), 0);
    EXPECT_EQ(q.table_exists(db, "vips"), 0);
}

TEST_F(qzmcdbSqlite, VanillaMarkClearedByChangingConnections)
{
    ASSERT_EQ(qzmdb_prop.make_vanilla(db), 0);
    EXPECT_TRUE(qzmdb_prop.vanilla_status(db));
    // Reads leave it.
    qzmdb_prop.read_prop(db, "x");
    qzmdb_global.read_poll_time(db);
    EXPECT_TRUE(qzmdb_prop.vanilla_status(db));
    // A write with the preserving flag leaves it; any other write clears it.
    EXPECT_EQ(q.perform_sql_cmd(db, TBL_SETENV,
                                "INSERT INTO setenv VALUES ('s', 't', 'k', 'v');", nullptr, 1), 0);
    EXPECT_TRUE(qzmdb_prop.vanilla_status(db));
    EXPECT_EQ(q.perform_sql_cmd(db, TBL_SETENV,
                                "INSERT INTO setenv VALUES ('s', 't', 'k2', 'v');", nullptr, 0), 0);
    EXPECT_FALSE(qzmdb_prop.vanilla_status(db));
    EXPECT_EQ(raw_value(db, "SELECT value FROM props WHERE key = 'VANILLA';"), "false");
}

TEST_F(qzmcdbSqlite, ValidityOfFiles)
{
    std::string text = dir.file("text"), empty = dir.file("empty");
    std::ofstream(text) << "this is not a database, not at all, and long enough to tell so\n";
    std::ofstream(empty) << "";
    raw_sql(db, "CREATE TABLE t (a);");
    EXPECT_EQ(q.is_valid_db(text), SQLITE_NOTADB);
    EXPECT_EQ(q.is_valid_db(db), 0);
    EXPECT_EQ(q.is_valid_db(empty), 0);
    // Paths that cannot be opened at all are invalid, never a crash.
    EXPECT_NE(q.is_valid_db(dir.file("missing")), 0);
    EXPECT_NE(q.is_valid_db(dir.path()), 0);
    EXPECT_FALSE(std::ifstream(dir.file("missing")).good());
    EXPECT_EQ(cdblog.get_error_print_status(), 1);
}

TEST_F(qzmcdbSqlite, ReadPathStatuses)
{
    int st = -1, col = -1;
    qzmSQLVec r = q.perform_sql_select(db, "*", TBL_PROPS, "", "", &st, &col);
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(st, 1);
    EXPECT_EQ(col, 0);
    EXPECT_EQ(q.table_exists(db, "props"), -1);
    EXPECT_FALSE(std::ifstream(db).good());

    raw_sql(db, "CREATE TABLE props (key TEXT, value TEXT, is_private INTEGER);"
                "CREATE TABLE sqlitelike (a);");
    r = q.perform_sql_select(db, "key", TBL_PROPS, q.sql_literal("key", "none"), "", &st, &col);
    EXPECT_TRUE(r.empty());
    EXPECT_EQ(st, 0);
    r = q.perform_sql_select(db, "missing_col", TBL_PROPS, "", "", &st, &col);
    EXPECT_EQ(st, 1);
    EXPECT_EQ(col, CDB_SQL_COLUMN);
    EXPECT_EQ(q.table_exists(db, "props"), 1);
    EXPECT_EQ(q.table_exists(db, "global"), 0);

    raw_sql(db, "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT);");  // makes sqlite_sequence
    auto all = q.list_tables(db, true), user = q.list_tables(db, false);
    EXPECT_TRUE(vec_has_val("sqlite_sequence", all));
    EXPECT_FALSE(vec_has_val("sqlite_sequence", user));
    EXPECT_TRUE(vec_has_val("sqlitelike", user));

    EXPECT_EQ(q.get_first_value({}, false, "pre"), "pre");
    qzmSQLVec v = {{{"a", "X"}, {"b", "Y"}}, {{"a", ""}}};
    EXPECT_EQ(q.get_first_value(v, true, "%"), "%x");
    EXPECT_EQ(q.get_all_values(v, false, "%"), (std::vector<std::string>{"%X", "%Y", "%"}));
}

TEST_F(qzmcdbSqlite, BusyHandlerWaitsForALock)
{
    raw_sql(db, "CREATE TABLE props (key TEXT PRIMARY KEY, value TEXT, is_private INTEGER NOT NULL);");
    std::atomic<bool> locked{false};
    // Released within the handler's 2.1 s: the statement waits and succeeds.
    auto t = hold_lock(db, 250, locked);
    while (!locked)
        std::this_thread::yield();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cmd("INSERT INTO props VALUES ('a', 'b', 0);"), 0);
    EXPECT_GE(seconds_since(t0), 0.2);
    t.join();

    // Held well beyond it: the statement gives SQLITE_BUSY after about 2.1 s.
    // The lock is held long enough that a loaded machine cannot release it
    // before the handler gives up.
    locked = false;
    auto t2 = hold_lock(db, 6000, locked);
    while (!locked)
        std::this_thread::yield();
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(cmd("INSERT INTO props VALUES ('c', 'd', 0);"), SQLITE_BUSY);
    double waited = seconds_since(t0);
    EXPECT_GE(waited, 2.0);
    EXPECT_LT(waited, 5.0);
    t2.join();
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM props;"), "1");
}

TEST_F(qzmcdbSqlite, HotJournalRolledBackBeforeARead)
{
    raw_sql(db, "CREATE TABLE t (v BLOB); INSERT INTO t VALUES (randomblob(10));");
    // A writer dies in the middle of a transaction that has already spilled
    // pages into the file: it leaves a hot journal behind.
    pid_t pid = fork();
    if (pid == 0) {
        sqlite3 *h = nullptr;
        sqlite3_open(db.c_str(), &h);
        sqlite3_exec(h, "PRAGMA cache_size = 2; BEGIN;", nullptr, nullptr, nullptr);
        for (int i = 0; i < 200; i++)
            sqlite3_exec(h, "INSERT INTO t VALUES (randomblob(4000));", nullptr, nullptr, nullptr);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(std::ifstream(db + "-journal").good());

    cli.verboseFlag = 1;
    Debug::cliMode = true;
    testing::internal::CaptureStdout();
    int st = -1;
    qzmSQLVec r = q.exec_sql_query(db, "SELECT count(*) FROM t;", &st, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(st, 0);
    EXPECT_EQ(q.get_first_value(r, false, ""), "1");
    EXPECT_NE(out.find("Journal rollback successful"), std::string::npos);
    EXPECT_FALSE(std::ifstream(db + "-journal").good());
    EXPECT_EQ(raw_value(db, "PRAGMA integrity_check;"), "ok");
}

TEST_F(qzmcdbSqlite, HotJournalUnderALockFailsWithLockedCode)
{
    raw_sql(db, "CREATE TABLE t (v);");
    std::ofstream(db + "-journal") << "";  // present while another writer holds the lock
    std::atomic<bool> locked{false};
    auto t = hold_lock(db, 5000, locked);  // beyond the handler's 2.1 s
    while (!locked)
        std::this_thread::yield();
    Debug::cliMode = true;
    Debug::useColour = false;
    testing::internal::CaptureStderr();
    EXPECT_EQ(q.sqlite_open(db, true), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(cdblog.get_err(), CDB_SQL_LOCKED);
    EXPECT_EQ(err, "Error: Database Locked - Cannot open database to rollback the detected journal\n");
    t.join();
}
