// The daemon's child processes: the six long-lived slot children, the
// request children (one per accepted TCP connection) and the records of
// request and script children, their reaping and time limits.
#pragma once

#include <csignal>
#include <cstdint>
#include <sys/socket.h>
#include <sys/types.h>

struct shared_status;
struct service_kid;

enum child_id { c_net = 0, c_serial, c_disc, c_event, c_netif, c_fcmon, c_max };

struct child_slot {
    pid_t pid;          // 0 wanted and empty; config.master_pid not wanted; else running
    const char *what;   // name used in every log line
    void (*func)(shared_status *);  // body; null for the event slot
    int64_t forked_mono;  // monotonic (mono_now): when the running child was forked
};

extern child_slot child[c_max];
extern service_kid *live_kids;       // request and script children, oldest first
extern int request_child_count;
extern service_kid quickdeath_kid;
extern const char *quickdeath_last_fork;
extern unsigned long request_salt;
extern sigset_t fork_mask;

constexpr int max_request_children = 51;  // accept only while fewer are alive
constexpr int request_mailboxes = 58;

// Start-up: every slot not wanted, named and given its body; the fork mask.
void init_child_slots();
// Seeds the request salt from an unpredictable value.
void seed_request_salt();
// Forks every wanted empty slot, from the last slot to the first. Returns 0.
int check_hb_children();
// Books a child just forked into its slot: its pid, and the poll's time,
// from which a writer child's sends are watched (what its predecessor
// published before it is no measure of the new child).
void child_slot_forked(child_slot &slot, pid_t pid);
// Whether the poll loop forks ended slot children again under the action
// word `action`: for as long as the daemon runs, also while it waits for
// the stop of its services (a sysdown, a cold restart) or for a script
// before a restart; not once it ends its loop, when the children end on
// the exit bit.
bool slot_children_wanted(unsigned action);
// Wakes the slot children after a new status block (SIGUSR2).
void wake_slot_children();
// A slot child's wait for the parent's wake-up (SIGUSR2), at most `seconds`;
// returns early on the wake-up or on another signal. false when the wait ran
// out (or `seconds` was not positive), true otherwise.
bool slot_child_wait(long seconds);
// Reaps every finished child without waiting.
void handle_zombies();
// Request children not yet reaped.  An ended child stays on the list (and in
// request_child_count) until the cycle processes its exit; it no longer
// counts against the limit of live request children, and its pipe is
// closed when it is reaped (its mailbox kept in the record).
int live_request_children();
// Decodes one wait status and books the death on its slot or record.
void process_child_death(pid_t pid, int status);
// Unlinks and returns the first record of live_kids whose pid is `pid`.
service_kid *get_kid_struct(pid_t pid);
// Appends a record to live_kids.
void append_kid(service_kid *kid);
// Quick-death hand-over: call with the new record before a fork, and with the
// new pid right after it (parent side).
void quickdeath_prepare(service_kid *kid, const char *what);
void quickdeath_after_fork(service_kid *kid);
// Poll step 13: hands a quick death recorded since to its record.
void quickdeath_handover();
// Poll step 14: processes and frees every record whose child has ended; a
// script that the time-out signalled has ended only once every process of
// its run has (its session, and what left the session under its runner).
void collect_finished_children();
// The exit processing of a request child's record: lowers the count, takes
// in what the child left in its pipe, frees the mailbox number and the record.
void process_request_exit(service_kid *kid);
// Reads one message a request child left in its pipe (a log line or an
// auxiliary string for the parent) and processes it.
void read_child_pipe(int fd);
// Processes one mailbox message (at most its first 512 bytes).
void process_mailbox_text(const char *text, size_t length);
// Accepts one TCP connection on a listening socket and forks its request child.
void accept_client_request(int sock, int family);
void create_client_request_handler(int sock, const struct sockaddr_storage *peer);
// Applies the time limits of request and script children: SIGTERM, then
// SIGKILL, to a request child alone and to every process of a script's run
// (each group of its session, and each process that left the session below
// its runner) for as long as any of them lives. A script that the limit signalled
// counts as killed (exit 3) whatever it exits with.
void check_service_script_processes();

