// The administrative call that reboots the host at once, without syncing or
// stopping anything first, as a node that finds itself in a split brain
// needs. On Linux it is reboot(2); inside a PID namespace (every test host)
// the kernel turns it into the end of that namespace only.
#ifndef PLATFORM_REBOOT_H
#define PLATFORM_REBOOT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define A_REBOOT 1
#define AD_BOOT 1

// cmd A_REBOOT with fcn AD_BOOT reboots at once and does not return on
// success; -1 with errno (EPERM without the privilege, EINVAL for any other
// command or function).
int uadmin(int cmd, int fcn, uintptr_t mdep);

#ifdef __cplusplus
}
#endif

#endif
