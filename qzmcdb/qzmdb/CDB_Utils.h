// Small text, number, file and address helpers of the cluster database
// library. They hold no state and report through the logger `cdblog`.
//
// They also fix the text forms that the database stores and the daemon's
// configuration file carries: the disc heartbeat path "<device>:<read>:<write>"
// (split at its last two colons), the back-off "<start>,<multiplier>,<max>",
// the device monitor "<down>,<up>", and a node address as the configuration
// writes it (numeric address unchanged, a name with "%" or in double quotes).
#ifndef QZMCDB_CDB_UTILS_H
#define QZMCDB_CDB_UTILS_H

#include <ctime>
#include <unistd.h>
#include <string>
#include <vector>

namespace qzmcdb {

enum cdb_path_type { FILETYPE = 0, DIRTYPE = 1, UNKNOWNTYPE = -1 };

// True when some element equals `value` exactly.
bool vec_has_val(std::string value, std::vector<std::string> sv);
// Writes `pre`, the element and a newline to stdout for each element.
void show_vec(std::vector<std::string> vec, std::string pre = "");
// Skips leading blanks, then splits on `del`: consecutive delimiters give
// empty fields, a trailing delimiter adds none; "" or blanks give {}.
std::vector<std::string> tokenizer(std::string str, char del);
// {device, read block, write block} split at the last two ':'; {} with
// fewer than three fields.
std::vector<std::string> tokenize_disc_hb_path(std::string path);
// The first `max` elements joined by `sep`.
std::string stringify_vector(std::vector<std::string> v, std::string sep = ",",
                             size_t max = static_cast<size_t>(-1));
// True when `str` may stand unquoted in a configuration line (no newline,
// no separator outside double quotes); reports the reason when not.
bool check_param(std::string str);
std::string filter_str(std::string str, char del);
// The character at `pos` is `chr`; false outside the string.
bool found_at(std::string str, size_t pos, char chr);
// A number of a configuration line as the daemon's scanner reads it
// (decimal, or hexadecimal after "0x"; the whole word, blanks around it
// aside), within an int: true and *value; false for anything else ("30x",
// "0x", a value the daemon would read beyond an int).
bool config_int(const std::string &word, int *value);
// Three ints from "<a>,<b>,<c>", each read by config_int, or {} unless all
// three convert.
std::vector<int> get_disc_hb_backoff_ints(std::string s);
std::string get_disc_hb_backoff_str(int start, int multiplier, int max);
// Two ints from "<a>,<b>" (config_int), or {}.
std::vector<int> get_monitor_ints(std::string s);
std::string get_monitor_str(int pu, int pd);
int get_longest_str_size(std::vector<std::string> v);
// The whole text is one base-10 integer within a long; with allow_negative
// one extra leading '-' is accepted too. Reasons go to verbose level 2.
bool is_valid_int(std::string str, bool allow_negative = true);
// The whole text is one decimal integer within a long long: an optional
// '-', then digits; no blank, '+', radix prefix or trailing character.
bool whole_decimal(const std::string &word, long long *value);
std::string lowerStr(std::string s);
std::string upperStr(std::string s);
// Does nothing; always -1.
int print_pid_process(int pid = ::getpid());
// Local time of `tin` (now when 0) as "%a %Y-%m-%d %H:%M:%S %Z".
std::string timestr(time_t tin = 0);
std::string inttostring(int val);
// Reads one integer from the start of `str` as a stream does; -1 and
// status CDB_STRTOINTFAIL (52) when none can be read. Status into *res.
int strtoint(std::string str, int *res = nullptr);
long strtolint(std::string str, int *res = nullptr);
bool file_exists(const std::string &name);
// Writes `text` to a new file of an unpredictable name beside `target`
// (made exclusively, so nothing planted there is followed), with `mode`
// less the umask, flushes it to disc and renames it over `target`: a reader
// sees the old file or the whole new one. 0, or the errno of the failed
// step, nothing left behind; *made is false when the new file could not be
// created at all.
int replace_file_text(const std::string &target, const std::string &text, unsigned mode, bool *made = nullptr);
// Creates a new, empty file of a name no one else can have chosen beside
// `target` (in its folder, ".<name>.XXXXXX"), mode 0600: its descriptor, or
// -1 with errno set. *tmpPath receives the name. Renamed over `target`, it
// replaces whatever is at that name (a planted link included) and is never
// written through a name someone else controls.
int make_temp_beside(const std::string &target, std::string *tmpPath);
// A cdb_path_type; UNKNOWNTYPE with an error for a missing or odd path.
int get_path_type(std::string path);
// Sets the modification time of an existing file to now: CDB_OK or
// CDB_FILE_TOUCH (17). Creates nothing.
int touch_file(std::string filename);
// The address as a configuration line writes it (see the file comment).
std::string process_addr(std::string addrStr, bool machine_mode = false,
                         bool single_process = false);
// `addrStr` without any '%' (machine mode) or any double quote.
std::string strip_addr(std::string addrStr, bool machine_mode = false);
// 4 or 6 into *version for a numeric address: CDB_OK; -1 and
// CDB_GETADDRINFO (44) or CDB_ADDRFAMILY (45) otherwise.
int validate_ipaddr_version(std::string ipaddr, int *version);
// Every occurrence of findStr replaced; inserted text is not searched again.
std::string replace_substr(std::string str, std::string findStr, std::string substr);
// Every character a letter, a digit or '_' (true for "").
bool is_alnumscore_string(const std::string &str);
// From `pos` up to the first blank at or after it; "" past the end.
std::string substr_word(std::string str, size_t pos);

}  // namespace qzmcdb

#endif
