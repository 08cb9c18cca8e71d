// The configuration writer as the command line reaches it.
//
// Until the writer is part of the library, a run that needs it says so and
// fails; nothing is written.
#include "cdb_cli_internal.h"

#include "qzmdb/CDB_Debug.h"
#include "cdb_log.h"

namespace qzmcdb {

int cdb_cli_make_config(const std::string &, const std::string &, bool, bool, bool)
{
    log_error("CDB_CLI::cmd_line()", "the configuration writer is not built into this program");
    return CDB_UNSUPPORTEDDB;
}

}  // namespace qzmcdb
