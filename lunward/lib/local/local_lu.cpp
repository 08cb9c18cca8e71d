// Logical units on this node's framework: the LU list with properties and
// views (also used in the tool's own process by the pool backup), create,
// import, modify, delete (with the views kept under the GUID) and the
// online/offline requests, which return as soon as the framework accepts.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "lunward/lib/comstar_event.h"
#include "lunward/lib/families.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/local/guid.h"
#include "lunward/lib/local/local_ops.h"
#include "lunward/lib/mapping/mapping_db.h"
#include "lunward/lib/utils.h"

namespace {

// Turns the request held in the handle into framework calls on logical units, and their outcome
// into a result code, log lines and, for some, the reply. Listing opens a resource for each GUID
// to read its properties as display text, then adds status and views and links the finished record
// to the caller's list. Create and import start from a file and put a GUID in the reply; delete
// and online/offline start from the LU's name, and modify from a name or a file. Create and delete
// queue their logicalUnit event only once the framework call has succeeded.
const size_t zvol_prefix_length = strlen(LUNWARD_ZVOL_PREFIX);

// The property's value, or the text that stands for why it has none.
// standby_known: whether "not readable in standby" has a text of its own.
char *read_prop(luResource resource, uint32_t prop, bool standby_known, int *rc_out = nullptr)
{
    // The buffer starts empty and its size is passed in and out, as stmfGetLuProp wants it. Longer
    // values do not fit and end up as the error text below.
    char value[256] = "";
    size_t size = sizeof value;
    int rc = stmfGetLuProp(resource, prop, value, &size);
    if (rc_out != nullptr)
        *rc_out = rc;
    if (rc == 0)
        return lunward_strdup(value);
    if (rc == STMF_ERROR_NO_PROP)
        return lunward_strdup("not set");
    // With standby_known false this case falls through to the general error text. The access state
    // is read that way.
    if (rc == STMF_ERROR_NO_PROP_STANDBY && standby_known)
        return lunward_strdup("prop unavailable in standby");
    return lunward_strdup("<error retrieving property>");
}

// Goes through read_prop and compares without regard to case, so "TRUE" and "true" both give
// when_true. Any other text gives when_false, and that includes the texts read_prop returns for a
// property that is not set or could not be read.
char *read_flag_prop(luResource resource, uint32_t prop, const char *when_true, const char *when_false)
{
    char *raw = read_prop(resource, prop, true);
    bool set = raw != nullptr && strcasecmp(raw, "true") == 0;
    free(raw);
    return lunward_strdup(set ? when_true : when_false);
}

char *read_access_state(luResource resource)
{
    int rc = 0;
    char *raw = read_prop(resource, STMF_LU_PROP_ACCESS_STATE, false, &rc);
    // On failure raw already holds read_prop's explanation, which is handed on as it is. Matching
    // it against the state numbers would turn it into "Unknown" and lose the reason.
    if (rc != 0)
        return raw;
    // The position in this table is the number the framework reports as text: "0" gives "Active"
    // and "2" gives "Standby". A number outside 0 to 3, such as "7", leaves "Unknown". Reordering
    // the entries would mislabel the states.
    static const char *const states[] = {"Active", "Active->Standby", "Standby", "Standby->Active"};
    const char *text = "Unknown";
    for (int i = 0; i < 4; i++)
        if (raw != nullptr && strcmp(raw, std::to_string(i).c_str()) == 0)
            text = states[i];
    free(raw);
    return lunward_strdup(text);
}

// The event carries the originating host from the request, and whether it is to be sent follows
// the request's send_pgw_event flag. The caller text names the operation that queued it.
void queue_event(lunward_handle_t *handle, const char *object, const char *caller)
{
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    QZEventMan_create_comstar_sync_event(object, request->originating_host, caller,
                                         request->options_list.send_pgw_event ? B_TRUE : B_FALSE);
}

}  // namespace

// Fields are filled only where the entry's flags say they mean something, so a group left unset
// stands for "all" and is not an empty name. The names are duplicated because the callers free the
// framework's list while the record lives on. Null means that no record could be allocated;
// callers skip that view.
stmf_view_entry_t *lunward_view_record_from_entry(const stmfViewEntry &entry)
{
    stmf_view_entry_t *view = lunward_malloc_view_entry();
    if (view == nullptr)
        return nullptr;
    if (!entry.allHosts)
        view->host_group = lunward_strdup(entry.hostGroup);
    if (!entry.allTargets)
        view->target_group = lunward_strdup(entry.targetGroup);
    if (entry.veIndexValid)
        view->view_entry_index = static_cast<int>(entry.veIndex);
    if (entry.luNbrValid)
        view->lu_number = lunward_lu_number_to_str(entry);
    return view;
}

