// The client API's logger and result codes.
//
// Every operation of the library returns a qzm_error_enum code and leaves the
// last failure in the process-wide logger. The logger owns the API log, whose
// verbosity is fixed at load time by marker files in /tmp, and echoes error
// texts to standard error while the command-line client runs a command.
#pragma once

#include <cstdint>
#include <exception>
#include <ostream>
#include <string>

namespace qzm5 {

// Result codes of every API operation; also the exit statuses of the
// command-line client. 56 has no name: no operation returns it.
enum qzm_error_enum : uint32_t {
    QZM_OK = 0,
    QZM_AUTH_DIGEST = 1,
    QZM_AUTH_GENDIGEST = 2,
    QZM_AUTH_INVALID = 3,
    QZM_CLI_DBGLVL = 4,
    QZM_CLI_INVALID_AF = 5,
    QZM_CLI_INVALID_ARG = 6,
    QZM_CLI_KILL_FAILED = 7,
    QZM_CLI_LOCALONLY = 8,
    QZM_CLI_QUIT = 9,
    QZM_CLI_NO_ARG = 10,
    QZM_CLI_PARSE_TOUT = 11,
    QZM_CLI_PIDERROR = 12,
    QZM_CLI_TOO_FEW_ARGS = 13,
    QZM_CLI_TOO_MANY_ARGS = 14,
    QZM_CLI_UNKNOWN_CMD = 15,
    QZM_CLI_UNKNOWN_FLAG = 16,
    QZM_CLI_VERSINFO = 17,
    QZM_COMMS_NORESPONSE = 18,
    QZM_COMMS_QZMERR = 19,
    QZM_COMMS_ALREADY = 20,
    QZM_COMMS_NOTRUN = 21,
    QZM_COMMS_FAIL = 22,
    QZM_COMMS_PASSFAIL = 23,
    QZM_COMMS_BADSERVICE = 24,
    QZM_COMMS_NOT_BROKEN = 25,
    QZM_COMMS_BUSY = 26,
    QZM_COMMS_ARGS = 27,
    QZM_COMMS_LOCKED = 28,
    QZM_COMMS_DATA = 29,
    QZM_COMMS_SYSDOWN = 30,
    QZM_COMMS_SALT = 31,
    QZM_COMMS_BADRESPONSE = 32,
    QZM_EMPTY_COMMAND = 33,
    QZM_EMPTY_SUBCMD = 34,
    QZM_NO_CLUSTER = 35,
    QZM_NO_DATA = 36,
    QZM_NO_NODES = 37,
    QZM_NO_RESPONSE = 38,
    QZM_EXCEPT_ALLINFO = 39,
    QZM_EXCEPT_GETQUADS = 40,
    QZM_EXCEPT_QUADINT = 41,
    QZM_EXCEPT_QUADSTR = 42,
    QZM_EXCEPT_SVCCMD = 43,
    QZM_EXCEPT_SVCINT = 44,
    QZM_EXCEPT_SVCMVE = 45,
    QZM_FORK_FAIL = 46,
    QZM_FILE_REMOVE = 47,
    QZM_FILE_WRITE = 48,
    QZM_HALT_DISABLED = 49,
    QZM_INVALID_ADDR = 50,
    QZM_INVALID_CLUSTER = 51,
    QZM_MVE_MANFAIL = 52,
    QZM_MVE_STOPFAIL = 53,
    QZM_MVE_STARTFAIL = 54,
    QZM_MVE_INVALIDATTEMPTS = 55,
    QZM_POLLTIME_ERROR = 57,
    QZM_PARSE_STRTOINT = 58,
    QZM_RANGE_INITIMEOUT = 59,
    QZM_RANGE_RUNTIMEOUT = 60,
    QZM_QNC_CORRUPTENTRY = 61,
    QZM_QNC_INFOVALUE = 62,
    QZM_QNC_INVALIDFLAG = 63,
    QZM_QNC_LETTER_ID = 64,
    QZM_QNC_OUTOFRANGE = 65,
    QZM_QNC_UNKNOWNNODE = 66,
    QZM_QNC_CLEARCACHE = 67,
    QZM_QNC_CLEARHOST = 68,
    QZM_SOCK_CONNECT = 69,
    QZM_SOCK_CREATE = 70,
    QZM_SOCK_GETOPTS = 71,
    QZM_SOCK_NTOP = 72,
    QZM_SOCK_RECV = 73,
    QZM_SOCK_RESOLVE_HOST = 74,
    QZM_SOCK_SELECT = 75,
    QZM_SOCK_SEND = 76,
    QZM_SOCK_SETOPT = 77,
    QZM_SOCK_TIMEOUT = 78,
    QZM_SVC_ALREADYRUNNING = 79,
    QZM_SVC_ATTEMPT_EXPIRE = 80,
    QZM_SVC_INVALID = 81,
    QZM_SVC_NOINSTANCES = 82,
    QZM_SVC_UNCONFNODE = 83,
    QZM_SVC_UNKNOWN = 84,
    QZM_UNKNOWN_AFINET = 85,
    QZM_UNKNOWN_EXTCMD = 86,
    QZM_UNKNOWN_NODE = 87,
    QZM_UNKNOWN_SUBCMD = 88,
    QZM_UNKNOWN_SVCCMD = 89,
    QZM_ERR_COUNT = 90
};

// The path of the API log.
extern const char *const QZMAPI_LOG_PATH;

class Debug {
public:
    // Reads the level from the /tmp markers and clears the last error. The
    // API log is opened for appending (created 0640 when absent) when the
    // first line is written; a log that cannot be opened gives one warning on
    // standard error then, and the object still works.
    Debug();
    // The same with another log path; the library's global uses the default.
    explicit Debug(const std::string &logPath);
    ~Debug();
    Debug(const Debug &) = delete;
    Debug &operator=(const Debug &) = delete;

