#include "qzmlib/textparse.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// All tokens of a text, as a caller loops over them.
std::vector<std::string> tokens(const char *text, size_t room = 64)
{
    std::vector<std::string> out;
    const char *p = text;
    for (;;) {
        std::vector<char> buf(room);
        char *r = get_token(buf.data(), buf.data() + room, &p);
        if (r == buf.data())
            break;
        out.emplace_back(buf.data());
        if (out.size() > 20)
            break;  // a reader that never advances
    }
    return out;
}

TEST(qzmlibGetToken, QuotingAndEscapes)
{
    struct Case {
        const char *text;
        std::vector<std::string> expected;
    } cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"one two  three", {"one", "two", "three"}},
        {"  \"a b\"\\\"c d", {"a b\"c", "d"}},
        {"\"quoted \\\"inner\\\" text\" next", {"quoted \"inner\" text", "next"}},
        {"a\\ b c", {"a b", "c"}},        // an escaped blank does not end the token
        {"x\\\\y", {"x\\y"}},             // an escaped backslash is kept once
        {"tail\\", {"tail"}},            // a backslash that stands last is dropped
        {"\"unterminated quote", {"unterminated quote"}},
        {"\"\"empty\"\" quotes", {"empty", "quotes"}},
        {"line\nnext", {"line", "next"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokens(c.text), c.expected);
    }
}

TEST(qzmlibGetToken, LeavesSourceOnTheEndingCharacter)
{
    const char *text = "  \"a b\"\\\"c d";
    const char *p = text;
    char buf[16];
    char *r = get_token(buf, buf + sizeof buf, &p);
    EXPECT_STREQ(buf, "a b\"c");
    EXPECT_EQ(r, buf + 5);
    EXPECT_EQ(p, text + 10);
    EXPECT_EQ(*p, ' ');
    r = get_token(buf, buf + sizeof buf, &p);
    EXPECT_STREQ(buf, "d");
    EXPECT_EQ(*p, '\0');
    EXPECT_EQ(get_token(buf, buf + sizeof buf, &p), buf);
}

TEST(qzmlibGetToken, CutTokenKeepsRoomMinusOneAndConsumesTheRest)
{
    const char *p = "abcdef ghi";
    char buf[4];
    EXPECT_EQ(get_token(buf, buf + 4, &p), buf + 4);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(*p, ' ');  // the rest of the token was consumed
    // A token that fits exactly with its ending character is not cut.
    p = "abc def";
    EXPECT_EQ(get_token(buf, buf + 4, &p), buf + 3);
    EXPECT_STREQ(buf, "abc");
}

TEST(qzmlibGetToken, TokenisesInPlace)
{
    char text[] = "  \"a b\" c";
    char *p = text;
    char *r = get_token(text, text + sizeof text, &p);
    EXPECT_STREQ(text, "a b");
    EXPECT_EQ(r, text + 3);
    EXPECT_EQ(*p, ' ');
}

