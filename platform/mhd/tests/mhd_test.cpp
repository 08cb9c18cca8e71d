// The simulated disc: the persistent-reservation and SCSI-2 rules between
// nodes, the SCSI answers, faults, and the state file under the lock.
#include "platform_mhd.h"

#include "mhd_state.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Runs requests against one simulated disc in a fresh temporary directory, changing nodes by
// pointing QZM_PLATFORM_DIR at a directory whose initiator file names the node. The fixture's
// helpers build the argument structures and go through req, which selects the node and folds
// result and errno into one int. Tests reach a state either by a sequence of requests or by
// seeding the text file beside the image, then check the answers, the reservations read back or
// the state text. Two tests go further: one feeds text straight to the state parser, the other
// forks processes that compete for the disc.
class MhdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X's in place, so the template has to be a writable array and not
        // a pointer to a literal.
        char dir[] = "/tmp/mhd-test-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
        // Directory "A" stands for the initiator "nodeA"; the second form is the one that appears
        // in the state file and in seeded records.
        for (const char *node : {"A", "B", "C"}) {
            std::filesystem::create_directory(root + "/" + node);
            std::ofstream(root + "/" + node + "/initiator") << "node" << node << "\n";
        }
        image = root + "/disc.img";
        std::ofstream(image).close();
        // The size decides the capacity reported later: 1 << 20 bytes are 256 blocks of 4096.
        std::filesystem::resize_file(image, 1 << 20);
        // All nodes share this descriptor, since a request's node comes from the environment and
        // not from the descriptor.
        fd = open(image.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        as("A");
    }
    void TearDown() override
    {
        close(fd);
        unsetenv("QZM_PLATFORM_DIR");
        std::filesystem::remove_all(root);
    }
    // The setting is process-wide and lasts until the next call, so a direct mhd_ioctl runs as the
    // node selected last.
    void as(const char *node) { setenv("QZM_PLATFORM_DIR", (root + "/" + node).c_str(), 1); }
    // Reads the file without taking the lock, so it belongs after the requests have finished. A
    // missing file gives an empty string.
    std::string state()
    {
        std::ifstream in(image + ".mhd");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Replaces the whole state: records left out of the text fall back to those of a fresh disc.
    void seed(const std::string &text) { std::ofstream(image + ".mhd") << text; }

    // The byte goes last, so key(0xa) is written 000000000000000a in the state file.
    static mhioc_resv_key_t key(uint8_t last)
    {
        mhioc_resv_key_t k = {};
        k.key[7] = last;
        return k;
    }
    // The result of a request, as 0 or the errno it failed with.
    int req(const char *node, unsigned long request, void *arg)
    {
        as(node);
        errno = 0;
        int rc = mhd_ioctl(fd, request, arg);
        // Results of 0 and above pass through, so MHIOCSTATUS can give 1 here beside errno values
        // such as EACCES.
        return rc < 0 ? errno : rc;
    }
    // Old key 0 with a new key registers the node; its current key with new key 0 removes the
    // registration.
    int reg(const char *node, uint8_t oldkey, uint8_t newkey)
    {
        mhioc_register_t r = {key(oldkey), key(newkey), 0};
        return req(node, MHIOCGRP_REGISTER, &r);
    }
    int reserve(const char *node, uint8_t k, uint8_t type = 5)
    {
        mhioc_resv_desc_t d = {key(k), type, 0, 0};
        return req(node, MHIOCGRP_RESERVE, &d);
    }
    // k is the caller's own registered key, and victim is the key whose registration is to go.
    int preempt(const char *node, uint8_t k, uint8_t victim, uint8_t type = 5)
    {
        mhioc_preemptandabort_t p = {{key(k), type, 0, 0}, key(victim)};
        return req(node, MHIOCGRP_PREEMPTANDABORT, &p);
    }
    int clear(const char *node, uint8_t k)
    {
        mhioc_resv_key_t kk = key(k);
        return req(node, MHIOCGRP_CLEAR, &kk);
    }
    // Holder key (last byte) and registration count, as a node reads them.
    std::pair<int, uint32_t> look(const char *node)
    {
        mhioc_resv_desc_t d[2] = {};
        mhioc_resv_desc_list_t dl = {2, 0, d};
        mhioc_inresvs_t r = {0, &dl};
        mhioc_resv_key_t k[4];
        mhioc_key_list_t kl = {4, 0, k};
        mhioc_inkeys_t i = {0, &kl};
        if (req(node, MHIOCGRP_INRESV, &r) != 0 || req(node, MHIOCGRP_INKEYS, &i) != 0)
            return {-1, 0};
        // A first value of 0 means either no reservation or one held by all registrants; a test
        // that must tell them apart reads listlen itself.
        return {dl.listlen ? d[0].key.key[7] : 0, kl.listlen};
    }

    std::string root, image;
    int fd = -1;
};

