// The JSON string escaper on any text: the result holds no raw control
// character and no bare quote, and read back as a JSON string it gives the
// text again, byte for byte.
#include "qzmlib/json_escape.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == '"')
            abort();
        if (c != '\\') {
            out += char(c);
            continue;
        }
        if (++i >= s.size())
            abort();
        switch (s[i]) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'u':
            if (i + 4 >= s.size() || s.find_first_not_of("0123456789abcdef", i + 1) < i + 5)
                abort();
            out += char(std::stoi(s.substr(i + 1, 4), nullptr, 16));
            i += 4;
            break;
        default:
            abort();
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.substr(0, text.find('\0'));
    if (unescape(qzm_json_escape(text.c_str())) != text)
        abort();
    return 0;
}
