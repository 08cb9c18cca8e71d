// vnqtls: answers, on loopback only, whether a host name or address belongs
// to this node, so the web server in front never asks for a certificate for
// a name that a client merely claimed. The list is built once at start.
#include "check_server.h"
#include "rotating_log.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace {

const char *const log_path = "/opt/VNQ/QZM-5/log/vnqtls.log";
constexpr uint64_t log_limit = 2048ULL * 1048576ULL;
constexpr unsigned log_kept = 10;
constexpr int port = 8331;

qzm5::RotatingLog *logger = nullptr;

#define LOG(message) logger->write(__FILE__, __LINE__, (message))

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// A domain value is what a client sent: it goes to the log without the
// control characters that could forge log lines.
std::string printable(std::string s)
{
    for (char &c : s)
        if (static_cast<unsigned char>(c) < 32 || c == 127)
            c = ' ';
    return s;
}

// Addresses of every interface without the loopback flag, in interface
// order, then in the order the interface holds them.
bool getTLSAddresses(std::vector<std::string> &addresses, std::string &error)
{
    LOG("Attempting to obtain list of IP addresses for local node");
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        error = strerror(errno);
        return false;
    }
    LOG("Successfully obtained a list of IP addresses for local node");
    LOG("Attempting to validate IP addresses for TLS suitability");
    std::map<unsigned, std::vector<std::string>> by_interface;
    for (struct ifaddrs *a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_LOOPBACK))
            continue;
        int family = a->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6)
            continue;
        char text[INET6_ADDRSTRLEN];
        const void *raw = family == AF_INET
                              ? static_cast<const void *>(&reinterpret_cast<struct sockaddr_in *>(a->ifa_addr)->sin_addr)
                              : static_cast<const void *>(&reinterpret_cast<struct sockaddr_in6 *>(a->ifa_addr)->sin6_addr);
        if (inet_ntop(family, raw, text, sizeof text) == nullptr)
            continue;
        by_interface[if_nametoindex(a->ifa_name)].push_back(text);
    }
    freeifaddrs(list);
    for (auto &[index, texts] : by_interface) {
        (void)index;
        for (auto &t : texts) {
            LOG("Adding IP as valid: " + t);
            addresses.push_back(t);
        }
    }
    return true;
}

bool getTLSHostnames(const std::vector<std::string> &addresses, std::vector<std::string> &names, std::string &error)
{
    LOG("Attempting to obtain the FQDN of the local node");
    char host[256];
    if (gethostname(host, sizeof host) != 0) {
        error = strerror(errno);
        return false;
    }
    host[sizeof host - 1] = '\0';
    std::string fqdn = host;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo *info = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &info) == 0) {
        if (info != nullptr && info->ai_canonname != nullptr && *info->ai_canonname != '\0')
            fqdn = info->ai_canonname;
        freeaddrinfo(info);
    }
    LOG("Obtained the FQDN for the local node: " + fqdn);
    size_t dot = fqdn.find('.');
    if (dot != std::string::npos) {
        LOG("Adding hostname as valid: " + fqdn.substr(0, dot));
        names.push_back(fqdn.substr(0, dot));
    }
    LOG("Adding FQDN as valid: " + fqdn);
    names.push_back(fqdn);

    LOG("Attempting reverse lookup of validated IP addresses");
    for (const auto &address : addresses) {
        struct sockaddr_storage ss;
        memset(&ss, 0, sizeof ss);
        socklen_t len;
        if (address.find(':') == std::string::npos) {
            auto *sin = reinterpret_cast<struct sockaddr_in *>(&ss);
            sin->sin_family = AF_INET;
            inet_pton(AF_INET, address.c_str(), &sin->sin_addr);
            len = sizeof *sin;
        } else {
            auto *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
            sin6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, address.c_str(), &sin6->sin6_addr);
            len = sizeof *sin6;
        }
        char name[NI_MAXHOST];
        int rc = getnameinfo(reinterpret_cast<struct sockaddr *>(&ss), len, name, sizeof name, nullptr, 0, NI_NAMEREQD);
        if (rc != 0) {
            char line[512];
            snprintf(line, sizeof line,
                     "WARNING: Ignoring error returned while attempting to perform reverse lookup for %s [%s]",
                     address.c_str(), gai_strerror(rc));
            LOG(line);
            continue;
        }
        std::string found = name;
        if (!found.empty() && found.back() == '.')
            found.pop_back();
        if (std::find(names.begin(), names.end(), found) != names.end())
            continue;
        LOG("Adding hostname obtained by reverse lookup as valid: " + found);
        names.push_back(found);
    }
    return true;
}

