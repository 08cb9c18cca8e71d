// The service state machine and the failover countdown. No node is master:
// each node decides only for its own instances, from the states its peers
// replicate. A service active nowhere goes to the first runnable instance in
// SERVER order; that node counts down (long enough for a lost peer to be
// sure to have stopped, short when every state is known) and then runs the
// start script.
#include "service_state.h"

#include <syslog.h>

#include <cstring>
#include <string>

#include "config.h"
#include "daemon_log.h"
#include "daemon_seams.h"
#include "heartbeat_daemon.h"
#include "monitor_block.h"
#include "peer_decision.h"
#include "peer_states.h"
#include "qzmlib/state_names.h"
#include "request_config_update.h"
#include "scripts.h"

void (*service_script_runner)(st_instance *instance, script_request action, int attempt) = run_scripts;

bool config_update_lock_held()
{
    return ll_locked();
}

static const char *machine_name(const st_instance *instance)
{
    return instance && instance->machine ? instance->machine->name.c_str() : "<Null>";
}

void send_startup_cancel_event(st_service *service, const char *reason)
{
    std::string line = "EC " + service->name + " " + reason + "\n";
    event_notify(line.c_str());
}

void cancel_countdown(st_service *service)
{
    if (service->countdown_start == 0)
        return;
    bool startups_ok = service_startup_ok(service);
    debug(3, "%s.cancel_countdown", service->name.c_str());
    service->countdown_start = 0;
    st_instance *local = service->local_instance;
    st_instance *active = service->active;
    const char *reason;
    if (local != nullptr && !(startups_ok && local->status.enabled())) {
        if (startups_ok) {
            make_log(LOG_NOTICE, "Service %s is %s, startup cancelled.", service->name.c_str(),
                     local->status.service_mode_name());
            reason = "mode_change";
        } else {
            make_log(LOG_NOTICE, "Service startups disabled, %s startup cancelled.", service->name.c_str());
            reason = "disabled";
        }
    } else if (active != nullptr && active != local) {
        if (active->status.is_active()) {
            make_log(LOG_NOTICE, "Service %s is %s on %s, startup cancelled.", service->name.c_str(),
                     active->status.state_name(), machine_name(active));
            reason = "active";
        } else {
            make_log(LOG_NOTICE, "Service %s will start on %s, startup cancelled.", service->name.c_str(),
                     machine_name(active));
            reason = "elsewhere";
        }
    } else {
        return;
    }
    send_startup_cancel_event(service, reason);
}

// Why the heartbeats hold the start of S now, or null.  What this node
// knows of a peer whose link its own reader has not read for a time-out,
// or that it last read before a gap in its own polls, is old; a peer of S
// not heard since start-up is silent only once this node
// has listened to its links unbroken long enough that a peer pausing less
// than a time-out would have been heard; and a peer this node writes
// nothing to takes this node for gone and may start S itself.
static const char *heartbeat_start_hold(const st_service *service)
{
    const char *why = nullptr;
    if (heartbeat_readers_lag())
        why = "a heartbeat reader of this node has read nothing for too long";
    for (const st_instance *instance : service->instances) {
        if (why)
            break;
        int64_t at = heartbeat_peer_silence_provable_at(instance->machine);
        if (at < 0 && instance->machine->mstate == up)
            why = "a peer's state here was read before this node's own gap in listening";
        else if (at < 0 || at > mono_now)
            why = "a peer not heard yet has not been listened to long enough to prove it silent";
        else if (heartbeat_writes_none_to(instance->machine))
            why = "this node writes no heartbeat to a peer that can run it";
    }
    if (why == nullptr)
        return nullptr;
    // Silence this node did not really hear: the one decision holds starts.
    pd_input in;
    in.shown = pd_nothing;
    in.listened = false;
    return peer_decision(in).start_held ? why : nullptr;
}

// The countdown of the local heir L of service S, in seconds, as computed
// afresh at every poll: at the poll with sequence number `sequence`.
static long countdown_timeout(st_service *service, st_instance *local, long sequence)
{
    const long poll_time = config.poll_time > 0 ? config.poll_time : 1;
    long timeout = local->runtimeout;
    bool quickstart = false;
    if (service->active != nullptr) {
        quickstart = local->status.priority() == mode_quickstart;
    } else {
        // Never seen active since start-up: wait out what is left of the
        // initial timeout, so a peer that boots a little later is heard first.
        long initial_left = local->initimeout - sequence * poll_time;
        if (initial_left > timeout && initial_left <= local->initimeout)
            timeout = initial_left;
    }
    if (timeout != 0) {
        bool all_known = true;
        for (st_instance *instance : service->instances) {
            bool machine_up = instance->machine != nullptr && instance->machine->state() == up;
            if (!machine_up || instance->status.state() == unknown)
                all_known = false;
            debug(6, "%s.%s: machine is %s, service state is %s", machine_name(instance), service->name.c_str(),
                  machine_up ? "up" : "down", instance->status.state_name());
        }
        if (!all_known)
            quickstart = false;
        else if (config.heartbeat_timeout > 0 && timeout > config.heartbeat_timeout)
            timeout = config.heartbeat_timeout;
    }
    if ((service->active != nullptr && service->active->status.state() == halted) || quickstart)
        timeout = 0;
    else if (timeout < poll_time + 1)
        timeout = poll_time + 1;
    return (timeout + poll_time - 1) / poll_time * poll_time;
}

