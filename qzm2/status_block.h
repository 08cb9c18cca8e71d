// The heartbeat status block: what every node tells its peers once per poll
// (who it is, which configuration it runs, halt/shutdown flags and the state of
// each of its service instances).
//
// The block has one fixed little-endian binary layout of 1576 bytes because it
// is copied raw through shared memory and written raw onto shared discs, where
// a peer built from the same sources reads it back.  Network and serial links
// carry a bit-packed form of it (pack_heartbeat) that leaves out the fields a
// peer does not need.
//
// Also here: the sequence lock through which the parent publishes the block to
// its heartbeat children (single_writer_lock).
#ifndef QZM2_STATUS_BLOCK_H
#define QZM2_STATUS_BLOCK_H

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "the status block is copied raw and is little-endian on disc");

// One service record of a status block: the transported part of an instance's
// service_status.  The first word holds, from the least significant bit,
// s_inumber (16), s_priority (4), s_state (4), s_unblocked (1),
// s_controlunblocked (1); bits 26-31 are zero.
struct hb_service_record {
    uint32_t status_word;
    uint32_t pad0;
    int64_t last_changed;  // seconds since the epoch
    uint32_t changecount;
    uint32_t pad1;

    unsigned inumber() const { return status_word & 0xFFFFu; }
    unsigned priority() const { return (status_word >> 16) & 0xFu; }
    unsigned state() const { return (status_word >> 20) & 0xFu; }
    bool unblocked() const { return (status_word >> 24) & 1u; }
    bool controlunblocked() const { return (status_word >> 25) & 1u; }

    // Builds the status word from its five fields (each cut to its width).
    static uint32_t make_word(unsigned inumber, unsigned priority, unsigned state,
                              bool unblocked, bool controlunblocked)
    {
        return (inumber & 0xFFFFu) | ((priority & 0xFu) << 16) | ((state & 0xFu) << 20) |
               (unblocked ? 1u << 24 : 0u) | (controlunblocked ? 1u << 25 : 0u);
    }
};
static_assert(sizeof(hb_service_record) == 24);

constexpr int status_block_max_services = 64;
constexpr int status_block_header_size = 40;
constexpr int status_block_size = 1576;
constexpr int heartbeat_protocol_version = 3;

// Packed form: 234 header bits and 26 bits per record, closed to a byte.
constexpr int packed_header_bits = 234;
constexpr int packed_record_bits = 26;
constexpr int packed_block_min = 30;   // no record
constexpr int packed_block_max = 238;  // 64 records

// Flags word bits.
constexpr uint32_t sb_service_count_mask = 0xFFu;
constexpr uint32_t sb_server_halt = 1u << 8;
constexpr uint32_t sb_qzmmon_shutdown = 1u << 9;
constexpr uint32_t sb_suspend_disc_heartbeats = 1u << 10;

struct status_block {
    char hostname[16];  // NUL padded, not terminated when it fills 16 bytes
    uint16_t heartbeat_id;
    uint16_t config_crc;
    uint16_t heartbeat_version;
    uint16_t pad0;
    int64_t sequence_num;
    uint32_t flags;
    uint32_t pad1;
    hb_service_record service[status_block_max_services];

    unsigned service_count() const { return flags & sb_service_count_mask; }
    void set_service_count(unsigned n) { flags = (flags & ~sb_service_count_mask) | (n & 0xFFu); }
    bool server_halt() const { return flags & sb_server_halt; }
    void set_server_halt(bool on) { flags = on ? flags | sb_server_halt : flags & ~sb_server_halt; }
    bool qzmmon_shutdown() const { return flags & sb_qzmmon_shutdown; }
    void set_qzmmon_shutdown(bool on)
    {
        flags = on ? flags | sb_qzmmon_shutdown : flags & ~sb_qzmmon_shutdown;
    }
    bool suspend_disc_heartbeats() const { return flags & sb_suspend_disc_heartbeats; }
    void set_suspend_disc_heartbeats(bool on)
    {
        flags = on ? flags | sb_suspend_disc_heartbeats : flags & ~sb_suspend_disc_heartbeats;
    }
};
static_assert(sizeof(status_block) == status_block_size);
static_assert(offsetof(status_block, heartbeat_id) == 16);
static_assert(offsetof(status_block, config_crc) == 18);
static_assert(offsetof(status_block, heartbeat_version) == 20);
static_assert(offsetof(status_block, sequence_num) == 24);
static_assert(offsetof(status_block, flags) == 32);
static_assert(offsetof(status_block, service) == 40);

// Length of a block in use: 40 + 24 x records (the count taken at most 64).
int status_block_length(const status_block &block);

// Bytes the packed form of a block with n records takes (n cut to 0..64).
int packed_block_size(unsigned n);

