// Disc heartbeats on a plain file standing in for the shared disc: areas,
// check blocks, back-off, open failures and device-id translation, and the
// parent's intake from the shared slot.
#include "heartbeat_disc.h"
#include "recording_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Log = RecordingLog<7>;

struct SharedDisc {
    std::string path;
    explicit SharedDisc(size_t bytes = 64 * 512)
    {
        char tmpl[] = "/tmp/hbdisc.XXXXXX";
        int fd = mkstemp(tmpl);
        path = tmpl;
        EXPECT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
        close(fd);
    }
    ~SharedDisc() { unlink(path.c_str()); }
    std::vector<unsigned char> read(off_t offset, size_t n) const
    {
        std::vector<unsigned char> b(n);
        int fd = open(path.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, b.data(), n, offset), static_cast<ssize_t>(n));
        close(fd);
        return b;
    }
};

disc_hb_config config(const std::string &dev, int64_t rblock, int64_t wblock, int64_t check)
{
    disc_hb_config c;
    c.id = 2;
    c.dest_machine = "n2";
    c.read_device = dev;
    c.read_block = rblock;
    c.write_device = dev;
    c.write_block = wblock;
    c.check_block = check;
    c.io_backoff[0] = 10;
    c.io_backoff[1] = 2;
    c.io_backoff[2] = 300;
    c.poll_time = 2;
    c.verification = "Disc heartbeat verification block QZM-5 testcluster";
    c.host = "n1";
    return c;
}

// A 4096-byte aligned transmit block holding a status block.
struct TxBlock {
    alignas(4096) unsigned char bytes[4096] = {};
    status_block &block() { return *reinterpret_cast<status_block *>(bytes); }
    TxBlock(const char *host, int64_t seq, unsigned id)
    {
        hb_service_record r{};
        r.status_word = hb_service_record::make_word(3, 1, 3, true, true);
        r.last_changed = 1700000000;
        r.changecount = 4;
        fill_status_block(&block(), host, seq, 0x1234, false, &r, 1);
        block().heartbeat_id = static_cast<uint16_t>(id);
    }
};

} // namespace

TEST(heartbeat_disc, backoff_grows_to_its_limit)
{
    Log log;
    int triple[3] = {10, 2, 300};
    std::vector<int> got;
    int s = 0;
    for (int i = 0; i < 8; ++i)
        got.push_back(s = disc_backoff(1, "read", s, triple, 2, log));
    EXPECT_EQ(got, (std::vector<int>{5, 10, 20, 40, 80, 150, 150, 150}));
    EXPECT_EQ(log.count("D0 Disc heartbeat 1 read backoff 0 -> 10"), 1);
    EXPECT_EQ(log.count("D0 Disabling disc heartbeat 1 read for 5 minutes 0 seconds"), 3);
    // An initial back-off of 0 stays 0: every poll tries again.
    int none[3] = {0, 8, 300};
    EXPECT_EQ(disc_backoff(1, "write", 0, none, 2, log), 0);
}

TEST(heartbeat_disc, log_limiter)
{
    struct Row {
        int state;
        int period;
        int64_t seq;
        bool needed;
    };
    // POLL_TIME 2: a period of 10 s is 5 sequence numbers.
    std::vector<Row> rows = {
        {0, 10, 100, true}, {0, 10, 103, false}, {0, 10, 105, false}, {0, 10, 106, true},
        {1, 10, 107, true}, {1, 0, 500, false},  {0, 0, 501, true},   {0, 0, 9999, false},
    };
    Log_limiter l;
    for (const Row &r : rows)
        EXPECT_EQ(l.report_needed(r.state, r.period, r.seq, 2), r.needed) << r.seq;
}

TEST(heartbeat_disc, area_written_and_read_back_by_the_peer)
{
    SharedDisc disc;
    Log log;
    // n1 writes at block 8, reads at 0; n2 the other way round.
    disc_hb_config a = config(disc.path, 0, 8, 0), b = config(disc.path, 8, 0, 0);
    disc_hb_io n1(a, log), n2(b, log);
    TxBlock tx("n1", 41, 2);
    n1.set_sequence(41);
    n1.send_heartbeat(tx.bytes);
    auto area = disc.read(8 * 512, 4096);
    EXPECT_EQ(std::memcmp(area.data(), tx.bytes, status_block_size), 0);
    for (size_t i = status_block_size; i < 4096; ++i)
        ASSERT_EQ(area[i], 0) << i;
    disc_slot slot;
    std::memset(&slot, 0, sizeof slot);
    n2.read_heartbeat(&slot);
    EXPECT_EQ(slot.block.sequence_num, 41);
    EXPECT_EQ(slot.block.heartbeat_id, 2);
    EXPECT_EQ(slot.block.service[0].changecount, 4u);  // raw copies carry every field
    EXPECT_FALSE(slot.block.suspend_disc_heartbeats());
    EXPECT_EQ(slot.lock.write_start_sequence, 1);  // written under the lock
    EXPECT_EQ(slot.lock.write_end_sequence, 1);
    EXPECT_EQ(n1.write_backoff_setting, 0);
}

