// Views (free index and LUN, conflicts, removal) and host and target groups
// with their members and codes.
#include "platform_test_dir.h"
#include "stmf.h"
#include "stmf_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qzmplatform::testing::StateDir;

// Puts the two bytes together again, high byte first: 63 and 255 give 16383.
int lun_of(const stmfViewEntry &e)
{
    return e.luNbr[0] * 256 + e.luNbr[1];
}

TEST(StmfViewTest, IndexAndLunAreChosenWhenNotGiven)
{
    StateDir dir;
    stmfGuid a{}, b{};
    ASSERT_EQ(0, create_lu(dir.file("a"), &a));
    ASSERT_EQ(0, create_lu(dir.file("b"), &b));
    // Neither index nor LUN is given, so stmfAddViewEntry picks both and writes them back into the
    // entry, where the checks read them.
    stmfViewEntry v1 = view("hg1", nullptr);
    ASSERT_EQ(0, stmfAddViewEntry(&a, &v1));
    EXPECT_TRUE(v1.veIndexValid && v1.luNbrValid);
    EXPECT_EQ(0u, v1.veIndex);
    EXPECT_EQ(0, lun_of(v1));
    stmfViewEntry v2 = view("hg2", nullptr);
    ASSERT_EQ(0, stmfAddViewEntry(&a, &v2));
    EXPECT_EQ(1u, v2.veIndex);
    EXPECT_EQ(0, lun_of(v2)) << "hg2 does not meet hg1: LUN 0 is free for it";
    stmfViewEntry v3 = view(nullptr, nullptr);
    ASSERT_EQ(0, stmfAddViewEntry(&b, &v3));
    EXPECT_EQ(0u, v3.veIndex) << "indexes are per unit";
    EXPECT_EQ(1, lun_of(v3)) << "all hosts meet hg1 and hg2, whose views hold LUN 0";

    // Leaves unit a with index 1 only, so the next view without an index gets 0, the lowest free
    // one, and not 2.
    ASSERT_EQ(0, stmfRemoveViewEntry(&a, 0));
    stmfViewEntry again = view("hg3", "tg1");
    ASSERT_EQ(0, stmfAddViewEntry(&a, &again));
    EXPECT_EQ(0u, again.veIndex) << "a freed index is reused";
    EXPECT_EQ(STMF_ERROR_NOT_FOUND, stmfRemoveViewEntry(&a, 7));

    stmfViewEntryList *list = nullptr;
    ASSERT_EQ(0, stmfGetViewEntryList(&a, &list));
    ASSERT_EQ(2u, list->cnt);
    // The entry added last comes first here: the list is in index order, not in the order of
    // adding.
    EXPECT_EQ(0u, list->ve[0].veIndex);
    EXPECT_STREQ("hg3", list->ve[0].hostGroup);
    EXPECT_STREQ("tg1", list->ve[0].targetGroup);
    EXPECT_EQ(1u, list->ve[1].veIndex);
    EXPECT_TRUE(list->ve[1].allTargets);
    stmfFreeMemory(list);
}

// A view names groups the node has: a host or target group it lacks is
// refused, and nothing is added.
TEST(StmfViewTest, AViewForAGroupTheNodeLacksIsRefused)
{
    StateDir dir;
    stmfGuid a{};
    ASSERT_EQ(0, create_lu(dir.file("a"), &a));
    // Adds the one view that the final count expects, and makes hg1 and tg1, which two of the
    // cases rely on.
    stmfViewEntry known = view("hg1", "tg1");
    ASSERT_EQ(0, stmfAddViewEntry(&a, &known));
    // Built with entry() because view() would make the missing groups. In the last case tg1
    // exists, but only as a target group, and host groups have names of their own.
    struct { const char *what; stmfViewEntry entry; int want; } cases[] = {
        {"host group missing", entry("hg-none", nullptr, 3), STMF_ERROR_INVALID_HG},
        {"target group missing", entry(nullptr, "tg-none", 3), STMF_ERROR_INVALID_TG},
        {"host group missing, target group there", entry("hg-none", "tg1", 3), STMF_ERROR_INVALID_HG},
        {"a target group's name as host group", entry("tg1", nullptr, 3), STMF_ERROR_INVALID_HG},
    };
    for (auto &c : cases)
        EXPECT_EQ(c.want, stmfAddViewEntry(&a, &c.entry)) << c.what;
    EXPECT_EQ("1", dir.query("SELECT count(*) FROM view"));
}

