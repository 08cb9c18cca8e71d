// name=value line parser. The line is copied into a fixed work buffer so the
// caller's text is never changed; the buffer size is the longest line the
// settings files of the callers may hold.
#include "qzmlib/miniparse.h"

#include "qzmlib/bstring.h"
#include "qzmlib/textparse.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace {
// Turns one settings line into an assignment through the caller's table. The first '=' is
// overwritten with a blank so that one tokeniser can cut out both name and value; a linear search
// then finds the record whose name matches exactly, and its type picks the conversion. The
// caller's variable is written only after the value has passed its checks, so an error result
// leaves it as it was.
constexpr size_t work_size = 512;
}

int miniparse_line(const struct values *table, const char *line)
{
    const char *text = skip_blanks(line);
    if (text == nullptr)
        return v_missing_delimiter;
    if (*text == '#')
        return v_comment;
    // The copy below needs room for the terminator, so 511 characters pass and 512 are refused;
    // leading blanks do not count.
    if (strlen(text) >= work_size)
        return v_line_too_long;
    char work[work_size];
    strcpy(work, text);
    char *equals = strchr(work, '=');
    if (equals == nullptr)
        return v_missing_delimiter;
    *equals = ' ';

    char name[work_size];
    char value[work_size];
    const char *cursor = work;
    get_token(name, name + sizeof name, &cursor);
    get_token(value, value + sizeof value, &cursor);

    int index = 0;
    // Skipped nameless records are counted too, so the index is the record's true position. Only
    // the v_end record stops the loop, so the table must have one.
    for (const struct values *v = table; v->type != v_end; ++v, ++index) {
        if (v->name == nullptr || strcmp(v->name, name) != 0)
            continue;
        switch (v->type) {
        case v_int:
        case v_long: {
            long number = 0;
            // A stale ERANGE would make a good number look out of range.
            errno = 0;
            if (string2long(&number, value, 10) == nullptr || errno == ERANGE)
                return v_bad_number;
            // Where long has 64 bits, 3000000000 is accepted for a v_long but refused for a v_int.
            if (v->type == v_int && (number < INT_MIN || number > INT_MAX))
                return v_bad_number;
            if (v->type == v_int)
                *static_cast<int *>(v->value) = static_cast<int>(number);
            else
                *static_cast<long *>(v->value) = number;
            return index;
        }
        case v_string: {
            char *copy = strdup(value);
            if (copy == nullptr)
                return v_internal_error;
            *static_cast<char **>(v->value) = copy;
            return index;
        }
        default:
            return v_internal_error;
        }
    }
    return v_end;
}

const char *miniparse_error(int code)
{
    switch (code) {
    case v_end:
        return "unknown parameter";
    case v_internal_error:
        return "internal error";
    case v_comment:
        return "comment";
    case v_missing_delimiter:
        return "missing delimiter";
    case v_line_too_long:
        return "line too long";
    case v_bad_number:
        return "bad number";
    default:
        return "[unknown error code]";
    }
}
