// SCSI-2 take-ownership, quick reserve, release and status; failfast arming.
#include "diskgrip_fixture.h"

#include <filesystem>

namespace {

// Checks the SCSI-2 commands and the arming of failfast through exit status, output, elapsed time
// and the state each run leaves on a simulated disc. Runs as nodes A and B share the disc, so a
// hold set up by one run decides what the next may do. Failfast depends on the reservation
// commands earlier in the same run as well as on the disc: a failed one blocks arming, and a
// SCSI-2 take allows it without a persistent reservation.
class DiskgripScsi2 : public DiskgripTest {};

TEST_F(DiskgripScsi2, TakeOwnershipShutsOutTheOtherNode)
{
    std::string d = disc("d0");
    std::string bad = root + "/fail";
    tool_run r = run("A", {d, "TKOWN"});
    EXPECT_EQ(r.status, 0) << r.out;
    // With no numbers given, the take uses the defaults 0, 600 and 9000, which the simulated disc
    // records.
    EXPECT_TRUE(contains(state_of(d), "scsi2 nodeA 0 600 9000"));
    // -X names a file that collects the path of each failed drive, one per line.
    r = run("B", {"-X", bad, d, "STATUS"});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, "ioctl(" + d + ", MHIOCSTATUS, 0) = 1: Failed, disc is reserved"));
    EXPECT_EQ(read(bad), d + "\n");
    EXPECT_EQ(run("B", {d, "QRESERVE"}).status, 2);
    EXPECT_EQ(run("A", {d, "STATUS"}).status, 0);
}

TEST_F(DiskgripScsi2, QuickTakeFallsBackToTakeOwnershipWithItsDelays)
{
    // The least run time follows from the second number, in milliseconds: 600 means 0.6 seconds
    // and 1000 means 1.0. A word with two numbers instead of three falls back to all the defaults.
    const struct {
        const char *word;
        const char *recorded;
        double at_least;
    } cases[] = {
        {"QTAKE", "scsi2 nodeB 0 600 9000", 0.6},
        {"QTAKE=0:0:5000", "scsi2 nodeB 0 0 5000", 0},
        {"TKOWN=0:1000:20000", "scsi2 nodeB 0 1000 20000", 1.0},
        {"TKOWN=0:1000", "scsi2 nodeB 0 600 9000", 0.6},
    };
    for (const auto &c : cases) {
        // A's hold makes the quick reserve fail, which forces QTAKE on to its slower second step.
        std::string d = disc("d0", "scsi2 nodeA\n");
        tool_run r = run("B", {d, c.word});
        EXPECT_EQ(r.status, 0) << c.word << r.out;
        EXPECT_TRUE(contains(state_of(d), c.recorded)) << c.word << state_of(d);
        EXPECT_GE(r.seconds, c.at_least) << c.word;
        // rfind with position 0 tests for a prefix, so QTAKE=0:0:5000 is included.
        if (std::string(c.word).rfind("QTAKE", 0) == 0) {
            EXPECT_TRUE(contains(r.out, "QTAKE->QRESERVE on " + d + " failed, trying TKOWN"));
        }
    }
}

