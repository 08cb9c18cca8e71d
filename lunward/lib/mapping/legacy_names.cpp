// Quoting of the older mapping files' names, both ways.
#include "lunward/lib/mapping/legacy_names.h"

#include <cstdlib>
#include <cstring>

#include "lunward/lib/flog.h"

namespace {

// out is inside the buffer here: the loops keep the last byte free.
char *terminate(char *out)
{
    *out = '\0';
    return out;
}

// Shared body of both conversions. The callers size the buffer for the worst case, so the text is
// never cut, and pass their own name so that the log lines show the public function.
char *convert_with(const char *text, size_t size, char *(*quote)(char *, char *, const char *), const char *name)
{
    if (text == nullptr) {
        flog(FLOG_WRITE | FLOG_DEBUG, "WARNING: %s() called with a NULL text\n", name);
        return nullptr;
    }
    char *buffer = static_cast<char *>(malloc(size));
    if (buffer == nullptr) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%s*** ALLOCATION ERROR: out of memory at %s in %s() line %d%s\n", LUNWARD_RED,
             "legacy_names", name, __LINE__, LUNWARD_RESET);
        return nullptr;
    }
    quote(buffer, buffer + size, text);
    return buffer;
}

}  // namespace

char *lunward_quote(char *out, char *end, const char *text)
{
    if (out >= end)
        return end;
    char *last = end - 1;   // kept for the NUL
    for (const char *p = text; *p != '\0'; p++) {
        const char *piece = *p == '@' ? "@@" : *p == '/' ? "@-" : nullptr;
        size_t length = piece != nullptr ? 2 : 1;
        // A pair is written whole or not at all: in a 4-byte buffer "ab/" becomes "ab", since the
        // one byte left before the NUL cannot take "@-".
        if (static_cast<size_t>(last - out) < length)
            break;
        if (piece != nullptr) {
            *out++ = piece[0];
            *out++ = piece[1];
        } else {
            *out++ = *p;
        }
    }
    return terminate(out);
}

char *lunward_unquote(char *out, char *end, const char *text)
{
    if (out >= end)
        return end;
    char *last = end - 1;
    for (const char *p = text; *p != '\0' && out < last; p++) {
        if (*p != '@') {
            *out++ = *p;
            continue;
        }
        p++;
        // p already stands on the NUL here; without the break the loop's own step would carry it
        // past the end of the text.
        if (*p == '\0')
            break;
        if (*p == '@')
            *out++ = '@';
        else if (*p == '-')
            *out++ = '/';
    }
    return terminate(out);
}

char *lunward_convert(const char *text)
{
    // Twice the length covers a text of nothing but quoted characters: "a/b@" gets 9 bytes and
    // uses 7 as "a@-b@@". The test keeps a null text away from strlen.
    return convert_with(text, text != nullptr ? 2 * strlen(text) + 1 : 0, lunward_quote, "lunward_convert");
}

char *lunward_unconvert(const char *text)
{
    // Unquoting never lengthens a text, so its own length is enough.
    return convert_with(text, text != nullptr ? strlen(text) + 1 : 0, lunward_unquote, "lunward_unconvert");
}
