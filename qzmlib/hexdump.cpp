/*
 * Prints memory as fixed-width lines with an offset label, hex digits and characters. kvi_dump_hex
 * starts each line from the blank skeleton and fills in only the cells it has bytes for, so
 * partial first and last lines keep their columns.
 */
#include "qzmlib/hexdump.h"

#include "qzmlib/bstring.h"

#include <cstring>

enum : int {
    line_length = 80,
    label_last_column = 7,
    hex_column = 11,
    text_column = 62,
};

void dump_hex_skeleton(char *Line)
{
    memset(Line, ' ', line_length - 1);
    Line[8] = ':';
    Line[61] = '|';
    Line[78] = '|';
    Line[79] = '\n';
    Line[80] = '\0';
}

// One extra blank splits the bytes into two groups of eight: byte 7 starts in column 32, byte 8 in
// column 36.
static int hex_position(int k) { return k < 8 ? hex_column + 3 * k : hex_column + 1 + 3 * k; }

int kvi_dump_hex(FILE *File, const void *Data, size_t Size, unsigned long Tag)
{
    const auto *data = static_cast<const unsigned char *>(Data);
    // Tag 0x13 gives the label 0x10 and k = 3, so the first three cells stay blank.
    unsigned long label = Tag & ~15UL;
    int k = static_cast<int>(Tag & 15UL);
    size_t i = 0;
    while (i < Size) {
        char line[line_length + 1];
        dump_hex_skeleton(line);
        // The label is cut to 32 bits: it keeps at most eight digits.
        char digits[9];
        char *e = bultoh(digits, digits + sizeof digits, label & 0xffffffffUL);
        size_t n = static_cast<size_t>(e - digits);
        // Right-aligns the label to end in column 7: "10" fills columns 6 and 7.
        memcpy(line + label_last_column + 1 - n, digits, n);
        for (; k < 16 && i < Size; ++k, ++i) {
            unsigned char b = data[i];
            int h = hex_position(k);
            line[h] = hex_digits[b >> 4];
            line[h + 1] = hex_digits[b & 15];
            line[text_column + k] = (b >= 0x20 && b <= 0x7e) ? static_cast<char>(b) : ' ';
        }
        if (fwrite(line, 1, line_length, File) != line_length)
            return 0;
        label += 16;
        // Only the first line can start in mid-row.
        k = 0;
    }
    return 1;
}
