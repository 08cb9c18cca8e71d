// The COMSTAR replay and the sync job against scripted cluster answers:
// which procedures run on which nodes, what the entry records and whether
// it leaves the queue; the sync job's node rule, its merge at the second
// equal check and its stop on pending changes; the job countdowns; the
// pool backup's lines after a backup that worked or failed.  Also the
// default operations where they need no other node: the replay's filter
// records as the library's filter, the file copy, and a pool backup whose
// pool is not here.
#include "lunward/lib/connections.h"
#include "lunward/lib/event_queue.h"
#include "lunward/lib/families.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/sync/sync_ops.h"
#include "lunward/sysevent/children.h"
#include "lunward/sysevent/cluster_ops.h"
#include "lunward/sysevent/entries.h"
#include "lunward/sysevent/jobs.h"
#include "lunward/sysevent/queue_processor.h"
#include "lunward/sysevent/replay.h"
#include "platform_test_dir.h"
#include "temp_root.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// What the scripted cluster answers and what it was asked.
struct Script {
    // The defaults make node1 both the local node and the one whose name sorts first, which is the
    // node allowed to run the sync job. Tests that need the other role change local.
    std::vector<std::string> nodes = {"node1", "node2"};
    std::string local = "node1";
    // Hosts without an entry read as 0 through the map's index operator, so a test lists only the
    // nodes that should fail.
    std::map<std::string, int> codes;      // per host, for every procedure but 67
    std::map<std::string, int> pending;    // per host, answer of procedure 67
    bool node2_down = false;
    int check_changes = 0;
    std::string checksum;
    std::vector<std::string> calls;        // "call@host"
    std::vector<std::string> filters;      // "kind old new name" of each check
    std::vector<std::string> checks;       // caller of each check
    int merges = 0;
    // Used up from the front, one per copy; once the list is empty every further copy succeeds.
    std::vector<int> rsync_codes;          // answers of successive copies
    std::vector<std::string> copies;       // "local>remote" of each copy
    std::vector<int> backup_codes;         // answers of successive pool backups
    std::vector<std::string> backups;      // the pool each backup was asked for
} script;

// Marks a connection as usable. It points at nothing, so it may be compared with null but not
// dereferenced or handed to the RPC library.
CLIENT *const up = reinterpret_cast<CLIENT *>(0x1);

// Builds a fresh list from the script, so a change to node2_down or nodes takes effect at the next
// call and not on a list already made.
rpc_connections_t *make_connections()
{
    rpc_connections_t *list = nullptr;
    for (const auto &name : script.nodes) {
        rpc_connections_t *c = lunward_rpc_connection_malloc_structure(nullptr, name.c_str(), {0, 0}, 2);
        c->is_localhost = name == script.local ? B_TRUE : B_FALSE;
        // A node that is down has an error text and a null handle; fake_call_all goes by the
        // handle.
        if (name == "node2" && script.node2_down)
            c->RPC_connection_error = strdup("down");
        else
            c->clnt_handle = up;
        lunward_rpc_connection_append(&list, c);
    }
    return list;
}

// The marker handles are cleared before the library shuts the list down, because they are not real
// clients and must not be closed as such.
void drop_connections(rpc_connections_t *list)
{
    for (rpc_connections_t *c = list; c != nullptr; c = c->next)
        c->clnt_handle = nullptr;
    lunward_rpc_connection_shutdown_all(list);
}

// Hands out an array and names from the heap, which fake_free_nodes releases. With no nodes the
// array stays null and the count 0.
void fake_list_nodes(char ***names, int *count)
{
    *count = static_cast<int>(script.nodes.size());
    *names = nullptr;
    if (*count == 0)
        return;
    *names = static_cast<char **>(calloc(script.nodes.size(), sizeof(char *)));
    for (size_t i = 0; i < script.nodes.size(); i++)
        (*names)[i] = strdup(script.nodes[i].c_str());
}

void fake_free_nodes(char **names, int count)
{
    for (int i = 0; i < count; i++)
        free(names[i]);
    free(names);
}

bool fake_is_local(const char *name)
{
    return script.local == name;
}

rpc_connections_t *fake_connect(struct timeval, struct timeval, int)
{
    return make_connections();
}

// Stands in for the call to the whole cluster. It honours the skip, local-only and remote-only
// flags, writes down each call as text and appends one reply per node reached.
int fake_call_all(lunward_handle_t *handle, lunward_rpc_outbound_data_t *request, const char *call_name,
                  lunward_rpc_stub_t stub, lunward_rpc_returned_data_list_t **replies, boolean_t)
{
    // The first pass takes the local node and the second the others, so the recorded order does
    // not depend on the connection list: node1 comes before node2 in the expected strings.
    for (int pass = 0; pass < 2; pass++)
        for (rpc_connections_t *c = handle->rpc_connections; c != nullptr; c = c->next) {
            bool local = c->is_localhost;
            if ((pass == 0) != local || c->skip_this_connection)
                continue;
            if ((local && request->options_list.remote_only) || (!local && request->options_list.local_only))
                continue;
            std::string host = c->hostname;
            // The question about pending changes has its own answers, so a test can let the
            // procedures succeed while a node still reports queued changes.
            int code = stub == sysevt_comstar_evt_in_queue_1 ? script.pending[host] : script.codes[host];
            // A dead connection overrides whatever code the script holds for that host.
            if (c->clnt_handle == nullptr)
                code = LUNWARD_ERR_CALL_FAILED;
            // The text carries the arguments that matter to the tests: members a and b of a group
            // give "remove-tg-member -a -b", a rename from t1 to t2 gives "modify-target t1>t2",
            // and portal groups follow as "tpgs=p1,p2".
            std::string what = call_name;
            if (request->group_list != nullptr)
                for (group_list_members_t *m = request->group_list->members; m != nullptr; m = m->next)
                    what += std::string(" -") + m->group_member_name;
            if (request->target_node_name != nullptr && request->new_target_node_name != nullptr)
                what += std::string(" ") + request->target_node_name + ">" + request->new_target_node_name;
            if (request->tpgs_to_remove != nullptr)
                what += std::string(" tpgs=") + request->tpgs_to_remove;
            // Pending questions are left out of the record, otherwise each filtered sync would add
            // them to the expected calls.
            if (stub != sysevt_comstar_evt_in_queue_1)
                script.calls.push_back(what + "@" + host);
            lunward_rpc_returned_data_t *reply = lunward_malloc_rpc_returned_data(B_FALSE, B_TRUE);
            // The reply names its node, which ties the code to the host that gave it. The function
            // itself returns 0 even when a node failed, so failures are visible only in the
            // replies.
            reply->local_hostname = strdup(host.c_str());
            reply->return_code = code;
            lunward_append_rpc_returned_data_entry(replies, reply, 0);
        }
    return 0;
}

