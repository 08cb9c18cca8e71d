// Network heartbeats: datagram form, relay wrapper, one send, the receive
// path and the sender check.  See heartbeat_net.h.
#include "heartbeat_net.h"
#include "heartbeat_text.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "heartbeat_cipher.h"
#include "qzmlib/crc16.h"
#include "qzmlib/hexdump.h"

static unsigned be16(const unsigned char *p)
{
    return static_cast<unsigned>(p[0] << 8 | p[1]);
}

static void put_be16(unsigned char *p, unsigned v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

int net_datagram_seal(unsigned char *buff, int packed_len, unsigned id, uint64_t run_stamp)
{
    int size = packed_len + net_datagram_header;
    if (run_stamp != 0) {
        for (int i = 0; i < net_run_stamp_size; ++i)
            buff[size + i] = static_cast<unsigned char>(run_stamp >> (8 * (net_run_stamp_size - 1 - i)));
        size += net_run_stamp_size;
    }
    put_be16(buff + 4, id);
    crc16 crc;
    crc.block(buff + 4, static_cast<size_t>(size - 4));
    put_be16(buff + 2, crc.value());
    put_be16(buff, static_cast<unsigned>(size));
    return size;
}

uint64_t net_datagram_run_stamp(const unsigned char *datagram, size_t size, int packed_len)
{
    size_t at = static_cast<size_t>(net_datagram_header + packed_len);
    if (packed_len < 0 || size < at + net_run_stamp_size)
        return 0;
    uint64_t stamp = 0;
    for (int i = 0; i < net_run_stamp_size; ++i)
        stamp = stamp << 8 | datagram[at + static_cast<size_t>(i)];
    return stamp;
}

int net_relay_wrap(const unsigned char *payload, int len, const sockaddr_in &dest,
                   unsigned char *out, int outsize)
{
    int l = len + 4;
    if (len < 0 || l + 8 > outsize || l > 0xFFFF)
        return 0;
    out[0] = t_ipv4_relay;
    out[1] = 0;
    put_be16(out + 2, static_cast<unsigned>(l));
    std::memcpy(out + 4, payload, static_cast<size_t>(len));
    out[l] = 0;
    out[l + 1] = 0;
    std::memcpy(out + l + 2, &dest.sin_port, 2);         // already network order
    std::memcpy(out + l + 4, &dest.sin_addr.s_addr, 4);  // already network order
    return l + 8;
}

// The address bytes of a socket address, IPv4-mapped IPv6 taken as IPv4.
static bool address_of(const sockaddr *sa, int *family, unsigned char bytes[16])
{
    if (sa == nullptr)
        return false;
    std::memset(bytes, 0, 16);
    if (sa->sa_family == AF_INET) {
        *family = AF_INET;
        std::memcpy(bytes, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, 4);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a)) {
            *family = AF_INET;
            std::memcpy(bytes, a.s6_addr + 12, 4);
        } else {
            *family = AF_INET6;
            std::memcpy(bytes, a.s6_addr, 16);
        }
        return true;
    }
    return false;
}

std::string net_source_text(const sockaddr *from, socklen_t fromlen)
{
    int family;
    unsigned char bytes[16];
    if (from == nullptr || fromlen < static_cast<socklen_t>(sizeof(sockaddr_in)) ||
        !address_of(from, &family, bytes))
        return "<unknown>";
    char text[INET6_ADDRSTRLEN];
    inet_ntop(family, bytes, text, sizeof text);
    unsigned port = from->sa_family == AF_INET
                        ? ntohs(reinterpret_cast<const sockaddr_in *>(from)->sin_port)
                        : ntohs(reinterpret_cast<const sockaddr_in6 *>(from)->sin6_port);
    return std::string(text) + ":" + std::to_string(port);
}

