// Pools of the node: configuration and vdev names of an imported pool, its
// properties and status, iteration, the exported-pool search with a
// destroyed twin, short numbers and dataset and user properties.
#include "platform_test_dir.h"
#include "zfs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using qzmplatform::testing::StateDir;

// One pool with a case for each check below: a mirror with a healthy and an unopenable disk, a
// raidz with parity 2 over a file, and a spare that is not a whole disk. In vdev_stats the second
// number is the state and the third the aux code, so the root's 6 is what makes the pool DEGRADED.
const char *const mirror_pool = R"({"name": "tank", "guid": 77, "version": 5000,
  "properties": {"size": 1073741824, "failmode": {"value": "continue", "source": "local"}},
  "status": 24,
  "datasets": {"tank": {"type": "filesystem", "guid": 9,
      "properties": {"compression": "lz4", "recordsize": 1048576},
      "user_properties": {"com.example:id": "abc"}}},
  "vdev_tree": {"type": "root", "id": 0, "guid": 77, "vdev_stats": [0, 6, 0],
    "children": [
      {"type": "mirror", "id": 0, "guid": 10, "vdev_stats": [0, 7, 0], "children": [
        {"type": "disk", "id": 0, "guid": 11, "path": "/dev/dsk/c1t0d0s0", "whole_disk": 1,
         "devid": "id1,sd@n1/a", "phys_path": "/scsi_vhci/disk@g1:a", "vdev_stats": [0, 7, 0]},
        {"type": "disk", "id": 1, "guid": 12, "path": "/dev/dsk/c1t1d0s0", "whole_disk": 1,
         "vdev_stats": [0, 4, 1]}]},
      {"type": "raidz", "nparity": 2, "id": 1, "guid": 20, "children": [
        {"type": "file", "id": 0, "guid": 21, "path": "/pools/f1"}]}],
    "spares": [{"type": "disk", "guid": 30, "path": "/dev/dsk/c2t0d0s1"}]}})";

// The folder and the registered name may differ, as an import is known by its row in the pool
// table and not by its folder. An empty name registers the pool under the folder's name.
std::string make_pool(const StateDir &dir, const std::string &folder_name, const std::string &description,
                      bool imported, const std::string &name = "")
{
    std::string folder = dir.path() + "/pools/" + folder_name;
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/pool.json") << description;
    if (imported)
        dir.sql("INSERT INTO pool VALUES ('" + (name.empty() ? folder_name : name) + "', '" + folder + "')");
    return folder;
}

// The least a pool needs to be listed: name, guid and a root vdev without children. The
// "destroyed" key is left out, not set to false, when the pool is merely exported.
std::string exported(const std::string &name, uint64_t guid, bool destroyed)
{
    return R"({"name": ")" + name + R"(", "guid": )" + std::to_string(guid) +
           (destroyed ? R"(, "destroyed": true)" : "") +
           R"(, "vdev_tree": {"type": "root", "id": 0, "guid": 1, "children": []}})";
}

// zpool_vdev_name returns an allocated text, which is copied and freed here. A null becomes
// "(null)" so that a failed lookup shows up as a mismatch and not as a crash.
std::string vdev_name(libzfs_handle_t *h, zpool_handle_t *p, nvlist_t *nv)
{
    char *n = zpool_vdev_name(h, p, nv, VDEV_NAME_TYPE_ID);
    std::string out = n ? n : "(null)";
    free(n);
    return out;
}

