// Rules of the heartbeat links and of machine contact: the checks a received
// status block must pass (valid_heartbeat), the state of one link at a poll
// (heartbeat_state_change), and a machine's contact state from its links
// (check_machine_heartbeats).
//
// The rules are written over small views of the model's fields and two
// interfaces (what the rules read of the cluster, and what they do to it), so
// they run the same inside the daemon and in unit tests; the daemon's
// heartbeat classes copy their fields into a view, run the rule and copy the
// result back.  All of it runs in the parent, once per poll, single-threaded.
#ifndef QZM2_HEARTBEAT_LINKS_H
#define QZM2_HEARTBEAT_LINKS_H

#include <cstdint>
#include <string>

#include "model.h"  // heartbeat_state
#include "status_block.h"

// Results of valid_heartbeat (a length > 0 means accepted).
constexpr int hb_not_here = -2;       // the heartbeat does not end here / no status block
constexpr int hb_bad_crc = -3;        // configuration CRC differs (handed to the bad-CRC gate)
constexpr int hb_bad_count = -4;      // more than 64 records
constexpr int hb_bad_id = -5;         // heartbeat id out of range
constexpr int hb_bad_instance = -7;   // a record names an unknown instance or one of another machine
constexpr int hb_out_of_sequence = -8;// repeated or out-of-window sequence number

// Where the rules' lines go.  debug(level) lines show when the daemon's debug
// level is at least `level`; user(severity) lines are user messages (kept and
// sent to syslog); event() hands a line to the event notifier.
class hb_log_sink {
public:
    virtual ~hb_log_sink() = default;
    virtual bool debug_wanted(int level) const = 0;
    virtual void debug(int level, const std::string &text) = 0;
    virtual void user(int severity, const std::string &text) = 0;
    virtual void event(const std::string &line) = 0;
};

// What valid_heartbeat needs to know of the configuration.  Heartbeat ids
// passed in are always below heartbeat_count().
class hb_check_model {
public:
    virtual ~hb_check_model() = default;
    virtual uint16_t own_config_crc() const = 0;
    virtual unsigned heartbeat_count() const = 0;
    virtual unsigned instance_count() const = 0;
    // Heartbeat B of the table: does it end at this machine, has it a status
    // block here, the names of its source and destination machines.
    virtual bool ends_here(unsigned id) const = 0;
    virtual bool has_status_block(unsigned id) const = 0;
    virtual std::string source_name(unsigned id) const = 0;
    virtual std::string dest_name(unsigned id) const = 0;
    // Does instance `inumber` (below instance_count) run on B's source machine?
    virtual bool instance_of_source(unsigned inumber, unsigned id) const = 0;
    // The bad-CRC gate (it logs and holds service starts back).
    virtual void bad_heartbeat(const status_block &block, const char *type, const char *source) = 0;
};

// The sender of a block as log lines name it ("address:port", a device).  A
// datagram's sender is written out only when a line asks for it: a peer's
// heartbeat that passes every check, as one does each poll, needs none.
class hb_source_text {
public:
    hb_source_text(const char *text) : text_(text != nullptr ? text : "") {}  // a text at hand
    hb_source_text(std::string (*make)(const void *), const void *what) : make_(make), what_(what) {}
    hb_source_text(const hb_source_text &) = delete;
    hb_source_text &operator=(const hb_source_text &) = delete;
    const char *c_str() const
    {
        if (text_ == nullptr) {
            made_ = make_(what_);
            text_ = made_.c_str();
        }
        return text_;
    }

private:
    mutable const char *text_ = nullptr;
    std::string (*make_)(const void *) = nullptr;
    const void *what_ = nullptr;
    mutable std::string made_;
};

