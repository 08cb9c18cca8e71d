// One-line entries of the API log, shared by the library's units and qzmcli.
#pragma once

#include <sstream>
#include <string>

#include "qzmapi/debug.h"

namespace qzm5 {

// Writes `text` and a newline to the API log when its level is at least
// `level`; nothing is built otherwise.
inline void trace_line(int level, const std::string &text)
{
    if (Debug::getDebugLevel() < level)
        return;
    std::ostringstream s;
    s << text << std::endl;
    qzmDebug.write(s);
}

// Records `text` as an error of the operation `where` (the logger keeps the
// last error and, in command-line mode, shows it).
inline void error_line(const char *where, const std::string &text)
{
    std::ostringstream s;
    s << text << std::endl;
    qzmDebug.error(where, s);
}

}  // namespace qzm5
