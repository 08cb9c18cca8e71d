// The group-in-use check's printers and the refusal, on replies built here
// (the fan-out that feeds them is the wire's business).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "lunward/cmd/stmfadm_commands.h"
#include "lunward/lib/connections.h"
#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/handle.h"

namespace {

// Gives each test a handle whose request names one group, g1. The in-use record is reached without
// a handle and is therefore shared by the tests, so it is cleared both before and after each one.
class GroupInUse : public ::testing::Test {
protected:
    void SetUp() override
    {
        handle = lunward_init();
        lunward_append_group_list_entry(handle->lunward_rpc_outbound_data, lunward_malloc_group_list_entry("g1", 0));
        lunward_clear_group_in_use_flag();
    }
    void TearDown() override
    {
        lunward_clear_group_in_use_flag();
        // The request is reached through the handle, so it is freed first; the handle's own struct
        // goes last.
        lunward_free_lunward_rpc_outbound_data(handle->lunward_rpc_outbound_data);
        lunward_handle_free(handle);
        free(handle);
    }
    // Builds one node's reply from tuples of GUID, host group, target group and view index, kept
    // in the order given. A null group means the view does not name that side. The caller frees
    // the reply.
    lunward_rpc_returned_data_t *reply_with(std::vector<std::tuple<const char *, const char *, const char *, int>> views)
    {
        lunward_rpc_returned_data_t *reply = lunward_malloc_rpc_returned_data(B_FALSE, B_TRUE);
        for (auto &[guid, hg, tg, index] : views) {
            stmf_view_entry_t *v = lunward_malloc_view_entry();
            v->stmf_guid_str = lunward_strdup(guid);
            v->host_group = lunward_strdup(hg);
            v->target_group = lunward_strdup(tg);
            v->view_entry_index = index;
            lunward_append_view_list_entry_to_ret_data(reply, v);
        }
        return reply;
    }
    lunward_handle_t *handle = nullptr;
};

TEST_F(GroupInUse, LookupRecordsTheUsingViewOnTheRightSide)
{
    // Only A1 and the two B views use g1 as spelled, A1 as target group and the B views as host
    // group. The host lookup on node1 therefore finds nothing, since A2 has "G1". On node2 both
    // views match and the first, B1 with index 4, is the one recorded.
    lunward_rpc_returned_data_t *node1 = reply_with({{"A1", nullptr, "g1", 0}, {"A2", "G1", nullptr, 1}});
    lunward_rpc_returned_data_t *node2 = reply_with({{"B1", "g1", nullptr, 4}, {"B2", "g1", nullptr, 5}});

    EXPECT_EQ(lunward_lookup_hg_in_view(handle, node1, nullptr, 1, B_FALSE), 0);
    EXPECT_EQ(lunward_get_group_in_use_flag(), B_FALSE);   // case matters; the target side is not looked at
    EXPECT_STREQ(lunward_get_group_in_use(), "unknown");
    EXPECT_EQ(lunward_lookup_hg_in_view(handle, node2, nullptr, 1, B_FALSE), 0);
    EXPECT_EQ(lunward_get_group_in_use_flag(), B_TRUE);
    EXPECT_STREQ(lunward_get_group_in_use(), "B1");
    EXPECT_EQ(lunward_get_index_in_use(), 4);

    // The record of B1 has to go first, so that what the target lookup leaves is its own finding.
    lunward_clear_group_in_use_flag();
    EXPECT_EQ(lunward_lookup_tg_in_view(handle, node1, nullptr, 1, B_FALSE), 0);
    EXPECT_STREQ(lunward_get_group_in_use(), "A1");
    // A null reply returns 0 and leaves the earlier finding in place.
    EXPECT_EQ(lunward_lookup_tg_in_view(handle, nullptr, nullptr, 1, B_FALSE), 0);
    EXPECT_EQ(lunward_get_group_in_use_flag(), B_TRUE);

    lunward_free_rpc_returned_data(node1);
    lunward_free_rpc_returned_data(node2);
}

TEST_F(GroupInUse, RefusalTextAndJson)
{
    lunward_set_group_in_use_flag("B1", 4);
    // The text refusal goes through the log, so the log is pointed at standard output for the
    // capture to see it.
    lunward_log_open(FLOG_STDOUT, "/dev/null", nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(lunward_print_group_in_use(handle, "delete-hg"), EEXIST);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "delete-hg: group g1 is part of an existing view entry [B1:4] cannot delete!\n");

    // Silence drops the text but not the return code.
    handle->lunward_rpc_outbound_data->options_list.silent_operations = TRUE;
    testing::internal::CaptureStdout();
    EXPECT_EQ(lunward_print_group_in_use(handle, "delete-hg"), EEXIST);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    lunward_log_close();

    // The connections are here for their host names: the JSON report repeats the refusal once per
    // connection. Silence is still on and the log is closed by now, so the JSON is shown to depend
    // on neither.
    struct timeval timeout = {1, 0};
    for (const char *host : {"node1", "node2"})
        lunward_rpc_connection_append(&handle->rpc_connections,
                                      lunward_rpc_connection_malloc_structure(nullptr, host, timeout, 2));
    handle->lunward_rpc_outbound_data->options_list.json_output = TRUE;
    testing::internal::CaptureStdout();
    EXPECT_EQ(lunward_print_group_in_use(handle, "delete-tg"), EEXIST);
    // 17 is EEXIST on Linux. The block stops at its closing brace because what follows differs: a
    // comma after node1, the end of the document after node2.
    std::string block = "        \"Code\":    \"17\",\n"
                        "        \"Result\":  \"\",\n"
                        "        \"Warning\": \"\",\n"
                        "        \"Error\":   \"delete-tg: group g1 is part of an existing view entry [B1:4] cannot delete!\"\n"
                        "    }";
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "{\n    \"node1\": {\n" + block + ",\n    \"node2\": {\n" + block + "\n}\n");
}

// The refusal is exactly when a script reads the JSON: names with quotes,
// backslashes or bytes that are not UTF-8 must not break it.
TEST_F(GroupInUse, RefusalJsonEscapesOddNames)
{
    free(handle->lunward_rpc_outbound_data->group_list->group_name);
    handle->lunward_rpc_outbound_data->group_list->group_name = lunward_strdup("hg \"quoted\" a\\b \377");
    lunward_set_group_in_use_flag("B1", 4);
    struct timeval timeout = {1, 0};
    // The quote in the host name tests the escaping of a key, where the group name tests that of a
    // value.
    lunward_rpc_connection_append(&handle->rpc_connections,
                                  lunward_rpc_connection_malloc_structure(nullptr, "node\"1", timeout, 1));
    handle->lunward_rpc_outbound_data->options_list.json_output = TRUE;
    testing::internal::CaptureStdout();
    EXPECT_EQ(lunward_print_group_in_use(handle, "delete-hg"), EEXIST);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "{\n    \"node\\\"1\": {\n"
              "        \"Code\":    \"17\",\n"
              "        \"Result\":  \"\",\n"
              "        \"Warning\": \"\",\n"
              "        \"Error\":   \"delete-hg: group hg \\\"quoted\\\" a\\\\b \\u00ff is part of an existing view "
              "entry [B1:4] cannot delete!\"\n"
              "    }\n}\n");
}

}  // namespace
