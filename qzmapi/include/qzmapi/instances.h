// View of the I records: one line per service instance of the node asked,
// in that node's instance order (so a line index is not a service number).
#pragma once

#include <string>
#include <vector>

namespace qzm5 {

enum restricted_state { unrestricted = 0, config = 1, not_read = 4 };

class Instances {
public:
    Instances();
    ~Instances();
    int getServiceNumber(int sp, std::string node);
    int getStateNum(int sp, std::string node);
    std::string getState(int sp, std::string node);
    int getPriority(int sp, std::string node); // 0 manual, 1 automatic, 2 quickstart
    int getUnblocked(int sp, std::string node);
    int getIniTimeout(int sp, std::string node);
    int getRunTimeout(int sp, std::string node);
    int getControlUnblocked(int sp, std::string node);
    std::string getServiceName(int sp, std::string node);
    std::string getRestricted(int sp, std::string node);
    int getLastChangeTime(int sp, std::string node);
    int getStateChangeCount(int sp, std::string node);
    unsigned getCount(std::string node);
    std::string getAllReleaseInfo(std::string node, bool nl);
    std::string strRestricted(int value);
    // Index of host's first I line of serviceNumber; 64 when none.
    int getIdForServiceNumber(int serviceNumber, std::string host);
    // {machine name, address} of the node where the service runs (state
    // running), from host's N record; {"-", "-"} when it runs nowhere.
    std::vector<std::string> locateService(std::string serviceName, std::string host);
    std::vector<std::string> locateServiceNumber(int serviceNumber, std::string host);
    // 1 blocked, 0 unblocked, or 81 / 82 (also stored as the last error).
    int isServiceBlocked(std::string service, std::string node);
};

extern Instances qzmInstances;

} // namespace qzm5
