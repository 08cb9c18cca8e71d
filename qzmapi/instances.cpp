// View of the instance records, and where a service runs.
#include "qzmapi/instances.h"
#include "qzmapi/cache.h"
#include "qzmapi/cluster.h"
#include "qzmapi/debug.h"
#include "qzmapi/net.h"
#include "qzmapi/response.h"
#include "qzmapi/services.h"
#include "qzmapi/trace_lines.h"
#include "qzmapi/utils.h"

#include <sstream>

namespace qzm5 {

static int number(int field, int sp, const std::string &node, const char *fn)
{
    return qzmCache.infoIntHandler('I', field, sp, node, fn);
}

Instances::Instances() { qzmUtils::printClassMsg("Instances", false); }
Instances::~Instances() { qzmUtils::printClassMsg("~Instances", true); }

int Instances::getServiceNumber(int sp, std::string node) { return number(i_service_number, sp, node, "getServiceNumber"); }
int Instances::getStateNum(int sp, std::string node) { return number(i_state, sp, node, "getStateNum"); }
std::string Instances::getState(int sp, std::string node)
{
    // The text is looked up from the same number that getStateNum returns. Code that has to
    // compare states uses the number, as locate() does with 3.
    return qzmResponse.getQZMServiceState(number(i_state, sp, node, "getState"));
}
int Instances::getPriority(int sp, std::string node) { return number(i_priority, sp, node, "getPriority"); }
int Instances::getUnblocked(int sp, std::string node) { return number(i_unblocked, sp, node, "getUnblocked"); }
int Instances::getIniTimeout(int sp, std::string node) { return number(i_initimeout, sp, node, "getIniTimeout"); }
int Instances::getRunTimeout(int sp, std::string node) { return number(i_runtimeout, sp, node, "getRunTimeout"); }
int Instances::getControlUnblocked(int sp, std::string node)
{
    return number(i_controlunblocked, sp, node, "getControlUnblocked");
}
std::string Instances::getServiceName(int sp, std::string node)
{
    return qzmCache.infoHandler('I', i_service_name, sp, node, "getServiceName");
}
std::string Instances::getRestricted(int sp, std::string node)
{
    int v = number(i_restricted, sp, node, "getRestricted");
    // A negative number is caught before the lookup, so a failed read shows as "Error", while a
    // value strRestricted has no case for shows as "Unknown".
    return v < 0 ? "Error" : strRestricted(v);
}
int Instances::getLastChangeTime(int sp, std::string node)
{
    return number(i_last_change_time, sp, node, "getLastChangeTime");
}
int Instances::getStateChangeCount(int sp, std::string node)
{
    return number(i_state_change_count, sp, node, "getStateChangeCount");
}
// Also the upper bound for `sp`: the searches below visit indexes 0 to count - 1.
unsigned Instances::getCount(std::string node) { return qzmCache.getNumberOfLetterEntries(node, qzmInfo_I); }
std::string Instances::getAllReleaseInfo(std::string node, bool nl)
{
    return qzmCache.getAllLetterInfoHandler('I', node, nl, "getAllReleaseInfo");
}

std::string Instances::strRestricted(int value)
{
    switch (value) {
    case unrestricted: return "Unrestricted";
    case config: return "Configuration Restricted";
    case not_read: return "Data Not Read";
    default: return "Unknown";
    }
}

// The index of host's first I line of the service number, or -1.
static int find_instance(Instances &self, int serviceNumber, const std::string &host, unsigned count)
{
    // Each step reads one record through the cache. With lines carrying the service numbers 0, 2
    // and 5, a search for 2 returns index 1.
    for (unsigned i = 0; i < count; i++)
        if (self.getServiceNumber(static_cast<int>(i), host) == serviceNumber)
            return static_cast<int>(i);
    return -1;
}

int Instances::getIdForServiceNumber(int serviceNumber, std::string host)
{
    unsigned count = getCount(host);
    // An empty node does not return here. The search then has nothing to visit, so the second
    // error is logged as well and the result is 64.
    if (count == 0)
        error_line("Instances::getIdForService()", "No Instances(s) Found");
    int id = find_instance(*this, serviceNumber, host, count);
    if (id >= 0)
        return id;
    error_line("Instances::getIdForService()", "Could not find a service instance on " + host +
                                                   "  for service number " + std::to_string(serviceNumber));
    // The miss value is positive, so a test for a negative id does not detect it. Callers compare
    // the id with getCount(), as isServiceBlocked does.
    return 64;
}

// Walks host's N lines for every matching service line; the last node whose
// instance is running wins.
static std::vector<std::string> locate(Instances &self, const std::string &host, bool byName,
                                       const std::string &serviceName, int serviceNumber, const char *where)
{
    // The pair is machine name, then IP address. Both stay "-" when there is no matching service
    // or no running instance, so callers can index the two elements without checking the size.
    std::vector<std::string> found{"-", "-"};
    unsigned nodes = qzmNode.getCount(host);
    unsigned services = qzmServices.getCount(host);
    if (services == 0) {
        error_line(where, "No Service(s) Found");
        return found;
    }
    for (unsigned z = 0; z < services; z++) {
        bool match = byName ? qzmServices.getName(static_cast<int>(z), host) == serviceName
                            : qzmServices.getNumber(static_cast<int>(z), host) == serviceNumber;
        if (!match)
            continue;
        for (unsigned n = 0; n < nodes; n++) {
            std::string ip = qzmNode.getIP(static_cast<int>(n), host);
            // Only the search by name probes a node first. The probe has to come before
            // getCount(ip) and the state read below, which both address that node directly; a node
            // that fails it is logged and passed over, and the walk goes on.
            if (byName && qzmNet.testNode(ip, QZM_REQUEST_PORT) != 0) {
                error_line(where, "skipping non-responsive node " + ip);
                continue;
            }
            // A node without an instance of the service is no answer and
            // no error: its line 64 ("not found") is never read.
            int id = find_instance(self, static_cast<int>(z), ip, self.getCount(ip));
            // There is no break after a hit, so later nodes overwrite the pair: if the first and
            // third nodes both run the service, the third is returned.
            if (id >= 0 && self.getStateNum(id, ip) == 3)
                found = {qzmNode.getMachineName(static_cast<int>(n), host), ip};
        }
    }
    return found;
}

std::vector<std::string> Instances::locateService(std::string serviceName, std::string host)
{
    // The -1 is a filler, since a search by name never compares the number.
    return locate(*this, host, true, serviceName, -1, "Instances::locateService()");
}

std::vector<std::string> Instances::locateServiceNumber(int serviceNumber, std::string host)
{
    return locate(*this, host, false, "", serviceNumber, "Instances::locateServiceNumber()");
}

int Instances::isServiceBlocked(std::string service, std::string node)
{
    static const char *T = "Instances::isServiceBlocked()";
    int num = qzmServices.getServiceNumber(service, node);
    // A negative number means the name was not resolved on this node, so the search is not started
    // with it.
    if (num < 0) {
        error_line(T, "negative value " + std::to_string(num) + " passed as service number");
        return Debug::setError(QZM_SVC_INVALID);
    }
    unsigned count = getCount(node);
    if (count == 0) {
        error_line(T, "no service instances found");
        return Debug::setError(QZM_SVC_NOINSTANCES);
    }
    int id = getIdForServiceNumber(num, node);
    // The range check is what catches the miss value of getIdForServiceNumber: with 3 instances,
    // 64 falls through to the error below. With id 1 and an unblocked field of 0 the answer is 1,
    // blocked; a field of 1 gives 0.
    if (id >= 0 && static_cast<unsigned>(id) < count)
        return getUnblocked(id, node) == 0 ? 1 : 0;
    error_line(T, "service number " + std::to_string(num) + " is out of range [service count = " +
                     std::to_string(count) + "]");
    return Debug::setError(QZM_SVC_INVALID);
}

} // namespace qzm5