bool net_sender_filter::matches(const entry &e, int family, const unsigned char bytes[16])
{
    if (e.family != family)
        return false;
    int whole = e.prefix_bits / 8, rest = e.prefix_bits % 8;
    if (std::memcmp(e.bytes, bytes, static_cast<size_t>(whole)) != 0)
        return false;
    if (rest == 0)
        return true;
    unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (e.bytes[whole] & mask) == (bytes[whole] & mask);
}

void net_sender_filter::allow_network(unsigned machine, const sockaddr *addr, int prefix_bits)
{
    entry e{};
    e.machine = machine;
    if (!address_of(addr, &e.family, e.bytes))
        return;
    int full = e.family == AF_INET ? 32 : 128;
    // A network wider than /8 (IPv4) or /32 (IPv6) is no network a peer
    // shares with this node by wire; take the address alone then.
    int widest = e.family == AF_INET ? 8 : 32;
    e.prefix_bits = prefix_bits < widest || prefix_bits > full ? full : prefix_bits;
    for (int bit = e.prefix_bits; bit < full; ++bit)
        e.bytes[bit / 8] &= static_cast<unsigned char>(~(0x80 >> (bit % 8)));
    for (const entry &x : entries)
        if (x.machine == machine && x.family == e.family && x.prefix_bits == e.prefix_bits &&
            std::memcmp(x.bytes, e.bytes, 16) == 0)
            return;
    entries.push_back(e);
}

void net_sender_filter::allow(unsigned machine, const sockaddr *addr)
{
    allow_network(machine, addr, 128);
}

void net_sender_filter::allow_text(unsigned machine, const char *numeric_address)
{
    if (numeric_address == nullptr)
        return;
    sockaddr_in6 a6{};
    sockaddr_in a4{};
    if (inet_pton(AF_INET, numeric_address, &a4.sin_addr) == 1) {
        a4.sin_family = AF_INET;
        allow(machine, reinterpret_cast<sockaddr *>(&a4));
    } else if (inet_pton(AF_INET6, numeric_address, &a6.sin6_addr) == 1) {
        a6.sin6_family = AF_INET6;
        allow(machine, reinterpret_cast<sockaddr *>(&a6));
    }
}

bool net_sender_filter::allowed(unsigned machine, const sockaddr *from) const
{
    int family;
    unsigned char bytes[16];
    if (!address_of(from, &family, bytes))
        return false;
    for (const entry &x : entries)
        if (x.machine == machine && matches(x, family, bytes))
            return true;
    return false;
}

bool net_sender_filter::allowed_any(const sockaddr *from) const
{
    int family;
    unsigned char bytes[16];
    if (!address_of(from, &family, bytes))
        return false;
    for (const entry &x : entries)
        if (matches(x, family, bytes))
            return true;
    return false;
}

bool net_sender_filter::machine_of(const sockaddr *from, unsigned *machine) const
{
    int family;
    unsigned char bytes[16];
    if (!address_of(from, &family, bytes))
        return false;
    // An address the file names for a machine says more than a network a
    // peer reaches this node on, which on one shared network holds every
    // machine's address: the networks count only where no address does.
    for (bool whole_address : {true, false}) {
        bool found = false;
        for (const entry &x : entries) {
            if ((x.prefix_bits == (x.family == AF_INET ? 32 : 128)) != whole_address || !matches(x, family, bytes))
                continue;
            if (found && x.machine != *machine)
                return false;
            *machine = x.machine;
            found = true;
        }
        if (found)
            return true;
    }
    return false;
}

bool net_drop_limiter::report(const std::string &source, int64_t now, unsigned *suppressed)
{
    // A table of bounded size under a flood of forged addresses, and no
    // line per forged address either: once the table is full, sources whose
    // period is over make room, and any other new source shares one entry.
    // Emptying the table instead would free every source, a peer's among
    // them, to be logged again at once.
    std::string key = source;
    if (seen.size() >= max_sources && seen.find(source) == seen.end()) {
        if (now != last_purge) {
            last_purge = now;
            std::erase_if(seen, [&](const auto &e) { return now - e.second.last >= period; });
        }
        if (seen.size() >= max_sources)
            key = "(other addresses)";
    }
    state &s = seen[key];
    if (s.last != 0 && now - s.last < period) {
        ++s.held;
        return false;
    }
    *suppressed = s.held;
    s.held = 0;
    s.last = now;
    return true;
}

