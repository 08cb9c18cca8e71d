#include "qzmlib/crc16.h"

#include <array>

// Entry i is i run through eight reflected shifts of the polynomial.
static constexpr std::array<uint16_t, 256> make_table()
{
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned v = i;
        for (int k = 0; k < 8; ++k)
            v = (v & 1) ? (v >> 1) ^ 0x8408u : v >> 1;
        t[i] = static_cast<uint16_t>(v);
    }
    return t;
}

static constexpr std::array<uint16_t, 256> table = make_table();

const uint16_t crc16::crc_array[256] = {
#define QZM_ROW(i) table[i], table[i + 1], table[i + 2], table[i + 3], table[i + 4], table[i + 5], \
                   table[i + 6], table[i + 7]
    QZM_ROW(0),   QZM_ROW(8),   QZM_ROW(16),  QZM_ROW(24),  QZM_ROW(32),  QZM_ROW(40),
    QZM_ROW(48),  QZM_ROW(56),  QZM_ROW(64),  QZM_ROW(72),  QZM_ROW(80),  QZM_ROW(88),
    QZM_ROW(96),  QZM_ROW(104), QZM_ROW(112), QZM_ROW(120), QZM_ROW(128), QZM_ROW(136),
    QZM_ROW(144), QZM_ROW(152), QZM_ROW(160), QZM_ROW(168), QZM_ROW(176), QZM_ROW(184),
    QZM_ROW(192), QZM_ROW(200), QZM_ROW(208), QZM_ROW(216), QZM_ROW(224), QZM_ROW(232),
    QZM_ROW(240), QZM_ROW(248),
#undef QZM_ROW
};

// Slicing by eight: slice[k][i] is the table entry of byte i followed by k
// zero bytes, so eight bytes fold into the sum with eight independent
// lookups instead of a chain of eight. Whole-file sums run several times
// faster; the value is the byte-at-a-time one.
static constexpr std::array<std::array<uint16_t, 256>, 8> make_slices()
{
    std::array<std::array<uint16_t, 256>, 8> s{};
    s[0] = make_table();
    for (unsigned k = 1; k < 8; ++k)
        for (unsigned i = 0; i < 256; ++i)
            s[k][i] = static_cast<uint16_t>((s[k - 1][i] >> 8) ^ s[0][s[k - 1][i] & 0xff]);
    return s;
}

static constexpr auto slice = make_slices();

uint16_t crc16::block(const void *p, size_t count)
{
    const auto *b = static_cast<const unsigned char *>(p);
    uint16_t c = crc;
    while (count >= 8) {
        unsigned lo = (b[0] ^ c) & 0xff;
        unsigned hi = (b[1] ^ (c >> 8)) & 0xff;
        c = static_cast<uint16_t>(slice[7][lo] ^ slice[6][hi] ^ slice[5][b[2]] ^ slice[4][b[3]] ^
                                  slice[3][b[4]] ^ slice[2][b[5]] ^ slice[1][b[6]] ^ slice[0][b[7]]);
        b += 8;
        count -= 8;
    }
    crc = c;
    for (size_t i = 0; i < count; ++i)
        byte(b[i]);
    return crc;
}

uint16_t crc_file(FILE *file)
{
    crc16 sum;
    unsigned char buffer[8192];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, file)) > 0)
        sum.block(buffer, n);
    return sum.value();
}
