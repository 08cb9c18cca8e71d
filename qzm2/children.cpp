// Child processes of the daemon. Every fork happens with the fork mask
// blocked, so no handler of the parent runs in a child before the child has
// set its own dispositions. The slot table and live_kids belong to the
// parent alone.
#include "children.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <algorithm>
#include <cerrno>
#include <netinet/in.h>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "config.h"
#include "daemon_log.h"
#include "daemon_seams.h"
#include "heartbeat_daemon.h"
#include "model.h"
#include "qzmlib/bitmap.h"
#include "qzmlib/kvisig.h"
#include "qzmlib/process.h"
#include "qzmlib/sysnames.h"
#include "request.h"
#include "shared_segment.h"
#include "sockets.h"
#include "startup.h"

child_slot child[c_max];
service_kid *live_kids = nullptr;
int request_child_count = 0;
service_kid quickdeath_kid;
const char *quickdeath_last_fork = "";
unsigned long request_salt = 0;
sigset_t fork_mask;

static bitmap request_mailbox(request_mailboxes);

// What is left of a script run, as the process table shows it. The runner
// (the daemon's script child) leads the run's session, so `groups` are the
// script's own group and every group a process of it made since (a time-out
// wrapper, a shell with job control), which a signal to the script's group
// alone would miss. `detached` are the processes that left the session
// (setsid, a daemon's double fork) but still descend from the runner, their
// child subreaper, while it lives. A process counts while it can still act:
// a zombie cannot, and one whose parent does not reap it (a process that
// left the session after it forked) would otherwise hold the script for
// ever. The kernel does not hand out the session's number again while any
// process of the session is left, zombies included, so no other process can
// be taken for the script's.
struct script_run_left {
    std::vector<pid_t> groups;
    std::vector<pid_t> detached;
    bool empty() const { return groups.empty() && detached.empty(); }
};

namespace {
struct process_entry {
    pid_t pid, parent, group, session;
    bool alive;
};

// The process table; false (and nothing read) without /proc.
bool read_process_table(std::vector<process_entry> &table)
{
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return false;
    while (const dirent *d = readdir(proc)) {
        char *end;
        long pid = strtol(d->d_name, &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        std::vector<std::string> stat = process_stat_fields(static_cast<int>(pid));
        if (stat.size() < 4)
            continue;
        table.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(atol(stat[1].c_str())),
                         static_cast<pid_t>(atol(stat[2].c_str())), static_cast<pid_t>(atol(stat[3].c_str())),
                         stat[0] != "Z" && stat[0] != "X"});
    }
    closedir(proc);
    return true;
}

// The descendants of `root` in the table, parent by parent.
std::vector<const process_entry *> descendants(const std::vector<process_entry> &table, pid_t root)
{
    std::vector<const process_entry *> found;
    std::vector<pid_t> parents{root};
    for (size_t next = 0; next < parents.size(); ++next)
        for (const process_entry &e : table)
            if (e.parent == parents[next] && e.pid != root) {
                found.push_back(&e);
                parents.push_back(e.pid);
            }
    return found;
}
}  // namespace

static script_run_left script_run_processes(pid_t runner)
{
    script_run_left left;
    std::vector<process_entry> table;
    if (!read_process_table(table)) {
        // Without a process table to read, the script's own group is all
        // that can be seen.
        if (kill(-runner, 0) == 0 || errno == EPERM)
            left.groups.push_back(runner);
        return left;
    }
    for (const process_entry &e : table)
        if (e.alive && e.session == runner &&
            std::find(left.groups.begin(), left.groups.end(), e.group) == left.groups.end())
            left.groups.push_back(e.group);
    for (const process_entry *e : descendants(table, runner))
        if (e->alive && e->session != runner)
            left.detached.push_back(e->pid);
    return left;
}

// Whether a process of a script that the time-out has signalled is left.
static bool script_session_lives(const service_kid *k)
{
    if (k->type_of_kid != kid_is_service || k->signals_sent == 0 || k->spid <= 0)
        return false;
    return !script_run_processes(k->spid).empty();
}

