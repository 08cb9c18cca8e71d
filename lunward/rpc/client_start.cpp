// Client start-up.  Without a cluster monitor the tool still reaches this
// host's server and the ALUA peer, so that a pair keeps working while the
// monitor is down.  The noop answers decide whether RPC counts as enabled.
#include "lunward/rpc/client_start.h"

#include <cstring>
#include <rpc/rpc.h>

#include "lunward/lib/connections.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/local/alua_file.h"
#include "lunward/lib/qzmapi_nodes.h"
#include "lunward/rpc/connect.h"
#include "lunward/rpc/fanout.h"

namespace {

// Fills the handle's connection list and then probes its entries. A positive node count leaves the
// connecting to lunward_rpc_connect_all_nodes; otherwise this host is connected first and then the
// ALUA peer, if one is configured. The pair is marked once the list is complete, and the noop pass
// comes last because it needs the clients.
const char *const local_host = "127.0.0.1";

// The message is a format for four strings: colour, host, RPC error text and colour reset. Its
// wording also picks the log level, so rewording it can change what reaches the console. Null
// means a failed connect or no memory for the record.
rpc_connections_t *connect_one(const char *host, const struct timeval &timeout, const char *message)
{
    CLIENT *client = lunward_clnt_create_timed(host, RPCVIEWS_PROG, RPCVIEWS_VERS, "tcp", &timeout);
    if (client == nullptr) {
        // Only the local server's absence also goes to the console.
        flog_t level = FLOG_WRITE | FLOG_DEBUG;
        if (strstr(message, "local") != nullptr)
            level |= FLOG_STDERR;
        flog(level, message, LUNWARD_RED, host, clnt_spcreateerror(""), LUNWARD_RESET);
        return nullptr;
    }
    rpc_connections_t *c = lunward_rpc_connection_malloc_structure(client, host, timeout, 2);
    // Without a record nothing would own the client, so it is destroyed here.
    if (c == nullptr)
        clnt_destroy(client);
    return c;
}

}  // namespace

int lunward_rpc_initialize(lunward_handle_t *handle)
{
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    struct timeval timeout = {request->rpc_timeout.seconds, request->rpc_timeout.useconds};
    // Not one duration: tv_sec holds the age in seconds up to which a failure marker counts, and
    // tv_usec the microseconds that then replace the normal ones.
    struct timeval reduced = {request->rpc_timeout.rpc_reduced_expire, request->rpc_timeout.rpc_reduced_timeout};

    // Comes before the connecting, because the branch without a cluster reads the peer's name from
    // the request's ALUA configuration.
    lunward_alua_assign_proxy_variables(handle, B_TRUE);
    int api_error = 0;
    int count = lunward_qzmapi_get_node_count(local_host, &api_error);
    if (count > 0) {
        // The null list makes the callee fetch the node names itself, and 0 retries means that it
        // does not wait for nodes to appear. A node that fails to connect still gets a record,
        // with its error text.
        handle->rpc_connections = lunward_rpc_connect_all_nodes(timeout, reduced, 0, nullptr, 0, 0);
        if (handle->rpc_connections == nullptr)
            return LUNWARD_NO_CONNECTION;
        flog(FLOG_WRITE | FLOG_DEBUG, "%sQZM-5 reports this is a cluster of %d nodes.%s\n", LUNWARD_MAGENTA,
             handle->rpc_connections->node_count, LUNWARD_RESET);
    } else {
        flog(FLOG_WRITE | FLOG_DEBUG, "Creating local LUNWARD RPC client connection on %s with timeout %d seconds.\n",
             local_host, static_cast<int>(timeout.tv_sec));
        rpc_connections_t *local =
            connect_one(local_host, timeout, "%sERROR: Could not connect to local lunward RPC server %s: %s.%s\n");
        if (local == nullptr)
            return LUNWARD_NO_CONNECTION;
        // Set by hand, as connect_one does not know which host is local; the fan-out picks its
        // local node by this flag.
        local->is_localhost = B_TRUE;
        lunward_rpc_connection_append(&handle->rpc_connections, local);
        const char *remote = request->alua_config.remoteNode;
        if (remote != nullptr && remote[0] != '\0') {
            rpc_connections_t *peer =
                connect_one(remote, timeout, "%sERROR: Could not remote connect to lunward RPC server %s: %s.%s\n");
            if (peer == nullptr)
                return LUNWARD_NO_CONNECTION;
            lunward_rpc_connection_append(&handle->rpc_connections, peer);
        } else {
            flog(FLOG_WRITE | FLOG_DEBUG, "Note (lunward): no remote ALUA node defined - not attempting remote RPC connect.\n");
        }
    }
    if (!lunward_rpc_connection_have_localhost(handle->rpc_connections))
        flog(FLOG_WRITE | FLOG_DEBUG | FLOG_STDERR, "%sWARNING: Could not locate LOCAL lunward RPC server in connection list!%s\n",
             LUNWARD_RED, LUNWARD_RESET);
    // Needs the finished list, since the add-view fan-out later calls only connections marked as
    // ALUA nodes.
    lunward_bind_alua_nodes_to_rpc_connections(handle);

    int result = 0;
    for (rpc_connections_t *c = handle->rpc_connections; c != nullptr; c = c->next) {
        const char *host = lunward_rpc_connection_get_hostname(c);
        if (c->RPC_connection_error != nullptr) {
            flog(FLOG_WRITE | FLOG_DEBUG, "%sERROR: (connection test) - could not remote connect to lunward RPC server %s: %s.%s\n",
                 LUNWARD_RED, host, c->RPC_connection_error, LUNWARD_RESET);
            continue;
        }
        flog(FLOG_WRITE | FLOG_DEBUG, "%sChecking RPC client connection to QZM-5 node %s [%s] with timeout %d.%d sec/usec.%s\n",
             LUNWARD_MAGENTA, host, c->is_localhost ? "local" : "remote", static_cast<int>(c->timeout.tv_sec),
             static_cast<int>(c->timeout.tv_usec), LUNWARD_RESET);
        // The failure is named just below; the call itself stays quiet.
        lunward_rpc_returned_data_t *reply = lunward_rpc_call(c, request, lunward_noop_1, B_FALSE);
        // A node without a reply leaves the result as the nodes before it set it.
        if (reply == nullptr) {
            flog(FLOG_WRITE | FLOG_STDERR, "%s rpc version call to %s failed: %s\n", "RPC[Client (localhost) >]:", host,
                 c->RPC_connection_error != nullptr ? c->RPC_connection_error : "unknown error");
            continue;
        }
        if (reply->return_code != 0) {
            result = reply->return_code;
            flog(FLOG_STDOUT, "Remote NOOP call returned non zero exit code: %d - %s\n", reply->return_code,
                 lunward_strerror(reply->return_code));
        } else {
            // The last reply wins: codes 5 then 0 give 0, while 0 then 5 give 5. One good answer
            // is enough to enable RPC, and a later failure does not take that back.
            result = 0;
            request->options_list.rpc_enabled = TRUE;
            flog(FLOG_WRITE, "%s: RPC version is %s\n", host, reply->lunward_version != nullptr ? reply->lunward_version : "");
        }
        // Freed only after the version has been logged, as that string belongs to the reply.
        lunward_rpc_returned_data_t_free(reply);
    }
    return result;
}
