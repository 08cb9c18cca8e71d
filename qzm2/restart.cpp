// Stop and restart of the daemon. A restart replaces the process image with
// bin/reconfigure and the filtered argument vector, so the new daemon gets the
// same switches less -i (initialise mode must not repeat, or every running
// service would be forgotten). Descriptors that must not leak into the new
// image (pid lock, pipes) are close-on-exec; the bound sockets are kept for
// it (socket_handover.h).
//
// A restart happens only between scripts: one that ran across the exec
// would end unseen, and the new daemon would find its instance in a state
// nothing moves on. And a restart that cannot be carried out leaves the
// daemon where it was, in its loop: it never ends with services running, or
// stopped, because the restart program could not be run.
#include "restart.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <csignal>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "children.h"
#include "config.h"
#include "heartbeat.h"
#include "model.h"
#include "shared_segment.h"
#include "daemon_log.h"
#include "daemon_paths.h"
#include "daemon_seams.h"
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
    take_back_hand_over();
    sys_log(LOG_CRIT, "%s %s restart failed, going on with the running configuration: %s", config.product.c_str(),
            restart_kind(action), why.c_str());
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
// poll loop carries it out after it was posted; the next image starts from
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

bool restart_waiting = false;

// Children of this image still running when it replaces itself would
// outlive what keeps them in bounds: a request child its time limit, which
// the image after the exec does not know to apply, and a slot child, told
// to end by the exit bit a poll and more ago, whatever holds it (a notifier
// program that does not return, a client that never reads its reply). Each
// stays attached to the segment, and the next daemon waits for the segment
// before it takes it over, longer than the peers wait for this node's
// heartbeats: they would start its services beside it. So they are ended
// and reaped here, and none is left for the next image to take for a child
// of its own. (The new daemon's notifier starts by telling every state.)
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
    // image's wait for the segment.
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

}  // namespace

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
    const char *machine = config.machinename.c_str();
    bool cold = action & QZM_ACTION_COLD_RESTART;
    bool hot = !cold && (action & QZM_ACTION_HOT_RESTART);
    std::string event = std::string("ER ") + machine +
                        (cold ? " update\n" : hot ? " hot_update\n" : " shutdown\n");
    event_notify(event.c_str());
    sleep(static_cast<unsigned>(config.poll_time + 1));
    if (cold) {
        sys_log(LOG_ALERT, "%s cold restart: All services stopped.", config.product.c_str());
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
    // The daemon this one becomes learns which services ran here, so that
    // it can tell a service a roll-out added from one whose state file went
    // missing. Without that it would mark every added service broken_unsafe
    // on every node, which the peers take for split brain.
    end_children_left_behind();
    std::string why;
    if (hand_over_instances(&why) != 0)
        return stay_after_failed_restart(action, why);
    std::vector<char *> argv;
    for (std::string &a : config.filtered_argv)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    execv_keeping_sockets(QZM_RECONFIGURE, argv.data());
    int err = errno;
    if (cold)
        sys_log(LOG_ALERT, "%s cold restart execv() failed: %s", config.product.c_str(), strerror(err));
    else
        sys_log(LOG_ALERT, "%s cold HOT execv() failed: %s", config.product.c_str(), strerror(err));
    return stay_after_failed_restart(action, std::string(QZM_RECONFIGURE) + ": " + strerror(err));
}
