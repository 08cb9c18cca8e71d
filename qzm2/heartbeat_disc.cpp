// Disc heartbeats: areas, check blocks, back-off and the slot intake.  See
// heartbeat_disc.h.
#include "heartbeat_disc.h"
#include "heartbeat_text.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "qzmlib/hexdump.h"

// Carries heartbeats over a shared disc. send_heartbeat writes this node's block to one area,
// read_heartbeat copies a peer's area into a slot, and disc_accept_packet takes what the slot
// holds into the model through the callbacks of its context. A write open first goes through
// verify_check_block, so with a check block configured nothing is sent to a device until that
// block matched. Failed transfers become a number of steps to skip (disc_backoff), and failed
// opens wait for a later poll sequence number. The reader and the acceptor meet only in the slot,
// where the lock's two sequence numbers show whether a copy is whole.
bool Log_limiter::report_needed(int state, int period_seconds, int64_t now_seq, int poll_time)
{
    bool needed = false;
    // A change of state is reported at once, however recent the last report was. A period of 0
    // therefore means that only changes are reported.
    if (state != last_reported_state) {
        last_reported_state = state;
        needed = true;
    } else if (period_seconds != 0) {
        int pt = poll_time > 0 ? poll_time : 1;
        // The period is rounded up to whole polls: 3600 seconds at a poll time of 7 give 515
        // polls, and the next report comes when more than 515 have passed.
        int64_t polls = (period_seconds + pt - 1) / pt;
        needed = now_seq - report_seq > polls;
    }
    // Only a report moves the mark. A suppressed call does not push the next report further away.
    if (needed)
        report_seq = now_seq;
    return needed;
}

// Returns how many steps to skip after a failed transfer. io_backoff holds the first delay in
// seconds, the factor for each further failure and the cap; `current` is the last result, 0 after
// a success. With {10, 2, 60} and a poll time of 7, repeated failures give 2, 4, 8 and then 9
// polls, and it stays at 9.
int disc_backoff(int id, const char *direction, int current, const int io_backoff[3], int poll_time,
                 hb_log_sink &log)
{
    // A poll time of zero or less counts as one second, which keeps the divisions below defined.
    int pt = poll_time > 0 ? poll_time : 1;
    long old_seconds, new_seconds;
    if (current == 0) {
        new_seconds = io_backoff[0];
        old_seconds = 0;
    } else {
        // The old delay is rebuilt from whole polls, so growth starts from the rounded time: in
        // the example above 14 seconds are doubled, not 10.
        old_seconds = static_cast<long>(current) * pt;
        if (old_seconds < io_backoff[2]) {
            new_seconds = old_seconds * io_backoff[1];
            if (new_seconds > io_backoff[2])
                new_seconds = io_backoff[2];
        } else {
            new_seconds = old_seconds;
        }
    }
    // Rounding up may pass the cap by less than one poll: 60 seconds become 9 polls of 7, which is
    // 63. The next call finds 63 at or above the cap and keeps it.
    int setting = static_cast<int>((new_seconds + pt - 1) / pt);
    long seconds = static_cast<long>(setting) * pt;
    log.debug(0, heartbeat_format("Disc heartbeat %d %s backoff %ld -> %ld", id, direction, old_seconds, seconds));
    log.debug(0, heartbeat_format("Disabling disc heartbeat %d %s for %ld minutes %ld seconds", id, direction,
                        seconds / 60, seconds % 60));
    return setting;
}

// Layout: the verification text, a NUL, the information text, then zeros. verify_check_block
// compares no further than the first NUL, so host, device and date may differ without failing the
// check; they are there for its display.
void disc_check_block_build(unsigned char out[disc_check_block_size], const std::string &verification,
                            const std::string &host, const std::string &write_device, int64_t block,
                            time_t when)
{
    std::memset(out, 0, disc_check_block_size);
    // A verification text as long as the block or longer is cut and leaves no NUL. The comparison
    // in verify_check_block is bounded by the block size, so such a text can still match.
    size_t n = std::min<size_t>(verification.size(), disc_check_block_size);
    std::memcpy(out, verification.data(), n);
    if (n + 1 >= static_cast<size_t>(disc_check_block_size))
        return;  // no room left behind the NUL for the information text
    // ctime_r ends its text with a newline of its own, so the information text closes with an
    // empty line.
    char date[64];
    ctime_r(&when, date);
    std::string info = "Written by machine " + host + " to " + write_device + " block " +
                       std::to_string(block) + "\non " + date + "\n";
    // The information text ends before the last byte, so it always has its NUL.
    size_t room = disc_check_block_size - (n + 1) - 1;
    std::memcpy(out + n + 1, info.data(), std::min(info.size(), room));
}

