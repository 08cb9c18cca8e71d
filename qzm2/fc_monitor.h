// The fibre-channel monitor: a slot child that asks the target-mode HBA
// interface at every poll whether all target ports are down and publishes
// the answer in the fibre-channel state word of the shared segment
// (0 not yet known, 1 all target ports failed, 2 OK), which the
// _FCDEV_MONITOR variable reads.
#pragma once

#include <cstdint>

// 1 when at least one target port is down and none is up; else 0 (also
// without target ports). `call_count` 0 logs the ports at level 0.
int get_target_attr(long call_count);

// The HBA status text ("OK", "ERROR" ... "Undefined error code").
const char *get_status(int code);
// Offline, link down and error count as down.
bool port_is_down(uint32_t port_state);
// 8 WWN bytes, most significant first.
uint64_t wwnConversion(const uint8_t *wwn);

// The publishing rule of one probe: `failed` is get_target_attr's answer;
// `failures` the consecutive-failure count it keeps. Returns the value to
// store in the state word (1 or 2), or 0 to leave it.
int fcmon_publish(bool failed, int probes, int *failures);
