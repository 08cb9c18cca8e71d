// The globals as a whole.  backup lists each kind on this node only (every
// node holds the same objects; this one is the source of truth for the
// run), replaces its save file and copies the file to the other nodes.  A
// kind that cannot be listed keeps its old file everywhere: an empty file
// written from a failed listing would make the next restore remove nothing
// but re-create nothing either.  Restore reads the files in dependency order
// (portal groups before the targets bound to them, target groups before
// their members' targets) and tries every file.
#include "lunward/lib/globals/globals.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lunward/lib/connections.h"
#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/globals/save_files.h"
#include "lunward/lib/local/iscsi_ops.h"
#include "lunward/lib/local/printers.h"
#include "lunward/lib/rsync/rsync.h"
#include "lunward/lib/version.h"
#include "lunward/rpc/fanout.h"
#include "stmf.h"

namespace {

// Finds the first connection marked is_localhost. Null means the handle has none; the callers here
// still pass that on and report LUNWARD_ERR_CALL_FAILED if no reply comes back.
rpc_connections_t *local_connection(lunward_handle_t *handle)
{
    for (rpc_connections_t *c = handle->rpc_connections; c != nullptr; c = c->next)
        if (c->is_localhost)
            return c;
    return nullptr;
}

// One kind of global object: its list procedure and how it is written.
struct Kind {
    const char *list_name;
    lunward_rpc_stub_t stub;
    lunward_printer_t printer;
    lunward_save_file_t file;     // LUNWARD_SAVE_FILE_COUNT: not saved
    const char *backing_up;
    const char *what;
};

// Order matters: backup walks only the first saved_kinds entries, while print_json walks the whole
// table and prints members in this order. A new kind with a save file belongs before list-lu,
// together with a higher saved_kinds.
const Kind kinds[] = {
    {"list-tg", lunward_rpc_list_tg_1, lunward_print_tg, LUNWARD_SAVE_TARGET_GROUPS, "Backing up target groups to", "target groups"},
    {"list-hg", lunward_rpc_list_hg_1, lunward_print_hg, LUNWARD_SAVE_HOST_GROUPS, "Backing up host groups to", "host groups"},
    {"list-tpg", lunward_rpc_list_tpg_1, lunward_print_tpgs, LUNWARD_SAVE_TARGET_PORTAL_GROUPS,
     "Backing up target portal groups to", "target portal groups"},
    {"list-defaults", lunward_rpc_list_defaults_1, lunward_print_defaults, LUNWARD_SAVE_ISCSI_DEFAULTS,
     "Backing up defauls to ", "iSCSI defaults"},
    {"list-target", lunward_rpc_list_target_1, lunward_print_targets, LUNWARD_SAVE_ISCSI_TARGETS,
     "Backing up targets to ", "iSCSI targets"},
    {"list-initiator", lunward_rpc_list_initiator_1, lunward_print_initiators, LUNWARD_SAVE_ISCSI_INITIATORS,
     "Backing up initiators to", "iSCSI initiators"},
    {"list-lu", lunward_rpc_list_lu_1, lunward_print_lu, LUNWARD_SAVE_FILE_COUNT, nullptr, nullptr},
    {"list-view", lunward_rpc_list_view_1, lunward_print_view, LUNWARD_SAVE_FILE_COUNT, nullptr, nullptr},
    {"list-state", lunward_rpc_list_state_1, lunward_print_state, LUNWARD_SAVE_FILE_COUNT, nullptr, nullptr},
};
// Must match the number of leading entries that have a save file. With 7, backup would reach
// list-lu and pass LUNWARD_SAVE_FILE_COUNT on as a file, and null as message text.
constexpr size_t saved_kinds = 6;

// Lists one kind on this node: the reply (to release), or null with *code set.
lunward_rpc_returned_data_t *list_locally(lunward_handle_t *handle, const Kind &kind, int *code)
{
    rpc_connections_t *local = local_connection(handle);
    // Two kinds of failure are told apart: no reply at all, where the connection's call_errno is
    // used if set, and a reply whose return_code is not 0. In both cases nothing is left for the
    // caller to release.
    lunward_rpc_returned_data_t *reply = lunward_rpc_call(local, handle->lunward_rpc_outbound_data, kind.stub, B_TRUE);
    if (reply == nullptr) {
        *code = local != nullptr && local->call_errno != 0 ? local->call_errno : LUNWARD_ERR_CALL_FAILED;
        return nullptr;
    }
    if (reply->return_code != 0) {
        *code = reply->return_code;
        lunward_rpc_returned_data_t_free(reply);
        return nullptr;
    }
    *code = 0;
    return reply;
}

struct SaveContext {
    lunward_handle_t *handle;
    lunward_rpc_returned_data_t *reply;
    lunward_printer_t printer;
};

// Callback for lunward_write_save_file, which gets only an untyped context; the SaveContext
// carries the handle, reply and printer. Level 0 and B_FALSE mean no JSON nesting and no following
// comma.
int fill_with_printer(FILE *save, void *context)
{
    auto *c = static_cast<SaveContext *>(context);
    return c->printer(c->handle, c->reply, save, 0, B_FALSE);
}

// Copies a save file to every other node; the copy's code.
int copy_to_other_nodes(lunward_handle_t *handle, const std::string &path, bool log)
{
    // The copy releases what its request holds, so it gets one of its own.
    lunward_rpc_outbound_data_t *request = lunward_malloc_lunward_rpc_outbound_data();
    if (request == nullptr)
        return ENOMEM;
    request->options_list = handle->lunward_rpc_outbound_data->options_list;
    request->rpc_timeout = handle->lunward_rpc_outbound_data->rpc_timeout;
    if (log)
        flog(FLOG_DEBUG, "---Rsyncing %s to remote nodes", path.c_str());
    int rc = lunward_rsync(handle->rpc_connections, request, path.c_str(), nullptr, nullptr);
    if (log)
        flog(FLOG_DEBUG, "---Rsyncing %s to remote nodes complete", path.c_str());
    lunward_free_lunward_rpc_outbound_data(request);
    return rc;
}

// Runs the steps for each saved kind in a fixed order: list, check, write, copy. A step that fails
// skips the kind's later steps, so a file that was not written is never copied, and the loop goes
// on with the next kind.
int backup(lunward_handle_t *handle)
{
    const options_list_t &options = handle->lunward_rpc_outbound_data->options_list;
    lunward_make_save_dir();
    int result = 0;
    // Keeps the first nonzero code. Codes 0, 5, 0, 7 over the run give 5, and passing 0 is
    // harmless.
    auto failed = [&result](int rc) {
        if (result == 0 && rc != 0)
            result = rc;
    };
    for (size_t i = 0; i < saved_kinds; i++) {
        const Kind &kind = kinds[i];
        std::string path = lunward_save_file_path(kind.file);
        int code = 0;
        lunward_rpc_returned_data_t *reply = list_locally(handle, kind, &code);
        if (reply == nullptr) {
            fprintf(stderr, "Error, could not list %s on this node, '%s' left as it was: %s\n", kind.what,
                    path.c_str(), lunward_strerror(code));
            failed(code);
            continue;
        }
        // Pads or cuts the text to 34 columns so the paths line up. "Backing up target portal
        // groups to" is exactly 34 characters long; "Backing up host groups to" has 25 and gets
        // nine blanks.
        if (options.verbose)
            printf("%-*.*s '%s'\n", 34, 34, kind.backing_up, path.c_str());
        // Checked before the file is touched, so a refused reply leaves the old save file in place
        // here and on the other nodes.
        int rc = lunward_save_check_reply(kind.file, reply);
        if (rc != 0) {
            lunward_rpc_returned_data_t_free(reply);
            failed(rc);
            continue;
        }
        // The context lives on the stack and holds the reply without owning it; both must outlast
        // lunward_write_save_file, so the reply is released only after that call.
        SaveContext context{handle, reply, kind.printer};
        rc = lunward_write_save_file(path.c_str(), fill_with_printer, &context);
        lunward_rpc_returned_data_t_free(reply);
        if (rc != 0) {
            fprintf(stderr, "Error, could not open '%s': %s\n", path.c_str(), strerror(rc));
            failed(rc);
            continue;
        }
        rc = copy_to_other_nodes(handle, path, kind.file == LUNWARD_SAVE_TARGET_PORTAL_GROUPS);
        if (rc != 0)
            fprintf(stderr, "Error, could not copy '%s' to the other nodes: %s\n", path.c_str(), lunward_strerror(rc));
        failed(rc);
    }
    return result;
}

int print_json(lunward_handle_t *handle)
{
    // Every kind is listed first, so the comma after a member is known:
    // a kind without a reply is left out and the document stays whole.
    struct Listed {
        const Kind *kind;
        lunward_rpc_returned_data_t *reply;
    };
    // ... and the first kind that could not be listed gives the result.
    std::vector<Listed> listed;
    int result = 0;
    for (const Kind &kind : kinds) {
        int code = 0;
        // A failed kind is simply not added; its code counts only if no earlier kind failed, and
        // the remaining kinds are still listed.
        if (lunward_rpc_returned_data_t *reply = list_locally(handle, kind, &code))
            listed.push_back({&kind, reply});
        else if (result == 0)
            result = code;
    }
    printf("{\n");
    int level = 1;
    lunward_output_meta_data(handle, &level, listed.empty() ? B_FALSE : B_TRUE, B_FALSE);
    for (size_t i = 0; i < listed.size(); i++) {
        fflush(stdout);
        // No save file here, and level 1 because the member sits inside the outer braces. With
        // three replies, i = 0 and 1 get a comma and i = 2 does not.
        listed[i].kind->printer(handle, listed[i].reply, nullptr, 1, i + 1 < listed.size() ? B_TRUE : B_FALSE);
        lunward_rpc_returned_data_t_free(listed[i].reply);
    }
    printf("}\n");
    fflush(stdout);
    return result;
}

// A create step through this node's server.
int on_this_node(lunward_handle_t *handle, lunward_rpc_stub_t stub)
{
    // The result is the server's own return_code when a reply arrives, otherwise the connection's
    // call_errno or, if that is 0 or there is no connection, LUNWARD_ERR_CALL_FAILED. The reply is
    // released only after its code is read.
    rpc_connections_t *local = local_connection(handle);
    lunward_rpc_returned_data_t *reply = lunward_rpc_call(local, handle->lunward_rpc_outbound_data, stub, B_FALSE);
    if (reply == nullptr)
        return local != nullptr && local->call_errno != 0 ? local->call_errno : LUNWARD_ERR_CALL_FAILED;
    int rc = reply->return_code;
    lunward_rpc_returned_data_t_free(reply);
    return rc;
}

// Filled by position, so the entries must keep the order of the fields in lunward_globals_steps_t.
// Groups and their members go through this node's server; targets, initiators and defaults are
// direct function calls.
const lunward_globals_steps_t restore_steps = {
    [](lunward_handle_t *h) { return on_this_node(h, lunward_rpc_create_tpg_1); },
    [](lunward_handle_t *h) { return on_this_node(h, lunward_rpc_create_hg_1); },
    [](lunward_handle_t *h) { return on_this_node(h, lunward_rpc_add_hg_members_1); },
    [](lunward_handle_t *h) { return on_this_node(h, lunward_rpc_create_tg_1); },
    [](lunward_handle_t *h) { return on_this_node(h, lunward_rpc_add_tg_members_1); },
    lunward_local_create_target,
    lunward_local_create_initiator,
    lunward_local_modify_defaults,
};

// Deletes every group of one kind through the framework.
int delete_all_groups(int (*get)(stmfGroupList **), int (*remove)(stmfGroupName *), const char *list_error,
                      const char *count_line)
{
    // list_error must contain exactly one %s and count_line exactly one %d, since both are used as
    // formats. Nothing is released when the listing fails.
    stmfGroupList *list = nullptr;
    int rc = get(&list);
    if (rc != 0) {
        flog(FLOG_WRITE, list_error, lunward_strerror(rc));
        return rc;
    }
    flog(FLOG_WRITE, count_line, static_cast<int>(list->cnt));
    int result = 0;
    for (uint32_t i = 0; i < list->cnt; i++) {
        // FLOG_NONL leaves the line open and FLOG_NOTIME drops the second prefix, so the outcome
        // ends up behind the group name: " delete group 'g1': OK".
        flog(FLOG_WRITE | FLOG_NONL, " delete group '%s': ", list->name[i]);
        rc = remove(&list->name[i]);
        if (rc == 0)
            flog(FLOG_WRITE | FLOG_NOTIME, "%sOK%s\n", LUNWARD_GREEN, LUNWARD_RESET);
        else {
            flog(FLOG_WRITE | FLOG_NOTIME, "%sfailed - %s%s\n", LUNWARD_RED, lunward_strerror(rc), LUNWARD_RESET);
            // A failure does not stop the loop. Unlike in backup, the last failing code wins:
            // results 5, 0, 7 give 7.
            result = rc;
        }
    }
    stmfFreeMemory(list);
    return result;
}

}  // namespace

