// COMSTAR change replay.  The entry remembers, in its meta file, on which
// nodes the change is applied and which could not be reached, so a retry
// calls only the nodes that still lack it.  A node's refusal counts as
// applied (it is logged); only an unreachable node keeps the entry.
#include "lunward/sysevent/replay.h"
#include "lunward/sysevent/log_text.h"

#include "lunward/lib/connections.h"
#include "lunward/lib/event_log.h"
#include "lunward/lib/event_queue.h"
#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/utils.h"
#include "lunward/lib/local/alua_file.h"
#include "lunward/lib/local/guid.h"
#include "lunward/lib/local/local_ops.h"
#include "lunward/rpc/fanout.h"
#include "lunward/sysevent/children.h"
#include "lunward/sysevent/cluster_ops.h"
#include "lunward/sysevent/jobs.h"

#include <iterator>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

// Handed to QZEventMan_update_queue_reason in the place where other calls pass a format with
// arguments, so the text must stay free of percent signs.
#define REMOTE_DOWN "Remote host(s) are down - operation cannot be applied currently."
// Given as the caller name for each removal made through remove_entry, including those started in
// the group and ALUA helpers further down. The name therefore does not tell which function dropped
// the entry.
#define CALLER "QZEventMan_process_comstar_queue_event"

namespace {

// Time of the last pool backup that worked, kept in memory for the life of the process. It is 0
// until the first one, which the log shows as "never". One value serves all pools, so the time
// logged for one pool may be that of another pool's backup.
time_t last_backup;
// When the "unable to resolve data file path" line was last written; 0 means not yet.
// QZEventMan_backup_pool uses it to hold that line back, for all logical units together.
time_t last_unresolved_line;

// Callers go on reading the entry after this, for example its name for a sync or a pool backup, so
// the removal must leave the node and its strings in memory for the rest of the replay. Some paths
// also reach it twice for one entry, as when a create that all nodes took is followed by a sync.
void remove_entry(qzm_eventq_node_t *queue, qzm_eventq_node_t *entry)
{
    QZEventMan_unlink_from_disk_queue_and_mark_deleted(queue, entry, CALLER);
}

void reset_sync_countdown()
{
    QZEventMan_reset_repeating_job_counter(RUNNER_check_comstar_sync);
}

// Replaces an owned string with a copy of value, or clears it when value is null. The old string
// is freed before the copy is made, so value must not point into *field itself.
void set_text(char **field, const char *value)
{
    free(*field);
    *field = value != nullptr ? strdup(value) : nullptr;
}

// The replay's sync narrowed to the changed object: 147 keeps the entry.
void filtered_sync(qzm_eventq_node_t *queue, qzm_eventq_node_t *entry, const char *caller,
                   const QZEventMan_sync_filter_t *filter, int count)
{
    // The filter array lives on the caller's stack and points at the entry's own strings, so it is
    // good for the length of this call and must not be kept by the sync.
    int rc = QZEventMan_comstar_sync(queue, B_TRUE, B_TRUE, caller, filter, count);
    if (rc == QZEVENTMAN_SYNC_HOSTS_DOWN) {
        QZEventMan_update_queue_reason(entry, REMOTE_DOWN);
    } else {
        // Reached for every result other than hosts-down, error codes included, so a sync that
        // fails in another way does not hold the entry in the queue.
        reset_sync_countdown();
        remove_entry(queue, entry);
    }
}

void target_filtered_sync(qzm_eventq_node_t *queue, qzm_eventq_node_t *entry, const char *caller)
{
    const char *name = entry->comstar_name;
    // One row for each kind of target change the sync may carry out, with the target's name in the
    // fourth field so that other targets are left alone. A kind missing from this list is not part
    // of the narrowed sync, so a new target attribute needs a row here.
    QZEventMan_sync_filter_t filter[] = {
        {"stmf_target_add_tpg", nullptr, nullptr, name},       {"stmf_target_add", nullptr, nullptr, name},
        {"stmf_target_mod_auth", nullptr, nullptr, name},      {"stmf_target_mod_alias", nullptr, nullptr, name},
        {"stmf_target_mod_chapuser", nullptr, nullptr, name},  {"stmf_target_mod_chapsecret", nullptr, nullptr, name},
        {"stmf_target_mod_chapsecretp", nullptr, nullptr, name},
    };
    filtered_sync(queue, entry, caller, filter, std::size(filter));
}

void initiator_filtered_sync(qzm_eventq_node_t *queue, qzm_eventq_node_t *entry, const char *caller)
{
    const char *name = entry->comstar_name;
    // The same layout as for targets, with the initiator's name in the fourth field. The rows
    // cover adding the initiator and its CHAP user and secrets.
    QZEventMan_sync_filter_t filter[] = {
        {"stmf_initiator_add", nullptr, nullptr, name},
        {"stmf_initiator_mod_chapuser", nullptr, nullptr, name},
        {"stmf_initiator_mod_chapsecret", nullptr, nullptr, name},
        {"stmf_initiator_mod_chapsecretp", nullptr, nullptr, name},
    };
    filtered_sync(queue, entry, caller, filter, std::size(filter));
}

void member_filtered_sync(qzm_eventq_node_t *queue, qzm_eventq_node_t *entry, const char *caller, const char *kind)
{
    // For group members the entry's name is the group, and it goes in the second field rather than
    // the fourth. The row names no member, so it covers whichever members of that group the sync
    // finds to add.
    QZEventMan_sync_filter_t filter[] = {{kind, entry->comstar_name, nullptr, nullptr}};
    filtered_sync(queue, entry, caller, filter, std::size(filter));
}

// Removes the entry when every node has the change; else keeps it with the
// hosts-down reason.
void all_nodes_check(rpc_connections_t *connections, qzm_eventq_node_t *queue, qzm_eventq_node_t *entry,
                     const char *line)
{
    if (QZEventMan_check_if_event_applied_to_all_nodes(entry->admin.nodes_run_on, connections)) {
        remove_entry(queue, entry);
    } else {
        QZEventMan_update_queue_reason(entry, REMOTE_DOWN);
        // line is used as the format and gets the tag as its one argument, so each text passed in
        // must hold exactly one %s.
        QZEventMan_writelog(3, line, "[QuINF]");
    }
}

// One call on all nodes, its replies recorded.
void call_and_record(lunward_handle_t *handle, qzm_eventq_node_t *entry, const char *call_name,
                     lunward_rpc_stub_t stub, op_type_t op)
{
    lunward_rpc_returned_data_list_t *replies = nullptr;
    QZEventMan_cluster_ops()->call_all(handle, handle->lunward_rpc_outbound_data, call_name, stub, &replies, B_TRUE);
    // The replies must be read before they are freed. This step moves hosts into nodes_run_on,
    // which the check for "applied to all nodes" reads next, so that check has to come after this
    // call and not before it.
    QZEventMan_check_rpc_return_codes(replies, entry, op);
    lunward_free_rpc_returned_data_list(replies);
}

const char *on_off(bool value, const char *yes, const char *no)
{
    return value ? yes : no;
}

// The state one replay shares between its steps, built on the stack of
// QZEventMan_process_comstar_queue_event and gone when that returns. It owns nothing: the handle,
// request and connections are released or given back by that function. Each method settles the
// entry's fate itself, by removing it or by leaving it in the queue for a later pass.
struct Replay {
    rpc_connections_t *connections;
    qzm_eventq_node_t *queue;
    qzm_eventq_node_t *entry;
    lunward_handle_t *handle;
    lunward_rpc_outbound_data_t *request;
    bool alua_loaded;
    bool alua_enabled;

