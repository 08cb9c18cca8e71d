// The local LU and view operations run in-process on the STMF stand-in, as
// the server runs them: result, framework state afterwards and the sync
// events queued.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lunward/lib/event_log.h"
#include "lunward/lib/families.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/local/guid.h"
#include "lunward/lib/local/local_ops.h"
#include "lunward/lib/local/smf_check.h"
#include "platform_test_dir.h"
#include "local_fixture.h"

namespace {

// A path that cannot be opened gives an empty string instead of an error, so a caller sees it as a
// failed comparison or a count of zero.
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The converter hands back a malloc'd string that the caller owns. It is copied and freed here, so
// tests can compare GUID texts by value without leaking one per call.
std::string guid_text(const stmfGuid &guid)
{
    char *text = lunward_guid_to_str(&guid);
    std::string s = text;
    free(text);
    return s;
}

// A plain TEST without the fixture: the conversions need neither a handle nor a state folder.
TEST(Guid, TextFormsAndRefusals)
{
    stmfGuid guid{};
    // Each byte becomes two upper-case hex digits, leading zero kept: 0x0E gives "0E", and 16
    // bytes give 32 characters. The last byte is set too, so a conversion that stops early shows
    // up. Parsing must also take the lower-case form.
    guid.guid[0] = 0x60;
    guid.guid[1] = 0x0E;
    guid.guid[2] = 0xB0;
    guid.guid[15] = 0xab;
    std::string text = guid_text(guid);
    EXPECT_EQ(text, "600EB0000000000000000000000000AB");
    std::string lower = "600eb0000000000000000000000000ab";
    stmfGuid back{};
    EXPECT_EQ(lunward_str_to_guid("t", lower.c_str(), &back), 0);
    EXPECT_EQ(memcmp(back.guid, guid.guid, 16), 0);

    // One digit too few, one too many, a character that is no hex digit, an empty text and a null
    // pointer. All must give EINVAL.
    const char *bad[] = {"600EB000000000000000000000000AB", "600EB0000000000000000000000000AB0",
                         "600EB0000000000000000000000000AG", "", nullptr};
    for (const char *b : bad) {
        stmfGuid g;
        // Filled with 0xff first, so the zero bytes checked below can only come from the parser: a
        // refused text leaves a zeroed GUID, not the caller's old bytes or a half-parsed value.
        memset(&g, 0xff, sizeof g);
        EXPECT_EQ(lunward_str_to_guid("t", b, &g), EINVAL) << (b ? b : "null");
        EXPECT_EQ(std::string(16, '\0'), std::string(reinterpret_cast<char *>(g.guid), 16));
    }

    // The LUN is stored high byte first: 0x01,0x00 is 1 * 256 + 0 = 256, and 0x3F,0xFF is 63 * 256
    // + 255 = 16383. Swapped bytes would turn the first row into 1.
    struct { uint8_t high, low; const char *text; } luns[] = {{0x01, 0x00, "256"}, {0x3F, 0xFF, "16383"}, {0, 0, "0"}};
    for (auto &l : luns) {
        stmfViewEntry e{};
        e.luNbr[0] = l.high;
        e.luNbr[1] = l.low;
        char *t = lunward_lu_number_to_str(e);
        EXPECT_STREQ(t, l.text);
        free(t);
    }
}

// A null path has two meanings that only the error code tells apart: 0 when the LU exists but its
// data file is no zvol device, and the framework's code when there is no such LU. A caller that
// looks at the pointer alone confuses the two.
TEST_F(LocalOps, DataFilePathOfZvolPlainAndUnknownLu)
{
    stmfGuid plain = make_lu(data_file("disk1.img"));
    // Starts at -1 so that the 0 expected below proves the call wrote it.
    int error = -1;
    EXPECT_EQ(lunward_get_data_file_path(handle, &plain, &error), nullptr);
    EXPECT_EQ(error, 0);
    stmfGuid unknown{};
    unknown.guid[0] = 1;
    EXPECT_EQ(lunward_get_data_file_path(handle, &unknown, &error), nullptr);
    EXPECT_EQ(error, STMF_ERROR_NOT_FOUND);
}

TEST_F(LocalOps, LookupViewMatchesTheAskedSides)
{
    groups({"x"}, {"tg1"});
    stmfGuid guid = make_lu(data_file("lu"));
    stmfViewEntry other{}, all{}, tg1{};
    other.allTargets = B_TRUE;
    strcpy(other.hostGroup, "x");
    all.allHosts = all.allTargets = B_TRUE;
    tg1.allHosts = B_TRUE;
    strcpy(tg1.targetGroup, "tg1");
    ASSERT_EQ(stmfAddViewEntry(&guid, &other), 0);
    ASSERT_EQ(stmfAddViewEntry(&guid, &tg1), 0);
    ASSERT_EQ(stmfAddViewEntry(&guid, &all), 0);
    ASSERT_EQ(stmfRemoveViewEntry(&guid, 0), 0);   // a gap: indexes no longer match positions
    std::string text = guid_text(guid);
    auto tg1_index = static_cast<int>(views_of(guid)[0].veIndex);
    ASSERT_EQ(tg1_index, 1);

    // After the removal the views sit at positions 0 and 1 but carry indexes 1 and 2, so returning
    // a position would fail the first two rows. An empty name asks for a view of all hosts or all
    // targets. The match is on the side as stored, not on what a view covers: "hg1"/"tg1" is not
    // found although the all-hosts view on tg1 would reach hg1, and "tg2" is not found although
    // the all/all view would reach it.
    struct { const char *hg, *tg; boolean_t found; int index; } cases[] = {
        {"", "tg1", B_TRUE, tg1_index},
        {"", "", B_TRUE, static_cast<int>(views_of(guid)[1].veIndex)},
        {"hg1", "tg1", B_FALSE, -1},
        {"", "tg2", B_FALSE, -1},
    };
    // add_record appends, so the previous row's record has to go first. The pointer is cleared as
    // well, because the list just freed would otherwise still hang on the request.
    for (auto &c : cases) {
        lunward_free_view_list(request()->view_entry);
        request()->view_entry = nullptr;
        add_record(c.hg, c.tg, "");
        int lun = 0, index = 0;
        EXPECT_EQ(lunward_lookup_view(handle, text.c_str(), &lun, &index), c.found) << c.hg << "/" << c.tg;
        EXPECT_EQ(index, c.index) << c.hg << "/" << c.tg;
        if (!c.found) {
            EXPECT_EQ(lun, -1);
        }
    }
    // An LU without views answers just like one without a matching view: not found, with both
    // outputs set to -1. They start at 0, a valid LUN and index, so an output left untouched would
    // be noticed.
    stmfGuid empty = make_lu(data_file("lu2"));
    int lun = 0, index = 0;
    EXPECT_EQ(lunward_lookup_view(handle, guid_text(empty).c_str(), &lun, &index), B_FALSE);
    EXPECT_EQ(lun, -1);
    EXPECT_EQ(index, -1);
}

TEST_F(LocalOps, CreateLuAndRefusedProperty)
{
    set(&request()->lu_file, data_file("new").c_str());
    // "maybe" is no value for write protect, and the refusal must come before anything is made: no
    // GUID in the reply, no LU in the framework and no sync event.
    lunward_append_lu_props_list_entry(request(), lunward_malloc_lu_props_entry("wp", "maybe", STMF_LU_PROP_WRITE_PROTECT));
    lunward_log_buffer_start();
    EXPECT_EQ(lunward_local_create_lu(handle, reply), EINVAL);
    EXPECT_NE(std::string(lunward_log_buffer_get()).find("create-lu: unable to set property wp - "), std::string::npos);
    lunward_log_buffer_stop();
    EXPECT_EQ(reply->created_guid, nullptr);
    EXPECT_EQ(state.query("SELECT count(*) FROM lu"), "0");
    EXPECT_EQ(events(), 0);

    // The list is emptied first, because appending "true" behind the refused "maybe" would leave
    // the bad entry in the request.
    lunward_free_lu_props_list(request());
    lunward_append_lu_props_list_entry(request(), lunward_malloc_lu_props_entry("wp", "true", STMF_LU_PROP_WRITE_PROTECT));
    set(&request()->size, "2097152");
    EXPECT_EQ(lunward_local_create_lu(handle, reply), 0);
    ASSERT_NE(reply->created_guid, nullptr);
    EXPECT_EQ(state.query("SELECT guid FROM lu"), reply->created_guid);
    EXPECT_EQ(events(), 1);

    // The same file again: the framework refuses, the operation says 22.
    EXPECT_EQ(lunward_local_create_lu(handle, reply), EINVAL);
}

TEST_F(LocalOps, DeleteUnknownLuStillRemovesItsViews)
{
    stmfGuid guid{};
    guid.guid[0] = 0x60;
    stmfViewEntry all{};
    all.allHosts = all.allTargets = B_TRUE;
    ASSERT_EQ(stmfAddViewEntry(&guid, &all), 0);   // views are kept per GUID, registered or not
    set(&request()->lu_name, guid_text(guid).c_str());
    // Both deletes return ENODEV, since the GUID has no LU, so the return code does not tell
    // whether views were removed. With keep_views set the view stays; without it the view goes
    // even though the LU is unknown.
    request()->options_list.keep_views = TRUE;
    EXPECT_EQ(lunward_local_delete_lu(handle), ENODEV);
    EXPECT_EQ(views_of(guid).size(), 1u);
    request()->options_list.keep_views = FALSE;
    EXPECT_EQ(lunward_local_delete_lu(handle), ENODEV);
    EXPECT_TRUE(views_of(guid).empty());
    EXPECT_EQ(events(), 1);   // one "view" event, none for the LU that was not there

    // A registered LU without views: its delete takes the event count from 1 to 3, so it queues
    // two events by itself.
    stmfGuid real = make_lu(data_file("lu"));
    set(&request()->lu_name, guid_text(real).c_str());
    EXPECT_EQ(lunward_local_delete_lu(handle), 0);
    EXPECT_EQ(state.query("SELECT count(*) FROM lu"), "0");
    EXPECT_EQ(events(), 3);
}

TEST_F(LocalOps, ModifyImportOnlineOffline)
{
    stmfGuid guid = make_lu(data_file("lu"));
    set(&request()->lu_name, guid_text(guid).c_str());
    lunward_append_lu_props_list_entry(request(), lunward_malloc_lu_props_entry("alias", "a1", STMF_LU_PROP_ALIAS));
    // Placed between two ordinary properties, so that a modify which stops at the access state,
    // instead of passing over it, would not get to the last one.
    lunward_append_lu_props_list_entry(request(), lunward_malloc_lu_props_entry("access", "0", STMF_LU_PROP_ACCESS_STATE));
    lunward_append_lu_props_list_entry(request(), lunward_malloc_lu_props_entry("pid", "P1", STMF_LU_PROP_PID));
    EXPECT_EQ(lunward_local_modify_lu(handle), 0);   // the access state is ALUA's; the rest applies
    stmfLogicalUnitProperties props;
    ASSERT_EQ(stmfGetLogicalUnitProperties(&guid, &props), 0);
    EXPECT_STREQ(props.alias, "a1");

    // Unlike the access state, the GUID is refused outright: an LU's identity cannot be changed by
    // a modify.
    lunward_free_lu_props_list(request());
    lunward_append_lu_props_list_entry(request(), lunward_malloc_lu_props_entry("guid", "0", STMF_LU_PROP_GUID));
    EXPECT_EQ(lunward_local_modify_lu(handle), EINVAL);

    EXPECT_EQ(lunward_local_offline_lu(handle), 0);
    // Taking an offline LU offline again is reported with the framework's code and not passed over
    // as success. A caller that repeats the request has to expect it.
    EXPECT_EQ(lunward_local_offline_lu(handle), STMF_ERROR_EXISTS);
    EXPECT_EQ(lunward_local_online_lu(handle), 0);
    // Neither the modify nor the state changes queue a sync event, and make_lu works on the
    // framework directly, so the count is still zero.
    EXPECT_EQ(events(), 0);

    // Import: a file without an LU gives the framework's own code.
    set(&request()->lu_file, data_file("empty").c_str());
    EXPECT_EQ(lunward_local_import_lu(handle, reply), STMF_ERROR_META_FILE_NAME);
    // Deleted on the framework, which leaves the data file in place with what identifies the LU.
    // The import therefore brings back the same GUID instead of making a new one.
    ASSERT_EQ(stmfDeleteLu(&guid), 0);
    set(&request()->lu_file, (root + "/lu").c_str());
    EXPECT_EQ(lunward_local_import_lu(handle, reply), 0);
    EXPECT_EQ(std::string(reply->created_guid), guid_text(guid));
}

TEST_F(LocalOps, ListLuFieldsAndPoolFilter)
{
    stmfGuid in_pool = make_lu(data_file("tank/vol1"));
    make_lu(data_file("tank2/vol1"));
    stmfGuid short_name = make_lu(data_file("x"));   // 16 characters: "<root>/x"
    // Either spelling of the value will do. The second call runs only when the first is refused,
    // and the test needs just one of them to take effect.
    ASSERT_EQ(stmfModifyLu(&in_pool, STMF_LU_PROP_WRITE_PROTECT, "TRUE") == 0 ||
                  stmfModifyLu(&in_pool, STMF_LU_PROP_WRITE_PROTECT, "true") == 0,
              true);
    ASSERT_EQ(stmfModifyLu(&in_pool, STMF_LU_PROP_WRITE_CACHE_DISABLE, "true"), 0);
    stmfViewEntry all{};
    all.allHosts = all.allTargets = B_TRUE;
    ASSERT_EQ(stmfAddViewEntry(&in_pool, &all), 0);

    EXPECT_EQ(lunward_local_list_lu(handle, reply, nullptr), 0);
    // These pointers borrow from the reply's list and are valid only until that list is freed for
    // the second half of the test.
    std::vector<logical_unit_list_t *> lus;
    for (logical_unit_list_t *lu = reply->lu_list; lu != nullptr; lu = lu->next)
        lus.push_back(lu);
    ASSERT_EQ(lus.size(), 3u);
    EXPECT_EQ(std::string(lus[0]->logical_unit), guid_text(in_pool));
    EXPECT_STREQ(lus[0]->short_data_file, "tank/vol1");
    EXPECT_STREQ(lus[0]->write_protect, "Enabled");
    // The property and the listed field run in opposite senses: write cache disable set to "true"
    // is shown as a write-back cache that is "Disabled".
    EXPECT_STREQ(lus[0]->wb_cache, "Disabled");
    EXPECT_STREQ(lus[0]->access_state, "Active");
    EXPECT_STREQ(lus[0]->meta_file, "not set");
    EXPECT_EQ(lus[0]->status, STMF_LOGICAL_UNIT_ONLINE);
    EXPECT_EQ(lus[0]->view_entry_count, 1);
    ASSERT_NE(lus[0]->view_list, nullptr);
    // All hosts is shown as a null group name, not as an empty string. The view also carries no
    // GUID here, as the LU it hangs under already has it, whereas the view list fills that field.
    EXPECT_EQ(lus[0]->view_list->host_group, nullptr);
    EXPECT_EQ(lus[0]->view_list->stmf_guid_str, nullptr);
    EXPECT_STREQ(lus[0]->view_list->lu_number, "0");
    EXPECT_STREQ(lus[2]->short_data_file, "x");

    // The backup's list: one pool, data file and views only.
    lunward_free_lu_list(reply->lu_list);
    // The list is built anew into this same pointer, so it must not still refer to the freed one.
    reply->lu_list = nullptr;
    // The filter has to compare the whole pool name: "tank" is also the beginning of "tank2/vol1",
    // which must not be listed.
    handle->zpool = lunward_strdup("tank");
    request()->options_list.backing_up_or_restoring_views = TRUE;
    (void)short_name;
    EXPECT_EQ(lunward_create_lu_list(handle, &reply->lu_list), 0);
    std::vector<std::string> listed;
    for (logical_unit_list_t *lu = reply->lu_list; lu != nullptr; lu = lu->next) {
        listed.push_back(lu->short_data_file != nullptr ? lu->short_data_file : "-");
        EXPECT_EQ(lu->size, nullptr);
        EXPECT_EQ(lu->alias, nullptr);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"tank/vol1"}));

    // Five timing lines per list.
    std::string timings = slurp(root + LUNWARD_TIMINGS_FILE);
    // Two lists were taken in this test, one through the list operation and one through the list
    // builder directly, so 2 * 5 = 10 lines.
    EXPECT_EQ(std::count(timings.begin(), timings.end(), '\n'), 10);
}

