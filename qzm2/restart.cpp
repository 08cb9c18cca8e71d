// Stop and restart of the daemon. A restart runs bin/reconfigure with the
// filtered argument vector, so the new daemon gets the same switches less -i
// (initialise mode must not repeat, or every running service would be
// forgotten).
//
// No moment of a restart leaves the node's services without a monitor, or
// with two. This daemon does not give them up to run the restart program:
// it runs the program as a child of its own, in a process group of its own
// and without any of its descriptors, and goes on with its poll loop, its
// heartbeats and its monitors. The qzmmon that the program starts joins the
// restart channel, is checked (this user, the installed program), receives
// the bound sockets and the list of local instances, checks the
// configuration file it is about to run and says that it holds them. Only
// then does this daemon end its children, and it exits, leaving the pid
// lock and the segment to the new one, only once the new one says it takes
// over: a new daemon that left meanwhile leaves this one its services. When no new daemon holds them within a bound,
// or one refuses the file, the restart is given up: the program's process
// group is ended, whatever it left behind, and this daemon goes on with
// what it runs.
//
// A restart happens only between scripts: one that ran across the exit
// would end unseen, and the new daemon would find its instance in a state
// nothing moves on.
#include "restart.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <syslog.h>
#include <unistd.h>

#include "children.h"
#include "config.h"
#include "heartbeat.h"
#include "model.h"
#include "peer_states.h"
#include "shared_segment.h"
#include "signals.h"
#include "daemon_log.h"
#include "daemon_paths.h"
#include "daemon_seams.h"
#include "request.h"
#include "run_stamp.h"
#include "request_config_update.h"
#include "socket_handover.h"
#include "sockets.h"
#include "state_files.h"

char **filter_argv(int argc, char **argv, char remove, const char *extra_arg)
{
    int slots = argc + 2;
    char **out = static_cast<char **>(calloc(static_cast<size_t>(slots), sizeof(char *)));
    if (!out) {
        debug(0, "filter_argv: calloc(%d, %d) failed: %s", slots, (int)sizeof(char *), strerror(errno));
        return nullptr;
    }
    auto fail_dup = [&](const char *s) {
        debug(0, "filter_argv: strdup(%s) failed: %s", s, strerror(errno));
        for (int i = 0; i < slots; ++i)
            free(out[i]);
        free(out);
        return static_cast<char **>(nullptr);
    };
    int n = 0;
    if (!(out[n++] = strdup(QZM_RECONFIGURE)))
        return fail_dup(QZM_RECONFIGURE);
    if (extra_arg && !(out[n++] = strdup(extra_arg)))
        return fail_dup(extra_arg);
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (a[0] == '-' && strchr(a, remove)) {
            if (a[1] == remove && a[2] == '\0')
                continue;
            size_t len = strlen(a) + 1;
            char *copy = static_cast<char *>(malloc(len));
            if (!copy) {
                debug(0, "filter_argv: malloc(%ld) failed: %s", (long)len, strerror(errno));
                for (int j = 0; j < slots; ++j)
                    free(out[j]);
                free(out);
                return nullptr;
            }
            char *w = copy;
            for (const char *r = a; *r; ++r)
                if (*r != remove)
                    *w++ = *r;
            *w = '\0';
            out[n++] = copy;
        } else if (!(out[n++] = strdup(a))) {
            return fail_dup(a);
        }
    }
    out[n] = nullptr;
    return out;
}

