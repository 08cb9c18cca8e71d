// The parent's four sockets on the qzm-5 port: UDP heartbeat sockets and TCP
// request sockets, each over IPv4 and IPv6; and with a fixed
// NETBEAT_SOURCE_PORT a fifth, the IPv4 UDP socket on that port that the
// network heartbeat child sends from. Each socket moves down -> binding ->
// up and is retried every poll cycle until it is up.
//
// The source port is held like the heartbeat port, by the parent and not by
// the child alone: its peers take what comes from it for this node's
// daemon, so no one else may send from it while the daemon runs, also not
// while no child runs (a child forked again, a restart).
#pragma once

#include <cstddef>
#include <ctime>
#include <sys/socket.h>
#include <sys/types.h>

enum socket_state { sock_down = 0, sock_binding = 1, sock_up = 2 };

struct socket_info {
    socket_state wanted_state;
    socket_state current_state;
    time_t last_request_time;
    int type;            // SOCK_DGRAM or SOCK_STREAM
    int port;
    int address_family;  // AF_INET or AF_INET6
    int bind_error;      // errno of the last bind that failed, 0 once bound
};


extern int netsock4, netsock6, reqsock4, reqsock6;
extern socket_info netsock4_info, netsock6_info, reqsock4_info, reqsock6_info;
// The fixed source port's socket (-1 without one); its record's port is 0
// when the file names no fixed source port or no IPv4.
extern int srcsock4;
extern socket_info srcsock4_info;

void clear_socket_info(socket_info *info, int type, int family);
const char *sock_state_name(int state);
const char *address_type_name(int type);

// One step of the state machine towards `wanted`; returns the state reached.
socket_state socket_setup(int *fd, socket_info *info, socket_state wanted);

// Start-up: records for the four sockets with the qzm-5 ports, and for the
// fixed source port (once the file is read).
void init_sockets();
// Asks every socket of the configured families to be up.
void socket_setup_all();
// Start-up, before the daemon forks into the background: lets go of the
// sockets a restart handed on that no socket of the configured families can
// take over on the daemon's UDP and TCP ports.
void keep_takeable_handed_over_sockets(int udp_port, int tcp_port);
// Start-up: takes over the sockets a restart handed on, then brings every
// socket of the configured families up.  A port that another process holds
// refuses the start (false, after a CRIT line that names the holder): its
// socket would take the datagrams and connections meant for this daemon,
// which would then hear no peer and take every peer for lost.  A port held
// only by what an earlier daemon of this program left (its heartbeat child
// outlives a kill -9 of its parent by a few seconds) is waited for, up to
// `wait_seconds`.
bool socket_setup_at_start(int wait_seconds);
// Closes every open socket of the five (states are left unchanged).
void close_sockets();
// For a process that goes on after close_sockets (a restart whose exec
// failed): every socket of the five that is closed is opened again.
void reopen_closed_sockets();
// The sockets that are up, which hold the daemon's ports (at most `max`):
// what a restart hands to the new daemon.  Returns how many.
int sockets_up(int *fds, int max);
// The network heartbeat child's socket on the fixed source port: the
// parent's, inherited, when it holds the port; else -1 and *error says why
// it does not.
int source_port_socket(int *error);

// True when a daemon of this program listens on TCP `port` (an IPv4 bind
// to it fails even with SO_REUSEADDR; a dual-stack IPv6 listener counts),
// or a holder that cannot be told.  Connections left over on the port do
// not count, nor the listening socket a restart handed to this process,
// nor a socket that another program holds (socket_setup_at_start names
// that one).
bool request_port_listening(int port);

// Read and dispatch one datagram from a ready heartbeat socket.
void accept_ipv4_udp(int sock);
void accept_ipv6_udp(int sock);

void reply_to_cluster_discovery(int ip_version, const char *sender, int sock,
                                const struct sockaddr *to, socklen_t tolen);
// Whether a discovery datagram from `from` (shown as `sender`) is answered
// at `now` (whole seconds of a steady clock): once a second per sender
// address, from at most 64 addresses a second. Refusals are logged at most
// once a minute.
bool discovery_reply_allowed(const struct sockaddr *from, const char *sender, long now);

// Receives one message within `timeout` seconds (up to three tries on
// EAGAIN); the data is NUL-terminated. Returns the byte count, 0 at end of
// stream, or -1.
ssize_t recv_ip_msg(int sock, char *buf, size_t size, int timeout);
