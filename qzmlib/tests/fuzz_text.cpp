// Text parsers that read outside input (request arguments, configuration
// values, password entries): no out-of-bounds access, and the bounded
// writers keep their contract on any input.
#include "qzmlib/bstring.h"
#include "qzmlib/digest_text.h"
#include "qzmlib/strtokq.h"
#include "qzmlib/textparse.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);  // NUL-terminated copy

    // Tokens into a small buffer: results stay inside it and always end in NUL.
    char token[16];
    const char *p = text.c_str();
    for (int i = 0; i < 1000; ++i) {
        char *r = get_token(token, token + sizeof token, &p);
        if (r < token || r > token + sizeof token)
            abort();
        if (r < token + sizeof token && *r != '\0')
            abort();
        if (token[sizeof token - 1] != '\0' && r == token + sizeof token)
            abort();
        if (r == token)
            break;
    }
    // In place, as callers tokenise their own buffers.
    std::string copy = text;
    char *q = copy.data();
    get_token(copy.data(), copy.data() + copy.size() + 1, &q);

    char quoted[24];
    char *r = quote(quoted, quoted + sizeof quoted, text.c_str());
    if (r == quoted + sizeof quoted ? quoted[sizeof quoted - 1] != '\0' : *r != '\0')
        abort();

    long v;
    if (char *end = string2long(&v, text.c_str(), 10))
        if (end < text.c_str() || end > text.c_str() + text.size())
            abort();
    long h;
    hex2long(&h, text.c_str(), 16);

    // Quoted tokens stay inside the text, in order, and hold no unquoted
    // delimiter.
    std::string words = text;
    char *save = nullptr;
    const char *last = words.data();
    for (char *t = strtokq_r(words.data(), "= ", &save); t != nullptr; t = strtokq_r(nullptr, "= ", &save)) {
        if (t < last || t >= words.data() + words.size())
            abort();
        bool inside = false;
        for (const char *c = t; *c != '\0'; ++c) {
            if (*c == '"')
                inside = !inside;
            else if (!inside && (*c == '=' || *c == ' '))
                abort();
        }
        last = t;
    }

    unsigned char bytes[40];
    int n = antob(bytes, sizeof bytes, text.c_str());
    if (n != -1 && (n > static_cast<int>(sizeof bytes) || n % 3 != 0))
        abort();
    return 0;
}
