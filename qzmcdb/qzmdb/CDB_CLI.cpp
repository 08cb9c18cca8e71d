// The settings of the command-line object that the library reads.
#include "qzmdb/CDB_CLI.h"

#include "qzmdb/CDB_Debug.h"
#include "cdb_log.h"

namespace qzmcdb {

// Constant-initialised: every other object of the library may read it
// while it is being constructed at load.
constinit CDB_CLI cli;

int CDB_CLI::getSelectedDB()
{
    return dbSelect;
}

int CDB_CLI::handle_unsupported_db(std::string trace)
{
    if (trace.empty())
        trace = "CDB_CLI::handle_unsupported_db()";
    log_error(trace, "Unsupported DB type selected");
    cdblog.set_err(CDB_UNKNOWN_DB);
    return CDB_UNSUPPORTEDDB;
}

}  // namespace qzmcdb
