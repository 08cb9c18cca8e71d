// Daemon start.  The launching process waits on a pipe until the listener
// has bound to the event service, so a start that cannot work exits 1
// instead of leaving the caller believing in a daemon that is not there.
#include "lunward/sysevent/daemon.h"
#include "lunward/sysevent/log_text.h"

#include "lunward/lib/comstar_event.h"
#include "lunward/lib/event_log.h"
#include "lunward/lib/event_queue.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward_build_info.h"
#include "lunward/sysevent/command_line.h"
#include "lunward/sysevent/listener.h"
#include "lunward/sysevent/queue_processor.h"
#include "lunward/sysevent/sysevent_pids.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int ready_pipe = -1;

void tell_launcher(int error)
{
    if (ready_pipe < 0)
        return;
    unsigned char code = error == 0 ? 0 : 1;
    // A launcher killed in the meantime has closed its end: the started
    // daemon carries on rather than die of the broken pipe, which would
    // leave the queue processor alone holding the start lock.
    struct sigaction ignore = {}, saved = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    bool ignored = sigaction(SIGPIPE, &ignore, &saved) == 0;
    ssize_t n = write(ready_pipe, &code, 1);
    (void)n;
    if (ignored)
        sigaction(SIGPIPE, &saved, nullptr);
    close(ready_pipe);
    ready_pipe = -1;
}

void listener_signal(int sig)
{
    const char *label = "Master process";
    QZEventMan_writelog(0, "%s %s%s: signal handler received '%d - %s'%s\n", "[EvINF]", RED, label, sig,
                        strsignal(sig), RESET);
    if (sig != SIGTERM && sig != SIGINT)
        return;
    long pid = -1;
    if (!QZEventMan_is_running(QZEVENTMAN_QUEUE_PID_FILE, &pid)) {
        QZEventMan_writelog(0, "%s %s%s: cannot signal queue process - PID unknown!%s\n", "[EvINF]", RED, label, RESET);
    } else {
        QZEventMan_writelog(0, "%s %s%s: sending '%s' to queue process, PID %ld%s\n", "[EvINF]", RED, label,
                            strsignal(SIGTERM), pid, RESET);
        if (kill(static_cast<pid_t>(pid), SIGTERM) != 0)
            QZEventMan_writelog(0, "%s %s%s: killing the queue process returned: '%s'%s\n", "[EvINF]", RED, label,
                                strerror(errno), RESET);
    }
    QZEventMan_writelog(0, "%s %s%s%s: exiting due to %s signal%s\n", "[EvINF]", RED, BOLD, label, strsignal(sig),
                        RESET);
    QZEventMan_closelog();
    QZEventMan_clear_pid_file(QZEVENTMAN_MAIN_PID_FILE);
    _exit(0);
}

bool write_pid(const char *path, int pid, const char *failure)
{
    std::string p = lunward_path(path);
    FILE *f = fopen(p.c_str(), "we");
    bool written = f != nullptr && fprintf(f, "%d\n", pid) >= 0;
    int err = errno;
    if (f != nullptr && fclose(f) != 0 && written) {
        written = false;
        err = errno;
    }
    if (!written) {
        QZEventMan_writelog(0, failure, "[EvERR]", pid, p.c_str(), strerror(err));
        // An empty or cut pid file would name no process, or another one.
        if (f != nullptr)
            unlink(p.c_str());
    }
    return written;
}

