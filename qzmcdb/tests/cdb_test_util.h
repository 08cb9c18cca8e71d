// Shared fixture pieces for the cluster database tests: a temporary
// directory per test, direct SQL for set-up and inspection, and the sqlite3
// command line where the file itself is what is being checked.
#ifndef QZMCDB_TEST_UTIL_H
#define QZMCDB_TEST_UTIL_H

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "qzmdb/CDB_CLI.h"
#include "qzmdb/CDB_Debug.h"

namespace cdbtest {

class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/qzmcdb-test-XXXXXX";
        char *d = mkdtemp(tmpl);
        if (d)
            path_ = d;
    }
    ~TempDir()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs SQL straight through SQLite (no library code): set-up and checks.
inline std::vector<std::vector<std::string>> raw_sql(const std::string &db, const std::string &sql, int *rc = nullptr)
{
    std::vector<std::vector<std::string>> rows;
    sqlite3 *h = nullptr;
    int r = sqlite3_open(db.c_str(), &h);
    if (r == SQLITE_OK) {
        sqlite3_busy_timeout(h, 5000);
        r = sqlite3_exec(
            h, sql.c_str(),
            [](void *p, int n, char **v, char **) {
                auto *out = static_cast<std::vector<std::vector<std::string>> *>(p);
                std::vector<std::string> row;
                for (int i = 0; i < n; i++)
                    row.push_back(v[i] ? v[i] : "<NULL>");
                out->push_back(row);
                return 0;
            },
            &rows, nullptr);
    }
    sqlite3_close(h);
    if (rc)
        *rc = r;
    return rows;
}

inline std::string raw_value(const std::string &db, const std::string &sql)
{
    auto rows = raw_sql(db, sql);
    return rows.empty() || rows[0].empty() ? "" : rows[0][0];
}

// Output of the sqlite3 command line for one dot-command or statement.
inline std::string sqlite3_cli(const std::string &db, const std::string &cmd)
{
    std::string line = "sqlite3 '" + db + "' \"" + cmd + "\" 2>&1";
    std::string out;
    FILE *p = popen(line.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Keeps each test's view of the process-wide settings independent.
class CdbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        qzmcdb::cli.dbSelect = qzmcdb::SQLITE3;
        qzmcdb::cli.verboseFlag = 0;
        qzmcdb::Debug::cliMode = false;
        qzmcdb::Debug::useColour = true;
        qzmcdb::Debug::printErr = true;
        qzmcdb::cdblog.set_err(0);
        db = dir.file("cluster.db");
    }
    TempDir dir;
    std::string db;
};

}  // namespace cdbtest

#endif