// Allocates twice the transfer size so that an aligned block fits wherever the allocation falls.
// If the allocation fails there is no buffer, and for that reason both send_heartbeat and
// read_heartbeat test io before they do anything.
disc_hb_io::disc_hb_io(const disc_hb_config &c, hb_log_sink &l) : cfg(c), log(l)
{
    raw = static_cast<unsigned char *>(std::calloc(1, 2 * disc_io_size));
    // Direct I/O needs an aligned buffer. With a transfer size of 4096 and an address 16 past a
    // boundary, the step is 4080; the outer remainder turns the step for an address already
    // aligned from 4096 into 0.
    if (raw)
        io = raw + (disc_io_size - reinterpret_cast<uintptr_t>(raw) % disc_io_size) % disc_io_size;
}

disc_hb_io::~disc_hb_io()
{
    if (dsk_r_fd >= 0)
        close(dsk_r_fd);
    if (dsk_w_fd >= 0)
        close(dsk_w_fd);
    // raw is the address calloc returned. io may point inside that allocation and must not be
    // freed.
    std::free(raw);
}

// Opens the read or the write device and returns the descriptor, or -1 once the failure is logged.
// If the configured name does not exist it is translated once and tried again. The translation
// stays in `translated`, which belongs to the caller, so later opens go straight to the translated
// name.
int disc_hb_io::do_open(bool write, const std::string &configured, std::string &translated,
                        Log_limiter &translate_limit, Log_limiter &fail_limit)
{
    const char *what = write ? "write" : "read";
    // O_RSYNC is O_SYNC here; both directions bypass the cache below.
    int flags = write ? (O_WRONLY | O_DSYNC) : O_RDONLY;
    flags |= O_SYNC | O_NDELAY | O_CLOEXEC;
    bool tried_translation = false;
    int fd;
    for (;;) {
        const std::string &path = translated.empty() ? configured : translated;
        fd = open(path.c_str(), flags);
        // Saved because the logging below may change errno, and put back afterwards for the test
        // and the failure text behind the loop.
        int err = errno;
        int level = cfg.reopen_every_io ? 9 : 2;
        if (log.debug_wanted(level))
            log.debug(level, heartbeat_format("Disc heartbeat device %s open('%s'...) -> %d: %d %s", what, path.c_str(),
                                    fd, fd < 0 ? err : 0, fd < 0 ? std::strerror(err) : "Success"));
        errno = err;
        // Only a missing name is worth translating, and only once: any other error, a name already
        // translated or no translator at all ends the loop.
        if (fd >= 0 || err != ENOENT || !translated.empty() || tried_translation || !cfg.translate_devid)
            break;
        tried_translation = true;
        bool found = false;
        std::string p = cfg.translate_devid(configured, &found);
        found = found && !p.empty();
        // A success is always logged and does not touch the limiter. A failure is logged when the
        // limiter sees a new state, otherwise about every twelve hours.
        if (found || translate_limit.report_needed(found ? 1 : 0, 43200, sequence, cfg.poll_time)) {
            if (found)
                log.debug(0, heartbeat_format("Translated disc devID '%s' -> '%s'", configured.c_str(), p.c_str()));
            else
                log.debug(0, heartbeat_format("Failed to translate disc devID '%s'", configured.c_str()));
        }
        if (!found)
            break;
        translated = p;
        errno = ENOENT;
    }
    if (fd >= 0) {
        // directio: a filesystem that refuses direct I/O (tmpfs) says EINVAL;
        // the heartbeat still works through it, only not around the cache.
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl | O_DIRECT) != 0) {
            if (log.debug_wanted(1))
                log.debug(1, heartbeat_format("directio(%d, DIRECTIO_ON): %s", fd, std::strerror(errno)));
        } else if (log.debug_wanted(5)) {
            log.debug(5, heartbeat_format("directio(%d, DIRECTIO_ON): OK", fd));
        }
        return fd;
    }
    int err = errno;
    if (log.debug_wanted(1))
        log.debug(1, heartbeat_format("Heartbeat device %s: %s", configured.c_str(), std::strerror(err)));
    std::string shown = translated.empty() ? "(no device id translation)" : translated;
    std::string text = heartbeat_format(write ? "disk heartbeat (%d) write open failed on `%s'->'%s': %s"
                                    : "disk heartbeat (%d) read open failed on `%s'->'%s': %s",
                              cfg.id, configured.c_str(), shown.c_str(), std::strerror(err));
    // The user log gets a lasting failure about once an hour; in between the same text goes to
    // debug level 3.
    if (fail_limit.report_needed(0, 3600, sequence, cfg.poll_time))
        log.user(1, text);
    else if (log.debug_wanted(3))
        log.debug(3, text);
    return -1;
}

