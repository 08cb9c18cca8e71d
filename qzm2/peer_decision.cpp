// The decision table of the peer service states.  See peer_decision.h.
#include "peer_decision.h"

pd_claim pd_claim_of(service_state s)
{
    if (s == panicked)
        return pd_claim_panic_done;
    return ((active_state_mask >> (static_cast<unsigned>(s) & 0xFu)) & 1u) ? pd_claim_active : pd_claim_inactive;
}

pd_local pd_local_of(const st_instance *local)
{
    if (local == nullptr)
        return pd_not_served;
    service_state s = local->status.state();
    if (s == panicking || s == panicked)
        return pd_local_panicking;
    return local->status.is_active() ? pd_local_active : pd_local_inactive;
}

pd_output peer_decision(const pd_input &in)
{
    pd_output out;
    switch (in.shown) {
    case pd_nothing:
        if (!in.listened) {
            out.start_held = true;
            out.reason = "this node did not listen on the link for a whole time-out: its silence proves nothing";
        } else {
            out.reason = "nothing heard";
        }
        return out;
    case pd_unopened:
        out.start_held = true;
        out.reason = "the peer's daemon is heard but not read: it may run services, yet nothing it sent can be trusted";
        return out;
    case pd_other_crc:
        out.start_held = true;
        out.reason = "the peer runs another configuration whose records cannot be taken in";
        return out;
    case pd_read_by_name:
        out.start_held = true;
        break;
    case pd_read:
        break;
    }
    pd_claim claim = in.claim;
    // A panicked instance says its panic script ran, not that the script
    // ended the service: one killed at its time-out ends panicked too.  It
    // is a panic done where it came after what this node knew: a split
    // brain's reaction, or a node that fenced itself while this node could
    // not hear it and took the service over.  One this node knew panicking
    // or panicked when its node was lost, and started the service beside all
    // the same, was decided by nothing: it may hold the service still.
    if (claim == pd_claim_panic_done && in.took_over_from_lost && in.panicked_when_lost &&
        in.local == pd_local_active)
        claim = pd_claim_active;
    switch (claim) {
    case pd_claim_none:
        out.reason = "no record of the service";
        return out;
    case pd_claim_inactive:
        out.reason = "the peer's instance is not active";
        return out;
    case pd_claim_panic_done:
        out.reason = "the peer's instance is panicked: it runs nothing";
        return out;
    case pd_claim_active:
        break;
    }
    out.remember_peer = true;
    if (in.local == pd_not_served || !in.other_owner) {
        out.reason = "the peer's instance is the one active";
        return out;
    }
    const bool kept = !in.took_over_from_lost;
    if (in.vcnt && kept && in.local != pd_local_inactive) {
        out.action = pd_split_reboot;
        out.reason = "split brain, and this node kept the service through the partition";
    } else if (in.local == pd_local_active) {
        out.action = in.vcnt ? pd_split_spared : pd_split_panic;
        out.reason = in.vcnt ? "split brain, and this node took the service over from a lost peer"
                             : "split brain: the service is active here and on the peer";
    } else {
        out.action = pd_split_seen;
        out.reason = "split brain, with nothing of the service left to panic here";
    }
    return out;
}
