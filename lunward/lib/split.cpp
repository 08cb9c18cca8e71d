/*
 * Cuts a text into separately allocated words held in a null-ended array, frees such an array, and
 * joins an array's entries into one new text.
 */
#include "lunward/lib/split.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "lunward/lib/flog.h"

char **lunward_split_and_lstrip(const char *text, char separator, char strip)
{
    if (text == nullptr)
        return nullptr;
    size_t separators = 0;
    if (separator != '\0')
        for (const char *p = text; *p != '\0'; p++)
            separators += *p == separator;
    // n separators give n + 1 words, and one slot more keeps the null end: "a,b" has one separator
    // and needs three slots. The nulls from calloc also end a half-filled array, so it can be
    // freed at any point.
    auto **words = static_cast<char **>(calloc(separators + 2, sizeof(char *)));
    if (words == nullptr)
        return nullptr;
    size_t n = 0;
    const char *p = text;
    for (;;) {
        // Strip characters go at the front of a word only: "a , b" split at the comma gives "a "
        // and "b".
        while (strip != '\0' && *p == strip)
            p++;
        const char *end = separator != '\0' ? strchr(p, separator) : nullptr;
        if (end == nullptr)
            break;
        if ((words[n++] = strndup(p, static_cast<size_t>(end - p))) == nullptr)
            return lunward_free_split(words);
        p = end + 1;
    }
    if ((words[n] = strdup(p)) == nullptr)
        return lunward_free_split(words);
    return words;
}

char **lunward_free_split(char **words)
{
    if (words != nullptr) {
        for (char **w = words; *w != nullptr; w++)
            free(*w);
        free(words);
    }
    return nullptr;
}

char *lunward_array_to_list(char **array, int count, const char *separator)
{
    std::string joined;
    bool first = true;
    // With a count, nulls inside it are skipped and do not end the list.
    for (int i = 0; count > 0 ? i < count : array[i] != nullptr; i++) {
        if (array[i] == nullptr)
            continue;
        if (!first)
            joined += separator != nullptr ? separator : ", ";
        joined += array[i];
        first = false;
    }
    char *result = strdup(joined.c_str());
    if (result == nullptr)
        flog(FLOG_WRITE | FLOG_DEBUG, "%s*** ALLOCATION ERROR: out of memory at %s in %s() line %d%s\n", LUNWARD_RED,
             "lunward_split", __func__, __LINE__, LUNWARD_RESET);
    return result;
}
