// The SHA-1 class and the authentication line, against digests computed
// independently (Python's hashlib) and the FIPS 180-1 vectors.
#include "qzmapi/auth.h"
#include "qzmapi/debug.h"
#include "qzmapi/sha1.h"

#include <cstring>
#include <iostream>
#include <sstream>
#include <gtest/gtest.h>
#include <string>

using namespace qzm5;

namespace {

// Gives the digest as 40 lower-case digits. When Result refuses, the word returned can equal no
// digest, so a comparison with one fails visibly.
std::string hex_of(SHA1 &sha)
{
    unsigned w[5];
    if (!sha.Result(w))
        return "corrupted";
    char buf[41];
    // Each call writes eight digits and a NUL, and the next call overwrites that NUL; the last one
    // lands in buf[40], hence the size of 41. The zero padding matters: a word 0x1b must give
    // 0000001b.
    for (int i = 0; i < 5; i++)
        snprintf(buf + 8 * i, 9, "%08x", w[i]);
    return buf;
}

// Gives the bytes 3, 10, 17 and so on, modulo 256. They repeat only after 256 places, so a lost or
// swapped byte changes the messages used here. From index 18 (value 129) bytes with the top bit
// set appear, which a signed char could spoil.
std::string pattern(size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; i++)
        s.push_back(static_cast<char>((i * 7 + 3) & 0xff));
    return s;
}

} // namespace

TEST(qzmapiSha1Class, StandardVectorsAndBlockBoundaries)
{
    // The lengths sit around the padding limits. SHA-1 adds one marker byte and an eight-byte
    // length: 55 + 9 = 64 just fills a block, while 56 needs a second one. Likewise 119 + 9 = 128
    // fills two blocks and 120 needs a third.
    struct {
        std::string message;
        const char *digest;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {pattern(55), "ddf57317ef34bfee3b6df83d359098930eb278bc"},
        {pattern(56), "a0d492bb0fc889d0eca3bc137066ab6f4f74f369"},
        {pattern(63), "c55856749bef509bdfe6bfebfc7bf4e793e82132"},
        {pattern(64), "bede92be29c3874e1b54ddc77988d606fc857a8e"},
        {pattern(65), "b05a80522b053d6dc7e0a517d0e70212c7dad11f"},
        {pattern(119), "504e27376a6e0f0dba8295b85cb25dc4dfa17d23"},
        {pattern(120), "82134b02fb3f702491be9bed581eeab59334acb2"},
    };
    for (const auto &c : cases) {
        SHA1 whole;
        whole.Input(c.message.data(), static_cast<unsigned>(c.message.size()));
        EXPECT_EQ(hex_of(whole), c.digest) << c.message.size() << " bytes in one piece";
        // The digest must not depend on how the input is cut up; single bytes reach each block's
        // end one step at a time.
        SHA1 bytewise;
        for (char ch : c.message)
            bytewise << ch;
        EXPECT_EQ(hex_of(bytewise), c.digest) << c.message.size() << " bytes one at a time";
    }
}

