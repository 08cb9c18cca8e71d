// Service states: the seeded number of enables before online, instances
// that enables do not move, and unknown instances.
#include "platform_test_dir.h"
#include "scf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using qzmplatform::testing::StateDir;

const char *const target = "svc:/network/iscsi/target:default";

std::string state()
{
    char *s = smf_get_state(target);
    std::string out = s ? s : "<none>";
    free(s);
    return out;
}

TEST(ScfTest, EnablesMoveADisabledServiceOnlineAtTheSeededCount)
{
    // Each case makes one enable per entry of after_each. A count of 99 is not reached in three
    // enables, so the service stays offline; a service already online stays so although 1 is below
    // its count of 5.
    struct { const char *seed_state; int enables_before_online; std::vector<std::string> after_each; } cases[] = {
        {"disabled", 1, {"online", "online"}},
        {"disabled", 2, {"offline", "online"}},
        {"disabled", 99, {"offline", "offline", "offline"}},
        {"maintenance", 1, {"maintenance", "maintenance"}},
        {"online", 5, {"online"}},
    };
    for (const auto &c : cases) {
        // A new state directory for each case starts enable_calls from 0, so the enables of one
        // case do not count towards the next.
        StateDir dir;
        EXPECT_EQ("online", state()) << "a fresh node runs the target service";
        dir.sql(std::string("UPDATE smf SET state = '") + c.seed_state + "', enables_before_online = " +
                std::to_string(c.enables_before_online) + " WHERE instance = '" + target + "'");
        for (size_t i = 0; i < c.after_each.size(); ++i) {
            ASSERT_EQ(0, smf_enable_instance(target, 0));
            EXPECT_EQ(c.after_each[i], state()) << c.seed_state << "/" << c.enables_before_online << " enable " << i + 1;
        }
        // Enables that leave the state alone, as in maintenance, are counted too.
        EXPECT_EQ(std::to_string(c.after_each.size()),
                  dir.query(std::string("SELECT enable_calls FROM smf WHERE instance = '") + target + "'"));
    }
}

TEST(ScfTest, UnknownInstancesAndFaults)
{
    StateDir dir;
    EXPECT_EQ(nullptr, smf_get_state("svc:/nope:default"));
    EXPECT_EQ(-1, smf_enable_instance("svc:/nope:default", 0));
    // The seeded fault is used up by one read: the first call below fails and the second sees the
    // real state, so their order matters.
    dir.sql("INSERT INTO fault VALUES ('smf_get_state', 0, 0, 1)");
    EXPECT_EQ("<none>", state()) << "a state that cannot be read";
    EXPECT_EQ("online", state());
}

}  // namespace
