// The bounded-writer contract: a result equal to end means the text was cut,
// and the last byte of the buffer then holds the NUL. Each case runs on a
// buffer with guard bytes after `end`, so a writer that touches end fails.
#include "qzmlib/bstring.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace {

// Not a NUL and absent from each expected text, so a stray terminator or character written at end
// changes a guard byte.
constexpr char guard = '\x7f';

// What one writer call left behind. The result is an offset because the buffer is local to run and
// gone once it returns.
struct Outcome {
    std::string text;  // up to the first NUL inside the buffer
    long result;       // result - dst
    bool guard_intact;
};

// Runs `write` on a buffer of `room` bytes preceded by nothing and followed
// by guard bytes.
Outcome run(size_t room, const std::function<char *(char *, char *)> &write)
{
    // Room must stay below 128 or no guard bytes are left to check. Filling the whole area also
    // means the buffer holds no NUL until the writer puts one there.
    char area[128];
    memset(area, guard, sizeof area);
    char *dst = area;
    char *end = area + room;
    char *r = write(dst, end);
    Outcome o;
    // Bounded by room, so a writer that forgets the NUL yields a text running to end and fails the
    // comparison.
    o.text.assign(dst, strnlen(dst, room));
    o.result = r - dst;
    o.guard_intact = true;
    for (size_t i = room; i < sizeof area; ++i)
        if (area[i] != guard)
            o.guard_intact = false;
    return o;
}

struct Case {
    const char *name;
    size_t room;
    std::function<char *(char *, char *)> write;
    const char *text;
    long result;  // -1 means "end" (cut)
};

