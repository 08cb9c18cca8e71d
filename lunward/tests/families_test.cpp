// Record families: defaults, appends, deep copies, and releases that leave
// what the caller still owns.  Run under ASan as lunward_families_asan_test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "lunward/lib/families.h"
#include "lunward/lib/handle.h"
#include "xdr_cases.h"

namespace {

TEST(Families, NewRecordsHaveTheirDefaults)
{
    lunward_handle_t *handle = lunward_init();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->rpc_max_wait, 30);
    EXPECT_EQ(handle->sleep_time, 1);
    EXPECT_EQ(handle->backup_count, 20);
    EXPECT_EQ(handle->tab_count, 0);
    EXPECT_STREQ(handle->zpool_mount_point, "");
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->command_enum, cmd_undefined);
    EXPECT_EQ(request->alua_config.thisNodeId, 2u);
    EXPECT_EQ(request->rpc_timeout.rpc_reduced_timeout, 5000);
    EXPECT_EQ(request->rpc_timeout.rpc_reduced_expire, 300);
    EXPECT_STREQ(request->originating_host, "");
    EXPECT_STREQ(request->rsync_read_filename, "");
    EXPECT_EQ(request->alias, nullptr);

    handle->zpool = strdup("tank");
    lunward_handle_free(handle);
    EXPECT_EQ(handle->zpool, nullptr);
    EXPECT_EQ(handle->lunward_rpc_outbound_data, nullptr);
    EXPECT_EQ(handle->rpc_max_wait, 30);
    lunward_free_lunward_rpc_outbound_data(request);  // still the caller's
    free(handle);

    lunward_rpc_returned_data_t *reply = lunward_malloc_rpc_returned_data(B_TRUE, B_FALSE);
    EXPECT_STREQ(reply->lunward_version, "3.0.0");
    EXPECT_EQ(strlen(reply->patch), 40u);
    EXPECT_STREQ(reply->checksum, "");
    EXPECT_STREQ(reply->log_message, "");
    EXPECT_EQ(reply->created_guid, nullptr);
    EXPECT_EQ(reply->alua_cfg_node_id, 2);
    lunward_free_rpc_returned_data(reply);

    logical_unit_list_t *lu = lunward_malloc_lu_list_entry(strdup("GUID"));
    EXPECT_EQ(lu->status, -1);
    EXPECT_EQ(lu->data_file_status, -1);
    EXPECT_EQ(lu->instance, -1);
    EXPECT_EQ(lu->view_entry_count, -1);
    lunward_free_lu_list(lu);
    stmf_view_entry_t *view = lunward_malloc_view_entry();
    EXPECT_EQ(view->view_entry_index, -1);
    lunward_free_view_list(view);
    state_t *state = lunward_malloc_state_list_entry();
    EXPECT_EQ(state->node, -1);
    lunward_free_state(state);
    alua_config_t *alua = lunward_malloc_alua_config_t();
    EXPECT_EQ(alua->thisNodeId, ~0u);
    lunward_free_alua_config_t(alua);
}

TEST(Families, AppendsLinkAtTheEndAndTakeChains)
{
    lunward_rpc_returned_data_t *reply = lunward_malloc_rpc_returned_data(B_FALSE, B_TRUE);
    group_list_t *a = lunward_malloc_group_list_entry("a", 0);
    lunward_append_hg_list_entry(reply, a);
    EXPECT_EQ(reply->hg_list, a);
    group_list_t *b = lunward_malloc_group_list_entry("b", 0);
    b->next = lunward_malloc_group_list_entry("c", 0);
    lunward_append_hg_list_entry(reply, b);
    ASSERT_NE(a->next, nullptr);
    EXPECT_STREQ(a->next->next->group_name, "c");

    lunward_rpc_returned_data_list_t *list = nullptr;
    for (int i = 0; i < 3; i++)
        lunward_append_rpc_returned_data_entry(&list, lunward_dup_returned_data(reply), i);
    int expected = 0;
    for (lunward_rpc_returned_data_list_t *n = list; n != nullptr; n = n->next)
        EXPECT_EQ(n->entry_index, expected++);
    EXPECT_EQ(expected, 3);
    lunward_free_rpc_returned_data_list(list);
    lunward_free_rpc_returned_data(reply);

    testing::internal::CaptureStderr();
    lunward_append_group_list_entry(nullptr, nullptr);
    lunward_assign_group_list_entry(nullptr, nullptr);
    testing::internal::GetCapturedStderr();
}