// The SIGKILL of a script run: every process of it but the runner, by pid,
// until the process table shows no process of it that was not sent one (a
// fork racing the last look is caught by the next; a killed process forks
// no more). The runner is spared until then: while it lives, whatever a
// killed process leaves behind still descends from it and can be found.
static void kill_script_run(pid_t runner)
{
    std::vector<pid_t> killed;
    for (int round = 0; round < 100; ++round) {
        std::vector<process_entry> table;
        if (!read_process_table(table))
            return;
        std::vector<pid_t> targets;
        for (const process_entry &e : table)
            if (e.alive && e.session == runner && e.pid != runner)
                targets.push_back(e.pid);
        for (const process_entry *e : descendants(table, runner))
            if (e->alive)
                targets.push_back(e->pid);
        bool more = false;
        for (pid_t pid : targets) {
            if (std::find(killed.begin(), killed.end(), pid) != killed.end())
                continue;
            killed.push_back(pid);
            kill(pid, SIGKILL);
            more = true;
        }
        if (!more)
            return;
    }
}

// Whether child `pid` has ended but is not reaped yet (the poll loop reaps
// it, this only looks).
static bool has_ended(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

static void peer_text(const sockaddr_storage *peer, char *out, size_t size)
{
    char addr[INET6_ADDRSTRLEN] = "?";
    if (peer->ss_family == AF_INET6) {
        auto *a6 = reinterpret_cast<const sockaddr_in6 *>(peer);
        inet_ntop(AF_INET6, &a6->sin6_addr, addr, sizeof addr);
        snprintf(out, size, "[%s]:%d", addr, ntohs(a6->sin6_port));
    } else {
        auto *a4 = reinterpret_cast<const sockaddr_in *>(peer);
        inet_ntop(AF_INET, &a4->sin_addr, addr, sizeof addr);
        snprintf(out, size, "%s:%d", addr, ntohs(a4->sin_port));
    }
}

void init_child_slots()
{
    static const char *names[c_max] = {"network heartbeat", "serial heartbeat", "disc heartbeat",
                                       "event notification", "network interface monitor",
                                       "fibre channel monitor"};
    void (*bodies[c_max])(shared_status *) = {net_heartbeat_child, serial_heartbeat_child, disc_heartbeat_child,
                                             nullptr, netif_monitor_child, fcmon_child};
    for (int i = 0; i < c_max; ++i) {
        child[i].pid = config.master_pid;
        child[i].what = names[i];
        child[i].func = bodies[i];
    }
    sigemptyset(&fork_mask);
    for (int s : {SIGCHLD, SIGUSR1, SIGHUP, SIGQUIT, SIGINT, SIGTERM})
        sigaddset(&fork_mask, s);
}

void seed_request_salt()
{
    // An unpredictable start, so a request captured before a restart cannot
    // be replayed against the new daemon; the pid-based value is only the
    // fall-back when the kernel cannot give random bytes.
    uint32_t seed;
    if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != sizeof seed)
        seed = static_cast<uint32_t>(static_cast<unsigned long>(config.master_pid) * 2654435761ul) ^
               static_cast<uint32_t>(time(nullptr));
    request_salt = seed;
}

bool slot_children_wanted(unsigned action)
{
    // A heartbeat sender that ends while the services are being stopped
    // would leave the peers deaf to this node while a stop script still
    // holds a service: they would start it beside the stop.
    return !(action & (QZM_ACTION_EXIT | QZM_ACTION_EXITING));
}

// Only interrupts the child's wait; installed to stay.
static void wake_sighandler(int) {}

