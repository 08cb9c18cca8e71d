// Property lists: replacement on unique names, typed lookups, the walk, deep
// copies and the JSON form the stores rely on.
#include "nvpair.h"
#include "nvpair_json.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// Owns one list for the length of a test. The constructor uses EXPECT because ASSERT returns from
// the function, which a constructor does not allow.
struct List {
    nvlist_t *nvl = nullptr;
    explicit List(uint_t flags = NV_UNIQUE_NAME) { EXPECT_EQ(0, nvlist_alloc(&nvl, flags, 0)); }
    ~List() { nvlist_free(nvl); }
};

// The pair names in walk order, with repeats kept, so a test can check order and duplicates in one
// comparison.
std::vector<std::string> names(const nvlist_t *nvl)
{
    std::vector<std::string> out;
    for (nvpair_t *p = nvlist_next_nvpair(nvl, nullptr); p; p = nvlist_next_nvpair(nvl, p))
        out.emplace_back(nvpair_name(p));
    return out;
}

TEST(NvlistTest, UniqueNameReplacesWhateverTypeWasThere)
{
    List l;
    ASSERT_EQ(0, nvlist_add_string(l.nvl, "alias", "one"));
    ASSERT_EQ(0, nvlist_add_boolean_value(l.nvl, "isns", B_TRUE));
    ASSERT_EQ(0, nvlist_add_string(l.nvl, "isns", "two"));
    EXPECT_EQ((std::vector<std::string>{"alias", "isns"}), names(l.nvl));
    boolean_t b;
    // The boolean is gone rather than hidden: a typed lookup finds only the string that took its
    // name.
    EXPECT_EQ(ENOENT, nvlist_lookup_boolean_value(l.nvl, "isns", &b));
    char *s = nullptr;
    ASSERT_EQ(0, nvlist_lookup_string(l.nvl, "isns", &s));
    EXPECT_STREQ("two", s);
}

TEST(NvlistTest, WithoutUniqueNamesPairsAccumulateAndLookupGivesTheFirst)
{
    // Flags of 0 leave out NV_UNIQUE_NAME, so the second add of the name keeps the first pair.
    List l(0);
    ASSERT_EQ(0, nvlist_add_string(l.nvl, "devicepath", "a"));
    ASSERT_EQ(0, nvlist_add_string(l.nvl, "devicepath", "b"));
    EXPECT_EQ(2u, names(l.nvl).size());
    char *s = nullptr;
    ASSERT_EQ(0, nvlist_lookup_string(l.nvl, "devicepath", &s));
    EXPECT_STREQ("a", s);
    // One call removes both pairs, which is why the same call again finds nothing and gives
    // ENOENT.
    EXPECT_EQ(0, nvlist_remove_all(l.nvl, "devicepath"));
    EXPECT_TRUE(names(l.nvl).empty());
    EXPECT_EQ(ENOENT, nvlist_remove_all(l.nvl, "devicepath"));
}

TEST(NvlistTest, ArgumentErrors)
{
    List l;
    char *s;
    nvlist_t *out;
    // The calls run in order while this array is being initialised, so all of them are done before
    // the loop compares the first result.
    struct Case { const char *what; int got; int want; } cases[] = {
        {"alloc null", nvlist_alloc(nullptr, NV_UNIQUE_NAME, 0), EINVAL},
        {"alloc bad flag", nvlist_alloc(&out, 0x80, 0), EINVAL},
        {"add null name", nvlist_add_string(l.nvl, nullptr, "x"), EINVAL},
        {"add null value", nvlist_add_string(l.nvl, "x", nullptr), EINVAL},
        {"add to null list", nvlist_add_string(nullptr, "x", "y"), EINVAL},
        {"array with null entry", nvlist_add_string_array(l.nvl, "x", (char *const[]){nullptr}, 1), EINVAL},
        {"lookup missing", nvlist_lookup_string(l.nvl, "missing", &s), ENOENT},
        {"lookup null out", nvlist_lookup_string(l.nvl, "missing", nullptr), EINVAL},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.want, c.got) << c.what;
    EXPECT_TRUE(names(l.nvl).empty()) << "a refused add leaves nothing behind";
}

