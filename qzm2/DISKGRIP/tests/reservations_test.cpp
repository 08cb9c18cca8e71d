// Persistent reservations between two nodes, and the host key file.
#include "diskgrip_fixture.h"

#include <sys/stat.h>

#include <filesystem>

namespace {

// Runs the tool as node A or B against shared simulated discs and checks who holds the persistent
// reservation, which keys remain registered and which status each run returns. A node registers
// its key before it reserves, so the tests look at key lines and reservation lines separately.
// Several tests edit a disc's .mhd state file between runs to add another node's key or a fault.
// The later tests cover the file the key comes from, which must be usable before a command that
// needs the key touches a disc.
class DiskgripPgr3 : public DiskgripTest {};

TEST_F(DiskgripPgr3, ReserveStatusTakeAndRelease)
{
    std::string d = disc("d0");
    tool_run r = run("A", {d, "PGR3_RESERVE"});
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "MHIOCGRP_RESERVE successfully reserved."));
    EXPECT_TRUE(contains(r.out, "Disk is reserved."));
    std::string a = node_key("A");
    EXPECT_TRUE(contains(state_of(d), "reservation nodeA " + a + " 5 0")) << state_of(d);

    // The other node is shut out and leaves no registration behind.
    r = run("B", {d, "PGR3_RESERVE"});
    // B has registered its key by the time the reserve is refused, so the tool must take that key
    // off again. Status 2 reports the refusal.
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_TRUE(contains(r.out, "*** reserve failed - releasing key from disk."));
    EXPECT_FALSE(contains(state_of(d), "key nodeB")) << state_of(d);

    r = run("B", {d, "PGR3_STATUS"});
    EXPECT_EQ(r.status, 1);
    std::string colons;
    // Turns the bare hex digits into the tool's form by putting a colon before each pair but the
    // first: 00bb becomes 00:bb.
    for (size_t i = 0; i < a.size(); i += 2)
        colons += (i ? ":" : "") + a.substr(i, 2);
    EXPECT_TRUE(contains(r.out, "Disk reserved by another node - reservation key = [" + colons + "]")) << r.out;

    // The take preempts the holder, whose registration goes with it.
    r = run("B", {d, "PGR3_TAKE"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "continuing with preempt"));
    EXPECT_TRUE(contains(r.out, "Disk is reserved by this node."));
    EXPECT_FALSE(contains(state_of(d), "key nodeA"));
    // The roles have changed, so A now gets the status that B got above: 1, held by another node.
    EXPECT_EQ(run("A", {d, "PGR3_STATUS"}).status, 1);
    // Taking a disc the node already holds is recognised and reported as such.
    r = run("B", {d, "PGR3_TAKE"});
    EXPECT_TRUE(contains(r.out, "Disk is already reserved by this server."));

    // A release by the node that does not hold it is refused.
    r = run("A", {d, "PGR3_RELEASE"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.out, "Drive not reserved, or reserved by another host - not releasing"));
    // The refused release must not leave A registered either.
    EXPECT_FALSE(contains(state_of(d), "key nodeA"));

    // The holder's release clears every registration.
    r = run("B", {d, "PGR3_RELEASE"});
    EXPECT_EQ(r.status, 0) << r.out;
    // The name is left off so that a key line of any node would fail the check.
    EXPECT_FALSE(contains(state_of(d), "key "));
    EXPECT_FALSE(contains(state_of(d), "reservation "));
}

