// The globals on one node's stand-in framework: destroy-globals removes
// every kind of global object, and the save files written from this node's
// listings by the printers give every object back through the readers, with
// the local operations standing in for this node's server.  destroy-,
// create- and backup-globals with failing steps: each tries everything and
// reports the first failure.
#include "local_fixture.h"

#include <map>

#include "lunward/cmd/globals_commands.h"
#include "lunward/lib/connections.h"
#include "lunward/lib/rsync/md5.h"
#include "lunward/lib/globals/globals.h"
#include "lunward/lib/globals/save_files.h"
#include "lunward/lib/local/iscsi_ops.h"
#include "lunward/lib/local/local_ops.h"
#include "lunward/lib/local/printers.h"
#include "stand_in_node.h"

namespace {

using GlobalsLocal = LocalOps;

// The fields are filled by position, so the order here has to follow the members of
// lunward_globals_steps_t. The tests below call each of these functions with the handle alone, so
// two entries swapped by mistake would most likely still compile and run the wrong step.
const lunward_globals_steps_t local_steps = {
    lunward_local_create_tpg,       lunward_local_create_hg,      lunward_local_add_hg_members,
    lunward_local_create_tg,        lunward_local_add_tg_members, lunward_local_create_target,
    lunward_local_create_initiator, lunward_local_modify_defaults,
};

// Ties one kind of save file to the listing that fills a reply and the printer that turns the
// reply into text. Writing the files and checking the restored objects both go through it, so the
// two texts come from the same code and can be compared.
struct Lister {
    lunward_save_file_t file;
    int (*list)(lunward_handle_t *, lunward_rpc_returned_data_t *);
    lunward_printer_t printer;
};

// Group listings take a third argument that the other listings lack; these two wrappers pass null
// for it so that all the listings fit the one pointer type in Lister.
int list_tg(lunward_handle_t *h, lunward_rpc_returned_data_t *r) { return lunward_local_list_tg(h, r, nullptr); }
int list_hg(lunward_handle_t *h, lunward_rpc_returned_data_t *r) { return lunward_local_list_hg(h, r, nullptr); }

// The position in this table matters: the test keeps each file's text at the same index, so
// before[1] is the host groups and before[4] the iSCSI targets. Moving a row means changing those
// indexes too.
const Lister listers[] = {
    {LUNWARD_SAVE_TARGET_GROUPS, list_tg, lunward_print_tg},
    {LUNWARD_SAVE_HOST_GROUPS, list_hg, lunward_print_hg},
    {LUNWARD_SAVE_TARGET_PORTAL_GROUPS, lunward_local_list_tpg, lunward_print_tpgs},
    {LUNWARD_SAVE_ISCSI_DEFAULTS, lunward_local_list_defaults, lunward_print_defaults},
    {LUNWARD_SAVE_ISCSI_TARGETS, lunward_local_list_target, lunward_print_targets},
    {LUNWARD_SAVE_ISCSI_INITIATORS, lunward_local_list_initiator, lunward_print_initiators},
};

// What the fill callback needs, passed through its void pointer. It only borrows the pointers; the
// test frees the reply once the file is written.
struct FillContext {
    lunward_handle_t *handle;
    lunward_rpc_returned_data_t *reply;
    lunward_printer_t printer;
};

}  // namespace

