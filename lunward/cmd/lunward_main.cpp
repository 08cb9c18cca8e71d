// lunward: the operator's sync tool.  Only the entry lives here; the front
// end, the connections and every sub-command are the library's.  The order
// matters: nothing is sent to any node before the whole command line has
// been read and checked.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "lunward/cmd/front/front_end.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/mapping/restore.h"
#include "lunward/lib/globals/save_files.h"
#include "lunward/lib/utils.h"
#include "lunward/lib/zpool.h"
#include "lunward/rpc/client_start.h"

int main(int argc, char **argv)
{
    if (chdir("/") != 0)
        perror("chdir /");

    lunward_handle_t *handle = lunward_init();
    if (handle == nullptr || handle->lunward_rpc_outbound_data == nullptr)
        lunward_out_of_memory(handle, __FILE_NAME__, "main", __LINE__);

    handle->initial_command_line = lunward_get_str_args(argc, argv);
    if (handle->initial_command_line == nullptr)
        lunward_out_of_memory(handle, __FILE_NAME__, "main", __LINE__);

    lunward_init_logs_and_read_request(handle, argc, argv);

    if (!lunward_test_dir(LUNWARD_GLOBALS_SAVE_DIR, B_TRUE))
        flog(FLOG_WRITE | FLOG_DEBUG, "Warning: unable to create comstar groups save dir '%s'\n",
             LUNWARD_GLOBALS_SAVE_DIR);

    // get-lu names a zvol, not a pool: no lookup for it.
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    if (handle->zpool_cmd_line_arg != nullptr && request->command_enum != cmd_get_lu) {
        int result = lunward_zpool_init(handle);
        if (result != 0) {
            int error = errno;
            flog(FLOG_WRITE | FLOG_DEBUG, "%sERROR: Unable to lunward_zpool_init(%s): errno (%d): %s%s\n",
                 LUNWARD_RED, handle->zpool_cmd_line_arg, error, lunward_strerror(error), LUNWARD_RESET);
            // The stop and start steps run the tool without -d: they must
            // still hear why nothing was done.
            flog(FLOG_STDERR,
                 "ERROR: pool '%s' has no mounted root file system here (%s): nothing was done; import the pool on "
                 "this node (or name the pool it is) and run again\n",
                 handle->zpool_cmd_line_arg, lunward_strerror(result));
            lunward_exit(handle, result);
        }
    }
    // A pool whose database is there but empty had nothing to save: the
    // restore ends before any connection is made.  A missing database may
    // still leave older mapping files to restore from.
    if (request->command_enum == cmd_restore && !lunward_check_if_anything_to_restore(handle)) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%sRESTORE - nothing to restore - exiting immediately%s\n", LUNWARD_RED,
             LUNWARD_RESET);
        lunward_log_close();
        exit(0);
    }

    // An rsync to one named node connects on its own.
    if (!(request->command_enum == cmd_rsync && handle->rsync_node != nullptr))
        (void)lunward_rpc_initialize(handle);

    LUNWARD_TRACE_ENTRY();
    int result = lunward_run_subcommand(handle);
    LUNWARD_TRACE_EXIT();
    lunward_exit(handle, result);
}