// What a heartbeat object keeps beside its last accepted number so that a
// restarted peer, which counts from the start again, is taken in while a
// replay of old blocks is not.  A block that carries its sender's run stamp
// (see hb_run_memory) tells a new run from a replay by it.  One without
// (disc areas, serial frames, a peer of an earlier release) carries nothing
// fresh, so the line is drawn by the stream: while blocks keep being
// accepted the peer is alive and nothing below the window is adopted; once
// none has been for a while (or never), a refused number is adopted when
// its successor follows.  Several refused numbers are kept, so one captured
// block sent over and over cannot push a restarted peer's first number out.
struct hb_sequence_memory {
    static constexpr int slots = 8;
    int64_t refused[slots] = {-1, -1, -1, -1, -1, -1, -1, -1};  // distinct, -1 free
    int next_slot = 0;
    bool accepted = false;       // a block was accepted on this object
    int64_t accepted_at = 0;     // monotonic seconds of the last accepted block
    int64_t last_reported = -1;  // last number named in a discard line since an accept
    // The last block accepted took a restarted peer in: its run went back
    // below the window, or came up again to the last number accepted after
    // the stream had stopped and went on from it.  The link and machine
    // rules then take that block as the peer's newest whatever the numbers
    // they hold from its previous run.
    bool restart_adopted = false;
    // The block last checked was refused as out of sequence: a number
    // outside the window, or the last one accepted again once the stream had
    // stopped.  A repeat of that number while the stream runs is none.
    bool out_of_sequence = false;
    // The number last accepted came again after the stream had stopped.
    bool last_heard_again = false;
    // The run stamp of the last block accepted on this object (0: none, or
    // blocks without one).
    uint64_t stamp = 0;
};


// When a block arrives (monotonic seconds) and how long no accepted block
// means the peer's stream has stopped.  Shorter than HEARTBEAT_TIMEOUT, so a
// restarted peer is taken in before its links time out.
// With `poll_time` and `timeout` (POLL_TIME and HEARTBEAT_TIMEOUT, in
// seconds; 0: unknown) a number the peer's counting since the last
// accepted block accounts for is taken at once after a stop (see
// hb_on_time_after_stop).
struct hb_stream_time {
    int64_t now = 0;
    int64_t stopped_after = 0;
    int64_t poll_time = 0;
    int64_t timeout = 0;
};

// The stopping time for the daemon's settings: two polls, at most half the
// heartbeat time-out, at least one second.
int64_t hb_stream_stopped_after(long poll_time, long heartbeat_timeout);

// Whether number `s`, beyond the window of `last` (accepted at monotonic
// second `accepted_at`), is the one a peer that went on counting while it
// was not heard (a partition, this node's own stall) sends now: at most one
// above the number the time since then accounts for, and at most a few
// polls below it, so that it was sent less than HEARTBEAT_TIMEOUT ago.
// False when the settings are unknown.
bool hb_on_time_after_stop(int64_t last, int64_t accepted_at, int64_t s, const hb_stream_time &when);

// Makes the block's host name fit for a log line before it goes to the
// bad-CRC gate: a NUL at byte 15, "_" for every non-printable character.
void hb_printable_host_name(status_block &block);

// The rule of the peer's runs for a block with run stamp `stamp` (0 where
// the block carries none: below any stamp held) that came on a link whose last accepted block had `link_stamp`: false
// when the block is an earlier run's than the newest the link or `peer`
// holds (with a line, once per running run of the peer's: `type`, `id`,
// `source` and `peer_name` name it); else true, and a newer stamp is the
// peer's newest from then on.  valid_heartbeat_check applies it, and so
// does the intake of a block read by name under another configuration.
bool hb_run_current(uint64_t stamp, uint64_t link_stamp, hb_run_memory *peer, const char *type, unsigned id,
                    const char *source, const std::string &peer_name, hb_log_sink &log);

// Checks a received block (already unpacked or copied) on the heartbeat H the
// receiver owns for the source; H's sequence window is `last_sequence`, the
// number of the last block accepted (-1 at construction), with `memory` (see
// above).  `type` is H's type text.  `run_stamp` is the stamp the block came
// with (0: none), `peer` what this node keeps of the sending machine's runs
// (shared by all its links; null: the link's own stamp alone).  Returns the
// block's length in use when accepted, else one of the negative codes above.
// May rewrite the block's host name (a NUL at byte 15, "_" for
// non-printables) when it goes to the bad-CRC gate.
int valid_heartbeat_check(status_block &block, int size, const char *type, const hb_source_text &source,
                          int64_t &last_sequence, hb_sequence_memory &memory, const hb_stream_time &when,
                          hb_check_model &model, hb_log_sink &log, uint64_t run_stamp = 0,
                          hb_run_memory *peer = nullptr);

