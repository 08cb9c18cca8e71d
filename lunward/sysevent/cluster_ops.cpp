// The default cluster operations: the target sync library's own calls.
// The adapters below turn the queue processor's filter records into the
// library's filter list and its checksum into text; everything else is the
// library's function as it stands.
#include "lunward/sysevent/cluster_ops.h"

#include "lunward/lib/checksum.h"
#include "lunward/lib/connections.h"
#include "lunward/lib/local/alua_file.h"
#include "lunward/lib/mapping/backup.h"
#include "lunward/lib/qzmapi_nodes.h"
#include "lunward/lib/rsync/rsync.h"
#include "lunward/lib/sync/check_sync.h"
#include "lunward/lib/sync/sync_ops.h"
#include "lunward/lib/zpool.h"
#include "lunward/rpc/connect.h"
#include "lunward/rpc/fanout.h"
#include "stmf.h"

#include <cerrno>
#include <cstring>

namespace {

void list_nodes(char ***names, int *count)
{
    lunward_qzmapi_count_and_list_nodes(names, "127.0.0.1", count);
}

rpc_connections_t *connect_all(struct timeval timeout, struct timeval reduced, int retries)
{
    return lunward_rpc_connect_all_nodes(timeout, reduced, retries, nullptr, 0, 0);
}

int get_alua_state(boolean_t *enabled, uint32_t *node)
{
    return stmfGetAluaState(enabled, node);
}

boolean_t load_alua_config(lunward_handle_t *handle)
{
    return lunward_alua_assign_proxy_variables(handle, B_TRUE);
}

void hex_of(checksum_t sum, char (&out)[41])
{
    out[0] = '\0';
    const unsigned char *digest = sum != nullptr ? checksum_get_sum(sum) : nullptr;
    if (digest == nullptr || to_hex(out, sizeof out, digest, checksum_size()) == 0)
        out[0] = '\0';
}

int check_sync(lunward_handle_t *handle, const QZEventMan_sync_filter_t *filter, int filter_count,
               const char *caller, QZEventMan_sync_check_t *out)
{
    *out = QZEventMan_sync_check_t{};
    sync_operations_t *narrow = nullptr;
    int rc = QZEventMan_make_sync_filter(filter, filter_count, &narrow);
    if (rc != 0)
        return rc;
    int changes = 0;
    checksum_t sum = nullptr;
    sync_operations_t *list = nullptr;
    rc = lunward_check_sync_actual(handle, &changes, B_TRUE, &sum, &list, narrow, caller);
    out->changes_found = changes;
    out->changes = changes;
    if (narrow != nullptr) {
        out->changes = lunward_apply_sync_filter(&list, narrow);
        // The check summed what it found; what is kept is what counts.
        checksum_destroy(sum);
        sum = lunward_checksum_sync_operations(list);
        lunward_sync_operations_free_list(narrow);
    }
    hex_of(sum, out->checksum);
    checksum_destroy(sum);
    out->operations = list;
    return rc;
}

int merge_sync(lunward_handle_t *handle, void *operations)
{
    return lunward_merge_sync_data(handle, static_cast<sync_operations_t *>(operations));
}

void print_operations(lunward_handle_t *handle, void *operations, FILE *out)
{
    lunward_sync_operations_print_data(handle, static_cast<sync_operations_t *>(operations), out);
}

void free_operations(void *operations)
{
    lunward_sync_operations_free_list(static_cast<sync_operations_t *>(operations));
}

int backup_pool(lunward_handle_t *handle)
{
    // A mount point left from an earlier look-up must not stand in for a
    // pool whose look-up fails: the backup would go to the wrong pool.
    handle->zpool_mount_point[0] = '\0';
    // Without its mount point the backup would save nothing and still
    // answer 0; the caller must see that the pool was not backed up.
    int rc = lunward_zpool_init(handle);
    if (rc != 0)
        return rc;
    return lunward_backup_LUs_and_views(handle);
}

int rsync(rpc_connections_t *connections, lunward_rpc_outbound_data_t *request, const char *local_path,
          const char *remote_path)
{
    return lunward_rsync(connections, request, local_path, remote_path, nullptr);
}

const QZEventMan_cluster_ops_t defaults = {
    list_nodes,
    lunward_qzmapi_list_nodes_free,
    lunward_qzmapi_is_local_node,
    connect_all,
    lunward_rpc_connection_shutdown_all,
    lunward_perform_rpc_call_on_all_cluster_nodes,
    lunward_rpc_call,
    get_alua_state,
    load_alua_config,
    check_sync,
    merge_sync,
    print_operations,
    free_operations,
    backup_pool,
    rsync,
};

const QZEventMan_cluster_ops_t *current = &defaults;

}  // namespace

int QZEventMan_make_sync_filter(const QZEventMan_sync_filter_t *filter, int count, sync_operations_t **out)
{
    *out = nullptr;
    if (filter == nullptr || count < 1)
        return 0;
    for (int i = 0; i < count; i++) {
        // An unknown kind must not fall through to no filter at all, which
        // would widen a one-object sync to the whole configuration.
        int kind = stmf_undefined;
        for (int k = stmf_undefined + 1; k <= stmf_initiator_mod_chapsecretp; k++)
            if (filter[i].kind != nullptr && strcmp(filter[i].kind, lunward_sync_object_type_str(k)) == 0)
                kind = k;
        if (kind == stmf_undefined) {
            lunward_sync_operations_free_list(*out);
            *out = nullptr;
            return EINVAL;
        }
        sync_operations_t *record =
            lunward_sync_operations_malloc(static_cast<stmf_object_type>(kind), nullptr, filter[i].old_value,
                                           filter[i].new_value, filter[i].name, B_FALSE, B_FALSE);
        if (record == nullptr) {
            lunward_sync_operations_free_list(*out);
            *out = nullptr;
            return ENOMEM;
        }
        lunward_sync_operations_append(out, record);
    }
    return 0;
}

const QZEventMan_cluster_ops_t *QZEventMan_cluster_ops(void)
{
    return current;
}

void QZEventMan_set_cluster_ops(const QZEventMan_cluster_ops_t *ops)
{
    current = ops != nullptr ? ops : &defaults;
}