TEST_F(LocalOps, AddViewBatchEndsWithOneEvent)
{
    groups({"hg1"}, {"tg1"});
    stmfGuid guid = make_lu(data_file("lu"));
    set(&request()->lu_name, guid_text(guid).c_str());
    request()->options_list.backing_up_or_restoring_views = TRUE;
    add_record("", "", "1");
    add_record("", "", "");
    // Asks for LUN 7 at view index 9. The records before it leave the index at -1, which lets the
    // framework choose one.
    add_record("", "", "7", 9);
    stmf_view_entry_t *end = add_record("", "", "", -2);
    (void)end;
    // Records that another host group reaches would conflict; three
    // distinct views need three distinct sides.
    request()->view_entry->next->host_group = lunward_strdup("hg1");
    free(request()->view_entry->next->next->target_group);
    request()->view_entry->next->next->target_group = lunward_strdup("tg1");
    EXPECT_EQ(lunward_local_add_view(handle), 0);
    auto views = views_of(guid);
    // Four records give three views, because the one with index -2 only marks the end of the
    // batch. The explicit index 9 sorts last and holds LUN 7 in the low byte.
    ASSERT_EQ(views.size(), 3u);
    EXPECT_EQ(views.back().veIndex, 9u);
    EXPECT_EQ(views.back().luNbr[1], 7);
    EXPECT_EQ(events(), 1);

    // An end record first: nothing added, still one event.
    lunward_free_view_list(request()->view_entry);
    request()->view_entry = nullptr;
    add_record("", "", "", -2);
    EXPECT_EQ(lunward_local_add_view(handle), 0);
    EXPECT_EQ(events(), 2);
    EXPECT_EQ(views_of(guid).size(), 3u);
}

