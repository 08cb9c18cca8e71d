// Target ports and sessions as seeded, their online/offline transitions,
// and the service and ALUA state.
#include "platform_test_dir.h"
#include "stmf.h"
#include "stmf_test_util.h"

#include <gtest/gtest.h>

namespace {

using qzmplatform::testing::StateDir;

const char *const target = "iqn.2010-08.org.example:t1";

// Reads the properties afresh on every call, so in the transition test one call counts as one
// read.
int status_of(stmfDevid *d)
{
    stmfTargetProperties p;
    EXPECT_EQ(0, stmfGetTargetProperties(d, &p));
    return p.status;
}

TEST(StmfPortTest, SeededPortsAndSessionsAreListed)
{
    // Comes before the STMF calls because it points QZM_PLATFORM_DIR at the test's own folder.
    StateDir dir;
    dir.sql(std::string("INSERT INTO target_port (ident, alias) VALUES ('") + target + "', 't1-alias');"
            "INSERT INTO session (target, initiator, alias, created) VALUES ('" + target +
            "', 'iqn.1991-05.com.example:host1', 'h1', 1700000000);");
    stmfDevidList *list = nullptr;
    ASSERT_EQ(0, stmfGetTargetList(&list));
    ASSERT_EQ(1u, list->cnt);
    // The id is copied out so that the list can be freed while d stays in use for the calls below.
    stmfDevid d = list->devid[0];
    stmfFreeMemory(list);
    EXPECT_EQ(strlen(target), d.identLength);

    stmfTargetProperties p;
    ASSERT_EQ(0, stmfGetTargetProperties(&d, &p));
    EXPECT_STREQ("t1-alias", p.alias);
    EXPECT_STREQ("iscsit", p.providerName);
    EXPECT_EQ(STMF_TARGET_PORT_ONLINE, p.status);
    EXPECT_EQ(STMF_PROTOCOL_ISCSI, p.protocol);

    stmfSessionList *sessions = nullptr;
    ASSERT_EQ(0, stmfGetSessionList(&d, &sessions));
    ASSERT_EQ(1u, sessions->cnt);
    EXPECT_STREQ("h1", sessions->session[0].alias);
    EXPECT_EQ(1700000000, sessions->session[0].creationTime);
    stmfFreeMemory(sessions);

    stmfDevid unknown = devid("iqn.nope");
    EXPECT_EQ(STMF_ERROR_NOT_FOUND, stmfGetTargetProperties(&unknown, &p));
    EXPECT_EQ(STMF_ERROR_NOT_FOUND, stmfGetSessionList(&unknown, &sessions));
    EXPECT_EQ(STMF_ERROR_NOT_FOUND, stmfOfflineTarget(&unknown));
}

TEST(StmfPortTest, StateChangesSettleAfterTheSeededReads)
{
    StateDir dir;
    // No state is given for the port; the first step below relies on it starting out online.
    dir.sql(std::string("INSERT INTO target_port (ident) VALUES ('") + target + "')");
    stmfDevid d;
    ASSERT_EQ(0, stmfDevidFromIscsiName(const_cast<char *>(target), &d));

    // The steps run in order on one port, and each starts from the state the step before it left.
    // A seeded count of 3 shows the passing state in reads 1 and 2 and the settled one from read
    // 3. With "2, 5" the call still returns 0, but the second read settles on 5 instead of the
    // state asked for. A count of 1000 outlasts the three reads, so the port is still under way at
    // the end.
    struct Step { const char *seed; bool online; int rc; std::vector<int> reads; } steps[] = {
        {nullptr, true, STMF_ERROR_EXISTS, {7}},
        {"3, NULL", false, 0, {6, 6, 5, 5}},
        {nullptr, false, STMF_ERROR_EXISTS, {5}},
        {"2, 5", true, 0, {8, 5}},     // comes back offline while online is wanted
        {"1000, NULL", true, 0, {8, 8, 8}},
    };
    for (const auto &s : steps) {
        // The row goes in before the call, since it shapes the change that the call starts.
        if (s.seed)
            dir.sql(std::string("INSERT INTO transition VALUES ('target', '") + target + "', " + s.seed + ")");
        EXPECT_EQ(s.rc, s.online ? stmfOnlineTarget(&d) : stmfOfflineTarget(&d)) << (s.seed ? s.seed : "-");
        for (size_t i = 0; i < s.reads.size(); ++i)
            EXPECT_EQ(s.reads[i], status_of(&d)) << "read " << i + 1 << " after " << (s.seed ? s.seed : "-");
    }
    char too_long[300];
    // Fills 299 characters and terminates them: a name of this length must be refused, not cut to
    // fit.
    memset(too_long, 'i', sizeof too_long - 1);
    too_long[sizeof too_long - 1] = '\0';
    EXPECT_EQ(STMF_ERROR_INVALID_ARG, stmfDevidFromIscsiName(too_long, &d));
}

TEST(StmfPortTest, ServiceAndAluaState)
{
    StateDir dir;
    stmfState state;
    ASSERT_EQ(0, stmfGetState(&state));
    EXPECT_EQ(STMF_SERVICE_STATE_ONLINE, state.operationalState);
    EXPECT_EQ(STMF_CONFIG_STATE_INIT_DONE, state.configState);

    // Starts as B_TRUE so that the B_FALSE expected below can only come from the call.
    boolean_t on = B_TRUE;
    uint32_t node = 9;
    ASSERT_EQ(0, stmfGetAluaState(&on, &node));
    EXPECT_EQ(B_FALSE, on);
    ASSERT_EQ(0, stmfSetAluaState(B_TRUE, 1));
    ASSERT_EQ(0, stmfGetAluaState(&on, &node));
    EXPECT_EQ(B_TRUE, on);
    EXPECT_EQ(1u, node);
    ASSERT_EQ(0, stmfSetAluaState(B_FALSE, 0));
    ASSERT_EQ(0, stmfGetAluaState(&on, &node));
    EXPECT_EQ(B_FALSE, on);

    // The fault names only stmfGetAluaState, so stmfGetState still answers and shows the changed
    // setting.
    dir.sql("INSERT INTO fault VALUES ('stmfGetAluaState', 32773, 0, 1);"
            "UPDATE setting SET value = '10' WHERE name = 'stmf.operational'");
    EXPECT_EQ(STMF_ERROR_PERM, stmfGetAluaState(&on, &node));
    ASSERT_EQ(0, stmfGetState(&state));
    EXPECT_EQ(STMF_SERVICE_STATE_OFFLINE, state.operationalState);
}

}  // namespace
