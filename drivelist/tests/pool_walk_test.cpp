// The pool walk on fixture pools: disc types, parents, redundancy, the raw
// paths and devids, the branch tree, an exported pool with a destroyed twin,
// a GUID alone, and a root that cannot open.
#include "platform_test_dir.h"
#include "trk_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using qzmplatform::testing::StateDir;

// Builds the JSON of one disc. The second vdev_stats number is the state: 7 is reported as ONLINE,
// and 4 is used below for a root that cannot open. The extra text is pasted in behind the last
// member, so it must start with its own comma.
std::string leaf(const std::string &name, int guid, const std::string &extra = "")
{
    return R"({"type": "disk", "guid": )" + std::to_string(guid) + R"(, "path": "/dev/dsk/)" + name +
           R"(s0", "whole_disk": 1, "vdev_stats": [0, 7, 0])" + extra + "}";
}

// The GUID is fixed at 42, so a pool that needs another one has to be written out by hand. As in
// leaf, more must begin with a comma.
std::string pool_json(const std::string &name, const std::string &tree, const std::string &more = "")
{
    return R"({"name": ")" + name + R"(", "guid": 42)" + more + R"(, "datasets": {")" + name +
           R"(": {"type": "filesystem"}}, "vdev_tree": )" + tree + "}";
}

// Writes the pool under its own folder, so two pools of the same name can stand side by side. Only
// an imported pool gets a row in the pool table; others have to be found through the search
// directories.
void put_pool(const StateDir &dir, const std::string &folder, const std::string &name, const std::string &json,
              bool imported)
{
    std::string path = dir.path() + "/pools/" + folder;
    std::filesystem::create_directories(path);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // anything reads it.
    std::ofstream(path + "/pool.json") << json;
    if (imported)
        dir.sql("INSERT INTO pool VALUES ('" + name + "', '" + path + "')");
}

// A vdev's name is built from its type and id, with the parity added for raidz: nparity 2 and id 1
// give raidz2-1. Cache discs and spares sit in arrays of their own beside children, and the log
// mirror is an ordinary child marked is_log.
const std::string everything = R"({"type": "root", "id": 0, "guid": 1, "vdev_stats": [0, 7, 0], "children": [
  {"type": "mirror", "id": 0, "guid": 2, "children": [)" +
    leaf("c1t0d0", 10, R"(, "devid": "id1,sd@n10/a", "phys_path": "/scsi_vhci/disk@g10:a")") + "," +
    leaf("c1t1d0", 11, R"(, "devid": "id1,sd@n11/a,raw", "phys_path": "/scsi_vhci/disk@g11:a,raw")") + R"(]},
  {"type": "raidz", "nparity": 2, "id": 1, "guid": 3, "children": [)" + leaf("c2t0d0", 20) + "," +
    leaf("c2t1d0", 21) + "," + leaf("c2t2d0", 22) + R"(]},
  )" + leaf("c3t0d0", 30) + R"(,
  {"type": "mirror", "id": 3, "guid": 4, "is_log": 1, "children": [)" + leaf("c4t0d0", 40) + "," +
    leaf("c4t1d0", 41) + R"(]},
  {"type": "mirror", "id": 4, "guid": 5, "children": [
    {"type": "replacing", "id": 0, "guid": 6, "children": [)" + leaf("c5t0d0", 50) + "," + leaf("c5t1d0", 51) + R"(]},
    )" + leaf("c5t2d0", 52) + R"(]}],
  "l2cache": [)" + leaf("c6t0d0", 60) + R"(],
  "spares": [)" + leaf("c7t0d0", 70) + R"(]})";

struct Want {
    const char *name;
    int type;
    const char *parent;
    int redundancy;
};

