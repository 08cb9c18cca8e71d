// The sync-operation list (filters, checksum) and the check-sync report in
// text and JSON for lists made by hand, with the nodes as connection
// records that never connect.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

#include "lunward/lib/connections.h"
#include "lunward/lib/families.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/sync/check_sync.h"
#include "lunward/lib/sync/sync_ops.h"

namespace {

// One hand-written row for make_list. The conflict fields have defaults so that ordinary rows can
// leave them out; a row that sets conflict must also give both hosts, since they are passed to
// strdup.
struct op {
    stmf_object_type kind;
    const char *host, *old_value, *new_value, *name;
    bool conflict = false;
    const char *old_host = nullptr, *new_host = nullptr;
};

// Turns rows into a list in the same order, which the checksum test relies on. The head is passed
// by address so that the first append can set it; no rows give a null list. The caller frees the
// result with lunward_sync_operations_free_list.
sync_operations_t *make_list(const std::vector<op> &ops)
{
    sync_operations_t *head = nullptr;
    for (const op &o : ops) {
        sync_operations_t *r = lunward_sync_operations_malloc(o.kind, o.host, o.old_value, o.new_value, o.name, B_FALSE,
                                                              o.conflict ? B_TRUE : B_FALSE);
        if (o.conflict) {
            r->old_val_hostname = strdup(o.old_host);
            r->new_val_hostname = strdup(o.new_host);
        }
        lunward_sync_operations_append(&head, r);
    }
    return head;
}

// Reduces a list to the numbers of its kinds, in order, so that one comparison checks the length,
// content and order together.
std::vector<int> kinds_of(const sync_operations_t *list)
{
    std::vector<int> out;
    for (; list != nullptr; list = list->next)
        out.push_back(list->object_type);
    return out;
}

// Gives the checksum as hex text, which compares by content where the checksum objects are only
// pointers. A list with no checksum gives the word "null".
std::string digest(const sync_operations_t *list)
{
    checksum_t sum = lunward_checksum_sync_operations(list);
    if (sum == nullptr)
        return "null";
    // 20 bytes make 40 hex digits, plus one place for the terminator.
    char hex[41];
    to_hex(hex, sizeof hex, checksum_get_sum(sum), 20);
    checksum_destroy(sum);
    return hex;
}

// A filter is itself a list of operations, each standing for a kind and a name to let through. The
// test checks the two ready-made filters, then applies them and hand-made ones to short lists.
TEST(SyncOps, FiltersKeepOnlyWhatTheyName)
{
    sync_operations_t *target = lunward_sync_operations_get_target_filter("iqn.x");
    EXPECT_EQ(kinds_of(target), (std::vector<int>{19, 13, 14, 15, 16, 17, 18}));
    for (const sync_operations_t *f = target; f != nullptr; f = f->next) {
        // An unset host in a filter is the text "NULL", not a null pointer.
        EXPECT_STREQ(f->host_to_apply_sync, "NULL");
        EXPECT_STREQ(f->initiator_or_target, "iqn.x");
    }
    sync_operations_t *initiator = lunward_sync_operations_get_initiator_filter("iqn.i");
    EXPECT_EQ(kinds_of(initiator), (std::vector<int>{20, 21, 22, 23}));

    // The name sits where the operation itself carries it: in the old value for adding a member,
    // in the new value for creating a group.
    sync_operations_t *hg1 = make_list({{stmf_add_hostgroup_member, nullptr, "hg1", nullptr, nullptr}});
    sync_operations_t *tpg = make_list({{stmf_create_targetportalgroup, nullptr, nullptr, "tpg1", nullptr},
                                        {stmf_add_targetportalgroup_member, nullptr, "tpg1", nullptr, nullptr}});
    // Kind and name must both match. With the target filter for iqn.x, the add (13) and the alias
    // change (15) stay, iqn.y fails on its name, and the initiator add fails on its kind although
    // its name is iqn.x.
    struct {
        const char *name;
        const sync_operations_t *filter;
        std::vector<op> list;
        std::vector<int> kept;
    } cases[] = {
        {"host group: its members only", hg1,
         {{stmf_create_hostgroup, "n2", nullptr, "hg1", nullptr},
          {stmf_add_hostgroup_member, "n2", "hg1", "A", nullptr},
          {stmf_add_hostgroup_member, "n2", "hg2", "B", nullptr}},
         {8}},
        {"portal group: creation and portals", tpg,
         {{stmf_create_targetportalgroup, "n2", nullptr, "tpg1", nullptr},
          {stmf_add_targetportalgroup_member, "n2", "tpg1", "10.0.0.1", nullptr},
          {stmf_create_targetportalgroup, "n2", nullptr, "tpg2", nullptr}},
         {11, 12}},
        {"target: every operation of that target", target,
         {{stmf_target_add, "n2", nullptr, nullptr, "iqn.x"},
          {stmf_target_mod_alias, "n2", nullptr, "a", "iqn.x"},
          {stmf_target_add, "n2", nullptr, nullptr, "iqn.y"},
          {stmf_initiator_add, "n2", nullptr, nullptr, "iqn.x"}},
         {13, 15}},
        {"defaults never pass", target,
         {{stmf_defaults_alias, "n2", nullptr, "a", nullptr}, {stmf_defaults_isns, "n2", nullptr, "enabled", nullptr}},
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sync_operations_t *list = make_list(c.list);
        // The list goes in by address because the head itself can be dropped, as in the host group
        // row, where the creation comes first and only the member add stays. The return value is
        // the number of records left.
        EXPECT_EQ(lunward_apply_sync_filter(&list, c.filter), static_cast<int>(c.kept.size()));
        EXPECT_EQ(kinds_of(list), c.kept);
        lunward_sync_operations_free_list(list);
    }
    // A null filter lets everything stay but returns 0, so 0 alone does not mean that the list is
    // empty.
    sync_operations_t *list = make_list({{stmf_defaults_alias, "n2", nullptr, "a", nullptr}});
    EXPECT_EQ(lunward_apply_sync_filter(&list, nullptr), 0);
    EXPECT_EQ(lunward_sizeof_sync_operations_queue(list), 1);
    EXPECT_TRUE(lunward_sync_filter_contains(nullptr, lunward_sync_kinds_defaults));
    EXPECT_FALSE(lunward_sync_filter_contains(target, lunward_sync_kinds_defaults));
    EXPECT_TRUE(lunward_sync_filter_contains(target, lunward_sync_kinds_targets));
    EXPECT_STREQ(lunward_sync_object_type_str(24), "UNKNOWN");
    EXPECT_STREQ(lunward_sync_object_type_str(18), "stmf_target_mod_chapsecretp");
    for (sync_operations_t *l : {list, target, initiator, hg1, tpg})
        lunward_sync_operations_free_list(l);
}

// Compares digests of lists that differ in one respect at a time. Equal content gives equal
// digests, and the flags printed and filtered_out do not count, while written and the order of the
// records do.
TEST(SyncOps, ChecksumFollowsContentAndOrder)
{
    std::vector<op> ops = {{stmf_create_hostgroup, "n2", nullptr, "hg1", nullptr},
                           {stmf_add_hostgroup_member, "n2", "hg1", "A", nullptr}};
    sync_operations_t *a = make_list(ops);
    sync_operations_t *b = make_list(ops);
    sync_operations_t *swapped = make_list({ops[1], ops[0]});
    EXPECT_EQ(digest(nullptr), "null");
    EXPECT_EQ(digest(a), digest(b));
    b->printed = B_TRUE;
    b->filtered_out = B_TRUE;
    EXPECT_EQ(digest(a), digest(b));
    b->written = B_TRUE;
    EXPECT_NE(digest(a), digest(b));
    EXPECT_NE(digest(a), digest(swapped));
    // Texts follow each other without separators: where one ends matters
    // only through the fields that are set.
    sync_operations_t *c = make_list({{stmf_create_hostgroup, "n2", nullptr, "hg1x", nullptr}});
    // Host and new value run together as "n2" + "hg1x" in one list and "n2h" + "g1x" in the other,
    // both "n2hg1x", hence the equal digests.
    sync_operations_t *d = make_list({{stmf_create_hostgroup, "n2h", nullptr, "g1x", nullptr}});
    EXPECT_EQ(digest(c), digest(d));
    for (sync_operations_t *l : {a, b, swapped, c, d})
        lunward_sync_operations_free_list(l);
}

// Holds a handle with two nodes for the reports to name. Only node1 is marked local, which decides
// the (local) and (remote) labels in the text report's conflict line.
class Report : public ::testing::Test {
protected:
    void SetUp() override
    {
        handle = lunward_init();
        struct timeval t = {1, 0};
        for (const char *host : {"node1", "node2"}) {
            rpc_connections_t *c = lunward_rpc_connection_malloc_structure(nullptr, host, t, 2);
            c->is_localhost = strcmp(host, "node1") == 0 ? B_TRUE : B_FALSE;
            lunward_rpc_connection_append(&handle->rpc_connections, c);
        }
    }
    void TearDown() override
    {
        lunward_free_lunward_rpc_outbound_data(handle->lunward_rpc_outbound_data);
        lunward_handle_free(handle);
        free(handle);
    }
    // Returns what the report writes for the list. Printing also changes the list, marking its
    // records as written and printed, so a second call with the same list can give another result.
    std::string print(sync_operations_t *list, bool json)
    {
        handle->lunward_rpc_outbound_data->options_list.json_output = json;
        char *text = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&text, &size);
        lunward_sync_operations_print_data(handle, list, out);
        // open_memstream sets the pointer and size when the stream is flushed or closed, so they
        // are read only after this; the buffer is then the caller's to free.
        fclose(out);
        std::string s(text, size);
        free(text);
        return s;
    }
    // The JSON document with repeated keys kept, reshaped by Python into
    // "path=value" lines.
    std::string json_lines(const std::string &document)
    {
        // The process id keeps test processes that run side by side from writing the same file.
        std::string path = "/tmp/lunward_report_" + std::to_string(getpid()) + ".json";
        FILE *f = fopen(path.c_str(), "w");
        fwrite(document.data(), 1, document.size(), f);
        fclose(f);
        // The pairs hook turns each object into a list of tuples, so two "hg1" keys give two lines
        // where a dictionary would keep only the last. An empty object becomes an empty list and
        // prints nothing.
        std::string cmd =
            "python3 -c 'import json,sys\n"
            "def walk(p, v):\n"
            "    if isinstance(v, list) and v and isinstance(v[0], tuple):\n"
            "        [walk(p + \"/\" + k, x) for k, x in v]\n"
            "    elif isinstance(v, list):\n"
            "        [print(p + \"[]=\" + x) for x in v]\n"
            "    else:\n"
            "        print(p + \"=\" + v)\n"
            "walk(\"\", json.load(open(sys.argv[1]), object_pairs_hook=lambda p: p))' " +
            path;
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buffer[512];
        while (fgets(buffer, sizeof buffer, p) != nullptr)
            out += buffer;
        // Python exits with an error when the document does not parse, so the status checked below
        // is also the test that the JSON is valid. The file is removed only once Python has
        // finished with it.
        int status = pclose(p);
        unlink(path.c_str());
        EXPECT_EQ(status, 0) << document;
        return out;
    }
    lunward_handle_t *handle = nullptr;
};

// The report is grouped by its own order, not the list's: the radius secret is sixth in the list
// but expected first, and the alias conflict, last in the list, comes second.
TEST_F(Report, TextLinesPerNodeWithConflictNote)
{
    sync_operations_t *list = make_list({
        {stmf_create_hostgroup, "node2", nullptr, "hg1", nullptr},
        {stmf_add_hostgroup_member, "node2", "hg1", "iqn.a", nullptr},
        {stmf_target_add, "node2", nullptr, nullptr, "iqn.t"},
        {stmf_target_mod_alias, "node2", nullptr, "x", "iqn.t"},
        {stmf_target_mod_chapsecretp, "node2", "unset", "c2VjcmV0", "iqn.t"},
        {stmf_defaults_radius_secret, "node1", "old", "bmV3", nullptr},
        {stmf_defaults_alias, "node2", "b", "a", nullptr, true, "node1", "node2"},
    });
    std::string text = print(list, false);
    // The secrets must appear nowhere in the report, not merely be masked on the lines compared
    // below.
    EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos);
    EXPECT_EQ(text.find("bmV3"), std::string::npos);
    const char *expected[] = {
        "MODIFY   Default radius secret from \033[34m************\033[0m to \033[34m************\033[0m on node "
        "\033[37mnode1\033[0m\n",
        "\033[31mCONFLICT Default alias differs on nodes: (local)node1:'b' VS (remote)node2:'a'\033[0m\n",
        "CREATE   HostGroup \033[34mhg1\033[0m on node \033[37mnode2\033[0m with all members.\n",
        "ADD      HostGroup member \033[32miqn.a\033[0m to group \033[34mhg1\033[0m on node \033[37mnode2\033[0m\n",
        "CREATE   Target \033[32miqn.t\033[0m on host \033[37mnode2\033[0m\n",
        "MODIFY   Target \033[32miqn.t\033[0m \033[37mALIAS\033[0m from \033[34m<none>\033[0m to \033[34mx\033[0m on node "
        "\033[37mnode2\033[0m\n",
        "MODIFY   Target \033[32miqn.t\033[0m \033[37mCHAPSECRET\033[0m from \033[34m************\033[0m to "
        "\033[34m************\033[0m on node \033[37mnode2\033[0m\n",
        "\n\033[37mNote:\033[0m\n",
    };
    // Each search starts where the last match ended, so the lines must come in this order, though
    // other text may stand between them. A missing line leaves the position alone, and the later
    // ones are still checked.
    size_t at = 0;
    for (const char *line : expected) {
        size_t found = text.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << "\n--- in ---\n" << text;
        if (found != std::string::npos)
            at = found + strlen(line);
    }
    EXPECT_TRUE(lunward_get_conflict_occurred());
    // Every record counts as written after the report, the conflicting one included.
    for (sync_operations_t *o = list; o != nullptr; o = o->next)
        EXPECT_TRUE(o->written) << o->object_type;

