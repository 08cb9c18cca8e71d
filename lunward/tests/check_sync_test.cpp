// check-sync and its merge in-process against nodes that keep their target
// configuration in memory: every call crosses the wire encoding, the list
// procedures answer from the node's state and the change procedures alter
// it, so a merge can be checked by comparing again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "lunward/cmd/sync_commands.h"
#include "lunward/lib/connections.h"
#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/sync/check_sync.h"
#include "lunward/lib/sync/sync_ops.h"
#include "stand_in_node.h"

namespace {

using Groups = std::map<std::string, std::vector<std::string>>;

// An empty string stands for a value that is not set: copy_or_null() sends it as null, and the
// change procedures skip it. Equality covers the secret and the order of tpgs, so {"tpg1", "tpg2"}
// and {"tpg2", "tpg1"} count as different.
struct Target {
    std::string alias, auth, chapuser, secret;
    std::vector<std::string> tpgs;
    bool operator==(const Target &) const = default;
};

// Follows the same convention as Target; the secret is kept in plain form and encoded only when
// procedure 33 lists it.
struct Initiator {
    std::string chapuser, secret;
    bool operator==(const Initiator &) const = default;
};

// Holds both a node's configuration and the script for its behaviour. node_call() reaches it
// through the client's private pointer, so a test can still change it after connect().
struct Node {
    std::string name;
    Groups hg, tg, tpg;
    std::map<std::string, Target> targets;
    std::map<std::string, Initiator> initiators;
    std::map<std::string, std::string> defaults;   // alias, auth, radius_secret, radius_server, isns, isns_server
    std::map<rpcproc_t, int> answer;                // procedure -> code answered instead of acting
    std::set<rpcproc_t> silent;                     // procedures that time out
    // The change procedures served, as "proc words..."; a canned or silent
    // one as its number alone.
    std::vector<std::string> calls;

    // Leaves out the name, the scripted answers and the call history, since those differ between
    // nodes that agree. In defaults a missing key differs from an empty one; serving procedure 22
    // evens that out, because its lookups create all six keys.
    bool same_configuration(const Node &o) const
    {
        return hg == o.hg && tg == o.tg && tpg == o.tpg && targets == o.targets && initiators == o.initiators &&
               defaults == o.defaults;
    }
};

// Packs three bytes into 24 bits and writes them as four 6-bit digits. "ab" is 0x6162, shifted to
// 0x616200, whose first three digits are 24, 22 and 8, giving "YWI=".
std::string base64(const std::string &in)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < in.size(); i += 3) {
        // Without the casts, a byte of 0x80 or more would be sign-extended where char is signed
        // and would overwrite the bits of its neighbours.
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
        for (int s = 18; s >= 0; s -= 6)
            out += alphabet[(v >> s) & 63];
    }
    // One byte left over fills two digits and takes "==", two fill three digits and take "="; a
    // length divisible by three, zero included, needs no padding.
    if (i + 1 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16;
        out += std::string{alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63]} + "==";
    } else if (i + 2 == in.size()) {
        unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
        out += std::string{alphabet[(v >> 18) & 63], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63]} + "=";
    }
    return out;
}

// Lets null fields from the wire be compared and joined as strings; building a std::string from a
// null pointer is undefined.
std::string text(const char *s) { return s != nullptr ? s : ""; }

// Gives the reply a heap copy of its own, so that it never points into the node's state, and turns
// an unset value into null.
char *copy_or_null(const std::string &s) { return s.empty() ? nullptr : strdup(s.c_str()); }

group_list_t *group_of(const std::string &name, const std::vector<std::string> &members)
{
    group_list_t *g = lunward_malloc_group_list_entry(name.c_str(), 0);
    for (const std::string &m : members)
        lunward_append_group_list_member_entry(g, lunward_malloc_group_list_member_entry(m.c_str()));
    return g;
}

