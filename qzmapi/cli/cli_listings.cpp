// The nodes, heartbeats, list and modes listings.
//
// A node's instance lines list only the services that node serves, so an
// instance is joined to its service through its service number, never
// through its position; and a node's instances are read from that node's
// own records, counted there too.
#include "cli/cli.h"

#include <algorithm>
#include <iostream>
#include <sstream>
#include <string>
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

// Prints plain-text reports about the nodes of a cluster, their heartbeat links and their
// services. Each report asks the cache how many lines of one letter a host holds, then walks
// positions from 0 to that count through accessors such as qzmNode and qzmInstances. The count and
// the lines must come from the same host, or a position may point at nothing. The reports on
// services and modes also probe each node before reading its own records. The methods return
// nothing, so a host or service that matches nothing is signalled through Debug::setError.
static void report_error(const char *trace, const std::string &text)
{
    std::ostringstream s;
    s << text << std::endl;
    qzmDebug.error(trace, s);
}

// Any result other than QZM_OK counts as silence, and the callers then go on to the next node
// without reading records from it.
static bool answers(const std::string &ip) { return qzmNet.testNode(ip, QZM_REQUEST_PORT) == QZM_OK; }

void CLI::printNodesList(bool verbose, std::string host, bool tagLocal)
{
    unsigned n = qzmCache.getNumberOfLetterEntries(host, qzmInfo_N);
    // The marked node is the one whose address equals what host gives as its own, so the asterisk
    // follows the host that was asked. Without tagging or node lines the lookup is skipped and the
    // string stays empty, which is why tagLocal is tested again before the comparison.
    std::string answering = n > 0 && tagLocal ? qzmLocalNode.getHostIP(host) : "";
    for (unsigned i = 0; i < n; i++) {
        int line = static_cast<int>(i);
        std::string ip = qzmNode.getIP(line, host);
        std::cout << qzmNode.getMachineName(line, host);
        if (verbose)
            std::cout << " [" << ip << "]";
        if (tagLocal && ip == answering)
            std::cout << " *";
        std::cout << std::endl;
    }
}

// Groups the links known to commsHost by their source machine and prints one tally per node. host
// is a filter that may be an address or a machine name, and an empty one lets every node through.
// verbose adds one line per link below the tally.
void CLI::printHeartbeatsList(bool verbose, std::string host, std::string commsHost)
{
    static const char *T = "CLI::printHeartbeatsList()";
    unsigned G = qzmCache.getNumberOfLetterEntries(commsHost, qzmInfo_G);
    // Stays false when no node gets through the filter, which is what leads to the unknown-node
    // error at the end.
    bool listed = false;
    if (G == 0) {
        report_error(T, "no Configured Heartbeat(s) Found");
    } else {
        unsigned N = qzmCache.getNumberOfLetterEntries(commsHost, qzmInfo_N);
        for (unsigned n = 0; n < N; n++) {
            std::string machine = qzmNode.getMachineName(static_cast<int>(n), commsHost);
            std::string ip = qzmNode.getIP(static_cast<int>(n), commsHost);
            // Each block is the node's own, headed by its own name: in a
            // cluster of more than two a node sends to several machines, so
            // no destination names it.
            if (!host.empty() && host != ip && host != machine)
                continue;
            int net = 0, disc = 0, serial = 0;
            for (unsigned g = 0; g < G; g++) {
                int line = static_cast<int>(g);
                if (qzmHBConfig.getSourceMachine(line, commsHost) != machine)
                    continue;
                // A node with links of type net, net6 and disc prints net=2 disc=1 serial=0. A
                // type outside these names enters no tally but still shows in the verbose lines.
                std::string type = qzmHBConfig.getType(line, commsHost);
                if (type == "net" || type == "net6")
                    net++;
                else if (type == "disc")
                    disc++;
                else if (type == "serial")
                    serial++;
            }
            listed = true;
            std::cout << machine << " : " << "net=" << net << " disc=" << disc << " serial=" << serial << std::endl;
            if (!verbose)
                continue;
            // The links are walked a second time because the tally line has to be complete and
            // printed before the details under it.
            for (unsigned g = 0; g < G; g++) {
                int line = static_cast<int>(g);
                if (qzmHBConfig.getSourceMachine(line, commsHost) != machine)
                    continue;
                std::cout << "\t" << machine << "\t" << qzmHBConfig.getType(line, commsHost) << "\t"
                          << qzmHBConfig.getDestinationAddress(line, commsHost) << std::endl;
            }
        }
    }
    if (!listed) {
        report_error(T, host + " - unknown cluster host");
        Debug::setError(QZM_UNKNOWN_NODE);
    }
}

