/*
 * Checks the serial frame encoder and decoder against each other and against frames written out
 * byte by byte. A frame is a start mark "Ua", a two-byte length and a two-byte CRC, both high byte
 * first, the data, and the end mark "U\n"; a 'U' between the marks is doubled. The tests build
 * frames through frame_of, damage, cut or join them, and pass them to decode, which reports the
 * result code, the distance the source pointer moved and the payload.
 */
#include "qzmlib/crc16.h"
#include "qzmlib/serial_frame.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using bytes = std::vector<unsigned char>;

bytes frame_of(const bytes &data)
{
    // Room for the worst case: two marks of 2 bytes, four header bytes doubled to 8, and each data
    // byte doubled. Data must stay within 65535 bytes, since encapsulate returns -1 beyond that
    // and the resize below takes n as a size.
    bytes out(2 * data.size() + 12);
    int n = encapsulate(out.data(), data.data(), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// A positive result is the payload length, 0 means more input is needed, and a negative one is an
// error code; consumed includes noise skipped before the frame.
struct Decoded {
    int result;
    long consumed;
    bytes data;
};

Decoded decode(bytes in)
{
    // Undoubling never lengthens the data, so the input size is enough; the extra byte keeps the
    // buffer non-empty for empty input.
    bytes dst(in.size() + 1);
    unsigned char *src = in.data();
    int r = decapsulate(dst.data(), &src, static_cast<int>(in.size()));
    dst.resize(r > 0 ? static_cast<size_t>(r) : 0);
    return {r, src - in.data(), dst};
}

uint16_t crc_of(const bytes &data)
{
    crc16 c;
    return c.block(data.data(), data.size());
}

TEST(qzmlibSerialFrame, EncodesWithDoubledU)
{
    bytes data = {0x01, 0x55, 0x02};
    bytes f = frame_of(data);
    // The CRC covers the data before doubling, so 0x55 counts once. Its own bytes are doubled
    // below if they happen to be 'U'.
    uint16_t crc = crc_of(data);
    bytes expected = {'U', 'a', 0x00, 0x03};
    for (unsigned char c : {static_cast<unsigned char>(crc >> 8), static_cast<unsigned char>(crc)}) {
        expected.push_back(c);
        if (c == 'U')
            expected.push_back(c);
    }
    for (unsigned char c : bytes{0x01, 0x55, 0x55, 0x02, 'U', '\n'})
        expected.push_back(c);
    EXPECT_EQ(f, expected);

    Decoded d = decode(f);
    EXPECT_EQ(d.result, 3);
    EXPECT_EQ(d.data, data);
    EXPECT_EQ(d.consumed, static_cast<long>(f.size()));
}

TEST(qzmlibSerialFrame, LengthOf0x55IsEscaped)
{
    // Parentheses matter: this is 85 bytes of 0x10, so the low length byte is 0x55 and takes two
    // places in the frame.
    bytes data(0x55, 0x10);
    bytes f = frame_of(data);
    EXPECT_EQ(f[2], 0x00);
    EXPECT_EQ(f[3], 'U');
    EXPECT_EQ(f[4], 'U');
    EXPECT_EQ(decode(f).data, data);
}

TEST(qzmlibSerialFrame, RandomPayloadsRoundTripThroughNoise)
{
    std::mt19937 rng(6969);
    for (int round = 0; round < 200; ++round) {
        // Lengths run from 2 to 301. Two data bytes and the four header bytes make six between the
        // marks, the least that the short-frame case in DecodeErrorCodes allows.
        bytes data(2 + rng() % 300);
        for (auto &c : data)
            c = (rng() % 3 == 0) ? 'U' : static_cast<unsigned char>(rng());
        // The doubled U followed by a newline must not be taken for an end mark.
        bytes stream = {'x', 'U', 'U', 0x0A};  // line noise before the frame
        bytes f = frame_of(data);
        stream.insert(stream.end(), f.begin(), f.end());
        Decoded d = decode(stream);
        ASSERT_EQ(d.result, static_cast<int>(data.size()));
        ASSERT_EQ(d.data, data);
        ASSERT_EQ(d.consumed, static_cast<long>(stream.size()));
    }
}

TEST(qzmlibSerialFrame, IncompleteInputWaitsForMore)
{
    bytes f = frame_of({1, 2, 3, 4});
    // No start mark: nothing consumed.
    Decoded none = decode({'x', 'y', 'z'});
    EXPECT_EQ(none.result, 0);
    EXPECT_EQ(none.consumed, 0);
    // Start of a frame only: *Src moves to the start mark.
    bytes partial = {'n', 'o'};
    // Dropping the last two bytes removes just the end mark.
    partial.insert(partial.end(), f.begin(), f.end() - 2);
    Decoded part = decode(partial);
    EXPECT_EQ(part.result, 0);
    EXPECT_EQ(part.consumed, 2);
}

TEST(qzmlibSerialFrame, DecodeErrorCodes)
{
    bytes good_data = {'h', 'e', 'l', 'l', 'o'};
    bytes good = frame_of(good_data);

    bytes crc_bad = good;
    crc_bad[4] ^= 0x01;
    // Flipping a bit of 0x54 gives 0x55, which would test the escaping instead of the CRC; the
    // second flip makes it 0x57.
    if (crc_bad[4] == 'U')
        crc_bad[4] ^= 0x02;

    bytes length_long = good;  // data ends early at the end mark
    length_long[3] = 0x09;

    bytes length_short = good;  // data goes on after the length is reached
    // After "hell" the decoder meets 'o' where the end mark belongs. The CRC no longer fits
    // either, so -7 also shows that the mark is checked first.
    length_short[3] = 0x04;

    bytes new_start = {'U', 'a', 0, 5, 0, 0, 'h', 'U', 'a', 'l', 'l', 'o', 'U', '\n'};
    bytes bad_escape = {'U', 'a', 0, 5, 0, 0, 'h', 'U', 'z', 'l', 'l', 'o', 'U', '\n'};
    bytes too_short = {'U', 'a', 0, 1, 0, 'U', '\n'};
    // The escaped header values run over the end mark: the last one reads
    // the mark's newline, and the data would lie beyond the frame.
    bytes header_overrun = {'U', 'a', 'U', 'U', 'U', 'U', 'U', 'U', 'U', '\n'};

    struct Case {
        const char *name;
        bytes in;
        int code;
    } cases[] = {
        {"altered CRC", crc_bad, -8},
        {"data ends at the end mark", length_long, -1},
        {"end mark not after the data", length_short, -7},
        {"new frame inside", new_start, -3},
        {"U followed by another byte", bad_escape, -5},
        {"fewer than six bytes between marks", too_short, -1},
        {"header runs over the end mark", header_overrun, -6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bytes in = c.in;
        in.push_back('T');  // trailing bytes of the next frame stay
        Decoded d = decode(in);
        EXPECT_EQ(d.result, c.code);
        EXPECT_EQ(d.consumed, static_cast<long>(in.size()) - 1);  // past the end mark
    }
}

TEST(qzmlibSerialFrame, FrameThatLostItsEndMarkIsDroppedWithTheNext)
{
    bytes first = frame_of({1, 2, 3, 4, 5, 6});
    bytes second = frame_of({7, 8, 9});
    // Without its end mark the first frame runs on to that of the second, so both are consumed.
    // Only the sign of the result is checked, not which error it is.
    bytes stream(first.begin(), first.end() - 2);
    stream.insert(stream.end(), second.begin(), second.end());
    Decoded d = decode(stream);
    EXPECT_LT(d.result, 0);
    EXPECT_EQ(d.consumed, static_cast<long>(stream.size()));
}

TEST(qzmlibSerialFrame, ErrorTexts)
{
    struct {
        int code;
        const char *text;
    } cases[] = {
        {-1, "Short %s heartbeat after frame start\n"},
        {-2, "Short %s heartbeat after frame start\n"},
        {-3, "Truncated %s packet\n"},
        {-4, "Short data block in %s packet\n"},
        {-5, "Protocol framing error in %s packet\n"},
        {-6, "Short %s heartbeat after frame start\n"},
        {-7, "Missing FRAME END in %s packet\n"},
        {-8, "Bad CRC in %s heartbeat packet\n"},
        {0, "Unknown %s packet encapsulation error\n"},
        {-9, "Unknown %s packet encapsulation error\n"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(encapsulation_error(c.code), c.text) << c.code;
}

TEST(qzmlibSerialFrame, FindFrameMarkStepsOverDoubledU)
{
    const unsigned char buf[] = {'U', 'U', 'a', 'U', 'a'};
    // The first two bytes are one escaped U, so the 'a' after them is data and the mark starts at
    // index 3.
    EXPECT_EQ(find_frame_mark(buf, 5, 'a'), buf + 3);
    EXPECT_EQ(find_frame_mark(buf, 4, 'a'), nullptr);  // "U" as the last byte
    // 65536 does not fit the two-byte length; the refusal has to come before either null pointer
    // is used.
    EXPECT_EQ(encapsulate(nullptr, nullptr, 65536), -1);
}

}  // namespace
