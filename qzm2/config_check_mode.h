// `qzmmon -c FILE`: check a configuration file without running anything;
// and the same check of a text for the programs that write configuration
// files, so that they refuse what the daemon would refuse.
#ifndef QZM2_CONFIG_CHECK_MODE_H
#define QZM2_CONFIG_CHECK_MODE_H

#include <string>

// Parses FILE into ordinary memory (no shared segment; works for any user),
// runs the checks, and leaves the parser's messages on standard error
// ("Configuration file parsed OK, CRC is 0x...." when good). Returns the exit
// status: 0 when the file has no error, 1 otherwise (unreadable included).
// Start-up's banner and host name set-up come before it.
int config_check_mode(const char *file);

// Runs `text` through the scanner, grammar and checks of config_check_mode,
// leaving out only what depends on the machine that runs the check: machine
// names are not looked up (any name stands for an address; a numeric
// address must be one), no MACHINE section is taken for this host, and no
// file named in the text (the event notifier) is looked for. Name appears in the
// messages in place of a file name. Nothing is printed: the checker's
// messages, one a line without the daemon's time stamp, are stored in
// *messages (which may be null). Returns 0 when the text is good, the number
// of errors found, or -1 when the check could not run. Not thread-safe: the
// parser's model is one per process, and standard error is redirected while
// the check runs.
int config_check_text(const std::string &text, const char *name, std::string *messages);

// Whether `word` on its own is one integer to the configuration scanner
// (decimal with an optional '-', or hexadecimal after "0x"), as a value of
// a configuration line is read; *value receives what the daemon makes of
// it. Tools that turn a configuration into something else read numbers
// through this, so that "0x200" stays 512 and "512x" stays no number. Not
// during a parse, not thread-safe (the scanner is one per process).
bool config_integer_word(const std::string &word, long long *value);

#endif
