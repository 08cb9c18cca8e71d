// The heartbeats inside the daemon: the link rules run over the model, the
// three transmitter children, the parent's intake of datagrams, disc slots
// and serial lines, and the start-up set-up of the transports.  The rules,
// codecs and I/O live in heartbeat_links/net/disc/serial; this file only
// connects them to the configuration and the shared segment.
#include "heartbeat_daemon.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "children.h"
#include "config.h"
#include "config_read.h"
#include "daemon_log.h"
#include "daemon_seams.h"
#include "heartbeat_cipher.h"
#include "heartbeat_disc.h"
#include "heartbeat_links.h"
#include "heartbeat_net.h"
#include "heartbeat_serial.h"
#include "heartbeat_text.h"
#include "model.h"
#include "peer_states.h"
#include "qzmlib/bstring.h"
#include "qzmlib/devid.h"
#include "qzmlib/hosts.h"
#include "qzmlib/ports.h"
#include "qzmlib/process.h"
#include "qzmlib/serial_line.h"
#include "service_state.h"
#include "shared_segment.h"
#include "sockets.h"

void (*bad_heartbeat_gate_hook)(const status_block *, const char *, const char *, const st_machine *,
                                bool) = nullptr;
void (*unread_peer_gate_hook)(const st_machine *, bool) = nullptr;
void (*extract_service_info_hook)(st_machine *) = nullptr;
void (*peer_states_poll_hook)(int64_t) = nullptr;
void (*relay_ping_hook)(long) = nullptr;
void (*queued_datagram_reader_hook)() = nullptr;
int (*heartbeat_writer_end)(pid_t pid) = [](pid_t pid) { return kill(pid, SIGKILL); };

