// The ALUA pair's file, the kernel state repair and procedures 44 to 46 on
// the stand-in; the proxy script is a recording stub.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "lunward/lib/connections.h"
#include "lunward/lib/families.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/local/alua_file.h"
#include "platform_test_dir.h"
#include "stmf.h"

namespace {

// A missing file reads as an empty string, so proxy_calls() can be used before the stub has run.
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Enabling compares the configured names with this machine's own, so the test that expects a
// certain node ID must use the real host name.
std::string host_name()
{
    char host[256] = "";
    gethostname(host, sizeof host);
    return host;
}

class Alua : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/lunward_alua.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        // Parents come before children, because mkdir makes one level at a time.
        for (const char *dir : {"/opt", "/opt/VNQ", "/opt/VNQ/QZM-5", "/opt/VNQ/QZM-5/etc", "/opt/VNQ/QZM-5/bin"})
            mkdir((root + dir).c_str(), 0755);
        std::string script = root + LUNWARD_STMF_PROXY_SCRIPT;
        // The stub appends its first argument to proxy.calls in its own folder, found through $0,
        // so the calls of a test can be read back in order.
        std::ofstream(script) << "#!/bin/sh\necho \"$1\" >> \"$(dirname \"$0\")/proxy.calls\"\n";
        chmod(script.c_str(), 0755);
        // Set before the handle is made, so that fixed paths used from here on fall under the
        // test's root.
        lunward_set_path_root(root.c_str());
        handle = lunward_init();
        ASSERT_NE(handle, nullptr);
    }
    void TearDown() override
    {
        // The outbound data is reached through the handle and so must be freed before it; the last
        // free releases the handle structure itself.
        lunward_free_lunward_rpc_outbound_data(handle->lunward_rpc_outbound_data);
        lunward_handle_free(handle);
        free(handle);
        lunward_set_path_root(nullptr);
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Borrowed from the handle, which TearDown releases; do not free it in a test.
    lunward_rpc_outbound_data_t *request() { return handle->lunward_rpc_outbound_data; }
    // Replaces the whole file, so nothing from an earlier case is left in it.
    void write_config(const std::string &text, const char *name = LUNWARD_ALUA_CONFIG_FILE)
    {
        std::ofstream(root + name) << text;
    }
    std::string proxy_calls() { return slurp(root + "/opt/VNQ/QZM-5/bin/proxy.calls"); }
    std::pair<boolean_t, uint32_t> kernel()
    {
        boolean_t on = B_FALSE;
        uint32_t node = 0;
        EXPECT_EQ(stmfGetAluaState(&on, &node), 0);
        return {on, node};
    }

    qzmplatform::testing::StateDir state;
    std::string root;
    lunward_handle_t *handle = nullptr;
};