// Has two layouts. The short one prints a line per instance line of commsHost with the place where
// the service is located; the verbose one prints a block per answering node from that node's own
// records. host and service are filters, and an empty one matches everything.
void CLI::printServicesList(bool verbose, std::string host, std::string service, std::string commsHost)
{
    static const char *T = "CLI::printServicesList()";
    unsigned I = qzmCache.getNumberOfLetterEntries(commsHost, qzmInfo_I);
    unsigned S = qzmCache.getNumberOfLetterEntries(commsHost, qzmInfo_S);
    unsigned N = qzmCache.getNumberOfLetterEntries(commsHost, qzmInfo_N);
    if (I == 0) {
        report_error(T, "no instance(s) on cluster");
        return;
    }
    // An unknown host must be refused here, before anything is listed. The loop runs only while
    // nothing has matched, so an empty filter or a local host skips it.
    bool known = host.empty() || (N > 0 && qzmCache.isLocalHost(host));
    for (unsigned n = 0; n < N && !known; n++)
        known = host == qzmNode.getIP(static_cast<int>(n), commsHost) ||
                host == qzmNode.getMachineName(static_cast<int>(n), commsHost);
    if (!known) {
        report_error(T, "cannot find server " + host);
        std::cout << "error: unknown host provided" << std::endl;
        Debug::setError(QZM_UNKNOWN_NODE);
        return;
    }

    if (!verbose) {
        std::string text;
        for (unsigned i = 0; i < I; i++) {
            std::string name = qzmInstances.getServiceName(static_cast<int>(i), commsHost);
            std::vector<std::string> where = qzmInstances.locateService(name, "127.0.0.1");
            // Both slots are read below, so a shorter answer is replaced by two dashes. Such a
            // service prints "-" without a host filter and "not running" with one.
            if (where.size() < 2)
                where = {"-", "-"};
            if (!service.empty() && service != name)
                continue;
            text += name + " : ";
            // Either slot may satisfy the host filter, but the first is what gets printed: with
            // slots a and b and the filter b, the line shows a.
            if (host.empty() || host == where[0] || host == where[1])
                text += where[0] + "\n";
            else
                text += "not running\n";
        }
        // There is at least one instance line at this point, so empty text means that the service
        // filter matched none of them.
        if (text.empty()) {
            text = "unknown service";
            Debug::setError(QZM_SVC_UNKNOWN);
        }
        std::cout << text << std::endl;
        return;
    }

    // Column widths are measured once over the services of commsHost, before the first block, so
    // that the columns line up from one node's block to the next.
    size_t nameWidth = 0, floatWidth = 0;
    for (unsigned s = 0; s < S; s++) {
        nameWidth = std::max(nameWidth, qzmServices.getName(static_cast<int>(s), commsHost).size());
        floatWidth = std::max(floatWidth, qzmServices.getFloat(static_cast<int>(s), commsHost).size());
    }
    for (unsigned n = 0; n < N; n++) {
        std::string ip = qzmNode.getIP(static_cast<int>(n), commsHost);
        if (!answers(ip)) {
            report_error(T, "skipping non-responsive node " + ip);
            continue;
        }
        // A node may accept the probe and still yield no cluster record. It is passed over, since
        // the block below is built entirely from its records.
        if (qzmCache.getNumberOfLetterEntries(ip, qzmInfo_C) == 0) {
            std::cout << "Failed to obtain data from " << ip << std::endl;
            continue;
        }
        std::string machine = qzmNode.getMachineName(static_cast<int>(n), ip);
        // The filter comes after the probes, so a silent node is reported even when host names
        // another one.
        if (!host.empty() && host != machine && host != ip)
            continue;
        std::cout << machine << ":" << std::endl;
        std::string own = qzmLocalNode.getMachineName(ip);
        bool found = false;
        unsigned instances = qzmCache.getNumberOfLetterEntries(ip, qzmInfo_I);
        for (unsigned i = 0; i < instances; i++) {
            int line = static_cast<int>(i);
            std::string name = qzmInstances.getServiceName(line, ip);
            if (!service.empty() && service != name)
                continue;
            found = true;
            std::ostringstream out;
            out << " " << qzmUtils::formatStr(name, static_cast<int>(nameWidth), true) << "    "
                << qzmUtils::formatStr(qzmInstances.getState(line, ip), 16, true) << " "
                << qzmUtils::formatStr(getPriorityString(qzmInstances.getPriority(line, ip)), 10, true) << "\t";
            int unblocked = qzmInstances.getUnblocked(line, ip);
            if (unblocked == 1)
                out << "unblocked\t";
            else if (unblocked == 0)
                out << "blocked  \t";
            else
                out << "-" << "\n";
            // A negative result is taken as no service line with that number on this node. The
            // float column is then blank and the device loop does not run, so no accessor is given
            // a negative line.
            int serviceLine = serviceLineForNumber(qzmInstances.getServiceNumber(line, ip), ip);
            std::string floatName = serviceLine >= 0 ? qzmServices.getFloat(serviceLine, ip) : "";
            out << qzmUtils::formatStr(floatName, static_cast<int>(floatWidth), true) << "\t";
            // Server slots are tried one by one, and a slot naming this node contributes its
            // device. The name compared is the one the node gives for itself.
            for (unsigned j = 0; j < N && serviceLine >= 0; j++)
                if (qzmServices.getServer(static_cast<int>(j), serviceLine, ip) == own)
                    out << qzmServices.getIPDevice(static_cast<int>(j), serviceLine, ip) << "\t";
            out << qzmInstances.getIniTimeout(line, ip) << "  " << qzmInstances.getRunTimeout(line, ip);
            std::cout << out.str() << std::endl;
        }
        // Reached for a service the node does not list, and also for a node with no instance
        // lines.
        if (!found) {
            std::cout << " " << service << " - unknown service" << std::endl;
            Debug::setError(QZM_SVC_UNKNOWN);
        }
    }
}

