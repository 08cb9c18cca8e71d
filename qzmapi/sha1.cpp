// SHA-1 class of the client API on top of the utility library's stream
// interface. The class keeps its own length count so that the 2^64-bit
// overflow and the input-after-result misuse mark it corrupted, as callers
// expect; the bytes themselves go straight into the library's digest.
#include "qzmapi/sha1.h"

#include "qzmlib/sha1.h"

#include <cstring>

struct SHA1::Stream {
    SHS_STREAM s;
};

SHA1::SHA1() : stream(new Stream) { Reset(); }

SHA1::~SHA1()
{
    // The stream may hold password bytes: wipe it before it is freed.
    memset(&stream->s, 0, sizeof stream->s);
}

void SHA1::Reset()
{
    Length_Low = 0;
    Length_High = 0;
    Computed = false;
    Corrupted = false;
    memset(H, 0, sizeof H);
    shs_stream_init(&stream->s);
}

void SHA1::Input(const unsigned char *message_array, unsigned length)
{
    if (length == 0)
        return;
    if (Computed || Corrupted) {
        Corrupted = true;
        return;
    }
    // Count the bits first: a message longer than 2^64 bits is refused
    // whole, as the byte-wise count would at its first overflowing byte.
    uint64_t bits = (static_cast<uint64_t>(Length_High) << 32) | Length_Low;
    uint64_t add = static_cast<uint64_t>(length) * 8;
    if (bits + add < bits) {
        Corrupted = true;
        return;
    }
    bits += add;
    Length_Low = static_cast<unsigned>(bits & 0xFFFFFFFFu);
    Length_High = static_cast<unsigned>(bits >> 32);
    shs_stream_update(&stream->s, message_array, length);
}

void SHA1::Input(const char *message_array, unsigned length)
{
    Input(reinterpret_cast<const unsigned char *>(message_array), length);
}

void SHA1::Input(unsigned char message_element) { Input(&message_element, 1); }

void SHA1::Input(char message_element) { Input(reinterpret_cast<const unsigned char *>(&message_element), 1); }

SHA1 &SHA1::operator<<(const char *message_array)
{
    while (*message_array)
        Input(*message_array++);
    return *this;
}

SHA1 &SHA1::operator<<(const unsigned char *message_array)
{
    while (*message_array)
        Input(*message_array++);
    return *this;
}

SHA1 &SHA1::operator<<(char message_element)
{
    Input(message_element);
    return *this;
}

SHA1 &SHA1::operator<<(unsigned char message_element)
{
    Input(message_element);
    return *this;
}

bool SHA1::Result(unsigned *message_digest_array)
{
    if (Corrupted)
        return false;
    if (!Computed) {
        unsigned char bytes[20];
        shs_stream_final(&stream->s);
        shs_stream_get_digest(&stream->s, bytes);
        for (int i = 0; i < 5; i++)
            H[i] = (static_cast<unsigned>(bytes[4 * i]) << 24) | (static_cast<unsigned>(bytes[4 * i + 1]) << 16) |
                   (static_cast<unsigned>(bytes[4 * i + 2]) << 8) | bytes[4 * i + 3];
        Computed = true;
    }
    for (int i = 0; i < 5; i++)
        message_digest_array[i] = H[i];
    return true;
}
