// The ALUA pair's sub-commands.  The node where alua-enable runs becomes
// the master (node id 0) and the other node gets id 1; each node writes its
// own ALUA.cfg when procedure 46 reaches it.  A pair needs exactly two
// nodes, so any other cluster is refused before a node is asked.
#include "lunward/cmd/alua_commands.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <unistd.h>

#include "lunward/lib/connections.h"
#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/local/alua_file.h"
#include "lunward/lib/local/printer_frame.h"
#include "lunward/lib/qzmapi_nodes.h"
#include "lunward/lib/utils.h"
#include "lunward/rpc/fanout.h"

using lunward_printer::Node;

namespace {

// The highest non-zero code of the collected replies.
int highest_code(const lunward_rpc_returned_data_list_t *replies)
{
    // Starts at 0, so an empty list gives 0, and entries without data are passed over. Replies of
    // 0, 22 and 5 give 22.
    int highest = 0;
    for (const lunward_rpc_returned_data_list_t *r = replies; r != nullptr; r = r->next)
        if (r->rpc_returned_data != nullptr && r->rpc_returned_data->return_code > highest)
            highest = r->rpc_returned_data->return_code;
    return highest;
}

// Sends the handle's own request, so a caller stores its arguments there first. The list left in
// *replies belongs to the caller, who has to free it.
int fan_out(lunward_handle_t *handle, const char *call_name, lunward_rpc_stub_t stub,
            lunward_rpc_returned_data_list_t **replies)
{
    *replies = nullptr;
    lunward_perform_rpc_call_on_all_cluster_nodes(handle, lunward_request_of(handle), call_name, stub, replies, B_FALSE);
    return highest_code(*replies);
}

// The pointer may be borrowed from the reply, so it must be used before the reply list is freed.
const char *host_or_unknown(const lunward_rpc_returned_data_t *reply)
{
    return reply->local_hostname != nullptr && reply->local_hostname[0] != '\0' ? reply->local_hostname : "unknown";
}

// A node id as alua-state's JSON shows it: -1 for none.
std::string shown_id(int id)
{
    return id == static_cast<int>(LUNWARD_ALUA_NO_NODE) ? "-1" : std::to_string(id);
}

std::string key(lunward_handle_t *handle, const char *name)
{
    return lunward_convert_to_camel_case(handle, name);
}

// The outer braces and the comma between the members are written by hand, hence depth 1 for both
// nodes. The text goes out in one call, complete.
void print_document(const Node &configuration, const Node &nodes)
{
    std::string out = "{\n";
    lunward_printer::render(out, configuration, 1);
    out += ",\n";
    lunward_printer::render(out, nodes, 1);
    out += "\n}\n";
    fputs(out.c_str(), stdout);
}

}  // namespace

