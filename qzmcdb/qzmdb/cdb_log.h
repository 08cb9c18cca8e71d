// Internal shorthands for the library's units: one call per log line
// instead of building a string stream at every site.
#ifndef QZMCDB_CDB_LOG_H
#define QZMCDB_CDB_LOG_H

#include <sstream>
#include <string>

#include "qzmdb/CDB_Debug.h"

namespace qzmcdb {

inline void log_trace(const std::string &text, bool high = false)
{
    std::ostringstream s;
    s << text << "\n";
    cdblog.write(s, high);
}

inline void log_error(const std::string &trace, const std::string &text)
{
    std::ostringstream s;
    s << text << "\n";
    cdblog.error(trace, s);
}

inline void log_verbose(cdb_verbose_levels level, const std::string &text)
{
    std::ostringstream s;
    s << text << "\n";
    cdblog.verbose(level, s);
}

}  // namespace qzmcdb

#endif
