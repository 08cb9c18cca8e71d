// Calls the poll loop and the sockets make into work that later parts of the
// daemon complete: the heartbeat transports, the service state machine and
// scripts, the event notifier, the monitors and relay monitors. Each entry
// here has a minimal body in daemon_seams.cpp that does only what is safe
// without that work (documented per function); whoever builds the real one
// deletes the entry from daemon_seams.cpp and keeps the declaration's name
// and contract.
#pragma once

#include <cstddef>
#include <cstdio>
#include <sys/socket.h>

struct shared_status;
struct service_kid;
class disc_heartbeat;

// Heartbeats (the parent's intake of one poll, and the datagram intake).
void process_heartbeats();
void net_heartbeat_intake(const unsigned char *data, size_t len, const struct sockaddr *from, socklen_t fromlen,
                          int family);

// Slot bodies: each never returns.
[[noreturn]] void net_heartbeat_child(shared_status *area);
[[noreturn]] void serial_heartbeat_child(shared_status *area);
[[noreturn]] void disc_heartbeat_child(shared_status *area);
[[noreturn]] void netif_monitor_child(shared_status *area);
[[noreturn]] void fcmon_child(shared_status *area);
[[noreturn]] void event_notification_child(int read_fd);

// Queues one event line (with its newline) for the notifier; nothing when no
// notifier pipe exists.
void event_notify(const char *line);

// Services: decide every local service's next step; stop them (returns the
// number still busy, 0 when all are stopped).
void check_services();
int shutdown_local_services();

// The exit processing of one finished script or request child record; it
// releases the record's mailbox number and deletes the record.
void process_exit_status(service_kid *kid);

// Relay monitors: time-outs of one poll and the intake of a ping reply.
void timeout_relay_agent_states();
void relay_ping_reply(const unsigned char *data, size_t len, const struct sockaddr *from, socklen_t fromlen);

// Start-up set-up of other parts: serial lines, network heartbeats, the
// cipher key string, relay monitors (non-zero: a monitor cannot be set up),
// the interface monitor, and the disc check-block mode (returns the number of
// failed blocks).
void open_serial_lines();
void init_net_heartbeats();
void make_heartbeat_cipher_keystring();
// Hands a local disc heartbeat its 4096-byte slot of the segment.
void attach_disc_heartbeat_slot(disc_heartbeat *d, void *slot);
int init_relay_monitors();
void prepare_netif_monitor();
int verify_disc_heartbeat_blocks(int read_count, bool write);

// The bad-CRC start gate, evaluated once per cycle; and whether service
// starts are currently held back by it.
void evaluate_bad_crc_gate();
bool service_starts_inhibited();

// Dump of every received heartbeat (network, then disc, then serial).
void dump_heartbeats(FILE *out);
