// The interfaces listing: the extra IP devices with their address triples,
// or (verbose) every node's instances with the device that carries each
// service there and that node's extra addresses for it.
#include "cli/cli.h"

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "qzmapi/cache.h"
#include "qzmapi/cluster.h"
#include "qzmapi/debug.h"
#include "qzmapi/instances.h"
#include "qzmapi/services.h"
#include "qzmapi/utils.h"

namespace qzm5 {

// Goes through the API logger instead of writing to std::cerr, so Debug::cliMode decides whether
// the operator sees the text.
static void report_error(const char *trace, const std::string &text)
{
    std::ostringstream s;
    s << text << std::endl;
    qzmDebug.error(trace, s);
}

static std::string col(const std::string &text, int width) { return qzmUtils::formatStr(text, width, true); }

// Reads the records of commsHost alone, one per extra device, and filters by machine name; an IP
// address in host matches nothing here, unlike in the verbose form.
static void print_short_form(const std::string &host, const std::string &commsHost)
{
    unsigned P = qzmCache.getNumberOfLetterEntries(commsHost, qzmInfo_P);
    for (unsigned p = 0; p < P; p++) {
        int line = static_cast<int>(p);
        std::string machine = qzmExtraNet.getMachineName(line, commsHost);
        if (!host.empty() && host != machine)
            continue;
        // The head is kept as a string because its length sets the indent of the second and later
        // triples, which keeps them under the first one even if a column width changes.
        std::string head = col(machine, 10) + " " +
                           qzmUtils::formatInt(qzmExtraNet.getServiceNumber(line, commsHost), 4, true) + " " +
                           col(qzmExtraNet.getDeviceName(line, commsHost), 12) + " ";
        std::cout << head;
        unsigned triples = qzmExtraNet.getListSize(p, commsHost);
        for (unsigned x = 0; x < triples; x++) {
            std::cout << col(qzmExtraNet.getIPType(line, x, commsHost), 6) << " "
                      << col(qzmExtraNet.getHostname(line, x, commsHost), 12) << " "
                      << col(qzmExtraNet.getNetmask(line, x, commsHost), 16);
            if (x + 1 < triples)
                std::cout << std::endl << std::string(head.size(), ' ');
            else
                std::cout << std::endl;
        }
    }
}

// The verbose form takes the node addresses from commsHost, then reads each node's own records, so
// states and timeouts are the ones that node reports about itself. Failures are left in Debug's
// last error, since nothing is returned; runListing turns that into the exit status.
void CLI::printInterfacesList(bool verbose, std::string host, std::string service, std::string commsHost)
{
    static const char *T = "CLI::printInterfacesList()";
    if (!verbose) {
        print_short_form(host, commsHost);
        return;
    }
    unsigned N = qzmCache.getNumberOfLetterEntries(commsHost, qzmInfo_N);
    std::vector<std::string> ips;
    for (unsigned n = 0; n < N; n++)
        ips.push_back(qzmNode.getIP(static_cast<int>(n), commsHost));
    bool listedNode = false;
    for (unsigned n = 0; n < ips.size(); n++) {
        const std::string &nodeIP = ips[n];
        // A node without cluster records can't be described, so it is reported and passed over
        // while the others are still listed.
        if (qzmCache.getNumberOfLetterEntries(nodeIP, qzmInfo_C) == 0) {
            report_error(T, "failed to obtain info from " + nodeIP);
            continue;
        }
        // Line n comes from the node list of commsHost but is looked up in the records of nodeIP,
        // so both must list the nodes in the same order.
        std::string machine = qzmNode.getMachineName(static_cast<int>(n), nodeIP);
        std::string ip = qzmNode.getIP(static_cast<int>(n), nodeIP);
        if (!host.empty() && host != machine && host != ip)
            continue;
        listedNode = true;
        unsigned instances = qzmCache.getNumberOfLetterEntries(nodeIP, qzmInfo_I);
        unsigned nodes = qzmCache.getNumberOfLetterEntries(nodeIP, qzmInfo_N);
        unsigned extra = qzmCache.getNumberOfLetterEntries(nodeIP, qzmInfo_P);
        std::string own = qzmLocalNode.getMachineName(nodeIP);
        std::cout << machine << ":" << std::endl;
        bool found = false;
        for (unsigned i = 0; i < instances; i++) {
            int line = static_cast<int>(i);
            std::string name = qzmInstances.getServiceName(line, nodeIP);
            if (!service.empty() && service != name)
                continue;
            found = true;
            int number = qzmInstances.getServiceNumber(line, nodeIP);
            std::string text = " " + col(name, 10) + " " + col(qzmInstances.getState(line, nodeIP), 14) + " " +
                               col(getPriorityString(qzmInstances.getPriority(line, nodeIP)), 8);
            std::string block = getUnblockedString(qzmInstances.getUnblocked(line, nodeIP));
            text += block != "unknown" ? col(block, 12) : "-";
            // Measured before the float name is added, so the extra addresses printed below the
            // instance line up under that column whatever the width of the block text.
            size_t start = text.size();
            // Instance lines and service lines are numbered separately, so they are joined by
            // service number. If the node has no such service line, the result is -1 and the float
            // column is left blank.
            int serviceLine = serviceLineForNumber(number, nodeIP);
            text += col(serviceLine >= 0 ? qzmServices.getFloat(serviceLine, nodeIP) : "", 10) + " ";
            int localLine = serviceLineForNumber(number, "127.0.0.1");
            for (unsigned j = 0; j < nodes && localLine >= 0; j++)
                if (qzmServices.getServer(static_cast<int>(j), localLine, "127.0.0.1") == own)
                    text += col(qzmServices.getIPDevice(static_cast<int>(j), localLine, "127.0.0.1"), 12) + " ";
            // The two timeouts come from the instance record of this node, initial first and then
            // run.
            text += qzmUtils::formatInt(qzmInstances.getIniTimeout(line, nodeIP), 4, true) + "  " +
                    qzmUtils::formatInt(qzmInstances.getRunTimeout(line, nodeIP), 4, true);
            std::cout << text << std::endl;
            for (unsigned p = 0; p < extra; p++) {
                int pl = static_cast<int>(p);
                // An extra device record belongs to one machine and one service, so both must
                // match; testing the number alone would also show the addresses other nodes use
                // for the same service.
                if (qzmExtraNet.getMachineName(pl, nodeIP) != machine ||
                    qzmExtraNet.getServiceNumber(pl, nodeIP) != number)
                    continue;
                unsigned triples = qzmExtraNet.getListSize(p, nodeIP);
                for (unsigned x = 0; x < triples; x++)
                    std::cout << std::string(start, ' ') << col(qzmExtraNet.getHostname(pl, x, nodeIP), 10) << " "
                              << col(qzmExtraNet.getDeviceName(pl, nodeIP), 10) << std::endl;
            }
        }
        // Recorded as an error without leaving the loop, so the nodes that follow are still
        // listed.
        if (!found) {
            std::cout << " " << service << " - cannot find service" << std::endl;
            Debug::setError(QZM_SVC_UNKNOWN);
        }
    }
    // Reached when no node had records and also passed the host filter, for example when host is
    // neither a machine name nor an address in the cluster.
    if (!listedNode) {
        report_error(T, " " + host + " - unknown cluster host");
        Debug::setError(QZM_UNKNOWN_NODE);
    }
}

} // namespace qzm5
