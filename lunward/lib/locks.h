// The pool's failover lock test and the notifier command.
#ifndef LUNWARD_LIB_LOCKS_H
#define LUNWARD_LIB_LOCKS_H

#include "lunward/lib/lunward_types.h"

#define LUNWARD_FAILOVER_LOCK_FORMAT "/opt/VNQ/QZM-5/run/lunward-%s.lck"
#define LUNWARD_EVENT_NOTIFIER "/opt/VNQ/QZM-5/bin/event_notifier"

// F_UNLCK when no other process holds a conflicting lock on the pool's
// failover lock file, else the type another process holds; -1 when the file
// cannot be opened or queried.  Only queries: never takes the lock.
int lunward_test_failover_lock_file(lunward_handle_t *handle);
// Runs argv[0] with the arguments (null-terminated vector), no shell, and
// waits: its exit status, 8 when it did not end by exiting (or could not be
// started), ENOMEM when it could not be forked.
int lunward_run_cmd(const char *const argv[]);

#endif