TEST(Families, CopiesAreDeepAndKeepOrder)
{
    group_list_t *groups = nullptr;
    for (const char *name : {"g1", "g2"}) {
        group_list_t *g = lunward_malloc_group_list_entry(name, 5);
        g->member_count = 3;
        g->found_in_search = TRUE;
        for (const char *m : {"m1", "m2", "m3"})
            lunward_append_group_list_member_entry(g, lunward_malloc_group_list_member_entry(m));
        if (groups == nullptr)
            groups = g;
        else
            groups->next = g;
    }
    group_list_t *copy = lunward_dup_group_list(groups);
    int count = 0;
    for (group_list_t *s = groups, *c = copy; s != nullptr; s = s->next, c = c->next, count++) {
        ASSERT_NE(c, nullptr);
        EXPECT_NE(s->group_name, c->group_name);
        EXPECT_STREQ(s->group_name, c->group_name);
        EXPECT_EQ(c->member_count, 3);
        EXPECT_EQ(c->tpg_tag, 5);
        EXPECT_EQ(c->found_in_search, FALSE);
        int members = 0;
        for (group_list_members_t *sm = s->members, *cm = c->members; sm != nullptr;
             sm = sm->next, cm = cm->next, members++) {
            ASSERT_NE(cm, nullptr);
            EXPECT_NE(sm->group_member_name, cm->group_member_name);
            EXPECT_STREQ(sm->group_member_name, cm->group_member_name);
        }
        EXPECT_EQ(members, 3);
    }
    EXPECT_EQ(count, 2);
    lunward_free_group_list(groups);
    lunward_free_group_list(copy);
    EXPECT_EQ(lunward_dup_group_list(nullptr), nullptr);
    lunward_free_group_list(nullptr);
}

TEST(Families, ReplyCopyKeepsCodesButNotAluaOrData)
{
    lunward_rpc_returned_data_t *reply = lunward_malloc_rpc_returned_data(B_TRUE, B_FALSE);
    reply->return_code = 22;
    reply->is_local = TRUE;
    reply->alua_sys_node_id = 1;
    reply->alua_sys_enabled = TRUE;
    reply->rsync_data_block.rsync_data_block_val = strdup("data");
    reply->rsync_data_block.rsync_data_block_len = 4;
    reply->lu_list = lunward_malloc_lu_list_entry(strdup("G"));
    reply->lu_list->view_list = lunward_malloc_view_entry();
    reply->target_list = lunward_malloc_target_list_entry("iqn.t");
    reply->target_list->target_session_list = lunward_malloc_target_session_list_entry();
    reply->defaults = lunward_malloc_defaults_list_entry();
    reply->defaults->radius_secret = strdup("s");
    lunward_rpc_returned_data_t *copy = lunward_dup_returned_data(reply);
    EXPECT_EQ(copy->return_code, 22);
    EXPECT_EQ(copy->is_local, TRUE);
    EXPECT_EQ(copy->alua_sys_node_id, 2);
    EXPECT_EQ(copy->alua_sys_enabled, FALSE);
    EXPECT_EQ(copy->rsync_data_block.rsync_data_block_len, 0u);
    ASSERT_NE(copy->lu_list, nullptr);
    EXPECT_NE(copy->lu_list->view_list, nullptr);
    EXPECT_NE(copy->target_list->target_session_list, nullptr);
    EXPECT_STREQ(copy->defaults->radius_secret, "s");
    lunward_free_rpc_returned_data(reply);
    lunward_free_rpc_returned_data(copy);
}

TEST(Families, RequestReleaseLeavesViewsAndDataBlock)
{
    lunward_rpc_outbound_data_t *request = lunward_malloc_lunward_rpc_outbound_data();
    stmf_view_entry_t *view = lunward_malloc_view_entry();
    lunward_append_view_entry_list_entry(request, view);
    char *block = strdup("abc");
    request->rsync_data_block.rsync_data_block_val = block;
    request->rsync_data_block.rsync_data_block_len = 3;
    lunward_append_isns_server_list_entry(request, lunward_malloc_isns_server_entry("s1"));
    lunward_append_lu_props_list_entry(request, lunward_malloc_lu_props_entry("VID", "X", 1));
    lunward_append_generic_print_name_list_entry(request, lunward_malloc_generic_print_name_list_entry("TG1"));
    EXPECT_EQ(lunward_name_in_generic_print_name_list(request, "tg1"), TRUE);
    EXPECT_EQ(lunward_name_in_generic_print_name_list(request, "tg2"), FALSE);
    lunward_free_lunward_rpc_outbound_data(request);
    view->host_group = strdup("still mine");  // under ASan: the view was not released
    lunward_free_view_list(view);
    EXPECT_STREQ(block, "abc");
    free(block);

    lunward_handle_t handle;
    lunward_handle_init(&handle);
    handle.lunward_rpc_outbound_data = lunward_malloc_lunward_rpc_outbound_data();
    lunward_append_view_entry_list_entry(handle.lunward_rpc_outbound_data, lunward_malloc_view_entry());
    lunward_free_view_entry(&handle);
    EXPECT_EQ(handle.lunward_rpc_outbound_data->view_entry, nullptr);
    lunward_free_lunward_rpc_outbound_data(handle.lunward_rpc_outbound_data);
    lunward_free_view_entry(nullptr);
}

TEST(Families, EveryTableRecordEncodesAndDecodesWithoutLeaks)
{
    for (const char *name : {"request-default", "request-null", "request-lists", "reply-empty", "reply-lists",
                             "queue-entry", "admin"}) {
        bool ok = false;
        std::vector<char> bytes = lunward_xdr_case_bytes(name, &ok);
        EXPECT_TRUE(ok) << name;
        EXPECT_FALSE(bytes.empty()) << name;
    }
}

}  // namespace