    void target(QZEventMan_comstar_operation_t op);
    void initiator(QZEventMan_comstar_operation_t op);
    void logical_unit_delete();
    void view_create();
    void view_delete();
};

// Create and delete are sent to the nodes as calls of their own. Modify sends one call for the
// portal groups to remove and one for a rename, each only if the entry holds data for it. Create
// and modify end with a sync narrowed to this target, whose result then also decides whether the
// entry stays.
void Replay::target(QZEventMan_comstar_operation_t op)
{
    const char *name = entry->comstar_name;
    switch (op) {
    case QZEVENT_COMSTAR_OP_create:
        QZEventMan_writelog(0, "%s target:create target is '%s', send event set to %s\n", "[QuINF]", name, "yes");
        set_text(&request->target_node_name, name);
        request->options_list.force = 1;
        call_and_record(handle, entry, "create-target", lunward_rpc_create_target_1, OP_CREATE);
        all_nodes_check(connections, queue, entry, "%s target:create NOT applied to all nodes - not deleting\n");
        // Runs whether or not the check above removed the entry. The create call passes just the
        // name and the force option; portal groups, authentication, alias and CHAP settings reach
        // the other nodes through this sync.
        target_filtered_sync(queue, entry, "target:create[syncing extra operations after a create]");
        set_text(&request->target_node_name, nullptr);
        break;
    case QZEVENT_COMSTAR_OP_modify: {
        QZEventMan_writelog(0, "%s target:modify on %s\n", "[QuINF]", name);
        if (entry->comstar_members != nullptr) {
            QZEventMan_writelog(0, "%s  -target:modify:members on %s\n", "[QuINF]", name);
            // Builds one comma-separated list so that a single call removes all the groups.
            // Members "tpg1" and "tpg2" give "tpg1" after the first round, when joined is still
            // empty and gets no comma, and "tpg1,tpg2" after the second.
            std::string joined;
            for (qzm_eventq_arg_list_t *m = entry->comstar_members; m != nullptr; m = m->next) {
                QZEventMan_writelog(0, "%s -target:modify delete TPG '%s' from target '%s'\n", "[QuINF]",
                                    lunward_or_empty(m->member), name);
                joined += (joined.empty() ? "" : ",") + std::string(lunward_or_empty(m->member));
            }
            set_text(&request->tpgs_to_remove, joined.c_str());
            set_text(&request->target_node_name, name);
            call_and_record(handle, entry, "modify-target", lunward_rpc_modify_target_1, OP_MODIFY);
            all_nodes_check(connections, queue, entry, "%s target:modify NOT applied to all nodes - not deleting\n");
            // Both modify calls use the same request, so the removal list is cleared here. Left in
            // place, it would go out again with the rename below.
            set_text(&request->tpgs_to_remove, nullptr);
            set_text(&request->target_node_name, nullptr);
        }
        // On a modify, comstar_arg holds the new name, and entries without one skip the rename.
        // The old name goes in target_node_name to say which target is meant.
        if (entry->comstar_arg != nullptr) {
            QZEventMan_writelog(0, "%s target:modify:rename target '%s' to '%s'\n", "[QuINF]", name,
                                entry->comstar_arg);
            set_text(&request->new_target_node_name, entry->comstar_arg);
            set_text(&request->target_node_name, name);
            call_and_record(handle, entry, "modify-target", lunward_rpc_modify_target_1, OP_MODIFY);
            all_nodes_check(connections, queue, entry, "%s target:modify NOT applied to all nodes - not deleting\n");
            set_text(&request->new_target_node_name, nullptr);
            set_text(&request->target_node_name, nullptr);
        }
        target_filtered_sync(queue, entry, "target:modify");
        break;
    }
    case QZEVENT_COMSTAR_OP_delete:
        set_text(&request->target_node_name, name);
        request->options_list.force = 1;
        QZEventMan_writelog(0, "%s target:delete on %s\n", "[QuINF]", name);
        call_and_record(handle, entry, "delete-target", lunward_rpc_delete_target_1, OP_DELETE);
        // Written out instead of using all_nodes_check because a delete that is complete also
        // resets the sync countdown, and no sync follows it to do so.
        if (QZEventMan_check_if_event_applied_to_all_nodes(entry->admin.nodes_run_on, connections)) {
            reset_sync_countdown();
            remove_entry(queue, entry);
        } else {
            QZEventMan_update_queue_reason(entry, REMOTE_DOWN);
            QZEventMan_writelog(3, "%s target:delete NOT applied to all nodes - not deleting\n", "[QuINF]");
        }
        set_text(&request->target_node_name, nullptr);
        break;
    default:
        QZEventMan_writelog(0, "%s *** received target:unknown on %s\n", "[QuERR]", name);
        remove_entry(queue, entry);
    }
}

// Follows the same pattern as target, but a modify sends no call of its own: the narrowed sync
// alone carries the CHAP changes over. The name set for create and delete is cleared once, after
// the switch, for all branches.
void Replay::initiator(QZEventMan_comstar_operation_t op)
{
    const char *name = entry->comstar_name;
    switch (op) {
    case QZEVENT_COMSTAR_OP_create:
        set_text(&request->initiator_node_name, name);
        request->options_list.force = 1;
        call_and_record(handle, entry, "create-initiator", lunward_rpc_create_initiator_1, OP_CREATE);
        all_nodes_check(connections, queue, entry, "%s initiator:create NOT applied to all nodes - not deleting\n");
        initiator_filtered_sync(queue, entry, "initiator:create");
        break;
    case QZEVENT_COMSTAR_OP_modify:
        initiator_filtered_sync(queue, entry, "initiator:modify");
        break;
    case QZEVENT_COMSTAR_OP_delete:
        set_text(&request->initiator_node_name, name);
        QZEventMan_writelog(3, "%s initiator:delete on %s\n", "[QuINF]", name);
        call_and_record(handle, entry, "delete-initiator", lunward_rpc_delete_initiator_1, OP_DELETE);
        if (QZEventMan_check_if_event_applied_to_all_nodes(entry->admin.nodes_run_on, connections)) {
            reset_sync_countdown();
            remove_entry(queue, entry);
        } else {
            QZEventMan_update_queue_reason(entry, REMOTE_DOWN);
            QZEventMan_writelog(3, "%s initiator:delete NOT applied to all nodes - not deleting\n", "[QuINF]");
        }
        break;
    default:
        QZEventMan_writelog(0, "%s unknown COMSTAR initiator operation in queue switch: %d\n", "[QuERR]",
                            static_cast<int>(op));
        remove_entry(queue, entry);
    }
    set_text(&request->initiator_node_name, nullptr);
}

// The delete is passed on to the ALUA partner nodes, where the unit's views are removed. With ALUA
// off there is no partner to call, so the entry is dropped straight away. The pool is backed up in
// both cases, and the result of that backup has no say in whether the entry stays.
void Replay::logical_unit_delete()
{
    QZEventMan_update_queue_reason(entry, "Processing logicalUnit:delete; ALUA is %senabled",
                                   alua_enabled ? "" : "not ");
    // An entry can come through here on many passes, and the flag keeps this line to the first of
    // them. The view methods use the same flag for their own first-pass lines. Wherever a log flag
    // is set in this code, modified is raised with it.
    if (!entry->admin.log_view_create_made) {
        QZEventMan_writelog(0, "%s received logicalUnit:delete on LU '%s', ALUA = %s/%s, pool ='%s'\n", "[QuINF]",
                            lunward_or_empty(entry->comstar_name), on_off(alua_loaded, "On", "Off"),
                            on_off(alua_enabled, "Enabled", "Disabled"), lunward_or_empty(entry->comstar_pool));
        entry->admin.log_view_create_made = 1;
        entry->admin.modified = 1;
    }
    // alua_enabled alone decides here, also when no ALUA configuration was loaded. view_create is
    // stricter and needs both.
    if (alua_enabled) {
        set_text(&request->lu_name, entry->comstar_name);
        request->options_list.keep_views = 0;
        QZEventMan_run_on_remote_alua_node(handle, queue, entry, lunward_rpc_lu_delete_all_views_1,
                                           "logicalUnit:delete");
        set_text(&request->lu_name, nullptr);
    } else {
        remove_entry(queue, entry);
    }
    // The entry may already have been removed by now; its name and pool are still read. A null
    // pool makes QZEventMan_backup_pool work out the pool from the unit's data file.
    QZEventMan_backup_pool(handle, entry->comstar_name, entry->comstar_pool);
}

// Reads the unit's views on this node, finds the one whose index the entry names, and sends a copy
// of it to the other nodes. The entry goes when the nodes all have it, or when a retry could not
// help: no index, a bad GUID, a view list that fails to load, or a view that is no longer there.
// Otherwise it stays and its attempt count goes up.
void Replay::view_create()
{
    QZEventMan_update_queue_reason(entry, "Processing view->create");
    QZEventMan_writelog(3, "%s view:create entered QZEVENT_COMSTAR_OP_create case.\n", "[QuERR]");
    if (entry->comstar_arg == nullptr) {
        QZEventMan_writelog(0, "%s%s view:create COMSTAR view index arg is NULL - ignoring event.%s\n", "[QuERR]", RED,
                            RESET);
        remove_entry(queue, entry);
        return;
    }
    int index = static_cast<int>(strtol(entry->comstar_arg, nullptr, 10));
    const char *local = lunward_rpc_connection_get_localhost(connections);
    // The view is read from this node, so it counts as applied here from the start. Without this
    // the check further down would wait for a reply from the local host, which the remote-only
    // call is not meant to reach.
    QZEventMan_add_to_event_node_list(entry, &entry->admin.nodes_run_on, local, B_TRUE);
    // Taken once, before anything is logged, because the flag itself is set only near the end.
    // That way all the first-pass lines in between appear together and later passes stay quiet.
    bool first = !entry->admin.log_view_create_made;
    if (first)
        QZEventMan_writelog(0, "%s received view:create on LU '%s', IDX %d, ALUA = %s/%s\n", "[QuINF]",
                            lunward_or_empty(entry->comstar_name), index, on_off(alua_loaded, "On", "Off"),
                            on_off(alua_enabled, "Enabled", "Disabled"));
    // Both are needed: with ALUA on but no configuration loaded, the other branch removes the
    // entry without calling a node.
    if (alua_loaded && alua_enabled) {
        QZEventMan_writelog(1, "%s view:create processing for ALUA mode\n", "[QuERR]");
        stmfGuid guid;
        if (lunward_str_to_guid("QZEventMan_process_comstar_queue_event", entry->comstar_name, &guid) != 0) {
            QZEventMan_writelog(0, "%s %sview:create invalid GUID supplied: '%s'%s\n", "[QuERR]", RED,
                                lunward_or_empty(entry->comstar_name), RESET);
            remove_entry(queue, entry);
        } else {
            if (first)
                QZEventMan_writelog(0, "%s view:create ALUA enabled - creating view on other node\n", "[QuINF]");
            QZEventMan_update_queue_reason(entry, "Searching for view entries for LU '%s'", entry->comstar_name);
            QZEventMan_writelog(1, "%s view:create loading view entry list for LU '%s'\n", "[QuINF]",
                                entry->comstar_name);
            stmfViewEntryList *views = nullptr;
            int rc = stmfGetViewEntryList(&guid, &views);
            bool found = false;
            if (rc != STMF_STATUS_SUCCESS) {
                QZEventMan_writelog(0, "%s %sview:create failed to load view list for LU '%s' - %s%s\n", "[QuERR]", RED,
                                    entry->comstar_name, lunward_strerror(rc), RESET);
                remove_entry(queue, entry);
            } else {
                QZEventMan_writelog(1, "%s view:create working through list of %d views for LU '%s'\n", "[QuINF]",
                                    static_cast<int>(views->cnt), entry->comstar_name);
                // Stops at the first match. With views 0, 1 and 2 and the argument "1", the first
                // is passed over, the second is sent and the third is not looked at. An entry
                // whose index is not marked valid is skipped, since its number means nothing.
                for (uint32_t i = 0; i < views->cnt && !found; i++) {
                    const stmfViewEntry &ve = views->ve[i];
                    if (!ve.veIndexValid || static_cast<int>(ve.veIndex) != index)
                        continue;
                    found = true;
                    if (first)
                        QZEventMan_writelog(0, "%s located event view number [%d] - creating view on other ALUA node\n",
                                            "[QuINF]", index);
                    stmf_view_entry_t *record = lunward_view_record_from_entry(ve);
                    if (record == nullptr) {
                        QZEventMan_writelog(0, "%s *** view:create out of memory when allocating view entry for LU %s!\n",
                                            "[QuERR]", entry->comstar_name);
                        // Leaves the loop rather than the method, so the view list is still freed.
                        // found is already true, so unless the nodes all have the change the entry
                        // is kept and tried again on a later pass.
                        break;
                    }
                    // The record takes over this string in place of the one it came with, which is
                    // why the old one is freed first. The record then belongs to the request and
                    // is released through the handle by lunward_free_view_entry, not with a free
                    // of its own.
                    char *guid_text = lunward_guid_to_str(&guid);
                    free(record->stmf_guid_str);
                    record->stmf_guid_str = guid_text;
                    request->view_entry = record;
                    // The option is saved and put back around the call, so that the remote-only
                    // setting applies to this call and not to later uses of the request.
                    bool remote_only = request->options_list.remote_only;
                    request->options_list.remote_only = 1;
                    call_and_record(handle, entry, "add-view", lunward_rpc_add_view_1, OP_VIEW_CREATE);
                    lunward_free_view_entry(handle);
                    request->options_list.remote_only = remote_only;
                }
                stmfFreeMemory(views);
                // The order of the three cases matters. The check for "applied" comes first, so an
                // entry that is complete goes even when its view is no longer found. Next comes a
                // view that was found but is still lacking on some node, which is worth a retry.
                // The last case has nothing left to copy.
                if (QZEventMan_check_if_event_applied_to_all_nodes(entry->admin.nodes_run_on, connections)) {
                    reset_sync_countdown();
                    QZEventMan_writelog(0, "%s view:create applied to all nodes: removing from queue\n", "[QuINF]");
                    remove_entry(queue, entry);
                } else if (found) {
                    entry->admin.attempt_number++;
                    QZEventMan_update_queue_reason(entry, "view:create NOT applied to all nodes: leaving in queue");
                    QZEventMan_writelog(0, "%s view:create NOT applied to all nodes: leaving in queue\n", "[QuINF]");
                } else {
                    QZEventMan_writelog(0, "%s%s view:create view not found for LU '%s', deleting%s\n", "[QuINF]", RED,
                                        entry->comstar_name, RESET);
                    remove_entry(queue, entry);
                }
            }
        }
    } else {
        QZEventMan_writelog(0, "%s view:create alua is disabled - removing event from queue.\n", "[QuERR]");
        remove_entry(queue, entry);
    }
    if (first) {
        entry->admin.log_view_create_made = 1;
        entry->admin.modified = 1;
    }
    QZEventMan_writelog(0, "%s view:create backing up views, pool is [%s]\n", "[QuINF]",
                        entry->comstar_pool != nullptr ? entry->comstar_pool : "***unset***");
    QZEventMan_backup_pool(handle, entry->comstar_name, entry->comstar_pool);
}

// Needs no lookup on this node, as the view is named by unit and index alone. The partner call
// decides whether the entry is removed or kept.
void Replay::view_delete()
{
    QZEventMan_update_queue_reason(entry, "Processing view:delete; ALUA is %senabled", alua_enabled ? "" : "not ");
    if (!entry->admin.log_view_create_made) {
        QZEventMan_writelog(0, "%s received view:delete on LU '%s', IDX %s, ALUA = %s/%s\n", "[QuINF]",
                            lunward_or_empty(entry->comstar_name), lunward_or_empty(entry->comstar_arg),
                            on_off(alua_loaded, "On", "Off"), on_off(alua_enabled, "Enabled", "Disabled"));
        entry->admin.log_view_create_made = 1;
        entry->admin.modified = 1;
    }
    if (entry->comstar_arg == nullptr) {
        // The partner call names the view by its index: without one there
        // is nothing to remove there.
        QZEventMan_writelog(0, "%s%s view:delete COMSTAR view index arg is NULL - ignoring event.%s\n", "[QuERR]", RED,
                            RESET);
        remove_entry(queue, entry);
    } else if (alua_enabled) {
        // Limits the removal to the one view named by its index. With this set, the unit's other
        // views on the partner would be included.
        request->options_list.all_views = 0;
        stmf_view_entry_t *record = lunward_malloc_view_entry();
        // Without memory for the record no call is made and the entry is not removed, so a later
        // pass tries again. The pool backup below still runs.
        if (record == nullptr) {
            QZEventMan_writelog(0, "%s *** view:delete out of memory when allocating view entry for LU %s!\n",
                                "[QuERR]", lunward_or_empty(entry->comstar_name));
        } else {
            record->view_entry_index = static_cast<int>(strtol(entry->comstar_arg, nullptr, 10));
            request->view_entry = record;
            set_text(&request->lu_name, entry->comstar_name);
            QZEventMan_run_on_remote_alua_node(handle, queue, entry, lunward_rpc_remove_view_1, "view:delete");
            lunward_free_view_entry(handle);
            set_text(&request->lu_name, nullptr);
        }
    } else {
        remove_entry(queue, entry);
    }
    // Passes no pool name, so QZEventMan_backup_pool finds the pool through the unit's data file
    // path, even if the entry has a pool of its own.
    QZEventMan_backup_pool(handle, entry->comstar_name, nullptr);
}

}  // namespace