static void ignore_line(hb_log_sink &log, size_t bytes, const hb_source_text &source, const char *reason)
{
    if (log.debug_wanted(8))
        log.debug(8, heartbeat_format("Ignoring %d byte net heartbeat from %s: packet %s", static_cast<int>(bytes),
                            source.c_str(), reason));
}

static void sender_refused(net_receive_context &ctx, hb_log_sink &log, const hb_source_text &text,
                           const char *type, const char *what)
{
    unsigned held = 0;
    std::string source = text.c_str();
    std::string address = source.substr(0, source.rfind(':'));
    if (ctx.drop_limiter().report(address, ctx.now(), &held))
        log.debug(0, heartbeat_format("Dropped %s heartbeat from %s: %s%s", type, source.c_str(), what,
                            held ? heartbeat_format(" (%u more since the last report)", held).c_str() : ""));
}

// An envelope that does not decipher, reported through the drop lines' rate
// limit (under a key of its own per address): a line per datagram would let
// anyone on a peer's address fill the log at line rate. The first is logged,
// the rest are counted into the next line.
static void decipher_failed(net_receive_context &ctx, hb_log_sink &log, const hb_source_text &text,
                            const unsigned char *data)
{
    unsigned held = 0;
    std::string source = text.c_str();
    if (ctx.drop_limiter().report("decipher " + source.substr(0, source.rfind(':')), ctx.now(), &held))
        log.debug(-1, heartbeat_format("Failed to decipher net heartbeat from %s (%.16s)%s", source.c_str(),
                                       reinterpret_cast<const char *>(data + 4),
                                       held ? heartbeat_format(" (%u more since the last report)", held).c_str()
                                            : ""));
}

// Whether a deciphered text is a whole datagram: a size field within it and
// the CRC of what it covers.  A wrong key gives valid padding now and then;
// its text fails here, and the envelope counts as opened by no key.
static bool whole_datagram(const unsigned char *d, int len)
{
    if (len < net_datagram_header)
        return false;
    size_t size = be16(d);
    if (size < static_cast<size_t>(net_datagram_header) || size > static_cast<size_t>(len))
        return false;
    crc16 crc;
    crc.block(d + 4, size - 4);
    return crc.value() == be16(d + 2);
}

// Opens an envelope under the cluster's key and keeps its text only when it
// is a whole datagram (*whole set).  Otherwise the text, if the key gave
// one, goes on to the checks and fails them there, as it always did.
static envelope_result open_with_key(const unsigned char *data, size_t received, net_receive_context &ctx,
                                     unsigned char *plain, size_t plain_size, int *plain_len, bool *whole)
{
    envelope_result r = open_envelope(data, received, ctx.keystring(), plain, plain_size, plain_len);
    *whole = r == envelope_ok && whole_datagram(plain, *plain_len);
    return r;
}

static unsigned port_of(const sockaddr *from)
{
    if (from->sa_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(from)->sin_port);
    if (from->sa_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(from)->sin6_port);
    return 0;
}

// Whether a datagram comes from machine m's daemon: from a configured
// address of m and from the port m's daemon holds and sends from (no other
// process there can send from it while the daemon holds it).  That is all a
// datagram this node cannot take in (a key it lacks, a number out of
// sequence) can tell of its sender, and what a node that hears its peer so
// must not take for the peer's absence.
static bool from_peer_daemon(const sockaddr *from, unsigned m, const net_receive_context &ctx)
{
    int family;
    unsigned char bytes[16];
    if (!address_of(from, &family, bytes))
        return false;
    return ctx.peer_daemon_port(family, port_of(from)) && ctx.senders().allowed(m, from);
}

