// Internal: the output side of the configuration file writer. Every line
// goes through here, so the two guarantees of the file hold in one place: a
// store read that failed ends the generation with its code, and no value
// that would break its line reaches the file.
#ifndef QZMCDB_CDB_CONFIG_WRITER_H
#define QZMCDB_CDB_CONFIG_WRITER_H

#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qzmdb/CDB_Debug.h"
#include "qzmdb/QZMDB_InputRules.h"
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
        if (config_text_fault(value, quoted).empty())
            return true;
        if (result == 0) {
            result = CDB_INVALIDCHAR;
            badKey = key;
        }
        log_error("QZMDB_Config::config_preview()", "The value of " + key + " cannot be written to the configuration file");
        return false;
    }

    // A service that could not be written: the others still are.
    void service_failed(int code)
    {
        if (result == 0)
            result = code;
    }

    // A condition of the whole file that the configuration language cannot
    // express: nothing more is written and the generation fails with `code`
    // and `message`.
    void refuse(int code, const std::string &message)
    {
        if (result == 0) {
            result = code;
            stopMessage = message;
        }
        stopped = true;
    }

    // A service whose block the language cannot hold: the block is left
    // out and the others are still written, but the generation fails with
    // `code` and names the service with `why`, so that no file without it
    // is installed and its running instances never lose their monitor.
    void leave_out(const std::string &service, const std::string &why, int code)
    {
        leftOut.push_back("service " + service + " left out of the configuration file: " + why);
        if (result == 0)
            result = code;
    }

    // Takes over what a service's own writer found.
    void merge(const ConfigWriter &sub)
    {
        if (sub.result != 0 && result == 0) {
            result = sub.result;
            badKey = sub.badKey;
            stopMessage = sub.stopMessage;
        }
        stopped = stopped || sub.stopped;
        leftOut.insert(leftOut.end(), sub.leftOut.begin(), sub.leftOut.end());
    }

    std::ostream &out;
    int result = 0;        // the generation's result so far
    bool stopped = false;  // a read failed: write nothing more
    std::string badKey;    // the key of the first unwritable value
    std::string stopMessage;            // why the file was refused
    std::vector<std::string> leftOut;   // services left out, and why
    std::set<std::string> machines;     // the MACHINE sections written (names without '%')
    std::set<std::pair<std::string, std::string>> beats;  // heartbeats written: (source, destination)
};

// The nodes of `service` in the order of its SERVER lines, the order in
// which it prefers them: by priority, nodes of equal priority by name.
std::vector<std::string> config_server_order(const std::string &dbName, const std::string &service);

// A node's name as MACHINE and SERVER lines write it ("%" and the name);
// "" after refusing the file when the name cannot stand there.
std::string config_machine_word(ConfigWriter &w, const std::string &node);

}  // namespace qzmcdb

#endif
