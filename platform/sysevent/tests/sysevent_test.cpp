// Event files: no folder no bind, delivery in posting order of subscribed
// events only, every file removed once looked at, attributes with their types.
#include "libsysevent.h"
#include "platform_test_dir.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// record runs on the delivery thread while the test runs on its own, so access to seen is shared
// between the two.
std::mutex seen_lock;
std::vector<std::string> seen;

// Turns an event into one text, class:subclass followed by the path and the guid where present, so
// that one comparison covers order, names and attributes.
void record(sysevent_t *e)
{
    nvlist_t *attrs = nullptr;
    std::string text = std::string(sysevent_get_class_name(e)) + ":" + sysevent_get_subclass_name(e);
    if (sysevent_get_attr_list(e, &attrs) == 0) {
        char *path = nullptr;
        uint64_t guid = 0;
        // The path points into attrs, so it is copied into the text before the list is freed.
        if (nvlist_lookup_string(attrs, "phys_path", &path) == 0)
            text += std::string(":") + path;
        // Finds the value only if it is stored as a uint64, which makes the lookup a check of the
        // type as well.
        if (nvlist_lookup_uint64(attrs, "pool_guid", &guid) == 0)
            text += ":" + std::to_string(guid);
        nvlist_free(attrs);
    }
    std::lock_guard<std::mutex> guard(seen_lock);
    seen.push_back(text);
}

// Skips names with a leading dot, as delivery does, which also leaves out "." and "..". A folder
// that cannot be opened counts as 0.
size_t files_left(const std::string &folder)
{
    size_t n = 0;
    if (DIR *d = opendir(folder.c_str())) {
        while (struct dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

TEST(platformSysevent, BindNeedsTheFolder)
{
    qzmplatform::testing::StateDir dir;
    errno = 0;
    EXPECT_EQ(sysevent_bind_handle(record), nullptr);
    EXPECT_EQ(errno, ENOENT);
    // Posting does not create the folder either, so opening the event's temporary file fails.
    EXPECT_NE(sysevent_post_event("EC_dev_status", "ESC_dev_retire", nullptr, nullptr), 0);
}

TEST(platformSysevent, DeliversSubscribedEventsInOrderAndRemovesAll)
{
    qzmplatform::testing::StateDir dir;
    const std::string folder = dir.path() + "/sysevent";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    seen.clear();

    nvlist_t *dev = nullptr;
    ASSERT_EQ(nvlist_alloc(&dev, NV_UNIQUE_NAME, 0), 0);
    nvlist_add_string(dev, "phys_path", "/scsi_vhci/disk@g1");
    nvlist_t *pool = nullptr;
    ASSERT_EQ(nvlist_alloc(&pool, NV_UNIQUE_NAME, 0), 0);
    // The largest uint64 does not fit a signed 64-bit number, so it comes back intact only if the
    // JSON step keeps it unsigned.
    nvlist_add_uint64(pool, "pool_guid", 18446744073709551615ull);
    // Posted before the bind: waiting events are delivered too.
    ASSERT_EQ(sysevent_post_event("EC_dev_status", "ESC_dev_retire", "SUNW", dev), 0);
    ASSERT_EQ(sysevent_post_event("EC_dev_status", "ESC_dev_dle", nullptr, dev), 0);     // not subscribed
    ASSERT_EQ(sysevent_post_event("EC_other", "ESC_x", nullptr, nullptr), 0);            // not subscribed
    ASSERT_EQ(sysevent_post_event("EC_zfs", "ESC_ZFS_config_sync", nullptr, pool), 0);
    ASSERT_EQ(sysevent_post_event("EC_dev_status", "ESC_dev_unretire", nullptr, dev), 0);

    sysevent_handle_t *h = sysevent_bind_handle(record);
    ASSERT_NE(h, nullptr);
    const char *dev_subs[] = {"ESC_dev_retire", "ESC_dev_unretire"};
    const char *zfs_subs[] = {EC_SUB_ALL};
    // Pauses as on a loaded machine: the delivery thread scans the folder
    // before and between the subscriptions, and must neither drop nor
    // reorder what a later subscription wants.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // From here the retire event can go out, but the scan then halts at ESC_dev_dle, which nobody
    // wants. The subscriptions must rest for a second before it is dropped, and EC_zfs is added
    // after 200 ms, so the pool event is still there.
    EXPECT_EQ(sysevent_subscribe_event(h, "EC_dev_status", dev_subs, 2), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(sysevent_subscribe_event(h, "EC_zfs", zfs_subs, 1), 0);
    // Refused before the time of change is set, so this call does not prolong the settling.
    EXPECT_EQ(sysevent_subscribe_event(h, "", zfs_subs, 1), -1);

    // Only an upper limit for a slow machine. The unwanted events go about a second after the last
    // subscription, and the loop ends once the folder is empty.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (files_left(folder) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Joins the delivery thread, so nothing can add to seen or remove files during the checks
    // below.
    sysevent_unbind_handle(h);
    EXPECT_EQ(files_left(folder), 0u);
    std::lock_guard<std::mutex> guard(seen_lock);
    const std::vector<std::string> expected = {"EC_dev_status:ESC_dev_retire:/scsi_vhci/disk@g1",
                                               "EC_zfs:ESC_ZFS_config_sync:18446744073709551615",
                                               "EC_dev_status:ESC_dev_unretire:/scsi_vhci/disk@g1"};
    EXPECT_EQ(seen, expected);
    nvlist_free(dev);
    nvlist_free(pool);
}

}  // namespace
