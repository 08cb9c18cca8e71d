// Signals of the daemon's parent. The /tmp markers and the status dump live
// in a world-writable directory, so they are opened without following
// symbolic links and only regular files are used: root must never be led
// into truncating or writing some other file.
#include "signals.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "children.h"
#include "config.h"
#include "daemon_log.h"
#include "daemon_paths.h"
#include "daemon_seams.h"
#include "model.h"
#include "poll_loop.h"
#include "qzmlib/kvisig.h"
#include "qzmlib/state_names.h"
#include "restart.h"
#include "shared_segment.h"
#include "sockets.h"
#include "version.h"

volatile sig_atomic_t debug_signal = 0, quit_signal = 0, mainloop_alarm = 0, sr_port_open_alarm = 0;

// Installed to stay (not one-shot): a second SIGUSR1 must never meet the
// default disposition, which would end the daemon.
void stat_sighandler(int sig) { debug_signal = sig; }

// A SIGTERM is only noted: the loop decides whether the sysdown is carried
// out.  Its stop bit set here could not be taken back on a refusal without
// also taking the bit from what already held it (a daemon without its port,
// a cold restart, a sysdown under way).
void quit_sighandler(int sig)
{
    quit_signal = sig;
    if (sig != SIGTERM)
        action_word_set(QZM_ACTION_EXITING);
}

void mainloop_alarm_sighandler(int sig) { mainloop_alarm = sig; }
void sr_port_open(int sig) { sr_port_open_alarm = sig; }

// From the moment a restart's new daemon holds the node's services it is
// their only monitor, long before its poll loop runs: a signal that would
// end it there (the default disposition) leaves them running unwatched. A
// SIGTERM is kept for the loop, which carries it out as a sysdown; the
// segment is not this process's yet, so no action bit is set here.
static void early_quit_sighandler(int sig) { quit_signal = sig; }

void install_handover_signals()
{
    kvi_sigignore(SIGUSR2);
    kvi_sigset(SIGUSR1, stat_sighandler);
    kvi_sigset(SIGTERM, early_quit_sighandler);
    kvi_sigignore(SIGHUP);
    kvi_sigignore(SIGQUIT);
}

void install_parent_signals(bool foreground)
{
    kvi_sigignore(SIGUSR2);
    kvi_sigset(SIGUSR1, stat_sighandler);
    kvi_sigset(SIGTERM, quit_sighandler);
    if (foreground)
        kvi_sigset(SIGINT, quit_sighandler);
    else
        kvi_sigignore(SIGINT);
    kvi_sigignore(SIGHUP);
    kvi_sigignore(SIGQUIT);
}

void check_quit_signals()
{
    int sig = quit_signal;
    if (!sig)
        return;
    quit_signal = 0;
    if (sig == SIGTERM) {
        sys_log(LOG_NOTICE, "%s sysdown signal (%d), received.", config.product.c_str(), sig);
        if (const st_instance *inst = local_instance_a_stop_leaves()) {
            sys_log(LOG_CRIT, "%s sysdown refused: service %s is %s on this node and may still run (repair it, then "
                    "ask again)", config.product.c_str(), inst->service->name.c_str(), inst->status.state_name());
            return;
        }
        restart_dropped_by_sysdown();
        sysdown_asked();
        action_word_set(QZM_ACTION_STOP);
        return;
    }
    sys_log(LOG_NOTICE, "%s exit (signal %d), stopping.", config.product.c_str(), sig);
    closelog();
    for (int fd : {netsock4, netsock6, reqsock4, reqsock6})
        if (fd >= 0)
            shutdown(fd, SHUT_RDWR);
    close_sockets();
    unlink(QZM_PID_FILE);
    action_word_set(QZM_ACTION_EXITING);
    exit(0);
}

bool tmp_marker_present(const char *path)
{
    struct stat st;
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

int remove_tmp_marker(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0 || S_ISDIR(st.st_mode))
        return -1;
    return unlink(path);
}

FILE *open_tmp_file_for_writing(const char *path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    if (ftruncate(fd, 0) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE *f = fdopen(fd, "w");
    if (!f)
        close(fd);
    return f;
}

void check_debug_signals()
{
    int sig = debug_signal;
    if (!sig)
        return;
    debug_signal = 0;
    if (sig != SIGUSR1)
        return;
    if (config.bootstrap_mode && tmp_marker_present(QZM_RESTART_MARKER)) {
        debug(0, "bootstrap qzmmon restarting after signal %d with %s", sig, QZM_RESTART_MARKER);
        action_word_set(QZM_ACTION_EXIT | QZM_ACTION_COLD_RESTART);
        remove_tmp_marker(QZM_RESTART_MARKER);
        return;
    }
    if (tmp_marker_present(QZM_DEBUG_MARKER)) {
        setdebug(0);
        if (FILE *f = open_tmp_file_for_writing(QZM_STATUS_DUMP)) {
            time_t now = time(nullptr);
            fprintf(f, "---%s, %s internal status @ %s", config.product.c_str(), qzm_release, ctime(&now));
            dump_status(f, true);
            fputs("---End Of Dump\n", f);
            fclose(f);
        } else {
            debug(0, "Can't write %s: %s", QZM_STATUS_DUMP, strerror(errno));
        }
        remove_tmp_marker(QZM_DEBUG_MARKER);
        return;
    }
    setdebug(Debugbool + 1);
}

void dump_status(FILE *out, bool heartbeats)
{
    if (service_starts_inhibited())
        fputs("*** Service startups inhibited by incoming heartbeats with bad CRCs ***\n", out);
    if (heartbeats)
        dump_heartbeats(out);
    if (!config.machine)
        return;
    for (st_instance *inst : config.machine->instances) {
        st_service *svc = inst->service;
        st_instance *active = svc->active_instance();
        const service_status &s = inst->status;
        if (!active)
            fprintf(out, "Service %s is %s(%d), not running anywhere\n", svc->name.c_str(), s.state_name(),
                    (int)s.state());
        else if (active == inst)
            fprintf(out, "Service %s is %s %s on %s\n", svc->name.c_str(), s.state_name(),
                    service_priority_name(s.priority()), config.machine->name.c_str());
        else
            fprintf(out, "Service %s is %s %s on %s, %s %s on %s\n", svc->name.c_str(), s.state_name(),
                    service_priority_name(s.priority()), config.machine->name.c_str(), active->status.state_name(),
                    service_priority_name(active->status.priority()), active->machine->name.c_str());
    }
}

void remove_disc_heartbeat_disable_file()
{
    if (child[c_disc].pid != config.master_pid || !config.machine || config.machine->disc_beat.empty())
        return;
    child[c_disc].pid = 0;
    debug(0, "Disc heartbeats enabled after cluster upgrade");
    if (unlink(QZM_DISABLE_DISC_HB_FILE) < 0)
        debug(0, "Can't unlink %s: %s", QZM_DISABLE_DISC_HB_FILE, strerror(errno));
}
