// The API logger: level from marker files, the API log, the last error and
// the error table.
//
// The log is opened with O_APPEND and every line goes out in one write(2),
// so the forked child of a service move and its parent can share the file
// without interleaving inside a line.
#include "qzmapi/debug.h"
#include "qzmapi/utils.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qzm5 {

const char *const QZMAPI_LOG_PATH = "/opt/VNQ/QZM-5/log/qzmapi.log";

// Cleared once the opening banner has been written. It is static, so the banner is tied to the
// process rather than to one Debug object, and a forked child inherits whatever value its parent
// had.
bool Debug::firstWrite = true;
// These are constant-initialised statics, so they already hold their values when code running
// during static initialisation reads them.
uint32_t Debug::qzmError = 0;
int32_t Debug::debuglvl = 0;
bool Debug::cliMode = false;
bool Debug::useColour = true;

// Indexed directly by error code, so the order of the entries is the mapping: inserting or
// dropping one shifts the text of every later code. An unused code keeps its place with a null
// pointer, which qzmErrorString() turns into its fallback text.
static const char *const error_texts[QZM_ERR_COUNT + 1] = {
    "OK",
    "No digest provided in authentication",
    "Failed to compute message digest",
    "Invalid authentication vector detected",
    "Invalid debug level provided to CLI",
    "Invalid address family provided to CLI",
    "Invalid argument provided to CLI command",
    "Failed to send kill signal to qzmmon",
    "CLI command doesn't support local only mode",
    "CLI command requested termination",
    "Required argument not passed to CLI command",
    "Failed to parse the timeout provided to CLI",
    "Unable to open the PID file",
    "Not enough arguments passed to CLI command",
    "Too many arguments passed to CLI command",
    "Unrecognised command passed to CLI",
    "Unrecognised flag passed to CLI",
    "Failed to get version info for qzm-5",
    "No response was received from qzm",
    "QZM-5 returned an error for the request",
    "Already doing what you are asking",
    "Not running: Service to be killed/restarted",
    "Something failed (bad password etc.)",
    "Password Match Failed",
    "Unknown Service: Can't set action",
    "Not Broken: Can't Repair",
    "Another request in progress, try poll time later",
    "Bad or missing args in request",
    "Failed: You don't own this nodes keylock",
    "Data Follows",
    "System shutting down",
    "Failed to receive salt from host",
    "Got a bad response from qzm",
    "Empty command passed to function",
    "Nothing passed as sub-command",
    "No cluster detected",
    "No data detected in response",
    "No clustered nodes detected",
    "No reply received from host",
    "Exception occurred - getAllLetterInfoHandler",
    "Exception occurred - getQuads",
    "Exception occurred - getQuadElementInt",
    "Exception occurred - getQuadElement",
    "Exception occurred - Service command",
    "Exception occurred - Service_int",
    "Exception occurred - Service_move",
    "Failed to fork a child process",
    "Failed to remove file",
    "Failed to write to file",
    "Halt support disabled",
    "Failed to validate address",
    "Broken cluster detected",
    "Failed to set services to manual during service move",
    "Failed to stop service during service move",
    "Failed to start service during service move",
    "Invalid attempt value provided for service move",
    nullptr, // 56: not used
    "Failed to obtain polltime from cluster",
    "Failed to convert string to integer",
    "Initial timeout value out of range",
    "Runtime timeout value out of range",
    "Corrupt cache entry detected",
    "Failed to obtain value from the cache",
    "Invalid flag provided to internal enum",
    "Invalid letter ID detected",
    "Provided out of range ID for value",
    "Failed to find node entry in cache",
    "Failed to clear cache entries",
    "Failed to clear cached localhost name",
    "Failed to connect to socket",
    "Failed to create socket",
    "Failed to obtain socket options",
    "Call to inet_ntop() failed",
    "Failed to receive data from socket",
    "Failed to resolve host",
    "Call to select() failed",
    "Failed to send data to socket",
    "Failed to set socket option",
    "Socket timeout reached",
    "Service is already running on target node",
    "Reached maximum number of service command attempts",
    "Invalid service ID provided",
    "No service instances found",
    "Node is not configured to run service",
    "Failed to locate service",
    "Unknown address family",
    "Unknown extended service command provided",
    "Node is unknown to the cluster",
    "Unknown secondary service command provided",
    "Unknown service command provided",
    "<error counter>",
};