TEST_F(DiskgripScsi2, TakeOwnershipRetriesOnIoErrorsWithARunWideCounter)
{
    // -R gives the total number of attempts and not the extra ones: 3 takes the fault count from
    // 100 to 97. With 0 there is still one attempt.
    const struct {
        std::vector<std::string> options;
        long attempts;  // requests that met the fault
    } cases[] = {
        {{}, 1},
        {{"-R", "0"}, 1},
        {{"-R", "3"}, 3},
        {{"-R3"}, 3},
    };
    for (const auto &c : cases) {
        std::string d = disc("d0", "fault TKOWN EIO 100 *\n");
        std::vector<std::string> args = c.options;
        // A short pause between attempts keeps these runs quick; the default is timed further
        // down.
        args.insert(args.end(), {"-s", "10", d, "TKOWN"});
        tool_run r = run("A", args);
        EXPECT_EQ(r.status, 3) << r.out;
        EXPECT_TRUE(contains(state_of(d), "fault TKOWN EIO " + std::to_string(100 - c.attempts) + " *"))
            << c.attempts << state_of(d);
    }
    // Retries used on one drive are gone for the next.
    std::string a = disc("a", "fault TKOWN EIO 100 *\n"), b = disc("b", "fault TKOWN EIO 100 *\n");
    // The first drive uses all three attempts. The second still gets its one unconditional
    // attempt, so its count drops by one to 99.
    tool_run r = run("A", {"-R", "3", "-s", "10", "-d", a, b, "-c", "TKOWN"});
    EXPECT_TRUE(contains(state_of(a), "fault TKOWN EIO 97 *"));
    EXPECT_TRUE(contains(state_of(b), "fault TKOWN EIO 99 *"));

    // The default pause is one second.
    std::string d = disc("d0", "fault TKOWN EIO 100 *\n");
    r = run("A", {"-R", "3", d, "TKOWN"});
    // Three attempts have two pauses between them, hence two seconds.
    EXPECT_GE(r.seconds, 2.0);
}

TEST_F(DiskgripScsi2, ReleaseDropsOwnHoldOnly)
{
    std::string d = disc("d0", "scsi2 nodeA\n");
    // Releasing a disc held by another node returns 0, so the state and not the status tells
    // whether a hold was dropped.
    EXPECT_EQ(run("B", {d, "RELEASE"}).status, 0);
    EXPECT_TRUE(contains(state_of(d), "scsi2 nodeA"));
    tool_run r = run("A", {d, "RELEASE"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "About to SCSI-2 release disk: [" + d + "]"));
    EXPECT_FALSE(contains(state_of(d), "scsi2 "));
}

