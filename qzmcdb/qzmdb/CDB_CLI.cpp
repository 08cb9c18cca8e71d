// The settings of the command-line object that the library reads.
#include "qzmdb/CDB_CLI.h"

#include "qzmdb/CDB_Debug.h"
#include "cdb_log.h"

namespace qzmcdb {

// Constant-initialised: every other object of the library may read it
// while it is being constructed at load. The clang of the fuzz build cannot
// evaluate the standard library's string constructor at compile time; there
// the object is zero-initialised before anything runs, which gives the
// settings the library reads at load (type 0, verbose 0, not single-node)
// the same values until its constructor has run.
#if defined(__clang__) && __clang_major__ < 15
CDB_CLI cli;
#else
constinit CDB_CLI cli;
#endif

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
