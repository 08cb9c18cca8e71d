// Link and machine state rules and the checks of a received block, as tables
// of polls: each row feeds one poll and states what the link or machine must
// show afterwards and which lines it must have written.
#include "heartbeat_links.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

struct RecordingLog : hb_log_sink {
    int level = 9;
    std::vector<std::string> lines;  // "D<level> text", "U<severity> text", "E text"
    bool debug_wanted(int l) const override { return l <= level; }
    void debug(int l, const std::string &t) override
    {
        if (l <= level)
            lines.push_back("D" + std::to_string(l) + " " + t);
    }
    void user(int s, const std::string &t) override { lines.push_back("U" + std::to_string(s) + " " + t); }
    void event(const std::string &t) override { lines.push_back("E " + t); }
    bool has(const std::string &prefix) const
    {
        for (const auto &l : lines)
            if (l.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
    int count(const std::string &prefix) const
    {
        int n = 0;
        for (const auto &l : lines)
            n += l.rfind(prefix, 0) == 0;
        return n;
    }
};

// A cluster of two machines: heartbeat 0 from peer "n2" to us ("n1") with a
// status block, heartbeat 1 from us to n2, heartbeat 2 from n2 to us without
// a status block; instances 0-1 run on n1, 2-3 on n2.
struct TwoNodes : hb_check_model {
    uint16_t crc = 0x1234;
    int gate_calls = 0;
    std::string gate_host;
    uint16_t own_config_crc() const override { return crc; }
    unsigned heartbeat_count() const override { return 3; }
    unsigned instance_count() const override { return 4; }
    bool ends_here(unsigned id) const override { return id != 1; }
    bool has_status_block(unsigned id) const override { return id == 0; }
    std::string source_name(unsigned id) const override { return id == 1 ? "n1" : "n2"; }
    std::string dest_name(unsigned id) const override { return id == 1 ? "n2" : "n1"; }
    bool instance_of_source(unsigned inumber, unsigned id) const override
    {
        return (inumber >= 2) == (id != 1);
    }
    void bad_heartbeat(const status_block &b, const char *, const char *) override
    {
        ++gate_calls;
        gate_host.assign(b.hostname, strnlen(b.hostname, 16));
    }
};

status_block block(unsigned id, int64_t seq, uint16_t crc, std::vector<unsigned> instances)
{
    status_block b;
    std::memset(&b, 0, sizeof b);
    std::memcpy(b.hostname, "n2", 2);
    b.heartbeat_id = static_cast<uint16_t>(id);
    b.config_crc = crc;
    b.heartbeat_version = 3;
    b.sequence_num = seq;
    for (size_t i = 0; i < instances.size() && i < 64; ++i)
        b.service[i].status_word = hb_service_record::make_word(instances[i], 1, 3, true, true);
    b.set_service_count(static_cast<unsigned>(instances.size()));
    return b;
}

// Rows of a table of polls: one every 2 s from `from` to `to`, each made
// by `row` from its monotonic second; and several such runs in a row.
template <class Row, class Make>
std::vector<Row> every_two_seconds(int64_t from, int64_t to, Make row)
{
    std::vector<Row> rows;
    for (int64_t mono = from; mono <= to; mono += 2)
        rows.push_back(row(mono));
    return rows;
}

// Disc link 4 from n2, read by a reader of this node's own (the disc child).
hb_link_view disc_link_read_here()
{
    hb_link_view link;
    link.id = 4;
    link.type = "disc";
    link.source_machine = "n2";
    link.own_reader = true;
    return link;
}

template <class Row>
std::vector<Row> joined(std::initializer_list<std::vector<Row>> parts)
{
    std::vector<Row> all;
    for (const auto &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

} // namespace

TEST(heartbeat_links, valid_heartbeat_codes)
{
    struct Case {
        const char *what;
        status_block b;
        int expect;
        const char *line;  // a line that must have been written, or ""
    };
    std::vector<Case> cases = {
        {"accepted, two records", block(0, 10, 0x1234, {2, 3}), 40 + 48, ""},
        {"other configuration", block(0, 10, 0x9999, {2}), hb_bad_crc, ""},
        {"too many records", [] { auto b = block(0, 10, 0x1234, {}); b.set_service_count(65); return b; }(),
         hb_bad_count, "D1 Bad net heartbeat packet from 10.0.0.2:1195 (ID=0) service count: 65,"},
        {"id out of range", block(3, 10, 0x1234, {}), hb_bad_id,
         "D1 Bad net heartbeat packet from 10.0.0.2:1195 ID number 3, packet ignored"},
        {"goes to another machine", block(1, 10, 0x1234, {}), hb_not_here,
         "D0 Ignoring net heartbeat 1 from 10.0.0.2:1195 \"n1\", should go to n2"},
        {"no status block here", block(2, 10, 0x1234, {}), hb_not_here,
         "D0 No status block for net heartbeat 2 from 10.0.0.2:1195 n2"},
        {"instance of this machine", block(0, 10, 0x1234, {2, 1}), hb_bad_instance,
         "D0 net heartbeat from 10.0.0.2:1195 reports on invalid instance 1"},
        {"instance beyond the table", block(0, 10, 0x1234, {4}), hb_bad_instance,
         "D0 net heartbeat from 10.0.0.2:1195 reports on invalid instance 4"},
    };
    for (Case &c : cases) {
        TwoNodes model;
        RecordingLog log;
        int64_t last = 9;
        hb_sequence_memory memory;
        const hb_stream_time when{100, 2};
        EXPECT_EQ(valid_heartbeat_check(c.b, 1576, "net", "10.0.0.2:1195", last, memory, when, model, log),
                  c.expect)
            << c.what;
        if (*c.line) {
            EXPECT_TRUE(log.has(c.line)) << c.what;
        }
        EXPECT_EQ(model.gate_calls, c.expect == hb_bad_crc ? 1 : 0) << c.what;
        // Only blocks that passed the other checks move the window.
        EXPECT_EQ(last, c.expect > 0 ? 10 : 9) << c.what;
        EXPECT_EQ(memory.accepted, c.expect > 0) << c.what;
        for (int64_t r : memory.refused)
            EXPECT_EQ(r, -1) << c.what;
    }
}

TEST(heartbeat_links, bad_crc_host_name_is_made_printable)
{
    TwoNodes model;
    RecordingLog log;
    status_block b = block(0, 1, 0x4321, {});
    std::memcpy(b.hostname, "ab\x01\x7f" "cdefghijklmnop", 16);
    int64_t last = -1;
    hb_sequence_memory memory;
    EXPECT_EQ(valid_heartbeat_check(b, 40, "net", "s", last, memory, hb_stream_time{5, 2}, model, log), hb_bad_crc);
    EXPECT_EQ(model.gate_host, "ab__cdefghijklm");
    EXPECT_EQ(last, -1);
}

TEST(heartbeat_links, sequence_window)
{
    // Rows: the clock (seconds; the stream counts as stopped 2 s after the
    // last accepted block), the sequence number received, whether it is
    // accepted, whether the out-of-sequence line is written, whether an
    // accepted number is a restart for the links and the machine (the run
    // went back, or came up again to the last number after the stop), and
    // whether a refused one tells that the sender is heard.  Only an
    // accepted number is stored: the window is always the last accepted one.
    struct Row {
        int64_t t;
        int64_t seq;
        bool accepted;
        bool discard_line;
        bool restart = false;
        bool heard = false;
    };
    std::vector<Row> rows = {
        {10, 1, true, false},    // from -1: within 4
        {10, 1, false, false},   // repeat of one number: silent
        {11, 2, true, false},
        {12, 6, true, false},    // L + 4 still passes
        {13, 11, false, true, false, true},   // L + 5: out of window, and the stream runs:
        {13, 11, false, false, false, true},  //   its repeat: silent
        {14, 12, false, true, false, true},   //   nor is its successor taken
        {17, 13, true, false},   // 5 s without an accepted block: adopted, a skip ahead
        {17, 6, false, true, false, true},    // an old block replayed
        {18, 14, true, false},   //   does not move the window back
        {18, 6, false, true, false, true},
        {18, 6, false, false, false, true},
        {19, 15, true, false},
        {19, 16, true, false},
        {22, 3, false, true, false, true},    // a restarted peer counts from the start,
        {22, 3, false, false, false, true},   //   after its old stream stopped:
        {23, 4, true, false, true},           //   its next number is adopted, a restart
        {23, 4, false, false},                //   and repeated while the stream runs
        {24, 5, true, false},
        // Restarted again after its first block: the next run's same first
        // number is refused as well, and its second one is taken in.
        {27, 2, false, true, false, true},
        {30, 2, false, false, false, true},
        {31, 3, true, false, true},
        // Restarted again once its run was taken in: below the window again.
        {32, 4, true, false},
        {35, 2, false, true, false, true},
        {36, 3, true, false, true},
        // Restarted again, its new run coming up to the last number accepted
        // (its lower ones lost): the same number after the stop is heard,
        // and its successor goes on from there as a restart.
        {40, 3, false, false, false, true},
        {41, 4, true, false, true},
        {41, 4, false, false},
        {42, 5, true, false},
    };
    // Blocks without a run stamp (disc areas, serial frames, a peer of an
    // earlier release) keep these rules exactly, whatever stamp the node
    // holds of the peer's runs.
    for (uint64_t peer_stamp : {uint64_t{0}, uint64_t{5000}}) {
        TwoNodes model;
        RecordingLog log;
        int64_t last = -1, accepted = -1;
        hb_sequence_memory memory;
        hb_run_memory runs;
        runs.stamp = peer_stamp;
        for (const Row &r : rows) {
            log.lines.clear();
            status_block b = block(0, r.seq, 0x1234, {2});
            int got = valid_heartbeat_check(b, 64, "disc", "/dev/x:8", last, memory, hb_stream_time{r.t, 2}, model,
                                            log, 0, &runs);
            EXPECT_EQ(got > 0, r.accepted) << r.t << ": " << r.seq;
            if (!r.accepted) {
                EXPECT_EQ(got, hb_out_of_sequence) << r.t << ": " << r.seq;
                EXPECT_EQ(memory.out_of_sequence, r.heard) << r.t << ": " << r.seq;
            } else {
                accepted = r.seq;
                EXPECT_EQ(memory.restart_adopted, r.restart) << r.t << ": " << r.seq;
            }
            EXPECT_EQ(log.has("D0 Discarding out of sequence disc heartbeat ID=0 from /dev/x:8"), r.discard_line)
                << r.t << ": " << r.seq;
            EXPECT_EQ(last, accepted) << r.t << ": " << r.seq;
        }
        EXPECT_EQ(runs.stamp, peer_stamp);
        EXPECT_EQ(memory.stamp, 0u);
    }
}

// Network heartbeats carry the run stamp of the daemon that sent them.  A
// block of an earlier run than the newest this node took from the peer is
// refused wherever its number falls (it may still tell that the peer is
// heard, as any refused block does); a block of a newer run is taken in at
// once, as the peer's restart where the link followed an earlier run; the
// same run keeps the window.  The stamps are the peer's, shared by its
// links (link 0 and link 5 below).  Rows: the clock, the link, the number
// and stamp received, whether it is accepted, whether an accepted one is a
// restart, whether the earlier-run line is written.
TEST(heartbeat_links, run_stamps_tell_an_earlier_run_from_the_running_one)
{
    struct Row {
        const char *what;
        int64_t t;
        int link;
        int64_t seq;
        uint64_t stamp;
        bool accepted;
        bool restart = false;
        bool line = false;
    };
    std::vector<Row> rows = {
        {"first contact: taken at once, no successor awaited", 10, 0, 50, 100, true},
        {"the run goes on", 11, 0, 51, 100, true},
        {"the same run on the peer's other link: that link's first contact", 11, 5, 51, 100, true},
        {"an earlier run's block inside the window", 12, 0, 53, 90, false, false, true},
        {"another one: named once", 12, 0, 54, 90, false},
        {"an even earlier run, out of the window", 12, 0, 5000, 80, false},
        {"the running one after them", 12, 0, 52, 100, true},
        // The peer's daemon ends; its earlier run's blocks come in order
        // once the stream stopped: the sequence rules alone would take
        // the second as a restart.
        {"the stream stopped, an earlier run's", 20, 0, 3, 90, false},
        {"  and its successor", 21, 0, 4, 90, false},
        {"the peer restarted: its new run at once, a restart", 24, 0, 1, 200, true, true},
        {"  going on", 25, 0, 2, 200, true},
        {"the run the peer ended, replayed into the new one's window", 25, 0, 3, 100, false, false, true},
        {"  and again: named once per running run", 26, 0, 4, 100, false},
        {"  on the other link, which has not heard the new run yet", 26, 5, 53, 100, false},
        {"the new run on the other link: a restart there", 26, 5, 3, 200, true, true},
        {"the new run goes on", 26, 0, 3, 200, true},
        {"an earlier-layout block keeps the window's rules", 27, 0, 4, 0, true},
        {"  out of the window, as they say", 27, 0, 900, 0, false},
    };
    TwoNodes model;
    RecordingLog log;
    hb_run_memory runs;
    std::map<int, int64_t> last = {{0, -1}, {5, -1}};
    std::map<int, hb_sequence_memory> memory;
    for (const Row &r : rows) {
        log.lines.clear();
        status_block b = block(0, r.seq, 0x1234, {2});
        int64_t before = last[r.link];
        int got = valid_heartbeat_check(b, 64, "net", "10.0.0.2:1195", last[r.link], memory[r.link],
                                        hb_stream_time{r.t, 2}, model, log, r.stamp, &runs);
        EXPECT_EQ(got > 0, r.accepted) << r.what;
        EXPECT_EQ(last[r.link], r.accepted ? r.seq : before) << r.what;
        if (r.accepted) {
            EXPECT_EQ(memory[r.link].restart_adopted, r.restart) << r.what;
        } else {
            EXPECT_EQ(got, hb_out_of_sequence) << r.what;
            EXPECT_TRUE(memory[r.link].out_of_sequence) << r.what;  // heard, as far as its medium vouches
        }
        EXPECT_EQ(log.count("U3 net heartbeat ID=0 from 10.0.0.2:1195: heartbeats of an earlier run of n2's daemon "
                            "refused"),
                  r.line ? 1 : 0)
            << r.what;
    }
    EXPECT_EQ(runs.stamp, 200u);
}

// A daemon restarted hot keeps the peers' stamps (the restart hands them
// over), though its links start afresh: an earlier run's block is refused
// from its first poll on, and the running run's first block is taken in at
// once, as first contact.  Without them the earlier run's would be first.
TEST(heartbeat_links, run_stamps_kept_across_this_nodes_restart)
{
    struct Row {
        const char *what;
        uint64_t kept;  // the peer's stamp the restart handed over (0: none)
        uint64_t stamp;
        bool accepted;
    };
    std::vector<Row> rows = {
        {"an earlier run's block, stamp kept", 200, 100, false},
        {"the running run's, stamp kept", 200, 200, true},
        {"a run begun during the restart", 200, 300, true},
        {"an earlier run's block, nothing kept", 0, 100, true},
    };
    for (const Row &r : rows) {
        TwoNodes model;
        RecordingLog log;
        hb_run_memory runs;
        runs.stamp = r.kept;
        int64_t last = -1;
        hb_sequence_memory memory;
        status_block b = block(0, 40, 0x1234, {2});
        int got = valid_heartbeat_check(b, 64, "net", "10.0.0.2:1195", last, memory, hb_stream_time{10, 2}, model,
                                        log, r.stamp, &runs);
        EXPECT_EQ(got > 0, r.accepted) << r.what;
        if (r.accepted) {
            EXPECT_FALSE(memory.restart_adopted) << r.what;
        }
        EXPECT_EQ(runs.stamp, std::max(r.kept, r.accepted ? r.stamp : 0)) << r.what;
    }
}

// A peer heard again after a partition (or after this node's own stall)
// has counted on meanwhile.  Its first block beyond the window is taken at
// once when the time since the last accepted block accounts for its number,
// so a split brain the partition left is read a poll sooner, and before a
// restart of either side can add its own wait.  Anything else out of the
// window still waits for its successor.  Rows: POLL_TIME and
// HEARTBEAT_TIMEOUT, the last accepted number and when it came, the clock
// and the number received, whether it is taken.
TEST(heartbeat_links, a_peer_heard_again_after_a_partition_is_taken_at_its_first_block)
{
    struct Row {
        const char *what;
        int64_t poll, timeout;
        int64_t last, accepted_at, now, seq;
        bool accepted;
    };
    std::vector<Row> rows = {
        {"20 s cut, the peer counted on", 1, 6, 10, 100, 120, 30, true},
        {"the same, its cycles a little slow under load", 1, 6, 10, 100, 120, 27, true},
        {"the clock a second behind the peer", 1, 6, 10, 100, 120, 31, true},
        {"four polls behind the count: sent at most five seconds ago", 1, 6, 10, 100, 120, 26, true},
        {"five behind: as old as a silence that lets this node take over", 1, 6, 10, 100, 120, 25, false},
        {"ahead of the count: no peer counts so fast", 1, 6, 10, 100, 120, 32, false},
        {"a block captured early in the cut, replayed at its end", 1, 6, 10, 100, 120, 15, false},
        {"two-second polls, a 40 s cut", 2, 11, 10, 100, 140, 29, true},
        {"two-second polls, three numbers behind", 2, 11, 10, 100, 140, 27, true},
        {"two-second polls, four behind: eight seconds", 2, 11, 10, 100, 140, 26, false},
        {"the stream has not stopped", 1, 6, 10, 100, 101, 16, false},
        {"the smallest time-out, three behind", 1, 5, 10, 100, 120, 27, true},
        {"the smallest time-out, four behind", 1, 5, 10, 100, 120, 26, false},
        {"a time-out of a poll bounds no age", 1, 1, 10, 100, 120, 30, false},
    };
    for (const Row &r : rows) {
        TwoNodes model;
        RecordingLog log;
        int64_t last = r.last;
        hb_sequence_memory memory;
        memory.accepted = true;
        memory.accepted_at = r.accepted_at;
        hb_stream_time when{r.now, hb_stream_stopped_after(r.poll, r.timeout), r.poll, r.timeout};
        status_block b = block(0, r.seq, 0x1234, {2});
        int got = valid_heartbeat_check(b, 64, "net", "10.0.0.2:1195", last, memory, when, model, log);
        EXPECT_EQ(got > 0, r.accepted) << r.what;
        EXPECT_EQ(last, r.accepted ? r.seq : r.last) << r.what;
        if (r.accepted) {
            EXPECT_FALSE(memory.restart_adopted) << r.what;
            EXPECT_EQ(memory.accepted_at, r.now) << r.what;
        } else {
            EXPECT_EQ(got, hb_out_of_sequence) << r.what;
            EXPECT_TRUE(memory.out_of_sequence) << r.what;  // heard: starts are held
        }
    }
    // A fresh receiver (a daemon just started) has no count to go by.
    TwoNodes model;
    RecordingLog log;
    int64_t last = -1;
    hb_sequence_memory memory;
    status_block b = block(0, 30, 0x1234, {2});
    EXPECT_EQ(valid_heartbeat_check(b, 64, "net", "10.0.0.2:1195", last, memory, hb_stream_time{120, 2, 1, 6}, model,
                                    log),
              hb_out_of_sequence);
}

namespace {

// One datagram that reaches the window: when (tenths of a second), its
// number, and whether the peer itself sent it.
struct Arrival {
    int64_t t;
    int64_t seq;
    bool genuine;
};

// The peer's own blocks, one a second in runs of (from, first number,
// count), and a replayer's copies of `captured` (one number after another),
// ten a second from `replay_from` to `replay_to`; sorted by time, the peer's
// block first when both fall in the same tenth.
struct Run {
    int64_t from, first, count;
};

std::vector<Arrival> traffic(std::vector<Run> runs, std::vector<int64_t> captured, int64_t replay_from,
                             int64_t replay_to)
{
    std::vector<Arrival> out;
    for (const Run &r : runs)
        for (int64_t i = 0; i < r.count; ++i)
            out.push_back({r.from + 10 * i, r.first + i, true});
    size_t k = 0;
    for (int64_t t = replay_from; t < replay_to && !captured.empty(); ++t)
        out.push_back({t, captured[k++ % captured.size()], false});
    std::stable_sort(out.begin(), out.end(), [](const Arrival &x, const Arrival &y) {
        return x.t < y.t || (x.t == y.t && x.genuine && !y.genuine);
    });
    return out;
}

} // namespace

// Replays of captured blocks, from a sender that holds no key but can send
// from the peer's address, against the live peer and across a restart of
// either side.  Each case feeds the window in tenths of a second, with
// POLL_TIME 1 s and HEARTBEAT_TIMEOUT 6 s, and checks that the peer's own
// blocks are never refused for longer than the stream's stopping time and
// a poll (3 s, well inside the time-out: no DOWN), and that from the time
// given on the window follows the peer (after each of the peer's blocks the
// last accepted number is the peer's: a replayed copy of the same number
// may have come first).
TEST(heartbeat_links, replays_never_stop_the_peer_and_a_restart_is_taken_in)
{
    const int64_t stopped_after = hb_stream_stopped_after(10, 60);
    ASSERT_EQ(stopped_after, 20);
    struct Case {
        const char *what;
        std::vector<Arrival> arrivals;
        int64_t start_last;    // the window before the first arrival (-1: a fresh receiver)
        int64_t follows_from;  // from this time on the window follows the peer
    };
    std::vector<Case> cases = {
        {"two captured blocks replayed in turn while the peer runs",
         traffic({{0, 100, 30}}, {97, 98}, 5, 300), 99, 0},
        {"the pair, each sent twice in turn", traffic({{0, 100, 30}}, {3, 3, 4, 4}, 5, 300), 99, 0},
        {"one block replayed while the peer restarts",
         traffic({{0, 100, 10}, {140, 1, 15}}, {3}, 5, 300), 99, 150},
        {"one block replayed while the peer restarts at once",
         traffic({{0, 100, 10}, {100, 1, 20}}, {3}, 5, 300), 99, 120},
        {"one block replayed while this node restarts", traffic({{0, 1000, 30}}, {3}, 0, 300), -1, 30},
        {"a restart and no replay", traffic({{0, 100, 10}, {140, 1, 15}}, {}, 0, 0), 99, 150},
        {"the old pair replayed across a restart of the peer",
         traffic({{0, 100, 10}, {140, 1, 15}}, {101, 102}, 5, 300), 99, 150},
    };
    for (const Case &c : cases) {
        TwoNodes model;
        RecordingLog log;
        log.level = -1;
        int64_t last = c.start_last;
        hb_sequence_memory memory;
        if (c.start_last >= 0) {
            memory.accepted = true;
            memory.accepted_at = -5;
        }
        int64_t first_refused = -1;  // the peer's first block refused since its last accepted one
        for (const Arrival &a : c.arrivals) {
            status_block b = block(0, a.seq, 0x1234, {2});
            valid_heartbeat_check(b, 64, "net", "10.0.0.2:1195", last, memory, hb_stream_time{a.t, stopped_after},
                                  model, log);
            if (!a.genuine)
                continue;
            if (last == a.seq) {
                if (first_refused >= 0) {
                    EXPECT_LE(a.t - first_refused, stopped_after + 10) << c.what << ": peer's " << a.seq;
                }
                first_refused = -1;
            } else if (first_refused < 0) {
                first_refused = a.t;
            }
            if (a.t >= c.follows_from) {
                EXPECT_EQ(last, a.seq) << c.what << ": peer's " << a.seq << " at " << a.t / 10.0 << " s";
            }
        }
        EXPECT_EQ(first_refused, -1) << c.what;
    }
}

// The daemon's clock is in whole seconds.  With the smallest time-outs a
// stopping time of half of it rounds down to nothing: any block a second
// after the peer's last one would find the stream stopped, and a replayed
// pair sent just before each of the peer's blocks would take the window
// every second.  The peer sends one block a second (POLL_TIME 1); the pair
// arrives at the start of each second, the peer's block later in it.
TEST(heartbeat_links, a_replayed_pair_takes_no_window_at_the_smallest_time_outs)
{
    for (long timeout : {1L, 2L, 3L, 6L}) {
        const int64_t stopped_after = hb_stream_stopped_after(1, timeout);
        TwoNodes model;
        RecordingLog log;
        log.level = -1;
        int64_t last = 99;
        hb_sequence_memory memory;
        memory.accepted = true;
        for (int64_t t = 0; t < 10; ++t) {
            for (int64_t replayed : {3, 4}) {
                status_block b = block(0, replayed, 0x1234, {2});
                valid_heartbeat_check(b, 64, "net", "10.0.0.2:1195", last, memory, hb_stream_time{t, stopped_after},
                                      model, log);
            }
            status_block b = block(0, 100 + t, 0x1234, {2});
            valid_heartbeat_check(b, 64, "net", "10.0.0.2:1195", last, memory, hb_stream_time{t, stopped_after},
                                  model, log);
            EXPECT_EQ(last, 100 + t) << "HEARTBEAT_TIMEOUT " << timeout << ", second " << t;
        }
    }
}

namespace {

// One poll of a link: the number in its status block (0: none yet) and the
// clock; what the link must show afterwards.
struct Poll {
    int64_t block_seq;
    int64_t now;
    heartbeat_state expect;
    const char *line;   // a line this poll must write, "" for none to check
    bool take = false;  // the link's block becomes the machine's newest
};

void run_polls(hb_link_view link, const std::vector<Poll> &polls, int timeout = 11, int poll_time = 2)
{
    hb_machine_sequence m;
    int row = 0;
    for (const Poll &p : polls) {
        RecordingLog log;
        link.block_sequence = p.block_seq;
        m.last_sequence_num = m.this_sequence_num ? m.this_sequence_num : m.last_sequence_num;
        m.this_sequence_num = 0;
        hb_link_result r = heartbeat_state_change_rule(link, m, p.now, p.now, timeout, poll_time, log);
        EXPECT_EQ(link.state, p.expect) << "row " << row;
        if (*p.line) {
            EXPECT_TRUE(log.has(p.line)) << "row " << row << ": " << p.line;
        }
        EXPECT_EQ(r.take_block, p.take) << "row " << row;
        EXPECT_EQ(r.state_changed, r.old_state != link.state) << "row " << row;
        // every change, and only a change, goes to the event notifier
        EXPECT_EQ(log.count("E H "), r.state_changed ? 1 : 0) << "row " << row;
        ++row;
    }
}

} // namespace

TEST(heartbeat_links, link_comes_up_times_out_and_needs_two_numbers_after_down)
{
    hb_link_view link;
    link.id = 4;
    link.source_machine = "n2";
    run_polls(link, {
        {0, 1000, never_seen, "D9 n2 net heartbeat (4) state: Unavailable."},
        {1, 1002, up, "U5 net heartbeat (4, seq 1) from n2 OK", true},
        {2, 1004, up, "D7 Got net heartbeat (4) seq 2 from n2", true},
        {2, 1010, up, ""},
        {2, 1015, up, ""},                 // 1004 + 11 = 1015: not yet more than the timeout
        {2, 1016, down, "U5 net heartbeat (4, last seq 2) from n2 DOWN"},
        {3, 1018, down, "D0 Discarding 12s delayed down heartbeat ID=4 seq 3"},
        {3, 1020, down, ""},               // reported once per number
        {5, 1022, up, "U5 net heartbeat (4, seq 5) from n2 OK", true},
        {9, 1024, up, "D4 Missed 3 net heartbeats (id=4) from n2 (5->9)", true},
    });
}

TEST(heartbeat_links, delayed_line_only_once_per_number)
{
    hb_link_view link;
    link.id = 1;
    link.source_machine = "n2";
    link.state = down;
    link.sequence_num = 7;
    link.update_time = 100;
    link.update_mono = 100;
    hb_machine_sequence m;
    RecordingLog log;
    link.block_sequence = 8;
    heartbeat_state_change_rule(link, m, 120, 120, 11, 2, log);
    heartbeat_state_change_rule(link, m, 122, 122, 11, 2, log);
    EXPECT_EQ(log.count("D0 Discarding"), 1);
    EXPECT_EQ(link.sequence_num, 7);  // C stays
    EXPECT_EQ(link.update_time, 100);
    EXPECT_EQ(link.state, down);
}

TEST(heartbeat_links, peer_restart_on_a_link)
{
    hb_link_view link;
    link.id = 2;
    link.source_machine = "n2";
    run_polls(link, {
        {100, 5000, up, "", true},
        {101, 5002, up, "", true},
        {101, 5012, up, ""},
        {101, 5014, down, ""},
        // the peer restarts: its numbers begin again far below
        {1, 5016, up, "U5 net heartbeat (2, seq 1) from n2 OK", true},
        {2, 5018, up, "", true},
    });
}

// The wall clock steps, either way, between two polls of a live link: the
// link stays up, times out exactly HEARTBEAT_TIMEOUT after its last new
// data on the monotonic clock, and shows the wall time it was last heard.
// Polled every second against an 11 s time-out, so that the link is seen
// at every second around its time-out: a step of even one second that the
// rule took into account would show a poll early or late.
TEST(heartbeat_links, clock_steps_neither_time_a_link_out_nor_keep_it_up)
{
    for (int64_t step : {-3600, -30, -1, 1, 30, 3600}) {
        hb_link_view link;
        link.source_machine = "n2";
        hb_machine_sequence m;
        RecordingLog log;
        int64_t wall = 100000, mono = 700;
        link.block_sequence = 1;
        heartbeat_state_change_rule(link, m, wall, mono, 11, 1, log);
        ASSERT_EQ(link.state, up) << step;
        const int64_t heard = wall;
        wall += step;
        for (int64_t waited = 1; waited <= 12; ++waited) {
            wall += 1;
            mono += 1;
            heartbeat_state_change_rule(link, m, wall, mono, 11, 1, log);
            EXPECT_EQ(link.state, waited <= 11 ? up : down) << "step " << step << ", " << waited << " s";
        }
        EXPECT_EQ(link.update_time, heard) << step;
    }
}

// A node that did not run for a while (its process stopped, its machine
// paused) reads only what queued meanwhile, and junk may have filled its
// socket and turned the peer's datagrams away.  A poll that comes more than
// a poll late gives the links a whole time-out of listening from then; a
// poll that is merely slow (two polls' time) leaves the time-out as it was.
// Each case is a run of polls of one link (11 s time-out, 2 s polls): the
// node's monotonic second, the link's block number, the state afterwards.
TEST(heartbeat_links, a_node_that_did_not_run_listens_a_whole_time_out_before_a_link_goes_down)
{
    struct Poll {
        int64_t mono, seq;
        heartbeat_state expect;
        bool late;
    };
    // Polls every 2 s from `from` to `to`, the link's block staying `seq`.
    auto every = [](int64_t from, int64_t to, int64_t seq, heartbeat_state expect) {
        return every_two_seconds<Poll>(from, to, [&](int64_t mono) { return Poll{mono, seq, expect, false}; });
    };
    auto join = joined<Poll>;
    struct Case {
        const char *what;
        std::vector<Poll> polls;
    };
    const std::vector<Case> cases = {
        {"stalled 16 s, nothing new after it: down a time-out after the stall, not at once",
         join({{{1000, 1, up, false}, {1002, 2, up, false}, {1018, 2, up, true}}, every(1020, 1028, 2, up),
               {{1030, 2, down, false}}})},
        {"stalled 16 s, the peer's next block after it: the time-out counts from that block",
         join({{{1000, 1, up, false}, {1002, 2, up, false}, {1018, 2, up, true}, {1020, 3, up, false}},
               every(1022, 1030, 3, up), {{1032, 3, down, false}}})},
        {"stalled 9 s after a block: down a time-out after the stall, not at 1012",
         join({{{1000, 1, up, false}, {1009, 1, up, true}}, every(1011, 1019, 1, up), {{1021, 1, down, false}}})},
        {"polls two polls apart are not late: the time-out counts from the last block",
         {{1000, 1, up, false}, {1004, 1, up, false}, {1008, 1, up, false}, {1012, 1, down, false}}},
    };
    for (const Case &c : cases) {
        hb_link_view link;
        link.source_machine = "n2";
        hb_machine_sequence m;
        hb_listening listening;
        int row = 0;
        for (const Poll &p : c.polls) {
            RecordingLog log;
            EXPECT_EQ(listening.at_poll(p.mono, 2) != 0, p.late) << c.what << ", row " << row;
            link.listening_since = listening.since;
            link.block_sequence = p.seq;
            heartbeat_state_change_rule(link, m, 50000 + p.mono, p.mono, 11, 2, log);
            EXPECT_EQ(link.state, p.expect) << c.what << ", row " << row << " at " << p.mono;
            ++row;
        }
    }
}

// A link with a reader of this node's own (the disc child, the read of a
// serial line) is silent only as far as that reader read: polls every 2 s,
// HEARTBEAT_TIMEOUT 11 s, the peer's last block at 1000.
TEST(heartbeat_links, a_link_is_judged_only_on_what_its_own_reader_read)
{
    struct Poll {
        int64_t mono, seq, read_from;
        heartbeat_state expect;
        bool held;
    };
    // Polls every 2 s from `from` to `to`, the block staying `seq`, the
    // reader's last read beginning `lag` seconds before each poll (-1: at
    // `stuck` whatever the poll).
    auto every = [](int64_t from, int64_t to, int64_t seq, int64_t lag, heartbeat_state expect, bool held,
                    int64_t stuck = 0) {
        return every_two_seconds<Poll>(from, to, [&](int64_t mono) {
            return Poll{mono, seq, lag < 0 ? stuck : mono - lag, expect, held};
        });
    };
    auto join = joined<Poll>;
    struct Case {
        const char *what;
        std::vector<Poll> polls;
        int crit_lines;
    };
    const std::vector<Case> cases = {
        {"the reader reads on and finds nothing new: down after the time-out",
         join({every(1000, 1010, 5, 0, up, false), {{1012, 5, 1012, down, false}}}), 0},
        {"the reader's reads begin a wake-up before the poll: no lag, down once a read past the time-out began",
         join({every(1000, 1010, 5, 3, up, false), {{1012, 5, 1009, up, false}, {1014, 5, 1012, down, false}}}), 0},
        {"the reader hangs from 1002 for 16 s: held, never down, then up on the peer's next block",
         join({every(1000, 1010, 5, -1, up, false, 1000), every(1012, 1018, 5, -1, up, true, 1000),
               {{1020, 6, 1018, up, false}}}),
         1},
        {"the reader hangs and comes back to a silent peer: down a time-out after it reads again",
         join({every(1000, 1010, 5, -1, up, false, 1000), every(1012, 1014, 5, -1, up, true, 1000),
               every(1016, 1026, 5, 0, up, false), {{1028, 5, 1028, down, false}}}),
         1},
        {"no read ever completed: held, not down",
         {{1000, 5, 0, up, false}, {1014, 5, 0, up, true}, {1040, 5, 0, up, true}}, 1},
    };
    for (const Case &c : cases) {
        hb_link_view link = disc_link_read_here();
        hb_machine_sequence m;
        RecordingLog log;
        int row = 0;
        for (const Poll &p : c.polls) {
            link.block_sequence = p.seq;
            link.read_from = p.read_from;
            heartbeat_state_change_rule(link, m, 50000 + p.mono, p.mono, 11, 2, log);
            EXPECT_EQ(link.state, p.expect) << c.what << ", row " << row;
            EXPECT_EQ(link.reader_held, p.held) << c.what << ", row " << row;
            ++row;
        }
        EXPECT_EQ(log.count("U2 disc heartbeat (4) from n2: this node's reader has completed no read for "),
                  c.crit_lines)
            << c.what;
    }
    // Without a reader of its own (the network, read by the poll itself)
    // the clock alone judges.
    hb_link_view net;
    net.source_machine = "n2";
    hb_machine_sequence m;
    RecordingLog log;
    net.block_sequence = 5;
    heartbeat_state_change_rule(net, m, 51000, 1000, 11, 2, log);
    heartbeat_state_change_rule(net, m, 51014, 1014, 11, 2, log);
    EXPECT_EQ(net.state, down);
    EXPECT_FALSE(net.reader_held);
}

// Where a reader of this node's own begins its current run of reads: at
// its first read, again after a gap in its reads, and, once the reader was
// replaced (the disc child forked again), at the first read that began
// after the replacement, never at one of its predecessor's.  Polls every
// 2 s (a read lag of 6 s allowed); each row: the poll's monotonic second,
// the slot's read_from, whether this poll sees another reader, and the
// run's first read afterwards (0: the reader now reading has read nothing).
TEST(heartbeat_links, a_readers_run_begins_with_the_first_read_of_the_reader_now_reading)
{
    struct Poll {
        int64_t mono, read_from;
        bool replaced;
        int64_t first;
    };
    struct Case {
        const char *what;
        std::vector<Poll> polls;
    };
    const std::vector<Case> cases = {
        {"the reader reads on: its first read",
         {{1000, 0, false, 0}, {1002, 1001, false, 1001}, {1004, 1003, false, 1001}, {1006, 1005, false, 1001}}},
        {"a gap in its reads: the first read after it",
         {{1000, 999, false, 999}, {1002, 1001, false, 999}, {1012, 1011, false, 1011}, {1014, 1013, false, 1011}}},
        {"forked again, the old child's last read still in the slot: nothing until the new one reads",
         {{1000, 999, false, 999},
          {1002, 1001, false, 999},
          {1004, 1001, true, 0},
          {1006, 1001, false, 0},
          {1008, 1007, false, 1007},
          {1010, 1009, false, 1007}}},
        {"forked again within the second of the old child's last read: that read is not the new one's",
         {{1000, 999, false, 999}, {1002, 1002, true, 0}, {1004, 1003, false, 1003}}},
        {"forked again after a stall of the whole node: the old child read on meanwhile, the new one counts",
         {{1000, 999, false, 999},
          {1002, 1001, false, 999},
          {1030, 1013, true, 0},
          {1032, 1031, false, 1031},
          {1034, 1033, false, 1031}}},
    };
    for (const Case &c : cases) {
        hb_link_view link = disc_link_read_here();
        link.state = never_seen;
        hb_machine_sequence m;
        RecordingLog log;
        int row = 0;
        for (const Poll &p : c.polls) {
            link.read_from = p.read_from;
            link.reader_replaced_at = p.replaced ? p.mono : 0;
            heartbeat_state_change_rule(link, m, 50000 + p.mono, p.mono, 11, 2, log);
            EXPECT_EQ(link.first_read_from, p.first) << c.what << ", row " << row;
            EXPECT_EQ(link.reader_replaced_at, 0) << c.what << ", row " << row;
            ++row;
        }
    }
}

// From when a peer no link brought up yet may be taken for silent on one
// link: a come-up (6 polls) and a time-out after this node last began to
// listen to it without a break.  HEARTBEAT_TIMEOUT 11 s, polls every 2 s,
// so 23 s after that.
TEST(heartbeat_links, a_peer_not_heard_yet_is_silent_only_a_time_out_after_this_node_listens_unbroken)
{
    struct Case {
        const char *what;
        hb_link_listened listened;
        int64_t expect;
    };
    auto net = [](int64_t since, int64_t heard) {
        hb_link_listened l;
        l.listening_since = since;
        l.heard_unread_at = heard;
        return l;
    };
    auto read = [](int64_t since, int64_t heard, int64_t first_read) {
        hb_link_listened l;
        l.listening_since = since;
        l.heard_unread_at = heard;
        l.own_reader = true;
        l.first_read_from = first_read;
        return l;
    };
    const std::vector<Case> cases = {
        {"network, polled without a gap since start-up, nothing refused: nothing to wait for", net(0, 0), 0},
        {"network, polls resumed at 1030 after a stall", net(1030, 0), 1053},
        {"network, the peer's first block refused at 1040", net(0, 1040), 1063},
        {"network, refused at 1040 after polls resumed at 1030: the later", net(1030, 1040), 1063},
        {"disc, its reader has read nothing yet", read(0, 0, 0), -1},
        {"disc, its reader has read nothing yet after a stall", read(1030, 0, 0), -1},
        {"disc, its reader's run began at 1001", read(0, 0, 1001), 1024},
        {"disc, its reader's run began before polls resumed at 1030", read(1030, 0, 1001), 1053},
        {"disc, a new reader's run began at 1035, after polls resumed at 1030", read(1030, 0, 1035), 1058},
        {"disc, the peer's first block refused at 1040, after its reader began", read(0, 1040, 1001), 1063},
    };
    for (const Case &c : cases)
        EXPECT_EQ(hb_silence_provable_from(c.listened, 11, 2), c.expect) << c.what;
}

TEST(heartbeat_links, disc_link_passes_through_never_seen_and_shows_suspension)
{
    hb_link_view link;
    link.id = 3;
    link.type = "disc";
    link.source_machine = "n2";
    link.is_disc = true;
    link.state = disc_check;
    hb_machine_sequence m;
    struct Row {
        int64_t seq;
        bool suspend;
        heartbeat_state expect;
    };
    std::vector<Row> rows = {
        {0, false, disc_check}, {1, false, never_seen}, {2, false, up}, {3, true, disc_check},
        {3, true, disc_check},  {4, false, never_seen}, {5, false, up},
    };
    for (const Row &r : rows) {
        RecordingLog log;
        link.block_sequence = r.seq;
        link.block_suspends_disc = r.suspend;
        heartbeat_state_change_rule(link, m, 10 + r.seq, 10 + r.seq, 11, 2, log);
        EXPECT_EQ(link.state, r.expect) << r.seq;
    }
}

TEST(heartbeat_links, machine_takes_the_newest_number_of_its_links)
{
    // Two links of one machine at one poll: the first brings 7, the second 8,
    // a third the older 7 again.
    hb_machine_sequence m;
    m.last_sequence_num = 6;
    RecordingLog log;
    hb_link_view a, b, c;
    for (auto *l : {&a, &b, &c}) {
        l->state = up;
        l->sequence_num = 6;
        l->update_time = 10;
    }
    a.block_sequence = 7;
    b.block_sequence = 8;
    c.block_sequence = 7;
    EXPECT_TRUE(heartbeat_state_change_rule(a, m, 12, 12, 11, 2, log).take_block);
    EXPECT_TRUE(heartbeat_state_change_rule(b, m, 12, 12, 11, 2, log).take_block);
    EXPECT_FALSE(heartbeat_state_change_rule(c, m, 12, 12, 11, 2, log).take_block);
    EXPECT_EQ(m.this_sequence_num, 8);
    EXPECT_EQ(m.last_heartbeat_time, 12);
}

// A link's block that the sequence check took in as a restarted peer's
// (restart_adopted): new to the link whatever the number the peer's previous
// run left there, never a delayed one, and the machine's newest block,
// unless the machine already follows the new run (another of its links went
// back first and this one lags).  Without the mark the same numbers keep
// their old meaning: a repeat, a block one behind, a delayed one.
TEST(heartbeat_links, a_restarted_run_is_taken_in_whatever_the_numbers_of_the_old_one)
{
    struct Case {
        const char *what;
        heartbeat_state state;
        int64_t c, n;
        bool restarted;
        int64_t machine_last;
        heartbeat_state expect;
        bool take;
        const char *line;
    };
    const std::vector<Case> cases = {
        {"up, at the old run's last number", up, 4, 4, true, 4, up, true, "D7 Got net heartbeat (2) seq 4 from n2"},
        {"up, one below it", up, 4, 3, true, 4, up, true, ""},
        {"down, one above it", down, 3, 4, true, 3, up, true, "U5 net heartbeat (2, seq 4) from n2 OK"},
        {"down, at it", down, 4, 4, true, 4, up, true, "U5 net heartbeat (2, seq 4) from n2 OK"},
        {"the machine follows the new run already", up, 3000, 4, true, 5, up, false, ""},
        {"up, at the last number, unmarked: a repeat", up, 4, 4, false, 4, up, false, ""},
        {"up, one below, unmarked: an old block", up, 4, 3, false, 4, up, false, ""},
        {"down, one above, unmarked: delayed", down, 3, 4, false, 3, down, false,
         "D0 Discarding 1s delayed down heartbeat ID=2 seq 4"},
    };
    for (const Case &c : cases) {
        hb_link_view link;
        link.id = 2;
        link.source_machine = "n2";
        link.state = c.state;
        link.sequence_num = c.c;
        link.update_time = link.update_mono = 100;
        link.block_sequence = c.n;
        link.block_restarted = c.restarted;
        hb_machine_sequence m;
        m.last_sequence_num = c.machine_last;
        RecordingLog log;
        hb_link_result r = heartbeat_state_change_rule(link, m, 102, 102, 11, 1, log);
        EXPECT_EQ(link.state, c.expect) << c.what;
        EXPECT_EQ(r.take_block, c.take) << c.what;
        EXPECT_EQ(m.restarted, c.take && c.restarted) << c.what;
        EXPECT_EQ(m.this_sequence_num, c.take ? c.n : 0) << c.what;
        if (c.expect == up) {
            EXPECT_EQ(link.sequence_num, c.restarted || c.n > c.c ? c.n : c.c) << c.what;
        }
        if (c.restarted) {
            EXPECT_FALSE(link.block_restarted) << c.what << ": the mark is taken";
        }
        if (*c.line) {
            EXPECT_TRUE(log.has(c.line)) << c.what << ": " << c.line;
        }
    }

    // Two links of one machine went back in one poll: the higher restarted
    // number is the newest, and an unmarked older block of a lagging link
    // does not take its place.
    hb_machine_sequence m;
    m.last_sequence_num = 3000;
    RecordingLog log;
    hb_link_view a, b, lagging;
    for (hb_link_view *l : {&a, &b, &lagging}) {
        l->state = up;
        l->sequence_num = 3000;
        l->update_time = l->update_mono = 100;
    }
    a.block_sequence = 3;
    a.block_restarted = true;
    b.block_sequence = 4;
    b.block_restarted = true;
    lagging.block_sequence = 3001;
    EXPECT_TRUE(heartbeat_state_change_rule(a, m, 102, 102, 11, 1, log).take_block);
    EXPECT_TRUE(heartbeat_state_change_rule(b, m, 102, 102, 11, 1, log).take_block);
    EXPECT_FALSE(heartbeat_state_change_rule(lagging, m, 102, 102, 11, 1, log).take_block);
    EXPECT_EQ(m.this_sequence_num, 4);
    EXPECT_TRUE(m.restarted);
}

namespace {

struct RecordingActions : hb_machine_actions {
    std::vector<std::string> calls;
    void set_state(heartbeat_state s) override { calls.push_back("state " + std::to_string(s)); }
    void restarted() override { calls.push_back("restarted"); }
    void extract_services() override { calls.push_back("extract"); }
    void set_instances(bool halted) override { calls.push_back(halted ? "halted" : "lost"); }
    void hold_starts() override { calls.push_back("hold"); }
};

} // namespace

TEST(heartbeat_links, machine_contact_table)
{
    struct Case {
        const char *what;
        heartbeat_state mstate;
        int ups;
        int64_t this_seq, last_seq;
        bool halt;
        std::vector<std::string> calls;
        const char *line;
        bool restarted = false;  // this poll's newest block starts a restarted run
        bool heard = false;      // blocks of its daemon refused lately
    };
    std::vector<Case> cases = {
        {"first contact", never_seen, 1, 5, 0, false, {"state 3", "extract"}, "U6 Established contact with n2"},
        {"regained", down, 1, 50, 40, false, {"state 3", "extract"}, "U2 Regained contact with n2"},
        {"up, new number", up, 2, 41, 40, false, {"state 3", "extract"}, ""},
        {"up, no new number", up, 1, 0, 40, false, {}, ""},
        {"up, number not beyond the last", up, 1, 40, 40, false, {}, ""},
        {"restarted peer", up, 1, 3, 40, false, {"state 3", "restarted", "extract"},
         "D0 QZM has been restarted on n2 (sequence 40->3)"},
        {"lost, no halt flag", up, 0, 0, 40, false, {"lost", "state 2"}, "U2 Lost contact with n2"},
        {"lost, halting peer", up, 0, 0, 40, true, {"halted", "state 2"}, "U2 Lost contact with n2"},
        {"already down", down, 0, 0, 40, false, {"state 2"}, ""},
        {"never seen, nothing", never_seen, 0, 0, 0, false, {}, ""},
        {"restarted run at the last number", up, 1, 4, 4, false, {"state 3", "restarted", "extract"},
         "D0 QZM has been restarted on n2 (sequence 4->4)", true},
        {"restarted run one below the last number, regained", down, 1, 3, 4, false,
         {"state 3", "restarted", "extract"}, "U2 Regained contact with n2", true},
        {"lost while its daemon is heard", up, 0, 0, 40, false, {"lost", "state 2", "hold"},
         "U2 Lost contact with n2", false, true},
        {"still down, heard", down, 0, 0, 40, false, {"state 2", "hold"}, "", false, true},
        {"down, a link up with no newer number, heard", down, 1, 40, 40, false, {"hold"}, "", false, true},
        {"up and heard: nothing held", up, 1, 41, 40, false, {"state 3", "extract"}, "", false, true},
        {"never seen and heard: nothing held", never_seen, 0, 0, 0, false, {}, "", false, true},
    };
    for (const Case &c : cases) {
        hb_machine_view m;
        m.name = "n2";
        m.mstate = c.mstate;
        m.net_heartbeats_up = c.ups;
        m.this_sequence_num = c.this_seq;
        m.last_sequence_num = c.last_seq;
        m.server_halt_flag = c.halt;
        m.restarted = c.restarted;
        m.heard_unread = c.heard;
        RecordingActions act;
        RecordingLog log;
        check_machine_heartbeats_rule(m, "QZM", act, log);
        EXPECT_EQ(act.calls, c.calls) << c.what;
        if (*c.line) {
            EXPECT_TRUE(log.has(c.line)) << c.what;
        }
        EXPECT_TRUE(log.has("D6 n2: active net+disc+serial heartbeats: ")) << c.what;
    }
}
