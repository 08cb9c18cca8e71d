// Disc heartbeats: each node writes its status block into a 4 KiB area of a
// disc it shares with a peer once per poll and reads the area the peer
// writes.  All disc I/O runs in the disc heartbeat child, synchronously and
// around the page cache (O_DIRECT, tolerated where a filesystem refuses it),
// from aligned buffers.  Before it first writes, the child checks the check
// block on the write device, so a device that changed its name is never
// overwritten; a failing direction backs off for a growing number of polls.
//
// Heartbeat area (write block x 512): bytes 0-1575 the raw status block with
// heartbeat_id set, then zeros to 4096.  Check block (check block x 512 on the
// write device, 512 bytes): the verification text, a NUL, "Written by
// machine <host> to <device> block <n>\non <ctime>\n", NULs to the end.
#ifndef QZM2_HEARTBEAT_DISC_H
#define QZM2_HEARTBEAT_DISC_H

#include <sys/types.h>

#include <cstdint>
#include <limits>
#include <ctime>
#include <string>

#include "heartbeat_links.h"
#include "status_block.h"

constexpr int disc_io_size = 4096;
constexpr int disc_check_block_size = 512;
constexpr int disc_sector_size = 512;

// The byte offset of `block` (512-byte sectors) for an area of `size` bytes
// there, in `offset`: false when the block is negative or the area would end
// beyond the largest file offset. Block numbers come from the configuration
// as 64-bit values; an unchecked block x 512 wraps, and the heartbeat would
// be written somewhere near the start of the disc instead.
inline bool disc_block_offset(int64_t block, int64_t size, off_t *offset)
{
    constexpr int64_t largest = std::numeric_limits<off_t>::max();
    if (block < 0 || size < 0 || block > (largest - size) / disc_sector_size)
        return false;
    *offset = static_cast<off_t>(block * disc_sector_size);
    return true;
}

enum disc_write_check_states { dc_unknown = 0, dc_ok = 1, dc_failed = 2 };

// A disc heartbeat slot of the segment (4096 bytes): the block the child
// read last from the peer's area and, in the bytes behind it, the sequence
// lock under which the child writes it. The parent reads the slot without
// waiting while the child may be writing it, so without the lock a copy
// could pair a new sequence number with old service records.
//
// The reader also says up to when it has read (read_from_mono): the
// monotonic second at which its last completed read began.  The parent
// judges the peer silent on the link only up to then: a reader that hangs
// in its I/O (a disc path that blocks, a stopped child) has listened to
// nothing, and the quiet that follows is its own, not the peer's.
struct disc_slot {
    status_block block;
    single_writer_lock lock;
    int64_t read_from_mono;  // 0: no read completed yet
    // What the child found when it checked the check block before its first
    // write (disc_slot_write_checked): this node writes nothing on a disc
    // whose check block does not verify, and its peer hears nothing there.
    int32_t write_check;
    // The writer says up to when it has written, as the reader says what it
    // read: the monotonic second at which its last write step began that it
    // came back from (written or not: a failing disc backs off, it does not
    // hang), and the one at which its last write that reached the disc
    // began (0: none yet).  The peer has heard this node on the area no
    // later than that, and takes it for gone a time-out after.
    int64_t write_done_mono;
    int64_t wrote_from_mono;
};

// The child's last check-block result as the slot shows it: 0 not checked
// yet, else 1 + a disc_write_check_states value (dc_unknown: the write
// device could not be opened).
constexpr int32_t disc_write_not_checked = 0;
inline int32_t disc_slot_write_check(const disc_slot *slot)
{
    return slot != nullptr ? __atomic_load_n(&slot->write_check, __ATOMIC_ACQUIRE) : disc_write_not_checked;
}
static_assert(sizeof(disc_slot) <= disc_io_size, "the lock lives in the slot's unused bytes");

// Limits repeated reports: true when the state changed since the last report,
// or (same state, non-zero period) when more than ceil(period / poll_time)
// sequence numbers passed since it.  A true answer stores `now_seq`.
class Log_limiter {
public:
    int64_t report_seq = 0;
    int last_reported_state = -1;
    void clear() { last_reported_state = -1; }
    bool report_needed(int state, int period_seconds, int64_t now_seq, int poll_time);
};

// The new back-off setting, in polls, after one more failure of a direction
// whose setting is `current` (0: none yet).  Writes the two back-off lines.
int disc_backoff(int id, const char *direction, int current, const int io_backoff[3], int poll_time,
                 hb_log_sink &log);

// The 512 bytes of a check block.
void disc_check_block_build(unsigned char out[disc_check_block_size], const std::string &verification,
                            const std::string &host, const std::string &write_device, int64_t block,
                            time_t when);

