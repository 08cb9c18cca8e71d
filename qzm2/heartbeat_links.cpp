// Link and machine state rules and the checks of a received status block.
// See heartbeat_links.h.
#include "heartbeat_links.h"
#include "heartbeat_text.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>

#include "qzmlib/state_names.h"

int64_t hb_stream_stopped_after(long poll_time, long heartbeat_timeout)
{
    int64_t polls = 2 * static_cast<int64_t>(poll_time);
    int64_t half = heartbeat_timeout / 2;
    // At least a second: the clock counts whole seconds, and a stopping
    // time of none would find the stream stopped at every tick.
    int64_t after = polls < half ? polls : half;
    return after < 1 ? 1 : after;
}

bool hb_on_time_after_stop(int64_t last, int64_t accepted_at, int64_t s, const hb_stream_time &when)
{
    if (when.poll_time <= 0 || when.timeout <= 0 || when.now < accepted_at)
        return false;
    // The peer numbers one block a poll, a little slower under load (a
    // cycle is a poll and its work); the clocks count whole seconds.  A
    // block that lags the count by `lag` numbers was sent at least `lag`
    // polls ago: a replayed one of the same run is as old as its capture.
    // Kept below the time-out, no block of that run taken this way is older
    // than a peer's silence that lets this node take its services over.  A
    // block of an earlier run of the peer's daemon is told from one of this
    // run by its run stamp, where it carries one (valid_heartbeat_check).
    const int64_t lag = std::min<int64_t>(4, when.timeout / when.poll_time - 2);
    if (lag < 0)
        return false;
    const int64_t expected = last + (when.now - accepted_at) / when.poll_time;
    return s > last + 4 && s <= expected + 1 && s >= expected - lag;
}

static bool refused_before(const hb_sequence_memory &m, int64_t s)
{
    for (int64_t r : m.refused)
        if (r == s)
            return true;
    return false;
}

static void remember_refused(hb_sequence_memory &m, int64_t s)
{
    if (refused_before(m, s))
        return;
    m.refused[m.next_slot] = s;
    m.next_slot = (m.next_slot + 1) % hb_sequence_memory::slots;
}

void hb_printable_host_name(status_block &block)
{
    block.hostname[15] = '\0';
    for (char &c : block.hostname)
        if (c != '\0' && !std::isprint(static_cast<unsigned char>(c)))
            c = '_';
}

bool hb_run_current(uint64_t stamp, uint64_t link_stamp, hb_run_memory *peer, const char *type, unsigned id,
                    const char *source, const std::string &peer_name, hb_log_sink &log)
{
    const uint64_t newest = std::max(link_stamp, peer != nullptr ? peer->stamp : 0);
    if (stamp >= newest) {
        if (peer != nullptr)
            peer->stamp = stamp;
        return true;
    }
    // Once per run of the peer's, not once per datagram.
    if (peer == nullptr || peer->reported != newest) {
        if (peer != nullptr)
            peer->reported = newest;
        log.user(3, heartbeat_format("%s heartbeat ID=%d from %s: heartbeats of an earlier run of %s's daemon "
                                     "refused (run %llu, the running one is %llu)",
                                     type, static_cast<int>(id), source, peer_name.c_str(),
                                     static_cast<unsigned long long>(stamp),
                                     static_cast<unsigned long long>(newest)));
    }
    return false;
}

// Takes number `s` in on the link: the window moves to it and the stream
// runs from now on.
static void take_number(int64_t s, int64_t &last_sequence, hb_sequence_memory &memory, const hb_stream_time &when,
                        bool restart_adopted, bool forget_refused)
{
    memory.restart_adopted = restart_adopted;
    last_sequence = s;
    memory.accepted = true;
    memory.accepted_at = when.now;
    memory.last_reported = -1;
    memory.last_heard_again = false;
    memory.out_of_sequence = false;
    if (forget_refused) {
        for (int64_t &r : memory.refused)
            r = -1;
    }
}

