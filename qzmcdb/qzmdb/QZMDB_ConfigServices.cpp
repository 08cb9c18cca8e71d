// The services section of the configuration file: one block per service,
// services and each service's nodes in priority order, since the daemon
// prefers a service's nodes in the order of its SERVER entries.
//
// Without usePrimary every address of a service, the primary one too, is
// written as an additional address, and the primary entries hold NONE.
#include <strings.h>

#include <algorithm>

#include "qzmdb/CDB_CLI.h"
#include "qzmdb/CDB_Constants.h"
#include "qzmdb/CDB_Utils.h"
#include "qzmdb/QZMDB_Config.h"
#include "qzmdb/QZMDB_Global.h"
#include "qzmdb/QZMDB_Heartbeats.h"
#include "qzmdb/QZMDB_Services.h"
#include <sstream>

#include "cdb_config_lang.h"
#include "cdb_config_writer.h"
#include "cdb_log.h"

namespace qzmcdb {

// Renders the stored services as the text blocks of the services section.
// print_sorted_services_section reads the priorities, sorts the services and has
// print_services_section write each block through a ConfigWriter of its own; finished blocks reach
// the real output only after the last one is done and the count fits. Database reads on this path
// go through the writer's read(), and its stopped flag is tested after runs of reads, because text
// built after a stop must not be kept. The writer's machines and beats have to be filled
// beforehand, since a service is checked against both.
static const std::string SEPARATOR = "# " + std::string(64, '=');
// Sort value for a priority that is missing or not a number: such an entry comes after 1 to 63 and
// before anything above 64.
static constexpr int UNSET_PRIORITY = 64;
// print_services_section's result for a service left out (the writer
// holds its code and reason).
static constexpr int LEFT_OUT = -1;

// "none", in any letter case, is the daemon's word for no device: no
// interface to watch, so it never gets a monitor tag.
static bool no_device(const std::string &device)
{
    // strcasecmp gives 0 on a match, so "none", "None" and "NONE" all count as no device, while an
    // empty name does not.
    return strcasecmp(device.c_str(), "none") == 0;
}

// Turns stored priority text into a sort key and has no failure result: "" and "abc" both become
// 64, "3" becomes 3.
static int priority_of(const std::string &text)
{
    if (text.empty() || !is_valid_int(text))
        return UNSET_PRIORITY;
    return strtoint(text);
}

// Stable: equal priorities keep the order of `names`.
static std::vector<std::string> by_priority(const std::vector<std::string> &names, const std::vector<int> &prio)
{
    // Positions are sorted instead of the names, because prio is matched to names by index; moving
    // the names themselves would break that pairing. prio must hold at least one value per name.
    std::vector<size_t> idx(names.size());
    for (size_t i = 0; i < idx.size(); i++)
        idx[i] = i;
    // For names a, b, c with priorities 64, 1, 64 the positions 0, 1, 2 become 1, 0, 2, which
    // gives b, a, c.
    std::stable_sort(idx.begin(), idx.end(), [&](size_t a, size_t b) { return prio[a] < prio[b]; });
    std::vector<std::string> out;
    for (size_t i : idx)
        out.push_back(names[i]);
    return out;
}

// Gives a service's nodes in the order in which print_services_section writes its SERVER entries.
// Both sort by name and then by priority with the same helpers, so a change to the ordering in one
// has to be made in the other. The reads here are made directly, without a ConfigWriter.
std::vector<std::string> config_server_order(const std::string &dbName, const std::string &service)
{
    QZMDB_Services &f = qzmdb_services;
    std::vector<std::string> nodes = f.get_server_list(dbName, service);
    // Sorting by name first settles ties: nodes of equal priority come out alphabetically,
    // whatever order the database returned them in.
    std::sort(nodes.begin(), nodes.end());
    std::vector<int> prio;
    for (const std::string &node : nodes)
        prio.push_back(priority_of(f.read_server_priority(dbName, service, node)));
    return by_priority(nodes, prio);
}

// Writes all kept services to w.out, or none of them if the writer stops or the count is too high.
// Services of equal priority keep their order in svcVec.
void QZMDB_Config::print_sorted_services_section(ConfigWriter &w, const std::string &dbName,
                                                 const std::vector<std::string> &svcVec, bool genMonTags,
                                                 bool usePrimary)
{
    // Filled in the order of svcVec, one value per name, because by_priority pairs the two by
    // position.
    std::vector<int> prio;
    for (const std::string &s : svcVec)
        prio.push_back(priority_of(w.read([&] { return qzmdb_services.read_service_priority(dbName, s); })));
    // Each block is built apart, so that a service the language cannot hold
    // is left out whole.
    std::vector<std::string> blocks;
    // The sorted list is a temporary that the range-for keeps alive until the loop ends.
    for (const std::string &s : by_priority(svcVec, prio)) {
        if (w.stopped)
            return;
        // The block writer prints into this string, so text already written for a service that
        // fails halfway can be dropped without touching w.out.
        std::ostringstream text;
        ConfigWriter block(text);
        // print_services_section looks up node names and heartbeat pairs in these two, so they
        // must be set before the call.
        block.machines = w.machines;
        block.beats = w.beats;
        int rc = print_services_section(block, dbName, s, genMonTags, usePrimary);
        // Merged before the result is examined, so that this happens for dropped blocks as well as
        // for kept ones.
        w.merge(block);
        // A positive code is reported as a failure of the service. LEFT_OUT is negative and
        // matches neither branch, so its text is simply dropped. A result of 0 is not enough to
        // keep the block, because print_services_section also returns 0 when its writer stopped
        // midway and the text is incomplete.
        if (rc > 0)
            w.service_failed(rc);
        else if (rc == 0 && !block.stopped)
            blocks.push_back(text.str());
    }
    // The test in the loop runs only before a block, so a stop raised by the last block is caught
    // here.
    if (w.stopped)
        return;
    // Only kept blocks are counted, so a service that was left out does not use up room. The test
    // comes before the first write, which leaves the output without any service when the limit is
    // passed.
    if (blocks.size() > cfglang::MAX_SERVICES)
        return w.refuse(CDB_VALOUTOFRANGE, "The database holds " + std::to_string(blocks.size()) +
                                               " services; a configuration file holds " +
                                               std::to_string(cfglang::MAX_SERVICES) + " at most");
    for (const std::string &b : blocks)
        w.out << b;
}

// Writes one setting line of a service, or nothing but debug comments when the value is empty. Key
// INITIMEOUT with value 30 gives " INITIMEOUT 30"; with envPrefix and quoteValue, key FOO with
// value bar gives " SETENV FOO "bar"".
void QZMDB_Config::print_service_config_debug(ConfigWriter &w, const std::string &key, const std::string &value,
                                              const std::string &service, bool envPrefix, bool quoteValue,
                                              bool debug)
{
    std::string prefix = envPrefix ? " SETENV " : " ";
    // Used in the debug comments only: MOUNT_POINT reads as "mount point" there, while the setting
    // line keeps the key as given.
    std::string alias = replace_substr(lowerStr(key), "_", " ");
    if (debug)
        w.line(SEPARATOR);
    // An empty value means the setting is not set. A caller that needs a line for an empty value
    // has to write it itself, as the SETENV loop of print_services_section does.
    if (value.empty()) {
        if (debug) {
            w.line("# no " + alias + " found for service " + service);
            w.line("#");
        }
        return;
    }
    // The key is tested as a bare word as well, since it stands unquoted in the line whatever
    // quoteValue says. Both tests come before the debug comment, because that comment carries the
    // value too.
    if (!w.writable(key, value, quoteValue) || !w.writable(key, key, false))
        return;
    if (debug) {
        w.line("# found " + alias + " '" + value + "' for service " + service);
        w.line("#");
    }
    w.line(prefix + key + " " + (quoteValue ? "\"" + value + "\"" : value));
}

// Builds the word that links a device line to the monitor expression: an id of 12 gives T12, which
// appears after MONITOR_TAG and again in START_MONITOR.
std::string QZMDB_Config::generate_monitor_tag(ConfigWriter &w, const std::string &dbName,
                                               const std::string &service, const std::string &server,
                                               const std::string &interface)
{
    return "T" + w.read([&] { return qzmdb_services.read_monitor_tag_id(dbName, service, server, interface); });
}

// The name or primary address on the SERVICE line. A numeric address
// (IPv6 ones hold ':') is written as it is; anything else must stand
// unquoted in the line.
static bool service_word_ok(const std::string &word)
{
    // Starts at a value that is no IP version, so the test below passes only if the validator has
    // really reported 4 or 6.
    int version = 0;
    if (validate_ipaddr_version(word, &version) == CDB_OK && (version == 4 || version == 6))
        return true;
    return check_param(word);
}

// Writes one service with its settings, nodes, devices and addresses into w. Returns 0 at the end
// of the block or when the writer stopped, LEFT_OUT once leave_out has recorded a reason, and
// otherwise an error code. Some of these exits come after lines were written, so w must be a
// writer whose text the caller can throw away.
int QZMDB_Config::print_services_section(ConfigWriter &w, const std::string &dbName, const std::string &service,
                                         bool genMonTags, bool usePrimary)
{
    log_trace("QZMDB_Config::print_services_section() called");
    QZMDB_Services &f = qzmdb_services;
    bool debug = cdblog.get_config_debug_status() != 0;
    // Sends a database call through w.read, which lets one test of w.stopped cover a whole run of
    // reads.
    auto rd = [&](auto call) { return w.read(call); };

    // The stored name is the one written, whole: a name the language cannot
    // hold (one with '#' too) leaves the service out, never writes it under
    // another name.
    if (service.empty())
        return CDB_INVALIDTOKENS;
    const std::string &name = service;

    std::string vip = rd([&] { return f.read_service_vip(dbName, service); });
    if (w.stopped)
        return 0;
    std::vector<std::string> debugLines;
    // Debug output consists of lines starting with '#'. It goes into the same block, so it
    // disappears with the block if the service is left out.
    if (debug) {
        w.line(SEPARATOR);
        if (!vip.empty())
            w.line("# found vip " + vip + " for service " + service);
        else
            w.line("# no primary vip found for service " + service + " - using default vip " + CDB_DEFAULT_VIP);
        w.line("#");
        if (!usePrimary) {
            w.line("# this vip will be treated as an additional vip - using placeholders for primary entries");
            w.line("#");
        }
    }
    // Filled in only now, because the debug lines above need to tell a stored address from a
    // missing one.
    if (vip.empty())
        vip = CDB_DEFAULT_VIP;
    // Faults of this one service go through leave_out followed by LEFT_OUT, after which the
    // caller's loop can go on to the next service.
    if (std::string why = service_name_fault(name); !why.empty()) {
        w.leave_out(name, why, CDB_INVALIDCHAR);
        return LEFT_OUT;
    }
    if (w.machines.count(name)) {
        w.leave_out(name, "a machine of the cluster has the same name", CDB_VALCONFLICT);
        return LEFT_OUT;
    }
    // A service without a stored address arrives here with CDB_DEFAULT_VIP, so the placeholder has
    // to pass this test as well.
    if (!service_word_ok(vip)) {
        w.leave_out(name, "its address '" + vip + "' is no address", CDB_INVALIDCHAR);
        return LEFT_OUT;
    }

    // Everything the head of the block needs is read before the SERVICE line is written, so a
    // single stop test after the last read is enough.
    std::string desc = rd([&] { return f.read_service_desc(dbName, service); });
    std::string netmask = rd([&] { return f.read_service_netmask(dbName, service); });
    std::string option = rd([&] { return f.read_service_option(dbName, service); });
    std::string initimeout = rd([&] { return f.read_service_initimeout(dbName, service); });
    std::string runtimeout = rd([&] { return f.read_service_runtimeout(dbName, service); });
    std::string guid = rd([&] { return f.read_service_guid(dbName, service); });
    std::vector<std::string> mounts = rd([&] { return f.get_service_mount_points(dbName, service, true); });
    // Asked for the address after the default was filled in. The family decides both the accepted
    // form of the netmask and the inet6 word in front of the address.
    int family = rd([&] { return f.get_service_vip_inet_family(dbName, service, vip); });
    if (w.stopped)
        return 0;
    if (debug) {
        w.line(SEPARATOR);
        w.line(desc.empty() ? "# Description empty for service " + service
                            : "# Found description value " + desc + " for service " + service);
        w.line("#");
    }
    // The SERVICE line ends in a quoted description for every service, so an empty one is replaced
    // by the placeholder text.
    if (desc.empty())
        desc = CDB_DEFAULT_VIP;
    // IPv6 takes a plain number such as 64; other families must satisfy is_ipv4_mask. Without
    // usePrimary the netmask is not put into the SERVICE line, so its form does not matter there.
    if (usePrimary && !netmask.empty() &&
        !(family == CDB_INET_IPV6 ? cfglang::is_number(netmask) : cfglang::is_ipv4_mask(netmask))) {
        w.leave_out(name, "its netmask '" + netmask + "' is neither a dotted netmask nor a prefix length",
                    CDB_INVALIDCHAR);
        return LEFT_OUT;
    }
    std::string address;
    // With usePrimary, an IPv6 address with netmask 64 becomes "inet6", the address and "/ 64";
    // without a netmask the slash is left off too. Otherwise only the placeholder is written.
    if (usePrimary) {
        address = (family == CDB_INET_IPV6 ? "inet6 " : "") + process_addr(vip, false, false);
        if (!netmask.empty())
            address += " / " + netmask;
    } else {
        address = process_addr(CDB_DEFAULT_VIP, false, false);
    }
    if (!w.writable("SERVICE", desc, true) || !w.writable("SERVICE", netmask, false))
        return CDB_INVALIDCHAR;
    // Opens the block, so it precedes the lines that belong to it. Those are indented by depth:
    // one space for settings and SERVER, two for device and monitor lines, three for addresses.
    w.line("SERVICE " + name + " " + address + " \"" + desc + "\"");
    print_service_config_debug(w, "OPTION", option, service, false, true, debug);
    print_service_config_debug(w, "INITIMEOUT", initimeout, service, false, false, debug);
    print_service_config_debug(w, "RUNTIMEOUT", runtimeout, service, false, false, debug);

    if (debug) {
        w.line(SEPARATOR);
        if (mounts.empty()) {
            w.line("# no mount point(s) found for service " + service);
        } else {
            w.line("# found " + std::to_string(mounts.size()) + " mount points for service " + service + ":");
            for (const std::string &m : mounts)
                w.line("#\t" + m);
        }
        w.line("#");
    }
    // Debug is off for these calls because the whole list was already shown above.
    for (const std::string &m : mounts)
        print_service_config_debug(w, "MOUNT_POINT", m, service, false, true, false);

    for (const std::string &key : rd([&] { return f.get_setenv_list(dbName, service); })) {
        // A bad key drops the whole service, not just one variable, so the scripts are never
        // started with part of their environment missing unnoticed.
        if (std::string why = env_key_fault(key); !why.empty()) {
            w.leave_out(name, "its environment key '" + key + "': " + why, CDB_INVALIDCHAR);
            return LEFT_OUT;
        }
        std::string value = rd([&] { return f.read_service_setenv(dbName, service, key); });
        // An entry set to the empty text is a variable the scripts get all
        // the same, not an unset setting: its line is written.
        if (value.empty()) {
            if (w.writable(key, key, false))
                w.line(" SETENV " + key + " \"\"");
            continue;
        }
        print_service_config_debug(w, key, value, service, true, true, debug);
    }
    // Numbers the pools from 1 in the order the database lists them.
    int n = 0;
    for (const std::string &pool : rd([&] { return f.get_additional_pools(dbName, service); })) {
        std::string poolGuid = rd([&] { return f.read_additional_pool_guid(dbName, service, pool); });
        std::string poolMount = rd([&] { return f.read_additional_pool_mount_point(dbName, service, pool); });
        // The value has two words, with "-" in place of a missing guid. A second pool named tank
        // without a guid gives ADDITIONAL_ZPOOL_2 with the value "tank -".
        print_service_config_debug(w, "ADDITIONAL_ZPOOL_" + std::to_string(++n),
                                   pool + " " + (poolGuid.empty() ? "-" : poolGuid), service, true, true, debug);
        if (!poolMount.empty())
            print_service_config_debug(w, "MOUNT_POINT", poolMount, service, false, true, false);
    }
    // The counter is shared with the pools above, so it is reset to let the drives start at 1 as
    // well.
    n = 0;
    for (const std::string &drive : rd([&] { return f.get_reservation_drives(dbName, service); }))
        print_service_config_debug(w, "QZM_RESERVATION_DRIVE_" + std::to_string(++n), drive, service, true, true,
                                   debug);
    print_service_config_debug(w, "SERVICE_ZPOOL_GUID", guid, service, true, true, debug);

    std::vector<std::string> nodes = rd([&] { return f.get_server_list(dbName, service); });
    // Name order first, so that by_priority later leaves nodes of equal priority in alphabetical
    // order.
    std::sort(nodes.begin(), nodes.end());
    if (debug) {
        w.line(SEPARATOR);
        w.line("# found " + std::to_string(nodes.size()) + " server(s) for service " + service + ":");
        for (const std::string &node : nodes)
            w.line("#\t" + node);
        w.line("#");
    }
    // Stays empty unless a single-node file is being written; the node comparisons below test the
    // flag before they use it.
    std::string machine;
    if (cli.singleNodeFlag)
        machine = rd([&] { return qzmdb_heartbeats.read_machine_name(dbName); });
    // Runs parallel to nodes. The node list must not be sorted or filtered again before
    // by_priority has paired the two.
    std::vector<int> prio;
    if (debug)
        w.line(SEPARATOR);
    for (const std::string &node : nodes) {
        std::string p = rd([&] { return f.read_server_priority(dbName, service, node); });
        prio.push_back(priority_of(p));
        if (debug) {
            if (p.empty()) {
                w.line("# No priority set for node " + node + " on service " + service);
                w.line("# Setting default priority " + std::to_string(UNSET_PRIORITY));
            } else {
                w.line("# Found priority value " + p + " for node " + node + " on service " + service);
            }
            w.line("#");
        }
    }
    // Only whether a monitor setting exists matters here; its text is not used. Without it no
    // device gets a MONITOR_TAG.
    bool haveIpMon = !rd([&] { return qzmdb_global.read_ipdevice_monitor(dbName); }).empty();
    // A single-node file comments the FC monitor line out, so its tag would
    // name an unknown monitor.
    bool haveFcMon = !cli.singleNodeFlag && !rd([&] { return qzmdb_global.read_fcdevice_monitor(dbName); }).empty();

    // Every node of the service needs its machine section and a heartbeat
    // from each other node of the service. Both may come later (a node is
    // added to a service before its heartbeats): until then the service is
    // left out and the generation fails naming it.
    std::vector<std::string> written;
    // Only nodes that will be written are checked, so a single-node file does not ask for the
    // other nodes' sections. strip_addr gives the form in which machines and beats are searched.
    for (const std::string &node : nodes)
        if (!cli.singleNodeFlag || node == machine)
            written.push_back(strip_addr(node, true));
    for (const std::string &a : written)
        if (!w.machines.count(a)) {
            w.leave_out(name, "its node " + a + " has no machine section (no heartbeat)", CDB_NOSERVER);
            return LEFT_OUT;
        }
    // Pairs are keyed as from and to, and both directions are required: nodes a and b need {b, a}
    // and {a, b}, and three nodes need six pairs. A node is not paired with itself.
    for (const std::string &a : written) {
        for (const std::string &b : written)
            if (a != b && !w.beats.count({b, a})) {
                w.leave_out(name, "no heartbeat from " + b + " to " + a + ", both nodes of the service",
                            CDB_NOSERVER);
                return LEFT_OUT;
            }
    }

    for (const std::string &node : by_priority(nodes, prio)) {
        if (w.stopped)
            return 0;
        if (cli.singleNodeFlag && node != machine)
            continue;
        if (!w.writable("SERVER", node, false))
            continue;
        if (debug) {
            w.line(SEPARATOR);
            w.line("#");
        }
        std::string word = config_machine_word(w, node);
        if (word.empty())
            return 0;
        w.line(" SERVER " + word);
        std::string primaryDev = rd([&] { return f.read_service_ipdevice(dbName, service, node); });
        std::vector<std::string> extra = rd([&] { return f.get_extra_ipdevice_list(dbName, service, node); });
        if (debug) {
            w.line(SEPARATOR);
            w.line("# found " + std::to_string(extra.size()) + " additional interface(s) configured for service " +
                   service);
            for (const std::string &d : extra)
                w.line("#\t" + d);
            w.line("#");
        }
        // The primary entries hold placeholders in this mode, so the primary device joins the
        // additional ones to get its addresses written. The placeholder is not a device and is
        // skipped, and a device already in the list is not added twice.
        if (!usePrimary) {
            if (primaryDev == CDB_DEFAULT_VIP) {
                if (debug)
                    w.line("# ignoring NONE primary IP device");
            } else if (!primaryDev.empty() && !vec_has_val(primaryDev, extra)) {
                if (debug)
                    w.line("# pushing primary IP device " + primaryDev + " to additional interface list ");
                extra.push_back(primaryDev);
            }
        }
        // Sorted after the primary device was added, so that it takes its place by name: net1 plus
        // primary net0 gives net0, net1.
        std::sort(extra.begin(), extra.end());
        // Parallel lists: tagDevices[i] is the device behind tags[i]. They must grow together,
        // because the START_MONITOR text looks up the operator for a tag by its device.
        std::vector<std::string> tags, tagDevices;
        for (const std::string &dev : extra) {
            if (!w.writable("EXTRA_IPDEVICE", dev, true))
                continue;
            std::string line = "  EXTRA_IPDEVICE \"" + dev + "\"";
            if (genMonTags && haveIpMon && !no_device(dev)) {
                std::string tag = generate_monitor_tag(w, dbName, service, node, dev);
                line += " MONITOR_TAG " + tag;
                tags.push_back(tag);
                tagDevices.push_back(dev);
            }
            w.line(line);
            // Each pair holds the address and a family flag, where "1" means IPv6. Sorting orders
            // them by address, so the output does not depend on the order of the read.
            auto vips = rd([&] { return f.get_ipdevice_vips_inet(dbName, service, node, dev, usePrimary); });
            std::sort(vips.begin(), vips.end());
            if (debug) {
                w.line(SEPARATOR);
                w.line("# found " + std::to_string(vips.size()) + " vip(s) configured with interface " + dev +
                       " for service " + service);
                for (const auto &v : vips) {
                    w.line("#\t" + v.first);
                    w.line("#\t" + v.second);
                }
                w.line("#");
            }
            for (const auto &v : vips) {
                std::string mask = rd([&] { return f.read_additional_vip_netmask(dbName, service, node, dev, v.first); });
                if (!w.writable("IPDEV_ADDRESS", v.first, false) || !w.writable("IPDEV_ADDRESS", mask, false))
                    continue;
                // An empty mask and "-" both mean that there is none: neither is checked, and
                // neither adds a " / " part to the line.
                if (!mask.empty() && mask != "-" &&
                    !(v.second == "1" ? cfglang::is_number(mask) : cfglang::is_ipv4_mask(mask))) {
                    w.leave_out(name,
                                "the netmask '" + mask + "' of its address " + v.first +
                                    " is neither a dotted netmask nor a prefix length",
                                CDB_INVALIDCHAR);
                    return LEFT_OUT;
                }
                std::string addr = std::string("   IPDEV_ADDRESS") + (v.second == "1" ? "_6 " : "_4 ") + v.first;
                if (!mask.empty() && mask != "-")
                    addr += " / " + mask;
                w.line(addr);
            }
        }
        if (debug)
            w.line(SEPARATOR);
        if (primaryDev.empty()) {
            if (debug)
                w.line("# no IP device entry found for service " + service);
            // The daemon wants an IPDEVICE line for every node: a node
            // without a primary address gets the placeholder.
            primaryDev = CDB_DEFAULT_VIP;
        }
        if (debug) {
            w.line("# found IP device entry " + primaryDev + " on service " + service);
            w.line("#");
        }
        // Without usePrimary the real device already stands among the EXTRA_IPDEVICE entries, so
        // the placeholder is shown here even if a primary device is known.
        std::string shownDev = usePrimary ? primaryDev : std::string(CDB_DEFAULT_VIP);
        if (!w.writable("IPDEVICE", shownDev, true))
            continue;
        std::string line = "  IPDEVICE \"" + shownDev + "\"";
        if (genMonTags && !no_device(shownDev) && haveIpMon) {
            std::string tag = generate_monitor_tag(w, dbName, service, node, shownDev);
            // The primary device may also be in the additional list and then yields the same tag.
            // Recording it once keeps the tag from appearing twice in START_MONITOR.
            if (!vec_has_val(tag, tags)) {
                line += " MONITOR_TAG " + tag;
                tags.push_back(tag);
                tagDevices.push_back(shownDev);
            }
        }
        w.line(line);
        if (!genMonTags || !(haveIpMon || haveFcMon))
            continue;
        // A stored expression is written as it stands. Only when there is none is one put together
        // from the tags gathered for this node.
        std::string monitor = rd([&] { return f.read_server_start_monitor(dbName, service, node); });
        if (monitor.empty()) {
            if (haveIpMon) {
                for (size_t i = 0; i < tags.size(); i++) {
                    // The operator belongs to the device on its right, so the first tag has none.
                    // Tags T1 and T2 with "and" set for the second device give "T1 and T2";
                    // without a setting of its own the device uses the database default.
                    if (i > 0) {
                        std::string op = rd([&] { return f.get_ipdevice_logic(dbName, service, node, tagDevices[i]); });
                        if (op.empty())
                            op = rd([&] { return f.read_default_ipdevice_logic(dbName); });
                        monitor += " " + op + " ";
                    }
                    monitor += tags[i];
                }
            }
            if (haveFcMon) {
                // The operator is needed only if device tags come before it; otherwise the FC tag
                // stands alone.
                if (!monitor.empty()) {
                    std::string op = rd([&] { return f.get_fcdevice_logic(dbName, service, node); });
                    if (op.empty())
                        op = rd([&] { return f.read_default_fcdevice_logic(dbName); });
                    monitor += " " + op + " ";
                }
                monitor += CDB_FC_MONITOR_TAG;
            }
        }
        // The expression is still empty when no device got a tag and there is no FC monitor; no
        // line is written then.
        if (!monitor.empty() && w.writable("START_MONITOR", monitor, false))
            w.line("  START_MONITOR " + monitor);
    }
    return 0;
}

}  // namespace qzmcdb
