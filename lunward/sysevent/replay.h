// Replay of a COMSTAR change made on one node onto the other nodes, and its
// helpers: per-node result recording, group calls, the ALUA partner call
// and the pool backup.  An entry leaves the queue once every node has the
// change (or the change cannot be carried out at all).
#ifndef LUNWARD_SYSEVENT_REPLAY_H
#define LUNWARD_SYSEVENT_REPLAY_H

#include "lunward/lib/lunward_types.h"

typedef enum {
    QZEVENT_COMSTAR_OBJECT_TYPE_undef = 0,
    QZEVENT_COMSTAR_OBJECT_TYPE_targetGroup = 1,
    QZEVENT_COMSTAR_OBJECT_TYPE_hostGroup = 2,
    QZEVENT_COMSTAR_OBJECT_TYPE_targetPortalGroup = 3,
    QZEVENT_COMSTAR_OBJECT_TYPE_target = 4,
    QZEVENT_COMSTAR_OBJECT_TYPE_logicalUnit = 5,
    QZEVENT_COMSTAR_OBJECT_TYPE_view = 6,
    QZEVENT_COMSTAR_OBJECT_TYPE_initiator = 7,
} QZEventMan_comstar_object_type_t;

typedef enum {
    QZEVENT_COMSTAR_OP_undef = 0,
    QZEVENT_COMSTAR_OP_create = 1,
    QZEVENT_COMSTAR_OP_modify = 2,
    QZEVENT_COMSTAR_OP_delete = 3,
} QZEventMan_comstar_operation_t;

typedef enum op_type_e { OP_DELETE = 0, OP_MODIFY = 1, OP_CREATE = 2, OP_VIEW_CREATE = 3 } op_type_t;

QZEventMan_comstar_object_type_t QZEventMan_lookup_comstar_object_type(const char *text);
QZEventMan_comstar_operation_t QZEventMan_lookup_comstar_operation(const char *text);

// Replays one type-9 entry over the queue run's connections (borrowed).
void QZEventMan_process_comstar_queue_event(rpc_connections_t *connections, qzm_eventq_node_t *queue,
                                            qzm_eventq_node_t *entry);

void QZEventMan_check_rpc_return_codes(lunward_rpc_returned_data_list_t *replies, qzm_eventq_node_t *entry,
                                       op_type_t op);
void QZEventMan_comstar_group_create_or_delete(lunward_handle_t *handle, qzm_eventq_node_t *queue,
                                               qzm_eventq_node_t *entry, const char *call_name,
                                               lunward_rpc_stub_t stub, op_type_t op);
void QZEventMan_comstar_group_members_delete(lunward_handle_t *handle, qzm_eventq_node_t *queue,
                                             qzm_eventq_node_t *entry, const char *call_name,
                                             lunward_rpc_stub_t stub, op_type_t op);
void QZEventMan_run_on_remote_alua_node(lunward_handle_t *handle, qzm_eventq_node_t *queue, qzm_eventq_node_t *entry,
                                        lunward_rpc_stub_t stub, const char *operation);
// 0 when the backup ran; the failing step's code otherwise (logged only).
int QZEventMan_backup_pool(lunward_handle_t *handle, const char *guid_text, const char *pool);

#endif
