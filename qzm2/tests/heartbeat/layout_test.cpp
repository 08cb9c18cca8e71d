// Which changes of the disc heartbeat layout a roll-out cannot make while
// services run: an area the running file writes or reads that the new file
// no longer has as it was, between two machines both files hold.
#include "heartbeat_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Each case sets one fixed running layout against a candidate for the next file, and checks both
// the verdict and the exact sentence that explains it.
TEST(heartbeat_layout, an_area_moved_or_dropped_between_machines_of_both_files)
{
    // The two areas mirror each other: n1 writes block 8, which n2 reads, and n2 writes block 0,
    // which n1 reads. A case that moves n1's write block to 16 must therefore move n2's read block
    // too.
    const disc_area n1 = {"n1", "n2", "/dev/d0", "/dev/d0", 0, 8};
    const disc_area n2 = {"n2", "n1", "/dev/d0", "/dev/d0", 8, 0};
    const std::vector<disc_area> running = {n1, n2};
    // Takes the area by value, so n1 and n2 stay as the running layout has them; without a device
    // the copy keeps /dev/d0.
    auto with = [](disc_area a, long long read_block, long long write_block, const char *device = nullptr) {
        a.read_block = read_block;
        a.write_block = write_block;
        if (device != nullptr)
            a.read_device = a.write_device = device;
        return a;
    };
    struct Case {
        const char *what;
        std::vector<disc_area> next;
        // With n2 absent from this list, losing both areas counts as no move, since each has n2 at
        // one end.
        std::vector<std::string> machines;
        const char *reason;  // null: nothing moved
    };
    // Where both areas change, the expected sentence still names only n1's, the first in the
    // running list.
    const std::vector<Case> cases = {
        {"the same layout", {n1, n2}, {"n1", "n2"}, nullptr},
        {"another order", {n2, n1}, {"n1", "n2"}, nullptr},
        {"a second disc added beside the first", {n1, n2, with(n1, 0, 8, "/dev/d1"), with(n2, 8, 0, "/dev/d1")},
         {"n1", "n2"}, nullptr},
        {"n1's write block moved to 16",
         {with(n1, 0, 16), with(n2, 16, 0)},
         {"n1", "n2"},
         "The disc heartbeat from n1 to n2 written at /dev/d0:8 (read at /dev/d0:0) moves to /dev/d0:16 (read at "
         "/dev/d0:0)"},
        {"another disc named", {with(n1, 0, 8, "/dev/d1"), with(n2, 8, 0, "/dev/d1")}, {"n1", "n2"},
         "The disc heartbeat from n1 to n2 written at /dev/d0:8 (read at /dev/d0:0) moves to /dev/d1:8 (read at "
         "/dev/d1:0)"},
        {"the disc heartbeats dropped", {}, {"n1", "n2"},
         "The disc heartbeat from n1 to n2 written at /dev/d0:8 (read at /dev/d0:0) is dropped"},
        {"a machine that leaves the cluster takes its areas along", {}, {"n1"}, nullptr},
    };
    for (const Case &c : cases) {
        std::string why;
        bool moved = disc_layout_moved(running, c.next, c.machines, &why);
        EXPECT_EQ(moved, c.reason != nullptr) << c.what << ": " << why;
        // For an unmoved layout the text is left unchecked and only printed on failure.
        if (c.reason != nullptr) {
            EXPECT_EQ(why, c.reason) << c.what;
        }
    }
}
