// The typed views over a fake two-node cluster: node1 on 127.0.0.1 (the
// local node) and node2 on 192.0.2.2.
#include "fake_daemon.h"
#include "records.h"

#include "qzmapi/cache.h"
#include "qzmapi/cluster.h"
#include "qzmapi/debug.h"
#include "qzmapi/heartbeats.h"
#include "qzmapi/instances.h"
#include "qzmapi/net.h"
#include "qzmapi/services.h"

#include <gtest/gtest.h>

using namespace qzm5;
using V = std::vector<std::string>;
using I = std::vector<int>;

namespace {

const std::string N1 = "127.0.0.1";
// Comes from the same macro that cluster() compares with, so a request to N2 gets node2's records.
const std::string N2 = NODE2_ADDR;

// The qzm objects are globals shared by the tests in this process, so contents or settings left by
// one test would show up in the next. A test that stops or replaces the daemon calls this again,
// so that its checks do not rest on earlier answers.
void reset_cache()
{
    qzmCache.clearCache();
    qzmCache.LastUpdated = 0;
    qzmCache.PollTime = 0;
    qzmNet.setTimeout(3);
    qzmNet.pref_AF = AF_INET;
}

// Each node with a state of its own.
fake::Daemon::Answer cluster(fake::NodeState one, fake::NodeState two)
{
    // Both states are captured by value because the returned function outlives this call;
    // references to the parameters would dangle.
    return [one, two](const std::string &local, const std::string &) {
        // An address other than NODE2_ADDR gets node1's state.
        return fake::records(local, local == NODE2_ADDR ? two : one);
    };
}

// Gives each test a running fake cluster and a cleared cache. GoogleTest builds a new fixture for
// every test, so a test may stop the daemon without affecting the others.
class ViewsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip returns from SetUp and keeps the test body from running, so no body sees the
        // null daemon pointer.
        if (!fake::private_network())
            GTEST_SKIP() << "needs a private network namespace (root)";
        reset_cache();
        fake::NodeState one, two;
        one.pollTime = two.pollTime = 30;
        two.state0 = 1; // svc0 runs on node1 only
        daemon = std::make_unique<fake::Daemon>(cluster(one, two));
        // A fatal failure here also keeps the test body from running.
        ASSERT_TRUE(daemon->ok);
    }
    // Held by pointer so that a test can stop the cluster midway with reset().
    std::unique_ptr<fake::Daemon> daemon;
};

} // namespace

using qzmapiViews = ViewsTest;

TEST_F(qzmapiViews, ClusterNodeIdentityRelease)
{
    EXPECT_EQ(qzmCluster.getClusterName(N1), "testclu");
    EXPECT_EQ(qzmCluster.getNodeCount(N1), 2);
    EXPECT_EQ(qzmCluster.getServiceCount("node2"), 2);
    EXPECT_EQ(qzmCluster.getConfigCRC(N1), "1a2b");
    EXPECT_EQ(qzmCluster.getSerialNumber(N1), "-1");
    EXPECT_EQ(qzmCluster.getPollTime(N1), 30);
    EXPECT_EQ(qzmCluster.getMachineBootstrap(N1), 0);
    EXPECT_EQ(qzmCluster.getClusterID(N1), "-");
    EXPECT_EQ(qzmNode.getCount(N1), 2u);
    EXPECT_EQ(qzmNode.getMachineName(1, N1), "node2");
    EXPECT_EQ(qzmNode.getIP(1, N1), N2);
    EXPECT_EQ(qzmNode.getAddressFamily(0, N1), "inet");
    // With two nodes the valid indexes are 0 and 1; index 2 is past the end and gives an empty
    // string, not the "-" used for an unset value.
    EXPECT_EQ(qzmNode.getIP(2, N1), "");
    EXPECT_EQ(qzmLocalNode.getMachineName(N2), "node2");
    EXPECT_EQ(qzmLocalNode.getHostName(N2), "node2.example");
    EXPECT_EQ(qzmLocalNode.getHostID(N2), "-");
    EXPECT_EQ(qzmLocalNode.getHostIP("localhost"), N1);
    EXPECT_EQ(qzmRelease.getVersion(N1), "3.0.0");
    // The quotes remain part of the value, and the blank between them does not end it.
    EXPECT_EQ(qzmRelease.getRelString(N1), "\"3.0.0 special\"");
    EXPECT_EQ(qzmRelease.getPatchLevel(N1), "p");
}

