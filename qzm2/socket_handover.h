// The daemon's bound sockets across the restart's exec.  Closing them and
// binding again in the new image leaves the port free for a moment, and
// any local user who binds it then hears the peers in the daemon's stead.
// So the restart keeps them open across the exec, and the new image takes
// them over at start-up.  Nothing else marks them: a descriptor that really
// is a socket root made, bound to the wildcard address of the daemon's
// port (and, for TCP, listening), is its own proof; anything else on the
// port that the new image finds open is closed.
#ifndef QZM2_SOCKET_HANDOVER_H
#define QZM2_SOCKET_HANDOVER_H

#include <vector>

// execv with the open sockets of the four kept across it.  Returns only
// when the exec failed: -1 with execv's errno, the sockets as they were
// (open, close-on-exec again).
int execv_keeping_sockets(const char *path, char *const argv[]);

// At start-up, before anything is forked or run: every inherited socket on
// the daemon's UDP or TCP port is made close-on-exec and kept for
// take_handed_over_socket.
void claim_handed_over_sockets(int udp_port, int tcp_port);

// A claimed socket of the family and type bound to the wildcard address of
// `port`, made by root, not connected, without SO_REUSEADDR (UDP),
// listening (TCP), with IPV6_V6ONLY as `v6only` (IPv6); -1 when there is
// none.  The socket is the caller's from then on.
int take_handed_over_socket(int family, int type, int port, bool v6only);

// Closes every claimed socket that no socket of the kinds given could take
// (the restarted daemon ran with another family setting or port).  Before
// the daemon forks into the background: a process of the start-up that kept
// such a socket would hold the port against the daemon.
struct handed_over_kind {
    int family, type, port;
    bool v6only;
};
void release_untakeable_handed_over_sockets(const std::vector<handed_over_kind> &wanted);

// Closes every claimed socket that was not taken.
void release_handed_over_sockets();

// Whether a claimed socket listens on TCP `port`: the request socket of the
// daemon this process was, not another daemon that runs.
bool handed_over_listener(int port);

#endif
