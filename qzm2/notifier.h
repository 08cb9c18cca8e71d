// The event notifier. Parts of the daemon report state changes as short
// event lines written into a non-blocking pipe; the notifier child reads
// them, turns each into one run of the notifier program with one argument
// per field (level, event name, name='value' fields) and runs them one at a
// time, in order.
//
// The program is run with execv and an argument vector, never through a
// shell: each field arrives as one argument, exactly as the shell would have
// delivered it from the quoted command line, which is still what the debug
// line shows.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// One field of a decode table: the token it reads (negative ends a table),
// its name (or null) and its recoder (or null: the name alone is written).
typedef char *(*recoder_t)(char *position, char *end, const char *first, const char *past);
struct decode_definition {
    int offset;
    const char *name;
    recoder_t function;
};

// A command built from one event line: the quoted text (for the log and the
// 4096-byte limit) and the argument vector that is executed.
struct notifier_command {
    char text[4096];
    char *position = text;
    std::vector<std::string> argv;
    bool fits() const { return position < text + sizeof text; }
};

// The decode table of an event line (by its record word), or null.
const decode_definition *decode_table_for(const char *line);

// Builds the command of one line: the notifier program's words, the
// table's fields, for I lines the local instance's environment entries, then
// `append` (shell-quoted text, e.g. "trigger='start'") when given. False when
// the line has no table.
bool build_notifier_command(notifier_command &command, const char *program, const char *line, const char *append);

// recode: builds and runs the command of one line (when it fits). 1 when the
// line had a table, 0 when not.
int recode(const char *line, const char *append);

// Runs every complete line of buffer[0, length) in order and returns the
// number of bytes used (up to and including the last newline); the rest is
// an unterminated tail for the caller to keep.
size_t extract_events(char *buffer, size_t length, const char *append);

// Reads a decimal token: each leading '-' flips the sign, then the digits up
// to the first non-digit; no digits give 0.
long decode_decimal(const char *first, const char *past);

// Splits text as the shell splits words: blanks separate, single quotes keep
// everything up to the next single quote. (Only what the command lines use.)
std::vector<std::string> shell_words(const char *text);

// The program run per event (replaced by unit tests); by default a fork and
// execv of argv, waited for.
extern void (*notifier_run)(const std::vector<std::string> &argv);
// That default.
extern void (*const notifier_run_default)(const std::vector<std::string> &argv);
