// Settings lines and %XX texts from outside: the parser and the escapers
// must stay inside their buffers, and unescaping an escape gives the text back.
#include "qzmlib/bstrescape.h"
#include "qzmlib/miniparse.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    text = text.substr(0, text.find('\0'));

    int number = 0;
    long big = 0;
    char *name = nullptr;
    const struct values table[] = {
        {v_int, &number, "timeout", "", 0},
        {v_long, &big, "size", "", 0},
        {v_string, &name, "name", "", 0},
        {v_end, nullptr, nullptr, nullptr, 0},
    };
    miniparse_line(table, text.c_str());
    free(name);

    size_t room = text.size() * 3 + 1;
    std::string escaped(room, 'x');
    char *end = bstr_escape(escaped.data(), escaped.data() + room, text.c_str());
    if (end == escaped.data() + room)
        abort();  // a buffer of three bytes a character always suffices
    std::string back(text.size() + 1, 'x');
    bstr_unescape(back.data(), back.data() + back.size(), escaped.c_str());
    if (strcmp(back.c_str(), text.c_str()) != 0)
        abort();

    // Small buffers: always terminated inside.
    for (size_t small = 1; small < 8; ++small) {
        char buf[8];
        char *p = bstr_unescape(buf, buf + small, text.c_str());
        if (p < buf || p > buf + small || memchr(buf, '\0', small) == nullptr)
            abort();
        p = bstr_escape(buf, buf + small, text.c_str());
        if (p < buf || p > buf + small || memchr(buf, '\0', small) == nullptr)
            abort();
    }
    return 0;
}
