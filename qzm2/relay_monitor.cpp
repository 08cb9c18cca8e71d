// Relay monitors: pings, replies and time-outs.
#include "relay_monitor.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "config.h"
#include "daemon_log.h"
#include "daemon_seams.h"
#include "qzmlib/hosts.h"
#include "sockets.h"

#if __has_include("heartbeat_daemon.h")
#include "heartbeat_daemon.h"
// Set only when the heartbeat header is present; without it the hook installer at the end of the
// file is left out.
#define QZM_HAVE_RELAY_PING_HOOK 1
#endif

// The resolved agent address of each monitor, beside the configuration's
// object (which holds only what the file says).
static std::map<const Relay_monitor *, sockaddr_in> relay_addresses;

// A monitor that was never resolved gets a static all-zero address, so the reference is valid in
// either case and callers need no null check.
const struct sockaddr_in &relay_address(const Relay_monitor *monitor)
{
    static const sockaddr_in none{};
    auto found = relay_addresses.find(monitor);
    return found != relay_addresses.end() ? found->second : none;
}

// Returns 0 once the address is stored, 1 when it is missing or does not resolve. The socket is
// recorded before either check, so it is set even on failure.
int relay_monitor_init(Relay_monitor *monitor, int sock)
{
    monitor->sockfd = sock;
    if (monitor->address_string.empty()) {
        debug(0, "No IP address in relay monitor %s", monitor->name.c_str());
        return 1;
    }
    struct hostent *entry = do_gethost(monitor->address_string.c_str(), 0);
    // Only IPv4 results pass, because exactly four address bytes are copied below.
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list == nullptr ||
        entry->h_addr_list[0] == nullptr) {
        debug(0, "Can't resolve host address %s for relay_monitor %s", monitor->address_string.c_str(),
              monitor->name.c_str());
        return 1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    memcpy(&address.sin_addr, entry->h_addr_list[0], 4);
    address.sin_port = htons(static_cast<uint16_t>(monitor->port));
    // Keyed by the object, not by its name. A later successful call for the same monitor replaces
    // the address.
    relay_addresses[monitor] = address;
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address.sin_addr, dotted, sizeof dotted);
    debug(2, "relay ping %s to %s has address `%s:%d'\n", monitor->name.c_str(), monitor->address_string.c_str(),
          dotted, monitor->port);
    return 0;
}

// Fills relay_ping_size bytes, which the caller must provide. Numbers go out in network byte
// order: index 258 becomes 01 02 in bytes 2 and 3, sequence 5 becomes 00 00 00 05 in bytes 8 to
// 11. The reply parser reads both from the same places.
void relay_build_ping(unsigned char *ping, unsigned index, long sequence_num)
{
    memset(ping, 0, relay_ping_size);
    ping[0] = 0x81;
    ping[1] = 1;
    uint16_t i = htons(static_cast<uint16_t>(index));
    memcpy(ping + 2, &i, 2);
    ping[4] = 0x81;
    ping[5] = 1;
    uint32_t n = htonl(static_cast<uint32_t>(sequence_num));
    memcpy(ping + 8, &n, 4);
}

void relay_transmit_ping(Relay_monitor *monitor, long sequence_num)
{
    unsigned char ping[relay_ping_size];
    relay_build_ping(ping, monitor->index, sequence_num);
    const sockaddr_in &to = relay_address(monitor);
    // The socket the heartbeats go out on, so the reply comes back to the
    // parent's heartbeat socket.
    int sock = netsock4 >= 0 ? netsock4 : monitor->sockfd;
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &to.sin_addr, dotted, sizeof dotted);
    debug(4, "Tx relay ping %ld for %s on socket %d to %s [%s]:%d", sequence_num, monitor->name.c_str(), sock,
          monitor->address_string.c_str(), dotted, ntohs(to.sin_port));
    // MSG_DONTWAIT keeps a full socket buffer from stalling the caller. A failed send is only
    // logged; its effect shows later, when relay_check_incoming finds no recent reply.
    if (sendto(sock, ping, sizeof ping, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to), sizeof to) < 0)
        debug(-1, "Relay ping %s sendto error %s", monitor->name.c_str(), strerror(errno));
}

void relay_ping_all(long sequence_num)
{
    for (Relay_monitor *monitor : config.relay_monitor_table)
        if (monitor != nullptr)
            relay_transmit_ping(monitor, sequence_num);
}

// Logs changes only, so the reply that confirms a true value in each cycle leaves no line.
void relay_set_expression_value(Relay_monitor *monitor, expression_value_t value)
{
    if (value == monitor->expression_value)
        return;
    debug(-1, "Relay monitor %s state change %s -> %s", monitor->name.c_str(),
          expression_value_name(monitor->expression_value), expression_value_name(value));
    monitor->expression_value = value;
}

