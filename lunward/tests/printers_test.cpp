// The COMSTAR printers against golden files, from replies built here.  Set
// LUNWARD_GOLDEN_UPDATE=1 to rewrite the files (then read the diff).  The
// JSON goldens are also parsed by test_printer_json.py.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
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

// Each test gets a fresh handle and a reply that SetUp fills with sample objects. The tests change
// the options and filters of the request, run a printer and hand its output to golden or
// golden_save, which compare it with a stored file. Options and filters stay in force until a test
// changes them, so the order of the calls within a test is part of what its golden files hold.
class Printers : public ::testing::Test {
protected:
    void SetUp() override
    {
        handle = lunward_init();
        reply = lunward_malloc_rpc_returned_data(B_FALSE, B_TRUE);
        // The strings put into the reply are heap copies, since TearDown gives the whole reply to
        // lunward_free_rpc_returned_data. A plain literal must not be stored in these fields.
        reply->local_hostname = lunward_strdup("node1");

        group_list_t *hg = lunward_malloc_group_list_entry("hg1", 0);
        lunward_append_group_list_member_entry(hg, lunward_malloc_group_list_member_entry("iqn.1998-01.com.example:h1"));
        lunward_append_group_list_member_entry(hg, lunward_malloc_group_list_member_entry("iqn.1998-01.com.example:h2"));
        lunward_append_hg_list_entry(reply, hg);
        // This group has no members and a double quote in its name, so one entry covers both the
        // empty member list and the escaping that JSON needs.
        lunward_append_hg_list_entry(reply, lunward_malloc_group_list_entry("empty\"group", 0));

        // The two tpg names are 30 and 31 characters long, so a layout that changes between those
        // lengths shows up in the golden files.
        group_list_t *tpg = lunward_malloc_group_list_entry(std::string(30, 'p').c_str(), 2);
        // The count is set by hand and has to match the two members appended below. Appending a
        // third member means changing it too.
        tpg->member_count = 2;
        lunward_append_group_list_member_entry(tpg, lunward_malloc_group_list_member_entry("10.0.0.1:3260"));
        lunward_append_group_list_member_entry(tpg, lunward_malloc_group_list_member_entry("10.0.0.2:3260"));
        lunward_append_tpg_list_entry(reply, tpg);
        lunward_append_tpg_list_entry(reply, lunward_malloc_group_list_entry(std::string(31, 'q').c_str(), 3));

        logical_unit_list_t *lu = lunward_malloc_lu_list_entry(lunward_strdup("600144F0000000000000000000000001"));
        lu->status = 2;
        lu->provider_name = lunward_strdup("sbd");
        // The quotes have to be escaped in the JSON goldens, which test_printer_json.py also
        // parses.
        lu->alias = lunward_strdup("say \"hi\"");
        // Set by hand to match the two views that the loop below appends to this entry.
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
            // The number is the index plus 4, so view 0 has "4" and view 1 has "5". A printer that
            // mixed up the two fields would change the golden file.
            v->lu_number = lunward_strdup(std::to_string(i + 4).c_str());
            if (i == 1)
                v->host_group = lunward_strdup("hg1");
            lunward_append_view_to_logical_unit_entry(lu, v);
        }
        reply->lu_list = lu;
        // Apart from its name this entry gets only a size, and that size is a text and not a
        // number. The other fields stay as the allocator leaves them, so the printers also meet an
        // entry with almost nothing filled in.
        logical_unit_list_t *unknown = lunward_malloc_lu_list_entry(lunward_strdup("600144F0000000000000000000000002"));
        unknown->size = lunward_strdup("prop unavailable in standby");
        lunward_append_lu_list_entry(&reply->lu_list, unknown);

