// The schema as created, and the rebuild of a table that lacks a column.
#include "cdb_test_util.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/CDB_Utils.h"

using namespace qzmcdb;
using cdbtest::raw_sql;
using cdbtest::raw_value;

namespace {

// Checks the table definitions that the library creates and how it rebuilds a table whose columns
// are out of date. The tests mostly lay down an old table with raw SQL, then run a statement
// through perform_sql_cmd or perform_sql_select_v2, or call force_table_rebuild directly. A
// statement that names a missing column sets off a rebuild through a temp_ table and is then tried
// again. Afterwards the rows, the schema text, the foreign keys and the absence of the temp_ table
// are compared. A rebuild either completes or leaves the old table as it was.
class qzmcdbSchema : public cdbtest::CdbTest {
protected:
    SQLiteDB &q = qzmsql;
};

}  // namespace

TEST_F(qzmcdbSchema, EveryTableAsCreated)
{
    // What the sqlite3 command line shows is what older and newer releases
    // will find in the file, byte for byte.
    const char *expected[TBL_COUNT] = {
        "CREATE TABLE vips ( id INTEGER PRIMARY KEY, service_name TEXT NOT NULL, vip TEXT NOT NULL CHECK( CASE WHEN "
        "vip IS \"*\" THEN is_primary IS 0 END ), netmask TEXT, server_name TEXT NOT NULL, ipdevice TEXT NOT NULL, "
        "is_primary INTEGER, is_ipv6 INTEGER, ipdevice_logic TEXT,    unique (service_name, server_name COLLATE "
        "NOCASE, vip COLLATE NOCASE), FOREIGN KEY(service_name) REFERENCES services(name) );",
        "CREATE TABLE global ( id INTEGER PRIMARY KEY DEFAULT 0, cluster_name TEXT, cluster_description TEXT, "
        "cluster_ident TEXT, disc_hb_backoff TEXT, poll_time INTEGER, realtime INTEGER, event_notify TEXT, ip_device "
        "TEXT, fc_device TEXT, heartbeat_timeout INTEGER,net_cipher INTEGER );",
        "CREATE TABLE gui_users ( username TEXT UNIQUE COLLATE NOCASE, realname TEXT, email TEXT UNIQUE, password "
        "TEXT, role INTEGER, lastlogin INTEGER, logincount INTEGER DEFAULT 0, enabled INTEGER DEFAULT 1 );",
        "CREATE TABLE heartbeats ( type TEXT NOT NULL, source_node TEXT NOT NULL COLLATE NOCASE, destination_node "
        "TEXT NOT NULL COLLATE NOCASE, via_path TEXT COLLATE NOCASE, service_tag TEXT,id TEXT,unique (type, "
        "source_node COLLATE NOCASE, destination_node COLLATE NOCASE, via_path COLLATE NOCASE) );",
        "CREATE TABLE mount_points ( service TEXT, mount_point TEXT, pool TEXT, FOREIGN KEY(service) REFERENCES "
        "services(name), unique (service, mount_point, pool) );",
        "CREATE TABLE props ( key TEXT PRIMARY KEY, value TEXT CHECK(value <> '') , description TEXT, creation_time "
        "INTEGER, update_time INTEGER, update_reference TEXT, is_private INTEGER NOT NULL );",
        "CREATE TABLE servers ( service_name TEXT NOT NULL, server_name TEXT NOT NULL COLLATE NOCASE, priority "
        "INTEGER, start_monitor TEXT, fcdevice_logic TEXT, FOREIGN KEY(service_name) REFERENCES services(name), "
        "unique (service_name , server_name COLLATE NOCASE) );",
        "CREATE TABLE services ( name TEXT PRIMARY KEY, description TEXT, option TEXT, initimeout INTEGER, "
        "runtimeout INTEGER, priority INTEGER, storage_type TEXT NOT NULL DEFAULT 'disk' );",
        "CREATE TABLE setenv ( service_name TEXT NOT NULL, type TEXT NOT NULL, key TEXT NOT NULL, value TEXT,unique "
        "(service_name, key) );",
    };
    // The loop number serves both as table id and as index into expected, so the strings must
    // stand in the order of sql_table_syntax. A table added to the enum needs its text at the same
    // position, or the entries after it are compared with the wrong table.
    for (int t = 0; t < TBL_COUNT; t++) {
        auto id = static_cast<sql_table_syntax>(t);
        std::string name = q.get_table_name(id, false);
        // A write of a row-less table creates it; DELETE would not, so use
        // a statement that changes nothing.
        EXPECT_EQ(q.perform_sql_cmd(db, id, "UPDATE " + name + " SET rowid = rowid WHERE 0;", nullptr, 0), 0) << name;
        // The comparison is exact, so even the uneven blanks and commas in the expected texts
        // count. The shell ends its output with a line break, which is added here.
        EXPECT_EQ(cdbtest::sqlite3_cli(db, ".schema " + name), std::string(expected[t]) + "\n") << name;
    }
    EXPECT_EQ(q.get_table_name(TBL_SERVICES, true), "temp_services");
    // TBL_COUNT is one past the last table. Name and syntax lookups answer it with an empty
    // string, even when the temp_ name is asked for.
    EXPECT_EQ(q.get_table_name(TBL_COUNT, true), "");
    EXPECT_EQ(q.get_table_syntax(TBL_COUNT), "");
}

