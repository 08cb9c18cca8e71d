// View entries on this node's framework: a batch add (closed by an end
// record that queues one event for the whole batch), removal of chosen or
// all views of an LU, and the list of every LU's views.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lunward/lib/comstar_event.h"
#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/local/alua_file.h"
#include "lunward/lib/local/guid.h"
#include "lunward/lib/local/local_ops.h"
#include "lunward/lib/mapping/mapping_db.h"
#include "lunward/lib/utils.h"

namespace {

// Translates between the request's and reply's view records and the framework's view entries.
// Adding checks and converts each record in turn, then tells a view that is already there from one
// whose index or LUN is taken, since the framework reports both as the same conflict. Removing
// fetches the LU's entries first and then deletes by entry number. Listing walks the LUs and
// appends records through a tail pointer that one helper hands on to the next LU. Lists obtained
// from the framework are freed here, while the records built from them are separate and go to the
// reply.
const int view_end_marker = -2;

// The send choice is left to the caller because it differs: add-view passes B_TRUE, while the
// removals pass the request's flag through send_flag.
void queue_view_event(lunward_rpc_outbound_data_t *request, const char *caller, boolean_t send)
{
    QZEventMan_create_comstar_sync_event("view", request->originating_host, caller, send);
}

boolean_t send_flag(const lunward_rpc_outbound_data_t *request)
{
    return request->options_list.send_pgw_event ? B_TRUE : B_FALSE;
}

// Copies a group name into the entry's fixed field; false when it does not fit.
bool set_group(const char *name, stmfGroupName &field)
{
    // A name as long as the field is refused too, because the closing null needs a byte: a field
    // of 256 bytes would take 255 characters.
    if (strlen(name) >= sizeof field)
        return false;
    // The length test above is what bounds this copy, so the two must stay together.
    strcpy(field, name);
    return true;
}

}  // namespace