// Whole seconds from the clock in the configuration if it has one, else from CLOCK_MONOTONIC, so
// that setting the time of day cannot make a heartbeat look older or newer.
static int64_t monotonic_now(const disc_hb_config &cfg)
{
    if (cfg.monotonic_seconds != nullptr)
        return cfg.monotonic_seconds();
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec);
}

void disc_hb_io::close_r_fd()
{
    if (dsk_r_fd < 0)
        return;
    // EBADF counts as closed: the number no longer names an open file, so the field can be reset.
    if (close(dsk_r_fd) != 0 && errno != EBADF) {
        log.debug(0, heartbeat_format("Disc read heartbeat %d close(%d): %s", cfg.id, dsk_r_fd, std::strerror(errno)));
        dsk_r_close_needed = true;
        return;
    }
    dsk_r_close_needed = false;
    dsk_r_fd = -1;
}

void disc_hb_io::close_w_fd()
{
    if (dsk_w_fd < 0)
        return;
    if (close(dsk_w_fd) != 0 && errno != EBADF) {
        log.debug(0, heartbeat_format("Disc write heartbeat %d close(%d): %s", cfg.id, dsk_w_fd, std::strerror(errno)));
        dsk_w_close_needed = true;
        return;
    }
    dsk_w_close_needed = false;
    dsk_w_fd = -1;
}

// Leaves dsk_r_fd open, or negative when the open failed or its retry is not yet due; the caller
// tests the descriptor. With a descriptor already open there is nothing to do.
void disc_hb_io::open_read_device()
{
    if (dsk_r_close_needed)
        close_r_fd();
    if (dsk_r_fd >= 0 || sequence < next_read_open_seq)
        return;
    dsk_r_fd = do_open(false, cfg.read_device, translated_r_devid, r_devid_translate_fail, read_open_fail);
    if (dsk_r_fd < 0) {
        // About 30 seconds, rounded down to polls: a poll time of 7 gives 4 polls. Above 30 the
        // result is 0 and the next call tries again.
        next_read_open_seq = sequence + 30 / (cfg.poll_time > 0 ? cfg.poll_time : 1);
        return;
    }
    // This limiter is only ever given state 1 and no period, so once it has reported, later opens
    // are logged at level 3. This keeps reopen_every_io from filling the log.
    int level = dsk_r_open.report_needed(1, 0, sequence, cfg.poll_time) ? 0 : 3;
    if (log.debug_wanted(level)) {
        if (!translated_r_devid.empty())
            log.debug(level, heartbeat_format("Opened %s->%s for disc heartbeat %d read fd %d", cfg.read_device.c_str(),
                                    translated_r_devid.c_str(), cfg.id, dsk_r_fd));
        else
            log.debug(level, heartbeat_format("Opened %s for disc heartbeat %d read fd %d", cfg.read_device.c_str(), cfg.id,
                                    dsk_r_fd));
    }
}

// The check block is verified before the device is opened for writing, and this order is what
// keeps heartbeats off a device that is not the expected one. When the check does not pass,
// dsk_w_fd stays negative and send_heartbeat writes nothing.
void disc_hb_io::open_write_device()
{
    if (dsk_w_close_needed)
        close_w_fd();
    if (dsk_w_fd >= 0 || sequence < next_write_open_seq)
        return;
    int64_t retry_seq = sequence + 30 / (cfg.poll_time > 0 ? cfg.poll_time : 1);
    disc_write_check_ok = verify_check_block(0);
    if (disc_write_check_ok != dc_ok) {
        // Only an unknown answer needs a retry time, because asking again opens the device. A
        // failed one is returned from memory by verify_check_block and costs no I/O.
        if (disc_write_check_ok == dc_unknown)
            next_write_open_seq = retry_seq;  // the check block could not be opened
        return;
    }
    dsk_w_fd = do_open(true, cfg.write_device, translated_w_devid, w_devid_translate_fail, dsk_w_open);
    if (dsk_w_fd < 0) {
        next_write_open_seq = retry_seq;
        return;
    }
    // do_open gives this same limiter state 0 for a failed write open, so the first success after
    // a reported failure shows at level 0 again, while repeated opens drop to level 3.
    int level = dsk_w_open.report_needed(1, 0, sequence, cfg.poll_time) ? 0 : 3;
    if (log.debug_wanted(level)) {
        if (!translated_w_devid.empty())
            log.debug(level, heartbeat_format("Opened %s->%s for disc heartbeat %d write fd %d", cfg.write_device.c_str(),
                                    translated_w_devid.c_str(), cfg.id, dsk_w_fd));
        else
            log.debug(level, heartbeat_format("Opened %s for disc heartbeat %d write fd %d", cfg.write_device.c_str(), cfg.id,
                                    dsk_w_fd));
    }
}