// The lock that makes the daemon one per node: taken by the launcher,
// inherited by the listener and the queue processor (not by the scripts
// they run), so it is held while either of them lives, whatever becomes of
// the pid files.  -1 (said on standard error) when it is held or cannot be
// had.
int take_daemon_lock()
{
    std::string path = lunward_path(QZEVENTMAN_LOCK_FILE);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "Unable to open the lock file '%s': %s\n", path.c_str(),
                fd < 0 ? strerror(errno) : "not a regular file");
        if (fd >= 0)
            close(fd);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            fprintf(stderr, "It appears the event manager is already running: it holds the lock file '%s'\n",
                    path.c_str());
        else
            fprintf(stderr, "Unable to lock the lock file '%s': %s\n", path.c_str(), strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

void banner(int interval, const char *cwd)
{
    auto line = [](const char *fmt, auto... args) {
        std::string f = std::string("%s ") + GREEN + fmt + RESET + "\n";
        QZEventMan_writelog(0, f.c_str(), "[EvINF]", args...);
    };
    QZEventMan_writelog(0, "%s %s======= %sStarting QZM-5 QZ Event Manager%s%s =======%s\n", "[EvINF]", GREEN, BOLD,
                        RESET, GREEN, RESET);
    line("Version:             %s", QZEventMan_get_version());
    line("Built:               %s", QZEventMan_get_build_date());
    line("Hostid:              %lx", static_cast<unsigned long>(static_cast<uint32_t>(gethostid())));
    line("CWD:                 %s", cwd);
    line("Event Queue Dir:     %s", QZEVENTMAN_QUEUE_DIR);
    line("Queue run interval:  %d seconds", interval);
    line("Child process max:   %d", 50);
    line("Build:               %s", LUNWARD_BUILD_VCSID);
    line("Full debug file:     %s", QZEVENTMAN_FULL_DEBUG_MARKER);
    line("Retire events:       NOT forwarded");
    line("FD Leak detection:   Disabled");
    line("SIGTERM:             Terminate main process");
    line("SIGUSR1:             Request clear all jobs on queue");
    line("SIGUSR2:             Request queue run");
    if (access(lunward_path(QZEVENTMAN_PRESERVE_DEBUG_MARKER).c_str(), F_OK) == 0)
        QZEventMan_writelog(0, "%s %sReboot save debug:   %sON%s [%s]%s\n", "[EvINF]", GREEN, RED, GREEN,
                            QZEVENTMAN_PRESERVE_DEBUG_MARKER, RESET);
    line("Forked main daemon:  PID %d.", static_cast<int>(getpid()));
}

// The daemon's processes write to the event log only: the caller's streams
// are given back, so that a caller reading them to their end (a command
// substitution, a pipe) is not held for the daemon's life.
void leave_callers_streams()
{
    setsid();
    int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0)
        return;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
        dup2(null, fd);
    if (null > STDERR_FILENO)
        close(null);
}

[[noreturn]] void run_listener(int interval)
{
    int tty = open("/dev/tty", O_RDWR | O_CLOEXEC);
    if (tty > 0) {
        ioctl(tty, TIOCNOTTY, 0);
        close(tty);
    }
    char cwd[PATH_MAX] = "unknown";
    if (chdir("/") != 0 || getcwd(cwd, sizeof cwd) == nullptr)
        snprintf(cwd, sizeof cwd, "unknown");
    if (!QZEventMan_set_main_daemon_pid(getpid())) {
        // Without its pid file nothing could stop or signal this daemon.
        tell_launcher(1);
        _exit(1);
    }
    QZEventMan_register_sighandler(listener_signal, "main (init)");
    QZEventMan_openlog();
    fflush(nullptr);
    leave_callers_streams();
    banner(interval, cwd);
    QZEventMan_event_queue_init(lunward_path(QZEVENTMAN_QUEUE_DIR).c_str());
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        if (ready_pipe >= 0)
            close(ready_pipe);
        ready_pipe = -1;
        QZEventMan_queue_main_loop(interval);
    }
    if (child < 0) {
        QZEventMan_writelog(0, "%s %sFailed to fork queue daemon - %s.%s\n", "[EvERR]", RED, strerror(errno), RESET);
    } else {
        QZEventMan_writelog(0, "%s %sForked queue daemon: PID %d.%s\n", "[EvINF]", GREEN, static_cast<int>(child),
                            RESET);
        // The queue processor writes its pid file too; written here first,
        // a file that cannot be written refuses the start before the
        // launcher is told it worked.
        if (!QZEventMan_set_queue_daemon_pid(static_cast<int>(child))) {
            kill(child, SIGKILL);
            QZEventMan_clear_pid_file(QZEVENTMAN_MAIN_PID_FILE);
            tell_launcher(1);
            _exit(1);
        }
    }
    QZEventMan_event_loop(tell_launcher);
    QZEventMan_clear_pid_file(QZEVENTMAN_MAIN_PID_FILE);
    _exit(0);
}

}  // namespace