// A group in the request narrows the answer to that name; without one all groups are listed, in
// name order because the map is sorted.
void list_groups(const Groups &groups, const lunward_rpc_outbound_data_t &request, group_list_t **out)
{
    for (const auto &[name, members] : groups) {
        if (request.group_list != nullptr && name != text(request.group_list->group_name))
            continue;
        group_list_t *g = group_of(name, members);
        // Walks the links rather than the entries: with an empty list tail is still out itself, so
        // the first group needs no case of its own.
        group_list_t **tail = out;
        while (*tail != nullptr)
            tail = &(*tail)->next;
        *tail = g;
    }
}

// A null group gives no members, so the callers need not check whether the request carried one.
std::vector<std::string> members_of(const group_list_t *g)
{
    std::vector<std::string> out;
    for (const group_list_members_t *m = g != nullptr ? g->members : nullptr; m != nullptr; m = m->next)
        out.push_back(text(m->group_member_name));
    return out;
}

// "tpg1,tpg2" gives two names: the first ends at the comma at 4, the second starts at 5 and runs
// to the end.
std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> out;
    size_t start = 0;
    // An empty string gives no elements rather than one empty name. start may equal size() after a
    // trailing comma, where substr() still works and yields an empty last element.
    while (start <= s.size() && !s.empty()) {
        size_t comma = s.find(',', start);
        out.push_back(s.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
    return out;
}

// What a node does for one procedure: the reply code.
int serve(Node &node, rpcproc_t procedure, const lunward_rpc_outbound_data_t &r, lunward_rpc_returned_data_t *reply)
{
    const std::string group = r.group_list != nullptr ? text(r.group_list->group_name) : "";
    // The words bring their own leading space, so procedure 11 with " hg1" is kept as "11 hg1",
    // the form the tests compare against.
    auto record = [&](const std::string &words) { node.calls.push_back(std::to_string(procedure) + words); };
    switch (procedure) {
    case 22: {
        defaults_t *d = lunward_malloc_defaults_list_entry();
        d->alias = copy_or_null(node.defaults["alias"]);
        d->auth_method = copy_or_null(node.defaults["auth"]);
        // Listings carry secrets in base64, while the change procedures store what they receive
        // unchanged. A merge that passed on the listed form without decoding it would leave the
        // nodes with different secrets.
        d->radius_secret = copy_or_null(node.defaults["radius_secret"].empty() ? "" : base64(node.defaults["radius_secret"]));
        d->radius_server = copy_or_null(node.defaults["radius_server"]);
        d->isns = copy_or_null(node.defaults["isns"]);
        d->isns_server = copy_or_null(node.defaults["isns_server"]);
        reply->defaults = d;
        return 0;
    }
    case 34: list_groups(node.hg, r, &reply->hg_list); return 0;
    case 35: list_groups(node.tg, r, &reply->tg_list); return 0;
    case 29: list_groups(node.tpg, r, &reply->tpg_list); return 0;
    case 26:
        for (const auto &[name, t] : node.targets) {
            // An empty or null name lists all targets. Testing that first also keeps the
            // comparison with the raw pointer from seeing null.
            if (!text(r.target_node_name).empty() && name != r.target_node_name)
                continue;
            target_list_t *e = lunward_malloc_target_list_entry(name.c_str());
            e->alias = copy_or_null(t.alias);
            e->auth = copy_or_null(t.auth);
            e->chapuser = copy_or_null(t.chapuser);
            // This field only tells whether a secret exists; the secret itself travels in
            // chapsecretp.
            e->chapsecret = copy_or_null(t.secret.empty() ? "unset" : "set");
            e->chapsecretp = copy_or_null(t.secret.empty() ? "" : base64(t.secret));
            for (const std::string &g : t.tpgs)
                lunward_append_tpg_target_list_entry(e, lunward_malloc_group_list_entry(g.c_str(), 0));
            lunward_append_target_list_entry(reply, e);
        }
        return 0;
    case 33:
        for (const auto &[name, i] : node.initiators) {
            if (!text(r.initiator_node_name).empty() && name != r.initiator_node_name)
                continue;
            initiator_list_t *e = lunward_malloc_initiator_list_entry(name.c_str());
            e->chapuser = copy_or_null(i.chapuser);
            e->chapsecret = copy_or_null(i.secret.empty() ? "unset" : "set");
            e->chapsecretp = copy_or_null(i.secret.empty() ? "" : base64(i.secret));
            lunward_append_initiator_list_entry(reply, e);
        }
        return 0;
    case 11: case 10: case 27: {
        // Has to be a reference: with a copy the new group would be lost when the call returns.
        Groups &groups = procedure == 11 ? node.hg : procedure == 10 ? node.tg : node.tpg;
        std::string words = " " + group;
        for (const std::string &m : members_of(r.group_list))
            words += " " + m;
        record(words);
        // As the nodes' servers do, an existing group is no failure.
        if (!groups.count(group))
            groups[group] = members_of(r.group_list);
        return 0;
    }
    case 15: case 14: {
        Groups &groups = procedure == 15 ? node.hg : node.tg;
        std::vector<std::string> members = members_of(r.group_list);
        // Recorded one entry per member and before the group is looked up, so an addition to a
        // group that does not exist still shows in calls.
        for (const std::string &m : members)
            record(" " + group + " " + m);
        // Members can only join an existing group, so a merge has to create the group first.
        // Portal groups are not served here; their portals come with the creation.
        if (!groups.count(group))
            return ENOENT;
        // A member already present is skipped, so repeating an addition changes nothing and still
        // succeeds.
        for (const std::string &m : members)
            if (std::find(groups[group].begin(), groups[group].end(), m) == groups[group].end())
                groups[group].push_back(m);
        return 0;
    }
    // Unlike a group, an existing target is refused with EEXIST; the attempt is recorded either
    // way.
    case 23:
        record(" " + text(r.target_node_name));
        if (node.targets.count(text(r.target_node_name)))
            return EEXIST;
        // The lookup alone creates the target, with all fields blank; its attributes and portal
        // groups arrive through procedure 24.
        node.targets[text(r.target_node_name)];
        return 0;
    case 24: {
        auto t = node.targets.find(text(r.target_node_name));
        if (t == node.targets.end())
            return ENOENT;
        // An empty field means "leave as it is", here and in the other change procedures, so one
        // request can set a single attribute without erasing the rest.
        if (!text(r.alias).empty())
            t->second.alias = r.alias;
        if (!text(r.auth_method).empty())
            t->second.auth = r.auth_method;
        if (!text(r.chap_user).empty())
            t->second.chapuser = r.chap_user;
        if (!text(r.chap_secret).empty())
            t->second.secret = r.chap_secret;
        // The list replaces the old one as a whole. For a target bound to tpg1, sending "tpg2"
        // would drop tpg1; the caller has to send "tpg1,tpg2" to add to it.
        if (!text(r.tpgs_to_apply).empty())
            t->second.tpgs = split(r.tpgs_to_apply);
        // Comes after the lookup, so a change to a missing target leaves no entry, in contrast to
        // the creations.
        record(" " + t->first + " alias=" + text(r.alias) + " tpgs=" + text(r.tpgs_to_apply));
        return 0;
    }
    case 30:
        record(" " + text(r.initiator_node_name));
        if (node.initiators.count(text(r.initiator_node_name)))
            return EEXIST;
        // Creates a blank initiator, to be filled in by procedure 31.
        node.initiators[text(r.initiator_node_name)];
        return 0;
    case 31: {
        auto i = node.initiators.find(text(r.initiator_node_name));
        if (i == node.initiators.end())
            return ENOENT;
        if (!text(r.chap_user).empty())
            i->second.chapuser = r.chap_user;
        if (!text(r.chap_secret).empty())
            i->second.secret = r.chap_secret;
        record(" " + i->first);
        return 0;
    }
    case 21: {
        record("");
        if (!text(r.alias).empty())
            node.defaults["alias"] = r.alias;
        if (!text(r.auth_method).empty())
            node.defaults["auth"] = r.auth_method;
        if (!text(r.radius_secret).empty())
            node.defaults["radius_secret"] = r.radius_secret;
        if (!text(r.radius_server).empty())
            node.defaults["radius_server"] = r.radius_server;
        // The request uses the verb "enable" while the state and the listing use "enabled"; any
        // other non-empty word is stored as "disabled".
        if (!text(r.isns).empty())
            node.defaults["isns"] = std::string(r.isns) == "enable" ? "enabled" : "disabled";
        // Servers arrive as a linked list but are kept and listed as one comma-separated string:
        // "a" and "b" become "a,b". A null list leaves the old servers in place.
        if (r.isns_server_list != nullptr) {
            std::string servers;
            for (const isns_server_list_t *s = r.isns_server_list; s != nullptr; s = s->next)
                servers += (servers.empty() ? "" : ",") + text(s->isns_server_member_name);
            node.defaults["isns_server"] = servers;
        }
        return 0;
    }
    default:
        // A procedure not modelled here fails visibly instead of passing for a success.
        return ENOSYS;
    }
}

enum clnt_stat node_call(CLIENT *client, rpcproc_t procedure, xdrproc_t encode_args, void *args,
                         xdrproc_t decode_result, void *result, struct timeval)
{
    Node *node = static_cast<Node *>(client->cl_private);
    bool canned = node->answer.count(procedure) != 0;
    // serve() is skipped for these calls, so they are recorded here, by number alone. This
    // includes list procedures, which otherwise leave no entry.
    if (canned || node->silent.count(procedure))
        node->calls.push_back(std::to_string(procedure));
    // Checked before the exchange, so a procedure that is both silent and canned times out, and no
    // reply is decoded.
    if (node->silent.count(procedure))
        return RPC_TIMEDOUT;
    return stand_in_exchange(encode_args, args, decode_result, result, 4 << 20,
                             [&](lunward_rpc_outbound_data_t &request, lunward_rpc_returned_data_t *reply) {
                                 reply->local_hostname = strdup(node->name.c_str());
                                 // A canned error travels in the reply's return code: the call
                                 // itself went through, unlike a time-out, which the caller sees
                                 // as the status of the call.
                                 reply->return_code =
                                     canned ? node->answer[procedure] : serve(*node, procedure, request, reply);
                             });
}

// Three nodes, node1 the local one; every test changes their state first.
class CheckSync : public ::testing::Test {
protected:
    // The clients keep pointers to these elements. A std::map does not move its elements when
    // others are added, so the pointers hold until SetUp() clears it.
    std::map<std::string, Node> nodes;
    lunward_handle_t *handle = nullptr;

    // Also called by tests that loop over cases, after TearDown(), so it has to rebuild
    // everything: a new handle, and nodes without configuration, scripts or recorded calls.
    void SetUp() override
    {
        lunward_log_open(FLOG_OFF, "/dev/null", nullptr);
        handle = lunward_init();
        nodes.clear();
        for (const char *name : {"node1", "node2", "node3"})
            nodes[name].name = name;
    }
    // Appends in the order of the names, so node1 comes first in the default list. A node left out
    // keeps its state but takes no part in the comparison.
    void connect(std::initializer_list<const char *> names = {"node1", "node2", "node3"})
    {
        struct timeval timeout = {5, 0};
        for (const char *name : names) {
            CLIENT *client = stand_in_client(node_call, &nodes[name]);
            rpc_connections_t *c = lunward_rpc_connection_malloc_structure(client, name, timeout, 3);
            // Compares the contents, as name is a plain C string; node1 is marked local and the
            // others remote.
            c->is_localhost = strcmp(name, "node1") == 0 ? B_TRUE : B_FALSE;
            lunward_rpc_connection_append(&handle->rpc_connections, c);
        }
    }
    void TearDown() override
    {
        // The outbound data is reached through the handle, so it goes first, then what the handle
        // holds, and the handle itself last.
        lunward_free_lunward_rpc_outbound_data(handle->lunward_rpc_outbound_data);
        lunward_handle_free(handle);
        free(handle);
    }
    // Refers into the current handle; after TearDown() and SetUp() it has to be fetched again, and
    // options set earlier are gone.
    options_list_t &options() { return handle->lunward_rpc_outbound_data->options_list; }
    // The comparison alone, its operations as "kind host old new name [conflict]".
    int compare(std::vector<std::string> *ops, int *changes = nullptr)
    {
        // Starts at a value no list length can have, so a count that was never written fails the
        // check below.
        int count = -1;
        sync_operations_t *list = nullptr;
        checksum_t sum = nullptr;
        int result = lunward_check_sync_actual(handle, &count, B_TRUE, &sum, &list, nullptr, "test");
        if (changes != nullptr)
            *changes = count;
        // Null values become empty text but keep their separators: a group creation has no old
        // value and no last name, hence "7 node2  hg1 " with two spaces inside and one at the end.
        for (const sync_operations_t *o = list; o != nullptr; o = o->next)
            ops->push_back(std::to_string(o->object_type) + " " + text(o->host_to_apply_sync) + " " +
                           text(o->OLD.old_val) + " " + text(o->NEW.new_val) + " " + text(o->initiator_or_target) +
                           (o->is_conflict_record ? " conflict" : ""));
        EXPECT_EQ(count, lunward_sizeof_sync_operations_queue(list));
        // A checksum is expected exactly when the comparison succeeded and found operations; nodes
        // in sync, or a failed run, give none.
        EXPECT_EQ(sum == nullptr, list == nullptr || result != 0);
        checksum_destroy(sum);
        lunward_sync_operations_free_list(list);
        return result;
    }
    std::vector<std::string> ops()
    {
        std::vector<std::string> out;
        EXPECT_EQ(0, compare(&out));
        return out;
    }
    // The sub-command with -m, its output kept out of the test's.
    int check_sync_merge()
    {
        // Both options stay set in the handle until SetUp() makes a new one.
        options().merge_sync = TRUE;
        options().no_logging = TRUE;
        testing::internal::CaptureStdout();
        int result = lunward_check_sync(handle);
        // Ends the capture and restores stdout; GoogleTest allows only one capture of a stream at
        // a time.
        testing::internal::GetCapturedStdout();
        return result;
    }
};

TEST_F(CheckSync, GroupOnOneNodeIsMadeOnTheOthersWithItsMembers)
{
    nodes["node1"].hg["hg1"] = {"iqn.a", "iqn.b"};
    connect();
    int changes = 0;
    std::vector<std::string> found;
    ASSERT_EQ(0, compare(&found, &changes));
    // Two nodes lack the group, and each needs one creation and two member additions: 2 * 3 = 6.
    EXPECT_EQ(6, changes);
    EXPECT_EQ(found, (std::vector<std::string>{"7 node2  hg1 ", "8 node2 hg1 iqn.a ", "8 node2 hg1 iqn.b ",
                                               "7 node3  hg1 ", "8 node3 hg1 iqn.a ", "8 node3 hg1 iqn.b "}));

    ASSERT_EQ(0, check_sync_merge());
    for (const char *name : {"node2", "node3"})
        EXPECT_EQ(nodes[name].calls, (std::vector<std::string>{"11 hg1", "15 hg1 iqn.a", "15 hg1 iqn.b"})) << name;
    // The node that already holds the group must not be sent any change.
    EXPECT_TRUE(nodes["node1"].calls.empty());
    EXPECT_EQ(ops(), std::vector<std::string>{});
}

TEST_F(CheckSync, MembersSplitBetweenNodesReachEachOther)
{
    nodes["node1"].hg["hg1"] = {"iqn.a"};
    nodes["node2"].hg["hg1"] = {"iqn.b"};
    connect({"node1", "node2"});
    // Both nodes have hg1, so no creation (kind 7) appears, only the member that each one lacks.
    EXPECT_EQ(ops(), (std::vector<std::string>{"8 node2 hg1 iqn.a ", "8 node1 hg1 iqn.b "}));
}

// Every kind of object that only one node holds reaches the others, and a
// second comparison finds nothing: the merge applies what the comparison
// found, in an order in which it can be applied (a portal group before the
// target bound to it), secrets included.
TEST_F(CheckSync, MergeMakesAllNodesEqual)
{
    Node &node2 = nodes["node2"];
    node2.tpg["tpg1"] = {"192.0.2.1:3260", "192.0.2.2:3260"};
    node2.tpg["tpg2"] = {"192.0.2.3:3260"};
    node2.tg["tg1"] = {"iqn.t1"};
    node2.targets["iqn.t1"] = {"alias1", "chap", "tuser", "target-secret-1", {"tpg1", "tpg2"}};
    node2.initiators["iqn.i1"] = {"iuser", "initiator-secret"};
    // The defaults go out from the local node.
    nodes["node1"].defaults = {{"alias", "cluster"}, {"radius_secret", "radius-secret-1"}, {"isns", "enabled"},
                               {"isns_server", "192.0.2.9,192.0.2.10"}};
    nodes["node1"].hg["hg1"] = {"iqn.i1"};
    // node3 has the target already, without its secret and one portal group.
    nodes["node3"].tpg = node2.tpg;
    nodes["node3"].targets["iqn.t1"] = {"alias1", "chap", "tuser", "", {"tpg1"}};
    connect();

    ASSERT_EQ(0, check_sync_merge());
    EXPECT_TRUE(nodes["node1"].same_configuration(node2));
    EXPECT_TRUE(nodes["node3"].same_configuration(node2));
    // Equality alone would also hold if all nodes had lost the secrets or stored them encoded, so
    // the plain values are checked as well.
    EXPECT_EQ(node2.targets["iqn.t1"].secret, "target-secret-1");
    EXPECT_EQ(node2.defaults["radius_secret"], "radius-secret-1");
    EXPECT_EQ(node2.defaults["isns_server"], "192.0.2.9,192.0.2.10");
    // node1 lacked what both others have: one portal group creation with
    // both portals, one target creation, one binding per portal group.
    const auto &calls = nodes["node1"].calls;
    // Two nodes hold tpg1, yet node1 must be asked to create it just once, with both portals in
    // that one call.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "27 tpg1 192.0.2.1:3260 192.0.2.2:3260"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "23 iqn.t1"), 1);
    EXPECT_EQ(nodes["node1"].tpg["tpg1"], node2.tpg["tpg1"]);
    EXPECT_EQ(nodes["node1"].targets["iqn.t1"].tpgs, (std::vector<std::string>{"tpg1", "tpg2"}));
    // The binding re-read the target's groups: node3 keeps tpg1 and adds tpg2.
    EXPECT_EQ(nodes["node3"].targets["iqn.t1"].tpgs, (std::vector<std::string>{"tpg1", "tpg2"}));
    EXPECT_EQ(ops(), std::vector<std::string>{});
}

TEST_F(CheckSync, ConflictsWaitForTheUsersChoice)
{
    // The operations read "kind host old new name". When local wins, node2's y gives way to x;
    // when remote wins, node1's x gives way to y; with neither, the record is marked as a
    // conflict.
    struct {
        const char *name;
        bool local, remote;
        std::vector<std::string> found;
        const char *alias1, *alias2;
    } cases[] = {
        {"neither", false, false, {"15 node2 y x iqn.t conflict"}, "x", "y"},
        {"local wins", true, false, {"15 node2 y x iqn.t"}, "x", "x"},
        {"remote wins", false, true, {"15 node1 x y iqn.t"}, "y", "y"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // GoogleTest has already run SetUp() before the body, so each round, the first included,
        // discards the current fixture and starts afresh.
        TearDown();
        SetUp();
        nodes["node1"].targets["iqn.t"] = {"x", "", "", "", {}};
        nodes["node2"].targets["iqn.t"] = {"y", "", "", "", {}};
        connect({"node1", "node2"});
        options().local_for_merge_resolve = c.local;
        options().remote_for_merge_resolve = c.remote;
        // Runs before the merge, while both aliases still differ, so it shows what the merge will
        // be given to apply.
        EXPECT_EQ(ops(), c.found);
        // A conflict no side was chosen for is left: the nodes still differ.
        ASSERT_EQ(c.local || c.remote ? 0 : LUNWARD_NODES_OUT_OF_SYNC, check_sync_merge());
        EXPECT_EQ(nodes["node1"].targets["iqn.t"].alias, c.alias1);
        EXPECT_EQ(nodes["node2"].targets["iqn.t"].alias, c.alias2);
        if (!c.local && !c.remote) {
            // The aliases would also look untouched after a change that failed; empty call lists
            // show that none was attempted.
            EXPECT_TRUE(nodes["node1"].calls.empty() && nodes["node2"].calls.empty());
        }
    }
}

// With -m the run's status is the worst reply of the merge when the
// comparison succeeded, so a merge that failed somewhere is never reported
// as success; the comparison's own failure comes first.
TEST_F(CheckSync, MergeStatusIsTheWorstReply)
{
    // In the "highest" case node2 answers EEXIST (17 on Linux), then node3 gives EIO (5) for the
    // creation and ENOENT (2) for the members, as its group was never made. The result is 17, so
    // neither the last nor the first failure on node3 decides.
    struct {
        const char *name;
        std::map<rpcproc_t, int> node2_answers;
        std::set<rpcproc_t> node3_silent;
        std::map<rpcproc_t, int> node3_answers;
        int status;
        std::vector<std::string> node3_calls;
    } cases[] = {
        {"all applied", {}, {}, {}, 0, {"11 hg1", "15 hg1 iqn.a", "15 hg1 iqn.b"}},
        {"a member refused", {{15, EEXIST}}, {}, {}, EEXIST, {"11 hg1", "15 hg1 iqn.a", "15 hg1 iqn.b"}},
        // node3 comes later and answers lower codes: the highest is kept.
        {"the highest, not the last", {{15, EEXIST}}, {}, {{11, EIO}}, EEXIST, {"11", "15 hg1 iqn.a", "15 hg1 iqn.b"}},
        {"a call without reply", {}, {11}, {}, ETIMEDOUT, {"11", "15 hg1 iqn.a", "15 hg1 iqn.b"}},
        {"comparison failed", {}, {}, {{34, EIO}}, LUNWARD_SYNC_NO_ANSWER, {"34"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        // Gives three operations for each of the other nodes: one creation and two member
        // additions.
        nodes["node1"].hg["hg1"] = {"iqn.a", "iqn.b"};
        nodes["node2"].answer = c.node2_answers;
        nodes["node3"].silent = c.node3_silent;
        nodes["node3"].answer = c.node3_answers;
        connect();
        EXPECT_EQ(c.status, check_sync_merge());
        // Canned and silent calls show as a bare number. After a failed "11" the two member calls
        // still follow, so one failure does not end the work on that node.
        EXPECT_EQ(nodes["node3"].calls, c.node3_calls);
        // Every operation was tried on node2 whatever failed before it.
        if (c.status != LUNWARD_SYNC_NO_ANSWER)
            EXPECT_EQ(nodes["node2"].calls.size(), 3u);
        else
            EXPECT_TRUE(nodes["node2"].calls.empty());
    }
}

TEST_F(CheckSync, NodeDownBeforeTheStartStopsAtOnce)
{
    nodes["node1"].hg["hg1"] = {"iqn.a"};
    connect();
    // connect() appended the nodes in order, so the entry after the first is node2.
    lunward_rpc_connection_set_error(handle->rpc_connections->next, "node2");
    options().merge_sync = TRUE;
    // SetUp() turned logging off; the message is expected on stdout, so the log is reopened there
    // before the capture begins.
    lunward_log_open(FLOG_STDOUT, "/dev/null", nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(EHOSTDOWN, lunward_check_sync(handle));
    EXPECT_NE(testing::internal::GetCapturedStdout().find(
                  "Some servers are reported as down - cannot perform sync check (caller lunward_check_sync)!"),
              std::string::npos);
    // With -m set a merge would have created hg1 on both nodes; no recorded change means the run
    // ended before that.
    EXPECT_TRUE(nodes["node2"].calls.empty() && nodes["node3"].calls.empty());
}

}  // namespace