// The steps form one sequence on one disc: the expected result of each depends on the
// registrations and the reservation left by those before it, so they cannot be reordered or
// dropped singly.
TEST_F(MhdTest, PersistentReservationRulesBetweenNodes)
{
    struct step {
        const char *what;
        std::function<int()> request;
        int expected;
    };
    const step steps[] = {
        {"reserve unregistered", [&] { return reserve("A", 0xa); }, EACCES},
        {"register A", [&] { return reg("A", 0, 0xa); }, 0},
        {"register again with old key 0", [&] { return reg("A", 0, 0xa); }, EACCES},
        {"unregistered B with a non-zero old key", [&] { return reg("B", 0xa, 0xb); }, EACCES},
        {"reserve with the wrong key", [&] { return reserve("A", 0xb); }, EACCES},
        {"reserve WERO", [&] { return reserve("A", 0xa); }, 0},
        {"reserve again, same type", [&] { return reserve("A", 0xa); }, 0},
        {"reserve again, other type", [&] { return reserve("A", 0xa, 1); }, EACCES},
        {"bad type", [&] { return reserve("A", 0xa, 2); }, EINVAL},
        {"register B", [&] { return reg("B", 0, 0xb); }, 0},
        {"B shut out", [&] { return reserve("B", 0xb); }, EACCES},
        {"B preempts an unknown key", [&] { return preempt("B", 0xb, 0x77); }, EACCES},
        {"B preempts A", [&] { return preempt("B", 0xb, 0xa); }, 0},
        {"A lost its registration", [&] { return reserve("A", 0xa); }, EACCES},
        {"A cannot clear", [&] { return clear("A", 0xa); }, EACCES},
        {"register A again", [&] { return reg("A", 0, 0xa); }, 0},
        {"holder B unregisters", [&] { return reg("B", 0xb, 0); }, 0},
    };
    // A mismatch does not stop the loop, so the first one reported is the one to look at; later
    // ones may just follow from it.
    for (const auto &s : steps)
        EXPECT_EQ(s.request(), s.expected) << s.what << "\n" << state();
    // The one key left is A's second registration; B's key and the reservation B won by preempting
    // went together.
    EXPECT_EQ(look("A"), std::make_pair(0, 1u)) << "the holder's leaving released the disc";
    EXPECT_EQ(reserve("A", 0xa), 0);
    EXPECT_EQ(reg("C", 0, 0xc), 0);
    EXPECT_EQ(look("C"), std::make_pair(0xa, 2u));
    // C is registered but is not the holder, which is enough to clear the disc.
    EXPECT_EQ(clear("C", 0xc), 0);
    EXPECT_EQ(look("A"), std::make_pair(0, 0u)) << "clear drops every registration";
}

TEST_F(MhdTest, AllRegistrantsReservationHasNoSingleHolder)
{
    ASSERT_EQ(reg("A", 0, 0xa), 0);
    ASSERT_EQ(reg("B", 0, 0xb), 0);
    ASSERT_EQ(reserve("A", 0xa, 7), 0);
    EXPECT_EQ(reserve("B", 0xb, 7), 0) << "every registrant holds it";
    EXPECT_EQ(look("B").first, 0) << "its key reads 0";
    EXPECT_EQ(reg("A", 0xa, 0), 0);
    // look would give 0 for both a held and a free disc here, so this test counts the descriptors
    // itself.
    mhioc_resv_desc_t d[1];
    mhioc_resv_desc_list_t dl = {1, 0, d};
    mhioc_inresvs_t r = {0, &dl};
    ASSERT_EQ(req("B", MHIOCGRP_INRESV, &r), 0);
    EXPECT_EQ(dl.listlen, 1u) << "held while a registrant is left";
    // A, which made the reservation, has already left without ending it; the departure of the last
    // registrant does.
    EXPECT_EQ(reg("B", 0xb, 0), 0);
    ASSERT_EQ(req("B", MHIOCGRP_INRESV, &r), 0);
    EXPECT_EQ(dl.listlen, 0u);
}

