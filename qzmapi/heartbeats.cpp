// Views of the heartbeat configuration (G) and heartbeat state (H) records.
#include "qzmapi/heartbeats.h"
#include "qzmapi/cache.h"
#include "qzmapi/debug.h"
#include "qzmapi/trace_lines.h"
#include "qzmapi/utils.h"

#include <sstream>

namespace qzm5 {

// ---- HBConfig (G) ----

HBConfig::HBConfig() { qzmUtils::printClassMsg("HBConfig", false); }
// The classes here keep no copy of the records: their getters read through the global qzmCache,
// with a zero-based line number choosing the record and node choosing whose records are meant.
HBConfig::~HBConfig() { qzmUtils::printClassMsg("~HBConfig", true); }

unsigned HBConfig::getCount(std::string node)
{
    std::string ts = Debug::getTraceStr('G', "getCount");
    trace_line(2, ts + "called [node=" + node + "]");
    unsigned n = qzmCache.getNumberOfLetterEntries(node, qzmInfo_G);
    trace_line(2, ts + "returning: [" + std::to_string(n) + "]");
    return n;
}

// Maps a kind to the type strings found in the G records. HBT_NET covers both address families,
// while HBT_NET4 and HBT_NET6 each select one. HBT_ANY has no entry, so callers must handle it
// before asking; an unlisted kind gives an empty list.
std::vector<std::string> HBConfig::getHeartbeatTypes(int kind)
{
    switch (kind) {
    case HBT_NET: return {"net", "net6"};
    case HBT_NET4: return {"net"};
    case HBT_NET6: return {"net6"};
    case HBT_SERIAL: return {"serial"};
    case HBT_DISC: return {"disc"};
    default: return {};
    }
}

std::vector<int> HBConfig::getHBList(const std::string &fn, int kind, std::string node)
{
    std::string ts = Debug::getTraceStr('G', fn);
    trace_line(2, ts + "called [node=" + node + "]");
    std::vector<int> lines;
    unsigned count = qzmCache.getNumberOfLetterEntries(node, qzmInfo_G);
    std::vector<std::string> types;
    // HBT_ANY leaves types empty and relies on the loop's first test to accept every line without
    // looking up its type.
    if (kind != HBT_ANY)
        types = getHeartbeatTypes(kind);
    for (unsigned i = 0; i < count; i++)
        if (kind == HBT_ANY || qzmUtils::vectorHasValue(getType(static_cast<int>(i), node), types))
            lines.push_back(static_cast<int>(i));
    trace_line(2, ts + "returning: [" + qzmUtils::vectostr(lines) + "]");
    return lines;
}

std::vector<int> HBConfig::getNetList(std::string node) { return getHBList("getNetList", HBT_NET, node); }
std::vector<int> HBConfig::getNetList4(std::string node) { return getHBList("getNetList4", HBT_NET4, node); }
std::vector<int> HBConfig::getNetList6(std::string node) { return getHBList("getNetList6", HBT_NET6, node); }
std::vector<int> HBConfig::getSerialList(std::string node) { return getHBList("getSerialList", HBT_SERIAL, node); }
std::vector<int> HBConfig::getDiscList(std::string node) { return getHBList("getDiscList", HBT_DISC, node); }
// The counts build the full list and take its size, so they always agree with the matching list
// method, but each call costs a complete scan of the records.
unsigned HBConfig::getNetCount(std::string node) { return static_cast<unsigned>(getHBList("getNetCount", HBT_NET, node).size()); }
unsigned HBConfig::getNetCount4(std::string node) { return static_cast<unsigned>(getHBList("getNetCount4", HBT_NET4, node).size()); }
unsigned HBConfig::getNetCount6(std::string node) { return static_cast<unsigned>(getHBList("getNetCount6", HBT_NET6, node).size()); }
unsigned HBConfig::getSerialCount(std::string node) { return static_cast<unsigned>(getHBList("getSerialCount", HBT_SERIAL, node).size()); }
unsigned HBConfig::getDiscCount(std::string node) { return static_cast<unsigned>(getHBList("getDiscCount", HBT_DISC, node).size()); }

int HBConfig::getID(int line, std::string node) { return qzmCache.infoIntHandler('G', g_heartbeat_id, line, node, "getID"); }
std::string HBConfig::getType(int line, std::string node)
{
    return qzmCache.infoHandler('G', g_heartbeat_type, line, node, "getType");
}
std::string HBConfig::getSourceMachine(int line, std::string node)
{
    return qzmCache.infoHandler('G', g_source_machine, line, node, "getSourceMachine");
}
std::string HBConfig::getDestinationMachine(int line, std::string node)
{
    return qzmCache.infoHandler('G', g_dest_machine, line, node, "getDestinationMachine");
}
std::string HBConfig::getDestinationAddress(int line, std::string node)
{
    return qzmCache.infoHandler('G', g_dest_address, line, node, "getDestinationAddress");
}

// Reads a numeric extra parameter of a disc heartbeat. The result is -1 for any other type, for
// text without digits and for a number too large for int, so callers must treat -1 as "no value".
int HBConfig::getExtraParamInt(int field, int line, std::string node, const std::string &fn)
{
    if (getType(line, node) != "disc")
        return -1;
    std::string t = qzmCache.infoHandler('G', field, line, node, fn);
    // Every digit is kept and everything else dropped, wherever it stands: "5s" becomes 5, and
    // "1a2" becomes 12. A minus sign is lost too, so a parsed value is never negative.
    std::string digits;
    for (char c : t)
        if (!qzmUtils::isNotDigit(c))
            digits.push_back(c);
    if (digits.empty())
        return -1;
    std::istringstream is(digits);
    int v;
    // Extraction fails when the digits exceed the range of int, for example "99999999999" with a
    // 32-bit int, and the failure becomes -1.
    return (is >> v) ? v : -1;
}

// Counterpart of getExtraParamInt() for network heartbeats: it returns the field as text, and an
// empty string when the line is neither net nor net6.
std::string HBConfig::getNetChar(int field, int line, std::string node, const std::string &fn)
{
    std::string type = getType(line, node);
    if (type != "net" && type != "net6")
        return "";
    return qzmCache.infoHandler('G', field, line, node, fn);
}

// The three extra parameter fields change meaning with the heartbeat type. For disc lines they
// hold the back-off numbers read here; for net and net6 lines the same fields hold the addresses
// read by the getNet methods below. The type check in each helper keeps one meaning from being
// read as the other.
int HBConfig::getIniBackOff(int line, std::string node) { return getExtraParamInt(g_extra_param1, line, node, "getIniBackOff"); }
int HBConfig::getBackOffMultiplier(int line, std::string node)
{
    return getExtraParamInt(g_extra_param2, line, node, "getBackOffMultiplier");
}
int HBConfig::getBackOffUpperLimit(int line, std::string node)
{
    return getExtraParamInt(g_extra_param3, line, node, "getBackOffUpperLimit");
}
std::string HBConfig::getNetDestinationIP(int line, std::string node)
{
    return getNetChar(g_extra_param1, line, node, "getNetDestinationIP");
}
std::string HBConfig::getNetViaHostPortCombo(int line, std::string node)
{
    return getNetChar(g_extra_param2, line, node, "getNetViaHostPortCombo");
}
std::string HBConfig::getNetViaIP(int line, std::string node) { return getNetChar(g_extra_param3, line, node, "getNetViaIP"); }
std::string HBConfig::getAllHBConfigInfo(std::string node, bool nl)
{
    return qzmCache.getAllLetterInfoHandler('G', node, nl, "getAllHBConfigInfo");
}

// ---- Heartbeat (H) ----

Heartbeat::Heartbeat() { qzmUtils::printClassMsg("Heartbeat", false); }
Heartbeat::~Heartbeat() { qzmUtils::printClassMsg("~Heartbeat", true); }

unsigned Heartbeat::getCount(std::string node)
{
    std::string ts = Debug::getTraceStr('H', "getCount");
    trace_line(2, ts + "called [node=" + node + "]");
    unsigned n = qzmCache.getNumberOfLetterEntries(node, qzmInfo_H);
    trace_line(2, ts + "returning: [" + std::to_string(n) + "]");
    return n;
}

// H records are selected here through the G records: first the heartbeat IDs of the wanted kind
// are collected from the configuration, then the H lines carrying one of those IDs are listed.
// With G IDs 1 (net), 2 (disc) and 3 (net6), and H lines holding IDs 3, 2 and 1, HBT_NET collects
// [1, 3] and returns lines [0, 2].
std::vector<int> Heartbeat::getHBList(const std::string &fn, int kind, std::string node)
{
    std::string ts = Debug::getTraceStr('H', fn);
    trace_line(2, ts + "called [node=" + node + "]");
    // A local view is enough, since the G getters read from the shared cache. It must be asked
    // about the same node as the H records, because the IDs are matched between the two sets.
    HBConfig config;
    std::vector<std::string> types;
    if (kind != HBT_ANY)
        types = config.getHeartbeatTypes(kind);
    std::vector<int> ids;
    unsigned gcount = config.getCount(node);
    for (unsigned g = 0; g < gcount; g++)
        if (kind == HBT_ANY || qzmUtils::vectorHasValue(config.getType(static_cast<int>(g), node), types))
            ids.push_back(config.getID(static_cast<int>(g), node));
    // These are positions among the H records, in H order. They suit this class's getters; the
    // same number given to HBConfig may name a different heartbeat.
    std::vector<int> lines;
    unsigned hcount = qzmCache.getNumberOfLetterEntries(node, qzmInfo_H);
    for (unsigned h = 0; h < hcount; h++) {
        int id = getID(static_cast<int>(h), node);
        // The scan does not stop at a match, so an ID that occurs twice in ids adds its H line
        // twice, and the count methods include both.
        for (int c : ids)
            if (c == id)
                lines.push_back(static_cast<int>(h));
    }
    trace_line(2, ts + "returning: [" + qzmUtils::vectostr(lines) + "]");
    return lines;
}

std::vector<int> Heartbeat::getNetList(std::string node) { return getHBList("getNetList", HBT_NET, node); }
std::vector<int> Heartbeat::getNetList4(std::string node) { return getHBList("getNetList4", HBT_NET4, node); }
std::vector<int> Heartbeat::getNetList6(std::string node) { return getHBList("getNetList6", HBT_NET6, node); }
std::vector<int> Heartbeat::getSerialList(std::string node) { return getHBList("getSerialList", HBT_SERIAL, node); }
std::vector<int> Heartbeat::getDiscList(std::string node) { return getHBList("getDiscList", HBT_DISC, node); }
// Counts state records, not configured heartbeats: a heartbeat in the G records with no H line
// adds nothing, so this can be lower than HBConfig::getNetCount() for the same node.
unsigned Heartbeat::getNetCount(std::string node) { return static_cast<unsigned>(getHBList("getNetCount", HBT_NET, node).size()); }
unsigned Heartbeat::getNetCount4(std::string node) { return static_cast<unsigned>(getHBList("getNetCount4", HBT_NET4, node).size()); }
unsigned Heartbeat::getNetCount6(std::string node) { return static_cast<unsigned>(getHBList("getNetCount6", HBT_NET6, node).size()); }
unsigned Heartbeat::getSerialCount(std::string node) { return static_cast<unsigned>(getHBList("getSerialCount", HBT_SERIAL, node).size()); }
unsigned Heartbeat::getDiscCount(std::string node) { return static_cast<unsigned>(getHBList("getDiscCount", HBT_DISC, node).size()); }

int Heartbeat::getID(int line, std::string node) { return qzmCache.infoIntHandler('H', h_heartbeat_id, line, node, "getID"); }
// Takes an H line number, such as one from getDiscList(), and applies no type check of its own,
// unlike the type-dependent getters of HBConfig.
std::string Heartbeat::getDiskStatus(int line, std::string node)
{
    return qzmCache.infoHandler('H', h_heartbeat_status, line, node, "getDiskStatus");
}
int Heartbeat::getSequenceNumber(int line, std::string node)
{
    return qzmCache.infoIntHandler('H', h_sequence_num, line, node, "getSequenceNumber");
}
int Heartbeat::getUpdateTime(int line, std::string node)
{
    return qzmCache.infoIntHandler('H', h_update_time, line, node, "getUpdateTime");
}
std::string Heartbeat::getAllHBeatInfo(std::string node, bool nl)
{
    return qzmCache.getAllLetterInfoHandler('H', node, nl, "getAllHBeatInfo");
}

} // namespace qzm5
