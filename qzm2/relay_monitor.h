// Relay monitors: a monitor variable that is true while a relay agent (a
// device or program at a configured address and UDP port) answers the
// daemon's pings. The network heartbeat sender pings every agent once per
// poll from the heartbeat socket; replies reach the parent on that socket and
// are matched by index, sequence number and sender address.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "monitor_expr.h"

constexpr int relay_ping_size = 16;

// Resolves the monitor's address and keeps the socket: 0, or 1 (logged) when
// the address is missing or does not resolve.
int relay_monitor_init(Relay_monitor *monitor, int sock);
// Builds the 16-byte ping of monitor index `index` for sequence number n.
void relay_build_ping(unsigned char *ping, unsigned index, long sequence_num);
// Sends one ping (without blocking).
void relay_transmit_ping(Relay_monitor *monitor, long sequence_num);
// Sends a ping to every relay monitor (called by the network sender).
void relay_ping_all(long sequence_num);
// Routes one reply datagram to its monitor; a bad one is discarded (logged).
void handle_relay_ping_reply(const unsigned char *data, size_t length, const struct sockaddr *from,
                             socklen_t fromlen);
// One reply that passed the routing checks.
void relay_accept_reply(Relay_monitor *monitor, const unsigned char *data, size_t length,
                        const struct sockaddr_in *from);
// The time-out of one monitor at poll sequence number n.
void relay_check_incoming(Relay_monitor *monitor, long sequence_num);
void relay_set_expression_value(Relay_monitor *monitor, expression_value_t value);
// The agent address a monitor resolved to (zero before relay_monitor_init).
const struct sockaddr_in &relay_address(const Relay_monitor *monitor);
