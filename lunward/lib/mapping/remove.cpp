// Taking a pool's LUs and views off this node when the pool leaves it.  The
// framework may hold on to a busy LU, so the removal passes over the LUs
// again, with a pause, until none of the pool is left.  In an ALUA pair the
// LUs go into standby instead (one pass), so the peer can take them over.
#include "lunward/lib/mapping/backup.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "lunward/lib/comstar_event.h"
#include "lunward/lib/families.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/local/alua_file.h"
#include "lunward/lib/local/guid.h"
#include "lunward/lib/local/local_ops.h"
#include "lunward/lib/mapping/view_changes.h"
#include "lunward/lib/utils.h"
#include "lunward/rpc/fanout.h"

namespace {

// True only for a dataset below the handle's pool; a handle without a pool, or a null dataset,
// belongs to none, so such an LU is left alone.
bool in_pool(const lunward_handle_t *handle, const char *dataset)
{
    if (handle->zpool == nullptr || dataset == nullptr)
        return false;
    // The slash test keeps pools with a common prefix apart. For pool "tank" the length is 4:
    // "tank/vol1" has '/' at index 4 and matches, "tank2/vol1" has '2' there and does not, and
    // "tank" alone has its terminator there and does not. Index 4 is read only after the first 4
    // characters matched, so it stays inside the string.
    size_t length = strlen(handle->zpool);
    return strncmp(dataset, handle->zpool, length) == 0 && dataset[length] == '/';
}

// What to do about views left under the GUID of a deleted LU.
std::string views_left_hint(const std::string &guid)
{
    return "They stay stored under its GUID and come back with the LU when its zvol is imported again; the "
           "pool's next restore removes those its database does not hold, or run 'lunward -l remove-view -a -l " +
           guid + "'";
}

// Names on stderr the pool's LUs that are still registered here.
void say_left(lunward_handle_t *handle, libzfs_handle_t *zfs)
{
    // Best effort: if the list cannot be read, nothing is named and the caller's own message has
    // to do. The membership test is the one lunward_get_LU_count uses for a pool, so the LUs named
    // here are the ones counted there.
    stmfGuidList *list = nullptr;
    if (stmfGetLogicalUnitList(&list) != 0 || list == nullptr)
        return;
    for (uint32_t i = 0; i < list->cnt; i++) {
        int error = 0;
        char *dataset = lunward_get_data_file_path(handle, &list->guid[i], &error);
        if (dataset != nullptr && in_pool(handle, dataset) && lunward_zvol_is_zfs_volume(zfs, dataset)) {
            char *text = lunward_guid_to_str(&list->guid[i]);
            flog(FLOG_WRITE | FLOG_STDERR, "ERROR: LU %s (%s) is still registered on this node\n", text != nullptr ? text : "unknown",
                 dataset);
            free(text);
        }
        free(dataset);
    }
    stmfFreeMemory(list);
}

}  // namespace

// Counts what a removal pass would still have to work on; lunward_remove_LUs_and_views decides by
// it whether to try again. Returns -1 when the list cannot be read, which is kept apart from a
// count of 0.
int lunward_get_LU_count(lunward_handle_t *handle, libzfs_handle_t *zfs)
{
    stmfGuidList *list = nullptr;
    int rc = stmfGetLogicalUnitList(&list);
    if (rc != 0) {
        flog(FLOG_WRITE, "ERROR: Error occurred on logical unit list get: %s\n", lunward_strerror(rc));
        return -1;
    }
    int count = 0;
    // An unsync pass does not ask which pool an LU belongs to, so the count takes in every
    // registered LU as well.
    if (handle->lunward_rpc_outbound_data->options_list.request_alua_unsync) {
        count = static_cast<int>(list->cnt);
    } else {
        for (uint32_t i = 0; i < list->cnt; i++) {
            int error = 0;
            char *dataset = lunward_get_data_file_path(handle, &list->guid[i], &error);
            // An LU without a data file path, as one in standby may be, drops out of the count, so
            // it does not by itself cause another try.
            if (dataset == nullptr) {
                flog(FLOG_DEBUG, "lunward_get_LU_count(): unable to retrieving data file path (in standby?) - %s [errno %d]\n",
                     lunward_strerror(error), error);
                continue;
            }
            // The pass also leaves alone an LU of the pool that is not backed by a ZFS volume.
            // Counting it here would keep the retries going to the last one for something no pass
            // removes.
            if (in_pool(handle, dataset) && lunward_zvol_is_zfs_volume(zfs, dataset))
                count++;
            free(dataset);
        }
    }
    stmfFreeMemory(list);
    return count;
}