int check_hb_children()
{
    // Where the writers say how far they got, shared before the first fork.
    prepare_heartbeat_writer_records();
    for (int i = c_max - 1; i >= 0; --i) {
        child_slot &slot = child[i];
        if (slot.pid != 0)
            continue;
        int pipefd[2] = {-1, -1};
        if (i == c_event) {
            if (config.event_pipe >= 0) {
                close(config.event_pipe);
                config.event_pipe = -1;
            }
            if (pipe(pipefd) < 0) {
                debug(0, "Can't create %s pipe: %s", slot.what, strerror(errno));
                continue;
            }
        }
        quickdeath_last_fork = slot.what;
        debug(4, "Forking %s child", slot.what);
        sigset_t old;
        sigprocmask(SIG_BLOCK, &fork_mask, &old);
        pid_t pid = fork();
        if (pid == 0) {
            kvi_sigignore(SIGUSR1);
            for (int s : {SIGHUP, SIGQUIT, SIGINT, SIGCHLD, SIGTERM})
                kvi_sigdefault(s);
            kvi_sigset(SIGUSR2, wake_sighandler);
            sigprocmask(SIG_SETMASK, &old, nullptr);
            debug(4, "%s child process starting\n", slot.what);
            memlock(0, 0);
            if (i == c_net) {
                // The network sender keeps the heartbeat sockets to send on.
                if (reqsock4 >= 0)
                    close(reqsock4);
                if (reqsock6 >= 0)
                    close(reqsock6);
                reqsock4 = reqsock6 = -1;
            } else {
                close_sockets();
            }
            if (pipefd[1] >= 0)
                close(pipefd[1]);
            if (config.event_pipe >= 0)
                close(config.event_pipe);
            config.event_pipe = -1;
            if (i == c_event)
                event_notification_child(pipefd[0]);
            slot.func(status_shm);
            sys_log(LOG_CRIT, "%s child returned !\n", slot.what);
            _exit(255);
        }
        int err = errno;
        sigprocmask(SIG_SETMASK, &old, nullptr);
        if (pid < 0) {
            if (i == c_event) {
                close(pipefd[0]);
                close(pipefd[1]);
                config.event_pipe = -1;
            }
            sys_log(LOG_CRIT, "fork() failed for %s child: %s\n", slot.what, strerror(err));
            continue;
        }
        child_slot_forked(slot, pid);
        debug(0, "%s process (re)started, pid = %ld\n", slot.what, (long)pid);
        if (i == c_event) {
            config.event_pipe = pipefd[1];
            close(pipefd[0]);
            fcntl_setfl(pipefd[1], O_NONBLOCK);
            fcntl_setfd(pipefd[1], FD_CLOEXEC);
            debug(2, "Using %s pipe file descriptors %d and %d\n", slot.what, pipefd[0], pipefd[1]);
        }
    }
    return 0;
}

void child_slot_forked(child_slot &slot, pid_t pid)
{
    slot.pid = pid;
    slot.forked_mono = mono_now;
}

// The wake-up is collected with sigtimedwait while SIGUSR2 stays blocked,
// rather than by a handler that cuts a sleep short: a child wakes once a
// poll, and this spares each wake-up the signal frame and the return
// through it. A wake-up sent while the child was still busy with the last
// block stays pending and ends the next wait at once, where a handler would
// have spent it during the work and let the child sleep a whole time-out.
// Blocked on the first wait, so only the children that wait this way (none
// of which runs other programs) keep it blocked.
bool slot_child_wait(long seconds)
{
    static sigset_t wake = [] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR2);
        sigprocmask(SIG_BLOCK, &set, nullptr);
        return set;
    }();
    if (seconds <= 0)
        return false;
    timespec limit{static_cast<time_t>(seconds), 0};
    // Another signal cutting the wait short is no time-out either.
    return sigtimedwait(&wake, nullptr, &limit) == SIGUSR2 || errno == EINTR;
}

void wake_slot_children()
{
    // The daemon leads its own process group once it has daemonised; in the
    // foreground it may share the group of whoever started it, which must
    // not receive the children's wake-up. Which of the two holds is settled
    // before the poll loop starts: asked once, not every poll.
    static const bool group_leader = getpgrp() == getpid();
    if (group_leader) {
        kill(0, SIGUSR2);
        return;
    }
    // The notifier child ignores the wake-up: a signal to it is wasted.
    for (int i = 0; i < c_max; ++i)
        if (i != c_event && child[i].pid > 0 && child[i].pid != config.master_pid)
            kill(child[i].pid, SIGUSR2);
}

