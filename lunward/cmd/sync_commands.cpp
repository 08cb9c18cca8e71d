// check-sync.  The merge runs with -m whatever the comparison gave (after a
// failed one the list is empty and nothing changes); a merge that could not
// apply everything makes the run fail.  The exit status tells the nodes in
// sync from nodes that differ, so that a script can act on it.
#include "lunward/cmd/sync_commands.h"

#include "lunward/lib/sync/check_sync.h"

int lunward_check_sync(lunward_handle_t *handle)
{
    int changes = 0;
    checksum_t checksum = nullptr;
    sync_operations_t *list = nullptr;
    int result = lunward_check_sync_actual(handle, &changes, B_FALSE, &checksum, &list, nullptr, "lunward_check_sync");
    bool merge = handle->lunward_rpc_outbound_data->options_list.merge_sync;
    // Without -m every change found is left to do; with it only a conflict
    // that no side was chosen for (-L, -R) is.
    bool differ = false;
    for (const sync_operations_t *op = list; op != nullptr; op = op->next)
        differ = differ || !merge || op->is_conflict_record;
    if (merge) {
        int merged = lunward_merge_sync_data(handle, list);
        if (result == 0)
            result = merged;
    }
    if (result == 0 && differ)
        result = LUNWARD_NODES_OUT_OF_SYNC;
    lunward_sync_operations_free_list(list);
    checksum_destroy(checksum);
    return result;
}
