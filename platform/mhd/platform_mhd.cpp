// The requests a simulated disc answers. Arbitration follows the disc rules
// the fencing relies on: a SCSI-2 reservation shuts out every other node's
// persistent-reservation and TEST UNIT READY traffic; registrations and a
// persistent reservation shut out SCSI-2 reserves (a bus reset breaks only
// SCSI-2 reservations, so take-ownership cannot break them either); a
// registration is per node and only its own key may change it.
#include "platform_mhd.h"

#include "mhd_scsi.h"
#include "mhd_state.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace {

using mhd::disc_state;

// Carries out ioctl-style requests on a simulated disc. mhd_ioctl names the request, opens a
// disc_session and routes to the SCSI, media, group or SCSI-2 handler, unless a matching fault
// takes its place. Handlers work on the disc_state in memory and must set changed when they alter
// it, because only then does mhd_ioctl commit before the session and its lock go. Keys cross the
// interface as byte arrays and are compared and stored as 64-bit numbers, first byte most
// significant; key_value and key_bytes convert between the two.
uint64_t key_value(const mhioc_resv_key_t &k)
{
    uint64_t v = 0;
    for (int i = 0; i < MHIOC_RESV_KEY_SIZE; ++i)
        v = (v << 8) | k.key[i];
    return v;
}

// Fills from the last byte backwards, the reverse of key_value: 0x0102 ends in the bytes 01 and
// 02, with zeros before them.
void key_bytes(uint64_t v, mhioc_resv_key_t &k)
{
    for (int i = MHIOC_RESV_KEY_SIZE - 1; i >= 0; --i, v >>= 8)
        k.key[i] = static_cast<uint8_t>(v & 0xff);
}

bool all_registrants(int type)
{
    // With these types every registered node counts as a holder, so code that asks who holds the
    // reservation must test this before it looks at st.holder.
    return type == 7 || type == 8;
}

bool valid_type(int type)
{
    return type == 1 || type == 3 || type == 5 || type == 6 || type == 7 || type == 8;
}

// These are the names a fault record must use to match. USCSICMD has none here because
// scsi_command picks its own by opcode.
const char *request_name(unsigned long request)
{
    switch (request) {
    case MHIOCENFAILFAST: return "ENFAILFAST";
    case MHIOCTKOWN: return "TKOWN";
    case MHIOCRELEASE: return "RELEASE";
    case MHIOCSTATUS: return "STATUS";
    case MHIOCQRESERVE: return "QRESERVE";
    case MHIOCGRP_INKEYS: return "INKEYS";
    case MHIOCGRP_INRESV: return "INRESV";
    case MHIOCGRP_REGISTER: return "REGISTER";
    case MHIOCGRP_RESERVE: return "RESERVE";
    case MHIOCGRP_PREEMPTANDABORT: return "PREEMPTANDABORT";
    case MHIOCGRP_CLEAR: return "CLEAR";
    case DKIOCGMEDIAINFOEXT: return "MEDIAINFO";
    default: return nullptr;
    }
}

// The pointer leads into st.keys and is void once a registration is added or erased.
mhd::registration *registration_of(disc_state &st, const std::string &me)
{
    for (auto &r : st.keys)
        if (r.initiator == me)
            return &r;
    return nullptr;
}

bool scsi2_held_elsewhere(const disc_state &st, const std::string &me)
{
    return !st.scsi2_holder.empty() && st.scsi2_holder != me;
}

int fail(int error)
{
    errno = error;
    return -1;
}

// Drops a registration; a holder that leaves takes its reservation with it
// (for the all-registrants types only the last registrant does).
void unregister(disc_state &st, const std::string &who)
{
    // The erase comes first because the test below looks at who is left: with two registrants
    // under type 7, the first to leave keeps the reservation alive and the second ends it.
    for (auto it = st.keys.begin(); it != st.keys.end(); ++it)
        if (it->initiator == who) {
            st.keys.erase(it);
            break;
        }
    if (st.reserved && ((!all_registrants(st.type) && st.holder == who) ||
                        (all_registrants(st.type) && st.keys.empty())))
        st.reserved = false;
}