// Whether a block refused as an earlier run's tells that machine m's daemon
// is there: from the port m's daemon sends from, as any refused block; where
// the peers send from ports the kernel picks, from any port of m's
// addresses.  A peer whose daemon went back to a lower stamp (its clock set
// back and its stamp file lost, or one forged stamp taken above it) sends
// nothing else: its blocks must hold this node's start-ups, never let it
// pass for silent while it runs its services.
static bool earlier_run_heard(const sockaddr *from, unsigned m, const net_receive_context &ctx)
{
    return from_peer_daemon(from, m, ctx) || (ctx.peer_ports_picked(from->sa_family) && ctx.senders().allowed(m, from));
}

// The peer of this node's file whose name a block carries (16 bytes, NUL
// padded, as the sender packs its configured name), net_no_machine for none.
static unsigned peer_named(const char named[16], const net_receive_context &ctx)
{
    for (unsigned m = 0; m < ctx.machine_count(); ++m) {
        if (m == ctx.own_machine())
            continue;
        const char *name = ctx.machine_name(m);
        char padded[16] = {};
        std::memcpy(padded, name, strnlen(name, sizeof padded));
        if (std::memcmp(padded, named, sizeof padded) == 0)
            return m;
    }
    return net_no_machine;
}

// A heartbeat this node cannot read, from a peer with another heartbeat
// key, or, with the cipher on here, a clear one from a peer whose file has
// it off.  The bad-CRC gate would never see that peer's blocks, and this
// node would take a peer it hears for lost and start its services.  The
// clear part (the envelope's header, or the plain block) names the sender
// and carries its CRC; it is trusted only as far as what else on the peer
// cannot choose: it must come from the daemon of the machine it names.
// Such a heartbeat closes the gate as a block with that name and CRC would,
// and no more: anyone who can send from that port (a user on the peer while
// its daemon is down) can write the header, so it is handed on as nobody's
// word, nothing a running service may be stopped or panicked on.
// Returns whether it did.
static bool peer_on_another_file(const char named[16], uint16_t crc, const sockaddr *from, net_receive_context &ctx,
                                 const char *type, const hb_source_text &source)
{
    unsigned m = peer_named(named, ctx);
    if (m == net_no_machine || !from_peer_daemon(from, m, ctx))
        return false;
    status_block block;
    std::memset(&block, 0, sizeof block);
    std::memcpy(block.hostname, named, sizeof block.hostname);
    block.config_crc = crc;
    hb_printable_host_name(block);
    ctx.bad_heartbeat(block, type, source.c_str(), net_no_machine, false);
    ctx.heard_from_peer_daemon(m);
    return true;
}