// Returns only the outcome of fetching the GUID list. Trouble with a single LU does not fail the
// call: an LU without a resource or record is left out, and one with unreadable properties carries
// the explaining texts instead. The caller's list must be null or properly ended, since new
// records go after what is there.
int lunward_create_lu_list(lunward_handle_t *handle, logical_unit_list_t **head)
{
    LUNWARD_TRACE_ENTRY();
    struct timeval whole, phase;
    long total_whole = 0, total_list = 0, total_props = 0, total_views = 0, total_resources = 0;
    lunward_start_utimer(&whole);
    lunward_start_utimer(&phase);
    bool pool_only = handle->lunward_rpc_outbound_data->options_list.backing_up_or_restoring_views;
    // The closing slash keeps pools with a common beginning apart: for pool "tank" the prefix is
    // "tank/", which matches "tank/vol1" but not "tank2/vol1".
    std::string pool_prefix = std::string(handle->zpool != nullptr ? handle->zpool : "") + "/";

    // Appends go through tails: walking the list for each of ten thousand
    // LUs would cost more than the framework's own calls.
    logical_unit_list_t **tail = head;
    // Moves to the null link at the end, so records the caller already has are kept. From here
    // tail points at the link to be filled next.
    while (*tail != nullptr)
        tail = &(*tail)->next;
    stmfGuidList *guids = nullptr;
    int result = stmfGetLogicalUnitList(&guids);
    if (result != 0) {
        flog(FLOG_WRITE | FLOG_STDERR, "stmfGetLogicalUnitList() failed: %s\n", lunward_strerror(result));
    } else {
        // Reached only when the list was fetched; after a failure total_list stays 0 and is logged
        // as such.
        lunward_stop_utimer(&phase, &total_list);
        for (uint32_t i = 0; i < guids->cnt; i++) {
            stmfGuid *guid = &guids->guid[i];
            luResource resource = nullptr;
            // Every way out of the resource phase ends its timer: an LU
            // skipped still cost the framework's time, which is not the list's.
            lunward_start_utimer(&phase);
            if (stmfGetLuResource(guid, &resource) != 0) {
                lunward_stop_utimer(&phase, &total_resources);
                continue;
            }
            logical_unit_list_t *lu = lunward_malloc_lu_list_entry(lunward_guid_to_str(guid));
            if (lu == nullptr) {
                stmfFreeLuResource(resource);
                lunward_stop_utimer(&phase, &total_resources);
                continue;
            }
            int rc = 0;
            lu->data_file = read_prop(resource, STMF_LU_PROP_FILENAME, true, &rc);
            // The device prefix is cut by length, not compared: only zvol
            // LUs reach a pool's backup, and their data files all carry it.
            if (rc == 0 && lu->data_file != nullptr && strlen(lu->data_file) > zvol_prefix_length)
                lu->short_data_file = lunward_strdup(lu->data_file + zvol_prefix_length);
            if (pool_only && lu->short_data_file != nullptr &&
                strncmp(lu->short_data_file, pool_prefix.c_str(), pool_prefix.size()) != 0) {
                // The record is not linked to the list yet, so it can be freed alone and tail
                // stays where it was.
                lunward_free_lu_list(lu);
                stmfFreeLuResource(resource);
                lunward_stop_utimer(&phase, &total_resources);
                continue;
            }
            // A pool backup uses just the data file and the views, so these reads, and the
            // properties call further down, are skipped for it. Their fields then keep what the
            // allocation gave them.
            if (!pool_only) {
                lu->meta_file = read_prop(resource, STMF_LU_PROP_META_FILENAME, true);
                lu->size = read_prop(resource, STMF_LU_PROP_SIZE, true);
                lu->block_size = read_prop(resource, STMF_LU_PROP_BLOCK_SIZE, true);
                lu->man_url = read_prop(resource, STMF_LU_PROP_MGMT_URL, true);
                lu->vendor = read_prop(resource, STMF_LU_PROP_VID, true);
                lu->product = read_prop(resource, STMF_LU_PROP_PID, true);
                lu->serial = read_prop(resource, STMF_LU_PROP_SERIAL_NUM, true);
                lu->write_protect = read_flag_prop(resource, STMF_LU_PROP_WRITE_PROTECT, "Enabled", "Disabled");
                // This property says whether the cache is disabled, so the two texts are swapped
                // compared with write protect: "true" here means "Disabled".
                lu->wb_cache = read_flag_prop(resource, STMF_LU_PROP_WRITE_CACHE_DISABLE, "Disabled", "Enabled");
                lu->access_state = read_access_state(resource);
            }
            // The resource is no longer needed, as the status and the views are asked for by GUID.
            // It has to be released on each path that leaves the loop round after it was opened.
            stmfFreeLuResource(resource);
            lunward_stop_utimer(&phase, &total_resources);

            lunward_start_utimer(&phase);
            if (!pool_only) {
                stmfLogicalUnitProperties props;
                // A failure is tolerated: the LU stays in the list, without alias, status and
                // provider.
                if (stmfGetLogicalUnitProperties(guid, &props) == 0) {
                    lu->alias = lunward_strdup(props.alias);
                    lu->status = props.status;
                    lu->provider_name = lunward_strdup(props.providerName);
                }
            }
            lunward_stop_utimer(&phase, &total_props);

            lunward_start_utimer(&phase);
            stmfViewEntryList *views = nullptr;
            if (stmfGetViewEntryList(guid, &views) != 0) {
                // -1 marks views that could not be read, as opposed to 0 for an LU that has none.
                lu->view_entry_count = -1;
            } else {
                // This is the framework's count. The linked list can be shorter, because a view
                // whose record could not be allocated is passed over.
                lu->view_entry_count = static_cast<int>(views->cnt);
                stmf_view_entry_t **view_tail = &lu->view_list;
                for (uint32_t v = 0; v < views->cnt; v++) {
                    stmf_view_entry_t *view = lunward_view_record_from_entry(views->ve[v]);
                    if (view == nullptr)
                        continue;
                    *view_tail = view;
                    view_tail = &view->next;
                }
                stmfFreeMemory(views);
            }
            lunward_stop_utimer(&phase, &total_views);
            *tail = lu;
            // An LU joins the list only here, when complete; the earlier ways out of the round
            // leave tail untouched.
            tail = &lu->next;
        }
        stmfFreeMemory(guids);
    }
    // The timings are written after a failed list call too.
    lunward_stop_utimer(&whole, &total_whole);
    std::string timings = lunward_path(LUNWARD_TIMINGS_FILE);
    lunward_log_timer(timings.c_str(), total_list, "Time taken for lu list      - stmfGetLogicalUnitList()");
    lunward_log_timer(timings.c_str(), total_props, "Time taken for unit props   - stmfGetLogicalUnitProperties()");
    lunward_log_timer(timings.c_str(), total_views, "Time taken for view entries - stmfGetViewEntryList()");
    lunward_log_timer(timings.c_str(), total_resources, "Time taken for resources    - stmfGetLuProp()");
    lunward_log_timer(timings.c_str(), total_whole, "Time taken overall loading of LU's");
    LUNWARD_TRACE_EXIT();
    return result;
}