TEST_F(GlobalsLocal, DestroyRemovesEverythingAndTheSaveFilesGiveItBack)
{
    // 255 characters for the target, against the 15 of the initiator's secret further down, so
    // both a long and a short secret are set.
    const std::string secret(255, 's');
    const char *target = "iqn.2026-01.com.example:t1";
    const char *initiator = "iqn.2026-01.com.example:i1";
    group("7", {"127.0.0.1:3260"});
    ASSERT_EQ(lunward_local_create_tpg(handle), 0);
    // The same request serves all the creations that follow, so the portal list is dropped before
    // the target is made. The pointer must be cleared as well, or freeing the whole request later
    // would free the list a second time.
    lunward_free_group_list(request()->group_list);
    request()->group_list = nullptr;
    set(&request()->target_node_name, target);
    set(&request()->tpgs_to_apply, "7");
    set(&request()->chap_user, "tuser");
    set(&request()->chap_secret, secret.c_str());
    // Portal group 7 has to be there by now, as the request names it in tpgs_to_apply.
    ASSERT_EQ(lunward_local_create_target(handle), 0);
    set(&request()->initiator_node_name, initiator);
    set(&request()->chap_secret, "initiatorsecret");
    // Fields set for the target are not reset in between: the name and secret are new, but
    // chap_user is still "tuser".
    ASSERT_EQ(lunward_local_create_initiator(handle), 0);
    set(&request()->alias, "cluster-alias");
    set(&request()->isns, "enable");
    // The alias and the iSNS setting are put in the request only now, so the target and initiator
    // above were created without them.
    ASSERT_EQ(lunward_local_modify_defaults(handle), 0);
    // Creating the group and adding its members are two steps that read the same request, so the
    // group is set once and used for both calls. The member is the initiator created above.
    group("hosts1", {initiator});
    ASSERT_EQ(lunward_local_create_hg(handle), 0);
    ASSERT_EQ(lunward_local_add_hg_members(handle), 0);
    group("targets1", {target});
    ASSERT_EQ(lunward_local_create_tg(handle), 0);
    ASSERT_EQ(lunward_local_add_tg_members(handle), 0);
    // Start again with an empty request, so that no name, secret or group left from the creations
    // reaches the listings or destroy-globals.
    lunward_free_lunward_rpc_outbound_data(request());
    handle->lunward_rpc_outbound_data = lunward_malloc_lunward_rpc_outbound_data();

    // The backup as the walk writes it, from this node's listings.
    lunward_make_save_dir();
    // The text of each save file, in the order of listers; the comparison at the end pairs them by
    // index.
    std::vector<std::string> before;
    for (const Lister &l : listers) {
        // A new reply for each kind, so that one listing's objects cannot show up in the file of
        // the next.
        lunward_rpc_returned_data_t *listed = lunward_malloc_rpc_returned_data(B_FALSE, B_TRUE);
        ASSERT_EQ(l.list(handle, listed), 0);
        ASSERT_EQ(lunward_save_check_reply(l.file, listed), 0);
        FillContext context{handle, listed, l.printer};
        std::string path = lunward_save_file_path(l.file);
        // The lambda captures nothing, which lets it convert to a plain function pointer; its data
        // travels through the context. The context is a local of this loop round, and is used only
        // while the call runs.
        ASSERT_EQ(lunward_write_save_file(
                      path.c_str(),
                      [](FILE *save, void *c) {
                          auto *f = static_cast<FillContext *>(c);
                          return f->printer(f->handle, f->reply, save, 0, B_FALSE);
                      },
                      &context),
                  0);
        std::ifstream in(path);
        before.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        lunward_free_rpc_returned_data(listed);
    }
    // Without these two checks, a backup that wrote empty files could still match an empty listing
    // after the restore, and the test would pass with nothing saved.
    EXPECT_NE(before[4].find(target), std::string::npos);
    EXPECT_NE(before[1].find("name=hosts1"), std::string::npos);

    ASSERT_EQ(lunward_destroy_globals(handle), 0);
    // The groups are counted by asking the framework itself, so a listing that wrongly came back
    // empty could not hide a group that survived.
    stmfGroupList *list = nullptr;
    ASSERT_EQ(stmfGetHostGroupList(&list), 0);
    EXPECT_EQ(list->cnt, 0u);
    stmfFreeMemory(list);
    ASSERT_EQ(stmfGetTargetGroupList(&list), 0);
    EXPECT_EQ(list->cnt, 0u);
    stmfFreeMemory(list);
    // Every listing must still succeed on an emptied node, and leave the target, initiator and
    // portal group lists null rather than fail for want of objects.
    for (const Lister &l : listers) {
        lunward_rpc_returned_data_t *listed = lunward_malloc_rpc_returned_data(B_FALSE, B_TRUE);
        ASSERT_EQ(l.list(handle, listed), 0);
        EXPECT_EQ(listed->target_list, nullptr);
        EXPECT_EQ(listed->initiator_list, nullptr);
        EXPECT_EQ(listed->tpg_list, nullptr);
        lunward_free_rpc_returned_data(listed);
    }
    // Nothing left to delete is no failure.
    EXPECT_EQ(lunward_delete_all_hg(handle), 0);
    EXPECT_EQ(lunward_delete_all_tg(handle), 0);

    // Reads back the files written above and rebuilds the objects through local_steps, so no other
    // node is needed.
    ASSERT_EQ(lunward_restore_globals_with(handle, &local_steps), 0);
    // The steps take their input from the handle's request, so values from the last restored
    // object may still be in it. A fresh one keeps them out of the listings below.
    lunward_free_lunward_rpc_outbound_data(request());
    handle->lunward_rpc_outbound_data = lunward_malloc_lunward_rpc_outbound_data();
    for (size_t i = 0; i < std::size(listers); i++) {
        lunward_rpc_returned_data_t *listed = lunward_malloc_rpc_returned_data(B_FALSE, B_TRUE);
        ASSERT_EQ(listers[i].list(handle, listed), 0);
        // An array and not a pointer to a literal, because mkstemp writes the final name over the
        // X's; unlink then needs that changed name.
        char pattern[] = "/tmp/lwagain.XXXXXX";
        int fd = mkstemp(pattern);
        // The stream takes over the descriptor, so the one fclose below closes both. Mode "w+"
        // allows reading back what was written, but the rewind in between is required when
        // changing from writing to reading.
        FILE *again = fdopen(fd, "w+");
        listers[i].printer(handle, listed, again, 0, B_FALSE);
        rewind(again);
        std::string text;
        // c is an int so that EOF stays distinct from a byte of value 255.
        for (int c; (c = fgetc(again)) != EOF;)
            text += static_cast<char>(c);
        fclose(again);
        unlink(pattern);
        // Compares the whole text, so a lost field, a changed value or a different order of
        // entries fails, and the message names the kind.
        EXPECT_EQ(text, before[i]) << lunward_save_file_name(listers[i].file);
        lunward_free_rpc_returned_data(listed);
    }
}

