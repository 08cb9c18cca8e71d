#include "qzmlib/json_escape.h"

#include <cstdio>

namespace {

// The length of the well-formed UTF-8 sequence at p (1 to 4), or 0 when the
// byte there starts none: a stray continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF or a sequence cut short.
size_t utf8_sequence(const unsigned char *p)
{
    unsigned char c = p[0];
    size_t length;
    unsigned char low = 0x80, high = 0xbf;   // bounds of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        if (c == 0xe0)
            low = 0xa0;
        else if (c == 0xed)
            high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        if (c == 0xf0)
            low = 0x90;
        else if (c == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    if (p[1] < low || p[1] > high)
        return 0;
    for (size_t i = 2; i < length; i++)
        if (p[i] < 0x80 || p[i] > 0xbf)
            return 0;
    return length;
}

}  // namespace

bool qzm_is_utf8(const char *text)
{
    if (text == nullptr)
        return true;
    for (const char *p = text; *p != '\0'; p++) {
        if (static_cast<unsigned char>(*p) < 0x80)
            continue;
        size_t length = utf8_sequence(reinterpret_cast<const unsigned char *>(p));
        if (length == 0)
            return false;
        p += length - 1;
    }
    return true;
}

std::string qzm_json_escape(const char *text)
{
    std::string out;
    if (text == nullptr)
        return out;
    for (const char *p = text; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char hex[8];
                snprintf(hex, sizeof hex, "\\u%04x", c);
                out += hex;
            } else if (c < 0x80) {
                out += static_cast<char>(c);
            } else if (size_t length = utf8_sequence(reinterpret_cast<const unsigned char *>(p)); length != 0) {
                out.append(p, length);
                p += length - 1;
            } else {
                // Not UTF-8: the byte as the code point of its value, so
                // that the document stays one every parser reads.
                char hex[8];
                snprintf(hex, sizeof hex, "\\u%04x", c);
                out += hex;
            }
        }
    }
    return out;
}
