// The command-line object `cli`: the settings of the `qzmcdb` command line
// that the library itself reads.
//
// The command line fills these from its options; everything else of the
// command line (the command table, option parsing, the dispatcher) is added
// to this class by the command line's own units. The values are initialised
// constantly, so they hold their defaults before any other object of the
// library is constructed at load.
#ifndef QZMCDB_CDB_CLI_H
#define QZMCDB_CDB_CLI_H

#include <string>

namespace qzmcdb {

// Database types the library can work on; SQLite is the only one.
enum db_selection { SQLITE3 = 0 };

class CDB_CLI {
public:
    constexpr CDB_CLI() = default;

    // The selected database type (a db_selection value).
    int getSelectedDB();
    // Reports "Unsupported DB type selected" under `trace` (or under
    // "CDB_CLI::handle_unsupported_db()" when empty), leaves CDB_UNKNOWN_DB
    // (10) as the last result code and returns CDB_UNSUPPORTEDDB (11).
    int handle_unsupported_db(std::string trace);

    int dbSelect = SQLITE3;     // selected database type
    int verboseFlag = 0;        // verbose level, 0..4; read by the logger
    bool singleNodeFlag = false;  // read by the configuration writer
};

extern CDB_CLI cli;

}  // namespace qzmcdb

#endif
