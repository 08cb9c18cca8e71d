// The global sub-commands.  destroy and create work on this node alone: a
// node re-creates its objects from the copies of the save files that
// backup-globals put on every node.
#include "lunward/cmd/globals_commands.h"

#include "lunward/lib/flog.h"
#include "lunward/lib/globals/globals.h"
#include "lunward/lib/local/iscsi_ops.h"

int lunward_backup_globals(lunward_handle_t *handle)
{
    return lunward_output_memory_framework(handle, LUNWARD_WALK_SAVE_FILES);
}

int lunward_restore_globals(lunward_handle_t *handle)
{
    return lunward_restore_globals_with(handle, lunward_globals_restore_steps());
}

int lunward_destroy_globals(lunward_handle_t *handle)
{
    LUNWARD_TRACE_ENTRY();
    handle->lunward_rpc_outbound_data->options_list.force = TRUE;
    int (*const steps[])(lunward_handle_t *) = {
        lunward_local_delete_all_defaults, lunward_delete_all_tg,           lunward_delete_all_hg,
        lunward_local_delete_all_tpg,      lunward_local_delete_all_targets, lunward_local_delete_all_initiators,
    };
    int result = 0;
    for (auto step : steps) {
        int rc = step(handle);
        if (result == 0)
            result = rc;
    }
    LUNWARD_TRACE_EXIT();
    return result;
}

int lunward_create_globals(lunward_handle_t *handle)
{
    int destroyed = lunward_destroy_globals(handle);
    int restored = lunward_restore_globals(handle);
    return destroyed != 0 ? destroyed : restored;
}

int lunward_list_all(lunward_handle_t *handle)
{
    return lunward_output_memory_framework(handle, LUNWARD_WALK_JSON);
}
