// get-lu and get-zvol against nodes that answer the LU listing from a table:
// the first node in connection order that knows the zvol or GUID answers, a
// node in standby (which cannot tell an LU's data file) is passed over, and
// a node that cannot be called leaves the answer to the others.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "lunward/cmd/info_commands.h"
#include "lunward/lib/connections.h"
#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/handle.h"

namespace {

// One row of the table a node answers from. down comes last and defaults to false, so only the
// node that cannot be called has to give it.
struct Node {
    const char *name;
    std::vector<std::pair<const char *, const char *>> lus;  // GUID, data file
    bool down = false;
};

// Stands in for the call itself: the reply is filled directly in the caller's structure, so the
// encoding functions go unused.
enum clnt_stat list_lu_call(CLIENT *client, rpcproc_t procedure, xdrproc_t, void *, xdrproc_t, void *result,
                            struct timeval)
{
    const Node *node = static_cast<const Node *>(client->cl_private);
    // Gives up before touching the reply, as a real timeout would; timed_out below supplies the
    // matching error.
    if (node->down)
        return RPC_TIMEDOUT;
    // Any other procedure is refused, so a command that relied on a different call would not get
    // its answer here.
    if (procedure != 36)
        return RPC_PROCUNAVAIL;
    auto *reply = static_cast<lunward_rpc_returned_data_t *>(result);
    reply->local_hostname = strdup(node->name);
    for (const auto &[guid, data_file] : node->lus) {
        // The strings are copied because the table holds literals, which cannot be freed with the
        // reply.
        logical_unit_list_t *lu = lunward_malloc_lu_list_entry(strdup(guid));
        // Whatever the new entry holds as data file is released before it is replaced; free
        // accepts null as well.
        free(lu->data_file);
        lu->data_file = strdup(data_file);
        lunward_append_lu_list_entry(&reply->lu_list, lu);
    }
    return RPC_SUCCESS;
}

void timed_out(CLIENT *, struct rpc_err *error)
{
    memset(error, 0, sizeof *error);
    error->re_status = RPC_TIMEDOUT;
}
void no_abort(CLIENT *) {}
bool_t no_freeres(CLIENT *, xdrproc_t, void *) { return TRUE; }
// Matches the new in run; the client must not be released with free.
void destroy(CLIENT *client) { delete client; }
bool_t no_control(CLIENT *, u_int, void *) { return FALSE; }
// The type is taken from the CLIENT member that points to it, and the functions are given by
// position, in the order call, abort, error, free result, destroy, control.
std::remove_pointer_t<decltype(CLIENT::cl_ops)> list_lu_ops = {list_lu_call, no_abort, timed_out, no_freeres,
                                                               destroy, no_control};

// Upper case on purpose: one case below asks for A in lower case and must find nothing.
const char *const A = "600144F0000000000000000000000A01";
const char *const B = "600144F0000000000000000000000B02";
// The data file as a node lists it. get-lu is asked for "tank/vol1" and finds this; given the full
// path itself, it finds nothing.
const char *const VOL = "/dev/zvol/rdsk/tank/vol1";
// What a node in standby lists in place of the data file; get-zvol must not print it as the
// answer.
const char *const STANDBY = "prop unavailable in standby";

// Runs get-lu (for a zvol) or get-zvol (for a GUID) on node1 and node2 in
// that order; what it printed on stdout.
std::string run(std::vector<Node> nodes, bool get_lu, const char *argument, bool json = false)
{
    lunward_log_open(FLOG_OFF, "/dev/null", nullptr);
    lunward_handle_t *handle = lunward_init();
    EXPECT_NE(handle, nullptr);
    // By reference, because the client keeps the address of the node. The vector is this
    // function's own copy and is not resized, so the addresses hold until the connections are shut
    // down.
    for (Node &node : nodes) {
        auto *client = new CLIENT{};
        client->cl_ops = &list_lu_ops;
        client->cl_private = &node;
        rpc_connections_t *c = lunward_rpc_connection_malloc_structure(client, node.name, {5, 0}, 2);
        c->is_localhost = &node == &nodes.front() ? B_TRUE : B_FALSE;
        lunward_rpc_connection_append(&handle->rpc_connections, c);
    }
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    request->options_list.json_output = json ? TRUE : FALSE;
    // The two commands read their argument from different places: the zvol from the handle, the
    // GUID from the request.
    if (get_lu)
        handle->zpool_cmd_line_arg = strdup(argument);
    else
        request->lu_name = strdup(argument);
    testing::internal::CaptureStdout();
    int result = get_lu ? lunward_get_lu(handle) : lunward_get_zvol(handle);
    std::string out = testing::internal::GetCapturedStdout();
    // Success is expected in every case, even when no node knows the name; only the output tells
    // the difference.
    EXPECT_EQ(0, result);
    // The answer's form is put back as it was.
    EXPECT_EQ(json ? TRUE : FALSE, request->options_list.json_output);
    lunward_rpc_connection_shutdown_all(handle->rpc_connections);
    handle->rpc_connections = nullptr;
    // The request is freed here and its pointer cleared, so that freeing the handle cannot reach
    // it again. The handle's own memory goes last.
    lunward_free_lunward_rpc_outbound_data(request);
    handle->lunward_rpc_outbound_data = nullptr;
    lunward_handle_free(handle);
    free(handle);
    return out;
}

TEST(GetLuGetZvol, TheFirstNodeThatKnowsAnswers)
{
    // Knows both GUIDs but no usable data file: one has the standby text, the other an empty
    // string.
    Node standby{"node1", {{A, STANDBY}, {B, ""}}};
    Node active{"node2", {{A, VOL}, {B, "/dev/zvol/rdsk/tank/vol2"}}};
    // Gives B for the volume that active lists under A, so the GUID printed shows which node
    // answered.
    Node other{"node1", {{B, VOL}}};
    // Has the same table as other. If its entries were used despite the timeout, the answer would
    // be B and not the expected A.
    Node down{"node1", {{B, VOL}}, true};
    struct {
        const char *what;
        std::vector<Node> nodes;
        bool get_lu;
        const char *argument;
        std::string out;
    } cases[] = {
        {"standby node passed over (zvol)", {standby, active}, false, A, std::string(A) + ": " + VOL + "\n"},
        {"standby node passed over (LU)", {standby, active}, true, "tank/vol1", std::string("tank/vol1: ") + A + "\n"},
        {"first node wins", {other, active}, true, "tank/vol1", std::string("tank/vol1: ") + B + "\n"},
        {"first node wins (zvol)", {active, other}, false, B, std::string(B) + ": /dev/zvol/rdsk/tank/vol2\n"},
        {"GUID compared with case", {standby, active}, false, "600144f0000000000000000000000a01", ""},
        {"zvol given as a device path", {standby, active}, true, VOL, ""},
        {"nobody knows it", {standby, active}, true, "tank/none", ""},
        // The listing says which node it could not reach; the others answer.
        {"a node down", {down, active}, true, "tank/vol1",
         std::string("Error contacting remote-node node1\ntank/vol1: ") + A + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The nodes are copied into each run, so the cases cannot affect one another.
        EXPECT_EQ(c.out, run(c.nodes, c.get_lu, c.argument));
    }
}

// Without JSON an unknown name prints nothing; with JSON the key must still appear, with an empty
// list, so that a reader can look it up either way.
TEST(GetLuGetZvol, JsonHoldsTheKeyWithAListFoundOrNot)
{
    Node active{"node2", {{A, VOL}}};
    EXPECT_EQ(std::string("{\n    \"tank/vol1\": [\n        \"") + A + "\"\n    ]\n}\n",
              run({active}, true, "tank/vol1", true));
    EXPECT_EQ("{\n    \"tank/none\": [\n    ]\n}\n", run({active}, true, "tank/none", true));
    EXPECT_EQ(std::string("{\n    \"") + A + "\": [\n        \"" + VOL + "\"\n    ]\n}\n", run({active}, false, A, true));
}

}  // namespace