namespace {

// The daemon's logging behind the rules' sink.
struct daemon_sink : hb_log_sink {
    bool debug_wanted(int level) const override { return Debugbool >= level; }
    void debug(int level, const std::string &text) override { ::debug(level, "%s", text.c_str()); }
    void user(int severity, const std::string &text) override { make_log(severity, "%s", text.c_str()); }
    void event(const std::string &line) override { event_notify(line.c_str()); }
};

const char *name_of(const st_machine *m)
{
    return m != nullptr ? m->name.c_str() : "<Null>";
}

// The configuration as valid_heartbeat reads it.
struct model_check : hb_check_model {
    uint16_t own_config_crc() const override { return config.config_file_crc; }
    unsigned heartbeat_count() const override
    {
        return std::min<unsigned>(config.heartbeat_count, static_cast<unsigned>(config.heartbeat.size()));
    }
    unsigned instance_count() const override { return static_cast<unsigned>(config.instance_count); }
    bool ends_here(unsigned id) const override
    {
        heartbeat *b = config.heartbeat[id];
        return b != nullptr && config.machine != nullptr && b->dest_machine() == config.machine;
    }
    bool has_status_block(unsigned id) const override { return config.heartbeat[id]->status != nullptr; }
    std::string source_name(unsigned id) const override { return name_of(config.heartbeat[id]->source_machine()); }
    std::string dest_name(unsigned id) const override { return name_of(config.heartbeat[id]->dest_machine()); }
    bool instance_of_source(unsigned inumber, unsigned id) const override
    {
        st_instance *i = config.instance[inumber];
        return i != nullptr && i->machine == config.heartbeat[id]->source_machine();
    }
    // The machine the medium the block came by vouches for (heartbeat_valid).
    st_machine *sender = nullptr;
    // Every block that reaches the check was read whole.
    void bad_heartbeat(const status_block &block, const char *type, const char *source) override
    {
        if (bad_heartbeat_gate_hook)
            bad_heartbeat_gate_hook(&block, type, source, sender, true);
    }
};

// ---- link and machine states ----

// Since when the daemon has read its heartbeats without a gap.
hb_listening listening;

// The readers of this node's own that read a peer's link: the disc child
// for a disc link, the parent's read of the line for a serial one.  Up to
// when each has read (the monotonic second its last completed read began,
// 0: none yet), and which links are held because theirs lags.
struct link_reader {
    bool own = false;
    int64_t read_from = 0;
};
std::map<const heartbeat *, int64_t> serial_reads;  // outgoing serial heartbeat -> read_from
struct reader_memory {
    bool held = false;
    int64_t last_read_from = 0, reader_since = 0, first_read_from = 0, new_after = 0;
    // The process that reads the link (the disc child; 0 for the parent's
    // own reads, or none seen yet): another one here starts a new run.
    pid_t reader = 0;
};
std::map<const heartbeat *, reader_memory> reader_memories;  // incoming link -> what its reader did
bool readers_lag = false;  // some link held at this poll

// The disc heartbeats of this node that read incoming link `in`: the one
// that reads the area the peer writes for it, else (a file that names the
// areas differently on each side) every one towards that peer.
std::vector<disc_heartbeat *> readers_of(disc_heartbeat *in)
{
    std::vector<disc_heartbeat *> all, same_area;
    for (disc_heartbeat *d : config.machine->disc_beat) {
        if (d->dest_machine() != in->source_machine() || d->disc_read_shm == nullptr)
            continue;
        all.push_back(d);
        if (d->dsk_r == in->dsk_w && d->dsk_r_block == in->dsk_w_block)
            same_area.push_back(d);
    }
    return same_area.empty() ? all : same_area;
}

// The reader of an incoming link, as the link rule reads it.  Where several
// could have read it, the one that lags most speaks: the link is silent
// only as far as all of them heard.
link_reader reader_of(heartbeat *h, bool is_disc)
{
    link_reader r;
    if (config.machine == nullptr)
        return r;
    bool first = true;
    auto take = [&](int64_t from) {
        r.own = true;
        r.read_from = first ? from : std::min(r.read_from, from);
        first = false;
    };
    if (is_disc) {
        if (auto *in = dynamic_cast<disc_heartbeat *>(h))
            for (disc_heartbeat *d : readers_of(in))
                take(disc_slot_read_from(static_cast<const disc_slot *>(d->disc_read_shm)));
    } else {
        for (serial_heartbeat *s : config.machine->serial_beat)
            if (s->dest_machine() == h->source_machine() && s->serport >= 0)
                take(serial_reads[s]);
    }
    return r;
}

void poll_link(heartbeat *h, int st_machine::*up_counter, daemon_sink &log)
{
    st_machine *m = h->source_machine();
    if (m == nullptr)
        return;
    hb_link_view v;
    v.id = h->id;
    v.type = h->hb_type_name();
    v.source_machine = m->name.c_str();
    v.state = h->state;
    v.sequence_num = h->sequence_num;
    v.new_data_this_poll = h->new_data_this_poll;
    v.update_time = h->update_time;
    v.update_mono = h->update_mono;
    v.last_delayed_heartbeat_reported = h->last_delayed_heartbeat_reported;
    v.block_sequence = h->status != nullptr ? h->status->sequence_num : 0;
    // The disc links are the ones counted as disc heartbeats: known from the
    // caller, not asked of the type at run time on every poll.
    v.is_disc = up_counter == &st_machine::disc_heartbeats_up;
    v.block_suspends_disc = h->status != nullptr && h->status->suspend_disc_heartbeats();
    v.listening_since = listening.since;
    v.block_restarted = h->block_restarted;
    pid_t reader_pid = 0;
    if (up_counter != &st_machine::net_heartbeats_up) {
        // The network's reader is this process, whose gaps `listening` counts.
        link_reader reader = reader_of(h, v.is_disc);
        v.own_reader = reader.own;
        v.read_from = reader.read_from;
        const reader_memory &kept = reader_memories[h];
        v.reader_held = kept.held;
        v.last_read_from = kept.last_read_from;
        v.reader_since = kept.reader_since;
        v.first_read_from = kept.first_read_from;
        v.reader_new_after = kept.new_after;
        // The first disc child this daemon forks reads a slot that held
        // nothing before it; any later one follows one that may have read.
        reader_pid = v.is_disc ? child[c_disc].pid : 0;
        if (kept.reader != 0 && reader_pid != kept.reader)
            v.reader_replaced_at = mono_now;
    }
    hb_machine_sequence ms{m->this_sequence_num, m->last_sequence_num, m->last_heartbeat_time, m->restart_taken};
    hb_link_result r = heartbeat_state_change_rule(v, ms, time_now, mono_now, static_cast<int>(config.heartbeat_timeout),
                                                   static_cast<int>(config.poll_time), log);
    h->state = v.state;
    h->sequence_num = v.sequence_num;
    h->new_data_this_poll = v.new_data_this_poll;
    h->update_time = v.update_time;
    h->update_mono = v.update_mono;
    h->last_delayed_heartbeat_reported = v.last_delayed_heartbeat_reported;
    h->block_restarted = v.block_restarted;
    if (v.own_reader) {
        reader_memories[h] = reader_memory{v.reader_held, v.last_read_from, v.reader_since, v.first_read_from,
                                           v.reader_new_after, reader_pid};
        readers_lag = readers_lag || v.reader_held;
    }
    m->this_sequence_num = ms.this_sequence_num;
    m->last_heartbeat_time = ms.last_heartbeat_time;
    m->restart_taken = ms.restarted;
    if (r.take_block) {
        m->best_heartbeat = h;
        m->status = h->status;
    }
    if (h->state == up)
        ++(m->*up_counter);
}

struct machine_actions : hb_machine_actions {
    st_machine *m;
    const bool was_up;  // before this poll's rule
    explicit machine_actions(st_machine *machine) : m(machine), was_up(machine->mstate == up) {}
    void set_state(heartbeat_state s) override { m->set_machine_state(s); }
    void restarted() override
    {
        if (config.machine == nullptr)
            return;
        for (st_instance *i : config.machine->instances)
            if (i->last_active_machine_before_starting == m)
                i->service_state_before_starting = unknown;
    }
    void extract_services() override
    {
        if (extract_service_info_hook)
            extract_service_info_hook(m);
        else
            m->status = nullptr;
    }
    void set_instances(bool was_halting) override
    {
        for (st_instance *i : m->instances)
            i->setstate(was_halting ? halted : lost);
    }
    void hold_starts() override
    {
        if (unread_peer_gate_hook)
            unread_peer_gate_hook(m, was_up);
    }
};

void check_machine_heartbeats(st_machine *m, daemon_sink &log)
{
    hb_machine_view v;
    v.name = m->name.c_str();
    v.is_local = m == config.machine;
    v.mstate = m->mstate;
    v.net_heartbeats_up = m->net_heartbeats_up;
    v.disc_heartbeats_up = m->disc_heartbeats_up;
    v.serial_heartbeats_up = m->serial_heartbeats_up;
    v.this_sequence_num = m->this_sequence_num;
    v.last_sequence_num = m->last_sequence_num;
    v.server_halt_flag = m->server_halt_flag != 0;
    v.restarted = m->restart_taken;
    // As long as a link takes to be judged down: a peer heard within that
    // time is not gone.
    v.heard_unread = m->heard_refused_mono >= 0 && mono_now - m->heard_refused_mono <= config.heartbeat_timeout;
    machine_actions act(m);
    check_machine_heartbeats_rule(v, config.product.c_str(), act, log);
}

// A block from machine M's daemon (its address and daemon port, its disc
// area, its serial line) that this node cannot take in: M is heard, and not
// gone, though this node cannot read it (check_machine_heartbeats_rule
// holds starts while that lasts).
void note_heard(st_machine *m)
{
    time_t wall, mono;
    daemon_clocks(&wall, &mono);
    m->heard_refused_mono = mono;
}

// A block H's check refused as out of sequence (a repeated transmission of
// the live peer's number is none), whose medium vouches that `sender` sent
// it: its address and daemon port, the disc area or the serial line that
// machine writes.  The machine is heard, and not gone, though this node
// cannot read it (check_machine_heartbeats_rule).
void note_refused_block(const heartbeat *h, const status_block &block, st_machine *sender)
{
    if (sender == nullptr || !h->sequence_memory.out_of_sequence ||
        block.heartbeat_id >= config.heartbeat.size() || config.heartbeat[block.heartbeat_id] == nullptr ||
        config.heartbeat[block.heartbeat_id]->source_machine() != sender)
        return;
    note_heard(sender);
}

// Stores an accepted block in the link it names when its number is new to
// the link (`changed`, as each transport judges it).  A restarted peer's
// block that the check took in on `checked` is stored whatever its number
// (its previous run may have sent the same one) and marked for the link rule.
void store_block(const heartbeat *checked, heartbeat *link, const status_block &block, size_t length, bool changed)
{
    if (link->status == nullptr)
        return;
    bool restarted = checked->sequence_memory.restart_adopted;
    if (restarted || changed)
        std::memcpy(static_cast<void *>(link->status), &block, length);
    if (restarted)
        link->block_restarted = true;
}

// ---- disc: the parent's side of the slots ----

std::map<disc_heartbeat *, disc_slot_state> disc_slots;

std::string translate_devid(const std::string &devid, bool *found)
{
    char *name = nullptr;
    *found = get_name_from_devid(devid.c_str(), &name) == e_ok && name != nullptr;
    std::string path = *found ? name : "";
    std::free(name);
    return path;
}

disc_hb_config disc_config_of(disc_heartbeat *d)
{
    disc_hb_config c;
    c.id = d->id;
    c.dest_machine = d->remote_name;
    c.read_device = d->dsk_r;
    c.read_block = d->dsk_r_block;
    c.write_device = d->dsk_w;
    c.write_block = d->dsk_w_block;
    c.check_block = d->disc_write_check_block;
    for (int i = 0; i < 3; ++i)
        c.io_backoff[i] = d->io_backoff[i];
    c.poll_time = static_cast<int>(config.poll_time);
    c.reopen_every_io = config.reopen_for_every_heartbeat_io;
    c.verification = config.disc_hb_verification_string;
    c.host = config.hostname;
    c.translate_devid = translate_devid;
    return c;
}

struct disc_intake : disc_accept_context {
    disc_heartbeat *h;
    daemon_sink &log;
    disc_intake(disc_heartbeat *d, daemon_sink &l) : h(d), log(l) {}
    int valid_heartbeat(status_block &block, int size, const char *source) override
    {
        int r = heartbeat_valid(h, block, size, source);
        if (r == hb_out_of_sequence)
            note_refused_block(h, block, h->dest_machine());  // the area the peer writes
        return r;
    }
    void process_status(unsigned id, const status_block &block) override
    {
        heartbeat *b = config.heartbeat[id];
        if (b->status == nullptr) {
            log.debug(1, "Can't process_status() packet ");
            return;
        }
        store_block(h, b, block, sizeof block, block.sequence_num != b->sequence_num);
    }
};

// ---- serial: the parent's reads ----

struct serial_intake : serial_receive_context {
    serial_heartbeat *h;
    explicit serial_intake(serial_heartbeat *s) : h(s) {}
    int valid_heartbeat(status_block &block, int size, const char *source) override
    {
        int r = heartbeat_valid(h, block, size, source);
        if (r == hb_out_of_sequence)
            note_refused_block(h, block, h->dest_machine());  // the line is wired to the peer
        return r;
    }
    bool from_my_peer(unsigned id, std::string *machine, std::string *device) override
    {
        heartbeat *b = config.heartbeat[id];
        if (b->source_machine() == h->dest_machine())
            return true;
        *machine = name_of(b->source_machine());
        auto *s = dynamic_cast<serial_heartbeat *>(b);
        *device = s != nullptr ? s->device_name : b->source_id();
        return false;
    }
    void accept_packet(unsigned id, const status_block &block) override
    {
        if (h->sequence_memory.restart_adopted)
            store_block(h, config.heartbeat[id], block, sizeof block, true);
        else
            serial_accept_packet(config.heartbeat[id]->status, block);
    }
    // The line vouches for the machine at its other end: a table under that
    // name, or under a name this file does not hold (the peer's file renamed
    // it), is that machine's, as for its blocks (the gate's intake).
    void names_table(const unsigned char *table, size_t bytes) override
    {
        peer_names_take_in(table, bytes, [&](const char *host) {
            for (const st_machine *m : config.machines)
                if (m->name == host)
                    return m == h->dest_machine();
            return h->dest_machine() != nullptr && h->dest_machine() != config.machine;
        });
    }
    const char *this_machine() const override { return name_of(config.machine); }
    const char *source_machine() const override { return name_of(h->source_machine()); }
    const char *dest_machine() const override { return name_of(h->dest_machine()); }
};

// ---- network: the parent's intake ----

net_sender_filter net_senders;

} // namespace