namespace {

const char *restart_kind(unsigned action)
{
    return action & QZM_ACTION_COLD_RESTART ? "cold" : "hot";
}

// The restart could not be carried out: this process still holds the pid
// lock and the model of its services, so it goes on with them rather than
// leave them without a monitor (hot) or stopped with nothing to bring them
// back (cold).
int stay_after_failed_restart(unsigned action, const std::string &why)
{
    // The update lock goes on holding this node's starts (a cold restart's
    // stopped services among them) for its holder, who may try again: said
    // here, with how to end it.
    std::string held;
    if (ll_locked())
        held = "; service starts stay held by the update lock until it is unlocked or runs out";
    sys_log(LOG_CRIT, "%s %s restart failed, going on with the running configuration: %s%s", config.product.c_str(),
            restart_kind(action), why.c_str(), held.c_str());
    action_word_clear_bits(QZM_ACTION_HOT_RESTART | QZM_ACTION_COLD_RESTART | QZM_ACTION_STOP | QZM_ACTION_EXIT);
    reopen_closed_sockets();
    // The heartbeat senders a socket went with take the new ones.
    if (config.machine)
        for (net_heartbeat *h : config.machine->net_beat)
            h->sockfd = h->address_family == AF_INET6 ? netsock6 : netsock4;
    // The slot children ended on the exit bit: reaped now, they are forked
    // again at the top of the next cycle, before the peers miss them.
    handle_zombies();
    return restart_failed;
}

// The first local instance that a restart must not leave behind: one whose
// script runs or that holds a request a client was answered as taken (the
// poll loop carries it out after it was posted; the next daemon starts from
// the state files and knows nothing of it), or, while the services are
// being stopped, one that the stop step still acts on.
st_instance *instance_holding_restart(unsigned action)
{
    if (!config.machine)
        return nullptr;
    for (st_instance *inst : config.machine->instances) {
        service_state state = inst->status.state();
        if (inst->status.is_running_scripts() || inst->request != no_request ||
            ((action & QZM_ACTION_STOP) && (state == running || state == halted)))
            return inst;
    }
    return nullptr;
}

// Children of this daemon still running when it leaves would outlive what
// keeps them in bounds: a request child its time limit, which the new
// daemon does not know to apply, and a slot child, whatever holds it (a
// notifier program that does not return, a client that never reads its
// reply). Each stays attached to the segment, and the next daemon waits for
// the segment before it takes it over, longer than the peers wait for this
// node's heartbeats: they would start its services beside it. So they are
// ended and reaped here, and none is left for the next daemon to meet. (The
// new daemon's notifier starts by telling every state.)
void end_children_left_behind()
{
    std::vector<pid_t> ended;
    auto end = [&](pid_t pid) {
        if (pid > 0 && pid != config.master_pid && kill(pid, SIGKILL) == 0)
            ended.push_back(pid);
    };
    for (const child_slot &slot : child)
        end(slot.pid);
    for (service_kid *k = live_kids; k; k = k->next)
        if (k->type_of_kid == kid_is_request)
            end(k->pid);
    // One that cannot die at once (in a disc wait) is left to the next
    // daemon's wait for the segment.
    for (int round = 0; !ended.empty() && round < 100; ++round) {
        for (auto it = ended.begin(); it != ended.end();) {
            int status;
            pid_t pid = waitpid(*it, &status, WNOHANG);
            if (pid == 0) {
                ++it;
                continue;
            }
            if (pid > 0)
                process_child_death(pid, status);
            it = ended.erase(it);
        }
        if (!ended.empty())
            usleep(10 * 1000);
    }
}

bool restart_waiting = false;

// The restart under way: its program runs, this daemon waits for the new
// one on the channel.
struct handover_wait {
    bool pending = false;
    unsigned kind = 0;          // QZM_ACTION_HOT_RESTART or QZM_ACTION_COLD_RESTART
    pid_t program_group = 0;    // the restart program's process group
    int listener = -1, conn = -1;
    pid_t successor = 0;
    bool held = false;          // the new daemon holds the sockets
    long deadline = 0;          // monotonic seconds
    long seconds = 0;
} handover;

long monotonic_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec);
}

// The restart program's whole process group, whatever it started in the
// background: a leftover of a restart that was given up must not start a
// second daemon later, nor hold what it inherited.
void end_restart_program()
{
    if (handover.program_group > 0)
        kill(-handover.program_group, SIGKILL);
    handover.program_group = 0;
}

void close_channel()
{
    if (handover.conn >= 0)
        close(handover.conn);
    handover.conn = -1;
    if (handover.listener >= 0)
        handover_channel_close(handover.listener, QZM_RESTART_CHANNEL);
    handover.listener = -1;
}