// Turns the type text of an entry into its enum value, ignoring case. A missing text gives undef
// silently, while an unknown one is logged first.
QZEventMan_comstar_object_type_t QZEventMan_lookup_comstar_object_type(const char *type)
{
    static const char *const names[] = {"targetGroup", "hostGroup", "targetPortalGroup", "target",
                                        "logicalUnit", "view",      "initiator"};
    if (type == nullptr)
        return QZEVENT_COMSTAR_OBJECT_TYPE_undef;
    // The position in names plus one is the enum value, so the two orders must match and a new
    // type has to be added at the same place in both. "HostGroup" matches at i = 1 and gives 2;
    // "initiator" matches at i = 6 and gives 7.
    for (int i = 0; i < 7; i++)
        if (strcasecmp(type, names[i]) == 0)
            return static_cast<QZEventMan_comstar_object_type_t>(i + 1);
    QZEventMan_writelog(0, "%s unknown COMSTAR object_type received: %s\n", "[QuERR]", type);
    return QZEVENT_COMSTAR_OBJECT_TYPE_undef;
}

// Works like the type lookup, with the same tie between list position and enum value: "delete" is
// found at i = 2 and gives 3.
QZEventMan_comstar_operation_t QZEventMan_lookup_comstar_operation(const char *op)
{
    static const char *const names[] = {"create", "modify", "delete"};
    if (op == nullptr)
        return QZEVENT_COMSTAR_OP_undef;
    for (int i = 0; i < 3; i++)
        if (strcasecmp(op, names[i]) == 0)
            return static_cast<QZEventMan_comstar_operation_t>(i + 1);
    QZEventMan_writelog(0, "%s unknown COMSTAR operation received: %s\n", "[QuERR]", op);
    return QZEVENT_COMSTAR_OP_undef;
}