// Nothing has written a save file in this test, and the restore must say so with ENOENT instead of
// taking missing files for an empty configuration.
TEST_F(GlobalsLocal, RestoreWithoutSaveFilesFails)
{
    EXPECT_EQ(lunward_restore_globals_with(handle, &local_steps), ENOENT);
}

namespace {

// destroy-globals runs every step; the first failure is the result even
// when the later steps work, and create-globals passes it on.
TEST_F(GlobalsLocal, DestroyAndCreateReportTheFirstFailingStep)
{
    // In the last case the faults are listed host groups first, yet BUSY is expected:
    // destroy-globals gets to the target groups before the host groups, so BUSY is met first and
    // the later NOMEM must not replace it. In the first case the destroy works, and create-globals
    // fails only when it looks for the files.
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, int>> faults;   // framework call, its code once
        int destroyed, created;
    } cases[] = {
        {"nothing fails; create has no save files to read", {}, 0, ENOENT},
        {"the host group list fails in the middle", {{"stmfGetHostGroupList", STMF_ERROR_NOMEM}},
         STMF_ERROR_NOMEM, STMF_ERROR_NOMEM},
        {"the first of two failures counts",
         {{"stmfGetHostGroupList", STMF_ERROR_NOMEM}, {"stmfGetTargetGroupList", STMF_ERROR_BUSY}},
         STMF_ERROR_BUSY, STMF_ERROR_BUSY},
    };
    const char *initiator = "iqn.2026-01.com.example:destroyed";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each command gets its own round, because the destroy uses up both the initiator and the
        // faults; everything is set up anew for the second.
        for (bool create : {false, true}) {
            set(&request()->initiator_node_name, initiator);
            // Created before the faults are inserted, so that they can only hit the command under
            // test.
            ASSERT_EQ(lunward_local_create_initiator(handle), 0);
            // The request still names the initiator; an empty one makes destroy-globals find it by
            // itself.
            lunward_free_lunward_rpc_outbound_data(request());
            handle->lunward_rpc_outbound_data = lunward_malloc_lunward_rpc_outbound_data();
            // Clears what an earlier round may have left, so that only this case's faults are in
            // force.
            state.sql("DELETE FROM fault");
            for (const auto &[function, code] : c.faults)
                state.sql("INSERT INTO fault VALUES ('" + std::string(function) + "', " + std::to_string(code) +
                          ", 0, 1)");
            EXPECT_EQ(create ? lunward_create_globals(handle) : lunward_destroy_globals(handle),
                      create ? c.created : c.destroyed);
            // The last step ran all the same.
            lunward_rpc_returned_data_t *listed = lunward_malloc_rpc_returned_data(B_FALSE, B_TRUE);
            ASSERT_EQ(lunward_local_list_initiator(handle, listed), 0);
            EXPECT_EQ(listed->initiator_list, nullptr);
            lunward_free_rpc_returned_data(listed);
        }
    }
}

