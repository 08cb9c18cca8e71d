// Leaving the poll loop: stop, hot restart and cold restart.
#pragma once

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

// Carries out the ending that the action word requests (cold restart, hot
// restart, or stop). Returns 0 after a stop; does not return after a
// successful restart. When the restart cannot be carried out (the hand-over
// cannot be written, exec refuses bin/reconfigure) it says so at CRIT, takes
// the restart out of the action word, opens the sockets again and returns
// restart_failed: the daemon never ends with its services running, or
// stopped for nothing, because a restart failed.
int qzmmon_sysexit();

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
