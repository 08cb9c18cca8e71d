// Pushing this node's views to a peer on request.  The server is single
// threaded and calls the peer's server while it runs, so each call is bound
// by the time-out the caller sent.  Every unit and every view is tried, so
// that as many views as possible reach the peer; the first failure is what
// the caller learns.
#include "lunward/lib/mapping/alua_restore.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lunward/lib/connections.h"
#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/local/guid.h"
#include "lunward/lib/mapping/restore.h"
#include "lunward/lib/mapping/view_changes.h"
#include "lunward/lib/utils.h"
#include "lunward/rpc/connect.h"
#include "lunward/rpc/fanout.h"

namespace {

const flog_t console = FLOG_WRITE | FLOG_STDERR;
// The thisNodeId with which a request says that its sender has no ALUA; lunward_restore_to_remote
// then answers 0 and sends nothing.
const unsigned int no_alua_node_id = 2;

// Frees the four texts but neither the record nor its pointers, which are left dangling. Both uses
// therefore call lunward_clear_view_entry next, before the record is filled again, freed or left
// to the request.
void release_record_texts(stmf_view_entry_t *view)
{
    free(view->stmf_guid_str);
    free(view->host_group);
    free(view->target_group);
    free(view->lu_number);
}

}  // namespace

// Sends the views of one LU over a single connection, one call per view: an LU with three views
// costs one connect and three calls. Each view is copied into the request's own view_entry, so the
// request is both the order being served and the message going out.
int lunward_remote_add_views_for_LU(lunward_handle_t *handle, stmfGuid *guid, const char *volume)
{
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    struct timeval timeout;
    // The caller's time-out bounds the connect and is handed to the connection record too.
    timeout.tv_sec = request->rpc_timeout.seconds;
    timeout.tv_usec = request->rpc_timeout.useconds;
    const char *peer = request->alua_node_to_restore_to != nullptr ? request->alua_node_to_restore_to : "";
    flog(FLOG_WRITE | FLOG_DEBUG, "ALUA: remote sync - node to restore to is %s, timeout %d/%d\n", peer,
         static_cast<int>(timeout.tv_sec), static_cast<int>(timeout.tv_usec));
    stmfViewEntryList *views = nullptr;
    int rc = stmfGetViewEntryList(guid, &views);
    if (rc != 0) {
        flog(console, "ALUA: remote sync - ERROR could not get view entry list, code %d (%s)\n", rc,
             lunward_strerror(rc));
        return rc;
    }
    // An LU without views is a success and needs no connection to the peer.
    if (views->cnt == 0) {
        flog(console, "ALUA: remote sync - no views to restore for %s", volume);
        stmfFreeMemory(views);
        return 0;
    }
    flog(FLOG_DEBUG | FLOG_STDERR, "ALUA: restoring %d remote views to %s\n", static_cast<int>(views->cnt), peer);
    CLIENT *client = lunward_clnt_create_timed(peer, RPCVIEWS_PROG, RPCVIEWS_VERS, "tcp", &timeout);
    if (client == nullptr) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%sALUA: remote sync - ERROR Could not connect to local lunward RPC server %s: %s.%s\n",
             LUNWARD_RED, peer, clnt_spcreateerror(""), LUNWARD_RESET);
        stmfFreeMemory(views);
        return 4;
    }
    bool made_record = false;
    // A record that came with the request is emptied and reused. The texts go first, while the
    // record still points to them.
    if (request->view_entry != nullptr) {
        release_record_texts(request->view_entry);
        lunward_clear_view_entry(handle);
    } else {
        request->view_entry = lunward_malloc_view_entry();
        if (request->view_entry == nullptr) {
            flog(FLOG_WRITE | FLOG_DEBUG, "%s*** ALLOCATION ERROR: out of memory at %s in %s() line %d%s\n",
                 LUNWARD_RED, "alua_restore", __func__, __LINE__, LUNWARD_RESET);
            clnt_destroy(client);
            stmfFreeMemory(views);
            return ENOMEM;
        }
        // Decides the clean-up: a record made here is freed at the end, one found in the request
        // stays there, cleared.
        made_record = true;
    }
    rpc_connections_t *connection = lunward_rpc_connection_malloc_structure(client, peer, timeout, 1);
    // Without a connection record the client still belongs to this function and is destroyed here;
    // later the record that was made with it goes to lunward_rpc_connection_shutdown_all instead.
    if (connection == nullptr) {
        clnt_destroy(client);
        if (made_record)
            lunward_free_view_entry(handle);
        stmfFreeMemory(views);
        return ENOMEM;
    }
    flog(console, "ALUA: remote sync - restoring %d view %s for LU %s\n", static_cast<int>(views->cnt),
         views->cnt == 1 ? "entry" : "entries", volume);
    int result = 0;
    for (uint32_t i = 0; i < views->cnt; i++) {
        if (!lunward_copy_view_to_handle(handle, guid, &views->ve[i])) {
            flog(console, "ALUA: remote sync - copy view to handle failed - aborting retore!\n");
            result = ENOMEM;
            // Without a whole copy there is nothing to send, so this ends the LU's views; the
            // clean-up below still runs.
            break;
        }
        flog(console, "ALUA: remote sync - GUID for restore is %s\n", request->view_entry->stmf_guid_str);
        request->options_list.remote_only = TRUE;
        lunward_rpc_returned_data_t *reply = lunward_rpc_call(connection, request, lunward_rpc_add_view_1, B_TRUE);
        if (reply == nullptr) {
            flog(FLOG_WRITE, "ALUA: remote sync - *** request failed ***\n");
            // Only the first peer failure is kept and the loop goes on: a refused view, then a
            // call without an answer, then a success give EAGAIN, not 4.
            if (result == 0)
                result = 4;
        } else if (reply->return_code != 0) {
            flog(FLOG_DEBUG, "ALUA: remote sync - remote request sync returned non 0 exit code: %d\n",
                 reply->return_code);
            if (result == 0)
                result = EAGAIN;
        } else {
            flog(FLOG_DEBUG, "ALUA: remote sync - remote sync succeeded\n");
        }
        lunward_rpc_returned_data_t_free(reply);
    }
    release_record_texts(request->view_entry);
    lunward_clear_view_entry(handle);
    if (made_record)
        lunward_free_view_entry(handle);
    lunward_rpc_connection_shutdown_all(connection);
    stmfFreeMemory(views);
    return result;
}