bool getAllowedDomains(std::vector<std::string> &allowed, std::string &error)
{
    std::vector<std::string> addresses;
    if (!getTLSAddresses(addresses, error))
        return false;
    if (!getTLSHostnames(addresses, allowed, error))
        return false;
    allowed.insert(allowed.end(), addresses.begin(), addresses.end());
    return true;
}

// Logs the list; the answer to each request. Anything but a GET, a bad
// request included, gets 404 with an empty body.
vnqtls::Reply answer(const std::vector<std::string> &allowed, const vnqtls::RequestHead &request)
{
    vnqtls::Reply reply;
    if (request.method != "GET")
        return reply;
    std::string value;
    vnqtls::QueryValue found = vnqtls::query_value(request.target, "domain", &value);
    if (value.empty())
        return reply;
    // The first domain pair decides: one that cannot be decoded matches no
    // entry, whatever a later pair says.
    std::string wanted = lower(value);
    if (found == vnqtls::QueryValue::decoded &&
        std::any_of(allowed.begin(), allowed.end(), [&](const std::string &entry) { return lower(entry) == wanted; })) {
        reply.status = 200;
        reply.body = "OK";
        LOG("Domain is allowed: " + printable(value));
        return reply;
    }
    reply.body = "Dommain is not allowed: " + value;
    LOG("Domain is not allowed: " + printable(value));
    return reply;
}

void handleRequests(const std::vector<std::string> &allowed)
{
    std::string shown;
    for (const auto &a : allowed)
        shown += (shown.empty() ? "" : " ") + a;
    LOG("Permitted Hosts: [" + shown + "]");
}

// The listening socket on 127.0.0.1 with the longest queue the system
// allows, so a burst of new connections waits in it instead of being
// dropped and retried a second or more later. -1 with errno on failure.
int listen_on_loopback()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 || listen(fd, SOMAXCONN) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Every waiting client holds a descriptor: take all the process may have,
// and keep a margin for the log and the resolver.
size_t connection_room()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 512;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
    rlim_t room = limit.rlim_cur > 128 ? limit.rlim_cur - 64 : 64;
    return static_cast<size_t>(std::min<rlim_t>(room, 65536));
}

// Start-up errors before the log exists go to standard error, dated.
void early_error(const std::string &text)
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[32];
    strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    fprintf(stderr, "%s %s\n", stamp, text.c_str());
}

}  // namespace

int main()
{
    qzm5::RotatingLog log(log_path, log_limit, log_kept);
    if (!log.open()) {
        early_error(std::string("open ") + log_path + ": " + strerror(errno));
        return 1;
    }
    logger = &log;

    std::vector<std::string> allowed;
    std::string error;
    if (!getAllowedDomains(allowed, error)) {
        LOG(error);
        return 1;
    }
    handleRequests(allowed);
    int listen_fd = listen_on_loopback();
    if (listen_fd < 0) {
        LOG(std::string("listen tcp 127.0.0.1:") + std::to_string(port) + ": " + strerror(errno));
        return 1;
    }
    vnqtls::ServerLimits limits;
    limits.max_connections = connection_room();
    LOG("VNQ TLS server is running on port " + std::to_string(port));
    int err = vnqtls::serve(listen_fd, [&allowed](const vnqtls::RequestHead &r) { return answer(allowed, r); }, limits);
    LOG(std::string("serve tcp 127.0.0.1:") + std::to_string(port) + ": " + strerror(err));
    return 1;
}