// Finds out which of the two nodes this one is, sends both names with the configuration call, then
// starts the proxies. Both refusals come before the first fan-out, and the node list is released
// on every path.
int lunward_alua_enable(lunward_handle_t *handle)
{
    char host[256];
    if (gethostname(host, sizeof host) != 0)
        strcpy(host, "localhost");
    // gethostname need not terminate a name it had to cut, so the last byte is set by hand before
    // the buffer is used as a string.
    host[sizeof host - 1] = '\0';
    char **names = nullptr;
    int count = 0;
    // names and count start as null and 0, so if the lookup fills in nothing, the test below
    // refuses the cluster instead of reading names[0].
    lunward_qzmapi_count_and_list_nodes(&names, "127.0.0.1", &count);
    int result = 0;
    if (count != 2) {
        printf("Cluster returned invalid number of nodes (2 required) for ALUA (%d) - cannot configure ALUA.\n", count);
        result = EINVAL;
    } else {
        // Only case is ignored; a name with a domain does not match the same name without one.
        // With nodes "n1" and "n2" on host "N2", self is 1 and 1 - self picks "n1" as the other
        // node.
        int self = strcasecmp(names[0], host) == 0 ? 0 : strcasecmp(names[1], host) == 0 ? 1 : -1;
        if (self < 0) {
            fprintf(stderr, "Unable to locate this host name (%s) in list of cluster nodes - cannot configure ALUA.\n",
                    host);
            result = EINVAL;
        } else {
            printf("Enabling ALUA on %s and %s...\n", names[0], names[1]);
            fflush(stdout);
            lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
            // This node's name goes first, which makes it the master. The names are stored in the
            // request that fan_out sends, so this has to come before both calls.
            lunward_outbound_data_alua_set_nodes(request, names[self], names[1 - self]);
            lunward_rpc_returned_data_list_t *replies = nullptr;
            result = fan_out(handle, "lunward_enable_alua", lunward_rpc_alua_enable_1, &replies);
            for (const lunward_rpc_returned_data_list_t *r = replies; r != nullptr; r = r->next) {
                const lunward_rpc_returned_data_t *reply = r->rpc_returned_data;
                if (reply == nullptr || reply->return_code == 0)
                    continue;
                if (reply->warning_message != nullptr && reply->warning_message[0] != '\0')
                    fprintf(stderr, "ALUA configuration returned warning message on node %s: %s\n",
                            host_or_unknown(reply), reply->warning_message);
                else
                    fprintf(stderr, "ALUA configuration returned error on node %s: %s\n", host_or_unknown(reply),
                            lunward_strerror(reply->return_code));
            }
            // The next fan_out overwrites this pointer with null, so the first list would leak if
            // it were not freed here.
            lunward_free_rpc_returned_data_list(replies);
            // A proxy that did not start leaves the pair unusable: its
            // failure counts like that of the configuration.
            int started = fan_out(handle, "lunward_start_alua", lunward_rpc_alua_proxy_start_1, &replies);
            lunward_free_rpc_returned_data_list(replies);
            if (started > result)
                result = started;
            // The names are part of the shared request, so they can go only after the second
            // fan_out has sent it.
            lunward_outbound_data_alua_free_nodes(request);
            printf("ALUA enabled.\n");
        }
    }
    lunward_qzmapi_list_nodes_free(names, count);
    return result;
}

// Unlike lunward_alua_enable this checks no node count. fan_out has reduced the replies to a code,
// so the list is freed unread.
int lunward_alua_disable(lunward_handle_t *handle)
{
    printf("Disabling ALUA on all nodes - please wait...\n");
    fflush(stdout);
    lunward_rpc_returned_data_list_t *replies = nullptr;
    int result = fan_out(handle, "lunward_disable_alua", lunward_rpc_alua_disable_1, &replies);
    lunward_free_rpc_returned_data_list(replies);
    printf("ALUA has been disabled.\n");
    return result;
}