int lunward_output_memory_framework(lunward_handle_t *handle, lunward_walk_t operation)
{
    LUNWARD_TRACE_ENTRY();
    // A reference, not a copy: the changes below reach the printers and calls that read the
    // options through the handle.
    options_list_t &options = handle->lunward_rpc_outbound_data->options_list;
    bool_t json = options.json_output, legacy = options.legacy_output;
    options.legacy_output = TRUE;
    options.json_output = operation == LUNWARD_WALK_JSON;
    int result = operation == LUNWARD_WALK_JSON ? print_json(handle) : backup(handle);
    // Puts the caller's settings back on success and failure alike. An early return added above
    // would leave the request with the forced values.
    options.json_output = json;
    options.legacy_output = legacy;
    LUNWARD_TRACE_EXIT();
    return result;
}

const lunward_globals_steps_t *lunward_globals_restore_steps(void)
{
    return &restore_steps;
}

// Reads one group file from a path of the caller's choice with the steps that
// lunward_globals_restore_steps hands out; kind tells the reader which sort of group the file
// holds.
int lunward_create_group(lunward_handle_t *handle, const char *path, lunward_group_kind_t kind)
{
    return lunward_read_group_save_file(handle, path, kind, &restore_steps);
}

int lunward_create_targets(lunward_handle_t *handle, const char *path)
{
    return lunward_read_targets_save_file(handle, path, &restore_steps);
}