int lunward_local_list_lu(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *)
{
    flog(FLOG_WRITE | FLOG_DEBUG, "%sCMD: %s%s\n", LUNWARD_GREEN, "list-lu", LUNWARD_RESET);
    return lunward_create_lu_list(handle, &reply->lu_list);
}

// Gathers the properties on a resource and creates the LU from it in one last call, so a refused
// property leaves no half-made LU. Framework errors are reported as EINVAL and their own text goes
// to the log. Once the resource exists, each step runs only while result is 0, so that failures
// reach the single release at the end.
int lunward_local_create_lu(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply)
{
    LUNWARD_TRACE_ENTRY();
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    const flog_t level = FLOG_WRITE | FLOG_STDERR;
    luResource resource = nullptr;
    int rc = stmfCreateLuResource(STMF_DISK, &resource);
    if (rc != 0) {
        flog(level, "create-lu: failed to create lu resource - %s\n", lunward_strerror(rc));
        LUNWARD_TRACE_EXIT();
        return EINVAL;
    }
    int result = 0;
    // The first refused property ends the loop through result; the rest are not tried.
    for (lu_props_list_t *p = request->lu_props_list; p != nullptr && result == 0; p = p->next) {
        rc = stmfSetLuProp(resource, static_cast<uint32_t>(p->property_id), p->property_value);
        if (rc != 0) {
            flog(level, "create-lu: unable to set property %s - %s\n", p->property_name, lunward_strerror(rc));
            result = EINVAL;
        }
    }
    if (result == 0 && !lunward_is_RPC_NULL_value(request->size)) {
        flog(FLOG_DEBUG, "create-lu: size is '%s'\n", request->size);
        rc = stmfSetLuProp(resource, STMF_LU_PROP_SIZE, request->size);
        if (rc != 0) {
            flog(level, "create-lu: unable to set size property - %s\n", lunward_strerror(rc));
            result = EINVAL;
        }
    }
    if (result == 0) {
        rc = stmfSetLuProp(resource, STMF_LU_PROP_FILENAME, request->lu_file != nullptr ? request->lu_file : "");
        if (rc != 0) {
            flog(level, "create-lu: could not set file name - %s\n", lunward_strerror(rc));
            result = EINVAL;
        }
    }
    if (result == 0) {
        stmfGuid guid;
        rc = stmfCreateLu(resource, &guid);
        if (rc != 0) {
            flog(level, "create-lu: failed - %s\n", lunward_strerror(rc));
            result = EINVAL;
        } else {
            // The reply owns this text, so one left from before is released first.
            free(reply->created_guid);
            reply->created_guid = lunward_guid_to_str(&guid);
            flog(FLOG_WRITE, "Logical unit created: %s\n", reply->created_guid);
            // Queued only after stmfCreateLu succeeded, so a refused creation announces nothing.
            queue_event(handle, "logicalUnit", "lunward_local_create_lu");
        }
    }
    stmfFreeLuResource(resource);
    LUNWARD_TRACE_EXIT();
    return result;
}