int valid_heartbeat_check(status_block &block, int size, const char *type, const hb_source_text &source,
                          int64_t &last_sequence, hb_sequence_memory &memory, const hb_stream_time &when,
                          hb_check_model &model, hb_log_sink &log, uint64_t run_stamp, hb_run_memory *peer)
{
    (void)size;
    unsigned id = block.heartbeat_id;
    if (block.config_crc != model.own_config_crc()) {
        hb_printable_host_name(block);
        model.bad_heartbeat(block, type, source.c_str());
        return hb_bad_crc;
    }
    unsigned count = block.service_count();
    if (count > static_cast<unsigned>(status_block_max_services)) {
        if (log.debug_wanted(1))
            log.debug(1, heartbeat_format("Bad %s heartbeat packet from %s (ID=%d) service count: %d,", type,
                                source.c_str(), static_cast<int>(id), static_cast<int>(count)));
        return hb_bad_count;
    }
    if (id >= model.heartbeat_count()) {
        if (log.debug_wanted(1))
            log.debug(1, heartbeat_format("Bad %s heartbeat packet from %s ID number %d, packet ignored", type,
                                source.c_str(), static_cast<int>(id)));
        return hb_bad_id;
    }
    if (!model.ends_here(id)) {
        log.debug(0, heartbeat_format("Ignoring %s heartbeat %u from %s \"%s\", should go to %s", type, id,
                            source.c_str(), model.source_name(id).c_str(), model.dest_name(id).c_str()));
        return hb_not_here;
    }
    if (!model.has_status_block(id)) {
        log.debug(0, heartbeat_format("No status block for %s heartbeat %u from %s %s", type, id, source.c_str(),
                            model.source_name(id).c_str()));
        return hb_not_here;
    }
    for (unsigned i = 0; i < count; ++i) {
        unsigned inumber = block.service[i].inumber();
        if (inumber >= model.instance_count() || !model.instance_of_source(inumber, id)) {
            log.debug(0, heartbeat_format("%s heartbeat from %s reports on invalid instance %u", type, source.c_str(),
                                inumber));
            return hb_bad_instance;
        }
    }
    const int length = status_block_header_size + 24 * static_cast<int>(count);
    // The run of the sender's daemon, where the block carries it.  The
    // numbers of an earlier run say nothing of the running one: they may
    // fall in its window or follow what it has reached.
    if (run_stamp != 0) {
        if (!hb_run_current(run_stamp, memory.stamp, peer, type, id, source.c_str(), model.source_name(id), log)) {
            // Heard, as far as the medium vouches for the sender, and no
            // more: it may hold start-ups, never move the link.
            memory.out_of_sequence = true;
            return hb_out_of_sequence;
        }
        if (run_stamp > memory.stamp) {
            // A run this link has not followed yet: the peer's restart (the
            // peer's services are learnt again from it) where the link has
            // followed an earlier one, else the link's first contact.
            take_number(block.sequence_num, last_sequence, memory, when, memory.accepted, true);
            memory.stamp = run_stamp;
            return length;
        }
    }
    // The window.  Only an accepted block moves the stored number: a block
    // at or below it (a repeat, or an old datagram replayed by anyone who
    // captured one) must not drag it back, or the peer's genuine next block
    // would fall outside and the link time out while the peer runs.  A
    // number outside the window (a restarted peer counting from the start,
    // or one that skipped polls) is remembered, and adopted when its
    // successor follows, but only once the stream being followed has
    // stopped: while the peer's blocks keep arriving, two captured blocks
    // replayed in order must not take the link over.
    int64_t l = last_sequence;
    int64_t s = block.sequence_num;
    bool in_window = l < s && s <= l + 4;
    bool stream_stopped = !memory.accepted || when.now - memory.accepted_at > when.stopped_after;
    bool restart = !in_window && s != l && stream_stopped && refused_before(memory, s - 1);
    // A peer heard again after a partition has counted on meanwhile: its
    // first block is beyond the window, and waiting for its successor
    // would hold back, a poll or a restart later, the split brain the
    // partition may have left.  The count of the time since the last
    // accepted block vouches for it as a successor does.
    bool on_time = !in_window && !restart && stream_stopped && memory.accepted &&
                   hb_on_time_after_stop(l, memory.accepted_at, s, when);
    if (in_window || restart || on_time) {
        // A restart, for the links and the machine, is a run that went back
        // below the window, or one that came up again to the last number
        // accepted after the stream had stopped and now goes on from it: its
        // predecessor was heard after the stop, as a refused one is.  A
        // number that skipped ahead is simply newer than what they hold.
        take_number(s, last_sequence, memory, when,
                    (restart && s < l) || (in_window && s == l + 1 && memory.last_heard_again), restart);
        return length;
    }
    if (s == l) {
        // The peer's repeated transmissions of one number arrive while its
        // stream runs.  The same number after the stream stopped is none of
        // them: a restarted peer's new run has come up to it (or someone
        // sends the block again).
        memory.out_of_sequence = stream_stopped;
        if (stream_stopped)
            memory.last_heard_again = true;
        return hb_out_of_sequence;  // without a word, either way
    }
    memory.out_of_sequence = true;
    remember_refused(memory, s);
    if (s == memory.last_reported)
        return hb_out_of_sequence;  // named already since the last accepted block
    memory.last_reported = s;
    log.debug(0, heartbeat_format("Discarding out of sequence %s heartbeat ID=%d from %s (%ld -> %ld)", type,
                        static_cast<int>(id), source.c_str(), static_cast<long>(l), static_cast<long>(s)));
    return hb_out_of_sequence;
}

