// Who the server admits besides loopback and the cluster's nodes: the ALUA
// peer that this node's pair file names, matched by address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "lunward/lib/fixed_paths.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/local/alua_file.h"
#include "lunward/server/server_procs.h"

namespace {

struct sockaddr_storage address_of(const char *text)
{
    struct sockaddr_storage ss {};
    auto *in4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, text, &in4->sin_addr) == 1) {
        in4->sin_family = AF_INET;
        in4->sin_port = htons(700);
    } else if (inet_pton(AF_INET6, text, &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(700);
    } else {
        ADD_FAILURE() << "not an address: " << text;
    }
    return ss;
}

// Gives each test its own directory tree under /tmp as the path root, so the pair files read are
// the ones the test wrote and not those of the machine.
class AluaPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        lunward_log_open(FLOG_OFF, "/dev/null", nullptr);
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array; root
        // takes its copy only afterwards.
        char pattern[] = "/tmp/lunward_server.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        // Parents come before children because mkdir creates one level at a time.
        for (const char *dir : {"/opt", "/opt/VNQ", "/opt/VNQ/QZM-5", "/opt/VNQ/QZM-5/etc"})
            mkdir((root + dir).c_str(), 0755);
        lunward_set_path_root(root.c_str());
    }
    void TearDown() override
    {
        // The root is reset before the tree is deleted, so it does not go on naming a directory
        // that is gone.
        lunward_set_path_root(nullptr);
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // The name is appended to root as it stands, so it must begin with a slash. The temporary
    // stream closes at the end of the statement, which puts the text in the file before the next
    // check reads it; an existing file is replaced.
    void write_config(const std::string &text, const char *name = LUNWARD_ALUA_CONFIG_FILE)
    {
        std::ofstream(root + name) << text;
    }
    // unlink's result is ignored because either file may be absent, as both are on the first row
    // of the table.
    void remove_configs()
    {
        unlink((root + LUNWARD_ALUA_CONFIG_FILE).c_str());
        unlink((root + LUNWARD_ALUA_LEGACY_CONFIG_FILE).c_str());
    }
    bool admitted(const char *caller)
    {
        struct sockaddr_storage ss = address_of(caller);
        return lunward_server_is_alua_peer(reinterpret_cast<const struct sockaddr *>(&ss));
    }

    std::string root;
};

TEST_F(AluaPeer, OnlyTheRemoteOfAUsableFileIsAdmitted)
{
    const char *master = "PROXYHOST=192.0.2.1\nNODEID=0\nREMOTE=192.0.2.7\n";
    const char *other = "PROXYHOST=192.0.2.7\nNODEID=1\nREMOTE=192.0.2.7\n";
    struct {
        const char *what;
        const char *file;    // null: no pair file
        const char *legacy;  // the older file name, or null
        const char *caller;
        bool admitted;
    } cases[] = {
        {"no pair file", nullptr, nullptr, "192.0.2.7", false},
        {"the master admits its remote", master, nullptr, "192.0.2.7", true},
        {"the master does not admit itself by the file", master, nullptr, "192.0.2.1", false},
        {"another address", master, nullptr, "192.0.2.8", false},
        {"the other node admits the master", other, nullptr, "192.0.2.7", true},
        {"an IPv4 caller seen on a dual-stack socket", master, nullptr, "::ffff:192.0.2.7", true},
        {"an IPv6 remote", "PROXYHOST=a\nNODEID=0\nREMOTE=2001:db8::7\n", nullptr, "2001:db8::7", true},
        {"an IPv6 caller that is not it", "PROXYHOST=a\nNODEID=0\nREMOTE=2001:db8::7\n", nullptr, "2001:db8::8",
         false},
        {"a name", "PROXYHOST=a\nNODEID=1\nREMOTE=localhost\n", nullptr, "127.0.0.1", true},
        {"a name that resolves to nothing", "PROXYHOST=a\nNODEID=1\nREMOTE=no-such-host.invalid\n", nullptr,
         "192.0.2.7", false},
        // A file the reader rejects names no peer, whatever its REMOTE says.
        {"no NODEID", "PROXYHOST=192.0.2.1\nREMOTE=192.0.2.7\n", nullptr, "192.0.2.7", false},
        {"NODEID 2", "PROXYHOST=192.0.2.1\nNODEID=2\nREMOTE=192.0.2.7\n", nullptr, "192.0.2.7", false},
        {"no PROXYHOST", "NODEID=0\nREMOTE=192.0.2.7\n", nullptr, "192.0.2.7", false},
        {"the older file alone", nullptr, master, "192.0.2.7", true},
        {"ALUA.cfg wins over the older file", "PROXYHOST=a\nNODEID=0\nREMOTE=192.0.2.9\n", master, "192.0.2.7",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this a row would see the files of the row before: "the older file alone" would
        // still find the ALUA.cfg written for "no PROXYHOST".
        remove_configs();
        if (c.file != nullptr)
            write_config(c.file);
        if (c.legacy != nullptr)
            write_config(c.legacy, LUNWARD_ALUA_LEGACY_CONFIG_FILE);
        EXPECT_EQ(c.admitted, admitted(c.caller));
    }
}

// alua-disable removes the file while the server runs: the peer is refused
// from the next call on.
TEST_F(AluaPeer, TheFileIsReadOnEveryCall)
{
    write_config("PROXYHOST=192.0.2.1\nNODEID=0\nREMOTE=192.0.2.7\n");
    EXPECT_TRUE(admitted("192.0.2.7"));
    remove_configs();
    EXPECT_FALSE(admitted("192.0.2.7"));
    // A changed REMOTE must both drop the old peer and admit the new one, so a result remembered
    // from the first call would fail here.
    write_config("PROXYHOST=192.0.2.1\nNODEID=0\nREMOTE=192.0.2.8\n");
    EXPECT_FALSE(admitted("192.0.2.7"));
    EXPECT_TRUE(admitted("192.0.2.8"));
}

TEST(HostAddress, NoHostOrNoInternetAddressMatchesNothing)
{
    struct sockaddr_storage ss = address_of("127.0.0.1");
    const auto *addr = reinterpret_cast<const struct sockaddr *>(&ss);
    EXPECT_TRUE(lunward_server_host_has_address("127.0.0.1", addr));
    EXPECT_FALSE(lunward_server_host_has_address(nullptr, addr));
    EXPECT_FALSE(lunward_server_host_has_address("", addr));
    struct sockaddr unix_caller {};
    unix_caller.sa_family = AF_UNIX;
    EXPECT_FALSE(lunward_server_host_has_address("127.0.0.1", &unix_caller));
}

}  // namespace
