// First contact with the command host, the user's credentials, and the
// local daemon's pid file.
//
// The first contact is an unauthenticated "CCN" request with the error
// stream muted: a daemon that is down must produce one clear message from
// the caller, not the transport's chatter. The credential check is a "J"
// request carrying the authentication line; the password itself never leaves
// Auth::genObject, which turns it into a digest.
#include "cli/cli.h"

#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "qzmapi/auth.h"
#include "qzmapi/cache.h"
#include "qzmapi/debug.h"
#include "qzmapi/net.h"
#include "qzmapi/response.h"
#include "qzmapi/trace_lines.h"
#include "qzmapi/utils.h"

namespace qzm5 {

// A const at namespace scope is private to its file in C++; the extern declaration in cli.h,
// included above, is what lets other files link to this one.
const char *const QZMCLI_PID_FILE = "/var/run/qzmmon.pid";

static void report_error(const char *trace, const std::string &text)
{
    std::ostringstream s;
    s << text << std::endl;
    qzmDebug.error(trace, s);
}

// An empty authObj selects the "CCN" request, anything else "J". Muting swaps the buffer behind
// std::cerr for a local string that is thrown away, so the old buffer has to be put back before
// that string goes out of scope.
int CLI::testConnection(char *&buffer, std::string address, std::string port, std::vector<std::string> authObj,
                        bool showErrors)
{
    std::ostringstream muted;
    std::streambuf *saved = nullptr;
    if (!showErrors)
        saved = std::cerr.rdbuf(muted.rdbuf());
    int rc = qzmNet.qzmcomms(buffer, address, port, authObj.empty() ? "CCN" : "J", authObj, "");
    if (!showErrors)
        std::cerr.rdbuf(saved);
    return rc;
}

int CLI::_initialIPChecks(std::string &host)
{
    static const char *T = "CLI::_initialIPChecks()";
    // Set before any contact, so that launch() can name the node in its message even when this
    // check fails. An address in _hostIP wins over _initIP.
    host = !_hostIP.empty() ? _hostIP : _initIP;
    trace_line(1, std::string(T) + ": testing node " + host + " on port " + QZM_REQUEST_PORT);
    char *reply = nullptr;
    int rc = testConnection(reply, host, QZM_REQUEST_PORT, {}, false);
    if (rc != QZM_OK) {
        trace_line(1, std::string(T) + ": test of " + host + " failed [" + std::to_string(rc) + "]");
        delete[] reply;
        return rc;
    }
    if (reply == nullptr) {
        report_error(T, "no qzm response was received/recorded");
        return Debug::setError(QZM_COMMS_NORESPONSE);
    }
    std::string text = reply;
    // The verdict is the second character of the reply: 'a' means accepted. A reply of zero or one
    // character has no verdict, so the length is tested before text[1] is read.
    if (text.size() <= 1) {
        report_error(T, "Got a bad response from QZM-5");
        rc = QZM_COMMS_BADRESPONSE;
    } else if (text[1] != 'a') {
        if (Debug::getDebugLevel() >= 1)
            report_error(T, "error: " + qzmResponse.getQZMResponseMsg(reply));
        rc = QZM_COMMS_QZMERR;
    } else {
        trace_line(1, std::string(T) + ": fetching the info records of " + host);
        // The command branches read the service, node and instance records of this host from the
        // cache, so a failed refresh fails the whole check even though the daemon answered.
        rc = qzmCache.refreshCache(host, QZM_REQUEST_PORT, false);
        if (rc != QZM_OK)
            report_error(T, "Failed to obtain info from QZM on node " + host + " : " + Debug::qzmErrorString(rc));
        else
            trace_line(1, std::string(T) + ": node " + host + " answered");
    }
    delete[] reply;
    return rc;
}

// Leaves the vector in _authObject, which the callers then hand to the operation itself, so this
// has to run before each authenticated call. With interactiveFlag off, the administrator's name
// replaces _authUser and _authPass is not used.
int CLI::getAuthCredentials(std::string host)
{
    static const char *T = "CLI::getAuthCredentials()";
    if (interactiveFlag) {
        trace_line(2, std::string(T) + ": building the authentication vector from the user's input");
        std::cout << "Connecting to " << host << std::endl;
        _authObject = qzmAuth.genObject(_authUser, _authPass, "");
    } else {
        trace_line(2, std::string(T) + ": building the authentication vector of the administrator");
        _authObject = qzmAuth.genObject(QZM_ADMIN_USER, "", "");
    }
    char *reply = nullptr;
    int rc = qzmNet.qzmcomms(reply, host, QZM_REQUEST_PORT, "J", _authObject, "");
    if (rc != QZM_OK) {
        report_error(T, "failed to contact qzm to verify authentication");
        delete[] reply;
        return rc;
    }
    std::string text = reply != nullptr ? reply : "";
    if (text.size() > 1 && text[1] == 'a') {
        if (interactiveFlag)
            std::cout << "User/Pass OK" << std::endl;
        // The message goes out once the credentials are accepted, at "7", the position of "debug"
        // in runMsg's severity table. Its result becomes the result of the check, so a message
        // that can't be logged also stops the caller's command.
        rc = _logMsg.empty() ? static_cast<int>(QZM_OK) : qzmActions.serviceLog("0", "7", _logMsg, host, 5, _authObject, "", "");
    } else {
        std::string user = _authObject.empty() ? "" : _authObject[0];
        report_error(T, "[" + user + "@" + host + "]: " + qzmResponse.getQZMResponseMsg(reply));
        rc = Debug::setError(QZM_COMMS_QZMERR);
    }
    delete[] reply;
    return rc;
}

int CLI::getPID()
{
    std::ifstream in(QZMCLI_PID_FILE);
    std::string line;
    if (!in.is_open()) {
        report_error("CLI::getPID()", "unable to open pidfile");
    } else {
        if (in.good())
            std::getline(in, line);
        in.close();
    }
    int pid = qzmUtils::stringToInt(line);
    // A negative number is folded into 0, the value that stands for no pid.
    return pid < 0 ? 0 : pid;
}

} // namespace qzm5
