/*
 * Turns password digests into their printable stored form and back. digest_to_ascii enciphers the
 * words in pairs and passes their bytes to btoa; ascii_to_digest decodes with antob and then
 * deciphers. Both directions need the same Blowfish key state: ascii_to_digest sets it up itself,
 * while digest_to_ascii uses whatever state its caller prepared.
 */
#include "qzmlib/digest_text.h"

#include "qzmlib/arith.h"
#include "qzmlib/blowfish.h"

#include <array>

// The order of the alphabet is this system's own and fixed for good: every
// stored password depends on it.
const char atab[65] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
const uint32_t passwd_fill_word = 0x9e3779b9u;

// Maps a character to its 6-bit value, '.' to 0 and 'z' to 63; -1 marks characters outside the
// alphabet, hence the signed element type.
static constexpr std::array<signed char, 256> make_reverse()
{
    std::array<signed char, 256> r{};
    for (auto &v : r)
        v = -1;
    // Must match atab character for character, or text from btoa would decode to different bytes.
    const char alphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (int i = 0; i < 64; ++i)
        r[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    return r;
}
static constexpr std::array<signed char, 256> reverse_atab = make_reverse();

int antob(unsigned char *b, int size, const char *a)
{
    int stored = 0;
    uint32_t group = 0;
    int held = 0;
    auto flush = [&]() -> bool {
        // A group is stored as three bytes or not at all, so size is never exceeded.
        if (stored + 3 > size)
            return false;
        b[stored++] = static_cast<unsigned char>(group >> 16);
        b[stored++] = static_cast<unsigned char>(group >> 8);
        b[stored++] = static_cast<unsigned char>(group);
        group = 0;
        held = 0;
        return true;
    };
    for (; *a != '\0' && *a != '\n'; ++a) {
        int v = reverse_atab[static_cast<unsigned char>(*a)];
        if (v < 0)
            continue;
        // The first character ends up highest: "./01" has the values 0, 1, 2, 3, which make
        // 0x001083 and the bytes 00 10 83.
        group = group << 6 | static_cast<uint32_t>(v);
        if (++held == 4 && !flush())
            return -1;
    }
    if (held > 0) {
        // Moves a partial group to the top of the 24 bits; two characters shift by 12. Three bytes
        // are stored even so.
        group <<= 6 * (4 - held);
        if (!flush())
            return -1;
    }
    return stored;
}

int atob(unsigned char *b, const char *a) { return antob(b, 32767, a); }

int btoa(char *a, const unsigned char *b, int count)
{
    int n = 0;
    for (int i = 0; i < count; i += 3) {
        uint32_t group = static_cast<uint32_t>(b[i]) << 16;
        if (i + 1 < count)
            group |= static_cast<uint32_t>(b[i + 1]) << 8;
        if (i + 2 < count)
            group |= b[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6)
            a[n++] = atab[(group >> shift) & 63];
    }
    a[n] = '\0';
    return n;
}

int digest_to_ascii(char *text, const uint32_t *digest, int words)
{
    uint32_t w[6] = {};
    if (words > 5)
        words = 5;
    for (int i = 0; i < words; ++i)
        w[i] = digest[i];
    // Blowfish works on pairs of words. Five words become six, which give 24 bytes and 32
    // characters.
    if (words % 2 != 0)
        w[words++] = passwd_fill_word;
    unsigned char bytes[24];
    for (int i = 0; i < words; i += 2)
        Blowfish_encipher(&w[i], &w[i + 1]);
    for (int i = 0; i < words; ++i)
        for (int k = 0; k < 4; ++k)
            bytes[4 * i + k] = static_cast<unsigned char>(w[i] >> (24 - 8 * k));
    return btoa(text, bytes, 4 * words);
}

int ascii_to_digest(uint32_t digest[5], const char *text)
{
    // An entry's text holds at most 35 characters: 27 bytes at most.
    unsigned char bytes[36];
    int n = antob(bytes, static_cast<int>(sizeof bytes), text);
    if (n < 24)
        return -1;
    uint32_t w[9];
    // Only whole words are passed on: 27 decoded bytes are cut to 24.
    maby_swap(w, bytes, n - n % 4);
    setup_blowfish(0);
    for (int i = 0; i < 6; i += 2)
        Blowfish_decipher(&w[i], &w[i + 1]);
    // The sixth word stands in the filler's place and is not part of the digest.
    for (int i = 0; i < 5; ++i)
        digest[i] = w[i];
    return 0;
}