TEST_F(qzmapiViews, LocalNodeTest)
{
    struct {
        const char *node;
        int local;
    } cases[] = {{"127.0.0.1", 1}, {"127.0.0.1", 1}, {"node1.example", 1}, {"node1", 1},
                 {"localhost", 0}, {"node2", 0},     {"NODE1", 0}};
    for (const auto &c : cases)
        EXPECT_EQ(qzmLocalNode.isLocalNode(c.node), c.local) << c.node;
}

TEST_F(qzmapiViews, NodesList)
{
    EXPECT_EQ(qzmNode.getNodesList(N1, false, false, false), (V{"node1", "node2"}));
    // The third argument replaces the queried node's own entry with "-" rather than dropping it,
    // so the other entries keep their positions. Asked of node2, the dash moves to the second
    // place.
    EXPECT_EQ(qzmNode.getNodesList(N1, false, true, false), (V{"-", "node2"}));
    EXPECT_EQ(qzmNode.getNodesList(N1, true, false, false), (V{N1, N2}));
    EXPECT_EQ(qzmNode.getNodesList(N2, false, true, true), (V{"node1", "-"}));
}

TEST_F(qzmapiViews, NodesListLeavesOutPeersThatDoNotAnswer)
{
    daemon.reset();
    fake::NodeState one;
    one.pollTime = 30;
    fake::Daemon onlyOne(cluster(one, one), fake::Behaviour(), "127.0.0.1");
    ASSERT_TRUE(onlyOne.ok);
    reset_cache();
    EXPECT_EQ(qzmNode.getNodesList(N1, false, false, true), (V{"node1"}));
    // Without the last flag the peer is listed whether or not it answers, since the names come
    // from node1's reply.
    EXPECT_EQ(qzmNode.getNodesList(N1, false, false, false), (V{"node1", "node2"}));
    EXPECT_EQ(qzmCluster.getNodeCount(N2), -1);
    EXPECT_EQ(qzmNode.getNodesList(N2, false, false, false), V{});
}

TEST_F(qzmapiViews, ExtraNetworkTriples)
{
    EXPECT_EQ(qzmExtraNet.getCount(N1), 2u);
    EXPECT_EQ(qzmExtraNet.getMachineName(0, N1), "node1");
    EXPECT_EQ(qzmExtraNet.getServiceNumber(0, N1), 0);
    EXPECT_EQ(qzmExtraNet.getDeviceName(0, N1), "eth1");
    EXPECT_EQ(qzmExtraNet.getListSize(0, N1), 2u);
    EXPECT_EQ(qzmExtraNet.getHostname(0, 1, N1), "10.0.1.6");
    // The first argument picks the entry and the second the address within it. Entry 0 has two
    // addresses, so index 2 is past its end.
    EXPECT_EQ(qzmExtraNet.getHostname(0, 2, N1), "");
    EXPECT_EQ(qzmExtraNet.getNetmask(0, 0, N1), "255.255.255.0");
    EXPECT_EQ(qzmExtraNet.getNetmask(0, 1, N1), "-");
    EXPECT_EQ(qzmExtraNet.getIPType(0, 1, N1), "inet");
    EXPECT_EQ(qzmExtraNet.getListSize(1, N1), 1u); // no addresses: its padding
    EXPECT_EQ(qzmExtraNet.getListValues(p_LIST_ADDRESS, 2, N1), V{});
}

