// The info record cache: the staleness rule (with a clock of the test's
// own), filing and padding of records, and one entry per node however it
// is named.
#include "fake_daemon.h"
#include "records.h"

#include "qzmapi/cache.h"
#include "qzmapi/debug.h"
#include "qzmapi/net.h"

#include <gtest/gtest.h>

using namespace qzm5;

namespace {

struct ClockCache : QZMNetCache {
    time_t t = 1000;
    time_t clockNow() override { return t; }
};

fake::Daemon::Answer serve(fake::NodeState s)
{
    return [s](const std::string &local, const std::string &) { return fake::records(local, s); };
}

class CacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!fake::private_network())
            GTEST_SKIP() << "needs a private network namespace (root)";
        qzmNet.setTimeout(3);
        qzmNet.pref_AF = AF_INET;
    }
};

} // namespace

using qzmapiCache = CacheTest;

TEST_F(qzmapiCache, StalenessFollowsThePollTimeOfTheLastFetch)
{
    fake::NodeState s;
    s.pollTime = 5;
    fake::Daemon d(serve(s));
    ASSERT_TRUE(d.ok);
    ClockCache c;
    struct {
        time_t at;
        bool force;
        size_t connections; // after the step
    } steps[] = {
        {1000, false, 1}, // first read of a node always fetches
        {1003, false, 1},
        {1005, false, 1}, // exactly the poll time old: still fresh
        {1006, false, 2}, // older than the poll time
        {1006, false, 2},
        {1007, true, 3},  // forced
    };
    for (const auto &st : steps) {
        c.t = st.at;
        EXPECT_EQ(c.refreshCache("127.0.0.1", "1195", st.force), 0);
        EXPECT_EQ(d.connections(), st.connections) << "at " << st.at;
    }
    EXPECT_EQ(c.PollTime, 5);
    EXPECT_EQ(c.LastUpdated, 1007u);
}

TEST_F(qzmapiCache, OneLastUpdateServesEveryNode)
{
    fake::NodeState s;
    s.pollTime = 5;
    fake::Daemon d(serve(s));
    ASSERT_TRUE(d.ok);
    ClockCache c;
    c.t = 1000;
    ASSERT_EQ(c.refreshCache("127.0.0.1", "1195", false), 0);
    c.t = 1004;
    ASSERT_EQ(c.refreshCache("192.0.2.2", "1195", false), 0); // unknown: fetched at once
    EXPECT_EQ(d.connections(), 2u);
    c.t = 1008;
    // node1's data is 8 s old, but the last fetch of any node was 4 s ago.
    EXPECT_EQ(c.refreshCache("127.0.0.1", "1195", false), 0);
    EXPECT_EQ(d.connections(), 2u);
    c.t = 1010;
    EXPECT_EQ(c.refreshCache("127.0.0.1", "1195", false), 0);
    EXPECT_EQ(d.connections(), 3u);
}

TEST_F(qzmapiCache, FirstReadOfTheProcessAlwaysFetches)
{
    fake::Daemon d(serve(fake::NodeState()));
    ASSERT_TRUE(d.ok);
    ClockCache c;
    c.t = 0; // LastUpdated 0 is not older than "now - PollTime" here
    EXPECT_EQ(c.refreshCache("127.0.0.1", "1195", false), 0);
    EXPECT_EQ(d.connections(), 1u);
}

TEST_F(qzmapiCache, RecordsAreFiledAndPadded)
{
    fake::NodeState s;
    s.pollTime = 30;
    s.fourTokenW = true;
    fake::Daemon d(serve(s));
    ASSERT_TRUE(d.ok);
    ClockCache c;
    ASSERT_EQ(c.refreshCache("192.0.2.2", "1195", false), 0);
    ASSERT_EQ(c.qzmInfo.size(), 1u);
    const qzmInfoEntry &e = c.qzmInfo[0];
    // The old four-token W form gets its host id and family fields.
    EXPECT_EQ(e[qzmInfo_W][0], (qzmInfoLine{"W", "node2", "node2.example", "-", "192.0.2.2", "-"}));
    // The reply letter line is filed under the address asked.
    EXPECT_EQ(e[qzmInfo_MISC], (qzmInfoSlot{{"192.0.2.2"}}));
    // A short I line is padded with "-"; quoted texts stay one field with their quotes.
    EXPECT_EQ(e[qzmInfo_I][2], (qzmInfoLine{"I", "2", "1", "2", "1", "30", "30", "1", "svc2", "-", "-", "-"}));
    EXPECT_EQ(e[qzmInfo_C][0][12], "\"two nodes\"");
    // T lines keep every quad, unpadded and uncut.
    EXPECT_EQ(e[qzmInfo_S][0].size(), 14u);
    EXPECT_EQ(e[qzmInfo_S][1].size(), 13u);
    EXPECT_EQ(e[qzmInfo_G].size(), 7u);
    EXPECT_EQ(e[qzmInfo_G][2][6], "(10");
    EXPECT_TRUE(e[11].empty());

    Debug::setError(QZM_OK);
    EXPECT_EQ(c.infoIntHandler('I', i_last_change_time, 2, "192.0.2.2", "getLastChangeTime"), 0);
    EXPECT_EQ(Debug::getError(), QZM_PARSE_STRTOINT);
    EXPECT_EQ(c.qzmInfoGetValue("192.0.2.2", qzmInfo_I, 2, 12), "");
    EXPECT_EQ(c.infoIntHandler('I', 12, 2, "192.0.2.2", "x"), -1);
    EXPECT_EQ(Debug::getError(), QZM_QNC_INFOVALUE);
    EXPECT_TRUE(c.qzmInfoGetValueVector("192.0.2.2", qzmInfo_I, 3).empty());
    EXPECT_EQ(Debug::getError(), QZM_QNC_OUTOFRANGE);
    EXPECT_TRUE(c.qzmInfoGetValueVector("192.0.2.2", 13, 0).empty());
    EXPECT_EQ(Debug::getError(), QZM_QNC_INVALIDFLAG);
}

