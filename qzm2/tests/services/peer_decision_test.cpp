// The decision table of the peer service states: each row one peer's
// showing on a link against this node's instance of a service.
#include <gtest/gtest.h>

#include <string>

#include "peer_decision.h"

namespace {

struct Row {
    const char *name;
    pd_input in;
    bool held;
    pd_action action;
    bool remember;
};

pd_input row(pd_shown shown, pd_claim claim, pd_local local, bool other_owner, bool took_over = false,
             bool vcnt = false, bool listened = true)
{
    pd_input in;
    in.shown = shown;
    in.claim = claim;
    in.local = local;
    in.other_owner = other_owner;
    in.took_over_from_lost = took_over;
    in.vcnt = vcnt;
    in.listened = listened;
    return in;
}

pd_input panicked_when_lost(pd_input in)
{
    in.panicked_when_lost = true;
    return in;
}

class PeerDecision : public ::testing::TestWithParam<Row> {};

TEST_P(PeerDecision, Row)
{
    const Row &r = GetParam();
    pd_output out = peer_decision(r.in);
    EXPECT_EQ(out.start_held, r.held);
    EXPECT_EQ(out.action, r.action);
    EXPECT_EQ(out.remember_peer, r.remember);
    EXPECT_NE(std::string(out.reason), "");
}

constexpr bool hold = true, allow = false;

INSTANTIATE_TEST_SUITE_P(
    Table, PeerDecision,
    ::testing::Values(
        // Silence counts only where this node listened.
        Row{"nothing_listened", row(pd_nothing, pd_claim_none, pd_local_active, true), allow, pd_keep, false},
        Row{"nothing_not_listened", row(pd_nothing, pd_claim_none, pd_local_inactive, false, false, false, false),
            hold, pd_keep, false},
        // What this node could not read holds starts and never ends a
        // running service, whatever it claims: a forged datagram from the
        // peer's address after a take-over, a repaired node on another file.
        Row{"unopened_after_take_over", row(pd_unopened, pd_claim_active, pd_local_active, true, true), hold, pd_keep,
            false},
        Row{"unopened_vcnt", row(pd_unopened, pd_claim_active, pd_local_active, true, false, true), hold, pd_keep,
            false},
        Row{"other_crc_claims_active", row(pd_other_crc, pd_claim_active, pd_local_active, true), hold, pd_keep,
            false},
        Row{"other_crc_nothing_here", row(pd_other_crc, pd_claim_none, pd_not_served, false), hold, pd_keep, false},
        // A block read.
        Row{"read_inactive", row(pd_read, pd_claim_inactive, pd_local_active, true), allow, pd_keep, false},
        Row{"read_no_record", row(pd_read, pd_claim_none, pd_local_active, true), allow, pd_keep, false},
        Row{"read_active_sole_owner", row(pd_read, pd_claim_active, pd_local_inactive, false), allow, pd_keep, true},
        Row{"read_active_not_served_here", row(pd_read, pd_claim_active, pd_not_served, true), allow, pd_keep, true},
        Row{"read_split_brain", row(pd_read, pd_claim_active, pd_local_active, true), allow, pd_split_panic, true},
        Row{"read_split_brain_vcnt_kept", row(pd_read, pd_claim_active, pd_local_active, true, false, true), allow,
            pd_split_reboot, true},
        Row{"read_split_brain_vcnt_took_over", row(pd_read, pd_claim_active, pd_local_active, true, true, true),
            allow, pd_split_spared, true},
        Row{"read_split_brain_panicking_here", row(pd_read, pd_claim_active, pd_local_panicking, true), allow,
            pd_split_seen, true},
        Row{"read_split_brain_panicking_vcnt_kept",
            row(pd_read, pd_claim_active, pd_local_panicking, true, false, true), allow, pd_split_reboot, true},
        Row{"read_split_brain_panicking_vcnt_took_over",
            row(pd_read, pd_claim_active, pd_local_panicking, true, true, true), allow, pd_split_seen, true},
        Row{"read_third_owner_stopped_here", row(pd_read, pd_claim_active, pd_local_inactive, true, false, true),
            allow, pd_split_seen, true},
        // A panic that is done runs nothing: no second owner, and the
        // decision taken when it panicked stands across its node's restart.
        Row{"read_panic_done_owner_here", row(pd_read, pd_claim_panic_done, pd_local_active, true), allow, pd_keep,
            false},
        Row{"read_panic_done_owner_here_vcnt", row(pd_read, pd_claim_panic_done, pd_local_active, true, false, true),
            allow, pd_keep, false},
        // Taken over from the peer while it was lost: a panic this node
        // learnt of only when the peer was heard again came after what it
        // knew (the peer fenced itself); one it knew of before the loss
        // decided nothing (it may have been killed at its time-out).
        Row{"read_panic_done_after_take_over", row(pd_read, pd_claim_panic_done, pd_local_active, true, true), allow,
            pd_keep, false},
        Row{"read_panicked_before_take_over", panicked_when_lost(row(pd_read, pd_claim_panic_done, pd_local_active,
                                                                     true, true)),
            allow, pd_split_panic, true},
        Row{"read_panicked_before_take_over_vcnt",
            panicked_when_lost(row(pd_read, pd_claim_panic_done, pd_local_active, true, true, true)), allow,
            pd_split_spared, true},
        Row{"read_panicked_before_take_over_panicking_here",
            panicked_when_lost(row(pd_read, pd_claim_panic_done, pd_local_panicking, true, true)), allow, pd_keep,
            false},
        Row{"read_panicked_before_loss_kept_here",
            panicked_when_lost(row(pd_read, pd_claim_panic_done, pd_local_active, true)), allow, pd_keep, false},
        // Records of another file taken in by service name decide as a
        // block read, and hold starts as another CRC does.
        Row{"by_name_split_brain", row(pd_read_by_name, pd_claim_active, pd_local_active, true, true), hold,
            pd_split_panic, true},
        Row{"by_name_panic_done", row(pd_read_by_name, pd_claim_panic_done, pd_local_active, true), hold, pd_keep,
            false},
        Row{"by_name_inactive", row(pd_read_by_name, pd_claim_inactive, pd_local_active, true), hold, pd_keep,
            false}),
    [](const ::testing::TestParamInfo<Row> &info) { return std::string(info.param.name); });

TEST(PeerDecisionClaims, StatesAsTheTableReadsThem)
{
    EXPECT_EQ(pd_claim_of(panicked), pd_claim_panic_done);
    for (service_state s : {starting, running, stopping, halting, panicking, broken_unsafe, aborting, bouncing})
        EXPECT_EQ(pd_claim_of(s), pd_claim_active) << s;
    for (service_state s : {unknown, stopped, halted, broken_safe, lost, broken_site_safe})
        EXPECT_EQ(pd_claim_of(s), pd_claim_inactive) << s;
}

} // namespace
