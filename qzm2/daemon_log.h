// Daemon logging: debug lines by level, severity-tagged lines, user messages
// kept for the full-status request, and the small helpers every part of the
// daemon shares (signal masking around a write, descriptor flags, the
// script environment, mount-point checks).
//
// Every line goes to standard error as "[pid Mon dd hh:mm:ss] prefix text"
// with one write, so lines of the parent and its children never interleave.
#ifndef QZM2_DAEMON_LOG_H
#define QZM2_DAEMON_LOG_H

#include <csignal>
#include <cstdint>
#include <ctime>
#include <vector>

#include "qzmlib/message_queue.h"

struct st_mountpoint;

// The daemon's debug level, 0 (always shown) to 9; a debug line of level L
// appears when Debugbool >= L.
extern int Debugbool;
// The clock of the current poll cycle.
extern time_t time_now;
// Seconds on CLOCK_MONOTONIC, read together with time_now.  Every countdown
// and time-out of the daemon is measured on it, so a step of the wall clock,
// either way, neither shortens nor lengthens one; the wall clock stays for
// what is shown, stored or sent to peers.  Never 0 (0 marks "not running").
extern time_t mono_now;
// Reads both clocks into time_now and mono_now.
void read_clocks();
// The clocks read_clocks() reads (wall, monotonic); tests replace it.
extern void (*daemon_clocks)(time_t *wall, time_t *monotonic);

// A debug line: shown when Debugbool >= level; level 0 also reaches syslog
// (LOG_INFO), higher levels are offered at LOG_DEBUG, which the syslog mask drops.
// C linkage: the utility library's message stream (qzmlib/message_stream.h,
// never included by the daemon) has a `debug` of the same C++ signature; the
// C symbol keeps the two apart at link time.
extern "C" void debug(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Logs like debug() only when *state differs from new_state, then stores
// new_state. Returns whether the state changed.
bool debug_if_changed(int *state, int new_state, int level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// A line with the prefix of its syslog priority ("ERR: " ...); always shown.
void sys_log(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A user message: logged through sys_log and also kept 45 s for the
// full-status request (the `messages` queue).
void make_log(int severity, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Drops user messages logged more than `lifetime` seconds ago.
void message_queue_purge(int lifetime);

// The queue of user messages (the utility library's message_queue): request
// children list it for the full-status request.
extern message_queue messages;

// Sets the debug level (also the utility library's) and says so at level 0.
void setdebug(int level);

// Writes one line to standard error with the time stamp and prefix.
void debug_message(const char *prefix, const char *text);
// Hands one line to syslog with the daemon's signals blocked.
void masked_syslog(int priority, const char *text);

// Blocks the signals the daemon handles, storing the previous mask.
void set_mask(sigset_t *old_mask);
void restore_mask(const sigset_t *old_mask);

// The text, or "<Null>" for a null pointer.
const char *nullstring(const char *text);

uint32_t hash32(uint32_t h);

// Add `flags` to a descriptor's descriptor flags / file status flags;
// failures are logged at level 0.
void fcntl_setfd(int fd, int flags);
void fcntl_setfl(int fd, int flags);

// Puts name=value into the environment: 1 on success, 0 otherwise.
int set_environment_var(const char *name, const char *value);

// 1 when `directory` is a mount point in the system mount table, 0 when
// not, -1 when the table cannot be read.
int check_mountpoint(const char *directory);
// Null when every listed directory is mounted (wanted 1) or not mounted
// (wanted 0); else the first directory that is not in that state.
const char *check_mountpoint_list(const std::vector<st_mountpoint *> &list, int wanted);

// The line with the install path rewritten while a product-name override
// is active, else the line itself.
const char *debug_branding(const char *line);

#endif
