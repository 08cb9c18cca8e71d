// Network heartbeats: the plain datagram, the relay wrapper, sending one
// datagram with the source-port modes, the receive path of the parent, and
// the check that a datagram comes from an address the configuration ties to
// the machine whose heartbeat it names.
//
// Plain datagram (big-endian): size (packed length + 14), CRC-16 of bytes 4
// to size - 1, heartbeat id, packed status block, the sender's run stamp (8
// bytes; absent from a peer of an earlier release).  With NET_CIPHER on it travels
// inside the cipher envelope (heartbeat_cipher.h); with a via address inside
// a relay wrapper (0x80, 0, length, payload, 0, 0, port, IPv4 address).
//
// The code here works over interfaces (what it needs of the configuration,
// what it does with an accepted block) so that it is tested without a daemon.
#ifndef QZM2_HEARTBEAT_NET_H
#define QZM2_HEARTBEAT_NET_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "heartbeat_links.h"
#include "status_block.h"

constexpr unsigned char t_ipv4_relay = 0x80;
constexpr int net_datagram_header = 6;
constexpr int net_datagram_max = 1582;  // larger plain datagrams are refused as "too big"
constexpr int net_datagram_min = 22;    // 21 bytes or fewer are dropped without a message

// The sending daemon's run stamp follows the packed block, inside the size
// and the CRC (and so inside the envelope): 8 bytes, big-endian.  A peer of
// an earlier release ends the datagram with the block; it reads as stamp 0.
// Receivers of that release read the block and pass over what follows it.
constexpr int net_run_stamp_size = 8;

// Writes size, CRC and id into the 6 header bytes of a datagram whose packed
// block (packed_len bytes) already sits at buff + 6, and behind the block
// the run stamp unless it is 0 (the buffer must hold 8 more bytes then).
// Returns the size.
int net_datagram_seal(unsigned char *buff, int packed_len, unsigned id, uint64_t run_stamp = 0);

// The run stamp of a datagram of `size` bytes whose packed block took
// `packed_len` bytes: 0 when none follows the block.
uint64_t net_datagram_run_stamp(const unsigned char *datagram, size_t size, int packed_len);

// Builds the relay wrapper around `payload` for `dest` (port and IPv4
// address in network order).  Returns the wrapper length (payload + 12), 0
// when out cannot hold it.
int net_relay_wrap(const unsigned char *payload, int len, const sockaddr_in &dest,
                   unsigned char *out, int outsize);

// "address:port" of a socket address (IPv4-mapped IPv6 shown as IPv4).
std::string net_source_text(const sockaddr *from, socklen_t fromlen);

// The configured addresses of each machine.  Machines are numbered by the
// caller (their position in the configuration).  IPv4-mapped IPv6 addresses
// compare as the IPv4 address they carry; ports never matter.
class net_sender_filter {
public:
    void allow(unsigned machine, const sockaddr *addr);
    void allow_text(unsigned machine, const char *numeric_address);  // ignored when not numeric
    // Every address of a directly connected network (the first prefix_bits
    // bits of addr): a peer reaches this node's address on that network from
    // its own address there, which the file need not name.
    void allow_network(unsigned machine, const sockaddr *addr, int prefix_bits);
    bool allowed(unsigned machine, const sockaddr *from) const;
    bool allowed_any(const sockaddr *from) const;  // tied to any machine at all
    // The one machine the address is tied to: the one the file gives that
    // address, else the one whose network holds it; false when none is, or
    // more than one.
    bool machine_of(const sockaddr *from, unsigned *machine) const;
    size_t size() const { return entries.size(); }

private:
    struct entry {
        unsigned machine;
        int family;
        int prefix_bits;  // 32 or 128: one address
        unsigned char bytes[16];
    };
    static bool matches(const entry &e, int family, const unsigned char bytes[16]);
    std::vector<entry> entries;
};

// Rate limit of the drop reports: one line per source address and period.
class net_drop_limiter {
public:
    explicit net_drop_limiter(int period_seconds = 60) : period(period_seconds) {}
    // True when a line for `source` should be written now; `suppressed`
    // receives how many were held back since the last one.
    bool report(const std::string &source, int64_t now, unsigned *suppressed);

private:
    struct state {
        int64_t last = 0;
        unsigned held = 0;
    };
    static constexpr size_t max_sources = 1024;
    int period;
    int64_t last_purge = 0;
    std::map<std::string, state> seen;
};

constexpr unsigned net_no_machine = ~0u;