// A block read whole with another configuration CRC.  Its heartbeat id
// numbers the heartbeats of the sender's file, which may give the numbers
// to other machines than this one does (machine sections in another order,
// a machine renamed), so the id says nothing of who sent it: the name it
// carries and the address it came from do.  Whoever it is, it holds service
// starts back; only a sender whose name and address agree is handed on as
// that machine, or, for a name this file does not hold (a renamed machine),
// the one machine its address belongs to.
static int other_configuration_block(status_block &block, const sockaddr *from, net_receive_context &ctx,
                                     hb_log_sink &log, const char *type, const hb_source_text &source, unsigned id,
                                     uint64_t run_stamp)
{
    unsigned named = peer_named(block.hostname, ctx);
    unsigned sender = named;
    if (named == net_no_machine || !ctx.senders().allowed(named, from)) {
        if (!ctx.senders().allowed_any(from)) {
            sender_refused(ctx, log, source, type, "address of no configured machine");
            return 0;
        }
        unsigned by_address = net_no_machine;
        if (named == net_no_machine && ctx.senders().machine_of(from, &by_address) &&
            by_address != ctx.own_machine())
            sender = by_address;
        else
            sender = net_no_machine;
        unsigned held = 0;
        std::string text = source.c_str();
        if (ctx.drop_limiter().report("name " + text.substr(0, text.rfind(':')), ctx.now(), &held)) {
            status_block shown = block;
            hb_printable_host_name(shown);
            char name[17] = {};
            std::memcpy(name, shown.hostname, 16);
            std::string who = named != net_no_machine
                                  ? heartbeat_format("does not come from an address of %s", ctx.machine_name(named))
                              : sender != net_no_machine
                                  ? heartbeat_format("names no peer in this configuration; its address is %s's",
                                                     ctx.machine_name(sender))
                                  : std::string("names no peer in this configuration");
            log.user(2, heartbeat_format("%s heartbeat from %s (\"%s\", CRC=%x) %s: service startups held", type,
                                         text.c_str(), name, static_cast<unsigned>(block.config_crc), who.c_str()));
        }
    }
    hb_printable_host_name(block);
    // Its records are read by name as the sender's word only when it comes
    // from the sender's running daemon: an earlier run's, sent again, holds
    // starts and nothing more.  So is one without a stamp from a machine
    // whose daemon has sent stamps (see net_accept_packet).
    bool read = sender == net_no_machine || ctx.run_current(sender, run_stamp, type, id, source);
    ctx.bad_heartbeat(block, type, source.c_str(), sender, read);
    if (sender != net_no_machine && (read ? from_peer_daemon(from, sender, ctx) : earlier_run_heard(from, sender, ctx)))
        ctx.heard_from_peer_daemon(sender);
    return hb_bad_crc;
}

// The envelope of a peer that no key here opens: the key does not change
// with the file, so only the heartbeat keys differ, which the CRC lines of
// the gate cannot tell.
static void keys_differ(net_receive_context &ctx, hb_log_sink &log, const hb_source_text &text,
                        const unsigned char *data)
{
    unsigned held = 0;
    std::string source = text.c_str();
    if (ctx.drop_limiter().report("key " + source.substr(0, source.rfind(':')), ctx.now(), &held))
        log.user(2, heartbeat_format("Net heartbeat from %s (%.16s) opens under no key held here: the nodes' "
                                     "heartbeat keys (etc/.heartbeat_key) differ",
                                     source.c_str(), reinterpret_cast<const char *>(data + 4)));
}

