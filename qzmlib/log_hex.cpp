// Hex dump lines for the log. The layout is fixed (75 columns) because
// readers of the logs line the columns up by position.
#include "qzmlib/log_hex.h"

#include "qzmlib/kvilog.h"

#include <cstring>

namespace {

// Columns 0 to 3 hold the offset, 7 to 54 the hex pairs and 58 to 73 the characters between the
// bars.
constexpr int line_length = 75;
constexpr int bar_left = 57;
constexpr int chars_start = 58;
constexpr int bar_right = 74;

void clear_line(char *line)
{
    memset(line, ' ', line_length);
    line[4] = ':';
    line[bar_left] = '|';
    line[bar_right] = '|';
    line[line_length] = '\0';
}

// Writes digits from column 3 leftwards over the blanks, without leading zeros: 0x10020 shows as
// 20. The loop body runs at least once, so offset 0 still shows a 0.
void put_offset(char *line, unsigned long offset)
{
    static const char digits[] = "0123456789abcdef";
    unsigned long shown = offset & 0xffff;
    int column = 3;
    do {
        line[column--] = digits[shown & 0xf];
        shown >>= 4;
    } while (shown != 0 && column >= 0);
}

}  // namespace

int kvi_log_hex(int verbosity, int priority, const char *prefix, const void *data, size_t size,
                unsigned long offset)
{
    static const char digits[] = "0123456789abcdef";
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    char line[line_length + 1];
    // Offset 0x1235 starts a line labelled 1230 at position 5, leaving the five places before it
    // blank.
    unsigned long line_offset = offset & ~0xfUL;
    int position = static_cast<int>(offset & 0xf);
    size_t done = 0;
    while (done < size) {
        clear_line(line);
        put_offset(line, line_offset);
        for (; position < 16 && done < size; ++position, ++done) {
            unsigned char b = bytes[done];
            // Each byte takes three columns, with one more blank before the ninth: position 7 is
            // at 28, position 8 at 32.
            int column = 7 + 3 * position + (position >= 8 ? 1 : 0);
            line[column] = digits[b >> 4];
            line[column + 1] = digits[b & 0xf];
            line[chars_start + position] = (b >= 32 && b <= 126) ? static_cast<char>(b) : ' ';
        }
        kvilog(verbosity, priority, "%s: %s", prefix ? prefix : "", line);
        // Only the first line can start partway in.
        position = 0;
        line_offset += 16;
    }
    return 1;
}
