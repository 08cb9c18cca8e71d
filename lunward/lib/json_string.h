// The JSON string writer of the target sync printers: the utility library's
// one escaper under the name these printers use.
#ifndef LUNWARD_LIB_JSON_STRING_H
#define LUNWARD_LIB_JSON_STRING_H

#include <string>

#include "qzmlib/json_escape.h"

inline std::string lunward_json_escape(const char *text)
{
    return qzm_json_escape(text);
}

#endif
