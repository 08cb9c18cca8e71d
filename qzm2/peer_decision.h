// The one decision of "may this node start, keep or panic this service" from
// what its peers showed.  The callers (the status block intake, the start-up
// gate, the heartbeat checks) gather the inputs and apply the outputs; the
// decision itself is a pure function, so a new fault is a new row of its
// table test, not a new road through the daemon.
//
// The rule it keeps: only a block this node read, with records it could
// take in, may stop or panic a running service.  Whatever else a peer's
// daemon shows (a block with another configuration CRC whose records
// cannot be mapped, an envelope no key here opens, a block refused as out
// of sequence) proves the peer is there and may run something, so it holds
// starts back; it never ends a running service, because anyone able to send
// one datagram from the peer's address could show it.
//
// The table (one peer, one service; "-" any value; "other owner": another
// instance than the peer's, this node's or a third node's, is known active
// and is not one whose panic is done):
//
//   shown          listened claim       here          other owner -> start action
//   -------------  -------- ----------  ------------  -----------    ----- ------------------------
//   nothing        yes      -           -             -              allow keep
//   nothing        no       -           -             -              hold  keep (silence not heard)
//   unopened       -        -           -             -              hold  keep
//   other CRC      -        -           -             -              hold  keep
//   read           -        none        -             -              allow keep
//   read           -        inactive    -             -              allow keep
//   read           -        panic done  -             -              allow keep (no second owner)
//   read, panicked before   panic done  active, taken -              as "active" (the panic may have
//   its node was lost                   over from the                      failed: nothing decided who
//                                       lost peer                          keeps the service)
//   read           -        active      not served    -              allow keep, remember the peer
//   read           -        active      -             no             allow keep, remember the peer
//   read           -        active      active        yes            allow split brain: panic here
//                                                                          (etc/.vcnt: reboot here first,
//                                                                          unless taken over from a lost
//                                                                          peer: then the peer reboots)
//   read           -        active      panicking     yes            allow split brain seen (etc/.vcnt:
//                                                                          reboot unless taken over)
//   read           -        active      inactive      yes            allow split brain seen
//   by name        -        as "read"   as "read"     as "read"      hold  as "read"
//
// "by name" is a block with another CRC whose records were taken in by
// service name: it decides as a block read, and holds starts as every
// block with another CRC does.
//
// "Panic done" is a peer instance in state panicked: its panic script ran to
// its end, so against an instance this node kept through the split brain it
// runs nothing, and a decision taken when it was panicked (who keeps the
// service) is not taken again when its node restarts and shows it so.  The
// panicked state does not tell a panic that succeeded from one killed at its
// time-out: an instance this node knew panicked before its node was lost, and
// took the service over from all the same, is no decision, and stays a
// second owner beside it.
#ifndef QZM2_PEER_DECISION_H
#define QZM2_PEER_DECISION_H

#include "model.h"

// What a peer's daemon showed on one link at this poll.
enum pd_shown {
    pd_nothing,      // nothing arrived
    pd_read,         // a block with this node's CRC, its records taken in
    pd_read_by_name, // a block with another CRC, its records taken in by service name
    pd_other_crc,    // a block with another CRC whose records cannot be taken in
    pd_unopened,     // an envelope no key here opens, or a block of the peer's
                     // daemon refused as out of sequence
};

// What the peer's record says of the service (pd_claim_none: no record).
enum pd_claim { pd_claim_none, pd_claim_inactive, pd_claim_active, pd_claim_panic_done };

// This node's instance of the service.
// pd_local_panicking: panicking or panicked, so no panic script is run again.
enum pd_local { pd_not_served, pd_local_inactive, pd_local_active, pd_local_panicking };

struct pd_input {
    pd_shown shown = pd_nothing;
    // This node really listened on the link for a whole time-out up to this
    // poll (its process ran, and the reader of the link completed its reads).
    // Only then is a link that showed nothing evidence of the peer's silence.
    // The reader of a medium sets it false while it could not read.
    bool listened = true;
    pd_claim claim = pd_claim_none;
    pd_local local = pd_not_served;
    // Another instance than the peer's (this node's own, or a third node's)
    // is known active and is not one whose panic is done.
    bool other_owner = false;
    bool took_over_from_lost = false;  // the local instance took it from a lost peer
    // The peer's instance was panicking or panicked already when its node
    // was lost and this node took the service over from it.
    bool panicked_when_lost = false;
    bool vcnt = false;                 // etc/.vcnt: split brain reboots the keeper
};

enum pd_action {
    pd_keep,          // nothing to do to the local instance
    pd_split_panic,   // split brain: panic the local instance
    pd_split_reboot,  // split brain, this node kept it (etc/.vcnt): reboot at once, panic if running
    pd_split_spared,  // split brain, this node took it over (etc/.vcnt): the peer reboots; panic here
    pd_split_seen,    // split brain with nothing here to panic (etc/.vcnt: the peer reboots)
};

struct pd_output {
    bool start_held = false;      // no service may start here for this poll and the gate's hold
    pd_action action = pd_keep;
    bool remember_peer = false;   // the peer's instance becomes the service's active one
    const char *reason = "";      // why, for the log
};

pd_output peer_decision(const pd_input &in);

// True when the action is one of the split-brain reactions.
inline bool pd_split_brain(pd_action a)
{
    return a != pd_keep;
}

// The peer instance's record state as the table reads it.
pd_claim pd_claim_of(service_state s);
// The local instance as the table reads it (null: not served here).
pd_local pd_local_of(const st_instance *local);

#endif
