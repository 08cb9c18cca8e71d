// %XX escaping of text that must travel as one blank-free word.
#ifndef QZMLIB_BSTRESCAPE_H
#define QZMLIB_BSTRESCAPE_H

// How many characters of s bstr_escape writes as %XX.
int escapes_needed(const char *s);
// Copies src into [dst, end), writing '%', white space and every byte outside
// printable ASCII as '%' and two lower-case hex digits. Result: the position
// of the closing NUL, or end when the text was cut (the buffer then holds a
// NUL-terminated prefix that never ends inside an escape).
char *bstr_escape(char *dst, char *end, const char *src);
// The reverse: '%' and two hex digits (either case) become that byte; any
// other '%' stays. Same result rule.
char *bstr_unescape(char *dst, char *end, const char *src);

#endif