TEST(qzmlibBstring, WritersKeepTheTruncationContract)
{
    // Many rows pair enough room with too little. 12345 takes six bytes with its NUL, so five keep
    // "1234" and report end. bytes2hex is stricter: three bytes need 2*3+1 = 7, and with six it
    // writes only the NUL. A join with argc -1 stops at the first null, while argc 3 skips it. A
    // dotted quad uses the low 32 bits: 0x1c0a80101 becomes c0.a8.01.01, or 192.168.1.1.
    const Case cases[] = {
        {"bstrcpy fits", 4, [](char *d, char *e) { return bstrcpy(d, e, "abc"); }, "abc", 3},
        {"bstrcpy exact size loses last", 3, [](char *d, char *e) { return bstrcpy(d, e, "abc"); }, "ab", -1},
        {"bstrcpy null src", 4, [](char *d, char *e) { return bstrcpy(d, e, nullptr); }, "", 0},
        {"bstrcpy to_char", 8, [](char *d, char *e) { return bstrcpy_to_char(d, e, "key=value", '='); }, "key", 3},
        {"bstrcpy to_char cut", 3, [](char *d, char *e) { return bstrcpy_to_char(d, e, "key=value", '='); }, "ke", -1},
        {"bstrcpy2 both", 8, [](char *d, char *e) { return bstrcpy2(d, e, "ab", "cd"); }, "abcd", 4},
        {"bstrcpy2 first fills", 3, [](char *d, char *e) { return bstrcpy2(d, e, "abc", "d"); }, "ab", -1},
        {"bstrcpyn three", 10, [](char *d, char *e) { return bstrcpyn(d, e, 3, "a", "bc", "d"); }, "abcd", 4},
        {"bstrcpyn zero", 10, [](char *d, char *e) { return bstrcpyn(d, e, 0); }, "", 0},
        {"bstrcpyn cut", 3, [](char *d, char *e) { return bstrcpyn(d, e, 2, "ab", "cd"); }, "ab", -1},
        {"without_char", 10, [](char *d, char *e) { return bstrcpy_without_char(d, e, "a-b-c", '-'); }, "abc", 3},
        {"without_char NUL omit", 10, [](char *d, char *e) { return bstrcpy_without_char(d, e, "a-b", '\0'); }, "a-b", 3},
        {"bstrcat", 10,
         [](char *d, char *e) {
             // bstrcat appends at the existing NUL, and run hands over a buffer without one, so a
             // text must be written first.
             bstrcpy(d, e, "ab");
             return bstrcat(d, e, "cd");
         },
         "abcd", 4},
        {"bstrjoin skips null", 16, [](char *d, char *e) { return bstrjoin(d, e, ", ", 3, "a", nullptr, "b"); }, "a, b", 4},
        {"bstrjoin negative argc", 16, [](char *d, char *e) { return bstrjoin(d, e, ", ", -1, "a", nullptr, "b"); }, "a", 1},
        {"bstrjoin cut", 4, [](char *d, char *e) { return bstrjoin(d, e, ",", 2, "ab", "cd"); }, "ab,", -1},
        {"bultoa fits", 6, [](char *d, char *e) { return bultoa(d, e, 12345); }, "12345", 5},
        {"bultoa keeps high digits", 5, [](char *d, char *e) { return bultoa(d, e, 12345); }, "1234", -1},
        {"bultoa zero", 2, [](char *d, char *e) { return bultoa(d, e, 0); }, "0", 1},
        {"bltoa minus alone", 2, [](char *d, char *e) { return bltoa(d, e, -7); }, "-", -1},
        {"bltoa one byte", 1, [](char *d, char *e) { return bltoa(d, e, -7); }, "", -1},
        {"bltoa most negative", 24, [](char *d, char *e) { return bltoa(d, e, LONG_MIN); }, "-9223372036854775808", 20},
        {"bultoh", 20, [](char *d, char *e) { return bultoh(d, e, 0xdeadbeefUL); }, "deadbeef", 8},
        {"bultor binary", 20, [](char *d, char *e) { return bultor(d, e, 5, 2); }, "101", 3},
        {"bltor hex negative", 20, [](char *d, char *e) { return bltor(d, e, -255, 16); }, "-ff", 3},
        {"bsultoa", 8, [](char *d, char *e) { return bsultoa(d, e, 42); }, " 42", 3},
        {"bsultoa one byte", 1, [](char *d, char *e) { return bsultoa(d, e, 42); }, "", -1},
        {"dotquad", 16, [](char *d, char *e) { return bltodotquad(d, e, 0x7f000001L); }, "127.0.0.1", 9},
        {"dotquad high bits ignored", 16, [](char *d, char *e) { return bltodotquad(d, e, 0x1c0a80101L); }, "192.168.1.1", 11},
        {"dotquad cut", 6, [](char *d, char *e) { return bltodotquad(d, e, 0x7f000001L); }, "127.0", -1},
        {"bytes2hex fits", 7, [](char *d, char *e) { return bytes2hex(d, e, "\x01\xab\xff", 3); }, "01abff", 6},
        {"bytes2hex all or nothing", 6, [](char *d, char *e) { return bytes2hex(d, e, "\x01\xab\xff", 3); }, "", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Outcome o = run(c.room, c.write);
        EXPECT_EQ(o.text, c.text);
        // A cut returns end, whose offset is the room: in the three-byte bstrcpy row, -1 becomes
        // 3.
        EXPECT_EQ(o.result, c.result < 0 ? static_cast<long>(c.room) : c.result);
        EXPECT_TRUE(o.guard_intact);
    }
}

// With no room there is no space even for a NUL, so the writer must return the pointer it was
// given and leave memory alone.
TEST(qzmlibBstring, WriterAtOrPastEndWritesNothing)
{
    char buf[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(bstrcpy(buf + 2, buf + 2, "abc"), buf + 2);
    // Here dst lies one past end: the result must be dst, not end, although end - dst is negative.
    EXPECT_EQ(bultoa(buf + 3, buf + 2, 7), buf + 3);
    EXPECT_EQ(bltoa(buf + 2, buf + 2, -7), buf + 2);
    EXPECT_EQ(bstrjoin(buf + 2, buf + 2, ",", 1, "a"), buf + 2);
    EXPECT_EQ(std::string(buf, 4), "xxxx");
}

// Each result is the next call's dst, so one comparison with end after the last call covers the
// whole chain.
TEST(qzmlibBstring, ChainReportsCutOnlyAtTheEnd)
{
    char buf[16];
    char *end = buf + sizeof buf;
    char *p = bstrcpy(buf, end, "node");
    p = bsultoa(p, end, 3);
    p = bstrcpy(p, end, " up");
    EXPECT_LT(p, end);
    EXPECT_STREQ(buf, "node 3 up");
    // Nine characters are in place and 15 fit beside the NUL, so six of these twelve go in: " and
    // r".
    p = bstrcpy(p, end, " and running");
    EXPECT_EQ(p, end);
    EXPECT_EQ(buf[15], '\0');
    EXPECT_STREQ(buf, "node 3 up and r");
}

TEST(qzmlibBstring, FixedSizeNumberHelpers)
{
    // These helpers take no end, so the buffer must fit the longest result: 20 digits for 2^64 -
    // 1, which is -1 read as unsigned, plus the NUL.
    char buff[21];
    EXPECT_EQ(long2hex(buff, -1), buff + 16);
    EXPECT_STREQ(buff, "ffffffffffffffff");
    EXPECT_EQ(long2string(buff, -1), buff + 20);
    EXPECT_STREQ(buff, "18446744073709551615");
}

TEST(qzmlibBstring, SocketAddresses)
{
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(1195);
    inet_pton(AF_INET, "10.1.2.3", &v4.sin_addr);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(80);
    inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr);
    auto *sa4 = reinterpret_cast<sockaddr *>(&v4);
    auto *sa6 = reinterpret_cast<sockaddr *>(&v6);

    char buf[64];
    char *end = buf + sizeof buf;
    // Eight characters of address, a colon and four of port make 13.
    EXPECT_EQ(bstr_sockaddrport(buf, end, sa4), buf + 13);
    EXPECT_STREQ(buf, "10.1.2.3:1195");
    bstr_sockaddrport(buf, end, sa6);
    EXPECT_STREQ(buf, "[fe80::1]:80");
    bstr_sockfamily(buf, end, sa6);
    EXPECT_STREQ(buf, "inet6");
    bstr_sockfamily(buf, end, sa4);
    EXPECT_STREQ(buf, "inet");

    // IPv6 needs 49 bytes of room, however short the text.
    errno = 0;
    EXPECT_EQ(bstr_sockaddr(buf, buf + 48, sa6), buf + 48);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(errno, ENOSPC);
    // The nine characters are "[fe80::1]": the brackets are there without a port too.
    EXPECT_EQ(bstr_sockaddr(buf, buf + 49, sa6), buf + 9);

    // errno still holds ENOSPC from the IPv6 case; without this reset the check below would prove
    // nothing.
    errno = 0;
    EXPECT_EQ(bstr_sockaddr(buf, buf + 5, sa4), buf + 5);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(buf[4], '\0');

    sockaddr other{};
    other.sa_family = AF_UNIX;
    // A family without a port must add nothing, not even a NUL; the marker shows it.
    buf[0] = 'x';
    EXPECT_EQ(bstr_sockport(buf, end, &other), buf);
    EXPECT_EQ(buf[0], 'x');
}

TEST(qzmlibBstring, SearchAndCompareHelpers)
{
    // The array ends in an implicit NUL at text + 5, so that range covers "ab", the inner NUL and
    // "cd".
    const char text[] = "ab\0cd";
    EXPECT_EQ(bstrend(text, text + 5), text + 2);
    EXPECT_EQ(bstrend(text, text + 1), text + 1);
    EXPECT_EQ(bstrchr(text, text + 5, 'c'), nullptr);  // beyond the NUL
    EXPECT_EQ(bstrchr(text, text + 5, '\0'), text + 2);
    EXPECT_EQ(bstrchr(text, text + 1, 'b'), nullptr);  // beyond end
    EXPECT_EQ(bstrchr(nullptr, text + 5, 'a'), nullptr);
    EXPECT_EQ(strlchr(text, text + 5, 'c'), text + 3);  // NULs scanned

    char buf[8];
    // Unlike bstrcpy, this one reports a cut with null, though it still leaves the shortened,
    // terminated text.
    EXPECT_EQ(pstrbcpy(buf, buf + 4, "abc"), buf + 3);
    EXPECT_EQ(pstrbcpy(buf, buf + 3, "abc"), nullptr);
    EXPECT_STREQ(buf, "ab");
    EXPECT_EQ(pstrbcpy(buf + 3, buf + 3, "a"), nullptr);
    pstrbcpy(buf, buf + 8, "ab");
    EXPECT_EQ(pstrbcat(buf, buf + 8, "cd"), buf + 4);
    EXPECT_STREQ(buf, "abcd");
    EXPECT_EQ(pslower(buf, "AbC"), buf + 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(psupper(buf, "AbC"), buf + 3);
    EXPECT_STREQ(buf, "ABC");

    // "confi" is shared, then g and r differ.
    EXPECT_EQ(strmatchsize("config", "confirm"), 5u);
    EXPECT_EQ(ncstrmatchsize("CONFig", "confirm"), 5u);
    EXPECT_EQ(strstartswith("qzmmon", "qzm"), 1);
    EXPECT_EQ(strstartswith("qzmmon", ""), 1);
    EXPECT_EQ(strstartswith("qz", "qzm"), 0);
    EXPECT_EQ(ncstrstartswith("QZMmon", "qzm"), 1);
    EXPECT_STREQ(skip_blanks(" \t\n\v\f\rx"), "x");
    EXPECT_EQ(skip_blanks(nullptr), nullptr);
}

}  // namespace