// A malformed record ends the batch at once with EINVAL; views added before it stay and later
// records are not looked at. A framework error does not end it: the loop goes on, and the last
// such error is returned even if later records succeed.
int lunward_local_add_view(lunward_handle_t *handle)
{
    LUNWARD_TRACE_ENTRY();
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    bool restoring = request->options_list.backing_up_or_restoring_views;
    // Taken from the first record and applied to the whole batch.
    bool from_cmd_line = request->view_entry != nullptr && request->view_entry->view_from_cmd_line;
    int result = 0;
    int count = 0;
    for (stmf_view_entry_t *record = request->view_entry; record != nullptr; record = record->next) {
        // -2 closes the batch, whereas -1 is an ordinary record without an index of its own.
        // Records behind the marker are not read. During a restore this is the event that stands
        // in for the ones left out per view.
        if (record->view_entry_index == view_end_marker) {
            flog(FLOG_WRITE, " add-view: breaking out at %d as END sentinel detected, sending COMSTAR sync event\n", count);
            queue_view_event(request, "lunward_local_add_view:END-SENTINEL", B_TRUE);
            break;
        }
        count++;
        stmfViewEntry entry;
        // Zeroing leaves the valid flags for index and LUN off and the group names empty. Together
        // with "all hosts" and "all targets" this is the widest view, which the record's fields
        // then narrow.
        memset(&entry, 0, sizeof entry);
        entry.allHosts = B_TRUE;
        entry.allTargets = B_TRUE;
        // A record's own GUID comes first, so one batch can cover several LUs; lu_name serves
        // records that carry none.
        const char *guid_text = !lunward_is_RPC_NULL_value(record->stmf_guid_str) ? record->stmf_guid_str : request->lu_name;
        stmfGuid guid;
        lunward_str_to_guid("add-view", guid_text, &guid);
        if (record->view_entry_index != -1) {
            entry.veIndexValid = B_TRUE;
            entry.veIndex = static_cast<uint32_t>(record->view_entry_index);
        }
        // Stays 0 for the log line when no LUN is given. Whether one was asked for is told by
        // luNbrValid, as 0 is a LUN like any other.
        unsigned lun = 0;
        if (!lunward_is_RPC_NULL_value(record->lu_number)) {
            if (!lunward_is_numeric_str(record->lu_number, B_FALSE)) {
                flog(FLOG_WRITE | FLOG_STDERR, "add-view: error - passed LUN is not a number.\n");
                LUNWARD_TRACE_EXIT();
                return EINVAL;
            }
            // Digits only, so a long text is simply too big.
            unsigned long asked = strlen(record->lu_number) > 6 ? LUNWARD_LUN_LIMIT : strtoul(record->lu_number, nullptr, 10);
            if (asked >= LUNWARD_LUN_LIMIT) {
                flog(FLOG_WRITE, "ERROR: LUN must be less than %d\n", LUNWARD_LUN_LIMIT);
                LUNWARD_TRACE_EXIT();
                return EINVAL;
            }
            lun = static_cast<unsigned>(asked);
            entry.luNbrValid = B_TRUE;
            // The number is stored high byte first: LUN 5 becomes 0 and 5, and 300 would become 1
            // and 44. lunward_view_entry_exists compares these same two bytes.
            entry.luNbr[0] = static_cast<uint8_t>(lun / 256);
            entry.luNbr[1] = static_cast<uint8_t>(lun % 256);
        }
        // A name that does not fit the framework's field would name another
        // group once cut: refused like a bad LUN.
        if (!lunward_is_RPC_NULL_value(record->host_group)) {
            // The flag and the name go together: with allHosts still set, the later comparison
            // would ignore the group.
            entry.allHosts = B_FALSE;
            if (!set_group(record->host_group, entry.hostGroup)) {
                flog(FLOG_WRITE | FLOG_STDERR, "add-view: error - host group name longer than %d characters.\n",
                     STMF_GROUP_NAME_LENGTH - 1);
                LUNWARD_TRACE_EXIT();
                return EINVAL;
            }
        }
        if (!lunward_is_RPC_NULL_value(record->target_group)) {
            entry.allTargets = B_FALSE;
            if (!set_group(record->target_group, entry.targetGroup)) {
                flog(FLOG_WRITE | FLOG_STDERR, "add-view: error - target group name longer than %d characters.\n",
                     STMF_GROUP_NAME_LENGTH - 1);
                LUNWARD_TRACE_EXIT();
                return EINVAL;
            }
        }
        char *text = lunward_guid_to_str(&guid);
        const char *shown = text != nullptr ? text : "unknown";
        flog(FLOG_WRITE, " about to add view: Index (%s) '%u', TG '%s', HG '%s', LUN '%u', GUID '%s'\n",
             entry.veIndexValid ? "provided" : "not provided", entry.veIndexValid ? entry.veIndex : 0u,
             entry.allTargets ? "ALL" : entry.targetGroup, entry.allHosts ? "ALL" : entry.hostGroup, lun, shown);
        // The framework gets a writable pointer to entry and may fill in values there. The
        // comparison after a conflict needs what was asked for, so it uses this copy.
        stmfViewEntry wanted = entry;
        int rc = stmfAddViewEntry(&guid, &entry);
        // This test has to come before the plain conflict branch below, which relies on it to mean
        // "the same view exists". If the LU already has the wanted view at LUN 5, the add counts
        // as a repeat; if LUN 5 belongs to another view, the conflict code is returned.
        if (rc == STMF_ERROR_VE_CONFLICT && !lunward_view_entry_exists(&guid, &wanted)) {
            // Not this view again: its index or LUN is another view's for the
            // same hosts and targets, and the view would be lost in silence.
            std::string lun_text = wanted.luNbrValid ? std::to_string(lun) : "(any)";
            flog(FLOG_WRITE | FLOG_STDERR, "add-view: %s view not added: LUN %s for host group %s and target group %s "
                 "is taken on this node\n", shown, lun_text.c_str(), wanted.allHosts ? "All" : wanted.hostGroup,
                 wanted.allTargets ? "All" : wanted.targetGroup);
            result = rc;
        } else if (rc == 0) {
            flog(FLOG_WRITE, "add-view: %s view successfully added on this node.\n", shown);
            // A restore adds many views and would otherwise queue an event for each.
            if (!restoring)
                queue_view_event(request, "lunward_local_add_view:NOBCK-SUCCESS", B_TRUE);
        } else if (rc == STMF_ERROR_VE_CONFLICT) {
            if (!restoring)
                queue_view_event(request, "lunward_local_add_view:NOBCK-NOSUCCESS", B_TRUE);
            if (lunward_alua_test_configuration_exists())
                flog(FLOG_WRITE, " add-view: view entry already exists - expected as ALUA is enabled.\n");
            else
                flog(FLOG_WRITE, " add-view: view entry already exists.\n");
            // Someone typing the command is told of the repeat; for other callers the wanted view
            // is in place, so the result is not changed.
            if (from_cmd_line)
                result = EEXIST;
        } else {
            flog(FLOG_WRITE, "add-view: WARNING failed to add view - STMF error returned was '%s'\n", lunward_strerror(rc));
            result = rc;
        }
        free(text);
    }
    LUNWARD_TRACE_EXIT();
    return result;
}

