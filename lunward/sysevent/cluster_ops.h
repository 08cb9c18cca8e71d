// What the queue processor asks of the cluster: the node list, the
// connections and calls of the target sync program, the ALUA state, the
// configuration check and merge of the target objects, the pool backup and
// the file copy to the peers.  One table, so that the replay and the sync
// job are tested against scripted answers; the daemon uses the defaults.
#ifndef LUNWARD_SYSEVENT_CLUSTER_OPS_H
#define LUNWARD_SYSEVENT_CLUSTER_OPS_H

#include <cstdint>
#include <cstdio>

#include "lunward/lib/lunward_types.h"
#include "lunward/lib/sync/sync_ops.h"

// One record of a sync filter: an operation kind and the value it matches
// (group creation on the new value, member additions on the old value,
// target and initiator kinds on the name).
typedef struct QZEventMan_sync_filter_s {
    const char *kind;
    const char *old_value;
    const char *new_value;
    const char *name;
} QZEventMan_sync_filter_t;

// The outcome of one configuration check over all nodes.
typedef struct QZEventMan_sync_check_s {
    int result;           // the check's own code; only logged
    int changes_found;    // differences before a filter
    int changes;          // differences kept (after the filter, if any)
    char checksum[41];    // SHA-1 of the kept operations, lower-case hex; "" for none
    void *operations;     // the kept operations, handed back to merge, print and free
} QZEventMan_sync_check_t;

typedef struct QZEventMan_cluster_ops_s {
    // Node names as the local monitor lists them; *names null when none.
    void (*list_nodes)(char ***names, int *count);
    void (*free_nodes)(char **names, int count);
    bool (*is_local_node)(const char *name);
    rpc_connections_t *(*connect_all)(struct timeval timeout, struct timeval reduced, int retries);
    void (*disconnect_all)(rpc_connections_t *connections);
    int (*call_all)(lunward_handle_t *handle, lunward_rpc_outbound_data_t *request, const char *call_name,
                    lunward_rpc_stub_t stub, lunward_rpc_returned_data_list_t **replies, boolean_t report);
    // A reply (owned by the callee; not freed by the caller beyond its
    // contents) or null when the node gave none.
    lunward_rpc_returned_data_t *(*call_one)(rpc_connections_t *connection, lunward_rpc_outbound_data_t *request,
                                             lunward_rpc_stub_t stub, boolean_t report);
    int (*get_alua_state)(boolean_t *enabled, uint32_t *node);
    boolean_t (*load_alua_config)(lunward_handle_t *handle);
    // A null operation (a test's table) counts as a call that failed with
    // ENOSYS: nothing is merged, an entry that needs a copy stays queued.
    int (*check_sync)(lunward_handle_t *handle, const QZEventMan_sync_filter_t *filter, int filter_count,
                      const char *caller, QZEventMan_sync_check_t *out);
    int (*merge_sync)(lunward_handle_t *handle, void *operations);
    void (*print_operations)(lunward_handle_t *handle, void *operations, FILE *out);
    void (*free_operations)(void *operations);
    // Pool name and mount point of handle->zpool_cmd_line_arg, then the
    // mapping database backup; 0 or an errno value.
    int (*backup_pool)(lunward_handle_t *handle);
    // The local file to the remote path on every other node; 0, 2 when the
    // file is gone, 4 when a node is down, else an errno value.
    int (*rsync)(rpc_connections_t *connections, lunward_rpc_outbound_data_t *request, const char *local_path,
                 const char *remote_path);
} QZEventMan_cluster_ops_t;

const QZEventMan_cluster_ops_t *QZEventMan_cluster_ops(void);
// The library's filter list for the records (none for no records); EINVAL
// for a kind it does not know, ENOMEM; the caller frees the list.
int QZEventMan_make_sync_filter(const QZEventMan_sync_filter_t *filter, int count, sync_operations_t **out);
// Replaces the table (tests); null restores the defaults.
void QZEventMan_set_cluster_ops(const QZEventMan_cluster_ops_t *ops);

#endif
