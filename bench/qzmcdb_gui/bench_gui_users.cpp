// One web GUI login (read the count, write count and time) and one
// account-enabled test, on a database of 64 accounts.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "qzmdb/CDB_Misc.h"

using namespace qzmcdb;

namespace {

// Fills a temporary database with accounts once, on the first call of database(), and times two
// calls on user32 against it. Both benchmarks share that database, and it is built before their
// timed loops start. The number includes the administrator, so the loop that adds ordinary users
// starts at 1 and makes 63.
constexpr int ACCOUNTS = 64;

struct Database {
    Database()
    {
        char tmpl[] = "/tmp/qzmcdb-gui-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        path = dir + "/cluster.db";
        GUI_Users users;
        users.create_user(path, "admin", "Administrator", "admin@example.com", "digest", USER_ROLE_ADMIN);
        // The role cycles through 0, 1 and 2; user32 gets 2.
        for (int i = 1; i < ACCOUNTS; i++)
            users.create_user(path, "user" + std::to_string(i), "User", "", "digest", i % 3);
    }
    ~Database() { std::filesystem::remove_all(dir); }
    std::string dir, path;
};

Database &database()
{
    static Database d;
    return d;
}

void BM_LoginUser(benchmark::State &state)
{
    GUI_Users users;
    const std::string &db = database().path;
    for (auto _ : state)
        benchmark::DoNotOptimize(users.login_user(db, "user32"));
}
BENCHMARK(BM_LoginUser)->Unit(benchmark::kMicrosecond);

void BM_IsAccountEnabled(benchmark::State &state)
{
    GUI_Users users;
    const std::string &db = database().path;
    for (auto _ : state)
        benchmark::DoNotOptimize(users.is_account_enabled(db, "user32"));
}
BENCHMARK(BM_IsAccountEnabled)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
