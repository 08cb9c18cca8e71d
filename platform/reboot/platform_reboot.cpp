/*
 * Maps the one accepted command pair to reboot(2), ignoring the third argument.
 */
#include "platform_reboot.h"

#include <cerrno>
#include <sys/reboot.h>
#include <unistd.h>

extern "C" int uadmin(int cmd, int fcn, uintptr_t)
{
    if (cmd != A_REBOOT || fcn != AD_BOOT) {
        errno = EINVAL;
        return -1;
    }
    return reboot(RB_AUTOBOOT);
}
