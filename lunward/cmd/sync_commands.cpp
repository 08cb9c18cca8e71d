// check-sync.  The merge runs with -m whatever the comparison gave (after a
// failed one the list is empty and nothing changes); a merge that could not
// apply everything makes the run fail.
#include "lunward/cmd/sync_commands.h"

#include "lunward/lib/sync/check_sync.h"

int lunward_check_sync(lunward_handle_t *handle)
{
    int changes = 0;
    checksum_t checksum = nullptr;
    sync_operations_t *list = nullptr;
    int result = lunward_check_sync_actual(handle, &changes, B_FALSE, &checksum, &list, nullptr, "lunward_check_sync");
    if (handle->lunward_rpc_outbound_data->options_list.merge_sync) {
        int merged = lunward_merge_sync_data(handle, list);
        if (result == 0)
            result = merged;
    }
    lunward_sync_operations_free_list(list);
    checksum_destroy(checksum);
    return result;
}
