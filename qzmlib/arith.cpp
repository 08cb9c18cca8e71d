#include "qzmlib/arith.h"

long gcd(long u, long v)
{
    if (u < 1 || v < 1)
        return 0;
    // The common power of two stays in place: b is the lowest set bit of
    // u | v, and every value below stays a multiple of b.
    long b = (u | v) & -(u | v);
    long t = (u & b) ? u - v : u >> 1;
    while (t != 0) {
        while ((t & b) == 0)
            t >>= 1;
        if (t > 0)
            u = t;
        else
            v = -t;
        t = u - v;
    }
    return u;
}

int maby_swap(uint32_t *dst, const void *src, int bytes)
{
    const auto *s = static_cast<const unsigned char *>(src);
    int words = (bytes + 3) / 4;
    if (bytes <= 0) {
        dst[0] = 0;
        return 0;
    }
    for (int w = 0; w < words; ++w) {
        // Read the word's bytes before the store, so an in-place call works.
        uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            int i = 4 * w + k;
            v = v << 8 | (i < bytes ? s[i] : 0u);
        }
        dst[w] = v;
    }
    return words;
}
