/*
 * Writes strings up to the null pointer, stopping at the first failed write.
 */
#include "qzmlib/print_lines.h"

int print_lines(FILE *stream, const char *const lines[])
{
    for (; *lines != nullptr; ++lines)
        if (fputs(*lines, stream) == EOF || fputc('\n', stream) == EOF)
            return -1;
    return 0;
}
