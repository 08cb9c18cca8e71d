// Small text parsers: blank-separated tokens with quoting, the quoted form of
// the daemon's info records, and number readers.
#ifndef QZMLIB_TEXTPARSE_H
#define QZMLIB_TEXTPARSE_H

// Copies the next token of *token into [buff, end) and leaves *token on the
// character that ended it (white space or the NUL). Double quotes group
// blanks and are dropped; a backslash takes the next character literally.
// Result: the position of the token's NUL; end when the token was cut to
// end - buff - 1 characters; buff (an empty token) when the text is used up.
// buff may overlap the text being read.
char *get_token(char *buff, char *end, const char **token);
inline char *get_token(char *buff, char *end, char **token)
{
    return get_token(buff, end, const_cast<const char **>(token));
}

// `src` between double quotes, with '"' and '\' escaped by a backslash,
// under the bounded-writer rule with `limit` as the end.
char *quote(char *dst, char *limit, const char *src);

// Reads leading '-' signs (blanks may follow each), an optional 0x/0X that
// switches to radix 16, then digits of the radix (at most 16 in radix 16,
// 99 otherwise). Result: the position after the last digit, or null (and
// *Lvalue untouched) when no digit was read or String is null. A value that
// does not fit the type is stored as its maximum (minimum when negative) and
// errno is set to ERANGE, so a caller's range check refuses it.
char *string2long(long *Lvalue, const char *String, int Radix);
char *string2longlong(long long *Lvalue, const char *String, int Radix);

// A number given whole, as an option value: string2long in radix 10 must
// read the entire text and the value must lie in [min, max]. False (and
// *value untouched) for an empty or null text, trailing characters, or a
// value outside the range (one too large for a long included), so a value
// that would wrap in its destination is refused, never shortened.
bool whole_number(const char *text, long min, long max, long *value);

// At most `digits` hex digits into *number (0 when none); position after them.
char *hex2long(long *number, const char *buff, int digits);
// Pairs of hex digits into bytes while two of charcount characters remain;
// stops at a pair that is not hex. Result: bytes stored.
int hex2bytes(const char *hex, unsigned char *binary_bytes, int charcount);

#endif