void QZEventMan_register_sighandler(void (*handler)(int), const char *caller)
{
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGUSR1, SIGUSR2}) {
        QZEventMan_writelog(3, "%s Registering handler for signal (%s) '%d - %s'\n", "[QuINF]", caller, sig,
                            strsignal(sig));
        sigaction(sig, &sa, nullptr);
    }
    sigaddset(&sa.sa_mask, SIGINT);
    sigaction(SIGTERM, &sa, nullptr);
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGTERM);
    sigaction(SIGINT, &sa, nullptr);
}

bool QZEventMan_set_main_daemon_pid(int pid)
{
    return write_pid(QZEVENTMAN_MAIN_PID_FILE, pid, "%s failed to write PID (%d) to %s - %s\n");
}

bool QZEventMan_set_queue_daemon_pid(int pid)
{
    return write_pid(QZEVENTMAN_QUEUE_PID_FILE, pid, "%s Failed to write PID (%d) to %s - %s\n");
}

int QZEventMan_event_queue_init(const char *path)
{
    struct stat st;
    if (stat(path, &st) != 0) {
        QZEventMan_writelog(0, "%s Event queue does not exist '%s' - creating\n", "[QuINF]", path);
    } else if (S_ISDIR(st.st_mode)) {
        return 0;
    } else {
        QZEventMan_writelog(0, "%s Event queue '%s' - exists but is not a directory!\n", "[QuINF]", path);
        unlink(path);
    }
    if (mkdir(path, 0775) == 0 || (errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode))) {
        chmod(path, 0775);
        return 0;
    }
    QZEventMan_writelog(0, "%s Unable to create event queue '%s'!!!\n", "[QuERR]", path);
    return -1;
}

int QZEventMan_start_daemon(int interval)
{
    struct Check {
        const char *pid_file;
        const char *text;
    } checks[] = {{QZEVENTMAN_MAIN_PID_FILE, "It appears the main process is already running with PID %ld\n"},
                  {QZEVENTMAN_QUEUE_PID_FILE, "It appears the queue process is already running with PID %ld\n"}};
    for (const auto &c : checks) {
        long pid = -1;
        if (QZEventMan_is_running(c.pid_file, &pid)) {
            fprintf(stderr, c.text, pid);
            fprintf(stderr, "If you believe this is not correct remove the file '%s'\n", c.pid_file);
            return 1;
        }
    }
    int lock = take_daemon_lock();
    if (lock < 0)
        return 1;
    QZEventMan_clear_pid_file(QZEVENTMAN_MAIN_PID_FILE);
    QZEventMan_clear_pid_file(QZEVENTMAN_QUEUE_PID_FILE);
    if (access(lunward_path(QZEVENTMAN_PRESERVE_DEBUG_MARKER).c_str(), F_OK) != 0)
        unlink(lunward_path(QZEVENTMAN_FULL_DEBUG_MARKER).c_str());
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        close(lock);
        return 1;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        QZEventMan_writelog(0, "%s%s Failed to fork main daemon - %s.%s\n", "[EvERR]", RED, strerror(errno), RESET);
        close(fds[0]);
        close(fds[1]);
        close(lock);
        return 1;
    }
    if (pid == 0) {
        close(fds[0]);
        ready_pipe = fds[1];
        run_listener(interval);
    }
    close(fds[1]);
    // The listener holds the lock from here on.
    close(lock);
    unsigned char code = 1;
    ssize_t n;
    do {
        n = read(fds[0], &code, 1);
    } while (n < 0 && errno == EINTR);
    close(fds[0]);
    if (n == 1 && code == 0)
        return 0;
    fprintf(stderr, "The event manager did not start: its log %s says why\n",
            lunward_path(QZEVENTMAN_LOG_FILE).c_str());
    return 1;
}
