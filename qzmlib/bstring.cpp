// Bounded string builders: every writer keeps to [dst, end) and reports a cut
// by returning end, so chains of writers need only one check at the end.
#include "qzmlib/bstring.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>

// The extern declaration in bstring.h gives this const array external linkage. ultor and bytes2hex
// index it by digit value.
const char hex_digits[17] = "0123456789abcdef";

// Places the NUL after text that ends at p: at p when there is room, else in
// the last byte of the buffer (the text was cut).
static char *terminate(char *p, char *end)
{
    // The buffer must hold at least one byte, because the cut case writes end[-1]. Callers return
    // early on dst >= end for this reason.
    if (p < end) {
        *p = '\0';
        return p;
    }
    end[-1] = '\0';
    return end;
}

char *bstrcpy(char *dst, char *end, const char *src)
{
    if (dst >= end)
        return dst;
    if (src == nullptr) {
        *dst = '\0';
        return dst;
    }
    // The NUL is copied by the same assignment that tests for it, so dst is left on it for the
    // next writer.
    while (dst < end) {
        if ((*dst = *src++) == '\0')
            return dst;
        ++dst;
    }
    // Reached only with the buffer full and no NUL copied: "abcd" into 4 bytes leaves "abc" and
    // returns end.
    return terminate(dst, end);
}

char *bstrcpy_to_char(char *dst, char *end, const char *src, char stop)
{
    if (dst >= end)
        return dst;
    // The stop character itself is not copied, and a null src leaves an empty string.
    if (src != nullptr)
        while (dst < end && *src != '\0' && *src != stop)
            *dst++ = *src++;
    return terminate(dst, end);
}

char *bstrcpy2(char *dst, char *end, const char *s1, const char *s2)
{
    char *p = bstrcpy(dst, end, s1);
    if (p < end)
        p = bstrcpy(p, end, s2);
    return p;
}

char *bstrcpyn(char *dst, char *end, int n, ...)
{
    if (dst >= end)
        return dst;
    *dst = '\0';
    char *p = dst;
    va_list ap;
    va_start(ap, n);
    // Once a string is cut, the remaining arguments are not fetched; va_end is still reached.
    for (int i = 0; i < n && p < end; ++i)
        p = bstrcpy(p, end, va_arg(ap, const char *));
    va_end(ap);
    return p;
}

char *bstrcpy_without_char(char *dst, char *end, const char *src, char omit)
{
    // A NUL cannot occur inside the text, so there is nothing to omit. This path also accepts a
    // null src, while the loop below needs a real string.
    if (omit == '\0')
        return bstrcpy(dst, end, src);
    if (dst >= end)
        return dst;
    for (; *src != '\0' && dst < end; ++src)
        if (*src != omit)
            *dst++ = *src;
    return terminate(dst, end);
}

char *bstrcat(char *dst, char *end, const char *src)
{
    // If [dst, end) holds no NUL, bstrend gives end, and bstrcpy then writes nothing and reports
    // the cut.
    return bstrcpy(bstrend(dst, end), end, src);
}

char *bstrjoin(char *dst, char *end, const char *separator, int argc, ...)
{
    if (dst >= end)
        return dst;
    *dst = '\0';
    char *p = dst;
    bool first = true;
    va_list ap;
    va_start(ap, argc);
    // With a negative argc only a null argument or a full buffer ends the loop, so the caller must
    // close the list with a null char pointer.
    for (int i = 0; argc < 0 || i < argc; ++i) {
        const char *s = va_arg(ap, const char *);
        if (s == nullptr) {
            if (argc < 0)
                break;
            // A null in a counted list is passed over before the separator is written: "a", null,
            // "b" with "," gives "a,b".
            continue;
        }
        if (!first)
            p = bstrcpy(p, end, separator);
        first = false;
        if (p < end)
            p = bstrcpy(p, end, s);
        if (p >= end)
            break;
    }
    va_end(ap);
    return p;
}

// The recursion writes the higher digits first and returns where the next one goes, so a short
// buffer loses the low digits: 1234 into 2 bytes gives "12". For 255 in radix 16, 255 / 16 = 15
// writes 'f' and 255 % 16 = 15 another. The radix must be 2 to 16; with 1 the quotient would never
// shrink.
char *ultor(char *dst, char *end, unsigned long n, int radix)
{
    auto r = static_cast<unsigned long>(radix);
    if (n >= r)
        dst = ultor(dst, end, n / r, radix);
    if (dst < end)
        *dst++ = hex_digits[n % r];
    return dst;
}