int net_accept_packet(const unsigned char *data, size_t received, const sockaddr *from,
                      socklen_t fromlen, int family, net_receive_context &ctx, hb_log_sink &log)
{
    const char *type = family == AF_INET6 ? "net6" : "net";
    if (received < static_cast<size_t>(net_datagram_min))
        return 0;
    struct sender {
        const sockaddr *from;
        socklen_t fromlen;
    } who{from, fromlen};
    hb_source_text source(
        [](const void *p) {
            auto *w = static_cast<const sender *>(p);
            return net_source_text(w->from, w->fromlen);
        },
        &who);

    unsigned char plain[envelope_buffer_size];
    const unsigned char *d = data;
    size_t bytes = received;
    bool enciphered = data[0] == t_ciphered_ipv4;
    if (enciphered) {
        // The heartbeat id is inside the ciphertext: before spending a
        // decipher on it, the sender must at least be a configured address.
        if (!ctx.senders().allowed_any(from)) {
            sender_refused(ctx, log, source, type, "address of no configured machine");
            return 0;
        }
        int plain_len = 0;
        bool whole = false;
        envelope_result r = open_with_key(data, received, ctx, plain, sizeof plain, &plain_len, &whole);
        // Not opened: no key, a wrong one, or a wrong one whose text only
        // happened to end in valid padding.
        bool unopened = r == envelope_decipher_failed || r == envelope_no_key || (r == envelope_ok && !whole);
        // Whatever CRC it carries: a peer on this file whose envelopes no key
        // here opens holds another heartbeat key, and is no less alive.
        if (unopened && peer_on_another_file(reinterpret_cast<const char *>(data + 4), envelope_config_crc(data),
                                             from, ctx, type, source)) {
            if (r == envelope_no_key) {
                ignore_line(log, received, source, "enciphered, and no key string");
            } else {
                decipher_failed(ctx, log, source, data);
                keys_differ(ctx, log, source, data);
            }
            return 0;  // heard, but not read: no contact
        }
        switch (r) {
        case envelope_ok:
            break;
        case envelope_too_small:
            ignore_line(log, received, source, "too small (ciphered)");
            return 0;
        case envelope_bad_length:
            ignore_line(log, received, source, "length not a whole number of cipher blocks");
            return 0;
        case envelope_no_key:
            ignore_line(log, received, source, "enciphered, and no key string");
            return 0;
        case envelope_decipher_failed: {
            decipher_failed(ctx, log, source, data);
            // From anyone else (another port, another address, a name that
            // is not the sender's), nothing of an envelope that does not
            // decipher is trusted: anyone on a peer can write one, and the
            // bad-CRC gate holds back every service start of this node.
            return 0;
        }
        }
        if (log.debug_wanted(9))
            log.debug(9, heartbeat_format("Deciphered net heartbeat size %d\n", plain_len));
        if (log.debug_wanted(9))
            kvi_dump_hex(stderr, plain, static_cast<size_t>(plain_len), 0);
        d = plain;
        bytes = static_cast<size_t>(plain_len);
    }

    // The checks of a plain datagram, on the bytes actually held (for an
    // envelope: the plaintext's real length).
    if (ctx.net_cipher() && !enciphered) {
        // Not taken in, or anyone could forge a block.  But a whole one from
        // a peer's daemon with another configuration's CRC is that peer on a
        // file with the cipher off (a roll-out that turns it on or off).
        status_block block;
        if (whole_datagram(d, static_cast<int>(bytes)) &&
            be16(d) >= static_cast<size_t>(net_datagram_header + packed_block_min) &&
            unpack_heartbeat_checked(d + net_datagram_header, be16(d) - net_datagram_header, &block) >= 0 &&
            block.config_crc != ctx.own_config_crc())
            peer_on_another_file(block.hostname, block.config_crc, from, ctx, type, source);
        ignore_line(log, bytes, source, "not enciphered");
        return 0;
    }
    if (names_datagram_sealed(d, bytes)) {
        ctx.names_table(d, bytes, from);
        return 0;
    }
    if (bytes > static_cast<size_t>(net_datagram_max)) {
        ignore_line(log, bytes, source, "too big");
        return 0;
    }
    if (bytes < static_cast<size_t>(net_datagram_header)) {
        ignore_line(log, bytes, source, "too small");
        return 0;
    }
    size_t size = be16(d);
    if (bytes < size) {
        log.debug(-1, heartbeat_format("Packet (Bytes=%d) smaller than it's length field(pbytes=%d)",
                             static_cast<int>(bytes), static_cast<int>(size)));
        ignore_line(log, bytes, source, "too small");
        return 0;
    }
    if (size < static_cast<size_t>(net_datagram_header + packed_block_min)) {
        ignore_line(log, bytes, source, "length field too small for a status block");
        return 0;
    }
    crc16 crc;
    crc.block(d + 4, size - 4);
    if (crc.value() != be16(d + 2)) {
        ignore_line(log, bytes, source, "CRC error");
        return 0;
    }
    status_block block;
    int packed = unpack_heartbeat_checked(d + net_datagram_header, size - net_datagram_header, &block);
    if (packed < 0) {
        ignore_line(log, bytes, source, "status block longer than its datagram");
        return 0;
    }
    unsigned id = be16(d + 4);
    const uint64_t run_stamp = net_datagram_run_stamp(d, size, packed);
    if (block.config_crc != ctx.own_config_crc())
        return other_configuration_block(block, from, ctx, log, type, source, id, run_stamp);
    if (id >= ctx.heartbeat_count() || std::strcmp(ctx.heartbeat_type(id), type) != 0) {
        if (log.debug_wanted(1))
            log.debug(1, heartbeat_format("Discarding %s heartbeat id %d from %s; not a valid net heartbeat", type,
                                static_cast<int>(id), source.c_str()));
        return 0;
    }
    if (!ctx.senders().allowed(ctx.source_machine(id), from)) {
        sender_refused(ctx, log, source, type,
                       heartbeat_format("not an address of %s (heartbeat %u)", ctx.source_machine_name(id), id).c_str());
        return 0;
    }
    // A machine whose daemon has stamped its heartbeats sends none without
    // a stamp again (short of going back to an earlier release): such a
    // block is an earlier release's run's, kept and sent again, whose
    // numbers may fall in the running run's window.  Heard, from the peer's
    // daemon, as any refused block, and no more.
    if (run_stamp == 0 && !ctx.run_current(ctx.source_machine(id), 0, type, id, source)) {
        if (earlier_run_heard(from, ctx.source_machine(id), ctx))
            ctx.heard_from_peer_daemon(ctx.source_machine(id));
        return hb_out_of_sequence;
    }
    block.heartbeat_id = static_cast<uint16_t>(id);
    int length = status_block_length(block);
    int result = ctx.valid_heartbeat(id, block, length, source, run_stamp);
    if (result >= 1) {
        ctx.process_status(id, block, result);
        return result;
    }
    // From any other port (anyone on the peer can send one), a refused block
    // tells nothing of the peer's daemon.
    if (result == hb_out_of_sequence &&
        (from_peer_daemon(from, ctx.source_machine(id), ctx) ||
         (ctx.earlier_run(ctx.source_machine(id), run_stamp) && earlier_run_heard(from, ctx.source_machine(id), ctx))))
        ctx.refused_from_peer_daemon(id, block);
    if (log.debug_wanted(8))
        log.debug(8, heartbeat_format("Invalid %d net heartbeat %d from %s discarded", result, static_cast<int>(id),
                            source.c_str()));
    return result;
}

