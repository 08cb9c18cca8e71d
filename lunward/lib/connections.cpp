// Connection records and their list.
#include "lunward/lib/connections.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lunward/lib/flog.h"

// On success the record takes over the client, which the list's shutdown later destroys; on null
// the client still belongs to the caller. The zeroed record has no successor, so it is a valid
// list by itself.
rpc_connections_t *lunward_rpc_connection_malloc_structure(CLIENT *client, const char *hostname,
                                                           struct timeval timeout, int node_count)
{
    LUNWARD_TRACE_ENTRY();
    auto *c = static_cast<rpc_connections_t *>(calloc(1, sizeof(rpc_connections_t)));
    if (c != nullptr) {
        c->clnt_handle = client;
        c->hostname = hostname != nullptr ? strdup(hostname) : nullptr;
        c->node_count = node_count;
        c->timeout = timeout;
    }
    LUNWARD_TRACE_EXIT();
    return c;
}

// Walks the links rather than the records, so an empty list needs no special case: the head itself
// is then the link that gets filled.
void lunward_rpc_connection_append(rpc_connections_t **head, rpc_connections_t *record)
{
    LUNWARD_TRACE_ENTRY();
    while (*head != nullptr)
        head = &(*head)->next;
    *head = record;
    LUNWARD_TRACE_EXIT();
}

// Takes the whole list, and the caller's head must not be used afterwards. Records of failed nodes
// have no client, hence the test before destroying it.
void lunward_rpc_connection_shutdown_all(rpc_connections_t *list)
{
    LUNWARD_TRACE_ENTRY();
    while (list != nullptr) {
        // Read before the record is freed, as the link goes with it.
        rpc_connections_t *next = list->next;
        if (list->clnt_handle != nullptr)
            clnt_destroy(list->clnt_handle);
        free(list->hostname);
        free(list->RPC_connection_error);
        free(list);
        list = next;
    }
    LUNWARD_TRACE_EXIT();
}

// Null means either no record or a node whose connection failed.
CLIENT *lunward_rpc_connection_get_client_handle(const rpc_connections_t *c)
{
    LUNWARD_TRACE_ENTRY();
    CLIENT *client = c != nullptr ? c->clnt_handle : nullptr;
    LUNWARD_TRACE_EXIT();
    return client;
}

// Never null, so it can go straight into a message. The text belongs to the record and lasts only
// as long as it does.
const char *lunward_rpc_connection_get_hostname(const rpc_connections_t *c)
{
    LUNWARD_TRACE_ENTRY();
    const char *name = (c != nullptr && c->hostname != nullptr) ? c->hostname : "(unknown host)";
    LUNWARD_TRACE_EXIT();
    return name;
}

boolean_t lunward_rpc_connection_is_localhost(const rpc_connections_t *c)
{
    return c != nullptr && c->is_localhost ? B_TRUE : B_FALSE;
}

boolean_t lunward_rpc_connection_have_localhost(const rpc_connections_t *list)
{
    for (; list != nullptr; list = list->next)
        if (list->is_localhost)
            return B_TRUE;
    return B_FALSE;
}

// Warns on standard error when no local record exists and then returns null;
// lunward_rpc_connection_have_localhost answers the same question silently.
rpc_connections_t *lunward_rpc_connection_get_localhost_connection(rpc_connections_t *list)
{
    LUNWARD_TRACE_ENTRY();
    for (; list != nullptr; list = list->next)
        if (list->is_localhost)
            break;
    if (list == nullptr)
        flog(FLOG_STDERR,
             "lunward_rpc_connection_get_localhost_connection(): ***WARNING*** no localhost connection!\n");
    LUNWARD_TRACE_EXIT();
    return list;
}

// Unlike lunward_rpc_connection_get_hostname this has no substitute text: without a local record
// the result is null.
const char *lunward_rpc_connection_get_localhost(const rpc_connections_t *list)
{
    LUNWARD_TRACE_ENTRY();
    for (; list != nullptr; list = list->next)
        if (list->is_localhost)
            break;
    if (list == nullptr)
        flog(FLOG_STDERR, "WARNING: no localhost connection\n");
    LUNWARD_TRACE_EXIT();
    return list != nullptr ? list->hostname : nullptr;
}

// A node counts as failed by its stored error text, not by call_errno, so clearing the text is
// enough to take it out of this check.
boolean_t lunward_rpc_connection_check_for_any_connection_errors(const rpc_connections_t *list)
{
    LUNWARD_TRACE_ENTRY();
    boolean_t any = B_FALSE;
    for (; list != nullptr; list = list->next)
        if (list->RPC_connection_error != nullptr)
            any = B_TRUE;
    LUNWARD_TRACE_EXIT();
    return any;
}

// Nulling the pointer after the free matters: the error check reads it, and the shutdown frees it
// again.
void lunward_rpc_connection_clear_connection_error(rpc_connections_t *c)
{
    if (c == nullptr)
        return;
    free(c->RPC_connection_error);
    c->RPC_connection_error = nullptr;
}

// Skip marks stay on the records until they are lifted here for the whole list.
void lunward_rpc_connection_reset_skip_settings(rpc_connections_t *list)
{
    for (; list != nullptr; list = list->next)
        list->skip_this_connection = B_FALSE;
}

// Call it right after the failure, before another RPC operation replaces the library's error state
// that the text and the code are taken from.
void lunward_rpc_connection_set_error(rpc_connections_t *c, const char *what)
{
    if (c == nullptr)
        return;
    flog(FLOG_DEBUG, "Connection error no: %d\n", rpc_createerr.cf_stat);
    char *text = c->clnt_handle != nullptr ? clnt_sperror(c->clnt_handle, what) : clnt_spcreateerror(what);
    // The old text is released first, so repeated failures on one node keep just the latest. The
    // new one is copied because the library reuses its message buffer.
    free(c->RPC_connection_error);
    c->RPC_connection_error = strdup(text != nullptr ? text : what);
    // The library's texts may end in a newline; the report prints them in brackets.
    if (c->RPC_connection_error != nullptr)
        c->RPC_connection_error[strcspn(c->RPC_connection_error, "\n")] = '\0';
    // A first choice of code, taken from the last client creation; the check below may replace it,
    // so it has to run afterwards.
    c->call_errno = rpc_createerr.cf_stat == RPC_RPCBFAILURE ? LUNWARD_ERR_RPCBIND_FAILED : LUNWARD_ERR_CALL_FAILED;
    // A server that answered but refused the caller is up: the refusal
    // gets its own code, so that nobody goes looking for a dead server.
    if (c->clnt_handle != nullptr) {
        struct rpc_err error;
        clnt_geterr(c->clnt_handle, &error);
        if (error.re_status == RPC_AUTHERROR)
            c->call_errno = LUNWARD_ERR_CALL_REFUSED;
    }
}