// The seconds until the start really comes, as far as it can be foreseen
// now: the countdown shrinks from poll to poll while what is left of the
// initial timeout shapes it, so the timeout of this poll would name a start
// that comes later than the one that comes; and a start the heartbeats hold
// until a known moment comes no earlier than that.
static long seconds_to_start(st_service *service, st_instance *local, time_t start)
{
    const long poll_time = config.poll_time > 0 ? config.poll_time : 1;
    long remaining = static_cast<long>(start + countdown_timeout(service, local, config.sequence_num) - mono_now);
    for (long polls = 1; polls * poll_time < remaining; ++polls) {
        long ahead = polls * poll_time;
        if (mono_now + ahead >= start + countdown_timeout(service, local, config.sequence_num + polls)) {
            remaining = ahead;
            break;
        }
    }
    for (const st_instance *instance : service->instances) {
        int64_t at = heartbeat_peer_silence_provable_at(instance->machine);
        if (at > mono_now + remaining)
            remaining = static_cast<long>(at - mono_now);
    }
    return remaining < 0 ? 0 : remaining;
}

bool idle_service(st_service *service, st_instance *heir)
{
    st_instance *local = service->local_instance;
    debug(5, "idle_service(%s) is %s\n", service->name.c_str(), local->status.service_mode_name());
    bool startups_ok = service_startup_ok(service);
    if (heir == local && startups_ok) {
        long timeout = countdown_timeout(service, local, config.sequence_num);
        // The countdown and its messages run on the monotonic clock: a step
        // of the wall clock must not start the service while a lost peer may
        // still run it, nor keep it down for as long as the step.
        if (service->countdown_start == 0) {
            service->countdown_start_time(mono_now);
            local->last_message = 0;
        }
        time_t start = service->countdown_start;
        if (mono_now >= start + timeout) {
            if (config_update_lock_held()) {
                debug(0, "Service %s start blocked by @LL lock", service->name.c_str());
                return false;
            }
            if (const char *why = heartbeat_start_hold(service)) {
                debug(0, "Service %s start blocked: %s", service->name.c_str(), why);
                return false;
            }
            const char *unknown_monitor = nullptr;
            if (local->start_monitor_exp != nullptr && local->start_monitor_value == exp_unknown)
                unknown_monitor = "START";
            else if (local->run_monitor_exp != nullptr && local->run_monitor_value == exp_unknown)
                unknown_monitor = "RUN";
            if (unknown_monitor != nullptr) {
                debug(0, "Service %s start blocked by unknown %s_MONITOR state", service->name.c_str(),
                      unknown_monitor);
                return false;
            }
            debug(0, "Time to start %s", service->name.c_str());
            service_script_runner(local, start_script, 0);
            service->end_countdown();
            return true;
        }
        if (local->last_message + 9 < mono_now) {
            long remaining = seconds_to_start(service, local, start);
            make_log(LOG_NOTICE, "Service %s not running, start in %ld seconds", service->name.c_str(), remaining);
            local->last_message = mono_now;
            // Later messages fall on multiples of ten seconds, ten apart.
            if (remaining > 10 && remaining % 10 != 0)
                local->last_message -= 10 - remaining % 10;
        }
        return false;
    }

    cancel_countdown(service);
    if (local->status.priority() == mode_quickstart) {
        debug(0, "%s.%s is not the first server and should not be quickstarted", machine_name(local),
              service->name.c_str());
        local->setpriority(mode_automatic);
    }
    if (service->last_active_time == 0)
        service->last_active_time = local->last_message + 1;
    if (service->last_active_time > local->last_message) {
        if (heir == nullptr)
            make_log(LOG_NOTICE, "Service %s not running, is %s/%s, not starting it.", service->name.c_str(),
                     local->status.state_name(), local->status.service_mode_name());
        else if (startups_ok)
            make_log(LOG_NOTICE, "Service %s not running, is %s, will start on %s.", service->name.c_str(),
                     local->status.service_mode_name(), machine_name(heir));
        else
            make_log(LOG_NOTICE, "Service %s not running, service startups disabled.", service->name.c_str());
    }
    local->last_message = mono_now;
    return false;
}

