// Record families: defaults, appends, deep copies, and releases that leave
// what the caller still owns.  Run under ASan as lunward_families_asan_test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lunward/lib/families.h"
#include "lunward/lib/handle.h"
#include "lunward/rpc/lunward_xdr.h"
#include "xdr_cases.h"

namespace {

// Runs the filter in encode mode over a memory stream of room bytes and trims the buffer to the
// stream position, so the result holds just the encoded bytes. A refusing filter, for instance one
// that runs out of room, yields an empty vector, which callers detect with empty(). The default
// room is 1 MiB; the budget test asks for 64 MiB.
template <typename T>
std::vector<char> encoded(bool_t (*filter)(XDR *, T *), T *record, size_t room = 1 << 20)
{
    std::vector<char> buffer(room);
    XDR x;
    xdrmem_create(&x, buffer.data(), static_cast<u_int>(buffer.size()), XDR_ENCODE);
    bool ok = filter(&x, record);
    // The position has to be read while the stream still exists, so this comes before xdr_destroy.
    buffer.resize(ok ? xdr_getpos(&x) : 0);
    xdr_destroy(&x);
    return buffer;
}

// The bytes are taken by value because xdrmem_create wants a writable pointer even for decoding.
// The record must arrive zeroed, and after a success the caller releases its contents with
// xdr_free.
template <typename T>
bool decoded(bool_t (*filter)(XDR *, T *), std::vector<char> bytes, T *record)
{
    XDR x;
    xdrmem_create(&x, bytes.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
    bool ok = filter(&x, record);
    xdr_destroy(&x);
    return ok;
}

// Decodes bytes with filter and encodes the record again: the same bytes
// when every field came back.
template <typename T>
void expect_round_trip(const char *name, bool_t (*filter)(XDR *, T *), const std::vector<char> &bytes)
{
    T record;
    // An XDR decoder allocates where it finds a null pointer and writes through one that is not
    // null, so leftover stack bytes in the record would be taken for storage.
    memset(&record, 0, sizeof record);
    // A failed ASSERT leaves only this helper; the loop in the calling test goes on with its next
    // case.
    ASSERT_TRUE(decoded(filter, bytes, &record)) << name;
    EXPECT_EQ(encoded(filter, &record), bytes) << name;
    // xdr_free runs the same filter in free mode, which releases what decoding allocated. The
    // record itself lives on the stack and stays.
    xdr_free(reinterpret_cast<xdrproc_t>(filter), reinterpret_cast<char *>(&record));
}

TEST(Families, NewRecordsHaveTheirDefaults)
{
    lunward_handle_t *handle = lunward_init();
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->rpc_max_wait, 30);
    EXPECT_EQ(handle->sleep_time, 1);
    EXPECT_EQ(handle->backup_count, 20);
    EXPECT_EQ(handle->tab_count, 0);
    EXPECT_STREQ(handle->zpool_mount_point, "");
    // The pointer is kept aside because lunward_handle_free clears the handle's field without
    // releasing the request; without this copy the request could no longer be freed.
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
    // This releases what the handle holds but not the handle itself, so its fields can still be
    // read below: zpool is null, while rpc_max_wait keeps its 30. The struct goes last, with free.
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

    // The name is handed over as a heap string that the test does not free itself; it goes with
    // the entry in lunward_free_lu_list.
    logical_unit_list_t *lu = lunward_malloc_lu_list_entry(strdup("GUID"));
    EXPECT_EQ(lu->status, -1);
    EXPECT_EQ(lu->data_file_status, -1);
    EXPECT_EQ(lu->instance, -1);
    EXPECT_EQ(lu->view_entry_count, -1);
    lunward_free_lu_list(lu);
    stmf_view_entry_t *view = lunward_malloc_view_entry();
    // An index of 0 names a real view entry, as in the remove-view words of the front-end test, so
    // an entry not yet numbered starts at -1.
    EXPECT_EQ(view->view_entry_index, -1);
    lunward_free_view_list(view);
    state_t *state = lunward_malloc_state_list_entry();
    EXPECT_EQ(state->node, -1);
    lunward_free_state(state);
    alua_config_t *alua = lunward_malloc_alua_config_t();
    // A record allocated on its own starts with all bits set, unlike the one inside a new request,
    // where thisNodeId starts at 2.
    EXPECT_EQ(alua->thisNodeId, ~0u);
    lunward_free_alua_config_t(alua);
}

TEST(Families, AppendsLinkAtTheEndAndTakeChains)
{
    lunward_rpc_returned_data_t *reply = lunward_malloc_rpc_returned_data(B_FALSE, B_TRUE);
    group_list_t *a = lunward_malloc_group_list_entry("a", 0);
    // On an empty list the appended entry itself becomes the head, not a copy of it, so the
    // pointer a stays usable for the checks below.
    lunward_append_hg_list_entry(reply, a);
    EXPECT_EQ(reply->hg_list, a);
    group_list_t *b = lunward_malloc_group_list_entry("b", 0);
    // b already carries c when it is appended, so the append has to link the chain whole: the walk
    // from the head must read a, b, c. Cutting b->next would lose c.
    b->next = lunward_malloc_group_list_entry("c", 0);
    lunward_append_hg_list_entry(reply, b);
    ASSERT_NE(a->next, nullptr);
    EXPECT_STREQ(a->next->next->group_name, "c");

    lunward_rpc_returned_data_list_t *list = nullptr;
    // Each pass appends a fresh copy of the reply under index i. The list owns these copies, so it
    // and the original are released separately afterwards.
    for (int i = 0; i < 3; i++)
        lunward_append_rpc_returned_data_entry(&list, lunward_dup_returned_data(reply), i);
    // Counting up while walking checks order and length together: the indexes must read 0, 1, 2,
    // and expected must end at 3, which also catches a list that stops early.
    int expected = 0;
    for (lunward_rpc_returned_data_list_t *n = list; n != nullptr; n = n->next)
        EXPECT_EQ(n->entry_index, expected++);
    EXPECT_EQ(expected, 3);
    lunward_free_rpc_returned_data_list(list);
    lunward_free_rpc_returned_data(reply);

    // The calls only have to survive null arguments. Whatever they print is captured and dropped,
    // so the wording is not part of the test.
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
        // Set by hand to match the three members appended below; the copy is expected to report
        // the same number.
        g->member_count = 3;
        g->found_in_search = TRUE;
        for (const char *m : {"m1", "m2", "m3"})
            lunward_append_group_list_member_entry(g, lunward_malloc_group_list_member_entry(m));
        // Linking through groups->next is enough for two names. A third name in the loop would
        // overwrite the second group and leak it.
        if (groups == nullptr)
            groups = g;
        else
            groups->next = g;
    }
    group_list_t *copy = lunward_dup_group_list(groups);
    int count = 0;
    // Source and copy are walked in step. The ASSERT on c stops the test before a copy that is too
    // short is dereferenced, and the count of 2 after the loop shows that both groups were
    // visited.
    for (group_list_t *s = groups, *c = copy; s != nullptr; s = s->next, c = c->next, count++) {
        ASSERT_NE(c, nullptr);
        // Different pointers with equal text are what make the copy deep. A shared name would be
        // released twice, once with each list.
        EXPECT_NE(s->group_name, c->group_name);
        EXPECT_STREQ(s->group_name, c->group_name);
        EXPECT_EQ(c->member_count, 3);
        EXPECT_EQ(c->tpg_tag, 5);
        // The source was marked TRUE above; the mark is not carried over, so a copied group starts
        // as not found.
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
    // An empty list is a null pointer: copying it gives null and releasing it does nothing, so
    // callers need no check of their own.
    EXPECT_EQ(lunward_dup_group_list(nullptr), nullptr);
    lunward_free_group_list(nullptr);
}

TEST(Families, ReplyCopyKeepsCodesButNotAluaOrData)
{
    lunward_rpc_returned_data_t *reply = lunward_malloc_rpc_returned_data(B_TRUE, B_FALSE);
    reply->return_code = 22;
    reply->is_local = TRUE;
    // The value must differ from the default of 2, or the check on the copy could not tell a field
    // left alone from one copied.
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
    // The source holds 1, yet the copy reads 2: the field keeps a default instead of following the
    // source.
    EXPECT_EQ(copy->alua_sys_node_id, 2);
    EXPECT_EQ(copy->alua_sys_enabled, FALSE);
    EXPECT_EQ(copy->rsync_data_block.rsync_data_block_len, 0u);
    ASSERT_NE(copy->lu_list, nullptr);
    // The lists nested inside an entry are copied too, here the views under a logical unit and,
    // below, the sessions under a target.
    EXPECT_NE(copy->lu_list->view_list, nullptr);
    EXPECT_NE(copy->target_list->target_session_list, nullptr);
    EXPECT_STREQ(copy->defaults->radius_secret, "s");
    // Both are released in full, so a string or list node shared between them would show under
    // ASan as a double free.
    lunward_free_rpc_returned_data(reply);
    lunward_free_rpc_returned_data(copy);
}

TEST(Families, RequestReleaseLeavesViewsAndDataBlock)
{
    lunward_rpc_outbound_data_t *request = lunward_malloc_lunward_rpc_outbound_data();
    stmf_view_entry_t *view = lunward_malloc_view_entry();
    lunward_append_view_entry_list_entry(request, view);
    // Kept in a local because the request, and with it the pointer to the block, is gone once the
    // request is released.
    char *block = strdup("abc");
    request->rsync_data_block.rsync_data_block_val = block;
    request->rsync_data_block.rsync_data_block_len = 3;
    // These three lists belong to the request: nothing else here releases them, so the leak check
    // would report them if the request's release left them behind.
    lunward_append_isns_server_list_entry(request, lunward_malloc_isns_server_entry("s1"));
    lunward_append_lu_props_list_entry(request, lunward_malloc_lu_props_entry("VID", "X", 1));
    lunward_append_generic_print_name_list_entry(request, lunward_malloc_generic_print_name_list_entry("TG1"));
    // The lookup ignores case, so "tg1" finds the entry stored as "TG1".
    EXPECT_EQ(lunward_name_in_generic_print_name_list(request, "tg1"), TRUE);
    EXPECT_EQ(lunward_name_in_generic_print_name_list(request, "tg2"), FALSE);
    lunward_free_lunward_rpc_outbound_data(request);
    view->host_group = strdup("still mine");  // under ASan: the view was not released
    lunward_free_view_list(view);
    // Reading the text after the release trips ASan if the request had freed the block; the free
    // that follows is the caller's own.
    EXPECT_STREQ(block, "abc");
    free(block);

    lunward_handle_t handle;
    // The handle is the caller's own storage here, set up in place instead of allocated, so there
    // is no free for the handle itself at the end.
    lunward_handle_init(&handle);
    handle.lunward_rpc_outbound_data = lunward_malloc_lunward_rpc_outbound_data();
    lunward_append_view_entry_list_entry(handle.lunward_rpc_outbound_data, lunward_malloc_view_entry());
    // Views need this separate call because releasing a request leaves them alone. It has to run
    // before the request goes, since the views are reached through it, and it resets the pointer
    // to null.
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
        ASSERT_TRUE(ok) << name;
        ASSERT_FALSE(bytes.empty()) << name;
        std::string kind = name;
        // The first seven characters pick the filter, so "request-lists" goes to the request
        // filter and "reply-empty", by its first five, to the reply filter. A new table name with
        // neither prefix falls through to the admin filter unless it is exactly "queue-entry".
        if (kind.compare(0, 7, "request") == 0)
            expect_round_trip(name, xdr_lunward_rpc_outbound_data_t, bytes);
        else if (kind.compare(0, 5, "reply") == 0)
            expect_round_trip(name, xdr_lunward_rpc_returned_data_t, bytes);
        else if (kind == "queue-entry")
            expect_round_trip(name, xdr_qzm_eventq_node_t, bytes);
        else
            expect_round_trip(name, xdr_qzm_eventq_admin_node_t, bytes);
    }
    // A decoded record holds what was sent, not only the same bytes.
    bool ok = false;
    lunward_rpc_outbound_data_t request = {};
    ASSERT_TRUE(decoded(xdr_lunward_rpc_outbound_data_t, lunward_xdr_case_bytes("request-lists", &ok), &request));
    EXPECT_STREQ(request.alias, "al");
    ASSERT_NE(request.group_list, nullptr);
    ASSERT_NE(request.group_list->members, nullptr);
    EXPECT_STREQ(request.group_list->members->group_member_name, "iqn.a");
    // A negative offset shows that the sign survives the trip.
    EXPECT_EQ(request.rsync_seek_offset, -2);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_lunward_rpc_outbound_data_t), reinterpret_cast<char *>(&request));
}

