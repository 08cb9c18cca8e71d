// The "RPCMetaData" block: this build's identity and that of every node's
// server, asked over RPC.  It sits above the build identity (lib/version)
// because it connects to the nodes.
#include "lunward/rpc/server_meta_data.h"

#include <cstdio>
#include <string>
#include <vector>

#include "lunward/lib/connections.h"
#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/json_string.h"
#include "lunward/lib/version.h"
#include "lunward/rpc/connect.h"
#include "lunward/rpc/fanout.h"

// Collects each answering node's identity into a local list, then prints selected lines of this
// build's own identity followed by that list, as JSON or as text. The list holds its own copies,
// so printing needs neither the replies nor the connections.
void lunward_output_rpc_server_meta_data(lunward_handle_t *handle, int *tab_count, boolean_t closing_comma)
{
    LUNWARD_TRACE_ENTRY();
    // The node members decide whether the header's last line takes a comma,
    // so every node is asked before anything is printed.
    struct timeval timeout = {0, 500000};
    struct timeval reduced = {0, 0};
    rpc_connections_t *connections = lunward_rpc_connect_all_nodes(timeout, reduced, 10, nullptr, 0, 0);
    if (connections == nullptr)
        printf("Unable to connect to RPC servers!\n");
    lunward_rpc_outbound_data_t *request = lunward_malloc_lunward_rpc_outbound_data();

    struct NodeIdentity {
        std::string host, version, date, vcsid;
    };
    std::vector<NodeIdentity> nodes;
    // With no connections or no request the loop is skipped and the list stays empty, yet this
    // build's own lines are still printed.
    for (rpc_connections_t *c = connections; c != nullptr && request != nullptr; c = c->next) {
        lunward_rpc_returned_data_t *reply = lunward_rpc_call_quiet(c, request, lunward_noop_1);
        // A node that gives no reply is left out of the listing, not shown with blank values.
        if (reply == nullptr)
            continue;
        // The strings are copied before the reply is freed below, and a null field becomes empty
        // text because a std::string must not be built from a null pointer.
        nodes.push_back({reply->local_hostname ? reply->local_hostname : "",
                         reply->lunward_version ? reply->lunward_version : "",
                         reply->compile_date ? reply->compile_date : "", reply->patch ? reply->patch : ""});
        lunward_rpc_returned_data_t_free(reply);
    }

    bool json = handle != nullptr && handle->lunward_rpc_outbound_data != nullptr &&
                handle->lunward_rpc_outbound_data->options_list.json_output;
    std::vector<lunward_meta_line_t> lines = lunward_meta_lines();
    // The fixed indexes need lunward_meta_lines() to return at least eight entries in a stable
    // order; entries 3 and 4 are left out.
    std::vector<lunward_meta_line_t> head = {lines[0], lines[1], lines[2], lines[5], lines[6], lines[7]};
    int t = *tab_count;
    if (json) {
        // The zero precision prints nothing of the argument and the width pads it, so a tab count
        // of 2 indents by 8 spaces.
        printf("%*.s\"RPCMetaData\": {\n", t * 4, "");
        *tab_count = t + 1;
        // Of the six lines, the last (i = 5) takes a comma only when a node member follows.
        for (size_t i = 0; i < head.size(); i++)
            lunward_meta_json_member(t + 1, head[i].key, head[i].value, 26, i + 1 < head.size() || !nodes.empty());
        for (size_t i = 0; i < nodes.size(); i++) {
            printf("%*.s\"%s\": {\n", (t + 1) * 4, "", lunward_json_escape(nodes[i].host.c_str()).c_str());
            printf("%*.s\"RPCVersion\":   \"%s\",\n", (t + 2) * 4, "",
                   lunward_json_escape(nodes[i].version.c_str()).c_str());
            printf("%*.s\"RPCBuildDate\": \"%s\",\n", (t + 2) * 4, "",
                   lunward_json_escape(nodes[i].date.c_str()).c_str());
            printf("%*.s\"RPCVCSID\":     \"%s\"\n", (t + 2) * 4, "",
                   lunward_json_escape(nodes[i].vcsid.c_str()).c_str());
            printf("%*.s}%s", (t + 1) * 4, "", i + 1 < nodes.size() ? ",\n" : "\n");
        }
        *tab_count = t;
        // closing_comma matters only here; the text form ignores it.
        printf("%*.s}%s\n", t * 4, "", closing_comma ? "," : "");
    } else {
        for (const lunward_meta_line_t &line : head)
            lunward_meta_text_member(line.key, line.value);
        for (const NodeIdentity &node : nodes) {
            printf("  RPC Node: \"%s%s%s\"\n", "\033[1m", node.host.c_str(), LUNWARD_RESET);
            printf("    Version:     %s\n", node.version.c_str());
            printf("    Build Date:  %s\n", node.date.c_str());
            printf("    VCSID:       %s\n", node.vcsid.c_str());
        }
    }
    fflush(stdout);
    // An early return added above would have to repeat these releases and the exit trace.
    lunward_rpc_connection_shutdown_all(connections);
    lunward_free_lunward_rpc_outbound_data(request);
    LUNWARD_TRACE_EXIT();
}