// The limiter of the drop and decipher lines: one for the daemon's life
// (the unit tests start their cases afresh with it).
net_drop_limiter net_drops;

namespace {

unsigned machine_index(const st_machine *m)
{
    for (size_t i = 0; i < config.machines.size(); ++i)
        if (config.machines[i] == m)
            return static_cast<unsigned>(i);
    return ~0u;
}

struct net_intake : net_receive_context {
    daemon_sink &log;
    explicit net_intake(daemon_sink &l) : log(l) {}
    bool net_cipher() const override { return config.net_cipher != 0; }
    const char *keystring() const override
    {
        return config.heartbeat_cipher_keystring.empty() ? nullptr : config.heartbeat_cipher_keystring.c_str();
    }
    uint16_t own_config_crc() const override { return config.config_file_crc; }
    unsigned heartbeat_count() const override
    {
        return std::min<unsigned>(config.heartbeat_count, static_cast<unsigned>(config.heartbeat.size()));
    }
    const char *heartbeat_type(unsigned id) const override
    {
        return config.heartbeat[id] ? config.heartbeat[id]->hb_type_name() : "";
    }
    unsigned source_machine(unsigned id) const override { return machine_index(config.heartbeat[id]->source_machine()); }
    const char *source_machine_name(unsigned id) const override { return name_of(config.heartbeat[id]->source_machine()); }
    const net_sender_filter &senders() const override { return net_senders; }
    unsigned machine_count() const override { return static_cast<unsigned>(config.machines.size()); }
    const char *machine_name(unsigned m) const override { return config.machines[m]->name.c_str(); }
    unsigned own_machine() const override { return machine_index(config.machine); }
    // The heartbeat port: every peer's daemon holds it (its heartbeat
    // socket) and sends from it unless its file names a source port, and a
    // peer on another file may well name none (a roll-out that sets or
    // clears NETBEAT_SOURCE_PORT).  And for IPv4 the port this node's
    // NETBEAT_SOURCE_PORT names, as its peers on the same setting send from;
    // -1 sends each datagram from a port of its own.
    bool peer_daemon_port(int family, unsigned port) const override
    {
        static const unsigned heartbeat_port = static_cast<unsigned>(get_qzm_udp_port());  // the sockets' port
        if (port == heartbeat_port)
            return true;
        long p = config.netbeat_source_port;
        if (family == AF_INET6 || p == 0 || p == -1)
            return false;
        return port == static_cast<unsigned>(p > 0 ? p : -p);
    }
    // A block of another configuration, or only the clear header of one
    // (an envelope no key opens, a clear heartbeat the cipher refuses).
    void bad_heartbeat(const status_block &block, const char *type, const char *source, unsigned sender,
                       bool read) override
    {
        if (bad_heartbeat_gate_hook)
            bad_heartbeat_gate_hook(&block, type, source, sender < config.machines.size() ? config.machines[sender] : nullptr,
                                    read);
    }
    void heard_from_peer_daemon(unsigned m) override
    {
        if (m < config.machines.size())
            note_heard(config.machines[m]);
    }
    bool earlier_run(unsigned machine, uint64_t run_stamp) const override
    {
        return machine < config.machines.size() && run_stamp < config.machines[machine]->runs.stamp;
    }
    bool peer_ports_picked(int family) const override
    {
        return family == AF_INET && config.netbeat_source_port == -1;
    }
    bool run_current(unsigned machine, uint64_t run_stamp, const char *type, unsigned id,
                     const hb_source_text &source) override
    {
        if (machine >= config.machines.size())
            return true;
        st_machine *m = config.machines[machine];
        return hb_run_current(run_stamp, 0, &m->runs, type, id, source.c_str(), m->name, log);
    }
    // Taken for the host it names only from an address of that host.
    void names_table(const unsigned char *d, size_t bytes, const sockaddr *from) override
    {
        // A name this file does not hold is a machine the sender's file
        // renamed: it is the one machine its address is tied to, as for its
        // blocks (other_configuration_block).
        peer_names_take_in(d, bytes, [&](const char *host) {
            for (unsigned m = 0; m < config.machines.size(); ++m)
                if (config.machines[m]->name == host)
                    return net_senders.allowed(m, from);
            unsigned by_address = 0;
            return net_senders.machine_of(from, &by_address) && by_address != machine_index(config.machine);
        });
    }
    net_drop_limiter &drop_limiter() override { return net_drops; }
    // The drop lines' rate limit is a time-out too: on the monotonic clock.
    int64_t now() const override
    {
        time_t wall, mono;
        daemon_clocks(&wall, &mono);
        return mono;
    }
    int valid_heartbeat(unsigned id, status_block &block, int size, const hb_source_text &source,
                        uint64_t run_stamp) override
    {
        return heartbeat_valid(config.heartbeat[id], block, size, source, run_stamp);
    }
    void refused_from_peer_daemon(unsigned id, const status_block &block) override
    {
        heartbeat *h = config.heartbeat[id];
        note_refused_block(h, block, h->source_machine());
    }
    void process_status(unsigned id, const status_block &block, int length) override
    {
        heartbeat *h = config.heartbeat[id];
        if (h->status == nullptr)
            return;
        bool changed = h->status->sequence_num != block.sequence_num;
        if (log.debug_wanted(8))
            ::debug(8, "Processing network heartbeat %d status seq %ld %s", h->id, static_cast<long>(h->status->sequence_num),
                    changed ? "True" : "False");
        store_block(h, h, block, static_cast<size_t>(std::min(length, status_block_size)), changed);
    }
};

// Resolves a configured address text for the sender check: numeric IPv4 or
// IPv6, or a host name's addresses.
void allow_address_text(unsigned machine, const std::string &text, int family)
{
    if (text.empty())
        return;
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &res) != 0)
        return;
    for (addrinfo *a = res; a != nullptr; a = a->ai_next)
        net_senders.allow(machine, a->ai_addr);
    freeaddrinfo(res);
}

