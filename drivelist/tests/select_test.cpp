// The reservation selection and the heartbeat suggestion on small lists:
// which discs fence a pool, in which order, with and without sites.
#include "trk_tallyrack.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Disc {
    const char *name;
    const char *pool;
    const char *parent;
    int redundancy;
    int type;
    int site;
};

// Builds the list and gives each disc its eligibility and site, as the selection expects to find
// them. Sites are matched by name, so the names within one case must be unique.
disk_t *build(tallyrack_hdl_t *hdl, const std::vector<Disc> &discs)
{
    disk_t *list = nullptr;
    for (const Disc &d : discs) {
        list = trk_add_disk(hdl, list, d.name, d.type, "", d.name, "ONLINE", d.pool, d.parent, 0, 0, d.redundancy);
    }
    // Walks the finished list and looks each disc up, so the sites come out right whatever order
    // trk_add_disk keeps.
    for (disk_t *d = list; d; d = d->next) {
        trk_check_reserve_eligibility(d, 0, 1, 1);
        for (const Disc &x : discs)
            if (std::string(x.name) == d->vdev_name)
                d->site = x.site;
    }
    return list;
}

// Keeps the list order, which the tests compare too; a null list gives an empty vector.
std::vector<std::string> names(const disk_t *list)
{
    std::vector<std::string> out;
    for (; list; list = list->next)
        out.push_back(list->vdev_name);
    return out;
}

using V = std::vector<std::string>;
const int L = TRK_SITE_LOCAL, R = TRK_SITE_REMOTE, U = TRK_SITE_UNKNOWN;

// Each mirror has one local and one remote disc, so the same list serves the cases with and
// without sites.
const std::vector<Disc> two_mirrors = {
    {"a1", "tank", "mirror-0", 1, TRK_DATA, L}, {"a2", "tank", "mirror-0", 1, TRK_DATA, R},
    {"b1", "tank", "mirror-1", 1, TRK_DATA, L}, {"b2", "tank", "mirror-1", 1, TRK_DATA, R}};

TEST(SelectTest, ReservationChoice)
{
    // A raidz2 can run with two discs missing, so three must be held to stop it: redundancy plus
    // one. By the same sum a two-disc mirror needs both discs and the four-way mirror all four.
    std::vector<Disc> raidz2;
    static const char *const six[] = {"r1", "r2", "r3", "r4", "r5", "r6"};
    for (const char *n : six)
        raidz2.push_back({n, "tank", "raidz2-0", 2, TRK_DATA, L});
    // With x1 excluded, mirror-0 has one usable disc where two are needed, so x2 alone cannot
    // fence the pool and is placed behind the complete mirror-1.
    std::vector<Disc> excluded_mirror = {
        {"x1", "tank", "mirror-0", 1, TRK_EXCLUDE, L}, {"x2", "tank", "mirror-0", 1, TRK_DATA, L},
        {"y1", "tank", "mirror-1", 1, TRK_DATA, L},    {"y2", "tank", "mirror-1", 1, TRK_DATA, L}};
    // Pool two has three discs at redundancy 1, so the selection must stop at q2 and leave q3 out.
    std::vector<Disc> two_pools = {
        {"p1", "one", "mirror-0", 1, TRK_DATA, L}, {"p2", "one", "mirror-0", 1, TRK_DATA, L},
        {"q1", "two", "mirror-0", 1, TRK_DATA, L}, {"q2", "two", "mirror-0", 1, TRK_DATA, L},
        {"q3", "two", "mirror-0", 1, TRK_DATA, L}};
    std::vector<Disc> four_way = {
        {"m1", "tank", "mirror-0", 3, TRK_DATA, L}, {"m2", "tank", "mirror-0", 3, TRK_DATA, R},
        {"m3", "tank", "mirror-0", 3, TRK_DATA, L}, {"m4", "tank", "mirror-0", 3, TRK_DATA, R}};
    std::vector<Disc> with_extras = {
        {"s1", "tank", "tank", 0, TRK_SPARE, L}, {"d1", "tank", "mirror-0", 1, TRK_DATA, L},
        {"c1", "tank", "tank", 0, TRK_CACHE, L}, {"d2", "tank", "mirror-0", 1, TRK_DATA, L}};
    struct Case {
        const char *what;
        std::vector<Disc> discs;
        // -1 sets no limit. A count of 1 still yields a whole fencing set, two discs for a mirror
        // and three for the raidz2.
        int max;
        int sites;
        V want;
        int ok;
    } cases[] = {
        {"first mirror fences", two_mirrors, 1, 0, {"a1", "a2"}, 1},
        {"no count: all, first mirror first", two_mirrors, -1, 0, {"a1", "a2", "b1", "b2"}, 1},
        {"raidz2 needs three", raidz2, 1, 0, {"r1", "r2", "r3"}, 1},
        {"a mirror with one disc left comes last", excluded_mirror, -1, 0, {"y1", "y2", "x2"}, 1},
        {"fewer discs than the count", {two_mirrors[0], two_mirrors[1]}, 5, 0, {"a1", "a2"}, 1},
        {"each pool its own count", two_pools, 1, 0, {"p1", "p2", "q1", "q2"}, 1},
        {"sites: one of each site", two_mirrors, 1, 1, {"a1", "a2"}, 1},
        {"sites: four-way mirror keeps four", four_way, 1, 1, {"m1", "m2", "m3", "m4"}, 1},
        {"sites: unknown site empties the result",
         {{"u1", "tank", "mirror-0", 1, TRK_DATA, U}, {"u2", "tank", "mirror-0", 1, TRK_DATA, L}}, 1, 1, {}, 0},
        {"hot spares and cache skipped", with_extras, -1, 0, {"d1", "d2"}, 1},
    };
    for (auto &c : cases) {
        tallyrack_hdl_t *hdl = trk_malloc_tallyrack_hdl();
        disk_t *list = build(hdl, c.discs);
        // The list is passed by address and replaced by the selection, so names and the free below
        // work on the result. With an unknown site the call returns 0 and leaves the list empty.
        EXPECT_EQ(c.ok, trk_sort_tallyrack(&list, nullptr, c.max, c.sites, 0)) << c.what;
        EXPECT_EQ(c.want, names(list)) << c.what;
        trk_free_tallyrack(list);
        trk_free_tallyrack_hdl(hdl);
    }
}