void handle_zombies()
{
    int status;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
        process_child_death(pid, status);
}

int live_request_children()
{
    int n = 0;
    for (const service_kid *k = live_kids; k; k = k->next)
        if (k->type_of_kid == kid_is_request && k->pid != 0)
            ++n;
    return n;
}

// A reaped request child has written all it will: its mailbox is taken now
// and its pipe closed, so the parent holds a pipe only for children still
// running, however many requests one cycle serves. The text waits in the
// record until the cycle processes the exit, in the order of the records.
static void take_request_mailbox(service_kid *kid)
{
    int fd = kid->pipe_fd[0];
    if (fd < 0)
        return;
    char buf[512];
    pollfd p{fd, POLLIN, 0};
    ssize_t n = poll(&p, 1, 0) > 0 ? read(fd, buf, sizeof buf) : 0;
    if (n > 0)
        kid->mailbox.assign(buf, static_cast<size_t>(n));
    close(fd);
    kid->pipe_fd[0] = -1;
}

void process_child_death(pid_t pid, int status)
{
    const char *how;
    int code = 0, sig = 0;
    int low = status & 0xFF, high = (status >> 8) & 0xFF;
    if (low == 0) {
        how = "exited";
        code = high;
    } else if (high == 0) {
        how = "killed";
        sig = low & 0x7F;
        code = sig == SIGHUP ? kid_restart : kid_abort;
    } else if (low == 0x7F) {
        how = "stopped";
        code = kid_abort;
    } else {
        how = "died";
        code = kid_abort;
    }

    for (int i = c_max - 1; i >= 0; --i) {
        if (child[i].pid != pid || pid == config.master_pid)
            continue;
        child[i].pid = 0;
        if (sig)
            debug(0, "%s child %ld %s with signal %d SIG%s", child[i].what, (long)pid, how, sig, signam(sig));
        else
            debug(0, "%s child %ld %s with code %d", child[i].what, (long)pid, how, code);
        return;
    }
    for (service_kid *k = live_kids; k; k = k->next) {
        if (k->spid != pid)
            continue;
        k->pid = 0;
        k->exit_status = static_cast<kid_exit_code_t>(code);
        if (k->type_of_kid == kid_is_request) {
            take_request_mailbox(k);
            if (sig)
                debug(0, "Request handler child %ld %s with signal %d SIG%s, %d on queue", (long)pid, how, sig,
                      signam(sig), request_child_count);
            else
                debug(3, "Request handler child %ld exited(%d), %d on queue", (long)pid, code,
                      request_child_count);
        } else {
            if (sig)
                debug(0, "Script child %ld %s with signal %d SIG%s", (long)pid, how, sig, signam(sig));
            else
                debug(0, "Script child %ld %s with code %d", (long)pid, how, code);
            if (script_session_lives(k))
                debug(0, "Script child %ld timed out: its exit waits for the rest of its session %ld",
                      (long)pid, (long)pid);
        }
        return;
    }
    quickdeath_kid.pid = pid;
    quickdeath_kid.spid = pid;
    quickdeath_kid.exit_status = static_cast<kid_exit_code_t>(code);
    if (sig)
        debug(0, "Quick %s child %ld %s with signal %d SIG%s", quickdeath_last_fork, (long)pid, how, sig,
              signam(sig));
    else
        debug(1, "Quick %s child %ld %s with code %d", quickdeath_last_fork, (long)pid, how, code);
}

service_kid *get_kid_struct(pid_t pid)
{
    service_kid **link = &live_kids;
    for (service_kid *k = live_kids; k; link = &k->next, k = k->next) {
        if (k->pid == pid) {
            *link = k->next;
            k->next = nullptr;
            return k;
        }
    }
    return nullptr;
}

