// Transport to a node's daemon: one TCP connection per request on port
// 1195, the salted authentication line, busy retries of service requests,
// node tests, name resolution and the UDP cluster discovery.
#pragma once

#include <string>
#include <utility>
#include <sys/socket.h>
#include <vector>

namespace qzm5 {

// The request port of every daemon.
extern const char *const QZM_REQUEST_PORT;

enum qzm_discovery_modes { qzm_discover_all = 0, qzm_discover_bootstrap = 1, qzm_discover_cluster = 2 };

// 0 for 0, 4 for AF_INET, 6 for AF_INET6, 1 for anything else.
int getIpFamily(int family);

class QZMNet {
public:
    QZMNet();

    int timeoutSec = 3;  // time allowed for connecting and for the greeting
    int timeoutUsec = 0;
    // Time allowed for sending a request and receiving its whole reply. A
    // node that greets and then stalls would otherwise hold the caller for
    // ever; the default leaves a busy daemon room to answer.
    int replyTimeoutSec = 30;
    int replyTimeoutUsec = 0;
    int pref_AF = 0;     // AF_INET or AF_INET6; anything else means either

    // Sets every time-out (connect, greeting, reply) to timeout seconds,
    // split into whole seconds and microseconds; 0 means no limit. Nodes
    // remembered as stalled are forgotten.
    void setTimeout(float timeout);
    // One request and its reply. authvec: {} unauthenticated, {user, digest}
    // authenticated (one entry: 1, three or more: 3). On success 0 and buffer
    // receives a new[] array (caller delete[]s) holding everything after the
    // greeting's 8 digits, so the reply letter is at index 1. On failure a
    // transport code and buffer is left as it was. A node that greeted and then
    // let the reply's time-out run out (78) is not asked again for that long,
    // and at least 30 seconds: the call fails at once with 78, naming the node.
    int qzmcomms(char *&buffer, std::string address, std::string port, std::string command,
                 std::vector<std::string> authvec, std::string data);
    // A service request by command letter, retried after one poll time while
    // the daemon answers busy; the reply's code or a transport code (80 when
    // busy for all attempts).
    int serviceCommand(std::string address, std::string port, std::string command, std::vector<std::string> authvec,
                       unsigned serviceNum, unsigned attempts, std::string cmdSuffix);
    // Connects within the time given: 0, or 69, 71, 75, 78.
    int connectTimeout(int sockfd, const struct sockaddr *addr, socklen_t addrlen, int timeoutSec, int timeoutUsec);
    // 0 when the node's daemon answers (a cache refresh with a 2 s time-out);
    // the refresh's code otherwise. Nothing reaches standard error meanwhile.
    int testNode(std::string address, std::string port);
    // Resolves host: 0, 33, 72, 74 or 85; *ip (when given) receives a malloc'd
    // address text (IPv6 preferred) the caller frees, null on failure.
    int validateHost(std::string host, char **ip);
    // 0 (with *version 4 or 6), 50 (unknown family, *version -1) or 74.
    int validateAddressFamily(std::string ipaddr, int *version);
    // UDP discovery of clusters on port 1195; prints what answered.
    int discoverClusters(std::string address, int mode, bool prettyPrint);
    // Deprecated: refreshCache with a warning; 0 or -1.
    int readqzm(std::string address, std::string port, bool forceUpdate);

private:
    // Nodes (numeric address and port) that stalled after their greeting,
    // with the moment (steady clock, ms) until which they are not asked again.
    std::vector<std::pair<std::string, long long>> stalled;
};

extern QZMNet qzmNet;

} // namespace qzm5