// One link's fields as the state rule reads and writes them.
struct hb_link_view {
    int id = 0;
    const char *type = "net";          // hb_type_name
    const char *source_machine = "";   // name of the sending machine
    heartbeat_state state = never_seen;
    int64_t sequence_num = 0;          // C: last number taken from the link's block
    bool new_data_this_poll = false;
    int64_t update_time = 0;           // wall clock of the last new data: shown in the H line
    int64_t update_mono = 0;           // the same moment on the monotonic clock: the time-out's
    int64_t last_delayed_heartbeat_reported = 0;
    int64_t block_sequence = 0;        // N: the link's status block's number, 0 without one
    bool block_suspends_disc = false;  // the block carries suspend_disc_heartbeats
    bool is_disc = false;              // disc links show disc_check while suspended
    int64_t listening_since = 0;       // monotonic: since when this node has read without a gap
    // The block is a restarted peer's that the sequence check took in
    // (restart_adopted) and this rule has not taken yet; cleared once taken.
    bool block_restarted = false;
    // Where a reader of this node's own reads the link (the disc child, the
    // parent's read of a serial line): the monotonic second at which its
    // last completed read began, 0 when none has completed.  A link is
    // judged silent only up to then; a reader that completed nothing since
    // the link's last block proves nothing of the peer.
    bool own_reader = false;
    int64_t read_from = 0;
    // Kept by the caller between polls, moved by the rule: the link is held
    // up because its reader lags; the reader's read_from at the previous
    // poll; since when it has read without a gap (a reader that lagged and
    // reads again gives the peer a whole time-out from then, as a node that
    // did not run does: what it reads first may be refused as out of
    // sequence until the peer's next block follows); the first read of the
    // reader's current run: of the reader now reading, after a gap in its
    // reads or not, 0 while that reader has read nothing.
    bool reader_held = false;
    int64_t last_read_from = 0;
    int64_t reader_since = 0;
    int64_t first_read_from = 0;
    // The reader is another process than at the last poll (the disc child
    // ended and forked again): the monotonic second of this poll, 0 when
    // not.  What its predecessor read proves nothing of what the new one
    // listened to, so its run begins with a read that began after then.
    // The rule clears it, and keeps in reader_new_after the second after
    // which the new reader's first read is still awaited (0: none).
    int64_t reader_replaced_at = 0;
    int64_t reader_new_after = 0;
};

// The source machine's newest-block bookkeeping for this poll.
struct hb_machine_sequence {
    int64_t this_sequence_num = 0;
    int64_t last_sequence_num = 0;
    int64_t last_heartbeat_time = 0;
    // This poll's newest block is the first of a restarted peer's run that
    // the machine has not followed yet.
    bool restarted = false;
};

struct hb_link_result {
    bool take_block = false;   // this link's block is now the machine's newest (best_heartbeat, status)
    bool state_changed = false;
    heartbeat_state old_state = never_seen;
};

// How long a reader may lag behind the poll before its link is held: its
// reads begin at every wake-up of the child (POLL_TIME + 2 s at most apart),
// and one may still be under way when the poll looks.
int64_t hb_reader_lag_allowed(int poll_time);

// How long a writer of this node's own (the disc child) may go without
// coming back from a write step: one is due at every poll, and the child
// waits at most POLL_TIME + 2 s for its wake-up.  A writer later than that
// hangs; it is ended and forked again.
int64_t hb_writer_lag_allowed(int poll_time);

// Whether a peer that heard this node last in a block whose write began at
// `written_from` (monotonic) could take this node for gone before this
// node's later polls can act: the block is older than the peer's time-out
// less a margin: this node's next poll may come a poll later, and the
// clocks count whole seconds.
bool hb_peer_may_time_out(int64_t written_from, int64_t mono, int timeout, int poll_time);

// How long after a reader's first read a link of a peer that writes at
// every poll has surely come up: the first area read is only a baseline,
// the first new block is refused by a fresh sequence window until its
// successor follows, and a disc link passes through never_seen; with the
// reader's and the poll's own lag on top.
int64_t hb_link_come_up_seconds(int poll_time);

// What this node listened to of one link of a peer that no link brought up
// since start-up, all on the monotonic clock.
struct hb_link_listened {
    // Since when this node polled without a gap (hb_listening::since; 0:
    // since its first poll).
    int64_t listening_since = 0;
    // When a block of the peer's own daemon was last refused unread (the
    // first of a run, which the sequence gate takes only with its
    // successor; or one this node cannot open): the peer was heard then,
    // and its silence counts only from then.  0: never.
    int64_t heard_unread_at = 0;
    // A reader of this node's own reads the link (the disc child, the
    // parent's read of a serial line): the first read of its current run
    // (hb_link_view::first_read_from; 0: none yet).
    bool own_reader = false;
    int64_t first_read_from = 0;
};