int fake_alua_state(boolean_t *enabled, uint32_t *node)
{
    *enabled = B_FALSE;
    *node = 0;
    return 0;
}

boolean_t fake_alua_config(lunward_handle_t *)
{
    return B_FALSE;
}

// Records who asked and with which filter, then answers with the scripted differences and
// checksum. Null filter fields are written as "-", so a record for target group tg1 reads
// "stmf_add_targetgroup_member tg1 - -".
int fake_check(lunward_handle_t *, const QZEventMan_sync_filter_t *filter, int count, const char *caller,
               QZEventMan_sync_check_t *out)
{
    script.checks.push_back(caller);
    for (int i = 0; i < count; i++) {
        auto t = [](const char *s) { return std::string(s != nullptr ? s : "-"); };
        script.filters.push_back(t(filter[i].kind) + " " + t(filter[i].old_value) + " " + t(filter[i].new_value) +
                                 " " + t(filter[i].name));
    }
    out->changes_found = script.check_changes;
    out->changes = script.check_changes;
    snprintf(out->checksum, sizeof out->checksum, "%s", script.checksum.c_str());
    return 0;
}

int fake_merge(lunward_handle_t *, void *)
{
    script.merges++;
    return 0;
}

// Copies nothing; it notes the paths and gives the next scripted code. Content found at a
// destination therefore did not come from here.
int fake_rsync(rpc_connections_t *, lunward_rpc_outbound_data_t *, const char *local, const char *remote)
{
    script.copies.push_back(std::string(local) + ">" + remote);
    int code = script.rsync_codes.empty() ? 0 : script.rsync_codes.front();
    if (!script.rsync_codes.empty())
        script.rsync_codes.erase(script.rsync_codes.begin());
    return code;
}

// Notes the pool the handle carries at the time of the call, which shows what name the caller put
// there.
int fake_backup(lunward_handle_t *handle)
{
    script.backups.push_back(handle->zpool_cmd_line_arg != nullptr ? handle->zpool_cmd_line_arg : "(none)");
    int code = script.backup_codes.empty() ? 0 : script.backup_codes.front();
    if (!script.backup_codes.empty())
        script.backup_codes.erase(script.backup_codes.begin());
    return code;
}

// The table is filled by position, so its entries must keep the order of the structure's members.
// The pool backup is not scripted here; the one test that needs it sets the member in its own
// copy.
const QZEventMan_cluster_ops_t fake_ops = {
    fake_list_nodes, fake_free_nodes, fake_is_local, fake_connect, drop_connections, fake_call_all, nullptr, fake_alua_state,
    fake_alua_config, fake_check, fake_merge, nullptr, nullptr, nullptr, fake_rsync,
};

// Fixture for tests against the scripted cluster. The script, the operations table, the saved
// checksum, the repeating jobs and the clock all outlive a test within the process, so they are
// set or dropped around each one.
class Scripted : public TempRoot {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        script = Script();
        QZEventMan_set_cluster_ops(&fake_ops);
        // The checksum is held outside the script; one left by an earlier test could turn a first
        // check into the second equal one and cause a merge.
        QZEventMan_clear_sync_checksum();
    }
    void TearDown() override
    {
        // Null puts the default operations back, so later tests do not run against the fakes.
        QZEventMan_set_cluster_ops(nullptr);
        QZEventMan_free_repeating_jobs();
        QZEventMan_set_clock(nullptr);
        TempRoot::TearDown();
    }
    // Queues one COMSTAR change and returns its loaded entry (the queue).
    qzm_eventq_node_t *queue_change(const char *type, const char *op, const char *name, const char *arg,
                                    const char *members)
    {
        // The entry takes a writable character pointer, hence the copy. Null members stay null and
        // do not become an empty string.
        std::string m = members != nullptr ? members : "";
        EXPECT_EQ(QZEventMan_write_to_on_disc_queue(
                      QZEventMan_create_comstar_event_node(name, op, type, arg, members ? m.data() : nullptr, nullptr)),
                  0);
        // The entry is loaded from disk again, so the replay gets it in the form a queue run would
        // see, with its file path set.
        qzm_eventq_node_t *queue = nullptr;
        QZEventMan_read_queue_from_disk(&queue);
        return queue;
    }
    // One queue run's worth of replay: connect, replay, free.
    void replay(qzm_eventq_node_t *queue)
    {
        rpc_connections_t *connections = make_connections();
        // The queue holds a single entry here, so the same pointer serves as both the queue and
        // the entry.
        QZEventMan_process_comstar_queue_event(connections, queue, queue);
        drop_connections(connections);
    }
};

std::string joined(const std::vector<std::string> &v)
{
    std::string out;
    for (const auto &s : v)
        out += (out.empty() ? "" : "; ") + s;
    return out;
}