std::string heartbeat_status_line(int id, heartbeat_state state, int64_t sequence_num,
                                  int64_t update_time)
{
    return heartbeat_format("H %u %s %lu %lu\n", static_cast<unsigned>(id), heartbeat_state_name(state),
                  static_cast<unsigned long>(sequence_num), static_cast<unsigned long>(update_time));
}

int64_t hb_reader_lag_allowed(int poll_time)
{
    return 2 * static_cast<int64_t>(poll_time) + 2;
}

int64_t hb_writer_lag_allowed(int poll_time)
{
    return static_cast<int64_t>(poll_time) + 2;
}

bool hb_peer_may_time_out(int64_t written_from, int64_t mono, int timeout, int poll_time)
{
    return mono - written_from > static_cast<int64_t>(timeout) - (static_cast<int64_t>(poll_time) + 1);
}

int64_t hb_link_come_up_seconds(int poll_time)
{
    return 6 * static_cast<int64_t>(poll_time > 0 ? poll_time : 1);
}

int64_t hb_silence_provable_from(const hb_link_listened &listened, int timeout, int poll_time)
{
    int64_t from = std::max(listened.listening_since, listened.heard_unread_at);
    if (listened.own_reader) {
        if (listened.first_read_from == 0)
            return -1;
        from = std::max(from, listened.first_read_from);
    }
    if (from <= 0)
        return 0;
    return from + timeout + hb_link_come_up_seconds(poll_time);
}

int64_t hb_listening::at_poll(int64_t mono, int poll_time)
{
    int64_t gap = last_poll != 0 ? mono - last_poll : 0;
    last_poll = mono;
    if (gap <= 2 * static_cast<int64_t>(poll_time))
        return 0;
    since = mono;
    return gap;
}