char *bultor(char *dst, char *end, unsigned long n, int radix)
{
    if (dst >= end)
        return dst;
    // ultor relies on this range, both for its recursion to end and for its index into hex_digits.
    if (radix < 2 || radix > 16) {  // no digit set for it: write nothing
        *dst = '\0';
        return dst;
    }
    // ultor leaves no NUL. When the digits reach end, terminate replaces the last one and returns
    // end.
    return terminate(ultor(dst, end, n, radix), end);
}

char *bltor(char *dst, char *end, long n, int radix)
{
    if (dst >= end)
        return dst;
    if (n >= 0)
        return bultor(dst, end, static_cast<unsigned long>(n), radix);
    if (radix < 2 || radix > 16) {
        *dst = '\0';
        return dst;
    }
    char *p = dst;
    *p++ = '-';
    // Negate in unsigned arithmetic so the most negative value keeps its magnitude.
    unsigned long magnitude = 0UL - static_cast<unsigned long>(n);
    // In a one-byte buffer p is already end, so ultor writes nothing and the NUL replaces the '-'.
    return terminate(ultor(p, end, magnitude, radix), end);
}

char *bultoa(char *dst, char *end, unsigned long n) { return bultor(dst, end, n, 10); }
char *bltoa(char *dst, char *end, long n) { return bltor(dst, end, n, 10); }
char *bultoh(char *dst, char *end, unsigned long n) { return bultor(dst, end, n, 16); }

char *bsultoa(char *dst, char *end, unsigned long n)
{
    if (dst >= end)
        return dst;
    *dst = ' ';
    return terminate(ultor(dst + 1, end, n, 10), end);
}

char *bltodotquad(char *dst, char *end, long n)
{
    if (dst >= end)
        return dst;
    // Where long has 64 bits, a negative n would carry sign bits above the address; the mask drops
    // them.
    auto v = static_cast<unsigned long>(n) & 0xffffffffUL;
    char *p = dst;
    for (int shift = 24; shift >= 0; shift -= 8) {
        p = ultor(p, end, (v >> shift) & 0xff, 10);
        if (shift != 0 && p < end)
            *p++ = '.';
    }
    return terminate(p, end);
}

char *bytes2hex(char *dst, char *end, const void *binary_bytes, size_t bytecount)
{
    // Checking the whole size first lets the loop write without bounds tests: 3 bytes need 7. The
    // order of the two conditions keeps a negative difference from being cast to a huge size.
    if (dst >= end || static_cast<size_t>(end - dst) < 2 * bytecount + 1) {
        if (dst < end)
            *dst = '\0';
        return end;
    }
    const auto *b = static_cast<const unsigned char *>(binary_bytes);
    for (size_t i = 0; i < bytecount; ++i) {
        *dst++ = hex_digits[b[i] >> 4];
        *dst++ = hex_digits[b[i] & 0xf];
    }
    *dst = '\0';
    return dst;
}

char *long2hex(char *buff, long number)
{
    // A 64-bit long has at most 16 hex digits, and the NUL makes 17.
    return bultoh(buff, buff + 17, static_cast<unsigned long>(number));
}

char *long2string(char *buff, long number)
{
    // The largest 64-bit unsigned value has 20 decimal digits, and the NUL makes 21. A negative
    // number comes out as its large unsigned counterpart.
    return bultoa(buff, buff + 21, static_cast<unsigned long>(number));
}

char *bstr_sockaddr(char *dst, char *end, const struct sockaddr *sa)
{
    if (dst >= end)
        return dst;
    *dst = '\0';
    char *p;
    if (sa->sa_family == AF_INET6) {
        // The longest address text has 45 characters; two brackets and the NUL make 48, so none of
        // the copies below can be cut. A smaller buffer takes the common cut path at the end and
        // is left with an empty string.
        if (end - dst < 49) {
            p = end;
        } else {
            char text[INET6_ADDRSTRLEN];
            const auto *s6 = reinterpret_cast<const struct sockaddr_in6 *>(sa);
            if (inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof text) == nullptr)
                text[0] = '\0';
            p = bstrcpy(dst, end, "[");
            p = bstrcpy(p, end, text);
            p = bstrcpy(p, end, "]");
        }
    } else {
        // Every family other than AF_INET6 is read as IPv4 here. ntohl puts the first octet in the
        // top bits, where bltodotquad starts.
        const auto *s4 = reinterpret_cast<const struct sockaddr_in *>(sa);
        p = bltodotquad(dst, end, static_cast<long>(ntohl(s4->sin_addr.s_addr)));
    }
    if (p >= end) {
        end[-1] = '\0';
        errno = ENOSPC;
        return end;
    }
    return p;
}