// Stand-in nodes for backup-globals, reached through the wire encoding:
// this node lists from the framework stand-in, the other node holds the
// same files (same process, same folder) unless told to answer otherwise.
struct Node {
    // Both nodes of a test share this handle, so they list the same objects; they differ only in
    // the answers forced on them.
    lunward_handle_t *handle;                // this node's: it runs the listings
    std::map<rpcproc_t, int> answer;         // procedure -> code answered instead
    // Every procedure received, in order, including those answered with a forced code, since the
    // call is noted before it is served.
    std::vector<rpcproc_t> calls;
};

// Plays the server: fills the reply and returns the code that goes into it. A code from the answer
// table comes first and leaves the reply unfilled. It is a failure reported by the node, not a
// failed call.
int serve(Node &node, rpcproc_t procedure, lunward_rpc_outbound_data_t *request, lunward_rpc_returned_data_t *reply)
{
    if (node.answer.count(procedure) != 0)
        return node.answer[procedure];
    lunward_handle_t *h = node.handle;
    switch (procedure) {
    case LUNWARD_RPC_LIST_TG: return lunward_local_list_tg(h, reply, nullptr);
    case LUNWARD_RPC_LIST_HG: return lunward_local_list_hg(h, reply, nullptr);
    case LUNWARD_RPC_LIST_TPG: return lunward_local_list_tpg(h, reply);
    case LUNWARD_RPC_LIST_DEFAULTS: return lunward_local_list_defaults(h, reply);
    case LUNWARD_RPC_LIST_TARGET: return lunward_local_list_target(h, reply);
    case LUNWARD_RPC_LIST_INITIATOR: return lunward_local_list_initiator(h, reply);
    case RSYNC_GET_CHECKSUM: {
        // The other node's copy: the same file, so the same sum.
        const char *sum = rsyncqz_md5_file(request->checksum_file);
        // The reply owns its checksum, so the old one is freed and the new one copied. When the
        // file cannot be summed, an empty string stands in, as strdup must not be given null, and
        // the code is 2.
        free(reply->checksum);
        reply->checksum = strdup(sum != nullptr ? sum : "");
        return sum != nullptr ? 0 : 2;
    }
    // A signature request ends here unless a case forces another code. When the sums agree none
    // should be needed, so a copy started without reason would make the "everything works" case
    // fail.
    default:
        return ENOSYS;
    }
}

enum clnt_stat node_call(CLIENT *client, rpcproc_t procedure, xdrproc_t encode_args, void *args,
                         xdrproc_t decode_result, void *result, struct timeval)
{
    Node *node = static_cast<Node *>(client->cl_private);
    // Noted before serving, so that the test can count the files offered even where the answer is
    // a failure.
    node->calls.push_back(procedure);
    return stand_in_exchange(encode_args, args, decode_result, result, 1 << 20,
                             [&](lunward_rpc_outbound_data_t &request, lunward_rpc_returned_data_t *reply) {
                                 // The server's frame: the handle points at the decoded request.
                                 lunward_rpc_outbound_data_t *own = node->handle->lunward_rpc_outbound_data;
                                 // The listings read their request from the handle, which is also
                                 // the handle of the caller that is still running. Its own request
                                 // is put back straight after; otherwise the handle would keep
                                 // pointing at a decoded request that does not outlive the
                                 // exchange.
                                 node->handle->lunward_rpc_outbound_data = &request;
                                 reply->return_code = serve(*node, procedure, &request, reply);
                                 node->handle->lunward_rpc_outbound_data = own;
                             });
}