int lunward_create_initiators(lunward_handle_t *handle, const char *path)
{
    return lunward_read_initiators_save_file(handle, path, &restore_steps);
}

int lunward_create_defaults(lunward_handle_t *handle, const char *path)
{
    return lunward_read_defaults_save_file(handle, path, &restore_steps);
}

int lunward_restore_globals_with(lunward_handle_t *handle, const lunward_globals_steps_t *steps)
{
    LUNWARD_TRACE_ENTRY();
    bool verbose = handle->lunward_rpc_outbound_data->options_list.verbose;
    if (verbose)
        flog(FLOG_WRITE | FLOG_STDOUT, "%sRestoring all globals.%s\n", LUNWARD_CYAN, LUNWARD_RESET);
    const struct {
        lunward_save_file_t file;
        const char *announce;
    } order[] = {
        {LUNWARD_SAVE_TARGET_PORTAL_GROUPS, " restoring Target Portal Groups from %s\n"},
        {LUNWARD_SAVE_TARGET_GROUPS, " restoring Target Groups from %s\n"},
        {LUNWARD_SAVE_HOST_GROUPS, " restoring Host Groups from %s\n"},
        {LUNWARD_SAVE_ISCSI_TARGETS, " restoring iSCSI targets from %s\n"},
        {LUNWARD_SAVE_ISCSI_INITIATORS, " restoring iSCSI initiators from %s\n"},
        {LUNWARD_SAVE_ISCSI_DEFAULTS, " restoring defaults from %s\n"},
    };
    int result = 0;
    for (const auto &step : order) {
        std::string path = lunward_save_file_path(step.file);
        if (verbose)
            printf(step.announce, path.c_str());
        int rc = 0;
        switch (step.file) {
        case LUNWARD_SAVE_TARGET_PORTAL_GROUPS:
            rc = lunward_read_group_save_file(handle, path.c_str(), LUNWARD_GROUP_TARGET_PORTAL, steps);
            break;
        case LUNWARD_SAVE_TARGET_GROUPS:
            rc = lunward_read_group_save_file(handle, path.c_str(), LUNWARD_GROUP_TARGET, steps);
            break;
        case LUNWARD_SAVE_HOST_GROUPS:
            rc = lunward_read_group_save_file(handle, path.c_str(), LUNWARD_GROUP_HOST, steps);
            break;
        case LUNWARD_SAVE_ISCSI_TARGETS:
            rc = lunward_read_targets_save_file(handle, path.c_str(), steps);
            break;
        case LUNWARD_SAVE_ISCSI_INITIATORS:
            rc = lunward_read_initiators_save_file(handle, path.c_str(), steps);
            break;
        // Takes the iSCSI defaults. A file added to order without its own case would also land
        // here and be read as defaults.
        default:
            rc = lunward_read_defaults_save_file(handle, path.c_str(), steps);
            break;
        }
        if (result == 0)
            result = rc;
    }
    LUNWARD_TRACE_EXIT();
    return result;
}

// Calls the stmf library directly instead of a node's server, so no connection of the handle is
// needed. The result is 0 also when there are no groups.
int lunward_delete_all_hg(lunward_handle_t *)
{
    return delete_all_groups(stmfGetHostGroupList, stmfDeleteHostGroup, "ERROR: Could not get host group list: %s\n",
                             "Destroying %d host groups:\n");
}

int lunward_delete_all_tg(lunward_handle_t *)
{
    return delete_all_groups(stmfGetTargetGroupList, stmfDeleteTargetGroup,
                             "ERROR: Could not get target group list: %s\n", "Deleting %d target groups:\n");
}
