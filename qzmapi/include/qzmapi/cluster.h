// Typed views of the C, N, W, R and P info records of a node, read through
// the info cache. Every accessor takes the node to ask last (a machine name,
// host name, address or localhost form). Text results are empty, number
// results -1 (missing) or 0 (unreadable) on failure; the cause is the
// library's last error.
#pragma once

#include <string>
#include <vector>

namespace qzm5 {

class Cluster {
public:
    Cluster();
    ~Cluster();
    std::string getClusterName(std::string node);
    int getNodeCount(std::string node);
    int getServiceCount(std::string node);
    std::string getConfigCRC(std::string node);
    std::string getSerialNumber(std::string node);
    int getConfigMakeTime(std::string node);
    int getConfigSize(std::string node);
    int getPollTime(std::string node);
    int getStartupTime(std::string node);
    int getMachineBootstrap(std::string node);
    std::string getClusterID(std::string node);
    std::string getAllClusterInfo(std::string node, bool nl);
};

class Node {
public:
    Node();
    ~Node();
    unsigned getCount(std::string node);
    std::string getMachineName(int sp, std::string node);
    std::string getIP(int sp, std::string node);
    std::string getAddressFamily(int sp, std::string node);
    std::string getAllNodeInfo(std::string node, bool nl);
    // The N record of host in order: machine names (addresses with showIP),
    // "-" for the answering node with hideLocal, unanswering peers left out
    // with dynamicMode.
    std::vector<std::string> getNodesList(std::string host, bool showIP, bool hideLocal, bool dynamicMode);
};

class WhichNode {
public:
    WhichNode();
    ~WhichNode();
    std::string getMachineName(std::string node);
    std::string getHostName(std::string node);
    std::string getHostID(std::string node);
    std::string getHostIP(std::string node);
    std::string getAddressFamily(std::string node);
    std::string getAllReleaseInfo(std::string node, bool nl);
    // 1 when node is "127.0.0.1" or the local daemon's address, host name or
    // machine name (exact), else 0.
    int isLocalNode(std::string node);
};

class Release {
public:
    Release();
    ~Release();
    std::string getVersion(std::string node);
    std::string getRelDate(std::string node);
    std::string getRelString(std::string node);
    std::string getPatchLevel(std::string node);
    std::string getPackageVersion(std::string node);
    std::string getAllReleaseInfo(std::string node, bool nl);
};

class ExtraNetInfo {
public:
    ExtraNetInfo();
    ~ExtraNetInfo();
    unsigned getCount(std::string node);
    std::string getMachineName(int sp, std::string node);
    int getServiceNumber(int sp, std::string node);
    std::string getDeviceName(int sp, std::string node);
    // Fields value, value+3, ... of line idx (value: p_LIST_ADDR_TYPE,
    // p_LIST_ADDRESS or p_LIST_NETMASK).
    std::vector<std::string> getListValues(int value, unsigned idx, std::string node);
    std::string getListElement(int key, unsigned idx, unsigned sp, std::string node);
    unsigned getListSize(unsigned sp, std::string node);
    std::string getIPType(int sp, unsigned idx, std::string node);
    std::string getHostname(int sp, unsigned idx, std::string node);
    std::string getNetmask(int sp, unsigned idx, std::string node);
    std::string getAllHBConfigInfo(std::string node, bool nl);
};

extern Cluster qzmCluster;
extern Node qzmNode;
extern WhichNode qzmLocalNode;
extern Release qzmRelease;
extern ExtraNetInfo qzmExtraNet;

} // namespace qzm5
