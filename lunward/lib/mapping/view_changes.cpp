// add-view and remove-view.  A view goes to both nodes of an ALUA pair (the
// peer holds the LU in standby and must show the same mapping), else to
// this node only; a removal goes everywhere.  The LUN and entry number
// printed come from this node's framework for every node.
#include "lunward/lib/mapping/view_changes.h"

#include <cstdio>
#include <fcntl.h>
#include <cstdlib>

#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/json_string.h"
#include "lunward/lib/local/alua_file.h"
#include "lunward/lib/local/guid.h"
#include "lunward/lib/locks.h"
#include "lunward/lib/mapping/backup.h"
#include "lunward/lib/mapping/mapping_db.h"
#include "lunward/lib/mapping/restore.h"
#include "lunward/lib/utils.h"
#include "lunward/rpc/fanout.h"

namespace {

// The fallback stands in for a text that the RPC layer marks as absent, so callers can print the
// result directly.
const char *or_text(const char *text, const char *fallback)
{
    return lunward_is_RPC_NULL_value(text) ? fallback : text;
}

// The backup that -b asks for after a view change.  A change the database
// does not hold is lost with the next failover, or comes back with it: the
// run must not end as if it were saved.  result as it stands, or 11 when it
// was 0 and the backup failed.
int back_up_after_change(lunward_handle_t *handle, int result)
{
    const char *pool = handle->zpool != nullptr ? handle->zpool : "";
    // While another process holds the pool's failover lock the backup
    // stays away (the pool is being unloaded): it saves nothing either.
    int lock = lunward_test_failover_lock_file(handle);
    // The lock is probed before the backup because a backup that stayed away also returns 0. A
    // probe result of -1 counts as no holder, and with remove_after_backup a held lock is not
    // taken as a reason for staying away.
    bool kept_away = lock != -1 && lock != F_UNLCK && !handle->lunward_rpc_outbound_data->options_list.remove_after_backup;
    int saved = lunward_backup_LUs_and_views(handle);
    if (kept_away && saved == 0) {
        flog(FLOG_WRITE | FLOG_STDERR,
             "ERROR: the view change was made on the nodes, but pool '%s' was not backed up: another process holds "
             "its failover lock. Run 'lunward backup %s' once that process has ended\n",
             pool, pool);
        return result != 0 ? result : LUNWARD_BACKUP_NOT_SAVED;
    }
    if (saved == 0)
        return result;
    flog(FLOG_WRITE | FLOG_STDERR,
         "ERROR: the view change was made on the nodes, but pool '%s' was not backed up (%s, said above): its "
         "mapping database does not hold the change. Do what the backup's message says, then run 'lunward backup "
         "%s'\n",
         pool, lunward_strerror(saved), pool);
    return result != 0 ? result : LUNWARD_BACKUP_NOT_SAVED;
}

}  // namespace

// The replies are either printed, which also runs the requested backup, or for a restore only
// scanned, where the first nonzero return code becomes the result. With ALUA_remote_only set and
// no ALUA configuration loaded, no node is called and the result is 0.
int lunward_add_view(lunward_handle_t *handle)
{
    LUNWARD_TRACE_ENTRY();
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    options_list_t &options = request->options_list;
    bool quiet = options.backing_up_or_restoring_views;
    lunward_rpc_returned_data_list_t *replies = nullptr;
    int result = 0;
    bool called = false;
    if (lunward_outbound_data_alua_get_load_success(request)) {
        flog(FLOG_DEBUG, "ALUA config loaded - setting ALUA restore mode.\n");
        result = lunward_perform_add_view_on_alua_nodes(handle, request, "add-view", lunward_rpc_add_view_1,
                                                        &replies);
        called = true;
    } else if (!options.ALUA_remote_only) {
        flog(FLOG_DEBUG, "ALUA config not loaded - setting local only restore mode.\n");
        // The request belongs to the handle and outlives this call, so the caller's local_only is
        // put back once the call has returned.
        bool_t local_only = options.local_only;
        options.local_only = TRUE;
        result = lunward_perform_rpc_call_on_all_cluster_nodes(handle, request, "add-view", lunward_rpc_add_view_1,
                                                               &replies, B_TRUE);
        options.local_only = local_only;
        called = true;
    }
    // Printing needs a call that went through. Its result replaces the 0 and covers both the
    // nodes' return codes and the backup, so a failed call or a quiet run starts no backup here.
    if (called && !quiet && result == 0)
        result = lunward_print_view_added(handle, replies);
    // A restore prints nothing per view, but learns of a view that a node
    // did not add (its LUN taken there, the node unreachable).
    for (lunward_rpc_returned_data_list_t *e = replies; quiet && result == 0 && e != nullptr; e = e->next)
        if (e->rpc_returned_data != nullptr && e->rpc_returned_data->return_code != 0)
            result = e->rpc_returned_data->return_code;
    // The list is released only now because the printing and the scan above both read it; result
    // is a plain number and stays valid.
    lunward_free_rpc_returned_data_list(replies);
    LUNWARD_TRACE_EXIT();
    return result;
}

