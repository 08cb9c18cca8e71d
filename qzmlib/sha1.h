// SHA-1 (FIPS 180-1) in two forms: a block interface whose update takes whole
// 64-byte blocks, and a stream interface that takes pieces of any length.
// Digests come out in the standard byte order (each word MSB first).
#ifndef QZMLIB_SHA1_H
#define QZMLIB_SHA1_H

#include <cstdint>

struct SHS_INFO {
    uint32_t digest[5];  // chaining values, host order
    uint32_t countLo;    // message length in bits, low half
    uint32_t countHi;    // and high half
    uint32_t data[16];   // current block (a trailing partial block waits here)
};

struct SHS_STREAM {
    SHS_INFO shsInfo;
    unsigned char buffer[64];  // input not yet hashed
    int byes_buffered;         // 0..63 between calls
};

void shsInit(SHS_INFO *shsInfo);
// Counts all `count` bytes and hashes their whole 64-byte blocks; a trailing
// partial block is kept for shsFinal and overwritten by a later shsUpdate, so
// every call but the last passes a multiple of 64 bytes.
void shsUpdate(SHS_INFO *shsInfo, const unsigned char *buffer, int count);
void shsFinal(SHS_INFO *shsInfo);
void shsGetDigest(const SHS_INFO *shsInfo, unsigned char *buffer);  // 20 bytes
// Swaps byteCount / 4 words between big-endian and host order.
void byteReverse(uint32_t *buffer, int byteCount);

// Stream interface. A stream from shs_stream_create belongs to the caller and
// is released with shs_stream_destroy (null allowed); null when memory is short.
SHS_STREAM *shs_stream_create(void);
void shs_stream_init(SHS_STREAM *stream);
void shs_stream_update(SHS_STREAM *stream, const void *data_pointer, int datasize);
void shs_stream_final(SHS_STREAM *stream);
// Writes the 20-byte digest; null stream or buffer: writes nothing. Returns 20.
int shs_stream_get_digest(const SHS_STREAM *stream, unsigned char *digest_buffer);
void shs_stream_destroy(SHS_STREAM *stream);

#endif
