// Serial heartbeats: the status block over a null-modem line, one frame per
// new sequence number.  The frame is the utility library's serial framing of
// the heartbeat id (2 bytes, big-endian) followed by the packed status block.
// The transmitter child writes the frames; the parent reads the same line at
// every poll into a receive buffer that keeps partial frames between polls.
#ifndef QZM2_HEARTBEAT_SERIAL_H
#define QZM2_HEARTBEAT_SERIAL_H

#include <cstddef>
#include <string>

#include "heartbeat_links.h"
#include "status_block.h"

constexpr size_t serial_receive_buffer_size = 3160;
constexpr size_t serial_frame_min_held = 40;  // with this many bytes or fewer nothing is decoded
constexpr int serial_frame_max = 2 * (2 + packed_block_max) + 12;
constexpr int serial_names_frame_max = 2 * (2 + packed_block_max + names_datagram_max) + 12;

// Builds the frame of heartbeat `id` carrying `block` into out (at least
// serial_frame_max bytes).  Returns the frame length.
int serial_build_frame(unsigned id, status_block *block, unsigned char *out);

// Builds the frame that carries a name table datagram (pack_names) into out
// (at least serial_names_frame_max bytes).  It goes under the id
// names_datagram_id, which no heartbeat has, and repeats `block` ahead of
// the table: a reader that does not know the table frame takes it for a
// block under an unknown id and drops it (or, on another file, for the same
// block again).  Returns the frame length.
int serial_build_names_frame(status_block *block, const unsigned char *table, int size, unsigned char *out);

// Whether the line has sent everything written to it.  At 9600 baud a name
// table of many services takes seconds to go out: the table goes only onto
// a line that has drained, so that the blocks behind it are never held
// longer than one table takes.
bool serial_output_drained(int fd);

// Writes one frame on the line; a short or failed write is logged at debug
// level 1 and not retried.  Returns the bytes written (negative on error).
long serial_send_frame(int fd, const char *device, int id, const char *dest_machine,
                       const unsigned char *frame, int len, hb_log_sink &log);

// What the parent's read needs of the daemon, for the heartbeat H (this
// machine -> peer) whose line is being read.
class serial_receive_context {
public:
    virtual ~serial_receive_context() = default;
    // H's valid_heartbeat on a decoded block (its heartbeat_id set from the frame).
    virtual int valid_heartbeat(status_block &block, int size, const char *source) = 0;
    // Does heartbeat `id` start at H's destination machine?  If not, its
    // source machine and device for the message.
    virtual bool from_my_peer(unsigned id, std::string *machine, std::string *device) = 0;
    // accept_packet of the incoming heartbeat `id`.
    virtual void accept_packet(unsigned id, const status_block &block) = 0;
    // The name table datagram a names frame carried (not yet checked).
    virtual void names_table(const unsigned char *table, size_t bytes) = 0;
    virtual const char *this_machine() const = 0;
    virtual const char *source_machine() const = 0;  // H's source (this machine)
    virtual const char *dest_machine() const = 0;    // H's destination (the peer)
};

// read_heartbeat: reads what the line holds into buf behind the `held` bytes
// already there, decodes every complete frame, drops noise and consumed
// bytes, keeps a partial frame for the next poll.  `size` is the buffer's
// capacity.  Returns the number of blocks handed to accept_packet.  *read
// (when given) says whether the line was read at all: a read that found
// nothing waiting is one, a read that failed or found the line hung up is
// none.
int serial_read_heartbeat(int fd, const char *device, unsigned char *buf, size_t size, size_t &held,
                          serial_receive_context &ctx, hb_log_sink &log, bool *read = nullptr);

// The decoding part alone, on bytes already held (used by the read above).
int serial_decode_held(const char *device, unsigned char *buf, size_t size, size_t &held,
                       serial_receive_context &ctx, hb_log_sink &log);

// accept_packet of an incoming serial heartbeat: copies the whole block over
// `status` when its sequence number differs.
void serial_accept_packet(status_block *status, const status_block &block);

#endif