TEST(NvlistTest, StringArrayAndNestedListsAreCopies)
{
    List l;
    std::string first = "isns1:3205";
    char *servers[] = {first.data(), const_cast<char *>("isns2")};
    ASSERT_EQ(0, nvlist_add_string_array(l.nvl, "isnsserver", servers, 2));
    // Changing the source after the add shows that the list kept its own text and not the pointer.
    first = "changed";
    List inner;
    ASSERT_EQ(0, nvlist_add_uint64(inner.nvl, "guid", 42));
    ASSERT_EQ(0, nvlist_add_nvlist(l.nvl, "vdev_tree", inner.nvl));
    // The nested list was added while guid was 42. Setting 7 in the source afterwards must not
    // reach the stored copy, so 42 is expected below.
    ASSERT_EQ(0, nvlist_add_uint64(inner.nvl, "guid", 7));

    nvlist_t *copy = nullptr;
    ASSERT_EQ(0, nvlist_dup(l.nvl, &copy, 0));
    // The original is freed before the copy is read, so the lookups below cannot depend on memory
    // that the two lists share.
    nvlist_free(l.nvl);
    // Cleared so that the destructor of List does not free the same list again.
    l.nvl = nullptr;

    char **got;
    uint_t n;
    ASSERT_EQ(0, nvlist_lookup_string_array(copy, "isnsserver", &got, &n));
    ASSERT_EQ(2u, n);
    EXPECT_STREQ("isns1:3205", got[0]);
    EXPECT_STREQ("isns2", got[1]);
    nvlist_t *tree;
    uint64_t guid;
    ASSERT_EQ(0, nvlist_lookup_nvlist(copy, "vdev_tree", &tree));
    ASSERT_EQ(0, nvlist_lookup_uint64(tree, "guid", &guid));
    EXPECT_EQ(42u, guid);
    nvlist_free(copy);
}

TEST(NvlistJsonTest, RoundTripKeepsEveryType)
{
    List l;
    char *servers[] = {const_cast<char *>("a"), const_cast<char *>("b")};
    uint64_t sizes[] = {1, 2};
    ASSERT_EQ(0, nvlist_add_string(l.nvl, "alias", "x"));
    ASSERT_EQ(0, nvlist_add_boolean_value(l.nvl, "isns", B_FALSE));
    // 1 << 40 does not fit in 32 bits, so a narrowing anywhere on the way to JSON and back would
    // change it.
    ASSERT_EQ(0, nvlist_add_uint64(l.nvl, "size", 1ull << 40));
    ASSERT_EQ(0, nvlist_add_string_array(l.nvl, "isnsserver", servers, 2));
    ASSERT_EQ(0, nvlist_add_uint64_array(l.nvl, "sizes", sizes, 2));
    // The list is added to itself, which works because an add stores a copy. It gives a nested
    // object with several value types without building a second list.
    ASSERT_EQ(0, nvlist_add_nvlist(l.nvl, "child", l.nvl));
    auto json = qzmplatform::nvlist_to_json(l.nvl);

    nvlist_t *back = nullptr;
    ASSERT_EQ(0, qzmplatform::nvlist_from_json(json, &back));
    // JSON objects compare by member and not by insertion order, so the pairs of the list read
    // back may come in name order.
    EXPECT_EQ(json, qzmplatform::nvlist_to_json(back));
    // Starts as the opposite of the stored value, so the check below proves that the lookup wrote
    // it.
    boolean_t b = B_TRUE;
    EXPECT_EQ(0, nvlist_lookup_boolean_value(back, "isns", &b));
    EXPECT_EQ(B_FALSE, b);
    uint64_t size = 0;
    EXPECT_EQ(0, nvlist_lookup_uint64(back, "size", &size));
    EXPECT_EQ(1ull << 40, size);
    nvlist_free(back);
}

TEST(NvlistJsonTest, ValuesWithoutAListTypeAreRefused)
{
    // The first text fails because the top level is an array. The others are objects whose member
    // is refused: "x", 1 fails at the second element of a string array, and [true] matches no
    // array type at all.
    for (const char *text : {R"([1])", R"({"a": null})", R"({"a": -1})", R"({"a": 1.5})",
                             R"({"a": ["x", 1]})", R"({"a": [true]})"}) {
        nvlist_t *out = nullptr;
        EXPECT_EQ(EINVAL, qzmplatform::nvlist_from_json(nlohmann::json::parse(text), &out)) << text;
        // A failed call leaves the caller's pointer untouched, so there is nothing to free here.
        EXPECT_EQ(nullptr, out);
    }
}

}  // namespace
