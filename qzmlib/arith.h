// Two arithmetic helpers of the password digest and timing code.
#ifndef QZMLIB_ARITH_H
#define QZMLIB_ARITH_H

#include <cstdint>

// Greatest common divisor of two positive numbers (binary method); 0 when
// either is below 1.
long gcd(long u, long v);

// Packs `bytes` bytes into (bytes + 3) / 4 words, the first byte most
// significant, the last word padded with zero bytes; returns the word count.
// bytes 0 still stores one zero word (and returns 0). dst and src may be the
// same buffer.
int maby_swap(uint32_t *dst, const void *src, int bytes);

#endif
