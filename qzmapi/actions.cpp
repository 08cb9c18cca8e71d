// Service actions: resolve the node, the service and the credentials, then
// hand one request to the transport's service command.
#include "qzmapi/actions.h"
#include "qzmapi/auth.h"
#include "qzmapi/cache.h"
#include "qzmapi/cluster.h"
#include "qzmapi/debug.h"
#include "qzmapi/instances.h"
#include "qzmapi/net.h"
#include "qzmapi/services.h"
#include "qzmapi/trace_lines.h"
#include "qzmapi/utils.h"

#include <sstream>

namespace qzm5 {

// Turns each service call into a request made of a letter code, a service number, credentials and
// an optional suffix. The public methods check what is special to their request and end in
// performAction, which picks the table row, settles credentials and number and sends through
// qzmNet. Rows are found by action code, so they must stay in the order of qzm_cluster_actions.
// Refusals made here return through Debug::setError, while the result of a sent request is the
// transport's own.
struct action_entry {
    const char *letters;
    const char *name;
};

// Indexed by qzm_cluster_actions.
static const action_entry action_table[qzm_action_COUNT] = {
    {"B", "bounce"},   {"D", "timeout"},  {"E", "restart"},    {"F", "pass"},
    {"G", "stop"},     {"H", "manual"},   {"I", "auto"},       {"JA", "halt"},
    {"K", "block-stop"}, {"L ", "shutdown"}, {"U", "repair"},   {"W", "block"},
    {"X", "unblock"},  {"Y", "log"},      {"[", "recovered"},  {"@AQX", "quickstart"},
};

QZMActions::QZMActions() { qzmUtils::printClassMsg("QZMActions", false); }
QZMActions::~QZMActions() { qzmUtils::printClassMsg("~QZMActions", true); }

bool QZMActions::validateServer(std::string host)
{
    bool found = false;
    unsigned count = qzmCache.getNumberOfLetterEntries(host, qzmInfo_N);
    for (unsigned n = 0; n < count; n++) {
        if (host == qzmNode.getIP(static_cast<int>(n), host) ||
            qzmUtils::lowerStr(host) == qzmUtils::lowerStr(qzmNode.getMachineName(static_cast<int>(n), host)) ||
            host == "127.0.0.1")
            found = true;
    }
    trace_line(2, std::string("QZMActions::validateServer(): Server 'found' value = ") + (found ? "1" : "0"));
    return found;
}

// Returns the service number, or -1 when the node or the service is not recognised. The node is
// checked first, because the service list is then requested from that address.
int QZMActions::validateInstance(std::string srv, std::string addr)
{
    static const char *T = "QZMActions::validateInstance()";
    if (!validateServer(addr)) {
        error_line(T, "Node " + addr + " is not a recognised cluster node.\n Note: Node names are case-insensitive.");
        return -1;
    }
    // A text that reads as a number is returned as it is, without a look at the service list: "3"
    // gives 3. A negative result means the text is treated as a name.
    int num = qzmUtils::stringToInt(srv);
    if (num >= 0) {
        trace_line(2, "QZMActions::validateInstance(): service " + srv + " taken as number " + std::to_string(num));
        return num;
    }
    unsigned count = qzmServices.getCount(addr);
    // Names must match exactly, including case, unlike node names. The number is requested only
    // after a match.
    bool match = false;
    for (unsigned i = 0; i < count && !match; i++)
        match = qzmServices.getName(static_cast<int>(i), addr) == srv;
    if (!match) {
        error_line(T, "failed to find instance " + srv + "@" + addr);
        return -1;
    }
    num = qzmServices.getServiceNumber(srv, addr);
    trace_line(2, "QZMActions::validateInstance(): service " + srv + " is number " + std::to_string(num));
    return num;
}

authvec_t QZMActions::processAuth(authvec_t authvec, std::string username, std::string password)
{
    // A vector of exactly two entries counts as ready credentials, and username and password are
    // then ignored. With any other size a new object is built from the two.
    if (authvec.size() == 2)
        return authvec;
    return qzmAuth.genObject(username, password, "");
}

// The common end of the public methods. A svcNum of 0 or more is used as given, which spares
// callers that already resolved the service a second lookup; -1 asks for resolution from the
// service text.
int QZMActions::performAction(std::string service, std::string address, unsigned attempts, authvec_t authvec,
                              std::string username, std::string password, qzm_cluster_actions action, int svcNum,
                              std::string cmdSuffix)
{
    // The cast turns a negative code into a large number, so one comparison guards both ends of
    // the table index below.
    if (static_cast<unsigned>(action) >= qzm_action_COUNT) {
        error_line("QZMActions::performAction()", "no command provided");
        return Debug::setError(QZM_EMPTY_COMMAND);
    }
    const action_entry &a = action_table[action];
    std::string pfx = std::string("QZMActions::performAction(): [") + a.name + "] ";
    trace_line(2, pfx + "Command IP     :" + address);
    trace_line(2, pfx + "Service        :" + service);
    trace_line(2, pfx + "Attempts       :" + std::to_string(attempts));
    if (Debug::getDebugLevel() >= 3)
        trace_line(3, pfx + "Authentication :" + (authvec.empty() ? std::string() : authvec[0]));
    trace_line(1, std::string("QZMActions::performAction(): ") + a.name + " requested for service " + service + " on " +
                 address);

    authvec_t creds = processAuth(authvec, username, password);
    // An empty service text means a request for the node as a whole and becomes number 0, without
    // validateInstance and so without its node check.
    int num;
    if (svcNum >= 0)
        num = svcNum;
    else if (service.empty())
        num = 0;
    else
        num = validateInstance(service, address);
    // -1 is refused by the transport's range check as "Invalid service ID".
    return qzmNet.serviceCommand(address, QZM_REQUEST_PORT, a.letters, creds, static_cast<unsigned>(num), attempts,
                                 cmdSuffix);
}

// Defines the actions that need no checks of their own. They pass -1, so performAction resolves
// the name, and an unknown service travels on as -1 to the transport instead of being refused here
// with QZM_SVC_INVALID.
#define SIMPLE_ACTION(method, code)                                                                                \
    int QZMActions::method(std::string service, std::string address, unsigned attempts, authvec_t authvec,        \
                           std::string username, std::string password)                                             \
    {                                                                                                              \
        return performAction(service, address, attempts, authvec, username, password, code, -1, "");             \
    }

SIMPLE_ACTION(serviceManual, qzm_action_manual)
SIMPLE_ACTION(serviceAuto, qzm_action_auto)
SIMPLE_ACTION(serviceBlockStop, qzm_action_bstop)
SIMPLE_ACTION(serviceBlock, qzm_action_block)
SIMPLE_ACTION(serviceUnblock, qzm_action_unblock)
SIMPLE_ACTION(serviceBounce, qzm_action_bounce)
SIMPLE_ACTION(servicePass, qzm_action_pass)
SIMPLE_ACTION(serviceRestart, qzm_action_restart)
SIMPLE_ACTION(serviceRepair, qzm_action_repair)
SIMPLE_ACTION(serviceQuickstart, qzm_action_quickstart)
SIMPLE_ACTION(serviceRecovered, qzm_action_recovered)
SIMPLE_ACTION(serviceHalt, qzm_action_halt)
#undef SIMPLE_ACTION

int QZMActions::serviceStop(std::string service, std::string address, unsigned attempts, authvec_t authvec,
                            std::string username, std::string password)
{
    // Resolved here rather than in performAction, because the number is needed to find the
    // service's instances. It is passed on later, so the lookup happens once.
    int num = validateInstance(service, address);
    if (num < 0)
        return Debug::setError(QZM_SVC_INVALID);
    unsigned clusters = qzmCache.getNumberOfLetterEntries(address, qzmInfo_C);
    unsigned instances = qzmCache.getNumberOfLetterEntries(address, qzmInfo_I);
    // Without a cluster entry the request ends here, before the instance states are read.
    if (clusters == 0)
        return Debug::setError(QZM_NO_CLUSTER);
    trace_line(1, "QZMActions::serviceStop(): Service number passed: " + std::to_string(num));
    bool stoppedAuto = false;
    for (unsigned i = 0; i < instances; i++) {
        // Instances of other services on the node are skipped; those left are the copies of this
        // service.
        if (qzmInstances.getServiceNumber(static_cast<int>(i), address) != num)
            continue;
        std::string state = qzmInstances.getState(static_cast<int>(i), address);
        int mode = qzmInstances.getPriority(static_cast<int>(i), address);
        trace_line(1, "QZMActions::serviceStop(): == SERVICE STOP TARGET STATUS ==");
        trace_line(1, "QZMActions::serviceStop(): \tService Number: " + std::to_string(num));
        trace_line(1, "QZMActions::serviceStop(): \tState: " + state);
        trace_line(1, "QZMActions::serviceStop(): \tPriority: " + std::to_string(mode));
        // One matching instance is enough, and later ones do not clear the flag. With one copy
        // running and another stopped at priority 1, the request still becomes manual.
        if (state == "stopped" && mode == 1)
            stoppedAuto = true;
    }
    // Sends the manual code H in place of the stop code G. With no instances the flag stays false
    // and the plain stop is sent.
    if (stoppedAuto) {
        trace_line(1, "QZMActions::serviceStop(): Stop requested on stopped/auto service - setting manual mode");
        return performAction(service, address, attempts, authvec, username, password, qzm_action_manual, num, "");
    }
    return performAction(service, address, attempts, authvec, username, password, qzm_action_stop, num, "");
}

int QZMActions::serviceTimeout(std::string service, std::string address, std::string initimeout,
                               std::string runtimeout, unsigned attempts, authvec_t authvec, std::string username,
                               std::string password)
{
    static const char *T = "QZMActions::serviceTimeout()";
    // Both texts become numbers before the checks, and these numbers form the suffix: "60" and
    // "300" are sent as "60 300".
    int init = qzmUtils::stringToInt(initimeout);
    int runt = qzmUtils::stringToInt(runtimeout);
    // 0 is allowed here, while a negative result is refused together with values over 10800.
    if (init < 0 || init > 10800) {
        error_line(T, "initimeout must be a value in the range 0 - 10800");
        return Debug::setError(QZM_RANGE_INITIMEOUT);
    }
    // Without a poll time the lower limit of the run timeout is unknown: an
    // unreadable poll time refuses the request instead of letting any value pass.
    int poll = qzmCluster.getPollTime(address);
    if (poll <= 0) {
        error_line(T, "unable to obtain polltime value from cluster");
        return Debug::setError(QZM_POLLTIME_ERROR);
    }
    // With a poll time of 5, 3 * 5 is 15, so 16 is the lowest run timeout accepted. With a poll
    // time of 3600 the product is already 10800 and no value passes.
    if (!(runt > 3 * poll && runt <= 10800)) {
        error_line(T, "runtimeout must be a value in the range [(3 * poll) + 1] - 10800");
        return Debug::setError(QZM_RANGE_RUNTIMEOUT);
    }
    // Looked up last, so range and poll time errors are reported before an unknown service. A -1
    // stops here with QZM_SVC_INVALID and does not reach the transport.
    int num = validateInstance(service, address);
    if (num < 0)
        return Debug::setError(QZM_SVC_INVALID);
    // The daemon gets the numbers that were checked, not the raw texts.
    return performAction(service, address, attempts, authvec, username, password, qzm_action_timeout, num,
                         std::to_string(init) + " " + std::to_string(runt));
}

int QZMActions::serviceShutdown(std::string address, unsigned attempts, authvec_t authvec, std::string username,
                                std::string password)
{
    // Checked here because the empty service text below makes performAction use number 0 and skip
    // validateInstance, where the node would otherwise be checked.
    if (!validateServer(address)) {
        error_line("QZMActions::serviceShutdown()", "cannot find server " + address);
        return Debug::setError(QZM_SVC_UNKNOWN);
    }
    return performAction("", address, attempts, authvec, username, password, qzm_action_shutdown, -1, "");
}

int QZMActions::serviceLog(std::string msgType, std::string logLevel, std::string message, std::string address,
                           unsigned attempts, authvec_t authvec, std::string username, std::string password)
{
    // The message type travels in the place of the service number. A text that gives a negative
    // number counts as type 0.
    int type = qzmUtils::stringToInt(msgType);
    if (type < 0)
        type = 0;
    // The level and the message form the suffix, joined by one blank: level "2" and message "disk
    // full" become "2 disk full".
    return performAction("", address, attempts, authvec, username, password, qzm_action_log, type,
                         logLevel + " " + message);
}

} // namespace qzm5
