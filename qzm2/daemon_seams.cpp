// Minimal bodies of the calls listed in daemon_seams.h. Each does only what
// is safe while the part that owns it is not built yet; none pretends to do
// that part's work. Delete an entry here when its real body lands.
#include "daemon_seams.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "children.h"
#include "config.h"
#include "daemon_log.h"
#include "model.h"


// Slot children keep the wake-up contract (so the slot table, re-forking and
// the children's exit rules work) but send and watch nothing.
void netif_monitor_child(shared_status *area) { slot_child_idle(area, "network interface monitor"); }
void fcmon_child(shared_status *area) { slot_child_idle(area, "fibre channel monitor"); }

// The notifier child drains its pipe until the parent closes it; it runs no
// notifier program yet.
void event_notification_child(int read_fd)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(read_fd, buf, sizeof buf);
        if (n == 0) {
            debug(0, "Event_notifier read pipe closed, notifier exiting");
            _exit(0);
        }
        if (n < 0)
            sleep(1);
    }
}

// The parent's side of the notifier pipe.
void event_notify(const char *line)
{
    if (config.event_pipe < 0)
        return;
    debug(2, "EVENT(fd=%d): %s", config.event_pipe, line);
    size_t len = strlen(line);
    ssize_t n = write(config.event_pipe, line, len);
    if (n != static_cast<ssize_t>(len))
        debug(0, "event notifier pipe write(%zd bytes)=%zd error: %s", len, n, strerror(errno));
}

// Services: no decision is taken, no script runs. A stop reports the number
// of local instances that are not yet in a state where nothing runs, so the
// daemon never claims its services stopped while one may still be up.
void check_services() {}
int shutdown_local_services()
{
    int busy = 0;
    if (config.machine)
        for (st_instance *inst : config.machine->instances) {
            switch (inst->status.state()) {
            case unknown: case stopped: case panicked: case broken_unsafe: case broken_safe:
            case broken_site_safe: case lost:
                break;
            default:
                ++busy;
            }
        }
    return busy;
}

// Script children are never forked yet; a record of another kind is freed.
void process_exit_status(service_kid *kid)
{
    debug(0, "Script child %ld exit not processed (no script runner)", (long)kid->spid);
    delete kid;
}

void timeout_relay_agent_states() {}
void relay_ping_reply(const unsigned char *, size_t len, const struct sockaddr *, socklen_t)
{
    debug(7, "Relay ping reply of %zu bytes not taken in (no relay monitors)", len);
}

// Relay monitors are not set up yet: a configuration that names one cannot
// be served, so start-up refuses it.
int init_relay_monitors() { return config.relay_monitor_count ? 1 : 0; }
void prepare_netif_monitor() {}
void evaluate_bad_crc_gate() {}
bool service_starts_inhibited() { return false; }