void end_handover()
{
    end_restart_program();
    close_channel();
    handover = handover_wait{};
}

int give_up_handover(const std::string &why)
{
    unsigned kind = handover.kind;
    end_handover();
    return stay_after_failed_restart(kind, why);
}

// Runs bin/reconfigure, twice forked so that it is no child this daemon
// reaps, in a process group of its own. Every descriptor of this daemon is
// close-on-exec: the program and what it leaves running hold none of its
// sockets. The group, or -1 with errno (that of the exec when it failed).
pid_t run_restart_program()
{
    std::vector<char *> argv;
    for (std::string &a : config.filtered_argv)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // From the middle process: the program's pid and the exec's errno (0
    // once the exec closed its end of the inner pipe).
    struct report_t {
        pid_t program;
        int error;
    };
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return -1;
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    pid_t middle = fork();
    if (middle == 0) {
        close(report[0]);
        for (int sig = 1; sig < NSIG; ++sig)
            if (sig != SIGKILL && sig != SIGSTOP)
                signal(sig, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        report_t r{-1, EAGAIN};
        int exec_pipe[2];
        if (pipe2(exec_pipe, O_CLOEXEC) == 0) {
            r.program = fork();
            if (r.program == 0) {
                close(exec_pipe[0]);
                setpgid(0, 0);
                sigprocmask(SIG_SETMASK, &none, nullptr);
                execv(QZM_RECONFIGURE, argv.data());
                int err = errno;
                ssize_t w = write(exec_pipe[1], &err, sizeof err);
                (void)w;
                _exit(127);
            }
            close(exec_pipe[1]);
            if (r.program > 0) {
                setpgid(r.program, r.program);
                int err = 0;
                ssize_t got;
                while ((got = read(exec_pipe[0], &err, sizeof err)) < 0 && errno == EINTR) {
                }
                r.error = got == sizeof err ? err : 0;
            } else {
                r.error = errno;
            }
        }
        ssize_t w = write(report[1], &r, sizeof r);
        (void)w;
        _exit(0);
    }
    int err = errno;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    close(report[1]);
    report_t r{-1, err};
    if (middle > 0) {
        ssize_t got;
        while ((got = read(report[0], &r, sizeof r)) < 0 && errno == EINTR) {
        }
        if (got != sizeof r)
            r = {-1, EAGAIN};
        while (waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    close(report[0]);
    if (r.program > 0 && r.error != 0) {
        kill(-r.program, SIGKILL);
        r.program = -1;
    }
    errno = r.error;
    return r.program;
}

// Why exec refused bin/reconfigure. A program that exists but whose loader
// does not gives ENOENT too: said so, not taken for a missing program.
std::string exec_failure(int err)
{
    struct stat st;
    if (err == ENOENT && stat(QZM_RECONFIGURE, &st) == 0)
        return std::string(QZM_RECONFIGURE) + ": " + strerror(err) + " (its interpreter or program loader)";
    return std::string(QZM_RECONFIGURE) + ": " + strerror(err);
}

// How long the old daemon, its children ended, waits for the new one to
// say it takes over: the new one answers at once, and the node sends no
// heartbeats meanwhile.
constexpr int handover_end_wait_ms = 2000;

// The new daemon holds the sockets and nothing of this one's is under way:
// this daemon ends. Its children go first (the new daemon takes the
// segment over once no process of this one is attached); then the new one
// must say it takes over, for it may have left while this one was stopped
// or starved since it decided. The pid lock goes with the process, and the
// segment stays for the new daemon (no normal exit, which would remove it).
// Returns only when the hand-over was given up: the services stay here, and
// the reaped slot children are forked again by the next cycle.
// A sysdown (SIGTERM) that reaches this daemon while it hands over would
// go with it: the new daemon starts afresh and never hears of it. SIGTERM
// is held from the "ending" to the exit, and one that came meanwhile takes
// the end back, so that this daemon carries the sysdown out.
bool sysdown_pending()
{
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGTERM) || quit_signal == SIGTERM || (action_word_get() & QZM_ACTION_STOP);
}

void complete_handover()
{
    debug(0, "%s %s restart: pid %ld holds the sockets, handing over", config.product.c_str(),
          restart_kind(handover.kind), (long)handover.successor);
    sigset_t term, before;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, &before);
    end_children_left_behind();
    if (!handover_end_agreed(handover.conn, handover_end_wait_ms, sysdown_pending)) {
        bool sysdown = sysdown_pending();
        sigprocmask(SIG_SETMASK, &before, nullptr);
        give_up_handover(sysdown ? std::string("a sysdown was asked while this daemon handed over")
                                 : "the new " + config.product + " (pid " + std::to_string(handover.successor) +
                                       ") left before this daemon could hand over");
        return;
    }
    handover_channel_close(handover.listener, QZM_RESTART_CHANNEL);
    closelog();
    // The new daemon waits for this process to end.
    _exit(0);
}

void serve_channel()
{
    if (!handover.pending)
        return;
    if (handover.conn < 0 && handover.listener >= 0) {
        std::string why;
        pid_t peer = 0;
        int conn = handover_channel_accept(handover.listener, QZM_BIN "/qzmmon", &peer, &why);
        if (conn < 0) {
            if (!why.empty())
                sys_log(LOG_NOTICE, "%s %s restart: %s; refused", config.product.c_str(),
                        restart_kind(handover.kind), why.c_str());
            return;
        }
        std::string text = "seconds " + std::to_string(handover.deadline - monotonic_seconds() + 1) +
                           (config.bootstrap_mode ? " bootstrap" : "") + peer_run_stamps_handover_words() + "\n" +
                           running_instances_text();
        if (handover_channel_send(conn, text) != 0) {
            sys_log(LOG_NOTICE, "%s %s restart: can't hand the sockets to pid %ld: %s", config.product.c_str(),
                    restart_kind(handover.kind), (long)peer, strerror(errno));
            close(conn);
            return;
        }
        handover.conn = conn;
        handover.successor = peer;
        debug(0, "%s %s restart: sockets handed to pid %ld", config.product.c_str(), restart_kind(handover.kind),
              (long)peer);
    }
    if (handover.conn < 0 || handover.held)
        return;
    char reply[1024];
    ssize_t n = recv(handover.conn, reply, sizeof reply - 1, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    if (n <= 0) {
        give_up_handover("the new " + config.product + " (pid " + std::to_string(handover.successor) +
                         ") ended before it held the sockets");
        return;
    }
    reply[n] = '\0';
    std::string said(reply);
    if (said == "holding" && monotonic_seconds() >= handover.deadline) {
        // Read only now (this daemon stopped, or starved): the new daemon
        // waits for the end only so long past the bound, and may be gone,
        // having found this one still holding the pid lock.
        give_up_handover("the new " + config.product + " (pid " + std::to_string(handover.successor) +
                         ") said it held the sockets only after the " + std::to_string(handover.seconds) +
                         " s of the restart");
        return;
    }
    if (said == "holding") {
        handover.held = true;
    } else {
        give_up_handover(said.rfind("refused ", 0) == 0 ? said.substr(8) : "the new daemon said: " + said);
        return;
    }
    restart_handover_step();
}

}  // namespace

long restart_handover_bound(long poll_time, long heartbeat_timeout)
{
    // Long enough for a restart program and the new daemon's check of the
    // file on a loaded machine; short against the peers' time-out, so that
    // a restart given up costs the node no more than a short hold.
    long poll = poll_time > 0 ? poll_time : 1;
    long bound = std::min(heartbeat_timeout / 2, 5 * poll);
    return std::max(bound, 3L);
}

std::string cold_restart_report()
{
    // A stop that failed leaves its instance broken, perhaps with its
    // address up: not reported as stopped.
    if (config.machine)
        for (st_instance *inst : config.machine->instances)
            if (inst->status.state() != stopped)
                return config.product + " cold restart: service " + inst->service->name + " is " +
                       inst->status.state_name() + ", not stopped.";
    return config.product + " cold restart: All services stopped.";
}

int restart_channel_fds(int *fds, int max)
{
    int n = 0;
    if (handover.pending && handover.conn < 0 && handover.listener >= 0 && n < max)
        fds[n++] = handover.listener;
    if (handover.pending && handover.conn >= 0 && !handover.held && n < max)
        fds[n++] = handover.conn;
    return n;
}

void restart_channel_ready() { serve_channel(); }

const char *restart_under_way() { return handover.pending ? restart_kind(handover.kind) : nullptr; }

void restart_handover_step()
{
    if (!handover.pending)
        return;
    unsigned action = action_word_get();
    if (action & QZM_ACTION_STOP) {
        // A sysdown while the restart waits: the node's services are
        // stopped and the daemon ends; nothing is to come back.
        sys_log(LOG_NOTICE, "%s %s restart dropped: sysdown asked while it waited", config.product.c_str(),
                restart_kind(handover.kind));
        end_handover();
        action_word_clear_bits(QZM_ACTION_HOT_RESTART | QZM_ACTION_COLD_RESTART | QZM_ACTION_EXIT);
        return;
    }
    // Asked again while under way: the one under way serves.
    if (action & (QZM_ACTION_HOT_RESTART | QZM_ACTION_COLD_RESTART))
        action_word_clear_bits(QZM_ACTION_HOT_RESTART | QZM_ACTION_COLD_RESTART | QZM_ACTION_EXIT);
    serve_channel();
    if (!handover.pending)
        return;
    bool script_holds = handover.held && instance_holding_restart(0);
    bool past_deadline = monotonic_seconds() >= handover.deadline;
    switch (restart_handover_move(handover.held, script_holds, past_deadline, handover.conn)) {
    case handover_move::wait:
        return;
    case handover_move::complete:
        complete_handover();
        return;
    case handover_move::give_up:
        break;
    }
    std::string why = !past_deadline ? "the new " + config.product + " (pid " + std::to_string(handover.successor) +
                                           ") left the restart channel before this daemon could hand over"
                      : handover.held ? "a service script still ran " + std::to_string(handover.seconds) +
                                            " s after the restart began"
                                      : "no new " + config.product + " took the sockets within " +
                                            std::to_string(handover.seconds) + " s";
    give_up_handover(why);
}

handover_move restart_handover_move(bool held, bool script_holds, bool past_deadline, int conn)
{
    // The bound comes first: the new daemon waits only a little past it
    // before it leaves, having found this one still holding the pid lock.
    // Completing later (this daemon was stopped, or a script ran long)
    // would leave the node with no daemon at all.
    if (past_deadline)
        return handover_move::give_up;
    if (!held || script_holds)
        return handover_move::wait;
    // Ending is for good: only while the new daemon is still there to take
    // over. Asked once, when everything else says end.
    pollfd p{conn, POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    if (ready < 0 || (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
        return handover_move::give_up;
    if (p.revents & POLLIN) {
        // Anything more from it, or its end of the channel closed.
        char c;
        ssize_t n = recv(conn, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
            return handover_move::give_up;
    }
    return handover_move::complete;
}

void restart_dropped_by_sysdown()
{
    unsigned action = action_word_get();
    unsigned restart = QZM_ACTION_HOT_RESTART | QZM_ACTION_COLD_RESTART;
    if (!(action & restart))
        return;
    action_word_clear_bits(restart | QZM_ACTION_EXIT);
    sys_log(LOG_NOTICE, "%s %s restart dropped: sysdown asked while it waited", config.product.c_str(),
            restart_kind(action));
}

bool restart_waits_for_scripts()
{
    unsigned action = action_word_get();
    unsigned restart = QZM_ACTION_HOT_RESTART | QZM_ACTION_COLD_RESTART;
    if (!(action & restart)) {
        restart_waiting = false;
        return false;
    }
    if (!(action & QZM_ACTION_EXIT))
        return restart_waiting;
    st_instance *busy = instance_holding_restart(action);
    if (!busy) {
        restart_waiting = false;
        return false;
    }
    action_word_clear_bits(QZM_ACTION_EXIT);
    if (!restart_waiting)
        sys_log(LOG_NOTICE, "%s %s restart waits: service %s is %s", config.product.c_str(), restart_kind(action),
                busy->service->name.c_str(), busy->status.state_name());
    restart_waiting = true;
    return true;
}

void hot_restart_when_scripts_ended()
{
    unsigned action = action_word_get();
    if ((action & QZM_ACTION_HOT_RESTART) && !(action & (QZM_ACTION_EXIT | QZM_ACTION_STOP)) &&
        !instance_holding_restart(action))
        action_word_set(QZM_ACTION_EXIT);
}

int qzmmon_sysexit()
{
    unsigned action = action_word_get();
    if (handover.pending) {
        restart_handover_step();
        return restart_pending;
    }
    const char *machine = config.machinename.c_str();
    bool cold = action & QZM_ACTION_COLD_RESTART;
    bool hot = !cold && (action & QZM_ACTION_HOT_RESTART);
    std::string event = std::string("ER ") + machine +
                        (cold ? " update\n" : hot ? " hot_update\n" : " shutdown\n");
    event_notify(event.c_str());
    sleep(static_cast<unsigned>(config.poll_time + 1));
    if (cold) {
        sys_log(LOG_ALERT, "%s", cold_restart_report().c_str());
    } else if (hot) {
        sys_log(LOG_INFO, "%s hot restart: services may be running.", config.product.c_str());
    } else {
        sys_log(LOG_ALERT, "%s sysdown: All services stopped, exiting.", config.product.c_str());
        return 0;
    }

    // The argument text is for the log only; it is cut at 320 bytes.
    char args[320];
    char *p = args, *end = args + sizeof args;
    *p = '\0';
    for (const std::string &a : config.filtered_argv) {
        int w = snprintf(p, static_cast<size_t>(end - p), " %s", a.c_str());
        if (w < 0 || w >= end - p) {
            p = end - 1;
            break;
        }
        p += w;
    }
    debug(0, "*******************************************************");
    if (cold)
        debug(0, "Restarting %s:%s", config.product.c_str(), args);
    else
        debug(0, "Hot_Restarting %s:%s", config.product.c_str(), args);
    // What was checked when the restart was asked may have changed while it
    // waited (a file edited by hand, the program replaced).
    std::string why;
    if (restart_checks(&why) != 0)
        return stay_after_failed_restart(action, why);
    int listener = handover_channel_listen(QZM_RESTART_CHANNEL, &why);
    if (listener < 0)
        return stay_after_failed_restart(action, why);
    pid_t group = run_restart_program();
    if (group <= 0) {
        int err = errno;
        handover_channel_close(listener, QZM_RESTART_CHANNEL);
        if (cold)
            sys_log(LOG_ALERT, "%s cold restart execv() failed: %s", config.product.c_str(), strerror(err));
        else
            sys_log(LOG_ALERT, "%s cold HOT execv() failed: %s", config.product.c_str(), strerror(err));
        return stay_after_failed_restart(action, exec_failure(err));
    }
    handover.pending = true;
    handover.kind = cold ? QZM_ACTION_COLD_RESTART : QZM_ACTION_HOT_RESTART;
    handover.program_group = group;
    handover.listener = listener;
    handover.seconds = restart_handover_bound(config.poll_time, config.heartbeat_timeout);
    handover.deadline = monotonic_seconds() + handover.seconds;
    // The daemon goes on as before while it waits: its children (which the
    // exit bit ended) are forked again, its services decided on.
    action_word_clear_bits(QZM_ACTION_HOT_RESTART | QZM_ACTION_COLD_RESTART | QZM_ACTION_STOP | QZM_ACTION_EXIT);
    handle_zombies();
    return restart_pending;
}
