// Serial heartbeats: frames on the line and the parent's receive buffer.
// See heartbeat_serial.h.
#include "heartbeat_serial.h"
#include "heartbeat_text.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "qzmlib/hexdump.h"
#include "qzmlib/serial_frame.h"

// Lays out a big-endian id followed by the packed block, then has encapsulate turn the whole into
// the line frame. Id 300 goes out as bytes 1 and 44, which serial_decode_held joins again.
int serial_build_frame(unsigned id, status_block *block, unsigned char *out)
{
    unsigned char data[2 + packed_block_max];
    data[0] = static_cast<unsigned char>(id >> 8);
    data[1] = static_cast<unsigned char>(id);
    int packed = pack_heartbeat(data + 2, block, 1);
    return encapsulate(out, data, packed + 2);
}

int serial_build_names_frame(status_block *block, const unsigned char *table, int size, unsigned char *out)
{
    unsigned char data[2 + packed_block_max + names_datagram_max];
    // This check keeps the copy below inside data, whose size counts on a table of at most
    // names_datagram_max bytes. On -1 nothing has been written to out, so callers must test the
    // result before using it as a length.
    if (size < 0 || size > names_datagram_max)
        return -1;
    data[0] = static_cast<unsigned char>(names_datagram_id >> 8);
    data[1] = static_cast<unsigned char>(names_datagram_id);
    int packed = pack_heartbeat(data + 2, block, 1);
    std::memcpy(data + 2 + packed, table, static_cast<size_t>(size));
    return encapsulate(out, data, 2 + packed + size);
}

// TIOCOUTQ gives the bytes still waiting in the output queue. A failed ioctl counts as not
// drained, so an error holds the table back.
bool serial_output_drained(int fd)
{
    int queued = 0;
    return ioctl(fd, TIOCOUTQ, &queued) == 0 && queued == 0;
}

long serial_send_frame(int fd, const char *device, int id, const char *dest_machine,
                       const unsigned char *frame, int len, hb_log_sink &log)
{
    if (log.debug_wanted(7))
        log.debug(7, heartbeat_format("Sending serial heartbeat (%d) to %s via %s\n", id, dest_machine, device));
    ssize_t n = write(fd, frame, static_cast<size_t>(len));
    // One test covers both failures; errno has a meaning only when n is negative, so a short write
    // gets its own text.
    if (n != len)
        log.debug(1, heartbeat_format("write(%s (%d), Buff, %d) = %d: %s\n", device, fd, len, static_cast<int>(n),
                            n < 0 ? std::strerror(errno) : "short write"));
    return n;
}

// A block repeating the stored sequence number leaves status untouched, and a null status is
// ignored.
void serial_accept_packet(status_block *status, const status_block &block)
{
    if (status != nullptr && status->sequence_num != block.sequence_num)
        std::memcpy(static_cast<void *>(status), &block, sizeof block);
}

