/*
 * Decodes Base64 text into bytes. The decoder maps each character to a six-bit value, gathers four
 * of them and writes them out as three bytes, until the length, a NUL or the first "=" stops it.
 * The password function sizes a buffer for the whole text, runs the decoder on it and returns a
 * heap copy that the caller must free.
 */
#include "lunward/lib/base64.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int value_of(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

}  // namespace

int lunward_decode_base64(const char *text, size_t length, unsigned char *out, size_t out_size, size_t *written)
{
    if (length % 4 != 0)
        return EINVAL;
    *written = 0;
    int group[4];
    int collected = 0;
    bool ended = false;
    auto flush = [&](int n) -> bool {
        // n characters give n - 1 bytes (4 give 3).
        unsigned char bytes[3] = {
            static_cast<unsigned char>((group[0] << 2) | (n > 1 ? group[1] >> 4 : 0)),
            static_cast<unsigned char>(n > 1 ? ((group[1] & 15) << 4) | (n > 2 ? group[2] >> 2 : 0) : 0),
            static_cast<unsigned char>(n > 2 ? ((group[2] & 3) << 6) | (n > 3 ? group[3] : 0) : 0)};
        size_t count = static_cast<size_t>(n - 1);
        // The room is checked before anything is copied, so a group is written whole or not at
        // all, and earlier groups stay counted.
        if (*written + count > out_size)
            return false;
        memcpy(out + *written, bytes, count);
        *written += count;
        return true;
    };
    for (size_t i = 0; i < length && text[i] != '\0' && !ended; i++) {
        if (text[i] == '=') {
            ended = true;
            break;
        }
        int v = value_of(text[i]);
        // Characters outside the alphabet, such as line breaks, are skipped, though they still
        // count towards the length checked above.
        if (v < 0)
            continue;
        group[collected++] = v;
        if (collected == 4) {
            if (!flush(4))
                return E2BIG;
            collected = 0;
        }
    }
    // Only "=" releases a partial group: "TWE=" leaves 19, 22 and 4, which give the two bytes
    // "Ma". A single leftover holds six bits, too few for a byte.
    if (ended && collected >= 2 && !flush(collected))
        return E2BIG;
    return 0;
}

char *lunward_decode_base64_password(const char *text)
{
    // The whole text: a secret is not cut at some length of its encoding.
    size_t length = strlen(text);
    // Each 4 characters give at most 3 bytes, and the extra one keeps room for the NUL: length 8
    // needs 7.
    std::vector<unsigned char> decoded(length / 4 * 3 + 1);
    size_t written = 0;
    if (lunward_decode_base64(text, length, decoded.data(), decoded.size(), &written) != 0)
        written = 0;
    decoded[written] = '\0';
    return strdup(reinterpret_cast<char *>(decoded.data()));
}