TEST_F(qzmcdbSchema, ConstraintsOfTheDefinitions)
{
    // The order matters: svc must exist before the later rows refer to it. The 'nosvc' row fails
    // on its foreign key, which SQLite enforces only on connections that switch it on. For vip '*'
    // the check becomes is_primary IS 0, which is false for 1, while another vip gives NULL and
    // passes. NodeA and nodea collide because server_name compares without case.
    struct { const char *sql; sql_table_syntax t; int rc; } cases[] = {
        {"INSERT INTO services (name) VALUES ('svc');", TBL_SERVICES, 0},
        {"INSERT INTO vips (service_name, vip, server_name, ipdevice) VALUES ('nosvc', '1.1.1.1', 'n', 'e');",
         TBL_VIPS, SQLITE_CONSTRAINT},
        {"INSERT INTO vips (service_name, vip, server_name, ipdevice, is_primary) VALUES ('svc', '*', 'n', 'e', 1);",
         TBL_VIPS, SQLITE_CONSTRAINT},
        {"INSERT INTO servers (service_name, server_name) VALUES ('svc', 'NodeA');", TBL_SERVERS, 0},
        {"INSERT INTO servers (service_name, server_name) VALUES ('svc', 'nodea');", TBL_SERVERS, SQLITE_CONSTRAINT},
        {"INSERT INTO props (key, value, is_private) VALUES ('k', '', 0);", TBL_PROPS, SQLITE_CONSTRAINT},
    };
    for (const auto &c : cases)
        EXPECT_EQ(q.perform_sql_cmd(db, c.t, c.sql, nullptr, 0), c.rc) << c.sql;
    // The svc row was inserted with a name only, so this value comes from the column's default.
    EXPECT_EQ(raw_value(db, "SELECT storage_type FROM services;"), "disk");
}