TEST_F(LocalOps, AddViewLunsNamesAndConflicts)
{
    groups({"h1", "h2", "h3", "h4", "h5", "h9"}, {});
    stmfGuid guid = make_lu(data_file("lu"));
    set(&request()->lu_name, guid_text(guid).c_str());
    // One character more than the 255 a group name can hold.
    std::string long_name(256, 'g');
    // The views column is a running total on one LU: it stays at 1 through the refused rows and
    // reaches 2 with the last. 16383 is the highest LUN accepted and 16384 the first refused. "1a"
    // checks that trailing text is not ignored, and the twenty nines check a number too large for
    // 64 bits, which must not wrap into a valid LUN.
    struct { const char *hg, *lun; int result; size_t views; } cases[] = {
        {"h1", "16383", 0, 1},
        {"h2", "16384", EINVAL, 1},
        {"h3", "-1", EINVAL, 1},
        {"h4", "1a", EINVAL, 1},
        {"h5", "99999999999999999999", EINVAL, 1},
        {long_name.c_str(), "1", EINVAL, 1},
        {"", "", 0, 2},
    };
    for (auto &c : cases) {
        lunward_free_view_list(request()->view_entry);
        request()->view_entry = nullptr;
        add_record(c.hg, "", c.lun);
        EXPECT_EQ(lunward_local_add_view(handle), c.result) << c.lun;
        EXPECT_EQ(views_of(guid).size(), c.views) << c.lun;
    }
    // 16383 is 0x3FFF, stored high byte first.
    EXPECT_EQ(views_of(guid)[0].luNbr[0], 0x3F);
    EXPECT_EQ(views_of(guid)[0].luNbr[1], 0xFF);

    // The view exists: a restore's request passes, a typed one is told so.
    EXPECT_EQ(lunward_local_add_view(handle), 0);
    // The request still holds the last row's all/all record, whose view now exists. Only this flag
    // differs between the two calls, and it turns the quiet success into EEXIST. No second view is
    // added in either case.
    request()->view_entry->view_from_cmd_line = TRUE;
    EXPECT_EQ(lunward_local_add_view(handle), EEXIST);
    EXPECT_EQ(views_of(guid).size(), 2u);

    // The framework's conflict for a LUN another unit holds for the same
    // hosts and targets is no "exists": the view is lost, and said so.
    stmfGuid other = make_lu(data_file("other"));
    stmfViewEntry taken{};
    taken.allTargets = B_TRUE;
    strcpy(taken.hostGroup, "h9");
    taken.luNbrValid = B_TRUE;
    taken.luNbr[1] = 5;
    ASSERT_EQ(stmfAddViewEntry(&other, &taken), 0);
    // The flag that decides about an existing view must make no difference here: a LUN taken by
    // another unit is an error for a restore as well as for a typed request.
    for (bool_t typed : {FALSE, TRUE}) {
        lunward_free_view_list(request()->view_entry);
        request()->view_entry = nullptr;
        add_record("h9", "", "5");
        request()->view_entry->view_from_cmd_line = typed;
        EXPECT_EQ(lunward_local_add_view(handle), STMF_ERROR_VE_CONFLICT) << typed;
        EXPECT_EQ(views_of(guid).size(), 2u);
    }
}

