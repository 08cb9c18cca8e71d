// Moving a running service to another node.
//
// The daemons decide where a service runs, so the move works through modes:
// every node but the target is set manual, the target automatic (or
// quickstart), the source stops the service, and once the target has taken
// it over both get their earlier modes back. The checks run in the caller's
// process; the work runs in a forked child while the caller exits.
#include "qzmapi/actions.h"
#include "qzmapi/cache.h"
#include "qzmapi/cluster.h"
#include "qzmapi/debug.h"
#include "qzmapi/instances.h"
#include "qzmapi/net.h"
#include "qzmapi/response.h"
#include "qzmapi/services.h"
#include "qzmapi/utils.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qzm5 {

// Checks a move request, then drives it with the ordinary service actions and polls the records
// for their effect. Bad input, refused credentials or a target that already runs the service is
// reported before the fork, while no mode has changed. After the fork the order matters: snapshot,
// manual, verify, enable the target, stop, verify, restore. The polls use the attempt count and
// the fixed sleep, so the bounds here cap one wait at 300 * 3 = 900 seconds.
static const unsigned atmptMin = 1;
static const unsigned atmptMax = 300;
static const unsigned sleepSecs = 3;
static const char *const T = "QZMActions::serviceMove()";

static void log_error(const std::string &text)
{
    std::ostringstream s;
    s << text << std::endl;
    qzmDebug.error(T, s);
}

static void trace(int level, const std::string &text)
{
    if (Debug::getDebugLevel() < level)
        return;
    std::ostringstream s;
    s << "QZMActions::serviceMove(): " << text << std::endl;
    qzmDebug.write(s);
}

// One row per instance record of a node: service number, state, mode, unblocked.
struct snapshot_row {
    int number, state, mode, unblocked;
};

// Copies the records by position. The service number need not equal that position, so mode_of
// searches the copy by number. Priority is the getter's word for what the row calls mode.
static std::vector<snapshot_row> take_snapshot(const std::string &node)
{
    std::vector<snapshot_row> rows;
    unsigned count = qzmInstances.getCount(node);
    for (unsigned i = 0; i < count; i++) {
        int l = static_cast<int>(i);
        rows.push_back({qzmInstances.getServiceNumber(l, node), qzmInstances.getStateNum(l, node),
                        qzmInstances.getPriority(l, node), qzmInstances.getUnblocked(l, node)});
    }
    return rows;
}

// Reads value until it meets the condition: at most attempts reads, sleepSecs apart.
static bool poll_until(unsigned attempts, const std::function<bool()> &condition)
{
    // The condition is tested before the first sleep, so a state already reached costs no wait.
    // With 5 attempts it is read at 0, 3, 6, 9 and 12 seconds and given up at 15, which matches
    // attemptTimeout.
    for (unsigned count = 0;;) {
        if (condition())
            return true;
        sleep(sleepSecs);
        if (++count >= attempts)
            return false;
    }
}

// The background part lets go of the caller's pipes. A program that reads
// our output through a pipe (a shell's $(...), a pipeline) sees its end only
// once every writer is gone: kept, it would wait for the whole move. The
// move's errors still reach a terminal or a file, and always the API log.
static void release_output_pipes()
{
    int null = -1;
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat st {};
        if (fstat(fd, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
            continue;
        // Opened once, at the first pipe found, and shared by both descriptors. dup2 doesn't copy
        // the close-on-exec flag, so the replaced outputs stay open across an exec. If the open
        // fails, the pipe is kept.
        if (null < 0)
            null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0)
            dup2(null, fd);
    }
    // If a standard descriptor was closed at the start, open may have returned that low number,
    // and closing it here could shut an output.
    if (null > STDERR_FILENO)
        close(null);
}

// Gives -1 for a service without a record, which the restore step treats as nothing to send.
static int mode_of(const std::vector<snapshot_row> &rows, int number)
{
    for (const auto &r : rows)
        if (r.number == number)
            return r.mode;
    return -1;
}

int QZMActions::serviceQuickmove(std::string service, std::string targetNode, authvec_t authvec,
                                 std::string username, std::string password, unsigned attempts, int sticky)
{
    return serviceMove(service, targetNode, authvec, username, password, attempts, 1, sticky);
}