TEST_F(DiskgripScsi2, FarspanPathResetNeverStopsTheTake)
{
    // The reset itself is shown on a test host, whose /devices is its own.
    std::string image = disc("d0");
    // The reset takes the device address from the part after the @, so the image is also reached
    // through a link with such a name.
    std::string node_path = root + "/disk@g5000c50000000001:a,raw";
    std::filesystem::create_symlink(image, node_path);
    // Each case stops the reset one step further or earlier: no VHCI node in the tree, a node
    // whose /devices path cannot be opened, and a path without an address.
    const struct {
        const char *tree;  // the node's device tree file
        std::string path;
        const char *line;
    } cases[] = {
        {"", node_path, "*** Unable to locate VHCI driver devctl path - cannot issue DEVCTL_DEVICE_RESET"},
        {"/scsi_vhci scsi_vhci 0 devctl=ddi_ctl:devctl\n", node_path, "Failed to open /devices/scsi_vhci:devctl"},
        {"", image, "Missing separator '@' in device address"},
    };
    for (const auto &c : cases) {
        write(root + "/platform-A/devinfo", c.tree);
        tool_run r = run("A", {"-M", c.path, "TKOWN"});
        EXPECT_TRUE(contains(r.out, c.line)) << c.path << r.out;
    }
    // With no address the reset is impossible, yet the take must go through and end in 0.
    tool_run r = run("A", {"-M", image, "TKOWN"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(state_of(image), "scsi2 nodeA"));
}

class DiskgripFailfast : public DiskgripTest {};

TEST_F(DiskgripFailfast, ArmedOnlyOnADiscThisNodeHolds)
{
    std::string d = disc("d0");
    // -w 0 leaves out the sleep that otherwise follows arming.
    tool_run r = run("A", {d, "PGR3_RESERVE", "ENFAILFAST", "1000", "-w", "0"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(state_of(d), "failfast nodeA 1000"));
    EXPECT_TRUE(contains(r.out, "OK to set PGR3 FAILFAST."));

    std::string free_disc = disc("free");
    r = run("A", {free_disc, "ENFAILFAST", "1000", "-w", "0"});
    // Leaving a free disc unarmed is no error: the status is 0, and the message and the state tell
    // the difference.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Disk is not reserved - aborting setting failfast"));
    EXPECT_FALSE(contains(state_of(free_disc), "failfast "));

    // Held elsewhere: nothing armed, no line, and the drive does not qualify.
    r = run("B", {d, "ENFAILFAST", "1000", "-w", "0"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(contains(state_of(d), "failfast nodeB"));

    // An interval of 0 disarms, so the line that the first run left for nodeA must be gone.
    r = run("A", {"-v", d, "ENFAILFAST", "0", "-w", "0"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "Kernel panic disabled"));
    EXPECT_FALSE(contains(state_of(d), "failfast nodeA"));
}

TEST_F(DiskgripFailfast, NeverArmedAfterAFailedTake)
{
    std::string d = disc("d0");
    ASSERT_EQ(run("A", {d, "PGR3_RESERVE"}).status, 0);
    // A's persistent reservation makes B's take fail, and the ENFAILFAST later in the same run
    // must then arm nothing.
    tool_run r = run("B", {d, "TKOWN", "ENFAILFAST", "1000", "-w", "0"});
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_FALSE(contains(state_of(d), "failfast nodeB")) << state_of(d);

    std::string s = disc("s2");
    r = run("A", {s, "TKOWN", "ENFAILFAST", "1000", "-w", "0"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(state_of(s), "failfast nodeA 1000")) << "SCSI-2 mode arms without a PGR3 hold";

    // A quick take that had to take ownership still arms.
    std::string q = disc("q", "scsi2 nodeA\n");
    // The quick reserve inside QTAKE fails against A's hold, but the take-over that follows
    // succeeds, and it is that final result which counts for arming.
    r = run("B", {q, "QTAKE", "ENFAILFAST", "1000", "-w", "0"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(state_of(q), "failfast nodeB 1000")) << state_of(q);
    // A quick reserve refused: nothing armed.
    r = run("A", {"-2", q, "QRESERVE", "ENFAILFAST", "1000", "-w", "0"});
    EXPECT_EQ(r.status, 5) << r.out;
    EXPECT_TRUE(contains(r.out, "Not setting FAILFAST - SCSI-2 reservation of this drive failed in this run."));
    EXPECT_FALSE(contains(state_of(q), "failfast nodeA")) << state_of(q);
}

TEST_F(DiskgripFailfast, UnsupportedDriveQualifiesButIsNotArmed)
{
    // The lower-case vendor also relies on matching without regard to case.
    write(root + "/etc-A/.PGR3_blacklist", "qzm-sim:SIMDISK:*\n");
    std::string d = disc("d0");
    tool_run r = run("A", {d, "PGR3_RESERVE", "ENFAILFAST", "1000", "-w", "0"});
    EXPECT_EQ(r.status, 5) << r.out;
    EXPECT_TRUE(contains(r.out, "Not setting FAILFAST - device is either non compliant or failed TUR test."));
    // The blacklist blocks arming and gives status 5, but the reserve before it went through and
    // stays in place.
    EXPECT_TRUE(contains(state_of(d), "reservation nodeA"));
}

TEST_F(DiskgripFailfast, SleepsTheIntervalPlusTwentyMillisecondsUnlessTold)
{
    std::string d = disc("d0");
    tool_run r = run("A", {d, "PGR3_RESERVE", "ENFAILFAST", "300"});
    // 300 ms and the added 20 ms make 320, so the run must take at least 0.32 seconds.
    EXPECT_TRUE(contains(r.out, "Sleeping for 320 ms"));
    EXPECT_GE(r.seconds, 0.32);
    // -w must work before the command as well as after it. An interval of 5000 would mean a sleep
    // of over five seconds, so a run under four shows that it was left out.
    for (auto args : std::vector<std::vector<std::string>>{{"-w", "0", d, "ENFAILFAST", "5000"},
                                                           {d, "ENFAILFAST", "5000", "-w", "0"}}) {
        r = run("A", args);
        EXPECT_FALSE(contains(r.out, "Sleeping"));
        EXPECT_LT(r.seconds, 4.0);
    }
}

}  // namespace
