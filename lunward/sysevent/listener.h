// The system-event listener: subscriptions, the event callback that turns
// pool cache syncs and device retires into queue entries, and the device
// event cache the queue processor keeps of retires other nodes asked for.
#ifndef LUNWARD_SYSEVENT_LISTENER_H
#define LUNWARD_SYSEVENT_LISTENER_H

#include <ctime>

#include "libsysevent.h"
#include "lunward/lib/lunward_types.h"

// Binds and subscribes, then waits for signals; returns 0 only when the
// bind failed.  bound() is told the bind's outcome (0 or an errno) first.
int QZEventMan_event_loop(void (*bound)(int error));
void QZEventMan_qz_sysevent_handler(sysevent_t *event);
void QZEventMan_nvlist_dump_names(const nvlist_t *list);

typedef struct qzm_event_cache_node_s {
    int event_type;
    char *device_path;
    char *devid;
    time_t created;
    struct qzm_event_cache_node_s *next;
} qzm_event_cache_node_t;

qzm_event_cache_node_t *QZEventMan_malloc_event_cache_node(int type, const char *device_path, const char *devid);
void QZEventMan_add_to_event_cache_queue(qzm_event_cache_node_t **head, qzm_event_cache_node_t *record);
// 1 when a live record of the matching incoming type covers the entry's device.
int QZEventMan_lookup_device_in_event_cache_queue(qzm_event_cache_node_t *const *head,
                                                  const qzm_eventq_node_t *entry);
// Drops records older than 60 s at now (the clock's time when now is -1).
void QZEventMan_purge_event_cache(qzm_event_cache_node_t **head, time_t now);
void QZEventMan_free_event_cache_node(qzm_event_cache_node_t *record);

#endif