// Walks the replies once, printing a block per node, and returns the return code of the last node
// that failed: replies of 0, 5 and 0 give 5. The backup comes after the walk and can turn a 0 into
// its own code, but never hides a node's failure.
int lunward_print_view_added(lunward_handle_t *handle, lunward_rpc_returned_data_list_t *replies)
{
    LUNWARD_TRACE_ENTRY();
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    const options_list_t &options = request->options_list;
    const stmf_view_entry_t *first = request->view_entry;
    // The GUID in the view record comes before the name given in the request. The chosen text is
    // both what is printed and the key for the view lookup below.
    const char *lu = first != nullptr && !lunward_is_RPC_NULL_value(first->stmf_guid_str) ? first->stmf_guid_str
                     : !lunward_is_RPC_NULL_value(request->lu_name)                    ? request->lu_name
                                                                                        : "unknown";
    bool json = options.json_output;
    std::string lu_json = lunward_json_escape(lu);
    int result = 0;
    if (json)
        printf("{\n");
    // Set once an object has been opened, so the comma goes before the second and later objects. A
    // reply skipped as null leaves no stray comma, which counting list entries would not ensure.
    bool written = false;
    for (lunward_rpc_returned_data_list_t *entry = replies; entry != nullptr; entry = entry->next) {
        const lunward_rpc_returned_data_t *reply = entry->rpc_returned_data;
        if (reply == nullptr)
            continue;
        const char *host = or_text(reply->local_hostname, "unknown");
        flog(FLOG_DEBUG, "processing data entry %d from %s\n", entry->entry_index, host);
        if (json) {
            if (written)
                printf(",\n");
            // Opens two levels, host and LU. Both branches below fill the inner one, and the end
            // of the loop body closes both.
            printf("  \"%s\": {\n    \"%s\": {\n", lunward_json_escape(host).c_str(), lu_json.c_str());
            printf("      \"ReturnCode\":     \"%d\",\n", reply->return_code);
            written = true;
        }
        if (reply->return_code == 0) {
            int lun = -1, index = -1;
            // A failed lookup resets both numbers, so the output shows -1 for each and never one
            // found value beside one that is not.
            if (!lunward_lookup_view(handle, lu, &lun, &index))
                lun = index = -1;
            if (json) {
                printf("      \"LogicalUnit\":    \"%s\",\n", lu_json.c_str());
                printf("      \"ViewEntryIndex\": \"%d\",\n", index);
                // A view without a host group applies to all hosts, and one without a target group
                // to all targets, hence "All" for an absent text.
                printf("      \"HostGroup\":      \"%s\",\n",
                       lunward_json_escape(or_text(first != nullptr ? first->host_group : nullptr, "All")).c_str());
                printf("      \"TargetGroup\":    \"%s\",\n",
                       lunward_json_escape(or_text(first != nullptr ? first->target_group : nullptr, "All")).c_str());
                printf("      \"LUN\":            \"%d\"\n", lun);
            } else if (!options.silent_operations) {
                flog(FLOG_STDOUT, "%s:\n", host);
                flog(FLOG_STDOUT, "  %s: view entry %d created for LUN %d\n\n", lu, index, lun);
            }
        } else {
            if (json) {
                printf("      \"Result\":         \"\",\n");
                printf("      \"Warning\":        \"%s\",\n", lunward_json_escape(reply->warning_message).c_str());
                printf("      \"Error\":          \"%s\"\n",
                       lunward_json_escape(lunward_strerror(reply->return_code)).c_str());
            } else if (!options.silent_operations) {
                flog(FLOG_STDOUT, "%s:\n", host);
                flog(FLOG_STDOUT, "  %s: Unable to create view - %s\n\n", lu, lunward_strerror(reply->return_code));
            }
            // Logged outside the silent_operations test, so the failure reaches the debug log even
            // when nothing is printed.
            flog(FLOG_DEBUG, "ALUA: remote add-view call to %s returned non zero exit code: %d - %s\n", host,
                 reply->return_code, lunward_strerror(reply->return_code));
            result = reply->return_code;
        }
        if (json)
            printf("    }\n  }");
    }
    if (json)
        printf("\n}\n");
    // Pushes the buffered results out before the backup starts, so that its messages on stderr do
    // not appear ahead of them.
    fflush(stdout);
    // The backup also runs when a node refused the view, since another node may have added it; the
    // node's code is then still what comes back.
    if (options.backup_pool)
        result = back_up_after_change(handle, result);
    LUNWARD_TRACE_EXIT();
    return result;
}

