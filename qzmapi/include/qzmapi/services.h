// View of the service records (the T lines, filed in the S slot): one line
// per configured service in service-number order, so a line index is the
// service number. Fields 6 on are quads (server, IP device, initial
// timeout, run timeout), one per SERVER line.
#pragma once

#include <string>
#include <vector>

namespace qzm5 {

class Services {
public:
    Services();
    ~Services();
    unsigned getCount(std::string node);
    int getNumber(int sp, std::string node);
    std::string getName(int sp, std::string node);
    std::string getFloat(int sp, std::string node);
    std::string getNetMask(int sp, std::string node);
    std::string getDesc(int sp, std::string node);
    unsigned getServerCount(int sp, std::string node);
    std::string getServer(int qn, int sp, std::string node);
    std::string getIPDevice(int qn, int sp, std::string node);
    int getIniTimeout(int qn, int sp, std::string node);
    int getRunTimeout(int qn, int sp, std::string node);
    // One text per complete quad, each value followed by a blank.
    std::vector<std::string> getQuads(int sp, std::string node);
    std::string getAllServInfo(std::string node, bool nl);
    std::vector<std::string> getServicesList(std::string host, bool dynamicMode);
    // Number of the first line named serviceName; -1 when none.
    int getServiceNumber(std::string serviceName, std::string host);
    int isConfiguredForNode(int serviceNumber, std::string node);
    int isNodeConfiguredForName(std::string serviceName, std::string node);
    int isNodeConfiguredForNumber(int serviceNumber, std::string node);

private:
    std::vector<std::string> getQuadValues(int quadValue, int sp, std::string node, const std::string &fn);
    std::string getQuadElement(int quadValue, int qn, int sp, std::string node, const std::string &fn);
    int getQuadElementInt(int quadValue, int qn, int sp, std::string node, const std::string &fn);
};

extern Services qzmServices;

} // namespace qzm5
