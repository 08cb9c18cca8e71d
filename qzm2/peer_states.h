// The peers' service states: a status block accepted from a peer is copied
// into the model, a service active on two machines at once (split brain) is
// logged and panicked (and, with etc/.vcnt, this host rebooted), and the
// start-up gate holds every service start back while heartbeats with another
// configuration CRC arrive.  The decisions are peer_decision's.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model.h"
#include "status_block.h"

struct status_block;

// Takes in machine M's status block (m->status) and clears the pointer.
// Nothing when M holds none.
void extract_service_info(st_machine *m);

// Logs a change of a peer's instance of a service that also runs here
// (state, mode or unblocked flag; the control flag alone is not reported).
void report_service_state_change(st_instance *instance, const service_status &new_status);

// The start-up gate: a heartbeat whose configuration CRC differs from ours
// holds starts back for the poll it arrived in and the next three; so does
// a poll at which a peer taken for lost is heard, its blocks refused.
struct bad_heartbeats_t {
    long last_bad_heartbeat_serial_number = 0;  // poll of the last bad one, 0 never
    long last_unread_peer_serial_number = 0;    // poll of the last lost peer heard, 0 never
    bool bad_heartbeats_logged = false;         // starts are reported as disabled
    bool logged_for_unread_peer = false;        // ... because of a lost peer heard
    static const int polls_since_last_bad_heartbeat = 3;

    // Called for every heartbeat with a CRC other than ours (type "net",
    // "disc" ...; source the sender text). Logs only the first of a series.
    void log_bad_heartbeat(const status_block *block, const char *type, const char *source);
    // Called at each poll at which the machine named is taken for lost while
    // blocks from its own daemon are refused as out of sequence;
    // `contact_just_lost`: this poll took it for lost (else it was lost
    // already and is heard again). Logs only the first of a series.
    void log_unread_peer(const char *machine, bool contact_just_lost);
    // True when starts are allowed; a change of the answer is logged and
    // sent as "EH 1" / "EH 0". The service does not change the answer.
    bool service_startup_ok(const st_service *service);
};
extern bad_heartbeats_t bad_heartbeats;

// Shorthand for bad_heartbeats.service_startup_ok(service).
bool service_startup_ok(const st_service *service);

// Reboots this host at once (split brain with etc/.vcnt). Tests replace it.
extern void (*split_brain_reboot)(void);

// The intake of a block from a peer's daemon that this node cannot take in
// (another configuration CRC, or an envelope no key here opens: then
// `records_seen` is false): it holds starts back.  Where the records were
// read and the name table of the machine whose medium vouches for the block
// (`sender`) for that CRC is held, the records of the services both files
// name are taken in by name, and decide as those of a block read.
void take_in_unreadable_block(const status_block *block, const char *type, const char *source,
                              const st_machine *sender, bool records_seen);

// The name tables of the peers, by host name: the one intake of a name
// table datagram (status_block.h) that reached this node.  The network
// intake calls it with the plain datagram (opened, when enciphered) for
// every datagram whose id is names_datagram_id; `vouched(host)` says whether
// the address it came from is one of that host's.  True when the bytes were
// a name table datagram (taken in or not): nothing else is to be done with
// them.
template <typename Vouched>
bool peer_names_take_in(const unsigned char *data, size_t bytes, Vouched vouched);
bool peer_names_store(const unsigned char *data, size_t bytes, bool (*vouched)(const char *, const void *),
                      const void *context);
template <typename Vouched>
bool peer_names_take_in(const unsigned char *data, size_t bytes, Vouched vouched)
{
    return peer_names_store(
        data, bytes, [](const char *host, const void *c) { return (*static_cast<const Vouched *>(c))(host); },
        &vouched);
}

// Once per poll: a peer whose records were read by name and that has been
// silent for HEARTBEAT_TIMEOUT while this node listened (`unread_for`: the
// gap in which it did not, 0 none) has its instances taken for lost.
void age_records_read_by_name(int64_t unread_for);

// Services this daemon found running that its file no longer names (a
// roll-out dropped them), as (name, state number): left running here,
// unmonitored.  Peers learn of them through the name table, as active here;
// the U info record names them to clients.  Forgotten when the instances
// are loaded again.
void note_left_running(const std::string &service, int state);
void forget_left_running();
const std::vector<std::pair<std::string, int>> &left_running_services();

// Whether the name table goes out with this poll's block: for a few polls
// after the daemon started, while a peer with another configuration CRC was
// heard lately, and while a peer is not up (it may come back on another
// file, or hear this node through a one-way cut).
bool peer_names_wanted();

// This node's name table, for the network transmitter: the entries of its
// own instances and of the services left running unmonitored.
std::vector<name_entry> own_name_entries();
