// The shared segment: creation through the memory pool, the carving of the
// status area and of the update-key record, the action word and the
// publication of the status block.
#include "shared_segment.h"

#include "peer_states.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include "config.h"
#include "config_read.h"
#include "daemon_paths.h"
#include "qzmlib/lockfile.h"
#include "qzmlib/ports.h"
#include "qzmlib/process.h"
#include "sockets.h"
#include "daemon_log.h"
#include "children.h"
#include "model.h"
#include "qzmlib/bstring.h"
#include "qzmlib/hexdump.h"
#include "qzmlib/state_names.h"

shared_status *status_shm = nullptr;
bool segment_respects_pid_lock = true;

size_t segment_size(unsigned local_disc_heartbeats, size_t eventq_size)
{
    return status_pool_size(static_cast<int>(local_disc_heartbeats), eventq_size);
}

void report_monitor_already_running(long pid, const char *held)
{
    if (pid > 0)
        fprintf(stderr, "E0004: monitor process (PID %d) is already running!\n", (int)pid);
    else
        fprintf(stderr, "E0004: monitor process (PID unknown) is already running!\n");
    if (held == nullptr)
        fprintf(stderr, "E0004: If you are SURE this is wrong, remove %s & try again.\n", QZM_PID_FILE);
    else
        fprintf(stderr, "E0004: It holds %s; stop it before starting another.\n", held);
}

// The creator of the segment under the key, while it is a live monitor
// process that still has the segment attached; 0 otherwise. A daemon that
// stays in the foreground made its own segment; a killed one's children may
// stay attached for a while, but its creator is gone. A segment that is not
// the daemon's kind (another user's, whatever its program is called) is no
// sign of a running daemon: the creation refuses it, naming its owner.
// The creator is mostly long gone (a daemonising start made the segment in
// its first process, and a take-over keeps the creator), and any local user
// may run a program called qzmmon under that pid again: only a process of
// the daemon's own user counts, or every restart while a child of the
// daemon before is still attached would be refused, its services left
// without a monitor.
static long segment_creator_running()
{
    int id = shmget(qzm_segment_key, 0, 0);
    struct shmid_ds ds {};
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0 || !memory_pool::segment_is_ours(ds) || ds.shm_nattch == 0 ||
        ds.shm_cpid <= 0 || ds.shm_cpid == getpid())
        return 0;
    int creator = static_cast<int>(ds.shm_cpid);
    return process_runs_as(creator, geteuid()) && process_program_name(creator) == "qzmmon" ? ds.shm_cpid : 0;
}

void report_foreign_segment(const memory_pool &pool, int key, size_t bytes)
{
    char owner[64];
    if (pool.foreign_uid == static_cast<uid_t>(-1))
        snprintf(owner, sizeof owner, "an owner this daemon cannot read");
    else if (pool.foreign_creator_uid != pool.foreign_uid)
        snprintf(owner, sizeof owner, "uid %ld (created by uid %ld)", (long)pool.foreign_uid,
                 (long)pool.foreign_creator_uid);
    else
        snprintf(owner, sizeof owner, "uid %ld", (long)pool.foreign_uid);
    // Logged and printed: a refusal before daemonising must reach the operator's terminal too.
    sys_log(LOG_CRIT,
            "%d byte shared memory create (shmget) refused: key %d is held by a segment of %s, mode %03o, "
            "%lu bytes, not made by this daemon; not starting. Find out who made it, remove it (ipcrm -M %d) "
            "and start again", (int)bytes, key, owner, pool.foreign_mode, (unsigned long)pool.foreign_size, key);
}

unsigned segment_leftover_wait()
{
    // A child of the previous daemon wakes at least every POLL_TIME + 2 s;
    // it leaves on the exit bit a restart set, once it finds its parent
    // gone, and at the latest after more than three wake-ups without a new
    // status block. That last bound covers every way out.
    long poll = config.poll_time > 0 ? static_cast<long>(config.poll_time) : 1;
    return static_cast<unsigned>(4 * (poll + 2));
}

