// Interface flags as the logical-interface flags request returns them, for a
// machine without that request. IFF_UP and IFF_RUNNING are Linux's own
// (administratively up; carrier present, as the kernel reports it). The
// multipathing-group states IFF_FAILED, IFF_INACTIVE and IFF_OFFLINE do not
// exist here: they are defined above Linux's 32 flag bits, so a caller can
// test them, and the stand-in never sets them.
#ifndef PLATFORM_NETIF_H
#define PLATFORM_NETIF_H

#include <net/if.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LIFNAMSIZ 32

#define IFF_FAILED (UINT64_C(1) << 40)
#define IFF_INACTIVE (UINT64_C(1) << 41)
#define IFF_OFFLINE (UINT64_C(1) << 42)

// The one request the stand-in answers.
#define SIOCGLIFFLAGS 0x51c0

struct lifreq {
    char lifr_name[LIFNAMSIZ];  // the interface name, NUL-terminated
    uint64_t lifr_flags;        // out: the flags
};

// The interface-flags request on socket `sock` (any datagram socket).
// Request SIOCGLIFFLAGS fills lifr_flags: 0; -1 with errno (ENXIO or ENODEV
// for an interface that does not exist, EINVAL for another request).
int lif_ioctl(int sock, unsigned long request, struct lifreq *lifr);

#ifdef __cplusplus
}
#endif

#endif
