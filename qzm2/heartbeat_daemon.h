// The heartbeats inside the daemon: the model's side of the link rules, the
// transports' children and the parent's intake.  The entry points the poll
// loop, start-up and the signal handlers call are declared in
// daemon_seams.h (process_heartbeats, net_heartbeat_intake, the three
// heartbeat children, open_serial_lines, init_net_heartbeats,
// make_heartbeat_cipher_keystring, attach_disc_heartbeat_slot,
// verify_disc_heartbeat_blocks, dump_heartbeats); they are defined in
// heartbeat_daemon.cpp.  What other parts of the daemon provide to the
// heartbeats comes through the hooks below.
#ifndef QZM2_HEARTBEAT_DAEMON_H
#define QZM2_HEARTBEAT_DAEMON_H

#include <sys/types.h>

#include "heartbeat.h"
#include "heartbeat_links.h"
#include "status_block.h"

struct st_machine;

// The intake of the peer service states for a block from a peer that this
// node cannot take in (take_in_unreadable_block): the bad-CRC gate logs and
// holds service starts back; only a block whose records were read may
// count for the split-brain decision.  Called for every block whose configuration CRC
// differs from ours, and for the clear header of an envelope that no key
// here opens when it comes from a peer's address and daemon port and names
// that peer (another heartbeat key; see net_accept_packet).  `sender` is the
// machine the block was read from: for a network block the machine whose
// name and configured address it carries (for a name this file does not
// hold, the one machine its address is tied to), for disc and serial the
// peer that writes the area or sits at the other end of the line.  It is
// null when nothing read vouches for one, as for such an envelope, which
// anyone able to send from that port can make: that may hold starts and
// nothing more.  `records_seen` says whether the block's service records
// were read.  Null: nothing is held back.
extern void (*bad_heartbeat_gate_hook)(const status_block *block, const char *type, const char *source,
                                       const st_machine *sender, bool records_seen);

// The same gate for a peer taken for lost while blocks from its own daemon
// (its address and daemon port, its disc area, its serial line) are refused
// as out of sequence: called at every poll while that lasts, up to
// HEARTBEAT_TIMEOUT after the last one.  `contact_just_lost`: M was up
// before this poll took it for lost (else it was down already, and its
// daemon is heard again).  Null: nothing is held back.
extern void (*unread_peer_gate_hook)(const st_machine *m, bool contact_just_lost);

// Once per poll, at the end of process_heartbeats (every machine's contact
// settled): `unread_for` is the gap in seconds in which this node read no
// heartbeat before this poll (its process did not run), 0 when it read them
// at every poll.  The peer service states age what they took in from blocks
// of another file by it.  Null: nothing is done.
extern void (*peer_states_poll_hook)(int64_t unread_for);

// Copies a peer's services from its newest block into the model (the peer
// service states' extract_service_info); it clears m->status when done.
// Null: the block is dropped (m->status cleared) and peer instance states are
// not taken in.
extern void (*extract_service_info_hook)(st_machine *m);

// Sends a relay ping with the sequence number to every relay monitor (relay
// monitors); called by the network transmitter once per new number.
extern void (*relay_ping_hook)(long sequence_num);

// Reads the datagrams already queued on the heartbeat sockets, without
// waiting (the poll loop's reader).  process_heartbeats calls it once it has
// read the clocks and before it judges a link: datagrams that queued while
// the process did not run are taken in first, and a stall that falls after
// the clocks were read cannot age the links either.  Null: nothing is read.
extern void (*queued_datagram_reader_hook)();

// heartbeat::valid_heartbeat on H: the checks of a received block, H's
// sequence window.  The block's length in use when accepted, else a negative
// code of heartbeat_links.h.
int heartbeat_valid(heartbeat *h, status_block &block, int size, const hb_source_text &source,
                    uint64_t run_stamp = 0);

// heartbeat::print_status: the H line of a link ("H id state seq
// update_time\n") for the info records and state-change events.  Bounded
// writer: returns the position of the terminating NUL, or end when cut.
char *heartbeat_print_status(const heartbeat *h, char *pos, char *end);

// True while a disc or serial link of a peer is held up because this
// node's own reader of it has completed no read for longer than the
// heartbeat time-out allows (set at each process_heartbeats): what this node
// knows of that peer is old, and no service may start on it.
bool heartbeat_readers_lag();

// For a peer that no link brought up since this daemon started: the
// monotonic second from which its silence is proven on every link of it
// (each listened to without a break for a come-up and a time-out by then:
// since this node's last gap in its polls, since the first read of the
// current run of the link's own reader, a disc child forked again being a
// new one, and since the peer's last block refused unread; so a peer that
// paused for less than a time-out would have been heard); -1 while a disc
// or serial reader has read nothing yet, and for a peer held up on blocks
// all read before this node's last gap in its polls (what it holds of that
// peer is old); 0 when there is nothing to wait for (the peer was heard and
// read since, or its links are read by the polls alone and nothing broke
// this node's listening).
int64_t heartbeat_peer_silence_provable_at(const st_machine *m);

// True while this node writes no heartbeat at all to peer `m` (every disc
// towards it refused by its check block, no network or serial heartbeat),
// or none of its writes towards `m` (disc, serial line, network) has been
// completed for nearly a time-out: `m` takes this node for gone, and no
// service `m` can run may start here.  In the second case the local
// services `m` can run are panicked.
bool heartbeat_writes_none_to(const st_machine *m);

// What the serial and network writer children publish of each heartbeat of
// this node that they send, as the disc child does in its slots: the
// monotonic second at which their last send step began that came back
// (sent or not), and the one at which their last send that the line or the
// socket took began (0: none yet).  The parent reads them with plain loads.
struct hb_writer_record {
    int64_t done_mono;
    int64_t wrote_from_mono;
};

// Start-up, in the parent before the writer children are forked: the
// records of every heartbeat, in memory the children share.  Called again,
// it does nothing.
void prepare_heartbeat_writer_records();

// The record of heartbeat `h`; null before the records were prepared.
hb_writer_record *heartbeat_writer_record(const heartbeat *h);

// How a heartbeat writer child that hangs in its writes is ended (SIGKILL);
// tests replace it.  0 on success, else -1 with errno.
extern int (*heartbeat_writer_end)(pid_t pid);

// The transmitter children's orphan check: logs the missed wake-ups and ends
// the child (status 0) when it is orphaned or after more than three.
void suicide_if_orphan(const char *process_type, int missed);

#endif
