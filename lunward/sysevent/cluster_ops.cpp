// The default cluster operations: the target sync library's own calls.
// The configuration check and merge, the pool backup and the file copy are
// left null until that library provides them; their callers treat a null
// operation as a call that failed with ENOSYS, so an entry that needs one
// stays queued rather than counting as done.
#include "lunward/sysevent/cluster_ops.h"

#include "lunward/lib/connections.h"
#include "lunward/lib/local/alua_file.h"
#include "lunward/lib/qzmapi_nodes.h"
#include "lunward/rpc/connect.h"
#include "lunward/rpc/fanout.h"
#include "stmf.h"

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
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

const QZEventMan_cluster_ops_t *current = &defaults;

}  // namespace

const QZEventMan_cluster_ops_t *QZEventMan_cluster_ops(void)
{
    return current;
}

void QZEventMan_set_cluster_ops(const QZEventMan_cluster_ops_t *ops)
{
    current = ops != nullptr ? ops : &defaults;
}
