// Published events: what lands in the event file, refused arguments, and a
// device path that is no UTF-8 still publishing one line.
#include "fmevent.h"
#include "platform_test_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace {

using qzmplatform::testing::StateDir;

// A missing event file gives an empty vector, because the stream fails to open and getline stops
// at once. A line that is not whole JSON makes parse throw, which fails the calling test.
std::vector<nlohmann::json> events(const StateDir &dir)
{
    std::vector<nlohmann::json> out;
    std::ifstream in(dir.path() + "/fmevents.jsonl");
    for (std::string line; std::getline(in, line);)
        out.push_back(nlohmann::json::parse(line));
    return out;
}

TEST(FmeventTest, PublishedEventsAreAppendedAsJsonLines)
{
    StateDir dir;
    // The newline inside the ruleset has to come out escaped; written raw it would split each
    // event over two lines and the count of three would no longer hold.
    const char *ruleset = "solaris-osnet\nereport";
    for (const char *path : {"/dev/rdsk/c0t1d0", "", "/dev/\xff\xfe"}) {
        nvlist_t *attr = nullptr;
        ASSERT_EQ(0, nvlist_alloc(&attr, NV_UNIQUE_NAME, 0));
        ASSERT_EQ(0, nvlist_add_string(attr, "devicepath", path));
        EXPECT_EQ(FMEV_SUCCESS, fmev_rspublish_nvl(ruleset, "qzm", "retire.device.request", FMEV_HIPRI, attr));
        nvlist_free(attr);
    }
    auto got = events(dir);
    // The third path holds bytes that are replaced on writing, so that event is checked only by
    // parsing and by being counted.
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(ruleset, got[0]["ruleset"]);
    EXPECT_EQ("qzm", got[0]["class"]);
    EXPECT_EQ("retire.device.request", got[0]["subclass"]);
    EXPECT_EQ("high", got[0]["priority"]);
    EXPECT_EQ("/dev/rdsk/c0t1d0", got[0]["attributes"]["devicepath"]);
    EXPECT_EQ("", got[1]["attributes"]["devicepath"]);
}

TEST(FmeventTest, RefusalsPublishNothing)
{
    StateDir dir;
    // The priority is kept as an int so that a case can hold 7, which is neither enumerator.
    struct { const char *ruleset, *cls, *sub; int pri; int want; } cases[] = {
        {nullptr, "qzm", "x", FMEV_HIPRI, EINVAL},
        {"r", "", "x", FMEV_HIPRI, EINVAL},
        {"r", "qzm", nullptr, FMEV_HIPRI, EINVAL},
        {"r", "qzm", "x", 7, EINVAL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, fmev_rspublish_nvl(c.ruleset, c.cls, c.sub, fmev_pri_t(c.pri), nullptr));
    // The fault makes one call return 5 before anything is written; the same call succeeds when
    // repeated below.
    dir.sql("INSERT INTO fault VALUES ('fmev_rspublish_nvl', 5, 0, 1)");
    EXPECT_EQ(5, fmev_rspublish_nvl("r", "qzm", "x", FMEV_LOPRI, nullptr));
    EXPECT_TRUE(events(dir).empty());
    EXPECT_EQ(0, fmev_rspublish_nvl("r", "qzm", "x", FMEV_LOPRI, nullptr));
    EXPECT_EQ(1u, events(dir).size());
}

}  // namespace