TEST_F(qzmcdbSchema, MissingColumnRepairedRowsKept)
{
    // A table of an older release, without update_reference, and a child
    // table whose rows reference it.
    raw_sql(db,
            "CREATE TABLE props ( key TEXT PRIMARY KEY, value TEXT, description TEXT, creation_time INTEGER, "
            "update_time INTEGER, is_private INTEGER NOT NULL, obsolete TEXT );"
            "INSERT INTO props (key, value, is_private, obsolete) VALUES ('a', '1', 0, 'x'), ('b', '2', 1, 'y');");
    // Starting at -1 shows that the call really sets the count. It must be 1 for the caller's own
    // insert, without the two rows that the rebuild copies.
    int changes = -1;
    // The old table has no update_reference, so this insert first fails, the table is rebuilt, and
    // the insert then succeeds on the new one. The caller sees only the final 0.
    EXPECT_EQ(q.perform_sql_cmd(db, TBL_PROPS,
                                "INSERT INTO props (key, value, update_reference, is_private) VALUES ('c', '3', "
                                "'me', 0);",
                                &changes, 0),
              0);
    EXPECT_EQ(changes, 1);
    auto rows = raw_sql(db, "SELECT key, value, is_private, update_reference FROM props ORDER BY key;");
    ASSERT_EQ(rows.size(), 3u);
    // Columns found in both shapes keep their values, including is_private. The column new to
    // these rows has no default and reads as NULL, which raw_sql shows as <NULL>.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"a", "1", "0", "<NULL>"}));
    EXPECT_EQ(rows[1], (std::vector<std::string>{"b", "2", "1", "<NULL>"}));
    EXPECT_EQ(rows[2], (std::vector<std::string>{"c", "3", "0", "me"}));
    // The table now has exactly the current definition.
    EXPECT_NE(cdbtest::sqlite3_cli(db, ".schema props").find("update_reference TEXT"), std::string::npos);
    // Columns unknown to the current definition are dropped together with their contents, so the
    // 'x' and 'y' stored in obsolete are gone.
    EXPECT_EQ(cdbtest::sqlite3_cli(db, ".schema props").find("obsolete"), std::string::npos);
    EXPECT_EQ(q.table_exists(db, "temp_props"), 0);

    // A column that no definition has: one rebuild, then the first failure.
    EXPECT_EQ(q.perform_sql_cmd(db, TBL_PROPS, "INSERT INTO props (nope) VALUES (1);", nullptr, 0), SQLITE_ERROR);
    // The rebuild set off by the unknown column copies the rows again, and none of the three is
    // lost or doubled.
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM props;"), "3");
}

TEST_F(qzmcdbSchema, SelectWithRepairAndForeignKeys)
{
    raw_sql(db,
            "CREATE TABLE services ( name TEXT PRIMARY KEY, description TEXT );"
            "INSERT INTO services VALUES ('svc', 'd');"
            "CREATE TABLE servers ( service_name TEXT NOT NULL, server_name TEXT NOT NULL COLLATE NOCASE, "
            "FOREIGN KEY(service_name) REFERENCES services(name) );"
            "INSERT INTO servers VALUES ('svc', 'nodeA');");
    int st = -1, col = -1;
    // With the repair flag off, the missing storage_type is only reported, through the last
    // argument. The table is left as it is, so the next call still has something to repair.
    qzmSQLVec r = q.perform_sql_select_v2(db, "name, storage_type", TBL_SERVICES, "", "", false, &st, &col);
    EXPECT_EQ(col, CDB_SQL_COLUMN);
    r = q.perform_sql_select_v2(db, "name, storage_type", TBL_SERVICES, "", "", true, &st, &col);
    EXPECT_EQ(st, 0);
    ASSERT_EQ(r.size(), 1u);
    // The indexes pick row 0, its second selected column, and the value within that column. The
    // old row had no storage_type, so the rebuilt table filled in its default.
    EXPECT_EQ(r[0][1][1], "disk");
    // The parent was replaced under its child: the reference still holds.
    EXPECT_EQ(raw_value(db, "PRAGMA foreign_key_check;"), "");
    // The refused delete proves more than the check above: the servers table still names services
    // as its parent. Had the reference moved to another table name during the swap, the delete
    // would go through.
    EXPECT_EQ(q.perform_sql_cmd(db, TBL_SERVICES, "DELETE FROM services WHERE name = 'svc';", nullptr, 0),
              SQLITE_CONSTRAINT);
}