// Sorts the replies of one call into the entry's two node lists. The two connection errors put a
// host in nodes_attempted_run_on, and any other code, errors included, puts it in nodes_run_on.
// With replies of 0, EEXIST and LUNWARD_ERR_CALL_FAILED from three nodes, the first two count as
// applied, and the third keeps the entry in the queue.
void QZEventMan_check_rpc_return_codes(lunward_rpc_returned_data_list_t *replies, qzm_eventq_node_t *entry,
                                       op_type_t op)
{
    const char *type = lunward_or_empty(entry->comstar_object_type);
    const char *operation = lunward_or_empty(entry->comstar_operation);
    for (lunward_rpc_returned_data_list_t *r = replies; r != nullptr; r = r->next) {
        const lunward_rpc_returned_data_t *d = r->rpc_returned_data;
        if (d == nullptr)
            continue;
        const char *host = lunward_or_empty(d->local_hostname);
        int code = d->return_code;
        if (code == LUNWARD_ERR_CALL_FAILED || code == LUNWARD_ERR_RPCBIND_FAILED) {
            // A host already noted as unreachable is passed over, so the reason and the log line
            // are written once for each host and entry, not again on each retry. The host is still
            // missing from nodes_run_on, so the entry remains incomplete.
            if (QZEventMan_check_if_event_applied_to_node(entry->admin.nodes_attempted_run_on, host))
                continue;
            QZEventMan_add_to_event_node_list(entry, &entry->admin.nodes_attempted_run_on, host, B_TRUE);
            bool timeout = code == LUNWARD_ERR_CALL_FAILED;
            QZEventMan_update_queue_reason(entry, timeout ? "Timeout connecting to %s." : "Host down when connecting to %s.",
                                           host);
            QZEventMan_writelog(0,
                                timeout ? "%s %s:%s timed out connecting to %s - leaving event in queue\n"
                                        : "%s %s:%s unable to connect to %s - leaving event in queue\n",
                                "[QuINF]", type, operation, host);
            continue;
        }
        // Done before the code is looked at. The branches below differ only in what they log, so a
        // new one changes the message and not the outcome.
        QZEventMan_add_to_event_node_list(entry, &entry->admin.nodes_run_on, host, B_TRUE);
        if (code == 0)
            QZEventMan_writelog(0, "%s performed %s:%s on %s return code = %d\n", "[QuINF]", type, operation, host, code);
        else if (code == ENXIO || code == ENODEV)
            QZEventMan_writelog(0, "%s performed %s:%s on %s return code = %d (%s)\n", "[QuINF]", type, operation, host,
                                code, op == OP_DELETE ? lunward_strerror(code) : "ENODEV/ENXIO on create/modify - allowable");
        else if (code == EINVAL)
            QZEventMan_writelog(0, "%s performed %s:%s on %s return code = %d (%s)\n", "[QuINF]", type, operation, host,
                                code, lunward_strerror(code));
        else if (code == EEXIST)
            QZEventMan_writelog(0, "%s performed %s:%s on %s return code = %d (%s)\n", "[QuINF]", type, operation, host,
                                code, strerror(code));
        else
            QZEventMan_writelog(0,
                                "%s unhandled return code from %s:%s on %s return code = %d %s - removing from queue "
                                "anyway\n",
                                "[QuERR]", type, operation, host, code, lunward_strerror(code));
    }
}

