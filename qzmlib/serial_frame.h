// Byte framing of heartbeat packets on serial lines:
//   "U" "a" | length (2, MSB first) | CRC-16 of data (2, MSB first) | data | "U" "\n"
// Every "U" (0x55) of length, CRC and data is sent twice, so a "U" followed by
// anything but a second "U" is always a mark.
#ifndef QZMLIB_SERIAL_FRAME_H
#define QZMLIB_SERIAL_FRAME_H

// Writes the frame of `bytes` (0..65535) data bytes into dst, which must hold
// 2 * bytes + 12 bytes. Result: the frame length; -1 for a bytes value out of
// range (nothing written).
int encapsulate(unsigned char *dst, const unsigned char *src, int bytes);

// Looks for one frame in the Bytes bytes at *Src and decodes its data into Dst
// (room for Bytes bytes). Result: the data length; 0 when no complete frame
// is there yet (*Src left on the start mark, or unchanged without one); or a
// negative code for encapsulation_error. Once both marks are found, *Src moves
// past the end mark whatever the outcome.
int decapsulate(unsigned char *Dst, unsigned char **Src, int Bytes);

// The first "U" followed by Mark in the Size bytes at Buff, stepping over
// doubled "U"s; null when there is none.
unsigned char *find_frame_mark(const unsigned char *Buff, int Size, unsigned char Mark);

// printf format with one %s (the kind of heartbeat) for a decapsulate code.
const char *encapsulation_error(int n);

#endif