// A request or reply cut short anywhere decodes to nothing: what was
// decoded before the cut is released by the decode itself, so neither the
// server nor a client stub that drops the record keeps any of it (the
// ASan build of this test reports any byte kept).
TEST(Families, TruncatedRecordsKeepNothing)
{
    bool ok = false;
    const std::vector<char> request = lunward_xdr_case_bytes("request-lists", &ok);
    ASSERT_TRUE(ok);
    const std::vector<char> reply = lunward_xdr_case_bytes("reply-lists", &ok);
    ASSERT_TRUE(ok);
    // XDR lays out each item in units of four bytes, so steps of four cut at each unit boundary.
    // The run starts with no bytes at all and stops short of the full size, which would decode.
    for (size_t cut = 0; cut < request.size(); cut += 4) {
        lunward_rpc_outbound_data_t r = {};
        EXPECT_FALSE(decoded(xdr_lunward_rpc_outbound_data_t, std::vector<char>(request.begin(), request.begin() + cut), &r));
        // No xdr_free follows, on purpose: a failed decode must already have released its parts
        // and reset these pointers, and a cleanup here would hide a leak.
        EXPECT_TRUE(r.alias == nullptr && r.lu_name == nullptr && r.isns_server_list == nullptr &&
                    r.lu_props_list == nullptr && r.group_list == nullptr && r.view_entry == nullptr &&
                    r.rsync_data_block.rsync_data_block_val == nullptr)
            << "request cut at " << cut;
    }
    for (size_t cut = 0; cut < reply.size(); cut += 4) {
        lunward_rpc_returned_data_t r = {};
        EXPECT_FALSE(decoded(xdr_lunward_rpc_returned_data_t, std::vector<char>(reply.begin(), reply.begin() + cut), &r));
        EXPECT_TRUE(r.local_hostname == nullptr && r.log_message == nullptr && r.hg_list == nullptr &&
                    r.lu_list == nullptr && r.target_list == nullptr && r.views_list == nullptr &&
                    r.defaults == nullptr && r.state == nullptr)
            << "reply cut at " << cut;
    }
}