// The first marker found decides, so when several exist the order of the tests matters: high (3)
// beats low (1), and low beats the plain marker (2). With both the low and the plain file present
// the result is 1, not 2. No marker gives 0, which keeps logLine() from writing.
int Debug::levelFromMarkers(const std::string &dir)
{
    if (qzmUtils::fileExists(dir + "/qzmapi-debug-on-high"))
        return 3;
    if (qzmUtils::fileExists(dir + "/qzmapi-debug-on-low"))
        return 1;
    if (qzmUtils::fileExists(dir + "/qzmapi-debug-on"))
        return 2;
    return 0;
}

Debug::Debug() : Debug(std::string(QZMAPI_LOG_PATH)) {}

// The last error and the level are static, so constructing a further Debug resets both for the
// whole process. The markers are read only here; creating one later has no effect on a running
// process, where setDebugLevel() changes the level instead.
Debug::Debug(const std::string &logPath)
{
    // A Debug may be made during static initialisation, before any other
    // object has set the standard streams up.
    static std::ios_base::Init streams;
    qzmUtils::printClassMsg("Debug", false);
    qzmError = 0;
    debuglvl = levelFromMarkers("/tmp");
    // Opened when the first line is due, not here: the library's global is
    // made as every program that links it starts (test discovery included),
    // and a program that logs nothing must neither warn about nor create a
    // log it never writes.
    path = logPath;
}

// Makes a single attempt per object and reports whether a descriptor is available. After a failure
// openTried stays set, so later calls return false without retrying and the warning appears once
// rather than for each line.
bool Debug::open()
{
    if (!openTried) {
        openTried = true;
        // Group-readable at most: the log names users and hosts.
        logfile = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0640);
        if (logfile < 0) {
            // errno is saved first because the stream output that follows may change it before
            // strerror() is evaluated.
            int e = errno;
            std::cerr << "warning: Failed to open " << path << " for logging [ " << strerror(e) << "]"
                      << std::endl;
        }
    }
    return logfile >= 0;
}

Debug::~Debug()
{
    if (logfile >= 0)
        ::close(logfile);
    logfile = -1;
}

int Debug::getDebugLevel() { return debuglvl; }

// Returns the level in force afterwards, so a rejected value shows up as an unchanged result:
// asking for 7 while at 2 logs an error and returns 2. The parameter is unsigned, so a negative
// argument converts to a large number and is rejected by the same test.
int Debug::setDebugLevel(unsigned lvl)
{
    if (lvl <= 3) {
        debuglvl = static_cast<int32_t>(lvl);
    } else {
        std::ostringstream s;
        s << "Failed to set debug level - " << lvl << " is not a valid level" << std::endl;
        error("Debug::setDebugLevel()", s);
    }
    return debuglvl;
}

int Debug::getError() { return static_cast<int>(qzmError); }

// Hands the code back as an int, so a caller can record an error and return it in one statement.
// Only the latest code is kept.
int Debug::setError(qzm_error_enum status)
{
    qzmError = status;
    return static_cast<int>(status);
}

std::string Debug::qzmErrorString(qzm_error_enum err)
{
    // The bound is tested before the table is read, and the null test covers codes that have no
    // text.
    if (err > QZM_ERR_COUNT || error_texts[err] == nullptr)
        return "[Bad qzm_error_num, please report]";
    return error_texts[err];
}