int do_register(disc_state &st, const std::string &me, const mhioc_register_t &r, bool &changed)
{
    uint64_t oldkey = key_value(r.oldkey), newkey = key_value(r.newkey);
    mhd::registration *mine = registration_of(st, me);
    if (mine == nullptr) {
        // A node without a registration has no old key to prove, so anything but 0 is refused.
        if (oldkey != 0)
            return fail(EACCES);
        if (newkey == 0)
            return 0;  // unregistering what is not registered does nothing
        st.keys.push_back({me, newkey, r.aptpl != 0});
    } else {
        if (mine->key != oldkey)
            return fail(EACCES);
        if (newkey == 0) {
            unregister(st, me);
        } else {
            mine->key = newkey;
            mine->aptpl = r.aptpl != 0;
            // A holder that changes its key keeps the reservation, so holder_key must follow;
            // otherwise a preempt naming the new key would not find the reservation.
            if (st.reserved && st.holder == me)
                st.holder_key = newkey;
        }
    }
    // Counts register, preempt and clear, but not reserve. The early returns above leave both the
    // count and the file alone.
    ++st.generation;
    changed = true;
    return 0;
}

int do_reserve(disc_state &st, const std::string &me, const mhioc_resv_desc_t &d, bool &changed)
{
    mhd::registration *mine = registration_of(st, me);
    if (mine == nullptr || mine->key != key_value(d.key))
        return fail(EACCES);
    if (!valid_type(d.type) || d.scope != 0)
        return fail(EINVAL);
    if (st.reserved) {
        // Repeating a reservation one already holds succeeds and changes nothing, but only with
        // the same type; changing the type takes a preempt.
        bool holds = all_registrants(st.type) || st.holder == me;
        return holds && st.type == d.type ? 0 : fail(EACCES);
    }
    st.reserved = true;
    st.holder = me;
    st.holder_key = mine->key;
    st.type = d.type;
    st.scope = d.scope;
    changed = true;
    return 0;
}

int do_preempt(disc_state &st, const std::string &me, const mhioc_preemptandabort_t &p, bool &changed)
{
    mhd::registration *mine = registration_of(st, me);
    if (mine == nullptr || mine->key != key_value(p.resvdesc.key))
        return fail(EACCES);
    if (!valid_type(p.resvdesc.type) || p.resvdesc.scope != 0)
        return fail(EINVAL);
    uint64_t victim = key_value(p.victim_key);
    // Victim 0 takes over an all-registrants reservation; otherwise the victim must be the
    // holder's key. A nonzero victim under types 7 and 8 removes registrations but leaves the
    // reservation as it is.
    bool takes_reservation = st.reserved && (all_registrants(st.type) ? victim == 0 : victim == st.holder_key);
    if (victim == 0 && !takes_reservation)
        return fail(EINVAL);
    size_t before = st.keys.size();
    // The caller's registration survives even when its own key is the victim. If A has key 1 while
    // holder B and C share key 2, A preempting key 2 under type 5 removes both B and C and becomes
    // the holder.
    std::erase_if(st.keys, [&](const mhd::registration &r) {
        return r.initiator != me && (takes_reservation && victim == 0 ? true : r.key == victim);
    });
    if (!takes_reservation && st.keys.size() == before)
        return fail(EACCES);  // the victim key names nobody
    if (takes_reservation) {
        st.holder = me;
        // Read from the request, since the erase above may have moved the registrations and left
        // mine pointing at another entry.
        st.holder_key = key_value(p.resvdesc.key);
        st.type = p.resvdesc.type;
        st.scope = p.resvdesc.scope;
    }
    ++st.generation;
    changed = true;
    return 0;
}

int do_clear(disc_state &st, const std::string &me, const mhioc_resv_key_t &key, bool &changed)
{
    mhd::registration *mine = registration_of(st, me);
    if (mine == nullptr || mine->key != key_value(key))
        return fail(EACCES);
    // The caller's own registration goes too, so it must register again before it can reserve.
    st.keys.clear();
    st.reserved = false;
    ++st.generation;
    changed = true;
    return 0;
}

