/*
 * Calls the hex dump, the arithmetic helpers, the prefix substitution and the JSON escaping with
 * fixed input and compares exact results. Most dump checks go through a helper that collects the
 * output in memory and cuts it into lines of 80 characters, so that columns can be read by
 * position. The substitution tests take one object through several settings, so the order of their
 * steps matters. The escape and the UTF-8 check are given the same malformed sequences and have to
 * agree on them.
 */
#include "qzmlib/arith.h"
#include "qzmlib/hexdump.h"
#include "qzmlib/json_escape.h"
#include "qzmlib/substitute.h"

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Dumps into a memory stream and returns the lines, newline included. The dump's own return value
// goes out through result.
std::vector<std::string> dump_lines(const void *data, size_t size, unsigned long tag, int *result)
{
    char *mem = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&mem, &len);
    *result = kvi_dump_hex(f, data, size, tag);
    // mem and len are settled only by a flush or close, so the close has to come before they are
    // read. The buffer outlives the stream and is freed here.
    fclose(f);
    std::vector<std::string> lines;
    // Takes whole lines only; a shorter rest is reported by the length check below.
    for (size_t i = 0; i + 80 <= len; i += 80)
        lines.emplace_back(mem + i, 80);
    EXPECT_EQ(len % 80, 0u);
    free(mem);
    return lines;
}

TEST(qzmlibHexDump, LineLayout)
{
    unsigned char data[20];
    // Byte i is 0x41 + i: byte 7 is 48, byte 15 is 50, and the second line holds 51 to 54.
    for (int i = 0; i < 20; ++i)
        data[i] = static_cast<unsigned char>(0x41 + i);
    data[1] = 0x07;  // not printable: shown as a blank
    int result = 0;
    auto lines = dump_lines(data, sizeof data, 0x20, &result);
    EXPECT_EQ(result, 1);
    ASSERT_EQ(lines.size(), 2u);
    const std::string &l = lines[0];
    EXPECT_EQ(l.substr(0, 9), "      20:");
    EXPECT_EQ(l.substr(11, 2), "41");
    EXPECT_EQ(l.substr(14, 2), "07");
    // Byte n starts at column 11 + 3n in the first half and at 12 + 3n from byte 8 on, so byte 8
    // is at column 36.
    EXPECT_EQ(l.substr(11 + 3 * 7, 2), "48");   // byte 7
    EXPECT_EQ(l.substr(12 + 3 * 8, 2), "49");   // byte 8, after the extra blank
    EXPECT_EQ(l.substr(12 + 3 * 15, 2), "50");  // byte 15
    EXPECT_EQ(l[61], '|');
    EXPECT_EQ(l.substr(62, 16), "A CDEFGHIJKLMNOP");
    EXPECT_EQ(l[78], '|');
    EXPECT_EQ(l[79], '\n');
    EXPECT_EQ(lines[1].substr(0, 9), "      30:");
    EXPECT_EQ(lines[1].substr(11, 11), "51 52 53 54");
    // A short line is padded through column 60, which keeps the bar at column 61.
    EXPECT_EQ(lines[1].substr(23, 38), std::string(38, ' '));
}

// Tag 5 is rounded down to the label 0, and the first byte moves to position 5, column 11 + 15 =
// 26. The text column shifts by the same five places.
TEST(qzmlibHexDump, UnalignedTagLeavesLeadingPositionsBlank)
{
    const unsigned char data[3] = {0x61, 0x62, 0x63};
    int result = 0;
    auto lines = dump_lines(data, 3, 5, &result);
    ASSERT_EQ(lines.size(), 1u);
    const std::string &l = lines[0];
    EXPECT_EQ(l.substr(0, 9), "       0:");
    EXPECT_EQ(l.substr(11, 15), std::string(15, ' '));  // positions 0..4
    EXPECT_EQ(l.substr(11 + 3 * 5, 8), "61 62 63");
    EXPECT_EQ(l.substr(62, 8), "     abc");
    // No data gives no lines, yet the call still counts as a success.
    EXPECT_TRUE(dump_lines(data, 0, 0, &result).empty());
    EXPECT_EQ(result, 1);
}

TEST(qzmlibHexDump, FailedWriteGivesZero)
{
    FILE *f = fopen("/dev/full", "w");
    ASSERT_NE(f, nullptr);
    // Without a buffer the write fails inside the dump. With one, the short output would fit and
    // the error would show only at fclose.
    setvbuf(f, nullptr, _IONBF, 0);
    const char data[40] = {};
    EXPECT_EQ(kvi_dump_hex(f, data, sizeof data, 0), 0);
    fclose(f);
}

// An argument that is zero or negative gives 0, so gcd(0, 5) is 0 here and not 5. The row with
// shifts is 4 and 3 times 2^38, which leaves 2^38; it needs a 64-bit long.
TEST(qzmlibArith, Gcd)
{
    struct {
        long u, v, expected;
    } cases[] = {
        {12, 18, 6}, {18, 12, 6}, {0, 5, 0}, {5, 0, 0}, {-4, 8, 0}, {7, 7, 7},
        {1, 1000000007, 1}, {1L << 40, 3L << 38, 1L << 38}, {48, 180, 12}, {17, 51, 17},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gcd(c.u, c.v), c.expected) << c.u << "," << c.v;
}

