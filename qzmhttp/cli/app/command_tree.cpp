// The command tree of vnqli, as one table, and the parser that walks it.
//
// The table is the single source of names, aliases, options, help texts and
// the operation each leaf runs: help output, completion and parsing all
// read it, so a command cannot be listed one way and parsed another.
// Every option name takes one dash or two, whatever its length; the help
// writes one-letter names with one dash and longer ones with two.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "vnqli.h"

#ifndef VNQLI_GIT_HASH
// Used when the build passes no hash. A replacement has to expand to a string literal, because
// kGitHash below is a char array initialised from it.
#define VNQLI_GIT_HASH "unknown"
#endif

namespace vnqli {

namespace {

const char kPkgVersion[] = "3.0.0";
const char kGitHash[] = VNQLI_GIT_HASH;
// Printed in the NAME line of help and in the version output, and used as the program name when
// argv is empty. USAGE lines show the name the program was started under instead.
const char kRootName[] = "vnqli";
const char kRootUsage[] = "QZM-5 command line tool";
// Asked as the last argument, the parser lists what may follow at that
// point instead of running anything (for shell completion scripts).
const char kCompletionSwitch[] = "--generate-completion";

// One option of a leaf command. The pointers are not owned; the table fills them with string
// literals and constants that live as long as the program.
struct Option {
    // Long name without dashes. It is also the key under which run_leaf stores the value,
    // whichever spelling the user typed, so renaming an option here means changing the operation
    // that looks it up.
    const char *name;
    // Has to point at a string even when there is no short name: option_label and run_leaf read
    // its first character without a null check.
    const char *short_name;  // "" for none
    // A switch never takes the following word as its value; it accepts only an attached one, as in
    // --force=false. Other options need a value, attached or in the next word.
    bool is_switch;
    const char *help;
};

}  // namespace

// One node of the tree. It sits outside the unnamed namespaces because Context, which the
// operations receive, keeps a pointer to one. The vector of Command inside Command relies on
// C++17, which allows std::vector of a type that is still incomplete.
struct Command {
    const char *name;
    std::vector<const char *> aliases;
    const char *help;
    // Only changes the USAGE line. run_leaf collects positional arguments for a leaf whether or
    // not this is set, and does not count them.
    const char *arg_usage;  // nullptr unless the command takes an argument
    std::vector<Option> options;
    // Also what tells the two kinds of node apart: run_group descends when this is null and hands
    // over to run_leaf otherwise, so a leaf built with a null operation would be treated as an
    // empty group.
    Operation action;  // nullptr for a command group
    std::vector<Command> subs;
};

namespace {

// Builds an option that takes a value; run_leaf stores it in Context::texts.
Option T(const char *name, const char *short_name, const char *help)
{
    return Option{name, short_name, false, help};
}
// Builds a switch; run_leaf stores it in Context::switches.
Option S(const char *name, const char *short_name, const char *help)
{
    return Option{name, short_name, true, help};
}
// Builds a runnable command. The operation must not be null, and subs stays empty because the
// parser never looks below a leaf.
Command leaf(const char *name, std::vector<const char *> aliases, const char *help, Operation op,
             std::vector<Option> options = {}, const char *arg_usage = nullptr)
{
    return Command{name, std::move(aliases), help, arg_usage, std::move(options), op, {}};
}
// Builds a node that only holds other commands. It has no options of its own: inside a group the
// parser accepts nothing but the help option before the next command word.
Command group(const char *name, std::vector<const char *> aliases, const char *help,
              std::vector<Command> subs)
{
    return Command{name, std::move(aliases), help, nullptr, {}, nullptr, std::move(subs)};
}

// Help texts shared by several leaves. "Required argument" in these and in the table is wording
// for the user only: run_leaf does not check that an option was given, so the operation sees an
// empty string from Context::text when it is missing.
const char kYes[] = "Do not ask confirmation. Optional argument.";
const char kNodeRequired[] = "Name of the cluster node. Required argument.";
const char kServiceRequired[] = "Name of the service. Required argument.";

// The confirmation switch shared by many leaves, stored under the key "yestoall" even when typed
// as -y.
Option yes() { return S("yestoall", "y", kYes); }
Option node_required() { return T("node", "n", kNodeRequired); }

// Built on the first call and kept until the program exits, never changed in between. That lets
// find_command, run_group and Context hold plain pointers and references into it.
const std::vector<Command> &tree()
{
    // Order matters twice: help and completion list commands in this order, and find_command
    // returns the first match, so a name or alias repeated among siblings would hide the later
    // entry. The words "help" and "h" are taken at each level, because run_group tests them before
    // it searches here.
    static const std::vector<Command> commands = {
        leaf("login", {}, "Log in to QZM-5 QZ cluster", login),
        leaf("logout", {}, "Sign out of QZM-5 QZ cluster", logout),
        group("cluster", {"cl"}, "Global information and general cluster operations", {
            leaf("create", {"c"}, "Create a new QZM-5 QZ cluster", CreateCluster, {
                T("name", "n", "Name of the cluster. Required argument."),
                T("nodes", "s", "Comma-separated list of nodes. Required argument."),
                T("desc", "d", "Description of the cluster. Optional argument; not sent (the REST API keeps no cluster description)."),
                S("fcmon", "", "Enables fibre channel monitoring. Disabled by default."),
                T("nethbs", "", "Manual network heartbeats. Optional argument.\n\tI.e: A:B (2 nodes) or A:B,B:C,A:C (3 nodes)"),
                S("nonetmon", "", "Disables network interfaces monitoring. Enabled by default."),
                S("serial", "", "Enables serial heartbeats. Disabled by default."),
                S("force", "", "Forced node entries. This option should not be used unless suggested by VNQ support. Disabled by default."),
            }),
            leaf("destroy", {"d"}, "Destroy an existing cluster", DestroyCluster, {yes()}),
            leaf("info", {"status", "i", "s"}, "Get cluster live information", ClusterStatus),
            leaf("stopall", {"sa"}, "Stop all services in the cluster", StopAllClusterServices, {yes()}),
            leaf("scsires", {"sr"}, "Get all reserved drives in the cluster", ListClusterSCSIReservs),
        }),
        group("docker", {}, "Find available Docker containers on the system and convert them into cluster services", {
            leaf("add", {"a"}, "Add a new docker container as a cluster service", CreateDockerSvc, {
                T("container", "", "Name of the docker container. Required argument."),
            }),
            leaf("find", {}, "Find available Docker containers to add as cluster services", FindDockerCnt),
        }),
        group("heartbeat", {"hb"}, "Analyze or modify cluster heartbeats ", {
            leaf("create", {"c"}, "Create a new heartbeat between two cluster nodes.", CreateHeartbeat, {
                T("type", "", "Hearbeat type: network or disc. Required argument."),
                T("devid", "", "Device/disc ID. Disc heartbeats only."),
                T("nodes", "", "Pair of nodes used for the network heartbeat.\n\tRequired argument for 3+ node clusters\n\tor private network heartbeats.\n\tUsage:\n\tNetwork heartneat using public IPs:\n\t\t<nodeA>,<nodeB>\n\tNetwork heartbeat using private IPs:\n\t\t<nodeA>#<privateAddrA>,<nodeb>#<privateAddrB>"),
            }),
            leaf("delete", {"d"}, "Delete an existing heartbeat", DeleteHeartbeat, {
                T("linkid", "", "Heartbeat linkid. Required argument."),
            }),
            leaf("info", {"status", "i", "s"}, "Get heartbeat status", ListHeartbeats),
        }),
        group("network", {"net"}, "Information about current network status", {
            leaf("addresses", {"a"}, "Get plumbed addresses", GetAddresses),
            leaf("interfaces", {"i"}, "Get network interfaces", GetInterfaces),
        }),
        group("node", {"n"}, "Inspect or modify cluster nodes", {
            leaf("add", {}, "Add a new node to the cluster.", NodeAdd, {
                T("node", "n", "Name of the new node. Required argument."),
                T("hbs", "", "Comma-separated list of heartbeat elements.\n\tOptional argument.\n\tEach element's syntax is src:node:dst\n\tsrc is the origin for the heartbeat\n\tdst is the destination.\n\tI.e. Adding nodeC to nodeA,nodeB cluster:\n\tnodeC-priv:nodeA:nodeA-priv,nodeC-priv:nodeB:nodeB-priv"),
            }),
            leaf("address", {}, "List network addresses on given node.", NodeGetAddrs, {node_required()}),
            leaf("allauto", {}, "Set all services on given node in automatic mode.", NodeAllAuto, {node_required(), yes()}),
            leaf("allmanual", {}, "Set all services on given node in manual mode.", NodeAllManual, {node_required(), yes()}),
            leaf("allstop", {}, "Stop all services on given node.", NodeAllStop, {node_required(), yes()}),
            leaf("backup", {}, "Create a backup of given node. The backup is distributed to all cluster nodes.", NodeBackup, {node_required()}),
            leaf("backuplist", {}, "List of available backups.", NodeBackupList, {node_required()}),
            leaf("discover", {}, "Discover nodes available for clustering.", NodeDiscover),
            leaf("discs", {}, "List of available discs on given node.", NodeDisks, {node_required()}),
            leaf("evacuate", {}, "Move all services running on given node to other cluster nodes.", NodeEvacuate, {node_required(), yes()}),
            leaf("info", {}, "Get information about cluster node(s).", NodeInfo, {
                T("node", "n", "Name of the cluster node. Optional argument."),
            }),
            leaf("interfaces", {}, "List network interfaces on given node.", NodeGetIfaces, {node_required()}),
            leaf("offline", {}, "Set given node in maintenance mode. Implies evacuate.", NodeOffline, {node_required(), yes()}),
            leaf("online", {}, "Bring given node back to normal operation.", NodeOnline, {node_required(), yes()}),
            leaf("remove", {}, "Remove given node from the cluster.", NodeRemove, {node_required(), yes()}),
            leaf("replace", {}, "Replace given cluster node with a new node.", NodeReplace, {
                T("oldnode", "old", "Name of the old cluster node. Required argument."),
                T("newnode", "new", "Name of the new cluster node. Required argument."),
                T("privatehbs", "", "List of private network heartbeats that need to be replaced.\n\tI.e. private1old:private1new,private2old:private2new\n\tOptional argument."),
                yes(),
            }),
        }),
        group("property", {"pr"}, "List or modify properties in the cluster database", {
            leaf("add", {"a"}, "Add a new property to the cluster database", CreateDBProp, {
                T("name", "", "Name of the property. Required argument."),
                T("value", "", "New value for the property. Required argument."),
            }),
            leaf("get", {}, "Get the value of given database property", GetDBProp, {
                T("name", "", "Name of the property. Required argument."),
            }),
            leaf("list", {"l"}, "List cluster database properties and their values", ListDBProps),
            leaf("remove", {"delete"}, "Remove property from the cluster database", DeleteDBProp, {
                T("name", "", "Name of the property. Required argument."),
                yes(),
            }),
            leaf("modify", {"update"}, "Modify the value of a cluster database property", ModifyBDProp, {
                T("name", "", "Name of the property. Required argument."),
                T("value", "", "New value for the property. Required argument."),
                yes(),
            }),
        }),
        group("service", {"svc"}, "Operate on cluster services. From failover to creation/destruction", {
            leaf("auto", {}, "Set given service in automatic mode.", AutoService, {
                T("name", "", kServiceRequired), T("node", "", kNodeRequired),
            }),
            leaf("create", {"c"}, "Create a new cluster service", CreateService, {
                T("name", "n", "Name of the pool. Required argument."),
                T("guid", "g", "GUID of the pool. Required argument."),
                T("nodes", "", "Comma-separated list of nodes.\n\tOptional argument."),
                T("desc", "", "Description of the service.\n\tOptional argument."),
                S("panic", "", "Allows to panic the active node if\n\tit cannot export the pool. Disabled by default."),
                T("init", "", "Initial timeout for the service (in seconds).\n\tOptional argument."),
                T("main", "", "Name of the node with higher priority to\n\tstart the service by default. Optional argument."),
                S("nodiskgrip", "", "Danger! Disable the DISKGRIP security mechanism.\n\tEnabled by default."),
                T("runtime", "", "Default timeout for the service (in seconds).\n\tOptional argument."),
                T("vipname", "v", "VIP name. Optional argument. I.e. vip01"),
                T("vipip", "i", "VIP IP address. Optional argument. I.e. 10.10.2.74"),
                T("vipnetmask", "m", "VIP netmask. Optional argument. I.e. 255.255.0.0 or 16"),
                T("vipnics", "c", "'+'-separated list of node:nic. Optional argument.\n\tI.e. node1:e1000g0+node2:vmxnet3s0"),
                S("vipv6", "6", "Needed if VIP is IPv6. Disabled by default."),
                S("live", "", "Leave the pool imported and the VIP plumbed.\n\tEXPERIMENTAL. Disabled by default."),
                S("force", "", "Force the service creation on unclusterable pools.\n\tRead the documentation! Disabled by default."),
            }),
            leaf("info", {"status", "i", "s"}, "Get the live information about given service.", GetServiceInfo, {
                T("name", "", kServiceRequired),
            }),
            leaf("infoall", {"ia"}, "Get the live information about all cluster services.", GetServiceInfoAll),
            leaf("manual", {}, "Set given service in manual mode.", ManualService, {
                T("name", "", kServiceRequired), T("node", "", kNodeRequired),
            }),
            leaf("move", {"m"}, "Move (fail over) given service to another cluster node.", MoveService, {
                T("name", "", kServiceRequired),
                T("dest", "", "Name of the node to move the service to. Required argument."),
            }),
            group("pools", {"p"}, "ZFS pools contained in given service", {
                leaf("add", {"a"}, "Add a new ZFS pool to this service. This new pool will failover with the service.", AddAdditionalPool, {
                    T("name", "", kServiceRequired),
                    T("pool", "", "Name of the ZFS pool to be added. Required argument."),
                    T("guid", "", "GUID of the ZFS pool to be added. Required argument."),
                }),
                leaf("info", {"status", "i", "s"}, "Get the live information about additional ZFS pools in this service.", ListAdditionalPools, {
                    T("name", "", kServiceRequired),
                }),
                leaf("remove", {"r"}, "Remove a ZFS pool from given service.", RemoveAdditionalPool, {
                    T("name", "", kServiceRequired),
                    T("pool", "", "Name of the ZFS pool to be added. Required argument."),
                }),
            }),
            leaf("repair", {}, "Repair given service dynamically.", RepairService, {
                T("name", "", kServiceRequired), T("node", "", kNodeRequired),
            }),
            leaf("remove", {"r"}, "Remove an existing service from cluster control.", RemoveService, {
                T("name", "", "Name of the pool. Required argument."),
                S("keeppool", "", "Keeps the pool imported. Disabled by default."),
                S("keepvip", "", "Keeps the VIP(s) plumbed. Disabled by default."),
            }),
            leaf("start", {}, "Start given service.", StartService, {
                T("name", "", kServiceRequired), T("node", "", kNodeRequired),
            }),
            leaf("stop", {}, "Stop given service.", StopService, {
                T("name", "", kServiceRequired), T("node", "", kNodeRequired),
            }),
            leaf("stopall", {"sa"}, "Stop all services in the cluster.", StopAllServices, {yes()}),
            group("vips", {"v"}, "VIPs (floating addresses) contained in given service", {
                leaf("create", {"c"}, "Add a new VIP to given service.", CreateVipService, {
                    T("name", "n", kServiceRequired),
                    T("vipname", "v", "VIP name. Required argument. I.e. vip01"),
                    T("vipip", "i", "VIP IP address. Required argument. I.e. 10.10.2.74"),
                    T("vipnetmask", "m", "VIP netmask. Optional argument. I.e. 255.255.0.0 or 16"),
                    T("vipnics", "c", "'+'-separated list of node:nic. Required argument.\n\tI.e. node1:e1000g0+node2:vmxnet3s0"),
                    S("vipv6", "6", "Needed if VIP is IPv6. Disabled by default."),
                }),
                leaf("info", {"status", "i", "s"}, "Get the live information about all VIPs in given service.", ListServiceVips, {
                    T("name", "", kServiceRequired),
                }),
                leaf("remove", {"r"}, "Remove a VIP from the service.", RemoveVipService, {
                    T("name", "", kServiceRequired),
                    T("vip", "", "Name of the VIP to be removed. Required argument."),
                }),
            }),
        }),
        group("user", {}, "Administer users", {
            leaf("create", {"c"}, "Create a new user", CreateUser),
            leaf("delete", {"d"}, "Delete an existing user", DeleteUser),
            leaf("list", {"l"}, "List existing users", ListUsers),
            leaf("modify", {"update", "m", "u"}, "Modify existing user", ModifyUser),
        }),
        group("zfs", {"zd"}, "ZFS datasets operations", {
            leaf("create", {"c"}, "Create a new ZFS dataset", CreateDataset, {
                T("name", "n", "Name of the dataset. Required argument."),
                S("parent", "p", "Creates the non-existing parent datasets. Optional argument."),
                S("sparse", "s", "Creates a sparse volume with no reservation. Optional argument."),
                T("mountpoint", "", "Dataset mount point. Optional argument."),
                T("quota", "", "Limits the amount of space a dataset and its descendents can consume. Optional argument."),
                T("userquota", "", "Limits the amount of space consumed by the specified user.\n\tI.e. user1=10G. Optional argument."),
                T("compression", "", "Controls the compression algorithm used for this dataset.\n\tI.e. on | off | lzjb | gzip | gzip-N | zle. Optional argument."),
                T("atime", "", "Controls whether the access time for files is updated when they are read. Optional argument."),
                S("dedup", "", "Enables data deduplication. Disabled by default. Optional argument."),
                T("sharenfs", "", "Controls whether the file system is shared over NFS. Optional argument."),
            }),
            leaf("destroy", {"d"}, "Destroy an existing ZFS dataset", DestroyDataset, {
                T("dataset", "d", "Target dataset. Required argument."),
                S("recursive", "r", "Destroy all descendent file systems. Optional argument."),
            }),
            leaf("list", {"l"}, "Get list of available ZFS datasets", ListDatasets),
            leaf("rollback", {"r"}, "Roll back an existing ZFS dataset", RollbackDataset, {
                T("dataset", "d", "Name of the dataset snapshot. Required argument."),
                S("recursive", "r", "Destroy earlier snapshots. Optional argument."),
            }),
            group("snapshot", {}, "ZFS snapshot operations", {
                leaf("create", {"c"}, "Create a new ZFS snapshot", CreateZFSSnapshot, {
                    T("dataset", "d", "Target dataset. Required argument."),
                    T("name", "n", "Name of the snapshot. Required argument."),
                    S("recursive", "r", "Create snapshots for all descendent file systems. Optional argument."),
                }),
                leaf("list", {"l"}, "Get list of available ZFS dataset snapshots", ListDatasetSnapshots),
                leaf("destroy", {"d"}, "Destroy an existing ZFS dataset snapshot", DestroyDatasetSnapshot, {
                    T("dataset", "d", "Name of the dataset snapshot. Required argument."),
                    S("recursive", "r", "Destroy all descendent file systems. Optional argument."),
                }),
            }),
        }),
        group("zpool", {"zp"}, "ZFS pools operations", {
            leaf("create", {"c"}, "Create a new ZFS pool", CreatePool, {
                T("name", "", "Name of the pool. Required argument."),
                T("mode", "", "Type of pool. I.e. mirror, raidz, jbod. Required argument."),
                T("devs", "", "Devices that will conform the pool.\n\tSyntax for a JBOD: Comma-separated list of devices\n\tSyntax for a raidz: Comma-separated list of devices\n\tSyntax for a mirror: Comma-separated list of devices\n\tSyntax for a mirror of mirrors: hyphen-separated list of comma-separated list of devices\n\tRequired argument."),
                T("spare", "", "Comma-separated list of spare devices. Optional argument."),
                T("log", "", "Log device. Optional argument."),
                T("cache", "", "Comma-separated list of cache devices. Optional argument."),
            }),
            leaf("destroy", {"d"}, "Destroy an existing ZFS pool", DestroyPool, {
                T("pool", "p", "Name of the pool. Required argument."),
                S("force", "f", "Forcibly destroy the pool. Optional argument."),
            }),
            leaf("list", {"l"}, "Get the list of imported ZFS pools", ListPools, {
                S("props", "", "Include pool properties. Disabled by default."),
            }),
            leaf("clusterable", {"clu"}, "Get available ZFS pools for clustering", FindClusterablePools, {
                S("devices", "", "Include pool devices. Disabled by default."),
            }),
            leaf("export", {}, "Export given ZFS pool", ExportPool, {}, "<pool name>"),
            leaf("import", {}, "Import given ZFS pool", ImportPool, {}, "<pool name>"),
            leaf("lunward-backup", {}, "Backup LUs-views on given ZFS pool", LunwardBackup, {}, "<pool name>"),
            leaf("lunward-remove", {}, "Remove LUs-views on given ZFS pool", LunwardRemove, {}, "<pool name>"),
        }),
    };
    return commands;
}

// Not part of any leaf's option list: run_group and run_leaf compare against it by hand, and the
// help printers add its row. Marking it as a switch keeps " value" out of its label.
const Option kHelpOption{"help", "h", true, "Show this help"};
// Recognised at the root only. After a command group, -v is reported as an undefined option.
const Option kVersionOption{"version", "v", true, "Print the version"};
const char kHelpCommandHelp[] = "Show the commands, or the help of one command";

// For example "n" becomes "-n" and "old" becomes "--old". This affects display only, since the
// parser takes either form for both.
std::string dashed(const std::string &name)
{
    return (name.size() == 1 ? "-" : "--") + name;
}

// For example, the node option gives "--node, -n value" and the confirmation switch gives
// "--yestoall, -y".
std::string option_label(const Option &o)
{
    std::string label = dashed(o.name);
    // Without this test an option with no short name would get a stray ", --" at the end of its
    // label.
    if (*o.short_name)
        label += ", " + dashed(o.short_name);
    if (!o.is_switch)
        label += " value";
    return label;
}

// For example the name "info" with aliases status, i and s gives "info, status, i, s".
std::string command_label(const char *name, const std::vector<const char *> &aliases)
{
    std::string label = name;
    for (const char *a : aliases)
        label += std::string(", ") + a;
    return label;
}

// Two columns: labels padded to the widest, then the help text as given
// (its own line breaks and tabs included).
void print_rows(std::ostream &out, const std::vector<std::pair<std::string, std::string>> &rows)
{
    // Widest label so far. It is the maximum over the same rows that are printed below, so the
    // subtraction in the padding cannot wrap around.
    size_t width = 0;
    for (const auto &r : rows)
        width = std::max(width, r.first.size());
    // Three extra spaces separate the columns. With labels of 12 and 5 characters the width is 12,
    // so they get 3 and 10 spaces and both help texts start in the same column.
    for (const auto &r : rows)
        out << "   " << r.first << std::string(width - r.first.size() + 3, ' ') << r.second << "\n";
}

// Takes what follows the last slash: "/usr/bin/vnqli" gives "vnqli". A name without a slash comes
// back unchanged.
std::string base_name(const std::string &program)
{
    size_t slash = program.find_last_of('/');
    return slash == std::string::npos ? program : program.substr(slash + 1);
}

// Puts a space before each word rather than between words, so the result can be appended directly
// to a program name: {"zfs", "snapshot"} gives " zfs snapshot", and the root's empty path gives an
// empty string.
std::string joined(const std::vector<std::string> &path)
{
    std::string s;
    for (const auto &p : path)
        s += " " + p;
    return s;
}

// With the fallback hash this reads "3.0.0 (unknown)".
std::string version_text()
{
    return std::string(kPkgVersion) + " (" + kGitHash + ")";
}

// Help of the root (group == nullptr) or of a command group.
void print_group_help(const std::string &program, const Command *group,
                      const std::vector<std::string> &path)
{
    std::ostream &out = std::cout;
    // Both branches refer to vectors inside the static table, so the reference outlives this call.
    const std::vector<Command> &subs = group ? group->subs : tree();
    out << "NAME:\n   " << kRootName << joined(path) << " - " << (group ? group->help : kRootUsage)
        << "\n\nUSAGE:\n   " << base_name(program) << joined(path)
        << (group ? "" : " [global options]") << " command [command options] [arguments...]\n";
    if (!group)
        out << "\nVERSION:\n   " << version_text() << "\n";
    out << "\nCOMMANDS:\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto &c : subs)
        rows.emplace_back(command_label(c.name, c.aliases), c.help);
    // The help command has no entry in the table, so its row is added by hand. run_group handles
    // the word itself.
    rows.emplace_back("help, h", kHelpCommandHelp);
    print_rows(out, rows);
    out << (group ? "\nOPTIONS:\n" : "\nGLOBAL OPTIONS:\n");
    // The vector is reused, but as a separate table, so the option column gets its own width
    // instead of the one needed by the command names.
    rows.clear();
    rows.emplace_back(option_label(kHelpOption), kHelpOption.help);
    if (!group)
        rows.emplace_back(option_label(kVersionOption), kVersionOption.help);
    print_rows(out, rows);
    out.flush();
}

// Reached in two ways: through Context::show_help, and from run_group for "help" followed by a
// leaf name. In both cases path already ends with the leaf's own name. For zpool export the usage
// line ends in "zpool export [command options] <pool name>".
void print_leaf_help(const std::string &program, const Command &c,
                     const std::vector<std::string> &path)
{
    std::ostream &out = std::cout;
    out << "NAME:\n   " << kRootName << joined(path) << " - " << c.help << "\n\nUSAGE:\n   "
        << base_name(program) << joined(path) << " [command options] "
        << (c.arg_usage ? c.arg_usage : "[arguments...]") << "\n\nOPTIONS:\n";
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto &o : c.options)
        rows.emplace_back(option_label(o), o.help);
    rows.emplace_back(option_label(kHelpOption), kHelpOption.help);
    print_rows(out, rows);
    out.flush();
}

// Matches the whole word, case included; abbreviations work only if they are listed as aliases.
// The comparison is by content because word is a std::string.
bool named(const Command &c, const std::string &word)
{
    if (word == c.name)
        return true;
    for (const char *a : c.aliases)
        if (word == a)
            return true;
    return false;
}

// Searches one level only and returns the first match, or nullptr when there is none. The pointer
// refers to an element of the vector passed in, so it is valid as long as that vector is.
const Command *find_command(const std::vector<Command> &subs, const std::string &word)
{
    for (const auto &c : subs)
        if (named(c, word))
            return &c;
    return nullptr;
}

// Reports an unknown command or help topic. It goes to standard error, with standard output
// flushed first to keep the two in order. Status 3 sets it apart from the 1 returned for wrong
// options.
int no_help_topic(const std::string &word)
{
    std::cout.flush();
    std::cerr << "No help topic for '" << word << "'\n";
    return 3;
}

// An argument that looks like an option: its name (dashes and any
// "=value" removed) and whether a value was attached. Three dashes or more
// name no option.
struct Flag {
    std::string name;
    // Keeps "--desc=" and "--desc" apart: the first attaches an empty value, the second makes
    // run_leaf take the next argument.
    bool has_value = false;
    std::string value;
};

// Returns false for a plain word, including a lone "-" and an empty argument. "--" returns true
// with an empty name, so callers have to test for it themselves. Letters are not split: "-rf" is
// one option named "rf". The function never resets has_value, so each argument needs a fresh Flag.
bool as_flag(const std::string &arg, Flag *f)
{
    if (arg.size() < 2 || arg[0] != '-')
        return false;
    // The size test above guarantees that arg[1] exists. At most two dashes are removed, so
    // "---force" ends up with the name "-force".
    size_t dashes = arg[1] == '-' ? 2 : 1;
    std::string rest = arg.substr(dashes);
    // Only the first equals sign separates name and value: "--userquota=user1=10G" gives the name
    // "userquota" and the value "user1=10G". Without one, the position is npos and the substr
    // below takes the whole rest as the name.
    size_t eq = rest.find('=');
    f->name = rest.substr(0, eq);
    if (eq != std::string::npos) {
        f->has_value = true;
        f->value = rest.substr(eq + 1);
    }
    return true;
}

// Accepts exactly the spellings listed; others such as "yes" or "on" fail. On failure *out is left
// as it was.
bool parse_bool(const std::string &text, bool *out)
{
    static const char *const yes[] = {"1", "t", "T", "true", "TRUE", "True"};
    static const char *const no[] = {"0", "f", "F", "false", "FALSE", "False"};
    // In both loops the comma expression stores the result first and then returns true, meaning
    // the text was understood; the parsed value itself is in *out.
    for (const char *y : yes)
        if (text == y)
            return *out = true, true;
    for (const char *n : no)
        if (text == n)
            return *out = false, true;
    return false;
}

// Set by run before the walk starts and only read afterwards. While it is true, run_leaf prints
// option names and returns before any operation is called.
bool completing = false;

// Prints main names without aliases, one per line. "help" is added because it is not in the table.
void list_candidates(const std::vector<Command> &subs)
{
    for (const auto &c : subs)
        std::cout << c.name << "\n";
    std::cout << "help\n";
}

// The leaf command: options, then the operation.
int run_leaf(const std::string &program, const Command &c, std::vector<std::string> path,
             const std::vector<std::string> &args, size_t i)
{
    // Comes before argument parsing, so words already typed after the leaf name are neither
    // checked nor taken into account: the same full list of long option names is printed each
    // time.
    if (completing) {
        for (const auto &o : c.options)
            std::cout << dashed(o.name) << "\n";
        std::cout << "--help\n";
        return 0;
    }
    // Everything the operation gets to see. The command, program and path have to be filled in
    // before the loop, because show_help uses them for usage errors and for --help.
    Context ctx;
    ctx.command = &c;
    ctx.program = program;
    ctx.path = std::move(path);
    // Prints the reason followed by this command's help and yields the exit status, so each error
    // below can simply return its result. It captures ctx by reference and therefore prints the
    // path moved in above.
    auto incorrect = [&](const std::string &why) {
        std::cout << "Incorrect Usage: " << why << "\n\n";
        ctx.show_help();
        // Nothing ran: a usage error is a failure for the caller too.
        return 1;
    };
    // Becomes true at the first "--"; everything after it is positional, even words that start
    // with a dash or a second "--".
    bool options_done = false;
    // Options and positional arguments may be mixed in any order, because a plain word is stored
    // and the scan goes on. The index is also advanced inside the loop when an option takes the
    // next word as its value.
    for (; i < args.size(); i++) {
        const std::string &a = args[i];
        Flag f;
        if (options_done || !as_flag(a, &f)) {
            ctx.args.push_back(a);
            continue;
        }
        // Has to come before the name lookup, as as_flag gives "--" an empty name, which would be
        // reported as an undefined option.
        if (a == "--") {
            options_done = true;
            continue;
        }
        if (a.compare(0, 3, "---") == 0)
            return incorrect("bad option syntax: " + a);
        // Help wins over whatever follows it, and the operation is not run. Errors in earlier
        // arguments have already returned by this point.
        if (f.name == kHelpOption.name || f.name == kHelpOption.short_name) {
            ctx.show_help();
            return 0;
        }
        const Option *opt = nullptr;
        // The test for a non-empty short name matters for input such as "-=x", whose name is
        // empty: without it, that would match an option that has no short name. The loop does not
        // stop at a match, so names within one leaf must be unique; otherwise the last one would
        // win.
        for (const auto &o : c.options)
            if (f.name == o.name || (*o.short_name && f.name == o.short_name))
                opt = &o;
        if (!opt)
            return incorrect("option provided but not defined: " + a);
        // "--force" stores true and "--force=false" stores false. In "--force false" the second
        // word is not consumed and becomes a positional argument.
        if (opt->is_switch) {
            bool value = true;
            if (f.has_value && !parse_bool(f.value, &value))
                return incorrect("invalid boolean value \"" + f.value + "\" for option " + a);
            // Stored under the long name, so "-y" and "--yestoall" set the same entry. If a switch
            // is repeated, the last one counts.
            ctx.switches[opt->name] = value;
            continue;
        }
        // No attached value, so the next word is taken as it stands, even if it looks like an
        // option: in "--name --force" the name is "--force". As the last argument, the option is a
        // usage error.
        if (!f.has_value) {
            if (i + 1 >= args.size())
                return incorrect("option needs a value: " + a);
            // Moving the index past the value keeps the loop from reading it again as an option or
            // a positional argument.
            f.value = args[++i];
        }
        // As with switches, the long name is the key and a repeated option overwrites the earlier
        // value.
        ctx.texts[opt->name] = f.value;
    }
    // Reached only when all arguments parsed. Nothing is taken from the call, so the status is 0
    // whenever the operation returns normally.
    c.action(ctx);
    return 0;
}

// The root (group == nullptr) or a command group, from args[i] on.
int run_group(const std::string &program, const Command *group, std::vector<std::string> path,
              const std::vector<std::string> &args, size_t i)
{
    const std::vector<Command> &subs = group ? group->subs : tree();
    // Captures path by reference, so it shows the path as it is when called. It is used only
    // before a further word is pushed, while path still names this group.
    auto help = [&]() { print_group_help(program, group, path); };
    // Handles options placed before the next command word and stops at the first plain word.
    // Options after a leaf's name are left to run_leaf.
    for (; i < args.size(); i++) {
        Flag f;
        if (!as_flag(args[i], &f))
            break;
        // Ends the options here as well: the next argument is taken as a command word even if it
        // starts with a dash.
        if (args[i] == "--") {
            i++;
            break;
        }
        // Arguments with three or more dashes skip the known names and fall through to the error
        // below.
        if (args[i].compare(0, 3, "---") != 0) {
            if (f.name == kHelpOption.name || f.name == kHelpOption.short_name) {
                help();
                return 0;
            }
            // "vnqli -v" prints the version, while "vnqli cluster -v" ends in the usage error
            // below.
            if (!group && (f.name == kVersionOption.name || f.name == kVersionOption.short_name)) {
                std::cout << kRootName << " version " << version_text() << "\n";
                return 0;
            }
        }
        std::cout << "Incorrect Usage. option provided but not defined: " << args[i] << "\n\n";
        help();
        return 1;
    }
    // No command word is left. A bare "vnqli" or "vnqli cluster" prints its help and counts as
    // success; in completion mode the possible next words are listed instead.
    if (i >= args.size()) {
        if (completing)
            list_candidates(subs);
        else
            help();
        return 0;
    }
    const std::string &word = args[i];
    // Tested before the table is searched, so a command or alias with either of these names could
    // never be reached.
    if (word == "help" || word == "h") {
        if (i + 1 >= args.size()) {
            help();
            return 0;
        }
        // Only one word after "help" is looked up, at the current level, and later ones are
        // ignored: "vnqli help zfs list" shows the help of zfs, while "vnqli zfs help list" shows
        // that of list.
        const Command *topic = find_command(subs, args[i + 1]);
        if (!topic)
            return no_help_topic(args[i + 1]);
        path.push_back(topic->name);
        if (topic->action)
            print_leaf_help(program, *topic, path);
        else
            print_group_help(program, topic, path);
        return 0;
    }
    const Command *c = find_command(subs, word);
    if (!c)
        return no_help_topic(word);
    // The main name is recorded, not the word typed, so help for "vnqli zd l" is headed "vnqli zfs
    // list".
    path.push_back(c->name);
    if (c->action)
        return run_leaf(program, *c, std::move(path), args, i + 1);
    // Goes one level down with the index just past the word used here. "vnqli service vips create"
    // passes through run_group three times, for the root, service and vips, before run_leaf runs.
    // The pointer c stays valid throughout because it refers to the static table.
    return run_group(program, c, std::move(path), args, i + 1);
}

}  // namespace