TEST(ZpoolTest, ImportedPoolConfigurationAndVdevNames)
{
    StateDir dir;
    make_pool(dir, "tank", mirror_pool, true);
    libzfs_handle_t *h = libzfs_init();
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(nullptr, zpool_open_canfail(h, "other"));
    EXPECT_EQ(ENOENT, errno);
    zpool_handle_t *p = zpool_open_canfail(h, "tank");
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("tank", zpool_get_name(p));
    nvlist_t *config = zpool_get_config(p, nullptr);
    ASSERT_NE(nullptr, config);
    // Starts at 9 because POOL_STATE_ACTIVE is 0: a lookup that wrote nothing would otherwise
    // pass.
    uint64_t state = 9, guid = 0;
    EXPECT_EQ(0, nvlist_lookup_uint64(config, "state", &state));
    EXPECT_EQ(uint64_t(POOL_STATE_ACTIVE), state);
    EXPECT_EQ(0, nvlist_lookup_uint64(config, "pool_guid", &guid));
    EXPECT_EQ(77u, guid);
    nvlist_t *root = nullptr;
    ASSERT_EQ(0, nvlist_lookup_nvlist(config, "vdev_tree", &root));
    // The root vdev goes by the pool's name, not by its type.
    EXPECT_EQ("tank", vdev_name(h, p, root));
    nvlist_t **top = nullptr;
    uint_t n = 0;
    ASSERT_EQ(0, nvlist_lookup_nvlist_array(root, "children", &top, &n));
    ASSERT_EQ(2u, n);
    // VDEV_NAME_TYPE_ID appends the vdev's id, here 0. The raidz below also takes its parity into
    // the name: nparity 2 and id 1 give "raidz2-1".
    EXPECT_EQ("mirror-0", vdev_name(h, p, top[0]));
    EXPECT_EQ("raidz2-1", vdev_name(h, p, top[1]));
    // Without the flag the id is left off.
    char *plain = zpool_vdev_name(h, p, top[0], 0);
    EXPECT_STREQ("mirror", plain);
    free(plain);
    nvlist_t **leaves = nullptr;
    ASSERT_EQ(0, nvlist_lookup_nvlist_array(top[0], "children", &leaves, &n));
    EXPECT_EQ("c1t0d0", vdev_name(h, p, leaves[0]));     // whole disc: no slice
    vdev_stat_t *vs = nullptr;
    // The number array is read in place as a vdev_stat_t, so its order must follow that struct.
    // The description gives just three numbers, so only the fields up to vs_aux may be read. For
    // this disk, [0, 4, 1], they are state 4, cannot open, and aux 1, open failed.
    ASSERT_EQ(0, nvlist_lookup_uint64_array(leaves[1], "vdev_stats", (uint64_t **)&vs, &n));
    EXPECT_STREQ("UNAVAIL", zpool_state_to_name(vdev_state_t(vs->vs_state), vdev_aux_t(vs->vs_aux)));
    nvlist_t **spares = nullptr;
    ASSERT_EQ(0, nvlist_lookup_nvlist_array(root, "spares", &spares, &n));
    EXPECT_EQ("c2t0d0s1", vdev_name(h, p, spares[0]));   // not whole: slice kept
    ASSERT_EQ(0, nvlist_lookup_nvlist_array(top[1], "children", &leaves, &n));
    // A file vdev keeps its whole path, whereas a disk loses the /dev/dsk/ in front.
    EXPECT_EQ("/pools/f1", vdev_name(h, p, leaves[0]));
    // Comes from the "status" number in the description, not from the states of the vdevs.
    EXPECT_EQ(ZPOOL_STATUS_RESILVERING, zpool_get_status(p, nullptr, nullptr));
    // The configuration and the lists found in it belong to the pool handle. They are not freed on
    // their own and must not be used after this.
    zpool_close(p);
    libzfs_fini(h);
}

