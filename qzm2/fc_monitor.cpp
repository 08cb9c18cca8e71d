// The fibre-channel monitor child over the target-mode HBA interface.
#include "fc_monitor.h"

#include <cstdio>
#include <unistd.h>

#include "children.h"
#include "config.h"
#include "daemon_log.h"
#include "daemon_seams.h"
#include "netif_monitor.h"
#include "platform_hba.h"
#include "shared_segment.h"

// Runs a child process that judges the target-mode fibre-channel ports once per poll and stores
// the verdict in shared memory. The loop waits for a poll, has the adapters walked and their ports
// counted as up or down, and passes the result through a debouncing rule before it touches the
// state word. The HBA library is loaded before the first walk and released after the loop. The
// failure count belongs to the loop, so it carries over from poll to poll.
const char *get_status(int code)
{
    static const char *const names[] = {"OK", "ERROR", "NOT SUPPORTED", "INVALID HANDLE", "ERROR ARG",
                                        "ILLEGAL WWN", "ILLEGAL INDEX", "MORE DATA", "STALE DATA",
                                        "SCSI CHECK CONDITION", "BUSY", "TRY AGAIN", "UNAVAILABLE"};
    // The table holds codes 0 to 12, so 12 gives "UNAVAILABLE" while 13 or -1 gets the fallback
    // text instead of an index outside the array.
    if (code < 0 || code > 12)
        return "Undefined error code";
    return names[code];
}

bool port_is_down(uint32_t port_state)
{
    return port_state == HBA_PORTSTATE_OFFLINE || port_state == HBA_PORTSTATE_LINKDOWN ||
           port_state == HBA_PORTSTATE_ERROR;
}

uint64_t wwnConversion(const uint8_t *wwn)
{
    uint64_t value = 0;
    // Each round moves the earlier bytes up by eight bits, so 21 00 00 e0 8b 05 05 04 becomes
    // 0x210000e08b050504 on a host of either byte order.
    for (int i = 0; i < 8; ++i)
        value = value << 8 | wwn[i];
    return value;
}

int get_target_attr(long call_count)
{
    HBA_UINT32 adapters = Sun_HBA_GetNumberOfTgtAdapters();
    debug(call_count == 0 ? 0 : 6, "FC-HBA: ports in target mode = %d\n", static_cast<int>(adapters));
    int down = 0, up = 0;
    for (HBA_UINT32 index = 0; index < adapters; ++index) {
        char name[256];
        HBA_STATUS status = Sun_HBA_GetTgtAdapterName(index, name);
        if (status != HBA_STATUS_OK) {
            debug(0, "FC-HBA-Target: failed to get adapter %d: %s\n", static_cast<int>(index),
                  get_status(static_cast<int>(status)));
            // A skipped adapter adds to neither count, so if every adapter fails here the answer
            // is 0, not a failure.
            continue;
        }
        debug(6, "FC-HBA-Target: adapter name is %s\n", name);
        HBA_HANDLE handle = Sun_HBA_OpenTgtAdapter(name);
        if (handle == 0) {
            debug(0, "FC-HBA-Target: Failed to open adapter %s.\n", name);
            continue;
        }
        HBA_ADAPTERATTRIBUTES attributes;
        status = HBA_GetAdapterAttributes(handle, &attributes);
        if (status != HBA_STATUS_OK) {
            debug(0, "FC-HBA-Target: failed to get target mode adapter attributes handle(%d): %s\n",
                  static_cast<int>(handle), get_status(static_cast<int>(status)));
            HBA_CloseAdapter(handle);
            continue;
        }
        debug(6, "FC-HBA-Target: adapter has %d port%s\n", static_cast<int>(attributes.NumberOfPorts),
              attributes.NumberOfPorts == 1 ? "" : "s");
        for (HBA_UINT32 p = 0; p < attributes.NumberOfPorts; ++p) {
            HBA_PORTATTRIBUTES port;
            status = HBA_GetAdapterPortAttributes(handle, p, &port);
            if (status != HBA_STATUS_OK) {
                debug(0, "FC-HBA-Target: error: failed to get port (%d) attributes: %s\n", static_cast<int>(p),
                      get_status(static_cast<int>(status)));
                continue;
            }
            if (port_is_down(port.PortState))
                ++down;
            else
                ++up;
            if (call_count == 0)
                debug(0, "FC-HBA: port is %s wwn.%016llx\n", port.PortSymbolicName,
                      static_cast<unsigned long long>(wwnConversion(port.PortWWN.wwn)));
        }
        HBA_CloseAdapter(handle);
    }
    debug(6, "FC-HBA-Target: ports down = %d, up = %d\n", down, up);
    // One working port is enough: 2 down and 1 up gives 0, 2 down and 0 up gives 1. Testing down
    // as well keeps a host with no readable port out of the failure case.
    if (down > 0 && up == 0) {
        debug(6, "FC-HBA-Target: *** all ports failure ***\n");
        return 1;
    }
    return 0;
}

int fcmon_publish(bool failed, int probes, int *failures)
{
    if (failed) {
        // With probes at 3, the first three failures in a row return 0 and raise the count to 3.
        // The fourth logs, lifts the count to 4 and returns 1; later ones return 1 without logging
        // again.
        if (*failures < probes) {
            ++*failures;
            return 0;
        }
        if (*failures == probes) {
            ++*failures;
            debug(0, "fibre channel link failure");
        }
        return 1;
    }
    // Only a count above the limit means that a failure was announced, so shorter dips end without
    // a recovery line.
    if (*failures > probes)
        debug(0, "fibre channel link OK");
    *failures = 0;
    return 2;
}

void fcmon_child(shared_status *area)
{
    HBA_STATUS status = HBA_LoadLibrary();
    if (status != HBA_STATUS_OK)
        debug(0, "Failed to load FC-HBA common library %s\n", get_status(static_cast<int>(status)));
    else
        debug(3, "FC-HBA: library loaded.\n");
    status_block copy;
    long calls = 0, last_sequence = -1;
    int failures = 0, missed = 0;
    const char *exit_kind;
    while ((exit_kind = monitor_child_wait(area, "fibrechannel monitor", &copy, &missed, &last_sequence)) ==
           nullptr) {
        debug(9, "fibre channel watcher child woken up\n");
        debug(9, "fibre channel monitor child read sequence %ld from shared memory",
              static_cast<long>(copy.sequence_num));
        int failed = get_target_attr(calls);
        debug(6, "get_target_attr() -> %d", failed);
        int value = fcmon_publish(failed != 0, config.fcmon_probes, &failures);
        // A 0 leaves the word as it was, so readers keep the previous verdict while failures are
        // still being counted.
        if (value != 0 && config.fcmon_state != nullptr)
            *config.fcmon_state = value;
        ++calls;
    }
    HBA_FreeLibrary();
    debug(1, "%s fibre channel monitoring child %s exit.", config.product.c_str(), exit_kind);
    _exit(0);
}
