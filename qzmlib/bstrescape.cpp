// %XX escaping under the bounded-writer rule of bstring.h.
#include "qzmlib/bstrescape.h"

#include <cctype>
#include <cstring>

namespace {

bool must_escape(unsigned char c)
{
    // '%' is escaped too, so that bstr_unescape gives back the source text. The range tests
    // already catch tabs and newlines; the blank, 32, lies inside the range and needs isspace.
    return c == '%' || isspace(c) || c < 32 || c > 126;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

int escapes_needed(const char *s)
{
    int count = 0;
    for (; s != nullptr && *s != '\0'; ++s)
        if (must_escape(static_cast<unsigned char>(*s)))
            ++count;
    return count;
}

char *bstr_escape(char *dst, char *end, const char *src)
{
    static const char digits[] = "0123456789abcdef";
    if (dst >= end)
        return dst;
    for (const char *s = src ? src : ""; *s != '\0'; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        if (must_escape(c)) {
            // An escape takes three bytes and the NUL a fourth. With fewer left, zeroing the rest
            // ends the text before the escape instead of inside it.
            if (end - dst < 4) {
                memset(dst, 0, static_cast<size_t>(end - dst));
                return end;
            }
            *dst++ = '%';
            *dst++ = digits[c >> 4];
            *dst++ = digits[c & 0xf];
        } else {
            *dst++ = static_cast<char>(c);
            // The character just stored took the last byte, so the NUL replaces it and the text
            // counts as cut.
            if (dst == end) {
                end[-1] = '\0';
                return end;
            }
        }
    }
    *dst = '\0';
    return dst;
}

char *bstr_unescape(char *dst, char *end, const char *src)
{
    if (dst >= end)
        return dst;
    const char *s = src ? src : "";
    while (*s != '\0') {
        char c = *s;
        int high, low;
        // The tests run left to right, so s[2] is read only after s[1] proved to be a hex digit
        // and a '%' just before the NUL never leads past it. "%41" gives 4 * 16 + 1 = 65, 'A'.
        if (c == '%' && (high = hex_value(s[1])) >= 0 && (low = hex_value(s[2])) >= 0) {
            c = static_cast<char>(high * 16 + low);
            s += 3;
        } else {
            ++s;
        }
        *dst++ = c;
        if (dst == end) {
            end[-1] = '\0';
            return end;
        }
    }
    *dst = '\0';
    return dst;
}