// An entry list that cannot be read counts as "not there", so add-view then reports the conflict
// instead of passing it off as a repeat.
boolean_t lunward_view_entry_exists(stmfGuid *guid, const stmfViewEntry *wanted)
{
    stmfViewEntryList *list = nullptr;
    if (stmfGetViewEntryList(guid, &list) != 0 || list == nullptr)
        return B_FALSE;
    bool found = false;
    for (uint32_t i = 0; i < list->cnt && !found; i++) {
        const stmfViewEntry &have = list->ve[i];
        // Group names are compared only after the "all" flags agree, since they mean nothing for
        // an "all" side. A wanted entry without a LUN accepts any: host group "hg1" with no LUN
        // matches an existing "hg1" view at LUN 3.
        found = have.allHosts == wanted->allHosts && have.allTargets == wanted->allTargets &&
                (wanted->allHosts || strcmp(have.hostGroup, wanted->hostGroup) == 0) &&
                (wanted->allTargets || strcmp(have.targetGroup, wanted->targetGroup) == 0) &&
                (!wanted->luNbrValid || (have.luNbr[0] == wanted->luNbr[0] && have.luNbr[1] == wanted->luNbr[1]));
    }
    stmfFreeMemory(list);
    return found ? B_TRUE : B_FALSE;
}

// Works on a list fetched once, so removals do not disturb the loop. Each entry stands alone: a
// failed removal is logged and the rest still go, with the last error returned. An LU without
// views gives a warning and result 0.
int lunward_local_remove_view(lunward_handle_t *handle)
{
    LUNWARD_TRACE_ENTRY();
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    const char *name = request->lu_name != nullptr ? request->lu_name : "";
    flog(FLOG_WRITE | FLOG_STDERR, "%s: called on LU %s\n", "remove-view", name);
    stmfGuid guid;
    lunward_str_to_guid("remove-view", request->lu_name, &guid);
    stmfViewEntryList *views = nullptr;
    int rc = stmfGetViewEntryList(&guid, &views);
    if (rc != 0) {
        flog(FLOG_WRITE, "%sERROR: Could not get view entry list: %s%s\n", LUNWARD_RED, lunward_strerror(rc), LUNWARD_RESET);
        LUNWARD_TRACE_EXIT();
        return ENODEV;
    }
    int result = 0;
    if (views->cnt == 0)
        flog(FLOG_WRITE, "%sWARNING: no views found for logical unit '%s'%s\n", LUNWARD_RED, name, LUNWARD_RESET);
    for (uint32_t i = 0; i < views->cnt; i++) {
        const stmfViewEntry &entry = views->ve[i];
        bool remove = request->options_list.all_views;
        // The sign is tested before the cast, because -1 as an unsigned number is 4294967295 and
        // could be taken for an entry number. With all_views set the search is skipped.
        for (stmf_view_entry_t *r = request->view_entry; !remove && r != nullptr; r = r->next)
            remove = r->view_entry_index >= 0 && static_cast<uint32_t>(r->view_entry_index) == entry.veIndex;
        if (!remove)
            continue;
        rc = stmfRemoveViewEntry(&guid, entry.veIndex);
        if (rc != 0) {
            flog(FLOG_WRITE, "%sERROR: Could not remove a view entry: '%s'.%s\n", LUNWARD_RED, lunward_strerror(rc),
                 LUNWARD_RESET);
            result = rc;
        } else {
            flog(FLOG_WRITE, "%sLU %s: removed view entry %d.%s\n", LUNWARD_GREEN, name, static_cast<int>(entry.veIndex),
                 LUNWARD_RESET);
            // What a restore here noted of this view went with it: a view
            // granted again later is not it.
            int unknown = 0;
            // Looked up and freed for each removed entry. Without a dataset there is no note to
            // forget; a note that cannot be forgotten gives EIO although the view is gone.
            char *dataset = lunward_get_data_file_path(handle, &guid, &unknown);
            if (dataset != nullptr &&
                lunward_mapping_forget_registration(handle, dataset, name, static_cast<int>(entry.veIndex)) != 0)
                result = EIO;
            free(dataset);
            queue_view_event(request, "lunward_local_remove_view", send_flag(request));
        }
    }
    stmfFreeMemory(views);
    LUNWARD_TRACE_EXIT();
    return result;
}

