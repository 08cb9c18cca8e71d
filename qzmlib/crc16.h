// CRC-16/MCRF4XX: reflected polynomial 0x8408, initial value 0xFFFF, no final
// inversion. Heartbeat packets, the configuration file's checksum and whole
// file checksums all use it; peers compare the values, so it must never
// change. The check value of "123456789" is 0x6F91.
#ifndef QZMLIB_CRC16_H
#define QZMLIB_CRC16_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

class crc16 {
  public:
    static const uint16_t crc_array[256];
    uint16_t crc;

    crc16() : crc(0xffff) {}
    void reset() { crc = 0xffff; }
    uint16_t byte(unsigned char c)
    {
        crc = static_cast<uint16_t>(crc_array[(c ^ crc) & 0xff] ^ (crc >> 8));
        return crc;
    }
    uint16_t block(const void *p, size_t count);
    uint16_t value() const { return crc; }
};

// CRC-16 of everything readable from the stream's position to its end (a
// read error ends the sum like the end of the file); 0xFFFF when empty.
uint16_t crc_file(FILE *file);

#endif