TEST(PoolWalkTest, EveryKindOfVdev)
{
    StateDir dir;
    put_pool(dir, "tank", "tank", pool_json("tank", everything), true);
    tallyrack_hdl_t *hdl = trk_malloc_tallyrack_hdl();
    trk_set_text(&hdl->pool_name, "tank");
    disk_t *list = trk_load_vdev_tree(hdl);
    ASSERT_NE(nullptr, list);
    // The order is part of the check: children depth first, then cache, then spares. A two-disc
    // mirror records 1, a raidz2 its parity 2, and a disc directly below the root has the pool as
    // parent and 0.
    const Want want[] = {
        {"c1t0d0", TRK_DATA, "mirror-0", 1},  {"c1t1d0", TRK_DATA, "mirror-0", 1},
        {"c2t0d0", TRK_DATA, "raidz2-1", 2},  {"c2t1d0", TRK_DATA, "raidz2-1", 2},
        {"c2t2d0", TRK_DATA, "raidz2-1", 2},  {"c3t0d0", TRK_DATA, "tank", 0},
        {"c4t0d0", TRK_LOG, "mirror-3", 1},   {"c4t1d0", TRK_LOG, "mirror-3", 1},
        // a nested vdev resets the redundancy: the leaf after it records 0
        {"c5t0d0", TRK_DATA, "replacing-0", 0}, {"c5t1d0", TRK_DATA, "replacing-0", 0},
        {"c5t2d0", TRK_DATA, "mirror-4", 0},
        {"c6t0d0", TRK_CACHE, "tank", 0},     {"c7t0d0", TRK_SPARE, "tank", 0},
    };
    const disk_t *d = list;
    for (const Want &w : want) {
        ASSERT_NE(nullptr, d) << w.name;
        EXPECT_STREQ(w.name, d->vdev_name);
        EXPECT_EQ(w.type, d->type) << w.name;
        EXPECT_STREQ(w.parent, d->parent) << w.name;
        EXPECT_EQ(w.redundancy, d->parent_redundancy) << w.name;
        EXPECT_STREQ("tank", d->pool);
        EXPECT_STREQ("ONLINE", d->status);
        d = d->next;
    }
    EXPECT_EQ(nullptr, d);
    // The fixture has no ,raw on this devid and path; the walk adds it to both and puts /devices
    // in front of the path.
    EXPECT_STREQ("id1,sd@n10/a,raw", list->devid);
    EXPECT_STREQ("/devices/scsi_vhci/disk@g10:a,raw", list->vdev_path);
    EXPECT_STREQ("id1,sd@n11/a,raw", list->next->devid);      // no second suffix
    EXPECT_STREQ("/devices/scsi_vhci/disk@g11:a,raw", list->next->vdev_path);
    // c2t0d0 has no devid in its JSON, which gives an empty string and not a null pointer.
    EXPECT_STREQ("", list->next->next->devid);

    // The tree: the root node carries the top-level leaf, then one node per vdev.
    const trk_zpool_tree_t *t = hdl->tree_root;
    ASSERT_NE(nullptr, t);
    ASSERT_NE(nullptr, t->data);
    EXPECT_STREQ("tank", t->data->name);
    ASSERT_NE(nullptr, t->data->leaves);
    EXPECT_STREQ("c3t0d0", t->data->leaves->disk->vdev_name);
    std::vector<std::string> data_nodes;
    for (const trk_branch_t *b = t->data; b; b = b->next)
        data_nodes.push_back(b->name);
    // A parent comes before the vdev nested in it, so mirror-4 precedes replacing-0. The log
    // mirror is missing here because it hangs on the log branch.
    EXPECT_EQ((std::vector<std::string>{"tank", "mirror-0", "raidz2-1", "mirror-4", "replacing-0"}), data_nodes);
    // The first node of the log branch is not the mirror itself; the log vdev follows as its next.
    ASSERT_NE(nullptr, t->log->next);
    EXPECT_STREQ("mirror-3", t->log->next->name);
    EXPECT_STREQ("c6t0d0", t->cache->leaves->disk->vdev_name);
    EXPECT_STREQ("c7t0d0", t->spares->leaves->disk->vdev_name);
    // The tree is reached through the handle, so it has to be freed before the handle is.
    trk_free_tree(hdl);
    trk_free_tallyrack(list);
    trk_free_tallyrack_hdl(hdl);
}

