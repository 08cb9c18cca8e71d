// SHA-1 as FIPS 180-1 defines it. The password file, the request
// authentication and the target list checksums all depend on these exact
// digests, so the tests pin them to the standard's vectors.
#include "qzmlib/sha1.h"

#include <cstdlib>
#include <cstring>

// n must stay within 1..31, since a shift by 32 is undefined; the callers use 1, 5 and 30.
static inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Building the word from bytes works in either host byte order and at any alignment: 01 02 03 04
// gives 0x01020304. The casts come before the shifts because a byte of 0x80 or more, promoted to
// int, would reach the sign bit.
static inline uint32_t load_be32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// One 64-byte block, read as big-endian words.
static void shs_transform(uint32_t digest[5], const unsigned char *block)
{
    uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = load_be32(block + 4 * i);
    for (int i = 16; i < 80; ++i)
        w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);

    // The rounds work on copies because the old chaining values are still needed for the additions
    // at the end.
    uint32_t a = digest[0], b = digest[1], c = digest[2], d = digest[3], e = digest[4];
// t must be computed first, as f reads b, c and d before they move; the assignments then run from
// e back to a so that no value is overwritten before it is passed on.
#define QZM_ROUND(f, k, i)                                   \
    do {                                                     \
        uint32_t t = rotl(a, 5) + (f) + e + (k) + w[i];      \
        e = d;                                               \
        d = c;                                               \
        c = rotl(b, 30);                                     \
        b = a;                                               \
        a = t;                                               \
    } while (0)
    for (int i = 0; i < 20; ++i)
        QZM_ROUND((b & c) | (~b & d), 0x5a827999u, i);
    for (int i = 20; i < 40; ++i)
        QZM_ROUND(b ^ c ^ d, 0x6ed9eba1u, i);
    for (int i = 40; i < 60; ++i)
        QZM_ROUND((b & c) | (b & d) | (c & d), 0x8f1bbcdcu, i);
    for (int i = 60; i < 80; ++i)
        QZM_ROUND(b ^ c ^ d, 0xca62c1d6u, i);
#undef QZM_ROUND
    digest[0] += a;
    digest[1] += b;
    digest[2] += c;
    digest[3] += d;
    digest[4] += e;
}

void shsInit(SHS_INFO *shsInfo)
{
    shsInfo->digest[0] = 0x67452301u;
    shsInfo->digest[1] = 0xefcdab89u;
    shsInfo->digest[2] = 0x98badcfeu;
    shsInfo->digest[3] = 0x10325476u;
    shsInfo->digest[4] = 0xc3d2e1f0u;
    shsInfo->countLo = 0;
    shsInfo->countHi = 0;
    memset(shsInfo->data, 0, sizeof shsInfo->data);
}

void shsUpdate(SHS_INFO *shsInfo, const unsigned char *buffer, int count)
{
    if (count <= 0)
        return;
    auto n = static_cast<uint32_t>(count);
    // The count is in bits. n << 3 drops the top three bits of n, which n >> 29 adds to the high
    // half below, and a sum smaller than the old value means a carry: 0xfffffe00 plus 512 bits
    // wraps to 0 and raises countHi by one.
    uint32_t lo = shsInfo->countLo + (n << 3);
    if (lo < shsInfo->countLo)
        ++shsInfo->countHi;
    shsInfo->countLo = lo;
    shsInfo->countHi += n >> 29;
    while (count >= 64) {
        shs_transform(shsInfo->digest, buffer);
        buffer += 64;
        count -= 64;
    }
    // The partial block waits in data as raw bytes until shsFinal.
    memcpy(shsInfo->data, buffer, static_cast<size_t>(count));
}

