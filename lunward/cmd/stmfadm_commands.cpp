// The stmfadm-style sub-commands.  Changes run on this node first, then on
// the others, and report per node; listings print each node's reply.  A
// group that a view still uses on any node is refused before any node
// changes anything.
#include "lunward/cmd/stmfadm_commands.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/local/printer_frame.h"
#include "lunward/lib/local/printers.h"
#include "lunward/rpc/fanout.h"

namespace {

// The group-in-use record of the run.
struct {
    // Set when a view look-up has matched; the other fields describe that match and count only
    // while this is true.
    boolean_t flag = B_FALSE;
    std::string guid;
    // Tells a match whose view entry had a null GUID, shown as "unknown", from one with a GUID.
    bool have_guid = false;
    int index = -1;
} in_use;

// Only the first group of the request counts. The result is never null, so callers can pass it to
// strcmp and to %s without a check.
const char *group_name(const lunward_handle_t *handle)
{
    const group_list_t *g = handle->lunward_rpc_outbound_data->group_list;
    return g != nullptr && g->group_name != nullptr ? g->group_name : "";
}

int change(lunward_handle_t *handle, const char *command, lunward_rpc_stub_t stub, const char *success)
{
    return lunward_run_change_on_all_nodes(handle, command, stub, success);
}

// Serves both group kinds: host_side selects which field of the view entry is compared. The
// outcome travels through the in_use record, not the return value, which is 0 with or without a
// match.
int lookup_group_in_view(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, bool host_side)
{
    const char *wanted = group_name(handle);
    flog(FLOG_DEBUG, "checking for group in use '%s'\n", wanted);
    if (reply == nullptr)
        return 0;
    for (const stmf_view_entry_t *v = reply->views_list; v != nullptr; v = v->next) {
        const char *group = host_side ? v->host_group : v->target_group;
        if (group == nullptr || group[0] == '\0')
            continue;
        flog(FLOG_DEBUG, host_side ? "comparing '%s' to '%s'\n" : "lunward_lookup_tg_in_view(): comparing '%s' to '%s'\n",
             group, wanted);
        if (strcmp(group, wanted) == 0) {
            flog(FLOG_DEBUG, host_side ? "***matched***\n" : "lunward_lookup_tg_in_view(): ***matched***\n");
            // One use is enough to block a delete, so the walk stops at the first match. A match
            // in a later reply overwrites the record, so the message names one entry, not a list.
            lunward_set_group_in_use_flag(v->stmf_guid_str, v->view_entry_index);
            break;
        }
    }
    return 0;
}

int delete_group(lunward_handle_t *handle, stmf_group_type_t type, const char *command, lunward_rpc_stub_t stub,
                 const char *success)
{
    if (lunward_check_if_group_in_use(handle, type))
        return lunward_print_group_in_use(handle, command);
    return change(handle, command, stub, success);
}

}  // namespace

int lunward_run_change_on_all_nodes(lunward_handle_t *handle, const char *command, lunward_rpc_stub_t stub,
                                    const char *report)
{
    // The null argument means that no replies are handed back here. The report below works from
    // the handle alone, so this call has to come first.
    lunward_perform_rpc_call_on_all_cluster_nodes(handle, lunward_request_of(handle), command, stub, nullptr, B_TRUE);
    // The report goes in as an argument of "%s", not as the format, so a percent sign in a target
    // or group name is printed as it is.
    return lunward_report_call_results_on_cluster_nodes(handle, "%s", report);
}

// Copies the GUID into the record's own string, because the look-up passes a pointer into a reply,
// while lunward_print_group_in_use reads the record only after the search is over.
void lunward_set_group_in_use_flag(const char *guid, int index)
{
    flog(FLOG_DEBUG, "setting group in use LU %s, entry number %d", guid != nullptr ? guid : "", index);
    in_use.flag = B_TRUE;
    in_use.have_guid = guid != nullptr;
    in_use.guid = guid != nullptr ? guid : "";
    in_use.index = index;
}

// Has to run before each search; otherwise a match left from an earlier one would still refuse the
// delete.
void lunward_clear_group_in_use_flag(void)
{
    flog(FLOG_DEBUG, "reset performed");
    in_use.flag = B_FALSE;
    in_use.have_guid = false;
    in_use.guid.clear();
}

boolean_t lunward_get_group_in_use_flag(void)
{
    flog(FLOG_DEBUG, "returning %s", in_use.flag ? "TRUE" : "FALSE");
    return in_use.flag;
}

// The pointer may lead into the record's own string: use it before the next set or clear, and do
// not free it.
const char *lunward_get_group_in_use(void)
{
    const char *text = in_use.have_guid ? in_use.guid.c_str() : "unknown";
    flog(FLOG_DEBUG, "returning %s", text);
    return text;
}

