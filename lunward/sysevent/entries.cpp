/*
 * Builds queue entries in two stages: a node of the wanted type is allocated and given its reason,
 * then the caller's texts are duplicated into it. The check and connection entries need only the
 * first stage. Where texts are copied, a failed copy discards the whole node, so a half-filled
 * entry is not returned.
 */
#include "lunward/sysevent/entries.h"

#include "lunward/lib/event_queue.h"

#include <cstdlib>
#include <cstring>

namespace {

qzm_eventq_node_t *plain(queue_entry_t type, const char *reason)
{
    qzm_eventq_node_t *e = QZEventMan_malloc_queue_node(type);
    if (e == nullptr)
        return nullptr;
    e->admin.device_queue_status = QUEUE_STATUS_INITIAL;
    // Passing the reason through "%s" keeps a percent sign in it from being read as a format.
    QZEventMan_update_queue_reason(e, "%s", reason);
    return e;
}

// Copies text into *field; false when memory ran out (the entry is then freed).
bool copy_into(qzm_eventq_node_t *&e, char **field, const char *text)
{
    // A null text counts as success and leaves the field as allocated, so a device event without a
    // devid is still built.
    if (e == nullptr || text == nullptr)
        return e != nullptr;
    *field = strdup(text);
    if (*field != nullptr)
        return true;
    QZEventMan_free_queue_node(e);
    // The pointer is a reference, so clearing it here makes the constructor return null instead of
    // the freed node.
    e = nullptr;
    return false;
}

}  // namespace

qzm_eventq_node_t *QZEventMan_create_device_check_node(void)
{
    return plain(QZEVENT_device_checker, "New device check event in queue - awaiting processing.");
}

qzm_eventq_node_t *QZEventMan_create_vcentre_check_node(void)
{
    return plain(QZEVENT_vCenter_checker, "New vCenter connection check event in queue - awaiting processing.");
}

qzm_eventq_node_t *QZEventMan_create_vcentre_connection_lost_node(void)
{
    return plain(QZEVENT_vCenter_connection_lost, "New vCenter connection lost alert in queue - awaiting processing.");
}

qzm_eventq_node_t *QZEventMan_create_vcentre_connection_gained_node(void)
{
    return plain(QZEVENT_vCenter_connection_gained,
                 "New vCenter connection gained alert in queue - awaiting processing.");
}

qzm_eventq_node_t *QZEventMan_create_device_event_node(queue_entry_t type, const char *device_path, const char *devid)
{
    if (device_path == nullptr)
        return nullptr;
    qzm_eventq_node_t *e = plain(type, "New device retire/unretire event in queue - awaiting processing.");
    // The && skips the second copy once the first has failed and e is null.
    if (e != nullptr)
        copy_into(e, &e->device_path, device_path) && copy_into(e, &e->devid, devid);
    return e;
}

qzm_eventq_node_t *QZEventMan_create_zpool_cache_sync_node(queue_entry_t type, const char *pool_name,
                                                           uint64_t pool_guid)
{
    qzm_eventq_node_t *e = plain(type, "New zpool cache event in queue - awaiting processing.");
    // A null pool name still gets its guid; only a failed copy, which leaves e null, skips the
    // assignment.
    if (e != nullptr && copy_into(e, &e->pool_name, pool_name))
        e->pool_guid = pool_guid;
    return e;
}

qzm_eventq_node_t *QZEventMan_create_sync_file_node(const char *local_path, const char *remote_path)
{
    qzm_eventq_node_t *e = QZEventMan_malloc_queue_node(QZEVENT_sync_file);
    if (e == nullptr)
        return nullptr;
    // With no local path the reason shows "()", since a null must not reach %s.
    QZEventMan_update_queue_reason(e, "New sync file event in queue (%s) - awaiting processing.",
                                   local_path != nullptr ? local_path : "");
    copy_into(e, &e->sync_file_local, local_path) && copy_into(e, &e->sync_file_remote, remote_path);
    return e;
}