// What the receive path needs of the daemon.
class net_receive_context {
public:
    virtual ~net_receive_context() = default;
    virtual bool net_cipher() const = 0;
    virtual const char *keystring() const = 0;  // null: no key string could be built
    virtual uint16_t own_config_crc() const = 0;
    virtual unsigned heartbeat_count() const = 0;
    virtual const char *heartbeat_type(unsigned id) const = 0;  // hb_type_name of that id
    // Index of the machine the heartbeat starts at.
    virtual unsigned source_machine(unsigned id) const = 0;
    virtual const char *source_machine_name(unsigned id) const = 0;
    virtual const net_sender_filter &senders() const = 0;
    // The machines as senders() numbers them: how many, the name each puts
    // in its status blocks (its MACHINE name), and which one is this node.
    virtual unsigned machine_count() const = 0;
    virtual const char *machine_name(unsigned machine) const = 0;
    virtual unsigned own_machine() const = 0;
    // Whether a peer's daemon sends heartbeats of the family from this UDP
    // port: the heartbeat port, which its daemon holds whatever its file
    // says, or the fixed source port this node's file names.
    virtual bool peer_daemon_port(int family, unsigned port) const = 0;
    // The bad-CRC gate (it logs and holds service starts back), for a block
    // with another configuration CRC (see net_accept_packet).  `sender` is
    // the machine the block was taken to come from (net_no_machine: none);
    // `read` says that the block itself was read, not only a clear header.
    virtual void bad_heartbeat(const status_block &block, const char *type, const char *source, unsigned sender,
                               bool read) = 0;
    // A heartbeat of another configuration (or one this node cannot open)
    // came from machine m's daemon: m is alive, if not read.
    virtual void heard_from_peer_daemon(unsigned) {}
    virtual net_drop_limiter &drop_limiter() = 0;
    virtual int64_t now() const = 0;
    // The heartbeat's valid_heartbeat and process_status.
    // `run_stamp`: the stamp the datagram carried, 0 when none.
    virtual int valid_heartbeat(unsigned id, status_block &block, int size, const hb_source_text &source,
                                uint64_t run_stamp) = 0;
    virtual void process_status(unsigned id, const status_block &block, int length) = 0;
    // valid_heartbeat refused the block as out of sequence, and the datagram
    // came from the daemon of the machine heartbeat `id` starts at (one of
    // its configured addresses, the port its daemon sends from).
    virtual void refused_from_peer_daemon(unsigned, const status_block &) {}
    // The rule of the peer's runs (hb_run_current) for a block of `machine`'s
    // with run stamp `run_stamp` (0: the block carries none, an earlier
    // run's once the machine's daemon has sent a stamp): false when it is an
    // earlier run's.  `type`, `id`, `source` name it in
    // the line.
    virtual bool run_current(unsigned machine, uint64_t run_stamp, const char *type, unsigned id,
                             const hb_source_text &source) = 0;
    // Whether a block of `machine`'s with run stamp `run_stamp` is an
    // earlier run's by what this node holds of the machine's runs (no
    // change, no line).
    virtual bool earlier_run(unsigned, uint64_t) const { return false; }
    // Whether the peers' daemons send heartbeats of the family from ports
    // the kernel picks (NETBEAT_SOURCE_PORT -1 for IPv4): no port then tells
    // a peer's daemon from another process there.
    virtual bool peer_ports_picked(int) const { return false; }
    // A sealed name table datagram (status_block.h), opened where it came
    // enciphered: it is no heartbeat, and only its taker reads it.
    virtual void names_table(const unsigned char *, size_t, const sockaddr *) {}
};

// The parent's intake of one datagram received on its IPv4 (family AF_INET)
// or IPv6 socket.  Returns valid_heartbeat's result, hb_bad_crc for a block
// of another configuration, or 0 when the datagram was dropped before that.
// Reads nothing past data + received.
//
// A block with this node's CRC numbers the heartbeats as this file does: its
// id names the heartbeat, and it must come from an address of that
// heartbeat's source machine.  A block with another CRC numbers them by its
// own file (a roll-out, a renamed machine, machine sections in another
// order): its sender is the machine it names when it comes from an address
// of that machine; a name this file does not hold (a renamed machine), or an
// address that is not the named machine's, from an address of the cluster
// still reaches the gate, with a CRIT line saying what was heard, the
// address telling the sender where it is some machine's alone.  Either way it
// goes to the bad-CRC gate, and from the sender's daemon port the sender
// counts as heard.
//
// An envelope that opens under no key held here is a peer with another
// heartbeat key when it comes from a configured address of the machine its
// clear header names (another than this node) and from the port that
// machine's daemon sends from: it goes to the bad-CRC gate as a block with
// that name and clear CRC from no sender, holds starts while that machine
// counts as heard, and is no contact.  So does, with
// NET_CIPHER on, a whole plain datagram from there whose block names that
// machine with a CRC other than this node's (a peer on a file with the
// cipher off).  Any other envelope that does not open, or plain datagram
// with the cipher on, holds nothing back.
// A block refused as out of sequence that comes from the daemon of the
// machine its heartbeat starts at (a configured address of it, the port it
// sends from) is handed to refused_from_peer_daemon.
int net_accept_packet(const unsigned char *data, size_t received, const sockaddr *from,
                      socklen_t fromlen, int family, net_receive_context &ctx, hb_log_sink &log);

// One send of a heartbeat (send_heartbeat): the socket by NETBEAT_SOURCE_PORT
// P for IPv4 (P == 0: `sockfd`; P > 0: `child_fd`; P == -1: a fresh unbound
// socket; P < -1: a fresh socket bound to -P), `sockfd` for IPv6.  With `via`
// the payload goes in a relay wrapper to the via address.  With cipher on,
// the envelope replaces the plain datagram; without a key string (or salt)
// nothing is sent then.  Errors are logged as the daemon logs them; never
// fatal.  True when the socket took the datagram.
struct net_send_params {
    int id = 0;
    int family = AF_INET;
    int sockfd = -1;
    int child_fd = -1;
    long source_port_mode = 0;
    const sockaddr_in *dest4 = nullptr;
    const sockaddr_in6 *dest6 = nullptr;
    const sockaddr_in *via = nullptr;
    const char *dest_machine = "";
    const char *dest_text = nullptr;
    bool cipher = false;
    const char *keystring = nullptr;
    const unsigned char *salt = nullptr;
    uint16_t own_config_crc = 0;
};
bool net_send_heartbeat(const net_send_params &p, const unsigned char *datagram, int size,
                        hb_log_sink &log);

// A datagram socket of the family, bound to `port` when it is above 0 (a
// failed bind still gives the socket); negative on failure.  The port is
// not shared: no other socket may bind it while this one holds it.
int open_heartbeat_socket(int family, int port, hb_log_sink &log);

#endif
