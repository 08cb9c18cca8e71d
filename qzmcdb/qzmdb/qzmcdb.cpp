// The operator's tool for the cluster database: one command per process,
// the command's result code as the exit status.
#include "qzmdb/CDB_CLI.h"

// The commit the program was built from, for -V.
extern "C" const char *const qzmcdb_build_source_id = QZMCDB_SOURCE_ID;

int main(int argc, char **argv)
{
    return qzmcdb::cli.cmd_line(argc, argv);
}
