// Leaving the poll loop: stop, hot restart and cold restart.
#pragma once

#include <string>

// Builds the argument vector for re-executing the daemon: a copy of argv in
// which every argument that begins with '-' loses each occurrence of
// `remove`, an argument that was exactly "-<remove>" is dropped, element 0
// is the restart program and, when given, `extra_arg` is inserted at
// position 1. Null-terminated; every string and the vector are malloc'd and
// owned by the caller. Null (after a level-0 log line) when memory runs out.
char **filter_argv(int argc, char **argv, char remove, const char *extra_arg);

// What qzmmon_sysexit returns when a restart could not be carried out: the
// daemon has taken the restart back and goes on with its poll loop.
constexpr int restart_failed = -1;
// What it returns when the restart program runs: the daemon goes on with
// its poll loop, serving as before, until a new daemon holds its sockets.
constexpr int restart_pending = -2;

// Carries out the ending that the action word requests (cold restart, hot
// restart, or stop). Returns 0 after a stop. A restart checks again what
// was checked when it was asked, runs bin/reconfigure in the background and
// returns restart_pending; this process ends only once the new daemon holds
// the sockets (restart_handover_step). When the restart cannot be carried
// out it says so at CRIT ("... restart failed, going on with the running
// configuration: <why>"), takes the restart out of the action word and
// returns restart_failed: the daemon never ends with its services running,
// or stopped for nothing, because a restart failed.
int qzmmon_sysexit();

// At the top of every cycle while a restart's program runs: ends this
// daemon once the new one holds the sockets, no local script runs and the
// new one says it takes over (does not return then); gives the restart up (CRIT, the program's process group
// ended, the update lock released) when that has not happened within
// restart_handover_bound seconds; drops it (NOTICE) on a sysdown.
void restart_handover_step();
// What one cycle of that wait does, given whether the new daemon said it
// holds the sockets, whether a local script still holds the restart,
// whether the bound has passed, and the channel to the new daemon: past the
// bound it gives up whatever else holds; it completes only while the new
// daemon is still connected (one that hung up left the restart, and this
// daemon must not end behind it); else it waits.
enum class handover_move { wait, complete, give_up };
handover_move restart_handover_move(bool held, bool script_holds, bool past_deadline, int conn);
// The ALERT line of a cold restart: "<product> cold restart: All services
// stopped." when every local instance is stopped, else the first that is
// not, with its state.
std::string cold_restart_report();
// The seconds a restart waits for the new daemon: half the heartbeat
// time-out, at most five polls, at least 3 s.
long restart_handover_bound(long poll_time, long heartbeat_timeout);
// The restart channel's descriptors for the cycle's wait (at most `max`),
// and what serves them when one is ready.
int restart_channel_fds(int *fds, int max);
// "hot" or "cold" while a restart's program runs and this daemon waits for
// the new one on the channel; null otherwise.
const char *restart_under_way();
void restart_channel_ready();

// A sysdown (SIGTERM, the sysdown request) while a restart waits: the
// restart is dropped (NOTICE), so that the stop ends the daemon. Any
// process of the daemon.
void restart_dropped_by_sysdown();

// At the top of every cycle, before the exit bit is acted on: a restart
// leaves no script of a local instance running (its exit would be lost and
// the restarted daemon would find the instance in a state nothing moves
// on), nor, when the services are being stopped, a service that is not
// stopped yet. While one does, the exit bit is taken back, for the
// heartbeat senders end on it, and true is returned; the first such cycle
// of a restart names the instance at NOTICE.
bool restart_waits_for_scripts();

// After the cycle's service step, when the services are not being stopped:
// gives a hot restart that waits its exit bit back once no local script
// runs (a cold restart gets it when all services are stopped).
void hot_restart_when_scripts_ended();