TEST_F(qzmcdbSchema, LeftoverTempTableWithRowsIsTakenOver)
{
    // Rows stranded in temp_setenv by an interrupted older rebuild are
    // taken over, not lost.
    raw_sql(db,
            "CREATE TABLE setenv ( service_name TEXT NOT NULL, type TEXT NOT NULL, key TEXT NOT NULL );"
            "INSERT INTO setenv VALUES ('s1', 't', 'k1');"
            "CREATE TABLE temp_setenv ( service_name TEXT NOT NULL, type TEXT NOT NULL, key TEXT NOT NULL, value "
            "TEXT,unique (service_name, key) );"
            "INSERT INTO temp_setenv VALUES ('s0', 't', 'k0', 'v0');");
    // Both tables hold rows here, so the rebuild has to merge them: k1 from setenv and k0 from
    // temp_setenv.
    EXPECT_EQ(q.force_table_rebuild(db, TBL_SETENV, 0), 0);
    auto rows = raw_sql(db, "SELECT service_name, key, value FROM setenv ORDER BY key;");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"s0", "k0", "v0"}));
    // The old setenv had no value column, so k1 gets NULL, while k0 keeps the v0 it already had in
    // the temp_ table.
    EXPECT_EQ(rows[1], (std::vector<std::string>{"s1", "k1", "<NULL>"}));
    EXPECT_EQ(q.table_exists(db, "temp_setenv"), 0);
}

TEST_F(qzmcdbSchema, EmptyLeftoverTempTableIsReplaced)
{
    // An empty leftover of an old shape is dropped, so the rebuilt table
    // gets the current columns.
    raw_sql(db,
            "CREATE TABLE props ( key TEXT PRIMARY KEY, value TEXT, is_private INTEGER NOT NULL );"
            "INSERT INTO props VALUES ('a', '1', 0);"
            "CREATE TABLE temp_props ( key TEXT PRIMARY KEY, value TEXT, is_private INTEGER NOT NULL );");
    // The update names update_reference, which neither props nor the leftover temp_props has. It
    // can succeed only if the rebuild starts from a new temp_ table. sql_literal forms the column
    // and value pair, used here both as assignment and as condition.
    EXPECT_EQ(q.perform_sql_cmd(db, TBL_PROPS,
                                "UPDATE props SET " + q.sql_literal("update_reference", "r") + " WHERE " +
                                    q.sql_literal("key", "a") + ";",
                                nullptr, 0),
              0);
    EXPECT_EQ(raw_value(db, "SELECT update_reference FROM props WHERE key = 'a';"), "r");
    EXPECT_EQ(q.table_exists(db, "temp_props"), 0);
}

TEST_F(qzmcdbSchema, FailedRebuildChangesNothing)
{
    // A row that the current definition refuses (type NOT NULL) stops the
    // copy: the whole rebuild is undone, old table and rows in place.
    raw_sql(db,
            "CREATE TABLE setenv ( service_name TEXT NOT NULL, type TEXT, key TEXT NOT NULL );"
            "INSERT INTO setenv VALUES ('s1', NULL, 'k1'), ('s2', 't', 'k2');");
    // The full dump covers schema and rows together, so a partial copy or a changed definition
    // would show as a difference. The valid row s2 has to survive along with the refused s1.
    std::string before = cdbtest::sqlite3_cli(db, ".dump");
    EXPECT_EQ(q.force_table_rebuild(db, TBL_SETENV, 0), SQLITE_CONSTRAINT);
    EXPECT_EQ(cdbtest::sqlite3_cli(db, ".dump"), before);
    EXPECT_EQ(q.table_exists(db, "temp_setenv"), 0);
    // The insert names the missing value column, so a rebuild is tried and fails on the NULL type
    // again. The caller gets the SQLITE_ERROR of its own statement, not the SQLITE_CONSTRAINT that
    // the direct rebuild returns.
    EXPECT_EQ(q.perform_sql_cmd(db, TBL_SETENV, "INSERT INTO setenv (service_name, type, key, value) VALUES "
                                                "('s3', 't', 'k3', 'v');",
                                nullptr, 0),
              SQLITE_ERROR);
    // Still two: neither the failed rebuild nor the refused insert of s3 changed the table.
    EXPECT_EQ(raw_value(db, "SELECT count(*) FROM setenv;"), "2");
}