// Each pass either removes at least one byte from the front of buf or leaves the loop, so it ends.
// held is the caller's count and is lowered here as bytes are consumed.
int serial_decode_held(const char *device, unsigned char *buf, size_t size, size_t &held,
                       serial_receive_context &ctx, hb_log_sink &log)
{
    int accepted = 0;
    unsigned char data[serial_receive_buffer_size];
    while (held > serial_frame_min_held) {
        if (log.debug_wanted(8))
            kvi_dump_hex(stderr, buf, held, 0);
        unsigned char *src = buf;
        int bytes = static_cast<int>(std::min(held, sizeof data));
        // decapsulate moves src past what it used up, and that distance is what gets dropped
        // below. A positive r is the length of the decoded data, a negative one an error.
        int r = decapsulate(data, &src, bytes);
        size_t consumed = static_cast<size_t>(src - buf);
        status_block block;
        unsigned id = 0;
        int packed = 0;
        if (r > 0) {
            // One byte cannot hold the id, so it joins the error path before data[1] is read.
            if (r < 2) {
                r = -3;
            } else {
                id = static_cast<unsigned>(data[0] << 8 | data[1]);
                packed = unpack_heartbeat_checked(data + 2, static_cast<size_t>(r - 2), &block);
                if (packed < 0)
                    r = -3;  // the data behind the id is shorter than its block needs
            }
        }
        bool failed = r < 0;
        if (failed && log.debug_wanted(1))
            log.debug(1, heartbeat_format(encapsulation_error(r), "serial"));
        // The table starts where the block ended, so this relies on the unpacking above having
        // succeeded. With r = 500 and packed = 200, it begins at data + 202 and has 298 bytes.
        if (r > 0 && id == names_datagram_id) {
            // The name table behind the repeated block.
            ctx.names_table(data + 2 + packed, static_cast<size_t>(r - 2 - packed));
        } else if (r > 0) {
            block.heartbeat_id = static_cast<uint16_t>(id);
            // The size passed, r, includes the two id bytes. This call comes before the cable
            // check, so a block from the wrong peer has already been through valid_heartbeat when
            // it is turned away.
            int v = ctx.valid_heartbeat(block, r, device);
            if (v > 0) {
                std::string machine, peer_device;
                if (ctx.from_my_peer(id, &machine, &peer_device)) {
                    ctx.accept_packet(id, block);
                    ++accepted;
                } else {
                    log.user(3, heartbeat_format("*** Serial cable in %s:%s from %s:%s should be from %s", ctx.this_machine(),
                                       device, machine.c_str(), peer_device.c_str(), ctx.dest_machine()));
                }
            } else {
                log.debug(0, heartbeat_format("ignored %d serial heartbeat from %s:%s", v, ctx.source_machine(), device));
            }
        }
        if (consumed == 0) {
            // No complete frame: wait for more, unless the buffer is full of
            // bytes that never make one.
            if (held >= size)
                held = 0;
            break;
        }
        // The ranges may overlap, hence memmove. With 300 held and 120 consumed, 180 move to the
        // front and another pass follows; a rest of 40 or fewer waits for the next call.
        std::memmove(buf, buf + consumed, held - consumed);
        held -= consumed;
        if (held > 0 && log.debug_wanted(5))
            log.debug(5, heartbeat_format("Serial port %s: Flushed %ld & kept %ld bytes", device, static_cast<long>(consumed),
                                static_cast<long>(held)));
        if (failed && held > 0 && log.debug_wanted(5))
            kvi_dump_hex(stderr, buf, held, 0);
    }
    return accepted;
}

// Alternates reading and decoding until a read brings nothing, so fd must not block on a quiet
// line. buf and held must be the same pair from call to call, or a partial frame is lost.
int serial_read_heartbeat(int fd, const char *device, unsigned char *buf, size_t size, size_t &held,
                          serial_receive_context &ctx, hb_log_sink &log, bool *read_done)
{
    if (read_done != nullptr)
        *read_done = false;
    if (fd < 0 || buf == nullptr)
        return 0;
    int accepted = 0;
    for (;;) {
        // Stays 0 when the buffer is already full: the held bytes are decoded once and the loop
        // ends, leaving further input for the next call.
        ssize_t n = 0;
        if (held < size) {
            n = read(fd, buf + held, size - held);
            // Nothing waiting on a line that is up is EAGAIN; 0 is a line
            // hung up, whose end hears nothing.
            if (read_done != nullptr && (n > 0 || (n < 0 && errno == EAGAIN)))
                *read_done = true;
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR && log.debug_wanted(1))
                    log.debug(1, heartbeat_format("serial heartbeat read(%s, 0x%lx, %ld): %s\n", device,
                                        static_cast<unsigned long>(reinterpret_cast<uintptr_t>(buf + held)),
                                        static_cast<long>(size - held), std::strerror(errno)));
                // An error now ends the loop like an empty read, but only after the decoding below
                // has run on the bytes already held.
                n = 0;
            } else {
                if (log.debug_wanted(7))
                    log.debug(7, heartbeat_format("Read %u bytes from %s on serial port %s\n", static_cast<unsigned>(n),
                                        ctx.dest_machine(), device));
                held += static_cast<size_t>(n);
            }
        }
        accepted += serial_decode_held(device, buf, size, held, ctx, log);
        if (n <= 0)
            break;
    }
    return accepted;
}
