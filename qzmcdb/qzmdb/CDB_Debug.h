// The cluster database library's logger and result codes.
//
// One process-wide logger, `cdblog`, writes the debug log, echoes errors and
// verbose messages to the terminal when the library runs under the command
// line, and keeps the library's last result code. The result codes are the
// library's whole vocabulary of failures: the command line exits with one and
// the Python module exports them as constants, so the numbers never move.
#ifndef QZMCDB_CDB_DEBUG_H
#define QZMCDB_CDB_DEBUG_H

#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

namespace qzmcdb {

// Result codes of the whole library (0 is success). CDB_ERR_COUNT is the
// number of codes, not a result.
enum cdb_error_enum {
    CDB_OK = 0,
    CDB_CLI_BATCH,
    CDB_CLI_CMDUNKNOWN,
    CDB_CLI_EMPTY,
    CDB_CLI_NOARG,
    CDB_CLI_NOCMD,
    CDB_CLI_NODBFLAGS,
    CDB_CLI_NODBTYPE,
    CDB_CLI_NODBPATH,
    CDB_CLI_NOFLAGVAL,
    CDB_UNKNOWN_DB,
    CDB_UNSUPPORTEDDB,
    CDB_FILE_CLOSE,
    CDB_FILE_NOTFOUND,
    CDB_FILE_OPEN,
    CDB_FILE_REMOVE,
    CDB_FILE_RENAME,
    CDB_FILE_TOUCH,
    CDB_FILE_WRITE,
    CDB_SQL_CLOSE,
    CDB_SQL_CLOSEDDB,
    CDB_SQL_CREATEDB,
    CDB_SQL_DELETE,
    CDB_SQL_INVALIDDB,
    CDB_SQL_LOCKED,
    CDB_SQL_NOCHANGE,
    CDB_SQL_OPEN,
    CDB_SQL_UPDATE,
    CDB_SQL_WRITE,
    CDB_SQL_EXEC,
    CDB_SQL_COLUMN,
    CDB_SQL_BACKUP,
    CDB_DESCPROPSONLY,
    CDB_EMPTY_STRING,
    CDB_HBT_TYPE,
    CDB_INVALIDCHAR,
    CDB_RESERVEDKEY,
    CDB_STRINGNOTINT,
    CDB_VALCONFLICT,
    CDB_VALEXISTS,
    CDB_VALNOTFOUND,
    CDB_VALOUTOFRANGE,
    CDB_VALTOOHIGH,
    CDB_VALTOOLOW,
    CDB_GETADDRINFO,
    CDB_ADDRFAMILY,
    CDB_NOSERVER,
    CDB_NOSERVICE,
    CDB_NOVIP,
    CDB_PROPNOTFOUND,
    CDB_DEPRECATED,
    CDB_VALIDFAIL,
    CDB_STRTOINTFAIL,
    CDB_NOTVAN,
    CDB_UNSETVAN,
    CDB_INVALIDTOKENS,
    CDB_TOOFEWTOKENS,
    CDB_TOOMANYTOKENS,
    CDB_INET_IPV4,
    CDB_INET_IPV6,
    CDB_ERR_COUNT
};

enum cdb_verbose_levels {
    CDB_VERBOSE_OFF = 0,
    CDB_VERBOSE_LOW = 1,
    CDB_VERBOSE_MED = 2,
    CDB_VERBOSE_HIGH = 3
};

// Numbers of the ANSI colour escapes ESC [ <n> m.
enum cdb_ansi_colour_codes {
    CDB_FG_BLACK = 30, CDB_FG_RED, CDB_FG_GREEN, CDB_FG_YELLOW, CDB_FG_BLUE,
    CDB_FG_MAGENTA, CDB_FG_CYAN, CDB_FG_WHITE, CDB_FG_DEFAULT = 39,
    CDB_BG_BLACK = 40, CDB_BG_RED, CDB_BG_GREEN, CDB_BG_YELLOW, CDB_BG_BLUE,
    CDB_BG_MAGENTA, CDB_BG_CYAN, CDB_BG_WHITE, CDB_BG_DEFAULT = 49
};

// The debug log and the marker that switches debug logging on at load.
extern const char *const CDB_DEBUG_FILE;
extern const char *const CDB_ENABLE_DEBUG;
// The marker that switches high-detail logging on (no constant of its own
// in the library's exported set).
extern const char *const CDB_ENABLE_DEBUG_HIGH;

// Text of a result code; "[Bad cdb_error_num, please report]" for any value
// outside 0..60. The pointer is to static storage.
const char *cdb_error_string(int code);

class Debug {
public:
    // Reads the debug markers. The fixed log file is opened for appending,
    // created 0640, when its first line is due (so a program that logs
    // nothing neither creates it nor warns about a missing log folder). A
    // log that does not open draws one warning on stderr and the library
    // runs without it.
    Debug();
    // Same, with the log file and the two marker paths given: lets a test
    // or a tool keep its log away from the fixed install path.
    Debug(std::string logPath, std::string markerPath, std::string highMarkerPath);
    ~Debug();

    // The message argument is an output string stream holding the whole
    // message, line end included; any other stream counts as empty.
    void write(const std::ostream &s, bool highLvl);
    // Whether write() would log a line of that level: a caller may skip
    // building one that nobody reads.
    bool tracing(bool highLvl = false) const { return debug_mode && (!highLvl || debug_high); }
    void error(std::string trace, const std::ostream &s);
    void verbose(cdb_verbose_levels verboseLevel, const std::ostream &s);

    bool trigger_debug_mode(int status, int high_debug = 0);
    bool trigger_error_print(int status);
    bool trigger_error_logging(int status);
    int get_verbose_status();
    int get_error_print_status();
    int get_error_logging_status();
    int get_config_debug_status();
    std::string get_log_break();
    std::string get_log_subbreak();
    int get_err();
    // Stores errRef as the last result code and returns it.
    int set_err(int errRef);

    static bool firstWrite;
    static bool cliMode;
    static bool useColour;
    static bool printErr;
    static bool logErr;

private:
    void init(const std::string &logPath, const std::string &markerPath,
              const std::string &highMarkerPath);
    void _init_chks();
    void open_log();

    std::ofstream dout;
    std::string logPath;
    bool logTried = false;
    bool debug_mode = false;
    bool debug_config_write = false;
    bool debug_high = false;
    int cdb_error = 0;
    std::string logBreak;
    std::string logSubBreak;
};

extern Debug cdblog;

}  // namespace qzmcdb

#endif