TEST_F(Scripted, ReplayRowsAgainstScriptedReplies)
{
    // Creating and modifying a target run the filtered sync with the same seven kinds, each
    // narrowed to the target's name.
    const std::string target_filter =
        "stmf_target_add_tpg - - t1; stmf_target_add - - t1; stmf_target_mod_auth - - t1; stmf_target_mod_alias - - "
        "t1; stmf_target_mod_chapuser - - t1; stmf_target_mod_chapsecret - - t1; stmf_target_mod_chapsecretp - - t1";
    // One queued change and what its replay must do. Types and operations match whatever their
    // case, as the TARGETGROUP and Modify row shows. Unknown ones, such as rename or bogus, leave
    // the queue without a call.
    struct Case {
        const char *type, *op, *name, *arg, *members;
        // For a target group delete, ENXIO or EPERM from node2 still lets the entry go, while
        // ETIMEDOUT and EHOSTDOWN keep it for another run.
        std::map<std::string, int> codes;
        // A group modify with members removes them by calls on both nodes and runs no filtered
        // sync; without members it makes no call and runs the sync. A target modify finishes the
        // portal group call on both nodes before the rename starts.
        std::string calls;
        // An empty string means no filtered sync ran. Creating a target portal group is the
        // opposite case: it makes no call and relies on the sync with two records.
        std::string filters;
        bool removed;
        const char *reason;  // part of the reason when the entry stays
    } cases[] = {
        {"targetGroup", "create", "tg1", nullptr, nullptr, {}, "create-tg@node1; create-tg@node2",
         "stmf_add_targetgroup_member tg1 - -", true, nullptr},
        {"TARGETGROUP", "Modify", "tg1", nullptr, "a b", {}, "remove-tg-member -a -b@node1; remove-tg-member -a -b@node2",
         "", true, nullptr},
        {"targetGroup", "modify", "tg1", nullptr, nullptr, {}, "", "stmf_add_targetgroup_member tg1 - -", true, nullptr},
        {"targetGroup", "delete", "tg1", nullptr, nullptr, {{"node2", ENXIO}}, "delete-tg@node1; delete-tg@node2", "",
         true, nullptr},
        {"targetGroup", "delete", "tg1", nullptr, nullptr, {{"node2", ETIMEDOUT}}, "delete-tg@node1; delete-tg@node2",
         "", false, "Timeout connecting to node2."},
        {"targetGroup", "delete", "tg1", nullptr, nullptr, {{"node2", EHOSTDOWN}}, "delete-tg@node1; delete-tg@node2",
         "", false, "Host down when connecting to node2."},
        {"targetGroup", "delete", "tg1", nullptr, nullptr, {{"node2", EPERM}}, "delete-tg@node1; delete-tg@node2", "",
         true, nullptr},
        {"targetGroup", "rename", "tg1", nullptr, nullptr, {}, "", "", true, nullptr},
        {"hostGroup", "create", "hg1", nullptr, nullptr, {}, "create-hg@node1; create-hg@node2",
         "stmf_add_hostgroup_member hg1 - -", true, nullptr},
        {"hostGroup", "modify", "hg1", nullptr, "i1", {}, "remove-hg-member -i1@node1; remove-hg-member -i1@node2", "",
         true, nullptr},
        {"targetPortalGroup", "create", "tpg1", nullptr, nullptr, {}, "",
         "stmf_create_targetportalgroup - tpg1 -; stmf_add_targetportalgroup_member tpg1 - -", true, nullptr},
        {"targetPortalGroup", "modify", "tpg1", nullptr, nullptr, {}, "", "", true, nullptr},
        {"targetPortalGroup", "delete", "tpg1", nullptr, nullptr, {}, "delete-tpg@node1; delete-tpg@node2", "", true,
         nullptr},
        {"target", "create", "t1", nullptr, nullptr, {}, "create-target@node1; create-target@node2", target_filter, true,
         nullptr},
        {"target", "modify", "t1", "t2", "p1 p2", {},
         "modify-target tpgs=p1,p2@node1; modify-target tpgs=p1,p2@node2; modify-target t1>t2@node1; modify-target "
         "t1>t2@node2",
         target_filter, true, nullptr},
        {"target", "delete", "t1", nullptr, nullptr, {{"node2", ETIMEDOUT}}, "delete-target@node1; delete-target@node2",
         "", false, "Remote host(s) are down - operation cannot be applied currently."},
        {"initiator", "delete", "iqn.x", nullptr, nullptr, {}, "delete-initiator@node1; delete-initiator@node2", "", true,
         nullptr},
        {"logicalUnit", "create", "600144F0", nullptr, nullptr, {}, "", "", true, nullptr},
        {"view", "modify", "600144F0", "1", nullptr, {}, "", "", true, nullptr},
        {"view", "create", "600144F0", nullptr, nullptr, {}, "", "", true, nullptr},
        {"view", "create", "600144F000000000000000000000000A", "3", nullptr, {}, "", "", true, nullptr},
        {"bogus", "create", "x", nullptr, nullptr, {}, "", "", true, nullptr},
    };
    for (const auto &c : cases) {
        std::string row = std::string(c.type) + ":" + c.op;
        // A new script for each row, since calls and filters pile up and the codes of one row must
        // not reach the next.
        script = Script();
        script.codes = c.codes;
        qzm_eventq_node_t *queue = queue_change(c.type, c.op, c.name, c.arg, c.members);
        ASSERT_NE(queue, nullptr) << row;
        replay(queue);
        EXPECT_EQ(joined(script.calls), c.calls) << row;
        EXPECT_EQ(joined(script.filters), c.filters) << row;
        // The flag in memory and the file on disk are checked separately, because both have to
        // agree on whether the entry is gone.
        EXPECT_EQ(queue->admin.queue_file_removed != 0, c.removed) << row;
        EXPECT_EQ(access(queue->queue_file, F_OK) != 0, c.removed) << row;
        if (c.reason != nullptr) {
            EXPECT_STREQ(queue->admin.queue_reason, c.reason) << row;
        }
        // The entry is freed before the folder is emptied, as freeing it may write its meta file.
        // Entries that stayed would otherwise be loaded with the next row's change.
        QZEventMan_free_queue(&queue);
        (void)!system(("rm -f '" + at("/opt/VNQ/QZM-5/event-queue") + "'/*").c_str());
    }
}

