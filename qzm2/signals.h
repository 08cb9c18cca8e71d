// The parent's signal handlers and what the poll loop does with the signals
// they record. Handlers only store the signal or set action bits; the work
// happens in the loop.
#pragma once

#include <csignal>
#include <cstdio>

extern volatile sig_atomic_t debug_signal, quit_signal, mainloop_alarm, sr_port_open_alarm;

void stat_sighandler(int sig);            // SIGUSR1
void quit_sighandler(int sig);            // SIGTERM; SIGINT in the foreground
void mainloop_alarm_sighandler(int sig);  // SIGALRM during the poll wait
void sr_port_open(int sig);               // SIGALRM while serial lines open

// The parent's dispositions (start-up set-up).
void install_parent_signals(bool foreground);
// The dispositions of a restart's new daemon once it holds the services and
// until install_parent_signals: no signal the parent survives ends it, and
// a SIGTERM waits for the poll loop.
void install_handover_signals();

// Poll step 12: SIGTERM asks for the services to stop; any other quit signal
// ends the daemon at once with status 0, leaving services and children.
void check_quit_signals();
// Poll step 12: SIGUSR1 restarts a bootstrap daemon (with the restart
// marker), writes the status dump (with the debug marker), or raises the
// debug level by one.
void check_debug_signals();

// The status dump: heartbeats (when asked) and one line per local instance.
void dump_status(FILE *out, bool heartbeats);

// Enables the disc heartbeat slot after a cluster upgrade (first peer block
// of heartbeat version 3).
void remove_disc_heartbeat_disable_file();

// Opens a fixed-name file in a world-writable directory for writing without
// following a symbolic link; refuses anything that is not a regular file.
// Returns the stream or null with errno set.
FILE *open_tmp_file_for_writing(const char *path);
// Removes a marker file only when it is a regular file or an empty name slot.
int remove_tmp_marker(const char *path);
// Whether a marker exists as a regular file (a link or directory of that
// name is not a marker).
bool tmp_marker_present(const char *path);