void process_action_request(st_instance *local)
{
    int request = local->request;
    if (request == no_request)
        return;
    service_state state = local->status.state();
    const bool is_running = state == running;
    switch (request) {
    case stop_request:
        local->setpriority(mode_manual);
        if (is_running)
            service_script_runner(local, stop_script, 0);
        break;
    case restart_request:
        if (is_running)
            service_script_runner(local, start_script, 0);
        break;
    case bounce_request:
        if (is_running)
            service_script_runner(local, bounce_script, 0);
        break;
    case pass_request:
        if (is_running)
            service_script_runner(local, stop_script, 0);
        break;
    case set_manual_request:
        local->setpriority(mode_manual);
        break;
    case set_automatic_request:
        local->setpriority(mode_automatic);
        break;
    case repair_request:
        if (state == panicked || state == broken_safe || state == broken_site_safe || state == broken_unsafe) {
            local->setpriority(mode_manual);
            local->setstate(stopped);
        }
        break;
    case sayrunning_request:
        if (state == panicked || state == broken_unsafe)
            local->setstate(running);
        break;
    case set_blocked_request:
        local->set_blocked(true);
        break;
    case set_unblocked_request:
        local->set_blocked(false);
        break;
    case bstop_request:
        local->set_blocked(true);
        if (is_running)
            service_script_runner(local, stop_script, 0);
        break;
    case set_quickstart_request:
        local->setpriority(mode_quickstart);
        break;
    default:
        debug(0, "Service %s: unknown request %d ignored", local->service->name.c_str(), request);
        break;
    }
    local->request = no_request;
}

void check_reminder_events(st_instance *local)
{
    if (local->last_priority_change_sequence_number == 0)
        return;
    if (local->status.priority() != mode_manual) {
        local->last_priority_change_sequence_number = 0;
        return;
    }
    const long poll_time = config.poll_time > 0 ? config.poll_time : 1;
    if (config.sequence_num < local->last_priority_change_sequence_number + 3600 / poll_time)
        return;
    debug(1, "Sending manual mode reminder event for service %s", local->service->name.c_str());
    char line[512];
    char *end = local->print_status(line, line + sizeof line);
    if (end > line && end < line + sizeof line - 1) {
        line[0] = 'i';
        event_notify(line);
    }
    local->last_priority_change_sequence_number = 0;
}

int shutdown_local_services()
{
    int busy = 0;
    if (config.machine == nullptr)
        return 0;
    for (st_instance *local : config.machine->instances) {
        // Once the stop is asked for, no request is accepted any more; one
        // accepted before it, in the same poll, was answered as taken, and
        // the mode or block it sets is what the state file must hold for the
        // next start (a stop's manual mode above all, or -i would start the
        // service again). A script it runs is waited for like any other.
        if (local->request != no_request)
            process_action_request(local);
        switch (local->status.state()) {
        case running:
        case halting:
        case halted:
            service_script_runner(local, stop_script, 0);
            ++busy;
            break;
        case starting:
        case stopping:
        case panicking:
        case aborting:
        case bouncing:
            ++busy;
            break;
        default:
            break;
        }
    }
    return busy;
}

// Step 2 of the pass for one local instance L of service S.
static void check_local_instance(st_instance *local)
{
    st_service *service = local->service;
    st_instance *remembered = service->active;
    if (remembered != nullptr && remembered->status.is_active()) {
        cancel_countdown(service);
        local->note_active_instance(remembered);
        return;
    }
    service->last_active_instance = remembered;
    debug(6, "Service %s is not running,", service->name.c_str());
    if (remembered != nullptr) {
        local->last_active_machine_before_starting = remembered->machine;
        local->service_state_before_starting = remembered->status.state();
        local->taken_over_state_when_lost = remembered->state_when_lost;
        debug(6, "was active on %s, now %s", machine_name(remembered), remembered->status.state_name());
    }
    st_instance *heir = nullptr, *found = nullptr;
    for (st_instance *instance : service->instances) {
        if (heir == nullptr && instance->is_runnable())
            heir = instance;
        if (!instance->status.is_active())
            continue;
        if (found == nullptr)
            found = instance;
        else
            debug(0, "Service %s %s on %s, and %s on %s", service->name.c_str(), instance->status.state_name(),
                  machine_name(instance), found->status.state_name(), machine_name(found));
    }
    if (found != nullptr) {
        if (found != remembered) {
            if (remembered != nullptr)
                debug(0, "Service %s is now %s on %s (was %s on %s)", service->name.c_str(),
                      found->status.state_name(), machine_name(found), remembered->status.state_name(),
                      machine_name(remembered));
            else
                debug(0, "Service %s is now %s on %s.", service->name.c_str(), found->status.state_name(),
                      machine_name(found));
        }
        service->active = found;
        cancel_countdown(service);
        local->note_active_instance(found);
        return;
    }
    if (idle_service(service, heir))
        local->note_active_instance(heir);
}

void check_services_pass()
{
    if (config.machine != nullptr) {
        for (st_instance *local : config.machine->instances) {
            check_local_instance(local);
            if (local->request != no_request)
                process_action_request(local);
            check_reminder_events(local);
        }
    }
    pre_process_monitor_states();
    check_resource_monitors();
    post_process_monitor_states();
}

void check_services()
{
    read_clocks();
    check_services_pass();
}
