// Text helpers: the info-record tokenizer, line splitting and numbers.
#include "qzmapi/utils.h"

#include <gtest/gtest.h>

#include <time.h>

using namespace qzmUtils;
using V = std::vector<std::string>;

TEST(qzmapiTokenizer, BlankSeparatedRecordFields)
{
    struct {
        std::string text;
        V tokens;
    } cases[] = {
        {"a  \"b c\" d", {"a", "\"b c\"", "d"}},
        {"\"x y\"z w", {"\"x y\"", "z", "w"}},
        {"\"x\"z w", {"\"x\"z", "w"}},
        {"", {}},
        {"    ", {}},
        {"  C clu 2  ", {"C", "clu", "2"}},
        {"ab\"c d\" e", {"ab\"c", "d\"", "e"}},
        {"T 0 svc \"a \\\"b\\\" c\" n1", {"T", "0", "svc", "\"a \\\"", "b\\\"", "c\"", "n1"}},
        {"C x \"\"", {"C", "x", "\"\""}},
        // An unclosed quote with blanks after it runs to the end of the text.
        {"a \"b c d", {"a", "\"b c d"}},
        {"a \"b", {"a", "\"b"}},
    };
    for (const auto &c : cases) {
        V tok;
        tokenizer(c.text, tok, " ");
        EXPECT_EQ(tok, c.tokens) << "[" << c.text << "]";
    }
}

TEST(qzmapiTokenizer, LongReplyLineIsSplitInOnePass)
{
    // 10 MB of short fields with a quoted group at the end: a search for a
    // quote at every token would make this take minutes.
    std::string line;
    line.reserve(10u << 20);
    while (line.size() < (10u << 20))
        line += "ab ";
    line += "\"x y\"";
    V tok;
    // CPU time of this thread, not wall time: a loaded machine must not fail
    // the test, only an algorithm that does more work.  Making the 3.5
    // million strings of the answer costs the same to any splitter, and on a
    // loaded virtual machine alone can take a second: it is measured apart
    // (the same tokens copied straight into a vector) and not charged to
    // the split.
    auto cpu_seconds = [] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return ts.tv_sec + ts.tv_nsec / 1e9;
    };
    double started = cpu_seconds();
    {
        V copies;
        copies.reserve(line.size() / 3 + 2);
        for (size_t at = 0; at + 3 <= line.size(); at += 3)
            copies.emplace_back(line, at, 2);
        copies.emplace_back(line, line.size() - 5, 5);
        ASSERT_EQ(copies.back(), "\"x y\"");
    }
    double output = cpu_seconds() - started;
    started = cpu_seconds();
    tokenizer(line, tok, " ");
    double seconds = cpu_seconds() - started - output;
    ASSERT_EQ(tok.size(), (10u << 20) / 3 + 1 + 1);
    EXPECT_EQ(tok.back(), "\"x y\"");
    EXPECT_LT(seconds, 1.0) << "making the tokens alone took " << output << " s";  // one pass: well under a second
}

TEST(qzmapiTokenizer, AppendsAndHonoursEveryDelimiter)
{
    V tok{"kept"};
    tokenizer("a,b;;c", tok, ",;");
    EXPECT_EQ(tok, (V{"kept", "a", "b", "c"}));
}

TEST(qzmapiNewlineDel, NonEmptyLinesInOrder)
{
    EXPECT_EQ(newlineDel("\nx\n\nyz\n"), (V{"x", "yz"}));
    EXPECT_EQ(newlineDel("a\r\nb"), (V{"a\r", "b"}));
    EXPECT_EQ(newlineDel(""), V{});
}

TEST(qzmapiNumbers, StringToInt)
{
    struct {
        const char *text;
        int value;
    } cases[] = {{" 7", 7}, {"12abc", 12}, {"abc", -1}, {"", -1}, {"99999999999", -1}, {"-1", -1}, {"-42x", -42},
                 {"+3", 3}};
    for (const auto &c : cases)
        EXPECT_EQ(stringToInt(c.text), c.value) << c.text;
}

TEST(qzmapiNumbers, IntToStringAndPadding)
{
    EXPECT_EQ(intToString(5, 3), "005");
    EXPECT_EQ(intToString(5, 0), "5");
    EXPECT_EQ(intToString(1234, 2), "1234");
    char *p = intToChar(-12);
    EXPECT_STREQ(p, "-12");
    delete[] p;
    EXPECT_EQ(formatStr("ab", 4, false), "  ab");
    EXPECT_EQ(formatStr("ab", 4, true), "ab  ");
    EXPECT_EQ(formatStr("ab", 1, false), "ab");
    EXPECT_EQ(formatInt(7, 3, true), "7  ");
}

TEST(qzmapiMisc, SmallHelpers)
{
    EXPECT_TRUE(isNotDigit('a'));
    EXPECT_FALSE(isNotDigit('0'));
    EXPECT_EQ(lowerStr("NoDe1"), "node1");
    EXPECT_TRUE(vectorHasValue("net", {"net", "net6"}));
    EXPECT_FALSE(vectorHasValue("ne", {"net"}));
    EXPECT_EQ(vectostr(std::vector<unsigned>{1, 2, 3}), "1, 2, 3");
    EXPECT_TRUE(fileExists("/"));
    EXPECT_FALSE(fileExists("/nonexistent-qzm"));
}
