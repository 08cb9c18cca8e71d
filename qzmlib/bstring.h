// Bounded string builders and small string helpers.
//
// Every writer whose name begins with `b` takes the write position `dst` and
// `end`, one past the last byte it may touch, and follows one contract:
//   - dst >= end: nothing is written, the result is dst;
//   - the text and its NUL fit: the result is the position of the NUL, so the
//     next writer can append there;
//   - they do not fit: as much as fits is written, end[-1] holds the NUL and
//     the result is end.
// After a chain of writers, a result equal to `end` means the text was cut.
// Nothing here allocates or keeps state.
#ifndef QZMLIB_BSTRING_H
#define QZMLIB_BSTRING_H

#include <cstddef>

struct sockaddr;

// "0123456789abcdef": all hexadecimal output of the library is lower case.
extern const char hex_digits[17];

// String writers.
char *bstrcpy(char *dst, char *end, const char *src);               // null src: empty string
char *bstrcpy_to_char(char *dst, char *end, const char *src, char stop);
char *bstrcpy2(char *dst, char *end, const char *s1, const char *s2); // s2 only if s1 fitted
char *bstrcpyn(char *dst, char *end, int n, ...);                    // n strings; n <= 0: empty
char *bstrcpy_without_char(char *dst, char *end, const char *src, char omit);
char *bstrcat(char *dst, char *end, const char *src);                // append at bstrend(dst, end)
// Joins the non-null strings with `separator`; argc < 0: the list ends at the
// first null string.
char *bstrjoin(char *dst, char *end, const char *separator, int argc, ...);

// Number writers: most significant digits first, kept on truncation.
// ultor writes the digits only (no NUL) and stops at end.
char *ultor(char *dst, char *end, unsigned long n, int radix);
char *bultor(char *dst, char *end, unsigned long n, int radix);      // radix 2..16
char *bltor(char *dst, char *end, long n, int radix);
char *bultoa(char *dst, char *end, unsigned long n);
char *bltoa(char *dst, char *end, long n);
char *bultoh(char *dst, char *end, unsigned long n);
char *bsultoa(char *dst, char *end, unsigned long n);                // " " then n
char *bltodotquad(char *dst, char *end, long n);                     // low 32 bits, a.b.c.d
// All or nothing: needs 2*bytecount+1 bytes, else writes only a NUL at dst
// (when dst < end) and returns end.
char *bytes2hex(char *dst, char *end, const void *binary_bytes, size_t bytecount);
char *long2hex(char *buff, long number);      // buff holds 17 bytes
char *long2string(char *buff, long number);   // buff holds 21 bytes; number taken as unsigned

// Socket-address writers; the family field of `sa` picks the form.
// bstr_sockaddr: "[v6]" (needs end - dst >= 49) or the IPv4 dotted quad;
// when cut, errno is ENOSPC.
char *bstr_sockaddr(char *dst, char *end, const struct sockaddr *sa);
char *bstr_sockport(char *dst, char *end, const struct sockaddr *sa);   // other families: nothing
char *bstr_sockaddrport(char *dst, char *end, const struct sockaddr *sa);
char *bstr_sockfamily(char *dst, char *end, const struct sockaddr *sa); // "inet6" or "inet"

// Other string helpers.
char *bstrend(const char *s, const char *end);             // the NUL of s, or end
char *bstrchr(const char *string, const char *end, int c); // null when absent or string null
char *strlchr(const char *start, const char *end, int search_char);  // NULs scanned too
char *pstrend(const char *s);
char *pstrcpy(char *dst, const char *src);                 // unbounded; position of the NUL
// Bounded copy: position of the NUL, or null when dst >= buffend or the text was cut.
char *pstrbcpy(char *dst, char *buffend, const char *src);
char *pstrbcat(char *dst, char *buffend, const char *src);
char *pslower(char *dst, const char *src);
char *psupper(char *dst, const char *src);
size_t strmatchsize(const char *a, const char *b);
size_t ncstrmatchsize(const char *a, const char *b);
int strstartswith(const char *string, const char *start);
int ncstrstartswith(const char *string, const char *start);
char *skip_blanks(const char *string);                     // null for null

#endif