char *bstr_sockport(char *dst, char *end, const struct sockaddr *sa)
{
    unsigned port;
    if (sa->sa_family == AF_INET6)
        port = ntohs(reinterpret_cast<const struct sockaddr_in6 *>(sa)->sin6_port);
    else if (sa->sa_family == AF_INET)
        port = ntohs(reinterpret_cast<const struct sockaddr_in *>(sa)->sin_port);
    else
        return dst;
    // The port is already in host byte order here. For other families the function has returned
    // without writing even a NUL.
    return bultoa(dst, end, port);
}

char *bstr_sockaddrport(char *dst, char *end, const struct sockaddr *sa)
{
    // No check is needed between the steps: after a cut p equals end, and the later writers leave
    // it there.
    char *p = bstr_sockaddr(dst, end, sa);
    p = bstrcpy(p, end, ":");
    return bstr_sockport(p, end, sa);
}

char *bstr_sockfamily(char *dst, char *end, const struct sockaddr *sa)
{
    return bstrcpy(dst, end, sa->sa_family == AF_INET6 ? "inet6" : "inet");
}

char *bstrend(const char *s, const char *end)
{
    // Without this test a negative distance would become a huge size for memchr.
    if (s >= end)
        return const_cast<char *>(end);
    const void *nul = memchr(s, '\0', static_cast<size_t>(end - s));
    return const_cast<char *>(nul ? static_cast<const char *>(nul) : end);
}

char *bstrchr(const char *string, const char *end, int c)
{
    if (string == nullptr)
        return nullptr;
    for (const char *p = string; p < end; ++p) {
        // Comparing before the NUL test lets a search for '\0' find the terminator.
        if (*p == static_cast<char>(c))
            return const_cast<char *>(p);
        if (*p == '\0')
            break;
    }
    return nullptr;
}

char *strlchr(const char *start, const char *end, int search_char)
{
    if (start >= end)
        return nullptr;
    // memchr does not stop at a NUL, unlike the loop in bstrchr, so the whole range must be
    // readable.
    return static_cast<char *>(
        const_cast<void *>(memchr(start, search_char, static_cast<size_t>(end - start))));
}

char *pstrend(const char *s) { return const_cast<char *>(s + strlen(s)); }

char *pstrcpy(char *dst, const char *src) { return stpcpy(dst, src); }

char *pstrbcpy(char *dst, char *buffend, const char *src)
{
    if (dst >= buffend)
        return nullptr;
    char *p = bstrcpy(dst, buffend, src);
    // Turns the cut result of bstrcpy, buffend, into null.
    return p < buffend ? p : nullptr;
}

char *pstrbcat(char *dst, char *buffend, const char *src)
{
    // A destination without a NUL makes bstrend return buffend, which pstrbcpy answers with null.
    return pstrbcpy(bstrend(dst, buffend), buffend, src);
}

char *pslower(char *dst, const char *src)
{
    // The assignment also copies the NUL, and dst ends on it. Each byte is read before it is
    // written, so dst may equal src. The cast matters because tolower is undefined for negative
    // values other than EOF.
    while ((*dst = static_cast<char>(tolower(static_cast<unsigned char>(*src)))) != '\0')
        ++dst, ++src;
    return dst;
}

char *psupper(char *dst, const char *src)
{
    while ((*dst = static_cast<char>(toupper(static_cast<unsigned char>(*src)))) != '\0')
        ++dst, ++src;
    return dst;
}

size_t strmatchsize(const char *a, const char *b)
{
    size_t n = 0;
    // The end of b needs no test: its NUL differs from the non-NUL a[n] and stops the loop.
    while (a[n] != '\0' && a[n] == b[n])
        ++n;
    return n;
}

size_t ncstrmatchsize(const char *a, const char *b)
{
    size_t n = 0;
    while (a[n] != '\0' &&
           tolower(static_cast<unsigned char>(a[n])) == tolower(static_cast<unsigned char>(b[n])))
        ++n;
    return n;
}

int strstartswith(const char *string, const char *start)
{
    // An empty start matches every string; a string shorter than start fails at its NUL.
    return strncmp(string, start, strlen(start)) == 0;
}

int ncstrstartswith(const char *string, const char *start)
{
    return strncasecmp(string, start, strlen(start)) == 0;
}

char *skip_blanks(const char *string)
{
    if (string == nullptr)
        return nullptr;
    // isspace is false for the NUL, so a string of blanks only yields a pointer to its end.
    while (isspace(static_cast<unsigned char>(*string)))
        ++string;
    return const_cast<char *>(string);
}