// What a disc heartbeat of this machine is, as the configuration gives it.
struct disc_hb_config {
    int id = 0;
    std::string dest_machine;      // the peer
    std::string read_device;       // empty: no read side
    int64_t read_block = 0;
    std::string write_device;      // empty: no write side
    int64_t write_block = 0;
    int64_t check_block = 0;       // 0: none
    int io_backoff[3] = {450, 8, 32720};
    int poll_time = 2;
    bool reopen_every_io = false;  // option -r
    std::string verification;      // the cluster's verification text
    std::string host;              // this machine's host name
    // Device-id translation: the path of a device id, empty when none.
    std::string (*translate_devid)(const std::string &devid, bool *found) = nullptr;
    // The monotonic clock in seconds (the parent's mono_now); null: the
    // system's CLOCK_MONOTONIC.
    int64_t (*monotonic_seconds)() = nullptr;
};

// The child's I/O state of one disc heartbeat (descriptors, back-off, open
// retries, check result).  The destructor closes both descriptors.
class disc_hb_io {
public:
    disc_hb_io(const disc_hb_config &cfg, hb_log_sink &log);
    ~disc_hb_io();
    disc_hb_io(const disc_hb_io &) = delete;
    disc_hb_io &operator=(const disc_hb_io &) = delete;

    // The child's current sequence number (the clock of retries and limiters).
    void set_sequence(int64_t seq) { sequence = seq; }

    // Writes the 4096-byte aligned block (status block already carrying this
    // heartbeat's id) once per new sequence number, unless backing off.
    // With a slot, the check of the check block and the writer's times are
    // published in it.
    void send_heartbeat(const unsigned char *block4096, disc_slot *slot = nullptr);
    // Reads the peer's area into the slot (first 1576 bytes), then sets the
    // slot's suspend flag from the read back-off, both under the slot's lock;
    // a read that completed also moves the slot's read_from_mono to when it
    // began.  Nothing without a read side.
    void read_heartbeat(disc_slot *slot);
    // Check block: dc_ok when none is configured; an earlier definite result
    // is given again without I/O.  display > 0 prints the verification line
    // on standard output, > 1 also the information text.
    int verify_check_block(int display);
    // Option -W: writes the check block.  1 when written or none configured.
    int write_check_block();

    int read_backoff_setting = 0, read_backoff_count = 0;
    int write_backoff_setting = 0, write_backoff_count = 0;
    int disc_write_check_ok = dc_unknown;
    int dsk_r_fd = -1, dsk_w_fd = -1;

private:
    int do_open(bool write, const std::string &configured, std::string &translated, Log_limiter &translate_limit,
                Log_limiter &fail_limit);
    void open_read_device();
    void open_write_device();
    void close_r_fd();
    void close_w_fd();

    const disc_hb_config &cfg;
    hb_log_sink &log;
    int64_t sequence = 0;
    int64_t next_read_open_seq = 0, next_write_open_seq = 0;
    bool dsk_r_close_needed = false, dsk_w_close_needed = false;
    std::string translated_r_devid, translated_w_devid;
    Log_limiter r_devid_translate_fail, w_devid_translate_fail, dsk_r_open, dsk_w_open, read_open_fail,
        check_open_fail;
    unsigned char *raw = nullptr;  // 8192 bytes; its 4096-aligned half is the I/O buffer
    unsigned char *io = nullptr;
};

// Parent side: what the incoming link takes from a slot.
struct disc_slot_state {
    int64_t last_received_seq = 0;
    int64_t change_count = 0;
};

// The context the parent's slot intake needs.
class disc_accept_context {
public:
    virtual ~disc_accept_context() = default;
    // valid_heartbeat on this (outgoing) heartbeat, and process_status on the
    // heartbeat the block names (the peer's heartbeat towards this machine).
    virtual int valid_heartbeat(status_block &block, int size, const char *source) = 0;
    virtual void process_status(unsigned id, const status_block &block) = 0;
};

// How the parent copies the slot's block (memcpy); a test replaces it to
// play a child that starts writing during the copy.
extern void *(*disc_slot_copy)(void *to, const void *from, size_t bytes);

// The writer's side of `slot` as the parent sees it while the child may be
// writing: its last write step come back from, its last block written.
struct disc_writer_times {
    int64_t done = 0;
    int64_t wrote_from = 0;
};
disc_writer_times disc_slot_write_times(const disc_slot *slot);

// Up to when the reader of `slot` has read (its read_from_mono), as the
// parent sees it while the child may be writing; 0 when none completed.
int64_t disc_slot_read_from(const disc_slot *slot);

// accept_packet of a disc heartbeat: takes the peer's block from the slot.
// The first change seen after start is never used; a slot that the child is
// writing is left for the next poll.  Returns 1 when a block was passed on,
// else 0.
int disc_accept_packet(disc_slot *slot, disc_slot_state &state, const disc_hb_config &cfg,
                       const char *source_machine, disc_accept_context &ctx, hb_log_sink &log);

#endif