// Borrows the handle's own request to run a "remove all views of this GUID" on the peer only, then
// puts the request back as the caller had it. The handle must not be used for anything else during
// the call.
int lunward_remove_views_on_remote(lunward_handle_t *handle, const stmfGuid *guid)
{
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    options_list_t &options = request->options_list;
    // The backup has to come before the first change to the options, and its matching restore
    // after the call. all_views and lu_name are saved separately in locals.
    lunward_backup_local_and_remote_rpc_settings(handle);
    bool_t all_views = options.all_views;
    char *lu_name = request->lu_name;
    options.remote_only = TRUE;
    options.local_only = FALSE;
    options.all_views = TRUE;
    request->lu_name = lunward_guid_to_str(guid);
    int result = lunward_remove_view(handle);
    const char *guid_text = request->lu_name != nullptr ? request->lu_name : "unknown";
    if (result != 0)
        flog(FLOG_WRITE | FLOG_DEBUG, "Removing all remote views (-a remove) for GUID %s: %sfailed: %s%s", guid_text,
             LUNWARD_RED, lunward_strerror(result), LUNWARD_RESET);
    else
        flog(FLOG_WRITE | FLOG_DEBUG, "Removing all remote views (-a remove) for GUID %s: %sOK%s", guid_text,
             LUNWARD_GREEN, LUNWARD_RESET);
    // The GUID text belongs to this function, the previous lu_name to the caller. Freeing must
    // come before the pointer is put back, or the caller's string would be freed and the GUID text
    // leaked.
    free(request->lu_name);
    request->lu_name = lu_name;
    options.all_views = all_views;
    lunward_restore_local_and_remote_rpc_settings(handle);
    return result;
}

// Deletes the LU first and its views second, working by GUID throughout. Returns 0, or the
// framework's code for the failed delete, the failed view list or the last view that would not go.
int lunward_remove_LU_and_associated_views(lunward_handle_t *handle, const stmfGuid *guid)
{
    // The framework's calls take a non-const GUID, so they get a local copy.
    stmfGuid id = *guid;
    char *text = lunward_guid_to_str(&id);
    flog(FLOG_WRITE | FLOG_DEBUG | FLOG_NONL, "Deleting logical unit %s: ", text != nullptr ? text : "unknown");
    free(text);
    int rc = stmfDeleteLu(&id);
    // An LU that is already gone counts as deleted, so that its stored views are still cleaned up.
    // After any other error the function leaves with the views untouched.
    if (rc != 0 && rc != STMF_ERROR_NOT_FOUND) {
        flog(FLOG_WRITE | FLOG_DEBUG | FLOG_NOTIME, "%s- failed: %s%s\n", LUNWARD_RED, lunward_strerror(rc),
             LUNWARD_RESET);
        return rc;
    }
    flog(FLOG_WRITE | FLOG_DEBUG | FLOG_NOTIME, "%sOK.%s\n", LUNWARD_GREEN, LUNWARD_RESET);
    // With keep_views the view entries stay stored under the GUID and return when the LU is
    // imported again.
    if (handle->lunward_rpc_outbound_data->options_list.keep_views)
        return 0;
    // From here the LU is gone: a later pass no longer sees it, so what is
    // left of its views is said now, with the way to remove them.
    char *guid_text = lunward_guid_to_str(&id);
    std::string shown = guid_text != nullptr ? guid_text : "unknown";
    free(guid_text);
    stmfViewEntryList *views = nullptr;
    rc = stmfGetViewEntryList(&id, &views);
    if (rc != 0) {
        flog(FLOG_WRITE, "%sERROR: Could not get view entry list: %s%s\n", LUNWARD_RED, lunward_strerror(rc),
             LUNWARD_RESET);
        flog(FLOG_WRITE | FLOG_STDERR, "ERROR: LU %s is deleted, but its views could not be read to remove them: %s. %s\n",
             shown.c_str(), lunward_strerror(rc), views_left_hint(shown).c_str());
        return rc;
    }
    flog(FLOG_WRITE | FLOG_DEBUG, "Removing all local view (total of %d registered in STMF).",
         static_cast<int>(views->cnt));
    int result = 0, removed = 0, failed = 0;
    // One view that fails does not stop the rest. With three views of which the second fails,
    // removed ends at 2, failed at 1, and result holds the second view's code, since a later
    // success does not clear it.
    for (uint32_t i = 0; i < views->cnt; i++) {
        // The framework wants the entry's own veIndex, which need not equal its position i in the
        // list.
        rc = stmfRemoveViewEntry(&id, views->ve[i].veIndex);
        if (rc == 0) {
            removed++;
        } else {
            failed++;
            result = rc;
        }
    }
    flog(FLOG_WRITE | FLOG_DEBUG, "Total of %d view%s removed OK, %d failure%s.", removed, removed == 1 ? "" : "s",
         failed, failed == 1 ? "" : "s");
    if (failed > 0)
        flog(FLOG_WRITE | FLOG_STDERR, "ERROR: LU %s is deleted, but %d of its %d views could not be removed: %s. %s\n",
             shown.c_str(), failed, static_cast<int>(views->cnt), lunward_strerror(result),
             views_left_hint(shown).c_str());
    stmfFreeMemory(views);
    return result;
}