TEST(SelectTest, HeartbeatSuggestion)
{
    std::vector<Disc> one_mirror = {two_mirrors[0], two_mirrors[1]};
    std::vector<Disc> raidz1 = {{"z1", "tank", "raidz1-0", 1, TRK_DATA, L}, {"z2", "tank", "raidz1-0", 1, TRK_DATA, L},
                                {"z3", "tank", "raidz1-0", 1, TRK_DATA, L}, {"z4", "tank", "raidz1-0", 1, TRK_DATA, L}};
    // These cases set the last argument of trk_sort_tallyrack to 1, which asks for heartbeat discs
    // where the reservation cases pass 0. The four-disc raidz1 gives z1 and z2, again redundancy
    // plus one, but a lone two-disc mirror gives nothing.
    struct Case {
        const char *what;
        std::vector<Disc> discs;
        int sites;
        V want;
    } cases[] = {
        {"single two-disc mirror gives none", one_mirror, 0, {}},
        {"four-disc raidz1 gives two", raidz1, 0, {"z1", "z2"}},
        {"two mirrors: the first's discs", two_mirrors, 0, {"a1", "a2"}},
        {"two mirrors with sites: the first's discs", two_mirrors, 1, {"a1", "a2"}},
    };
    for (auto &c : cases) {
        tallyrack_hdl_t *hdl = trk_malloc_tallyrack_hdl();
        disk_t *list = build(hdl, c.discs);
        trk_sort_tallyrack(&list, nullptr, 0, c.sites, 1);
        EXPECT_EQ(c.want, names(list)) << c.what;
        trk_free_tallyrack(list);
        trk_free_tallyrack_hdl(hdl);
    }
}

TEST(SelectTest, FullSuggestionKeepsEveryOtherDataDiscInTheSecondList)
{
    tallyrack_hdl_t *hdl = trk_malloc_tallyrack_hdl();
    std::vector<Disc> discs = two_mirrors;
    discs.push_back({"c1", "tank", "tank", 0, TRK_CACHE, L});
    disk_t *list = build(hdl, discs);
    // Marks every disc eligible, the cache disc c1 included, so its absence from both results
    // cannot come from the eligibility flag.
    for (disk_t *d = list; d; d = d->next)
        d->eligible = 1;
    disk_t *second = nullptr;
    // Given a second list, the call puts the data discs it did not choose there: a1 and a2 are
    // suggested, b1 and b2 are left over.
    trk_sort_tallyrack(&list, &second, 0, 0, 1);
    EXPECT_EQ((V{"a1", "a2"}), names(list));
    EXPECT_EQ((V{"b1", "b2"}), names(second));   // the cache disc is left out
    trk_free_tallyrack(list);
    // The two lists share no disc, so each is freed on its own.
    trk_free_tallyrack(second);
    trk_free_tallyrack_hdl(hdl);
}

}  // namespace
