// The globals on one node's stand-in framework: destroy-globals removes
// every kind of global object, and the save files written from this node's
// listings by the printers give every object back through the readers, with
// the local operations standing in for this node's server.
#include "local_fixture.h"

#include "lunward/cmd/globals_commands.h"
#include "lunward/lib/globals/globals.h"
#include "lunward/lib/globals/save_files.h"
#include "lunward/lib/local/iscsi_ops.h"
#include "lunward/lib/local/local_ops.h"
#include "lunward/lib/local/printers.h"

namespace {

using GlobalsLocal = LocalOps;

const lunward_globals_steps_t local_steps = {
    lunward_local_create_tpg,       lunward_local_create_hg,      lunward_local_add_hg_members,
    lunward_local_create_tg,        lunward_local_add_tg_members, lunward_local_create_target,
    lunward_local_create_initiator, lunward_local_modify_defaults,
};

struct Lister {
    lunward_save_file_t file;
    int (*list)(lunward_handle_t *, lunward_rpc_returned_data_t *);
    lunward_printer_t printer;
};

int list_tg(lunward_handle_t *h, lunward_rpc_returned_data_t *r) { return lunward_local_list_tg(h, r, nullptr); }
int list_hg(lunward_handle_t *h, lunward_rpc_returned_data_t *r) { return lunward_local_list_hg(h, r, nullptr); }

const Lister listers[] = {
    {LUNWARD_SAVE_TARGET_GROUPS, list_tg, lunward_print_tg},
    {LUNWARD_SAVE_HOST_GROUPS, list_hg, lunward_print_hg},
    {LUNWARD_SAVE_TARGET_PORTAL_GROUPS, lunward_local_list_tpg, lunward_print_tpgs},
    {LUNWARD_SAVE_ISCSI_DEFAULTS, lunward_local_list_defaults, lunward_print_defaults},
    {LUNWARD_SAVE_ISCSI_TARGETS, lunward_local_list_target, lunward_print_targets},
    {LUNWARD_SAVE_ISCSI_INITIATORS, lunward_local_list_initiator, lunward_print_initiators},
};

struct FillContext {
    lunward_handle_t *handle;
    lunward_rpc_returned_data_t *reply;
    lunward_printer_t printer;
};

}  // namespace

TEST_F(GlobalsLocal, DestroyRemovesEverythingAndTheSaveFilesGiveItBack)
{
    const std::string secret(255, 's');
    const char *target = "iqn.2026-01.com.example:t1";
    const char *initiator = "iqn.2026-01.com.example:i1";
    group("7", {"127.0.0.1:3260"});
    ASSERT_EQ(lunward_local_create_tpg(handle), 0);
    lunward_free_group_list(request()->group_list);
    request()->group_list = nullptr;
    set(&request()->target_node_name, target);
    set(&request()->tpgs_to_apply, "7");
    set(&request()->chap_user, "tuser");
    set(&request()->chap_secret, secret.c_str());
    ASSERT_EQ(lunward_local_create_target(handle), 0);
    set(&request()->initiator_node_name, initiator);
    set(&request()->chap_secret, "initiatorsecret");
    ASSERT_EQ(lunward_local_create_initiator(handle), 0);
    set(&request()->alias, "cluster-alias");
    set(&request()->isns, "enable");
    ASSERT_EQ(lunward_local_modify_defaults(handle), 0);
    group("hosts1", {initiator});
    ASSERT_EQ(lunward_local_create_hg(handle), 0);
    ASSERT_EQ(lunward_local_add_hg_members(handle), 0);
    group("targets1", {target});
    ASSERT_EQ(lunward_local_create_tg(handle), 0);
    ASSERT_EQ(lunward_local_add_tg_members(handle), 0);
    lunward_free_lunward_rpc_outbound_data(request());
    handle->lunward_rpc_outbound_data = lunward_malloc_lunward_rpc_outbound_data();

    // The backup as the walk writes it, from this node's listings.
    lunward_make_save_dir();
    std::vector<std::string> before;
    for (const Lister &l : listers) {
        lunward_rpc_returned_data_t *listed = lunward_malloc_rpc_returned_data(B_FALSE, B_TRUE);
        ASSERT_EQ(l.list(handle, listed), 0);
        ASSERT_EQ(lunward_save_check_reply(l.file, listed), 0);
        FillContext context{handle, listed, l.printer};
        std::string path = lunward_save_file_path(l.file);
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
    EXPECT_NE(before[4].find(target), std::string::npos);
    EXPECT_NE(before[1].find("name=hosts1"), std::string::npos);

    ASSERT_EQ(lunward_destroy_globals(handle), 0);
    stmfGroupList *list = nullptr;
    ASSERT_EQ(stmfGetHostGroupList(&list), 0);
    EXPECT_EQ(list->cnt, 0u);
    stmfFreeMemory(list);
    ASSERT_EQ(stmfGetTargetGroupList(&list), 0);
    EXPECT_EQ(list->cnt, 0u);
    stmfFreeMemory(list);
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

    ASSERT_EQ(lunward_restore_globals_with(handle, &local_steps), 0);
    lunward_free_lunward_rpc_outbound_data(request());
    handle->lunward_rpc_outbound_data = lunward_malloc_lunward_rpc_outbound_data();
    for (size_t i = 0; i < std::size(listers); i++) {
        lunward_rpc_returned_data_t *listed = lunward_malloc_rpc_returned_data(B_FALSE, B_TRUE);
        ASSERT_EQ(listers[i].list(handle, listed), 0);
        char pattern[] = "/tmp/lwagain.XXXXXX";
        int fd = mkstemp(pattern);
        FILE *again = fdopen(fd, "w+");
        listers[i].printer(handle, listed, again, 0, B_FALSE);
        rewind(again);
        std::string text;
        for (int c; (c = fgetc(again)) != EOF;)
            text += static_cast<char>(c);
        fclose(again);
        unlink(pattern);
        EXPECT_EQ(text, before[i]) << lunward_save_file_name(listers[i].file);
        lunward_free_rpc_returned_data(listed);
    }
}

TEST_F(GlobalsLocal, RestoreWithoutSaveFilesFails)
{
    EXPECT_EQ(lunward_restore_globals_with(handle, &local_steps), ENOENT);
}