TEST_F(LocalOps, RemoveViewsChosenAllAndNone)
{
    groups({"h0", "h1", "h2", "h3"}, {});
    stmfGuid guid = make_lu(data_file("lu"));
    set(&request()->lu_name, guid_text(guid).c_str());
    EXPECT_EQ(lunward_local_remove_view(handle), 0);   // no views: a warning only
    // Each view names a host group of its own, so the four do not conflict, and they get the
    // indexes 0 to 3 in the order they are added.
    for (int i = 0; i < 4; i++) {
        stmfViewEntry e{};
        e.allTargets = B_TRUE;
        snprintf(e.hostGroup, sizeof e.hostGroup, "h%d", i);
        ASSERT_EQ(stmfAddViewEntry(&guid, &e), 0);
    }
    add_record("", "", "", 0);
    add_record("", "", "", 3);
    EXPECT_EQ(lunward_local_remove_view(handle), 0);
    auto left = views_of(guid);
    ASSERT_EQ(left.size(), 2u);
    // The remaining views keep their indexes 1 and 2 and are not renumbered, so an index a caller
    // noted earlier still names the same view.
    EXPECT_EQ(left[0].veIndex, 1u);
    EXPECT_EQ(left[1].veIndex, 2u);
    EXPECT_EQ(events(), 2);

    lunward_free_view_list(request()->view_entry);
    request()->view_entry = nullptr;
    // No view has index 7. That is no error, removes nothing and queues nothing, which the event
    // count further down confirms.
    add_record("", "", "", 7);
    EXPECT_EQ(lunward_local_remove_view(handle), 0);
    EXPECT_EQ(views_of(guid).size(), 2u);

    request()->options_list.all_views = TRUE;
    EXPECT_EQ(lunward_local_remove_view(handle), 0);
    EXPECT_TRUE(views_of(guid).empty());
    // Two events from the chosen removals, none for index 7 and two for the views removed just
    // now. The record for index 7 is still in the request, so all_views takes precedence over the
    // records.
    EXPECT_EQ(events(), 4);

    stmfViewEntry e{};
    e.allHosts = e.allTargets = B_TRUE;
    ASSERT_EQ(stmfAddViewEntry(&guid, &e), 0);
    // With this option off the views are removed as before, but no event is queued and the count
    // stays at 4.
    request()->options_list.send_pgw_event = FALSE;
    EXPECT_EQ(lunward_local_lu_delete_all_views(handle), 0);
    EXPECT_TRUE(views_of(guid).empty());
    EXPECT_EQ(events(), 4);
}

