// Prefix and suffix tests used on device paths and payload words.
#include "qzmlib/strutils.h"

#include "qzmlib/bstring.h"

#include <cstring>

int endswith(const char *text, const char *suffix)
{
    size_t n = strlen(text), m = strlen(suffix);
    return m <= n && memcmp(text + n - m, suffix, m) == 0;
}

int startswith(const char *text, const char *prefix)
{
    return strstartswith(text, prefix);
}

const char *strskipstart(const char *text, const char *prefix)
{
    if (text == nullptr || prefix == nullptr)
        return text;
    return startswith(text, prefix) ? text + strlen(prefix) : nullptr;
}