TEST(PoolWalkTest, ExportedPoolSkipsItsDestroyedTwinAndGuidAloneLoads)
{
    StateDir dir;
    // Neither twin is in the pool table, so both can be found only through this setting.
    dir.sql("INSERT INTO setting VALUES ('zfs.search_dirs', '" + dir.path() + "/pools')");
    std::string old_tree = R"({"type": "root", "id": 0, "guid": 1, "vdev_stats": [0, 7, 0], "children": [)" +
                           leaf("c8t0d0", 80) + "]}";
    std::string new_tree = R"({"type": "root", "id": 0, "guid": 1, "vdev_stats": [0, 7, 0], "children": [)" +
                           leaf("c9t0d0", 90) + "]}";
    put_pool(dir, "a-old", "far", pool_json("far", old_tree, R"(, "destroyed": true)"), false);
    // Written out because pool_json would give it GUID 42, the same as its twin, while the second
    // case looks for 77.
    put_pool(dir, "b-new", "far", R"({"name": "far", "guid": 77, "vdev_tree": )" + new_tree + "}", false);
    struct { const char *name; const char *guid; } cases[] = {{"far", nullptr}, {nullptr, "77"}};
    for (const auto &c : cases) {
        tallyrack_hdl_t *hdl = trk_malloc_tallyrack_hdl();
        trk_set_text(&hdl->pool_name, c.name);
        // The field takes the pointer itself, unlike pool_name, which is set through trk_set_text.
        // The text must therefore outlive the handle, as a literal does.
        hdl->guid = c.guid;
        disk_t *list = trk_load_vdev_tree(hdl);
        ASSERT_NE(nullptr, list);
        EXPECT_STREQ("c9t0d0", list->vdev_name);
        // In the second case the handle has no pool name, so this one must come from the pool that
        // was found.
        EXPECT_STREQ("far", list->pool);
        EXPECT_EQ(nullptr, list->next);
        trk_free_tallyrack(list);
        trk_free_tallyrack_hdl(hdl);
    }
    tallyrack_hdl_t *hdl = trk_malloc_tallyrack_hdl();
    hdl->guid = "77x";   // no GUID: the search goes by name, and there is none
    EXPECT_EQ(nullptr, trk_load_vdev_tree(hdl));
    trk_free_tallyrack_hdl(hdl);
}

TEST(PoolWalkTest, RootThatCannotOpenIsTriedThreeTimes)
{
    StateDir dir;
    std::string tree = R"({"type": "root", "id": 0, "guid": 1, "vdev_stats": [0, 4, 0], "children": [)" +
                       leaf("c1t0d0", 10) + "]}";
    put_pool(dir, "sick", "sick", pool_json("sick", tree), true);
    tallyrack_hdl_t *hdl = trk_malloc_tallyrack_hdl();
    trk_set_text(&hdl->pool_name, "sick");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, trk_load_vdev_tree(hdl));
    // Three tries with pauses between them must take at least a second. The bound is only a lower
    // one, so a slow machine cannot fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    trk_free_tallyrack_hdl(hdl);
}

TEST(PoolWalkTest, RedundancyByName)
{
    // A mirror survives the loss of all discs but one, so four children give 3. For raidz the
    // digit before the dash counts and not the number of children: raidz2-0 with six gives 2. Both
    // raidz and raidz0 count as 1, and other names give 0.
    struct { const char *name; int children; int want; } cases[] = {
        {"mirror-0", 2, 1}, {"mirror-1", 4, 3}, {"raidz2-0", 6, 2}, {"raidz-0", 4, 1},
        {"raidz0-1", 4, 1}, {"raidz3-2", 9, 3}, {"tank", 3, 0},     {"replacing-0", 2, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, trk_calculate_redundancy(c.name, c.children)) << c.name;
}

}  // namespace
