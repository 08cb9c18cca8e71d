// Status block: raw layout, packed byte vectors, round trips, bounded
// unpacking of received bytes and the sequence lock.
#include "status_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Builds a block through fill_status_block from a zeroed start, so the raw and packed comparisons
// below do not depend on leftover stack bytes. The records are taken by value, which lets a test
// pass a braced list.
status_block make_block(const char *host, int64_t seq, uint16_t crc, std::vector<hb_service_record> recs,
                        bool halt = false, bool shutdown = false)
{
    status_block b;
    std::memset(&b, 0, sizeof b);
    // Has to come before the fill: fill_status_block takes halt as an argument but keeps the
    // shutdown flag it finds in the block.
    b.set_qzmmon_shutdown(shutdown);
    fill_status_block(&b, host, seq, crc, halt, recs.data(), static_cast<unsigned>(recs.size()));
    return b;
}

// The status word holds the number in bits 0-15, prio in 16-19, state in 20-23, ub in bit 24 and
// cub in bit 25. That makes 26 bits, the size of one packed record.
hb_service_record rec(unsigned inumber, unsigned prio, unsigned state, bool ub, bool cub,
                      int64_t changed = 0, uint32_t count = 0)
{
    hb_service_record r{};
    r.status_word = hb_service_record::make_word(inumber, prio, state, ub, cub);
    r.last_changed = changed;
    r.changecount = count;
    return r;
}

// Takes the block by value, so the packer works on a copy and the caller's block can still be
// compared afterwards.
std::vector<unsigned char> pack(status_block b)
{
    // The 0xEE filling makes a byte or spare bit that the packer leaves unwritten show up in the
    // exact byte vectors.
    std::vector<unsigned char> out(packed_block_max + 8, 0xEE);
    int n = pack_heartbeat(out.data(), &b, 1);
    out.resize(static_cast<size_t>(n));
    return out;
}

} // namespace