int QZMActions::serviceMove(std::string service, std::string targetNode, authvec_t authvec, std::string username,
                            std::string password, unsigned attempts, int quickmove, int sticky)
{
    trace(2, "Attempting to move " + service + " to " + targetNode);
    trace(2, "Attempt count : " + std::to_string(attempts));
    trace(2, std::string("Quickmove : ") + (quickmove ? "1" : "0"));
    trace(2, std::string("Sticky Move : ") + (sticky ? "1" : "0"));
    if (attempts < atmptMin || attempts > atmptMax) {
        log_error("Attempt count must be between " + std::to_string(atmptMin) + " and " + std::to_string(atmptMax) +
                  "  for a service move");
        return QZM_MVE_INVALIDATTEMPTS;
    }
    const unsigned attemptTimeout = attempts * sleepSecs;
    trace(2, "Using timeout of " + std::to_string(attemptTimeout) + " second(s) to verify service state");

    try {
        int rc = qzmNet.testNode(targetNode, QZM_REQUEST_PORT);
        if (rc != 0) {
            log_error("cannot connect to node " + targetNode);
            return rc;
        }
        authvec_t creds = processAuth(authvec, username, password);

        // The answer is a pair, node name and address; a dash as the name means that the service
        // runs nowhere.
        std::vector<std::string> where = qzmInstances.locateService(service, "127.0.0.1");
        if (where.size() != 2 || where[0] == "-") {
            log_error("Cannot locate service " + service + " - check that service exists and is in a running state");
            return QZM_SVC_UNKNOWN;
        }
        const std::string src_nde = where[0];
        const std::string src_ip = where[1];

        // The configuration is read from the source node. These counts bound the record loops
        // below, also in the child.
        unsigned nodes = qzmNode.getCount(src_ip);
        unsigned instances = qzmInstances.getCount(src_ip);
        unsigned services = qzmServices.getCount(src_ip);
        bool known = false;
        // The target must equal a configured address or machine name exactly, so NODE2 isn't found
        // where node2 is configured.
        for (unsigned n = 0; n < nodes; n++)
            if (qzmNode.getIP(static_cast<int>(n), src_ip) == targetNode ||
                qzmNode.getMachineName(static_cast<int>(n), src_ip) == targetNode)
                known = true;
        if (!known) {
            log_error("Machine " + targetNode + " is not configured to run service " + service);
            return Debug::setError(QZM_SVC_UNCONFNODE);
        }

        char *reply = nullptr;
        // J carries the credentials and no service, so a refused password ends the move here,
        // before a mode is touched.
        rc = qzmNet.qzmcomms(reply, targetNode, QZM_REQUEST_PORT, "J", creds, "");
        if (rc != QZM_OK) {
            log_error("Cannot read from qzm");
            return rc;
        }
        // Takes over the reply buffer, so the returns below release it.
        std::unique_ptr<char[]> owned(reply);
        if (strlen(reply) <= 1) {
            log_error("Bad response from QZM");
            return Debug::setError(QZM_COMMS_BADRESPONSE);
        }
        if (reply[1] != 'a') {
            log_error(qzmResponse.getQZMResponseMsg(reply));
            return Debug::setError(QZM_COMMS_QZMERR);
        }
        trace(2, "Service Exists and is running on " + src_nde);

        int s_num = 0;
        for (unsigned z = 0; z < services; z++)
            if (qzmServices.getName(static_cast<int>(z), src_ip) == service)
                s_num = qzmServices.getNumber(static_cast<int>(z), src_ip);
        trace(2, "Service Number for the service " + service + " is " + std::to_string(s_num));

        char *info = nullptr;
        rc = qzmNet.qzmcomms(info, targetNode, QZM_REQUEST_PORT, "CCN", {}, "");
        if (rc != QZM_OK) {
            log_error("Destination node doesn't exist or isn't running qzm");
            return rc;
        }
        delete[] info;
        trace(2, "Destination node exists");

        if (targetNode == src_nde || targetNode == src_ip) {
            log_error(service + " is already running on " + src_nde + " (" + src_ip + ")");
            return Debug::setError(QZM_SVC_ALREADYRUNNING);
        }
        trace(2, "Destination Node is Valid");
        for (unsigned i = 0; i < instances; i++)
            trace(1, "Service Number " + std::to_string(i) +
                         (qzmInstances.getUnblocked(static_cast<int>(i), src_ip) ? " is unblocked" : " is blocked"));

        // Text still buffered at the fork would be copied into the child and could come out twice.
        std::cout << std::flush;
        std::cerr << std::flush;
        pid_t pid = fork();
        if (pid < 0) {
            log_error("Could not fork process");
            return Debug::setError(QZM_FORK_FAIL);
        }
        if (pid > 0) {
            std::cout << "NB. This command may leave some servers in manual mode.\n"
                         "    You must manually switch them back to automatic mode\n"
                         "    after the service has moved as required.\n"
                      << std::endl;
            // On success the calling process ends here with 0, so serviceMove comes back to its
            // caller only with an error. The status says that the move was handed over, not that
            // it is complete.
            exit(0);
        }

        // The child carries out the move.
        release_output_pipes();
        // Both snapshots must precede the first mode request, because the restore step reads the
        // earlier modes from them.
        std::vector<snapshot_row> dest_snapshot = take_snapshot(targetNode);
        std::vector<snapshot_row> src_snapshot = take_snapshot(src_ip);
        for (const auto *snap : {&dest_snapshot, &src_snapshot})
            for (const auto &r : *snap) {
                trace(1, "Service Number = " + std::to_string(r.number));
                trace(1, "Service State = " + std::to_string(r.state));
                trace(1, "Service Priority = " + std::to_string(r.mode));
                trace(1, "Service Block Status = " + std::to_string(r.unblocked));
            }
        trace(1, "Source IP = " + src_ip);
        trace(1, "Destination IP = " + targetNode);
        const std::string num = std::to_string(s_num);

        for (unsigned n = 0; n < nodes; n++) {
            std::string ip = qzmNode.getIP(static_cast<int>(n), src_ip);
            std::string name = qzmNode.getMachineName(static_cast<int>(n), src_ip);
            // The source is among the nodes set manual. Nodes other than source and target get no
            // mode back later, which is what the printed notice is about.
            if (ip == targetNode || name == targetNode)
                continue;
            rc = serviceManual(num, ip, attempts, creds, username, password);
            if (rc != QZM_OK) {
                log_error("Failed to set " + service + " to manual on " + ip);
                return rc;
            }
        }

        // Looks the record up anew at each read, because the getters take a record index while
        // s_num is a service number.
        auto instance_value = [&](const std::string &node, int (Instances::*get)(int, std::string)) {
            int id = qzmInstances.getIdForServiceNumber(s_num, node);
            return (qzmInstances.*get)(id, node);
        };
        // Mode 0 is manual. Without this wait the source could still be automatic when it stops
        // and might take the service again.
        if (!poll_until(attempts, [&] { return instance_value(src_ip, &Instances::getPriority) == 0; })) {
            log_error("QZM-5 failed to verify manual status on " + src_ip + " after " + std::to_string(attemptTimeout) +
                      " second(s)");
            return Debug::setError(QZM_MVE_MANFAIL);
        }

        // The target must be enabled before the stop: with all nodes manual, none could take the
        // service over.
        if (quickmove) {
            rc = serviceQuickstart(num, targetNode, attempts, creds, username, password);
            if (rc != QZM_OK) {
                log_error("Failed to perform quickstart for " + service + " on " + targetNode);
                return rc;
            }
        } else {
            rc = serviceAuto(num, targetNode, attempts, creds, username, password);
            if (rc != QZM_OK) {
                log_error("Failed to perform auto for " + service + " on " + targetNode);
                return rc;
            }
        }

        rc = serviceStop(num, src_ip, attempts, creds, username, password);
        if (rc != QZM_OK) {
            log_error("Failed to stop " + service + " on " + src_ip);
            return rc;
        }
        trace(2, "Waiting Service is now Starting/Started");

        // State 1 is stopped. The source is checked first, so a stop that doesn't happen is told
        // apart from a target that doesn't start.
        if (!poll_until(attempts, [&] { return instance_value(src_ip, &Instances::getStateNum) == 1; })) {
            log_error("QZM-5 failed to verify stopped status on " + src_ip + " after " +
                      std::to_string(attemptTimeout) + " second(s)");
            return Debug::setError(QZM_MVE_STOPFAIL);
        }
        if (!poll_until(attempts, [&] {
                // 2 is starting and 3 running; either shows that the target has taken the service.
                int s = instance_value(targetNode, &Instances::getStateNum);
                return s == 2 || s == 3;
            })) {
            log_error("QZM-5 failed to verify starting/running status on " + targetNode + " after " +
                      std::to_string(attemptTimeout) + " second(s)");
            return Debug::setError(QZM_MVE_STARTFAIL);
        }
        trace(2, "Service is now Starting/Started");

        int dest_state, src_state;
        // Sticky swaps the two snapshots. With the source automatic (1) and the target manual (0),
        // a plain move ends with target 0 and source 1, a sticky one with target 1 and source 0.
        if (!sticky) {
            trace(1, "Sticky Mode is Disabled");
            dest_state = mode_of(dest_snapshot, s_num);
            src_state = mode_of(src_snapshot, s_num);
        } else {
            trace(1, "Sticky Mode is Enabled");
            dest_state = mode_of(src_snapshot, s_num);
            src_state = mode_of(dest_snapshot, s_num);
        }
        // Only modes 0 and 1 are sent back; for -1 or 2 no request goes out here.
        if (dest_state == 0)
            serviceManual(num, targetNode, attempts, creds, username, password);
        else if (dest_state == 1)
            serviceAuto(num, targetNode, attempts, creds, username, password);
        if (src_state == 0)
            serviceManual(num, src_ip, attempts, creds, username, password);
        else if (src_state == 1)
            serviceAuto(num, src_ip, attempts, creds, username, password);

        trace(2, "Service Move Completed Successfully");
        std::cout << std::flush;
        std::cerr << std::flush;
        // _exit skips the exit handlers and stream flushing of the copied process, hence the two
        // flushes before it.
        _exit(0);
    } catch (const std::exception &e) {
        log_error(std::string("Exception Occurred - ") + e.what());
        return Debug::setError(QZM_EXCEPT_SVCMVE);
    }
}

} // namespace qzm5