// The result is the number of words written: 5 bytes make 2, the second filled up with zero bytes
// at its low end. The words start as all ones so that an unwritten byte would show.
TEST(qzmlibArith, MabySwapPacksMostSignificantFirst)
{
    const unsigned char bytes[5] = {1, 2, 3, 4, 5};
    uint32_t words[2] = {0xffffffff, 0xffffffff};
    EXPECT_EQ(maby_swap(words, bytes, 5), 2);
    EXPECT_EQ(words[0], 0x01020304u);
    EXPECT_EQ(words[1], 0x05000000u);

    uint32_t one = 0xffffffff;
    // No bytes means a count of 0, but the first word is cleared all the same, so the target needs
    // room for one word even then.
    EXPECT_EQ(maby_swap(&one, bytes, 0), 0);
    EXPECT_EQ(one, 0u);

    // In place, as the password code does it.
    uint32_t inplace[2];
    memcpy(inplace, "\x11\x22\x33\x44\x55\x66\x77\x88", 8);
    EXPECT_EQ(maby_swap(inplace, inplace, 8), 2);
    EXPECT_EQ(inplace[0], 0x11223344u);
    EXPECT_EQ(inplace[1], 0x55667788u);
}

// EXPECT_EQ on these pointers compares addresses: where nothing is replaced, strsub returns its
// argument itself. skip_prefix returns the argument while no substitution is set, the rest behind
// the prefix on a match, and null otherwise.
TEST(qzmlibSubstitute, ReplacesEveryOccurrence)
{
    Substitute_string_prefix s;
    const char *text = "/opt/x/etc/config";
    EXPECT_FALSE(s.is_active());
    EXPECT_EQ(s.strsub(text), text);
    EXPECT_EQ(s.skip_prefix(text), text);

    s.set_substitution("/opt/x", "...");
    EXPECT_TRUE(s.is_active());
    EXPECT_STREQ(s.strsub(text), ".../etc/config");
    EXPECT_STREQ(s.strsub("a /opt/x b /opt/x"), "a ... b ...");
    const char *other = "/var/log";
    EXPECT_EQ(s.strsub(other), other);
    EXPECT_STREQ(s.skip_prefix(text), "/etc/config");
    EXPECT_EQ(s.skip_prefix(other), nullptr);

    // A null first argument switches the substitution off, whatever the second one is.
    s.set_substitution(nullptr, "x");
    EXPECT_FALSE(s.is_active());
}

TEST(qzmlibSubstitute, GivesUpWhenTheResultWouldNotFit)
{
    Substitute_string_prefix s;
    std::string longer(3000, 'y');
    s.set_substitution("x", longer.c_str());
    const char *text = "axb";
    // A replacement that does not fit gives back the caller's text unchanged, not a shortened one.
    EXPECT_EQ(s.strsub(text), text);

    // The tail after the last occurrence is cut under the bounded rule.
    s.set_substitution("x", "");
    std::string big = "x" + std::string(3000, 'b');
    const char *r = s.strsub(big.c_str());
    // Here the result is the object's own buffer: "x" vanishes and 2047 of the 3000 characters
    // behind it are kept.
    EXPECT_EQ(r, s.buff);
    EXPECT_EQ(strlen(r), 2047u);
}

TEST(qzmlibJsonEscape, QuotesBackslashesAndControlCharacters)
{
    struct {
        // \377 is octal on purpose of the syntax: an octal escape ends after three digits, while
        // \xff would also swallow the "b" that follows.
        const char *in;
        const char *out;
    } cases[] = {
        {"plain /dev/dsk/c0t0d0", "plain /dev/dsk/c0t0d0"},
        {"a\\b", "a\\\\b"},
        {"say \"hi\"", "say \\\"hi\\\""},
        {"tab\tnl\ncr\rbs\bff\f", "tab\\tnl\\ncr\\rbs\\bff\\f"},
        {"\x01\x1f", "\\u0001\\u001f"},
        {"\x7f caf\xc3\xa9", "\x7f caf\xc3\xa9"},
        {"\xe2\x82\xac \xf0\x9f\x98\x80 \xed\x9f\xbf", "\xe2\x82\xac \xf0\x9f\x98\x80 \xed\x9f\xbf"},
        // not UTF-8: a lone byte, a stray continuation, an overlong "/", a
        // surrogate, beyond U+10FFFF, a sequence cut short by the end
        {"bad\377byte", "bad\\u00ffbyte"},
        {"\x80x", "\\u0080x"},
        {"\xc0\xaf", "\\u00c0\\u00af"},
        {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},
        {"\xf4\x90\x80\x80", "\\u00f4\\u0090\\u0080\\u0080"},
        {"caf\xc3", "caf\\u00c3"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.out, qzm_json_escape(c.in)) << c.in;
    EXPECT_EQ("", qzm_json_escape(nullptr));
    // far beyond any fixed buffer: every byte doubles, none is cut
    std::string big(10000, '\\');
    EXPECT_EQ(std::string(20000, '\\'), qzm_json_escape(big.c_str()));
}

// The check that stores use to refuse a name: the same sequences as the
// escape above count as UTF-8.
TEST(qzmlibJsonEscape, Utf8Check)
{
    // Control characters count as valid here although the escape rewrites them.
    struct { const char *in; bool utf8; } cases[] = {
        {"", true}, {"plain\x01\x7f", true}, {"caf\xc3\xa9", true},
        {"\xe2\x82\xac \xf0\x9f\x98\x80 \xed\x9f\xbf", true},
        {"bad\377byte", false}, {"\x80x", false}, {"\xc0\xaf", false},
        {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false}, {"caf\xc3", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.utf8, qzm_is_utf8(c.in)) << c.in;
    // Null is accepted like the empty string.
    EXPECT_TRUE(qzm_is_utf8(nullptr));
}

}  // namespace