void append_kid(service_kid *kid)
{
    kid->next = nullptr;
    service_kid **link = &live_kids;
    while (*link)
        link = &(*link)->next;
    *link = kid;
}

void quickdeath_prepare(service_kid *kid, const char *what)
{
    quickdeath_kid.pid = 0;
    quickdeath_kid.next = kid;
    quickdeath_last_fork = what;
}

void quickdeath_after_fork(service_kid *kid)
{
    if (quickdeath_kid.pid != 0 && quickdeath_kid.pid == kid->spid) {
        kid->exit_status = quickdeath_kid.exit_status;
        kid->pid = 0;
        quickdeath_kid.pid = 0;
        quickdeath_kid.next = nullptr;
    }
}

void quickdeath_handover()
{
    service_kid *kid = quickdeath_kid.next;
    if (kid && quickdeath_kid.pid != 0 && quickdeath_kid.pid == kid->spid) {
        kid->exit_status = quickdeath_kid.exit_status;
        kid->pid = 0;
        quickdeath_kid.pid = 0;
        quickdeath_kid.next = nullptr;
    }
}

void collect_finished_children()
{
    // The ended records are taken off first: a record that their processing
    // adds (a follow-up script whose fork failed ends at once) waits for the
    // next poll, so a failing fork is retried once per poll, not in a loop.
    // A timed-out script is over only when its whole process group is:
    // until then the instance keeps its transitional state, so neither this
    // node nor a peer takes the service for stopped while a child of the
    // script may still bring it up or hold it.
    service_kid *ended = nullptr, **tail = &ended;
    for (service_kid **link = &live_kids; *link != nullptr;) {
        service_kid *kid = *link;
        if (kid->pid != 0 || script_session_lives(kid)) {
            link = &kid->next;
            continue;
        }
        *link = kid->next;
        kid->next = nullptr;
        *tail = kid;
        tail = &kid->next;
    }
    while (service_kid *kid = ended) {
        ended = kid->next;
        kid->next = nullptr;
        if (quickdeath_kid.next == kid)
            quickdeath_kid.next = nullptr;
        if (kid->type_of_kid == kid_is_request)
            process_request_exit(kid);
        else
            process_exit_status(kid);
    }
}

void process_request_exit(service_kid *kid)
{
    if (--request_child_count < 0) {
        debug(0, "request_child_count = %d: Impossible error !", request_child_count);
        request_child_count = 0;
    }
    // A record marked dead without being reaped still holds its pipe.
    take_request_mailbox(kid);
    if (!kid->mailbox.empty())
        process_mailbox_text(kid->mailbox.data(), kid->mailbox.size());
    if (kid->index >= 0)
        request_mailbox.free(kid->index);
    delete kid;
}

void accept_client_request(int sock, int family)
{
    // The parent catches no SIGCHLD, so children that ended since the last
    // reaping are still zombies holding their mailbox pipes: a flood of short
    // requests within one cycle would otherwise pile up a pipe per request
    // until the child limit forces a reaping. Reap before each new child.
    handle_zombies();
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int conn = accept(sock, reinterpret_cast<sockaddr *>(&peer), &len);
    if (conn < 0) {
        int err = errno;
        int pending = 0;
        socklen_t plen = sizeof pending;
        getsockopt(sock, SOL_SOCKET, SO_ERROR, &pending, &plen);
        const char *s6 = family == AF_INET6 ? "6" : "";
        const char *p6 = peer.ss_family == AF_INET6 ? "6" : "";
        sys_log(LOG_NOTICE, "request monitor INET%s socket %d inet%s call accept error: %s\n", s6, sock, p6,
                strerror(err));
        return;
    }
    create_client_request_handler(conn, &peer);
}

// A pipe that cannot be made fails every request of a flood alike: one
// line a minute, with the count of the failures it stands for.
static void report_mailbox_failure(int err)
{
    static bool reported = false;
    static timespec last{};
    static long failures = 0;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    ++failures;
    if (reported && now.tv_sec - last.tv_sec < 60)
        return;
    sys_log(LOG_NOTICE, "Can't create request mailbox pipe: %s (%ld failure%s since the last report)\n",
            strerror(err), failures, failures == 1 ? "" : "s");
    reported = true;
    last = now;
    failures = 0;
}