TEST_F(qzmapiViews, HeartbeatConfiguration)
{
    // The seven channels split into net 0, 1, 4 and 5, serial 3 and 6, and disc 2. Of the net ones
    // 1 and 5 are IPv6, which leaves two for IPv4.
    EXPECT_EQ(qzmHBConfig.getCount(N1), 7u);
    EXPECT_EQ(qzmHBConfig.getNetList(N1), (I{0, 1, 4, 5}));
    EXPECT_EQ(qzmHBConfig.getNetCount4(N1), 2u);
    EXPECT_EQ(qzmHBConfig.getNetList6(N1), (I{1, 5}));
    EXPECT_EQ(qzmHBConfig.getSerialList(N1), (I{3, 6}));
    EXPECT_EQ(qzmHBConfig.getDiscCount(N1), 1u);
    EXPECT_EQ(qzmHBConfig.getType(2, N1), "disc");
    EXPECT_EQ(qzmHBConfig.getDestinationAddress(2, N1), "/dev/dsk/a:1,/dev/dsk/a:2");
    EXPECT_EQ(qzmHBConfig.getIniBackOff(2, N1), 10);
    EXPECT_EQ(qzmHBConfig.getBackOffMultiplier(2, N1), 2);
    EXPECT_EQ(qzmHBConfig.getBackOffUpperLimit(2, N1), 300);
    // Channel 0 is a net channel and has no back-off value, hence -1.
    EXPECT_EQ(qzmHBConfig.getIniBackOff(0, N1), -1);
    EXPECT_EQ(qzmHBConfig.getNetViaIP(2, N1), "");
    EXPECT_EQ(qzmHBConfig.getNetDestinationIP(0, N1), N2);
    EXPECT_EQ(qzmHBConfig.getNetDestinationIP(4, N1), "-");
    EXPECT_EQ(qzmHBConfig.getSourceMachine(4, N1), "node2");
    EXPECT_EQ(qzmHBConfig.getID(6, N1), 6);
    // HBT_ANY yields an empty list here, not all the types.
    EXPECT_EQ(qzmHBConfig.getHeartbeatTypes(HBT_ANY), V{});
}

TEST_F(qzmapiViews, HeartbeatStatesJoinedById)
{
    Heartbeat hb;
    // node2 receives net 0, net6 1, serial 3 and disc 2, in that line order.
    EXPECT_EQ(hb.getCount(N2), 4u);
    EXPECT_EQ(hb.getNetCount(N2), 2u);
    EXPECT_EQ(hb.getNetList4(N2), (I{0}));
    EXPECT_EQ(hb.getNetList6(N2), (I{1}));
    // The lists hold positions in the node's reply, not ids: serial id 3 comes third, so position
    // 2, and disc id 2 comes fourth, so position 3. Taking the type from the configuration by
    // position instead of id would swap these two.
    EXPECT_EQ(hb.getSerialList(N2), (I{2}));
    EXPECT_EQ(hb.getDiscList(N2), (I{3}));
    EXPECT_EQ(hb.getDiskStatus(2, N2), "DiscCheck");
    EXPECT_EQ(hb.getDiskStatus(0, N2), "Up");
    EXPECT_EQ(hb.getSequenceNumber(0, N2), 40);
    EXPECT_EQ(hb.getUpdateTime(2, N2), 0);
    EXPECT_EQ(hb.getNetList(N1), (I{0, 1}));
    EXPECT_EQ(hb.getSerialCount(N1), 1u);
    EXPECT_EQ(hb.getDiscCount(N1), 0u);
}

TEST_F(qzmapiViews, NothingFromANodeThatDoesNotAnswer)
{
    daemon.reset();
    reset_cache();
    Heartbeat hb;
    // Each getter reports failure in its own return type: a zero count, an empty list, -1 or a
    // text.
    EXPECT_EQ(hb.getCount(N2), 0u);
    EXPECT_EQ(hb.getNetList(N2), I{});
    EXPECT_EQ(qzmHBConfig.getCount(N2), 0u);
    EXPECT_EQ(qzmCluster.getNodeCount(N2), -1);
    EXPECT_EQ(qzmInstances.getState(0, N2), "Failure: State Unknown");
}

