// The network-interface monitor and the tagged interfaces.
#include "netif_monitor.h"

#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "children.h"
#include "config.h"
#include "daemon_log.h"
#include "daemon_seams.h"
#include "platform_netif.h"
#include "shared_segment.h"

// Carries the link state of the tagged devices from probe to monitor variable.
// prepare_netif_monitor builds the Tagged_interface list and gives each entry a shared word; the
// loop in netif_monitor_child probes the same list through check_ok and observe, which writes the
// words. The parent's check_tagged_network_interfaces copies each word into device_state, and
// boolean_value reads that copy. The list has to exist before the child is forked, because both
// sides reach the words through the same pointers.
const char *netif_state_name(int state)
{
    switch (state) {
    case if_unknown:
        return "unknown";
    case if_running:
        return "running";
    case if_blocked:
        return "blocked";
    default:
        return "[internal error - bad state]";
    }
}

// The word starts as unknown, so the parent reports nothing until the child has published a state.
// A null word is accepted: the object then stays unknown, as check_iface_state_changed reads a
// missing word as if_unknown.
Tagged_interface::Tagged_interface(const char *device_name, volatile int32_t *word)
    : device(device_name), netmon_info_pointer(word)
{
    name = device_name;
    if (netmon_info_pointer != nullptr)
        *netmon_info_pointer = if_unknown;
}

// Reads device_state, the parent's own copy, and not the shared word, so expressions evaluated
// between two checks see the same value.
expression_value_t Tagged_interface::boolean_value()
{
    expression_value_t value = device_state == if_running   ? exp_true
                               : device_state == if_blocked ? exp_false
                                                            : exp_unknown;
    debug(5, "Device %s state %d %s -> expression value %d %s", device.c_str(), device_state,
          netif_state_name(device_state), value, expression_value_name(value));
    return value;
}

const char *Tagged_interface::boolean_value_definition()
{
    // Built on the first call and kept in the object, because the caller gets a pointer into the
    // string. Of the 98 characters the prefix takes 18, which leaves 80 for the device.
    if (value_definition.empty())
        value_definition = std::string("Network_interface/").append(device).substr(0, 98);
    return value_definition.c_str();
}

static uint64_t get_interface_flags(int sock, const char *name)
{
    lifreq request;
    memset(&request, 0, sizeof request);
    strncpy(request.lifr_name, name, sizeof request.lifr_name - 1);
    if (lif_ioctl(sock, SIOCGLIFFLAGS, &request) < 0) {
        debug(1, "ioctl(, SIOCGLIFFLAGS, %s): %s", name, strerror(errno));
        // A failed query yields a flag word without IFF_RUNNING, so interface_is_ok rejects a
        // device that cannot be asked.
        return IFF_OFFLINE;
    }
    return request.lifr_flags;
}

bool interface_is_ok(int sock, const char *name)
{
    uint64_t flags = get_interface_flags(sock, name);
    if (!(flags & IFF_RUNNING))
        return false;
    if (config.netmon_check_IFF_UP && !(flags & IFF_UP))
        return false;
    return !(flags & (IFF_FAILED | IFF_INACTIVE | IFF_OFFLINE));
}

// Keeps the last observation (netif_ifstate) apart from the published state (service_ifstates), so
// a flapping link does not reach the expressions. With netif_down_probes at 3, a running device
// seen blocked three times counts 1, 2, 3 and is published as blocked on the third; a running
// probe after the second starts a new count at 1 and the word stays running.
void Tagged_interface::observe(netif_states observed)
{
    if (observed != netif_ifstate) {
        debug(3, "Tagged network interface %s %s", device.c_str(), observed == if_running ? "OK" : "down");
        netif_ifstate = observed;
        current_state_probes = 0;
    }
    ++current_state_probes;
    // Each direction has its own threshold. A threshold of 1 or less publishes on the first probe.
    long needed = observed == if_blocked ? config.netif_down_probes : config.netif_up_probes;
    if (service_ifstates != observed && current_state_probes >= needed) {
        if (netmon_info_pointer != nullptr)
            *netmon_info_pointer = observed;
        service_ifstates = observed;
    }
    debug(9, "Tagged_interface::check_ok, %s ifstate=%d", device.c_str(), observed);
}

void Tagged_interface::check_ok(int sock)
{
    observe(interface_is_ok(sock, device.c_str()) ? if_running : if_blocked);
}

bool Tagged_interface::check_iface_state_changed()
{
    // Read once into a local, since the child may change the word at any moment; the comparison,
    // the messages and device_state then agree.
    int word = netmon_info_pointer != nullptr ? *netmon_info_pointer : if_unknown;
    if (word == device_state)
        return false;
    debug(0, "%s network interface state change: %s -> %s", device.c_str(), netif_state_name(device_state),
          netif_state_name(word));
    device_state = word;
    if (word == if_blocked)
        debug(0, "Interface blocked means the kernel indicates it will not pass data on that device "
                 "(unplugged/link down etc)");
    // A change to unknown is logged but sends no event. For a device net0 that comes up the line
    // is "D net0 1".
    if (word == if_running || word == if_blocked) {
        char line[99];
        snprintf(line, sizeof line, "D %s %d\n", device.c_str(), word == if_running ? 1 : 0);
        event_notify(line);
    }
    return true;
}

static Tagged_interface *first_tagged_interface()
{
    return static_cast<Tagged_interface *>(config.tagged_interface_list);
}

void check_tagged_network_interfaces()
{
    for (Tagged_interface *t = first_tagged_interface(); t != nullptr; t = t->pnext)
        t->check_iface_state_changed();
}