// The prefix length of a netmask.
int prefix_of(const sockaddr *mask)
{
    const unsigned char *b;
    size_t n;
    if (mask->sa_family == AF_INET) {
        b = reinterpret_cast<const unsigned char *>(&reinterpret_cast<const sockaddr_in *>(mask)->sin_addr);
        n = 4;
    } else {
        b = reinterpret_cast<const sockaddr_in6 *>(mask)->sin6_addr.s6_addr;
        n = 16;
    }
    int bits = 0;
    for (size_t i = 0; i < n; ++i)
        bits += __builtin_popcount(b[i]);
    return bits;
}

bool same_address(const sockaddr *a, const sockaddr *b)
{
    if (a->sa_family != b->sa_family)
        return false;
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in *>(b)->sin_addr.s_addr;
    return std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6 *>(b)->sin6_addr, 16) == 0;
}

// A heartbeat line that sends to one of this node's own addresses comes from
// the peer's address on that network, which the file need not name: the
// directly connected network of that address is tied to the peer.
void allow_receiving_networks()
{
    ifaddrs *ifs = nullptr;
    if (getifaddrs(&ifs) != 0)
        return;
    for (net_heartbeat *h : config.net_beat_in) {
        st_machine *peer = h->source_machine();
        if (peer == nullptr || h->remote_netname.empty())
            continue;
        addrinfo hints{};
        hints.ai_family = h->address_family;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo *res = nullptr;
        if (getaddrinfo(h->remote_netname.c_str(), nullptr, &hints, &res) != 0)
            continue;
        for (addrinfo *a = res; a != nullptr; a = a->ai_next)
            for (ifaddrs *i = ifs; i != nullptr; i = i->ifa_next)
                if (i->ifa_addr != nullptr && i->ifa_netmask != nullptr && same_address(i->ifa_addr, a->ai_addr))
                    net_senders.allow_network(machine_index(peer), i->ifa_addr, prefix_of(i->ifa_netmask));
        freeaddrinfo(res);
    }
    freeifaddrs(ifs);
}

// The addresses the configuration ties to each machine: its MACHINE address,
// every address another section's network heartbeat sends it to, the relay
// agents its own network heartbeats go through, and the networks on which
// its heartbeats reach this node.
void build_sender_filter()
{
    for (size_t i = 0; i < config.machines.size(); ++i) {
        st_machine *m = config.machines[i];
        net_senders.allow(static_cast<unsigned>(i), reinterpret_cast<const sockaddr *>(&m->ip_address_u.storage));
        allow_address_text(static_cast<unsigned>(i), m->address_string, AF_UNSPEC);
        for (net_heartbeat *h : m->net_beat)
            if (h->via_address != nullptr)
                net_senders.allow(static_cast<unsigned>(i),
                                  reinterpret_cast<const sockaddr *>(&h->via_address->sin));
    }
    for (st_machine *m : config.machines)
        for (net_heartbeat *h : m->net_beat) {
            st_machine *peer = h->dest_machine();
            if (peer == nullptr)
                continue;
            allow_address_text(machine_index(peer), h->remote_netname, h->address_family);
        }
    allow_receiving_networks();
    ::debug(2, "Heartbeat sender check: %zu configured addresses and networks", net_senders.size());
}

// ---- children ----

[[noreturn]] void child_exit(const char *type, bool shutdown)
{
    ::debug(1, shutdown ? "%s %s heartbeat child shutdown exit." : "%s %s heartbeat child sysdown exit.",
            config.product.c_str(), type);
    _exit(0);
}

void check_child_end(const status_block &block, const char *type)
{
    if (block.qzmmon_shutdown())
        child_exit(type, true);
    if (action_word_get() & QZM_ACTION_EXIT)
        child_exit(type, false);
}

// This node's name table as the datagrams pack_names makes of it, each
// handed to send(table, size): the transmitter children send them as the
// parent wants (sb_send_names).
template <typename Send>
void for_each_names_datagram(Send send)
{
    static const std::vector<name_entry> names = own_name_entries();
    unsigned char table[names_datagram_max];
    size_t first = 0, next = 0;
    do {
        int size = pack_names(table, config.machinename.c_str(), config.config_file_crc, names.data(), names.size(),
                              first, &next);
        send(table, size);
        first = next;
    } while (first < names.size());
}

net_send_params send_params_of(net_heartbeat *h, int child_fd)
{
    net_send_params p;
    p.id = h->id;
    p.family = h->address_family;
    p.sockfd = h->sockfd;
    p.child_fd = child_fd;
    // A fixed source port, also in its REOPEN form, is sent from on the
    // daemon's own socket (child_fd) or not at all.
    const int fixed = fixed_source_port();
    p.source_port_mode = fixed > 0 ? fixed : config.netbeat_source_port;
    p.dest4 = &h->sin;
    p.dest6 = &h->saddr6;
    p.via = h->via_address != nullptr ? &h->via_address->sin : nullptr;
    p.dest_machine = h->remote_name.c_str();
    p.dest_text = h->remote_netname.empty() ? nullptr : h->remote_netname.c_str();
    p.cipher = config.net_cipher != 0;
    p.keystring = config.heartbeat_cipher_keystring.c_str();
    p.own_config_crc = config.config_file_crc;
    return p;
}

} // namespace

int heartbeat_valid(heartbeat *h, status_block &block, int size, const hb_source_text &source, uint64_t run_stamp)
{
    model_check model;
    // The sender the medium vouches for: the peer whose configured address
    // a datagram came from (H is its incoming link), or the peer that
    // writes the disc area or sits at the other end of the serial line (H
    // is this node's link to it).  Not the id the block names: a peer on
    // another file numbers the heartbeats by that file.
    model.sender = h->source_machine() == config.machine ? h->dest_machine() : h->source_machine();
    daemon_sink log;
    // When the block arrived, on the monotonic clock: whether the peer's
    // stream has stopped is a time-out too.
    time_t wall, mono;
    daemon_clocks(&wall, &mono);
    hb_stream_time when;
    when.now = mono;
    when.stopped_after = hb_stream_stopped_after(config.poll_time, config.heartbeat_timeout);
    when.poll_time = config.poll_time;
    when.timeout = config.heartbeat_timeout;
    // The runs of the sender's daemon are the machine's, whichever link
    // brings its blocks.
    return valid_heartbeat_check(block, size, h->hb_type_name(), source, h->last_heartbeat_sequence_number,
                                 h->sequence_memory, when, model, log, run_stamp,
                                 model.sender != nullptr ? &model.sender->runs : nullptr);
}

char *heartbeat_print_status(const heartbeat *h, char *pos, char *end)
{
    return bstrcpy(pos, end, heartbeat_status_line(h->id, h->state, h->sequence_num, h->update_time).c_str());
}