int open_heartbeat_socket(int family, int port, hb_log_sink &log)
{
    int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fd;
    // No SO_REUSEADDR: it would let any local user bind the port beside
    // this socket, on a more specific address that takes what arrives.
    if (port > 0) {
        int rc;
        if (family == AF_INET6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_any;
            a.sin6_port = htons(static_cast<uint16_t>(port));
            rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_ANY);
            a.sin_port = htons(static_cast<uint16_t>(port));
            rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        }
        if (rc != 0 && log.debug_wanted(9))
            log.debug(9, heartbeat_format(family == AF_INET6 ? "Net6 heartbeat socket bind() error: %s"
                                                   : "Net heartbeat socket bind() error: %s",
                                std::strerror(errno)));
    }
    return fd;
}

static void refused_note(hb_log_sink &log, int err)
{
    if (err == ECONNREFUSED)
        log.debug(0, "This error can sometimes be caused by loopback addresses or filewalls");
}

bool net_send_heartbeat(const net_send_params &p, const unsigned char *datagram, int size,
                        hb_log_sink &log)
{
    errno = 0;
    unsigned char envelope[envelope_buffer_size];
    unsigned char wrapper[envelope_buffer_size + 16];
    const unsigned char *out = datagram;
    int len = size;
    if (p.cipher && (p.keystring == nullptr || *p.keystring == '\0' || p.salt == nullptr)) {
        // Enciphering was asked for and cannot be done: sending the block in
        // clear instead would show it to the network, and peers drop it anyway.
        log.debug(0, heartbeat_format("Net heartbeat (%d) not sent: no heartbeat cipher key string", p.id));
        return false;
    }
    if (p.cipher) {
        // An envelope must fit a relay wrapper too: at most 2044 bytes.
        int room = p.via ? envelope_buffer_size - 4 : envelope_buffer_size;
        len = encipher_heartbeat(datagram, size, envelope, room, p.keystring, p.salt, p.own_config_crc);
        out = envelope;
    }
    const sockaddr *to;
    socklen_t tolen;
    sockaddr_in relay_to{};
    if (p.via != nullptr && p.family == AF_INET && p.dest4 != nullptr) {
        len = net_relay_wrap(out, len, *p.dest4, wrapper, sizeof wrapper);
        out = wrapper;
        relay_to = *p.via;
        to = reinterpret_cast<const sockaddr *>(&relay_to);
        tolen = sizeof relay_to;
    } else if (p.family == AF_INET6 && p.dest6 != nullptr) {
        to = reinterpret_cast<const sockaddr *>(p.dest6);
        tolen = sizeof *p.dest6;
    } else if (p.dest4 != nullptr) {
        to = reinterpret_cast<const sockaddr *>(p.dest4);
        tolen = sizeof *p.dest4;
    } else {
        return false;
    }
    // The destination as text is for log lines only: made when one is due.
    std::string where;
    if (log.debug_wanted(8)) {
        where = net_source_text(to, tolen);
        std::string addr = where.substr(0, where.rfind(':'));
        std::string port = where.substr(where.rfind(':') + 1);
        log.debug(8, heartbeat_format("net heartbeat tx -> %s (%s) [%s]:%s\n", p.dest_machine,
                            p.dest_text ? p.dest_text : "<Null>", addr.c_str(), port.c_str()));
    }
    if (log.debug_wanted(9))
        kvi_dump_hex(stderr, out, static_cast<size_t>(len), 0);

    if (p.family == AF_INET6) {
        if (p.sockfd == -1)
            return false;
        if (sendto(p.sockfd, out, static_cast<size_t>(len), 0, to, tolen) < 0) {
            int err = errno;
            where = net_source_text(to, tolen);
            log.debug(0, heartbeat_format("Net6 heartbeat (%d) sendto %s error %d: %s", p.id, where.c_str(), err,
                                std::strerror(err)));
            refused_note(log, err);
            return false;
        }
        return true;
    }

    int fd = -1;
    bool one_time = false;
    if (p.source_port_mode == 0) {
        fd = p.sockfd;
    } else if (p.source_port_mode > 0) {
        fd = p.child_fd;
    } else {
        one_time = true;
        int port = p.source_port_mode == -1 ? 0 : static_cast<int>(-p.source_port_mode);
        fd = open_heartbeat_socket(AF_INET, port, log);
        if (fd < 0) {
            log.debug(0, heartbeat_format("Can't open one-time socket to send net heartbeat (%d): %s", p.id,
                                std::strerror(errno)));
            return false;
        }
    }
    if (fd == -1)
        return false;
    if (!one_time) {
        // A kept socket collects the errors of earlier sends (an ICMP
        // refusal, say); read and clear them so each send reports its own.
        int pending = 0;
        socklen_t plen = sizeof pending;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &plen) != 0)
            log.debug(0, heartbeat_format("Net heartbeat (%d) transmit getsockopt() error: %s", p.id,
                                std::strerror(errno)));
        else if (pending != 0)
            log.debug(0, heartbeat_format("Net heartbeat (%d) transmit socket error: %d", p.id, pending));
    }
    bool sent = sendto(fd, out, static_cast<size_t>(len), MSG_DONTWAIT, to, tolen) >= 0;
    if (!sent) {
        int err = errno;
        where = net_source_text(to, tolen);
        std::string addr = where.substr(0, where.rfind(':'));
        std::string port = where.substr(where.rfind(':') + 1);
        log.debug(0, heartbeat_format("Net heartbeat (%d) sendto %s:%s error %d: %s", p.id, addr.c_str(),
                            port.c_str(), err, std::strerror(err)));
        refused_note(log, err);
    }
    if (one_time)
        close(fd);
    return sent;
}