TEST(StmfViewTest, Conflicts)
{
    StateDir dir;
    stmfGuid a{}, b{};
    ASSERT_EQ(0, create_lu(dir.file("a"), &a));
    ASSERT_EQ(0, create_lu(dir.file("b"), &b));
    // Unit a now holds LUN 5 for hg1 through tg1, at index 2; the cases below are measured against
    // this view.
    stmfViewEntry seed = view("hg1", "tg1", 5, 2);
    ASSERT_EQ(0, stmfAddViewEntry(&a, &seed));
    // Views on a LUN conflict when both their host sides and their target sides meet, and "all"
    // meets every group. LUN 5 for hg1 through all targets therefore clashes with the seed, while
    // hg2 through tg1 and hg1 through tg2 each differ on one side and pass. The index case uses
    // hg2, so that only index 2 can be the cause. LUNs end at 16383.
    struct { const char *what; stmfGuid *unit; stmfViewEntry entry; int want; } cases[] = {
        {"same host and target side on the unit", &a, view("hg1", "tg1"), STMF_ERROR_VE_CONFLICT},
        {"index taken", &a, view("hg2", nullptr, -1, 2), STMF_ERROR_VE_CONFLICT},
        {"LUN 5 to the same hosts through all targets", &b, view("hg1", nullptr, 5), STMF_ERROR_VE_CONFLICT},
        {"LUN 5 to all hosts", &b, view(nullptr, "tg1", 5), STMF_ERROR_VE_CONFLICT},
        {"LUN 5 to other hosts", &b, view("hg2", "tg1", 5), 0},
        {"LUN 5 through other targets", &b, view("hg1", "tg2", 5), 0},
        {"LUN above the limit", &b, view("hg9", nullptr, 16384), STMF_ERROR_INVALID_ARG},
        {"LUN at the limit", &b, view("hg9", nullptr, 16383), 0},
    };
    // Order matters: an accepted view stays and counts in the cases after it.
    for (auto &c : cases)
        EXPECT_EQ(c.want, stmfAddViewEntry(c.unit, &c.entry)) << c.what;
    stmfViewEntry unterminated = view(nullptr, nullptr);
    unterminated.allHosts = B_FALSE;
    // Fills the whole field and leaves no terminator, so the name has no end within it and must be
    // refused.
    memset(unterminated.hostGroup, 'x', sizeof unterminated.hostGroup);
    EXPECT_EQ(STMF_ERROR_INVALID_ARG, stmfAddViewEntry(&b, &unterminated));
}

TEST(StmfViewTest, ViewsBelongToTheGuidEvenWithoutARegisteredUnit)
{
    StateDir dir;
    stmfGuid never{};
    // Makes the GUID differ from an all-zero one; no unit is ever created for it, yet its view is
    // stored and listed.
    never.guid[0] = 0x60;
    stmfViewEntry v = view(nullptr, nullptr);
    ASSERT_EQ(0, stmfAddViewEntry(&never, &v));
    stmfViewEntryList *list = nullptr;
    ASSERT_EQ(0, stmfGetViewEntryList(&never, &list));
    EXPECT_EQ(1u, list->cnt);
    stmfFreeMemory(list);
}

