// Serial heartbeats over a pseudo-terminal pair: frame layout, several frames
// in one read, noise, partial frames kept between polls, damaged frames, a
// cable to the wrong peer, and a buffer full of bytes that make no frame.
#include "heartbeat_serial.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "qzmlib/serial_frame.h"
#include "recording_log.h"

namespace {

using Log = RecordingLog<7>;

// H is heartbeat 4 (n1 -> n2) on this line; heartbeat 6 (n2 -> n1) is the
// one the peer sends on; heartbeat 7 starts at n3.
struct Line : serial_receive_context {
    int valid = 0;  // 0: accept with the data length
    std::vector<std::pair<unsigned, int64_t>> accepted;
    std::vector<unsigned> checked;  // the ids valid_heartbeat was asked about
    std::vector<std::vector<unsigned char>> tables;
    int valid_heartbeat(status_block &b, int size, const char *) override
    {
        checked.push_back(b.heartbeat_id);
        return valid ? valid : (b.sequence_num > 0 ? size : -8);
    }
    void names_table(const unsigned char *t, size_t bytes) override { tables.emplace_back(t, t + bytes); }
    bool from_my_peer(unsigned id, std::string *machine, std::string *device) override
    {
        if (id == 6)
            return true;
        *machine = "n3";
        *device = "/dev/ttyS1";
        return false;
    }
    void accept_packet(unsigned id, const status_block &b) override { accepted.push_back({id, b.sequence_num}); }
    const char *this_machine() const override { return "n1"; }
    const char *source_machine() const override { return "n1"; }
    const char *dest_machine() const override { return "n2"; }
};

status_block block_of(int64_t seq, unsigned services)
{
    status_block b;
    std::memset(&b, 0, sizeof b);
    std::vector<hb_service_record> recs(services);
    for (unsigned i = 0; i < services; ++i)
        recs[i].status_word = hb_service_record::make_word(i, 1, 3, true, true);
    fill_status_block(&b, "n2", seq, 0x1234, false, recs.data(), services);
    return b;
}

std::vector<unsigned char> frame(unsigned id, int64_t seq, unsigned services = 1)
{
    status_block b = block_of(seq, services);
    std::vector<unsigned char> f(serial_frame_max);
    f.resize(static_cast<size_t>(serial_build_frame(id, &b, f.data())));
    return f;
}

struct Pty {
    int master = -1, slave = -1;
    Pty()
    {
        EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        termios t;
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        fcntl(slave, F_SETFL, fcntl(slave, F_GETFL) | O_NONBLOCK);
    }
    ~Pty()
    {
        close(master);
        close(slave);
    }
    void send(const std::vector<unsigned char> &b) const
    {
        ASSERT_EQ(write(master, b.data(), b.size()), static_cast<ssize_t>(b.size()));
        usleep(20000);
    }
};

struct Receiver {
    unsigned char buf[serial_receive_buffer_size] = {};
    size_t held = 0;
    Line ctx;
    Log log;
    int poll(const Pty &p) { return serial_read_heartbeat(p.slave, "/dev/pts/x", buf, sizeof buf, held, ctx, log); }
};

} // namespace

TEST(heartbeat_serial, frame_layout)
{
    auto f = frame(6, 9, 1);
    // 2 + 33 data bytes: 43 bytes plus one per 0x55 in length, CRC or data.
    int doubled = 0;
    std::vector<unsigned char> data(2 + 33);
    data[1] = 6;
    for (size_t i = 2; i < f.size() - 2; ++i)
        if (f[i] == 0x55 && f[i + 1] == 0x55) {
            ++doubled;
            ++i;
        }
    EXPECT_EQ(f.size(), 43u + static_cast<size_t>(doubled));
    EXPECT_EQ(f[0], 'U');
    EXPECT_EQ(f[1], 'a');
    EXPECT_EQ(f[f.size() - 2], 'U');
    EXPECT_EQ(f[f.size() - 1], '\n');
    unsigned char out[serial_frame_max];
    unsigned char *src = f.data();
    ASSERT_EQ(decapsulate(out, &src, static_cast<int>(f.size())), 35);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 6);
    // A frame with no services: at least 40 bytes.
    EXPECT_GE(frame(6, 9, 0).size(), 40u);
}