// A file loads only with a master, a remote and a usable node ID. ID 2 is refused, being the value
// that lunward_alua_get_state reports for no node, while 7 is accepted. The last of several equal
// keys wins, and a value ends at the next '=', so PROXYHOST=a=z gives a.
TEST_F(Alua, HandMadeFiles)
{
    struct {
        const char *text;
        bool loaded;
        const char *master, *remote;
        unsigned node;
        bool is_master;
    } cases[] = {
        {"PROXYHOST=a\nREMOTE=b\n", false, "", "", 0, false},                    // no NODEID
        {"PROXYHOST=a\nNODEID=2\nREMOTE=b\n", false, "", "", 0, false},
        {"PROXYHOST=a\nNODEID=7\nREMOTE=b\n", true, "a", "b", 7, true},
        {"PROXYHOST=a\nNODEID=0\nREMOTE=A\n", true, "a", "A", 0, false},         // REMOTE = PROXYHOST: not master
        {"PROXYHOST=a\nNODEID=0\nREMOTE=\n", false, "", "", 0, false},
        {"#PROXYHOST=x\n PROXYHOST=y\nPROXYHOST=a=z\nNODEID= 1\nREMOTE=b\nREMOTE=c\n", true, "a", "c", 1, true},
        {"# nothing\n", false, "", "", 0, false},
    };
    for (auto &c : cases) {
        write_config(c.text);
        alua_config_t *config = lunward_alua_read_configuration_file(handle);
        // Stops the test on a mismatch, so the fields below are not read through a null pointer.
        ASSERT_EQ(config != nullptr, c.loaded) << c.text;
        if (config == nullptr)
            continue;
        EXPECT_STREQ(config->masterNode, c.master) << c.text;
        EXPECT_STREQ(config->remoteNode, c.remote) << c.text;
        EXPECT_EQ(config->thisNodeId, c.node) << c.text;
        // The master is told by the names and not by the node ID: ID 7 with differing names is
        // master, ID 0 with a and A is not.
        EXPECT_EQ(lunward_alua_is_localhost_master(config), c.is_master ? B_TRUE : B_FALSE) << c.text;
        lunward_free_alua_config_t(config);
    }
    // The older name is read only while ALUA.cfg is absent.
    write_config("PROXYHOST=old\nNODEID=1\nREMOTE=old\n", LUNWARD_ALUA_LEGACY_CONFIG_FILE);
    // Both files exist at this point, and the newer name wins.
    EXPECT_EQ(lunward_alua_get_config_file_path(), root + LUNWARD_ALUA_CONFIG_FILE);
    unlink((root + LUNWARD_ALUA_CONFIG_FILE).c_str());
    EXPECT_EQ(lunward_alua_get_config_file_path(), root + LUNWARD_ALUA_LEGACY_CONFIG_FILE);
    unlink((root + LUNWARD_ALUA_LEGACY_CONFIG_FILE).c_str());
    EXPECT_EQ(lunward_alua_test_configuration_exists(), B_FALSE);
    EXPECT_EQ(lunward_alua_read_configuration_file(handle), nullptr);
}

TEST_F(Alua, LoadingRepairsTheKernelState)
{
    // Without a file the load fails, leaves the node ID at its "none" value and does not switch
    // the kernel on.
    EXPECT_EQ(lunward_alua_assign_proxy_variables(handle, B_TRUE), B_FALSE);
    EXPECT_EQ(request()->alua_config.thisNodeId, LUNWARD_ALUA_NO_NODE);
    EXPECT_EQ(kernel().first, B_FALSE);

    // Equal names and ID 1 are what the second node's file looks like.
    write_config("PROXYHOST=node1\nNODEID=1\nREMOTE=node1\n");
    EXPECT_EQ(lunward_alua_assign_proxy_variables(handle, B_TRUE), B_TRUE);
    // The kernel was off a moment ago; loading the file is enough to switch it on with the file's
    // ID.
    EXPECT_EQ(kernel(), std::make_pair(B_TRUE, 1u));
    EXPECT_STREQ(lunward_outbound_data_alua_get_master(request()), "node1");
    EXPECT_EQ(lunward_outbound_data_alua_get_load_success(request()), B_TRUE);

    ASSERT_EQ(stmfSetAluaState(B_TRUE, 0), 0);   // wrong id: reset
    lunward_alua_sync_to_system(handle);
    EXPECT_EQ(kernel(), std::make_pair(B_TRUE, 1u));

    lunward_outbound_data_alua_free_nodes(request());
    // Once freed, the names read as empty strings and not as null, so callers can compare them
    // without a check.
    EXPECT_STREQ(lunward_outbound_data_alua_get_master(request()), "");
    EXPECT_STREQ(lunward_outbound_data_alua_get_remote(request()), "");
}