// From when (monotonic) such a peer may be taken for silent on the link: a
// come-up and a time-out after this node began to listen to it without a
// break (a gap in its polls, a reader that lagged or was forked again, the
// peer heard but not read all start it afresh), so that a peer that paused
// less than a time-out just then would have brought the link up before.
// The same for every medium; a network link, which the polls themselves
// read, waits only once its listening was broken.  -1 while the link's own
// reader has not read yet (never); 0 when there is nothing to wait for.
int64_t hb_silence_provable_from(const hb_link_listened &listened, int timeout, int poll_time);

// Since when this node has been reading its heartbeats without a gap.  A
// link that brought nothing new for a time-out proves its peer silent only
// if this node was listening all that time: a node that did not run (a
// stalled process, a paused machine) finds every link quiet, and what
// queued meanwhile may be junk that filled the socket and turned the
// peer's datagrams away.  So a poll that comes more than a poll late
// starts the listening afresh, and a link then goes down only once the
// node has listened for a whole time-out since.
struct hb_listening {
    int64_t last_poll = 0;  // monotonic second of the previous poll, 0 before the first
    int64_t since = 0;      // 0: listening since the first poll
    // At each poll (monotonic second `mono`): the seconds since the previous
    // poll when this one came late (`since` then being mono), else 0.
    int64_t at_poll(int64_t mono, int poll_time);
};

// The link state at a poll (wall clock `now` for what is shown, monotonic
// clock `mono` for the time-out, HEARTBEAT_TIMEOUT `timeout`, POLL_TIME
// `poll_time`).  The time-out counts from the link's last new data or from
// `listening_since`, whichever is later, up to now or, for a link with its
// own reader, up to where that reader has read.  An up link that would be
// down by the clock but not by what its reader read is held up
// (`reader_held`, a CRIT line once).  Sends the link's status line to the
// event notifier when its state changed.
hb_link_result heartbeat_state_change_rule(hb_link_view &link, hb_machine_sequence &machine,
                                           int64_t now, int64_t mono, int timeout, int poll_time,
                                           hb_log_sink &log);

// The H line of a link: "H id state seq update_time\n".
std::string heartbeat_status_line(int id, heartbeat_state state, int64_t sequence_num,
                                  int64_t update_time);

// A machine's fields as the contact rule reads them.
struct hb_machine_view {
    const char *name = "";
    bool is_local = false;
    heartbeat_state mstate = never_seen;
    int net_heartbeats_up = 0;
    int disc_heartbeats_up = 0;
    int serial_heartbeats_up = 0;
    int64_t this_sequence_num = 0;
    int64_t last_sequence_num = 0;
    bool server_halt_flag = false;
    bool restarted = false;     // hb_machine_sequence::restarted of this poll
    // A block from the machine's own daemon (its address and daemon port, its
    // disc area, its serial line) was refused as out of sequence within the
    // last HEARTBEAT_TIMEOUT: the machine is heard, if not read.
    bool heard_unread = false;
};

// What the contact rule does to the model, called in the order the rule
// gives: on contact set_state(up), then restarted(), then extract_services();
// on loss set_instances(halted or lost), then set_state(down); then, while
// the machine is down but heard_unread, hold_starts().
class hb_machine_actions {
public:
    virtual ~hb_machine_actions() = default;
    virtual void set_state(heartbeat_state s) = 0;
    // The peer's numbers started again: local instances that last saw it
    // active forget their state before starting.
    virtual void restarted() = 0;
    // Copy the peer's services from its newest block into the model.
    virtual void extract_services() = 0;
    // Every instance of the machine: halted (true) or lost (false).
    virtual void set_instances(bool halted) = 0;
    // The machine is taken for lost while its daemon is heard: no service
    // may start for it (the start-up gate).
    virtual void hold_starts() = 0;
};

void check_machine_heartbeats_rule(const hb_machine_view &m, const char *product,
                                   hb_machine_actions &act, hb_log_sink &log);

#endif
