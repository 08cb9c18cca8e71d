/*
 * Packs bit fields into a byte buffer and checks both the bytes and the values read back. A
 * packbits made with 1 writes and one made with 0 reads; the reader has to ask for the same widths
 * in the same order, since the buffer holds no lengths. bits returns the field in either
 * direction, and flush ends a run and returns the position behind the last byte used.
 */
#include "qzmlib/packbits.h"

#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(qzmlibPackbits, FieldsGoLowBitFirst)
{
    unsigned char buf[8] = {};
    packbits pack(buf, 1);
    // Nine bits in all: the single bit lands in bit 0 and the eight ones above it, which gives FF
    // and 01.
    EXPECT_EQ(pack.bits(1, 1), 1);
    EXPECT_EQ(pack.bits(8, 0xFF), 0xFF);
    EXPECT_EQ(pack.flush(), buf + 2);
    EXPECT_EQ(buf[0], 0xFF);
    EXPECT_EQ(buf[1], 0x01);

    packbits unpack(buf, 0);
    EXPECT_EQ(unpack.bits(1, 0), 1);
    EXPECT_EQ(unpack.bits(8, 0), 0xFF);
    EXPECT_EQ(unpack.flush(), buf + 2);
}

TEST(qzmlibPackbits, WordsComeOutLowByteFirst)
{
    unsigned char buf[8] = {};
    packbits pack(buf, 1);
    pack.bits(32, 0x11223344);
    pack.bits(16, 0xABCD);
    EXPECT_EQ(pack.flush(), buf + 6);
    const unsigned char expected[6] = {0x44, 0x33, 0x22, 0x11, 0xCD, 0xAB};
    EXPECT_EQ(memcmp(buf, expected, 6), 0);
}

TEST(qzmlibPackbits, FlushPadsAndDropsThePartialByte)
{
    // The filler shows that flush writes zeros into the unused bits: byte 0 becomes 05, not ED.
    unsigned char buf[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    packbits pack(buf, 1);
    pack.bits(3, 5);
    EXPECT_EQ(pack.flush(), buf + 1);
    EXPECT_EQ(buf[0], 0x05);
    pack.bits(8, 0x42);  // continues at the next byte boundary
    pack.flush();
    EXPECT_EQ(buf[1], 0x42);

    packbits unpack(buf, 0);
    EXPECT_EQ(unpack.bits(3, 0), 5);
    unpack.flush();  // the rest of byte 0 is dropped
    EXPECT_EQ(unpack.bits(8, 0), 0x42);
}

TEST(qzmlibPackbits, RandomFieldsRoundTrip)
{
    // The status block mixes widths 1, 8, 16 and 32 in any order.
    std::mt19937 rng(1195);
    const int widths[] = {1, 3, 7, 8, 13, 16, 31, 32};
    std::vector<std::pair<int, long>> fields;
    for (int i = 0; i < 500; ++i) {
        int w = widths[rng() % 8];
        // Masked to the width, as higher bits could not come back.
        long v = static_cast<long>(rng() & packbits::get_mask(w));
        fields.emplace_back(w, v);
    }
    // 500 fields of at most 32 bits need no more than 2000 bytes.
    std::vector<unsigned char> buf(4000);
    packbits pack(buf.data(), 1);
    for (auto &[w, v] : fields)
        pack.bits(w, v);
    unsigned char *end = pack.flush();
    packbits unpack(buf.data(), 0);
    for (auto &[w, v] : fields)
        ASSERT_EQ(unpack.bits(w, 0), v) << "width " << w;
    EXPECT_EQ(unpack.flush(), end);
}

TEST(qzmlibPackbits, WideFieldsWhenPacking)
{
    unsigned char buf[16] = {};
    packbits pack(buf, 1);
    pack.bits(4, 0xA);
    pack.bits(64, static_cast<long>(0x0123456789ABCDEFULL));  // crosses the word
    pack.flush();
    packbits unpack(buf, 0);
    EXPECT_EQ(unpack.bits(4, 0), 0xA);
    // The low half of the 64-bit field comes first.
    EXPECT_EQ(unpack.bits(32, 0), 0x89ABCDEFL);
    EXPECT_EQ(unpack.bits(32, 0), 0x01234567L);
    EXPECT_EQ(packbits::get_mask(64), ~0ULL);
    EXPECT_EQ(packbits::get_mask(1), 1ULL);
}

}  // namespace