void suicide_if_orphan(const char *process_type, int missed)
{
    ::debug(0, "%d %s process poll signal timeout(s): parent=%ld, group=%ld\n", missed, process_type,
            static_cast<long>(getppid()), static_cast<long>(getpgrp()));
    if (getppid() == 1 || missed > 3) {
        sys_log(LOG_CRIT, "Missing %s heartbeat signal, %s child exiting\n", config.product.c_str(), process_type);
        _exit(0);
    }
}

namespace {
// The peers this node writes no heartbeat to, as last reported.
std::map<const st_machine *, bool> unwritten_peers;

// Whether this node sends `m` nothing at all: no network heartbeat, no open
// serial line, and a check block that does not verify (or a write device
// that cannot be opened) on every disc towards it.  Such a peer hears
// nothing of this node and takes it for gone.
bool writes_none_to(const st_machine *m)
{
    const st_machine *me = config.machine;
    bool disc_seen = false;
    for (const net_heartbeat *n : me->net_beat)
        if (n->remote_name == m->name)
            return false;
    for (const serial_heartbeat *sl : me->serial_beat)
        if (sl->remote_name == m->name && sl->serport >= 0)
            return false;
    for (const disc_heartbeat *d : me->disc_beat) {
        if (d->remote_name != m->name || d->dsk_w.empty())
            continue;
        int32_t check = disc_slot_write_check(static_cast<const disc_slot *>(d->disc_read_shm));
        if (d->disc_read_shm == nullptr || check == disc_write_not_checked || check == 1 + dc_ok)
            return false;
        disc_seen = true;
    }
    return disc_seen;
}

// At each poll: a CRIT line when this node comes to write nothing to a peer,
// a line when it writes again.
void report_unwritten_peers(daemon_sink &log)
{
    for (const st_machine *m : config.machines) {
        if (m == config.machine)
            continue;
        bool none = writes_none_to(m);
        bool &reported = unwritten_peers[m];
        if (none == reported)
            continue;
        reported = none;
        if (none)
            log.user(LOG_CRIT, heartbeat_format("This node writes no heartbeat to %s: a disc heartbeat check block "
                                                "towards it does not verify or its device cannot be opened; "
                                                "service startups held for services %s can run "
                                                "(write the check blocks with qzmmon -W)",
                                                m->name.c_str(), m->name.c_str()));
        else
            log.user(LOG_NOTICE, heartbeat_format("This node writes heartbeats to %s again", m->name.c_str()));
    }
}

// What the writer children published, one record for each heartbeat: the
// disc child's in its slots, the serial and network senders' here.
hb_writer_record *writer_records = nullptr;
size_t writer_record_count = 0;

// One heartbeat of this node's own as its writer child left it: the child
// that sends it, and the times the child published (disc_slot_write_times,
// hb_writer_record).
struct own_write {
    const heartbeat *h;
    child_id writer;
    int64_t done, wrote_from;
};

// Every heartbeat this node sends that a child of its own writes: each
// network heartbeat, each open serial line, each disc heartbeat with a
// write area.  A heartbeat whose writer publishes nothing is left out.
template <class Take>
void each_own_write(Take &&take)
{
    const st_machine *me = config.machine;
    auto published = [&](const heartbeat *h, child_id writer) {
        if (const hb_writer_record *r = heartbeat_writer_record(h))
            take(own_write{h, writer, __atomic_load_n(&r->done_mono, __ATOMIC_ACQUIRE),
                           __atomic_load_n(&r->wrote_from_mono, __ATOMIC_ACQUIRE)});
    };
    for (const net_heartbeat *n : me->net_beat)
        published(n, c_net);
    for (const serial_heartbeat *sl : me->serial_beat)
        if (sl->serport >= 0)
            published(sl, c_serial);
    for (const disc_heartbeat *d : me->disc_beat) {
        if (d->dsk_w.empty() || d->disc_read_shm == nullptr)
            continue;
        disc_writer_times t = disc_slot_write_times(static_cast<const disc_slot *>(d->disc_read_shm));
        take(own_write{d, c_disc, t.done, t.wrote_from});
    }
}

// This node's writer children, each sending all heartbeats of its medium in
// turn.  Watched from the first poll (what a writer that has not come back
// yet is counted from), each child from its own fork (child_slot::
// forked_mono: a new one has its line, socket or check block to set up
// first, and the records it finds are its predecessor's, however long ago
// that one died), once a child was ended until it is reaped, and after a gap
// in the daemon's own polls from its end: a writer sends only what the
// parent gives it, and a stall of the whole daemon is the split brain's to
// end.
struct writer_watch {
    int64_t watched_from = 0;
    int64_t ended_at[c_max] = {};
};
writer_watch writers;
// The peers that may be taking this node for gone, its writers towards them
// having written nothing for nearly a time-out.
std::map<const st_machine *, bool> unheard_peers;

// A writer child that has not come back from a send step for longer than
// one is ever due hangs (a disc path whose I/O blocks, a stopped child): it
// is ended, and forked again at the next cycle as any ended child is.
void end_hung_writers(daemon_sink &log)
{
    bool any[c_max] = {};
    int64_t done[c_max] = {};
    each_own_write([&](const own_write &w) {
        done[w.writer] = any[w.writer] ? std::min(done[w.writer], w.done) : w.done;
        any[w.writer] = true;
    });
    for (child_id c : {c_net, c_serial, c_disc}) {
        pid_t pid = child[c].pid;
        if (!any[c] || pid <= 0 || pid == config.master_pid)
            continue;
        int64_t since = std::max(
            {done[c], child[c].forked_mono, writers.watched_from, writers.ended_at[c], listening.since});
        if (mono_now - since <= hb_writer_lag_allowed(static_cast<int>(config.poll_time)))
            continue;
        log.user(LOG_ERR, heartbeat_format("%s child %ld has completed no write for %lds: ended, to be forked again",
                                           child[c].what, static_cast<long>(pid),
                                           static_cast<long>(mono_now - since)));
        if (heartbeat_writer_end(pid) != 0)
            ::debug(0, "Can't kill pid %ld: %s", static_cast<long>(pid), strerror(errno));
        writers.ended_at[c] = mono_now;
    }
}

// Whether peer `m` may be about to take this node for gone: none of the
// heartbeats this node sends it has been written for nearly a time-out.  A
// write the disc or the serial line took reaches the peer; a datagram the
// socket took does only while the peer's own come in (a cut network takes
// them too), and while none do it proves nothing either way.  Writes come
// once a poll: with a time-out short beside the poll, nearly a time-out is
// less than the writes' own pace, so none is taken for missing before it is
// as late as a hung writer's (the peer still counts its run timeout down
// after its time-out before it starts anything).
bool unheard_by(const st_machine *m)
{
    // A datagram the socket took, or a frame the line took, tells nothing
    // while nothing comes back from m that way: a cut network takes
    // datagrams, and a dead peer's line may take nothing for good without
    // that peer ever starting a service.
    auto heard_on = [m](const auto &links) {
        for (const auto *in : links)
            if (in->source_machine() == m && in->state == up)
                return true;
        return false;
    };
    const bool net_in_up = heard_on(config.net_beat_in), serial_in_up = heard_on(config.serial_beat_in);
    bool judged = false;
    int64_t last = 0;
    each_own_write([&](const own_write &w) {
        if (w.h->remote_name != m->name || (w.writer == c_net && !net_in_up) ||
            (w.writer == c_serial && !serial_in_up))
            return;
        judged = true;
        last = std::max(last, w.wrote_from);
    });
    int64_t from = std::max({last, writers.watched_from, listening.since});
    int poll = static_cast<int>(config.poll_time);
    return judged && mono_now - from > hb_writer_lag_allowed(poll) &&
           hb_peer_may_time_out(from, mono_now, static_cast<int>(config.heartbeat_timeout), poll);
}

// At each poll: a node its peer may be taking for gone cannot keep that peer
// from starting its services, so it ends the ones the peer can run as a
// split brain does, before the peer's time-out runs out, and starts none of
// them meanwhile (heartbeat_writes_none_to).
void watch_heartbeat_writers(daemon_sink &log)
{
    if (writers.watched_from == 0)
        writers.watched_from = mono_now;
    end_hung_writers(log);
    for (const st_machine *m : config.machines) {
        if (m == config.machine)
            continue;
        bool unheard = unheard_by(m);
        bool &reported = unheard_peers[m];
        if (unheard != reported) {
            reported = unheard;
            if (unheard)
                log.user(LOG_CRIT, heartbeat_format("This node's heartbeats towards %s have reached no medium for "
                                                    "nearly the heartbeat timeout: %s may take this node for gone; "
                                                    "the services %s can run that are active here are panicked",
                                                    m->name.c_str(), m->name.c_str(), m->name.c_str()));
            else
                log.user(LOG_NOTICE, heartbeat_format("This node's heartbeats reach %s again", m->name.c_str()));
        }
        if (!unheard)
            continue;
        for (st_instance *local : config.machine->instances) {
            service_state state = local->status.state();
            if (state == panicked || state == panicking || !local->status.is_active())
                continue;
            for (const st_instance *i : local->service->instances)
                if (i->machine == m) {
                    service_script_runner(local, panic_script, 0);
                    break;
                }
        }
    }
}

// Publishes one send step of a writer child for heartbeat `h`: begun at
// `began` (monotonic), and taken by the line or the socket when `wrote`.
void publish_send(const heartbeat *h, int64_t began, bool wrote)
{
    hb_writer_record *r = heartbeat_writer_record(h);
    if (r == nullptr)
        return;
    if (wrote)
        __atomic_store_n(&r->wrote_from_mono, began, __ATOMIC_RELEASE);
    __atomic_store_n(&r->done_mono, began, __ATOMIC_RELEASE);
}

int64_t child_mono()
{
    time_t wall, mono;
    daemon_clocks(&wall, &mono);
    return mono;
}
} // namespace