TEST_F(qzmapiViews, Instances)
{
    EXPECT_EQ(qzmInstances.getCount(N2), 3u);
    EXPECT_EQ(qzmInstances.getIdForServiceNumber(2, N2), 2);
    // 64 is the result for a service of which the node has no instance.
    EXPECT_EQ(qzmInstances.getIdForServiceNumber(2, N1), 64);
    EXPECT_EQ(qzmInstances.getState(0, N1), "running");
    EXPECT_EQ(qzmInstances.getStateNum(0, N2), 1);
    EXPECT_EQ(qzmInstances.getPriority(2, N2), 2);
    EXPECT_EQ(qzmInstances.getServiceName(1, N1), "svc1");
    EXPECT_EQ(qzmInstances.getRestricted(1, N1), "Configuration Restricted");
    EXPECT_EQ(qzmInstances.getRestricted(9, N1), "Error");
    EXPECT_EQ(qzmInstances.strRestricted(2), "Unknown");
    EXPECT_EQ(qzmInstances.strRestricted(4), "Data Not Read");
    EXPECT_EQ(qzmInstances.getStateChangeCount(0, N1), 3);

    // A service unknown to the cluster and one without an instance on the queried node give the
    // same result.
    struct {
        const char *service;
        std::string node;
        int result;
    } blocked[] = {{"svc1", N1, 1}, {"svc0", N1, 0}, {"nope", N1, QZM_SVC_INVALID}, {"svc2", N1, QZM_SVC_INVALID}};
    for (const auto &b : blocked)
        EXPECT_EQ(qzmInstances.isServiceBlocked(b.service, b.node), b.result) << b.service;

    // The result is a pair of node name and address, with two dashes when the service runs
    // nowhere.
    EXPECT_EQ(qzmInstances.locateService("svc0", N1), (V{"node1", N1}));
    EXPECT_EQ(qzmInstances.locateService("svc1", N1), (V{"-", "-"}));
    EXPECT_EQ(qzmInstances.locateService("nope", N1), (V{"-", "-"}));
    // Asked of node2, the search still finds the instance on node1.
    EXPECT_EQ(qzmInstances.locateServiceNumber(0, N2), (V{"node1", N1}));
    // node1 has no instance of svc2: it is passed over without an error.
    Debug::setError(0);
    EXPECT_EQ(qzmInstances.locateService("svc2", N1), (V{"-", "-"}));
    EXPECT_EQ(qzmInstances.locateServiceNumber(2, N1), (V{"-", "-"}));
    // The error was cleared just before the two lookups, so a nonzero value here would come from
    // them.
    EXPECT_EQ(Debug::getError(), 0);
}

TEST_F(qzmapiViews, Services)
{
    EXPECT_EQ(qzmServices.getCount(N1), 3u);
    EXPECT_EQ(qzmServices.getName(0, N1), "svc0");
    EXPECT_EQ(qzmServices.getNumber(2, N1), 2);
    EXPECT_EQ(qzmServices.getNetMask(1, N1), "-");
    EXPECT_EQ(qzmServices.getDesc(0, N1), "\"first service\"");
    EXPECT_EQ(qzmServices.getServerCount(0, N1), 2u);
    // The server index comes first and the service second, the reverse of the order in the extra
    // network getters.
    EXPECT_EQ(qzmServices.getServer(1, 0, N1), "node2");
    EXPECT_EQ(qzmServices.getServer(2, 0, N1), "");
    EXPECT_EQ(qzmServices.getIniTimeout(2, 0, N1), -1);
    EXPECT_EQ(qzmServices.getRunTimeout(0, 0, N1), 60);
    // The last quad of svc1 lacks its run timeout.
    EXPECT_EQ(qzmServices.getServerCount(1, N1), 2u);
    // The server count above includes the incomplete quad, while this list leaves it out. Each of
    // the four fields is followed by a blank, including the last.
    EXPECT_EQ(qzmServices.getQuads(1, N1), (V{"node1 eth0 30 30 "}));
    EXPECT_EQ(qzmServices.getServiceNumber("svc2", N1), 2);
    EXPECT_EQ(qzmServices.getServiceNumber("nope", N1), -1);
    // The answer depends on the node asked: svc2 is configured for node2 but not for node1.
    EXPECT_EQ(qzmServices.isNodeConfiguredForNumber(2, N1), 0);
    EXPECT_EQ(qzmServices.isNodeConfiguredForNumber(2, N2), 1);
    EXPECT_EQ(qzmServices.isNodeConfiguredForName("svc0", "node2"), 1);
    EXPECT_EQ(qzmServices.getServicesList(N1, false), (V{"svc0", "svc1", "svc2"}));
    // The flag narrows the list to svc0, the one service that the Instances test can locate on a
    // node.
    EXPECT_EQ(qzmServices.getServicesList(N1, true), (V{"svc0"}));
}
