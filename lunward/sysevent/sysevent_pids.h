// Pid files, liveness and the one-shot signals of the event manager's two
// daemon processes.  A pid counts as alive only while /proc names it as this
// program, so a stale file naming an unrelated process is never signalled.
#ifndef LUNWARD_SYSEVENT_SYSEVENT_PIDS_H
#define LUNWARD_SYSEVENT_SYSEVENT_PIDS_H

#include "lunward/lib/lunward_types.h"

#define QZEVENTMAN_MAIN_PID_FILE "/var/run/qzsysevent.pid"
#define QZEVENTMAN_LOCK_FILE "/var/run/qzsysevent.lock"
#define QZEVENTMAN_PRESERVE_DEBUG_MARKER "/tmp/.qzeventman-preserve-full-debug"

// The first decimal number of the file; 0 when there is none.
long QZEventMan_get_pid_from_file(const char *path);
long QZEventMan_get_queue_deamon_pid(void);
// *pid of -1 is first read from the file; true when it names a live
// qzmsyseventd process.
boolean_t QZEventMan_is_running(const char *path, long *pid);
void QZEventMan_clear_pid_file(const char *path);
// -k: SIGTERM, a second later SIGKILL to what still runs, pid files removed.
void QZEventMan_stop_daemons(void);
// -C: SIGUSR1 to the queue processor.
void QZEventMan_flush_events_from_queue(void);
// Creates (O_NOFOLLOW, regular files only) or removes a /tmp marker; 0 or errno.
int QZEventMan_create_marker(const char *path);

#endif