// One pass over the registered LUs. Each LU that qualifies goes one of three ways: its views are
// removed on the peer (unsync), it is put in standby (ALUA without force), or it is deleted here
// with its views. attempt counts from 0 and serves only the log. A failed LU does not end the
// pass; the last failure is what is returned.
int lunward_remove_all_LU_and_views(lunward_handle_t *handle, libzfs_handle_t *zfs, int attempt)
{
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    const options_list_t &options = request->options_list;
    stmfGuidList *list = nullptr;
    int rc = stmfGetLogicalUnitList(&list);
    if (rc != 0) {
        flog(FLOG_WRITE | FLOG_DEBUG, "ERROR: retrieving logical unit list - %s [errno %d]\n", lunward_strerror(rc), rc);
        return rc;
    }
    if (list == nullptr) {
        flog(FLOG_WRITE | FLOG_DEBUG, "ERROR: retrieving logical unit list is NULL, but stmfGetLogicalUnitList returned success!\n");
        return 0;
    }
    if (list->cnt == 0) {
        flog(FLOG_WRITE | FLOG_DEBUG, "Logical unit list is empty\n");
        stmfFreeMemory(list);
        return 0;
    }
    flog(FLOG_WRITE | FLOG_DEBUG, "Logical unit list shows %d entries\n", static_cast<int>(list->cnt));
    bool alua = lunward_alua_test_configuration_exists();
    int result = 0;
    long standby_total = 0;
    for (uint32_t i = 0; i < list->cnt; i++) {
        stmfGuid *guid = &list->guid[i];
        int error = 0;
        char *dataset = lunward_get_data_file_path(handle, guid, &error);
        // Without a path neither the pool nor the zvol can be checked, so the LU is passed over,
        // in an unsync too.
        if (dataset == nullptr)
            continue;
        char *text = lunward_guid_to_str(guid);
        flog(FLOG_WRITE | FLOG_DEBUG | FLOG_NONL, " LU %d GUID '%s', ==> '%s' (attempt %d)", static_cast<int>(i) + 1,
             text != nullptr ? text : "Unknown", dataset, attempt + 1);
        free(text);
        if (options.request_alua_unsync) {
            flog(FLOG_DEBUG, "called with request_alua_unsync == TRUE, all views being removed.\n");
        } else if (!in_pool(handle, dataset)) {
            flog(FLOG_WRITE | FLOG_NOTIME, ": %s%snot member of %s, skipping%s\n", LUNWARD_BLUE, "\033[1m",
                 handle->zpool != nullptr ? handle->zpool : "", LUNWARD_RESET);
            free(dataset);
            continue;
        } else {
            flog(FLOG_WRITE | FLOG_NOTIME, ": member of %s, %s\n", handle->zpool, "removing");
        }
        // The path is needed for this last check only, so it is freed before the branches, and
        // none of them has to release it.
        bool volume = lunward_zvol_is_zfs_volume(zfs, dataset);
        free(dataset);
        if (!volume)
            continue;
        if (options.request_alua_unsync) {
            lunward_remove_views_on_remote(handle, guid);
        } else if (alua && !options.force_view_remove) {
            flog(FLOG_WRITE | FLOG_NONL, "ALUA: placing LU in standby mode 'stmfLuStandby()': ");
            struct timeval before;
            long taken = 0;
            lunward_start_utimer(&before);
            rc = stmfLuStandby(guid);
            lunward_stop_utimer(&before, &taken);
            // Times are in microseconds, this LU's first and the pass's running total in brackets.
            // The %06ld keeps the zeros of the fraction: 1000042 prints as 1.000042.
            standby_total += taken;
            if (rc != 0) {
                flog(FLOG_WRITE | FLOG_NOTIME, "%sfailed in - %ld.%06ld (%ld.%06ld) seconds, %s%s\n", LUNWARD_RED,
                     taken / 1000000, taken % 1000000, standby_total / 1000000, standby_total % 1000000,
                     lunward_strerror(rc), LUNWARD_RESET);
                result = rc;
            } else {
                flog(FLOG_WRITE | FLOG_NOTIME, "%sOK in %ld.%06ld (%ld.%06ld) seconds.%s\n", LUNWARD_GREEN,
                     taken / 1000000, taken % 1000000, standby_total / 1000000, standby_total % 1000000, LUNWARD_RESET);
            }
        } else {
            if (options.force_view_remove && alua)
                flog(FLOG_WRITE, "Removing views as force option (-f) specified (even when ALUA active).\n");
            if (lunward_remove_LU_and_associated_views(handle, guid) != 0) {
                flog(FLOG_WRITE, "Error in remove of LUs/views\n");
                // The details are logged already, so 1 only marks that a delete failed;
                // lunward_remove_LUs_and_views tests for this value to choose its message. Standby
                // failures keep the framework's code instead, and the two do not mix, as alua and
                // force are the same for the whole pass.
                result = 1;
            }
        }
    }
    // Sent once per pass, even when some LUs failed, but not when the list was empty or could not
    // be read.
    QZEventMan_create_comstar_sync_event("view", request->originating_host, "lunward_remove_all_LU_and_views", B_TRUE);
    stmfFreeMemory(list);
    return result;
}