void allocate_monitor_tagged_network_interface_shared_memory(bool use_shared_memory)
{
    unsigned count = 0;
    for (auto *entry = config.local_monitored_interfaces; entry != nullptr; entry = entry->next())
        ++count;
    // A second call finds the list in place and returns, so the tags are not bound to new objects.
    if (count == 0 || config.tagged_interface_list != nullptr)
        return;
    unsigned bytes = 8 * count;
    config.monitor_mem.leftover_attach_wait = segment_leftover_wait();
    int rc = config.monitor_mem.allocate(bytes, use_shared_memory ? 1 : 0, netmon_segment_key);
    // Saved at once, because the reports below may change errno.
    int err = errno;
    if (rc == -3) {
        report_foreign_segment(config.monitor_mem, netmon_segment_key, bytes);
        exit(1);
    }
    if (rc == -1) {
        debug(0, "Netmon %d byte shared memory create (shmget) failed: %s", bytes, strerror(err));
        exit(1);
    }
    if (rc == -2) {
        debug(0, "Netmon %d byte shared memory create (shmget) failed: %s", bytes, strerror(err));
        exit(1);
    }
    if (rc == -4) {
        debug(0, "Netmon %d byte shared memory attach (shmat) failed: %s", bytes, strerror(err));
        exit(1);
    }
    // Failure to lock the segment is logged and start-up goes on, while the negative codes above
    // end the process.
    if (rc == 1)
        debug(0, "Netmon %d byte shared memory locking shmctl(,SHM_LOCK,) failed: %s", bytes, strerror(err));
    debug(1, "Allocated %d bytes of netmon shared memory", bytes);
    if (use_shared_memory)
        report_segment_leftover(config.monitor_mem, "Netmon ", netmon_segment_key, bytes);
    // The list is newest registration first, which is the order it keeps.
    Tagged_interface *head = nullptr, *tail = nullptr;
    for (auto *entry = config.local_monitored_interfaces; entry != nullptr; entry = entry->next()) {
        auto *word = static_cast<volatile int32_t *>(config.monitor_mem.grab(4));
        auto *tagged = new Tagged_interface(entry->ifname(), word);
        entry->interface_info_pointer = tagged;
        // From here on, expressions that name the tag read this object.
        if (entry->symtab_node() != nullptr)
            entry->symtab_node()->set_boolean_obj(tagged);
        if (tail != nullptr)
            tail->pnext = tagged;
        else
            head = tagged;
        tail = tagged;
    }
    config.tagged_interface_list = head;
}

void prepare_netif_monitor()
{
    allocate_monitor_tagged_network_interface_shared_memory(true);
}

// Null tells the caller to do one round of probes, a text to leave its loop. missed and
// last_sequence belong to the caller and carry the count from call to call.
const char *monitor_child_wait(shared_status *area, const char *kind, status_block *copy, int *missed,
                               long *last_sequence)
{
    bool woken;
    for (;;) {
        woken = slot_child_wait(config.poll_time + 2);  // the daemon's wake-up ends it early
        // Copied under the lock, so the sequence number and the shutdown test below belong to the
        // same block.
        area->lock.read_locked_data(copy, &area->status, sizeof(status_block));
        Debugbool = area->debug_level;
        unsigned action = action_word_get();
        if (action & QZM_ACTION_EXITING)
            return "sysexit";
        if (action & QZM_ACTION_EXIT)
            return "sysdown";
        if ((action & QZM_ACTION_SHUTDOWN) || copy->qzmmon_shutdown())
            return "shutdown";
        // A second wake-up for the block already seen (two cycles back to
        // back) is no missed poll: wait for the next block.
        if (!woken || copy->sequence_num != *last_sequence)
            break;
    }
    // An unchanged number gets here only after a timeout. If the block did change during a
    // timed-out wait, the poll counts as received.
    if (copy->sequence_num == *last_sequence) {
        ++*missed;
        debug(0, "%d %s process poll signal timeout(s): parent=%ld, group=%ld\n", *missed, kind,
              static_cast<long>(getppid()), static_cast<long>(getpgrp()));
        // A parent id of 1 means that init has adopted the child, which then ends at its first
        // missed poll. Otherwise three misses in a row are tolerated and the fourth exits.
        if (getppid() == 1 || *missed > 3) {
            sys_log(LOG_CRIT, "Missing %s heartbeat signal, %s child exiting\n", config.product.c_str(), kind);
            _exit(0);
        }
    } else {
        *missed = 0;
        *last_sequence = copy->sequence_num;
    }
    return nullptr;
}

void netif_monitor_child(shared_status *area)
{
    status_block copy;
    int sock = -1, missed = 0;
    long last_sequence = -1;
    const char *exit_kind;
    while ((exit_kind = monitor_child_wait(area, "network monitor", &copy, &missed, &last_sequence)) == nullptr) {
        debug(9, "Network watcher child woken up\n");
        debug(9, "Network monitor child read sequence %ld from shared memory", static_cast<long>(copy.sequence_num));
        // Opened on the first wake-up and kept. After a failure the descriptor is still negative,
        // so the next wake-up tries again.
        if (sock < 0) {
            sock = socket(AF_INET, SOCK_DGRAM, 0);
            if (sock < 0) {
                debug(0, "Can't open network monitor socket. socket(AF_INET, SOCK_DGRAM, 0): %s\n", strerror(errno));
                continue;
            }
        }
        for (Tagged_interface *t = first_tagged_interface(); t != nullptr; t = t->pnext)
            t->check_ok(sock);
    }
    debug(1, "%s network monitoring child %s exit.", config.product.c_str(), exit_kind);
    if (sock >= 0)
        close(sock);
    _exit(0);
}
