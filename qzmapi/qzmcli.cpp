// qzmcli: the operator's command line. One command per run; the exit status
// is the command's qzm_error_enum code.
#include "cli/cli.h"

int main(int argc, char **argv) { return qzm5::qzmCLI.launch(argc, argv); }