// One step of the writer: sit out the back-off, open if needed, write one block, then set the next
// back-off. The outcome is published in the slot on every return past the first test; `slot` may
// be null, and then nothing is published.
void disc_hb_io::send_heartbeat(const unsigned char *block4096, disc_slot *slot)
{
    if (cfg.write_device.empty() || io == nullptr)
        return;
    // Whatever road the step leaves by, it came back: the parent tells a
    // writer that hangs (in an open, the check or the write) from one that
    // only writes nothing.
    struct publish_check {
        disc_slot *slot;
        // A reference, because open_write_device may settle the check during this step and the
        // destructor must publish the answer as it stands at the end.
        const int &result;
        // Taken before any I/O of the step. A write that hangs and then succeeds is thus dated by
        // its start and does not look fresher than it is.
        int64_t began;
        bool wrote = false;
        ~publish_check()
        {
            if (slot == nullptr)
                return;
            // Stored shifted by one: a reader has to subtract 1 to get the dc_ value back.
            __atomic_store_n(&slot->write_check, 1 + result, __ATOMIC_RELEASE);
            if (wrote)
                __atomic_store_n(&slot->wrote_from_mono, began, __ATOMIC_RELEASE);
            // Stored last. disc_slot_write_times loads this time first, so a parent that sees a
            // step as done also sees the check result and write time of that step or a later one.
            __atomic_store_n(&slot->write_done_mono, began, __ATOMIC_RELEASE);
        }
    } publish{slot, disc_write_check_ok, slot != nullptr ? monotonic_now(cfg) : 0};
    // A back-off of 2 skips two steps and tries again on the third. Skipped steps still publish
    // their time, so a writer that backs off is not taken for one that hangs.
    if (write_backoff_count > 0) {
        if (log.debug_wanted(8))
            log.debug(8, heartbeat_format("Disc heartbeat (%d) write skipped, write_backoff_count = %d", cfg.id,
                                write_backoff_count));
        --write_backoff_count;
        return;
    }
    open_write_device();
    // No back-off is set here: failed opens are spaced by next_write_open_seq, and the back-off
    // counts failed transfers only.
    if (dsk_w_fd < 0)
        return;
    // The block has to go out from the aligned buffer. A caller may already have built it there,
    // and memcpy must not be given overlapping areas.
    if (block4096 != io)
        std::memcpy(io, block4096, disc_io_size);
    off_t where = 0;
    bool ok = false;
    bool placed = disc_block_offset(cfg.write_block, disc_io_size, &where);
    if (!placed || lseek(dsk_w_fd, where, SEEK_SET) != where) {
        log.debug(0, heartbeat_format("Disc heartbeat %d %s:%jd write lseek: %s\n", cfg.id, cfg.write_device.c_str(),
                            static_cast<intmax_t>(cfg.write_block), std::strerror(placed ? errno : EOVERFLOW)));
    } else {
        ssize_t n = write(dsk_w_fd, io, disc_io_size);
        // A short write counts as a failure, since the area may then hold parts of two different
        // heartbeats.
        ok = n == disc_io_size;
        if (!ok)
            log.debug(0, heartbeat_format("Disc heartbeat %d %s:%jd write(%d, 0x%lx, %d) = %d: %s\n", cfg.id,
                                cfg.write_device.c_str(), static_cast<intmax_t>(cfg.write_block), dsk_w_fd,
                                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(io)), disc_io_size,
                                static_cast<int>(n), n < 0 ? std::strerror(errno) : "short write"));
        else if (log.debug_wanted(9))
            log.debug(9, heartbeat_format("Disc heartbeat (%d) wrote %s:%jd", cfg.id, cfg.write_device.c_str(),
                                static_cast<intmax_t>(cfg.write_block)));
    }
    // Only a complete write moves wrote_from_mono. After a failure write_done_mono alone advances,
    // which shows a writer that runs but gets nothing onto the disc.
    publish.wrote = ok;
    // One success clears the back-off, so the next failure starts from the first delay again.
    write_backoff_setting = ok ? 0 : disc_backoff(cfg.id, "write", write_backoff_setting, cfg.io_backoff,
                                                  cfg.poll_time, log);
    write_backoff_count = write_backoff_setting;
    if (cfg.reopen_every_io)
        close_w_fd();
}