TEST_F(Scripted, CreateWithPeerDownStaysThenCallsOnlyThePeer)
{
    // Set before the replay builds its connections, so node2 gets a null handle there.
    script.node2_down = true;
    qzm_eventq_node_t *queue = queue_change("targetGroup", "create", "tg1", nullptr, nullptr);
    replay(queue);
    // The peer is tried (and gives no reply) like every node that lacks the change.
    EXPECT_EQ(joined(script.calls), "create-tg@node1; create-tg@node2");
    EXPECT_FALSE(queue->admin.queue_file_removed);
    // The filtered sync found the peer down too: the reason says so.
    EXPECT_STREQ(queue->admin.queue_reason, "Remote host(s) are down - operation cannot be applied currently.");
    QZEventMan_free_queue(&queue);  // saves the node lists in the meta file

    // A second run with the peer still down: no new line, the peer stays attempted.
    QZEventMan_read_queue_from_disk(&queue);
    ASSERT_NE(queue, nullptr);
    // The node list comes from the meta file now, which proves that the failed attempt outlives
    // the entry in memory.
    ASSERT_NE(queue->admin.nodes_attempted_run_on, nullptr);
    EXPECT_STREQ(queue->admin.nodes_attempted_run_on->node, "node2");
    script.calls.clear();
    // node2 answers again from here on. node1 is already recorded as done, so only node2 may be
    // called, and its success completes the entry.
    script.node2_down = false;
    replay(queue);
    EXPECT_EQ(joined(script.calls), "create-tg@node2");
    EXPECT_TRUE(queue->admin.queue_file_removed);
    // Success does not take the node off the attempted list: node2 is on both lists afterwards.
    // The lookup ignores case, so NODE2 finds node2.
    EXPECT_TRUE(QZEventMan_check_if_event_applied_to_node(queue->admin.nodes_attempted_run_on, "NODE2"));
    EXPECT_TRUE(QZEventMan_check_if_event_applied_to_node(queue->admin.nodes_run_on, "node2"));
    QZEventMan_free_queue(&queue);
}

TEST_F(Scripted, EntryAppliedEverywhereWaitsUntouched)
{
    qzm_eventq_node_t *queue = queue_change("targetGroup", "delete", "tg1", nullptr, nullptr);
    // Both nodes are marked as done before the replay, the second in another case, so no node
    // lacks the change. The replay then makes no call and does not remove the entry either.
    QZEventMan_add_to_event_node_list(queue, &queue->admin.nodes_run_on, "node1", B_TRUE);
    QZEventMan_add_to_event_node_list(queue, &queue->admin.nodes_run_on, "Node2", B_TRUE);
    replay(queue);
    EXPECT_TRUE(script.calls.empty());
    EXPECT_FALSE(queue->admin.queue_file_removed);
    QZEventMan_free_queue(&queue);
}

TEST_F(Scripted, NodeRule)
{
    // With two nodes the one whose name sorts first may sync, whatever the order of the list:
    // nodeA passes although nodeB is listed first. Ignoring pending changes lifts that rule. Fewer
    // than two nodes count as hosts down, more than two as the wrong number, and two equal names
    // pass.
    struct Case {
        std::vector<std::string> nodes;
        const char *local;
        boolean_t ignore_pending;
        int result;
    } cases[] = {
        {{"nodeB", "nodeA"}, "nodeA", B_FALSE, 0},
        {{"nodeB", "nodeA"}, "nodeB", B_FALSE, QZEVENTMAN_SYNC_NOT_MASTER},
        {{"nodeB", "nodeA"}, "nodeB", B_TRUE, 0},
        {{"n1", "n2", "n3"}, "n1", B_FALSE, QZEVENTMAN_SYNC_NOT_TWO_NODES},
        {{"n1"}, "n1", B_FALSE, QZEVENTMAN_SYNC_HOSTS_DOWN},
        {{}, "n1", B_FALSE, QZEVENTMAN_SYNC_HOSTS_DOWN},
        {{"same", "same"}, "same", B_FALSE, 0},
    };
    for (const auto &c : cases) {
        script.nodes = c.nodes;
        script.local = c.local;
        EXPECT_EQ(QZEventMan_check_nodes_for_sync(c.ignore_pending), c.result) << c.local << " " << c.nodes.size();
    }
}

TEST_F(Scripted, SyncJobMergesAtTheSecondEqualCheckOnTheMasterOnly)
{
    script.check_changes = 3;
    script.checksum = std::string(40, 'a');
    // The sync as the repeating job runs it: no filter, no merging at once, and pending changes
    // respected.
    auto run = [] { return QZEventMan_comstar_sync(nullptr, B_FALSE, B_FALSE, "test", nullptr, 0); };
    // The first check only saves its checksum. The second finds the same one, merges and clears
    // it, so the third is a first check again.
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(script.merges, 0);
    EXPECT_STREQ(QZEventMan_get_sync_checksum(), script.checksum.c_str());
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(script.merges, 1);
    EXPECT_EQ(QZEventMan_get_sync_checksum(), nullptr);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(script.merges, 1);  // a merge needs two equal checks again

    // Differences that change every run are never merged.
    QZEventMan_clear_sync_checksum();
    // Five runs with five different checksums: each replaces the saved one and none equals its
    // predecessor, so the merge count stays at 1.
    for (char c : std::string("bcdef")) {
        script.checksum = std::string(40, c);
        run();
    }
    EXPECT_EQ(script.merges, 1);

    // A check without differences forgets the saved checksum.
    script.check_changes = 0;
    // Saved at this point is the checksum of the last loop round, so the null afterwards shows
    // that this run cleared it.
    run();
    EXPECT_EQ(QZEventMan_get_sync_checksum(), nullptr);

    // Pending changes anywhere stop the run before the check and forget it.
    script.check_changes = 3;
    // Saves a checksum again, so that the stop on pending changes has something to forget.
    run();
    ASSERT_NE(QZEventMan_get_sync_checksum(), nullptr);
    script.pending["node2"] = 1;
    // Taken before the three runs that must stop early; the same count after each stop shows that
    // none of them reached the check.
    size_t checks = script.checks.size();
    EXPECT_EQ(run(), QZEVENTMAN_SYNC_PENDING);
    EXPECT_EQ(script.checks.size(), checks);
    EXPECT_EQ(QZEventMan_get_sync_checksum(), nullptr);

    // A down node stops it too; the other node never checks.
    script.pending.clear();
    script.node2_down = true;
    EXPECT_EQ(run(), QZEVENTMAN_SYNC_HOSTS_DOWN);
    script.node2_down = false;
    // node2 sorts after node1, so as the local node it is not the master.
    script.local = "node2";
    EXPECT_EQ(run(), QZEVENTMAN_SYNC_NOT_MASTER);
    EXPECT_EQ(script.checks.size(), checks);

    // The replay's filtered sync merges at once and ignores pending changes.
    script.pending["node1"] = 1;
    QZEventMan_sync_filter_t filter[] = {{"stmf_add_targetgroup_member", "tg1", nullptr, nullptr}};
    // No checksum is saved and the local node is still node2, yet this run merges: it needs
    // neither a second equal check nor the master role.
    EXPECT_EQ(QZEventMan_comstar_sync(nullptr, B_TRUE, B_TRUE, "filtered", filter, 1), 0);
    EXPECT_EQ(script.merges, 2);
}

