// gatehold: runs a command while holding a write lock on a file, so that
// scripts on one node never run the same critical step at once.
#include "qzmlib/find_basename.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Takes a write lock on the named file, runs the command as a child while this process keeps the
// lock, and exits with the child's status. The wait has no limit by default, is a single try with
// -t 0, and is broken off by an alarm with a positive -t. The lock belongs to the parent alone, so
// it lasts until the command has ended and the file is closed. Failures of its own exit with 1 or
// with 252 to 255, values a command can return as well.
const char *program = "gatehold";
volatile sig_atomic_t alarm_fired = 0;

void note_alarm(int) { alarm_fired = 1; }

void message(const char *text, const char *arg, bool with_error)
{
    int error = errno;
    fprintf(stderr, "%s: ", program);
    fprintf(stderr, text, arg);
    if (with_error)
        fprintf(stderr, ": %s\n", strerror(error));
}

void usage(FILE *out)
{
    fputs("Usage: gatehold [options] <lock_file> <command> [args...]\n"
          "Creates & locks <lock_file>, waiting as needed,\n"
          "then runs <command>. <lock_file> should be removed\n"
          "only after after all locking has finished.\n"
          "Options are:\n"
          "-h            Print this help\n"
          "-t <seconds>  Timeout after <seconds> when waiting for lock\n"
          "-v            Print version and exit\n",
          out);
}

}  // namespace

int main(int argc, char **argv)
{
    program = find_basename(argv[0]);
    bool have_timeout = false;
    long timeout = 0;
    int c;
    // The leading + stops parsing at the first word that is no option: in "gatehold lock ls -t"
    // the -t goes to ls.
    while ((c = getopt(argc, argv, "+ht:v")) != -1) {
        switch (c) {
        case 'h':
            usage(stdout);
            return 0;
        case 'v':
            printf("%s: version %s\n", program, QZM_RELEASE);
            return 0;
        case 't': {
            char *end = nullptr;
            errno = 0;
            // Base 0 takes C notation: 0x10 is 16 and 010 is 8.
            timeout = strtol(optarg, &end, 0);
            // alarm() holds an unsigned number of seconds: a larger limit
            // would be cut to its low bits, 2^32 to no limit at all.
            if (end == optarg || *end != '\0' || errno != 0 || timeout > static_cast<long>(UINT_MAX)) {
                message("Malformed or missing time specified for -t", nullptr, false);
                return 1;
            }
            have_timeout = true;
            break;
        }
        default:
            break;
        }
    }
    if (argc - optind < 2) {
        message("Too few arguments\n", nullptr, false);
        usage(stderr);
        return 1;
    }
    const char *lock_file = argv[optind];
    char **command = argv + optind + 1;

    int fd = open(lock_file, O_RDWR | O_CREAT, 0666);
    if (fd < 0) {
        message("Failed to open %s", lock_file, true);
        return 1;
    }
    bool timed = have_timeout && timeout > 0;
    if (timed) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = note_alarm;
        sigfillset(&sa.sa_mask);
        // SA_RESTART is not set, so the alarm makes the waiting fcntl fail with EINTR instead of
        // resuming the wait.
        sigaction(SIGALRM, &sa, nullptr);
        alarm(static_cast<unsigned>(timeout));
    }
    struct flock lock;
    memset(&lock, 0, sizeof lock);
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_SETLK fails at once when another process holds a conflicting lock. The zeroed start and
    // length cover the whole file.
    int rc = fcntl(fd, (have_timeout && timeout == 0) ? F_SETLK : F_SETLKW, &lock);
    if (rc < 0)
        message("Failed to lock %s", lock_file, true);
    if (timed) {
        // The alarm is cancelled before the default action comes back; in the other order a late
        // signal would end this process.
        alarm(0);
        signal(SIGALRM, SIG_DFL);
    }
    if (rc < 0) {
        if (alarm_fired)
            message("Timeout waiting to lock %s", lock_file, false);
        close(fd);
        return 255;
    }

    int status;
    pid_t child = fork();
    if (child < 0) {
        message("fork() failed", nullptr, true);
        status = 255;
    } else if (child == 0) {
        // A child does not inherit fcntl locks, so this close leaves the parent's lock in place.
        close(fd);
        execvp(command[0], command);
        message("execvp(%s...) failed", command[0], true);
        _exit(252);
    } else {
        int wstatus = 0;
        pid_t got;
        // A signal may interrupt the wait; giving up then would release the lock while the command
        // still runs.
        while ((got = waitpid(child, &wstatus, 0)) < 0 && errno == EINTR) {
        }
        if (got < 0) {
            message("waitpid() failed", nullptr, true);
            status = 254;
        } else if (WIFEXITED(wstatus)) {
            status = WEXITSTATUS(wstatus);
        } else {
            status = 253;
        }
    }
    close(fd);
    return status;
}
