// Views of the cluster, node, identity, release and extra-network records.
#include "qzmapi/cluster.h"
#include "qzmapi/cache.h"
#include "qzmapi/debug.h"
#include "qzmapi/net.h"
#include "qzmapi/utils.h"

#include <memory>

namespace qzm5 {

static std::string text(char letter, int field, int line, const std::string &node, const char *fn)
{
    return qzmCache.infoHandler(letter, field, line, node, fn);
}

// For fields wanted as int: the conversion is left to the cache's integer handler, so no getter
// parses text itself.
static int number(char letter, int field, int line, const std::string &node, const char *fn)
{
    return qzmCache.infoIntHandler(letter, field, line, node, fn);
}

// The handler returns an array that the caller owns, so callers get a string and never see the raw
// pointer.
static std::string array_text(char letter, int field, int line, const std::string &node, const char *fn)
{
    // The char[] form matters: it releases the array with delete[], which requires that the
    // handler allocated it with new[].
    std::unique_ptr<char[]> p(qzmCache.infoCharHandler(letter, field, line, node, fn));
    // Null becomes an empty string, since building a std::string from null is undefined. A missing
    // value and an empty one look alike to the caller.
    return p ? std::string(p.get()) : std::string();
}

// ---- Cluster (C) ----

Cluster::Cluster() { qzmUtils::printClassMsg("Cluster", false); }
// The flag tells the two messages apart: false on construction, true on destruction.
Cluster::~Cluster() { qzmUtils::printClassMsg("~Cluster", true); }
std::string Cluster::getClusterName(std::string node) { return text('C', c_cluster_name, 0, node, "getClusterName"); }
int Cluster::getNodeCount(std::string node) { return number('C', c_node_count, 0, node, "getNodeCount"); }
int Cluster::getServiceCount(std::string node) { return number('C', c_service_count, 0, node, "getServiceCount"); }
std::string Cluster::getConfigCRC(std::string node) { return text('C', c_config_file_crc, 0, node, "getConfigCRC"); }
std::string Cluster::getSerialNumber(std::string node)
{
    return text('C', c_serial_number, 0, node, "getSerialNumber");
}
int Cluster::getConfigMakeTime(std::string node)
{
    return number('C', c_config_file_mtime, 0, node, "getConfigMakeTime");
}
int Cluster::getConfigSize(std::string node) { return number('C', c_config_file_size, 0, node, "getConfigSize"); }
int Cluster::getPollTime(std::string node) { return number('C', c_poll_time, 0, node, "getPollTime"); }
int Cluster::getStartupTime(std::string node) { return number('C', c_startup_time, 0, node, "getStartupTime"); }
int Cluster::getMachineBootstrap(std::string node)
{
    return number('C', c_machine_bootstrap, 0, node, "getMachineBootstrap");
}
std::string Cluster::getClusterID(std::string node) { return text('C', c_machine_ident, 0, node, "getClusterID"); }
std::string Cluster::getAllClusterInfo(std::string node, bool nl)
{
    return qzmCache.getAllLetterInfoHandler('C', node, nl, "getAllClusterInfo");
}

// ---- Node (N) ----

Node::Node() { qzmUtils::printClassMsg("Node", false); }
Node::~Node() { qzmUtils::printClassMsg("~Node", true); }
// Gives the range for sp in the getters below: with 3 nodes the lines are 0, 1 and 2.
unsigned Node::getCount(std::string node) { return qzmCache.getNumberOfLetterEntries(node, qzmInfo_N); }
std::string Node::getMachineName(int sp, std::string node)
{
    return text('N', n_machine_name, sp, node, "getMachineName");
}
std::string Node::getIP(int sp, std::string node) { return text('N', n_ip_address, sp, node, "getIP"); }
std::string Node::getAddressFamily(int sp, std::string node)
{
    return text('N', n_inet_family, sp, node, "getAddressFamily");
}
std::string Node::getAllNodeInfo(std::string node, bool nl)
{
    return qzmCache.getAllLetterInfoHandler('N', node, nl, "getAllNodeInfo");
}

// Lists the nodes that host knows, as names or, with showIP, addresses. With hideLocal the host's
// own entry becomes "-" instead of being left out, so positions still match the node lines. With
// dynamicMode silent nodes are dropped and later ones move up: for A (own), B (silent) and C, both
// options together give "-", "C".
std::vector<std::string> Node::getNodesList(std::string host, bool showIP, bool hideLocal, bool dynamicMode)
{
    // The level is tested first so that the text is not put together when it would not be written.
    if (Debug::getDebugLevel() >= 2) {
        std::ostringstream s;
        s << "QZMCluster::getNodesList(): called [host= " << host << ", showIP=" << (showIP ? 1 : 0)
          << ", hideLocal=" << (hideLocal ? 1 : 0) << ", dynamicMode=" << (dynamicMode ? 1 : 0) << "]" << std::endl;
        qzmDebug.write(s);
    }
    std::vector<std::string> nodes;
    unsigned count = qzmCache.getNumberOfLetterEntries(host, qzmInfo_N);
    for (unsigned n = 0; n < count; n++) {
        std::string name = getMachineName(static_cast<int>(n), host);
        std::string ip = getIP(static_cast<int>(n), host);
        // "Own" refers to the node queried as host, not to the machine this process runs on; the
        // two differ when host is remote.
        bool own = ip == qzmLocalNode.getHostIP(host);
        // The own node is kept without a probe, as the && chain stops before testNode. Others are
        // probed one after another by name, even with showIP, so silent nodes can make this call
        // slow.
        if (dynamicMode && !own && qzmNet.testNode(name, QZM_REQUEST_PORT) != 0)
            continue;
        if (hideLocal && own)
            nodes.push_back("-");
        else
            nodes.push_back(showIP ? ip : name);
    }
    if (Debug::getDebugLevel() >= 2) {
        std::ostringstream s;
        s << "QZMCluster::getNodesList(): returning [nodes=" << qzmUtils::vectostr(nodes) << "]" << std::endl;
        qzmDebug.write(s);
    }
    return nodes;
}

// ---- WhichNode (W) ----

WhichNode::WhichNode() { qzmUtils::printClassMsg("WhichNode", false); }
WhichNode::~WhichNode() { qzmUtils::printClassMsg("~WhichNode", true); }
std::string WhichNode::getMachineName(std::string node) { return text('W', w_machine_name, 0, node, "getMachineName"); }
std::string WhichNode::getHostName(std::string node) { return text('W', w_hostname, 0, node, "getHostName"); }
std::string WhichNode::getHostID(std::string node) { return text('W', w_host_ID, 0, node, "getHostID"); }
std::string WhichNode::getHostIP(std::string node) { return text('W', w_ip_address, 0, node, "getHostIP"); }
std::string WhichNode::getAddressFamily(std::string node)
{
    return text('W', w_inet_family, 0, node, "getAddressFamily");
}
std::string WhichNode::getAllReleaseInfo(std::string node, bool nl)
{
    return qzmCache.getAllLetterInfoHandler('W', node, nl, "getAllReleaseInfo");
}

int WhichNode::isLocalNode(std::string node)
{
    static const std::string local = "127.0.0.1";
    if (node == local)
        return 1;
    if (node == getHostIP(local))
        return 1;
    if (node == getHostName(local))
        return 1;
    if (node == getMachineName(local))
        return 1;
    return 0;
}

// ---- Release (R) ----

Release::Release() { qzmUtils::printClassMsg("Release", false); }
Release::~Release() { qzmUtils::printClassMsg("~Release", true); }
std::string Release::getVersion(std::string node) { return text('R', r_release_version, 0, node, "getVersion"); }
std::string Release::getRelDate(std::string node) { return text('R', r_release_date, 0, node, "getRelDate"); }
std::string Release::getRelString(std::string node) { return text('R', r_release_string, 0, node, "getRelString"); }
std::string Release::getPatchLevel(std::string node) { return text('R', r_patch_level, 0, node, "getPatchLevel"); }
std::string Release::getPackageVersion(std::string node)
{
    return text('R', r_pkg_version, 0, node, "getPackageVersion");
}
std::string Release::getAllReleaseInfo(std::string node, bool nl)
{
    return qzmCache.getAllLetterInfoHandler('R', node, nl, "getAllReleaseInfo");
}

// ---- ExtraNetInfo (P) ----

ExtraNetInfo::ExtraNetInfo() { qzmUtils::printClassMsg("ExtraNetInfo", false); }
ExtraNetInfo::~ExtraNetInfo() { qzmUtils::printClassMsg("~ExtraNetInfo", true); }
unsigned ExtraNetInfo::getCount(std::string node) { return qzmCache.getNumberOfLetterEntries(node, qzmInfo_P); }
std::string ExtraNetInfo::getMachineName(int sp, std::string node)
{
    return array_text('P', p_machine_name, sp, node, "getMachineName");
}
int ExtraNetInfo::getServiceNumber(int sp, std::string node)
{
    return number('P', p_service_number, sp, node, "getServiceNumber");
}
std::string ExtraNetInfo::getDeviceName(int sp, std::string node)
{
    return array_text('P', p_device_name, sp, node, "getDeviceName");
}

// One line holds a repeating group of three fields, and value is the column of the first one
// wanted. With value 4 and a line of 10 fields (0 to 9), fields 4 and 7 are returned. Note that
// idx is the line number here, not the place in the list.
std::vector<std::string> ExtraNetInfo::getListValues(int value, unsigned idx, std::string node)
{
    std::vector<std::string> out;
    // Checked before the line is fetched, so a line number past the end gives an empty list.
    if (idx >= getCount(node))
        return out;
    qzmInfoLine line = qzmCache.qzmInfoGetValueVector(node, qzmInfo_P, static_cast<int>(idx));
    // A negative value turns into a huge index in the cast; the test on value itself keeps the
    // loop from running.
    for (size_t f = static_cast<size_t>(value); value >= 0 && f < line.size(); f += 3)
        out.push_back(line[f]);
    return out;
}

// Here idx is the place in the list and sp the line, so sp goes into the parameter that
// getListValues calls idx. Swapping them compiles without a warning.
std::string ExtraNetInfo::getListElement(int key, unsigned idx, unsigned sp, std::string node)
{
    std::vector<std::string> v = getListValues(key, sp, node);
    // Past the end the result is empty, so callers need getListSize to tell that from an empty
    // field.
    return idx < v.size() ? v[idx] : std::string();
}

// Entries are counted by their address type column; valid idx values for the three getters below
// run from 0 to this size minus 1.
unsigned ExtraNetInfo::getListSize(unsigned sp, std::string node)
{
    return static_cast<unsigned>(getListValues(p_LIST_ADDR_TYPE, sp, node).size());
}

// The same sp and idx in getIPType, getHostname and getNetmask describe one entry. A negative sp
// becomes a very large unsigned number and fails the line check, giving an empty string.
std::string ExtraNetInfo::getIPType(int sp, unsigned idx, std::string node)
{
    return getListElement(p_LIST_ADDR_TYPE, idx, static_cast<unsigned>(sp), node);
}
// Reads the address column, so the result is whatever the record holds there.
std::string ExtraNetInfo::getHostname(int sp, unsigned idx, std::string node)
{
    return getListElement(p_LIST_ADDRESS, idx, static_cast<unsigned>(sp), node);
}
std::string ExtraNetInfo::getNetmask(int sp, unsigned idx, std::string node)
{
    return getListElement(p_LIST_NETMASK, idx, static_cast<unsigned>(sp), node);
}
std::string ExtraNetInfo::getAllHBConfigInfo(std::string node, bool nl)
{
    return qzmCache.getAllLetterInfoHandler('P', node, nl, "getAllHBConfigInfo");
}

} // namespace qzm5
