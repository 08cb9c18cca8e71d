// isrunning, debug and dump: the local daemon through its pid file.
//
// debug and dump send SIGUSR1 to the pid the file names. A pid file outlives
// a crashed daemon, and its pid may since belong to any other process, which
// SIGUSR1 would kill; so the signal goes only to a live process whose program
// is qzmmon. The dump marker lives in world-writable /tmp, so it is opened
// without following a symbolic link and must be a plain file.
#include "cli/cli.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "qzmapi/cache.h"
#include "qzmapi/debug.h"
#include "qzmapi/net.h"
#include "qzmapi/trace_lines.h"
#include "qzmapi/utils.h"
#include "qzmlib/process.h"

namespace qzm5 {

const char *const QZMCLI_DEBUG_MARKER = "/tmp/qzmmondebug";

static const char *const DAEMON_PROGRAM = "qzmmon";

static void report_error(const char *trace, const std::string &text)
{
    std::ostringstream s;
    s << text << std::endl;
    qzmDebug.error(trace, s);
}

int CLI::signalTarget(const char *trace, bool forSignal)
{
    int pid = getPID();
    if (pid < 1) {
        if (qzmUtils::fileExists(QZMCLI_PID_FILE))
            report_error(trace, std::string("no process id found in ") + QZMCLI_PID_FILE);
        return 0;
    }
    trace_line(1, std::string(trace) + ": pid = " + std::to_string(pid));
    std::string program = process_program_name(pid);
    if (program.empty()) {
        // A process this user may not look at is running all the same: the
        // signal would be refused too, so that refusal is the answer.
        int err = errno;
        if ((err == EACCES || err == EPERM) && (kill(pid, 0) == 0 || errno != ESRCH)) {
            if (!forSignal)
                return pid;
            if (kill(pid, 0) != 0)
                err = errno;
            report_error(trace, std::string("Failed to send signal to qzmmon: ") + strerror(err));
            return -1;
        }
        report_error(trace, "qzmmon is not running (no process " + std::to_string(pid) + ", named in " +
                                QZMCLI_PID_FILE + ")");
        return 0;
    }
    if (program != DAEMON_PROGRAM) {
        report_error(trace, "process " + std::to_string(pid) + " named in " + QZMCLI_PID_FILE + " is " + program +
                                ", not qzmmon");
        return 0;
    }
    return pid;
}

int CLI::runIsRunning(int argCount)
{
    static const char *T = "CLI::launch() [isrunning]";
    if (!_hostIP.empty()) {
        report_error(T, "This command does not support the host flag");
        return Debug::setError(QZM_CLI_TOO_MANY_ARGS);
    }
    if (argCount > 0) {
        report_error(T, "this command does not accept arguments");
        return Debug::setError(QZM_CLI_TOO_MANY_ARGS);
    }
    Debug::cliMode = false;
    int rc = qzmCache.refreshCache("127.0.0.1", QZM_REQUEST_PORT, false);
    if (rc != QZM_OK) {
        if (verboseFlag)
            std::cout << "Cannot Talk to QZM, qzmmon may not be running" << std::endl;
        Debug::cliMode = true;
        return Debug::setError(QZM_COMMS_NORESPONSE);
    }
    Debug::cliMode = true;
    // The daemon answers; the pid file must name it, or the tools that
    // signal it (debug, dump) would not reach it: say what is wrong with it.
    int pid = signalTarget(T, false);
    if (pid < 1) {
        if (verboseFlag)
            std::cout << "Unable to open pidfile" << std::endl;
        return Debug::setError(QZM_CLI_PIDERROR);
    }
    if (verboseFlag)
        std::cout << "qzmmon is running, pid=" << pid << std::endl;
    return QZM_OK;
}

int CLI::runDebug(int argCount, char **args)
{
    static const char *T = "CLI::launch() [debug]";
    int pid = signalTarget(T);
    if (pid < 1)
        return Debug::setError(pid < 0 ? QZM_CLI_KILL_FAILED : QZM_CLI_PIDERROR);
    int n = 1;
    if (argCount == 1)
        n = qzmUtils::stringToInt(args[0]);
    trace_line(1, std::string(T) + ": pid = " + std::to_string(pid) + ", increments = " + std::to_string(n));
    if (n < 1 || n > 7) {
        report_error(T, "invalid debug value entered - please enter a value between 1 - 7");
        return Debug::setError(QZM_CLI_INVALID_ARG);
    }
    // Nothing buffered may be written twice, by the parent and the child.
    std::cout.flush();
    std::cerr.flush();
    fflush(nullptr);
    pid_t child = fork();
    if (child < 0) {
        report_error(T, "Could not fork process");
        return Debug::setError(QZM_FORK_FAIL);
    }
    if (child > 0)
        return QZM_OK;

    if (unlink(QZMCLI_DEBUG_MARKER) != 0 && errno != ENOENT) {
        report_error(T, std::string("Failed to remove debug file ") + QZMCLI_DEBUG_MARKER + " - " + strerror(errno));
        std::cerr.flush();
        _exit(QZM_FILE_REMOVE);
    }
    for (int i = 1; i <= n; i++) {
        trace_line(2, std::string(T) + ": sending signal " + std::to_string(i) + " of " + std::to_string(n));
        if (kill(pid, SIGUSR1) != 0) {
            report_error(T, std::string("Failed to send signal to qzmmon: ") + strerror(errno));
            std::cerr.flush();
            _exit(QZM_CLI_KILL_FAILED);
        }
        trace_line(2, std::string(T) + ": sent signal " + std::to_string(i) + " of " + std::to_string(n));
        sleep(1);
    }
    _exit(QZM_OK);
}

int CLI::runDump()
{
    static const char *T = "CLI::launch() [dump]";
    int pid = signalTarget(T);
    if (pid < 1)
        return Debug::setError(pid < 0 ? QZM_CLI_KILL_FAILED : QZM_CLI_PIDERROR);
    int fd = open(QZMCLI_DEBUG_MARKER, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    std::string why = fd < 0 ? strerror(errno) : "";
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        why = "not a regular file";
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        trace_line(2, std::string(T) + ": marker not created");
        report_error(T, std::string("Failed to create the dump file ") + QZMCLI_DEBUG_MARKER + " - " + why);
        return Debug::setError(QZM_FILE_WRITE);
    }
    close(fd);
    trace_line(2, std::string(T) + ": marker in place");
    if (kill(pid, SIGUSR1) != 0) {
        report_error(T, std::string("Failed to send signal to qzmmon - ") + strerror(errno));
        return Debug::setError(QZM_CLI_KILL_FAILED);
    }
    return QZM_OK;
}

} // namespace qzm5
