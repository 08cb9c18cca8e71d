// qzmapi_probe: a TEST TOOL, not a user program. The system tests run it
// inside test hosts to drive the client API against real daemons and read
// back what the API made of their answers. It adds nothing to the API: each
// sub-command calls the API's own operations and prints their results as
// plain "name=value" lines, one per line, so a test can compare them with
// what the daemons were configured with and what they report.
//
//   views NODE                        every view of NODE, field by field
//   discover ADDRESS MODE PRETTY      the UDP cluster discovery's output
//   action NAME SERVICE ADDRESS USER PASSWORD ATTEMPTS [INI RUN]
//   move SERVICE TARGET USER PASSWORD ATTEMPTS QUICK STICKY
//   lock ADDRESS USER PASSWORD SECONDS
//   config ADDRESS USER PASSWORD FILE hot|cold|rollback
//
// The exit status is the API's result code where there is one (rc=...), so
// a test sees the code the command-line client would exit with.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "qzmapi/qzmapi.h"
#include "qzmlib/crc16.h"

using namespace qzm5;

namespace {

// Lines end with a plain newline and are not flushed here, so code that must get its output out
// early flushes by itself, as step and run_move do.
void put(const std::string &name, const std::string &value)
{
    std::cout << name << "=" << value << "\n";
}

// Integer results of the API, signed or unsigned, convert to long and land here, then go out in
// decimal through the string overload.
void put(const std::string &name, long value)
{
    put(name, std::to_string(value));
}

// The comma goes before every element but the first, so {"a","b"} gives a,b and an empty vector
// gives an empty value after the equals sign.
std::string join(const std::vector<std::string> &v)
{
    std::string out;
    for (size_t i = 0; i < v.size(); ++i)
        out += (i ? "," : "") + v[i];
    return out;
}

// Turns the numbers into text and leaves the separators to the string overload: {3,12} gives 3,12.
std::string join(const std::vector<int> &v)
{
    std::vector<std::string> s;
    for (int x : v)
        s.push_back(std::to_string(x));
    return join(s);
}

// Builds the key prefix of one entry: idx("node", 2) gives node[2]. With a leading dot it also
// nests, so quad 1 of service 0 becomes service[0].quad[1].
std::string idx(const std::string &view, long i)
{
    return view + "[" + std::to_string(i) + "]";
}

// Walks the views one by one, passing the same node to every call. Each list is bounded by the
// count its own view reports, so an empty view prints its count line and no entries. The result is
// 0 whatever the calls returned; a failure shows in the values and in the closing error line.
int run_views(const std::string &node)
{
    put("cluster.name", qzmCluster.getClusterName(node));
    put("cluster.nodes", qzmCluster.getNodeCount(node));
    put("cluster.services", qzmCluster.getServiceCount(node));
    put("cluster.crc", qzmCluster.getConfigCRC(node));
    put("cluster.serial", qzmCluster.getSerialNumber(node));
    put("cluster.mtime", qzmCluster.getConfigMakeTime(node));
    put("cluster.size", qzmCluster.getConfigSize(node));
    put("cluster.poll", qzmCluster.getPollTime(node));
    put("cluster.startup", qzmCluster.getStartupTime(node));
    put("cluster.bootstrap", qzmCluster.getMachineBootstrap(node));
    put("cluster.ident", qzmCluster.getClusterID(node));

    // The count is read once and serves both as the printed value and as the loop bound, so the
    // number of entries printed always agrees with node.count.
    unsigned n = qzmNode.getCount(node);
    put("node.count", n);
    for (unsigned i = 0; i < n; ++i) {
        put(idx("node", i) + ".name", qzmNode.getMachineName(i, node));
        put(idx("node", i) + ".ip", qzmNode.getIP(i, node));
        put(idx("node", i) + ".family", qzmNode.getAddressFamily(i, node));
    }
    // The first call has all three flags off as the baseline; each of the next three turns on
    // exactly one, so a difference from the baseline belongs to that flag.
    put("node.list", join(qzmNode.getNodesList(node, false, false, false)));
    put("node.list_ip", join(qzmNode.getNodesList(node, true, false, false)));
    put("node.list_hidelocal", join(qzmNode.getNodesList(node, false, true, false)));
    put("node.list_dynamic", join(qzmNode.getNodesList(node, false, false, true)));

    put("which.name", qzmLocalNode.getMachineName(node));
    put("which.hostname", qzmLocalNode.getHostName(node));
    put("which.hostid", qzmLocalNode.getHostID(node));
    put("which.ip", qzmLocalNode.getHostIP(node));
    put("which.family", qzmLocalNode.getAddressFamily(node));
    put("which.islocal", qzmLocalNode.isLocalNode(node));

    put("release.version", qzmRelease.getVersion(node));
    put("release.date", qzmRelease.getRelDate(node));
    put("release.string", qzmRelease.getRelString(node));
    put("release.patch", qzmRelease.getPatchLevel(node));
    put("release.package", qzmRelease.getPackageVersion(node));

    // For each entry the three lists are printed side by side with the size the view claims, so a
    // test can check that types, addresses and netmasks have matching lengths.
    unsigned p = qzmExtraNet.getCount(node);
    put("extra.count", p);
    for (unsigned i = 0; i < p; ++i) {
        put(idx("extra", i) + ".machine", qzmExtraNet.getMachineName(i, node));
        put(idx("extra", i) + ".service", qzmExtraNet.getServiceNumber(i, node));
        put(idx("extra", i) + ".device", qzmExtraNet.getDeviceName(i, node));
        put(idx("extra", i) + ".size", qzmExtraNet.getListSize(i, node));
        put(idx("extra", i) + ".types", join(qzmExtraNet.getListValues(p_LIST_ADDR_TYPE, i, node)));
        put(idx("extra", i) + ".addresses", join(qzmExtraNet.getListValues(p_LIST_ADDRESS, i, node)));
        put(idx("extra", i) + ".netmasks", join(qzmExtraNet.getListValues(p_LIST_NETMASK, i, node)));
    }

    // The index is the position in the view, not the service number, which is why the number is
    // printed as a field of its own.
    unsigned ni = qzmInstances.getCount(node);
    put("instance.count", ni);
    for (unsigned i = 0; i < ni; ++i) {
        std::string k = idx("instance", i);
        put(k + ".service", qzmInstances.getServiceNumber(i, node));
        put(k + ".statenum", qzmInstances.getStateNum(i, node));
        put(k + ".state", qzmInstances.getState(i, node));
        put(k + ".priority", qzmInstances.getPriority(i, node));
        put(k + ".unblocked", qzmInstances.getUnblocked(i, node));
        put(k + ".initimeout", qzmInstances.getIniTimeout(i, node));
        put(k + ".runtimeout", qzmInstances.getRunTimeout(i, node));
        put(k + ".controlunblocked", qzmInstances.getControlUnblocked(i, node));
        put(k + ".name", qzmInstances.getServiceName(i, node));
        put(k + ".restricted", qzmInstances.getRestricted(i, node));
        put(k + ".changed", qzmInstances.getLastChangeTime(i, node));
        put(k + ".changes", qzmInstances.getStateChangeCount(i, node));
    }

    unsigned ns = qzmServices.getCount(node);
    put("service.count", ns);
    for (unsigned i = 0; i < ns; ++i) {
        std::string k = idx("service", i);
        // Kept in a variable because the lookups at the end of the loop go by name, while the
        // other getters go by index.
        std::string name = qzmServices.getName(i, node);
        put(k + ".number", qzmServices.getNumber(i, node));
        put(k + ".name", name);
        put(k + ".float", qzmServices.getFloat(i, node));
        put(k + ".netmask", qzmServices.getNetMask(i, node));
        put(k + ".desc", qzmServices.getDesc(i, node));
        // Bounds the inner loop over the servers of this service. The getters called there take
        // the server's index first and the service's index second; both are plain integers, so
        // swapping them would still compile.
        unsigned servers = qzmServices.getServerCount(i, node);
        put(k + ".servers", servers);
        for (unsigned q = 0; q < servers; ++q) {
            std::string kq = k + idx(".quad", q);
            put(kq + ".server", qzmServices.getServer(q, i, node));
            put(kq + ".ipdevice", qzmServices.getIPDevice(q, i, node));
            put(kq + ".initimeout", qzmServices.getIniTimeout(q, i, node));
            put(kq + ".runtimeout", qzmServices.getRunTimeout(q, i, node));
        }
        // The way back from name to number: comparing it with the number field checks that the two
        // lookups agree.
        put(k + ".byname", qzmServices.getServiceNumber(name, node));
        put(k + ".configured_here", qzmServices.isNodeConfiguredForNumber(i, node));
        put(k + ".located", join(qzmInstances.locateService(name, node)));
        put(k + ".blocked", qzmInstances.isServiceBlocked(name, node));
    }
    put("service.list", join(qzmServices.getServicesList(node, false)));
    put("service.list_running", join(qzmServices.getServicesList(node, true)));

    unsigned ng = qzmHBConfig.getCount(node);
    put("hbconfig.count", ng);
    put("hbconfig.net", qzmHBConfig.getNetCount(node));
    put("hbconfig.net4", qzmHBConfig.getNetCount4(node));
    put("hbconfig.net6", qzmHBConfig.getNetCount6(node));
    put("hbconfig.serial", qzmHBConfig.getSerialCount(node));
    put("hbconfig.disc", qzmHBConfig.getDiscCount(node));
    put("hbconfig.disclist", join(qzmHBConfig.getDiscList(node)));
    put("hbconfig.netlist", join(qzmHBConfig.getNetList(node)));
    // Every getter is called for every entry, whatever its type, so the output also shows what the
    // net getters return for disc and serial entries.
    for (unsigned i = 0; i < ng; ++i) {
        std::string k = idx("hbconfig", i);
        put(k + ".id", qzmHBConfig.getID(i, node));
        put(k + ".type", qzmHBConfig.getType(i, node));
        put(k + ".source", qzmHBConfig.getSourceMachine(i, node));
        put(k + ".dest", qzmHBConfig.getDestinationMachine(i, node));
        put(k + ".destaddress", qzmHBConfig.getDestinationAddress(i, node));
        put(k + ".destip", qzmHBConfig.getNetDestinationIP(i, node));
        put(k + ".via", qzmHBConfig.getNetViaHostPortCombo(i, node));
        put(k + ".viaip", qzmHBConfig.getNetViaIP(i, node));
        // Three numbers share one line, in the order initial value, multiplier, upper limit; a
        // test must split the value at the commas.
        put(k + ".backoff", std::to_string(qzmHBConfig.getIniBackOff(i, node)) + "," +
                                std::to_string(qzmHBConfig.getBackOffMultiplier(i, node)) + "," +
                                std::to_string(qzmHBConfig.getBackOffUpperLimit(i, node)));
    }

    // A local object, unlike the qzm-prefixed globals used for the other views.
    Heartbeat hb;
    unsigned nh = hb.getCount(node);
    put("heartbeat.count", nh);
    put("heartbeat.net", hb.getNetCount(node));
    put("heartbeat.disc", hb.getDiscCount(node));
    put("heartbeat.serial", hb.getSerialCount(node));
    put("heartbeat.netlist", join(hb.getNetList(node)));
    put("heartbeat.disclist", join(hb.getDiscList(node)));
    for (unsigned i = 0; i < nh; ++i) {
        std::string k = idx("heartbeat", i);
        put(k + ".id", hb.getID(i, node));
        put(k + ".status", hb.getDiskStatus(i, node));
        put(k + ".seq", hb.getSequenceNumber(i, node));
        put(k + ".updated", hb.getUpdateTime(i, node));
    }
    // Must stay last: it prints the error code as the calls above have left it.
    put("error", Debug::getError());
    return 0;
}

// Takes the words after the sub-command: name, service, address, user, password, attempts, then
// the extras some actions need. Six are required even for shutdown, which does not use the service
// word. Too few words or an unknown name return 2 without an rc line, so a missing rc line tells a
// usage error from an API code of 2.
int run_action(const std::vector<std::string> &a)
{
    if (a.size() < 6)
        return 2;
    const std::string &name = a[0], &service = a[1], &address = a[2];
    // The word must start with a number, since std::stoul throws on anything else.
    unsigned attempts = static_cast<unsigned>(std::stoul(a[5]));
    authvec_t credentials = qzmAuth.genObject(a[3], a[4], "");
    QZMActions &q = qzmActions;
    // Left unset on purpose of the chain below: each branch either assigns it or returns 2, and a
    // new branch must do the same.
    int rc;
    // The timeout and log branches test the argument count together with the name. Without their
    // extra words, such as timeout with only six, the chain runs on to the final else and returns
    // 2, so a[6] and a[7] are not read.
    if (name == "manual")
        rc = q.serviceManual(service, address, attempts, credentials, "", "");
    else if (name == "auto")
        rc = q.serviceAuto(service, address, attempts, credentials, "", "");
    else if (name == "quickstart")
        rc = q.serviceQuickstart(service, address, attempts, credentials, "", "");
    else if (name == "stop")
        rc = q.serviceStop(service, address, attempts, credentials, "", "");
    else if (name == "bstop")
        rc = q.serviceBlockStop(service, address, attempts, credentials, "", "");
    else if (name == "block")
        rc = q.serviceBlock(service, address, attempts, credentials, "", "");
    else if (name == "unblock")
        rc = q.serviceUnblock(service, address, attempts, credentials, "", "");
    else if (name == "bounce")
        rc = q.serviceBounce(service, address, attempts, credentials, "", "");
    else if (name == "pass")
        rc = q.servicePass(service, address, attempts, credentials, "", "");
    else if (name == "restart")
        rc = q.serviceRestart(service, address, attempts, credentials, "", "");
    else if (name == "repair")
        rc = q.serviceRepair(service, address, attempts, credentials, "", "");
    else if (name == "recovered")
        rc = q.serviceRecovered(service, address, attempts, credentials, "", "");
    else if (name == "halt")
        rc = q.serviceHalt(service, address, attempts, credentials, "", "");
    else if (name == "shutdown")
        rc = q.serviceShutdown(address, attempts, credentials, "", "");
    else if (name == "timeout" && a.size() >= 8)
        rc = q.serviceTimeout(service, address, a[6], a[7], attempts, credentials, "", "");
    else if (name == "log" && a.size() >= 7)
        rc = q.serviceLog("0", "1", a[6], address, attempts, credentials, "", "");
    else
        return 2;
    // The printed value is the full int. The process exit status keeps only its low eight bits on
    // POSIX systems, so -1 would be seen there as 255.
    put("rc", rc);
    return rc;
}

// Expects service, target, user, password, attempts, quick and sticky. The order differs from
// run_action: the user is the third word here, and the attempts come after the password but are
// passed to serviceMove behind the credentials.
int run_move(const std::vector<std::string> &a)
{
    if (a.size() < 7)
        return 2;
    authvec_t credentials = qzmAuth.genObject(a[2], a[3], "");
    int rc = qzmActions.serviceMove(a[0], a[1], credentials, "", "", static_cast<unsigned>(std::stoul(a[4])),
                                    std::stoi(a[5]), std::stoi(a[6]));
    // Reached only on failure, in the caller's process or in the child.
    put("rc", rc);
    // Output to a pipe or file is held in a buffer; flushing here gets the rc line out before the
    // caller decides how the process ends.
    std::cout.flush();
    return rc;
}

// One step's reply, and its code as the transport maps the letter.
void step(const std::string &name, const std::string &reply)
{
    // Works on a copy because the code below still needs the reply with its newlines. Each newline
    // becomes a bar, so "\nd Unknown request\n" prints as |d Unknown request| and stays one
    // name=value line.
    std::string shown = reply;
    for (char &c : shown)
        if (c == '\n')
            c = '|';
    put(name, shown);
    // An empty reply has no letter to decode, so the error the API recorded is printed instead;
    // otherwise the letter gives the code, 0 for "\na".
    put(name + ".code", reply.empty() ? Debug::getError() : qzmResponse.getQZMResponseStatus(reply.c_str()));
    // Gets a finished step's lines out before the next request, which may wait on the daemon.
    std::cout.flush();
}

// Returns 0 whether or not the lock was granted: the outcome is in the lock.code line. The seconds
// are passed on as text, unparsed.
int run_lock(const std::vector<std::string> &a)
{
    if (a.size() < 4)
        return 2;
    authvec_t credentials = qzmAuth.genObject(a[1], a[2], "");
    step("lock", qzmActions.lockNode(a[0], a[3], credentials, "", ""));
    return 0;
}

// Sends one configuration in a fixed order: lock, new file, commit, then either a restart or a
// rollback with unlock. Only a refused lock ends the sequence early; after that each step is sent
// and printed whatever the one before answered, so a test has to look at every code line.
int run_config(const std::vector<std::string> &a)
{
    if (a.size() < 5)
        return 2;
    const std::string &address = a[0], &mode = a[4];
    authvec_t credentials = qzmAuth.genObject(a[1], a[2], "");
    // Binary mode keeps the bytes as they are on disk, so the CRC and the upload cover the same
    // data as the file.
    std::ifstream in(a[3], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    std::string data = text.str();
    crc16 crc;
    crc.block(data.data(), data.size());
    char hex[8];
    // Lower-case hex without leading zeros: 0x001f becomes 1f. The buffer takes seven digits and
    // the terminator, more than the four a 16-bit value needs.
    std::snprintf(hex, sizeof hex, "%x", crc.crc);

    std::string reply = qzmActions.lockNode(address, "60", credentials, "", "");
    step("lock", reply);
    // The letter sits at index 1, after the newline, so the size is tested before it is read. Any
    // letter but a stops here, before the file is sent to a node that did not grant the lock.
    if (reply.size() < 2 || reply[1] != 'a')
        return 1;
    step("new", qzmActions.configNew(address, data, hex, credentials, "", ""));
    // This mode commits, takes the commit back and gives up the lock, and no restart is asked for.
    // The other modes send no unlock: the restart is their last request.
    if (mode == "rollback") {
        step("commit", qzmActions.configCommit(address, credentials, "", ""));
        step("rollback", qzmActions.configRollback(address, credentials, "", ""));
        step("unlock", qzmActions.unlockNode(address, credentials, "", ""));
        return 0;
    }
    step("commit", qzmActions.configCommit(address, credentials, "", ""));
    // Only the exact word cold selects the cold restart; any other word reaching this point gets
    // the hot one.
    step("restart", mode == "cold" ? qzmActions.coldRestart(address, credentials, "", "")
                                   : qzmActions.hotRestart(address, credentials, "", ""));
    return 0;
}

} // namespace

// The first word selects the sub-command. The argument counts of views and discover are checked
// here, those of the others inside their own functions, which return 2 without a message.
int main(int argc, char **argv)
{
    if (argc < 2) {
        std::cerr << "usage: qzmapi_probe views|discover|action|move|lock|config ...\n";
        return 2;
    }
    // Error texts of the API reach standard error, as under the command line.
    Debug::cliMode = true;
    // Colour codes would otherwise mix with the error texts a test compares. Like cliMode, it is
    // set before the first API call.
    Debug::useColour = false;
    std::string cmd = argv[1];
    // With only a sub-command given, both pointers are equal and the vector is empty, which the
    // size checks rely on.
    std::vector<std::string> a(argv + 2, argv + argc);
    if (cmd == "views" && a.size() == 1)
        return run_views(a[0]);
    // A wrong number of words does not match and falls through to the message at the end. PRETTY
    // counts as on only when it is exactly 1, while MODE must be a number for std::stoi.
    if (cmd == "discover" && a.size() == 3) {
        int rc = qzmNet.discoverClusters(a[0], std::stoi(a[1]), a[2] == "1");
        put("rc", rc);
        return rc;
    }
    if (cmd == "action")
        return run_action(a);
    if (cmd == "move")
        return run_move(a);
    if (cmd == "lock")
        return run_lock(a);
    if (cmd == "config")
        return run_config(a);
    std::cerr << "qzmapi_probe: unknown or incomplete sub-command " << cmd << "\n";
    return 2;
}
