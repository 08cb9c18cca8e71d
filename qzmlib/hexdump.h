// Hexadecimal dump in fixed 80-character lines, 16 bytes a line.
#ifndef QZMLIB_HEXDUMP_H
#define QZMLIB_HEXDUMP_H

#include <cstddef>
#include <cstdio>

// Lays out the empty dump line in Line (81 bytes: 80 characters and a NUL):
// blanks, ':' in column 8, '|' in columns 61 and 78, newline in column 79.
void dump_hex_skeleton(char *Line);

// Writes Size bytes of Data to File; Tag is the offset shown for the first
// byte (the first line starts at Tag rounded down to 16). Result 1 when every
// line was written (also for Size 0), 0 when a write failed.
int kvi_dump_hex(FILE *File, const void *Data, size_t Size, unsigned long Tag);

#endif