// Block numbers whose area ends beyond the largest file offset: block x 512
// would wrap (2^55 + 8 to byte 4096, inside a real disc's partition table).
TEST(heartbeat_disc, block_numbers_past_the_largest_offset_never_wrap)
{
    const int64_t last = (std::numeric_limits<off_t>::max() - disc_io_size) / 512;  // 2^54 - 9
    struct {
        int64_t block;
        int64_t area;
        bool fits;
    } cases[] = {
        {0, disc_io_size, true},
        {last, disc_io_size, true},
        {last + 1, disc_io_size, false},
        {(int64_t(1) << 54) - 1, disc_io_size, false},
        {(int64_t(1) << 54) - 1, 0, true},
        {int64_t(1) << 54, 0, false},
        {(int64_t(1) << 55) + 8, disc_io_size, false},
        {std::numeric_limits<int64_t>::max(), disc_io_size, false},
        {-1, disc_io_size, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.block);
        off_t where = -1;
        EXPECT_EQ(disc_block_offset(c.block, c.area, &where), c.fits);
        if (c.fits) {
            EXPECT_EQ(where, static_cast<off_t>(c.block * 512));
        }
    }

    // The child neither writes nor reads such an area: it says why and
    // backs off; nothing lands at the wrapped offset.
    SharedDisc disc;
    Log log;
    int64_t wrapping = (int64_t(1) << 55) + 8;
    disc_hb_config a = config(disc.path, wrapping, wrapping, 0);
    disc_hb_io n1(a, log);
    TxBlock tx("n1", 41, 2);
    n1.set_sequence(41);
    n1.send_heartbeat(tx.bytes);
    auto area = disc.read(4096, 4096);
    for (size_t i = 0; i < area.size(); ++i)
        ASSERT_EQ(area[i], 0) << i;
    EXPECT_GT(n1.write_backoff_setting, 0);
    disc_slot slot;
    std::memset(&slot, 0, sizeof slot);
    n1.read_heartbeat(&slot);
    EXPECT_EQ(slot.block.sequence_num, 0);
    EXPECT_GT(n1.read_backoff_setting, 0);
}

TEST(heartbeat_disc, check_block_gates_the_writes)
{
    struct Case {
        const char *what;
        bool write_check;  // run -W first
        int64_t check;
        int expect;
        bool area_written;
    };
    std::vector<Case> cases = {
        {"-W then verify", true, 24, dc_ok, true},
        {"zeroed check block", false, 24, dc_failed, false},
        {"no check block configured", false, 0, dc_ok, true},
    };
    for (const Case &c : cases) {
        SharedDisc disc;
        Log log;
        disc_hb_config cfg = config(disc.path, 0, 8, c.check);
        if (c.write_check) {
            disc_hb_io w(cfg, log);
            EXPECT_EQ(w.write_check_block(), 1) << c.what;
            EXPECT_EQ(log.count("Disc heartbeat 2 check block " + disc.path + ":24 written."), 1);
        }
        disc_hb_io io(cfg, log);
        testing::internal::CaptureStdout();
        int got = io.verify_check_block(2);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, c.expect) << c.what;
        if (c.check) {
            EXPECT_NE(out.find("Disc heartbeat write_check block " + disc.path + ":24 to n2 verification " +
                               (c.expect == dc_ok ? "OK" : "failed")),
                      std::string::npos)
                << out;
        }
        if (c.write_check) {
            EXPECT_NE(out.find("Written by machine n1 to " + disc.path + " block 24\non "), std::string::npos) << out;
        }
        TxBlock tx("n1", 5, 2);
        io.set_sequence(5);
        io.send_heartbeat(tx.bytes);
        auto area = disc.read(8 * 512, 40);
        EXPECT_EQ(area[24] == 5, c.area_written) << c.what;
    }
}

