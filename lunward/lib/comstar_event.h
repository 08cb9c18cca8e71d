// The COMSTAR sync event a local change queues for the event manager, and
// the wake-up of its queue processor.
#ifndef LUNWARD_LIB_COMSTAR_EVENT_H
#define LUNWARD_LIB_COMSTAR_EVENT_H

#include "lunward/lib/lunward_types.h"

#define QZEVENTMAN_QUEUE_PID_FILE "/var/run/qzsysevent-srv.pid"
#define QZEVENTMAN_QUEUE_PROGRAM "qzmsyseventd"

// 1 when no event was wanted (send false, or the change came from this
// host); 0 when the event is queued; an errno value, negated, when it was
// wanted and is not in the queue (the reason is logged, said on standard
// error and kept for the caller, lunward_caller_warning).
int QZEventMan_create_comstar_sync_event(const char *object_type, const char *originating_host,
                                         const char *caller, boolean_t send);
// SIGUSR2 to the queue processor named in the pid file, when that process
// is a live qzmsyseventd.
void QZEventMan_signal_queue_run(void);

#endif
