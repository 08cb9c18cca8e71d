// addrwisp: every address of every interface as one JSON array, for the
// management back end and the service scripts.
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// One address record; std::map keeps the keys in byte order, as the
// readers of this output expect.
using M = std::map<std::string, nlohmann::json>;

// addresses and masks run in parallel: masks[i] belongs to addresses[i], so main() pushes to both
// in the same step and record() gets the pair. hwinfo stays empty for a loopback interface or one
// without a link-layer address.
struct interface_info {
    std::string name;
    unsigned flags = 0;
    std::string hwinfo;
    std::vector<struct sockaddr_storage> addresses;
    std::vector<struct sockaddr_storage> masks;
};

std::string hex_bytes(const unsigned char *bytes, size_t n, const char *separator)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        if (i > 0)
            out += separator;
        snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// Names come out in table order, so flags with up, loopback and running set give those three in
// that order. Bits outside the table are dropped, and when nothing matches the list holds the
// single string 0, so it is never empty.
std::vector<std::string> flag_names(unsigned flags)
{
    static const std::pair<unsigned, const char *> names[] = {
        {IFF_UP, "up"},           {IFF_BROADCAST, "broadcast"}, {IFF_LOOPBACK, "loopback"},
        {IFF_POINTOPOINT, "pointtopoint"}, {IFF_MULTICAST, "multicast"}, {IFF_RUNNING, "running"},
    };
    std::vector<std::string> out;
    for (const auto &[bit, name] : names)
        if (flags & bit)
            out.push_back(name);
    if (out.empty())
        out.push_back("0");
    return out;
}

int prefix_length(const unsigned char *mask, size_t n)
{
    int bits = 0;
    for (size_t i = 0; i < n; ++i)
        bits += __builtin_popcount(mask[i]);
    return bits;
}

M record(const std::string &node, const interface_info &in, const struct sockaddr_storage &address,
         const struct sockaddr_storage &mask)
{
    M r;
    char text[INET6_ADDRSTRLEN] = "";
    unsigned char mask_bytes[16] = {0};
    size_t mask_size;
    bool v4;
    // main() stores only AF_INET and AF_INET6 addresses, so whatever is not AF_INET can be read as
    // IPv6 here.
    if (address.ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const struct sockaddr_in *>(&address);
        inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
        memcpy(mask_bytes, &reinterpret_cast<const struct sockaddr_in *>(&mask)->sin_addr, 4);
        mask_size = 4;
        v4 = true;
    } else {
        const auto *a = reinterpret_cast<const struct sockaddr_in6 *>(&address);
        inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
        memcpy(mask_bytes, &reinterpret_cast<const struct sockaddr_in6 *>(&mask)->sin6_addr, 16);
        mask_size = 16;
        // An IPv4-mapped IPv6 address is reported as version IPv4, while its cidr and netmask
        // still come from the full 16-byte mask.
        v4 = IN6_IS_ADDR_V4MAPPED(&a->sin6_addr);
    }
    std::vector<std::string> flags = flag_names(in.flags);
    std::string broadcast;
    // IPv6 has no broadcast address: the field stays empty for it.
    if ((in.flags & IFF_BROADCAST) && address.ss_family == AF_INET) {
        // Both values stay in network byte order, since OR and NOT work on each bit alone. The
        // host bits are all set: a last byte of 20 under a mask byte of 240 becomes 20 | 15 = 31.
        uint32_t a = reinterpret_cast<const struct sockaddr_in *>(&address)->sin_addr.s_addr;
        uint32_t m = reinterpret_cast<const struct sockaddr_in *>(&mask)->sin_addr.s_addr;
        struct in_addr b;
        b.s_addr = a | ~m;
        // inet_ntoa returns a static buffer that a later call overwrites, so the text is copied
        // into the string at once.
        broadcast = inet_ntoa(b);
    }
    r["ADDR"] = text;
    r["NODE"] = node;
    r["broadcast"] = broadcast;
    r["cidr"] = std::to_string(prefix_length(mask_bytes, mask_size));
    r["flags"] = flags;
    r["hwinfo"] = in.hwinfo;
    r["name"] = in.name;
    r["netmask"] = hex_bytes(mask_bytes, mask_size, "");
    r["version"] = v4 ? "IPv4" : "IPv6";
    return r;
}

// The three characters that could end a script element when the output is
// pasted into a page are written as escapes.
std::string html_safe(const std::string &json)
{
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        // In JSON text these characters occur only inside strings, not in the structure, so the
        // escapes leave the parsed values unchanged.
        switch (c) {
        case '<':
            out += "\\u003c";
            break;
        case '>':
            out += "\\u003e";
            break;
        case '&':
            out += "\\u0026";
            break;
        default:
            out += c;
        }
    }
    return out;
}

}  // namespace

int main()
{
    char host[256] = "";
    std::string node;
    if (gethostname(host, sizeof host) == 0) {
        // gethostname need not terminate a name that was cut to fit, so the last byte is forced to
        // null.
        host[sizeof host - 1] = '\0';
        node = host;
    }
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        fprintf(stderr, "localAddresses: %s\n", strerror(errno));
        return 1;
    }
    // Interfaces in index order; their addresses in the order the kernel
    // reports them.
    std::map<unsigned, interface_info> interfaces;
    // getifaddrs gives one entry per address, so an interface can turn up several times; the index
    // as key gathers its entries.
    for (struct ifaddrs *a = list; a != nullptr; a = a->ifa_next) {
        unsigned index = if_nametoindex(a->ifa_name);
        interface_info &in = interfaces[index];
        in.name = a->ifa_name;
        in.flags = a->ifa_flags;
        // An entry without an address still creates the interface in the map but adds no record to
        // the output.
        if (a->ifa_addr == nullptr)
            continue;
        if (a->ifa_addr->sa_family == AF_PACKET) {
            const auto *ll = reinterpret_cast<const struct sockaddr_ll *>(a->ifa_addr);
            if (ll->sll_hatype != ARPHRD_LOOPBACK && ll->sll_halen > 0)
                in.hwinfo = hex_bytes(ll->sll_addr, ll->sll_halen, ":");
        } else if ((a->ifa_addr->sa_family == AF_INET || a->ifa_addr->sa_family == AF_INET6) &&
                   a->ifa_netmask != nullptr) {
            struct sockaddr_storage address, mask;
            memset(&address, 0, sizeof address);
            memset(&mask, 0, sizeof mask);
            size_t size = a->ifa_addr->sa_family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
            memcpy(&address, a->ifa_addr, size);
            memcpy(&mask, a->ifa_netmask, size);
            mask.ss_family = address.ss_family;
            in.addresses.push_back(address);
            in.masks.push_back(mask);
        }
    }
    freeifaddrs(list);

    nlohmann::json array = nlohmann::json::array();
    for (const auto &[index, in] : interfaces) {
        (void)index;
        for (size_t i = 0; i < in.addresses.size(); ++i)
            array.push_back(record(node, in, in.addresses[i], in.masks[i]));
    }
    // With no address found the output is null, not an empty array.
    if (array.empty())
        fputs("null\n", stdout);
    else
        // Interface and host names are bytes, not always UTF-8: such bytes
        // are written as U+FFFD, as every other JSON of the system does,
        // instead of ending the program with no output.
        printf("%s\n", html_safe(array.dump(4, ' ', false, nlohmann::json::error_handler_t::replace)).c_str());
    return 0;
}