namespace {

// A loop device over an image with 4096-byte logical sectors, as the large
// sector discs that option -4 is for. Empty path when the machine cannot
// make one (not root, no loop devices).
struct SectorDisc4k {
    SharedDisc image{256 * 512};
    std::string path;
    std::string why_not;
    SectorDisc4k()
    {
        if (geteuid() != 0) {
            why_not = "needs root to attach a loop device";
            return;
        }
        std::string command = "losetup --find --show --sector-size 4096 " + image.path + " 2>&1";
        FILE *p = popen(command.c_str(), "r");
        char line[256] = "";
        if (p == nullptr || std::fgets(line, sizeof line, p) == nullptr)
            line[0] = '\0';
        int rc = p ? pclose(p) : -1;
        std::string out(line);
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        if (rc != 0 || out.rfind("/dev/", 0) != 0)
            why_not = "no loop device with 4096-byte sectors here: " + out;
        else
            path = out;
    }
    ~SectorDisc4k()
    {
        if (!path.empty())
            std::system(("losetup -d " + path).c_str());
    }
};

// -W, the check, and the first heartbeat write on `device`, whose bytes
// around the check block (25: inside a 4096-byte sector, not at its start)
// must survive the check block's write.
void check_block_round_trip(const std::string &device, const SharedDisc &image)
{
    {
        int fd = open(image.path.c_str(), O_WRONLY);
        std::vector<unsigned char> pattern(256 * 512, 0xA5);
        ASSERT_EQ(pwrite(fd, pattern.data(), pattern.size(), 0), static_cast<ssize_t>(pattern.size()));
        close(fd);
    }
    Log log;
    disc_hb_config cfg = config(device, 0, 8, 25);
    {
        disc_hb_io w(cfg, log);
        ASSERT_EQ(w.write_check_block(), 1) << testing::PrintToString(log.lines);
    }
    disc_hb_io io(cfg, log);
    testing::internal::CaptureStdout();
    EXPECT_EQ(io.verify_check_block(2), dc_ok) << testing::PrintToString(log.lines);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Written by machine n1 to " + device + " block 25\non "), std::string::npos) << out;
    TxBlock tx("n1", 7, 2);
    io.set_sequence(7);
    io.send_heartbeat(tx.bytes);
    EXPECT_EQ(io.disc_write_check_ok, dc_ok);
    EXPECT_EQ(io.write_backoff_setting, 0);
    int fd = open(device.c_str(), O_RDONLY);  // through the device's own cache
    std::vector<unsigned char> before(512), after(512);
    ASSERT_EQ(pread(fd, before.data(), 512, 24 * 512), 512);
    ASSERT_EQ(pread(fd, after.data(), 512, 26 * 512), 512);
    close(fd);
    EXPECT_EQ(before, std::vector<unsigned char>(512, 0xA5));
    EXPECT_EQ(after, std::vector<unsigned char>(512, 0xA5));
    EXPECT_EQ(image.read(8 * 512, 40)[24], 7);
}

} // namespace

TEST(heartbeat_disc, check_block_on_the_shared_image)
{
    SharedDisc image(256 * 512);
    check_block_round_trip(image.path, image);
}

TEST(heartbeat_disc, check_block_on_a_disc_with_4096_byte_sectors)
{
    SectorDisc4k disc;
    if (disc.path.empty())
        GTEST_SKIP() << disc.why_not;
    check_block_round_trip(disc.path, disc.image);
}

TEST(heartbeat_disc, check_block_layout)
{
    unsigned char b[512];
    disc_check_block_build(b, "VERIFY me", "n1", "/dev/x", 24, 0);
    EXPECT_STREQ(reinterpret_cast<char *>(b), "VERIFY me");
    std::string info(reinterpret_cast<char *>(b) + 10);
    EXPECT_EQ(info.rfind("Written by machine n1 to /dev/x block 24\non ", 0), 0u);
    EXPECT_EQ(info.back(), '\n');
    EXPECT_EQ(info[info.size() - 2], '\n');  // ctime's newline, then one more
    EXPECT_EQ(b[511], 0);
    // A verification text that fills the block leaves no room for the rest.
    disc_check_block_build(b, std::string(600, 'v'), "n1", "/dev/x", 24, 0);
    EXPECT_EQ(b[511], 'v');
}