int lunward_get_index_in_use(void)
{
    flog(FLOG_DEBUG, "returning %d", in_use.index);
    return in_use.index;
}

// Fits the look-up to the printer shape that the list iterator takes; the stream, level and block
// arguments stay unnamed because nothing is printed.
int lunward_lookup_hg_in_view(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *, int, boolean_t)
{
    return lookup_group_in_view(handle, reply, true);
}

int lunward_lookup_tg_in_view(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *, int, boolean_t)
{
    return lookup_group_in_view(handle, reply, false);
}

boolean_t lunward_check_if_group_in_use(lunward_handle_t *handle, stmf_group_type_t type)
{
    options_list_t &options = lunward_request_of(handle)->options_list;
    bool_t json = options.json_output;
    lunward_clear_group_in_use_flag();
    // JSON is turned off for the search alone. The earlier value must be back before
    // lunward_print_group_in_use runs, since that chooses its format by it.
    options.json_output = FALSE;
    if (type == HOST_GROUP)
        lunward_list_iterator(handle, "delete-hg", lunward_rpc_list_view_1, lunward_lookup_hg_in_view);
    else
        lunward_list_iterator(handle, "delete-tg", lunward_rpc_list_view_1, lunward_lookup_tg_in_view);
    options.json_output = json;
    return lunward_get_group_in_use_flag();
}

// Returns EEXIST in every case: silent_operations only suppresses the text line, while the JSON
// document is printed even then.
int lunward_print_group_in_use(lunward_handle_t *handle, const char *command)
{
    const char *guid = lunward_get_group_in_use();
    int index = lunward_get_index_in_use();
    if (lunward_request_of(handle)->options_list.json_output) {
        // Group names and host names are the user's: they go through the
        // renderer's string writer like every other listing.
        using lunward_printer::Node;
        std::string code = std::to_string(EEXIST);
        // With command delete-hg, group web, GUID G and index 2 the text reads "delete-hg: group
        // web is part of an existing view entry [G:2] cannot delete!".
        std::string error_text = std::string(command) + ": group " + group_name(handle) +
                                 " is part of an existing view entry [" + guid + ":" + std::to_string(index) +
                                 "] cannot delete!";
        Node document = Node::container(Node::Object);
        // Every connection gets an entry with the same error, since the refusal holds for the
        // command as a whole, wherever the view entry was found.
        for (rpc_connections_t *c = handle->rpc_connections; c != nullptr; c = c->next) {
            Node node = Node::container(Node::Object, c->hostname != nullptr ? c->hostname : "");
            node.children = {Node::text("Code", 4, code.c_str()), Node::text("Result", 2, ""), Node::text("Warning", 1, ""),
                             Node::text("Error", 3, error_text.c_str())};
            document.children.push_back(node);
        }
        std::string out;
        lunward_printer::render(out, document, 0);
        printf("%s\n", out.c_str());
    } else if (!lunward_request_of(handle)->options_list.silent_operations) {
        flog(FLOG_STDOUT, "%s: group %s is part of an existing view entry [%s:%d] cannot delete!\n", command,
             group_name(handle), guid, index);
    }
    return EEXIST;
}

int lunward_add_tg_members(lunward_handle_t *handle)
{
    options_list_t &options = lunward_request_of(handle)->options_list;
    // The flag is raised for this one call and then put back, so the request holds the earlier
    // value again by the time the report is made.
    bool_t earlier = options.tg_add_rem_offline_tgt;
    options.tg_add_rem_offline_tgt = TRUE;
    lunward_perform_rpc_call_on_all_cluster_nodes(handle, lunward_request_of(handle), "add-tg-member",
                                                  lunward_rpc_add_tg_members_1, nullptr, B_TRUE);
    options.tg_add_rem_offline_tgt = earlier;
    return lunward_report_call_results_on_cluster_nodes(handle, "%s", "Target group member added");
}

int lunward_add_hg_members(lunward_handle_t *handle)
{
    return change(handle, "add-hg-member", lunward_rpc_add_hg_members_1, "Host group member added");
}

int lunward_remove_hg_members(lunward_handle_t *handle)
{
    return change(handle, "remove-hg-member", lunward_rpc_remove_hg_members_1, "Host group member removed");
}

int lunward_remove_tg_members(lunward_handle_t *handle)
{
    return change(handle, "remove-tg-member", lunward_rpc_remove_tg_members_1, "Target group member removed");
}

int lunward_create_tg(lunward_handle_t *handle)
{
    return change(handle, "create-tg", lunward_rpc_create_tg_1, "Target group created");
}

int lunward_create_hg(lunward_handle_t *handle)
{
    return change(handle, "create-hg", lunward_rpc_create_hg_1, "Host group created");
}

