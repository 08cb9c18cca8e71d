// Bit packer for the heartbeat status block. One routine describes the
// format: each field is written as `field = pb.bits(width, field)`, which packs
// the value when packing and reads the field back when unpacking. Fields go
// least significant bit first; bytes go out lowest first.
#ifndef QZMLIB_PACKBITS_H
#define QZMLIB_PACKBITS_H

#include <cstdint>

class packbits {
  public:
    static const int bits_per_byte = 8;
    static const unsigned byte_mask = 0xff;
    static const int bits_per_word = 64;

    uint64_t word;          // bits not yet written out / not yet handed out
    unsigned char *packed;  // position in the packed buffer
    short packing;          // non-zero packs, zero unpacks
    short wordbits;         // valid low bits of word

    packbits(unsigned char *buff, int packdata) { setbuffer(buff, packdata); }
    void setbuffer(unsigned char *buff, int packdata);
    // Packing: stores the low databits bits of data (1..64) and returns data.
    // Unpacking: returns the next databits-bit field (1..32); data is ignored.
    long bits(int databits, long data);
    // Pads a pending partial byte with zero bits (packing), drops the partial
    // byte in both directions; returns the position after the last byte used.
    unsigned char *flush();
    static uint64_t get_mask(int bits);
};

#endif