    static bool firstWrite;   // the opening banner is still due
    static uint32_t qzmError; // last code stored by setError
    static int32_t debuglvl;  // 0 (silent) to 3
    static bool cliMode;      // error texts also go to standard error
    static bool useColour;    // ... in red

    static int getDebugLevel();
    // Takes 0..3; a larger level is refused and logged. Returns the level in force.
    int setDebugLevel(unsigned lvl);
    static int getError();
    // Stores status as the last error and returns it unchanged.
    static int setError(qzm_error_enum status);
    static int setError(int status) { return setError(static_cast<qzm_error_enum>(status)); }
    // The text of a code; "[Bad qzm_error_num, please report]" for 56 and
    // anything outside 0..90.
    static std::string qzmErrorString(qzm_error_enum err);
    static std::string qzmErrorString(int err) { return qzmErrorString(static_cast<qzm_error_enum>(err)); }
    // Prefix of the trace lines of the record views: class of the letter,
    // fn and "(): "; empty for an empty fn.
    static std::string getTraceStr(char letter, const std::string &fn);

    // Appends the text held by s (a string stream) to the log behind a time
    // stamp. Another kind of stream is ignored: no exception leaves the
    // library.
    void write(std::ostream &s);
    // Logs "trace: text" and, in CLI mode, shows "Error: text" on standard
    // error whatever the level.
    void error(const std::string &trace, std::ostream &s);
    // Logs and shows a caught exception (offered to programs using the API).
    void except(const std::string &trace, const std::exception &e);
    // Writes the opening banner once per process, before the first line.
    void _initialChecks();

    // The level the markers in dir give: "-on-high" 3, "-on-low" 1, "-on" 2.
    static int levelFromMarkers(const std::string &dir);

private:
    // Opens the log at the first call; whether it is open.
    bool open();
    void logLine(const std::string &line);
    std::string path;
    bool openTried = false;
    int logfile = -1;
};

// The library's logger, made at load.
extern Debug qzmDebug;

} // namespace qzm5
