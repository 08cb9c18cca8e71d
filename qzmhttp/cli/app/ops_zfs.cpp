// Operations on ZFS datasets, snapshots and pools, with the two typed pool
// listings.
#include <iostream>

#include "vnqli.h"

namespace vnqli {

namespace {

// Texts of set switches and non-empty options, in the order given.
void add_if(json *body, bool condition, const char *key, const std::string &value)
{
    // The member is absent when the condition fails, not empty. The value argument is evaluated
    // either way, so it must be valid to compute even when unused.
    if (condition)
        (*body)[key] = value;
}

// Shared by the destroy, rollback and snapshot removal commands, each of which must first require
// a non-empty dataset.
json dataset_body(const Context &c)
{
    json body = json::object();
    body["dataset"] = c.text("dataset");
    add_if(&body, c.on("recursive"), "recursive", "true");
    return body;
}

// The one pool named as the positional argument, as a path segment.
std::string pool_argument(const Context &c)
{
    // Exactly one positional argument is accepted: none and two both stop, without the help text
    // that require would show.
    if (c.args.empty())
        stop("<pool name> is mandatory");
    if (c.args.size() > 1)
        stop("Invalid number of arguments");
    return segment(c.args[0]);
}

// The action is joined to the path unescaped, so it must be a fixed word and not operator input.
void pool_action(const Context &c, const char *action)
{
    print_reply(call("POST", "zfs/pools/" + pool_argument(c) + "/" + action));
}

// Matches only with one space after the colon, the spacing that error_envelope writes. A reply
// with "error":true is missed here and goes to the typed decoder, whose Error member still sets
// the exit status.
const char kErrorMark[] = "\"error\": true";

// A listing reply that reports an error travels in the plain envelope,
// printed on one line.
void print_listing_error(const std::string &reply)
{
    GenericStringResponse r;
    std::string error;
    if (!decode_string_response(reply, &r, &error))
        stop(error);
    std::cout << render_string_response_compact(r) << "\n";
    std::cout.flush();
    if (r.Error)
        std::exit(1);
}

// The text is written out before the exit, so a listing that reports an error is still shown in
// full, with status 1.
void print_listing(const std::string &text, bool error)
{
    std::cout << text << "\n";
    std::cout.flush();
    if (error)
        std::exit(1);
}

}  // namespace

// Members are added only for options that were given, so anything left out is not set from here.
void CreateDataset(const Context &c)
{
    std::string name = c.text("name");
    require(c, !name.empty(), "name is required");
    json body = json::object();
    body["name"] = name;
    add_if(&body, c.on("parent"), "parent", "true");
    add_if(&body, c.on("sparse"), "sparse", "true");
    // This switch is sent as "on", while the two above are sent as "true".
    add_if(&body, c.on("dedup"), "dedup", "on");
    // The option and the JSON member share one name in this loop; an option whose member is
    // spelled differently needs its own line.
    for (const char *key : {"mountpoint", "quota", "userquota", "compression", "atime", "sharenfs"})
        add_if(&body, !c.text(key).empty(), key, c.text(key));
    print_reply(call("POST", "zfs/datasets", body));
}

// Sent without a question, as are the rollback and the snapshot removal.
void DestroyDataset(const Context &c)
{
    require(c, !c.text("dataset").empty(), "dataset is required");
    print_reply(call("POST", "zfs/datasets/destroy", dataset_body(c)));
}

void ListDatasets(const Context &)
{
    print_reply(call("GET", "zfs/datasets"));
}

void RollbackDataset(const Context &c)
{
    require(c, !c.text("dataset").empty(), "dataset is required");
    print_reply(call("POST", "zfs/datasets/rollback", dataset_body(c)));
}

void CreateZFSSnapshot(const Context &c)
{
    std::string name = c.text("name"), dataset = c.text("dataset");
    require(c, !name.empty() && !dataset.empty(), "Both dataset and name are required");
    json body = json::object();
    body["name"] = name;
    body["dataset"] = dataset;
    add_if(&body, c.on("recursive"), "recursive", "true");
    print_reply(call("POST", "zfs/datasets/snapshot", body));
}

void ListDatasetSnapshots(const Context &)
{
    print_reply(call("GET", "zfs/datasets/snapshot"));
}

void DestroyDatasetSnapshot(const Context &c)
{
    require(c, !c.text("dataset").empty(), "dataset is required");
    print_reply(call("DELETE", "zfs/datasets/snapshot", dataset_body(c)));
}

void CreatePool(const Context &c)
{
    std::string name = c.text("name"), devs = c.text("devs");
    require(c, !name.empty() && !devs.empty(), "Both name and devs are required");
    json body = json::object();
    body["name"] = name;
    // Without --mode the pool is created as "jbod". The explicit std::string gives both branches
    // of the conditional a common type.
    body["mode"] = c.text("mode").empty() ? std::string("jbod") : c.text("mode");
    // The devices go out as the single text typed, not split into an array as the node lists are.
    body["devs"] = devs;
    for (const char *key : {"spare", "log", "cache"})
        add_if(&body, !c.text(key).empty(), key, c.text(key));
    print_reply(call("POST", "zfs/pools", body));
}

// No question is asked before the pool is destroyed, and --force only adds a member to the body.
void DestroyPool(const Context &c)
{
    std::string pool = c.text("pool");
    require(c, !pool.empty(), "pool is required");
    json body = json::object();
    add_if(&body, c.on("force"), "force", "true");
    print_reply(call("DELETE", "zfs/pools/" + segment(pool), body));
}

void ListPools(const Context &c)
{
    std::string reply = call("GET", "zfs/pools");
    // Must come before the typed decoding: an error reply can carry a text as its output, and the
    // listing decoder accepts only a list or null there.
    if (reply.find(kErrorMark) != std::string::npos)
        return print_listing_error(reply);
    // The same flag must go to the decoder and the renderer. Without it the props of the reply are
    // neither read nor printed.
    bool props = c.on("props");
    ZpoolListResp r;
    std::string error;
    if (!decode_zpool_list(reply, props, &r, &error))
        stop(error);
    print_listing(render_zpool_list(r, props), r.Error);
}

void FindClusterablePools(const Context &c)
{
    std::string reply = call("GET", "cluster/tools/getClusterablePools");
    // Such a reply is printed exactly as received and the command succeeds. The test comes first
    // so that the text is not handed to a JSON decoder.
    if (reply.find("No cluster defined") != std::string::npos) {
        std::cout << reply << "\n";
        return;
    }
    if (reply.find(kErrorMark) != std::string::npos)
        return print_listing_error(reply);
    bool devices = c.on("devices");
    FCPResp r;
    std::string error;
    if (!decode_clusterable(reply, devices, &r, &error))
        stop(error);
    print_listing(render_clusterable(r, devices), r.Error);
}

// Export, import and the two lunward commands differ only in the last path word; pool_action
// checks the argument and sends the request.
void ExportPool(const Context &c)
{
    pool_action(c, "export");
}

void ImportPool(const Context &c)
{
    pool_action(c, "import");
}

void LunwardBackup(const Context &c)
{
    pool_action(c, "lunwardBackup");
}

void LunwardRemove(const Context &c)
{
    pool_action(c, "lunwardRemove");
}

}  // namespace vnqli