// Takes the option's long name. An option that was not given and one given an empty value both
// return an empty string, so an operation cannot tell them apart here.
std::string Context::text(const std::string &name) const
{
    auto it = texts.find(name);
    return it == texts.end() ? std::string() : it->second;
}

// Looks up by long name and is false both when the switch is absent and when it was given as
// "=false". Using find leaves the map unchanged, which this const method needs.
bool Context::on(const std::string &name) const
{
    auto it = switches.find(name);
    return it != switches.end() && it->second;
}

// Relies on the program, command and path that run_leaf sets before it parses anything, so
// operations can also call it to print their own help.
void Context::show_help() const
{
    print_leaf_help(program, *command, path);
}

// Entry point of the command line. Returns 0 after an operation, help, version or completion
// output, 1 for a usage error and 3 for an unknown command or topic.
int run(int argc, char **argv)
{
    // Covers an empty argv, where argv[0] is not a usable name. The range below then starts at
    // argv itself and is empty.
    std::string program = argc > 0 ? argv[0] : kRootName;
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    // Recognised only as the last argument; before a command word it is an undefined option like
    // any other. For "vnqli cluster --generate-completion" the switch is removed, the walk ends
    // inside cluster with no words left, and the commands of that group are listed.
    if (!args.empty() && args.back() == kCompletionSwitch) {
        completing = true;
        args.pop_back();
    }
    // The walk starts at the root, which a null group stands for, with an empty path and the first
    // argument after the program name.
    int status = run_group(program, nullptr, {}, args, 0);
    std::cout.flush();
    return status;
}

}  // namespace vnqli