// Builds the prefix of a trace line from a record letter and a function name: 'G' with "getCount"
// gives "HBConfig::getCount(): ". An unknown letter leaves out the class part, and an empty name
// gives an empty string.
std::string Debug::getTraceStr(char letter, const std::string &fn)
{
    if (fn.empty())
        return "";
    const char *prefix = "";
    switch (letter) {
    case 'B': prefix = "Backup::"; break;
    case 'C': prefix = "Cluster::"; break;
    case 'F': prefix = "Flags::"; break;
    case 'G': prefix = "HBConfig::"; break;
    case 'H': prefix = "Heartbeat::"; break;
    case 'I': prefix = "Instance::"; break;
    case 'N': prefix = "Node::"; break;
    case 'P': prefix = "ExtraNetInfo::"; break;
    case 'R': prefix = "Release::"; break;
    case 'S':
    case 'T': prefix = "Services::"; break;
    case 'W': prefix = "WhichNode::"; break;
    default: break;
    }
    return std::string(prefix) + fn + "(): ";
}

// The text a caller built, whatever kind of string stream holds it.
static bool stream_text(std::ostream &s, std::string &out)
{
    // The cast succeeds for any stream backed by a string buffer. Other streams yield false, and
    // the callers then drop the message. str() copies the whole text without consuming it.
    auto *buf = dynamic_cast<std::stringbuf *>(s.rdbuf());
    if (buf == nullptr)
        return false;
    out = buf->str();
    return true;
}

void Debug::logLine(const std::string &line)
{
    // The level is tested before open(), so at level 0 the log file is neither created nor warned
    // about.
    if (debuglvl <= 0 || !open())
        return;
    const char *p = line.data();
    size_t left = line.size();
    // Normally one pass. After a short write the loop sends the remainder from where it stopped,
    // and a call interrupted by a signal is repeated with nothing skipped.
    while (left > 0) {
        ssize_t n = ::write(logfile, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return; // write errors on the log are ignored
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Writes the banner ahead of the first logged line. While the level is 0 or the file cannot be
// opened firstWrite stays true, so raising the level later still produces the banner.
void Debug::_initialChecks()
{
    if (debuglvl <= 0 || !firstWrite || !open())
        return;
    // One "=" plus 40 pairs makes a rule of 81 characters. The whole banner is built first so that
    // it goes to logLine() as one string.
    std::string banner = "=";
    for (int i = 0; i < 40; i++)
        banner += "-=";
    banner += "\n";
    std::string ts = qzmUtils::getTimeStr(0);
    banner += "[" + ts + "] Debug::Debug(): Successfully opened debugging stream\n";
    banner += "[" + ts + "] Debug::Debug(): PID of the current process: " + std::to_string(getpid()) + "\n\n";
    logLine(banner);
    firstWrite = false;
}

// Adds the timestamp but no newline, so the caller's text must end with its own.
void Debug::write(std::ostream &s)
{
    _initialChecks();
    std::string text;
    if (!stream_text(s, text))
        return;
    logLine("[" + qzmUtils::getTimeStr(0) + "] " + text);
}

// The log line depends on the debug level, but the copy on standard error depends only on cliMode,
// so a command-line user sees errors even at level 0. As in write(), the text must bring its own
// newline.
void Debug::error(const std::string &trace, std::ostream &s)
{
    _initialChecks();
    std::string text;
    if (!stream_text(s, text))
        return;
    logLine("[" + qzmUtils::getTimeStr(0) + "] " + trace + ": " + text);
    if (cliMode) {
        // Escape 31 selects red and 39 restores the terminal's default foreground, so both must be
        // sent under the same condition.
        if (useColour)
            std::cerr << "\033[31m";
        std::cerr << "Error: " << text << std::flush;
        if (useColour)
            std::cerr << "\033[39m";
    }
}

// Unlike error(), this supplies the newlines itself, because what() text does not normally end
// with one.
void Debug::except(const std::string &trace, const std::exception &e)
{
    _initialChecks();
    logLine("[" + qzmUtils::getTimeStr(0) + "] " + trace + ": Exception occurred - " + e.what() + "\n");
    if (cliMode) {
        if (useColour)
            std::cerr << "\033[31m";
        std::cerr << "Exception occurred in " << trace << " - " << e.what() << std::flush;
        if (useColour)
            std::cerr << "\033[39m";
        std::cerr << std::endl;
    }
}

} // namespace qzm5
