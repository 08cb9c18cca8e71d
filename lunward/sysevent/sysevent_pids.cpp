// Pid files and signals to the daemon processes.  Every signal goes through
// QZEventMan_is_running so that a pid file left behind by a crash, whose
// number the kernel has since handed to another program, spares that
// program.
#include "lunward/sysevent/sysevent_pids.h"

#include "lunward/lib/comstar_event.h"
#include "lunward/lib/event_log.h"
#include "lunward/lib/fixed_paths.h"
#include "qzmlib/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

long QZEventMan_get_pid_from_file(const char *path)
{
    FILE *f = fopen(lunward_path(path).c_str(), "re");
    if (f == nullptr)
        return 0;
    long pid = 0;
    int c;
    // The first decimal number, wherever it starts.
    while ((c = fgetc(f)) != EOF && (c < '0' || c > '9'))
        ;
    while (c >= '0' && c <= '9' && pid < 100000000L) {
        pid = pid * 10 + (c - '0');
        c = fgetc(f);
    }
    fclose(f);
    return pid;
}

long QZEventMan_get_queue_deamon_pid(void)
{
    return QZEventMan_get_pid_from_file(QZEVENTMAN_QUEUE_PID_FILE);
}

boolean_t QZEventMan_is_running(const char *path, long *pid)
{
    if (*pid == -1)
        *pid = QZEventMan_get_pid_from_file(path);
    if (*pid <= 0)
        return B_FALSE;
    return process_program_name(static_cast<int>(*pid)) == QZEVENTMAN_QUEUE_PROGRAM ? B_TRUE : B_FALSE;
}

void QZEventMan_clear_pid_file(const char *path)
{
    unlink(lunward_path(path).c_str());
}

void QZEventMan_stop_daemons(void)
{
    struct Daemon {
        const char *pid_file;
        const char *killing;
        const char *still;
        long pid;
    } daemons[] = {
        {QZEVENTMAN_MAIN_PID_FILE, "Killing event listener PID %ld with signal %d.\n",
         "event listener PID %ld still running - killing with signal %d.\n", -1},
        {QZEVENTMAN_QUEUE_PID_FILE, "Killing queue processor PID %ld with signal %d.\n",
         "queue processor PID %ld still running - with signal %d.\n", -1},
    };
    bool signalled = false;
    for (auto &d : daemons) {
        if (QZEventMan_is_running(d.pid_file, &d.pid)) {
            fprintf(stderr, d.killing, d.pid, SIGTERM);
            kill(static_cast<pid_t>(d.pid), SIGTERM);
            signalled = true;
        } else {
            d.pid = 0;
        }
    }
    if (signalled)
        sleep(1);
    for (auto &d : daemons) {
        if (QZEventMan_is_running(d.pid_file, &d.pid)) {
            fprintf(stderr, d.still, d.pid, SIGKILL);
            kill(static_cast<pid_t>(d.pid), SIGKILL);
        }
    }
    for (auto &d : daemons)
        QZEventMan_clear_pid_file(d.pid_file);
}

void QZEventMan_flush_events_from_queue(void)
{
    long pid = -1;
    if (!QZEventMan_is_running(QZEVENTMAN_QUEUE_PID_FILE, &pid))
        return;
    QZEventMan_writelog(3, "%s killing queue handler PID %ld\n", "[QuINF]", pid);
    kill(static_cast<pid_t>(pid), SIGUSR1);
}

int QZEventMan_create_marker(const char *path)
{
    // Root writes this fixed name in a world-writable folder: a link or
    // anything but a plain file planted there is refused.
    int fd = open(lunward_path(path).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    struct stat st;
    int rc = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? 0 : EINVAL;
    close(fd);
    return rc;
}
