/*
 * Pins the CRC sum to known numbers, then checks each way of feeding it against another. The sum
 * starts at 0xFFFF and an empty input leaves it there. Feeding single bytes is the reference for
 * block sums, and a block sum is the reference for the file reader.
 */
#include "qzmlib/crc16.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(qzmlibCrc16, StandardCheckValues)
{
    // The zero byte shows one table step: 0xFFFF shifted down by eight is 0x00FF, and XOR with
    // entry 255, 0x0F78, gives 0x0F87.
    struct {
        std::string data;
        uint16_t expected;
    } cases[] = {
        {"123456789", 0x6F91},  // CRC-16/MCRF4XX check value
        {"", 0xFFFF},
        {std::string(1, '\0'), 0x0F87},
        {"A", 0x5C0A},
    };
    for (const auto &c : cases) {
        crc16 sum;
        EXPECT_EQ(sum.block(c.data.data(), c.data.size()), c.expected) << c.data;
        EXPECT_EQ(sum.value(), c.expected);
    }
}

TEST(qzmlibCrc16, TableIsTheReflectedPolynomial)
{
    EXPECT_EQ(crc16::crc_array[0], 0x0000);
    EXPECT_EQ(crc16::crc_array[1], 0x1189);
    // Index 128 has only its top bit set, so seven shifts bring it to 1 and the eighth XORs in the
    // bare polynomial.
    EXPECT_EQ(crc16::crc_array[128], 0x8408);
    EXPECT_EQ(crc16::crc_array[255], 0x0F78);
}

TEST(qzmlibCrc16, BytewiseEqualsBlockAndResetStartsOver)
{
    crc16 a;
    for (char c : std::string("123456789"))
        a.byte(static_cast<unsigned char>(c));
    EXPECT_EQ(a.value(), 0x6F91);
    a.reset();
    EXPECT_EQ(a.value(), 0xFFFF);
}

// The block sum takes eight bytes at a time: every length and start offset
// must give the byte-at-a-time value, also when a sum continues.
TEST(qzmlibCrc16, BlockEqualsBytewiseForEveryLengthAndOffset)
{
    std::string data;
    uint32_t x = 12345;
    for (int i = 0; i < 300; ++i) {
        x = x * 1103515245u + 12345u;
        data.push_back(static_cast<char>(x >> 16));
    }
    for (size_t offset = 0; offset < 8; ++offset) {
        // Lengths run one by one from 0 to 40, then by 37 up to 262, or 299 at offsets 0 and 1.
        for (size_t length = 0; offset + length <= data.size(); length += (length < 40 ? 1 : 37)) {
            crc16 bytewise, whole, split;
            for (size_t i = 0; i < length; ++i)
                bytewise.byte(static_cast<unsigned char>(data[offset + i]));
            whole.block(data.data() + offset, length);
            split.block(data.data() + offset, length / 3);
            split.block(data.data() + offset + length / 3, length - length / 3);
            ASSERT_EQ(whole.value(), bytewise.value()) << offset << " " << length;
            ASSERT_EQ(split.value(), bytewise.value()) << offset << " " << length;
        }
    }
}

TEST(qzmlibCrc16, FileFromCurrentPosition)
{
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    std::string big(20000, 'q');  // more than one 8192-byte read
    fputs("xx123456789", f);
    rewind(f);
    fseek(f, 2, SEEK_SET);
    EXPECT_EQ(crc_file(f), 0x6F91);
    EXPECT_EQ(crc_file(f), 0xFFFF);  // at the end: empty
    // A stream open for update needs a reposition between reading and writing; this one also makes
    // the big text overwrite the short one.
    rewind(f);
    fwrite(big.data(), 1, big.size(), f);
    rewind(f);
    crc16 expected;
    expected.block(big.data(), big.size());
    EXPECT_EQ(crc_file(f), expected.value());
    fclose(f);
}

}  // namespace