TEST(qzmlibQuote, EscapesAndTruncation)
{
    struct Case {
        const char *src;
        size_t room;
        const char *expected;
        bool cut;
    } cases[] = {
        {"plain", 16, "\"plain\"", false},
        {"a\"b\\c", 16, "\"a\\\"b\\\\c\"", false},
        {"", 3, "\"\"", false},
        {"abc", 5, "\"abc", true},       // the closing quote is lost
        {"a\"b", 4, "\"a\\", true},      // no room for the escaped character
        {"abc", 1, "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.src);
        char buf[32];
        memset(buf, 'z', sizeof buf);
        char *r = quote(buf, buf + c.room, c.src);
        EXPECT_STREQ(buf, c.expected);
        if (c.cut)
            EXPECT_EQ(r, buf + c.room);
        else
            EXPECT_EQ(r, buf + strlen(c.expected));
        EXPECT_EQ(buf[c.room], 'z');
    }
}

TEST(qzmlibString2long, Table)
{
    struct Case {
        const char *text;
        int radix;
        bool read;
        long value;
        size_t consumed;
    } cases[] = {
        {"0x1F", 10, true, 31, 4},
        {"0X1f", 8, true, 31, 4},
        {"-  12abc", 10, true, -12, 5},
        {"--5", 10, true, 5, 3},
        {"- 5", 10, true, -5, 3},
        {"abc", 10, false, 0, 0},
        {"", 10, false, 0, 0},
        {"-", 10, false, 0, 0},
        {"0x", 10, false, 0, 0},
        {"zz", 36, true, 35 * 36 + 35, 2},
        {"777", 8, true, 511, 3},
        {"1789", 8, true, 15, 2},
        {"123456789abcdef01", 16, true, 0x123456789abcdef0L, 16},  // 16 hex digits at most
        // A value past the type's range is held at its limit, never wrapped
        // into a small or negative number that a range check would pass.
        {"ffffffffffffffff", 16, true, LONG_MAX, 16},
        {"18446744073709551640", 10, true, LONG_MAX, 20},  // 2^64 + 24
        {"9223372036854775808", 10, true, LONG_MAX, 19},
        {"9223372036854775807", 10, true, LONG_MAX, 19},
        {"-9223372036854775808", 10, true, LONG_MIN, 20},
        {"-9223372036854775809", 10, true, LONG_MIN, 20},
        {"-18446744073709551617", 10, true, LONG_MIN, 21},
        {" 5", 10, false, 0, 0},                                   // only blanks after '-' are skipped
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        long v = 4242;
        char *r = string2long(&v, c.text, c.radix);
        if (!c.read) {
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(v, 4242);
        } else {
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(v, c.value);
            EXPECT_EQ(static_cast<size_t>(r - c.text), c.consumed);
        }
    }
    long v = 1;
    EXPECT_EQ(string2long(&v, nullptr, 10), nullptr);
    long long w = 0;
    EXPECT_NE(string2longlong(&w, "-0x10", 10), nullptr);
    EXPECT_EQ(w, -16);
    errno = 0;
    EXPECT_NE(string2longlong(&w, "0xffffffffffffffff", 10), nullptr);
    EXPECT_EQ(w, LLONG_MAX);
    EXPECT_EQ(errno, ERANGE);
    errno = 0;
    EXPECT_NE(string2long(&v, "123", 10), nullptr);
    EXPECT_EQ(errno, 0);
}

// Option values: the whole text or nothing, inside the range or nothing; a
// value past the destination's width is refused rather than wrapped.
TEST(qzmlibWholeNumber, TakesTheWholeTextInsideTheRangeOnly)
{
    struct Case {
        const char *text;
        long min, max;
        bool taken;
        long value;
    } cases[] = {
        {"0", 0, 10, true, 0},
        {"10", 0, 10, true, 10},
        {"0x1f", 0, 100, true, 31},
        {"-3", -5, 5, true, -3},
        {"11", 0, 10, false, 0},
        {"-1", 0, 10, false, 0},
        {"4294967296", 0, UINT_MAX, false, 0},
        {"4294967297", 0, INT_MAX, false, 0},
        {"99999999999999999999", 0, LONG_MAX, false, 0},
        {"5x", 0, 10, false, 0},
        {"abc", 0, 10, false, 0},
        {"", 0, 10, false, 0},
        {" 5", 0, 10, false, 0},
        {"5 ", 0, 10, false, 0},
        {nullptr, 0, 10, false, 0},
    };
    for (const auto &c : cases) {
        long v = 4242;
        EXPECT_EQ(whole_number(c.text, c.min, c.max, &v), c.taken) << (c.text ? c.text : "(null)");
        EXPECT_EQ(v, c.taken ? c.value : 4242) << (c.text ? c.text : "(null)");
    }
}

TEST(qzmlibHex, ReadersStopAtTheFirstOtherCharacter)
{
    long n = 99;
    const char *s = "1aFzz";
    EXPECT_EQ(hex2long(&n, s, 8), s + 3);
    EXPECT_EQ(n, 0x1af);
    EXPECT_EQ(hex2long(&n, s, 2), s + 2);
    EXPECT_EQ(n, 0x1a);
    const char *zz = "zz";
    EXPECT_EQ(hex2long(&n, zz, 8), zz);
    EXPECT_EQ(n, 0);

    unsigned char bytes[8] = {};
    EXPECT_EQ(hex2bytes("01aBff", bytes, 6), 3);
    EXPECT_EQ(bytes[0], 0x01);
    EXPECT_EQ(bytes[1], 0xab);
    EXPECT_EQ(bytes[2], 0xff);
    EXPECT_EQ(hex2bytes("0102x3", bytes, 6), 2);  // the pair "x3" stops it
    EXPECT_EQ(hex2bytes("010", bytes, 3), 1);     // a lone last digit is left
}

}  // namespace