TEST_F(LocalOps, ListViewGivesEveryLusViews)
{
    groups({}, {"tg1"});
    stmfGuid a = make_lu(data_file("a")), b = make_lu(data_file("b"));
    stmfViewEntry e{};
    e.allHosts = B_TRUE;
    strcpy(e.targetGroup, "tg1");
    ASSERT_EQ(stmfAddViewEntry(&a, &e), 0);
    // The entry is reused with "tg1" still in it. all-targets outweighs the leftover name, which
    // is why the second view is listed with a null target group.
    e.allTargets = B_TRUE;
    // Cleared so that the framework picks the index and LUN for the second unit, instead of taking
    // over values from the first use of the entry.
    e.veIndexValid = e.luNbrValid = B_FALSE;
    ASSERT_EQ(stmfAddViewEntry(&b, &e), 0);
    set(&request()->lu_name, guid_text(a).c_str());
    // The request names only unit a, yet the views of b are listed too: this operation does not
    // filter by lu_name. Each entry therefore has to carry its own GUID.
    EXPECT_EQ(lunward_local_list_view(handle, reply, nullptr), 0);
    ASSERT_NE(reply->views_list, nullptr);
    ASSERT_NE(reply->views_list->next, nullptr);
    EXPECT_EQ(std::string(reply->views_list->stmf_guid_str), guid_text(a));
    EXPECT_STREQ(reply->views_list->target_group, "tg1");
    EXPECT_EQ(std::string(reply->views_list->next->stmf_guid_str), guid_text(b));
    EXPECT_EQ(reply->views_list->next->target_group, nullptr);
    EXPECT_EQ(reply->views_list->next->next, nullptr);
}

