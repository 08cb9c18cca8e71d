// Pieces the command line's own units share and nobody else calls.
#ifndef QZMCDB_CDB_CLI_INTERNAL_H
#define QZMCDB_CDB_CLI_INTERNAL_H

#include <getopt.h>

#include <string>
#include <vector>

#include "qzmdb/CDB_CLI.h"

namespace qzmcdb {

// The help line of switch `s` (a tab, the padded switch column, the
// description) without its line end; "" outside the list.
std::string cdb_cli_switch_line(int s);

// The long-option table of the parser for `c`: its flag rows point at the
// fields of `c`. Ends with the all-zero row.
std::vector<option> cdb_cli_long_options(CDB_CLI &c);

// What the parser makes of one word of a command line.
struct CliWord {
    enum Kind { POSITIONAL, SWITCH, VALUE, DROPPED } kind = POSITIONAL;
    char letter = 0;            // SWITCH with a value, VALUE: the switch letter (0: a long flag)
    std::size_t joinedAt = 0;   // SWITCH: offset of a value joined to the word, else 0
};

// Classifies every word as the parser reads it (see get_args_list). With
// `trace` each decision goes to the debug log.
std::vector<CliWord> cdb_cli_scan_words(CDB_CLI &c, int argc, char **argv, const char *optStr, bool trace);

// A number given on the command line: the whole word one decimal integer
// (an optional '-' and digits, nothing before or after: "0x10", "3,2x" and
// "12abc" are no numbers) between low and high (within an int). 0 and the
// number in *value, else 52 with a message naming the word (and `what` it
// should be, for one out of range).
int cdb_cli_number(const std::string &word, long long low, long long high, const char *what, int *value);

// A node name given to a command that stores one: 0 when the configuration
// file can hold it behind '%' and it names no monitor the file makes (TRUE,
// FALSE, the interface tags T<n>, "_FCDEV_MONITOR", "_NET_..."); else 35
// with a message. Checked before a command writes any of its nodes.
int cdb_cli_node_name(const std::string &node);

// The configuration writer as the command line calls it.
int cdb_cli_make_config(const std::string &dbName, const std::string &cfgPath, bool bootstrap,
                        bool monitorTags, bool usePrimary);

}  // namespace qzmcdb

#endif