// Unlike create, a failure returns the framework's own code, and the reply is left as it was.
int lunward_local_import_lu(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply)
{
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    std::string file = request->lu_file != nullptr ? request->lu_file : "";
    stmfGuid guid;
    // The framework takes a writable character pointer, which the local string copy provides
    // without handing out the request's own text.
    int rc = stmfImportLu(STMF_DISK, file.data(), &guid);
    if (rc != 0) {
        flog(FLOG_WRITE | FLOG_DEBUG, "import-lu: import failed - %s\n", lunward_strerror(rc));
        return rc;
    }
    free(reply->created_guid);
    reply->created_guid = lunward_guid_to_str(&guid);
    return 0;
}

// Applies the request's properties one by one, so this is no transaction: if the third is refused,
// the first two stay changed and EINVAL is returned. With file_flag set, lu_name holds the file
// name and the GUID is not used.
int lunward_local_modify_lu(lunward_handle_t *handle)
{
    LUNWARD_TRACE_ENTRY();
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    bool by_file = request->options_list.file_flag;
    stmfGuid guid;
    memset(&guid, 0, sizeof guid);
    if (!by_file) {
        lunward_str_to_guid("modify-lu", request->lu_name, &guid);
        int error = 0;
        // The path serves the debug line alone; when it cannot be found the change goes on.
        char *path = lunward_get_data_file_path(handle, &guid, &error);
        if (path != nullptr)
            flog(FLOG_DEBUG, "%s: zvol path to modify is %s%s\n", "modify-lu", LUNWARD_ZVOL_PREFIX, path);
        free(path);
    }
    if (!lunward_is_RPC_NULL_value(request->size)) {
        flog(FLOG_DEBUG, "%s: size is '%s'\n", "modify-lu", request->size);
        // The size becomes one more entry in the request's list, so the loop below applies it and
        // reports its errors like the others. This alters the request itself.
        lu_props_list_t *size = lunward_malloc_lu_props_entry("size", request->size, STMF_LU_PROP_SIZE);
        if (size != nullptr)
            lunward_append_lu_props_list_entry(request, size);
    }
    int result = 0;
    for (lu_props_list_t *p = request->lu_props_list; p != nullptr; p = p->next) {
        flog(FLOG_DEBUG, "%s: property %s %s\n", "modify-lu", p->property_name, p->property_value);
        uint32_t id = static_cast<uint32_t>(p->property_id);
        int rc = by_file ? stmfModifyLuByFname(STMF_DISK, request->lu_name != nullptr ? request->lu_name : "", id,
                                               p->property_value)
                         : stmfModifyLu(&guid, id, p->property_value);
        // The access state belongs to ALUA; the other properties still apply.
        if (rc == 0 || rc == STMF_ERROR_ACCESS_STATE_SET)
            continue;
        flog(FLOG_WRITE | FLOG_STDERR, "%s: unable to set property %s - %s\n", "modify-lu", p->property_name,
             lunward_strerror(rc));
        result = EINVAL;
        break;
    }
    LUNWARD_TRACE_EXIT();
    return result;
}