// The clock callback is a plain function and cannot carry state, so the time is a global. Tests
// that install the clock set it first.
time_t fake_now;
time_t fake_clock(void)
{
    return fake_now;
}

TEST_F(Scripted, JobCountdownsAndTheIdleLimit)
{
    fake_now = 1000000;
    QZEventMan_set_clock(fake_clock);
    QZEventMan_create_repeating_jobs();
    // The first 59 ticks must find nothing due and the 60th exactly one job.
    for (int tick = 1; tick < 60; tick++)
        ASSERT_EQ(QZEventMan_dec_repeating_jobs(), 0) << tick;
    EXPECT_EQ(QZEventMan_dec_repeating_jobs(), 1);  // the vCentre check, every 60 ticks

    // Without the marker the vCentre job queues nothing; with it, a checker entry.
    qzm_eventq_node_t *queue = nullptr;
    QZEventMan_run_repeating_jobs(nullptr);
    QZEventMan_read_queue_from_disk(&queue);
    EXPECT_EQ(queue, nullptr);
    mkdir(at("/opt/VNQ/QZM-5/etc").c_str(), 0755);
    // The marker is an empty file, so its presence alone counts.
    std::ofstream(at("/opt/VNQ/QZM-5/etc/.vcnt")) << "";
    // Makes the job due at once instead of after another 60 ticks.
    QZEventMan_zero_repeating_job_counter(RUNNER_check_vcentre_connection);
    QZEventMan_run_repeating_jobs(nullptr);
    QZEventMan_read_queue_from_disk(&queue);
    ASSERT_NE(queue, nullptr);
    EXPECT_EQ(queue->event_type, QZEVENT_vCenter_checker);
    QZEventMan_free_queue(&queue);

    // The replay keeps postponing the sync, but 300 s idle forces it.
    EXPECT_TRUE(script.checks.empty());
    QZEventMan_reset_repeating_job_counter(RUNNER_check_comstar_sync);
    // No tick follows this reset, so the countdown stays at 300 and cannot start the sync itself;
    // what happens next comes from the idle limit.
    EXPECT_EQ(QZEventMan_find_repeating_job(RUNNER_check_comstar_sync)->countdown_timer, 300);
    // The limit has to be exceeded, not just reached: the clock started at 1000000, so 1000300
    // does not force the sync and 1000301 does.
    fake_now += 300;
    QZEventMan_run_repeating_jobs(nullptr);
    EXPECT_TRUE(script.checks.empty());
    fake_now += 1;
    QZEventMan_run_repeating_jobs(nullptr);
    // The recorded caller shows that the job runner asked for the check, and that it did so once.
    EXPECT_EQ(joined(script.checks), "QZEventMan_run_repeating_jobs");
}

// A file that cannot be opened gives an empty string, so a log not yet written counts as one
// without lines.
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The search resumes one character after each hit, so overlapping matches count as well.
size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        n++;
    return n;
}

// Fixture for entries handled one queue run at a time. Each run loads the queue from disk and
// frees it again, so anything a later run knows of an earlier one was kept on disk or in the
// process, not in the entry's memory.
class Copies : public Scripted {
protected:
    // One queue run's handling of the only entry; true when it left the queue.
    bool run()
    {
        qzm_eventq_node_t *queue = nullptr;
        QZEventMan_read_queue_from_disk(&queue);
        // An ASSERT cannot be used in a function that returns a value, so the null case is
        // reported here and left by the return below.
        EXPECT_NE(queue, nullptr);
        if (queue == nullptr)
            return true;
        rpc_connections_t *connections = make_connections();
        QZEventMan_handle_entry(queue, queue, QZEventMan_get_child_queue_head(), connections);
        drop_connections(connections);
        // The flag belongs to the entry, so it is read before the queue is freed.
        bool removed = queue->admin.queue_file_removed != 0;
        QZEventMan_free_queue(&queue);
        return removed;
    }
    // Reads the whole log each time, so the counts cover everything since the test began, not just
    // the last run.
    std::string log() { return slurp(at("/opt/VNQ/QZM-5/log/QZEventMan.log")); }
};

TEST_F(Copies, FileSyncRetriesQuietlyUntilThePeerIsBack)
{
    ASSERT_EQ(QZEventMan_write_to_on_disc_queue(QZEventMan_create_sync_file_node("/etc/a", "/etc/b")), 0);
    // Two interrupted copies and one that works. The interruption is logged at the first run only,
    // and the recovery line appears because there had been a failure before.
    script.rsync_codes = {EINTR, EINTR, 0};
    EXPECT_FALSE(run());
    EXPECT_FALSE(run());
    EXPECT_EQ(count_of(log(), "sync file '/etc/a' returned INTR: 4"), 1u);
    EXPECT_TRUE(run());
    EXPECT_EQ(count_of(log(), "remote node recovered - sync file successful"), 1u);
    EXPECT_EQ(joined(script.copies), "/etc/a>/etc/b; /etc/a>/etc/b; /etc/a>/etc/b");

    // A vanished file ends the entry; another error keeps it, logged once.
    ASSERT_EQ(QZEventMan_write_to_on_disc_queue(QZEventMan_create_sync_file_node("/etc/c", "/etc/c")), 0);
    script.rsync_codes = {ENOENT};
    EXPECT_TRUE(run());
    EXPECT_EQ(count_of(log(), "rsync file disappeared: /etc/c...ignoring"), 1u);
    ASSERT_EQ(QZEventMan_write_to_on_disc_queue(QZEventMan_create_sync_file_node("/etc/d", "/etc/d")), 0);
    // EIO is error 5. It keeps the entry as EINTR does but has its own line, again written once
    // for two failing runs.
    script.rsync_codes = {EIO, EIO};
    EXPECT_FALSE(run());
    EXPECT_FALSE(run());
    EXPECT_EQ(count_of(log(), "sync file '/etc/d' returned error: 5"), 1u);
}

