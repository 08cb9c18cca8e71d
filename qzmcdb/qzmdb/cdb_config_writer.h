// Internal: the output side of the configuration file writer. Every line
// goes through here, so the two guarantees of the file hold in one place: a
// store read that failed ends the generation with its code, and no value
// that would break its line reaches the file.
#ifndef QZMCDB_CDB_CONFIG_WRITER_H
#define QZMCDB_CDB_CONFIG_WRITER_H

#include <ostream>
#include <string>

#include "qzmdb/CDB_Debug.h"
#include "cdb_log.h"

namespace qzmcdb {

class ConfigWriter {
public:
    explicit ConfigWriter(std::ostream &o) : out(o) {}

    void line(const std::string &text) { out << text << "\n"; }

    // Runs one store read. The store answers a failed read with an empty
    // value, like an unset one; only the last result code tells them apart.
    template <typename F>
    auto read(F f)
    {
        cdblog.set_err(CDB_OK);
        auto value = f();
        int e = cdblog.get_err();
        if (result == 0 && (e == CDB_SQL_LOCKED || e == CDB_SQL_INVALIDDB || e == CDB_SQL_OPEN || e == CDB_SQL_EXEC ||
                            e == CDB_SQL_COLUMN)) {
            result = e;
            stopped = true;
        }
        return value;
    }

    // False (and the generation's result 35, naming `key`) when `value`
    // holds a line feed, carriage return or NUL, or a double quote where
    // the line puts the value between double quotes.
    bool writable(const std::string &key, const std::string &value, bool quoted)
    {
        for (char c : value)
            if (c == '\n' || c == '\r' || c == '\0' || (quoted && c == '"')) {
                if (result == 0) {
                    result = CDB_INVALIDCHAR;
                    badKey = key;
                }
                log_error("QZMDB_Config::config_preview()",
                          "The value of " + key + " cannot be written to the configuration file");
                return false;
            }
        return true;
    }

    // A service that could not be written: the others still are.
    void service_failed(int code)
    {
        if (result == 0)
            result = code;
    }

    std::ostream &out;
    int result = 0;        // the generation's result so far
    bool stopped = false;  // a read failed: write nothing more
    std::string badKey;    // the key of the first unwritable value
};

}  // namespace qzmcdb

#endif
