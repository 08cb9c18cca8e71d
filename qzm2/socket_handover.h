// The daemon's bound sockets across a restart.  Closing them and binding
// again in the new daemon leaves the port free for a moment, and any local
// user who binds it then hears the peers in the daemon's stead.  So they
// pass, open, to the new daemon alone: the running daemon keeps serving
// while the restart program runs (which gets none of its descriptors), and
// the qzmmon that program starts fetches them over a private channel, a
// Unix socket in a root-only folder that exists only while a restart
// waits.  Only a peer of the daemon's own user that runs the installed
// qzmmon is given them.  A daemon of an earlier release still hands them
// over across its exec instead; the new image takes those over too.
// Either way, a descriptor that really is a socket root made, bound to the
// wildcard address of the daemon's port (and, for TCP, listening), is its
// own proof; anything else on the port that the new image finds open is
// closed.
#ifndef QZM2_SOCKET_HANDOVER_H
#define QZM2_SOCKET_HANDOVER_H

#include <vector>

#include <string>
#include <sys/types.h>

// The running daemon's side of the channel, in `folder` (made root-only
// when missing).  A listening socket (close-on-exec, non-blocking), or -1
// with the reason.
int handover_channel_listen(const std::string &folder, std::string *why);
// Accepts one peer on `listener` and checks it: the daemon's own user,
// running `program` (the very file, not a copy).  The connection
// (close-on-exec, non-blocking) and the peer's pid, or -1 when none is
// waiting or the peer was refused (*why says which; empty when none).
int handover_channel_accept(int listener, const std::string &program, pid_t *peer, std::string *why);
// Sends the sockets that are up (sockets_up), and `text`, in one message.
// 0, or -1 with errno.
int handover_channel_send(int conn, const std::string &text);
// Closes the listener and removes its name.
void handover_channel_close(int listener, const std::string &folder);

// The new daemon's side: joins the restart that waits in `folder`, if any.
// 1: joined; the sockets are claimed (take_handed_over_socket), the text is
// in *text, *conn is the open connection (close-on-exec) and *daemon the
// waiting daemon's pid.  0: no restart waits (an ordinary start).  -1: a
// channel that cannot be trusted or answered, *why says why.
int handover_channel_join(const std::string &folder, int *conn, pid_t *daemon, std::string *text,
                          std::string *why);

// The end of a hand-over, in two steps, so that the old daemon ends only
// when the new one is sure to take over and the new one leaves only when
// the old one is sure to keep its services. A stall of either side at any
// moment (a stopped process, a starved machine) leaves exactly one of them.
//
// The old daemon, its children ended: sends "ending" and waits up to
// `wait_ms` for "taking". true: the new daemon takes over and waits for this
// process to end, however long; it must end now. false (the new one hung
// up, said something else, or did not answer in time): this daemon keeps
// its services; "keeping" has been sent, so that a "taking" on its way is
// not acted on. `withdrawn`, asked once "taking" came, takes the end back
// (this daemon was asked to stop meanwhile): "keeping" is said, false.
bool handover_end_agreed(int conn, int wait_ms, bool (*withdrawn)() = nullptr);

// The new daemon, having said "holding": what came of the old daemon's
// end. taking: it said "ending", this process answered "taking" and the old
// daemon ends (it hung up afterwards); kept: it said "keeping" after all;
// hung_up: it closed the channel without a word (it gave the restart up,
// or is of a release that ends without one); timed_out: nothing within
// `wait_ms`, and the channel was closed before this returned, so that an
// "ending" sent from then on can no longer be answered. `conn` is closed.
enum class handover_end { taking, kept, hung_up, timed_out };
handover_end handover_await_end(int conn, int wait_ms);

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
