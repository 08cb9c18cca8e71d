// The daemon parent's poll loop: one cycle every POLL_TIME seconds.
#pragma once

#include <cstdint>
#include <ctime>

struct st_instance;

// Runs the loop; returns the exit status (0 after a stop or a shutdown).
// Does not return after a successful restart, and goes on after one that
// failed.
int server();

// The wait left in a cycle, in milliseconds, at `now_ms` on the wall clock
// for a cycle whose deadline is *deadline_ms; 0 ends the wait.  A deadline
// further ahead than POLL_TIME + 3 s means the clock went back: the deadline
// becomes now + POLL_TIME and *clock_step the seconds of the step beyond a
// cycle (else 0).
long cycle_wait_left(int64_t *deadline_ms, int64_t now_ms, long poll_time, long *clock_step);

// Serves every datagram already queued on the given sockets without
// waiting: polls them at once, calls serve(fd, family index) for each that
// is readable, and again until none is or `limit` calls were made.  Returns
// the number of calls.
int serve_queued(const int *fds, int count, void (*serve)(int fd, int index), int limit);

// What the wait last saw of the heartbeat sockets.  Before the links are
// judged the datagrams that queued while the loop did not run are read;
// but a wait that has just found the sockets empty already was that read,
// and polling them again would cost every idle cycle a system call.
class heartbeat_queues {
public:
    // After each poll of the wait, which returned at `now_ms` (monotonic):
    // whether a heartbeat socket was readable (its datagram is then served,
    // and more may wait behind it).
    void after_wait_poll(bool heartbeat_readable, int64_t now_ms);
    // Before the links are judged, at `now_ms`: serve_queued on `fds`,
    // unless the wait found them empty less than a second ago (what came
    // since is for the next wait).  The number served.
    int read_queued(const int *fds, int count, void (*serve)(int fd, int index), int64_t now_ms, int limit);

private:
    int64_t seen_empty_ms = -1;  // -1: not seen empty since the last datagram served
};

// A daemon whose port another program held at start: the peers cannot hear
// it on the network, so it stops what it can (the stop is asked with this),
// and stays while a local instance may still run here, holding every start,
// until its sockets are up; then it goes on as a daemon that has its port.
void run_without_port();
// A sysdown asked (the stop is set by the caller): while the daemon holds
// without its port it is kept for when the port is taken.
void sysdown_asked();
// The first local instance that may still run here, or hold what it ran
// with (a panic that did not end it, a failed stop, a script under way);
// null when none.
const st_instance *local_instance_that_may_run();
// The first local instance that no stop of a sysdown can end and that may
// still run here: broken_unsafe (its stop failed) or panicked (its panic
// may not have ended it), until the operator repairs it; null when none.
// A sysdown that would leave it without its monitor is refused, or given up
// where a stop fails on the way.
const st_instance *local_instance_a_stop_leaves();
// Whether the network heartbeat child has anything to do (senders or relay
// monitors): it runs only while the daemon holds its port.
bool net_child_wanted();

// The hourly job.
void hourly();
// The next time the hourly job is due: the next full hour, or the one after
// when that is less than 180 seconds away.
time_t next_hour();
// next_hour's rule on a given time (local time zone).
time_t next_hour_after(time_t now);
