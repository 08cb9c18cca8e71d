/*
 * Turns host texts into hostent entries and supplies the local host's short name. do_gethost tries
 * the strict reading of gethost_numeric first and falls back to a lookup by name; gethost does the
 * same with the process-wide reverse switch. The local name is fetched once into a static buffer,
 * and the lower-case copy is derived from that. Lookup entries are overwritten by later calls, so
 * a caller must copy what it wants to keep.
 */
#include "qzmlib/hosts.h"

#include "qzmlib/kvilog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

int gethost_reverse = 1;

char *gethost_numeric(const char *host_string, uint32_t *address)
{
    const char *p = host_string;
    uint32_t value = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (*p != '.')
                return nullptr;
            ++p;
        }
        if (!isdigit(static_cast<unsigned char>(*p)))
            return nullptr;
        unsigned v = 0;
        while (isdigit(static_cast<unsigned char>(*p))) {
            v = v * 10 + static_cast<unsigned>(*p++ - '0');
            // Checking after every digit keeps v at 2559 or less, so a long run of digits cannot
            // overflow it. Leading zeros stay decimal: 010 counts as 10.
            if (v > 255)
                return nullptr;
        }
        value = value << 8 | v;
    }
    if (address != nullptr)
        *address = value;
    return const_cast<char *>(p);
}

struct hostent *do_gethost(const char *host_string, int reverse_lookup)
{
    // The scan of digits and dots only feeds the debug line; whether the
    // text is an address is decided by the strict four-part reading, so
    // "10.1.300.4" or "1.2.3" go to the name service as names and are never
    // turned into a wrong address.
    const char *scan = host_string;
    int parts = 0;
    if (isdigit(static_cast<unsigned char>(*scan)) || *scan == '.') {
        parts = 1;
        for (; isdigit(static_cast<unsigned char>(*scan)) || *scan == '.'; ++scan)
            if (*scan == '.' && ++parts > 16)
                break;
        if (parts > 16)
            parts = 16;
    }
    kvilog(3, LOG_DEBUG, "gethost:%s: p=%p (%s), length=%d", host_string, static_cast<const void *>(scan),
           scan, parts);

    uint32_t address;
    const char *end = gethost_numeric(host_string, &address);
    if (end != nullptr && (*end == '\0' || *end == '\n' || *end == '\t' || *end == ' ' || *end == ',')) {
        kvilog(3, LOG_DEBUG, "gethost:%s: found as dotted-quad", host_string);
        // Static because the entry built below still points at these bytes after the return. The
        // shifts give network byte order on any host.
        static unsigned char address_bytes[4];
        address_bytes[0] = static_cast<unsigned char>(address >> 24);
        address_bytes[1] = static_cast<unsigned char>(address >> 16);
        address_bytes[2] = static_cast<unsigned char>(address >> 8);
        address_bytes[3] = static_cast<unsigned char>(address);
        if (reverse_lookup) {
            struct hostent *h = gethostbyaddr(address_bytes, 4, AF_INET);
            if (h != nullptr)
                return h;
        }
        static char name[256];
        static char *aliases[1];
        static char *addresses[2];
        static struct hostent built;
        strncpy(name, host_string, sizeof name - 1);
        name[sizeof name - 1] = '\0';
        aliases[0] = nullptr;
        addresses[0] = reinterpret_cast<char *>(address_bytes);
        addresses[1] = nullptr;
        built.h_name = name;
        built.h_aliases = aliases;
        built.h_addrtype = AF_INET;
        built.h_length = 4;
        built.h_addr_list = addresses;
        return &built;
    }
    return gethostbyname(host_string);
}

struct hostent *gethost(const char *host_string) { return do_gethost(host_string, gethost_reverse); }

int getshorthostname(char *hostbuff, size_t hostbuffsize)
{
    if (hostbuffsize == 0)
        return -1;
    int r = gethostname(hostbuff, hostbuffsize);
    // POSIX leaves open whether a truncated name is terminated, and strchr needs the NUL.
    hostbuff[hostbuffsize - 1] = '\0';
    if (char *dot = strchr(hostbuff, '.'))
        *dot = '\0';
    return r;
}

static char my_name[1040];
static char my_lc_name[1040];

const char *my_hostname(void)
{
    // An empty buffer means not fetched yet. A failure leaves it empty, so the next call tries
    // again.
    if (my_name[0] == '\0') {
        if (getshorthostname(my_name, sizeof my_name) != 0 || my_name[0] == '\0') {
            my_name[0] = '\0';
            kvilog(0, LOG_DEBUG, "Can't get my hostname\n");
            return nullptr;
        }
    }
    return my_name;
}

const char *my_lc_hostname(void)
{
    if (my_lc_name[0] == '\0') {
        const char *name = my_hostname();
        if (name == nullptr)
            return nullptr;
        // No bounds check is needed, as both buffers have the same size.
        size_t i = 0;
        for (; name[i] != '\0'; ++i)
            my_lc_name[i] = static_cast<char>(tolower(static_cast<unsigned char>(name[i])));
        my_lc_name[i] = '\0';
    }
    return my_lc_name;
}

char *my_hostdisp(char *hostdisp, int dispsize, const char *hostname)
{
    const char *name = hostname ? hostname : "unknown";
    size_t size = static_cast<size_t>(abs(dispsize));
    size_t len = strlen(name);
    if (len < size) {
        memcpy(hostdisp, name, len + 1);
        if (dispsize < 0) {
            // The blanks overwrite the NUL copied with the name, hence the new one at the end.
            // With dispsize -10, "abc" gets 6 blanks and the NUL lands at index 9.
            memset(hostdisp + len, ' ', size - 1 - len);
            hostdisp[size - 1] = '\0';
        }
        return hostdisp;
    }
    // With dispsize 10, "storage-node-17" becomes "stora*-17", 9 characters and the NUL. A size
    // below 5 would wrap this unsigned subtraction.
    size_t head = size - 5;
    memcpy(hostdisp, name, head);
    hostdisp[head] = '*';
    memcpy(hostdisp + head + 1, name + len - 3, 3);
    hostdisp[head + 4] = '\0';
    return hostdisp;
}
