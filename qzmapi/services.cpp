// View of the service records.
#include "qzmapi/services.h"
#include "qzmapi/cache.h"
#include "qzmapi/cluster.h"
#include "qzmapi/debug.h"
#include "qzmapi/instances.h"
#include "qzmapi/trace_lines.h"
#include "qzmapi/utils.h"

#include <sstream>

namespace qzm5 {

// Gives read access to the service records cached for a node. Single fields come from the cache
// handlers by record position. The per-server values repeat in groups of four fields and go
// through getQuadValues, which picks one field out of each group. Lookups by name scan the
// positions below getCount. No record is kept in this class, so a lookup goes back to qzmCache.
Services::Services() { qzmUtils::printClassMsg("Services", false); }
Services::~Services() { qzmUtils::printClassMsg("~Services", true); }

unsigned Services::getCount(std::string node) { return qzmCache.getNumberOfLetterEntries(node, qzmInfo_S); }
int Services::getNumber(int sp, std::string node)
{
    return qzmCache.infoIntHandler('T', s_service_number, sp, node, "getNumber");
}
std::string Services::getName(int sp, std::string node)
{
    return qzmCache.infoHandler('T', s_service_name, sp, node, "getName");
}
std::string Services::getFloat(int sp, std::string node)
{
    return qzmCache.infoHandler('T', s_floatname, sp, node, "getFloat");
}
std::string Services::getNetMask(int sp, std::string node)
{
    return qzmCache.infoHandler('T', s_netmask, sp, node, "getNetMask");
}
std::string Services::getDesc(int sp, std::string node)
{
    return qzmCache.infoHandler('T', s_description, sp, node, "getDesc");
}

// Collects one field from each group of four: a quadValue of q yields the fields q, q + 4, q + 8
// and so on. fn is the public caller's name and appears in the trace. A position out of range
// gives an empty list, from which the callers derive their own defaults.
std::vector<std::string> Services::getQuadValues(int quadValue, int sp, std::string node, const std::string &fn)
{
    std::string ts = Debug::getTraceStr('T', fn);
    trace_line(2, ts + "called [node=" + node + "]");
    std::vector<std::string> values;
    if (sp >= 0 && static_cast<unsigned>(sp) < getCount(node)) {
        qzmInfoLine l = qzmCache.qzmInfoGetValueVector(node, qzmInfo_S, sp);
        for (size_t f = static_cast<size_t>(quadValue); f < l.size(); f += 4)
            values.push_back(l[f]);
    }
    trace_line(2, ts + "returning: [" + qzmUtils::vectostr(values) + "]");
    return values;
}

// An empty string stands for a missing group as well as for an empty field.
std::string Services::getQuadElement(int quadValue, int qn, int sp, std::string node, const std::string &fn)
{
    std::vector<std::string> v = getQuadValues(quadValue, sp, node, fn);
    return (qn >= 0 && static_cast<size_t>(qn) < v.size()) ? v[static_cast<size_t>(qn)] : std::string();
}

// Missing or empty text gives -1, while text without a leading number gives 0: 30s becomes 30 and
// x becomes 0.
int Services::getQuadElementInt(int quadValue, int qn, int sp, std::string node, const std::string &fn)
{
    std::string t = getQuadElement(quadValue, qn, sp, node, fn);
    if (t.empty())
        return -1;
    std::istringstream is(t);
    int v;
    return (is >> v) ? v : 0;
}

// Each group has one server field, so the number of values is the number of servers.
unsigned Services::getServerCount(int sp, std::string node)
{
    return static_cast<unsigned>(getQuadValues(s_QUAD_SERVER, sp, node, "getServerCount").size());
}
std::string Services::getServer(int qn, int sp, std::string node)
{
    return getQuadElement(s_QUAD_SERVER, qn, sp, node, "getServer");
}
std::string Services::getIPDevice(int qn, int sp, std::string node)
{
    return getQuadElement(s_QUAD_IPDEVICE, qn, sp, node, "getIPDevice");
}
int Services::getIniTimeout(int qn, int sp, std::string node)
{
    return getQuadElementInt(s_QUAD_INITIMEOUT, qn, sp, node, "getIniTimeout");
}
int Services::getRunTimeout(int qn, int sp, std::string node)
{
    return getQuadElementInt(s_QUAD_RUNTIMEOUT, qn, sp, node, "getRunTimeout");
}

std::vector<std::string> Services::getQuads(int sp, std::string node)
{
    std::vector<std::string> quads;
    if (sp < 0 || static_cast<unsigned>(sp) >= getCount(node))
        return quads;
    qzmInfoLine l = qzmCache.qzmInfoGetValueVector(node, qzmInfo_S, sp);
    // Only full groups are taken; a cut-off one at the end is dropped. The sum stands on the left
    // because l.size() - 3 would wrap around for a short record.
    for (size_t x = s_QUAD_SERVER; x + 3 < l.size(); x += 4)
        quads.push_back(l[x] + " " + l[x + 1] + " " + l[x + 2] + " " + l[x + 3] + " ");
    return quads;
}

std::string Services::getAllServInfo(std::string node, bool nl)
{
    return qzmCache.getAllLetterInfoHandler('T', node, nl, "getAllServInfo");
}

std::vector<std::string> Services::getServicesList(std::string host, bool dynamicMode)
{
    trace_line(2, "Services::get_services_list(): called [host= " + host + ", dynamic_mode=" + (dynamicMode ? "1" : "0") +
           "]");
    std::vector<std::string> names;
    unsigned count = getCount(host);
    for (unsigned i = 0; i < count; i++) {
        std::string name = getName(static_cast<int>(i), host);
        if (dynamicMode) {
            // Dynamic mode leaves out a service located nowhere, which shows as a pair of dashes;
            // a result of another shape keeps the name.
            std::vector<std::string> where = qzmInstances.locateService(name, host);
            if (where.size() == 2 && where[0] == "-" && where[1] == "-")
                continue;
        }
        names.push_back(name);
    }
    trace_line(2, "Services::get_services_list(): returning [svcs=" + qzmUtils::vectostr(names) + "]");
    return names;
}

int Services::getServiceNumber(std::string serviceName, std::string host)
{
    // -1 stands for both an empty table and an unknown name, but only the empty table logs an
    // error. The comparison is exact, and the first match wins.
    unsigned count = getCount(host);
    if (count == 0) {
        error_line("Services::getServiceNumber()", "no service(s) found");
        return -1;
    }
    for (unsigned i = 0; i < count; i++)
        if (getName(static_cast<int>(i), host) == serviceName)
            return getNumber(static_cast<int>(i), host);
    return -1;
}

// Translates the node to its host name and then to its machine name, since the server fields are
// compared with that. An empty server list gives 0.
int Services::isConfiguredForNode(int serviceNumber, std::string node)
{
    std::string host = qzmCache.getHostnameForNode(node);
    std::string machine = qzmLocalNode.getMachineName(host);
    std::vector<std::string> servers = getQuadValues(s_QUAD_SERVER, serviceNumber, host, "isConfiguredForNode");
    for (const auto &s : servers)
        if (s == machine)
            return 1;
    return 0;
}

// 0 means not configured, unknown name or no services at all; only the last is logged here.
int Services::isNodeConfiguredForName(std::string serviceName, std::string node)
{
    unsigned count = getCount(node);
    if (count == 0) {
        error_line("Services::isNodeConfiguredForName()", "no service(s) found");
        return 0;
    }
    for (unsigned i = 0; i < count; i++)
        if (getName(static_cast<int>(i), node) == serviceName)
            return isConfiguredForNode(getNumber(static_cast<int>(i), node), node);
    return 0;
}

int Services::isNodeConfiguredForNumber(int serviceNumber, std::string node)
{
    return isConfiguredForNode(serviceNumber, node);
}

} // namespace qzm5