std::vector<std::string> host_groups()
{
    // Stays null when the call fails, which the loop checks. EXPECT is used because gtest's ASSERT
    // macros need a function that returns void.
    stmfGroupList *list = nullptr;
    EXPECT_EQ(0, stmfGetHostGroupList(&list));
    std::vector<std::string> out;
    // The names are copied into strings, so they outlive the list freed below.
    for (uint32_t i = 0; list && i < list->cnt; ++i)
        out.emplace_back(list->name[i]);
    stmfFreeMemory(list);
    return out;
}

TEST(StmfGroupTest, CodesOfGroupAndMemberChanges)
{
    StateDir dir;
    stmfDevid a = devid("iqn.2001-01.com.example:a");
    stmfDevid b = devid("iqn.2001-01.com.example:b");
    stmfDevid empty{};
    // The calls run while the table is being filled, from top to bottom, so each row builds on
    // those above; the loop afterwards only compares codes. group() can reuse its one buffer
    // because each call has returned before the next row begins. "remove non-member" asks the
    // target group hg1, which is empty, although a is in the host group of that name at that
    // point.
    struct { const char *what; int got; int want; } cases[] = {
        {"create", stmfCreateHostGroup(group("hg1")), 0},
        {"create again", stmfCreateHostGroup(group("hg1")), STMF_ERROR_EXISTS},
        {"same name, other kind", stmfCreateTargetGroup(group("hg1")), 0},
        {"create second", stmfCreateHostGroup(group("hg0")), 0},
        {"empty name", stmfCreateHostGroup(group("")), STMF_ERROR_INVALID_ARG},
        {"add a", stmfAddToHostGroup(group("hg1"), &a), 0},
        {"add b", stmfAddToHostGroup(group("hg1"), &b), 0},
        {"add a again", stmfAddToHostGroup(group("hg1"), &a), STMF_ERROR_EXISTS},
        {"add to missing", stmfAddToHostGroup(group("nope"), &a), STMF_ERROR_GROUP_NOT_FOUND},
        {"add empty id", stmfAddToHostGroup(group("hg1"), &empty), STMF_ERROR_INVALID_ARG},
        {"remove from missing", stmfRemoveFromHostGroup(group("nope"), &a), STMF_ERROR_GROUP_NOT_FOUND},
        {"remove non-member", stmfRemoveFromTargetGroup(group("hg1"), &a), STMF_ERROR_MEMBER_NOT_FOUND},
        {"remove a", stmfRemoveFromHostGroup(group("hg1"), &a), 0},
        {"delete missing", stmfDeleteTargetGroup(group("tg9")), STMF_ERROR_NOT_FOUND},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, c.got) << c.what;

    // hg1 was made before hg0, so a list sorted by name would fail here.
    EXPECT_EQ((std::vector<std::string>{"hg1", "hg0"}), host_groups()) << "creation order";
    stmfGroupProperties *members = nullptr;
    ASSERT_EQ(0, stmfGetHostGroupMembers(group("hg1"), &members));
    ASSERT_EQ(1u, members->cnt);
    // Compared by identLength, without relying on a terminator after the id. Only b is left, as a
    // was removed in the table.
    EXPECT_EQ(std::string("iqn.2001-01.com.example:b"),
              std::string(reinterpret_cast<char *>(members->name[0].ident), members->name[0].identLength));
    stmfFreeMemory(members);
    EXPECT_EQ(STMF_ERROR_GROUP_NOT_FOUND, stmfGetTargetGroupMembers(group("tg9"), &members));

    // hg1 still holds b when it is deleted; members that stayed behind would show up again in the
    // new group of the same name.
    ASSERT_EQ(0, stmfDeleteHostGroup(group("hg1")));
    ASSERT_EQ(0, stmfCreateHostGroup(group("hg1")));
    ASSERT_EQ(0, stmfGetHostGroupMembers(group("hg1"), &members));
    EXPECT_EQ(0u, members->cnt) << "a deleted group takes its members along";
    stmfFreeMemory(members);
}

}  // namespace
