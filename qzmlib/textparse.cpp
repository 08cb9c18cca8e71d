// Token reader, info-record quoting and number readers. They share the rule
// that nothing is stored before it has been read, so callers may tokenise in
// place.
#include "qzmlib/textparse.h"

#include "qzmlib/bstring.h"

#include <cctype>
#include <cerrno>
#include <limits>

// The character that ends a token goes through store() as well, and the last stored byte is then
// turned into the NUL. Room therefore has to cover the token plus one: with four bytes, "abc"
// followed by a blank fits, while "abcdef" is cut.
char *get_token(char *buff, char *end, const char **token)
{
    const char *s = skip_blanks(*token);
    size_t room = buff < end ? static_cast<size_t>(end - buff) : 0;
    size_t used = 0;
    bool lost = false;
    bool quoted = false;
    // A character without room only raises lost. The loop runs on, so *token still ends up behind
    // the whole token and the next call does not start in the middle of it.
    auto store = [&](char c) {
        if (used < room)
            buff[used++] = c;
        else
            lost = true;
    };
    for (;;) {
        char c = *s;
        if (c == '\\') {
            // The escaped character is stored unseen, so a blank does not end the token and a
            // quote does not toggle quoting. Testing for the NUL first keeps s += 2 from jumping
            // past the end of the text.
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
        // The NUL ends the token even inside an open quote; white space does so only outside
        // quotes. The cast matters because isspace() is undefined for negative char values.
        if (c == '\0' || (!quoted && isspace(static_cast<unsigned char>(c))))
            break;
        ++s;
    }
    *token = s;
    // For "abcdef" in four bytes the buffer holds "abcd" here; the last byte gives way to the NUL,
    // leaving "abc". With no room at all, end[-1] would lie outside the buffer.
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
    // Characters past limit are dropped without notice; p == limit afterwards is what tells that
    // the text did not fit.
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
    // The NUL needs a byte of its own. Quoting "abc" into five bytes fills them exactly with the
    // opening quote, the letters and the closing quote, so the closing quote is overwritten and
    // limit is returned as the sign of a cut.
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
    // Larger than the 35 of 'z', so a single comparison with a radix up to 36 rejects this
    // character, the NUL included.
    return 99;
}

// Shared by both widths. A value past 64 bits is not wrapped: *overflow is
// raised and the digits are still consumed, so the caller can refuse it.
static const char *read_number(unsigned long long *value, bool *negative, bool *overflow, const char *p,
                               int radix)
{
    *negative = false;
    *overflow = false;
    // Each sign flips the result, so "--5" reads as 5. Blanks are skipped only behind a sign,
    // which is why " 5" finds no digit.
    while (*p == '-') {
        *negative = !*negative;
        ++p;
        while (*p == ' ')
            ++p;
    }
    // The prefix overrides the caller's radix. It does not count as a digit, so "0x" alone is
    // refused.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        radix = 16;
        p += 2;
    }
    // Sixteen hex digits fill 64 bits exactly, so radix 16 cannot overflow; a seventeenth digit is
    // left unread at the returned position.
    int max_digits = radix == 16 ? 16 : 99;
    unsigned long long v = 0;
    int n = 0;
    for (; n < max_digits; ++n, ++p) {
        int d = digit_value(*p);
        if (d >= radix)
            break;
        // After an overflow v holds a wrapped remainder of no use, so signed_value() must look at
        // the flag as well as the magnitude.
        if (__builtin_mul_overflow(v, static_cast<unsigned>(radix), &v) ||
            __builtin_add_overflow(v, static_cast<unsigned>(d), &v))
            *overflow = true;
    }
    // *value is not set on this path, so callers have to test for null before they use it.
    if (n == 0)
        return nullptr;
    *value = v;
    return p;
}

// The signed value of what read_number found, saturated at the type's
// limits (errno ERANGE) when it does not fit: a range check after the read
// then refuses it instead of seeing a wrapped, harmless-looking number.
template <class T> static T signed_value(unsigned long long magnitude, bool negative, bool overflow)
{
    using limits = std::numeric_limits<T>;
    const unsigned long long max = static_cast<unsigned long long>(limits::max());
    if (!negative && (overflow || magnitude > max)) {
        errno = ERANGE;
        return limits::max();
    }
    // The negative side reaches one further: for 64 bits, 9223372036854775808 fits with a minus
    // sign and is out of range without one.
    if (negative && (overflow || magnitude > max + 1)) {
        errno = ERANGE;
        return limits::min();
    }
    // max + 1 has no positive counterpart in T, so the minimum is returned directly instead of
    // being negated.
    if (negative)
        return magnitude == max + 1 ? limits::min() : -static_cast<T>(magnitude);
    return static_cast<T>(magnitude);
}

char *string2long(long *Lvalue, const char *String, int Radix)
{
    if (String == nullptr)
        return nullptr;
    unsigned long long v;
    bool negative, overflow;
    const char *p = read_number(&v, &negative, &overflow, String, Radix);
    if (p == nullptr)
        return nullptr;
    *Lvalue = signed_value<long>(v, negative, overflow);
    return const_cast<char *>(p);
}

char *string2longlong(long long *Lvalue, const char *String, int Radix)
{
    if (String == nullptr)
        return nullptr;
    unsigned long long v;
    bool negative, overflow;
    const char *p = read_number(&v, &negative, &overflow, String, Radix);
    if (p == nullptr)
        return nullptr;
    *Lvalue = signed_value<long long>(v, negative, overflow);
    return const_cast<char *>(p);
}

bool whole_number(const char *text, long min, long max, long *value)
{
    long number = 0;
    // string2long() sets errno on saturation but does not clear it, so an old ERANGE would refuse
    // a good number.
    errno = 0;
    const char *after = string2long(&number, text, 10);
    // The range alone is not enough when max is LONG_MAX: "99999999999999999999" saturates to just
    // that value, and only ERANGE gives it away. The null test comes first because it also covers
    // a null text.
    if (after == nullptr || *after != '\0' || errno == ERANGE || number < min || number > max)
        return false;
    *value = number;
    return true;
}

static int hex_value(char c)
{
    int d = digit_value(c);
    return d < 16 ? d : -1;
}

char *hex2long(long *number, const char *buff, int digits)
{
    unsigned long v = 0;
    // Stops at the digit limit or the first other character: "1aFzz" gives 0x1af with a limit of 8
    // and 0x1a with a limit of 2.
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
        // The second character is not read when the first is no hex digit, so a NUL in first place
        // ends the loop without a look beyond it.
        int lo = hi < 0 ? -1 : hex_value(hex[1]);
        if (lo < 0)
            break;
        binary_bytes[n++] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return n;
}