TEST_F(Alua, BindingMarksThePairAndTheLocalHost)
{
    struct timeval timeout = {1, 0};
    for (const char *host : {"node1", "node2", "node3", "127.0.0.1"}) {
        rpc_connections_t *c = lunward_rpc_connection_malloc_structure(nullptr, host, timeout, 4);
        // Set by hand, because binding goes by this flag and not by the address.
        c->is_localhost = strcmp(host, "127.0.0.1") == 0 ? B_TRUE : B_FALSE;
        lunward_rpc_connection_append(&handle->rpc_connections, c);
    }
    lunward_bind_alua_nodes_to_rpc_connections(handle);
    // With no nodes loaded, nothing is marked, not even the local host.
    for (rpc_connections_t *c = handle->rpc_connections; c != nullptr; c = c->next)
        EXPECT_EQ(c->is_alua_node, B_FALSE);
    EXPECT_EQ(lunward_get_remote_alua_node_rpc_connection(handle), nullptr);

    // The upper-case name must still match the connection to node1.
    lunward_outbound_data_alua_set_nodes(request(), "NODE1", "node2");
    lunward_outbound_data_alua_set_load_success(request(), B_TRUE);
    lunward_bind_alua_nodes_to_rpc_connections(handle);
    std::string marked;
    for (rpc_connections_t *c = handle->rpc_connections; c != nullptr; c = c->next)
        marked += c->is_alua_node ? "1" : "0";
    EXPECT_EQ(marked, "1101");
    rpc_connections_t *remote = lunward_get_remote_alua_node_rpc_connection(handle);
    ASSERT_NE(remote, nullptr);
    EXPECT_STREQ(remote->hostname, "node2");
}

TEST_F(Alua, EnableWritesTheFileAndSwitchesOn)
{
    std::string host = host_name();
    // This machine is named as master, so it gets node ID 0 and REMOTE holds the peer.
    lunward_outbound_data_alua_set_nodes(request(), host.c_str(), "peer-2");
    EXPECT_EQ(lunward_alua_set_state_enabled(handle), 0);
    std::string text = slurp(root + LUNWARD_ALUA_CONFIG_FILE);
    std::istringstream lines(text);
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);)
        got.push_back(line);
    // The lines are read by index below, so a shorter file must end the test here.
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got[1], "# ALUA proxy configuration created by: lunward_alua_set_state_enabled");
    // 24 is the length of a ctime date without its newline.
    EXPECT_EQ(got[2].size(), strlen("# Created on: ") + 24);
    EXPECT_EQ(got[4], "#   Master node: " + host + " with node ID 0");
    EXPECT_EQ(got[5], "#   Remote node: peer-2 with node ID 1");
    EXPECT_EQ(got[7], "PROXYHOST=" + host);
    EXPECT_EQ(got[8], "NODEID=0");
    EXPECT_EQ(got[9], "REMOTE=peer-2");
    EXPECT_EQ(kernel(), std::make_pair(B_TRUE, 0u));

    // On the other node REMOTE names the master.
    lunward_outbound_data_alua_set_nodes(request(), "peer-1", host.c_str());
    EXPECT_EQ(lunward_alua_set_state_enabled(handle), 0);
    text = slurp(root + LUNWARD_ALUA_CONFIG_FILE);
    // As the second node, this machine gets ID 1, and both names are the master's, which is how
    // the reader knows that it is not the master.
    EXPECT_NE(text.find("PROXYHOST=peer-1\nNODEID=1\nREMOTE=peer-1\n"), std::string::npos);
    EXPECT_EQ(kernel(), std::make_pair(B_TRUE, 1u));

    // Names that would change the file's meaning are refused; the file stays.
    for (const char *bad : {"peer\nREMOTE=evil", "a=b", "peer 1", "peer;x"}) {
        // A line break, '=', blank or semicolon in a name is refused before the file is touched.
        lunward_outbound_data_alua_set_nodes(request(), "peer-1", bad);
        EXPECT_EQ(lunward_alua_set_state_enabled(handle), EINVAL) << bad;
        EXPECT_EQ(slurp(root + LUNWARD_ALUA_CONFIG_FILE), text);
    }
    // Empty names do not read back.
    lunward_outbound_data_alua_set_nodes(request(), "", "");
    // The written file has an empty REMOTE, which the reader rejects as in HandMadeFiles, so
    // enabling reports an error.
    EXPECT_EQ(lunward_alua_set_state_enabled(handle), STMF_ERROR_SERVICE_OFFLINE);
}

