// Views of the heartbeat records: HBConfig reads the G lines (every
// configured heartbeat of the cluster), Heartbeat the H lines (the state of
// each heartbeat that ends at the node asked), joined to G by heartbeat id.
#pragma once

#include <string>
#include <vector>

namespace qzm5 {

enum qzm_heartbeat_type { HBT_NET = 0, HBT_NET4 = 1, HBT_NET6 = 2, HBT_SERIAL = 3, HBT_DISC = 4, HBT_ANY = 5 };

class HBConfig {
public:
    HBConfig();
    ~HBConfig();
    unsigned getCount(std::string node);
    unsigned getNetCount(std::string node);
    unsigned getNetCount4(std::string node);
    unsigned getNetCount6(std::string node);
    unsigned getSerialCount(std::string node);
    unsigned getDiscCount(std::string node);
    std::vector<int> getNetList(std::string node);
    std::vector<int> getNetList4(std::string node);
    std::vector<int> getNetList6(std::string node);
    std::vector<int> getSerialList(std::string node);
    std::vector<int> getDiscList(std::string node);
    // Type texts of a kind; empty for HBT_ANY.
    std::vector<std::string> getHeartbeatTypes(int kind);
    int getID(int line, std::string node);
    std::string getType(int line, std::string node);
    std::string getSourceMachine(int line, std::string node);
    std::string getDestinationMachine(int line, std::string node);
    std::string getDestinationAddress(int line, std::string node);
    // Disc lines only (-1 otherwise): the number in fields 6, 7, 8.
    int getIniBackOff(int line, std::string node);
    int getBackOffMultiplier(int line, std::string node);
    int getBackOffUpperLimit(int line, std::string node);
    // Net lines only (empty otherwise): fields 6, 7, 8.
    std::string getNetDestinationIP(int line, std::string node);
    std::string getNetViaHostPortCombo(int line, std::string node);
    std::string getNetViaIP(int line, std::string node);
    std::string getAllHBConfigInfo(std::string node, bool nl);

private:
    std::vector<int> getHBList(const std::string &fn, int kind, std::string node);
    int getExtraParamInt(int field, int line, std::string node, const std::string &fn);
    std::string getNetChar(int field, int line, std::string node, const std::string &fn);
};

// No global instance: callers make a local one.
class Heartbeat {
public:
    Heartbeat();
    ~Heartbeat();
    unsigned getCount(std::string node);
    unsigned getNetCount(std::string node);
    unsigned getNetCount4(std::string node);
    unsigned getNetCount6(std::string node);
    unsigned getSerialCount(std::string node);
    unsigned getDiscCount(std::string node);
    std::vector<int> getNetList(std::string node);
    std::vector<int> getNetList4(std::string node);
    std::vector<int> getNetList6(std::string node);
    std::vector<int> getSerialList(std::string node);
    std::vector<int> getDiscList(std::string node);
    int getID(int line, std::string node);
    std::string getDiskStatus(int line, std::string node);
    int getSequenceNumber(int line, std::string node);
    int getUpdateTime(int line, std::string node);
    std::string getAllHBeatInfo(std::string node, bool nl);

private:
    std::vector<int> getHBList(const std::string &fn, int kind, std::string node);
};

extern HBConfig qzmHBConfig;

} // namespace qzm5
