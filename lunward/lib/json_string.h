// The one JSON string writer of the target sync printers: a text as the
// inside of a JSON string.  Plain texts come back unchanged; '"', '\' and
// control characters are escaped, so a name or message never breaks the
// document it is printed into.
#ifndef LUNWARD_LIB_JSON_STRING_H
#define LUNWARD_LIB_JSON_STRING_H

#include <string>

std::string lunward_json_escape(const char *text);

#endif
