// Events posted into the node's event folder become queue entries: which
// kinds queue what, the retire entry keeping the event's own path, and the
// device event cache's matching and expiry.
#include "lunward/lib/event_queue.h"
#include "lunward/sysevent/device_path.h"
#include "lunward/sysevent/listener.h"
#include "platform_test_dir.h"
#include "temp_root.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Drives the event listener from end to end: events are posted into a state folder, the handler
// turns them into entries of the on-disc queue under the temporary root, and the queue is read
// back and compared as text. The fixture pairs the two folders, so a test can look at both sides.
// Path conversion and the device event cache are tested by direct calls without the fixture; the
// cache there is a local list whose purge takes the time as an argument, so no test has to wait
// for expiry.
class Listener : public TempRoot {
protected:
    qzmplatform::testing::StateDir state;
};

// Counts the names that do not begin with a dot. A folder that cannot be opened also gives 0, so
// make sure that it exists before reading 0 as "all taken".
size_t pending(const std::string &folder)
{
    size_t n = 0;
    if (DIR *d = opendir(folder.c_str())) {
        while (struct dirent *e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// The caller owns the returned list. With a null guid the pool_guid attribute is left out
// altogether, not added as 0.
nvlist_t *attrs(std::initializer_list<std::pair<const char *, const char *>> strings, const uint64_t *guid = nullptr)
{
    nvlist_t *l = nullptr;
    nvlist_alloc(&l, NV_UNIQUE_NAME, 0);
    for (const auto &[k, v] : strings)
        nvlist_add_string(l, k, v);
    if (guid != nullptr)
        nvlist_add_uint64(l, "pool_guid", *guid);
    return l;
}

// Seven events give three entries: the config sync with a pool name, and the retire and the
// unretire that carry a path. The pool import, the ESC_dev_dle event and the events lacking their
// name or path queue nothing.
TEST_F(Listener, EventsToQueueEntries)
{
    const std::string folder = state.path() + "/sysevent";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    // Larger than the signed 64-bit maximum of 9223372036854775807, so a signed conversion
    // anywhere on the way would show in the comparison.
    const uint64_t guid = 12345678901234567890ull;
    struct Post {
        const char *cls, *sub;
        nvlist_t *attributes;
    } posts[] = {
        {"EC_dev_status", "ESC_dev_retire", attrs({{"phys_path", "/scsi_vhci/disk@g600a0b80"}, {"dev_name", "sd3"}})},
        {"EC_zfs", "ESC_ZFS_config_sync", attrs({{"pool_name", "tank"}}, &guid)},
        {"EC_zfs", "ESC_ZFS_config_sync", attrs({}, &guid)},  // no pool name: nothing to copy
        {"EC_zfs", "ESC_ZFS_pool_import", attrs({{"pool_name", "tank"}}, &guid)},
        {"EC_dev_status", "ESC_dev_dle", attrs({{"phys_path", "/scsi_vhci/disk@g1"}})},
        {"EC_dev_status", "ESC_dev_unretire", attrs({{"dev_name", "sd3"}})},  // no path: nothing
        {"EC_dev_status", "ESC_dev_unretire", attrs({{"phys_path", "/pci@0/disk@1"}})},
    };
    // Everything is posted before a handle is bound, so the test also covers events that were
    // waiting when the listener came up.
    for (auto &p : posts) {
        ASSERT_EQ(sysevent_post_event(p.cls, p.sub, nullptr, p.attributes), 0);
        nvlist_free(p.attributes);
    }
    sysevent_handle_t *h = sysevent_bind_handle(QZEventMan_qz_sysevent_handler);
    ASSERT_NE(h, nullptr);
    const char *all[] = {EC_SUB_ALL};
    for (const char *cls : {"EC_dev_status", "EC_zfs"})
        ASSERT_EQ(sysevent_subscribe_event(h, cls, all, 1), 0);
    // An empty folder is the sign that the events were taken. After a time-out the test goes on,
    // and missing entries then fail the comparison instead of hanging the run.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (pending(folder) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sysevent_unbind_handle(h);

    qzm_eventq_node_t *queue = nullptr;
    QZEventMan_read_queue_from_disk(&queue);
    std::vector<std::string> seen;
    // Each entry becomes type:path:pool:guid:devid, with nothing for a null path or pool and "-"
    // for a null device id.
    for (qzm_eventq_node_t *e = queue; e != nullptr; e = e->next)
        seen.push_back(std::to_string(e->event_type) + ":" + (e->device_path ? e->device_path : "") + ":" +
                       (e->pool_name ? e->pool_name : "") + ":" + std::to_string(e->pool_guid) + ":" +
                       (e->devid ? e->devid : "-"));
    QZEventMan_free_queue(&queue);
    // Keeps the comparison independent of the order in which the queue is read back.
    std::sort(seen.begin(), seen.end());
    // The leading digit is the numeric event_type, so renumbering the kinds breaks these rows.
    const std::vector<std::string> expected = {
        "1::tank:12345678901234567890:-",
        "3:/scsi_vhci/disk@g600a0b80::0:-",  // the event's own path; no device id in this node
        "4:/pci@0/disk@1::0:-",
    };
    EXPECT_EQ(seen, expected);
}

// Without the node's event folder the listener cannot bind; the log names
// the folder it looked for, so that the operator knows what to make.
TEST_F(Listener, AMissingEventFolderIsLoggedWithItsPath)
{
    int told = -1;
    // A static can be used in the lambda without a capture, so the lambda still converts to a
    // plain function pointer. It is assigned separately because an initialiser would run only once
    // and, if the test is repeated, leave it pointing at an old told.
    static int *seen;
    seen = &told;
    // The loop returns 0 although it could not bind; the caller learns of the failure through the
    // callback, which gets the errno.
    EXPECT_EQ(QZEventMan_event_loop([](int error) { *seen = error; }), 0);
    EXPECT_EQ(told, ENOENT);
    QZEventMan_closelog();
    std::ifstream in(at(QZEVENTMAN_LOG_FILE));
    std::stringstream log;
    log << in.rdbuf();
    const std::string folder = state.path() + "/sysevent";
    EXPECT_NE(log.str().find("Failed to bind to sysevent daemon - " + std::string(strerror(ENOENT)) +
                             " (event folder '" + folder + "')"),
              std::string::npos)
        << log.str();
}

// The missing parts are added and present ones are not doubled: a bare trailing colon gets only
// "wd", and a path already under /devices with ":wd,raw" stays as it is. Paths outside scsi_vhci
// come back unchanged.
TEST(ListenerPaths, MultipathDiscsGetTheWholeDiscMinor)
{
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"/scsi_vhci/disk@gABC", "/devices/scsi_vhci/disk@gABC:wd"},
        {"/scsi_vhci/disk@gABC:", "/devices/scsi_vhci/disk@gABC:wd"},
        {"/scsi_vhci/disk@gABC:wd", "/devices/scsi_vhci/disk@gABC:wd"},
        {"/devices/scsi_vhci/disk@gABC:wd,raw", "/devices/scsi_vhci/disk@gABC:wd,raw"},
        {"/pci@0/disk@1", "/pci@0/disk@1"},
        {"relative", "relative"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QZEventMan_convert_device_path(c.in), c.out) << c.in;
    // A non-null start value, never dereferenced, shows that the call itself clears the pointer.
    char *devid = reinterpret_cast<char *>(1);
    EXPECT_EQ(QZEventMan_device_to_devid(nullptr, &devid), 1);
    EXPECT_EQ(devid, nullptr);
    // A result of 0 does not promise a device id, so callers must also test the pointer for null.
    EXPECT_EQ(QZEventMan_device_to_devid("relative", &devid), 0);
    EXPECT_EQ(devid, nullptr);
}

// A record made for a retire_in event covers a local retire of the same device, but not an
// unretire or another kind. A match does not use the record up: the cache still holds it after all
// five lookups.
TEST(ListenerCache, MatchingAndSixtySecondLife)
{
    qzm_event_cache_node_t *cache = nullptr;
    qzm_event_cache_node_t *r = QZEventMan_malloc_event_cache_node(QZEVENT_device_retire_in, "/Dev/A", "id");
    ASSERT_NE(r, nullptr);
    QZEventMan_add_to_event_cache_queue(&cache, r);
    struct Case {
        queue_entry_t type;
        const char *path;
        int covered;
    } cases[] = {
        {QZEVENT_device_retire, "/dev/a", 1},   // case ignored
        {QZEVENT_device_unretire, "/dev/a", 0}, // other direction
        {QZEVENT_device_retire, "/dev/b", 0},
        {QZEVENT_device_retire, nullptr, 0},
        {QZEVENT_device_checker, "/dev/a", 0},
    };
    for (const auto &c : cases) {
        qzm_eventq_node_t *e = QZEventMan_malloc_queue_node(c.type);
        e->device_path = c.path != nullptr ? strdup(c.path) : nullptr;
        EXPECT_EQ(QZEventMan_lookup_device_in_event_cache_queue(&cache, e), c.covered) << c.type;
        QZEventMan_free_queue_node(e);
    }
    // The limit is exclusive: at an age of 60 seconds the record stays, at 61 it goes.
    QZEventMan_purge_event_cache(&cache, r->created + 60);
    EXPECT_EQ(cache, r);
    // r->created is read before the call drops the node; do not use r after this.
    QZEventMan_purge_event_cache(&cache, r->created + 61);
    EXPECT_EQ(cache, nullptr);
}

}  // namespace
