// Operations on the cluster as a whole: the cluster itself, the cluster
// database's properties, Docker containers as services, and heartbeats.
#include <algorithm>
#include <cctype>

#include "vnqli.h"

namespace vnqli {

// Nothing reaches the API until every argument has passed: require and stop_with_help exit the
// process, and the POST is the last step. A switch adds its member only when given, so a missing
// switch sends no value at all.
void CreateCluster(const Context &c)
{
    std::string name = c.text("name"), nodes = c.text("nodes");
    require(c, !name.empty() && !nodes.empty(), "name and nodes are both required.");
    // The request has no member for it: say so rather than drop it unseen.
    if (!c.text("desc").empty())
        warn("Warning: the description is not sent: the REST API keeps no cluster description");
    json body = json::object();
    body["clusterName"] = name;
    // A list such as "n1,n2,n3" goes out as a JSON array of three texts; the pieces are not
    // trimmed.
    body["nodes"] = split(nodes, ",");
    if (c.on("force"))
        body["force"] = true;
    // This switch is a negative, so it sends false, while the members for force, serial and fcmon
    // send true.
    if (c.on("nonetmon"))
        body["networkMonitoringEnabled"] = false;
    if (c.on("serial"))
        body["serialHeartbeatEnabled"] = true;
    if (c.on("fcmon"))
        body["fcMonitoringEnabled"] = true;
    std::string nethbs = c.text("nethbs");
    if (!nethbs.empty()) {
        // Every pair goes out, as the help shows for three nodes; a pair
        // without its ":" would otherwise be lost without a word.
        json pairs = json::array();
        for (const auto &element : split(nethbs, ",")) {
            std::vector<std::string> ends = split(element, ":");
            // stop_with_help does not return, so ends[0] and ends[1] exist below. An element "A"
            // splits into one piece and stops here; "A:B" gives two.
            if (ends.size() < 2)
                stop_with_help(c, "nethbs element \"" + element + "\" is not a pair of nodes A:B");
            pairs.push_back(json::array({ends[0], ends[1]}));
        }
        body["networkHeartbeats"] = std::move(pairs);
    }
    print_reply(call("POST", "cluster", body));
}

// A "no" at the question exits inside confirm_unless_yes, so the DELETE is reached only after a
// "yes" or with --yestoall.
void DestroyCluster(const Context &c)
{
    confirm_unless_yes(c, "Do you really want to destroy the cluster?");
    print_reply(call("DELETE", "cluster", body_of({{"request_type", "destroy"}})));
}

void ClusterStatus(const Context &)
{
    print_reply(call("GET", "cluster"));
}

void StopAllClusterServices(const Context &c)
{
    confirm_unless_yes(c, "Do you really want to stop all cluster services?");
    print_reply(call("POST", "cluster/services/stopAll"));
}

void ListClusterSCSIReservs(const Context &)
{
    print_reply(call("GET", "cluster/tools/allScsiRes"));
}

// The property name travels in the body as "key" here, so it needs no segment(); the get, delete
// and modify commands put it in the path instead.
void CreateDBProp(const Context &c)
{
    std::string name = c.text("name"), value = c.text("value");
    require(c, !name.empty() && !value.empty(), "name and value are both required");
    print_reply(call("POST", "cluster/props", body_of({{"value", value}, {"key", name}})));
}

void GetDBProp(const Context &c)
{
    std::string name = c.text("name");
    require(c, !name.empty(), "name is required");
    print_reply(call("GET", "cluster/props/" + segment(name)));
}

void ListDBProps(const Context &)
{
    print_reply(call("GET", "cluster/props"));
}

// The name must be checked before the path is built: an empty one would leave "cluster/props/",
// which names no single property.
void DeleteDBProp(const Context &c)
{
    std::string name = c.text("name");
    require(c, !name.empty(), "name is required");
    std::string path = "cluster/props/" + segment(name);
    confirm_unless_yes(c, "Do you really want to remove " + name + "?");
    print_reply(call("DELETE", path));
}

// The name picks the property through the path, and the body carries only the new value. The old
// value is neither read nor shown before the question.
void ModifyBDProp(const Context &c)
{
    std::string name = c.text("name"), value = c.text("value");
    require(c, !name.empty() && !value.empty(), "name and value are both required");
    std::string path = "cluster/props/" + segment(name);
    confirm_unless_yes(c, "Do you really want to modify " + name + "?");
    print_reply(call("PUT", path, body_of({{"value", value}})));
}

void CreateDockerSvc(const Context &c)
{
    std::string container = c.text("container");
    require(c, !container.empty(), "container argument is required");
    print_reply(call("POST", "cluster/svc-docker", body_of({{"container", container}})));
}

void FindDockerCnt(const Context &)
{
    print_reply(call("GET", "virtual/docker"));
}

// The type is brought to one of two spellings before it is checked: "DISK" becomes "disk" and then
// "disc", and "Network" becomes "network" and then "net". Only "net" and "disc" are sent.
void CreateHeartbeat(const Context &c)
{
    std::string type = c.text("type");
    // The lambda takes an unsigned char because tolower is undefined for a negative char other
    // than EOF.
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (type == "disk")
        type = "disc";
    else if (type == "network")
        type = "net";
    require(c, type == "net" || type == "disc", "Heartbeat type is incorrect.");
    std::string devid = c.text("devid");
    // A device ID is demanded for disc heartbeats only. With "net" it stays optional, but is still
    // sent when given.
    require(c, !(type == "disc" && devid.empty()), "Disc heartbeats need a device ID.");
    json body = json::object();
    body["hbType"] = type;
    if (!devid.empty())
        body["devid"] = devid;
    std::string nodes = c.text("nodes");
    if (!nodes.empty()) {
        // Each end is a node with an optional private address after "#": "n1#a1,n2#a2" gives two
        // parts of two pieces each.
        std::vector<std::string> ends = split(nodes, ",");
        bool ok = ends.size() == 2;
        std::vector<std::vector<std::string>> parts;
        for (const auto &e : ends)
            parts.push_back(split(e, "#"));
        // Tested only when there are exactly two ends, because parts[0] and parts[1] would
        // otherwise be out of range. Both ends must have the same shape: "n1#a1,n2" has 2 pieces
        // against 1 and is refused.
        if (ok)
            ok = parts[0].size() == parts[1].size() && parts[0].size() <= 2;
        require(c, ok, "nodes argument has invalid syntax.");
        json mapping = json::array();
        for (const auto &p : parts) {
            json end = json::object();
            end["node"] = p[0];
            // Without "#" the node name doubles as its address, so "n1,n2" maps n1 to n1 and n2 to
            // n2.
            end["privateAddress"] = p.size() == 2 ? p[1] : p[0];
            mapping.push_back(std::move(end));
        }
        body["nodeMapping"] = std::move(mapping);
    }
    print_reply(call("POST", "cluster/heartbeats", body));
}

void DeleteHeartbeat(const Context &c)
{
    std::string linkid = c.text("linkid");
    require(c, !linkid.empty(), "linkid is required.");
    print_reply(call("DELETE", "cluster/heartbeats/" + segment(linkid)));
}

// The failure comes back in a Result instead of being handled inside call(), so that the help can
// be shown ahead of the error text.
void ListHeartbeats(const Context &c)
{
    Result r = try_call("GET", "cluster/heartbeats", nullptr);
    if (!r.ok)
        stop_with_help(c, r.error);
    print_reply(r.body);
}

}  // namespace vnqli
