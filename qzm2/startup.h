// Daemon start-up: the command line, the banner, the refusals, daemonising
// and the set-up that precedes the poll loop.
#pragma once

#include <sys/types.h>

// The parsed switches that start-up hands on.
struct startup_options {
    bool init = false;            // -i
    bool foreground = false;      // -n
    int force_blocked_state = -1; // -b: 1 blocked, -1 unblocked, 0 preserved
    bool break_lock = false;      // -f
    const char *check_file = nullptr;  // -c
    int read_check_blocks = 0;    // -R, -RR
    bool write_check_blocks = false;   // -W
};

// Everything from the program's entry up to the pid file: returns -1 when
// start-up goes on, else the exit status.
int init_qzm(int argc, char **argv, startup_options *opts);

void print_help();
void print_version();
void environment_variables();
void get_default_port_numbers();
int get_machine_id();

// Daemonises unless `foreground`; returns the final process's id. The first
// parent stays until the final process reports its start-up result through
// a pipe and exits with it, so a refusal after daemonising reaches whoever
// started the daemon.
pid_t become_demon(bool foreground);
// Reports the start-up result to the waiting first parent (once; no-op in
// the foreground or after the first report).
void report_startup_result(int status);
// Reports `status` and exits with it.
[[noreturn]] void startup_exit(int status);

// Locks all current and future pages (sizes ignored) / unlocks them.
void memlock(long stack_size, long heap_size);
void memunlock();

// Set-up of signals, child slots, sockets and heartbeats before the loop.
// Returns 0; 1 when a relay monitor cannot be set up; 2 when the daemon's
// port is held by another process: the stop of the local services is
// asked, and the daemon ends once they are stopped, its start failed.
int server_setup(bool foreground);