void create_client_request_handler(int conn, const sockaddr_storage *peer)
{
    char text[64];
    peer_text(peer, text, sizeof text);
    debug(9, "Accepted client request call from %s", text);
    service_kid *kid = new service_kid();
    long poll = config.poll_time > 0 ? config.poll_time : 1;
    kid->timeout_beat = config.sequence_num + (poll + 14) / poll;
    kid->index = request_mailbox.allocate();
    request_salt = (request_salt + 1) & 0xFFFFFFFFul;
    kid->action = null_script;
    kid->instance = nullptr;
    kid->attempt = 0;
    kid->type_of_kid = kid_is_request;
    if (pipe(kid->pipe_fd) < 0) {
        // The child still serves requests that need no mailbox; those that
        // do answer with an error.
        report_mailbox_failure(errno);
        kid->pipe_fd[0] = kid->pipe_fd[1] = -1;
    }

    quickdeath_prepare(kid, "request");
    debug(4, "Forking request handler with mailbox %d", kid->index);
    sigset_t old;
    sigprocmask(SIG_BLOCK, &fork_mask, &old);
    pid_t pid = fork();
    if (pid == 0) {
        if (config.machine && config.machine->realtime >= 0) {
            realtime(-1);
            if (config.machine->priority > 0)
                setpriority(PRIO_PROCESS, 0, -config.machine->priority);
        }
        kvi_sigignore(SIGUSR2);
        for (int s : {SIGUSR1, SIGCHLD, SIGTERM})
            kvi_sigdefault(s);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        if (kid->pipe_fd[0] >= 0)
            close(kid->pipe_fd[0]);
        close_sockets();
        handle_req(conn, kid->pipe_fd[1], request_salt, peer);
        _exit(kid_is_request_handler);
    }
    int err = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    if (pid < 0) {
        sys_log(LOG_NOTICE, "fork() failed for client request child: %s\n", strerror(err));
        for (int fd : kid->pipe_fd)
            if (fd >= 0)
                close(fd);
        if (kid->index >= 0)
            request_mailbox.free(kid->index);
        quickdeath_kid.next = nullptr;
        delete kid;
        close(conn);
        return;
    }
    ++request_child_count;
    if (kid->pipe_fd[1] >= 0)
        close(kid->pipe_fd[1]);
    kid->pipe_fd[1] = -1;
    if (kid->pipe_fd[0] >= 0)
        fcntl_setfd(kid->pipe_fd[0], FD_CLOEXEC);
    kid->pid = kid->spid = pid;
    append_kid(kid);
    debug(9, "Created request handler pid %ld with mailbox %d", (long)pid, kid->index);
    quickdeath_after_fork(kid);
    close(conn);
}