TEST_F(Alua, StateDisableAndProxy)
{
    lunward_rpc_returned_data_t *reply = lunward_malloc_rpc_returned_data(B_FALSE, B_TRUE);
    EXPECT_EQ(lunward_alua_get_state(handle, reply), 0);
    EXPECT_EQ(reply->alua_sys_enabled, FALSE);
    // 2 stands for no node ID, as there is no file yet.
    EXPECT_EQ(reply->alua_cfg_node_id, 2);

    write_config("PROXYHOST=a\nNODEID=1\nREMOTE=a\n");
    ASSERT_EQ(stmfSetAluaState(B_TRUE, 1), 0);
    EXPECT_EQ(lunward_alua_get_state(handle, reply), 0);
    EXPECT_EQ(reply->alua_sys_enabled, TRUE);
    EXPECT_EQ(reply->alua_sys_node_id, 1);
    EXPECT_EQ(reply->alua_cfg_enabled, TRUE);
    EXPECT_EQ(reply->alua_cfg_node_id, 1);

    // Makes the next stmfGetAluaState call fail. The reply is the one used before, so the ID must
    // go back from 1 to 2 rather than keep the old answer.
    state.sql("INSERT INTO fault VALUES ('stmfGetAluaState', 32769, 0, 1)");
    EXPECT_EQ(lunward_alua_get_state(handle, reply), STMF_ERROR_BUSY);
    EXPECT_EQ(reply->alua_sys_node_id, 2);
    lunward_free_rpc_returned_data(reply);

    EXPECT_EQ(lunward_alua_set_state_disabled(handle), 0);
    EXPECT_EQ(lunward_alua_test_configuration_exists(), B_FALSE);
    EXPECT_EQ(kernel().first, B_FALSE);
    // Disabling also stops the proxy, and waits for the script, since its call is already recorded
    // here.
    EXPECT_EQ(proxy_calls(), "stop\n");

    EXPECT_EQ(lunward_alua_start_proxy(handle), 0);
    // Starting may return before the script has written its line, so the file is polled every 20
    // ms; 30 seconds is only the limit for a slow machine.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (proxy_calls() != "stop\nstart\n" && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(proxy_calls(), "stop\nstart\n");

    unlink((root + LUNWARD_STMF_PROXY_SCRIPT).c_str());
    // 127 is the shell's status for a command that is not found.
    EXPECT_EQ(lunward_alua_stop_proxy(handle), 127);
}

// The client ignores SIGPIPE for its connections; the proxy script it starts
// gets the default back (its exit status says whether SIGPIPE is ignored).
TEST_F(Alua, ProxyScriptStartsWithDefaultSigpipe)
{
    std::string script = root + LUNWARD_STMF_PROXY_SCRIPT;
    // SigIgn is a hex mask in which signal n has bit n-1. SIGPIPE is 13, so a mask of 1000 shifted
    // right by 12 leaves 1, meaning ignored. Rewriting the file keeps the execute permission from
    // SetUp.
    std::ofstream(script) << "#!/bin/sh\nm=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\n"
                             "exit $(( (0x$m >> 12) & 1 ))\n";
    struct sigaction ignore = {}, saved;
    ignore.sa_handler = SIG_IGN;
    // An ignored signal stays ignored across exec, so without a reset in the library the script
    // would inherit this setting and exit with 1.
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);
    int status = lunward_alua_stop_proxy(handle);
    sigaction(SIGPIPE, &saved, nullptr);
    EXPECT_EQ(status, 0);
}

}  // namespace