// The name table goes in a frame of its own behind the block: the reader
// hands it to the name tables and never checks it as a heartbeat, while a
// reader that does not know it decodes the same block again under an id no
// heartbeat has.
TEST(heartbeat_serial, name_table_frame_follows_the_block)
{
    const name_entry entries[] = {{0, 0, "svc1"}, {1, 0, "svc2"}, {names_unnumbered, 3, "old"}};
    unsigned char table[names_datagram_max];
    size_t next = 0;
    int size = pack_names(table, "n2", 0x1234, entries, 3, 0, &next);
    ASSERT_GT(size, 0);
    for (unsigned services : {0u, 2u, 64u}) {
        SCOPED_TRACE(services);
        status_block b = block_of(20, services);
        std::vector<unsigned char> names(serial_names_frame_max);
        names.resize(static_cast<size_t>(serial_build_names_frame(&b, table, size, names.data())));

        unsigned char out[serial_receive_buffer_size];
        unsigned char *src = names.data();
        int r = decapsulate(out, &src, static_cast<int>(names.size()));
        ASSERT_GT(r, 2);
        EXPECT_EQ(out[0] << 8 | out[1], static_cast<int>(names_datagram_id));
        status_block repeated;
        int packed = unpack_heartbeat_checked(out + 2, static_cast<size_t>(r - 2), &repeated);
        ASSERT_GT(packed, 0);
        EXPECT_EQ(repeated.sequence_num, 20);
        EXPECT_EQ(repeated.service_count(), services);
        EXPECT_EQ(repeated.config_crc, 0x1234);

        Pty p;
        Receiver rx;
        auto all = frame(6, 20, services);
        all.insert(all.end(), names.begin(), names.end());
        p.send(all);
        EXPECT_EQ(rx.poll(p), 1);
        EXPECT_EQ(rx.held, 0u);
        EXPECT_EQ(rx.ctx.checked, std::vector<unsigned>{6});
        ASSERT_EQ(rx.ctx.tables.size(), 1u);
        EXPECT_EQ(rx.ctx.tables[0], std::vector<unsigned char>(table, table + size));
        EXPECT_TRUE(names_datagram_sealed(rx.ctx.tables[0].data(), rx.ctx.tables[0].size()));
    }
}

TEST(heartbeat_serial, frames_noise_and_partial_frames)
{
    Pty p;
    Receiver r;
    auto two = frame(6, 10);
    auto f11 = frame(6, 11);
    two.insert(two.end(), f11.begin(), f11.end());
    p.send(two);
    EXPECT_EQ(r.poll(p), 2);  // both at the same poll

    std::vector<unsigned char> noisy = {'x', 'y', 'U', 'z', 0x55, 0x55, 7};
    auto f12 = frame(6, 12);
    noisy.insert(noisy.end(), f12.begin(), f12.end());
    p.send(noisy);
    EXPECT_EQ(r.poll(p), 1);
    EXPECT_EQ(r.held, 0u);

    auto f13 = frame(6, 13);
    p.send(std::vector<unsigned char>(f13.begin(), f13.begin() + 30));
    EXPECT_EQ(r.poll(p), 0);  // 30 bytes held: nothing decoded
    EXPECT_EQ(r.held, 30u);
    p.send(std::vector<unsigned char>(f13.begin() + 30, f13.end() - 1));
    EXPECT_EQ(r.poll(p), 0);  // no end mark yet: kept
    EXPECT_EQ(r.held, f13.size() - 1);
    p.send(std::vector<unsigned char>(f13.end() - 1, f13.end()));
    EXPECT_EQ(r.poll(p), 1);
    EXPECT_EQ(r.held, 0u);
    std::vector<int64_t> seqs;
    for (auto &a : r.ctx.accepted)
        seqs.push_back(a.second);
    EXPECT_EQ(seqs, (std::vector<int64_t>{10, 11, 12, 13}));
}

