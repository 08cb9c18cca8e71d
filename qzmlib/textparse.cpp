// Token reader, info-record quoting and number readers. They share the rule
// that nothing is stored before it has been read, so callers may tokenise in
// place.
#include "qzmlib/textparse.h"

#include "qzmlib/bstring.h"

#include <cctype>

char *get_token(char *buff, char *end, const char **token)
{
    const char *s = skip_blanks(*token);
    size_t room = buff < end ? static_cast<size_t>(end - buff) : 0;
    size_t used = 0;
    bool lost = false;
    bool quoted = false;
    auto store = [&](char c) {
        if (used < room)
            buff[used++] = c;
        else
            lost = true;
    };
    for (;;) {
        char c = *s;
        if (c == '\\') {
            if (s[1] != '\0') {
                store(s[1]);
                s += 2;
                continue;
            }
            // A backslash that stands last is dropped: the NUL takes its place.
            ++s;
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
            ++s;
            continue;
        }
        store(c);
        if (c == '\0' || (!quoted && isspace(static_cast<unsigned char>(c))))
            break;
        ++s;
    }
    *token = s;
    if (lost) {
        if (room > 0)
            end[-1] = '\0';
        return end;
    }
    if (used == 0)
        return buff;
    buff[used - 1] = '\0';
    return buff + used - 1;
}

char *quote(char *dst, char *limit, const char *src)
{
    if (dst >= limit)
        return dst;
    char *p = dst;
    auto put = [&](char c) {
        if (p < limit)
            *p++ = c;
    };
    put('"');
    for (const char *s = src ? src : ""; *s != '\0' && p < limit; ++s) {
        if (*s == '"' || *s == '\\')
            put('\\');
        put(*s);
    }
    put('"');
    if (p < limit) {
        *p = '\0';
        return p;
    }
    limit[-1] = '\0';
    return limit;
}

static int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return 99;
}

// Shared by both widths: the value wraps modulo 2^64 like the unsigned sum.
static const char *read_number(unsigned long long *value, bool *negative, const char *p, int radix)
{
    *negative = false;
    while (*p == '-') {
        *negative = !*negative;
        ++p;
        while (*p == ' ')
            ++p;
    }
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        radix = 16;
        p += 2;
    }
    int max_digits = radix == 16 ? 16 : 99;
    unsigned long long v = 0;
    int n = 0;
    for (; n < max_digits; ++n, ++p) {
        int d = digit_value(*p);
        if (d >= radix)
            break;
        v = v * static_cast<unsigned>(radix) + static_cast<unsigned>(d);
    }
    if (n == 0)
        return nullptr;
    *value = *negative ? 0ULL - v : v;
    return p;
}

char *string2long(long *Lvalue, const char *String, int Radix)
{
    if (String == nullptr)
        return nullptr;
    unsigned long long v;
    bool negative;
    const char *p = read_number(&v, &negative, String, Radix);
    if (p == nullptr)
        return nullptr;
    *Lvalue = static_cast<long>(v);
    return const_cast<char *>(p);
}

char *string2longlong(long long *Lvalue, const char *String, int Radix)
{
    if (String == nullptr)
        return nullptr;
    unsigned long long v;
    bool negative;
    const char *p = read_number(&v, &negative, String, Radix);
    if (p == nullptr)
        return nullptr;
    *Lvalue = static_cast<long long>(v);
    return const_cast<char *>(p);
}

static int hex_value(char c)
{
    int d = digit_value(c);
    return d < 16 ? d : -1;
}

char *hex2long(long *number, const char *buff, int digits)
{
    unsigned long v = 0;
    for (int i = 0; i < digits; ++i, ++buff) {
        int d = hex_value(*buff);
        if (d < 0)
            break;
        v = (v << 4) | static_cast<unsigned>(d);
    }
    *number = static_cast<long>(v);
    return const_cast<char *>(buff);
}

int hex2bytes(const char *hex, unsigned char *binary_bytes, int charcount)
{
    int n = 0;
    for (; charcount >= 2; charcount -= 2, hex += 2) {
        int hi = hex_value(hex[0]);
        int lo = hi < 0 ? -1 : hex_value(hex[1]);
        if (lo < 0)
            break;
        binary_bytes[n++] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return n;
}
