// The pool of a run: the name without its trailing slash and the mount
// point of its root file system, on the platform's pools.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "lunward/lib/flog.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/zpool.h"
#include "platform_test_dir.h"

namespace {

using qzmplatform::testing::StateDir;

// Builds pools in a state folder and checks what a handle holds after a lookup on them. make_pool
// writes the description to pools/<name>/pool.json and, for an imported pool, adds a row to the
// pool table that names that folder. The first test runs a table of arguments through
// lunward_zpool_init; the second plants a fault row and calls lunward_get_zpool_mount_point
// directly. The StateDir must exist first, because pools and faults go through it.
void make_pool(const StateDir &dir, const std::string &name, const std::string &description, bool imported)
{
    std::string folder = dir.path() + "/pools/" + name;
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/pool.json") << description;
    if (imported)
        dir.sql("INSERT INTO pool VALUES ('" + name + "', '" + folder + "')");
}

TEST(ZpoolLookup, NameAndMountPoint)
{
    StateDir dir;
    lunward_log_open(FLOG_OFF, "/dev/null", nullptr);
    // tank has no mountpoint entry and is expected at /tank, tank/export names its own,
    // /export/data, and tank/vol1 is a volume, expected to fail with EINVAL.
    make_pool(dir, "tank", R"({"name": "tank", "datasets": {"tank": {"type": "filesystem"},
        "tank/export": {"type": "filesystem", "mountpoint": "/export/data"},
        "tank/vol1": {"type": "volume", "volsize": 1048576}}})", true);
    make_pool(dir, "away", R"({"name": "away", "datasets": {"away": {"type": "filesystem"}}})", false);
    struct {
        const char *argument;
        int rc;
        const char *pool;
        const char *mount_point;
    } cases[] = {
        {"tank", 0, "tank", "/tank"},
        {"tank/", 0, "tank", "/tank"},
        {"tank//", EINVAL, "tank/", ""},      // one slash only comes off
        {"tank/export", 0, "tank/export", "/export/data"},
        {"tank/vol1", EINVAL, "tank/vol1", ""},  // a volume has no mount point
        {"away", ENOENT, "away", ""},           // not imported on this node
        {nullptr, ENOMEM, nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argument != nullptr ? c.argument : "(none)");
        // A fresh handle for each case keeps the name and mount point of one lookup from
        // satisfying the checks of the next.
        lunward_handle_t handle;
        lunward_handle_init(&handle);
        handle.zpool_cmd_line_arg = c.argument != nullptr ? strdup(c.argument) : nullptr;
        EXPECT_EQ(c.rc, lunward_zpool_init(&handle));
        if (c.pool != nullptr)
            EXPECT_STREQ(c.pool, handle.zpool);
        else
            EXPECT_EQ(nullptr, handle.zpool);
        EXPECT_STREQ(c.mount_point, handle.zpool_mount_point);
        lunward_handle_free(&handle);
    }
}

TEST(ZpoolLookup, TheLibraryCannotStart)
{
    StateDir dir;
    lunward_log_open(FLOG_OFF, "/dev/null", nullptr);
    dir.sql("INSERT INTO fault VALUES ('libzfs_init', -1, 13, 1)");
    lunward_handle_t handle;
    lunward_handle_init(&handle);
    handle.zpool = strdup("tank");
    EXPECT_EQ(EACCES, lunward_get_zpool_mount_point(&handle));
    // The call must leave the indent level at 0 on its failing path too.
    EXPECT_EQ(0, lunward_get_indent_level());
    lunward_handle_free(&handle);
}

}  // namespace
