// Portal texts and addresses. The parser reads text that users type and
// that comes over the wire, so it checks every character and never reads
// past the text.
#include "iscsit.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

// Turns "address", "address:port" and "[IPv6]:port" into a socket address and back into text.
// Parsing splits the text first, checks the port next and leaves the address to inet_pton, so host
// names are refused. A successful parse leaves unused bytes zero, which lets callers compare
// addresses with memcmp.
extern "C" int it_portal_from_text(const char *text, uint16_t default_port, struct sockaddr_storage *sa)
{
    if (text == nullptr || sa == nullptr)
        return EINVAL;
    std::string t(text);
    std::string address;
    std::string port;
    if (!t.empty() && t[0] == '[') {
        size_t close = t.find(']');
        if (close == std::string::npos)
            return EINVAL;
        address = t.substr(1, close - 1);
        std::string rest = t.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return EINVAL;
            port = rest.substr(1);
            if (port.empty())
                return EINVAL;
        }
    } else {
        size_t colon = t.find(':');
        if (colon != std::string::npos && t.find(':', colon + 1) != std::string::npos)
            return EINVAL;   // a bare IPv6 address would be ambiguous with its port
        address = t.substr(0, colon);
        if (colon != std::string::npos) {
            port = t.substr(colon + 1);
            if (port.empty())
                return EINVAL;
        }
    }
    unsigned long number = default_port;
    if (!port.empty()) {
        // Checked before std::stoul, which would accept a sign and throws on overflow. Five digits
        // reach at most 99999, so the range test below finishes the job.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            return EINVAL;
        number = std::stoul(port);
        if (number == 0 || number > 65535)
            return EINVAL;
    }
    memset(sa, 0, sizeof *sa);
    auto *v4 = reinterpret_cast<struct sockaddr_in *>(sa);
    auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(sa);
    bool bracketed = !t.empty() && t[0] == '[';
    if (!bracketed && inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(uint16_t(number));
        return 0;
    }
    if (bracketed && inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(uint16_t(number));
        return 0;
    }
    memset(sa, 0, sizeof *sa);
    return EINVAL;
}

// The text comes from strdup, so the caller releases it with free. The port is printed even when
// it is the default.
extern "C" int sockaddr_to_str(struct sockaddr_storage *sa, char **text)
{
    if (sa == nullptr || text == nullptr)
        return EINVAL;
    char address[INET6_ADDRSTRLEN];
    // INET6_ADDRSTRLEN already counts the NUL; brackets, colon and five port digits add 8 more.
    char out[INET6_ADDRSTRLEN + 10];
    if (sa->ss_family == AF_INET) {
        auto *v4 = reinterpret_cast<struct sockaddr_in *>(sa);
        inet_ntop(AF_INET, &v4->sin_addr, address, sizeof address);
        snprintf(out, sizeof out, "%s:%u", address, ntohs(v4->sin_port));
    } else if (sa->ss_family == AF_INET6) {
        auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(sa);
        inet_ntop(AF_INET6, &v6->sin6_addr, address, sizeof address);
        snprintf(out, sizeof out, "[%s]:%u", address, ntohs(v6->sin6_port));
    } else {
        return EINVAL;
    }
    *text = strdup(out);
    return *text ? 0 : ENOMEM;
}