// One step of the reader. The area is read into the private buffer first and only then copied into
// the slot. After a failed read the slot keeps its earlier block, and only the suspend mark in it
// changes.
void disc_hb_io::read_heartbeat(disc_slot *slot)
{
    if (cfg.read_device.empty() || slot == nullptr || io == nullptr)
        return;
    if (read_backoff_count > 0) {
        if (log.debug_wanted(8))
            log.debug(8, heartbeat_format("Disc heartbeat (%d) read skipped, read_backoff_count = %d", cfg.id,
                                read_backoff_count));
        --read_backoff_count;
        return;
    }
    open_read_device();
    if (dsk_r_fd < 0)
        return;
    // Taken before the I/O: what a read that hangs for a while brings back
    // shows the area at some moment after it began, never before.
    int64_t began = monotonic_now(cfg);
    off_t where = 0;
    bool ok = false;
    ssize_t n = -1;
    bool placed = disc_block_offset(cfg.read_block, disc_io_size, &where);
    if (!placed || lseek(dsk_r_fd, where, SEEK_SET) != where) {
        log.debug(0, heartbeat_format("Disc heartbeat %d %s:%jd read lseek: %s\n", cfg.id, cfg.read_device.c_str(),
                            static_cast<intmax_t>(cfg.read_block), std::strerror(placed ? errno : EOVERFLOW)));
    } else {
        n = read(dsk_r_fd, io, disc_io_size);
        ok = n == disc_io_size;
        if (!ok)
            log.debug(0, heartbeat_format("Disc heartbeat %d %s:%jd read(%d, 0x%lx, %d) = %d: %s\n", cfg.id,
                                cfg.read_device.c_str(), static_cast<intmax_t>(cfg.read_block), dsk_r_fd,
                                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(io)), disc_io_size,
                                static_cast<int>(n), n < 0 ? std::strerror(errno) : "short read"));
    }
    if (!ok)
        read_backoff_setting = disc_backoff(cfg.id, "read", read_backoff_setting, cfg.io_backoff, cfg.poll_time, log);
    else
        read_backoff_setting = 0;
    // Taken after the I/O, so a read that hangs does not leave the slot marked as being written;
    // the acceptor can still use the block already there.
    slot->lock.make_write_lock();
    if (ok)
        std::memcpy(static_cast<void *>(&slot->block), io, status_block_size);
    // Set after the copy, which would overwrite it, and before the lock is released, because it
    // alters the block that the acceptor copies.
    slot->block.set_suspend_disc_heartbeats(read_backoff_setting != 0);
    slot->lock.break_write_lock();
    // Only a successful read moves this time, and only once the block is in place: whoever sees
    // the new time finds the block of that read or a later one.
    if (ok)
        __atomic_store_n(&slot->read_from_mono, began, __ATOMIC_RELEASE);
    read_backoff_count = read_backoff_setting;
    if (log.debug_wanted(9))
        log.debug(9, heartbeat_format("Disc heartbeat (%d) read @%jX. %s:%s:%jd %d bytes, sequence = %ld\n", cfg.id,
                            static_cast<intmax_t>(where), cfg.dest_machine.c_str(), cfg.read_device.c_str(),
                            static_cast<intmax_t>(cfg.read_block), static_cast<int>(n),
                            static_cast<long>(slot->block.sequence_num)));
    if (cfg.reopen_every_io)
        close_r_fd();
}

// The logical block size of the device under `fd`, which direct I/O must
// cover whole from an aligned buffer; 512 for a file or a device that does
// not say.
static size_t logical_block_size(int fd)
{
    struct stat st;
    int size = 0;
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || ioctl(fd, BLKSSZGET, &size) != 0)
        return disc_check_block_size;
    // Accepts powers of two from the check block size to 65536. 4096 & 4095 is 0 and passes; 1536
    // & 1535 is 1024 and is refused. The alignment arithmetic of the window relies on this.
    if (size < disc_check_block_size || size > 65536 || (size & (size - 1)) != 0)
        return disc_check_block_size;
    return static_cast<size_t>(size);
}