hb_link_result heartbeat_state_change_rule(hb_link_view &link, hb_machine_sequence &machine,
                                           int64_t now, int64_t mono, int timeout, int poll_time,
                                           hb_log_sink &log)
{
    hb_link_result result;
    heartbeat_state entry = link.state;
    if (link.own_reader && link.reader_replaced_at != 0) {
        link.first_read_from = 0;
        link.reader_new_after = link.reader_replaced_at;
        link.reader_replaced_at = 0;
    }
    if (link.own_reader && link.read_from != 0) {
        const bool gap =
            link.last_read_from != 0 && link.read_from - link.last_read_from > hb_reader_lag_allowed(poll_time);
        if (gap)
            link.reader_since = link.read_from;
        // A read that began after the reader was replaced is the new one's
        // (the whole second of the replacement may still hold the old
        // one's last read).
        if (link.read_from > link.reader_new_after) {
            if (link.first_read_from == 0 || gap)
                link.first_read_from = link.read_from;
            link.reader_new_after = 0;
        }
        link.last_read_from = link.read_from;
    }
    result.old_state = entry;
    const int64_t n = link.block_sequence;
    const int64_t c = link.sequence_num;

    // A block the sequence check took in as a restarted peer's is new
    // whatever its number: the peer's previous run may have ended at that
    // very number, or one or two above it (a restart soon after another),
    // and a link that waited for the new run to pass the old one would time
    // out while the peer sends.  It is neither a repeat nor a delayed block:
    // the check has seen its predecessor refused after the old run stopped.
    const bool restarted = link.block_restarted;
    link.new_data_this_poll = n != 0 && (restarted || n > c || n < c - 1);
    if (link.new_data_this_poll) {
        int32_t missed = static_cast<int32_t>(n - c - 1);
        if (link.state == down && c <= n && n <= c + 1 && !restarted) {
            // The number right after the last one while down: a datagram that
            // waited in some queue, not a live peer.
            if (link.last_delayed_heartbeat_reported == 0 || link.last_delayed_heartbeat_reported < n) {
                link.last_delayed_heartbeat_reported = n;
                log.debug(0, heartbeat_format("Discarding %lds delayed down heartbeat ID=%d seq %ld",
                                    static_cast<long>(mono - link.update_mono - (n - c) * poll_time),
                                    link.id, static_cast<long>(n)));
            }
            return result;
        }
        link.last_delayed_heartbeat_reported = 0;
        if (missed > 1 && (link.state == up || link.state == down) && log.debug_wanted(4))
            log.debug(4, heartbeat_format("Missed %d %s heartbeat%s (id=%d) from %s (%ld->%ld)\n", missed,
                                link.type, missed == 1 ? "" : "s", link.id, link.source_machine,
                                static_cast<long>(c), static_cast<long>(n)));
        if (log.debug_wanted(7))
            log.debug(7, heartbeat_format("Got %s heartbeat (%d) seq %ld from %s\n", link.type, link.id,
                                static_cast<long>(n), link.source_machine));
        switch (link.state) {
        case never_seen:
        case down:
            log.user(5, heartbeat_format("%s heartbeat (%d, seq %ld) from %s OK", link.type, link.id,
                               static_cast<long>(n), link.source_machine));
            link.state = up;
            [[fallthrough]];
        case up: {
            link.update_time = now;
            link.update_mono = mono;
            // A restart the machine has not followed yet: this link went back
            // from a number of the machine's own run (another link that went
            // back earlier took the machine below it already).  It is the
            // machine's newest block, above any other of this poll but a
            // higher restarted one.
            bool new_restart = restarted && c <= machine.last_sequence_num;
            bool take = new_restart ? !machine.restarted || n > machine.this_sequence_num
                                    : !machine.restarted && n > machine.this_sequence_num &&
                                          (n > machine.last_sequence_num || n < machine.last_sequence_num - 2);
            if (take) {
                machine.last_heartbeat_time = now;
                machine.this_sequence_num = n;
                machine.restarted = new_restart;
                result.take_block = true;
            }
            break;
        }
        case disc_check:
            link.state = never_seen;
            break;
        default:
            break;
        }
        link.sequence_num = n;
        link.block_restarted = false;
    } else if (link.state == up) {
        // On the monotonic clock: a wall-clock step neither times a live
        // link out nor keeps a dead one up.  Silence counts from the last
        // block (or from when this node or the link's reader listened
        // again) up to where this node really listened: a reader of its own
        // that hangs has heard nothing since its last read began.
        const int64_t quiet_from =
            std::max({link.update_mono, link.listening_since, link.own_reader ? link.reader_since : 0});
        const int64_t heard_until = link.own_reader ? std::min(mono, link.read_from) : mono;
        if (quiet_from + timeout < heard_until) {
            log.user(5, heartbeat_format("%s heartbeat (%d, last seq %ld) from %s DOWN", link.type, link.id,
                               static_cast<long>(c), link.source_machine));
            link.state = down;
        } else if (quiet_from + timeout < mono && mono - heard_until > hb_reader_lag_allowed(poll_time)) {
            if (!link.reader_held)
                log.user(2, heartbeat_format("%s heartbeat (%d) from %s: this node's reader has completed no read "
                                             "for %lds; the link is held, service startups held",
                                             link.type, link.id, link.source_machine,
                                             static_cast<long>(mono - heard_until)));
            link.reader_held = true;
        }
    }
    if (link.reader_held && (link.state != up || link.new_data_this_poll ||
                             mono - (link.own_reader ? link.read_from : mono) <= hb_reader_lag_allowed(poll_time))) {
        log.user(5, heartbeat_format("%s heartbeat (%d) from %s: this node's reader reads again", link.type, link.id,
                                     link.source_machine));
        link.reader_held = false;
    }

    // override_heartbeat_state: a disc link whose reader backs off shows
    // disc_check; every other link shows its state unchanged.
    if (link.is_disc && link.block_suspends_disc)
        link.state = disc_check;

    if (link.state == entry) {
        if (log.debug_wanted(9))
            log.debug(9, heartbeat_format("%s %s heartbeat (%d) state: %s.\n", link.source_machine, link.type,
                                link.id, heartbeat_state_name(link.state)));
    } else {
        result.state_changed = true;
        if (log.debug_wanted(5))
            log.debug(5, heartbeat_format("%s %s heartbeat (%d) state change: %s -> %s.\n", link.source_machine,
                                link.type, link.id, heartbeat_state_name(entry),
                                heartbeat_state_name(link.state)));
        std::string line = heartbeat_status_line(link.id, link.state, link.sequence_num, link.update_time);
        if (line.size() > 143)
            line.resize(143);
        log.event(line);
    }
    return result;
}