void process_heartbeats()
{
    daemon_sink log;
    for (st_machine *m : config.machines) {
        if (m->this_sequence_num != 0)
            m->last_sequence_num = m->this_sequence_num;
        m->this_sequence_num = 0;
        m->restart_taken = false;
        m->net_heartbeats_up = m->disc_heartbeats_up = m->serial_heartbeats_up = 0;
        m->best_heartbeat = nullptr;
    }
    if (config.machine == nullptr)
        return;
    config.machine->set_machine_state(up);
    config.machine->net_heartbeats_up = config.machine->disc_heartbeats_up = config.machine->serial_heartbeats_up = 1;
    read_clocks();
    int64_t gap = listening.at_poll(mono_now, static_cast<int>(config.poll_time));
    if (gap != 0)
        ::debug(1, "Heartbeats unread for %lds: no link is taken for down within %lds", static_cast<long>(gap),
                static_cast<long>(config.heartbeat_timeout));
    if (queued_datagram_reader_hook)
        queued_datagram_reader_hook();
    readers_lag = false;
    for (disc_heartbeat *d : config.machine->disc_beat) {
        if (d->disc_read_shm == nullptr)
            continue;
        disc_intake ctx(d, log);
        disc_hb_config cfg = disc_config_of(d);
        disc_accept_packet(static_cast<disc_slot *>(d->disc_read_shm), disc_slots[d], cfg,
                           name_of(d->dest_machine()), ctx, log);
    }
    for (disc_heartbeat *d : config.disc_beat_in)
        poll_link(d, &st_machine::disc_heartbeats_up, log);

    for (serial_heartbeat *s : config.machine->serial_beat) {
        if (s->serport < 0 || s->read_buff == nullptr)
            continue;
        serial_intake ctx(s);
        bool read = false;
        serial_read_heartbeat(s->serport, s->device_name.c_str(), s->read_buff, s->read_buffsize, s->read_bytes, ctx,
                              log, &read);
        if (read)
            serial_reads[s] = mono_now;
    }
    for (serial_heartbeat *s : config.serial_beat_in)
        poll_link(s, &st_machine::serial_heartbeats_up, log);

    for (net_heartbeat *n : config.net_beat_in)
        poll_link(n, &st_machine::net_heartbeats_up, log);

    read_clocks();
    for (st_machine *m : config.machines)
        check_machine_heartbeats(m, log);
    report_unwritten_peers(log);
    watch_heartbeat_writers(log);
    if (peer_states_poll_hook)
        peer_states_poll_hook(gap);
}

bool heartbeat_readers_lag()
{
    return readers_lag;
}

bool heartbeat_writes_none_to(const st_machine *m)
{
    for (const auto *peers : {&unwritten_peers, &unheard_peers}) {
        auto found = peers->find(m);
        if (found != peers->end() && found->second)
            return true;
    }
    return false;
}

void prepare_heartbeat_writer_records()
{
    if (writer_records != nullptr)
        return;
    size_t count = std::max<size_t>(1, config.heartbeat.size());
    void *at = mmap(nullptr, count * sizeof(hb_writer_record), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                    -1, 0);
    if (at == MAP_FAILED) {
        ::debug(0, "Can't map the heartbeat writers' records: %s", strerror(errno));
        return;
    }
    writer_records = static_cast<hb_writer_record *>(at);
    writer_record_count = count;
}

hb_writer_record *heartbeat_writer_record(const heartbeat *h)
{
    if (writer_records == nullptr || h == nullptr || h->id < 0 || static_cast<size_t>(h->id) >= writer_record_count)
        return nullptr;
    return &writer_records[h->id];
}

int64_t heartbeat_peer_silence_provable_at(const st_machine *m)
{
    if (m == nullptr || m == config.machine)
        return 0;
    if (m->mstate == up) {
        // Held up across a gap in this node's own polls on blocks read
        // before it: the peer ran on meanwhile (restarted, took services
        // over), and what it says now may be refused for a while.  Its
        // states here are old until a block of it is read again, or its
        // links, listened to for a time-out, take it for lost.
        if (listening.since == 0)
            return 0;
        int64_t newest = 0;
        for (const heartbeat *h : config.heartbeat)
            if (h != nullptr && h->source_machine() == m)
                newest = std::max<int64_t>(newest, h->update_mono);
        return newest < listening.since ? -1 : 0;
    }
    if (m->mstate != never_seen)
        return 0;
    // Silent on every link, each for as long as this node really listened
    // to it: the one that listened least speaks.
    int64_t at = 0;
    auto look = [&](const heartbeat *h) {
        if (h->source_machine() != m || at < 0)
            return;
        hb_link_listened listened;
        listened.listening_since = listening.since;
        listened.heard_unread_at = std::max<int64_t>(m->heard_refused_mono, 0);
        auto kept = reader_memories.find(h);
        if (kept != reader_memories.end()) {
            listened.own_reader = true;
            listened.first_read_from = kept->second.first_read_from;
        }
        int64_t from = hb_silence_provable_from(listened, static_cast<int>(config.heartbeat_timeout),
                                                static_cast<int>(config.poll_time));
        at = from < 0 ? -1 : std::max(at, from);
    };
    for (const net_heartbeat *n : config.net_beat_in)
        look(n);
    for (const disc_heartbeat *d : config.disc_beat_in)
        look(d);
    for (const serial_heartbeat *sl : config.serial_beat_in)
        look(sl);
    return at;
}