// Run this once per message: it changes digest in place, so a second call would hash padding
// again.
void shsFinal(SHS_INFO *shsInfo)
{
    auto *block = reinterpret_cast<unsigned char *>(shsInfo->data);
    // The bytes waiting in data follow from the bit count: after 100 bytes it is 800, and 800 / 8
    // modulo 64 gives 36.
    size_t held = (shsInfo->countLo >> 3) & 63;
    block[held++] = 0x80;
    // The length needs bytes 56 to 63. With 55 message bytes the 0x80 marker brings held to 56 and
    // all fits; with 56 it becomes 57, so this block is zero-filled and hashed and the length goes
    // into another.
    if (held > 56) {
        memset(block + held, 0, 64 - held);
        shs_transform(shsInfo->digest, block);
        held = 0;
    }
    memset(block + held, 0, 56 - held);
    uint32_t hi = shsInfo->countHi, lo = shsInfo->countLo;
    for (int i = 0; i < 4; ++i) {
        block[56 + i] = static_cast<unsigned char>(hi >> (24 - 8 * i));
        block[60 + i] = static_cast<unsigned char>(lo >> (24 - 8 * i));
    }
    shs_transform(shsInfo->digest, block);
}

void shsGetDigest(const SHS_INFO *shsInfo, unsigned char *buffer)
{
    // Shifting gives MSB-first bytes on any host, where copying the words' memory would follow the
    // host's order.
    for (int i = 0; i < 5; ++i)
        for (int k = 0; k < 4; ++k)
            buffer[4 * i + k] = static_cast<unsigned char>(shsInfo->digest[i] >> (24 - 8 * k));
}

// On a big-endian host the words come out unchanged; bytes beyond the last full word are left
// alone.
void byteReverse(uint32_t *buffer, int byteCount)
{
    for (int i = 0; i < byteCount / 4; ++i)
        buffer[i] = load_be32(reinterpret_cast<const unsigned char *>(&buffer[i]));
}

SHS_STREAM *shs_stream_create(void)
{
    auto *stream = static_cast<SHS_STREAM *>(malloc(sizeof(SHS_STREAM)));
    if (stream != nullptr)
        shs_stream_init(stream);
    return stream;
}

void shs_stream_init(SHS_STREAM *stream)
{
    shsInit(&stream->shsInfo);
    memset(stream->buffer, 0, sizeof stream->buffer);
    stream->byes_buffered = 0;
}

void shs_stream_update(SHS_STREAM *stream, const void *data_pointer, int datasize)
{
    const auto *data = static_cast<const unsigned char *>(data_pointer);
    if (datasize <= 0)
        return;
    // Held bytes are topped up to a full block before new data is hashed, which keeps the input in
    // order. With 50 held and 100 arriving, 14 complete the block, 64 are hashed directly and 22
    // are kept.
    if (stream->byes_buffered > 0) {
        int take = 64 - stream->byes_buffered;
        if (take > datasize)
            take = datasize;
        memcpy(stream->buffer + stream->byes_buffered, data, static_cast<size_t>(take));
        stream->byes_buffered += take;
        data += take;
        datasize -= take;
        if (stream->byes_buffered < 64)
            return;
        shsUpdate(&stream->shsInfo, stream->buffer, 64);
        stream->byes_buffered = 0;
    }
    // Rounding down to a multiple of 64 meets shsUpdate's rule for every call but the last.
    int whole = datasize & ~63;
    if (whole > 0)
        shsUpdate(&stream->shsInfo, data, whole);
    memcpy(stream->buffer, data + whole, static_cast<size_t>(datasize - whole));
    stream->byes_buffered = datasize - whole;
}

void shs_stream_final(SHS_STREAM *stream)
{
    // This is the one call that may pass a partial block; it leaves the bytes in shsInfo.data,
    // where shsFinal pads them. With nothing buffered it does nothing, and shsFinal builds a block
    // of padding alone.
    shsUpdate(&stream->shsInfo, stream->buffer, stream->byes_buffered);
    stream->byes_buffered = 0;
    shsFinal(&stream->shsInfo);
}

// The digest is complete only after shs_stream_final; before that, this copies the chaining values
// reached so far.
int shs_stream_get_digest(const SHS_STREAM *stream, unsigned char *digest_buffer)
{
    if (stream != nullptr && digest_buffer != nullptr)
        shsGetDigest(&stream->shsInfo, digest_buffer);
    return 20;
}

void shs_stream_destroy(SHS_STREAM *stream)
{
    if (stream == nullptr)
        return;
    // Wipe before freeing: the buffer may hold password bytes.
    explicit_bzero(stream, sizeof *stream);
    free(stream);
}