TEST_F(DiskgripPgr3, TakeOnAFreeDiscReservesAndZeroReleaseOnlyUnregisters)
{
    std::string d = disc("d0");
    tool_run r = run("A", {d, "PGR3_TAKE"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Disk not currently reserved so nothing to preempt"));
    // This makes sure that A holds the disc, as B's status must report another node.
    ASSERT_EQ(run("B", {d, "PGR3_STATUS"}).status, 1);
    // B registers (a status does not), then A gives up with -z.
    std::string b_state = "key nodeB 00000000000000bb 0\n";
    std::string st = state_of(d);
    // Adding the line to the state file registers B without running the tool as B. The release
    // with -z must then drop A's key and leave B's, where a plain release would clear both.
    write(d + ".mhd", st + b_state);
    r = run("A", {"-z", d, "PGR3_RELEASE"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(contains(state_of(d), "key nodeA"));
    EXPECT_TRUE(contains(state_of(d), "key nodeB 00000000000000bb"));
}

TEST_F(DiskgripPgr3, StatusListsKeysAndMarksThisNode)
{
    std::string d = disc("d0");
    ASSERT_EQ(run("A", {d, "PGR3_RESERVE"}).status, 0);
    std::string st = state_of(d);
    // Eleven more keys and A's own make twelve, two over the display limit. Counting from 16 keeps
    // the keys distinct and nonzero.
    for (int i = 0; i < 11; ++i) {
        char line[64];
        snprintf(line, sizeof line, "key other%d %016x 0\n", i, i + 16);
        st += line;
    }
    write(d + ".mhd", st);
    tool_run r = run("A", {d, "PGR3_STATUS"});
    // Status 7 means held by this node, against 1 for a disc held by another.
    EXPECT_EQ(r.status, 7) << r.out;
    EXPECT_TRUE(contains(r.out, "Disk reserved by this node"));
    EXPECT_TRUE(contains(r.out, " (this node)\n"));
    size_t listed = 0;
    // Each listed key line contains one tab, so counting tabs counts the keys shown.
    for (size_t at = r.out.find("\t"); at != std::string::npos; at = r.out.find("\t", at + 1))
        ++listed;
    EXPECT_EQ(listed, 10u) << "at most ten keys are shown";
}

TEST_F(DiskgripPgr3, ReadFailuresAreFailures)
{
    std::string keys = disc("keys", "fault INKEYS EIO -1 *\n");
    tool_run r = run("A", {keys, "PGR3_STATUS"});
    EXPECT_EQ(r.status, 3);
    EXPECT_TRUE(contains(r.out, "Unable to read keys from disk, errno 5"));

    // A failed reservation read is no "not reserved".
    std::string resv = disc("resv");
    ASSERT_EQ(run("A", {resv, "PGR3_RESERVE"}).status, 0);
    // The fault is added after the reserve has succeeded, because the reserve reads the
    // reservation back and would otherwise fail itself.
    write(resv + ".mhd", state_of(resv) + "fault INRESV EIO -1 nodeA\n");
    r = run("A", {resv, "PGR3_STATUS"});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_FALSE(contains(r.out, "Disk not reserved"));

    // A reserve whose read-back fails fails, and keeps the registration.
    std::string back = disc("back", "fault INRESV EIO -1 nodeA\n");
    // Unlike a refused reserve, which ends in 2 and removes the key, a failed read-back ends in 3
    // and must not release it.
    r = run("A", {back, "PGR3_RESERVE"});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_TRUE(contains(state_of(back), "key nodeA"));
    EXPECT_FALSE(contains(r.out, "releasing key"));
}

TEST_F(DiskgripPgr3, RegistrationFailureFailsTakeAndClear)
{
    // A count of -1 keeps the fault in force for both runs. EACCES ends a command with 2, while
    // EIO on the second disc ends it with 3.
    std::string d = disc("d0", "fault REGISTER EACCES -1 nodeA\n");
    EXPECT_EQ(run("A", {d, "PGR3_TAKE"}).status, 2);
    EXPECT_EQ(run("A", {d, "PGR3_CLEAR"}).status, 2);
    std::string e = disc("d1", "fault REGISTER EIO -1 nodeA\n");
    EXPECT_EQ(run("A", {e, "PGR3_TAKE"}).status, 3);
}

TEST_F(DiskgripPgr3, EaccesRetryAndRetryCount)
{
    // The single EACCES uses up the fault, so the retry allowed by -r succeeds.
    std::string d = disc("d0", "fault RESERVE EACCES 1 *\n");
    tool_run r = run("A", {"-r", d, "PGR3_RESERVE"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "retrying (-r flag in effect)"));
    EXPECT_TRUE(contains(r.out, "MHIOCGRP_RESERVE successfully took reservation."));

    // Two I/O errors are absorbed by -P 2 and the next attempt succeeds. The count left at 0 shows
    // that both faults were met.
    std::string e = disc("d1", "fault RESERVE EIO 2 *\n");
    r = run("A", {"-P", "2", e, "PGR3_RESERVE"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(state_of(e), "fault RESERVE EIO 0 *"));
}

TEST_F(DiskgripPgr3, ClearByTheHolderOnly)
{
    std::string d = disc("d0");
    ASSERT_EQ(run("A", {d, "PGR3_RESERVE"}).status, 0);
    // B is refused with 2 and A's reservation must survive it, so that A's own clear afterwards
    // has something to remove.
    EXPECT_EQ(run("B", {d, "PGR3_CLEAR"}).status, 2);
    EXPECT_TRUE(contains(state_of(d), "reservation nodeA"));
    tool_run r = run("A", {d, "PGR3_CLEAR"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(contains(state_of(d), "reservation "));
}

TEST_F(DiskgripPgr3, ToxicDriveIsNotReservedButCountsAsDone)
{
    // The entry matches the vendor that disc() gives a drive by default, whatever its product and
    // revision.
    write(root + "/etc-A/.PGR3_toxic", "QZM-SIM:*:*\n");
    std::string d = disc("d0");
    tool_run r = run("A", {"-v", d, "PGR3_RESERVE"});
    // Status 0 here does not mean the disc is held. The state file shows that no reservation was
    // made, and PGR3_TEST reports the drive with 48.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Located toxic vendor/product/revision firmware"));
    EXPECT_FALSE(contains(r.out, "About to reserve"));
    EXPECT_FALSE(contains(state_of(d), "reservation "));
    EXPECT_EQ(run("A", {d, "PGR3_TEST"}).status, 48);
}

TEST_F(DiskgripPgr3, TakeFallsBackToScsi2WhenAnotherNodeHoldsTheDiscThatWay)
{
    // The SCSI-2 hold has to be taken over and released before the persistent take can work. At
    // the end a PGR3 reservation must stand and no scsi2 line may remain.
    std::string d = disc("d0", "scsi2 nodeB\n");
    tool_run r = run("A", {d, "PGR3_TAKE"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Drive is SCSI-2 reserved - will forcibly take/release."));
    EXPECT_TRUE(contains(r.out, "PGR3 supported on these drives, attempting PGR3 take."));
    EXPECT_TRUE(contains(state_of(d), "reservation nodeA")) << state_of(d);
    EXPECT_FALSE(contains(state_of(d), "scsi2 "));
}

class DiskgripKeyFile : public DiskgripTest {
protected:
    std::string key_path() { return root + "/etc-A/.scsi_key"; }
};

TEST_F(DiskgripKeyFile, MadeOnceWithEightRandomBytesAndTheModeLessTheUmask)
{
    // The file is created with 0660 less the umask bits: 027 gives 0640 and 077 gives 0600, while
    // 007 removes nothing that 0660 has.
    const struct {
        mode_t umask;
        mode_t mode;
    } cases[] = {{0, 0660}, {007, 0660}, {027, 0640}, {077, 0600}};
    for (const auto &c : cases) {
        // An existing key is kept, so the file must go before each case for its mode to be set
        // anew.
        unlink(key_path().c_str());
        mode_t saved = umask(c.umask);  // the run inherits it
        tool_run r = run("A", {"-I"});
        // The umask belongs to the whole test process, so it is put back before anything else
        // creates files.
        umask(saved);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(contains(r.out, "creating and seeding SCSI PGR3 key file: " + key_path()));
        struct stat st;
        ASSERT_EQ(stat(key_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 8);
        EXPECT_EQ(st.st_mode & 0777, c.mode) << std::oct << c.umask;
    }
    std::string first = read(key_path());
    tool_run r = run("A", {"-I"});
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(contains(r.out, "creating"));
    // A second -I must leave the bytes alone, since a changed key would no longer match
    // registrations made with the old one.
    EXPECT_EQ(read(key_path()), first);
}

TEST_F(DiskgripKeyFile, AllZeroKeyIsReplacedBeforeAnyRegistration)
{
    write(key_path(), std::string(8, '\0'));
    std::string d = disc("d0");
    tool_run r = run("A", {d, "PGR3_RESERVE"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Key file " + key_path() + " holds the all-zero key, which no disc can register - "
                                "replacing it")) << r.out;
    EXPECT_FALSE(contains(r.out, "[00:00:00:00:00:00:00:00]")) << r.out;
    std::string key = read(key_path());
    ASSERT_EQ(key.size(), 8u);
    EXPECT_NE(key, std::string(8, '\0'));
    EXPECT_TRUE(contains(state_of(d), "reservation nodeA")) << state_of(d);
    // Zero bytes behind eight others are no zero key.
    write(key_path(), std::string("\1") + std::string(11, '\0'));
    r = run("A", {d, "PGR3_STATUS"});
    EXPECT_TRUE(contains(r.out, "My key: 01:00:00:00:00:00:00:00")) << r.out;
}

TEST_F(DiskgripKeyFile, ShortFileIsReplacedLongFileIsUsedByItsFirstEightBytes)
{
    // Three bytes cannot make a key, so the file is replaced by a full eight.
    write(key_path(), "abc");
    ASSERT_EQ(run("A", {"-I"}).status, 0);
    EXPECT_EQ(read(key_path()).size(), 8u);

    write(key_path(), "ABCDEFGHijkl");
    std::string d = disc("d0");
    tool_run r = run("A", {d, "PGR3_STATUS"});
    // 41 to 48 are the ASCII codes of A to H. The four extra bytes are ignored, and the file
    // itself must stay as it was.
    EXPECT_TRUE(contains(r.out, "My key: 41:42:43:44:45:46:47:48")) << r.out;
    EXPECT_EQ(read(key_path()), "ABCDEFGHijkl");
}

TEST_F(DiskgripKeyFile, UnreadableKeyIsKeptAndEndsTheRun)
{
    // A key that exists but cannot be read must not be replaced: this node's
    // registrations on every disc carry it.
    ASSERT_EQ(mkdir(key_path().c_str(), 0700), 0);
    std::string d = disc("d0");
    tool_run r = run("A", {d, "PGR3_RESERVE"});
    EXPECT_EQ(r.status, 6) << r.out;
    EXPECT_TRUE(contains(r.out, "failed to read key file [" + key_path() + "] cannot continue"));
    struct stat st;
    EXPECT_EQ(stat(key_path().c_str(), &st), 0);
    // The directory still being there shows that the tool did not put a new key in its place.
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_FALSE(contains(state_of(d), "key nodeA"));
}

TEST_F(DiskgripKeyFile, UnwritableEtcEndsTheRunForEveryCommandThatNeedsTheKey)
{
    // Without the directory the key file can be neither opened nor created.
    std::filesystem::remove_all(root + "/etc-A");
    std::string d = disc("d0");
    for (const char *command : {"PGR3_RESERVE", "PGR3_RELEASE", "PGR3_TAKE", "PGR3_STATUS", "PGR3_CLEAR"}) {
        tool_run r = run("A", {d, command});
        EXPECT_EQ(r.status, 6) << command << r.out;
        EXPECT_TRUE(contains(r.out, "failed to open key file")) << command;
    }
    EXPECT_EQ(run("A", {"-I"}).status, 6);
    // PGR3_TEST needs no key, so it must still work.
    EXPECT_EQ(run("A", {d, "PGR3_TEST"}).status, 0);
}

}  // namespace