// Takes the node list from host and the instances from each node itself. An offline node gets its
// own line before the loop moves on, so every listed node appears in the output.
void CLI::printServiceModes(std::string host)
{
    unsigned N = qzmCache.getNumberOfLetterEntries(host, qzmInfo_N);
    for (unsigned n = 0; n < N; n++) {
        std::string machine = qzmNode.getMachineName(static_cast<int>(n), host);
        std::string ip = qzmNode.getIP(static_cast<int>(n), host);
        if (!answers(ip)) {
            std::cout << "\nHost " << machine << " is offline at " << ip << std::endl;
            continue;
        }
        std::cout << "\nHost " << machine << " is online at " << ip << std::endl;
        unsigned instances = qzmCache.getNumberOfLetterEntries(ip, qzmInfo_I);
        if (instances == 0)
            std::cout << " No instances found on machine " << machine << std::endl;
        for (unsigned i = 0; i < instances; i++) {
            int line = static_cast<int>(i);
            std::cout << "Service " << qzmInstances.getServiceName(line, ip) << " is "
                      << qzmInstances.getState(line, ip) << " "
                      << getPriorityString(qzmInstances.getPriority(line, ip)) << " on machine " << machine
                      << " at " << ip << std::endl;
        }
    }
}

} // namespace qzm5