int read_keys(disc_state &st, mhioc_inkeys_t *in)
{
    if (in == nullptr || in->li == nullptr || (in->li->listsize > 0 && in->li->list == nullptr))
        return fail(EINVAL);
    in->generation = st.generation;
    // Reports the full count even when the list is shorter: three keys with a listsize of 2 give
    // listlen 3 and two filled entries, so the caller can see that it needs a larger list.
    in->li->listlen = static_cast<uint32_t>(st.keys.size());
    for (uint32_t i = 0; i < in->li->listsize && i < st.keys.size(); ++i)
        key_bytes(st.keys[i].key, in->li->list[i]);
    return 0;
}

int read_reservation(disc_state &st, mhioc_inresvs_t *in)
{
    if (in == nullptr || in->li == nullptr || (in->li->listsize > 0 && in->li->list == nullptr))
        return fail(EINVAL);
    in->generation = st.generation;
    // Set even when listsize is 0, so a caller can ask whether a reservation exists without
    // supplying a list.
    in->li->listlen = st.reserved ? 1 : 0;
    if (st.reserved && in->li->listsize > 0) {
        mhioc_resv_desc_t &d = in->li->list[0];
        memset(&d, 0, sizeof d);
        // An all-registrants reservation has no single holder: its key reads 0.
        key_bytes(all_registrants(st.type) ? 0 : st.holder_key, d.key);
        d.type = static_cast<uint8_t>(st.type);
        d.scope = static_cast<uint8_t>(st.scope);
    }
    return 0;
}

void sleep_ms(int ms)
{
    if (ms <= 0)
        return;
    // 1500 ms becomes 1 s and 500000000 ns. nanosleep writes the time left back into t, so an
    // interrupted wait goes on with the rest instead of starting over.
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}

int scsi2_request(disc_state &st, const std::string &me, unsigned long request, void *arg, bool &changed,
                  int &wait_ms)
{
    switch (request) {
    case MHIOCSTATUS:
        // 1 is an answer, not an error: another node holds the disc. The caller's own hold reads
        // 0, like no hold.
        return scsi2_held_elsewhere(st, me) ? 1 : 0;
    case MHIOCQRESERVE:
    case MHIOCTKOWN:
        // Applies to the caller's own registration as well, and to take-ownership as much as to a
        // plain reserve.
        if (!st.keys.empty() || st.reserved)
            return fail(EACCES);
        if (request == MHIOCQRESERVE) {
            if (scsi2_held_elsewhere(st, me))
                return fail(EACCES);
            // A repeated reserve by the holder changes nothing, so the delays of an earlier
            // take-ownership stay on record.
            if (st.scsi2_holder != me) {
                st.scsi2_holder = me;
                st.tkown_delays_known = false;
                changed = true;
            }
            return 0;
        }
        {
            // Take-ownership resets the bus (breaking another node's hold),
            // reserves, and holds still for the minimum ownership delay.
            const mhioctkown *t = static_cast<const mhioctkown *>(arg);
            // Without an argument all three delays are 0 and the request does not wait.
            int delays[3] = {0, 0, 0};
            if (t != nullptr) {
                delays[0] = t->reinstate_resv_delay;
                delays[1] = t->min_ownership_delay;
                delays[2] = t->max_ownership_delay;
            }
            st.scsi2_holder = me;
            st.tkown_delays_known = true;
            memcpy(st.tkown_delays, delays, sizeof delays);
            changed = true;
            // Handed back rather than slept here, because the disc lock is still held at this
            // point.
            wait_ms = delays[1];
            return 0;
        }
    case MHIOCRELEASE:
        if (!st.keys.empty() || st.reserved)
            return fail(EACCES);
        if (st.scsi2_holder == me) {
            st.scsi2_holder.clear();
            changed = true;
        }
        return 0;  // a release by a node that holds nothing is no error
    case MHIOCENFAILFAST: {
        if (arg == nullptr)
            return fail(EINVAL);
        unsigned ms = *static_cast<const unsigned *>(arg);
        // The old entry goes first, so a node has at most one after this; a time of 0 just
        // switches failfast off.
        std::erase_if(st.failfast, [&](const auto &f) { return f.first == me; });
        if (ms != 0)
            st.failfast.emplace_back(me, ms);
        changed = true;
        return 0;
    }
    }
    return fail(ENOTTY);
}

