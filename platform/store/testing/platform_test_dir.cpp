/*
 * Gives a test a temporary state folder and runs its SQL on the calling thread's state_db()
 * connection. The constructor sets QZM_PLATFORM_DIR, so the object must exist before the first
 * state call; the destructor unsets it and removes the folder.
 */
#include "platform_test_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace qzmplatform::testing {

StateDir::StateDir()
{
    // An array, because mkdtemp writes the final name over the X characters.
    char pattern[] = "/tmp/qzm-platform-test.XXXXXX";
    const char *made = mkdtemp(pattern);
    EXPECT_NE(nullptr, made);
    path_ = made ? made : "/nonexistent";
    setenv("QZM_PLATFORM_DIR", path_.c_str(), 1);
}

StateDir::~StateDir()
{
    unsetenv("QZM_PLATFORM_DIR");
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string StateDir::file(const std::string &name, int64_t size) const
{
    std::string p = path_ + "/" + name;
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0) << p;
    // Sets the size without writing data.
    EXPECT_EQ(0, ftruncate(fd, size));
    close(fd);
    return p;
}

void StateDir::sql(const std::string &statements) const
{
    char *error = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(state_db(), statements.c_str(), nullptr, nullptr, &error))
        << (error ? error : "") << "\n" << statements;
}

std::string StateDir::query(const std::string &select) const
{
    Statement s(state_db(), select.c_str());
    return s.step() ? s.text(0) : std::string();
}

}  // namespace qzmplatform::testing