int lunward_remove_view(lunward_handle_t *handle)
{
    LUNWARD_TRACE_ENTRY();
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    // No reply list is requested here; the outcome per node is collected by the report call
    // further down, which works from the handle.
    lunward_perform_rpc_call_on_all_cluster_nodes(handle, request, "remove-view", lunward_rpc_remove_view_1, nullptr,
                                                  B_FALSE);
    // The backup reads the nodes' registrations after the removal, before
    // the results are printed; its own outcome is settled after them.
    int saved = 0;
    // Passing 0 keeps the backup's outcome apart from the removal's, which is not known yet at
    // this point.
    if (request->options_list.backup_pool)
        saved = back_up_after_change(handle, 0);
    int result = lunward_report_call_results_on_cluster_nodes(handle, "%s", "View removed");
    // A failed removal takes precedence over a failed backup; the backup's code is returned only
    // when the report gives 0.
    if (result == 0)
        result = saved;
    LUNWARD_TRACE_EXIT();
    return result;
}

// Fills the request's existing view record from a framework entry and allocates no record itself:
// without one it returns B_FALSE and changes nothing. The texts put in belong to the record and
// are released by lunward_release_view_entry, at the latest when the next view is copied in.
boolean_t lunward_copy_view_to_handle(lunward_handle_t *handle, const stmfGuid *guid, const stmfViewEntry *entry)
{
    if (handle == nullptr || handle->lunward_rpc_outbound_data == nullptr ||
        handle->lunward_rpc_outbound_data->view_entry == nullptr)
        return B_FALSE;
    stmf_view_entry_t *view = handle->lunward_rpc_outbound_data->view_entry;
    // The release also resets the record, so a field skipped below reads as absent and does not
    // keep the value of the view copied before.
    lunward_release_view_entry(handle);
    view->stmf_guid_str = lunward_guid_to_str(guid);
    // The group name counts only when allHosts is off; otherwise the text stays cleared, which
    // stands for all hosts. The target group follows the same rule.
    if (!entry->allHosts)
        view->host_group = lunward_strdup(entry->hostGroup);
    if (!entry->allTargets)
        view->target_group = lunward_strdup(entry->targetGroup);
    // Without a valid index the record keeps the -1 from the reset, which sets it apart from view
    // entry 0.
    if (entry->veIndexValid)
        view->view_entry_index = static_cast<int>(entry->veIndex);
    // LUN 0 is a real number, so the validity flag decides and not the value; without it the text
    // stays cleared.
    if (entry->luNbrValid)
        view->lu_number = lunward_lu_number_to_str(*entry);
    return B_TRUE;
}
