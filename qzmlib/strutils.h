// Prefix and suffix tests on C strings, byte for byte and case-sensitive;
// an empty prefix or suffix matches every text.
#ifndef QZMLIB_STRUTILS_H
#define QZMLIB_STRUTILS_H

// 1 when text ends with suffix, else 0.
int endswith(const char *text, const char *suffix);
// 1 when text begins with prefix, else 0.
int startswith(const char *text, const char *prefix);
// text unchanged when either is null; the position after the prefix when
// text begins with it; else null.
const char *strskipstart(const char *text, const char *prefix);

#endif
