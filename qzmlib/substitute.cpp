/*
 * Replaces a stored text wherever it occurs in a string, working left to right and building the
 * result in the object's own buffer. set_substitution caches both lengths, and skip_prefix and
 * strsub rely on them, so the texts must not change length afterwards.
 */
#include "qzmlib/substitute.h"

#include "qzmlib/bstring.h"

#include <cstring>

const char Substitute_string_prefix::empty_string[1] = "";

Substitute_string_prefix::Substitute_string_prefix()
    : fromstring(empty_string), tostring(empty_string), tostring_length(0), fromstring_length(0)
{
    buff[0] = '\0';
}

void Substitute_string_prefix::set_substitution(const char *from, const char *to)
{
    fromstring = from ? from : empty_string;
    tostring = to ? to : empty_string;
    fromstring_length = static_cast<unsigned>(strlen(fromstring));
    tostring_length = static_cast<unsigned>(strlen(tostring));
}

const char *Substitute_string_prefix::skip_prefix(const char *string) const
{
    if (strncmp(string, fromstring, fromstring_length) != 0)
        return nullptr;
    return string + fromstring_length;
}

const char *Substitute_string_prefix::strsub(const char *string)
{
    // An empty from-text would match at s every time without moving it on.
    if (!is_active())
        return string;
    char *p = buff;
    const char *s = string;
    bool found = false;
    for (const char *q; (q = strstr(s, fromstring)) != nullptr; s = q + fromstring_length) {
        size_t before = static_cast<size_t>(q - s);
        // The >= keeps a byte for the NUL; past this check only the tail can be cut.
        if (static_cast<size_t>(p - buff) + before + tostring_length >= sizeof buff)
            return string;
        memcpy(p, s, before);
        p += before;
        memcpy(p, tostring, tostring_length);
        p += tostring_length;
        found = true;
    }
    if (!found)
        return string;
    bstrcpy(p, buff + sizeof buff, s);
    return buff;
}