// Needs no view records in the request. When the list cannot be read it returns the framework's
// code, where remove-view returns ENODEV. A failed removal does not stop the others.
int lunward_local_lu_delete_all_views(lunward_handle_t *handle)
{
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    stmfGuid guid;
    lunward_str_to_guid("remove-view", request->lu_name, &guid);
    stmfViewEntryList *views = nullptr;
    int rc = stmfGetViewEntryList(&guid, &views);
    if (rc != 0) {
        flog(FLOG_WRITE, "%sERROR: Could not get view entry list: %s%s\n", LUNWARD_RED, lunward_strerror(rc), LUNWARD_RESET);
        return rc;
    }
    int result = 0;
    for (uint32_t i = 0; i < views->cnt; i++) {
        rc = stmfRemoveViewEntry(&guid, views->ve[i].veIndex);
        if (rc != 0)
            result = rc;
        else
            queue_view_event(request, "lunward_local_lu_delete_all_views", send_flag(request));
    }
    stmfFreeMemory(views);
    return result;
}

namespace {

// A listed view record that names its LU.
stmf_view_entry_t *listed_view(const char *guid_text, const stmfViewEntry &entry)
{
    // The shared converter leaves the GUID unset, so it is added here from a copy of the text.
    stmf_view_entry_t *view = lunward_view_record_from_entry(entry);
    if (view != nullptr)
        view->stmf_guid_str = lunward_strdup(guid_text);
    return view;
}

}  // namespace

// Meant for a single record; when none can be allocated the reply stays unchanged.
void lunward_copy_view_to_view_list(lunward_handle_t *, lunward_rpc_returned_data_t *reply, const char *guid_text,
                                    stmfViewEntry entry)
{
    stmf_view_entry_t *view = listed_view(guid_text, entry);
    if (view != nullptr)
        lunward_append_view_list_entry_to_ret_data(reply, view);
}

namespace {

// Appends the LU's views at *tail and leaves it at the new end, so that a
// node's whole view list is built in one pass.
void list_views_of(stmf_view_entry_t **&tail, stmfGuid *guid, const char *text)
{
    stmfViewEntryList *views = nullptr;
    // An LU whose views cannot be read adds nothing, and the caller is not told.
    if (stmfGetViewEntryList(guid, &views) != 0)
        return;
    for (uint32_t i = 0; i < views->cnt; i++) {
        stmf_view_entry_t *view = listed_view(text, views->ve[i]);
        if (view == nullptr)
            continue;
        *tail = view;
        // tail is a reference to the caller's pointer, so the next LU's views follow on directly.
        tail = &view->next;
    }
    stmfFreeMemory(views);
}

}  // namespace

int lunward_local_list_view(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *)
{
    flog(FLOG_WRITE | FLOG_DEBUG, "%sCMD: %s%s\n", LUNWARD_GREEN, "list-view", LUNWARD_RESET);
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    stmf_view_entry_t **tail = &reply->views_list;
    // Starts behind any views already in the reply.
    while (*tail != nullptr)
        tail = &(*tail)->next;
    stmfGuidList *guids = nullptr;
    // The full list is tried first. Only when the framework refuses it is the LU named in the
    // request listed alone.
    if (stmfGetLogicalUnitList(&guids) == 0) {
        for (uint32_t i = 0; i < guids->cnt; i++) {
            char *text = lunward_guid_to_str(&guids->guid[i]);
            if (text != nullptr)
                list_views_of(tail, &guids->guid[i], text);
            // The records hold their own copies, so this text can go after each LU.
            free(text);
        }
        stmfFreeMemory(guids);
    } else if (!lunward_is_RPC_NULL_value(request->lu_name)) {
        stmfGuid guid;
        lunward_str_to_guid("list-view", request->lu_name, &guid);
        list_views_of(tail, &guid, request->lu_name);
    }
    return 0;
}