namespace {
// One logical block around a check block, in a buffer aligned for direct I/O.
struct check_block_window {
    // Members are initialised in the order declared here, and start, inner and bytes are computed
    // from those before them, so this order must be kept.
    size_t size;
    off_t start;   // where the logical block begins
    size_t inner;  // where the check block lies in it
    unsigned char *bytes;
    // For a check block at byte 5120 on a device with 4096-byte blocks, start is 4096 and inner is
    // 1024. With 512-byte blocks start is 5120 and inner is 0.
    check_block_window(int fd, off_t where)
        : size(logical_block_size(fd)), start(where - where % static_cast<off_t>(size)),
          inner(static_cast<size_t>(where - start)),
          bytes(direct_io_buffer(size))
    {
    }
    // Aligned for direct I/O on any device (the logical block or a page,
    // whichever is larger); aligned_alloc wants a size that is a multiple of
    // the alignment, so a 512-byte block gets a whole page.
    static unsigned char *direct_io_buffer(size_t size)
    {
        size_t alignment = std::max<size_t>(size, 4096);
        size_t rounded = (size + alignment - 1) / alignment * alignment;
        // May return null. Both users of the window test bytes before any transfer.
        return static_cast<unsigned char *>(std::aligned_alloc(alignment, rounded));
    }
    ~check_block_window() { std::free(bytes); }
    // The window owns its buffer; a copy would free it a second time.
    check_block_window(const check_block_window &) = delete;
    check_block_window &operator=(const check_block_window &) = delete;
};

// read/write of the whole window at its start; a refusal of direct I/O
// (EINVAL) is answered by the same transfer through the cache.
ssize_t window_io(int fd, check_block_window &w, bool write)
{
    // At most two attempts. The direct flag is cleared on the descriptor itself, so after a
    // refused read in write_check_block the write that follows goes through the cache too.
    for (int attempt = 0;; ++attempt) {
        ssize_t n = write ? pwrite(fd, w.bytes, w.size, w.start) : pread(fd, w.bytes, w.size, w.start);
        if (n >= 0 || errno != EINVAL || attempt > 0)
            return n;
        int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || !(fl & O_DIRECT) || fcntl(fd, F_SETFL, fl & ~O_DIRECT) != 0) {
            // The fcntl calls may have changed errno, and the callers log it as the reason for the
            // failed transfer.
            errno = EINVAL;
            return n;
        }
    }
}
} // namespace

// Decides whether this node may write to the device. An answer of dc_ok or dc_failed is kept and
// returned at once by later calls, without I/O and without the display; only dc_unknown, a device
// that could not be opened, is tried again. Check block number 0 means that no check is
// configured.
int disc_hb_io::verify_check_block(int display)
{
    if (cfg.check_block == 0)
        return dc_ok;
    if (disc_write_check_ok != dc_unknown)
        return disc_write_check_ok;
    // The check reads the write device, with the read flags.
    const std::string &path = translated_w_devid.empty() ? cfg.write_device : translated_w_devid;
    int fd = open(path.c_str(), O_RDONLY | O_SYNC | O_NDELAY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && translated_w_devid.empty() && cfg.translate_devid) {
        bool found = false;
        std::string p = cfg.translate_devid(cfg.write_device, &found);
        if (found && !p.empty()) {
            // Kept for the write open that follows, so the device checked and the device written
            // go by the same name.
            translated_w_devid = p;
            fd = open(p.c_str(), O_RDONLY | O_SYNC | O_NDELAY | O_CLOEXEC);
        }
    }
    if (fd < 0) {
        // Limited like the other open failures: a missing device is retried
        // for as long as the child lives.
        std::string text = heartbeat_format("disk heartbeat (%d) write_check open failed on `%s': %s", cfg.id,
                                            cfg.write_device.c_str(), std::strerror(errno));
        if (check_open_fail.report_needed(0, 3600, sequence, cfg.poll_time))
            log.user(1, text);
        else if (log.debug_wanted(3))
            log.debug(3, text);
        return dc_unknown;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl | O_DIRECT);  // refused on some filesystems: read through the cache then
    unsigned char buf[disc_check_block_size] = {};
    int result;
    off_t where = 0;
    bool placed = disc_block_offset(cfg.check_block, disc_check_block_size, &where);
    check_block_window window(fd, where);
    ssize_t n = 0;
    if (!placed || window.bytes == nullptr || lseek(fd, window.start, SEEK_SET) != window.start) {
        log.debug(0, heartbeat_format("Disc heartbeat %d %s:%jd write_check lseek: %s\n", cfg.id, cfg.write_device.c_str(),
                            static_cast<intmax_t>(cfg.check_block),
                            std::strerror(!placed ? EOVERFLOW : window.bytes ? errno : ENOMEM)));
        // A device that opens but cannot be positioned or read gets the same answer as a wrong
        // text, and that answer is kept as well.
        result = dc_failed;
    } else if ((n = window_io(fd, window, false)) != static_cast<ssize_t>(window.size)) {
        log.debug(0, heartbeat_format("Disc heartbeat %d %s:%jd read(%d, 0x%lx, %d) = %d: %s\n", cfg.id,
                            cfg.write_device.c_str(), static_cast<intmax_t>(cfg.check_block), fd,
                            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(window.bytes)),
                            static_cast<int>(window.size), static_cast<int>(n),
                            n < 0 ? std::strerror(errno) : "short read"));
        result = dc_failed;
    } else {
        std::memcpy(buf, window.bytes + window.inner, sizeof buf);
        // From here n counts the check block and no longer the window; the display below tests it
        // before looking for the information text.
        n = sizeof buf;
        // The comparison covers the closing NUL, so the texts must end together: a configured
        // "abc" does not match "abcd" on the disc. What lies behind the NUL is not compared.
        result = std::strncmp(reinterpret_cast<const char *>(buf), cfg.verification.c_str(),
                              disc_check_block_size) == 0
                     ? dc_ok
                     : dc_failed;
        int level = result == dc_ok ? 2 : 0;
        if (log.debug_wanted(level)) {
            log.debug(level, heartbeat_format("Disc heartbeat write_check %s: %s:%s:%jd\n", result == dc_ok ? "OK" : "failed",
                                    cfg.dest_machine.c_str(), cfg.write_device.c_str(),
                                    static_cast<intmax_t>(cfg.check_block)));
            kvi_dump_hex(stderr, buf, sizeof buf, 0);
        }
    }
    close(fd);
    if (display > 0) {
        std::printf("Disc heartbeat write_check block %s:%d to %s verification %s\n", cfg.write_device.c_str(),
                    static_cast<int>(cfg.check_block), cfg.dest_machine.c_str(),
                    result == dc_ok ? "OK" : "failed");
        if (display > 1 && result != dc_unknown && n == static_cast<ssize_t>(sizeof buf)) {
            // The information text lies between the first two NULs. With these at offsets 8 and
            // 60, the 51 bytes from offset 9 are printed. If either is absent nothing is printed.
            const unsigned char *first = static_cast<const unsigned char *>(std::memchr(buf, 0, sizeof buf));
            if (first) {
                const unsigned char *second = static_cast<const unsigned char *>(
                    std::memchr(first + 1, 0, sizeof buf - static_cast<size_t>(first + 1 - buf)));
                if (second)
                    std::printf("%.*s", static_cast<int>(second - first - 1), reinterpret_cast<const char *>(first + 1));
            }
        }
        std::fflush(stdout);
    }
    disc_write_check_ok = result;
    return result;
}