// Walks the framework's LUs and hands those backed by a ZFS volume to
// lunward_remote_add_views_for_LU. The volume test needs a libzfs handle, opened only after the
// empty-list return and closed after the walk.
int lunward_remote_restore_all_LU_and_views(lunward_handle_t *handle)
{
    stmfGuidList *list = nullptr;
    int rc = stmfGetLogicalUnitList(&list);
    if (rc != 0) {
        flog(console, "ALUA: remote sync - error occurred obtaining logical unit list: %d(%s)\n", rc,
             lunward_strerror(rc));
        return rc;
    }
    if (list->cnt == 0) {
        flog(console, "ALUA: remote sync - no logical units to add to remote node.\n");
        stmfFreeMemory(list);
        return 0;
    }
    flog(console, "ALUA: remote sync - adding %d logical units to remote node.\n", static_cast<int>(list->cnt));
    libzfs_handle_t *zfs = libzfs_init();
    if (zfs == nullptr) {
        // errno may be 0 here; EIO stands in so that the failure cannot be returned as success.
        int error = errno != 0 ? errno : EIO;
        flog(console, "ALUA: remote sync - ERROR libzfs_init() failed - %s\n", strerror(error));
        stmfFreeMemory(list);
        return error;
    }
    int result = 0;
    for (uint32_t i = 0; i < list->cnt; i++) {
        int error = 0;
        char *volume = lunward_get_data_file_path(handle, &list->guid[i], &error);
        if (volume == nullptr) {
            flog(console, "ALUA: remote sync - unable to retrieve data file path - %s\n", lunward_strerror(error));
            continue;
        }
        flog(FLOG_WRITE | FLOG_DEBUG, "ALUA: remote sync - data file is '%s'\n", volume);
        if (lunward_zvol_is_zfs_volume(zfs, volume)) {
            flog(FLOG_WRITE | FLOG_DEBUG, "ALUA: remote sync - performing view(s) restore for %s.\n", volume);
            int unit = lunward_remote_add_views_for_LU(handle, &list->guid[i], volume);
            if (unit != 0) {
                flog(FLOG_WRITE | FLOG_DEBUG, "ALUA: remote sync - WARNING errors occured during remotly adding views for %s\n",
                     volume);
                // Keeps the first failing unit's code while the walk goes on: units returning 0, 4
                // and 11 give 4.
                if (result == 0)
                    result = unit;
            }
        } else {
            flog(FLOG_WRITE | FLOG_DEBUG, "ALUA: remote sync '%s' is not a zvol - not performing view(s) restore.\n",
                 volume);
        }
        free(volume);
    }
    libzfs_fini(zfs);
    stmfFreeMemory(list);
    return result;
}

// Checks the request before any LU is looked at: RPC switched off is an error, no ALUA a success
// with nothing done. Each return has its own trace exit, which an added return needs as well.
int lunward_restore_to_remote(lunward_handle_t *handle)
{
    LUNWARD_TRACE_ENTRY();
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    if (!request->options_list.rpc_enabled) {
        flog(FLOG_WRITE, "ALUA: remote sync - WARNING rpc is not active so the sync to the remote node has been aborted\n");
        LUNWARD_TRACE_EXIT();
        return EINVAL;
    }
    if (request->alua_config.thisNodeId == no_alua_node_id) {
        flog(FLOG_WRITE | FLOG_DEBUG, "ALUA: remote sync - ALUA is not configured - not performing sync\n");
        LUNWARD_TRACE_EXIT();
        return 0;
    }
    boolean_t enabled = B_FALSE;
    uint32_t node = 0;
    // Read for the log line only: neither a failed query nor a disabled state stops the sync.
    if (stmfGetAluaState(&enabled, &node) == 0)
        flog(FLOG_WRITE | FLOG_DEBUG, "ALUA: remote sync - enabled with node id %d\n", static_cast<int>(node));
    int result = lunward_remote_restore_all_LU_and_views(handle);
    if (result != 0)
        flog(FLOG_WRITE, "ALUA: remote sync - failed, %s\n", lunward_strerror(result));
    else
        flog(FLOG_WRITE, "ALUA: remote sync - succeeded\n");
    LUNWARD_TRACE_EXIT();
    return result;
}
