// Status block: building, packing for the network and serial links, and the
// sequence lock of the shared status area.  See status_block.h.
#include "status_block.h"

#include <algorithm>
#include <cstring>
#include <time.h>

#include "qzmlib/crc16.h"
#include "qzmlib/packbits.h"

// Bytes of the unpacked block that are in use: the header plus 24 per service, so three services
// add 72. The stored count is capped first, because a count above the array size would give a
// length past the end of the block.
int status_block_length(const status_block &block)
{
    unsigned n = std::min<unsigned>(block.service_count(), status_block_max_services);
    return status_block_header_size + 24 * static_cast<int>(n);
}

// Adding 7 before the division rounds up to whole bytes. A record takes 26 bits (16+4+4+1+1 in
// pack_heartbeat), so one record after a 234-bit header makes 260 bits, which is 33 bytes.
int packed_block_size(unsigned n)
{
    n = std::min<unsigned>(n, status_block_max_services);
    return (packed_header_bits + packed_record_bits * static_cast<int>(n) + 7) / 8;
}

// Builds the block in place and returns its used length. Records beyond the maximum are dropped,
// and service slots past the stored count keep their old contents.
int fill_status_block(status_block *block, const char *hostname, int64_t sequence_num,
                      uint16_t config_crc, bool server_halt, const hb_service_record *records,
                      unsigned count)
{
    std::memset(block->hostname, 0, sizeof block->hostname);
    // A name that fills the whole field is stored without a terminating zero, so readers must
    // bound it by the field size.
    if (hostname)
        std::memcpy(block->hostname, hostname, strnlen(hostname, sizeof block->hostname));
    block->sequence_num = sequence_num;
    block->config_crc = config_crc;
    block->heartbeat_version = heartbeat_protocol_version;
    block->heartbeat_id = 0;
    block->pad0 = 0;
    block->pad1 = 0;
    block->set_server_halt(server_halt);
    block->set_suspend_disc_heartbeats(false);
    unsigned n = std::min<unsigned>(count, status_block_max_services);
    for (unsigned i = 0; i < n; ++i) {
        block->service[i] = records[i];
        block->service[i].status_word &= 0x03FFFFFFu;  // bits 26-31 are zero on the wire
        block->service[i].pad0 = 0;
        block->service[i].pad1 = 0;
    }
    block->set_service_count(n);
    return status_block_header_size + 24 * static_cast<int>(n);
}

// One description of the packed form serves both directions: every field is
// assigned the result of bits(), which hands the value back when packing and
// the unpacked field when unpacking.
int pack_heartbeat(unsigned char *buff, status_block *block, int pack)
{
    packbits pk(buff, pack);
    for (char &c : block->hostname)
        c = static_cast<char>(pk.bits(8, static_cast<unsigned char>(c)));
    // The packed id is 32 bits wide and always 0 from the transmitters; the
    // receiver takes the id from the datagram or frame header instead.
    block->heartbeat_id = static_cast<uint16_t>(pk.bits(32, block->heartbeat_id));
    block->config_crc = static_cast<uint16_t>(pk.bits(16, block->config_crc));
    block->heartbeat_version = static_cast<uint16_t>(pk.bits(16, block->heartbeat_version));
    // Only the low 32 bits travel: 0x100000005 arrives as 5. The write-back is limited to
    // unpacking because packing would otherwise cut the caller's own 64-bit number.
    uint32_t seq_low = static_cast<uint32_t>(block->sequence_num);
    seq_low = static_cast<uint32_t>(pk.bits(32, seq_low));
    if (!pack)
        block->sequence_num = seq_low;
    // The count has to be handled before the records, since it sets how many the loop below takes
    // from the bit stream. The order of the bits() calls is the wire format, so moving one breaks
    // both directions with older peers.
    unsigned count = static_cast<unsigned>(pk.bits(8, block->service_count()));
    bool halt = pk.bits(1, block->server_halt() ? 1 : 0) != 0;
    bool shutdown = pk.bits(1, block->qzmmon_shutdown() ? 1 : 0) != 0;
    if (!pack) {
        block->set_service_count(count);
        block->set_server_halt(halt);
        block->set_qzmmon_shutdown(shutdown);
    }
    // A received count can be as high as 255; the cap keeps the loop inside the service array.
    unsigned n = std::min<unsigned>(count, status_block_max_services);
    for (unsigned i = 0; i < n; ++i) {
        hb_service_record &r = block->service[i];
        unsigned inumber = static_cast<unsigned>(pk.bits(16, r.inumber()));
        unsigned priority = static_cast<unsigned>(pk.bits(4, r.priority()));
        unsigned state = static_cast<unsigned>(pk.bits(4, r.state()));
        bool unblocked = pk.bits(1, r.unblocked() ? 1 : 0) != 0;
        bool controlunblocked = pk.bits(1, r.controlunblocked() ? 1 : 0) != 0;
        if (!pack)
            r.status_word =
                hb_service_record::make_word(inumber, priority, state, unblocked, controlunblocked);
    }
    unsigned char *end = pk.flush();
    return static_cast<int>(end - buff);
}