// Returns 1 when the block was written or none is configured, else 0. It does not touch
// disc_write_check_ok, so an answer verify_check_block has already stored stays as it was. It uses
// a translated device name if one is known but does not look one up.
int disc_hb_io::write_check_block()
{
    if (cfg.check_block == 0)
        return 1;
    unsigned char buf[disc_check_block_size];
    disc_check_block_build(buf, cfg.verification, cfg.host, cfg.write_device, cfg.check_block, time(nullptr));
    const std::string &path = translated_w_devid.empty() ? cfg.write_device : translated_w_devid;
    // Read as well as written: on a disc with larger logical blocks the
    // check block is replaced inside the block around it.
    int fd = open(path.c_str(), O_RDWR | O_DSYNC | O_SYNC | O_NDELAY | O_CLOEXEC);
    if (fd < 0) {
        log.user(1, heartbeat_format("disk heartbeat (%d) write_check initialize open failed on `%s': %s", cfg.id,
                           cfg.write_device.c_str(), std::strerror(errno)));
        return 0;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, fl | O_DIRECT);
    int result = 0;
    off_t where = 0;
    bool placed = disc_block_offset(cfg.check_block, disc_check_block_size, &where);
    check_block_window window(fd, where);
    if (!placed || window.bytes == nullptr || lseek(fd, window.start, SEEK_SET) != window.start) {
        log.debug(0, heartbeat_format("Disc heartbeat %d %s:%jd write_check initialize lseek: %s\n", cfg.id,
                            cfg.write_device.c_str(), static_cast<intmax_t>(cfg.check_block),
                            std::strerror(!placed ? EOVERFLOW : window.bytes ? errno : ENOMEM)));
    } else {
        // When the logical block is no larger than the check block it is replaced whole, and n
        // starts as if a read had succeeded. Otherwise the surrounding bytes are read first, so
        // that the write puts them back unchanged.
        ssize_t n = static_cast<ssize_t>(window.size);
        if (window.size > sizeof buf)
            n = window_io(fd, window, false);
        // After a failed or short read nothing is written: the window would put bytes that never
        // came from the disc over the neighbours of the check block.
        if (n == static_cast<ssize_t>(window.size)) {
            std::memcpy(window.bytes + window.inner, buf, sizeof buf);
            n = window_io(fd, window, true);
        }
        if (n == static_cast<ssize_t>(window.size)) {
            log.debug(0, heartbeat_format("Disc heartbeat %d check block %s:%jd written.\n", cfg.id, cfg.write_device.c_str(),
                                static_cast<intmax_t>(cfg.check_block)));
            result = 1;
        } else {
            log.debug(0, heartbeat_format("Disc heartbeat %d check %s:%jd write(%d, 0x%lx, %d) = %d: %s\n", cfg.id,
                                cfg.write_device.c_str(), static_cast<intmax_t>(cfg.check_block), fd,
                                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(window.bytes)),
                                static_cast<int>(window.size), static_cast<int>(n),
                                n < 0 ? std::strerror(errno) : "short write"));
        }
    }
    // An error may surface only at close, so a block already reported as written is then taken
    // back as failed.
    if (close(fd) != 0 && result == 1) {
        log.debug(0, heartbeat_format("Disc heartbeat %d check block %s:%jd close: %s\n", cfg.id, cfg.write_device.c_str(),
                            static_cast<intmax_t>(cfg.check_block), std::strerror(errno)));
        result = 0;
    }
    return result;
}

