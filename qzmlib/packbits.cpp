/*
 * Gathers fields in a 64-bit word and moves whole bytes between it and the buffer. Between calls
 * at most 7 bits stay in the word, so packing must end with flush or the last partial byte is not
 * written. The buffer's length is not known here; the caller must supply enough bytes.
 */
#include "qzmlib/packbits.h"

void packbits::setbuffer(unsigned char *buff, int packdata)
{
    packed = buff;
    packing = packdata != 0;
    word = 0;
    wordbits = 0;
}

uint64_t packbits::get_mask(int bits)
{
    // Shifting a 64-bit value by 64 is undefined, hence the separate case for a full word.
    return bits >= bits_per_word ? ~0ULL : (1ULL << bits) - 1;
}

long packbits::bits(int databits, long data)
{
    if (databits <= 0)
        return packing ? data : 0;
    auto value = static_cast<uint64_t>(data);
    if (packing) {
        // With 7 bits pending the room is 57, so a 60-bit field goes as 57 bits, which empties the
        // word, and then 3.
        int room = bits_per_word - wordbits;
        if (databits > room) {
            // The field overflows the word: the low part first, then the rest.
            bits(room, static_cast<long>(value));
            bits(databits - room, static_cast<long>(value >> room));
            return data;
        }
        word |= (value & get_mask(databits)) << wordbits;
        wordbits = static_cast<short>(wordbits + databits);
        while (wordbits >= bits_per_byte) {
            *packed++ = static_cast<unsigned char>(word & byte_mask);
            word >>= bits_per_byte;
            wordbits = static_cast<short>(wordbits - bits_per_byte);
        }
        return data;
    }
    if (wordbits >= databits) {
        uint64_t field = word & get_mask(databits);
        word = databits >= bits_per_word ? 0 : word >> databits;
        wordbits = static_cast<short>(wordbits - databits);
        return static_cast<long>(field);
    }
    int have = wordbits;
    int need = databits - have;
    uint64_t more = 0;
    int morebits = 0;
    while (morebits < need) {
        // With 3 bits held and 13 wanted, need is 10: two bytes are read and 6 bits stay for the
        // next call.
        more |= static_cast<uint64_t>(*packed++) << morebits;
        morebits += bits_per_byte;
    }
    uint64_t field = (word & get_mask(have)) | ((more & get_mask(need)) << have);
    word = more >> need;
    wordbits = static_cast<short>(morebits - need);
    return static_cast<long>(field);
}

unsigned char *packbits::flush()
{
    // Three pending bits get five zeros, which makes bits() write the byte out.
    if (packing && wordbits > 0)
        bits(bits_per_byte - wordbits, 0);
    word = 0;
    wordbits = 0;
    return packed;
}