// Removes the LU, then what is noted about it, then its views. A failure in the notes gives EIO
// although the LU is gone, and the views are still dealt with.
int lunward_local_delete_lu(lunward_handle_t *handle)
{
    LUNWARD_TRACE_ENTRY();
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    const char *name = request->lu_name != nullptr ? request->lu_name : "";
    stmfGuid guid;
    lunward_str_to_guid("delete-lu", request->lu_name, &guid);
    int result = 0;
    // The pool's database keeps LUs that are not registered on the node
    // that backs it up; only a deletion may take one out of it.
    int unknown = 0;
    // Looked up before the delete, while the LU still exists. When it is null, both steps that
    // forget the LU below are left out.
    char *dataset = lunward_get_data_file_path(handle, &guid, &unknown);
    int rc = stmfDeleteLu(&guid);
    if (rc == 0) {
        flog(FLOG_WRITE, "%s: deleted LU %s.\n", "delete-lu", name);
        queue_event(handle, "logicalUnit", "lunward_local_delete_lu");
        if (dataset != nullptr && lunward_mapping_forget_lu(handle, dataset) != 0)
            result = EIO;
        // What a restore here noted of this LU went with it: a new LU on the
        // dataset is not it.
        if (dataset != nullptr && lunward_mapping_forget_registration(handle, dataset, name, -1) != 0)
            result = EIO;
    } else if (rc == STMF_ERROR_NOT_FOUND) {
        flog(FLOG_WRITE, "%s: LU %s does not exist: %s\n", "delete-lu", name, lunward_strerror(rc));
        // An absent LU gets an errno of its own, so callers can tell it from other framework
        // errors, which are passed through unchanged.
        result = ENODEV;
    } else {
        flog(FLOG_WRITE, "%s: failed to delete LU %s: %s\n", "delete-lu", name, lunward_strerror(rc));
        result = rc;
    }
    // Views outlive their LU in the framework; they go too unless kept, also
    // when the LU itself was already gone.
    if (!request->options_list.keep_views) {
        stmfViewEntryList *views = nullptr;
        // The view list is found by GUID, which needs no registered LU. If it cannot be read, this
        // is logged and the result of the deletion stands.
        if (stmfGetViewEntryList(&guid, &views) != 0) {
            flog(FLOG_WRITE, "%s: unable to remove view entries\n", "delete-lu");
        } else {
            for (uint32_t i = 0; i < views->cnt; i++)
                stmfRemoveViewEntry(&guid, views->ve[i].veIndex);
            stmfFreeMemory(views);
            // One event covers the views together, apart from the logicalUnit event above.
            queue_event(handle, "view", "lunward_local_delete_lu");
        }
    }
    free(dataset);
    LUNWARD_TRACE_EXIT();
    return result;
}

// The result is the framework's code for accepting the request, not proof that the LU has reached
// the state.
int lunward_local_online_offline_lu(lunward_handle_t *handle, boolean_t cmd_is_online)
{
    stmfGuid guid;
    lunward_str_to_guid("online-lu", handle->lunward_rpc_outbound_data->lu_name, &guid);
    return cmd_is_online ? stmfOnlineLogicalUnit(&guid) : stmfOfflineLogicalUnit(&guid);
}

int lunward_local_online_lu(lunward_handle_t *handle)
{
    return lunward_local_online_offline_lu(handle, B_TRUE);
}

int lunward_local_offline_lu(lunward_handle_t *handle)
{
    return lunward_local_online_offline_lu(handle, B_FALSE);
}
