// SHA-1 against the FIPS 180-1 vectors and the padding boundaries, through
// both interfaces. The boundary digests come from an independent
// implementation, over bytes (7 * i + 3) mod 256.
#include "qzmlib/sha1.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Gives 40 lowercase digits, high half of each byte first, so that digests compare as text with
// the table in vectors().
std::string hex(const unsigned char *d)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 20; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// Block interface used as its contract says: whole blocks, then the rest last.
std::string block_digest(const std::vector<unsigned char> &m)
{
    SHS_INFO info;
    shsInit(&info);
    // Rounds down to a multiple of 64: 119 gives 64, leaving 55 bytes for the last update. Steps
    // of 128 then make the longer messages pass two blocks in one call.
    size_t whole = m.size() & ~size_t{63};
    for (size_t off = 0; off < whole; off += 128) {
        size_t n = std::min<size_t>(128, whole - off);
        shsUpdate(&info, m.data() + off, static_cast<int>(n));
    }
    // Runs even when nothing is left, as for 0, 64 or 128 bytes, so an update of length zero must
    // leave the digest right.
    shsUpdate(&info, m.data() + whole, static_cast<int>(m.size() - whole));
    shsFinal(&info);
    unsigned char d[20];
    shsGetDigest(&info, d);
    return hex(d);
}

std::string stream_digest(const std::vector<unsigned char> &m, size_t piece)
{
    SHS_STREAM *s = shs_stream_create();
    EXPECT_NE(s, nullptr);
    // An empty message skips the loop, so the stream is finished without having had an update. The
    // minimum keeps the last piece inside the message.
    for (size_t off = 0; off < m.size(); off += piece)
        shs_stream_update(s, m.data() + off, static_cast<int>(std::min(piece, m.size() - off)));
    shs_stream_final(s);
    unsigned char d[20];
    EXPECT_EQ(shs_stream_get_digest(s, d), 20);
    shs_stream_destroy(s);
    return hex(d);
}

std::vector<unsigned char> text(const std::string &s) { return {s.begin(), s.end()}; }

std::vector<unsigned char> pattern(size_t n)
{
    std::vector<unsigned char> m(n);
    // The cast keeps the low eight bits: i = 37 gives 262, stored as 6. The digests for the sized
    // messages below hold for just these bytes, so a change here invalidates them.
    for (size_t i = 0; i < n; ++i)
        m[i] = static_cast<unsigned char>(i * 7 + 3);
    return m;
}

struct Vector {
    const char *name;
    std::vector<unsigned char> message;
    const char *digest;
};

std::vector<Vector> vectors()
{
    // Padding adds one byte and an eight-byte length, so 55 bytes still fit one 64-byte block (55
    // + 1 + 8) while 56 need a second. 119 and 120 are the same boundary one block later, and 63
    // to 65 surround the block size itself.
    return {
        {"abc", text("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"two-block", text("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"million a", std::vector<unsigned char>(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {"empty", {}, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"55 bytes", pattern(55), "ddf57317ef34bfee3b6df83d359098930eb278bc"},
        {"56 bytes", pattern(56), "a0d492bb0fc889d0eca3bc137066ab6f4f74f369"},
        {"63 bytes", pattern(63), "c55856749bef509bdfe6bfebfc7bf4e793e82132"},
        {"64 bytes", pattern(64), "bede92be29c3874e1b54ddc77988d606fc857a8e"},
        {"65 bytes", pattern(65), "b05a80522b053d6dc7e0a517d0e70212c7dad11f"},
        {"119 bytes", pattern(119), "504e27376a6e0f0dba8295b85cb25dc4dfa17d23"},
        {"120 bytes", pattern(120), "82134b02fb3f702491be9bed581eeab59334acb2"},
        {"128 bytes", pattern(128), "a09133e6730ffe899efb70204cb5646cd5dc24ee"},
    };
}

TEST(qzmlibSha1, BlockInterfaceVectors)
{
    for (const auto &v : vectors())
        EXPECT_EQ(block_digest(v.message), v.digest) << v.name;
}

TEST(qzmlibSha1, StreamInterfaceInAnyPieces)
{
    for (const auto &v : vectors()) {
        // Pieces just below, at and above the block size make the stream carry partial blocks over
        // between calls; 1000 spans several blocks at once.
        for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{65}, size_t{1000}}) {
            if (v.message.size() > 200000 && piece < 63)
                continue;  // keeps the million-byte vector quick
            EXPECT_EQ(stream_digest(v.message, piece), v.digest) << v.name << " in pieces of " << piece;
        }
    }
}

TEST(qzmlibSha1, StreamReinitAndNullArguments)
{
    SHS_STREAM s;
    shs_stream_init(&s);
    shs_stream_update(&s, "junk", 4);
    shs_stream_init(&s);  // starts over
    shs_stream_update(&s, "abc", 3);
    shs_stream_update(&s, "", 0);
    shs_stream_final(&s);
    unsigned char d[20];
    // The fill value shows that a call with a null stream returns 20 yet leaves the first byte of
    // the buffer alone.
    memset(d, 0xee, sizeof d);
    EXPECT_EQ(shs_stream_get_digest(nullptr, d), 20);
    EXPECT_EQ(d[0], 0xee);
    EXPECT_EQ(shs_stream_get_digest(&s, nullptr), 20);
    // The earlier call with a null buffer must not have disturbed the finished digest, which is
    // still read here.
    shs_stream_get_digest(&s, d);
    EXPECT_EQ(hex(d), "a9993e364706816aba3e25717850c26c9cd0d89d");
    shs_stream_destroy(nullptr);
}

TEST(qzmlibSha1, ByteReverseTurnsBigEndianWords)
{
    uint32_t w[2];
    memcpy(w, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
    // The second argument counts bytes, not words. On a little-endian machine the first word loads
    // as 0x04030201 and has to be turned into 0x01020304.
    byteReverse(w, 8);
    EXPECT_EQ(w[0], 0x01020304u);
    EXPECT_EQ(w[1], 0x05060708u);
}

}  // namespace
