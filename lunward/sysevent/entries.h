// Constructors of the queue entries the event manager makes itself: the
// checker jobs, the vCenter connection alerts, device and pool cache
// events and file copies.  Each returns a new entry with its reason text,
// or null when memory runs out.
#ifndef LUNWARD_SYSEVENT_ENTRIES_H
#define LUNWARD_SYSEVENT_ENTRIES_H

#include <cstdint>

#include "lunward/lib/lunward_types.h"

qzm_eventq_node_t *QZEventMan_create_device_check_node(void);
qzm_eventq_node_t *QZEventMan_create_vcentre_check_node(void);
qzm_eventq_node_t *QZEventMan_create_vcentre_connection_lost_node(void);
qzm_eventq_node_t *QZEventMan_create_vcentre_connection_gained_node(void);
// Null also when the device path is missing.
qzm_eventq_node_t *QZEventMan_create_device_event_node(queue_entry_t type, const char *device_path,
                                                       const char *devid);
qzm_eventq_node_t *QZEventMan_create_zpool_cache_sync_node(queue_entry_t type, const char *pool_name,
                                                           uint64_t pool_guid);
qzm_eventq_node_t *QZEventMan_create_sync_file_node(const char *local_path, const char *remote_path);

#endif