void check_service_script_processes()
{
    long poll = config.poll_time > 0 ? config.poll_time : 1;
    for (service_kid *k = live_kids; k; k = k->next) {
        if (k->timeout_beat == 0 || config.sequence_num < k->timeout_beat)
            continue;
        bool script = k->type_of_kid == kid_is_service;
        // A script that ended on its own before its first signal, and only
        // waits to be reaped, was not killed: its exit is its own.
        if (script && k->signals_sent == 0 && k->pid != 0 && has_ended(k->spid))
            continue;
        const char *name = script ? (k->instance && k->instance->service && !k->instance->service->name.empty()
                                         ? k->instance->service->name.c_str()
                                         : "[error: no service name]")
                                  : "request_handler";
        long extra = script ? 30 : k->type_of_kid == kid_is_request ? 15 : 0;
        long step = (extra + poll - 1) / poll;
        int sig = 0;
        if (k->signals_sent == 0) {
            k->timeout_beat += step;
            sig = SIGTERM;
        } else if (k->signals_sent == 1) {
            k->timeout_beat += step;
            sig = SIGKILL;
        } else {
            k->timeout_beat += (poll + 3599) / poll;
            debug(0, "Warning: can't kill %s (pid %ld) process", name, (long)k->spid);
        }
        // A script's session is signalled while any of it lives, also after
        // its first process ended: a child that ignored the SIGTERM must
        // still get the SIGKILL, and so must one in a group of its own, or
        // one that left the session.
        script_run_left left;
        if (script && sig)
            left = script_run_processes(k->spid);
        if (!sig || (k->pid == 0 && left.empty()))
            continue;
        ++k->signals_sent;
        pid_t target = script ? -k->spid : k->spid;
        if (script)
            debug(0, "Service %s %s (pid %ld) timeout #%d, killing -%s %ld", name, script_request_name(k->action),
                  (long)k->spid, k->signals_sent, signam(sig), (long)target);
        else
            debug(0, "Request handler child (pid %ld) timeout #%d, killing -%s %ld", (long)k->spid,
                  k->signals_sent, signam(sig), (long)target);
        for (pid_t pid : left.detached) {
            debug(0, "Service %s %s (pid %ld) timeout #%d, killing -%s %ld, which left its session", name,
                  script_request_name(k->action), (long)k->spid, k->signals_sent, signam(sig), (long)pid);
            if (kill(pid, sig) < 0 && errno != ESRCH)
                debug(0, "Can't kill pid %ld: %s", (long)pid, strerror(errno));
        }
        if (script && sig == SIGKILL)
            kill_script_run(k->spid);
        if (kill(target, sig) < 0) {
            int err = errno;
            // The script's own group may be gone while others of its
            // session are not: those are signalled below.
            if (!(script && err == ESRCH && !left.empty()))
                debug(0, "Can't kill pid %ld: %s", (long)target, strerror(err));
            if (err == ESRCH && k->pid != 0) {
                debug(0, "Marking pid %ld as dead", (long)k->spid);
                k->pid = 0;
            }
        }
        for (pid_t group : left.groups) {
            if (group == k->spid)
                continue;
            debug(0, "Service %s %s (pid %ld) timeout #%d, killing -%s %ld of its session", name,
                  script_request_name(k->action), (long)k->spid, k->signals_sent, signam(sig), (long)-group);
            if (kill(-group, sig) < 0 && errno != ESRCH)
                debug(0, "Can't kill pid %ld: %s", (long)-group, strerror(errno));
        }
    }
}

void read_child_pipe(int fd)
{
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0)
        process_mailbox_text(buf, static_cast<size_t>(n));
}

void process_mailbox_text(const char *text, size_t length)
{
    char buf[513];
    size_t n = length < 512 ? length : 512;
    memcpy(buf, text, n);
    buf[n] = '\0';
    if (buf[0] == 'Y') {
        // Anyone may send Y: its number chooses the severity only (a number
        // above 7 would carry facility bits), in the daemon's own facility,
        // and never one that syslog broadcasts to every terminal.
        if (n >= 7) {
            int severity = atoi(buf + 4) & LOG_PRIMASK;
            make_log(severity < LOG_CRIT ? LOG_CRIT : severity, "%s", buf + 6);
        }
    } else if (buf[0] == 'a' && n >= 2) {
        char *p = buf + 1;
        while (*p == ' ')
            ++p;
        bool negative = *p == '-';
        if (negative)
            ++p;
        long number = strtol(p, &p, 10);
        long slot = negative ? 10 - number : number + 10;
        if (slot < 0 || slot > 73) {
            debug(0, "Invalid auxiliary string %d ignored,", (int)(slot - 10));
            return;
        }
        while (*p == ' ')
            ++p;
        char *aux = config.aux_strings[slot];
        if (strncmp(aux, p, 128) == 0) {
            debug(6, "Auxiliary string %d set to same value", (int)(slot - 10));
            return;
        }
        snprintf(aux, 128, "%s", p);
        debug(3, "Auxiliary string %d set to \"%s\"", (int)(slot - 10), aux);
    }
}