TEST_F(LocalOps, IscsiTargetServiceCheck)
{
    // The interval is a process-wide setting, shortened so the retries take little time and put
    // back at the end for the tests that follow.
    lunward_set_smf_wait_interval(1000);
    const std::string service = "svc:/network/iscsi/target:default";
    // state, enables that bring it online, enables expected, last line of the log
    struct { const char *state; int online_at; const char *calls; const char *log_tail; } cases[] = {
        {"online", 1, "0", "SMF iscsi target service state is online - good to restore targets\n"},
        {"maintenance", 1, "0", "SMF iscsi target service state is: maintenance"},
        {"disabled", 2, "2", "SMF after online attempt iscsi target service state is: online"},
        {"disabled", 9, "3", "SMF after online attempt iscsi target service state is: offline"},
    };
    // An online service and one in maintenance are never enabled. A disabled one is enabled until
    // it comes online, here at the second call, but at most three times: with 9 calls needed, the
    // check gives up after 3 and logs the state it last saw. The enable counter is reset for each
    // row.
    for (auto &c : cases) {
        state.sql("UPDATE smf SET state = '" + std::string(c.state) + "', enables_before_online = " +
                  std::to_string(c.online_at) + ", enable_calls = 0 WHERE instance = '" + service + "'");
        lunward_log_buffer_start();
        lunward_smf_check_iscsi_target_service();
        std::string log = lunward_log_buffer_get();
        lunward_log_buffer_stop();
        EXPECT_NE(log.find(c.log_tail), std::string::npos) << c.state << c.online_at << ": " << log;
        EXPECT_EQ(state.query("SELECT enable_calls FROM smf WHERE instance = '" + service + "'"), c.calls) << c.state;
    }
    lunward_set_smf_wait_interval(1000000);
}

// Adds a short wait between reads of a target's state, and helpers that write and read the
// framework's state directly, so results are checked independently of the operations under test.
// The wait is process-wide and is put back in TearDown.
class Groups : public LocalOps {
protected:
    void SetUp() override
    {
        LocalOps::SetUp();
        lunward_set_target_wait_interval(1000);
    }
    void TearDown() override
    {
        lunward_set_target_wait_interval(300000);
        LocalOps::TearDown();
    }
    void target(const char *ident, int status)
    {
        state.sql("INSERT INTO target_port (ident, provider, status) VALUES ('" + std::string(ident) + "', 'other', " +
                  std::to_string(status) + ")");
    }
    // The device id is counted, not null-terminated, and its length is a single byte, so a name
    // may have at most 255 characters. The state comes back as its number in text: "7" is online
    // and "5" offline.
    std::string status(const char *ident)
    {
        stmfDevid d{};
        d.identLength = uint8_t(strlen(ident));
        memcpy(d.ident, ident, d.identLength);
        stmfTargetProperties p;
        EXPECT_EQ(stmfGetTargetProperties(&d, &p), 0);
        return std::to_string(p.status);
    }
    // The inner query sorts by seq, so the names are joined in the order they were added. A group
    // without members gives an empty string.
    std::string members(const char *kind, const char *name)
    {
        return state.query("SELECT group_concat(member, ',') FROM (SELECT member FROM stmf_group_member WHERE kind = '" +
                           std::string(kind) + "' AND group_name = '" + name + "' ORDER BY seq)");
    }
};

