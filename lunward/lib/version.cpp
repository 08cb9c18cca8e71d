// Build identity and the meta-data blocks.  The values come from the build
// (lunward_build_info.h, written by CMake).
#include "lunward/lib/version.h"

#include <cstdio>
#include <string>
#include <vector>

#include "lunward/lib/connections.h"
#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/json_string.h"
#include "lunward/rpc/fanout.h"
#include "lunward/rpc/connect.h"
#include "lunward_build_info.h"

const char *lunward_get_version(void) { return "3.0.0"; }
const char *lunward_get_JSON_version(void) { return "1.0.0"; }
const char *lunward_get_patch(void) { return LUNWARD_BUILD_VCSID; }
const char *lunward_get_compile_date(void) { return LUNWARD_BUILD_DATE; }
const char *lunward_get_short_compile_date(void) { return LUNWARD_BUILD_SHORT_DATE; }
const char *lunward_get_vendor(void) { return LUNWARD_VENDOR; }
const char *lunward_get_support(void) { return LUNWARD_SUPPORT; }

int lunward_local_noop(lunward_handle_t *)
{
    LUNWARD_TRACE_ENTRY();
    LUNWARD_TRACE_EXIT();
    return 0;
}

namespace {

struct MetaLine {
    const char *key;
    const char *value;
};

// A JSON member line: the key in quotes and its colon, padded so the value
// starts at column `width` after the indentation.
void json_member(int level, const char *key, const char *value, int width, bool comma)
{
    std::string quoted = std::string("\"") + key + "\":";
    printf("%*.s%-*s\"%s\"%s\n", level * 4, "", width, quoted.c_str(), lunward_json_escape(value).c_str(),
           comma ? "," : "");
}

void text_member(const char *key, const char *value)
{
    std::string label = std::string(key) + ":";
    printf("%-*s\"%s\"\n", 24, label.c_str(), value);
}

std::vector<MetaLine> meta_lines()
{
    return {{"Vendor", lunward_get_vendor()},
            {"Support", lunward_get_support()},
            {"JSONVersion", lunward_get_JSON_version()},
            {"Provider", "lunward"},
            {"ProviderLong", "Lunward Management Utility."},
            {"ProviderVersion", lunward_get_version()},
            {"ProviderVCSID", lunward_get_patch()},
            {"ProviderBuildDate", lunward_get_compile_date()},
            {"ProviderBuildShortDate", lunward_get_short_compile_date()}};
}

}  // namespace

void lunward_output_meta_data(lunward_handle_t *handle, int *tab_count, boolean_t closing_comma, boolean_t quiet)
{
    LUNWARD_TRACE_ENTRY();
    bool json = handle != nullptr && handle->lunward_rpc_outbound_data != nullptr &&
                handle->lunward_rpc_outbound_data->options_list.json_output;
    std::vector<MetaLine> lines = meta_lines();
    if (json) {
        int t = *tab_count;
        printf("%*.s\"MetaData\": {\n", t * 4, "");
        *tab_count = t + 1;
        for (size_t i = 0; i < lines.size(); i++)
            json_member(t + 1, lines[i].key, lines[i].value, 26, i + 1 < lines.size());
        *tab_count = t;
        printf("%*.s}%s\n", t * 4, "", closing_comma ? "," : "");
    } else if (!quiet) {
        for (const MetaLine &line : lines)
            text_member(line.key, line.value);
    }
    fflush(stdout);
    LUNWARD_TRACE_EXIT();
}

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
    for (rpc_connections_t *c = connections; c != nullptr && request != nullptr; c = c->next) {
        lunward_rpc_returned_data_t *reply = lunward_rpc_call_quiet(c, request, lunward_noop_1);
        if (reply == nullptr)
            continue;
        nodes.push_back({reply->local_hostname ? reply->local_hostname : "",
                         reply->lunward_version ? reply->lunward_version : "",
                         reply->compile_date ? reply->compile_date : "", reply->patch ? reply->patch : ""});
        lunward_rpc_returned_data_t_free(reply);
    }

    bool json = handle != nullptr && handle->lunward_rpc_outbound_data != nullptr &&
                handle->lunward_rpc_outbound_data->options_list.json_output;
    std::vector<MetaLine> lines = meta_lines();
    std::vector<MetaLine> head = {lines[0], lines[1], lines[2], lines[5], lines[6], lines[7]};
    int t = *tab_count;
    if (json) {
        printf("%*.s\"RPCMetaData\": {\n", t * 4, "");
        *tab_count = t + 1;
        for (size_t i = 0; i < head.size(); i++)
            json_member(t + 1, head[i].key, head[i].value, 26, i + 1 < head.size() || !nodes.empty());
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
        printf("%*.s}%s\n", t * 4, "", closing_comma ? "," : "");
    } else {
        for (const MetaLine &line : head)
            text_member(line.key, line.value);
        for (const NodeIdentity &node : nodes) {
            printf("  RPC Node: \"%s%s%s\"\n", "\033[1m", node.host.c_str(), LUNWARD_RESET);
            printf("    Version:     %s\n", node.version.c_str());
            printf("    Build Date:  %s\n", node.date.c_str());
            printf("    VCSID:       %s\n", node.vcsid.c_str());
        }
    }
    fflush(stdout);
    lunward_rpc_connection_shutdown_all(connections);
    lunward_free_lunward_rpc_outbound_data(request);
    LUNWARD_TRACE_EXIT();
}