TEST_F(qzmapiCache, OneEntryWhateverTheNodeIsCalled)
{
    fake::NodeState s;
    s.pollTime = 30;
    fake::Daemon d(serve(s));
    ASSERT_TRUE(d.ok);
    ClockCache c;
    EXPECT_EQ(c.getNumberOfLetterEntries("127.0.0.1", qzmInfo_N), 2u);
    EXPECT_EQ(c.LocalHostName, "node1.example");
    for (const char *name : {"node1", "node1.example", "localhost", "127.0.0.1"})
        EXPECT_EQ(c.getNumberOfLetterEntries(name, qzmInfo_I), 2u) << name;
    EXPECT_EQ(c.qzmInfo.size(), 1u);
    EXPECT_EQ(d.connections(), 1u);
    // A forced fetch under another name replaces the entry.
    EXPECT_EQ(c.refreshCache("127.0.0.1", "1195", true), 0);
    EXPECT_EQ(c.qzmInfo.size(), 1u);
    EXPECT_EQ(c.getAllLetterInfoHandler('N', "node1", true, "getAllNodeInfo"),
              "N node1 127.0.0.1 inet \nN node2 192.0.2.2 inet \n");
    EXPECT_EQ(c.getHostnameForNode("127.0.0.1"), "node1.example");
    EXPECT_EQ(c.getPollTime("node1"), 30);

    EXPECT_EQ(c.clearCache(), 0);
    EXPECT_TRUE(c.qzmInfo.empty());
    EXPECT_EQ(c.LocalHostName, "");
    size_t before = d.connections();
    EXPECT_EQ(c.getNumberOfLetterEntries("192.0.2.2", qzmInfo_N), 2u);
    EXPECT_GT(d.connections(), before);
}

TEST_F(qzmapiCache, BrokenRepliesLeaveTheCacheAlone)
{
    struct {
        std::string reply;
        int rc;
        int poll;
    } cases[] = {
        {"", QZM_NO_DATA, -1},
        {"a\nN node1 127.0.0.1 inet\n", QZM_QNC_CORRUPTENTRY, -1},
        // No C line: the poll time falls back to 0 and the read still succeeds.
        {"a\nW node1 node1.example - 127.0.0.1 inet\n", QZM_OK, 0},
        {"a\nC x 1 1 1 -1 1 1 soon 1 0 - \"\"\nW node1 node1.example - 127.0.0.1 inet\n", QZM_OK, 0},
    };
    for (const auto &k : cases) {
        fake::Daemon d([&k](const std::string &, const std::string &) { return k.reply; });
        ASSERT_TRUE(d.ok);
        ClockCache c;
        c.PollTime = 7;
        EXPECT_EQ(c.refreshCache("127.0.0.1", "1195", true), k.rc) << k.reply;
        if (k.rc == QZM_OK) {
            EXPECT_EQ(c.qzmInfo.size(), 1u);
            EXPECT_EQ(c.PollTime, k.poll);
        } else {
            EXPECT_TRUE(c.qzmInfo.empty());
            EXPECT_EQ(c.LastUpdated, 1000u) << "a reply counts as a fetch even when it is unusable";
        }
    }
}

TEST_F(qzmapiCache, UnreachableAndUnknownNodes)
{
    ClockCache c;
    EXPECT_EQ(c.refreshCache("", "1195", false), QZM_INVALID_ADDR);
    EXPECT_EQ(c.refreshCache("127.0.0.1", "1195", false), QZM_SOCK_CONNECT);
    EXPECT_EQ(c.getNumberOfLetterEntries("127.0.0.1", qzmInfo_N), 0u);
    EXPECT_EQ(c.getNumberOfLetterEntries("", qzmInfo_N), 0u);
    EXPECT_EQ(c.getPollTime("127.0.0.1"), 0);
    EXPECT_EQ(Debug::getError(), QZM_POLLTIME_ERROR);
    EXPECT_EQ(c.infoHandler('C', c_cluster_name, 0, "127.0.0.1", "getClusterName"), "");
}

TEST(qzmapiCacheLetters, SlotsAndFieldCounts)
{
    struct {
        char letter;
        int slot;
        int fields;
    } cases[] = {{'B', 1, 4},  {'C', 2, 13}, {'F', 3, 6},  {'G', 4, 9}, {'H', 5, 5},  {'I', 6, 12},
                 {'N', 7, 4},  {'P', 8, 7},  {'R', 9, 6},  {'S', 10, 10}, {'T', 10, 10}, {'U', 11, 3}, {'W', 12, 6},
                 {'a', 0, 1},  {'X', 0, 1}};
    for (const auto &c : cases) {
        EXPECT_EQ(QZMNetCache::getLetterID(c.letter), c.slot) << c.letter;
        EXPECT_EQ(QZMNetCache::getCacheEndValue(c.slot), c.fields) << c.letter;
    }
    EXPECT_EQ(QZMNetCache::getIDLetter(10), 'S');
    EXPECT_EQ(QZMNetCache::getIDLetter(0), '?');
    EXPECT_EQ(QZMNetCache::getIDLetter(11), 'U');
    EXPECT_EQ(QZMNetCache::getIDLetter(13), '?');
    QZMNetCache c;
    EXPECT_TRUE(c.isLocalHost("127.0.1.1"));
    EXPECT_TRUE(c.isLocalHost("::1"));
    EXPECT_TRUE(c.isLocalHost("localhost"));
    EXPECT_FALSE(c.isLocalHost("10.127.0.1"));
}