TEST_F(Groups, CreateAndDeleteTolerateWhatIsThereAlready)
{
    // The rows share one state and depend on their order: a second create finds the group of the
    // first, and a second delete finds it gone. Without report_all_errors such a repeat counts as
    // success; with it the framework's code comes through.
    struct { int (*op)(lunward_handle_t *); bool report_all; int result; } cases[] = {
        {lunward_local_create_hg, false, 0},
        {lunward_local_create_hg, false, 0},
        {lunward_local_create_hg, true, STMF_ERROR_EXISTS},
        {lunward_local_delete_hg, false, 0},
        {lunward_local_delete_hg, false, 0},
        {lunward_local_delete_hg, true, STMF_ERROR_NOT_FOUND},
        {lunward_local_create_tg, false, 0},
        {lunward_local_create_tg, true, STMF_ERROR_EXISTS},
        {lunward_local_delete_tg, false, 0},
        {lunward_local_delete_tg, false, 0},
        {lunward_local_delete_tg, true, STMF_ERROR_NOT_FOUND},
    };
    group("hg1");
    int row = 0;
    for (auto &c : cases) {
        request()->options_list.report_all_errors = c.report_all ? TRUE : FALSE;
        EXPECT_EQ(c.op(handle), c.result) << "row " << row++;
    }
    EXPECT_EQ(events(), 4);   // one per group made or removed

    // A name longer than the framework holds is refused, never cut: cut, a
    // delete of 300 L's would remove the group of 255 L's a view uses.
    request()->options_list.report_all_errors = FALSE;
    std::string fitting(255, 'h');
    group(fitting.c_str());
    EXPECT_EQ(lunward_local_create_hg(handle), 0);
    std::string long_name(300, 'h');
    // The member makes the two member operations have something to do, so their EINVAL comes from
    // the group name and not from an empty list.
    group(long_name.c_str(), {"iqn.1998-01.com.example:a"});
    for (auto op : {lunward_local_create_hg, lunward_local_delete_hg, lunward_local_create_tg, lunward_local_delete_tg,
                    lunward_local_add_hg_members, lunward_local_remove_hg_members})
        EXPECT_EQ(op(handle), EINVAL);
    // A single row of length 255 shows both that no cut name was created and that the delete did
    // not hit the fitting group, whose name equals the first 255 characters of the long one.
    EXPECT_EQ(state.query("SELECT length(name) FROM stmf_group"), "255");
    EXPECT_EQ(state.query("SELECT count(*) FROM stmf_group_member"), "0");
}

TEST_F(Groups, HostGroupMembers)
{
    group("hg1");
    ASSERT_EQ(lunward_local_create_hg(handle), 0);
    // "b" goes in alone first, so the next add meets one existing member between two new ones. It
    // must pass over "b" and go on: two events, and the order "b,a,c".
    group("hg1", {"b"});
    ASSERT_EQ(lunward_local_add_hg_members(handle), 0);
    int before = events();
    group("hg1", {"a", "b", "c"});
    EXPECT_EQ(lunward_local_add_hg_members(handle), 0);
    EXPECT_EQ(events() - before, 2);
    EXPECT_EQ(members("host", "hg1"), "b,a,c");
    request()->options_list.report_all_errors = TRUE;
    EXPECT_EQ(lunward_local_add_hg_members(handle), STMF_ERROR_EXISTS);
    request()->options_list.report_all_errors = FALSE;

    std::string long_member(256, 'm');
    // A member, a name that is no member and one that is too long. "a" is removed although the
    // call ends in EINVAL, so a failed call may have done part of its work.
    group("hg1", {"a", "x", long_member.c_str()});
    EXPECT_EQ(lunward_local_remove_hg_members(handle), EINVAL);
    EXPECT_EQ(members("host", "hg1"), "b,c");
    // Removing from a group that does not exist counts as done, unless all errors are to be
    // reported.
    group("nogroup", {"a"});
    EXPECT_EQ(lunward_local_remove_hg_members(handle), 0);
    request()->options_list.report_all_errors = TRUE;
    EXPECT_EQ(lunward_local_remove_hg_members(handle), STMF_ERROR_GROUP_NOT_FOUND);
}

TEST_F(Groups, TargetGroupMembersTakeTheTargetOfflineAndBack)
{
    const char *up = "iqn.2010-01.com.example:up", *down = "iqn.2010-01.com.example:down";
    target(up, STMF_TARGET_PORT_ONLINE);
    target(down, STMF_TARGET_PORT_OFFLINE);
    group("tg1");
    ASSERT_EQ(lunward_local_create_tg(handle), 0);
    request()->options_list.tg_add_rem_offline_tgt = TRUE;
    // The online target passes offline on its way: seen as a transition
    // that settles offline, then online again.
    state.sql(std::string("INSERT INTO transition VALUES ('target', '") + up + "', 2, NULL)");
    // The malformed name in the middle is passed over without failing the call or stopping the
    // members after it. Only the two real targets are added, with one event each.
    group("tg1", {up, "bogus-name", down});
    int before = events();
    EXPECT_EQ(lunward_local_add_tg_members(handle), 0);
    EXPECT_EQ(members("target", "tg1"), std::string(up) + "," + down);
    EXPECT_EQ(events() - before, 2);
    EXPECT_EQ(status(up), "7");
    // A target that was offline beforehand stays offline: only one that was online is brought
    // back.
    EXPECT_EQ(status(down), "5");
    // The seeded transition is used up, which shows that the operation did wait for the target to
    // settle.
    EXPECT_EQ(state.query("SELECT count(*) FROM transition"), "0");

    // Adding again is not tolerated for target groups.
    group("tg1", {down});
    EXPECT_EQ(lunward_local_add_tg_members(handle), STMF_ERROR_EXISTS);
    // The last name is not in the group, and removing it is tolerated, in contrast to the repeated
    // add above.
    group("tg1", {up, down, "iqn.2010-01.com.example:none"});
    EXPECT_EQ(lunward_local_remove_tg_members(handle), 0);
    EXPECT_EQ(members("target", "tg1"), "");
    EXPECT_EQ(status(up), "7");
    EXPECT_EQ(status(down), "5");
}

