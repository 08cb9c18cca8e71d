// Who holds a port: the sockets the kernel lists in /proc/net for this
// network namespace, and the processes that have them open.  The daemon
// asks when a bind of one of its ports fails (to name the holder, and to
// tell what an earlier daemon of its own left behind from another user's
// socket) and when it takes over the sockets a restart handed it (a socket
// it did not make must not become its own).
#ifndef QZM2_PORT_HOLDERS_H
#define QZM2_PORT_HOLDERS_H

#include <sys/types.h>

#include <string>
#include <vector>

// One line of /proc/net/{udp,udp6,tcp,tcp6}.
struct net_socket_entry {
    int family = 0;          // AF_INET or AF_INET6 (the file it came from)
    bool wildcard = false;   // bound to the any address
    int port = 0;            // local port
    int state = 0;           // the kernel's state number (TCP: 10 listening, 7 closed)
    uid_t uid = 0;           // the user that made the socket
    unsigned long inode = 0; // what /proc/<pid>/fd links name as socket:[inode]
};

// Parses one line of such a file; false for the header or a line that does
// not read as a socket.
bool parse_proc_net_line(const char *line, int family, net_socket_entry *out);

// The sockets of one protocol (SOCK_DGRAM: UDP, SOCK_STREAM: TCP) of both
// families, read under `proc` (the /proc of the system; tests give another).
std::vector<net_socket_entry> proc_net_sockets(int type, const std::string &proc = "/proc");

// A process that holds a socket bound to the port, or (pid 0) a socket no
// readable process holds.
struct port_holder {
    long pid = 0;
    std::string program;     // as /proc/<pid>/exe names it; empty for pid 0
    uid_t uid = 0;           // of the socket
    unsigned long inode = 0;
    // A socket root made, held by a process of this daemon's program: what
    // an earlier daemon left (its heartbeat child outlives a kill -9 of its
    // parent by a few seconds), not another user's.
    bool ours = false;
};

// The holders of sockets bound to the local `port` of the protocol, other
// than the sockets in `except` (inodes: this process's own).  For TCP only
// listening or merely bound sockets count: connections to the port do not
// hold it.  Processes outside this network namespace are not looked at.
std::vector<port_holder> port_holders(int type, int port, const std::vector<unsigned long> &except,
                                      const std::string &proc = "/proc");

// "pid 812 (python3, uid 65534)", several joined by ", "; a socket without
// a process "a socket of uid 65534 (inode 4711)".
std::string port_holder_text(const std::vector<port_holder> &holders);

// The socket inode of a descriptor, 0 when it is none.
unsigned long socket_inode(int fd);

#endif
