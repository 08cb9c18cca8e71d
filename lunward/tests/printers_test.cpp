// The COMSTAR printers against golden files, from replies built here.  Set
// LUNWARD_GOLDEN_UPDATE=1 to rewrite the files (then read the diff).  The
// JSON goldens are also parsed by test_printer_json.py.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "lunward/lib/families.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/local/printers.h"

#ifndef LUNWARD_GOLDEN_DIR
#error LUNWARD_GOLDEN_DIR must name the folder of the golden files
#endif

namespace {

class Printers : public ::testing::Test {
protected:
    void SetUp() override
    {
        handle = lunward_init();
        reply = lunward_malloc_rpc_returned_data(B_FALSE, B_TRUE);
        reply->local_hostname = lunward_strdup("node1");

        group_list_t *hg = lunward_malloc_group_list_entry("hg1", 0);
        lunward_append_group_list_member_entry(hg, lunward_malloc_group_list_member_entry("iqn.1998-01.com.example:h1"));
        lunward_append_group_list_member_entry(hg, lunward_malloc_group_list_member_entry("iqn.1998-01.com.example:h2"));
        lunward_append_hg_list_entry(reply, hg);
        lunward_append_hg_list_entry(reply, lunward_malloc_group_list_entry("empty\"group", 0));

        group_list_t *tpg = lunward_malloc_group_list_entry(std::string(30, 'p').c_str(), 2);
        tpg->member_count = 2;
        lunward_append_group_list_member_entry(tpg, lunward_malloc_group_list_member_entry("10.0.0.1:3260"));
        lunward_append_group_list_member_entry(tpg, lunward_malloc_group_list_member_entry("10.0.0.2:3260"));
        lunward_append_tpg_list_entry(reply, tpg);
        lunward_append_tpg_list_entry(reply, lunward_malloc_group_list_entry(std::string(31, 'q').c_str(), 3));

        logical_unit_list_t *lu = lunward_malloc_lu_list_entry(lunward_strdup("600144F0000000000000000000000001"));
        lu->status = 2;
        lu->provider_name = lunward_strdup("sbd");
        lu->alias = lunward_strdup("say \"hi\"");
        lu->view_entry_count = 2;
        lu->data_file = lunward_strdup("/dev/zvol/rdsk/tank/vol1");
        lu->meta_file = lunward_strdup("not set");
        lu->size = lunward_strdup("1073741824");
        lu->block_size = lunward_strdup("512");
        lu->man_url = lunward_strdup("not set");
        lu->vendor = lunward_strdup("VNQ Corp");
        lu->product = lunward_strdup("prop unavailable in standby");
        lu->serial = lunward_strdup("SN1");
        lu->write_protect = lunward_strdup("Disabled");
        lu->wb_cache = lunward_strdup("Enabled");
        lu->access_state = lunward_strdup("Active");
        for (int i = 0; i < 2; i++) {
            stmf_view_entry_t *v = lunward_malloc_view_entry();
            v->view_entry_index = i;
            v->lu_number = lunward_strdup(std::to_string(i + 4).c_str());
            if (i == 1)
                v->host_group = lunward_strdup("hg1");
            lunward_append_view_to_logical_unit_entry(lu, v);
        }
        reply->lu_list = lu;
        logical_unit_list_t *unknown = lunward_malloc_lu_list_entry(lunward_strdup("600144F0000000000000000000000002"));
        unknown->size = lunward_strdup("prop unavailable in standby");
        lunward_append_lu_list_entry(&reply->lu_list, unknown);

        for (int i = 0; i < 3; i++) {
            stmf_view_entry_t *v = lunward_malloc_view_entry();
            v->stmf_guid_str = lunward_strdup(i < 2 ? "600144F0000000000000000000000001" : "600144F0000000000000000000000002");
            v->view_entry_index = i;
            v->lu_number = lunward_strdup(std::to_string(i).c_str());
            if (i == 1)
                v->target_group = lunward_strdup("tg1");
            lunward_append_view_list_entry_to_ret_data(reply, v);
        }
        state_t *state = lunward_malloc_state_list_entry();
        state->operational = lunward_strdup("online");
        state->config = lunward_strdup("initialized");
        state->alua = lunward_strdup("disabled");
        reply->state = state;
    }
    void TearDown() override
    {
        lunward_free_rpc_returned_data(reply);
        lunward_free_view_list(request()->view_entry);
        request()->view_entry = nullptr;
        lunward_free_lunward_rpc_outbound_data(request());
        lunward_handle_free(handle);
        free(handle);
    }
    lunward_rpc_outbound_data_t *request() { return handle->lunward_rpc_outbound_data; }
    options_list_t &opts() { return request()->options_list; }