// Runs the passes, then checks what is left and tells the operator. Returns 0, an errno value when
// libzfs does not start, the last pass's result, or LUNWARD_REMOVE_INCOMPLETE when LUs remain
// outside ALUA.
int lunward_remove_LUs_and_views(lunward_handle_t *handle)
{
    LUNWARD_TRACE_ENTRY();
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    const options_list_t &options = request->options_list;
    // A max_view_unloads of 0 means not set and gives the default number of tries.
    int tries = request->max_view_unloads != 0 ? request->max_view_unloads : LUNWARD_DEFAULT_VIEW_UNLOADS;
    libzfs_handle_t *zfs = libzfs_init();
    if (zfs == nullptr) {
        // errno may still be 0 here, and returning that would read as success, so EIO stands in.
        int error = errno != 0 ? errno : EIO;
        flog(FLOG_WRITE | FLOG_STDERR, "%s(): ERROR libzfs_init() failed - %s\n", "lunward_remove_LUs_and_views",
             strerror(error));
        LUNWARD_TRACE_EXIT();
        return error;
    }
    std::string timings = lunward_path(LUNWARD_TIMINGS_FILE);
    bool alua = lunward_alua_test_configuration_exists();
    struct timeval timer;
    long taken = 0;
    lunward_start_utimer(&timer);
    // This first count feeds only the log; the loop below makes its first pass even when it is 0.
    int count = lunward_get_LU_count(handle, zfs);
    if (count != 0)
        flog(FLOG_WRITE | FLOG_DEBUG, "%s %d LU%s; retry attempts set to %d.", alua ? "Active->Standby on" : "Removing",
             count, count >= 2 ? "s" : "", tries);
    else
        flog(FLOG_WRITE | FLOG_DEBUG, "There are 0 views to remove from the system!");
    lunward_stop_utimer(&timer, &taken);
    lunward_log_timer(timings.c_str(), taken, "REMOVE: Time taken to read LU count - lunward_get_LU_count()");

    int result = 0, made = 0;
    taken = 0;
    lunward_start_utimer(&timer);
    for (int i = 0; i < tries; i++) {
        made = i + 1;
        // Each pass overwrites result, so a failure in an early try is forgotten once a later pass
        // succeeds.
        result = lunward_remove_all_LU_and_views(handle, zfs, i);
        // Unsync and ALUA end after one pass, also when -f makes that pass delete LUs.
        if (options.request_alua_unsync || alua)
            break;
        count = lunward_get_LU_count(handle, zfs);
        // Leaving on the last try avoids a pause with nothing after it. With 3 tries and an LU
        // that stays busy, passes run at i = 0, 1 and 2, the pauses follow the first two, and made
        // ends at 3.
        if (count < 1 || i == tries - 1)
            break;
        flog(FLOG_WRITE | FLOG_NOTIME | FLOG_NONL, "[%sretry %d in %d secs%s] ", LUNWARD_RED, i, handle->sleep_time,
             LUNWARD_RESET);
        // A negative sleep_time cast to unsigned would be an enormous wait, so it becomes no wait.
        sleep(static_cast<unsigned>(handle->sleep_time > 0 ? handle->sleep_time : 0));
    }
    lunward_stop_utimer(&timer, &taken);
    lunward_log_timer(timings.c_str(), taken, "REMOVE: Time taken to remove LU's and views");

    // An unsync is not checked afterwards: it removes views on the peer and leaves the LUs
    // registered here, so a count would show them all.
    if (!options.request_alua_unsync) {
        taken = 0;
        lunward_start_utimer(&timer);
        count = lunward_get_LU_count(handle, zfs);
        if (!alua && count > 0) {
            flog(FLOG_WRITE, "%sWARNING: failed to remove views/LUs after %d attempts.%s\n", LUNWARD_RED, made,
                 LUNWARD_GREEN);
            // Replaces whatever the last pass returned, so LUs left over are reported the same way
            // whether that pass gave 0 or an error.
            result = LUNWARD_REMOVE_INCOMPLETE;
        }
        lunward_stop_utimer(&timer, &taken);
        lunward_log_timer(timings.c_str(), taken, "REMOVE: Time taken to check removed views");
        const char *pool = handle->zpool != nullptr ? handle->zpool : "";
        if (result == LUNWARD_REMOVE_INCOMPLETE) {
            say_left(handle, zfs);
            flog(FLOG_WRITE | FLOG_STDERR,
                 "ERROR: the LUs and views of pool '%s' are not all removed from this node after %d tries (the "
                 "framework kept the LUs above busy); the database keeps them: run 'lunward remove %s' again once "
                 "they are free\n",
                 pool, made, pool);
        } else if (result != 0) {
            // One pass in an ALUA pair: an LU the framework would not put in
            // standby (or, with -f, delete) is said only here.
            say_left(handle, zfs);
            // The 1 is this code's own mark for a failed delete and not a framework error, so it
            // is not put through lunward_strerror.
            if (result == 1)
                flog(FLOG_WRITE | FLOG_STDERR, "ERROR: the removal of pool '%s' from this node failed: what was left is "
                     "named above\n", pool);
            else
                flog(FLOG_WRITE | FLOG_STDERR, "ERROR: the removal of pool '%s' from this node failed: %s; run 'lunward "
                     "remove %s' again\n", pool, lunward_strerror(result), pool);
        }
    }
    libzfs_fini(zfs);
    LUNWARD_TRACE_EXIT();
    return result;
}

// The flag turns the shared removal into a single pass that removes views on the peer, for LUs of
// any pool. It stays set in the handle afterwards, so later calls with the same handle see it too.
int lunward_request_alua_unsync(lunward_handle_t *handle)
{
    handle->lunward_rpc_outbound_data->options_list.request_alua_unsync = TRUE;
    return lunward_remove_LUs_and_views(handle);
}
