// The peers' service states: a status block accepted from a peer is copied
// into the model, a service active on two machines at once (split brain) is
// logged and panicked (and, with etc/.vcnt, this host rebooted), and the
// start-up gate holds every service start back while heartbeats with another
// configuration CRC arrive.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model.h"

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
    // blocks from its own daemon are refused as out of sequence. Logs only
    // the first of a series.
    void log_unread_peer(const char *machine);
    // True when starts are allowed; a change of the answer is logged and
    // sent as "EH 1" / "EH 0". The service does not change the answer.
    bool service_startup_ok(const st_service *service);
};
extern bad_heartbeats_t bad_heartbeats;

// Shorthand for bad_heartbeats.service_startup_ok(service).
bool service_startup_ok(const st_service *service);

// Reboots this host at once (split brain with etc/.vcnt). Tests replace it.
extern void (*split_brain_reboot)(void);

// Peers this node cannot read.  A peer on another configuration file sends
// blocks that are never taken in, so the split-brain test above never sees
// its instances.  Whether such a peer may run one of this node's active
// services unseen is known only here: this node started the service while
// it could not read the peer, or this node itself did not run for longer
// than the heartbeat time-out (the peer may have taken it over meanwhile).
// Either holds for a peer until a block of it is taken in again, also across
// a hot restart of this node.  When such a peer is heard while the service
// is active here, the node cannot rule out a second owner and reacts as to
// a split brain, unless the peer's block, where its records could be read,
// shows none of them active.  Nothing is ever started on what an unreadable
// block says.
struct unreadable_peers_t {
    // A peer that may run a local instance's service without this node
    // seeing it, and why.
    struct unseen_peer {
        const st_machine *peer;
        bool started_here;  // started here while the peer could not be read
        long stalled_for;   // else: this node did not run for so many seconds
    };
    // Per local instance, while it is active.
    std::map<const st_instance *, std::vector<unseen_peer>> unseen;
    // The peers heard since the last poll with a block that could not be
    // taken in, and the configuration CRC the block carried.
    std::map<const st_machine *, uint16_t> heard;

    // The one intake of a block from a peer's daemon that this node cannot
    // take in (another configuration CRC, an envelope that no key here
    // opens): it goes to the start-up gate, and the peer is noted as heard
    // when the block names the machine that sent it (`sender`, whose
    // medium vouches for it; null: none) and, where its records were read
    // (`records_seen`), reports any of them active.
    void take_in(const status_block *block, const char *type, const char *source, const st_machine *sender,
                 bool records_seen);
    // The local instance is about to run its start script with the service
    // active nowhere: every peer serving the service that this node cannot
    // read now (its machine not up, and not gone with the halt flag) may run
    // it unseen.
    void note_local_start(const st_instance *local);
    // A block of machine M was taken in: what it runs is known again.
    void seen_again(const st_machine *m);
    // Once per poll, after every machine's contact was settled: a gap of
    // `unread_for` seconds in which this node read no heartbeat (0: none),
    // when longer than the heartbeat time-out, marks the peers it cannot
    // read for every active local instance; then every peer heard since the
    // last poll that may run an active local service unseen is taken for its
    // second owner (a CRIT line, the split-brain reaction), once.
    void check(long unread_for);
    // What a restart hands to the daemon it becomes (the restart hand-over
    // of the state files): a line "unseen <service> <peer> started" or
    // "unseen <service> <peer> stalled <seconds>" per peer noted for an
    // active local instance.
    std::string hand_over_text() const;
    // The new daemon, once its local instances are loaded, takes back the
    // lines a restart handed over (any other line is left alone): for each
    // local instance still active, the peers of its service that were
    // noted.  A service or peer the new file does not hold is dropped.
    void take_handed_over(const std::string &text);

private:
    void mark_stall(long seconds);
};
extern unreadable_peers_t unreadable_peers;

// Shorthands for unreadable_peers.take_in, .note_local_start, .check,
// .hand_over_text and .take_handed_over.
void take_in_unreadable_block(const status_block *block, const char *type, const char *source,
                              const st_machine *sender, bool records_seen);
void note_local_start(const st_instance *local);
void check_unreadable_peers(long unread_for);
std::string unreadable_peers_hand_over();
void unreadable_peers_taken_over(const std::string &text);