TEST_F(Copies, VolumeCacheCopiesLiveToStableHereAndOnThePeers)
{
    std::string folder = at("/opt/VNQ/QZM-5/etc");
    mkdir(folder.c_str(), 0755);
    mkdir((folder + "/volume-cache").c_str(), 0755);
    // The live file is missing: nothing to copy, the entry goes.
    ASSERT_EQ(QZEventMan_write_to_on_disc_queue(
                  QZEventMan_create_zpool_cache_sync_node(QZEVENT_zpool_cache_sync, "tank", 7)),
              0);
    // The missing live file is found before any copy is tried, so no path is recorded and the
    // entry leaves with one log line.
    EXPECT_TRUE(run());
    EXPECT_TRUE(script.copies.empty());
    EXPECT_EQ(count_of(log(), "skipping sync as pool has been exported"), 1u);

    std::ofstream(folder + "/volume-cache/tank.cache-live") << "cache bytes";
    ASSERT_EQ(QZEventMan_write_to_on_disc_queue(
                  QZEventMan_create_zpool_cache_sync_node(QZEVENT_zpool_cache_sync, "tank", 7)),
              0);
    // The interrupted copy to the peer keeps the entry; the next run repeats it and ends the
    // entry.
    script.rsync_codes = {EINTR, 0};
    EXPECT_FALSE(run());
    EXPECT_EQ(count_of(log(), "pool 'tank' cache file rsync returned INTR: 4"), 1u);
    EXPECT_TRUE(run());
    // The fake copy writes nothing, so the stable file's content must come from the local copy
    // step.
    EXPECT_EQ(slurp(folder + "/volume-cache/tank.cache"), "cache bytes");
    EXPECT_EQ(script.copies.size(), 2u);
    EXPECT_NE(script.copies[0].find("/volume-cache/tank.cache-live>"), std::string::npos);

    // A pool name that is no single path component names no cache file.
    ASSERT_EQ(QZEventMan_write_to_on_disc_queue(
                  QZEventMan_create_zpool_cache_sync_node(QZEVENT_zpool_cache_sync, "../volume-cache/tank", 7)),
              0);
    // This name would lead back to the live file that exists by now, so a plain lookup would
    // succeed and copy it. The unchanged count of 2 shows that the name itself is refused, and the
    // entry still leaves the queue.
    EXPECT_TRUE(run());
    EXPECT_EQ(script.copies.size(), 2u);
}

TEST_F(Copies, VcenterAlertsOncePerLossAndOnceAnHour)
{
    time_t start = 5000000;
    fake_now = start;
    QZEventMan_set_clock(fake_clock);
    std::string etc = at("/opt/VNQ/QZM-5/etc");
    mkdir(etc.c_str(), 0755);
    std::ofstream(etc + "/.vcnt") << "";
    mkdir(at("/opt/VNQ/QZM-5/bin").c_str(), 0755);
    std::string code = root + "/code";
    std::string script_path = at(QZEVENTMAN_HANDLER_SCRIPT);
    // The script reads its exit code from a file, so each check can end differently without
    // rewriting the script.
    std::ofstream(script_path) << "#!/bin/sh\nexit $(cat '" << code << "')\n";
    chmod(script_path.c_str(), 0755);
    // One check that ends with the code; the alerts it queued, by type.
    auto check = [&](int exit_code) {
        std::ofstream(code) << exit_code;
        EXPECT_EQ(QZEventMan_write_to_on_disc_queue(QZEventMan_create_vcentre_check_node()), 0);
        // The entry is still queued when the run returns, because the result is known only once
        // the child has ended.
        EXPECT_FALSE(run());
        qzm_child_pid_queue_t **kids = QZEventMan_get_child_queue_head();
        for (int i = 0; i < 3000 && *kids != nullptr; i++) {  // up to a minute on a loaded machine
            // The child ends in its own time, so it is polled every 20 ms until the list of
            // children is empty.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            QZEventMan_reap_children(kids);
        }
        EXPECT_EQ(*kids, nullptr);
        std::vector<int> alerts;
        qzm_eventq_node_t *queue = nullptr;
        QZEventMan_read_queue_from_disk(&queue);
        for (qzm_eventq_node_t *e = queue; e != nullptr; e = e->next) {
            // Each remaining entry's type is collected. The expected lists hold only alerts, so
            // the check's own entry must be gone once its child is reaped.
            alerts.push_back(e->event_type);
            // Clears the alerts from disk, so that the next check again finds its own entry alone
            // in the queue.
            QZEventMan_delete_all_queue_files(e);
        }
        QZEventMan_free_queue(&queue);
        return alerts;
    };
    const int lost = QZEVENT_vCenter_connection_lost, gained = QZEVENT_vCenter_connection_gained;
    EXPECT_EQ(check(0), std::vector<int>{gained});  // the first good check after a start
    EXPECT_EQ(check(0), std::vector<int>{});
    EXPECT_EQ(check(1), std::vector<int>{lost});
    // The first loss was reported at 5000000. At 5001800 the connection is still lost but no alert
    // is due; at 5003601 more than 3600 seconds have passed and a second one follows.
    fake_now += 1800;
    EXPECT_EQ(check(1), std::vector<int>{});
    fake_now += 1801;
    EXPECT_EQ(check(1), std::vector<int>{lost});    // more than an hour after the last alert
    // Getting the connection back is reported at once; the hourly limit applies to repeated
    // losses.
    EXPECT_EQ(check(0), std::vector<int>{gained});
    // The first good check and a later recovery queue the same alert type, and only the log
    // wording tells them apart.
    EXPECT_NE(log().find("vCenter checker - initial connection made."), std::string::npos);
    EXPECT_NE(log().find("vCenter checker - connection regained."), std::string::npos);
}

