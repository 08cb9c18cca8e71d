// Operations on clustered services, their additional pools and their VIPs.
#include "vnqli.h"

namespace vnqli {

namespace {

// The name is not checked here. Callers must require it first, since an empty one would turn a
// request about one service into a path under "cluster/services/" with no service in it.
std::string service_path(const Context &c, const std::string &tail = "")
{
    return "cluster/services/" + segment(c.text("name")) + tail;
}

// auto, manual, repair, start, stop: one node named in the body.
void node_request(const Context &c, const std::string &tail)
{
    // The service is named in the path and the node in the body. Nothing is confirmed, so stopping
    // or starting a service takes effect without a question.
    std::string name = c.text("name"), node = c.text("node");
    require(c, !name.empty() && !node.empty(), "Both name and node are required.");
    print_reply(call("POST", service_path(c, tail), body_of({{"node", node}})));
}

// The VIP object, from --vipname, --vipip, --vipnetmask, --vipv6 and
// --vipnics.
json vip_object(const Context &c)
{
    // Callers make sure that name, address and NICs are given before they call this. It can still
    // exit on a malformed NIC list, so it must run before the request is sent.
    json vip = json::object();
    vip["vipName"] = c.text("vipname");
    vip["ipAddress"] = c.text("vipip");
    if (!c.text("vipnetmask").empty())
        vip["netmask"] = c.text("vipnetmask");
    // The value is the text "true", not a JSON boolean. The switches in CreateService are sent the
    // same way, while RemoveService sends real booleans; keep each as it is when adding members.
    if (c.on("vipv6"))
        vip["IPv6"] = "true";
    json mapping = json::array();
    // "+" separates the nodes and ":" the node from its NIC: "n1:eth0+n2:eth1" gives two mappings.
    // An empty text still splits into one empty element, which has one piece and stops below.
    for (const auto &element : split(c.text("vipnics"), "+")) {
        std::vector<std::string> p = split(element, ":");
        if (p.size() != 2)
            stop("Syntax error in vipnics");
        json nic = json::object();
        nic["node"] = p[0];
        nic["nic"] = p[1];
        mapping.push_back(std::move(nic));
    }
    vip["nodeMapping"] = std::move(mapping);
    return vip;
}

}  // namespace

void AutoService(const Context &c)
{
    node_request(c, "/auto");
}

void ManualService(const Context &c)
{
    node_request(c, "/manual");
}

void RepairService(const Context &c)
{
    node_request(c, "/repair");
}

void StartService(const Context &c)
{
    node_request(c, "/start");
}

void StopService(const Context &c)
{
    node_request(c, "/stop");
}

// Only the name and the pool GUID are required. Every other member is added just when its option
// is given, so what is left out is not overridden by a value from here.
void CreateService(const Context &c)
{
    std::string name = c.text("name"), guid = c.text("guid");
    require(c, !name.empty() && !guid.empty(), "name and guid are both required.");
    json body = json::object();
    body["serviceName"] = name;
    body["poolGUID"] = guid;
    if (!c.text("nodes").empty())
        body["nodes"] = split(c.text("nodes"), ",");
    if (!c.text("main").empty())
        body["mainNode"] = c.text("main");
    if (!c.text("desc").empty())
        body["serviceDescription"] = c.text("desc");
    if (c.on("panic"))
        body["exportReboot"] = "true";
    // A negative switch: giving it sends "false", and leaving it out sends nothing.
    if (c.on("nodiskgrip"))
        body["diskgripEnable"] = "false";
    if (c.on("live"))
        body["live"] = "true";
    if (c.on("force"))
        body["force"] = "true";
    // The two timeouts are passed on as typed, as texts; they are not checked to be numbers here.
    if (!c.text("init").empty())
        body["initTimeout"] = c.text("init");
    if (!c.text("runtime").empty())
        body["runTimeout"] = c.text("runtime");
    // Each test counts as 0 or 1, so the three VIP options must come together. A name and an
    // address without NICs give 2 and stop; the netmask and --vipv6 are optional and not counted.
    int given = !c.text("vipname").empty() + !c.text("vipip").empty() + !c.text("vipnics").empty();
    require(c, given == 0 || given == 3, "Error in the VIP arguments");
    // The member is a list, though one command can describe only one VIP.
    if (given == 3)
        body["vips"] = json::array({vip_object(c)});
    print_reply(call("POST", "cluster/services", body));
}

void GetServiceInfo(const Context &c)
{
    require(c, !c.text("name").empty(), "name is required");
    print_reply(call("GET", service_path(c)));
}

void GetServiceInfoAll(const Context &)
{
    print_reply(call("GET", "cluster/services"));
}

// The destination is sent twice, as the last path segment and as "node" in the body; keep the two
// the same.
void MoveService(const Context &c)
{
    std::string name = c.text("name"), dest = c.text("dest");
    require(c, !name.empty() && !dest.empty(), "Both name and dest are required.");
    print_reply(call("POST", service_path(c, "/move/" + segment(dest)), body_of({{"node", dest}})));
}

void AddAdditionalPool(const Context &c)
{
    std::string pool = c.text("pool"), guid = c.text("guid");
    require(c, !c.text("name").empty() && !pool.empty() && !guid.empty(),
            "name, pool and guid are required.");
    print_reply(call("POST", service_path(c, "/additionalPools"),
                     body_of({{"poolName", pool}, {"poolGUID", guid}})));
}

void ListAdditionalPools(const Context &c)
{
    require(c, !c.text("name").empty(), "name is required");
    print_reply(call("GET", service_path(c, "/additionalPools")));
}

void RemoveAdditionalPool(const Context &c)
{
    std::string pool = c.text("pool");
    require(c, !c.text("name").empty() && !pool.empty(), "name and pool are both required");
    // An empty object is passed as the body, unlike in the DELETE of a database property, which
    // passes none.
    print_reply(call("DELETE", service_path(c, "/additionalPools/" + segment(pool)), json::object()));
}

// The two keep options are sent only when given, as JSON true.
void RemoveService(const Context &c)
{
    std::string name = c.text("name");
    require(c, !name.empty(), "name is required");
    std::string path = service_path(c);
    json body = json::object();
    if (c.on("keeppool"))
        body["leavePoolImported"] = true;
    if (c.on("keepvip"))
        body["leaveVips"] = true;
    // Calls ask_for_confirmation directly, so --yestoall does not skip this question as it does
    // for the stop-all command.
    ask_for_confirmation("Do you really want to remove " + name + " from cluster control?");
    print_reply(call("DELETE", path, body));
}

// Sends the same request, after the same question, as StopAllClusterServices.
void StopAllServices(const Context &c)
{
    confirm_unless_yes(c, "Do you really want to stop all cluster services?");
    print_reply(call("POST", "cluster/services/stopAll"));
}

// All three VIP options are required here, whereas CreateService accepts none of them; vip_object
// relies on this check.
void CreateVipService(const Context &c)
{
    require(c, !c.text("name").empty() && !c.text("vipname").empty() && !c.text("vipip").empty() &&
                   !c.text("vipnics").empty(),
            "service name, vip name, IP address and NICs are required.");
    print_reply(call("POST", service_path(c, "/vips"), vip_object(c)));
}

void ListServiceVips(const Context &c)
{
    require(c, !c.text("name").empty(), "name is required");
    print_reply(call("GET", service_path(c, "/vips")));
}

void RemoveVipService(const Context &c)
{
    std::string vip = c.text("vip");
    require(c, !c.text("name").empty() && !vip.empty(), "name and vip are both required");
    print_reply(call("DELETE", service_path(c, "/vips/" + segment(vip)), json::object()));
}

}  // namespace vnqli