void net_heartbeat_intake(const unsigned char *data, size_t len, const struct sockaddr *from, socklen_t fromlen,
                          int family)
{
    daemon_sink log;
    net_intake ctx(log);
    net_accept_packet(data, len, from, fromlen, family, ctx, log);
}

void init_net_heartbeats()
{
    if (config.machine == nullptr)
        return;
    for (net_heartbeat *h : config.machine->net_beat) {
        h->sockfd = h->address_family == AF_INET6 ? netsock6 : netsock4;
        // Only a heartbeat with no destination text at all stops here; an
        // explicitly empty text leaves an IPv4 address unset.
        if (!h->remote_netname_given && h->remote_netname.empty()) {
            fprintf(stderr, "E0003: missing remote host to monitor (-r host)\n");
            exit(1);
        }
        int port = h->address_family == AF_INET6 ? ntohs(h->saddr6.sin6_port) : ntohs(h->sin.sin_port);
        if (h->address_family == AF_INET6) {
            int r = inet_pton(AF_INET6, h->remote_netname.c_str(), &h->saddr6.sin6_addr);
            if (r != 1) {
                ::debug(0, "inet_pton(\"%s\"): %s", h->remote_netname.c_str(),
                        r < 0 ? strerror(errno) : "Invalid IPv6 address string");
                exit(255);
            }
            char text[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, &h->saddr6.sin6_addr, text, sizeof text);
            ::debug(2, "net6_beat (%d) to %s (%s) has address `[%s]:%d'\n", h->id, h->remote_name.c_str(),
                    h->remote_netname.c_str(), text, port);
        } else if (!h->remote_netname.empty()) {
            struct hostent *he = do_gethost(h->remote_netname.c_str(), 0);
            if (he == nullptr || he->h_addrtype != AF_INET || he->h_addr_list[0] == nullptr) {
                sys_log(1, "E0008: gethostbyname(%s) failed: %s\n", h->remote_netname.c_str(),
                        "Can't resolve host address");
                exit(255);
            }
            std::memcpy(&h->sin.sin_addr, he->h_addr_list[0], 4);
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &h->sin.sin_addr, text, sizeof text);
            ::debug(2, "net_beat (%d) to %s (%s) has address `%s:%d'\n", h->id, h->remote_name.c_str(),
                    h->remote_netname.c_str(), text, port);
        }
    }
    build_sender_filter();
}

void make_heartbeat_cipher_keystring()
{
    std::string complaint;
    std::string constant = heartbeat_cipher_constant(config.qzmhome, &complaint);
    if (!complaint.empty())
        sys_log(LOG_ERR, "%s", complaint.c_str());
    try {
        config.heartbeat_cipher_keystring = heartbeat_cipher_keystring_build(constant);
    } catch (const std::bad_alloc &) {
        ::debug(0, "No memory for heartbeat cipher key string: %s", strerror(ENOMEM));
        config.heartbeat_cipher_keystring.clear();
    }
}

void attach_disc_heartbeat_slot(disc_heartbeat *d, void *slot)
{
    d->disc_read_shm = slot;
}

void open_serial_lines()
{
    if (config.machine == nullptr)
        return;
    for (serial_heartbeat *s : config.machine->serial_beat) {
        const char *dev = s->device_name.c_str();
        const char *peer = s->remote_name.c_str();
        ::debug(9, "opening serial port `%s'...\n", dev);
        int fd = open(dev, O_RDWR | O_NOCTTY | O_NONBLOCK | O_NDELAY | O_SYNC);
        if (fd < 0) {
            sys_log(1, "open failed on serial port %s: %s; %s heartbeat disabled.", dev, strerror(errno), peer);
            s->serport = -1;
            continue;
        }
        struct termios t;
        if (!isatty(fd)) {
            sys_log(1, "port %s is not a tty device; heartbeat disabled.", dev);
            close(fd);
            continue;
        }
        if (tcgetattr(fd, &t) != 0) {
            sys_log(1, "tcgetattr failed on %s; %s serial monitoring disabled...", dev, peer);
            close(fd);
            continue;
        }
        struct termios settings = t;
        if (setport(fd, &settings) != 0) {
            sys_log(1, "Failed to configure port %s: %s", dev, strerror(errno));
            close(fd);
            continue;
        }
        if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
            ::debug(1, "failed to set close on exec flag for serial port %s: %s\n", dev, strerror(errno));
        tcflush(fd, TCIOFLUSH);
        ::debug(1, "serial heartbeat to %s on serial port `%s'\n", peer, dev);
        s->serport = fd;
    }
}

void net_heartbeat_child(shared_status *area)
{
    daemon_sink log;
    st_machine *me = config.machine;
    int poll_time = static_cast<int>(config.poll_time);
    int netbeats = me->netbeats > 0 ? me->netbeats : 1;
    int tx_sleeps = std::min(netbeats - 1, poll_time - 1);
    int child_fd = -1;
    if (const int fixed = fixed_source_port()) {
        // The parent's socket: a port the child bound for itself would be
        // free whenever no child runs, for anyone to send from as this
        // node's daemon.
        int error = 0;
        child_fd = source_port_socket(&error);
        if (child_fd < 0)
            ::debug(0, "Network heartbeat child can't open socket: %s", strerror(error));
        else
            ::debug(1, "Opened network heartbeat transmit child socket %d port %ld", child_fd,
                    static_cast<long>(fixed));
    }
    status_block block;
    unsigned char datagram[net_datagram_header + packed_block_max + net_run_stamp_size];
    unsigned char salt[cipher_salt_size] = {};
    int64_t last = -1;
    int missed = 0;
    for (;;) {
        ::debug(9, "Net tx child calling tvsleep\n");
        bool woken = slot_child_wait(poll_time - tx_sleeps + 3);
        ::debug(9, "Net tx child woken up\n");
        area->lock.read_locked_data(&block, &area->status, sizeof block);
        Debugbool = area->debug_level;
        ::debug(9, "Net tx child read sequence %ld size %d from shared memory\n", static_cast<long>(block.sequence_num),
                status_block_length(block));
        // A wake-up can find the block already sent (it landed just after
        // the last read, or two cycles came close together); only a wait
        // that ran out says the parent missed a poll.
        if (block.sequence_num == last) {
            if (!woken)
                suicide_if_orphan("net", ++missed);
            continue;
        }
        config.sequence_num = block.sequence_num;
        int packed = pack_heartbeat(datagram + net_datagram_header, &block, 1);
        if (last >= 0 && block.sequence_num - last > 1) {
            long rise = static_cast<long>(block.sequence_num - last);
            ::debug(4, "Missed %d %s heartbeat transmit%s", static_cast<int>(rise - 1), "net", rise == 2 ? "" : "s");
        }
        // The salt travels only inside an envelope. Without the cipher no
        // datagram carries one, and drawing it would cost a trip through the
        // random generator (with its fork check, a system call) every poll.
        if (config.net_cipher)
            update_salt(salt, config.entropy_word_p, block.sequence_num);
        missed = 0;
        last = block.sequence_num;
        if (relay_ping_hook)
            relay_ping_hook(static_cast<long>(block.sequence_num));
        for (int round = 1; round <= netbeats; ++round) {
            for (net_heartbeat *h : me->net_beat) {
                int size = net_datagram_seal(datagram, packed, static_cast<unsigned>(h->id), config.run_stamp);
                net_send_params p = send_params_of(h, child_fd);
                p.salt = salt;
                int64_t began = child_mono();
                publish_send(h, began, net_send_heartbeat(p, datagram, size, log));
            }
            if (round < netbeats && round <= tx_sleeps)
                sleep(1);
        }
        // The name table, where the parent wants it sent: a peer on another
        // file reads this node's records by name with it.
        if (block.flags & sb_send_names) {
            unsigned char names_salt[cipher_salt_size] = {};
            for_each_names_datagram([&](const unsigned char *table, int size) {
                // A salt of its own: another text under the heartbeat's.
                if (config.net_cipher)
                    update_salt(names_salt, config.entropy_word_p, block.sequence_num);
                for (net_heartbeat *h : me->net_beat) {
                    net_send_params p = send_params_of(h, child_fd);
                    p.salt = names_salt;
                    net_send_heartbeat(p, table, size, log);
                }
            });
        }
        check_child_end(block, "net");
    }
}

