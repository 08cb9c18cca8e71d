// The per-run handle.  The tool keeps one for its run; the server empties its
// one at every call, so a call starts from the defaults.
#include "lunward/lib/handle.h"

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <string>

#include "lunward/lib/connections.h"
#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"

lunward_handle_t *lunward_init(void)
{
    LUNWARD_TRACE_ENTRY();
    auto *handle = static_cast<lunward_handle_t *>(malloc(sizeof(lunward_handle_t)));
    if (handle != nullptr) {
        // Defaults come first: lunward_handle_init clears the whole record, so a request attached
        // before it would be lost.
        lunward_handle_init(handle);
        handle->lunward_rpc_outbound_data = lunward_malloc_lunward_rpc_outbound_data();
    }
    LUNWARD_TRACE_EXIT();
    return handle;
}

void lunward_handle_init(lunward_handle_t *handle)
{
    LUNWARD_TRACE_ENTRY();
    // Overwrites without reading, so raw memory from malloc is fine here. On a handle in use it
    // would drop the pointers without freeing what they hold.
    memset(handle, 0, sizeof *handle);
    handle->rpc_max_wait = 30;
    handle->sleep_time = 1;
    handle->backup_count = 20;
    LUNWARD_TRACE_EXIT();
}

// Empties the handle but keeps it usable: afterwards it stands as after lunward_handle_init. Null
// is accepted. A caller that still needs the request record must take its pointer before this
// call.
void lunward_handle_free(lunward_handle_t *handle)
{
    LUNWARD_TRACE_ENTRY();
    if (handle != nullptr) {
        // The list holds the addresses of the fields, not their values, so the loop can both free
        // each text and clear it in the handle. A text field listed here must be null or own its
        // memory.
        for (char **text : {&handle->alt_mapping_dir, &handle->initial_command_line, &handle->rsync_node,
                            &handle->zpool, &handle->zpool_cmd_line_arg, &handle->rpc_test_host,
                            &handle->request_cmd_line_arg, &handle->program_name, &handle->local_rsync_file,
                            &handle->remote_rsync_file}) {
            free(*text);
            *text = nullptr;
        }
        if (handle->rpc_connections != nullptr)
            lunward_rpc_connection_shutdown_all(handle->rpc_connections);
        // Runs last, because it also clears rpc_connections, which the shutdown above still needs.
        lunward_handle_init(handle);
    }
    LUNWARD_TRACE_EXIT();
}

namespace {

void dump_text(const char *label, const char *value)
{
    std::string name = std::string("lunward_handle->") + label;
    // The first pair prints as many blanks as the indent level; the second pads the name to 65
    // columns. So "lunward_handle->zpool", 21 characters, gets 44 blanks and the values line up.
    fprintf(stderr, "debug:  %-*s%-*s%s\n", lunward_get_indent_level(), "", 65, name.c_str(),
            value != nullptr ? value : LUNWARD_RED "(char *)NULL" LUNWARD_RESET);
}

void dump_int(const char *label, int value)
{
    std::string name = std::string("lunward_handle->") + label;
    fprintf(stderr, "debug:  %-*s%-*s%d\n", lunward_get_indent_level(), "", 65, name.c_str(), value);
}

}  // namespace

void lunward_handle_dump(lunward_handle_t *handle)
{
    LUNWARD_TRACE_ENTRY();
    // The connection list and the request record are not printed.
    if (handle != nullptr && lunward_get_trace()) {
        dump_text("alt_mapping_dir", handle->alt_mapping_dir);
        dump_text("initial_command_line", handle->initial_command_line);
        dump_text("local_rsync_file", handle->local_rsync_file);
        dump_text("program_name", handle->program_name);
        dump_text("request_cmd_line_arg", handle->request_cmd_line_arg);
        dump_text("remote_rsync_file", handle->remote_rsync_file);
        dump_int("rpc_max_wait", handle->rpc_max_wait);
        dump_text("rpc_test_host", handle->rpc_test_host);
        dump_text("rsync_node", handle->rsync_node);
        dump_int("sleep_time", handle->sleep_time);
        dump_text("zpool", handle->zpool);
        dump_text("zpool_cmd_line_arg", handle->zpool_cmd_line_arg);
        dump_text("zpool_mount_point", handle->zpool_mount_point);
        dump_int("backup_count", handle->backup_count);
    }
    LUNWARD_TRACE_EXIT();
}