TEST(qzmapiSha1Class, MillionLetters)
{
    SHA1 sha;
    std::string chunk(1000, 'a');
    // 1000 is no multiple of the 64-byte block (15 blocks and 40 bytes), so the pieces start at
    // changing places within a block.
    for (int i = 0; i < 1000; i++)
        sha.Input(reinterpret_cast<const unsigned char *>(chunk.data()), 1000);
    EXPECT_EQ(hex_of(sha), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(qzmapiSha1Class, TextOperatorEqualsInput)
{
    SHA1 a, b;
    // Equality with the three-byte input shows that the operator leaves out the string's closing
    // NUL.
    a << "abc";
    b.Input("abc", 3);
    EXPECT_EQ(hex_of(a), hex_of(b));
}

TEST(qzmapiSha1Class, InputAfterResultCorruptsUntilReset)
{
    SHA1 sha;
    sha << "abc";
    unsigned w[5];
    ASSERT_TRUE(sha.Result(w));
    unsigned again[5];
    // Asking again must give the same words, so Result may not pad the message a second time.
    ASSERT_TRUE(sha.Result(again));
    EXPECT_EQ(0, memcmp(w, again, sizeof w));
    sha.Input("x", 0); // a length of 0 changes nothing
    EXPECT_TRUE(sha.Result(again));
    // Data after a finished digest spoils the object, and Result then returns false until Reset,
    // which clears both the hash state and that mark.
    sha << "d";
    EXPECT_FALSE(sha.Result(again));
    sha.Reset();
    sha << "abc";
    EXPECT_EQ(hex_of(sha), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(qzmapiAuthLine, MatchesIndependentComputation)
{
    // A null password and an empty one differ: null leaves the vector with the user alone, while
    // "" still adds the digest of an empty password.
    struct {
        std::string salt, request, user;
        const char *password; // null: a vector without digest
        const char *line;
    } cases[] = {
        {"0a1b2c3d", "G 3", "_qzmadmin", "secret", "_qzmadmin 10BCC59C25A3DA3FB61D523BBC67126DDD819EC9"},
        {"0a1b2c3d", "G 3", "_qzmadmin", nullptr, "_qzmadmin 8097F4C20186754D120B45B66E0D056FC9FA7C00"},
        // One salt digit more changes the line.
        {"0a1b2c3e", "G 3", "_qzmadmin", "secret", "_qzmadmin D4D3C7BCD998CE0C28E85E86E4BB7BC4B4431B88"},
        // A request far beyond 128 bytes is hashed in full.
        {"ffffffff", "Y 0 1 " + std::string(200, 'x'), "operator", "pa55",
         "operator F06BD30B5EFDEE9F2676F9F44E2036257AC4B14E"},
        {"00000000", "J", "bob", "", "bob 1B70D9DA5BFC7BB6EB8A2F0F11FFA82F403C06A2"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> v{c.user};
        if (c.password)
            v.push_back(qzmAuth.getPwdDigest(c.password));
        // The salt goes in as bytes, not as text: getBin turns its eight hex digits into four.
        EXPECT_EQ(qzmAuth.generateAuthline(v, qzmAuth.getBin(c.salt), c.request), c.line) << c.request;
    }
}

TEST(qzmapiAuthLine, InvalidVectorsGiveEmptyLineAndCode3)
{
    // Only vectors of one or two strings are valid, so these lie just outside on either side.
    std::vector<std::vector<std::string>> bad{{}, {"a", "b", "c"}};
    for (const auto &v : bad) {
        // Cleared for each vector, or the code left by the first would satisfy the check for the
        // second.
        Debug::setError(QZM_OK);
        EXPECT_EQ(qzmAuth.generateAuthline(v, "abcd", "J"), "");
        EXPECT_EQ(Debug::getError(), QZM_AUTH_INVALID);
    }
}

TEST(qzmapiAuthLine, PasswordDigestBytesAndHexForms)
{
    std::string d = qzmAuth.getPwdDigest("secret");
    ASSERT_EQ(d.size(), 20u);
    // The cast is needed where char is signed: 0xe5 would otherwise compare as a negative number.
    EXPECT_EQ(static_cast<unsigned char>(d[0]), 0xe5);
    EXPECT_EQ(static_cast<unsigned char>(d[19]), 0xf4);
    unsigned abc[5] = {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d};
    EXPECT_EQ(qzmAuth.msgHexDigest(abc), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    // Words are laid out high byte first, so 0xa9993e36 becomes a9 99 3e 36 on any machine.
    EXPECT_EQ(qzmAuth.msgDigest(abc).substr(0, 4), std::string("\xa9\x99\x3e\x36", 4));
}

TEST(qzmapiAuthHelpers, GetBinAndIntToBin)
{
    // Digits are taken in pairs, and an odd last one stands alone: "abc" gives ab and 0c. A pair
    // is read up to its first bad character, so "1g" gives 01 and "zz" gives 00, while a minus
    // sign counts as part of the number. The explicit lengths keep the NUL byte, which would
    // otherwise end the string.
    struct {
        const char *hex;
        std::string bytes;
    } cases[] = {
        {"0a1B", std::string("\x0a\x1b", 2)},
        {"abc", std::string("\xab\x0c", 2)},
        {"1g", std::string("\x01", 1)},
        {"zz", std::string("\x00", 1)},
        {"-1", std::string("\xff", 1)},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(qzmAuth.getBin(c.hex), c.bytes) << c.hex;
    EXPECT_EQ(qzmAuth.intToBin(5), "101");
    EXPECT_EQ(qzmAuth.intToBin(0), "0");
}

TEST(qzmapiAuthHelpers, GenObjectKeepsGivenDigestAndHashesGivenPassword)
{
    std::string digest(20, '\x11');
    // A given digest wins over the password and is stored as it is, without hashing.
    EXPECT_EQ(qzmAuth.genObject("op", "ignored", digest), (std::vector<std::string>{"op", digest}));
    EXPECT_EQ(qzmAuth.genObject("op", "secret", ""),
              (std::vector<std::string>{"op", qzmAuth.getPwdDigest("secret")}));
}

TEST(qzmapiAuthHelpers, GenObjectPromptsForWhatIsMissing)
{
    // Input is read word by word, so "alice" and "pw" are used and "extra" is ignored.
    std::istringstream typed("alice pw extra\n");
    std::streambuf *saved = std::cin.rdbuf(typed.rdbuf());
    testing::internal::CaptureStdout();
    std::vector<std::string> v = qzmAuth.genObject("", "", "");
    std::string shown = testing::internal::GetCapturedStdout();
    // Put back before the local stream is destroyed, or std::cin would keep a pointer to a dead
    // buffer.
    std::cin.rdbuf(saved);
    EXPECT_EQ(shown, "Username: Please enter password: \n");
    EXPECT_EQ(v, (std::vector<std::string>{"alice", qzmAuth.getPwdDigest("pw")}));

    // End of input: the empty password's digest.
    std::istringstream nothing("");
    saved = std::cin.rdbuf(nothing.rdbuf());
    testing::internal::CaptureStdout();
    v = qzmAuth.genObject("bob", "", "");
    testing::internal::GetCapturedStdout();
    std::cin.rdbuf(saved);
    std::cin.clear();
    EXPECT_EQ(v, (std::vector<std::string>{"bob", qzmAuth.getPwdDigest("")}));
}