// The checks run in a fixed order that decides the error: no persistent-reservation support gives
// ENOTSUP before another node's SCSI-2 hold gives EACCES, and both come before the argument check.
// They cover the two read requests as well.
int group_request(disc_state &st, const std::string &me, unsigned long request, void *arg, bool &changed)
{
    if (!st.pgr3)
        return fail(ENOTSUP);
    if (scsi2_held_elsewhere(st, me))
        return fail(EACCES);
    if (arg == nullptr)
        return fail(EINVAL);
    switch (request) {
    case MHIOCGRP_INKEYS:
        return read_keys(st, static_cast<mhioc_inkeys_t *>(arg));
    case MHIOCGRP_INRESV:
        return read_reservation(st, static_cast<mhioc_inresvs_t *>(arg));
    case MHIOCGRP_REGISTER:
        return do_register(st, me, *static_cast<const mhioc_register_t *>(arg), changed);
    case MHIOCGRP_RESERVE:
        return do_reserve(st, me, *static_cast<const mhioc_resv_desc_t *>(arg), changed);
    case MHIOCGRP_PREEMPTANDABORT:
        return do_preempt(st, me, *static_cast<const mhioc_preemptandabort_t *>(arg), changed);
    case MHIOCGRP_CLEAR:
        return do_clear(st, me, *static_cast<const mhioc_resv_key_t *>(arg), changed);
    }
    return fail(ENOTTY);
}

int media_info(const mhd::disc_session &disc, dk_minfo_ext *info)
{
    if (info == nullptr)
        return fail(EINVAL);
    info->dki_media_type = DK_FIXED_DISK;
    info->dki_lbsize = disc.state.lbsize;
    info->dki_pbsize = disc.state.pbsize;
    // Capacity counts whole logical blocks, dropping the remainder: 1000000 bytes at 512 give
    // 1953. parse_record keeps lbsize at 1 or more.
    info->dki_capacity = disc.capacity_bytes / disc.state.lbsize;
    return 0;
}

}  // namespace

extern "C" int mhd_ioctl(int fd, unsigned long request, void *arg)
{
    // Requests this device does not know are refused before the disc is opened or locked.
    const char *name = request_name(request);
    if (name == nullptr && request != USCSICMD)
        return fail(ENOTTY);
    std::string me = mhd::initiator_name();
    int wait_ms = 0;
    int result, err;
    {
    // The inner block bounds the session: its closing brace releases the lock before the wait
    // below.
    mhd::disc_session disc;
    if (disc.open(fd) != 0)
        return -1;
    bool changed = false;
    // No take_fault on this path, because scsi_command makes that call itself; a second one could
    // spend a fault twice.
    if (request == USCSICMD) {
        result = mhd::scsi_command(disc.state, me, static_cast<uscsi_cmd *>(arg), changed);
    } else if (const mhd::fault *f = mhd::take_fault(disc.state, name, me, changed)) {
        result = fail(f->error);
    } else if (request == DKIOCGMEDIAINFOEXT) {
        result = media_info(disc, static_cast<dk_minfo_ext *>(arg));
    } else if (request >= MHIOCGRP_INKEYS && request <= MHIOCGRP_CLEAR) {
        // Chosen by numeric range, so a further group request needs a code between those of INKEYS
        // and CLEAR to get here.
        result = group_request(disc.state, me, request, arg, changed);
    } else {
        result = scsi2_request(disc.state, me, request, arg, changed, wait_ms);
    }
    // Saved before commit and the session's destructor, whose system calls may overwrite the
    // handler's errno.
    err = errno;
    // A failed request may need storing too, since a fault that made it fail has spent one of its
    // count.
    if (changed && disc.commit() != 0) {
        // The disc could not keep what it did: the request did not happen.
        return fail(EIO);
    }
    }
    sleep_ms(wait_ms);  // outside the lock: other nodes may speak meanwhile
    errno = err;
    return result;
}