// Sends a group with no members to the nodes, for a create or a delete as stub and call_name say.
// Members are left to the sync that callers run after a create. Nodes that could not be reached
// get their reason from QZEventMan_check_rpc_return_codes, so none is set here.
void QZEventMan_comstar_group_create_or_delete(lunward_handle_t *handle, qzm_eventq_node_t *queue,
                                               qzm_eventq_node_t *entry, const char *call_name,
                                               lunward_rpc_stub_t stub, op_type_t op)
{
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    group_list_t *group = lunward_malloc_group_list_entry(entry->comstar_name, 0);
    if (group == nullptr) {
        QZEventMan_writelog(0, "%s not enough memory for %s:%s - leaving request in queue.\n", "[QuERR]",
                            lunward_or_empty(entry->comstar_object_type), lunward_or_empty(entry->comstar_operation));
        return;
    }
    lunward_assign_group_list_entry(request, group);
    lunward_rpc_returned_data_list_t *replies = nullptr;
    QZEventMan_cluster_ops()->call_all(handle, request, call_name, stub, &replies, B_TRUE);
    // The request owned the group since it was assigned, so it is freed through the request. The
    // pointer is then cleared, because the request lives on and is released later by the caller.
    lunward_free_group_list(request->group_list);
    request->group_list = nullptr;
    QZEventMan_check_rpc_return_codes(replies, entry, op);
    if (QZEventMan_check_if_event_applied_to_all_nodes(entry->admin.nodes_run_on, handle->rpc_connections))
        remove_entry(queue, entry);
    else
        QZEventMan_writelog(3, "%s Group Event NOT applied to all nodes - not deleting\n", "[QuINF]");
    lunward_free_rpc_returned_data_list(replies);
}

