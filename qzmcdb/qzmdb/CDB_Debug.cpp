// The logger `cdblog` and the result-code texts.
#include "qzmdb/CDB_Debug.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "qzmdb/CDB_CLI.h"
#include "qzmdb/CDB_Utils.h"
#include "cdb_log.h"

namespace qzmcdb {

// Writes time-stamped messages to a log file while debug mode is on, shows errors and verbose
// notes on the terminal in command-line mode, and turns result codes into texts. Marker files
// looked up at construction set debug mode, and trigger_debug_mode can change it later. Before a
// message goes out, _init_chks opens the log if it is needed and writes the header. The static
// flags are shared by all Debug objects.
const char *const CDB_DEBUG_FILE = "/opt/VNQ/QZM-5/log/qzmcdb.log";
const char *const CDB_ENABLE_DEBUG = "/tmp/qzmcdb-debug-on";
const char *const CDB_ENABLE_DEBUG_HIGH = "/tmp/qzmcdb-debug-on-high";

// Set when cdblog is destroyed. A plain bool with a constant start value stays readable during
// program exit, when touching cdblog itself would no longer be valid.
bool cdblog_gone = false;

// Static, so the header with the process id is written once per process, even with several Debug
// objects.
bool Debug::firstWrite = true;
bool Debug::cliMode = false;
bool Debug::useColour = true;
bool Debug::printErr = true;
bool Debug::logErr = true;

// Indexed directly by result code, so the order must follow the numbering of the codes. A new code
// needs its text at the same position; leaving one out shifts the texts after it and ends the
// table with a null pointer.
static const char *const error_texts[CDB_ERR_COUNT + 1] = {
    "OK",
    "Error(s) occurred during batch command",
    "Cannot find the requested command",
    "Empty vector returned as value",
    "No argument(s) provided to command",
    "No command provided",
    "No database path and/or type provided",
    "No database type provided",
    "No database path provided",
    "No value provided to CLI flag",
    "Unknown database type selected",
    "Command unsupported for current DB type",
    "Failed to close file",
    "Failed to locate the file",
    "Failed to open file",
    "Failed to remove file",
    "Failed to rename file",
    "Failed to touch file",
    "Failed to write to a file",
    "Failed to close SQLite database.",
    "Attempted operation on closed SQLite database",
    "Cannot create new SQLite database",
    "Failed to remove entry from SQLite database",
    "File is not a valid SQLite database",
    // A read found the database locked while rolling back a hot journal.
    "SQLite database is locked",
    "SQLite command made no changes to database",
    "Failed to open SQLite database",
    "Failed to update entry in SQLite database",
    "Failed to write entry to SQLite database",
    "SQLite command failed",
    "SQLite table column not found",
    "Failed to initialise/restore snapshot",
    "Descriptions reserved for 'prop' values only",
    "Empty string detected/provided to value",
    "Unknown heartbeat type",
    "(Too many) invalid characters in string",
    "Key name is reserved for an internal value",
    "String contains non-numerical characters ",
    "Value conflicts with other value provided",
    "Value already exists in database",
    "Requested value not found in database",
    "Value is not within the permitted range",
    "Value is too high",
    "Value is too low",
    "Error reported by getaddrinfo()",
    "IP is of an unknown address family",
    "Server/node not found in database",
    "Service not found in database",
    "Vip not found for service",
    "Property not found in database",
    "Function has depecated",
    "Internal validation check failed",
    "Failed to convert string to integer",
    "Database is not 'vanilla'",
    "Failed to unset vanilla flag from database",
    "An invalid amount of tokens were provided",
    "Not enough 'tokens' found ",
    "Too many 'tokens' found ",
    "Address family is IPv4",
    "Address family is IPv6",
    "<error counter>",
};

const char *cdb_error_string(int code)
{
    // CDB_ERR_COUNT itself is a valid index, since the table has one entry more than that.
    if (code < 0 || code > CDB_ERR_COUNT)
        return "[Bad cdb_error_num, please report]";
    return error_texts[code];
}

// The text of a message stream; anything but a string stream is empty.
static std::string stream_text(const std::ostream &s)
{
    // The pointer form of dynamic_cast gives null for another stream type, where the reference
    // form would throw.
    const auto *oss = dynamic_cast<const std::ostringstream *>(&s);
    return oss ? oss->str() : std::string();
}

Debug::Debug()
{
    init(CDB_DEBUG_FILE, CDB_ENABLE_DEBUG, CDB_ENABLE_DEBUG_HIGH);
}

Debug::Debug(std::string logPath, std::string markerPath, std::string highMarkerPath)
{
    init(logPath, markerPath, highMarkerPath);
}

// Settles the debug level but does not open the log; that waits for the first message that needs
// it. The high marker alone switches on both levels, and the plain marker is looked up only when
// the high one is absent.
void Debug::init(const std::string &path, const std::string &markerPath,
                 const std::string &highMarkerPath)
{
    logPath = path;
    if (cli.verboseFlag > 0)
        std::cout << "Constructing debugging class" << std::endl;
    debug_high = false;
    cdb_error = 0;
    if (file_exists(highMarkerPath)) {
        debug_mode = true;
        debug_high = true;
    } else {
        debug_mode = file_exists(markerPath);
    }
    debug_config_write = false;
    logBreak = "=";
    // Gives 81 characters, one = and forty times -=, so the rule starts and ends with the same
    // sign.
    for (int i = 0; i < 40; i++)
        logBreak += "-=";
    logSubBreak = std::string(50, '-');
}

Debug::~Debug()
{
    // Other Debug objects may come and go without marking the global one as gone.
    if (this == &cdblog)
        cdblog_gone = true;
    if (dout.is_open())
        dout.close();
}

void Debug::open_log()
{
    // Set before the attempt, so a log that cannot be opened gives one warning per object and not
    // one for each message.
    logTried = true;
    // The log may record property keys and node names: not for every user's
    // eyes, so it is created 0640 before the stream appends to it.
    int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    // The descriptor served only to create the file with its mode, which a stream cannot set. A
    // file that already exists keeps the mode it has.
    if (fd >= 0) {
        ::close(fd);
        dout.open(logPath, std::ios::out | std::ios::app);
    }
    if (fd < 0 || !dout.is_open()) {
        // Copied at once, because the output that follows may change errno.
        int err = errno;
        std::cerr << "warning: Failed to open " << logPath << " for logging ["
                  << std::strerror(err) << "]" << std::endl;
    }
}

void Debug::_init_chks()
{
    // Tested at each message and not just at construction, since trigger_debug_mode may switch
    // logging on later.
    if (debug_mode && !logTried)
        open_log();
    if (dout.is_open() && debug_mode && firstWrite) {
        dout << logBreak << "\n";
        dout << "[" << timestr() << "] Debug::Debug(): Successfully opened debugging stream\n";
        dout << "[" << timestr() << "] Debug::Debug(): PID of the current process: "
             << ::getpid() << "\n\n";
        dout.flush();
        firstWrite = false;
    }
}

// Adds the time but no line end, so the message must bring its own. A high-level message needs
// both debug_mode and debug_high.
void Debug::write(const std::ostream &s, bool highLvl)
{
    _init_chks();
    if (!debug_mode)
        return;
    if (highLvl && !debug_high)
        return;
    if (!dout.is_open())
        return;
    dout << "[" << timestr() << "] " << stream_text(s);
    dout.flush();
}

// The log file and the terminal are decided separately: the file needs debug mode, the terminal
// cliMode and printErr. Only the file gets the trace name. The stored error code is left alone;
// set_err changes that.
void Debug::error(std::string trace, const std::ostream &s)
{
    _init_chks();
    std::string text = stream_text(s);
    if (dout.is_open() && debug_mode) {
        dout << "[" << timestr() << "] " << trace << ": " << text;
        dout.flush();
    }
    if (cliMode && printErr) {
        if (useColour)
            std::cerr << "\033[" << CDB_FG_RED << "m" << std::flush;
        std::cerr << "Error: " << text << std::flush;
        if (useColour)
            std::cerr << "\033[" << CDB_FG_DEFAULT << "m" << std::flush;
    }
}

void Debug::verbose(cdb_verbose_levels verboseLevel, const std::ostream &s)
{
    if (cli.verboseFlag == 0)
        return;
    _init_chks();
    std::string text = stream_text(s);
    if (dout.is_open() && debug_mode) {
        dout << "[" << timestr() << "] <VERBOSE>: " << text;
        dout.flush();
    }
    // The level limits the terminal only: with verboseFlag at 1, a message of level 2 goes to an
    // open log in debug mode but not to the screen.
    if (cliMode && cli.verboseFlag >= verboseLevel) {
        // The colour codes go to stderr and the text to stdout, so redirected output holds no
        // escape codes. The flushes keep the two streams in order on a terminal.
        if (useColour)
            std::cerr << "\033[" << CDB_FG_GREEN << "m" << std::flush;
        std::cout << text << std::flush;
        if (useColour)
            std::cerr << "\033[" << CDB_FG_DEFAULT << "m" << std::flush;
    }
}

// The high level is stored even when status is 0, but write() tests debug_mode first, so it has no
// effect until debugging is on. A log already open stays open.
bool Debug::trigger_debug_mode(int status, int high_debug)
{
    debug_mode = status != 0;
    debug_config_write = debug_mode;
    debug_high = high_debug != 0;
    return debug_mode;
}

bool Debug::trigger_error_print(int status)
{
    printErr = status != 0;
    return printErr;
}

bool Debug::trigger_error_logging(int status)
{
    logErr = status != 0;
    return logErr;
}

int Debug::get_verbose_status() { return cli.verboseFlag; }
int Debug::get_error_print_status() { return printErr; }
int Debug::get_error_logging_status() { return logErr; }
int Debug::get_config_debug_status() { return debug_config_write; }
std::string Debug::get_log_break() { return logBreak; }
std::string Debug::get_log_subbreak() { return logSubBreak; }
int Debug::get_err() { return cdb_error; }

// Hands the code back so that a caller can record and return it in one statement. It stays until
// the next set_err; reading it with get_err does not clear it.
int Debug::set_err(int errRef)
{
    cdb_error = errRef;
    return errRef;
}

// Constructed during program start, which is when the marker files are looked up; creating a
// marker later does not affect a process already running.
Debug cdblog;

}  // namespace qzmcdb