// Text output is printed step by step, while JSON is gathered in two nodes and printed once at the
// end, because it has to be one document.
int lunward_alua_state(lunward_handle_t *handle)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    const bool json = request->options_list.json_output;
    std::string path = lunward_alua_get_config_file_path();
    rpc_connections_t *local = lunward_rpc_connection_get_localhost_connection(handle->rpc_connections);
    std::string this_host = local != nullptr && local->hostname != nullptr ? local->hostname : "***unknown***";

    Node configuration = Node::container(Node::Object, "configuration");
    Node nodes = Node::container(Node::Object, "nodes");
    // Without a loaded configuration no node is asked and nothing is synced. The JSON keeps both
    // members, with nodes as an empty object.
    if (!lunward_outbound_data_alua_get_load_success(request)) {
        if (json) {
            configuration.children.push_back(Node::bare("enabled", 1, "false"));
            configuration.children.push_back(Node::bare("master", 1, "false"));
            print_document(configuration, nodes);
        } else {
            printf("\nALUA is disabled\n");
        }
        return 0;
    }

    alua_config_t config = request->alua_config;
    const bool master = lunward_alua_is_localhost_master(&config);
    const char *master_host = lunward_outbound_data_alua_get_master(request);
    const char *remote_host = lunward_outbound_data_alua_get_remote(request);
    master_host = master_host[0] != '\0' ? master_host : "*** NULL ***";
    remote_host = remote_host[0] != '\0' ? remote_host : "*** NULL ***";
    const int local_id = static_cast<int>(lunward_outbound_data_alua_get_node_id(request));
    // The pair's ids are 0 and 1, so the other one is derived: local 0 gives 1, local 1 gives 0.
    const int remote_id = local_id == 0 ? 1 : 0;
    rpc_connections_t *peer = lunward_get_remote_alua_node_rpc_connection(handle);
    std::string sync_host = peer != nullptr && peer->hostname != nullptr ? peer->hostname : "*** unknown ***";
    // Points into path's own buffer, so path must stay unchanged while file is in use.
    const char *file = !path.empty() ? path.c_str() : "*** not set ***";

    if (json) {
        auto &c = configuration.children;
        c.push_back(Node::bare("enabled", 1, "true"));
        c.push_back(Node::text(key(handle, "configuration-file"), 1, file));
        c.push_back(Node::bare("master", 1, master ? "true" : "false"));
        c.push_back(Node::text(key(handle, "master-host"), 1, master_host));
        c.push_back(Node::text(key(handle, "remote-host"), 1, remote_host));
        c.push_back(Node::text(key(handle, "this-host"), 1, this_host.c_str()));
        c.push_back(Node::bare(key(handle, "local-host-node-id"), 1, std::to_string(local_id)));
        c.push_back(Node::bare(key(handle, "remote-host-node-id"), 1, std::to_string(remote_id)));
        c.push_back(Node::text(key(handle, "remote-host-for-sync"), 1, sync_host.c_str()));
    } else {
        printf("\nALUA configuration detected (this host is %smaster)\n", master ? "" : "not ");
        printf(" Configuration file       : \"%s\"\n", file);
        printf(" Master host              : %s\n", master_host);
        printf(" Remote host              : %s\n", remote_host);
        printf(" Local  host node ID      : %d\n", local_id);
        printf(" Remote host node ID      : %d\n", remote_id);
        printf(" Remote host for sync     : %s\n", sync_host.c_str());
    }

    if (handle->rpc_connections == nullptr && !json)
        printf("\n *** No available RPC connections to interrogate nodes ***\n");
    for (rpc_connections_t *c = handle->rpc_connections; c != nullptr; c = c->next) {
        if (!c->is_alua_node)
            continue;
        const char *name = lunward_rpc_connection_get_hostname(c);
        // The reply can be null. Such a node still gets its JSON entry, with false and -1 in place
        // of the reported values, while the text form shows just its heading.
        lunward_rpc_returned_data_t *reply = lunward_rpc_call(c, request, lunward_rpc_get_alua_state_1, B_FALSE);
        if (json) {
            Node node = Node::container(Node::Object, name);
            bool sys_on = reply != nullptr && reply->alua_sys_enabled;
            bool cfg_on = reply != nullptr && reply->alua_cfg_enabled;
            // Derived from the local configuration, not from the reply. If this node is the
            // master, the peer compares false with true and shows false; if it is not, the peer
            // compares false with false and shows true.
            node.children.push_back(Node::bare("master", 1, (c->is_localhost != 0) == master ? "true" : "false"));
            node.children.push_back(Node::bare(key(handle, "system-alua-enabled"), 1, sys_on ? "true" : "false"));
            node.children.push_back(
                Node::bare(key(handle, "system-node-id"), 1, sys_on ? shown_id(reply->alua_sys_node_id) : "-1"));
            node.children.push_back(Node::bare(key(handle, "lunward-alua-enabled"), 1, cfg_on ? "true" : "false"));
            node.children.push_back(
                Node::bare(key(handle, "lunward-node-id"), 1, sys_on ? shown_id(reply->alua_cfg_node_id) : "-1"));
            nodes.children.push_back(node);
        } else {
            printf("\n%s%s reports\n", name, c->is_localhost ? " (this node)" : "");
            if (reply != nullptr) {
                printf("  SYSTEM ALUA enabled     : %s\n", reply->alua_sys_enabled ? "yes" : "no");
                if (reply->alua_sys_enabled)
                    printf("  SYSTEM Node ID          : %d\n", reply->alua_sys_node_id);
                printf("  LUNWARD ALUA enabled     : %s\n", reply->alua_cfg_enabled ? "yes" : "no");
                if (reply->alua_cfg_enabled)
                    printf("  LUNWARD Node ID          : %d\n", reply->alua_cfg_node_id);
                // System on and configured off prints the first line, the reverse prints the
                // second. The ids are compared only when the two flags agree.
                if (reply->alua_sys_enabled != reply->alua_cfg_enabled)
                    printf(reply->alua_sys_enabled ? "*** ALUA configured state is disabled, but system is enabled ***\n"
                                                   : "*** ALUA system state is disabled, but should be enabled ***\n");
                else if (reply->alua_sys_node_id != reply->alua_cfg_node_id)
                    printf("*** ALUA system node ID is incorrect ***\n");
            }
        }
        lunward_rpc_returned_data_t_free(reply);
    }
    if (!json)
        printf("\n");
    fflush(stdout);
    // Runs after the nodes were asked, so the report shows the state before the repair. The flush
    // above puts the text out first.
    lunward_alua_sync_to_system(handle);
    if (json)
        print_document(configuration, nodes);
    return 0;
}