void report_segment_leftover(const memory_pool &pool, const char *what, int key, size_t bytes)
{
    if (pool.leftover_reattached)
        debug(1, "%s%d byte shared memory segment key %d left by the previous daemon taken over and cleared", what,
              (int)bytes, key);
    else if (pool.leftover_replaced_attached > 0)
        debug(0, "%s%d byte shared memory segment key %d of the previous daemon still attached by %u process(es) "
                 "after %u seconds; replaced by a new one", what, (int)bytes, key, pool.leftover_replaced_attached,
              pool.leftover_attach_wait);
}

int shared_segment_create_pool(size_t bytes)
{
    // Creating the segment takes over or replaces our segment under the
    // key. While another daemon holds the pid lock that segment is its live
    // one, and this start would be refused at the pid file anyway: refuse it
    // now, before the running daemon's segment is touched.
    long holder = segment_respects_pid_lock ? check_lock(QZM_PID_FILE) : 0;
    if (holder > 0) {
        report_monitor_already_running(holder);
        exit(253);
    }
    // Without its pid file (removed, or on a /run that was remade) a running
    // daemon still shows itself by its segment or its request port. Two
    // daemons on one node would both start its services.
    char what[64];
    long creator = segment_creator_running();
    if (creator > 0) {
        snprintf(what, sizeof what, "shared memory segment key %d", qzm_segment_key);
        report_monitor_already_running(creator, what);
        exit(253);
    }
    int port = get_qzm_tcp_port();
    if (request_port_listening(port)) {
        snprintf(what, sizeof what, "request port %d", port);
        report_monitor_already_running(0, what);
        exit(253);
    }
    config.local_status_mem.leftover_attach_wait = segment_leftover_wait();
    int rc = config.local_status_mem.allocate(bytes, 1, qzm_segment_key);
    int err = errno;
    if (rc == -3) {
        report_foreign_segment(config.local_status_mem, qzm_segment_key, bytes);
        exit(1);
    }
    if (rc == -2 || rc == -1) {
        debug(0, "%d byte shared memory create (shmget) failed: %s", (int)bytes, strerror(err));
        exit(1);
    }
    if (rc == -4) {
        debug(0, "%d byte intimate shared memory attach (shmat) failed: %s", (int)bytes, strerror(err));
        exit(1);
    }
    debug(1, "Allocated %d bytes of shared memory", (int)bytes);
    report_segment_leftover(config.local_status_mem, "", qzm_segment_key, bytes);
    if (rc == 1)
        debug(0, "%d byte shared memory lock shmctl(,SHM_LOCK,) failed: %s", (int)bytes, strerror(err));
    return 0;
}

static pid_t segment_owner = 0;

static void release_segment_at_exit()
{
    if (getpid() == segment_owner)
        config.local_status_mem.shm_free();
}

void segment_owned_by_this_process()
{
    if (segment_owner == 0)
        atexit(release_segment_at_exit);
    segment_owner = getpid();
}

static void *grab_or_exit(size_t bytes)
{
    void *p = status_pool_grab_aligned(bytes);
    if (!p) {
        debug(0, "Failed to grab memory for shared variable");
        exit(255);
    }
    return p;
}

void carve_status_area()
{
    // Rounded up to 8, so that the status area and the update-key record
    // behind it, which hold 8-byte fields, start on 8-byte boundaries.
    config.eventq_buffer = grab_or_exit((config.eventq_size + 7) & ~size_t(7));
    status_shm = static_cast<shared_status *>(grab_or_exit(sizeof(shared_status)));
}

void carve_config_update_key()
{
    auto *key = static_cast<shared_config_update_key_info *>(grab_or_exit(sizeof(shared_config_update_key_info)));
    key->lock_expire_sequence_number = 0;
    config.shared_config_update_key = key;
}