void serial_heartbeat_child(shared_status *area)
{
    daemon_sink log;
    st_machine *me = config.machine;
    int wait = static_cast<int>(config.poll_time) + 2;
    status_block block;
    unsigned char frame[serial_frame_max];
    static unsigned char names_frame[serial_names_frame_max];
    int64_t last = -1;
    int missed = 0;
    for (;;) {
        bool woken = slot_child_wait(wait);
        ::debug(9, "Serial tx child woken up\n");
        area->lock.read_locked_data(&block, &area->status, sizeof block);
        Debugbool = area->debug_level;
        ::debug(9, "Serial tx child read sequence %ld size %d from shared memory\n",
                static_cast<long>(block.sequence_num), status_block_length(block));
        if (block.sequence_num == last) {
            if (!woken)
                suicide_if_orphan("serial", ++missed);
            continue;
        }
        config.sequence_num = block.sequence_num;
        missed = 0;
        last = block.sequence_num;
        for (serial_heartbeat *s : me->serial_beat) {
            if (s->serport < 0)
                continue;
            int len = serial_build_frame(static_cast<unsigned>(s->id), &block, frame);
            bool names = (block.flags & sb_send_names) && serial_output_drained(s->serport);
            int64_t began = child_mono();
            publish_send(s, began, serial_send_frame(s->serport, s->device_name.c_str(), s->id,
                                                     s->remote_name.c_str(), frame, len, log) == len);
            // The name table, in frames of its own behind the block: a peer
            // on another file reads this node's records by name with it.
            if (names)
                for_each_names_datagram([&](const unsigned char *table, int size) {
                    int n = serial_build_names_frame(&block, table, size, names_frame);
                    if (n > 0)
                        serial_send_frame(s->serport, s->device_name.c_str(), static_cast<int>(names_datagram_id),
                                          s->remote_name.c_str(), names_frame, n, log);
                });
            if (block.qzmmon_shutdown()) {
                ::debug(3, "Serial heartbeat process shutting down\n");
                tcflush(s->serport, TCIOFLUSH);
                close(s->serport);
                s->serport = -1;
            }
        }
        check_child_end(block, "serial");
    }
}

void disc_heartbeat_child(shared_status *area)
{
    daemon_sink log;
    st_machine *me = config.machine;
    std::vector<disc_hb_config> cfgs;
    for (disc_heartbeat *d : me->disc_beat)
        cfgs.push_back(disc_config_of(d));
    std::vector<std::unique_ptr<disc_hb_io>> ios;
    for (const disc_hb_config &c : cfgs)
        ios.push_back(std::make_unique<disc_hb_io>(c, log));
    static unsigned char raw[2 * disc_io_size];
    unsigned char *tx = raw + (disc_io_size - reinterpret_cast<uintptr_t>(raw) % disc_io_size) % disc_io_size;
    std::memset(raw, 0, sizeof raw);
    ::debug(1, "Disc heartbeat TX block at %p in buffer at %p", static_cast<void *>(tx), static_cast<void *>(raw));
    ::debug(0, "Disc heartbeat child using synchronous reads and writes.");
    status_block *block = reinterpret_cast<status_block *>(tx);
    int64_t last = -1;
    int missed = 0;
    int wait = static_cast<int>(config.poll_time) + 2;
    for (;;) {
        bool woken = slot_child_wait(wait);
        ::debug(9, "Disc tx child woken up\n");
        area->lock.read_locked_data(block, &area->status, sizeof(status_block));
        Debugbool = area->debug_level;
        ::debug(9, "Disc tx child read sequence %ld from shared memory\n", static_cast<long>(block->sequence_num));
        bool fresh = block->sequence_num != last;
        if (!fresh && !woken)
            suicide_if_orphan("disc", ++missed);
        config.sequence_num = block->sequence_num;
        if (fresh) {
            last = block->sequence_num;
            missed = 0;
            for (size_t i = 0; i < ios.size(); ++i) {
                block->heartbeat_id = static_cast<uint16_t>(cfgs[i].id);
                ios[i]->set_sequence(block->sequence_num);
                ios[i]->send_heartbeat(tx, static_cast<disc_slot *>(me->disc_beat[i]->disc_read_shm));
            }
        }
        for (size_t i = 0; i < ios.size(); ++i) {
            ios[i]->set_sequence(block->sequence_num);
            ios[i]->read_heartbeat(static_cast<disc_slot *>(me->disc_beat[i]->disc_read_shm));
        }
        check_child_end(*block, "disc");
    }
}

int verify_disc_heartbeat_blocks(int read_count, bool write)
{
    if (config.machine == nullptr)
        return 0;
    daemon_sink log;
    int failed = 0;
    std::vector<disc_hb_config> cfgs;
    for (disc_heartbeat *d : config.machine->disc_beat)
        cfgs.push_back(disc_config_of(d));
    if (read_count > 0)
        for (const disc_hb_config &c : cfgs) {
            disc_hb_io io(c, log);
            if (io.verify_check_block(read_count) != dc_ok)
                ++failed;
        }
    if (write && failed == 0)
        for (const disc_hb_config &c : cfgs) {
            disc_hb_io io(c, log);
            if (!io.write_check_block())
                ++failed;
        }
    return failed;
}

void dump_heartbeats(FILE *out)
{
    for (net_heartbeat *h : config.net_beat_in)
        h->dump(out);
    for (disc_heartbeat *h : config.disc_beat_in)
        h->dump(out);
    for (serial_heartbeat *h : config.serial_beat_in)
        h->dump(out);
}