// The aux code matters for VDEV_STATE_CANT_OPEN: corrupt data makes it "FAULTED", a failed open
// "UNAVAIL". A state outside the enum gives "UNKNOWN".
TEST(ZpoolTest, StateNames)
{
    struct { vdev_state_t state; vdev_aux_t aux; const char *name; } cases[] = {
        {VDEV_STATE_HEALTHY, VDEV_AUX_NONE, "ONLINE"},   {VDEV_STATE_DEGRADED, VDEV_AUX_NONE, "DEGRADED"},
        {VDEV_STATE_FAULTED, VDEV_AUX_NONE, "FAULTED"},  {VDEV_STATE_CANT_OPEN, VDEV_AUX_OPEN_FAILED, "UNAVAIL"},
        {VDEV_STATE_CANT_OPEN, VDEV_AUX_CORRUPT_DATA, "FAULTED"},
        {VDEV_STATE_OFFLINE, VDEV_AUX_NONE, "OFFLINE"},  {VDEV_STATE_REMOVED, VDEV_AUX_NONE, "REMOVED"},
        {VDEV_STATE_UNKNOWN, VDEV_AUX_NONE, "UNKNOWN"},  {vdev_state_t(99), VDEV_AUX_NONE, "UNKNOWN"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(c.name, zpool_state_to_name(c.state, c.aux)) << c.state;
}

TEST(ZpoolTest, PoolProperties)
{
    StateDir dir;
    make_pool(dir, "tank", mirror_pool, true);
    libzfs_handle_t *h = libzfs_init();
    zpool_handle_t *p = zpool_open_canfail(h, "tank");
    ASSERT_NE(nullptr, p);
    // Size is a bare value in the description and failmode an object with a source, and both must
    // come out as local. Size is 1024 to the third power, so its short form is "1G". The other
    // properties are not in "properties" and show what is reported instead, with source default or
    // none.
    struct { zpool_prop_t prop; boolean_t literal; const char *value; zprop_source_t source; } cases[] = {
        {ZPOOL_PROP_SIZE, B_TRUE, "1073741824", ZPROP_SRC_LOCAL},
        {ZPOOL_PROP_SIZE, B_FALSE, "1G", ZPROP_SRC_LOCAL},
        {ZPOOL_PROP_FAILUREMODE, B_TRUE, "continue", ZPROP_SRC_LOCAL},
        {ZPOOL_PROP_HEALTH, B_TRUE, "DEGRADED", ZPROP_SRC_NONE},  // from the root vdev
        {ZPOOL_PROP_GUID, B_FALSE, "77", ZPROP_SRC_NONE},
        {ZPOOL_PROP_AUTOTRIM, B_TRUE, "off", ZPROP_SRC_DEFAULT},
        {ZPOOL_PROP_CAPACITY, B_FALSE, "0%", ZPROP_SRC_NONE},
        {ZPOOL_PROP_FREE, B_TRUE, "0", ZPROP_SRC_NONE},
    };
    for (const auto &c : cases) {
        char buf[64];
        // 0 is none of the sources, so even the cases that expect ZPROP_SRC_NONE prove that the
        // source was written.
        zprop_source_t src = zprop_source_t(0);
        ASSERT_EQ(0, zpool_get_prop(p, c.prop, buf, sizeof buf, &src, c.literal)) << c.prop;
        EXPECT_STREQ(c.value, buf) << c.prop;
        EXPECT_EQ(c.source, src) << c.prop;
    }
    // "continue" needs 9 bytes with its terminator.
    char tiny[3];
    EXPECT_EQ(-1, zpool_get_prop(p, ZPOOL_PROP_FAILUREMODE, tiny, sizeof tiny, nullptr, B_TRUE));
    EXPECT_EQ(ERANGE, errno);
    zpool_close(p);
    libzfs_fini(h);
}

TEST(ZpoolTest, DatasetAndUserProperties)
{
    StateDir dir;
    make_pool(dir, "tank", mirror_pool, true);
    libzfs_handle_t *h = libzfs_init();
    zfs_handle_t *z = zfs_open(h, "tank", ZFS_TYPE_FILESYSTEM);
    ASSERT_NE(nullptr, z);
    // Compression and recordsize come from the dataset's "properties" and the guid from the
    // dataset itself; atime, ratio and snapshot limit are absent and show their fallbacks. The
    // limit reads "none" even in literal form, and 1048576 is 1024 squared, hence "1M".
    struct { zfs_prop_t prop; boolean_t literal; const char *value; } cases[] = {
        {ZFS_PROP_COMPRESSION, B_TRUE, "lz4"},   {ZFS_PROP_RECORDSIZE, B_TRUE, "1048576"},
        {ZFS_PROP_RECORDSIZE, B_FALSE, "1M"},    {ZFS_PROP_ATIME, B_TRUE, "on"},
        {ZFS_PROP_COMPRESSRATIO, B_FALSE, "1.00x"}, {ZFS_PROP_SNAPSHOT_LIMIT, B_TRUE, "none"},
        {ZFS_PROP_GUID, B_TRUE, "9"},
    };
    for (const auto &c : cases) {
        char buf[64];
        ASSERT_EQ(0, zfs_prop_get(z, c.prop, buf, sizeof buf, nullptr, nullptr, 0, c.literal)) << c.prop;
        EXPECT_STREQ(c.value, buf) << c.prop;
    }
    // The list belongs to the dataset handle, so it is not freed here. Each user property is
    // itself a list, with its text under "value".
    nvlist_t *user = zfs_get_user_props(z);
    ASSERT_NE(nullptr, user);
    nvlist_t *entry = nullptr;
    ASSERT_EQ(0, nvlist_lookup_nvlist(user, "com.example:id", &entry));
    char *value = nullptr;
    ASSERT_EQ(0, nvlist_lookup_string(entry, "value", &value));
    EXPECT_STREQ("abc", value);
    EXPECT_EQ(ENOENT, nvlist_lookup_nvlist(user, "com.example:other", &entry));
    zfs_close(z);
    libzfs_fini(h);
}

TEST(ZpoolTest, NiceNumbers)
{
    struct { uint64_t n; const char *text; } cases[] = {
        {0, "0"}, {17, "17"}, {1023, "1023"}, {1024, "1K"}, {1229, "1.20K"},
        {1048576ull * 512, "512M"}, {1610612736ull, "1.50G"}, {1024ull * 1000 + 512, "1000K"},
        {123456789ull, "118M"},
    };
    for (const auto &c : cases) {
        char buf[16];
        zfs_nicenum(c.n, buf, sizeof buf);
        EXPECT_STREQ(c.text, buf) << c.n;
    }
}

// The callback owns the handle it is given, so it closes it, after copying the name. Returning 0
// lets the iteration go on.
int collect(zpool_handle_t *p, void *data)
{
    static_cast<std::vector<std::string> *>(data)->push_back(zpool_get_name(p));
    zpool_close(p);
    return 0;
}

TEST(ZpoolTest, IterationInNameOrder)
{
    StateDir dir;
    // Created before alpha, so the expected order cannot come from the order of creation.
    make_pool(dir, "zeta", exported("zeta", 1, false), true);
    make_pool(dir, "alpha", exported("alpha", 2, false), true);
    make_pool(dir, "gone", exported("gone", 3, false), false);
    libzfs_handle_t *h = libzfs_init();
    std::vector<std::string> names;
    EXPECT_EQ(0, zpool_iter(h, collect, &names));
    EXPECT_EQ((std::vector<std::string>{"alpha", "zeta"}), names);
    libzfs_fini(h);
}

struct Found { std::string name; uint64_t state; uint64_t guid; };

// Runs one search and copies the results out, since the configurations belong to the list freed at
// the end. A null name or a guid of 0 leaves that filter off.
std::vector<Found> search(libzfs_handle_t *h, const char *name, uint64_t guid)
{
    importargs_t args{};
    args.poolname = name;
    args.guid = guid;
    nvlist_t *pools = zpool_search_import(h, &args, &libzfs_config_ops);
    std::vector<Found> out;
    if (pools == nullptr)
        return out;
    // Walks the pairs instead of looking names up, because two pools may share a name, as the
    // destroyed and the exported "tank" do.
    for (nvpair_t *e = nvlist_next_nvpair(pools, nullptr); e; e = nvlist_next_nvpair(pools, e)) {
        nvlist_t *c = nullptr;
        nvpair_value_nvlist(e, &c);
        // 99 stays visible in the result if the configuration has no state.
        Found f{nvpair_name(e), 99, 0};
        nvlist_lookup_uint64(c, "state", &f.state);
        nvlist_lookup_uint64(c, "pool_guid", &f.guid);
        out.push_back(f);
    }
    nvlist_free(pools);
    return out;
}

TEST(ZpoolTest, ExportedSearchFindsPoolsNotImportedHere)
{
    StateDir dir;
    // Two folders joined by a colon. The second does not exist and must not spoil the search of
    // the first.
    dir.sql("INSERT INTO setting VALUES ('zfs.search_dirs', '" + dir.path() + "/pools:" + dir.path() + "/none')");
    // The letters in front of the folder names fix the order the checks rely on: the destroyed
    // tank, the exported tank, then other.
    make_pool(dir, "a-tank-old", exported("tank", 5, true), false);
    make_pool(dir, "b-tank", exported("tank", 6, false), false);
    // Imported under a name other than its folder's, so the search has to recognise it without
    // relying on the folder name.
    make_pool(dir, "c-live", exported("live", 7, false), true, "live");
    make_pool(dir, "d-other", exported("other", 8, false), false);
    libzfs_handle_t *h = libzfs_init();
    auto all = search(h, nullptr, 0);
    ASSERT_EQ(3u, all.size());
    EXPECT_EQ("tank", all[0].name);
    EXPECT_EQ(uint64_t(POOL_STATE_DESTROYED), all[0].state);
    EXPECT_EQ(uint64_t(POOL_STATE_EXPORTED), all[1].state);
    EXPECT_EQ("other", all[2].name);
    // The name alone finds both twins; the guid below singles out the exported one.
    EXPECT_EQ(2u, search(h, "tank", 0).size());
    auto by_guid = search(h, nullptr, 6);
    ASSERT_EQ(1u, by_guid.size());
    EXPECT_EQ(6u, by_guid[0].guid);
    // Asking for an imported pool by name does not bring it back into the results.
    EXPECT_TRUE(search(h, "live", 0).empty());
    libzfs_fini(h);
}

TEST(ZpoolTest, InitFailsWhileTheMarkerStands)
{
    StateDir dir;
    // A count of -1 does not run out, unlike a count of 1, so the second try in the loop must fail
    // like the first.
    dir.sql("INSERT INTO fault (function, code, errno, count) VALUES ('libzfs_init', 5, 5, -1)");
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(nullptr, libzfs_init());
        EXPECT_EQ(EIO, errno);
    }
}

}  // namespace