// Writes each operation as kind, old value, new value and name, with "-" for null. Filters and
// results can then be compared as text in the form the scripted check uses.
std::string described(const sync_operations_t *list)
{
    std::string out;
    for (const sync_operations_t *o = list; o != nullptr; o = o->next) {
        auto t = [](const char *s) { return std::string(s != nullptr ? s : "-"); };
        out += (out.empty() ? "" : "; ") + std::string(lunward_sync_object_type_str(o->object_type)) + " " +
               t(o->OLD.old_val) + " " + t(o->NEW.new_val) + " " + t(o->initiator_or_target);
    }
    return out;
}

// The replay names its filter kinds as text; the library matches records.
// A kind that maps to nothing must fail, never become "no filter", which
// would widen a one-object sync to the whole configuration.
TEST(SyncFilter, ReplayRecordsNarrowTheLibrarysOperations)
{
    // What a check between two nodes might find.
    sync_operations_t *found = nullptr;
    // Two target groups with different names are included, so a filter that looked at the kind
    // alone would keep one too many.
    for (sync_operations_t *o : {
             lunward_sync_operations_malloc(stmf_add_targetgroup_member, "node2", "tg1", "m1", nullptr, B_FALSE, B_FALSE),
             lunward_sync_operations_malloc(stmf_add_targetgroup_member, "node2", "tg2", "m2", nullptr, B_FALSE, B_FALSE),
             lunward_sync_operations_malloc(stmf_create_targetportalgroup, "node2", nullptr, "tpg1", nullptr, B_FALSE,
                                            B_FALSE),
             lunward_sync_operations_malloc(stmf_add_targetportalgroup_member, "node2", "tpg1", "10.0.0.1", nullptr,
                                            B_FALSE, B_FALSE),
             lunward_sync_operations_malloc(stmf_initiator_add, "node2", nullptr, nullptr, "iqn.a", B_TRUE, B_FALSE),
             lunward_sync_operations_malloc(stmf_target_add, "node2", nullptr, nullptr, "iqn.t", B_TRUE, B_FALSE),
         })
        lunward_sync_operations_append(&found, o);

    struct Case {
        // A null field matches anything: the record for tg1 leaves the new value open and so keeps
        // member m1. A record that matches nothing, like the chapuser one, does no harm.
        std::vector<QZEventMan_sync_filter_t> records;
        // One unknown kind among valid ones fails the whole call and gives no partial filter. A
        // null kind and stmf_undefined are refused in the same way.
        int rc;
        std::string filter;  // the library's filter list
        std::string kept;    // what of `found` it keeps
    } cases[] = {
        {{{"stmf_add_targetgroup_member", "tg1", nullptr, nullptr}},
         0,
         "stmf_add_targetgroup_member tg1 - -",
         "stmf_add_targetgroup_member tg1 m1 -"},
        {{{"stmf_create_targetportalgroup", nullptr, "tpg1", nullptr},
          {"stmf_add_targetportalgroup_member", "tpg1", nullptr, nullptr}},
         0,
         "stmf_create_targetportalgroup - tpg1 -; stmf_add_targetportalgroup_member tpg1 - -",
         "stmf_create_targetportalgroup - tpg1 -; stmf_add_targetportalgroup_member tpg1 10.0.0.1 -"},
        {{{"stmf_initiator_add", nullptr, nullptr, "iqn.a"}, {"stmf_initiator_mod_chapuser", nullptr, nullptr, "iqn.a"}},
         0,
         "stmf_initiator_add - - iqn.a; stmf_initiator_mod_chapuser - - iqn.a",
         "stmf_initiator_add - - iqn.a"},
        {{{"stmf_target_add", nullptr, nullptr, "iqn.t"}, {"stmf_no_such_kind", nullptr, nullptr, "iqn.t"}},
         EINVAL,
         "",
         ""},
        {{{nullptr, "tg1", nullptr, nullptr}}, EINVAL, "", ""},
        {{{"stmf_undefined", "tg1", nullptr, nullptr}}, EINVAL, "", ""},
    };
    for (const auto &c : cases) {
        // Starts as a non-null marker, so the function has to write the result even when it fails;
        // a pointer left as it was would be followed by described below.
        sync_operations_t *filter = reinterpret_cast<sync_operations_t *>(0x1);
        EXPECT_EQ(QZEventMan_make_sync_filter(c.records.data(), static_cast<int>(c.records.size()), &filter), c.rc)
            << c.filter;
        EXPECT_EQ(described(filter), c.filter);
        if (filter != nullptr) {
            // Applying a filter changes the list it is given, so each row works on its own copy
            // and found stays whole for the next.
            sync_operations_t *copy = nullptr;
            for (const sync_operations_t *o = found; o != nullptr; o = o->next)
                lunward_sync_operations_append(
                    &copy, lunward_sync_operations_malloc(o->object_type, o->host_to_apply_sync, o->OLD.old_val,
                                                          o->NEW.new_val, o->initiator_or_target,
                                                          o->new_initiator_or_target, o->is_conflict_record));
            lunward_apply_sync_filter(&copy, filter);
            EXPECT_EQ(described(copy), c.kept);
            lunward_sync_operations_free_list(copy);
        }
        lunward_sync_operations_free_list(filter);
    }
    // No records: no filter, the whole configuration.
    sync_operations_t *none = reinterpret_cast<sync_operations_t *>(0x1);
    // Null is also what the failing rows leave behind, so only the return code separates "no
    // filter wanted" from "filter not understood".
    EXPECT_EQ(QZEventMan_make_sync_filter(nullptr, 0, &none), 0);
    EXPECT_EQ(none, nullptr);
    lunward_sync_operations_free_list(found);
}