void check_machine_heartbeats_rule(const hb_machine_view &m, const char *product,
                                   hb_machine_actions &act, hb_log_sink &log)
{
    int u = m.net_heartbeats_up + m.disc_heartbeats_up + m.serial_heartbeats_up;
    if (!m.is_local && log.debug_wanted(6))
        log.debug(6, heartbeat_format("%s: active net+disc+serial heartbeats: %d+%d+%d=%d\n", m.name,
                            m.net_heartbeats_up, m.disc_heartbeats_up, m.serial_heartbeats_up, u));
    if (u > 0) {
        int64_t s = m.this_sequence_num;
        if (s == 0 || (!m.restarted && m.last_sequence_num - 1 <= s && s <= m.last_sequence_num)) {
            if (m.mstate == down && m.heard_unread && !m.is_local)
                act.hold_starts();
            return;
        }
        if (m.mstate == never_seen)
            log.user(6, heartbeat_format("Established contact with %s", m.name));
        else if (m.mstate == down)
            log.user(2, heartbeat_format("Regained contact with %s", m.name));
        act.set_state(up);
        if (m.restarted || (0 < s && s < m.last_sequence_num - 1)) {
            log.debug(0, heartbeat_format("%s has been restarted on %s (sequence %ld->%ld)", product, m.name,
                                static_cast<long>(m.last_sequence_num), static_cast<long>(s)));
            act.restarted();
        }
        act.extract_services();
        return;
    }
    if (m.mstate == never_seen)
        return;
    if (m.mstate == up)
        log.user(2, heartbeat_format("Lost contact with %s", m.name));
    if (m.mstate != down)
        act.set_instances(m.server_halt_flag);
    act.set_state(down);
    // Lost by its links, yet its daemon is heard: blocks this node refuses
    // (a restart soon after another sends one block before it restarts
    // again; a peer's own block replayed; a queue that delivered late) keep
    // coming.  A peer that is heard is not gone, and its services must not
    // start here while it may run them.
    if (m.heard_unread && !m.is_local)
        act.hold_starts();
}

std::string heartbeat_format(const char *fmt, ...)
{
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0)
        return std::string();
    return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}