// The acquire load pairs with the release store in read_heartbeat. A null slot gives 0.
int64_t disc_slot_read_from(const disc_slot *slot)
{
    return slot != nullptr ? __atomic_load_n(&slot->read_from_mono, __ATOMIC_ACQUIRE) : 0;
}

disc_writer_times disc_slot_write_times(const disc_slot *slot)
{
    disc_writer_times t;
    if (slot != nullptr) {
        // Loaded first because the writer stores it last; the other order could pair a new step
        // with the write time of an older one.
        t.done = __atomic_load_n(&slot->write_done_mono, __ATOMIC_ACQUIRE);
        t.wrote_from = __atomic_load_n(&slot->wrote_from_mono, __ATOMIC_ACQUIRE);
    }
    return t;
}

// disc_accept_packet copies the slot through this pointer, so a replacement runs between its two
// looks at the lock. It must copy all the bytes, as memcpy does.
void *(*disc_slot_copy)(void *to, const void *from, size_t bytes) = std::memcpy;

// Takes the slot's block into the model if it is whole, new, valid and of this protocol version.
// Returns 1 only when process_status was called, 0 in every other case. It never waits for the
// reader: a slot caught in the middle of a write is left for the next poll.
int disc_accept_packet(disc_slot *slot, disc_slot_state &state, const disc_hb_config &cfg,
                       const char *source_machine, disc_accept_context &ctx, hb_log_sink &log)
{
    if (slot == nullptr)
        return 0;
    status_block block;
    // The end number is read before the start number, and the copy counts only if start still
    // equals that end afterwards. If both are 7 and a write begins during the copy, start becomes
    // 8 and the copy is dropped.
    int end_seen = slot->lock.write_end_sequence;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    bool whole = end_seen == slot->lock.write_start_sequence;
    if (whole) {
        disc_slot_copy(&block, static_cast<const void *>(&slot->block), sizeof block);
        // Keeps the second look at the start number from being moved ahead of the copy, where it
        // could miss a write that began meanwhile.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        whole = end_seen == slot->lock.write_start_sequence;
    }
    if (!whole) {
        if (log.debug_wanted(2))
            log.debug(2, heartbeat_format("disc heartbeat slot %s:%jd written while read, taken next poll",
                                          cfg.read_device.c_str(), static_cast<intmax_t>(cfg.read_block)));
        return 0;
    }
    // An area without a host name or with sequence 0 holds no heartbeat, and an unchanged number
    // was handled at an earlier poll. Any other number counts as a change, even a lower one;
    // valid_heartbeat judges it.
    if (block.hostname[0] == '\0' || block.sequence_num == 0 || block.sequence_num == state.last_received_seq)
        return 0;
    // Noted before the block is checked, so a refused block is judged and logged once and not
    // again at every poll.
    state.last_received_seq = block.sequence_num;
    // Counted from 0, a block found with sequence 40 makes this 1 and is only noted; when 41
    // appears it becomes 2 and that block is checked.
    ++state.change_count;
    int valid = 0;
    std::string source = cfg.read_device + ":" + std::to_string(cfg.read_block);
    // The area as it was found at start may be any age: it is only a
    // baseline, never used.
    if (state.change_count >= 2) {
        valid = ctx.valid_heartbeat(block, disc_io_size, source.c_str());
        if (valid > 0) {
            if (block.heartbeat_version == heartbeat_protocol_version) {
                ctx.process_status(block.heartbeat_id, block);
                return 1;
            }
            return 0;  // another version: ignored without a word
        }
    }
    if (log.debug_wanted(1))
        log.debug(1, heartbeat_format("ignored (valid=%d,changed=%ld) disc heartbeat in %s:%s:%jd", valid,
                            static_cast<long>(state.change_count), source_machine, cfg.read_device.c_str(),
                            static_cast<intmax_t>(cfg.read_block)));
    if (log.debug_wanted(8))
        kvi_dump_hex(stderr, &block, sizeof block, 0);
    return 0;
}