// Sends the group together with the members to take out of it. An entry without members is left
// untouched, so callers test for that first and use a sync instead.
void QZEventMan_comstar_group_members_delete(lunward_handle_t *handle, qzm_eventq_node_t *queue,
                                             qzm_eventq_node_t *entry, const char *call_name,
                                             lunward_rpc_stub_t stub, op_type_t op)
{
    if (entry->comstar_members == nullptr)
        return;
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    group_list_t *group = lunward_malloc_group_list_entry(entry->comstar_name, 0);
    if (group == nullptr) {
        QZEventMan_writelog(0, "%s not enough memory for %s:%s - leaving request in queue.\n", "[QuERR]",
                            lunward_or_empty(entry->comstar_object_type), lunward_or_empty(entry->comstar_operation));
        return;
    }
    for (qzm_eventq_arg_list_t *m = entry->comstar_members; m != nullptr; m = m->next) {
        if (!entry->admin.log_message_made)
            QZEventMan_writelog(0, "%s performing delete %s from %s\n", "[QuERR]", lunward_or_empty(m->member),
                                lunward_or_empty(entry->comstar_name));
        if (group_list_members_t *member = lunward_malloc_group_list_member_entry(m->member))
            lunward_append_group_list_member_entry(group, member);
    }
    // Set after the loop, not inside it; otherwise the first member would be logged and the rest
    // of the list would not.
    if (!entry->admin.log_message_made) {
        entry->admin.log_message_made = 1;
        entry->admin.modified = 1;
    }
    // A reference, so the two options are changed in the request itself. Their old values are kept
    // and put back right after the call, which limits them to this one call.
    options_list_t &options = request->options_list;
    bool offline = options.tg_add_rem_offline_tgt;
    bool log_entry = options.qzeventman_log_entry_required;
    options.tg_add_rem_offline_tgt = 1;
    options.qzeventman_log_entry_required = 1;
    lunward_assign_group_list_entry(request, group);
    lunward_rpc_returned_data_list_t *replies = nullptr;
    QZEventMan_cluster_ops()->call_all(handle, request, call_name, stub, &replies, B_TRUE);
    options.tg_add_rem_offline_tgt = offline;
    options.qzeventman_log_entry_required = log_entry;
    lunward_free_group_list(request->group_list);
    request->group_list = nullptr;
    QZEventMan_check_rpc_return_codes(replies, entry, op);
    if (QZEventMan_check_if_event_applied_to_all_nodes(entry->admin.nodes_run_on, handle->rpc_connections))
        remove_entry(queue, entry);
    else
        QZEventMan_writelog(3, "%s Group Members Delete Event NOT applied to all nodes - not deleting\n", "[QuINF]");
    lunward_free_rpc_returned_data_list(replies);
}

// Calls the connections marked as ALUA nodes, leaving out the local host, one after the other. If
// each of them answers, the entry is removed; one silent node is enough to keep it. With no such
// connection the loop does nothing, all_replied stays true and the entry is removed.
void QZEventMan_run_on_remote_alua_node(lunward_handle_t *handle, qzm_eventq_node_t *queue, qzm_eventq_node_t *entry,
                                        lunward_rpc_stub_t stub, const char *operation)
{
    bool all_replied = true;
    for (rpc_connections_t *c = handle->rpc_connections; c != nullptr; c = c->next) {
        if (!c->is_alua_node || c->is_localhost)
            continue;
        QZEventMan_writelog(0, "%s performing %s on %s\n", "[QuINF]", operation, lunward_or_empty(c->hostname));
        // Only the presence of a reply counts here; its return code is not looked at. The host is
        // not added to nodes_run_on either, so when one partner of two is down, this loop goes to
        // both of them again on the next pass.
        lunward_rpc_returned_data_t *reply =
            QZEventMan_cluster_ops()->call_one(c, handle->lunward_rpc_outbound_data, stub, B_FALSE);
        if (reply != nullptr) {
            lunward_rpc_returned_data_t_free(reply);
        } else {
            QZEventMan_update_queue_reason(entry, REMOTE_DOWN);
            all_replied = false;
        }
    }
    if (all_replied) {
        QZEventMan_writelog(0, "%s %s applied to remote ALUA node: removing from queue.\n", "[QuINF]", operation);
        remove_entry(queue, entry);
    }
}

// Works out the pool for a logical unit and has it backed up through the cluster operations, using
// the handle's zpool_cmd_line_arg to pass the name. Returns 0 or an error number: EINVAL for a
// missing or bad GUID, ENOENT when no pool can be found, ENOSYS when there is no backup operation,
// or else what the backup returned. The GUID must be valid even if the pool is given.
int QZEventMan_backup_pool(lunward_handle_t *handle, const char *guid_text, const char *pool)
{
    stmfGuid guid;
    if (guid_text == nullptr || lunward_str_to_guid("QZEventMan_backup_pool", guid_text, &guid) != 0) {
        QZEventMan_writelog(0, "%s *** backup-pool invalid GUID supplied: '%s'\n", "[QuERR]", lunward_or_empty(guid_text));
        return EINVAL;
    }
    // Taken before the backup starts, so the time remembered on success is that of the start and
    // not of the end.
    time_t now = QZEventMan_now();
    free(handle->zpool_cmd_line_arg);
    handle->zpool_cmd_line_arg = nullptr;
    if (pool != nullptr) {
        handle->zpool_cmd_line_arg = strdup(pool);
    } else {
        int error = 0;
        handle->zpool_cmd_line_arg = lunward_get_data_file_path(handle, &guid, &error);
    }
    if (handle->zpool_cmd_line_arg == nullptr) {
        // At most one line an hour, counted in seconds. If it was last written at 10000, a failure
        // at 13600 is silent because the difference is exactly 3600, and one at 13601 is logged.
        // The return value is ENOENT either way.
        if (last_unresolved_line == 0 || now - last_unresolved_line > 3600) {
            QZEventMan_writelog(0, "%s *** backup-pool unable to resolve data file path - %s\n", "[QuERR]", guid_text);
            last_unresolved_line = now;
        }
        return ENOENT;
    }
    char when[32] = "never";
    if (last_backup != 0) {
        char full[32];
        ctime_r(&last_backup, full);
        // ctime_r gives text such as "Wed Jun 30 21:49:08 1993" with a line break at the end. The
        // first 19 characters keep the day and time and leave out the year and the break, which
        // would split the log line.
        snprintf(when, sizeof when, "%.19s", full);
    }
    QZEventMan_writelog(0, "%s Backing up pool: '%s' - last lunward backup '%s'\n", "[QuERR]",
                        handle->zpool_cmd_line_arg, when);
    // Keeps the part before the first slash, which is the pool: "tank/vol1" becomes "tank", and a
    // plain "tank" stays as it is. The backup must come after this, as it gets its pool name from
    // the handle.
    if (char *slash = strchr(handle->zpool_cmd_line_arg, '/'))
        *slash = '\0';
    QZEventMan_writelog(1, "%s backup-pool data file path is [%s]\n", "[QuINF]", handle->zpool_cmd_line_arg);
    const QZEventMan_cluster_ops_t *ops = QZEventMan_cluster_ops();
    int rc = ops->backup_pool != nullptr ? ops->backup_pool(handle) : ENOSYS;
    // "Backed up" and its time only after a backup that worked.
    if (rc == 0) {
        last_backup = now;
        QZEventMan_writelog(0, "%s Pool: '%s' backed up\n", "[QuERR]", handle->zpool_cmd_line_arg);
    } else {
        QZEventMan_writelog(0, "%s Pool: '%s' backup failed: %d - %s\n", "[QuERR]", handle->zpool_cmd_line_arg, rc,
                            strerror(rc));
    }
    // The name is needed for the log lines above, so it is freed only here. Clearing the pointer
    // keeps the handle from holding freed memory when the next backup or the handle's own release
    // comes to it.
    free(handle->zpool_cmd_line_arg);
    handle->zpool_cmd_line_arg = nullptr;
    return rc;
}

