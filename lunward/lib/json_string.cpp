/*
 * Escapes text byte by byte for use inside a JSON string; the caller adds the surrounding quotes,
 * and null gives an empty result.
 */
#include "lunward/lib/json_string.h"

#include <cstdio>

std::string lunward_json_escape(const char *text)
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
                char buf[8];
                snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}