TEST_F(Groups, TargetStateWait)
{
    const char *t = "iqn.2010-01.com.example:t";
    target(t, STMF_TARGET_PORT_ONLINE);
    request()->target_node_name = lunward_strdup("");
    EXPECT_EQ(lunward_local_set_target_state(handle), EINVAL);
    set(&request()->target_node_name, t);

    // Offline settling on the third read; then an offline request that
    // settles online; then one that never settles within 30 reads.
    struct { const char *seed; bool online; int result; const char *after; } cases[] = {
        {"2, NULL", false, 0, "5"},
        {"1, 7", true, 0, "7"},
        {"1, 7", false, EBUSY, "7"},
        {"40, NULL", false, EAGAIN, "6"},
    };
    // Each row starts from the state the one before it left, so their order matters: the first
    // ends offline, which gives the second something to bring online, and the third starts from
    // online. A target that settles in the wrong state gives EBUSY. One still moving after the
    // last read gives EAGAIN and shows 6, neither offline nor online.
    for (auto &c : cases) {
        state.sql(std::string("DELETE FROM transition; INSERT INTO transition VALUES ('target', '") + t + "', " + c.seed + ")");
        request()->options_list.online_target = c.online ? TRUE : FALSE;
        EXPECT_EQ(lunward_local_set_target_state(handle), c.result) << c.seed;
        EXPECT_EQ(status(t), c.after) << c.seed;
    }

    stmfDevid d{};
    d.identLength = uint8_t(strlen(t));
    memcpy(d.ident, t, d.identLength);
    // The last row left the target in mid-transition. It is set to a settled offline here, so that
    // asking for offline again gives EEXIST.
    state.sql("DELETE FROM transition; UPDATE target_port SET status = 5, settle_reads = 0");
    EXPECT_EQ(lunward_local_online_offline_target(handle, B_FALSE, &d), EEXIST);
    set(&request()->target_node_name, "iqn.2010-01.com.example:missing");
    EXPECT_EQ(lunward_local_set_target_state(handle), STMF_ERROR_NOT_FOUND);
}

TEST_F(Groups, ListGroupsAndState)
{
    for (const char *name : {"hg1", "HG2"}) {
        group(name, {"m1", "m2"});
        ASSERT_EQ(lunward_local_create_hg(handle), 0);
        ASSERT_EQ(lunward_local_add_hg_members(handle), 0);
    }
    // The name filter ignores case: "HG1" finds "hg1", while "HG2" is left out.
    group("HG1");
    EXPECT_EQ(lunward_local_list_hg(handle, reply, nullptr), 0);
    ASSERT_NE(reply->hg_list, nullptr);
    EXPECT_STREQ(reply->hg_list->group_name, "hg1");
    ASSERT_NE(reply->hg_list->members, nullptr);
    EXPECT_STREQ(reply->hg_list->members->next->group_member_name, "m2");
    EXPECT_EQ(reply->hg_list->next, nullptr);

    // A name that matches no group is no error: the result is 0 with an empty list.
    group("none");
    EXPECT_EQ(lunward_local_list_tg(handle, reply, nullptr), 0);
    EXPECT_EQ(reply->tg_list, nullptr);
    state.sql("INSERT INTO fault VALUES ('stmfGetHostGroupList', 32769, 0, 1)");
    EXPECT_EQ(lunward_local_list_hg(handle, reply, nullptr), STMF_ERROR_BUSY);

    EXPECT_EQ(lunward_local_list_state(handle, reply, nullptr), 0);
    ASSERT_NE(reply->state, nullptr);
    EXPECT_STREQ(reply->state->operational, "online");
    EXPECT_STREQ(reply->state->config, "initialized");
    EXPECT_STREQ(reply->state->alua, "disabled");
    // One failing query does not spoil the whole reply: its error becomes the result, the ALUA
    // text says why and the node is -1, while the operational state is still filled in.
    state.sql("INSERT INTO fault VALUES ('stmfGetAluaState', 32773, 0, 1)");
    EXPECT_EQ(lunward_local_list_state(handle, reply, nullptr), STMF_ERROR_PERM);
    EXPECT_STREQ(reply->state->alua, "permission denied");
    EXPECT_EQ(reply->state->node, -1);
    EXPECT_STREQ(reply->state->operational, "online");
}

}  // namespace
