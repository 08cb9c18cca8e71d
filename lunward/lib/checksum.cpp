/*
 * Computes a SHA-1 digest piece by piece: create, add as often as needed, finish, then read or
 * compare. The state field records the stage, so that the digest is handed out only after a finish
 * and a later add begins a new sum.
 */
#include "lunward/lib/checksum.h"

#include <climits>
#include <cstdlib>
#include <cstring>

checksum_t checksum_create(int)
{
    auto *c = static_cast<checksum_t>(calloc(1, sizeof(struct checksum_s)));
    if (c != nullptr) {
        c->state = chk_unused;
        shs_stream_init(&c->shs_stream);
    }
    return c;
}

void checksum_destroy(checksum_t c)
{
    free(c);
}

void checksum_add(checksum_t c, const void *data, size_t size)
{
    if (c->state == chk_finished)
        shs_stream_init(&c->shs_stream);
    // The stream takes int sizes: large inputs go in pieces.
    const unsigned char *p = static_cast<const unsigned char *>(data);
    while (size > 0) {
        size_t piece = size > INT_MAX ? INT_MAX : size;
        shs_stream_update(&c->shs_stream, p, static_cast<int>(piece));
        p += piece;
        size -= piece;
    }
    // From here checksum_get_sum gives null again until the next finish, although the old digest
    // bytes are still in place.
    c->state = chk_started;
}

const unsigned char *checksum_finish(checksum_t c)
{
    shs_stream_final(&c->shs_stream);
    shs_stream_get_digest(&c->shs_stream, c->digest);
    c->state = chk_finished;
    return c->digest;
}

const unsigned char *checksum_get_sum(checksum_t c)
{
    return c->state == chk_finished ? c->digest : nullptr;
}

int checksum_size(void)
{
    return 20;
}

// Reads the digests without looking at the state, so finish both first. The sign follows the first
// differing byte: 0x0a against 0x10 gives -6.
int checksum_compare(checksum_t a, checksum_t b)
{
    for (int i = 0; i < 20; i++)
        if (a->digest[i] != b->digest[i])
            return static_cast<int>(a->digest[i]) - static_cast<int>(b->digest[i]);
    return 0;
}

int to_hex(char *buffer, size_t size, const unsigned char *bytes, size_t count)
{
    static const char digits[] = "0123456789abcdef";
    // A 20-byte digest needs 40 characters, and 41 to be terminated; with exactly 40 the text has
    // no NUL.
    if (size < count * 2)
        return 0;
    for (size_t i = 0; i < count; i++) {
        buffer[2 * i] = digits[bytes[i] >> 4];
        buffer[2 * i + 1] = digits[bytes[i] & 15];
    }
    if (size > count * 2)
        buffer[count * 2] = '\0';
    return static_cast<int>(count * 2);
}