TEST(heartbeat_disc, read_failure_backs_off_and_suspends)
{
    SharedDisc disc(8 * 512);  // the read area at block 8 lies beyond the end
    Log log;
    disc_hb_config cfg = config(disc.path, 8, 0, 0);
    disc_hb_io io(cfg, log);
    disc_slot slot;
    std::memset(&slot, 0, sizeof slot);
    slot.block.sequence_num = 9;
    io.read_heartbeat(&slot);
    EXPECT_EQ(io.read_backoff_setting, 5);
    EXPECT_TRUE(slot.block.suspend_disc_heartbeats());
    EXPECT_EQ(slot.block.sequence_num, 9);  // the slot keeps what it held
    for (int i = 0; i < 5; ++i)
        io.read_heartbeat(&slot);     // skipped polls
    EXPECT_EQ(log.count("read skipped"), 0);  // level 8, below the test's level
    EXPECT_EQ(io.read_backoff_count, 0);
    // A failed read says nothing of how far the reader read.
    EXPECT_EQ(disc_slot_read_from(&slot), 0);
    // The disc grows: the next read works and ends the back-off.
    ASSERT_EQ(truncate(disc.path.c_str(), 64 * 512), 0);
    io.read_heartbeat(&slot);
    EXPECT_EQ(io.read_backoff_setting, 0);
    EXPECT_FALSE(slot.block.suspend_disc_heartbeats());
}

// The slot says when the reader's last completed read began: the parent
// judges the peer silent only up to then.
TEST(heartbeat_disc, completed_reads_say_when_they_began)
{
    SharedDisc disc;
    Log log;
    static int64_t clock_seconds = 0;
    disc_hb_config cfg = config(disc.path, 8, 0, 0);
    cfg.monotonic_seconds = [] { return clock_seconds; };
    disc_hb_io io(cfg, log);
    disc_slot slot;
    std::memset(&slot, 0, sizeof slot);
    for (int64_t at : {700, 702, 709}) {
        clock_seconds = at;
        io.read_heartbeat(&slot);
        EXPECT_EQ(disc_slot_read_from(&slot), at);
    }
    // The area moves out of the device: the read fails and the slot keeps
    // the last read that completed.
    ASSERT_EQ(truncate(disc.path.c_str(), 8 * 512), 0);
    clock_seconds = 711;
    io.read_heartbeat(&slot);
    EXPECT_EQ(disc_slot_read_from(&slot), 709);
}

namespace {
std::string translated_path;
std::string translate(const std::string &devid, bool *found)
{
    *found = devid == "id1,sd@SATA_disk" && !translated_path.empty();
    return *found ? translated_path : std::string();
}
} // namespace

TEST(heartbeat_disc, open_failures_are_limited_and_device_ids_translated)
{
    SharedDisc disc;
    Log log;
    disc_hb_config cfg = config("/nonexistent/disc", 0, 8, 0);
    disc_hb_io io(cfg, log);
    disc_slot slot{};
    for (int64_t seq = 1; seq <= 40; ++seq) {
        io.set_sequence(seq);
        io.read_heartbeat(&slot);
    }
    // One syslog line; the open is retried only every 30 s (15 polls).
    EXPECT_EQ(log.count("U1 disk heartbeat (2) read open failed on `/nonexistent/disc'"), 1);
    EXPECT_EQ(log.count("D1 Heartbeat device /nonexistent/disc"), 3);  // seq 1, 16, 31

    // The check block's own open (the write device is missing) keeps the
    // same pace and the same hourly limit.
    Log check_log;
    disc_hb_config checked = config("/nonexistent/disc", 0, 8, 24);
    disc_hb_io writer(checked, check_log);
    TxBlock block("n1", 1, 2);
    for (int64_t seq = 1; seq <= 40; ++seq) {
        writer.set_sequence(seq);
        writer.send_heartbeat(block.bytes);
    }
    EXPECT_EQ(check_log.count("U1 disk heartbeat (2) write_check open failed on `/nonexistent/disc'"), 1);
    EXPECT_EQ(check_log.count("D3 disk heartbeat (2) write_check open failed"), 2);  // seq 16, 31
    EXPECT_EQ(writer.disc_write_check_ok, dc_unknown);

    Log log2;
    translated_path = disc.path;
    disc_hb_config byid = config("id1,sd@SATA_disk", 0, 8, 0);
    byid.translate_devid = translate;
    disc_hb_io io2(byid, log2);
    TxBlock tx("n1", 3, 2);
    io2.set_sequence(3);
    io2.send_heartbeat(tx.bytes);
    EXPECT_EQ(log2.count("D0 Translated disc devID 'id1,sd@SATA_disk' -> '" + disc.path + "'"), 1);
    EXPECT_EQ(disc.read(8 * 512, 40)[24], 3);
}

namespace {

struct Intake : disc_accept_context {
    int valid = 1;
    std::vector<unsigned> processed;
    int valid_heartbeat(status_block &, int size, const char *) override
    {
        EXPECT_EQ(size, 4096);
        return valid;
    }
    void process_status(unsigned id, const status_block &) override { processed.push_back(id); }
};

} // namespace