    // The printer's output and result, checked against the golden file.
    void golden(const std::string &name, lunward_printer_t printer, int level = 0, boolean_t multi = B_FALSE,
                int result = 0)
    {
        testing::internal::CaptureStdout();
        int got = printer(handle, reply, nullptr, level, multi);
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(got, result) << name;
        std::string path = std::string(LUNWARD_GOLDEN_DIR) + "/" + name;
        if (getenv("LUNWARD_GOLDEN_UPDATE") != nullptr) {
            std::ofstream(path) << out;
            return;
        }
        std::ifstream in(path);
        ASSERT_TRUE(in.good()) << path;
        std::stringstream expected;
        expected << in.rdbuf();
        EXPECT_EQ(out, expected.str()) << name;
    }

    lunward_handle_t *handle = nullptr;
    lunward_rpc_returned_data_t *reply = nullptr;
};

TEST_F(Printers, Groups)
{
    golden("hg.txt", lunward_print_hg);
    opts().verbose = TRUE;
    golden("hg_verbose.txt", lunward_print_hg);
    golden("tpg_verbose.txt", lunward_print_tpgs);
    golden("tg_empty.txt", lunward_print_tg);
    // A filter prints the named group, and says which names matched nothing.
    lunward_append_group_list_entry(request(), lunward_malloc_group_list_entry("HG1", 0));
    lunward_append_group_list_entry(request(), lunward_malloc_group_list_entry("nope", 0));
    golden("hg_filtered.txt", lunward_print_hg);
    lunward_free_group_list(request()->group_list);
    request()->group_list = nullptr;

    opts().json_output = TRUE;
    golden("hg_verbose.json", lunward_print_hg);
    golden("tpg_verbose.json", lunward_print_tpgs);
    golden("tg_empty.json", lunward_print_tg);
    opts().verbose = FALSE;
    golden("hg_nested.json.part", lunward_print_hg, 2, B_TRUE);
}

TEST_F(Printers, LogicalUnits)
{
    golden("lu.txt", lunward_print_lu);
    opts().verbose = TRUE;
    golden("lu_verbose.txt", lunward_print_lu);
    lunward_append_generic_print_name_list_entry(request(), lunward_malloc_generic_print_name_list_entry("nothing"));
    request()->lu_name = lunward_strdup("nothing");
    golden("lu_not_found.txt", lunward_print_lu, 0, B_FALSE, ENOENT);
    lunward_free_generic_print_name_list(request());
    free(request()->lu_name);
    request()->lu_name = nullptr;

    opts().json_output = TRUE;
    golden("lu_verbose.json", lunward_print_lu);
    opts().extended_info = TRUE;
    opts().camel_case = TRUE;
    golden("lu_extended_camel.json", lunward_print_lu);
    opts().verbose = FALSE;
    golden("lu_list.json", lunward_print_lu);
}

TEST_F(Printers, ViewsAndState)
{
    golden("view.txt", lunward_print_view);
    request()->lu_name = lunward_strdup("600144F0000000000000000000000001");
    stmf_view_entry_t *asked = lunward_malloc_view_entry();
    asked->view_entry_index = 1;
    lunward_append_view_entry_list_entry(request(), asked);
    stmf_view_entry_t *missing = lunward_malloc_view_entry();
    missing->view_entry_index = 7;
    lunward_append_view_entry_list_entry(request(), missing);
    golden("view_lu_entries.txt", lunward_print_view, 0, B_FALSE, ENOENT);

    opts().json_output = TRUE;
    golden("view_lu.json", lunward_print_view);
    lunward_free_view_list(request()->view_entry);
    request()->view_entry = nullptr;
    free(request()->lu_name);
    request()->lu_name = nullptr;
    opts().verbose = TRUE;
    golden("view_verbose.json", lunward_print_view);
    golden("state.json", lunward_print_state);
    opts().json_output = FALSE;
    golden("state.txt", lunward_print_state);
    reply->state->node = 1;
    opts().legacy_output = TRUE;
    golden("state_legacy.txt", lunward_print_state);
}

TEST_F(Printers, NullReplyPrintsNothing)
{
    for (lunward_printer_t p : {lunward_print_hg, lunward_print_tg, lunward_print_tpgs, lunward_print_lu,
                                lunward_print_view, lunward_print_state}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(p(handle, nullptr, nullptr, 0, B_FALSE), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

}  // namespace