// A file that cannot be opened reads as an empty string, which differs from the old text and so
// counts as not kept.
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// backup-globals tries every kind: a listing that fails keeps that kind's
// old file, a copy that fails keeps the new file here, and the result is
// the first failure of either in the order the files are written.
TEST_F(GlobalsLocal, BackupReportsTheFirstFailedListingOrCopy)
{
    // Every save file starts each case with this text; a file that still equals it was not
    // rewritten.
    const std::string old_file = "# from an earlier backup\n";
    // The last two cases differ in which failure comes first. With the initiators' listing
    // failing, the copy of an earlier file has already failed, so EROFS wins; with the target
    // groups' listing failing, that comes before any copy, so EIO wins. The 2 from the checksum is
    // not a result in itself: the copy goes on to ask for a signature, and EROFS from there
    // counts.
    struct Case {
        const char *what;
        std::map<rpcproc_t, int> here, there;
        int result;
        std::vector<lunward_save_file_t> kept;   // files that keep the old text
    } cases[] = {
        {"everything works", {}, {}, 0, {}},
        {"the host groups cannot be listed", {{LUNWARD_RPC_LIST_HG, ENOMEM}}, {}, ENOMEM,
         {LUNWARD_SAVE_HOST_GROUPS}},
        {"the other node cannot sum nor make a signature", {}, {{RSYNC_GET_CHECKSUM, 2}, {RSYNC_CREATE_SIGNATURE, EROFS}},
         EROFS, {}},
        {"a copy fails before a later listing", {{LUNWARD_RPC_LIST_INITIATOR, EIO}},
         {{RSYNC_GET_CHECKSUM, 2}, {RSYNC_CREATE_SIGNATURE, EROFS}}, EROFS, {LUNWARD_SAVE_ISCSI_INITIATORS}},
        {"a listing fails before a later copy", {{LUNWARD_RPC_LIST_TG, EIO}},
         {{RSYNC_GET_CHECKSUM, 2}, {RSYNC_CREATE_SIGNATURE, EROFS}}, EIO, {LUNWARD_SAVE_TARGET_GROUPS}},
    };
    lunward_make_save_dir();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The kinds are numbered from 0 up to the count, so this loop reaches each file. The
        // unnamed stream is closed at the end of the statement, so the text is on disk before the
        // backup starts.
        for (int f = 0; f < LUNWARD_SAVE_FILE_COUNT; f++)
            std::ofstream(lunward_save_file_path(static_cast<lunward_save_file_t>(f))) << old_file;
        // New nodes for each case, so their call records start empty. The clients keep pointers to
        // them, so the connections must be shut down before this round ends.
        Node here{handle, c.here, {}}, there{handle, c.there, {}};
        struct timeval timeout = {5, 0};
        for (Node *node : {&here, &there}) {
            CLIENT *client = stand_in_client(node_call, node);
            rpc_connections_t *connection =
                lunward_rpc_connection_malloc_structure(client, node == &here ? "node1" : "node2", timeout, 2);
            // Marks node1 as this node. The last check of the loop depends on it: a copy is
            // offered to node2 only.
            connection->is_localhost = node == &here ? B_TRUE : B_FALSE;
            lunward_rpc_connection_append(&handle->rpc_connections, connection);
        }
        // The failing cases are expected to print messages; they are caught and dropped to keep
        // the test output readable.
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        EXPECT_EQ(lunward_backup_globals(handle), c.result);
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        lunward_rpc_connection_shutdown_all(handle->rpc_connections);
        // The next case appends to this list, so it must not still point at the connections just
        // shut down.
        handle->rpc_connections = nullptr;

        for (int f = 0; f < LUNWARD_SAVE_FILE_COUNT; f++) {
            auto file = static_cast<lunward_save_file_t>(f);
            bool kept = std::find(c.kept.begin(), c.kept.end(), file) != c.kept.end();
            // Checked both ways: a kind whose listing failed must keep the old text, and any other
            // must have new text, even if its copy to the other node failed.
            EXPECT_EQ(slurp(lunward_save_file_path(file)) == old_file, kept) << lunward_save_file_name(file);
        }
        // Every file written was offered to the other node.
        size_t offered = std::count(there.calls.begin(), there.calls.end(), RSYNC_GET_CHECKSUM);
        // One checksum request per file written: a case with one kept file expects one less than
        // the number of kinds.
        EXPECT_EQ(offered, LUNWARD_SAVE_FILE_COUNT - c.kept.size());
        EXPECT_EQ(std::count(here.calls.begin(), here.calls.end(), RSYNC_GET_CHECKSUM), 0);
    }
}

}  // namespace