TEST(heartbeat_status_block, raw_layout_of_a_built_block)
{
    status_block b = make_block("a-rather-long-hostname", 0x1122334455667788LL, 0xBEEF,
                                {rec(5, 1, 3, true, false, 1700000000, 9)}, true, true);
    const unsigned char *raw = reinterpret_cast<const unsigned char *>(&b);
    EXPECT_EQ(std::memcmp(raw, "a-rather-long-ho", 16), 0);  // cut at 16, no terminator
    EXPECT_EQ(raw[16] | raw[17] << 8, 0);                     // id 0 as built
    EXPECT_EQ(raw[18] | raw[19] << 8, 0xBEEF);
    EXPECT_EQ(raw[20] | raw[21] << 8, 3);
    // The sequence number lies low byte first in bytes 24 to 31, so 0x88 leads and 0x11 ends it.
    EXPECT_EQ(raw[24], 0x88);
    EXPECT_EQ(raw[31], 0x11);
    // count 1, halt (bit 8), shutdown kept from the caller (bit 9)
    EXPECT_EQ(raw[32], 1);
    EXPECT_EQ(raw[33], 0x03);
    uint32_t word;
    // Copied out rather than read through a cast pointer, which would break the aliasing rules.
    // The first record starts at byte 40; with cub false, bit 25 stays clear and the word is
    // 0x01310005.
    std::memcpy(&word, raw + 40, 4);
    EXPECT_EQ(word, 5u | 1u << 16 | 3u << 20 | 1u << 24);
    // 40 bytes of header plus 24 for the one record; the block without services below is the bare
    // 40.
    EXPECT_EQ(status_block_length(b), 64);
    // A short name is NUL padded.
    status_block c = make_block("n1", 1, 1, {});
    EXPECT_EQ(std::memcmp(c.hostname, "n1\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
    EXPECT_EQ(status_block_length(c), 40);
}

TEST(heartbeat_status_block, packed_byte_vectors)
{
    struct Case {
        const char *what;
        status_block block;
        std::vector<unsigned char> bytes;
    };
    // These 28 bytes are common to all the cases and take 224 bits. The tail adds 8 bits of count,
    // then one bit each for halt and shutdown, which is why records start at bit 234.
    std::vector<unsigned char> header = {'n', 'o', 'd', 'e', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0,               // id, 32 bits, 0
                                         0x34, 0x12,               // CRC, low byte first
                                         0x03, 0x00,               // version
                                         0x04, 0x03, 0x02, 0x01};  // sequence, low 32 bits
    auto with = [&](std::vector<unsigned char> tail) {
        std::vector<unsigned char> v = header;
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    // In the last case byte 29 is 0x09: halt in bit 0, shutdown clear in bit 1, and the low six
    // bits of the record (0x02) shifted up by two. The record's remaining 20 bits, 0xCC404, follow
    // as 04 C4 0C. Its 77 and 5 appear nowhere, as last_changed and changecount are not packed.
    std::vector<Case> cases = {
        {"no service, halt", make_block("node1", 0x01020304, 0x1234, {}, true), with({0x00, 0x01})},
        {"no service, shutdown", make_block("node1", 0x01020304, 0x1234, {}, false, true),
         with({0x00, 0x02})},
        // one record 0x3310102 starts at bit 234: 6 bits in byte 29, then 8, 8, 4.
        {"one service", make_block("node1", 0x01020304, 0x1234, {rec(0x0102, 1, 3, true, true, 77, 5)}, true),
         with({0x01, 0x09, 0x04, 0xC4, 0x0C})},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pack(c.block), c.bytes) << c.what;
    // Sizes round up to whole bytes: 234 bits need 30 bytes, and 234 + 64 * 26 = 1898 bits need
    // 238.
    EXPECT_EQ(pack(make_block("x", 1, 1, {})).size(), 30u);
    std::vector<hb_service_record> many;
    for (unsigned i = 0; i < 64; ++i)
        many.push_back(rec(i, 1, 3, true, true));
    EXPECT_EQ(pack(make_block("x", 1, 1, many)).size(), 238u);
    for (unsigned n = 0; n <= 64; ++n)
        EXPECT_EQ(packed_block_size(n), (234 + 26 * static_cast<int>(n) + 7) / 8);
}

TEST(heartbeat_status_block, round_trips_keep_every_carried_field)
{
    // The fixed seed makes a failing trial come back on the next run of the same build. Another
    // compiler may evaluate the arguments of rec and make_block in a different order and so hand
    // the draws to other fields.
    std::mt19937_64 rng(117);
    for (int trial = 0; trial < 300; ++trial) {
        // Modulo 65 gives 0 to 64, so both the empty and the full block can come up.
        unsigned n = static_cast<unsigned>(rng() % 65);
        std::vector<hb_service_record> recs;
        // The draws are far wider than the fields. The status words can only match after the trip
        // if make_word cuts each value to its field, since a packed record has no room above bit
        // 25.
        for (unsigned i = 0; i < n; ++i)
            recs.push_back(rec(static_cast<unsigned>(rng()), static_cast<unsigned>(rng()),
                               static_cast<unsigned>(rng()), rng() & 1, rng() & 1,
                               static_cast<int64_t>(rng()), static_cast<uint32_t>(rng())));
        // Sixteen characters from ' ' to '}' fill the whole name field without a NUL; the 17th
        // byte stays zero to end the C string.
        char host[17] = {};
        for (int i = 0; i < 16; ++i)
            host[i] = static_cast<char>(' ' + rng() % 94);
        // The shift keeps the number non-negative while leaving bits above 32 set in nearly every
        // draw, so the cut to 32 bits is exercised: 0x100000005 would come back as 5.
        int64_t seq = static_cast<int64_t>(rng() >> 1);
        status_block in = make_block(host, seq, static_cast<uint16_t>(rng()), recs, rng() & 1, rng() & 1);
        auto bytes = pack(in);
        ASSERT_EQ(bytes.size(), static_cast<size_t>(packed_block_size(n)));
        status_block out;
        ASSERT_EQ(unpack_heartbeat_checked(bytes.data(), bytes.size(), &out), static_cast<int>(bytes.size()));
        EXPECT_EQ(std::memcmp(out.hostname, in.hostname, 16), 0);
        EXPECT_EQ(out.heartbeat_id, 0);
        EXPECT_EQ(out.config_crc, in.config_crc);
        EXPECT_EQ(out.heartbeat_version, 3);
        EXPECT_EQ(out.sequence_num, seq & 0xFFFFFFFFLL);  // only the low 32 bits travel
        EXPECT_EQ(out.service_count(), n);
        EXPECT_EQ(out.server_halt(), in.server_halt());
        EXPECT_EQ(out.qzmmon_shutdown(), in.qzmmon_shutdown());
        // The packed form has only two flag bits, halt and shutdown, so this one has no place in
        // it.
        EXPECT_FALSE(out.suspend_disc_heartbeats());
        for (unsigned i = 0; i < n; ++i) {
            EXPECT_EQ(out.service[i].status_word, in.service[i].status_word) << i;
            // not carried: defined as zero on the receiving side
            EXPECT_EQ(out.service[i].last_changed, 0);
            EXPECT_EQ(out.service[i].changecount, 0u);
        }
    }
}

TEST(heartbeat_status_block, bounded_unpack_refuses_short_input)
{
    std::vector<hb_service_record> recs = {rec(1, 1, 3, true, true), rec(2, 0, 1, true, true)};
    auto bytes = pack(make_block("peer", 42, 7, recs));
    ASSERT_EQ(bytes.size(), 36u);
    for (size_t len = 0; len < bytes.size(); ++len) {
        // A vector of just len bytes, not a shorter length over the full data: a read past the end
        // then leaves the vector, where a memory checker can see it. For len 0, data() may be
        // null.
        std::vector<unsigned char> exact(bytes.begin(), bytes.begin() + static_cast<long>(len));
        status_block out;
        // Non-zero filling, so that the zero expected below must have been written by the refused
        // call.
        std::memset(&out, 0x5A, sizeof out);
        EXPECT_EQ(unpack_heartbeat_checked(exact.data(), exact.size(), &out), -1) << len;
        EXPECT_EQ(out.sequence_num, 0) << "zeroed even when refused";
    }
    // A count byte above 64 needs the bytes of 64 records and keeps its value
    // for the receiver's checks.
    std::vector<unsigned char> big(packed_block_max, 0);
    // Byte 28 is the count, right after the 28 header bytes. 70 records would need 257 bytes, but
    // the demand stops at the 238 of a full block. The count still reads 70, so a receiver must
    // check service_count() before using it as a loop bound.
    big[28] = 70;
    status_block out;
    EXPECT_EQ(unpack_heartbeat_checked(big.data(), packed_block_max - 1, &out), -1);
    EXPECT_EQ(unpack_heartbeat_checked(big.data(), packed_block_max, &out), packed_block_max);
    EXPECT_EQ(out.service_count(), 70u);
}

TEST(heartbeat_status_block, sequence_lock_clean_copy_and_stuck_writer)
{
    struct area {
        single_writer_lock lock;
        status_block block;
    };
    area a{};
    status_block src = make_block("w", 5, 9, {rec(1, 1, 3, true, true)});
    a.lock.write_locked_data(&a.block, &src, sizeof src);
    // Equal counters mean that no write is under way; a reader takes a difference as a write in
    // progress.
    EXPECT_EQ(a.lock.write_start_sequence, a.lock.write_end_sequence);
    status_block copy;
    // 0 means the first try gave a clean copy, while 10 means that the reader gave up.
    EXPECT_EQ(a.lock.read_locked_data(&copy, &a.block, sizeof copy), 0);
    EXPECT_EQ(copy.sequence_num, 5);
    // A writer that stopped between its two counter updates: the reader
    // retries 10 times, 100 ms apart, then keeps its last copy.
    a.lock.write_start_sequence = a.lock.write_start_sequence + 1;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(a.lock.read_locked_data(&copy, &a.block, sizeof copy), 10);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // The bound is below ten full waits, so it holds whether or not a wait follows the last try.
    EXPECT_GE(ms, 900);
    EXPECT_EQ(copy.sequence_num, 5);
}

// A child process writes blocks in which every record repeats the sequence number while the parent
// copies them out under the lock. A copy mixing two writes would show a record that differs from
// its sequence number.
TEST(heartbeat_status_block, sequence_lock_across_processes_never_tears)
{
    struct area {
        single_writer_lock lock;
        status_block block;
    };
    // MAP_SHARED keeps the pages common to both processes after fork; with a private mapping the
    // parent would not see the child's writes.
    void *mem = mmap(nullptr, sizeof(area), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    // Constructed before the fork, so both sides start from the same zeroed counters and block.
    area *a = new (mem) area{};
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        status_block b;
        std::memset(&b, 0, sizeof b);
        for (int64_t i = 1; i <= 200000; ++i) {
            b.sequence_num = i;
            for (auto &r : b.service)
                r.last_changed = i;  // every record carries the same number
            a->lock.write_locked_data(&a->block, &b, sizeof b);
        }
        // _exit ends the child here without running the parent's exit handlers, flushing inherited
        // output buffers or going on into the remaining tests.
        _exit(0);
    }
    int torn = 0, clean = 0;
    for (int i = 0; i < 20000; ++i) {
        status_block copy;
        // A result of 10 leaves nothing to judge in this fresh copy, so it is skipped. A read
        // before the first write counts as clean, as all its numbers are 0.
        if (a->lock.read_locked_data(&copy, &a->block, sizeof copy) < 10) {
            ++clean;
            for (const auto &r : copy.service)
                if (r.last_changed != copy.sequence_num) {
                    ++torn;
                    break;
                }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(torn, 0);
    // Without this, a run in which every read gave up would pass with no torn copy.
    EXPECT_GT(clean, 0);
    munmap(mem, sizeof(area));
}

// The name table: what one datagram holds comes back entry by entry; a long
// table goes out in several, each whole; a cut, altered or other datagram
// is no name table.
TEST(NameTable, PacksUnpacksAndRefusesWhatIsNotOne)
{
    std::vector<std::string> names;
    std::vector<name_entry> entries;
    for (int i = 0; i < 60; ++i)
        names.push_back("service-with-a-long-name-" + std::to_string(i));
    // A second loop, because adding to names can move its strings; the c_str() pointers are taken
    // once it has stopped growing.
    for (int i = 0; i < 60; ++i)
        entries.push_back({static_cast<unsigned>(i), 0, names[static_cast<size_t>(i)].c_str()});
    entries.push_back({names_unnumbered, 3, "left"});
    unsigned char buff[names_datagram_max];
    std::vector<std::pair<unsigned, std::string>> got;
    size_t first = 0, next = 0;
    int datagrams = 0;
    // Each round packs from first and gets in next the entry to go on from. The check that next
    // moved forward also keeps the loop from running forever.
    do {
        int size = pack_names(buff, "node2", 0xbeef, entries.data(), entries.size(), first, &next);
        ASSERT_LE(size, names_datagram_max);
        ASSERT_GT(next, first);
        char host[17];
        uint16_t crc = 0;
        ASSERT_TRUE(unpack_names(buff, static_cast<size_t>(size), host, &crc,
                                 [&](unsigned n, unsigned state, const char *name, size_t length) {
                                     // The unnumbered entry is recorded as 1000 plus its state,
                                     // 1003 here, clear of the numbers 0 to 59. The name is copied
                                     // by its given length, without counting on a terminator.
                                     got.emplace_back(n == names_unnumbered ? 1000 + state : n,
                                                      std::string(name, length));
                                 }));
        EXPECT_STREQ(host, "node2");
        EXPECT_EQ(crc, 0xbeef);
        auto ignore = [](unsigned, unsigned, const char *, size_t) {};
        EXPECT_FALSE(unpack_names(buff, static_cast<size_t>(size) - 1, host, &crc, ignore));
        // The damage is done in place, so it has to follow the good unpack and the cut one; the
        // next round packs the buffer afresh.
        buff[size - 1] ^= 1;
        EXPECT_FALSE(unpack_names(buff, static_cast<size_t>(size), host, &crc, ignore));
        buff[5] = 0;  // a heartbeat's id
        EXPECT_FALSE(names_datagram_sealed(buff, static_cast<size_t>(size)));
        first = next;
        ++datagrams;
    } while (first < entries.size());
    EXPECT_GT(datagrams, 1);
    // Must stop the test on a mismatch, since the checks below index got up to 60.
    ASSERT_EQ(got.size(), entries.size());
    for (size_t i = 0; i < 60; ++i)
        EXPECT_EQ(got[i], std::make_pair(static_cast<unsigned>(i), names[i]));
    EXPECT_EQ(got[60], std::make_pair(1003u, std::string("left")));
}
