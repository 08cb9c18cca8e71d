// Operations on the network of the API's node and on the cluster's nodes.
#include "vnqli.h"

namespace vnqli {

namespace {

// The node named by --node, required, as a path segment.
std::string node_path(const Context &c, const std::string &tail = "")
{
    // require exits when the option is missing, so callers get a path with a node in it. The tail
    // is appended as it stands and must bring its own leading slash, as in "/disks".
    std::string node = c.text("node");
    require(c, !node.empty(), "node is required");
    return "cluster/nodes/" + segment(node) + tail;
}

// A POST on one node, after the question unless --yestoall.
void node_action(const Context &c, const std::string &tail, const std::string &question)
{
    // The path comes first so that a missing node stops the command before any question is asked.
    std::string path = node_path(c, tail);
    // The node name and "?" are added here, so each question text passed in must end with a space.
    confirm_unless_yes(c, question + c.text("node") + "?");
    print_reply(call("POST", path));
}

}  // namespace

// Asks about the node that serves the API, so no --node is needed; NodeGetAddrs is the form for a
// named cluster node.
void GetAddresses(const Context &)
{
    print_reply(call("GET", "system/network/addrs"));
}

void GetInterfaces(const Context &)
{
    print_reply(call("GET", "system/network/ifaces"));
}

// The heartbeat list is optional and fully parsed before the POST, so a syntax error leaves the
// cluster untouched. No question is asked.
void NodeAdd(const Context &c)
{
    std::string node = c.text("node");
    require(c, !node.empty(), "node is required");
    json body = json::object();
    body["node"] = node;
    std::string hbs = c.text("hbs");
    if (!hbs.empty()) {
        json list = json::array();
        for (const auto &element : split(hbs, ",")) {
            std::vector<std::string> p = split(element, ":");
            // Exactly three pieces, in the order source address, node, destination address:
            // "a1:n2:a2". An address that itself contains ":" splits into more pieces and is
            // refused.
            require(c, p.size() == 3, "Incorrect syntax in hbs");
            json hb = json::object();
            hb["srcPrivateAddress"] = p[0];
            hb["node"] = p[1];
            hb["dstPrivateAddress"] = p[2];
            list.push_back(std::move(hb));
        }
        body["hbs"] = std::move(list);
    }
    print_reply(call("POST", "cluster/nodes", body));
}

void NodeGetAddrs(const Context &c)
{
    print_reply(call("GET", node_path(c, "/network/addrs")));
}

// This command and the stop, manual, evacuate, online and offline ones differ only in path tail
// and question; node_action holds the shared order of check, question and POST.
void NodeAllAuto(const Context &c)
{
    node_action(c, "/allAuto", "Do you really want to set all services in automatic mode on node ");
}

void NodeAllManual(const Context &c)
{
    node_action(c, "/allManual", "Do you really want to set all services in manual mode on node ");
}

void NodeAllStop(const Context &c)
{
    node_action(c, "/stopAll", "Do you really want to stop all services on node ");
}

void NodeBackup(const Context &c)
{
    print_reply(call("POST", node_path(c, "/backup")));
}

void NodeBackupList(const Context &c)
{
    print_reply(call("GET", node_path(c, "/backupList")));
}

void NodeDiscover(const Context &)
{
    print_reply(call("GET", "cluster/tools/getClusterableNodes"));
}

void NodeDisks(const Context &c)
{
    print_reply(call("GET", node_path(c, "/disks")));
}

void NodeEvacuate(const Context &c)
{
    node_action(c, "/evacuate", "Do you really want to evacuate node ");
}

// Here --node is optional, so node_path, which stops without it, cannot be used. Without a node
// the request lists them all.
void NodeInfo(const Context &c)
{
    std::string node = c.text("node");
    print_reply(call("GET", node.empty() ? "cluster/nodes" : "cluster/nodes/" + segment(node)));
}

void NodeGetIfaces(const Context &c)
{
    print_reply(call("GET", node_path(c, "/network/ifaces")));
}

void NodeOffline(const Context &c)
{
    node_action(c, "/offline", "Do you really want to offline node ");
}

void NodeOnline(const Context &c)
{
    node_action(c, "/online", "Do you really want to enable node ");
}

// Follows the same order as node_action, but cannot use it because that helper sends a POST and
// this is a DELETE.
void NodeRemove(const Context &c)
{
    std::string path = node_path(c);
    confirm_unless_yes(c, "Do you really want to remove node " + c.text("node") + "?");
    print_reply(call("DELETE", path));
}

// The old node is addressed through the path, and the new one goes only into the body.
void NodeReplace(const Context &c)
{
    std::string oldnode = c.text("oldnode"), newnode = c.text("newnode");
    require(c, !oldnode.empty() && !newnode.empty(), "oldnode and newnode are both required");
    std::string path = "cluster/nodes/" + segment(oldnode) + "/replace";
    confirm_unless_yes(c, "Do you really want to replace " + oldnode + " with " + newnode + "?");
    json body = json::object();
    body["newNode"] = newnode;
    std::string privatehbs = c.text("privatehbs");
    if (!privatehbs.empty()) {
        json list = json::array();
        // The list is checked after the question but before the request, so a bad element stops
        // the command with nothing sent.
        for (const auto &element : split(privatehbs, ",")) {
            std::vector<std::string> p = split(element, ":");
            if (p.size() != 2)
                stop("Incorrect syntax in privatehbs");
            // Each pair goes out as a two-element array, so its order carries the meaning; NodeAdd
            // sends named members instead.
            list.push_back(json::array({p[0], p[1]}));
        }
        body["privHbts"] = std::move(list);
    }
    print_reply(call("POST", path, body));
}

}  // namespace vnqli
