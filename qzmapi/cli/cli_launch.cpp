// Entry of qzmcli: switches, the connection check, then the command word's
// branch. The commands that are only a call or two of the client API
// (discovery, vname, timeout, sysdown, msg, locate, isblocked) live here;
// the larger ones have files of their own.
#include "cli/cli.h"

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "qzmapi/cache.h"
#include "qzmapi/cluster.h"
#include "qzmapi/debug.h"
#include "qzmapi/instances.h"
#include "qzmapi/net.h"
#include "qzmapi/services.h"
#include "qzmapi/utils.h"

namespace qzm5 {

const char *const QZMCLI_PASSWORD_MASK = "********";

CLI qzmCLI;

CLI::CLI() { qzmUtils::printClassMsg("CLI", false); }

CLI::~CLI() = default;

static void report_error(const std::string &trace, const std::string &text)
{
    std::ostringstream s;
    s << text << std::endl;
    qzmDebug.error(trace, s);
}

static const char *const ARG_COUNT_ERROR = "Invalid number of args provided";
static const char *const LOCAL_ONLY_ERROR = "this command is not supported in local only mode";

// Has to run after handleFlags, which records where the password stood. Each entry is an argument
// index and an offset: with offset 2, an argument that began with "-p" is logged as "-p********";
// with offset 0 the mask stands alone. The offset must not exceed the length of the wiped
// argument, or substr throws.
void CLI::logArguments(int argc, char **argv)
{
    if (Debug::getDebugLevel() < 1)
        return;
    std::ostringstream s;
    s << "CLI::launch(): ==== ARGUMENTS LIST START ====" << std::endl;
    for (int i = 0; i < argc; i++) {
        std::string element = argv[i] != nullptr ? argv[i] : "";
        // The password was wiped from argv when read; mask its place so the
        // log shows neither the secret nor its length.
        for (const auto &at : _passwordAt)
            if (at.first == i)
                element = element.substr(0, at.second) + QZMCLI_PASSWORD_MASK;
        s << "CLI::launch(): argv[" << i << "] = " << element << std::endl;
    }
    s << "CLI::launch(): ===== ARGUMENTS LIST END =====\n" << std::endl;
    qzmDebug.write(s);
}

// The order of the steps matters. Switches come first because they fill the fields the branches
// read; discovery and isrunning come before the connection check, so they don't depend on the
// command host answering; everything after the check can count on a reachable daemon and cached
// records.
int CLI::launch(int argc, char **argv)
{
    Debug::cliMode = true;
    int rc = handleFlags(argc, argv);
    // Not a failure: the switches alone completed the run, so the code is turned into exit status
    // 0.
    if (rc == QZM_CLI_QUIT)
        return QZM_OK;
    if (rc != QZM_OK)
        return rc;
    logArguments(argc, argv);

    // std::cout and std::cerr write through the C streams by default, so reopening those two
    // quiets both. It comes after handleFlags, so what the switches print is still seen; from here
    // on the exit status carries the result.
    if (silentFlag) {
        if (std::freopen("/dev/null", "w", stdout) == nullptr || std::freopen("/dev/null", "w", stderr) == nullptr) {
            // Quiet was asked for; a failure to arrange it must not talk.
        }
    }

    if (_cmdIndex >= argc) {
        report_error("CLI::launch()", "no command supplied");
        printHelpList();
        return Debug::setError(QZM_CLI_NO_ARG);
    }
    std::string cmd = argv[_cmdIndex];
    // With "qzmcli -v stop web", argc is 4 and _cmdIndex is 2, so argCount is 1 and args[0] is
    // "web".
    int argCount = argc - _cmdIndex - 1;
    char **args = argv + _cmdIndex + 1;

    if (cmd == "findclusters" || cmd == "clusters" || cmd == "bootstrap")
        return runDiscovery(cmd, argCount, args);
    if (cmd == "isrunning")
        return runIsRunning(argCount);

    std::string host;
    // Fills host, which is the default target of the commands below.
    rc = _initialIPChecks(host);
    if (rc != QZM_OK) {
        report_error("CLI::launch()", "Cannot talk to QZM on node " + host + " - " + "Please " +
                                          "check that QZM is running and accessible on this node");
        return rc;
    }

    if (cmd == "list" || cmd == "interfaces" || cmd == "nodes" || cmd == "heartbeats")
        return runListing(cmd, host, argCount, args);
    if (cmd == "vname")
        return runVname(host, argCount);

    struct action {
        const char *word;
        service_op_t op;
    };
    // Several words share an operation: "start", "auto" and "automatic" all call serviceAuto, and
    // "restart" is the same as "bounce". A new action needs a row here with a method of the
    // service_op_t signature; its help row is separate.
    static const action actions[] = {
        {"stop", &QZMActions::serviceStop},         {"auto", &QZMActions::serviceAuto},
        {"automatic", &QZMActions::serviceAuto},    {"start", &QZMActions::serviceAuto},
        {"manual", &QZMActions::serviceManual},     {"block", &QZMActions::serviceBlock},
        {"unblock", &QZMActions::serviceUnblock},   {"bounce", &QZMActions::serviceBounce},
        {"restart", &QZMActions::serviceBounce},    {"pass", &QZMActions::servicePass},
        {"repair", &QZMActions::serviceRepair},     {"repaired", &QZMActions::serviceRepair},
        {"recovered", &QZMActions::serviceRecovered}, {"halt", &QZMActions::serviceHalt},
    };
    // The whole argv is passed, not args, because serviceAction finds the command word through
    // _cmdIndex and quotes it in its error messages.
    for (const auto &a : actions)
        if (cmd == a.word)
            return serviceAction(a.op, qzmActions, host, static_cast<unsigned>(argCount), argv);

    if (cmd == "timeout")
        return runTimeout(host, argCount, args);
    if (cmd == "sysdown" || cmd == "shutdown")
        return runSysdown(host, argCount, args);
    // The comparison gives 1 for quickmove and 0 for move, which serviceMove passes on as its
    // quickmove argument.
    if (cmd == "move" || cmd == "quickmove")
        return serviceMove(host, cmd == "quickmove", argCount, argv);
    if (cmd == "msg" || cmd == "qzmlog")
        return runMsg(host, argCount, args);
    if (cmd == "modes") {
        std::string target = host;
        // An address in _hostIP takes precedence over a node given as a word; status and sysdown
        // follow the same rule.
        if (argCount == 1 && _hostIP.empty())
            target = args[0];
        if (argCount > 1) {
            report_error("CLI::launch() [modes]", ARG_COUNT_ERROR);
            return Debug::setError(QZM_CLI_TOO_MANY_ARGS);
        }
        printServiceModes(target);
        // printServiceModes returns nothing, so its outcome is read from the API's last error;
        // printServiceStatus below returns its own code.
        return Debug::getError();
    }
    if (cmd == "status" || cmd == "stat") {
        std::string target = host;
        if (argCount == 1 && _hostIP.empty())
            target = args[0];
        if (argCount > 1) {
            report_error("CLI::launch() [status]", ARG_COUNT_ERROR);
            return Debug::setError(QZM_CLI_TOO_MANY_ARGS);
        }
        return printServiceStatus(target);
    }
    if (cmd == "debug")
        return runDebug(argCount, args);
    if (cmd == "dump")
        return runDump();
    if (cmd == "locate")
        return runLocate(host, argCount, args);
    if (cmd == "isblocked")
        return runIsBlocked(argCount, args);

    // Unknown words get this far only after the connection check, so a mistyped command against an
    // unreachable node ends with the connection error instead.
    report_error("CLI::launch()", "could not find command '" + cmd + "'");
    printHelpList();
    return Debug::setError(QZM_CLI_UNKNOWN_CMD);
}

// "findclusters" still works as another name for "clusters": it prints the notice and then runs in
// the same mode.
int CLI::runDiscovery(const std::string &cmd, int argCount, char **args)
{
    if (cmd == "findclusters") {
        std::cout << "\n !!!WARNING: 'findclusters' command deprecated - "
                  << "use 'clusters' or 'bootstrap' command instead!!!\n"
                  << std::endl;
    }
    int mode = cmd == "bootstrap" ? qzm_discover_bootstrap : qzm_discover_cluster;
    if (localFlag) {
        report_error("CLI::launch() [clusters]", LOCAL_ONLY_ERROR);
        return Debug::setError(QZM_CLI_LOCALONLY);
    }
    if (argCount > 1) {
        report_error("CLI::launch() [clusters/bootstrap]", ARG_COUNT_ERROR);
        return Debug::setError(QZM_CLI_TOO_MANY_ARGS);
    }
    return qzmNet.discoverClusters(argCount == 1 ? args[0] : "", mode, verboseFlag);
}

// The status of a listing: the API's last error, or the usage error when the
// API recorded none (a wrong argument count is never a success).
static int listing_status(bool argumentError)
{
    if (argumentError && Debug::getError() == QZM_OK)
        Debug::setError(QZM_CLI_TOO_MANY_ARGS);
    return Debug::getError();
}

// Words that were not given become empty strings, which the listings take as no filter. A wrong
// count is noted in a flag instead of returning at once, so that the stream and mode changes made
// for "list" and "nodes" are undone on that path too.
int CLI::runListing(const std::string &cmd, const std::string &host, int argCount, char **args)
{
    std::string first = argCount >= 1 ? args[0] : "";
    std::string second = argCount >= 2 ? args[1] : "";
    if (cmd == "list") {
        if (localFlag) {
            report_error("CLI::launch() [list]", LOCAL_ONLY_ERROR);
            return Debug::setError(QZM_CLI_LOCALONLY);
        }
        // Everything said on the error stream is held back: shown only at
        // debug level 1 and above, after the listing.
        std::ostringstream held;
        // Errors reach std::cerr through the API logger, so swapping its buffer catches those of
        // the listing too. The old buffer must be back before held is destroyed, or std::cerr
        // would be left pointing at a dead object.
        std::streambuf *saved = std::cerr.rdbuf(held.rdbuf());
        bool bad = argCount > 2;
        if (bad)
            report_error("CLI::launch() [list]", ARG_COUNT_ERROR);
        else
            printServicesList(verboseFlag, first, second, host);
        std::cerr.rdbuf(saved);
        if (Debug::getDebugLevel() >= 1 && !held.str().empty())
            std::cout << "errors:\n" << held.str() << std::endl;
        return listing_status(bad);
    }
    if (cmd == "interfaces") {
        if (localFlag) {
            report_error("CLI::launch() [interfaces]", LOCAL_ONLY_ERROR);
            return Debug::setError(QZM_CLI_LOCALONLY);
        }
        bool bad = argCount > 2;
        if (bad)
            report_error("CLI::launch() [interfaces]", ARG_COUNT_ERROR);
        else
            printInterfacesList(verboseFlag, first, second, host);
        return listing_status(bad);
    }
    if (cmd == "nodes") {
        // In local mode the command host is listed even if a node was named.
        std::string target = (localFlag || argCount == 0) ? host : first;
        // The logger shows errors on std::cerr while this flag is on, so turning it off keeps them
        // out of the node listing; it is set again before returning.
        Debug::cliMode = false;
        bool bad = argCount > 1;
        if (bad)
            report_error("CLI::launch() [nodes]", ARG_COUNT_ERROR);
        else
            printNodesList(verboseFlag, target, true);
        Debug::cliMode = true;
        return listing_status(bad);
    }
    // heartbeats
    if (localFlag) {
        // The last listing has no test of its own: launch() sends four words here, and the other
        // three have returned by now. A fifth word needs a branch above this one, or it would be
        // treated as heartbeats.
        report_error("CLI::launch() [heartbeats]", LOCAL_ONLY_ERROR);
        return Debug::setError(QZM_CLI_LOCALONLY);
    }
    bool bad = argCount > 1;
    if (bad)
        report_error("CLI::launch() [heartbeats]", ARG_COUNT_ERROR);
    else
        printHeartbeatsList(verboseFlag, first, host);
    return listing_status(bad);
}

// Returns the first match, so a number that appears twice gives the lower line. A node with no
// cached service records gives -1 as well.
int serviceLineForNumber(int number, const std::string &node)
{
    unsigned lines = qzmCache.getNumberOfLetterEntries(node, qzmInfo_S);
    for (unsigned s = 0; s < lines; s++)
        if (qzmServices.getNumber(static_cast<int>(s), node) == number)
            return static_cast<int>(s);
    return -1;
}

// The state number of the node's instance of a service number; -1 when the
// node has no instance of it. Instance lines list only the services the node
// serves, so they are matched by number, never by position.
static int instance_state_for_number(int number, const std::string &node)
{
    unsigned lines = qzmCache.getNumberOfLetterEntries(node, qzmInfo_I);
    for (unsigned i = 0; i < lines; i++)
        if (qzmInstances.getServiceNumber(static_cast<int>(i), node) == number)
            return qzmInstances.getStateNum(static_cast<int>(i), node);
    return -1;
}

// Answers one of two questions. With _floatName set, it tells whether that name is up on this
// host; without it, it prints the float name of each service in state 3, one per line. The exit
// status is 0 either way, so a script has to read the printed word.
int CLI::runVname(const std::string &host, int argCount)
{
    if (argCount > 0) {
        std::cout << "error: the vname command doesn't accept arguments" << std::endl;
        return Debug::setError(QZM_CLI_TOO_MANY_ARGS);
    }
    unsigned n = qzmCache.getNumberOfLetterEntries(host, qzmInfo_S);
    bool matched = false;
    for (unsigned s = 0; s < n; s++) {
        int line = static_cast<int>(s);
        // A service this host has no instance of gives -1, which equals neither 3 nor 1 and so
        // prints no state.
        int state = instance_state_for_number(qzmServices.getNumber(line, host), host);
        std::string floatName = qzmServices.getFloat(line, host);
        if (!_floatName.empty()) {
            if (floatName == _floatName) {
                if (state == 3)
                    std::cout << "running" << std::endl;
                else if (state == 1)
                    std::cout << "stopped" << std::endl;
                // Set for any state, so a name that belongs to the host but is neither running nor
                // stopped prints nothing, not "cannot run here".
                matched = true;
            }
        } else if (state == 3) {
            std::cout << floatName << std::endl;
        }
    }
    if (!_floatName.empty() && !matched)
        std::cout << "cannot run here" << std::endl;
    return QZM_OK;
}

// Words are taken by position: service and two timeouts, or node, service and two timeouts.
// "timeout web 60 30" sets initimeout to 60 and runtimeout to 30. A word whose value a switch
// already gave keeps its place but is ignored; the two-word form needs the service from a switch.
int CLI::runTimeout(const std::string &commandHost, int argCount, char **args)
{
    std::string service = _targetSvc, host = commandHost, initimeout, runtimeout;
    if (argCount == 2 && !_targetSvc.empty()) {
        initimeout = args[0];
        runtimeout = args[1];
    } else if (argCount == 3) {
        if (_targetSvc.empty())
            service = args[0];
        initimeout = args[1];
        runtimeout = args[2];
    } else if (argCount == 4) {
        if (_hostIP.empty())
            host = args[0];
        if (_targetSvc.empty())
            service = args[1];
        initimeout = args[2];
        runtimeout = args[3];
    } else {
        report_error("CLI::launch() [timeout]", ARG_COUNT_ERROR);
        return Debug::setError(argCount < 2 ? QZM_CLI_TOO_FEW_ARGS : QZM_CLI_TOO_MANY_ARGS);
    }
    // Checked on the node that will be changed, which may differ from the command host, and it
    // fills the _authObject used by the call below.
    int rc = getAuthCredentials(host);
    if (rc != QZM_OK)
        return rc;
    return qzmActions.serviceTimeout(service, host, initimeout, runtimeout, 5, _authObject, "", "");
}

int CLI::runSysdown(const std::string &commandHost, int argCount, char **args)
{
    // With no word, the command host itself is the node to shut down.
    std::string host = commandHost;
    if (argCount == 1 && _hostIP.empty())
        host = args[0];
    if (argCount > 1) {
        report_error("CLI::launch() [sysdown]", ARG_COUNT_ERROR);
        return Debug::setError(QZM_CLI_TOO_MANY_ARGS);
    }
    int rc = getAuthCredentials(host);
    if (rc != QZM_OK)
        return rc;
    return qzmActions.serviceShutdown(host, 5, _authObject, "", "");
}

int CLI::runMsg(const std::string &host, int argCount, char **args)
{
    if (argCount == 0) {
        report_error("CLI::launch() [msg|qzmlog]", "this command requires args");
        return Debug::setError(QZM_CLI_NO_ARG);
    }
    // The position in the table is the number sent, in the usual syslog order from 0 for emerg to
    // 7 for debug, so the entries must not be reordered. "msg warn disk full" sends severity 4
    // with the text "disk full".
    static const char *const severities[] = {"emerg", "alert", "crit", "err", "warn", "notice", "info", "debug"};
    int severity = -1;
    for (int i = 0; i < 8; i++)
        if (std::string(args[0]) == severities[i])
            severity = i;
    if (severity < 0) {
        printFullCmdHelp("msg");
        return Debug::setError(QZM_CLI_INVALID_ARG);
    }
    // A severity with no text is accepted, but nothing is sent and no credentials are asked for.
    if (argCount == 1)
        return QZM_OK;
    std::string message;
    for (int i = 1; i < argCount; i++) {
        if (i > 1)
            message += " ";
        message += args[i];
    }
    // Echoed before the credentials are checked, so the text appears even if the login is then
    // refused.
    std::cout << message << std::endl;
    int rc = getAuthCredentials(host);
    if (rc != QZM_OK)
        return rc;
    return qzmActions.serviceLog("0", std::to_string(severity), message, host, 1, _authObject, "", "");
}

int CLI::runLocate(const std::string &host, int argCount, char **args)
{
    if (localFlag) {
        report_error("CLI::launch() [locate]", LOCAL_ONLY_ERROR);
        return Debug::setError(QZM_CLI_LOCALONLY);
    }
    // A service given by switch wins and any words are then ignored; otherwise exactly one word is
    // needed.
    std::string service = _targetSvc;
    if (service.empty() && argCount == 1)
        service = args[0];
    if (service.empty()) {
        report_error("CLI::launch() [locate]", ARG_COUNT_ERROR);
        return Debug::setError(argCount == 0 ? QZM_CLI_TOO_FEW_ARGS : QZM_CLI_TOO_MANY_ARGS);
    }
    std::vector<std::string> where = qzmInstances.locateService(service, host);
    // Guarantees two elements, so both indexes below are valid, and lets "-" mark a service that
    // was not found. The dash is still printed, so the caller gets one line of output in either
    // case, with the exit status telling them apart.
    if (where.size() < 2)
        where = {"-", "-"};
    std::cout << (ipFlag ? where[1] : where[0]) << std::endl;
    if (where[0] == "-")
        return Debug::setError(QZM_SVC_UNKNOWN);
    return QZM_OK;
}

// The answer is also the exit status: 1 for blocked and 0 for unblocked, so a nonzero status is
// not always an error. The service comes first and the node second, the reverse of the two-word
// service actions.
int CLI::runIsBlocked(int argCount, char **args)
{
    if (argCount < 2) {
        report_error("CLI::launch() [isblocked]", "not enough arguments provided");
        return Debug::setError(QZM_CLI_TOO_FEW_ARGS);
    }
    if (argCount > 2) {
        report_error("CLI::launch() [isblocked]", "too many arguments provided");
        return Debug::setError(QZM_CLI_TOO_MANY_ARGS);
    }
    std::string service = args[0], host = args[1];
    int r = qzmInstances.isServiceBlocked(service, host);
    if (r == 0 || r == 1) {
        std::cout << service << " is " << (r == 1 ? "blocked" : "unblocked") << " on " << host << std::endl;
        return r;
    }
    std::cout << "Unable to obtain block status for unknown service '" << service << "'" << std::endl;
    return QZM_SVC_UNKNOWN;
}

} // namespace qzm5