// The default file copy, on a node that is alone in its connection list:
// nothing to send, so the entry is done; a vanished file ends it too.
// Before the copy was wired in, such an entry stayed queued for a week.
TEST_F(Copies, DefaultCopyEndsTheEntryWhenNoPeerNeedsIt)
{
    QZEventMan_set_cluster_ops(nullptr);
    // With only the local node in the list there is no peer to receive the file.
    script.nodes = {"node1"};
    std::string file = root + "/synced";
    std::ofstream(file) << "content";
    ASSERT_EQ(QZEventMan_write_to_on_disc_queue(QZEventMan_create_sync_file_node(file.c_str(), file.c_str())), 0);
    EXPECT_TRUE(run());
    std::string gone = root + "/never-made";
    ASSERT_EQ(QZEventMan_write_to_on_disc_queue(QZEventMan_create_sync_file_node(gone.c_str(), gone.c_str())), 0);
    // The path was never created, so this entry ends for another reason than the first, which the
    // log line tells apart.
    EXPECT_TRUE(run());
    EXPECT_EQ(count_of(log(), "rsync file disappeared: " + gone + "...ignoring"), 1u);
}

// The backup line names the last backup that worked: a failed one neither
// says "backed up" nor moves that time, whether the backup itself failed or
// the pool could not be found here.
TEST_F(Scripted, PoolBackupCountsOnlyBackupsThatWorked)
{
    qzmplatform::testing::StateDir state;  // a framework without LUs and no pools
    // A copy of the table with the backup added, so the shared one stays as it is for the other
    // tests.
    QZEventMan_cluster_ops_t ops = fake_ops;
    ops.backup_pool = fake_backup;
    QZEventMan_set_cluster_ops(&ops);
    QZEventMan_set_clock(fake_clock);
    const std::string log_path = at("/opt/VNQ/QZM-5/log/QZEventMan.log");
    const char *guid = "600144F0000000000000000000000001";
    // Gives the first 19 characters of the ctime text, such as "Thu Jan  1 00:00:00", which leaves
    // out the year and the newline.
    auto stamp = [](time_t t) {
        char text[32];
        ctime_r(&t, text);
        return std::string(text, 19);
    };
    // Well after anything an earlier test of this process left behind.
    const time_t base = time(nullptr) + 30 * 86400;
    lunward_handle_t *handle = lunward_init();
    ASSERT_NE(handle, nullptr);

    // The steps build on each other. The failure at base must not be named by the second step; the
    // success at +100 is named by the third and, since the third fails, by the fourth too. The
    // fourth succeeds, so the fifth names +300.
    struct Step {
        time_t at;
        const char *pool;
        int code;              // the backup's answer
        std::string last;      // the time the line must name; "" for one it must not
        std::string not_last;  // a time the line must not name
    } steps[] = {
        {base, "tank/vol1", EIO, "", ""},
        {base + 100, "tank", 0, "", stamp(base)},
        {base + 200, "tank", EIO, stamp(base + 100), ""},
        {base + 300, "tank", 0, stamp(base + 100), stamp(base + 200)},
        {base + 400, "tank", 0, stamp(base + 300), ""},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.at - base);
        fake_now = step.at;
        script.backup_codes = {step.code};
        script.backups.clear();
        // Everything already in the log is cut off by this length, so only the lines of this step
        // are examined.
        size_t before = slurp(log_path).size();
        // The backup's own code comes back unchanged, both 0 and EIO.
        EXPECT_EQ(QZEventMan_backup_pool(handle, guid, step.pool), step.code);
        EXPECT_EQ(joined(script.backups), "tank");  // a dataset name leaves its pool
        const std::string lines = slurp(log_path).substr(before);
        // This line shows the pool as it was given, so the first step looks for tank/vol1, while
        // the result lines below name tank.
        size_t backing = lines.find("Backing up pool: '" + std::string(step.pool) + "' - last lunward backup '");
        ASSERT_NE(backing, std::string::npos) << lines;
        std::string named = lines.substr(backing);
        // Cut at the end of the line, so a time in a neighbouring line cannot satisfy or break the
        // checks.
        named = named.substr(0, named.find('\n'));
        if (!step.last.empty()) {
            EXPECT_NE(named.find("'" + step.last + "'"), std::string::npos) << named;
        }
        if (!step.not_last.empty()) {
            EXPECT_EQ(named.find(step.not_last), std::string::npos) << named;
        }
        // Each step writes exactly one of the two result lines. EIO shows as 5 with its system
        // text.
        EXPECT_EQ(count_of(lines, "Pool: 'tank' backed up"), step.code == 0 ? 1u : 0u) << lines;
        EXPECT_EQ(count_of(lines, "Pool: 'tank' backup failed: 5 - Input/output error"), step.code == 0 ? 0u : 1u)
            << lines;
    }

    // No pool given and the LU unknown: no backup, the line once an hour.
    script.backups.clear();
    // The first call logs the line, the one 10 seconds later is silent, and the one 3601 seconds
    // after the first logs it again. That makes two lines for three failing calls.
    for (time_t later : {base + 1000, base + 1010, base + 1000 + 3601}) {
        fake_now = later;
        EXPECT_NE(QZEventMan_backup_pool(handle, guid, nullptr), 0);
    }
    EXPECT_TRUE(script.backups.empty());
    const std::string log = slurp(log_path);
    EXPECT_EQ(count_of(log, "backup-pool unable to resolve data file path - " + std::string(guid)), 2u);
    // A pool name does not make up for a malformed GUID: the call fails before any backup is asked
    // for.
    EXPECT_NE(QZEventMan_backup_pool(handle, "not a guid", "tank"), 0);
    EXPECT_EQ(count_of(slurp(log_path), "backup-pool invalid GUID supplied: 'not a guid'"), 1u);
    EXPECT_TRUE(script.backups.empty());

    // The default backup on a node where the pool is not imported: its
    // mount point cannot be found, so nothing was saved.
    QZEventMan_set_cluster_ops(nullptr);
    fake_now = base + 9000;
    // Earlier steps logged backups that worked, so the log is again read only from here on.
    size_t before = slurp(log_path).size();
    EXPECT_NE(QZEventMan_backup_pool(handle, guid, "away"), 0);
    const std::string lines = slurp(log_path).substr(before);
    EXPECT_EQ(count_of(lines, "Pool: 'away' backed up"), 0u) << lines;
    EXPECT_EQ(count_of(lines, "Pool: 'away' backup failed: "), 1u) << lines;
    lunward_handle_free(handle);
}

}  // namespace
