#ifndef QZMLIB_PRINT_LINES_H
#define QZMLIB_PRINT_LINES_H

#include <cstdio>

// Each line of the null-ended array and a newline. 0, or -1 when a write fails.
int print_lines(FILE *stream, const char *const lines[]);

#endif