void *grab_disc_heartbeat_slot()
{
    return status_pool_grab_aligned(disc_heartbeat_slot_size);
}

unsigned action_word_get()
{
    if (!config.qzmmon_action)
        return 0;
    return static_cast<unsigned>(__atomic_load_n(config.qzmmon_action, __ATOMIC_SEQ_CST));
}

void action_word_set(unsigned bits)
{
    if (config.qzmmon_action)
        __atomic_fetch_or(config.qzmmon_action, static_cast<sig_atomic_t>(bits), __ATOMIC_SEQ_CST);
}

void action_word_clear_bits(unsigned bits)
{
    if (config.qzmmon_action)
        __atomic_fetch_and(config.qzmmon_action, static_cast<sig_atomic_t>(~bits), __ATOMIC_SEQ_CST);
}

void action_word_clear()
{
    if (config.qzmmon_action)
        __atomic_store_n(config.qzmmon_action, 0, __ATOMIC_SEQ_CST);
}

int trigger_hb(status_block *parent_status, bool wake)
{
    ++config.sequence_num;
    hb_service_record records[status_block_max_services] = {};
    unsigned count = 0;
    if (config.machine) {
        for (st_instance *inst : config.machine->instances) {
            if (count == status_block_max_services)
                break;
            const service_status &s = inst->status;
            records[count].status_word = hb_service_record::make_word(
                s.inumber(), s.priority(), s.state(), s.unblocked(), s.controlunblocked());
            records[count].last_changed = s.last_change_time();
            records[count].changecount = s.state_change_count();
            ++count;
        }
    }
    bool shutdown = parent_status->qzmmon_shutdown();
    int size = fill_status_block(parent_status, config.machinename.c_str(), config.sequence_num,
                                 config.config_file_crc,
                                 (action_word_get() & QZM_ACTION_HALTING) != 0, records, count);
    parent_status->set_qzmmon_shutdown(shutdown);
    // For the transmitter children only: the packed form does not carry it.
    if (peer_names_wanted())
        parent_status->flags |= sb_send_names;
    if (status_shm) {
        status_shm->debug_level = Debugbool;
        status_shm->lock.write_locked_data(&status_shm->status, parent_status, static_cast<size_t>(size));
    }
    if (wake) {
        debug(6, "Offered status packet %ld size=%d to children\n", (long)config.sequence_num, size);
        if (Debugbool > 7) {
            kvi_dump_hex(stderr, parent_status, static_cast<size_t>(size), 0);
            show_heartbeat_header(parent_status);
        }
        wake_slot_children();
    }
    return 0;
}

void show_heartbeat_header(const status_block *b)
{
    // Every received block passes here: below the level, nothing to walk.
    if (Debugbool < 9)
        return;
    debug(9, "Hostname & config CRC:            '%-16.16s' 0x%04X", b->hostname, b->config_crc);
    debug(9, "Heartbeat version, ID & sequence: %d, %d, %ld", b->heartbeat_version, b->heartbeat_id,
          (long)b->sequence_num);
    debug(9, "Flags: halt, shutdown:           %d, %d", (int)b->server_halt(), (int)b->qzmmon_shutdown());
    unsigned n = b->service_count();
    debug(9, "%d services:", (int)n);
    for (unsigned i = 0; i < n && i < status_block_max_services; ++i) {
        const hb_service_record &r = b->service[i];
        unsigned in = r.inumber();
        if (in >= static_cast<unsigned>(config.instance_count) || !config.instance[in]) {
            debug(9, "Bad instance number %d in outgoing heartbeat packet!", (int)in);
            continue;
        }
        st_instance *inst = config.instance[in];
        debug(9, "Instance %d (%s.%s): %s, %s", (int)in, inst->machine->name.c_str(), inst->service->name.c_str(),
              service_priority_name(r.priority()), service_state_name(r.state()));
    }
}
