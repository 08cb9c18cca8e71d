// Internal shorthands for the library's units: one call per log line
// instead of building a string stream at every site.
#ifndef QZMCDB_CDB_LOG_H
#define QZMCDB_CDB_LOG_H

#include <sstream>
#include <string>

#include "qzmdb/CDB_Debug.h"

namespace qzmcdb {

// Set once `cdblog` has been destroyed at exit: objects of other units
// destroyed after it (in an order the language leaves open) log nothing.
extern bool cdblog_gone;

inline void log_trace(const std::string &text, bool high = false)
{
    if (cdblog_gone || !cdblog.tracing(high))
        return;
    std::ostringstream s;
    s << text << "\n";
    cdblog.write(s, high);
}

inline void log_error(const std::string &trace, const std::string &text)
{
    if (cdblog_gone)
        return;
    std::ostringstream s;
    s << text << "\n";
    cdblog.error(trace, s);
}

inline void log_verbose(cdb_verbose_levels level, const std::string &text)
{
    if (cdblog_gone)
        return;
    std::ostringstream s;
    s << text << "\n";
    cdblog.verbose(level, s);
}

}  // namespace qzmcdb

#endif
