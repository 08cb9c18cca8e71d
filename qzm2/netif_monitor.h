// The network-interface monitor: every tagged device of this machine is a
// monitor variable that follows the device's link state. A slot child probes
// the devices once per poll and publishes each one's state, after the
// configured number of consecutive equal probes, in a word of the
// tagged-interface segment (SysV key 1195); the parent reads the words every
// poll, reports changes (D events) and the expressions read the values.
#pragma once

#include <cstdint>
#include <string>

#include "monitor_expr.h"

enum netif_states { if_unknown = 0, if_running = 1, if_blocked = 2 };
// "unknown", "running", "blocked"; any other "[internal error - bad state]".
const char *netif_state_name(int state);

constexpr int netmon_segment_key = 1195;

class Tagged_interface : public With_boolean_value {
public:
    Tagged_interface(const char *device, volatile int32_t *word);
    // running: true; blocked: false; unknown: unknown.
    expression_value_t boolean_value() override;
    const char *boolean_value_definition() override;

    // One probe in the child with socket `sock`; publishes a state seen for
    // the configured number of checks in a row.
    void check_ok(int sock);
    // The child's bookkeeping of one observed state (split from check_ok so
    // the probe counting can be tested without interfaces).
    void observe(netif_states observed);
    // In the parent: takes the word; true (and the reports) when it changed.
    bool check_iface_state_changed();

    // The device (the inherited `name` becomes the tag's symbol name once
    // the tag is bound).
    std::string device;
    volatile int32_t *netmon_info_pointer;
    netif_states service_ifstates = if_unknown;
    netif_states netif_ifstate = if_unknown;
    long current_state_probes = 0;
    int device_state = if_unknown;
    Tagged_interface *pnext = nullptr;
    std::string value_definition;
};

// Creates the segment (8 bytes per tagged local device) and a Tagged_interface
// per registration, binding its tag. Nothing without tagged devices. Exits 1
// when the segment cannot be made.
void allocate_monitor_tagged_network_interface_shared_memory(bool use_shared_memory);

// The parent's per-poll check of every tagged interface.
void check_tagged_network_interfaces();

// The monitor children's wait for the next wake-up (up to POLL_TIME + 2 s):
// copies the status block and takes the debug level. Returns the exit kind
// ("sysexit", "sysdown", "shutdown") when the action word or the block says
// the children must end, else null. A wake-up without a new block counts as
// missed; an orphaned child, or one that missed more than three in a row,
// logs and exits (status 0) here.
struct shared_status;
struct status_block;
const char *monitor_child_wait(shared_status *area, const char *kind, status_block *copy, int *missed,
                               long *last_sequence);

// True when the device is OK: running (and up, when the up test is set) and
// none of the failed, inactive and offline flags.
bool interface_is_ok(int sock, const char *name);
