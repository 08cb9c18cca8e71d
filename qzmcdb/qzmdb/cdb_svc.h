// Internal: the pieces every unit of the service store shares.
#ifndef QZMCDB_CDB_SVC_H
#define QZMCDB_CDB_SVC_H

#include <sqlite3.h>

#include <initializer_list>
#include <string>

#include "qzmdb/CDB_Debug.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/CDB_SQLite_Services.h"
#include "qzmdb/QZMDB_InputRules.h"
#include "cdb_log.h"

namespace qzmcdb {
namespace svc {

// "<column> = <value>" with the value bound as text whatever it looks like:
// the service tables keep names and values as TEXT, and a bound integer
// would never equal a stored text under lower().
inline std::string eq(const std::string &column, const std::string &value)
{
    return column + " = " + qzmsql.sql_escape_quotes(value);
}

// The case-blind form, "<column> = <value> COLLATE NOCASE".
inline std::string eq_nocase(const std::string &column, const std::string &value)
{
    return qzmsql.sql_literal(column, value, SQLiteValue::NOCASE);
}

// A value placed inside a VALUES list or SET clause, bound as text.
inline std::string text(const std::string &value)
{
    return qzmsql.sql_escape_quotes(value);
}

// An integer bound as an integer.
inline std::string integer(long long value)
{
    return qzmsql.sql_value(std::to_string(value));
}

inline std::string errstr(int status)
{
    return sqlite3_errstr(status);
}

inline std::string trace_of(const char *method)
{
    return std::string("SQLite_Services::") + method + "()";
}

// A value written into the daemon's configuration file must not end its
// line or its quoted text early there: the writer's own rule.
inline bool has_config_breaker(const std::string &value)
{
    return !config_text_fault(value, true).empty();
}

struct Arg {
    const char *what;       // "service name", "vip", ...
    const std::string &value;
};

// The common refusal of a write: every empty argument is reported and gives
// CDB_EMPTY_STRING; then a configuration-breaking character gives
// CDB_INVALIDCHAR. 0 when every argument passes. The code is also left as
// the last result, since no statement runs to reset it.
inline int refuse_args(const char *method, std::initializer_list<Arg> required,
                       std::initializer_list<Arg> carried = {})
{
    bool empty = false;
    for (const Arg &a : required)
        if (a.value.empty()) {
            log_error(trace_of(method), std::string("Empty ") + a.what + " detected");
            empty = true;
        }
    if (empty)
        return cdblog.set_err(CDB_EMPTY_STRING);
    for (std::initializer_list<Arg> list : {required, carried})
        for (const Arg &a : list)
            if (has_config_breaker(a.value)) {
                log_error(trace_of(method), std::string("Invalid character in ") + a.what +
                                                " - line breaks, NUL and double quotes are not allowed");
                return cdblog.set_err(CDB_INVALIDCHAR);
            }
    return 0;
}

}  // namespace svc
}  // namespace qzmcdb

#endif
