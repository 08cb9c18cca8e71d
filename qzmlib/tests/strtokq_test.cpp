// The quoted tokenizer and the prefix/suffix tests: quotes protect
// delimiters, an unbalanced quote swallows the rest, the continuation
// pointer ends null.
#include "qzmlib/strtokq.h"
#include "qzmlib/strutils.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Takes the text by value because the tokenizer wants a writable buffer, and copies each token out
// before that buffer goes away. Only the first call passes the text; later ones pass null and go
// on from save.
std::vector<std::string> split(std::string text, const char *delimiters)
{
    std::vector<std::string> tokens;
    char *save = nullptr;
    for (char *t = strtokq_r(text.data(), delimiters, &save); t != nullptr; t = strtokq_r(nullptr, delimiters, &save))
        tokens.emplace_back(t);
    return tokens;
}

TEST(qzmlibStrtokq, SplitsOutsideQuotesOnly)
{
    // Quotes protect delimiters but stay in the tokens, and they may open in the middle of one.
    struct Case {
        const char *text;
        const char *delimiters;
        std::vector<std::string> tokens;
    } cases[] = {
        {"a=\"x=y\"=z", "=", {"a", "\"x=y\"", "z"}},
        {"\"k=v\"=w", "=", {"\"k=v\"", "w"}},
        {"ab\"c=d", "=", {"ab\"c=d"}},                  // unbalanced quote runs to the end
        {"==a==b==", "=", {"a", "b"}},                  // leading and repeated delimiters skipped
        {"", "=", {}},
        {"===", "=", {}},
        {"a b\t\"c d\" e", " \t", {"a", "b", "\"c d\"", "e"}},
        {"x=\"a\"\"b=c\"=y", "=", {"x", "\"a\"\"b=c\"", "y"}},  // every quote toggles
        {"abc", "", {"abc"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(split(c.text, c.delimiters), c.tokens) << c.text;
}

TEST(qzmlibStrtokq, ContinuationEndsAndEmptyDelimiterTakesTheRest)
{
    std::string text = "a=\"b=c\"=d";
    char *save = nullptr;
    EXPECT_STREQ(strtokq_r(text.data(), "=", &save), "a");
    // The delimiters may change between calls. With none, the rest comes back whole, '=' included,
    // and save becomes null, which makes the next call return null.
    EXPECT_STREQ(strtokq_r(nullptr, "", &save), "\"b=c\"=d");
    EXPECT_EQ(save, nullptr);
    EXPECT_EQ(strtokq_r(nullptr, "=", &save), nullptr);

    // The process-wide form keeps one scan going across calls.
    std::string other = "p q";
    // Here the position is kept inside strtokq, so starting another text would lose the current
    // scan.
    EXPECT_STREQ(strtokq(other.data(), " "), "p");
    EXPECT_STREQ(strtokq(nullptr, " "), "q");
    EXPECT_EQ(strtokq(nullptr, " "), nullptr);
}

TEST(qzmlibStrutils, PrefixAndSuffixTests)
{
    // The text comes first, then the suffix; a suffix longer than the text does not match. Case
    // counts, and an empty suffix or prefix matches.
    EXPECT_EQ(endswith("ab", "xab"), 0);
    EXPECT_EQ(endswith("disk:wd", ":wd"), 1);
    EXPECT_EQ(endswith("disk:wd,raw", ":wd"), 0);
    EXPECT_EQ(endswith("abc", ""), 1);
    EXPECT_EQ(endswith("ABC", "bc"), 0);
    EXPECT_EQ(startswith("abc", ""), 1);
    EXPECT_EQ(startswith("ab", "abc"), 0);
    EXPECT_EQ(startswith("/scsi_vhci/disk", "/scsi_vhci"), 1);

    const char *text = "abcdef";
    // The result points into the text itself, just past the prefix, hence the pointer comparison.
    // A null prefix skips nothing, while a mismatch or a null text gives null.
    EXPECT_EQ(strskipstart(text, "abc"), text + 3);
    EXPECT_EQ(strskipstart(text, "abd"), nullptr);
    EXPECT_EQ(strskipstart(text, nullptr), text);
    EXPECT_EQ(strskipstart(nullptr, "abc"), nullptr);
}

}  // namespace
