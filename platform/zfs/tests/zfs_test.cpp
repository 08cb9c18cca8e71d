// Datasets of imported pools: which names open with which types, the mount
// point and where it comes from, and a pool that is not imported here.
#include "platform_test_dir.h"
#include "zfs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace {

using qzmplatform::testing::StateDir;

// Writes the pool's folder and, if imported, its row in the pool table. Without the row the pool
// exists on disk only. The names go into the SQL as they are, so they must not contain a quote.
void make_pool(const StateDir &dir, const std::string &name, const std::string &description, bool imported)
{
    std::string folder = dir.path() + "/pools/" + name;
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/pool.json") << description;
    if (imported)
        dir.sql("INSERT INTO pool VALUES ('" + name + "', '" + folder + "')");
}

// Only tank/export sets a mount point, so those of the other filesystems have to be worked out
// from their names. The volume is there for the type checks.
const char *const tank = R"({"name": "tank", "datasets": {
    "tank": {"type": "filesystem"},
    "tank/fs": {"type": "filesystem"},
    "tank/fs/deep": {"type": "filesystem"},
    "tank/export": {"type": "filesystem", "mountpoint": "/export/data"},
    "tank/vol1": {"type": "volume", "volsize": 1048576}}})";

// The errno tells the failures apart: EINVAL for a malformed name or a dataset whose type is not
// in the mask, ENOENT for a dataset or pool that is not found.
TEST(ZfsTest, OpenByNameAndType)
{
    StateDir dir;
    make_pool(dir, "tank", tank, true);
    // The description is good and names the dataset, so the missing row is the one reason for the
    // open to fail.
    make_pool(dir, "away", R"({"name": "away", "datasets": {"away": {"type": "filesystem"}}})", false);
    libzfs_handle_t *h = libzfs_init();
    ASSERT_NE(nullptr, h);
    struct { const char *name; int types; int want_errno; } cases[] = {
        {"tank", ZFS_TYPE_FILESYSTEM, 0},
        {"tank/vol1", ZFS_TYPE_VOLUME, 0},
        {"tank/vol1", ZFS_TYPE_FILESYSTEM | ZFS_TYPE_VOLUME, 0},
        {"tank/vol1", ZFS_TYPE_FILESYSTEM, EINVAL},
        {"tank/fs", ZFS_TYPE_VOLUME, EINVAL},
        {"tank/vol2", ZFS_TYPE_VOLUME, ENOENT},
        {"away", ZFS_TYPE_FILESYSTEM, ENOENT},        // not imported on this node
        {"nopool/vol1", ZFS_TYPE_VOLUME, ENOENT},
        {"tank/", ZFS_TYPE_FILESYSTEM, EINVAL},
        {"/tank", ZFS_TYPE_FILESYSTEM, EINVAL},
        {"tank//fs", ZFS_TYPE_FILESYSTEM, EINVAL},
        {"", ZFS_TYPE_FILESYSTEM, EINVAL},
    };
    for (const auto &c : cases) {
        // Cleared so that a value left by an earlier case cannot satisfy the check.
        errno = 0;
        zfs_handle_t *z = zfs_open(h, c.name, c.types);
        if (c.want_errno == 0) {
            ASSERT_NE(nullptr, z) << c.name;
            EXPECT_STREQ(c.name, zfs_get_name(z));
        } else {
            EXPECT_EQ(nullptr, z) << c.name;
            EXPECT_EQ(c.want_errno, errno) << c.name;
        }
        // Also reached with null after the expected failures, so this test relies on zfs_close
        // accepting null.
        zfs_close(z);
    }
    libzfs_fini(h);
}

// Covers the three sources: the pool's own dataset has the default, those below it inherit and add
// their last name part, and a mount point in the description is local.
TEST(ZfsTest, MountPoints)
{
    StateDir dir;
    make_pool(dir, "tank", tank, true);
    libzfs_handle_t *h = libzfs_init();
    struct { const char *name; const char *want; zprop_source_t source; } cases[] = {
        {"tank", "/tank", ZPROP_SRC_DEFAULT},
        {"tank/fs", "/tank/fs", ZPROP_SRC_INHERITED},
        {"tank/fs/deep", "/tank/fs/deep", ZPROP_SRC_INHERITED},
        {"tank/export", "/export/data", ZPROP_SRC_LOCAL},
    };
    for (const auto &c : cases) {
        zfs_handle_t *z = zfs_open(h, c.name, ZFS_TYPE_FILESYSTEM);
        ASSERT_NE(nullptr, z) << c.name;
        char buf[1024];
        zprop_source_t src = ZPROP_SRC_NONE;
        ASSERT_EQ(0, zfs_prop_get(z, ZFS_PROP_MOUNTPOINT, buf, sizeof buf, &src, nullptr, 0, B_FALSE)) << c.name;
        EXPECT_STREQ(c.want, buf);
        EXPECT_EQ(c.source, src) << c.name;
        // The shortest expected text, "/tank", needs 6 bytes with its terminator, so 4 are too few
        // in every case.
        char small[4];
        errno = 0;
        EXPECT_EQ(-1, zfs_prop_get(z, ZFS_PROP_MOUNTPOINT, small, sizeof small, nullptr, nullptr, 0, B_FALSE));
        EXPECT_EQ(ERANGE, errno);
        zfs_close(z);
    }
    // Opens without trouble; it is the property that a volume lacks, hence ENOENT from the query
    // and not from the open.
    zfs_handle_t *vol = zfs_open(h, "tank/vol1", ZFS_TYPE_VOLUME);
    char buf[64];
    errno = 0;
    EXPECT_EQ(-1, zfs_prop_get(vol, ZFS_PROP_MOUNTPOINT, buf, sizeof buf, nullptr, nullptr, 0, B_FALSE));
    EXPECT_EQ(ENOENT, errno) << "a volume has no mount point";
    zfs_close(vol);
    libzfs_fini(h);
}

TEST(ZfsTest, InitAndOpenTakeInjectedFaults)
{
    StateDir dir;
    make_pool(dir, "tank", tank, true);
    // Each fault strikes once. The first libzfs_init fails with 12, ENOMEM, and the second works;
    // then the first zfs_open fails with 5, EIO, and the second works.
    dir.sql("INSERT INTO fault VALUES ('libzfs_init', 0, 12, 1);"
            "INSERT INTO fault VALUES ('zfs_open', 0, 5, 1)");
    errno = 0;
    EXPECT_EQ(nullptr, libzfs_init());
    EXPECT_EQ(ENOMEM, errno);
    libzfs_handle_t *h = libzfs_init();
    ASSERT_NE(nullptr, h);
    // The same name and type open two lines further on, so this failure can come only from the
    // fault.
    EXPECT_EQ(nullptr, zfs_open(h, "tank", ZFS_TYPE_FILESYSTEM));
    EXPECT_EQ(EIO, errno);
    zfs_handle_t *z = zfs_open(h, "tank", ZFS_TYPE_FILESYSTEM);
    EXPECT_NE(nullptr, z);
    zfs_close(z);
    libzfs_fini(h);
}

}  // namespace