    // Printed once: a second report of the same list prints nothing.
    EXPECT_EQ(print(list, false), "");
    lunward_sync_operations_free_list(list);
    // A null list gives no text at all, unlike the JSON report, which still prints its empty
    // blocks.
    EXPECT_EQ(print(nullptr, false), "");
}

// Where a record lands depends on the rest of the list: the alias of iqn.t goes under Add because
// node2 also creates that target, while iqn.u on node1 has no creation and goes under Set. In the
// iqn.v conflict the old value 'y' belongs to node2, yet node1:'x' is printed first, so the nodes'
// order decides and not old before new.
TEST_F(Report, JsonBlocksPerNodeConflictsApartSecretsMasked)
{
    sync_operations_t *list = make_list({
        {stmf_add_hostgroup_member, "node2", "hg1", "iqn.a", nullptr},
        {stmf_add_hostgroup_member, "node2", "hg1", "iqn.b", nullptr},
        {stmf_target_add, "node2", nullptr, nullptr, "iqn.t"},
        {stmf_target_mod_alias, "node2", nullptr, "x", "iqn.t"},
        {stmf_target_mod_chapsecretp, "node1", "unset", "c2VjcmV0", "iqn.u"},
        {stmf_defaults_radius_secret, "node1", nullptr, "bmV3", nullptr},
        {stmf_defaults_alias, "node2", "b", "a", nullptr, true, "node1", "node2"},
        {stmf_target_mod_alias, "node2", "y", "x", "iqn.v", true, "node2", "node1"},
    });
    std::string document = print(list, true);
    EXPECT_EQ(document.find("c2VjcmV0"), std::string::npos);
    EXPECT_EQ(document.find("bmV3"), std::string::npos);
    // Paths are compared instead of raw text, so the layout of the document does not matter here.
    std::string lines = json_lines(document);
    for (const char *line : {"/Nodes/node1/Defaults/Set/RadiusSecret=************\n",
                             "/Nodes/node1/Targets/Set/iqn.u/Chapsecret=************\n",
                             "/Nodes/node2/HostGroup/Add/hg1=iqn.a\n/Nodes/node2/HostGroup/Add/hg1=iqn.b\n",
                             "/Nodes/node2/Targets/Add/iqn.t/Alias=x\n",
                             "/Conflicts/Defaults/Alias=node1:'b' VS node2:'a'\n",
                             "/Conflicts/Targets/iqn.v/Alias=node1:'x' VS node2:'y'\n"})
        EXPECT_NE(lines.find(line), std::string::npos) << line << "\n--- in ---\n" << lines << document;
    // The alias conflict is node2's only defaults record, so it must show under Conflicts and
    // leave no setting for that node.
    EXPECT_EQ(lines.find("/Nodes/node2/Defaults/Set"), std::string::npos) << lines;
    EXPECT_EQ(document.find("Note:"), std::string::npos);
    lunward_sync_operations_free_list(list);

    // No records: every node's blocks, empty, and an empty conflicts block.
    std::string empty = print(nullptr, true);
    EXPECT_EQ(json_lines(empty), "");
    // The blocks are looked for in the raw document, because empty objects leave no path lines to
    // search.
    for (const char *block : {"\"node1\"", "\"node2\"", "\"Initiators\"", "\"TargetPortalGroup\"", "\"Conflicts\""})
        EXPECT_NE(empty.find(block), std::string::npos) << block << "\n" << empty;
}

}  // namespace