// Borrows the shared request for one call. Afterwards the node name is null and view_entry is as
// it was found; an earlier node name is freed, not put back.
int lunward_perform_alua_sync(lunward_handle_t *handle, rpc_connections_t *from, rpc_connections_t *to)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    free(request->alua_node_to_restore_to);
    request->alua_node_to_restore_to = lunward_strdup(lunward_rpc_connection_get_hostname(to));
    stmf_view_entry_t *blank = nullptr;
    // blank records that the entry was made here, so one that was already in the request is
    // neither replaced nor freed.
    if (request->view_entry == nullptr) {
        blank = lunward_malloc_view_entry();
        request->view_entry = blank;
    }
    flog(FLOG_DEBUG, "Requesting ALUA sync from node '%s' -> '%s'\n", lunward_rpc_connection_get_hostname(from),
         lunward_rpc_connection_get_hostname(to));
    lunward_rpc_returned_data_t *reply = lunward_rpc_call(from, request, lunward_rpc_request_alua_sync_1, B_TRUE);
    // The node's own code goes only to the debug log: a code of 5 and one of 22 both come back as
    // EAGAIN, while a missing reply gives EINTR.
    int result;
    if (reply == nullptr) {
        flog(FLOG_DEBUG, "ALUA: remote request sync call failed!\n");
        result = EINTR;
    } else if (reply->return_code != 0) {
        flog(FLOG_DEBUG, "ALUA: remote request sync call returned non 0 exit code: %d\n", reply->return_code);
        result = EAGAIN;
    } else {
        flog(FLOG_DEBUG, "ALUA: remote sync requested.\n");
        result = 0;
    }
    lunward_rpc_returned_data_t_free(reply);
    if (blank != nullptr) {
        request->view_entry = nullptr;
        lunward_free_view_list(blank);
    }
    free(request->alua_node_to_restore_to);
    // Cleared because the next call begins by freeing this field; a stale pointer would be freed
    // twice.
    request->alua_node_to_restore_to = nullptr;
    return result;
}

// The pull direction: the peer gets the call, and this node is named as the one whose views are
// re-added.
int lunward_request_alua_sync(lunward_handle_t *handle)
{
    rpc_connections_t *peer = lunward_get_remote_alua_node_rpc_connection(handle);
    if (peer == nullptr) {
        flog(FLOG_DEBUG, "No ALUA remote node located!\n");
        return ENOENT;
    }
    rpc_connections_t *local = lunward_rpc_connection_get_localhost_connection(handle->rpc_connections);
    if (local == nullptr) {
        flog(FLOG_DEBUG, "Unable to locate my own hostname!\n");
        return ENOENT;
    }
    return lunward_perform_alua_sync(handle, peer, local);
}

// The push direction, with the last two arguments swapped: the call goes to this node and names
// the peer. Both connections are needed, one to call and one for its host name.
int lunward_request_alua_push_sync(lunward_handle_t *handle)
{
    rpc_connections_t *peer = lunward_get_remote_alua_node_rpc_connection(handle);
    if (peer == nullptr) {
        flog(FLOG_DEBUG, "No remote node located!\n");
        return ENOENT;
    }
    rpc_connections_t *local = lunward_rpc_connection_get_localhost_connection(handle->rpc_connections);
    if (local == nullptr) {
        flog(FLOG_DEBUG, "Unable to locate my own hostname!\n");
        return ENOENT;
    }
    return lunward_perform_alua_sync(handle, local, peer);
}
