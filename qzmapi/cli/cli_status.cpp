// The status report: headline, hosts, services, heartbeats and the errors
// met on the way, after a check that every answering node runs the same
// configuration (by the CRC-16 each daemon reports of its file).
//
// Lists (nodes, services, extra addresses, heartbeat links) come from the
// contacted node; facts about one node come from that node itself, asked by
// the address the contacted node gives for it.
#include "cli/cli.h"

#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "qzmapi/cache.h"
#include "qzmapi/cluster.h"
#include "qzmapi/debug.h"
#include "qzmapi/heartbeats.h"
#include "qzmapi/instances.h"
#include "qzmapi/net.h"
#include "qzmapi/services.h"
#include "qzmapi/utils.h"

namespace qzm5 {

// Builds the status report on standard output. printServiceStatus drives it: it stops early when
// the contacted host has no cluster record, compares configuration CRCs, prints the headline and
// then runs the node, service and heartbeat sections. Meanwhile std::cerr points at a buffer that
// is printed last. localFlag narrows the sections to the local machine, and each section probes a
// node before reading from it. The service and heartbeat sections gather data node by node first,
// then print it by service or by link. A CRC mismatch does not stop the report but decides its
// return value.
static const char *const SEPARATOR = " - - - - - - - - - - - - - - - - - - - -";
// Local-only mode asks the daemon on this machine, through the loopback address, for its name and
// real address.
static const char *const LOCAL = "127.0.0.1";

// With newline set to false the text goes out as given, with no line end added.
static void report_error(const char *trace, const std::string &text, bool newline = true)
{
    std::ostringstream s;
    s << text;
    if (newline)
        s << std::endl;
    qzmDebug.error(trace, s);
}

// For notes that are not failures, such as a skipped node. It does not look at the debug level
// itself, so callers test that first.
static void log_line(const std::string &text)
{
    std::ostringstream s;
    s << text << std::endl;
    qzmDebug.write(s);
}

// Costs a network probe on each call, because no result is kept between the sections.
static bool answers(const std::string &ip) { return qzmNet.testNode(ip, QZM_REQUEST_PORT) == QZM_OK; }

// (machine name, IP) of every node of host's N record, or of the local node alone.
static std::vector<std::pair<std::string, std::string>> nodes_to_show(const std::string &host, bool localOnly)
{
    std::vector<std::pair<std::string, std::string>> pairs;
    if (localOnly) {
        // host plays no part here: the result is exactly one pair, so callers can loop over it
        // just as they do over a whole cluster.
        pairs.emplace_back(qzmLocalNode.getMachineName(LOCAL), qzmLocalNode.getHostIP(LOCAL));
        return pairs;
    }
    unsigned n = qzmCache.getNumberOfLetterEntries(host, qzmInfo_N);
    for (unsigned i = 0; i < n; i++)
        pairs.emplace_back(qzmNode.getMachineName(static_cast<int>(i), host),
                           qzmNode.getIP(static_cast<int>(i), host));
    return pairs;
}

// Numbers outside 0 to 2 give "unknown" instead of failing, so a value this client has no word for
// still prints.
std::string CLI::getPriorityString(int mode)
{
    switch (mode) {
    case 0:
        return "manual";
    case 1:
        return "automatic";
    case 2:
        return "quickstart";
    default:
        return "unknown";
    }
}

// Just 0 and 1 have words of their own. A value such as -1 reads as "unknown", so it is not
// mistaken for a blocked instance.
std::string CLI::getUnblockedString(int status)
{
    switch (status) {
    case 0:
        return "blocked";
    case 1:
        return "unblocked";
    default:
        return "unknown";
    }
}

// Returns 1 when the answering nodes agree and 0 at the first CRC that differs. CRCs of AAAA, AAAA
// and BBBB give 0 at the third node. Silent nodes have no say, so a cluster in which nobody
// answers also gives 1.
int CLI::validateClusterCRC(std::string host)
{
    unsigned n = qzmCache.getNumberOfLetterEntries(host, qzmInfo_N);
    // Local-only mode looks at a single node, so there is nothing to compare and the result counts
    // as consistent.
    if (localFlag)
        return 1;
    std::string reference;
    for (unsigned i = 0; i < n; i++) {
        std::string ip = qzmNode.getIP(static_cast<int>(i), host);
        if (!answers(ip)) {
            if (Debug::getDebugLevel() > 0)
                log_line("CLI::validateClusterCRC(): Skipping non-responsive node " + ip);
            continue;
        }
        std::string crc = qzmCluster.getConfigCRC(ip);
        // The first CRC obtained becomes the reference, whichever node it came from; the contacted
        // node gets no special role.
        if (reference.empty())
            reference = crc;
        else if (crc != reference)
            return 0;
    }
    return 1;
}

// host is the contacted node, whose lists shape the whole report. Returns QZM_OK, or what
// Debug::setError gives for QZM_INVALID_CLUSTER when the CRCs differ.
int CLI::printServiceStatus(std::string host)
{
    unsigned clusters = qzmCache.getNumberOfLetterEntries(host, qzmInfo_C);
    std::cout << "Contacted " << host << std::endl;
    // A host without a cluster is a normal outcome: the sentence is completed, no sections follow
    // and the result is QZM_OK.
    if (clusters == 0) {
        std::cout << ", no cluster found" << std::endl;
        return QZM_OK;
    }
    // Nodes on different files (a roll-out half done) are the moment an
    // operator most needs the sections: they follow the warning, and the
    // result still says the cluster is broken.
    bool broken = validateClusterCRC(host) == 0;
    if (broken) {
        std::cout << ", broken cluster detected\n" << std::endl;
        std::string msg = "!!! CRITICAL !!!\n";
        msg += " A CRC mismatch has been detected within this cluster:\n\n";
        // Every node is listed with its CRC, not just the pair that differed, so that the odd one
        // out can be seen.
        unsigned n = qzmCache.getNumberOfLetterEntries(host, qzmInfo_N);
        for (unsigned i = 0; i < n; i++) {
            std::string ip = qzmNode.getIP(static_cast<int>(i), host);
            msg += "  " + qzmCluster.getConfigCRC(ip) + " : " + qzmNode.getMachineName(static_cast<int>(i), host) +
                   "[" + ip + "]\n";
        }
        msg += "\n Check the config files are the same on each clustered node\n";
        // Reported before std::cerr is redirected, so this warning comes ahead of the sections and
        // is not gathered under the Errors heading.
        report_error("CLI::printServiceStatus()", msg);
    }
    std::string id = qzmCluster.getClusterID(host);
    if (id == "-" || id.empty())
        id = "<none>";
    std::cout << " Found cluster \"" << qzmCluster.getClusterName(host) << "\", CRC = 0x"
              << qzmCluster.getConfigCRC(host) << ", ID = " << id << std::endl;

    // Every error of the sections is collected and shown after them.
    std::ostringstream errors;
    // From here until the buffer is put back, whatever is written to std::cerr lands in errors.
    // Code added between the two calls must not return early, or the stream would stay redirected.
    std::streambuf *saved = std::cerr.rdbuf(errors.rdbuf());
    std::cout << SEPARATOR << std::endl << "Hosts:" << std::endl;
    printNodeState(host);
    std::cout << SEPARATOR << std::endl << "Services:" << std::endl;
    printServiceState(host);
    std::cout << SEPARATOR << std::endl << "Heartbeats:" << std::endl;
    printHeartbeatState(host);
    // Must happen before errors goes out of scope, since std::cerr would otherwise keep pointing
    // at a destroyed buffer.
    std::cerr.rdbuf(saved);

    std::cout << SEPARATOR << std::endl << "\nErrors:" << std::endl;
    if (errors.str().empty())
        std::cout << "No errors detected\n" << std::endl;
    else
        std::cout << errors.str() << std::endl;
    // The error is set after the sections have been printed, so a mismatch changes the result
    // without costing the operator the report.
    if (broken)
        return Debug::setError(QZM_INVALID_CLUSTER);
    return QZM_OK;
}

// The configured total covers all node lines of host, while the second number counts only visited
// nodes that answered. In local-only mode a cluster of three can therefore read "3 nodes
// configured, 1 contacted".
void CLI::printNodeState(std::string host)
{
    unsigned configured = qzmCache.getNumberOfLetterEntries(host, qzmInfo_N);
    int up = 0;
    for (const auto &node : nodes_to_show(host, localFlag)) {
        std::string text = "\n " + node.first + " (" + node.second + ") ";
        // Release and build date are asked of the node itself, so they are read only once it has
        // answered.
        if (!answers(node.second)) {
            text += "not responding";
        } else {
            text += "UP";
            text += "\n QZM-5 release " + qzmRelease.getVersion(node.second) + " (built on " +
                    qzmRelease.getRelDate(node.second) + ")";
            up++;
        }
        std::cout << text << std::endl;
    }
    std::cout << std::endl;
    std::cout << " " << configured << " nodes configured, " << up << (localFlag ? " contacted" : " online.")
              << std::endl;
}

// Whether node `ip` runs another configuration file than the contacted
// node (never in local-only mode, which compares nothing across nodes).
bool CLI::on_another_file(const std::string &host, const std::string &ip)
{
    // The cheap tests come first and spare the two CRC lookups. If host is the loopback address
    // and ip another address of the same machine, the strings differ, but both CRCs come from the
    // same daemon and match.
    return !localFlag && ip != host && qzmCluster.getConfigCRC(ip) != qzmCluster.getConfigCRC(host);
}

// The position of node `ip`'s instance of the service named `name`, or the
// view's "none" (QZM_QNC_LETTER_ID): a file other than the contacted
// node's may number the services otherwise, never name them otherwise.
static int instance_by_name(const std::string &name, const std::string &ip)
{
    // Count and names are both read from ip, so the position returned is valid for that node's
    // instance lines and not for those of host. The first match wins.
    unsigned lines = qzmCache.getNumberOfLetterEntries(ip, qzmInfo_I);
    for (unsigned i = 0; i < lines; i++)
        if (qzmInstances.getServiceName(static_cast<int>(i), ip) == name)
            return static_cast<int>(i);
    return QZM_QNC_LETTER_ID;
}

// The addresses shown for a node's instance of a service: the primary
// address (unless "none"), then the node's extra addresses for the service.
static std::string address_list(const std::string &host, const std::string &primary, int number,
                                const std::string &machine)
{
    // The comparison ignores case, so "None" and "NONE" hide the primary address as well.
    bool none = qzmUtils::lowerStr(primary) == "none";
    unsigned extra = qzmCache.getNumberOfLetterEntries(host, qzmInfo_P);
    // Without extra address lines there is nothing to join, and a dash stands in for a service
    // that has no primary address either.
    if (extra == 0)
        return none ? "-" : primary;
    std::vector<std::string> items;
    if (!none)
        items.push_back(primary);
    for (unsigned p = 0; p < extra; p++) {
        int line = static_cast<int>(p);
        // A line counts only when both service number and machine match, since the same service
        // may have different extra addresses on each node.
        if (qzmExtraNet.getServiceNumber(line, host) != number || qzmExtraNet.getMachineName(line, host) != machine)
            continue;
        unsigned size = qzmExtraNet.getListSize(p, host);
        for (unsigned x = 0; x < size; x++)
            items.push_back(qzmExtraNet.getHostname(line, x, host));
    }
    std::string text;
    // The separator goes before every item but the first, so a primary address a with extras b and
    // c gives "a, b, c".
    for (size_t i = 0; i < items.size(); i++)
        text += (i > 0 ? ", " : "") + items[i];
    return text;
}

// Nodes are visited one at a time but the report is grouped by service, so nothing is printed
// while collecting. headers holds a title per service of host; entries holds the texts node after
// node, with one slot per service in the order of host's service lines.
void CLI::printServiceState(std::string host)
{
    static const char *T = "CLI::printServiceState()";
    unsigned S = qzmCache.getNumberOfLetterEntries(host, qzmInfo_S);
    unsigned N = qzmCache.getNumberOfLetterEntries(host, qzmInfo_N);
    unsigned I = qzmCache.getNumberOfLetterEntries(host, qzmInfo_I);

    std::vector<std::string> headers;
    for (unsigned s = 0; s < S; s++) {
        int line = static_cast<int>(s);
        headers.push_back(" [" + qzmUtils::intToString(qzmServices.getNumber(line, host), 2) + "] " +
                          qzmServices.getName(line, host) + " - " + qzmServices.getDesc(line, host));
    }

    std::vector<std::string> entries;
    int running = 0, stopped = 0;
    for (unsigned n = 0; n < N; n++) {
        std::string ip = localFlag ? qzmLocalNode.getHostIP(LOCAL) : qzmNode.getIP(static_cast<int>(n), host);
        // A silent node adds no slots at all, so the slots of the nodes after it still line up
        // with their services.
        if (!answers(ip)) {
            report_error(T, "skipping non-responsive node " + ip);
            continue;
        }
        std::string machine =
            localFlag ? qzmLocalNode.getMachineName(LOCAL) : qzmNode.getMachineName(static_cast<int>(n), ip);
        // A service a roll-out dropped while it ran is still up there, and
        // nothing watches it: no section can show it, so it is an error.
        unsigned unmonitored = qzmCache.getNumberOfLetterEntries(ip, qzmInfo_U);
        for (unsigned u = 0; u < unmonitored; u++) {
            int line = static_cast<int>(u);
            report_error(T, "Service " + qzmCache.qzmInfoGetValue(ip, qzmInfo_U, line, u_service_name) +
                                " is not in the configuration any more: left " +
                                qzmCache.qzmInfoGetValue(ip, qzmInfo_U, line, u_state) + " on " + machine +
                                ", unmonitored");
        }
        if (I == 0) {
            entries.push_back("\tService instance not found on " + machine + "\n");
        } else {
            for (unsigned s = 0; s < S; s++) {
                int line = static_cast<int>(s);
                if (qzmServices.isNodeConfiguredForNumber(line, machine) == 0) {
                    if (Debug::getDebugLevel() > 0)
                        log_line(std::string(T) + ": Node " + ip + " is not configured for service number " +
                                 std::to_string(s));
                    // An empty slot holds the place of a service this node does not run. Without
                    // it the node's later entries would slide under the wrong headings; the
                    // printing loop passes over empty slots.
                    entries.emplace_back();
                    continue;
                }
                int number = qzmServices.getNumber(line, host);
                std::string entry = "      " + machine + " : ";
                // Whichever lookup is used, id serves as a position in ip's own instance lines.
                // State, priority and blocking are therefore read from ip, while the service's
                // name, number and addresses stay those of host.
                int id = on_another_file(host, ip) ? instance_by_name(qzmServices.getName(line, host), ip)
                                                   : qzmInstances.getIdForServiceNumber(number, machine);
                // An instance that cannot be found is shown but enters neither the running nor the
                // stopped total.
                if (id == QZM_QNC_LETTER_ID) {
                    entry += "Cannot verify service instance";
                } else {
                    std::string primary = qzmServices.getFloat(line, host);
                    std::string state = qzmInstances.getState(id, ip);
                    entry += state;
                    // Only the exact word "running" counts as running. Every other state,
                    // including one between the two, goes into the stopped total.
                    if (state == "running")
                        running++;
                    else
                        stopped++;
                    entry += " " + getPriorityString(qzmInstances.getPriority(id, ip)) + " " +
                             getUnblockedString(qzmInstances.getUnblocked(id, ip)) + "\n      " +
                             "  Configured vip(s) : " + address_list(host, primary, number, machine);
                }
                entry += "\n";
                entries.push_back(entry);
            }
        }
        // In local-only mode the node does not depend on n, so another pass would add the same
        // instances again.
        if (localFlag)
            break;
    }

    for (unsigned x = 0; x < S; x++) {
        std::cout << headers[x] << std::endl;
        // Stepping by S picks one service out of each node's run of slots. With S = 3, service 1
        // is found at slots 1, 4 and 7 for three nodes.
        for (size_t k = x; k < entries.size(); k += S)
            if (!entries[k].empty())
                std::cout << entries[k] << std::endl;
        std::cout << std::endl;
    }
    std::cout << " " << S << " services configured" << std::endl;
    // These totals count instances, not services: one service set up on two nodes and running on
    // one of them adds one to each.
    std::cout << "   " << stopped << " service instances stopped" << std::endl;
    std::cout << "   " << running << " service instances running" << std::endl;
}

// Works in two passes. The first asks each node for the heartbeats it reports and files them by
// id; the second walks the links of host in order and prints each with what was filed for it.
void CLI::printHeartbeatState(std::string host)
{
    static const char *T = "CLI::printHeartbeatState()";
    unsigned G = qzmCache.getNumberOfLetterEntries(host, qzmInfo_G);
    // Indexed by heartbeat id, which the daemon gives as the link's position.
    std::vector<std::string> state(G);
    // Zero here, together with an empty state, means that no node reported the link. The printing
    // pass relies on these starting values to tell a silent link from a reported one.
    std::vector<int> sequence(G, 0), updated(G, 0);

    // Kept for the second pass too, which looks up the destination's address in it.
    auto pairs = nodes_to_show(host, localFlag);
    int up = 0;
    Heartbeat heartbeat;
    for (const auto &node : pairs) {
        const std::string &ip = node.second;
        if (!answers(ip)) {
            report_error(T, "skipping non-responsive node " + ip);
            continue;
        }
        // Heartbeat ids are positions in a node's own file: only a node on
        // the contacted node's file can fill its table.
        if (on_another_file(host, ip)) {
            report_error(T, "CRC value mismatch detected - check the config files are the same for each cluster node",
                         false);
            continue;
        }
        unsigned lines = qzmCache.getNumberOfLetterEntries(ip, qzmInfo_H);
        for (unsigned h = 0; h < lines; h++) {
            int line = static_cast<int>(h);
            int id = heartbeat.getID(line, ip);
            // A link the contacted node does not know has no place in the table.
            if (id < 0 || static_cast<unsigned>(id) >= G)
                continue;
            state[id] = heartbeat.getDiskStatus(line, ip);
            sequence[id] = heartbeat.getSequenceNumber(line, ip);
            updated[id] = heartbeat.getUpdateTime(line, ip);
            if (state[id] == "Up")
                up++;
        }
    }

    std::cout << std::endl;
    std::string localMachine = localFlag ? qzmLocalNode.getMachineName(LOCAL) : "";
    std::string ownHostName = qzmLocalNode.getHostName(host);
    for (unsigned g = 0; g < G; g++) {
        int line = static_cast<int>(g);
        std::string dest = qzmHBConfig.getDestinationMachine(line, host);
        // Local-only mode keeps the links that end at this machine, the ones whose arrival it can
        // report on. Outside that mode localMachine is empty and is never compared.
        if (localFlag && dest != localMachine)
            continue;
        std::string type = qzmHBConfig.getType(line, host);
        std::string address = qzmHBConfig.getDestinationAddress(line, host);
        std::cout << " " << qzmUtils::intToString(qzmHBConfig.getID(line, host), 2) << " " << type << " "
                  << qzmHBConfig.getSourceMachine(line, host) << " -> " << dest << " ";
        // Links that are not network links show the device or path they use along with their three
        // back-off settings, and no node address.
        if (type != "net" && type != "net6") {
            std::cout << "(via " << address << " [" << qzmHBConfig.getIniBackOff(line, host) << ","
                      << qzmHBConfig.getBackOffMultiplier(line, host) << ","
                      << qzmHBConfig.getBackOffUpperLimit(line, host) << "]): ";
        } else {
            for (const auto &node : pairs) {
                if (node.first != dest)
                    continue;
                // The configured address is shown only when it says more than the machine name
                // already printed as the destination.
                if (address != dest)
                    std::cout << "(via " << address << ") ";
                // The destination's IP is left out when the destination is the contacted host
                // itself.
                if (ownHostName != dest)
                    std::cout << "[" << node.second << "]: ";
            }
        }
        // All three values must still be untouched. A link with an empty state but a sequence
        // number of 12 was reported by a node, so it takes the other branch.
        if (state[g].empty() && sequence[g] == 0 && updated[g] == 0) {
            std::cout << "Down (no response from " << dest << ")" << std::endl;
        } else {
            std::cout << state[g] << ", last heartbeat #" << sequence[g];
            // A time of zero means that no update was recorded, so it is left out and not printed
            // as the start of the epoch.
            if (updated[g] > 0)
                std::cout << " " << qzmUtils::getTimeStr(static_cast<time_t>(updated[g]));
            std::cout << std::endl;
        }
    }
    std::cout << G << " cluster heartbeats configured, ";
    if (localFlag)
        std::cout << std::endl
                  << qzmCache.getNumberOfLetterEntries(host, qzmInfo_H) << " heartbeats configured for "
                  << localMachine << ", ";
    // Down is whatever is not counted as up, so links of skipped nodes fall under it: 4 links with
    // 3 up give "3 up, 1 down". The cast keeps the subtraction signed, as G is unsigned.
    std::cout << up << " up, " << static_cast<int>(G) - up << " down" << std::endl;
}

} // namespace qzm5