        // These views go into the reply's own list, apart from the two attached to the first
        // logical unit. Views 0 and 1 carry the GUID ending in 1 and view 2 the one ending in 2;
        // only view 1 names a target group. ViewsAndState filters on exactly this split.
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
        add_iscsi_objects();
    }
    // Targets: an iSCSI target with everything, names of 60 and 61
    // characters, a fibre-channel target and one named only "wwn.".
    void add_iscsi_objects()
    {
        target_list_t *t = lunward_malloc_target_list_entry("iqn.2010-01.com.example:t1");
        // Status 7 and protocol 5 are the codes that TargetCodeTables expects to read "Online" and
        // "iSCSI".
        t->target_status = 7;
        t->target_protocol = 5;
        t->target_provider_name = lunward_strdup("iscsit");
        // The three alias fields get three different texts, so the golden files show which of them
        // a printer used.
        t->target_alias = lunward_strdup("port \"one\"");
        t->alias = lunward_strdup("own \"alias\"");
        t->default_alias = lunward_strdup("dflt");
        t->default_auth = lunward_strdup("chap");
        t->chapuser = lunward_strdup("tuser");
        t->chapsecret = lunward_strdup("set");
        t->chapsecretp = lunward_strdup("dGJwH6S5KCYjY0LmjVA=");
        t->online = TRUE;
        // Set by hand to match the two sessions that the loop below appends.
        t->sessions = 2;
        // One entry's name is the same as its number and the other's is not, so both forms reach
        // the printers.
        lunward_append_tpg_target_list_entry(t, lunward_malloc_group_list_entry("5", 5));
        lunward_append_tpg_target_list_entry(t, lunward_malloc_group_list_entry("web", 2));
        for (const char *initiator : {"iqn.1998-01.com.example:h1", "iqn.1998-01.com.example:h2"}) {
            target_session_list_t *s = lunward_malloc_target_session_list_entry();
            s->initiator = lunward_strdup(initiator);
            s->alias = lunward_strdup("-");
            // Index 25 is the last character of these 26-character names. The initiator ending in
            // h1 gets a time with the trailing newline that ctime leaves, and the one ending in h2
            // gets an empty time.
            s->creation_time = lunward_strdup(initiator[25] == '1' ? "Thu Jan  1 00:00:00 2026\n" : "");
            lunward_append_session_list_entry(t, s);
        }
        lunward_append_target_list_entry(reply, t);
        // The prefix is 24 characters long, so 36 fill characters make 60 here and 37 make 61 on
        // the next line. Changing the prefix means changing the 24 in both.
        std::string sixty = "iqn.2010-01.com.example:" + std::string(60 - 24, 'x');
        std::string sixty_one = "iqn.2010-01.com.example:" + std::string(61 - 24, 'y');
        for (const std::string &name : {sixty, sixty_one}) {
            target_list_t *plain = lunward_malloc_target_list_entry(name.c_str());
            plain->target_status = 5;
            plain->target_protocol = 5;
            plain->chapsecret = lunward_strdup("unset");
            plain->chapsecretp = lunward_strdup("");
            plain->default_auth = lunward_strdup("none");
            lunward_append_target_list_entry(reply, plain);
        }
        for (const char *name : {"wwn.5000000000000001", "wwn."}) {
            target_list_t *fc = lunward_malloc_target_list_entry(name);
            // Nothing is set here beyond status and protocol, so the printers have to cope with
            // alias and CHAP fields as the allocator leaves them.
            fc->target_status = 6;
            fc->target_protocol = 0;
            lunward_append_target_list_entry(reply, fc);
        }

        initiator_list_t *i = lunward_malloc_initiator_list_entry("iqn.1998-01.com.example:h1");
        i->chapuser = lunward_strdup("iuser");
        i->chapsecret = lunward_strdup("set");
        i->chapsecretp = lunward_strdup("aW8sqD5iRLDoXMDiBNN=");
        lunward_append_initiator_list_entry(reply, i);
        // The second initiator has empty strings and "unset" where the first has values, so both
        // states of the secret are printed.
        initiator_list_t *bare = lunward_malloc_initiator_list_entry("iqn.1998-01.com.example:h2");
        bare->chapuser = lunward_strdup("");
        bare->chapsecret = lunward_strdup("unset");
        bare->chapsecretp = lunward_strdup("");
        lunward_append_initiator_list_entry(reply, bare);

        defaults_t *d = lunward_malloc_defaults_list_entry();
        d->alias = lunward_strdup("dflt");
        d->auth_method = lunward_strdup("radius");
        d->radius_server = lunward_strdup("10.0.0.50:1812");
        d->radius_secret = lunward_strdup("cmUzjTKoPQWqD2JpjE8y");
        d->isns = lunward_strdup("enabled");
        d->isns_server = lunward_strdup("10.0.0.60:3205, 10.0.0.61:3206");
        // Set by hand to match the two addresses in the isns_server text above.
        d->server_count = 2;
        reply->defaults = d;
    }
    // Makes name the only print-name filter. The old list is freed first, so filters from earlier
    // calls do not add up, and nullptr just leaves the request unfiltered.
    void name_filter(const char *name)
    {
        lunward_free_generic_print_name_list(request());
        if (name != nullptr)
            lunward_append_generic_print_name_list_entry(request(), lunward_malloc_generic_print_name_list_entry(name));
    }
    // request() reads through the handle, so what hangs from the request has to be freed before
    // lunward_handle_free. The struct of the handle itself goes last, with a plain free.
    void TearDown() override
    {
        lunward_free_rpc_returned_data(reply);
        lunward_free_view_list(request()->view_entry);
        // The pointer is cleared so that freeing the request next cannot meet the view list that
        // was just released.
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
        // The printers write through stdio, so the buffer is flushed to get the whole output into
        // the capture before it is read back.
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        // A wrong result does not stop the helper; the output is still compared, so one run
        // reports both differences.
        EXPECT_EQ(got, result) << name;
        compare(name, out);
    }
    // The save form: what the printer writes to the save stream, and
    // nothing on standard output.
    void golden_save(const std::string &name, lunward_printer_t printer)
    {
        FILE *save = tmpfile();
        // This check stands before the capture starts, because a failed assertion returns at once
        // and would leave the capture open for the next test.
        ASSERT_NE(save, nullptr);
        testing::internal::CaptureStdout();
        EXPECT_EQ(printer(handle, reply, save, 0, B_FALSE), 0) << name;
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << name;
        std::string out;
        // The stream was just written, and C requires a repositioning before the same stream is
        // read.
        rewind(save);
        // The character is kept in an int so that a byte of value 255 is not taken for EOF.
        for (int c; (c = fgetc(save)) != EOF;)
            out += static_cast<char>(c);
        fclose(save);
        compare(name, out);
    }
    void compare(const std::string &name, const std::string &out)
    {
        std::string path = std::string(LUNWARD_GOLDEN_DIR) + "/" + name;
        // The variable only has to exist; its value is not looked at. In this mode the file is
        // replaced and nothing is compared, so such a run says nothing about whether the output is
        // right.
        if (getenv("LUNWARD_GOLDEN_UPDATE") != nullptr) {
            std::ofstream(path) << out;
            return;
        }
        std::ifstream in(path);
        // A missing golden file ends only this helper. The calling test goes on to its next golden
        // call.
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
    // SetUp adds no target groups, so this is the printer's output for an empty list.
    golden("tg_empty.txt", lunward_print_tg);
    // A filter prints the named group, and says which names matched nothing.
    lunward_append_group_list_entry(request(), lunward_malloc_group_list_entry("HG1", 0));
    // The first filter name differs from the stored hg1 only in case, and the second matches no
    // group.
    lunward_append_group_list_entry(request(), lunward_malloc_group_list_entry("nope", 0));
    golden("hg_filtered.txt", lunward_print_hg);
    lunward_free_group_list(request()->group_list);
    // The filter would otherwise narrow the JSON listings below, and a stale pointer would be
    // freed again in TearDown.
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
    // The text form reports the missing name through its result as well as its output.
    golden("lu_not_found.txt", lunward_print_lu, 0, B_FALSE, ENOENT);
    lunward_free_generic_print_name_list(request());
    free(request()->lu_name);
    // Cleared because TearDown frees the request, and so that the JSON goldens list every logical
    // unit again.
    request()->lu_name = nullptr;

    opts().json_output = TRUE;
    golden("lu_verbose.json", lunward_print_lu);
    opts().extended_info = TRUE;
    opts().camel_case = TRUE;
    // Both options are added on top of verbose and stay on for the list form below, which only
    // turns verbose off.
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
    // View 1 exists for this logical unit and view 7 does not. One missing entry is enough for
    // ENOENT, although the other one was found.
    golden("view_lu_entries.txt", lunward_print_view, 0, B_FALSE, ENOENT);

    opts().json_output = TRUE;
    // The filter is the same, missing entry included, but the JSON form is expected to return 0.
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

TEST_F(Printers, GroupSaveBlocksHoldEveryGroup)
{
    // A filter narrows listings, never the save file.
    lunward_append_group_list_entry(request(), lunward_malloc_group_list_entry("nope", 0));
    golden_save("hg.save", lunward_print_hg);
    golden_save("tpg.save", lunward_print_tpgs);
}

TEST_F(Printers, IscsiTargets)
{
    golden("targets.txt", lunward_print_targets);
    opts().verbose = TRUE;
    golden("targets_verbose.txt", lunward_print_targets);
    opts().stmfadm_output_style = TRUE;
    golden("targets_stmfadm.txt", lunward_print_targets);
    opts().stmfadm_output_style = FALSE;
    opts().show_secret = TRUE;
    // The name is given in other letter case than the reply's, and the expected result is still 0,
    // so it counts as found.
    name_filter("IQN.2010-01.com.example:T1");
    golden("targets_secret.txt", lunward_print_targets);
    name_filter("iqn.2010-01.com.example:none");
    golden("targets_not_found.txt", lunward_print_targets, 0, B_FALSE, ENOENT);

    opts().json_output = TRUE;
    // The filter that matched nothing is still set. The text form returned ENOENT for it, the JSON
    // form returns 0.
    golden("targets_none.json", lunward_print_targets);
    name_filter(nullptr);
    golden("targets_verbose.json", lunward_print_targets);
    opts().verbose = FALSE;
    golden("targets.json", lunward_print_targets);

    opts().json_output = FALSE;
    golden_save("targets.save", lunward_print_targets);
}

TEST_F(Printers, IscsiInitiatorsAndDefaults)
{
    golden("initiators.txt", lunward_print_initiators);
    golden("defaults.txt", lunward_print_defaults);
    opts().show_secret = TRUE;
    golden("initiators_secret.txt", lunward_print_initiators);
    golden("defaults_secret.txt", lunward_print_defaults);
    // list-initiator's names arrive as the print-name filter alone.
    name_filter("iqn.1998-01.com.example:none");
    golden("initiators_not_found.txt", lunward_print_initiators, 0, B_FALSE, ENOENT);
    name_filter(nullptr);

    opts().json_output = TRUE;
    opts().verbose = TRUE;
    golden("initiators_verbose.json", lunward_print_initiators);
    golden("defaults_secret.json", lunward_print_defaults);
    opts().show_secret = FALSE;
    golden("defaults_nested.json.part", lunward_print_defaults, 1, B_TRUE);

    opts().json_output = FALSE;
    golden_save("initiators.save", lunward_print_initiators);
    golden_save("defaults.save", lunward_print_defaults);

    // Without a defaults record: a complaint on stderr, nothing else.
    lunward_free_defaults(reply->defaults);
    // TearDown frees the reply again, so the pointer must not outlive the record.
    reply->defaults = nullptr;
    // golden captures standard output only, so the capture of stderr can stay open round it.
    testing::internal::CaptureStderr();
    golden("defaults_missing.txt", lunward_print_defaults);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "defaults structure is NULL!\n");
}