// Replays one queue entry on the nodes that still lack it. Nodes that have the change are marked
// to be skipped, and if none of the rest is up the entry is left as it is. Otherwise a handle is
// set up for this entry, the ALUA state is read, and type and operation choose the replay. The
// connections are shared with the rest of the queue run, so their skip marks are reset on each way
// out.
void QZEventMan_process_comstar_queue_event(rpc_connections_t *connections, qzm_eventq_node_t *queue,
                                            qzm_eventq_node_t *entry)
{
    if (!entry->admin.log_comstar_made) {
        QZEventMan_writelog(0, "%s %sCOMSTAR event arrived in queue: %s:%s->%s%s\n", "[QuINF]", GREEN,
                            lunward_or_empty(entry->comstar_operation), lunward_or_empty(entry->comstar_object_type),
                            lunward_or_empty(entry->comstar_name), RESET);
        entry->admin.log_comstar_made = 1;
        entry->admin.modified = 1;
    }
    // Marks left by an earlier entry must go first, or nodes would be passed over that have not
    // had this change.
    lunward_rpc_connection_reset_skip_settings(connections);
    for (rpc_connections_t *c = connections; c != nullptr; c = c->next)
        if (QZEventMan_check_if_event_applied_to_node(entry->admin.nodes_run_on, c->hostname)) {
            c->skip_this_connection = B_TRUE;
            QZEventMan_writelog(1, "%s event already applied to '%s' - skipping\n", "[QuINF]", lunward_or_empty(c->hostname));
        }
    // Looks just at the nodes still to be served. If A has the change, B is down and C is up, C
    // makes this true. Once C has it too, only B is left and the method returns before a handle is
    // built, so no call is spent on a node known to be down.
    bool any_up = false;
    for (rpc_connections_t *c = connections; c != nullptr; c = c->next) {
        if (c->skip_this_connection)
            continue;
        QZEventMan_writelog(1, "%s this event needs to be applied to '%s', host state is %s\n", "[QuINF]",
                            lunward_or_empty(c->hostname), c->clnt_handle != nullptr ? "UP" : "DOWN");
        any_up = any_up || c->clnt_handle != nullptr;
    }
    if (!any_up) {
        QZEventMan_writelog(0, "%s no hosts are up that this events needs to be applied to\n", "[QuINF]");
        lunward_rpc_connection_reset_skip_settings(connections);
        return;
    }
    QZEventMan_comstar_operation_t op = QZEventMan_lookup_comstar_operation(entry->comstar_operation);
    QZEventMan_comstar_object_type_t type = QZEventMan_lookup_comstar_object_type(entry->comstar_object_type);

    lunward_handle_t *handle = lunward_init();
    // Without a handle nothing is sent and the entry is not touched, so it waits for a later pass.
    if (handle == nullptr) {
        lunward_rpc_connection_reset_skip_settings(connections);
        return;
    }
    const QZEventMan_cluster_ops_t *ops = QZEventMan_cluster_ops();
    handle->rpc_connections = connections;
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    request->options_list.local_only = 0;
    request->options_list.remote_only = 0;
    set_text(&request->originating_host, lunward_rpc_connection_get_localhost(connections));
    bool alua_loaded = ops->load_alua_config(handle);
    boolean_t enabled = B_FALSE;
    uint32_t node = 0;
    bool alua_enabled;
    if (ops->get_alua_state(&enabled, &node) != STMF_STATUS_SUCCESS) {
        // An ALUA state that cannot be read counts as enabled. A view or logical unit delete is
        // then still tried on the partner nodes, where "disabled" would drop the entry without a
        // call.
        alua_enabled = true;
        QZEventMan_writelog(1, "%s ALUA_enabled as QZEventMan_get_ALUA_state() != STMF_STATUS_SUCCESS.\n", "[QuERR]");
    } else {
        alua_enabled = enabled;
        QZEventMan_writelog(1, "%s ALUA_enabled set to %s.\n", "[QuERR]", enabled ? "enabled" : "disabled");
        if (!enabled && alua_loaded)
            QZEventMan_writelog(0, "%s %s*** ALUA configuration exists but system reports ALUA as disabled ***%s\n",
                                "[QuINF]", RED, RESET);
    }
    // Comes before the replay because QZEventMan_run_on_remote_alua_node picks its nodes by the
    // ALUA mark on the connections. It also needs handle->rpc_connections, set above.
    if (alua_enabled)
        lunward_bind_alua_nodes_to_rpc_connections(handle);
    if (type != QZEVENT_COMSTAR_OBJECT_TYPE_undef)
        request->options_list.send_pgw_event = 1;

    // Filled by position, so the order must match the fields of Replay. The compiler would not
    // notice queue and entry, or the two ALUA flags, being swapped, as each pair has the same
    // type.
    Replay replay{connections, queue, entry, handle, request, alua_loaded, alua_enabled};
    const char *name = lunward_or_empty(entry->comstar_name);
    switch (type) {
    case QZEVENT_COMSTAR_OBJECT_TYPE_targetGroup:
        // The group is first created empty on the nodes, and the sync then adds its members. The
        // other way round there would be no group on the other nodes to add them to.
        if (op == QZEVENT_COMSTAR_OP_create) {
            QZEventMan_writelog(1, "%s targetGroup:create\n", "[QuERR]");
            QZEventMan_comstar_group_create_or_delete(handle, queue, entry, "create-tg", lunward_rpc_create_tg_1,
                                                      OP_CREATE);
            member_filtered_sync(queue, entry, "targetGroup:create", "stmf_add_targetgroup_member");
        } else if (op == QZEVENT_COMSTAR_OP_modify) {
            QZEventMan_writelog(1, "%s targetGroup:modify\n", "[QuERR]");
            // A modify with a member list means that those members are to be removed. Without a
            // list it stands for additions, which the sync finds for itself. Host groups work in
            // the same way.
            if (entry->comstar_members != nullptr)
                QZEventMan_comstar_group_members_delete(handle, queue, entry, "remove-tg-member",
                                                        lunward_rpc_remove_tg_members_1, OP_DELETE);
            else
                member_filtered_sync(queue, entry, "targetGroup:modify", "stmf_add_targetgroup_member");
        } else if (op == QZEVENT_COMSTAR_OP_delete) {
            QZEventMan_writelog(1, "%s targetGroup:delete\n", "[QuERR]");
            QZEventMan_comstar_group_create_or_delete(handle, queue, entry, "delete-tg", lunward_rpc_delete_tg_1,
                                                      OP_DELETE);
            reset_sync_countdown();
        } else {
            QZEventMan_writelog(0, "%s unknown COMSTAR target group operation in queue switch: %d\n", "[QuERR]", op);
            remove_entry(queue, entry);
        }
        break;
    case QZEVENT_COMSTAR_OBJECT_TYPE_hostGroup:
        if (op == QZEVENT_COMSTAR_OP_create) {
            QZEventMan_comstar_group_create_or_delete(handle, queue, entry, "create-hg", lunward_rpc_create_hg_1,
                                                      OP_CREATE);
            member_filtered_sync(queue, entry, "hostGroup:create", "stmf_add_hostgroup_member");
        } else if (op == QZEVENT_COMSTAR_OP_modify) {
            if (entry->comstar_members != nullptr) {
                reset_sync_countdown();
                QZEventMan_comstar_group_members_delete(handle, queue, entry, "remove-hg-member",
                                                        lunward_rpc_remove_hg_members_1, OP_DELETE);
            } else {
                member_filtered_sync(queue, entry, "hostGroup:modify", "stmf_add_hostgroup_member");
            }
        } else if (op == QZEVENT_COMSTAR_OP_delete) {
            QZEventMan_comstar_group_create_or_delete(handle, queue, entry, "delete-hg", lunward_rpc_delete_hg_1,
                                                      OP_DELETE);
            reset_sync_countdown();
        } else {
            QZEventMan_writelog(0, "%s unknown COMSTAR host group operation in queue switch: %d\n", "[QuERR]", op);
            remove_entry(queue, entry);
        }
        break;
    case QZEVENT_COMSTAR_OBJECT_TYPE_targetPortalGroup:
        if (op == QZEVENT_COMSTAR_OP_create) {
            QZEventMan_writelog(0,
                                "%s targetPortalGroup:create: group name %s, calling filtered sync to action change\n",
                                "[QuERR]", name);
            // There is no separate create call for portal groups: the sync makes the group and
            // then fills it. The group name goes in the third field of the row that creates it,
            // but in the second field of the row that adds members.
            QZEventMan_sync_filter_t filter[] = {
                {"stmf_create_targetportalgroup", nullptr, entry->comstar_name, nullptr},
                {"stmf_add_targetportalgroup_member", entry->comstar_name, nullptr, nullptr}};
            filtered_sync(queue, entry, "targetPortalGroup:create", filter, std::size(filter));
        } else if (op == QZEVENT_COMSTAR_OP_modify) {
            // Nothing is sent to the nodes for a portal group modify; the entry just resets the
            // countdown of the sync job and leaves the queue.
            reset_sync_countdown();
            remove_entry(queue, entry);
        } else if (op == QZEVENT_COMSTAR_OP_delete) {
            QZEventMan_writelog(0, "%s targetPortalGroup:delete: group name %s\n", "[QuERR]", name);
            reset_sync_countdown();
            QZEventMan_comstar_group_create_or_delete(handle, queue, entry, "delete-tpg", lunward_rpc_delete_tpg_1,
                                                      OP_DELETE);
        } else {
            QZEventMan_writelog(0, "%s unknown COMSTAR target portal group operation in queue switch: %d\n", "[QuERR]",
                                op);
            remove_entry(queue, entry);
        }
        break;
    case QZEVENT_COMSTAR_OBJECT_TYPE_target:
        replay.target(op);
        break;
    case QZEVENT_COMSTAR_OBJECT_TYPE_logicalUnit:
        if (op == QZEVENT_COMSTAR_OP_delete) {
            replay.logical_unit_delete();
        } else if (op == QZEVENT_COMSTAR_OP_undef) {
            QZEventMan_writelog(0, "%s *** received logicalUnit:unknown on %s\n", "[QuERR]", name);
            remove_entry(queue, entry);
        } else {
            // Creating or modifying a logical unit needs no replay here, so the entry is dropped
            // without a log line. An unknown operation ends the same way but is logged.
            remove_entry(queue, entry);
        }
        break;
    case QZEVENT_COMSTAR_OBJECT_TYPE_view:
        if (op == QZEVENT_COMSTAR_OP_create) {
            replay.view_create();
        } else if (op == QZEVENT_COMSTAR_OP_modify) {
            QZEventMan_writelog(0, "%s received view:modify on %s:%s\n", "[QuERR]", name, lunward_or_empty(entry->comstar_arg));
            remove_entry(queue, entry);
        } else if (op == QZEVENT_COMSTAR_OP_delete) {
            replay.view_delete();
        } else {
            QZEventMan_writelog(0, "%s *** received view:unknown on %s\n", "[QuERR]", name);
            remove_entry(queue, entry);
        }
        break;
    case QZEVENT_COMSTAR_OBJECT_TYPE_initiator:
        replay.initiator(op);
        break;
    default:
        // An unknown type would be just as unknown on the next pass, so the entry is removed
        // instead of being kept for a retry. The unknown operations above are handled alike.
        QZEventMan_writelog(0, "%s *** unknown COMSTAR object type in queue switch: %d\n", "[QuERR]",
                            static_cast<int>(type));
        remove_entry(queue, entry);
    }

    request->options_list.send_pgw_event = 0;
    // The marks were set for this entry alone. The same connections serve the following entries in
    // the run, which may need the nodes skipped here.
    lunward_rpc_connection_reset_skip_settings(connections);
    // The connections belong to the queue run.
    handle->rpc_connections = nullptr;
    lunward_handle_free(handle);
    // The request is freed by its own call, through the pointer taken when the handle was set up,
    // so it does not depend on what the handle holds by now. The handle's own memory goes last.
    lunward_free_lunward_rpc_outbound_data(request);
    free(handle);
}