TEST_F(MhdTest, GenerationCountsRegistrationChanges)
{
    mhioc_resv_key_t k[1];
    mhioc_key_list_t kl = {1, 0, k};
    mhioc_inkeys_t i = {0, &kl};
    ASSERT_EQ(reg("A", 0, 0xa), 0);
    ASSERT_EQ(reserve("A", 0xa), 0);
    ASSERT_EQ(reg("B", 0, 0xb), 0);
    ASSERT_EQ(preempt("B", 0xb, 0xa), 0);
    ASSERT_EQ(req("B", MHIOCGRP_INKEYS, &i), 0);
    // From a fresh disc the count goes 1 for A, stays 1 over the reserve, then 2 for B and 3 for
    // the preempt.
    EXPECT_EQ(i.generation, 3u) << "register, register, preempt; not the reserve";
    EXPECT_EQ(kl.listlen, 1u);
    EXPECT_EQ(k[0].key[7], 0xb);
}

TEST_F(MhdTest, Scsi2ReservationShutsOutOtherNodes)
{
    mhioc_resv_key_t k[1];
    mhioc_key_list_t kl = {1, 0, k};
    mhioc_inkeys_t i = {0, &kl};
    EXPECT_EQ(req("A", MHIOCQRESERVE, nullptr), 0);
    EXPECT_EQ(req("B", MHIOCSTATUS, nullptr), 1);
    EXPECT_EQ(req("A", MHIOCSTATUS, nullptr), 0);
    EXPECT_EQ(req("B", MHIOCQRESERVE, nullptr), EACCES);
    // The SCSI-2 hold also shuts other nodes out of persistent-reservation requests, even one that
    // just reads keys.
    EXPECT_EQ(req("B", MHIOCGRP_INKEYS, &i), EACCES);
    EXPECT_EQ(req("A", MHIOCGRP_INKEYS, &i), 0);
    // Six zero bytes are a TEST UNIT READY command, which transfers no data and so needs no
    // buffer.
    char cdb[6] = {};
    uscsi_cmd tur = {};
    tur.uscsi_cdb = cdb;
    tur.uscsi_cdblen = 6;
    // Through user SCSI the conflict comes back as EIO with the reason in the status byte, not as
    // the EACCES of the other requests.
    EXPECT_EQ(req("B", USCSICMD, &tur), EIO);
    EXPECT_EQ(tur.uscsi_status, STATUS_RESERVATION_CONFLICT);
    EXPECT_EQ(req("B", MHIOCRELEASE, nullptr), 0) << "a release of nothing held is no error";
    mhioctkown delays = {0, 50, 100};
    EXPECT_EQ(req("B", MHIOCTKOWN, &delays), 0) << "take-ownership breaks the other hold";
    EXPECT_NE(state().find("scsi2 nodeB 0 50 100"), std::string::npos) << state();
    // With the SCSI-2 hold gone, the two refusals below can come from A's registration alone.
    EXPECT_EQ(req("B", MHIOCRELEASE, nullptr), 0);
    // Registrations survive a bus reset: SCSI-2 reserves fail while any exists.
    ASSERT_EQ(reg("A", 0, 0xa), 0);
    EXPECT_EQ(req("B", MHIOCTKOWN, &delays), EACCES);
    EXPECT_EQ(req("B", MHIOCQRESERVE, nullptr), EACCES);
}

TEST_F(MhdTest, FailfastIsKeptPerNode)
{
    unsigned ms = 1000;
    EXPECT_EQ(req("A", MHIOCENFAILFAST, &ms), 0);
    ms = 500;
    EXPECT_EQ(req("B", MHIOCENFAILFAST, &ms), 0);
    // A delay of 0 disarms: nodeB's record disappears from the state while nodeA's stays.
    ms = 0;
    EXPECT_EQ(req("B", MHIOCENFAILFAST, &ms), 0);
    EXPECT_NE(state().find("failfast nodeA 1000"), std::string::npos);
    EXPECT_EQ(state().find("failfast nodeB"), std::string::npos);
}