// Fills `block` with everything build_heartbeat writes, from plain values:
// host name (at most 16 bytes copied, NUL padded), sequence number, CRC,
// version 3, id 0, the halt flag, and the first min(count, 64) records.
// qzmmon_shutdown is left as it was (the poll loop owns it);
// suspend_disc_heartbeats is cleared.  Returns 40 + 24 x records.
int fill_status_block(status_block *block, const char *hostname, int64_t sequence_num,
                      uint16_t config_crc, bool server_halt, const hb_service_record *records,
                      unsigned count);

// The packer of the network and serial links.  pack != 0: writes the packed
// form of *block into buff (which must hold packed_block_max bytes) and
// returns the bytes written.  pack == 0: reads the packed form from buff into
// *block and returns the bytes consumed; the fields the packed form does not
// carry are left untouched, the unpacked heartbeat_id keeps its low 16 bits
// and sequence_num becomes 0..4294967295.  Unpacking trusts buff to hold a
// whole packed block: a receiver uses unpack_heartbeat_checked.
int pack_heartbeat(unsigned char *buff, status_block *block, int pack);

// Bounded unpacking for received bytes: zeroes *block, then unpacks when
// `bytes` holds the whole packed block its record count implies (reading
// nothing past buff + bytes).  Returns the bytes consumed, or -1 when the
// bytes are too few (nothing beyond the zeroing is then written).  A record
// count above 64 unpacks 64 records and keeps the count for the checks.
int unpack_heartbeat_checked(const unsigned char *buff, size_t bytes, status_block *block);

// The name table: which service each instance number of a sender's block
// stands for, so that a peer on another configuration file, which numbers
// the instances otherwise, can take the records in by service name.  A
// service the sender left running when its file dropped it has no number:
// it is listed with number names_unnumbered and the state it runs in.
//
// The datagram, in the network heartbeat's plain form (sealed, and
// enciphered where the heartbeats are): size (2, big-endian), CRC-16 of
// what follows it (2), the id names_datagram_id (2), the sender's host name
// (16, NUL padded), its configuration CRC (2), the count of entries (1), and
// per entry its instance number (2), state (1), name length (1) and name.
constexpr unsigned names_datagram_id = 0xFFFF;
constexpr unsigned names_unnumbered = 0xFFFF;
constexpr int names_header_size = 25;
constexpr int names_datagram_max = 1400;
// A status block flag for the parent's heartbeat children only (never sent
// in the packed form): the name table is to go out with this block.
constexpr uint32_t sb_send_names = 1u << 11;

struct name_entry {
    unsigned inumber;
    unsigned state;   // for an unnumbered entry; 0 otherwise
    const char *name; // at most 255 bytes are sent
};

// Packs as many of `entries` from `first` on as fit one datagram into buff
// (names_datagram_max bytes); returns the bytes written and sets *next to
// the first entry not written.
int pack_names(unsigned char *buff, const char *hostname, uint16_t config_crc, const name_entry *entries,
               size_t count, size_t first, size_t *next);

// Whether the bytes are a name table datagram (by its id), whole and
// sealed; then fills host (17 bytes, NUL terminated), crc and calls
// take(inumber, state, name, length) for each entry.  Reads nothing past
// buff + bytes.
template <typename Take>
bool unpack_names(const unsigned char *buff, size_t bytes, char host[17], uint16_t *crc, Take take);
bool names_datagram_sealed(const unsigned char *buff, size_t bytes);

template <typename Take>
bool unpack_names(const unsigned char *buff, size_t bytes, char host[17], uint16_t *crc, Take take)
{
    if (!names_datagram_sealed(buff, bytes))
        return false;
    size_t size = (static_cast<size_t>(buff[0]) << 8) | buff[1];
    for (int i = 0; i < 16; ++i)
        host[i] = static_cast<char>(buff[6 + i]);
    host[16] = '\0';
    *crc = static_cast<uint16_t>((buff[22] << 8) | buff[23]);
    unsigned count = buff[24];
    size_t at = names_header_size;
    for (unsigned i = 0; i < count; ++i) {
        if (at + 4 > size)
            return true;
        unsigned inumber = (static_cast<unsigned>(buff[at]) << 8) | buff[at + 1];
        unsigned state = buff[at + 2];
        size_t length = buff[at + 3];
        at += 4;
        if (at + length > size)
            return true;
        take(inumber, state, reinterpret_cast<const char *>(buff + at), length);
        at += length;
    }
    return true;
}

// Sequence lock of the status area: one writer (the parent), many readers
// (children in other processes).  Lives in the shared segment.
struct single_writer_lock {
    volatile int write_start_sequence;
    volatile int write_end_sequence;

    // A write in progress between the two: readers see the counters differ.
    void make_write_lock();
    void break_write_lock();
    // Copies size bytes from src to dst (dst in shared memory) under the lock.
    void write_locked_data(void *dst, const void *src, size_t size);

    // Copies size bytes out of shared memory; at most 10 attempts, 100 ms
    // apart while a write is in progress.  Returns the failed attempts (0 on a
    // clean first copy, 10 when it gave up and kept the last copy).
    int read_locked_data(void *dst, const void *src, size_t size);
};

#endif