// Returns the bytes consumed, or -1 for null or short input. The block is cleared first, so after
// a failure it holds zeros and not the previous heartbeat.
int unpack_heartbeat_checked(const unsigned char *buff, size_t bytes, status_block *block)
{
    std::memset(block, 0, sizeof *block);
    if (buff == nullptr || bytes < static_cast<size_t>(packed_block_min))
        return -1;
    // The record count is the byte that follows the 28 bytes of host name,
    // id, CRC, version and sequence number.
    unsigned count = buff[28];
    // packed_block_size caps the count, which also keeps the copy below within its buffer. Extra
    // received bytes are ignored.
    size_t need = static_cast<size_t>(packed_block_size(count));
    if (bytes < need)
        return -1;
    // Unpack from a private copy of exactly the bytes the block needs, so the
    // packer can never reach past what was received.
    unsigned char copy[packed_block_max];
    std::memcpy(copy, buff, need);
    return pack_heartbeat(copy, block, 0);
}

// Start and end sequences differ while a write is in progress. The increment is not atomic, so
// there may be only one writer at a time. The fence keeps the data from being written ahead of the
// new start number.
void single_writer_lock::make_write_lock()
{
    write_start_sequence = write_start_sequence + 1;
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

void single_writer_lock::break_write_lock()
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    // Copying the start number, not adding one, brings the pair back together even if an earlier
    // write never finished: start 8 and end 7 become 9 and 9 after the next write.
    write_end_sequence = write_start_sequence;
}

void single_writer_lock::write_locked_data(void *dst, const void *src, size_t size)
{
    make_write_lock();
    std::memcpy(dst, src, size);
    break_write_lock();
}

// Returns the number of failed tries: 0 to 9 means dst holds a consistent copy, 10 means none was
// obtained and dst may mix old and new data.
int single_writer_lock::read_locked_data(void *dst, const void *src, size_t size)
{
    int failed = 0;
    while (failed < 10) {
        // The end number is read before the copy and the start number after it. A write that began
        // before or during the copy then shows as a mismatch; the reverse order would miss it.
        int end_seen = write_end_sequence;
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        std::memcpy(dst, src, size);
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        if (end_seen == write_start_sequence)
            return failed;
        // Sleeps 100 ms only while a write is still open, so a reader waits about a second at
        // most. If the write has already finished, it retries at once.
        if (write_start_sequence != write_end_sequence) {
            struct timespec pause = {0, 100 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        ++failed;
    }
    return failed;
}

// Packs entries from index first until the datagram is full or holds 255, and sets *next to the
// first one left out. The caller passes that back as first to continue, and is done when it equals
// count.
int pack_names(unsigned char *buff, const char *hostname, uint16_t config_crc, const name_entry *entries,
               size_t count, size_t first, size_t *next)
{
    std::memset(buff, 0, names_header_size);
    buff[4] = static_cast<unsigned char>(names_datagram_id >> 8);
    buff[5] = static_cast<unsigned char>(names_datagram_id);
    if (hostname)
        std::memcpy(buff + 6, hostname, strnlen(hostname, 16));
    buff[22] = static_cast<unsigned char>(config_crc >> 8);
    buff[23] = static_cast<unsigned char>(config_crc);
    size_t at = names_header_size;
    unsigned written = 0;
    size_t i = first;
    for (; i < count && written < 255; ++i) {
        // The length is sent in one byte, so longer names are cut to 255 bytes.
        size_t length = std::min<size_t>(strlen(entries[i].name), 255);
        if (at + 4 + length > static_cast<size_t>(names_datagram_max))
            break;
        buff[at] = static_cast<unsigned char>(entries[i].inumber >> 8);
        buff[at + 1] = static_cast<unsigned char>(entries[i].inumber);
        buff[at + 2] = static_cast<unsigned char>(entries[i].state);
        buff[at + 3] = static_cast<unsigned char>(length);
        std::memcpy(buff + at + 4, entries[i].name, length);
        at += 4 + length;
        ++written;
    }
    // The entry count lies inside the range the CRC covers, so it must be stored before the CRC is
    // computed.
    buff[24] = static_cast<unsigned char>(written);
    crc16 crc;
    crc.block(buff + 4, at - 4);
    buff[2] = static_cast<unsigned char>(crc.value() >> 8);
    buff[3] = static_cast<unsigned char>(crc.value());
    // Total length, high byte first: 300 is stored as 1, 44. It and the CRC itself lie outside the
    // checksum, which starts at byte 4.
    buff[0] = static_cast<unsigned char>(at >> 8);
    buff[1] = static_cast<unsigned char>(at);
    *next = i;
    return static_cast<int>(at);
}

bool names_datagram_sealed(const unsigned char *buff, size_t bytes)
{
    if (buff == nullptr || bytes < static_cast<size_t>(names_header_size))
        return false;
    if (((static_cast<unsigned>(buff[4]) << 8) | buff[5]) != names_datagram_id)
        return false;
    // The lower bound keeps size - 4 from wrapping round, and the upper bound keeps the CRC within
    // the received bytes. Bytes after the stated size are allowed and not checked.
    size_t size = (static_cast<size_t>(buff[0]) << 8) | buff[1];
    if (size < static_cast<size_t>(names_header_size) || size > bytes)
        return false;
    crc16 crc;
    crc.block(buff + 4, size - 4);
    return crc.value() == ((static_cast<unsigned>(buff[2]) << 8) | buff[3]);
}