TEST_F(MhdTest, InquiryPagesAndMediaInformation)
{
    seed("vendor ACME\nproduct DISC\nserial80 XYZ\nlbsize 4096\npbsize 4096\n");
    unsigned char data[132];
    // Builds an INQUIRY command: opcode 0x12, the page flag in byte 1, the page code in byte 2 and
    // the allocation length in byte 4. The static cdb outlives the call, so the pointer left in
    // cmd stays valid.
    auto inquiry = [&](char evpd, char page, unsigned char length, uscsi_cmd &cmd) {
        static char cdb[6];
        char c[6] = {0x12, evpd, page, 0, (char)length, 0};
        memcpy(cdb, c, 6);
        memset(&cmd, 0, sizeof cmd);
        // The filler makes untouched bytes recognisable; the check of data[36] after a 36-byte
        // inquiry relies on it.
        memset(data, 0xee, sizeof data);
        cmd.uscsi_cdb = cdb;
        cmd.uscsi_cdblen = 6;
        cmd.uscsi_bufaddr = reinterpret_cast<char *>(data);
        cmd.uscsi_buflen = sizeof data;
        return req("A", USCSICMD, &cmd);
    };
    uscsi_cmd cmd;
    ASSERT_EQ(inquiry(0, 0, 132, cmd), 0);
    // The vendor field starts at byte 8 and is padded with blanks to 8 characters, which puts the
    // product at byte 16.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data) + 8, 12), "ACME    DISC");
    EXPECT_EQ(cmd.uscsi_resid, 132u - 96u);
    ASSERT_EQ(inquiry(0, 0, 36, cmd), 0);
    // The buffer has 132 bytes and 36 were asked for, so 96 stay unfilled.
    EXPECT_EQ(cmd.uscsi_resid, 96u) << "no more than the allocation length";
    EXPECT_EQ(data[36], 0xee);
    // Page 0 lists the supported pages: byte 3 is the list's length, and the two entries from byte
    // 4 are 0x00 and 0x80.
    ASSERT_EQ(inquiry(1, 0, 96, cmd), 0);
    EXPECT_EQ(data[1], 0x00);
    EXPECT_EQ(data[3], 2);
    EXPECT_EQ(data[5], 0x80);
    ASSERT_EQ(inquiry(1, (char)0x80, 96, cmd), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data) + 4, data[3]), "XYZ");
    EXPECT_EQ(inquiry(1, (char)0x83, 96, cmd), EIO);
    EXPECT_EQ(cmd.uscsi_status, STATUS_CHECK);

    dk_minfo_ext info = {};
    ASSERT_EQ(req("A", DKIOCGMEDIAINFOEXT, &info), 0);
    EXPECT_EQ(info.dki_lbsize, 4096u);
    EXPECT_EQ(info.dki_capacity, (1u << 20) / 4096u);
}

TEST_F(MhdTest, FaultsAreSpentPerRequestAndNode)
{
    // nodeA's request does not use up nodeB's count of 2, and a count of -1 does not run out.
    seed("fault STATUS EIO 2 nodeB\nfault INKEYS ENOTSUP -1 *\n");
    EXPECT_EQ(req("A", MHIOCSTATUS, nullptr), 0);
    EXPECT_EQ(req("B", MHIOCSTATUS, nullptr), EIO);
    EXPECT_EQ(req("B", MHIOCSTATUS, nullptr), EIO);
    EXPECT_EQ(req("B", MHIOCSTATUS, nullptr), 0);
    mhioc_resv_key_t k[1];
    mhioc_key_list_t kl = {1, 0, k};
    mhioc_inkeys_t i = {0, &kl};
    EXPECT_EQ(req("A", MHIOCGRP_INKEYS, &i), ENOTSUP);
    // A spent fault stays in the file with count 0 instead of being removed.
    EXPECT_NE(state().find("fault STATUS EIO 0 nodeB"), std::string::npos);
}

