// respawner: keeps a command running and restarts it when it ends, but gives
// up when it ends too often in a short time (a command that cannot start
// would otherwise spin the node).
#include "qzmlib/find_basename.h"
#include "qzmlib/lockfile.h"
#include "qzmlib/textparse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Runs a command in a child process, waits for it to end and starts it again until the starts come
// too fast. main reads the options, takes the lock if -l was given, then loops over fork, wait,
// the rate check and the optional pause. The child only changes its process group and executes the
// command; counting and logging stay in the parent. Leaving the loop means giving up, with exit
// code 1.
constexpr int restart_limit = 12;
constexpr int window_seconds = 10;

struct st_options {
    int wait_time = 0;
    int verbose = 0;
    const char *monitor_pidfile = nullptr;
    const char *child_pidfile = nullptr;
};

const char *program = "respawner";
unsigned own_pid;

// Usage errors exit 1 so a service definition notices its own typo; the
// help asked for exits 0.
[[noreturn]] void usage(const char *reason, int status)
{
    if (reason != nullptr)
        fputs(reason, stderr);
    fprintf(stderr,
            "Usage: %s\n"
            "Options are:\n"
            " -l <lockfile>  Create, lock & write PID into this file, exit on failure\n"
            " -p <pidfile>   Write PID of monitored child process into this file\n"
            " -w <wait>      Wait for the given time between restarts\n"
            " -v             Verbose: log process monitor (re)starts\n",
            program);
    exit(status);
}

// Returns a static buffer that the next call overwrites, so a message can hold only one stamp.
const char *stamp()
{
    static char text[32];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(text, sizeof text, "%b %e %H:%M:%S", &tm);
    return text;
}

// Called after each successful fork when -p was given. A failure is only logged and the command
// stays supervised. The file is not removed when the child ends, so it keeps the last PID until
// the next start.
void write_child_pid(const char *file, pid_t pid)
{
    int fd = open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0664);
    if (fd < 0) {
        fprintf(stderr, "%s: Unable to open %s: %s\n", program, file, strerror(errno));
        return;
    }
    char text[32];
    int n = snprintf(text, sizeof text, "%d\n", static_cast<int>(pid));
    // The file is opened without truncation, so the rest of a longer old PID must be cut: writing
    // "99" and a line break over "12345" gives n = 3, and ftruncate drops what follows.
    if (write(fd, text, static_cast<size_t>(n)) != n || ftruncate(fd, n) != 0)
        fprintf(stderr, "%s: Unable to write %s: %s\n", program, file, strerror(errno));
    close(fd);
}

}  // namespace

int main(int argc, char **argv)
{
    program = find_basename(argv[0]);
    own_pid = static_cast<unsigned>(getpid());
    st_options options;
    // Silences getopt's own messages, since usage prints the reason.
    opterr = 0;
    int c;
    // The leading + makes GNU getopt stop at the command, so that the command's own options are
    // not read as ours.
    while ((c = getopt(argc, argv, "+hl:p:vw:")) != -1) {
        switch (c) {
        case 'h':
            usage(nullptr, 0);
        case 'l':
            options.monitor_pidfile = optarg;
            break;
        case 'p':
            options.child_pidfile = optarg;
            break;
        case 'v':
            ++options.verbose;
            break;
        case 'w': {
            // Read whole and in range: a value that wrapped or stopped at
            // a letter would restart at a pace nobody asked for.
            long seconds = 0;
            if (!whole_number(optarg, 0, INT_MAX, &seconds)) {
                char reason[160];
                snprintf(reason, sizeof reason, "Bad value for -w: '%.64s' (whole seconds, 0 to %d)\n", optarg,
                         INT_MAX);
                usage(reason, 1);
            }
            options.wait_time = static_cast<int>(seconds);
            break;
        }
        case ':':
            usage("Missing value for option\n", 1);
        default:
            // getopt returns ? both for an unknown option and for a missing value; optopt holds
            // the letter and tells the two apart.
            if (optopt == 'l' || optopt == 'p' || optopt == 'w')
                usage("Missing value for option\n", 1);
            usage("Unknown option\n", 1);
        }
    }
    if (optind >= argc)
        usage("Missing command\n", 1);
    if (options.monitor_pidfile != nullptr && options.child_pidfile != nullptr &&
        strcmp(options.monitor_pidfile, options.child_pidfile) == 0) {
        fprintf(stderr, "%s: -p and -l may NOT use the same file\n", program);
        return 1;
    }
    if (options.monitor_pidfile != nullptr) {
        long lock = make_lock(options.monitor_pidfile);
        if (lock < 0) {
            // Saved first, because the output below may change errno.
            int error = errno;
            if (options.verbose) {
                fprintf(stderr, "[%u] %s exiting. ", own_pid, program);
                fprintf(stderr, lock_error_message(lock), options.monitor_pidfile, strerror(error));
            }
            // Another respawner holding the lock is the normal case of a
            // second start; a lock that cannot be taken at all is a failure.
            return lock == -3 ? 0 : 1;
        }
    }

    // argv ends with a null pointer, so this tail of it is already the list that execvp needs.
    char **command = argv + optind;
    int starts = 0, window_starts = 0;
    time_t window_begin = time(nullptr);
    for (;;) {
        pid_t child = fork();
        if (child == 0) {
            // A process group of its own keeps signals sent to the respawner's group, such as
            // Ctrl-C at a terminal, from reaching the command.
            setpgid(0, 0);
            execvp(command[0], command);
            fprintf(stderr, "[%u] exec(\"%s...\") failed: %s\n", static_cast<unsigned>(getpid()), command[0],
                    strerror(errno));
            // Reached only when execvp failed. _exit ends the forked copy without running exit
            // handlers or flushing stdio buffers inherited from the parent.
            _exit(255);
        }
        // A failed fork still counts as a start below, so repeated failures reach the limit
        // instead of looping forever.
        if (child < 0) {
            fprintf(stderr, "[%u] Fork() failed: %s\n", own_pid, strerror(errno));
        } else if (options.child_pidfile != nullptr) {
            write_child_pid(options.child_pidfile, child);
        }
        ++starts;
        ++window_starts;
        fprintf(stderr, "[%u] %s Monitored process %s [%d] %s (run %d)\n", own_pid, stamp(), command[0],
                static_cast<int>(child), starts == 1 ? "starting" : "restarting", starts);
        if (child > 0) {
            // A signal can interrupt the wait; without the retry a second copy would be started
            // while the first still runs. The exit status is not fetched, so a command that ends
            // with 0 is restarted too.
            while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
            }
            if (options.verbose)
                fprintf(stderr, "[%u] %s Monitored process %s [%d] exited (run %d)\n", own_pid, stamp(), command[0],
                        static_cast<int>(child), starts);
        }
        time_t now = time(nullptr);
        // Twelve starts that all end within 10 seconds of window_begin stop the loop. A run that
        // ends 11 seconds after it opens a new window with the count back at 0; at exactly 10
        // seconds the old window still holds.
        if (now - window_begin > window_seconds) {
            window_begin = now;
            window_starts = 0;
        } else if (window_starts >= restart_limit) {
            break;
        }
        if (options.wait_time > 0)
            sleep(static_cast<unsigned>(options.wait_time));
    }
    fprintf(stderr, "[%u] %s: %s ran %d times in %ld seconds, not restarting it.\n", own_pid, stamp(), command[0],
            window_starts, static_cast<long>(time(nullptr) - window_begin));
    fprintf(stderr, "[%u] %s: Limit is %d times in %d seconds.\n", own_pid, stamp(), restart_limit, window_seconds);
    return 1;
}