TEST(heartbeat_disc, slot_intake_skips_the_first_change)
{
    disc_hb_config cfg = config("/dev/shared", 0, 8, 0);
    struct Row {
        const char *what;
        const char *host;
        int64_t seq;
        unsigned version;
        int valid;
        bool passed;
    };
    std::vector<Row> rows = {
        {"nothing read yet", "", 0, 3, 1, false},
        {"first change: baseline", "n2", 10, 3, 1, false},
        {"same number", "n2", 10, 3, 1, false},
        {"second change", "n2", 11, 3, 1, true},
        {"another version", "n2", 12, 2, 1, false},
        {"refused by the checks", "n2", 13, 3, -8, false},
        {"next", "n2", 14, 3, 1, true},
    };
    disc_slot_state state;
    Intake ctx;
    for (const Row &r : rows) {
        disc_slot slot;
        std::memset(&slot, 0, sizeof slot);
        std::memcpy(slot.block.hostname, r.host, std::strlen(r.host));
        slot.block.sequence_num = r.seq;
        slot.block.heartbeat_version = static_cast<uint16_t>(r.version);
        slot.block.heartbeat_id = 5;
        ctx.valid = r.valid;
        Log log;
        size_t before = ctx.processed.size();
        EXPECT_EQ(disc_accept_packet(&slot, state, cfg, "n2", ctx, log), r.passed ? 1 : 0) << r.what;
        EXPECT_EQ(ctx.processed.size() - before, r.passed ? 1u : 0u) << r.what;
        if (std::string(r.what) == "another version") {
            EXPECT_EQ(log.count("ignored"), 0);
        }
        if (std::string(r.what) == "first change: baseline") {
            EXPECT_EQ(log.count("D1 ignored (valid=0,changed=1) disc heartbeat in n2:/dev/shared:0"), 1);
        }
    }
}

namespace {

struct Recorded : disc_accept_context {
    std::vector<uint32_t> changecounts;
    int valid_heartbeat(status_block &, int, const char *) override { return 1; }
    void process_status(unsigned, const status_block &block) override
    {
        changecounts.push_back(block.service[0].changecount);
    }
};

void fill_peer_block(status_block &b, int64_t seq, uint32_t changecount)
{
    std::memset(&b, 0, sizeof b);
    std::memcpy(b.hostname, "n2", 2);
    b.sequence_num = seq;
    b.heartbeat_version = heartbeat_protocol_version;
    b.heartbeat_id = 5;
    b.service[0].changecount = changecount;
}

// Plays the disc child starting a write while the parent copies: the copy
// gets the new sequence number with the old records.
disc_slot *writing_slot = nullptr;
void *copy_meets_a_write(void *to, const void *from, size_t bytes)
{
    std::memcpy(to, from, bytes);
    static_cast<status_block *>(to)->service[0].changecount = 1;
    writing_slot->lock.make_write_lock();
    return to;
}

} // namespace

TEST(heartbeat_disc, slot_written_while_read_is_never_taken_torn)
{
    enum class writer { idle, in_progress, starts_during_copy };
    struct Case {
        const char *what;
        writer child;
        std::vector<uint32_t> processed;  // what reached process_status
    };
    const std::vector<Case> cases = {
        {"no write", writer::idle, {7}},
        {"child stopped half-way through its write", writer::in_progress, {}},
        {"write starts during the copy", writer::starts_during_copy, {}},
    };
    disc_hb_config cfg = config("/dev/shared", 0, 8, 0);
    for (const Case &c : cases) {
        disc_slot_state state;
        Recorded ctx;
        Log log;
        disc_slot slot;
        std::memset(&slot, 0, sizeof slot);
        fill_peer_block(slot.block, 10, 1);
        EXPECT_EQ(disc_accept_packet(&slot, state, cfg, "n2", ctx, log), 0);  // the baseline
        fill_peer_block(slot.block, 11, 7);
        if (c.child == writer::in_progress) {
            slot.lock.make_write_lock();
            slot.block.service[0].changecount = 1;  // the old record not yet replaced
        } else if (c.child == writer::starts_during_copy) {
            writing_slot = &slot;
            disc_slot_copy = copy_meets_a_write;
        }
        disc_accept_packet(&slot, state, cfg, "n2", ctx, log);
        disc_slot_copy = std::memcpy;
        EXPECT_EQ(ctx.changecounts, c.processed) << c.what;
        // Once the write has ended the block is taken whole, never shut out
        // as already seen.
        if (c.child != writer::idle) {
            slot.block.service[0].changecount = 7;
            slot.lock.break_write_lock();
        }
        disc_accept_packet(&slot, state, cfg, "n2", ctx, log);
        EXPECT_EQ(ctx.changecounts, std::vector<uint32_t>{7}) << c.what;
    }
}