TEST_F(MhdTest, WhatIsNoSimulatedDisc)
{
    // /dev/null opens without trouble but is a character device, not the regular file a simulated
    // disc has to be.
    int null_fd = open("/dev/null", O_RDONLY);
    EXPECT_EQ(mhd_ioctl(null_fd, MHIOCSTATUS, nullptr), -1);
    EXPECT_EQ(errno, ENOTTY);
    close(null_fd);
    EXPECT_EQ(req("A", 0x1234, nullptr), ENOTTY);
    EXPECT_EQ(req("A", MHIOCGRP_INKEYS, nullptr), EINVAL);
    seed("pgr3 0\n");
    mhioc_resv_key_t k = key(1);
    EXPECT_EQ(req("A", MHIOCGRP_CLEAR, &k), ENOTSUP);
    seed("generation lots\n");
    EXPECT_EQ(req("A", MHIOCSTATUS, nullptr), EIO) << "garbage state answers nothing";
}

TEST(MhdStateText, RoundTripKeepsLaterRecords)
{
    mhd::disc_state st;
    std::string text = "generation 7\nscsi2 n1 0 600 9000\nkey n1 00000000000000aa 1\n"
                       "reservation n1 00000000000000aa 5 0\nfailfast n1 250\nfault TUR EIO 3 * 0x18\n"
                       "vendor V  X\nretired /some/device\n";
    ASSERT_TRUE(mhd::parse_state(text, st, nullptr));
    EXPECT_EQ(st.vendor, "V  X");
    mhd::disc_state again;
    ASSERT_TRUE(mhd::parse_state(mhd::format_state(st), again, nullptr));
    // Comparing two formatted texts, not the seed text, leaves format_state free to choose record
    // order and to write out defaults.
    EXPECT_EQ(mhd::format_state(again), mhd::format_state(st));
    // A record kind the parser does not know has to survive a rewrite of the file.
    EXPECT_NE(mhd::format_state(again).find("retired /some/device"), std::string::npos);
    EXPECT_NE(mhd::format_state(again).find("fault TUR EIO 3 * 0x18"), std::string::npos);
    // In turn: a key shorter than 16 digits, a negative count, an unknown errno name, an
    // incomplete set of delays, a zero block size and a flag that is neither 0 nor 1.
    for (const char *bad : {"key n1 123 0\n", "generation -1\n", "fault TUR NOPE 1 *\n", "scsi2 a b\n",
                            "lbsize 0\n", "pgr3 yes\n"}) {
        mhd::disc_state s;
        std::string line;
        EXPECT_FALSE(mhd::parse_state(bad, s, &line)) << bad;
    }
}

TEST_F(MhdTest, NodesReservingAtOnceLeaveExactlyOneHolder)
{
    for (int round = 0; round < 5; ++round) {
        // Without a fresh disc, registering with old key 0 would be refused from the second round
        // on.
        std::filesystem::remove(image + ".mhd");
        pid_t kids[3];
        const char *nodes[3] = {"A", "B", "C"};
        for (int n = 0; n < 3; ++n) {
            // The child inherits the open descriptor but has its own environment, so as() there
            // does not affect its siblings.
            kids[n] = fork();
            if (kids[n] == 0) {
                as(nodes[n]);
                mhioc_register_t r = {key(0), key(static_cast<uint8_t>(n + 1)), 0};
                mhioc_resv_desc_t d = {key(static_cast<uint8_t>(n + 1)), 5, 0, 0};
                int ok = mhd_ioctl(fd, MHIOCGRP_REGISTER, &r) == 0 && mhd_ioctl(fd, MHIOCGRP_RESERVE, &d) == 0;
                // _exit skips the fixture's teardown and keeps the child from going on to run the
                // rest of the tests.
                _exit(ok ? 0 : 1);
            }
        }
        int winners = 0;
        for (pid_t kid : kids) {
            int status = 0;
            // Waiting for all three children also ensures that no request is running when state()
            // reads the file.
            waitpid(kid, &status, 0);
            winners += WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        EXPECT_EQ(winners, 1) << state();
        mhd::disc_state st;
        ASSERT_TRUE(mhd::parse_state(state(), st, nullptr));
        // All three registrations must be there whoever won the reservation; an update lost
        // between processes would leave fewer.
        EXPECT_EQ(st.keys.size(), 3u);
        EXPECT_TRUE(st.reserved);
    }
}

}  // namespace
