// The flags request over Linux's SIOCGIFFLAGS.
#include "platform_netif.h"

#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>

// Asks the kernel for an interface's flags, refusing other requests with EINVAL and names that
// leave ifr_name no room for a terminator with ENXIO.
extern "C" int lif_ioctl(int sock, unsigned long request, struct lifreq *lifr)
{
    if (request != SIOCGLIFFLAGS || lifr == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    size_t length = strnlen(lifr->lifr_name, sizeof lifr->lifr_name);
    if (length >= sizeof ifr.ifr_name) {
        errno = ENXIO;
        return -1;
    }
    memcpy(ifr.ifr_name, lifr->lifr_name, length);
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) < 0)
        return -1;
    // ifr_flags is a signed short; the cast stops bit 15 from spreading into the upper bits.
    lifr->lifr_flags = static_cast<unsigned short>(ifr.ifr_flags);
    return 0;
}