// One budget of list nodes and bytes holds for a whole request, however
// its lists nest: many groups each under the old per-list cap add up.
TEST(Families, OneBudgetBoundsAWholeRequest)
{
    // The first row makes 64 groups of 1000 members, 64064 nodes, and decodes; the second makes
    // 70464 and does not, so the node limit lies between. The third has just 4501 nodes, well
    // under the first row, so its refusal comes from the length of the texts.
    const struct {
        const char *name;
        int groups;
        int members;
        size_t member_length;
        bool decodes;
    } cases[] = {
        {"under both budgets", 64, 1000, 0, true},
        {"nested lists over the node budget", 64, 1100, 0, false},
        {"texts over the byte budget", 1, 4500, LUNWARD_XDR_REQUEST_STRING_MAX, false},
    };
    for (const auto &c : cases) {
        lunward_rpc_outbound_data_t *r = lunward_malloc_lunward_rpc_outbound_data();
        const std::string text(c.member_length, 'm');
        for (int g = 0; g < c.groups; g++) {
            // The name is a temporary that dies at the end of this statement, so the entry has to
            // keep its own copy.
            group_list_t *group = lunward_malloc_group_list_entry(("hg" + std::to_string(g)).c_str(), 0);
            // tail points at the link to fill next, so each of up to 4500 members is added without
            // walking the list again.
            group_list_members_t **tail = &group->members;
            for (int m = 0; m < c.members; m++) {
                *tail = lunward_malloc_group_list_member_entry(text.c_str());
                tail = &(*tail)->next;
            }
            lunward_append_group_list_entry(r, group);
        }
        // Encoding succeeds even for the rows over budget; the limit is enforced on decoding. The
        // room is raised to 64 MiB so that running out of buffer is not mistaken for a refusal.
        std::vector<char> bytes = encoded(xdr_lunward_rpc_outbound_data_t, r, 64u << 20);
        lunward_free_lunward_rpc_outbound_data(r);
        ASSERT_FALSE(bytes.empty()) << c.name;
        lunward_rpc_outbound_data_t back = {};
        EXPECT_EQ(decoded(xdr_lunward_rpc_outbound_data_t, bytes, &back), c.decodes) << c.name;
        if (!c.decodes) {
            EXPECT_EQ(back.group_list, nullptr) << c.name;
        }
        // Runs after both outcomes: it releases the decoded lists after a success and finds a null
        // group list after a refusal.
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_lunward_rpc_outbound_data_t), reinterpret_cast<char *>(&back));
    }
}

}  // namespace