TEST_F(Printers, TargetCodeTables)
{
    struct {
        // Code 4 stands for a value outside the table: it gives "unknown" in both spellings.
        // Protocol 1 below does the same.
        int status;
        const char *upper, *lower;
    } statuses[] = {{5, "Offline", "offline"}, {6, "Offlining", "offlining"}, {7, "Online", "online"},
                    {8, "Onlining", "onlining"}, {4, "unknown", "unknown"}};
    for (const auto &c : statuses) {
        EXPECT_STREQ(lunward_get_target_status(c.status, B_FALSE), c.upper);
        EXPECT_STREQ(lunward_get_target_status(c.status, B_TRUE), c.lower);
    }
    struct {
        int protocol;
        const char *text;
    } protocols[] = {{0, "Fibre Channel"}, {4, "SRP"}, {5, "iSCSI"}, {6, "SAS"}, {1, "unknown"}};
    for (const auto &c : protocols)
        EXPECT_STREQ(lunward_get_target_protocol(c.protocol), c.text);
}

// Without a reply a printer has to return 0 and stay silent, and must not touch the reply pointer.
TEST_F(Printers, NullReplyPrintsNothing)
{
    for (lunward_printer_t p : {lunward_print_hg, lunward_print_tg, lunward_print_tpgs, lunward_print_lu,
                                lunward_print_view, lunward_print_state, lunward_print_defaults,
                                lunward_print_targets, lunward_print_initiators}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(p(handle, nullptr, nullptr, 0, B_FALSE), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }
}

}  // namespace
