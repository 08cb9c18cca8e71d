// The text, number, file and address helpers.
#include <sys/stat.h>
#include <utime.h>
#include <unistd.h>

#include <fstream>

#include "cdb_test_util.h"
#include "qzmdb/CDB_Utils.h"

using namespace qzmcdb;
using Strs = std::vector<std::string>;

// Fields lose their outer blanks but keep inner ones. An empty field counts between or before
// delimiters, yet none is added after a final one: "a,b," gives two fields. Blank input gives no
// field, whereas a lone comma gives one empty field.
TEST(qzmcdbUtils, Tokenizer)
{
    struct { std::string in; char del; Strs out; } cases[] = {
        {"  a b,c", ',', {"a b", "c"}},
        {"a,,b", ',', {"a", "", "b"}},
        {"a,b,", ',', {"a", "b"}},
        {",", ',', {""}},
        {",a", ',', {"", "a"}},
        {"   ", ',', {}},
        {"", ',', {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tokenizer(c.in, c.del), c.out) << "'" << c.in << "'";
}

TEST(qzmcdbUtils, DiscPathAndCommaForms)
{
    // The path is split from the right, so a:b:c:d keeps a:b as the device. Without two filled
    // fields after it, as in dev:1 or dev:1:, the result is empty rather than partial.
    EXPECT_EQ(tokenize_disc_hb_path("/dev/rdsk/c1t0d0s0:64:128"), (Strs{"/dev/rdsk/c1t0d0s0", "64", "128"}));
    EXPECT_EQ(tokenize_disc_hb_path("a:b:c:d"), (Strs{"a:b", "c", "d"}));
    EXPECT_EQ(tokenize_disc_hb_path(":1:2"), (Strs{"", "1", "2"}));
    EXPECT_EQ(tokenize_disc_hb_path("dev:1"), Strs{});
    EXPECT_EQ(tokenize_disc_hb_path("dev:1:"), Strs{});

    // Three numbers are wanted. A blank after a comma and a final comma are tolerated, but a bad
    // or absent field empties the whole result.
    EXPECT_EQ(get_disc_hb_backoff_ints("10,2,60"), (std::vector<int>{10, 2, 60}));
    EXPECT_EQ(get_disc_hb_backoff_ints("1, 2, 3"), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(get_disc_hb_backoff_ints("1,2,3,"), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(get_disc_hb_backoff_ints("10,2").empty());
    EXPECT_TRUE(get_disc_hb_backoff_ints("10,x,60").empty());
    EXPECT_TRUE(get_disc_hb_backoff_ints("1,,3").empty());
    EXPECT_EQ(get_monitor_ints("3,2"), (std::vector<int>{3, 2}));
    EXPECT_EQ(get_disc_hb_backoff_str(10, 2, 60), "10,2,60");
    EXPECT_EQ(get_monitor_str(-1, 10), "-1,10");

    // The third argument caps how many elements are joined; a cap above the size changes nothing.
    EXPECT_EQ(stringify_vector({"a", "b", "c"}, ";", 2), "a;b");
    EXPECT_EQ(stringify_vector({"a", "b", "c"}, ";", 10), "a;b;c");
    EXPECT_EQ(stringify_vector({}, ";"), "");
}

TEST(qzmcdbUtils, CheckParam)
{
    // A blank passes inside quotes but not outside them, and a line break is refused even when
    // quoted.
    struct { std::string in; bool ok; } cases[] = {
        {"abc", true},   {"\"a b\"", true}, {"a b", false}, {"a=b", false},
        {"\"a\nb\"", false}, {"x#y", false}, {"\"open", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(check_param(c.in), c.ok) << c.in;
}

TEST(qzmcdbUtils, IsValidIntAndConversions)
{
    struct { std::string in; bool neg; bool ok; } cases[] = {
        {"42", true, true},    {"-42", true, true},  {"-42", false, true}, {" 7", true, true},
        {"+7", true, true},    {"", true, false},    {"-", true, false},   {"4 2", true, false},
        {"42x", true, false},  {"99999999999999999999", true, false},
        {"--5", true, true},   {"--5", false, false}, {"- 5", true, true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_valid_int(c.in, c.neg), c.ok) << "'" << c.in << "' " << c.neg;

    // Starting from -7 proves that success really writes 0 into the status.
    int st = -7;
    // Leading digits are enough here, though is_valid_int refuses 42x.
    EXPECT_EQ(strtoint("12abc", &st), 12);
    EXPECT_EQ(st, 0);
    // -1 is also a legal number, so callers need the status to recognise failure. 3000000000
    // exceeds the 32-bit int limit of 2147483647, while strtolint takes it where long has 64 bits.
    EXPECT_EQ(strtoint("abc", &st), -1);
    EXPECT_EQ(st, CDB_STRTOINTFAIL);
    EXPECT_EQ(strtoint("3000000000", &st), -1);
    EXPECT_EQ(st, CDB_STRTOINTFAIL);
    EXPECT_EQ(strtolint("3000000000", &st), 3000000000L);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(inttostring(-12), "-12");
}

TEST(qzmcdbUtils, Addresses)
{
    // With machine set, an address literal stays bare and other text gets a percent sign; a
    // leading @ forces the sign even on 10.0.0.1. With single set, an existing sign isn't doubled.
    // Without machine, the text is quoted.
    struct { std::string in; bool machine; bool single; std::string out; } cases[] = {
        {"10.0.0.1", true, false, "10.0.0.1"},
        {"fe80::1", true, false, "fe80::1"},
        {"nodeA", true, false, "%nodeA"},
        {"@10.0.0.1", true, false, "%10.0.0.1"},
        {"@", true, false, "%@"},
        {"%nodeA", true, true, "%nodeA"},
        {"%nodeA", true, false, "%%nodeA"},
        {"nodeA", false, false, "\"nodeA\""},
        {"", true, false, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(process_addr(c.in, c.machine, c.single), c.out) << c.in;

    int v = 0;
    EXPECT_EQ(validate_ipaddr_version("nodeA", &v), CDB_GETADDRINFO);
    EXPECT_EQ(v, -1);
    EXPECT_EQ(validate_ipaddr_version("::1", &v), CDB_OK);
    EXPECT_EQ(v, 6);
    EXPECT_EQ(validate_ipaddr_version("127.0.0.1", nullptr), CDB_OK);
    EXPECT_EQ(strip_addr("%a%b", true), "ab");
    EXPECT_EQ(strip_addr("\"a\"", false), "a");
}

TEST(qzmcdbUtils, TextHelpers)
{
    EXPECT_EQ(replace_substr("aaa", "a", "b"), "bbb");
    // Inserted text isn't scanned again, so doubling quotes ends: two become four.
    EXPECT_EQ(replace_substr("x''y", "'", "''"), "x''''y");
    EXPECT_EQ(replace_substr("abc", "", "z"), "abc");
    EXPECT_EQ(substr_word("set a b", 4), "a");
    EXPECT_EQ(substr_word("abc", 1), "bc");
    // The word runs from the offset to the next blank, so an offset on a blank or at or past the
    // end gives an empty string.
    EXPECT_EQ(substr_word("a b", 1), "");
    EXPECT_EQ(substr_word("abc", 3), "");
    EXPECT_EQ(substr_word("abc", 99), "");
    EXPECT_FALSE(found_at("abc", 3, 'c'));
    EXPECT_TRUE(found_at("abc", 2, 'c'));
    EXPECT_EQ(print_pid_process(), -1);
    EXPECT_EQ(filter_str("a#b#", '#'), "ab");
    EXPECT_TRUE(is_alnumscore_string(""));
    EXPECT_TRUE(is_alnumscore_string("a_1"));
    EXPECT_FALSE(is_alnumscore_string("a-1"));
    EXPECT_EQ(get_longest_str_size({"a", "abc"}), 3);
    EXPECT_EQ(get_longest_str_size({}), 0);
    EXPECT_TRUE(vec_has_val("b", {"a", "b"}));
    EXPECT_FALSE(vec_has_val("B", {"a", "b"}));
    EXPECT_EQ(lowerStr("AbC"), "abc");
    EXPECT_EQ(upperStr("AbC"), "ABC");
    EXPECT_EQ(timestr(0).size() > 10, true);
}

TEST(qzmcdbUtils, Files)
{
    cdbtest::TempDir d;
    std::string f = d.file("f"), sock = d.file("s");
    std::ofstream(f) << "x";
    EXPECT_EQ(get_path_type(d.path()), DIRTYPE);
    EXPECT_EQ(get_path_type(f), FILETYPE);
    EXPECT_EQ(get_path_type(d.file("missing")), UNKNOWNTYPE);
    // A FIFO exists but is neither a directory nor a regular file, so UNKNOWNTYPE alone doesn't
    // mean that the path is absent.
    ASSERT_EQ(mkfifo(d.file("fifo").c_str(), 0600), 0);
    EXPECT_EQ(get_path_type(d.file("fifo")), UNKNOWNTYPE);

    EXPECT_EQ(touch_file(d.file("missing")), CDB_FILE_TOUCH);
    EXPECT_FALSE(file_exists(d.file("missing")));
    // Both times are set far back so that the touch shows: the modification time moves on while
    // the access time keeps its 1000.
    struct utimbuf old = {1000, 1000};
    ASSERT_EQ(utime(f.c_str(), &old), 0);
    EXPECT_EQ(touch_file(f), CDB_OK);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 1000);
    EXPECT_GT(st.st_mtime, 1000);
}