// The length is not looked at here: the caller must have checked that bytes 8 to 11 exist and that
// `from` is not null, as handle_relay_ping_reply does.
void relay_accept_reply(Relay_monitor *monitor, const unsigned char *data, size_t, const sockaddr_in *from)
{
    uint32_t raw;
    memcpy(&raw, data + 8, 4);
    long number = static_cast<long>(ntohl(raw));
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &from->sin_addr, dotted, sizeof dotted);
    debug(4, "accept %s: Got relay ping reply %ld (%d: %s) from %s:%d last_received=%ld", monitor->name.c_str(),
          number, static_cast<int>(monitor->index), monitor->name.c_str(), dotted, ntohs(from->sin_port),
          monitor->last_sequence_received);
    // Accepts the current ping and the three before it: at sequence 100, replies 97 to 100 count,
    // while 96 is too late and 101 was not sent yet. Zero is refused separately, since at sequence
    // 2 the range would reach down to -1.
    if (number != 0 && number <= config.sequence_num && number >= config.sequence_num - 3) {
        relay_set_expression_value(monitor, exp_true);
        monitor->last_sequence_received = number;
    }
}

// Matches a reply to its monitor and drops it unless the form, the index and the sender's address
// all fit. An index of -1 in the log means that the form was wrong.
void handle_relay_ping_reply(const unsigned char *data, size_t length, const struct sockaddr *from,
                             socklen_t fromlen)
{
    int index = -1;
    // The length is tested first, so a short datagram is not read past its end. A reply carries
    // 0x82 where the ping had 0x81.
    if (length >= 12 && data[0] == 0x82 && data[4] == 0x82 && data[1] == 1 && data[5] == 1)
        index = data[2] << 8 | data[3];
    Relay_monitor *monitor = nullptr;
    // The index echoed by the agent is used as a table slot, so a monitor's index must equal its
    // position in relay_monitor_table.
    if (index >= 0 && static_cast<size_t>(index) < config.relay_monitor_table.size())
        monitor = config.relay_monitor_table[index];
    const sockaddr_in *sender = nullptr;
    // Family and length are checked before the cast, as the address may be of another kind or cut
    // short.
    if (from != nullptr && from->sa_family == AF_INET && fromlen >= sizeof(sockaddr_in))
        sender = reinterpret_cast<const sockaddr_in *>(from);
    // Only the IP address is compared; the reply may come from any port.
    if (monitor == nullptr || sender == nullptr ||
        sender->sin_addr.s_addr != relay_address(monitor).sin_addr.s_addr) {
        debug(-1, "Discarded bad relay_monitor reply with index %d", index);
        return;
    }
    relay_accept_reply(monitor, data, length, sender);
}

// Can only turn a monitor false; true comes from relay_accept_reply alone. A last reply exactly
// sequence_window behind still passes, one more behind does not. A last reply ahead of the current
// number also fails, as after the counter was set back.
void relay_check_incoming(Relay_monitor *monitor, long sequence_num)
{
    debug(9, "check_incoming %s : sequence_num=%ld last_received=%ld", monitor->name.c_str(), sequence_num,
          monitor->last_sequence_received);
    if (sequence_num < monitor->last_sequence_received ||
        monitor->last_sequence_received < sequence_num - Relay_monitor::sequence_window)
        relay_set_expression_value(monitor, exp_false);
}

// ---- the daemon's calls ----

int init_relay_monitors()
{
    // Needs netsock4 to be set already, as its value becomes each monitor's fallback socket. The
    // first failure ends the loop, leaving later monitors without an address from this call.
    for (Relay_monitor *monitor : config.relay_monitor_table)
        if (monitor != nullptr && relay_monitor_init(monitor, netsock4) != 0)
            return 1;
    return 0;
}

// Judges by the same config.sequence_num that relay_accept_reply uses, so replies and time-outs
// are measured on one counter.
void timeout_relay_agent_states()
{
    for (Relay_monitor *monitor : config.relay_monitor_table)
        if (monitor != nullptr)
            relay_check_incoming(monitor, config.sequence_num);
}

void relay_ping_reply(const unsigned char *data, size_t length, const struct sockaddr *from, socklen_t fromlen)
{
    handle_relay_ping_reply(data, length, from, fromlen);
}

#ifdef QZM_HAVE_RELAY_PING_HOOK
namespace {
// The constructor of the static object sets the hook during static initialisation, so no start-up
// call is needed. Pings have a real destination only after init_relay_monitors has resolved the
// addresses.
struct install_relay_ping_hook {
    install_relay_ping_hook() { relay_ping_hook = relay_ping_all; }
} installer;
} // namespace
#endif
