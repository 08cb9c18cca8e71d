// The daemon's SysV shared-memory segment (key 6969): the three shared words,
// the local instance records, the reserved event-queue buffer, the status
// area with its sequence lock, the configuration-update key record and the
// disc heartbeat slots. Children inherit the attachment through fork; nobody
// attaches by key later, so the layout below is private to one daemon. The
// daemon a restart brings up takes the segment over by key, to keep the key
// from anyone else, but only once no process of the one before is attached,
// and clears it first.
#pragma once

#include <csignal>
#include <cstddef>

#include "status_block.h"

class memory_pool;

constexpr int qzm_segment_key = 6969;
constexpr size_t disc_heartbeat_slot_size = 4096;
// 3 words + 64 instance records of 312 bytes + status area + update key + spare.
constexpr size_t segment_fixed_bytes = 3 * 4 + 64 * 312 + 1592 + 120 + 4;
static_assert(segment_fixed_bytes == 21696);

// Bits of the action word. Once start-up has cleared the word, bits are only
// ever added, with an atomic OR, by the parent, its handlers and request
// children (each in its own process), except that the parent takes back a
// restart it refuses or could not carry out, and the exit bit of a restart
// that waits for scripts (action_word_clear_bits).
enum : unsigned {
    QZM_ACTION_SHUTDOWN = 0x01,      // leave the services running and exit
    QZM_ACTION_STOP = 0x02,          // stop the local services
    QZM_ACTION_EXIT = 0x04,          // end the poll loop now
    QZM_ACTION_HOT_RESTART = 0x08,   // restart, services keep running
    QZM_ACTION_COLD_RESTART = 0x10,  // restart after the services stopped
    QZM_ACTION_EXITING = 0x20,       // the daemon is exiting
    QZM_ACTION_HALTING = 0x40,       // this server is halting
};

// The status area: written only by the parent under the sequence lock, read
// by every child after each wake-up.
struct shared_status {
    int debug_level;
    single_writer_lock lock;
    status_block status;
};
static_assert(sizeof(shared_status) == 1592);

// The configuration-update lock record (filled by the update requests).
struct shared_config_update_key_info {
    volatile char config_update_key[112];
    long lock_expire_sequence_number;
};
static_assert(sizeof(shared_config_update_key_info) == 120);

extern shared_status *status_shm;

// Size of the segment for `local_disc_heartbeats` and an event queue of
// `eventq_size` bytes (rounded up to a multiple of 8).
size_t segment_size(unsigned local_disc_heartbeats, size_t eventq_size);

// False with -f (break the lock): the operator asked to take over whatever
// holds the pid file.
extern bool segment_respects_pid_lock;

// Parser hook: makes config.local_status_mem a SysV segment of `bytes` with
// key 6969 (the previous daemon's leftover is taken over and cleared when
// it may be, else replaced). While another
// daemon holds the pid lock (and -f was not given), the segment (its live
// monitor creator still attached) or the request port, it refuses the start
// with the E0004 lines and status 253 instead. Logs and exits
// with status 1 when it cannot be created or attached; a failed memory lock
// is logged and tolerated. Returns 0.
int shared_segment_create_pool(size_t bytes);

// Seconds that a start waits for the previous daemon's processes to leave
// its segments (keys 6969 and 1195) before it replaces them rather than
// taking them over.
unsigned segment_leftover_wait();

// Logs that `pool` took over the previous daemon's segment under `key`
// (level 1), or replaced it while processes were still attached (level 0);
// `what` prefixes the line. Nothing otherwise.
void report_segment_leftover(const memory_pool &pool, const char *what, int key, size_t bytes);

// Logs at CRIT why the segment under `key` (the pool's allocate gave -3)
// is refused: whose it is, its mode and size.
void report_foreign_segment(const memory_pool &pool, int key, size_t bytes);

// Prints the E0004 lines on standard error: daemon `pid` (0 when unknown)
// holds the pid file, or, when `held` is given, that resource.
void report_monitor_already_running(long pid, const char *held = nullptr);

// Makes the calling process (the daemon after daemonising) the one whose
// normal exit marks the segment for removal; the processes that daemonising
// leaves behind and every child end without touching it.
void segment_owned_by_this_process();

// Start-up: carves the event-queue buffer and the status area from the pool;
// exits 255 ("Failed to grab memory for shared variable") when either is
// missing. The status area is left zeroed.
void carve_status_area();

// Start-up set-up: carves the configuration-update key record and sets its
// expiry sequence number to 0; exits 255 when it is missing.
void carve_config_update_key();

// A 4096-byte disc heartbeat slot from the pool, or null when none is left.
void *grab_disc_heartbeat_slot();

// The action word. Before the segment exists these read 0 and set nothing.
unsigned action_word_get();
void action_word_set(unsigned bits);  // atomic OR; async-signal-safe
// Atomic AND NOT: only the parent, for a restart that a request asked for
// (the one kind of bit taken back after start-up).
void action_word_clear_bits(unsigned bits);
void action_word_clear();             // start-up only

// Publishes the parent's status block: raises config.sequence_num, rebuilds
// the block from the local instances, copies its used part into the status
// area under the sequence lock and, when `wake`, signals the process group
// with SIGUSR2. Returns 0.
int trigger_hb(status_block *parent_status, bool wake);

// Level-9 description of a status block.
void show_heartbeat_header(const status_block *block);