TEST(heartbeat_serial, damaged_misrouted_and_refused_frames)
{
    struct Case {
        const char *what;
        std::vector<unsigned char> bytes;
        int valid;
        int accepted;
        const char *line;
    };
    auto bad_crc = frame(6, 20);
    bad_crc[4] ^= 0x01;  // first CRC byte (neither it nor its neighbour a "U" here)
    if (bad_crc[4] == 0x55 || bad_crc[3] == 0x55)
        bad_crc[4] ^= 0x03;
    // A frame whose data is an id and a packed block cut short.
    std::vector<unsigned char> shortdata(2 + 20, 0);
    shortdata[1] = 6;
    std::vector<unsigned char> truncated(2 * shortdata.size() + 12);
    truncated.resize(static_cast<size_t>(encapsulate(truncated.data(), shortdata.data(), static_cast<int>(shortdata.size()))));
    truncated.insert(truncated.end(), 20, 'x');  // enough bytes held to decode
    std::vector<Case> cases = {
        {"bad CRC", bad_crc, 0, 0, "D1 Bad CRC in serial heartbeat packet"},
        {"block cut short", truncated, 0, 0, "D1 Truncated serial packet"},
        {"cable from another machine", frame(7, 21), 0, 0,
         "U3 *** Serial cable in n1:/dev/pts/x from n3:/dev/ttyS1 should be from n2"},
        {"refused by the checks", frame(6, 22), -8, 0, "D0 ignored -8 serial heartbeat from n1:/dev/pts/x"},
    };
    for (const Case &c : cases) {
        Pty p;
        Receiver r;
        r.ctx.valid = c.valid;
        p.send(c.bytes);
        EXPECT_EQ(r.poll(p), c.accepted) << c.what;
        EXPECT_EQ(r.log.count(c.line), 1) << c.what;
        // The next good frame still gets through.
        p.send(frame(6, 30));
        r.ctx.valid = 0;
        EXPECT_EQ(r.poll(p), 1) << c.what;
    }
}

TEST(heartbeat_serial, full_buffer_without_a_frame_is_dropped)
{
    Pty p;
    Receiver r;
    // A start mark and then nothing but filler: never a complete frame.
    std::vector<unsigned char> junk(serial_receive_buffer_size + 100, 'q');
    junk[0] = 'U';
    junk[1] = 'a';
    for (size_t off = 0; off < junk.size(); off += 1000) {
        std::vector<unsigned char> part(junk.begin() + static_cast<long>(off),
                                        junk.begin() + static_cast<long>(std::min(junk.size(), off + 1000)));
        p.send(part);
    }
    r.poll(p);
    EXPECT_LT(r.held, serial_receive_buffer_size);
    p.send(frame(6, 40));
    r.poll(p);
    r.poll(p);
    // Once the junk is gone the next frame decodes.
    p.send(frame(6, 41));
    r.poll(p);
    ASSERT_FALSE(r.ctx.accepted.empty());
    EXPECT_EQ(r.ctx.accepted.back().second, 41);
}

TEST(heartbeat_serial, accept_copies_only_a_new_number)
{
    status_block mine{}, in{};
    mine.sequence_num = 5;
    in.sequence_num = 5;
    in.config_crc = 9;
    serial_accept_packet(&mine, in);
    EXPECT_EQ(mine.config_crc, 0);
    in.sequence_num = 6;
    serial_accept_packet(&mine, in);
    EXPECT_EQ(mine.config_crc, 9);
}

// Whether the line was read at all, for the link's judgement: a line with
// nothing waiting was read, one whose read fails was not.
TEST(heartbeat_serial, a_read_that_fails_is_no_read)
{
    Receiver r;
    struct Row {
        const char *what;
        bool hang_up;  // the other end closed: the read fails (EIO)
        bool frame;
        bool read;
    };
    const std::vector<Row> rows = {
        {"a frame waiting", false, true, true},
        {"nothing waiting", false, false, true},
        {"the other end hung up", true, false, false},
    };
    for (const Row &row : rows) {
        Pty p;
        if (row.frame)
            p.send(frame(6, 20));
        if (row.hang_up) {
            close(p.master);
            p.master = -1;
        }
        bool read = !row.read;
        serial_read_heartbeat(p.slave, "/dev/pts/x", r.buf, sizeof r.buf, r.held, r.ctx, r.log, &read);
        EXPECT_EQ(read, row.read) << row.what;
    }
}

// The name table waits for a line that has sent what it held.  A pty hands
// its output on at once, so only the drained and the closed line show here.
TEST(heartbeat_serial, output_drained_on_an_open_line_only)
{
    Pty p;
    auto f = frame(4, 30);
    ASSERT_EQ(write(p.slave, f.data(), f.size()), static_cast<ssize_t>(f.size()));
    EXPECT_TRUE(serial_output_drained(p.slave));
    EXPECT_FALSE(serial_output_drained(-1));
}
