// Quote-aware tokenizer: the quoting state is counted from the token's start
// so that a delimiter is judged by every quote before it, not only by the
// last one seen.
#include "qzmlib/strtokq.h"

#include <cstring>

char *strtokq_r(char *text, const char *delimiters, char **save)
{
    if (text == nullptr) {
        text = *save;
        if (text == nullptr)
            return nullptr;
    }
    text += strspn(text, delimiters);
    if (*text == '\0') {
        *save = nullptr;
        return nullptr;
    }
    bool inside = false;
    for (char *p = text; *p != '\0'; ++p) {
        if (*p == '"') {
            inside = !inside;
            continue;
        }
        if (!inside && strchr(delimiters, *p) != nullptr) {
            *p = '\0';
            *save = p + 1;
            return text;
        }
    }
    *save = nullptr;
    return text;
}

char *strtokq(char *text, const char *delimiters)
{
    static char *save;
    return strtokq_r(text, delimiters, &save);
}
