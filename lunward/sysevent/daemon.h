// Start of the two daemon processes and what they share: signal handler
// installation, pid files, the queue folder.
#ifndef LUNWARD_SYSEVENT_DAEMON_H
#define LUNWARD_SYSEVENT_DAEMON_H

// Installs the handler for SIGUSR1 and SIGUSR2, and for SIGTERM and SIGINT
// each blocking the other.
void QZEventMan_register_sighandler(void (*handler)(int), const char *caller);
// Write the pid file; false (logged, no partial file left) when it could
// not be written whole.
bool QZEventMan_set_main_daemon_pid(int pid);
bool QZEventMan_set_queue_daemon_pid(int pid);
// 0 when the folder exists or was made (0775); -1 otherwise.
int QZEventMan_event_queue_init(const char *path);
// The daemon start: refuses a live daemon (1), forks the listener and
// returns the status the launching process exits with: 0 once the listener
// is bound, 1 when the fork, a pid file or the bind failed.  A daemon is
// one per node by the lock on QZEVENTMAN_LOCK_FILE, which both daemon
// processes hold for their lives; the pid files only name them.
int QZEventMan_start_daemon(int interval);

#endif
