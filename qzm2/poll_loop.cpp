// The poll loop. Every cycle publishes the node's status, waits for network
// input until the cycle's deadline, then does the cycle's work in a fixed
// order. The wait uses poll(2) over the (at most four) sockets rather than a
// select set sized for 65536 descriptors, which FD_SETSIZE cannot hold.
#include "poll_loop.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include "children.h"
#include "config.h"
#include "daemon_log.h"
#include "daemon_seams.h"
#include "heartbeat.h"
#include "heartbeat_daemon.h"
#include "qzmlib/kvisig.h"
#include "restart.h"
#include "shared_segment.h"
#include "signals.h"
#include "sockets.h"
#include "state_files.h"
#include "version.h"

namespace {
int requests_blocked = 0;
// The loop guard's handler is one-shot (no restart of interrupted calls, and
// it resets when it fires): installed again only after it fired, not at
// every batch of ready sockets.
bool guard_handler_installed = false;
// Whether this cycle's wait armed the guard: a wait that served nothing has
// no alarm to cancel.
bool guard_armed = false;

// The wall clock in milliseconds.
int64_t wall_clock_ms()
{
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t monotonic_ms()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

heartbeat_queues queues;

// The wait of one cycle (step 9): serves sockets until the deadline.
void wait_for_input(int64_t &deadline_ms, time_t &hourbeat)
{
    const long poll_time = config.poll_time;
    for (;;) {
        pollfd fds[6];
        int kinds[6];  // 0 req4, 1 req6, 2 net4, 3 net6, 4 the restart channel
        int n = 0;
        // The limit is on children still running: those that ended since
        // the cycle began are reaped here if no signal has reaped them yet,
        // so a steady stream of short requests is not held to 51 a cycle.
        int live = live_request_children();
        if (live >= max_request_children) {
            handle_zombies();
            live = live_request_children();
        }
        if (live < max_request_children) {
            if (requests_blocked) {
                debug(0, "Unblocking client requests");
                requests_blocked = 0;
            }
            if (reqsock4 >= 0 && reqsock4_info.current_state == sock_up)
                fds[n] = {reqsock4, POLLIN, 0}, kinds[n++] = 0;
            if (reqsock6 >= 0 && reqsock6_info.current_state == sock_up)
                fds[n] = {reqsock6, POLLIN, 0}, kinds[n++] = 1;
        } else if (!requests_blocked) {
            debug(0, "%d requests in %d second%s, blocking client requests", live,
                  (int)poll_time, poll_time == 1 ? "" : "s");
            requests_blocked = 1;
        }
        if (netsock4 >= 0)
            fds[n] = {netsock4, POLLIN, 0}, kinds[n++] = 2;
        if (netsock6 >= 0)
            fds[n] = {netsock6, POLLIN, 0}, kinds[n++] = 3;
        int channel[2];
        for (int i = 0, c = restart_channel_fds(channel, 2); i < c; ++i)
            fds[n] = {channel[i], POLLIN, 0}, kinds[n++] = 4;

        const int64_t now_ms = wall_clock_ms();
        time_now = static_cast<time_t>(now_ms / 1000);
        long clock_step = 0;
        long remaining = cycle_wait_left(&deadline_ms, now_ms, poll_time, &clock_step);
        if (clock_step != 0) {
            sys_log(LOG_NOTICE, "System clock changed by %ld seconds", clock_step);
            hourbeat = next_hour();
        }
        if (remaining <= 0)
            return;
        const time_t clock = static_cast<time_t>(deadline_ms / 1000);
        int r = poll(fds, static_cast<nfds_t>(n), static_cast<int>(remaining));
        if (r < 0) {
            if (errno == EINVAL)
                debug(1, "Select Error: `%s'\n", strerror(errno));
            else if (errno == EINTR) {
                debug(4, "Select interrupted: %s\n", strerror(errno));
                handle_zombies();
            }
            continue;
        }
        bool heartbeat_readable = false;
        for (int i = 0; i < n; ++i)
            if (kinds[i] >= 2 && (fds[i].revents & (POLLIN | POLLERR | POLLHUP)))
                heartbeat_readable = true;
        queues.after_wait_poll(heartbeat_readable, monotonic_ms());
        timeval tv;
        gettimeofday(&tv, nullptr);
        time_now = tv.tv_sec;
        if (config.entropy_word_p)
            *config.entropy_word_p = static_cast<sig_atomic_t>(
                hash32(static_cast<uint32_t>(*config.entropy_word_p) ^ static_cast<uint32_t>(tv.tv_usec)));
        if (time_now > clock + 3)
            sys_log(LOG_NOTICE, "Select returned %ld seconds late: Clock change ?", (long)(time_now - clock - 3));
        else if (clock - poll_time - time_now - 3 > 0)
            sys_log(LOG_NOTICE, "Select returned %ld seconds early: Clock change ?",
                    (long)(clock - poll_time - time_now - 3));
        if (r == 0)
            return;

        // A handler that blocks must not stall the cycle: the guard alarm
        // interrupts it (no SA_RESTART for SIGALRM).
        if (!guard_handler_installed || mainloop_alarm) {
            kvi_signal(SIGALRM, mainloop_alarm_sighandler);
            guard_handler_installed = true;
        }
        alarm(static_cast<unsigned>((3 * poll_time + 1) / 2));
        guard_armed = true;
        for (int kind = 0; kind < 5; ++kind) {
            for (int i = 0; i < n; ++i) {
                if (kinds[i] != kind || !(fds[i].revents & (POLLIN | POLLERR | POLLHUP)))
                    continue;
                switch (kind) {
                case 0: accept_client_request(fds[i].fd, AF_INET); break;
                case 1: accept_client_request(fds[i].fd, AF_INET6); break;
                case 2: accept_ipv4_udp(fds[i].fd); break;
                case 3: accept_ipv6_udp(fds[i].fd); break;
                case 4: restart_channel_ready(); break;
                }
            }
        }
    }
}
} // namespace

void heartbeat_queues::after_wait_poll(bool heartbeat_readable, int64_t now_ms)
{
    seen_empty_ms = heartbeat_readable ? -1 : now_ms;
}

int heartbeat_queues::read_queued(const int *fds, int count, void (*serve)(int fd, int index), int64_t now_ms,
                                  int limit)
{
    // Found empty a moment ago, at the end of the wait: an idle cycle ends
    // so, and reads nothing more.  Later than that the loop may have stalled
    // between the wait and the judging.
    if (seen_empty_ms >= 0 && now_ms - seen_empty_ms < 1000)
        return 0;
    return serve_queued(fds, count, serve, limit);
}

int serve_queued(const int *fds, int count, void (*serve)(int fd, int index), int limit)
{
    int served = 0;
    while (served < limit) {
        pollfd set[4];
        int index[4];
        int n = 0;
        for (int i = 0; i < count && n < 4; ++i)
            if (fds[i] >= 0)
                set[n] = {fds[i], POLLIN, 0}, index[n++] = i;
        if (n == 0 || poll(set, static_cast<nfds_t>(n), 0) <= 0)
            break;
        bool any = false;
        for (int i = 0; i < n && served < limit; ++i)
            if (set[i].revents & (POLLIN | POLLERR | POLLHUP)) {
                serve(set[i].fd, index[i]);
                ++served;
                any = true;
            }
        if (!any)
            break;
    }
    return served;
}

namespace {
// The heartbeat datagrams that queued up while the loop did not run (its
// own work, or a stall of the whole process: a paused machine, SIGSTOP):
// read before the links are judged, so that the blocks a peer sent all along
// are taken in at once.  Nothing is read when the wait has just found the
// sockets empty.  Bounded, so that a flood of datagrams cannot hold the
// cycle.
void read_queued_heartbeats()
{
    const int fds[2] = {netsock4, netsock6};
    queues.read_queued(fds, 2, [](int fd, int index) { index == 0 ? accept_ipv4_udp(fd) : accept_ipv6_udp(fd); },
                       monotonic_ms(), 4096);
}
} // namespace

long cycle_wait_left(int64_t *deadline_ms, int64_t now_ms, long poll_time, long *clock_step)
{
    *clock_step = 0;
    int64_t remaining = *deadline_ms - now_ms;
    if (remaining > (poll_time + 3) * 1000) {
        // Further ahead than a cycle lasts: the clock went back.
        *clock_step = static_cast<long>(remaining / 1000 - poll_time);
        remaining = poll_time * 1000;
        *deadline_ms = now_ms + remaining;
    }
    return remaining > 0 ? static_cast<long>(remaining) : 0;
}

namespace {
bool without_port = false;
bool held_logged = false;
bool sysdown_while_held = false;  // the operator's stop, under the hold's

// After the cycle's socket set-up, which binds again what is missing: once
// every socket is up the peers can hear this node again.  Costs no system
// call while the daemon has its port.
void take_port_when_free()
{
    if (!without_port || !wanted_sockets_up())
        return;
    without_port = false;
    sys_log(LOG_CRIT, "%s has taken its port: its peers hear this node again", config.product.c_str());
    reopen_closed_sockets();
    for (net_heartbeat *h : config.machine->net_beat)
        h->sockfd = h->address_family == AF_INET6 ? netsock6 : netsock4;
    if (net_child_wanted())
        child[c_net].pid = 0;
    // The hold's own stop goes; an operator's sysdown asked meanwhile is
    // carried out now, as by any daemon.
    if (!sysdown_while_held)
        action_word_clear_bits(QZM_ACTION_STOP);
    check_hb_children();
}

// Whether the stop may end the daemon.  Without its port, not while an
// instance may still run here: it would run with no monitor, and the
// operator's hold on it would go with the daemon.  The stop bit stays, so
// that no start is made and no request is taken meanwhile.
bool stop_may_exit()
{
    if (!without_port) {
        // A sysdown must not leave a service that may still run without
        // its monitor (a stop failed on the way): it is given up, and the
        // daemon goes on watching the node.  A restart hands the node over
        // to the daemon it brings up.
        if (action_word_get() & (QZM_ACTION_HOT_RESTART | QZM_ACTION_COLD_RESTART))
            return true;
        const st_instance *inst = local_instance_a_stop_leaves();
        if (inst == nullptr)
            return true;
        sys_log(LOG_CRIT, "%s sysdown given up: service %s is %s on this node and may still run; it stays watched "
                "(repair it, then ask again)", config.product.c_str(), inst->service->name.c_str(),
                inst->status.state_name());
        action_word_clear_bits(QZM_ACTION_STOP);
        return false;
    }
    const st_instance *inst = local_instance_that_may_run();
    if (inst == nullptr)
        return true;
    if (!held_logged) {
        held_logged = true;
        sys_log(LOG_CRIT, "%s stays without its port: %s is %s on this node and may still run; service starts are "
                "held and the port is tried at every poll", config.product.c_str(), inst->service->name.c_str(),
                inst->status.state_name());
    }
    return false;
}
} // namespace

const st_instance *local_instance_that_may_run()
{
    if (config.machine)
        for (const st_instance *inst : config.machine->instances)
            if (inst->status.is_active())
                return inst;
    return nullptr;
}

const st_instance *local_instance_a_stop_leaves()
{
    if (config.machine)
        for (const st_instance *inst : config.machine->instances)
            if (inst->status.state() == broken_unsafe || inst->status.state() == panicked)
                return inst;
    return nullptr;
}

void sysdown_asked()
{
    if (without_port)
        sysdown_while_held = true;
}

void run_without_port()
{
    without_port = true;
    held_logged = false;
    sysdown_while_held = false;
    action_word_set(QZM_ACTION_STOP);
}

bool net_child_wanted()
{
    return config.machine && (!config.machine->net_beat.empty() || config.relay_monitor_count > 0);
}

time_t next_hour_after(time_t now)
{
    struct tm t;
    localtime_r(&now, &t);
    t.tm_min = 0;
    t.tm_sec = 0;
    t.tm_hour += 1;
    t.tm_isdst = -1;
    time_t next = mktime(&t);
    if (next - now < 180) {
        localtime_r(&next, &t);
        t.tm_hour += 1;
        t.tm_isdst = -1;
        next = mktime(&t);
    }
    return next;
}

time_t next_hour()
{
    time_now = time(nullptr);
    return next_hour_after(time_now);
}

void hourly()
{
    time_t now = time(nullptr);
    tzset();
    struct tm t;
    localtime_r(&now, &t);
    char when[64];
    asctime_r(&t, when);
    const char *zone = t.tm_isdst > 0 ? tzname[1] : t.tm_isdst == 0 ? tzname[0] : "";
    debug(0, "Full date and timestamp: %s %s", when, zone ? zone : "");
    if (config.hourlog)
        make_log(LOG_INFO, "%s version %s OK on %s, (hostname %s)", config.product.c_str(),
                 config.release_version ? config.release_version->c_str() : qzm_release,
                 config.machinename.c_str(), config.hostname.c_str());
    if (service_starts_inhibited()) {
        make_log(LOG_CRIT, "*** Service startups inhibited by incoming heartbeats with bad CRCs ***\n");
        event_notify("EH 0\n");
    }
}

int server()
{
    debug(2, "server() entered");
    static status_block parent_status;
    memset(&parent_status, 0, sizeof parent_status);
    time_now = time(nullptr);
    time_t hourbeat = time_now + 30;
    debug(0, "Starting main heartbeat loop");
    queued_datagram_reader_hook = read_queued_heartbeats;
    trigger_hb(&parent_status, false);

    for (;;) {
        // Before the children can see a restart's exit bit: a restart that
        // state files which cannot be written would mislead is refused here.
        hold_restart_while_unsaved();
        restart_handover_step();
        restart_waits_for_scripts();
        parent_status.set_qzmmon_shutdown(false);
        if (action_word_get() & QZM_ACTION_SHUTDOWN)
            parent_status.set_qzmmon_shutdown(true);
        else
            evaluate_bad_crc_gate();

        // The slot children run for as long as the daemon does: a sender
        // that ended while the daemon waits (for a stop script, or for a
        // script before a restart) is forked again, or the peers would stop
        // hearing this node and start its services beside it.
        if (slot_children_wanted(action_word_get()))
            check_hb_children();
        socket_setup_all();
        take_port_when_free();
        // To the millisecond: a deadline of whole seconds, taken late in a
        // second, ends the next wait at once and runs two cycles (two
        // wake-ups of the children) back to back.
        int64_t deadline_ms = wall_clock_ms() + config.poll_time * 1000;
        trigger_hb(&parent_status, true);

        if (action_word_get() & QZM_ACTION_EXIT) {
            int status = qzmmon_sysexit();
            if (status >= 0)
                return status;
            continue;
        }
        if (parent_status.qzmmon_shutdown()) {
            sys_log(LOG_ALERT, "%s shutdown - exiting.", config.product.c_str());
            sleep(static_cast<unsigned>(config.poll_time + 1));
            return 0;
        }
        if (static_cast<time_t>(deadline_ms / 1000) > hourbeat) {
            hourly();
            hourbeat = next_hour();
        }

        mainloop_alarm = 0;
        wait_for_input(deadline_ms, hourbeat);
        if (guard_armed) {
            alarm(0);
            guard_armed = false;
        }
        if (mainloop_alarm) {
            guard_handler_installed = false;
            sys_log(LOG_NOTICE, "%s parent process experienced delay in main loop", config.product.c_str());
        }
        debug(6, "Select loop finished\n");
        time_now = time(nullptr);

        handle_zombies();
        message_queue_purge(45);
        check_quit_signals();
        check_debug_signals();
        quickdeath_handover();
        collect_finished_children();
        check_service_script_processes();
        process_heartbeats();
        timeout_relay_agent_states();
        retry_unsaved_instances();

        if (action_word_get() & QZM_ACTION_STOP) {
            if (shutdown_local_services() == 0 && stop_may_exit())
                action_word_set(QZM_ACTION_EXIT);
        } else {
            check_services();
            hot_restart_when_scripts_ended();
        }
    }
}
