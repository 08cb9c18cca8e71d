/*
 * Looks the service up by name before reading the name itself as a number.
 */
#include "qzmlib/ports.h"

#include "qzmlib/textparse.h"

#include <netdb.h>
#include <netinet/in.h>

int get_port(const char *name, const char *proto, int default_port_number)
{
    // s_port is an int holding 16 bits in network order, hence the cast before ntohs.
    if (struct servent *s = getservbyname(name, proto))
        return ntohs(static_cast<uint16_t>(s->s_port));
    long n;
    if (string2long(&n, name, 10) != nullptr)
        return static_cast<int>(n);
    return default_port_number;
}

int get_qzm_udp_port(void) { return get_port("qzm-5", "udp", 1195); }
int get_qzm_tcp_port(void) { return get_port("qzm-5", "tcp", 1195); }