int lunward_create_lu(lunward_handle_t *handle)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    // Creation is forced onto this node, whatever node options the request carried; the two flags
    // keep these values afterwards.
    request->options_list.local_only = TRUE;
    request->options_list.remote_only = FALSE;
    lunward_rpc_returned_data_list_t *replies = nullptr;
    lunward_perform_rpc_call_on_all_cluster_nodes(handle, request, "create-lu", lunward_rpc_create_lu_1, &replies, B_TRUE);
    // The GUID comes from the first reply only. Each pointer on the way is tested, so a missing
    // list, reply or GUID is not followed.
    const char *guid = replies != nullptr && replies->rpc_returned_data != nullptr &&
                               replies->rpc_returned_data->created_guid != nullptr
                           ? replies->rpc_returned_data->created_guid
                           : "";
    // guid may point into the replies, so the report must be made before they are freed.
    int result = lunward_report_call_results_on_cluster_nodes(handle, "Logical unit created: %s", guid);
    lunward_free_rpc_returned_data_list(replies);
    return result;
}

// The group type and the stub must agree: HOST_GROUP makes the search compare the host group of
// each view entry, TARGET_GROUP the target group.
int lunward_delete_hg(lunward_handle_t *handle)
{
    return delete_group(handle, HOST_GROUP, "delete-hg", lunward_rpc_delete_hg_1, "Host group deleted");
}

int lunward_delete_tg(lunward_handle_t *handle)
{
    return delete_group(handle, TARGET_GROUP, "delete-tg", lunward_rpc_delete_tg_1, "Target group deleted");
}

int lunward_delete_lu(lunward_handle_t *handle)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    lunward_perform_rpc_call_on_all_cluster_nodes(handle, request, "delete-lu", lunward_rpc_delete_lu_1, nullptr, B_TRUE);
    // The name shown is the one in the request, not one from a reply; the test keeps a null
    // pointer from reaching %s.
    return lunward_report_call_results_on_cluster_nodes(handle, "Logical unit deleted: %s",
                                                        request->lu_name != nullptr ? request->lu_name : "");
}

int lunward_import_lu(lunward_handle_t *handle)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    // Like create-lu, the import runs on this node only. No replies are collected, because the
    // report takes the name from the request.
    request->options_list.local_only = TRUE;
    request->options_list.remote_only = FALSE;
    lunward_perform_rpc_call_on_all_cluster_nodes(handle, request, "import-lu", lunward_rpc_import_lu_1, nullptr, B_TRUE);
    return lunward_report_call_results_on_cluster_nodes(handle, "Logical unit imported: %s",
                                                        request->lu_name != nullptr ? request->lu_name : "");
}

int lunward_modify_lu(lunward_handle_t *handle)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    lunward_perform_rpc_call_on_all_cluster_nodes(handle, request, "modify-lu", lunward_rpc_modify_lu_1, nullptr, B_TRUE);
    return lunward_report_call_results_on_cluster_nodes(handle, "Logical unit modified: %s",
                                                        request->lu_name != nullptr ? request->lu_name : "");
}

int lunward_offline_lu(lunward_handle_t *handle)
{
    return change(handle, "offline-lu", lunward_rpc_offline_lu_1, "Logical unit offlined");
}

int lunward_online_lu(lunward_handle_t *handle)
{
    return change(handle, "online-lu", lunward_rpc_online_lu_1, "Logical unit onlined");
}

int lunward_offline_target(lunward_handle_t *handle)
{
    // Offline and online share one procedure; online_target in the request picks the direction, so
    // it has to be set before the call.
    lunward_request_of(handle)->options_list.online_target = FALSE;
    return change(handle, "offline-target", lunward_rpc_set_target_mode_1, "Target offlined");
}

int lunward_online_target(lunward_handle_t *handle)
{
    lunward_request_of(handle)->options_list.online_target = TRUE;
    return change(handle, "online-target", lunward_rpc_set_target_mode_1, "Target onlined");
}

int lunward_list_hg(lunward_handle_t *handle)
{
    // In this listing and those below, the printer must suit the stub beside it, since it is given
    // the replies which that stub brings back.
    return lunward_list_iterator(handle, "list-hg", lunward_rpc_list_hg_1, lunward_print_hg);
}

int lunward_list_tg(lunward_handle_t *handle)
{
    return lunward_list_iterator(handle, "list-tg", lunward_rpc_list_tg_1, lunward_print_tg);
}

int lunward_list_lu(lunward_handle_t *handle)
{
    return lunward_list_iterator(handle, "list-lu", lunward_rpc_list_lu_1, lunward_print_lu);
}

int lunward_list_state(lunward_handle_t *handle)
{
    return lunward_list_iterator(handle, "list-state", lunward_rpc_list_state_1, lunward_print_state);
}

int lunward_list_view(lunward_handle_t *handle)
{
    return lunward_list_iterator(handle, "list-view", lunward_rpc_list_view_1, lunward_print_view);
}
