// Service actions (stop, start, manual, block, ...) and moves.
//
// An action without a service name is applied to every service of the node
// acted on: both the number of services and their names come from that
// node's own records, so a node named on the command line is never sent the
// names (or the count) of another node's services.
//
// The credentials are checked on the node acted on too: each node keeps its
// own password file, so a check on the command host proves nothing about the
// node that carries the action out. A failed action says why.
#include "cli/cli.h"

#include <iostream>
#include <sstream>
#include <string>

#include "qzmapi/cache.h"
#include "qzmapi/debug.h"
#include "qzmapi/net.h"
#include "qzmapi/services.h"

namespace qzm5 {

static void report_error(const char *trace, const std::string &text)
{
    std::ostringstream s;
    s << text << std::endl;
    qzmDebug.error(trace, s);
}

int CLI::serviceAction(service_op_t fptr, QZMActions &c, std::string host, unsigned argc, char **argv)
{
    static const char *T = "CLI::serviceAction()";
    std::string service = _targetSvc;
    std::string node = host;
    std::string actionName = argv != nullptr && argv[_cmdIndex] != nullptr ? argv[_cmdIndex] : "";
    char **args = argv != nullptr ? argv + _cmdIndex + 1 : nullptr;
    if (argc == 1) {
        if (_targetSvc.empty())
            service = args[0];
    } else if (argc == 2) {
        if (_hostIP.empty())
            node = args[0];
        if (_targetSvc.empty())
            service = args[1];
    }

    // A wrong argument count is reported after the credentials, as before.
    if (argc > 2) {
        int rc = getAuthCredentials(host);
        if (rc != QZM_OK)
            return rc;
        report_error(T, "Invalid number of args provided");
        return Debug::setError(QZM_CLI_TOO_MANY_ARGS);
    }

    int rc = qzmNet.testNode(node, QZM_REQUEST_PORT);
    if (rc != QZM_OK) {
        report_error(T, "Failed to connect to QZM on node " + node + " : " + Debug::qzmErrorString(rc));
        return rc;
    }
    rc = getAuthCredentials(node);
    if (rc != QZM_OK)
        return rc;

    if (!service.empty()) {
        rc = (c.*fptr)(service, node, 5, _authObject, "", "");
        if (rc != QZM_OK)
            report_error(T, "Failed to apply action " + actionName + " for service " + service + " on node " + node +
                                " : " + Debug::qzmErrorString(rc));
        return rc;
    }

    // Every service of the node acted on, in the order of its records.
    unsigned n = qzmCache.getNumberOfLetterEntries(node, qzmInfo_S);
    int last = QZM_OK;
    for (unsigned x = 0; x < n; x++) {
        std::string name = qzmServices.getName(static_cast<int>(x), node);
        int status = (c.*fptr)(name, node, 5, _authObject, "", "");
        if (status != QZM_OK && status != QZM_COMMS_BADSERVICE) {
            report_error(T, "Failed to apply action " + actionName + " for service " + name + " on node " + node);
            last = status;
        }
    }
    return last;
}

int CLI::serviceMove(std::string commsHost, int quickmove, int argCount, char **argv)
{
    static const char *T = "CLI::launch() [move]";
    std::string service = _targetSvc, source = commsHost, target;
    char **args = argv + _cmdIndex + 1;
    if (argCount == 1 && !_targetSvc.empty()) {
        target = args[0];
    } else if (argCount == 2) {
        if (_targetSvc.empty())
            service = args[0];
        target = args[1];
    } else if (argCount == 3) {
        if (_hostIP.empty())
            source = args[0];
        if (_targetSvc.empty())
            service = args[1];
        target = args[2];
    } else {
        report_error(T, "invalid number of commands provided to move command");
        printCmdSyntax(help_move);
        return Debug::setError(argCount < 2 ? QZM_CLI_TOO_FEW_ARGS : QZM_CLI_TOO_MANY_ARGS);
    }
    if (qzmCache.getNumberOfLetterEntries(source, qzmInfo_C) == 0) {
        report_error(T, "could not find a cluster configured with node " + source);
        return Debug::setError(QZM_NO_CLUSTER);
    }
    int rc = getAuthCredentials(source);
    if (rc != QZM_OK)
        return rc;
    return qzmActions.serviceMove(service, target, _authObject, "", "", static_cast<unsigned>(attemptCount),
                                  quickmove, stickyFlag ? 1 : 0);
}

} // namespace qzm5
