// The local iSCSI operations run in-process on the iSCSI target stand-in,
// as the server runs them: result, stored configuration afterwards and the
// sync events queued.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "iscsit.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/local/iscsi_ops.h"
#include "lunward/lib/naming.h"
#include "lunward/lib/split.h"
#include "local_fixture.h"

namespace {

// The names are in lower case. The tests later ask for the same records in other spellings to show
// which lookups ignore case.
const char *const T1 = "iqn.2010-01.com.example:t1";
const char *const T2 = "iqn.2010-01.com.example:t2";
const char *const I1 = "iqn.1998-01.com.example:host1";

// Each test fills fields of request(), calls a lunward_local_ operation on handle and then looks
// at three things: the returned code, the configuration reloaded through config(), and the change
// in events() or generation(). The request lives on between calls, so a field set for one step
// also reaches the next one until the test clears it.
class Iscsi : public LocalOps {
protected:
    void SetUp() override
    {
        LocalOps::SetUp();
        // The retry interval is set by a call that takes no handle, so it would outlast this
        // fixture. TearDown therefore puts the usual constant back.
        lunward_set_it_config_retry_interval(1000);
    }
    void TearDown() override
    {
        lunward_set_it_config_retry_interval(LUNWARD_IT_CONFIG_RETRY_NSEC);
        LocalOps::TearDown();
    }
    // The stored configuration's generation: one more per commit.
    std::string generation() { return state.query("SELECT generation FROM iscsi_config"); }
    // Makes the named library function fail with the code for the given number of calls; each
    // failing call uses up one. config() loads through it_config_load as well, so a fault still
    // pending there would hit the test's own reading.
    void fault(const char *function, int code, int count)
    {
        state.sql("INSERT OR REPLACE INTO fault (function, code, count) VALUES ('" + std::string(function) + "', " +
                  std::to_string(code) + ", " + std::to_string(count) + ")");
    }
    // A loaded configuration the test reads (freed at the end of the test).
    it_config_t *config()
    {
        it_config_free(loaded);
        loaded = nullptr;
        EXPECT_EQ(it_config_load(&loaded), 0);
        return loaded;
    }
    // Compares names without regard to case and returns a pointer into the configuration just
    // loaded, valid until the next config() call. Null means that no target has the name.
    it_tgt_t *target(const char *name)
    {
        for (it_tgt_t *t = config()->config_tgt_list; t != nullptr; t = t->tgt_next)
            if (strcasecmp(t->tgt_name, name) == 0)
                return t;
        return nullptr;
    }
    // "name=tag,..." of a target's bindings, in order.
    std::string bindings(const char *name)
    {
        it_tgt_t *t = target(name);
        if (t == nullptr)
            return "<no target>";
        std::string out;
        for (it_tpgt_t *b = t->tgt_tpgt_list; b != nullptr; b = b->tpgt_next)
            out += (out.empty() ? "" : ",") + std::string(b->tpgt_tpg_name) + "=" + std::to_string(b->tpgt_tag);
        return out;
    }
    // A property that can't be looked up as a string reads "<unset>", which keeps it apart from
    // one stored with an empty value.
    std::string property(nvlist_t *props, const char *name)
    {
        char *value = nullptr;
        return nvlist_lookup_string(props, name, &value) == 0 ? value : "<unset>";
    }
    // Creates a group that the test needs and leaves it in the request as the current group. A
    // failed ASSERT here returns from this helper only; the test itself goes on.
    void tpg(const char *name, std::vector<const char *> portals)
    {
        group(name, portals);
        ASSERT_EQ(lunward_local_create_tpg(handle), 0) << name;
    }
    // Sends along whatever else the request holds, such as an alias or a CHAP secret set
    // beforehand. On success the group list is cleared again, but the target name stays in the
    // request.
    void create_target(const char *name, const char *tpgs = nullptr)
    {
        set(&request()->target_node_name, name);
        set(&request()->tpgs_to_apply, tpgs);
        ASSERT_EQ(lunward_local_create_target(handle), 0) << name;
        set(&request()->tpgs_to_apply, nullptr);
    }
    // Covers the target and CHAP fields only. The group, initiator name, RADIUS and iSNS fields
    // and the options keep their values, so tests that use those reset them on their own.
    void clear_target_fields()
    {
        for (char **f : {&request()->target_node_name, &request()->new_target_node_name, &request()->tpgs_to_apply,
                         &request()->tpgs_to_remove, &request()->alias, &request()->auth_method, &request()->chap_user,
                         &request()->chap_secret})
            set(f, nullptr);
    }
    // Everything logged while fn runs.
    template <typename F>
    std::string logged(F fn)
    {
        lunward_log_buffer_start();
        fn();
        std::string text = lunward_log_buffer_get() != nullptr ? lunward_log_buffer_get() : "";
        lunward_log_buffer_stop();
        return text;
    }
    // Frees the last configuration handed out by config(); the earlier ones were freed when they
    // were replaced.
    ~Iscsi() override { it_config_free(loaded); }

    // Owned by the fixture: tests read through it but must not free it.
    it_config_t *loaded = nullptr;
};

// A group name becomes its own tag only if it is a whole number in range. "2" and "65535" pass and
// "0005" reads as 5, while "1", "70000" and "5a" give 0, meaning that the name supplies no tag.
TEST_F(Iscsi, PortalGroupWordsAndTags)
{
    struct Case {
        const char *name;
        uint16_t tag;
    } cases[] = {{"5", 5}, {"2", 2}, {"65535", 65535}, {"1", 0}, {"70000", 0}, {"5a", 0}, {"", 0}, {"0005", 5}};
    for (const Case &c : cases) {
        // Starts at a value that no case expects, so a 0 afterwards must have been written by the
        // call.
        uint16_t tag = 99;
        lunward_tag_name_to_num(handle, c.name, &tag);
        EXPECT_EQ(tag, c.tag) << c.name;
    }
    char **words = nullptr;
    // Starts at -1 so that a count the call failed to write would show.
    int count = -1;
    // Blanks after a comma are not part of the word, however many there are: the third word is
    // "c", not "  c".
    ASSERT_EQ(lunward_list_to_array(handle, "a, b,  c", &words, &count), 0);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(words[2], "c");
    lunward_free_split(words);
    // A null list is no error. words still holds the freed pointer from above, so the null checked
    // next must come from this call.
    ASSERT_EQ(lunward_list_to_array(handle, nullptr, &words, &count), 0);
    EXPECT_EQ(words, nullptr);
    EXPECT_EQ(count, 0);

    char name[LUNWARD_IQN_BUFFER_SIZE];
    ASSERT_EQ(lunward_it_iqn_generate(handle, name, sizeof name), 0);
    // A generated name is the naming authority, ":02:" and 36 more characters, which differ from
    // one call to the next.
    std::string prefix = std::string(LUNWARD_ISCSI_NAMING_AUTHORITY) + ":02:";
    EXPECT_EQ(std::string(name).substr(0, prefix.size()), prefix);
    EXPECT_EQ(strlen(name), prefix.size() + 36);
    char other[LUNWARD_IQN_BUFFER_SIZE];
    lunward_it_iqn_generate(handle, other, sizeof other);
    EXPECT_STRNE(name, other);
    // Room for the 36 characters but not for the terminating zero, one byte too few, is answered
    // with 1.
    EXPECT_EQ(lunward_it_iqn_generate(handle, other, prefix.size() + 36), 1);
}

// Covers the refusals first, each of which must leave the configuration uncommitted, and then the
// tags, properties and port of a target that is created.
TEST_F(Iscsi, CreateTargetNamesBindingsAndRefusals)
{
    // The four names stand for the ways to a tag: "5" supplies its own, "1" and "70000" are
    // numbers that can't be used as tags, and "web" is no number.
    tpg("5", {"10.0.0.5"});
    tpg("1", {"10.0.0.1"});
    tpg("70000", {"10.0.0.7"});
    tpg("web", {"10.0.0.8:3261"});
    // Read after the groups were created, since each of those creations commits too.
    std::string before = generation();

    // The prefix is case-sensitive; the library refuses a bad name after it.
    struct Refusal {
        const char *name;
        const char *tpgs;
        const char *secret;
        int result;
    } refusals[] = {
        {"IQN.2010-01.com.example:t", nullptr, nullptr, EINVAL},
        {"iqn.2010-01.com.example:bad name", nullptr, nullptr, EFAULT},
        {"", nullptr, nullptr, EFAULT},
        {T1, "web,nosuch", nullptr, EINVAL},
        {T1, "web,default", nullptr, EINVAL},
        {T1, nullptr, "short", EINVAL},
    };
    for (const Refusal &r : refusals) {
        // Without this, the secret or group list of one case would carry over and could cause the
        // refusal in the next.
        clear_target_fields();
        set(&request()->target_node_name, r.name);
        set(&request()->tpgs_to_apply, r.tpgs);
        set(&request()->chap_secret, r.secret);
        EXPECT_EQ(lunward_local_create_target(handle), r.result) << r.name;
    }
    // One comparison covers all the refusals above, as any commit among them would have moved the
    // generation on.
    EXPECT_EQ(generation(), before);
    EXPECT_EQ(target(T1), nullptr);

    // "default" first binds nothing, whatever follows.
    clear_target_fields();
    create_target(T2, "default,nosuch");
    // The unknown group after "default" is not even reported; the same name after "web" was
    // refused above.
    EXPECT_EQ(bindings(T2), "");

    clear_target_fields();
    set(&request()->alias, "first");
    set(&request()->chap_user, "user1");
    set(&request()->chap_secret, "twelve-chars!");
    int events_before = events();
    // The result is "5=5,1=2,70000=3,web=4": group 5 uses its own number, and the others take the
    // lowest free tag in the order given, starting at 2.
    create_target(T1, "5, 1,70000,web");
    EXPECT_EQ(bindings(T1), "5=5,1=2,70000=3,web=4");
    // The target and its four bindings together make a single event.
    EXPECT_EQ(events() - events_before, 1);
    // Fetched after the bindings() call above, which loaded a new configuration and freed the one
    // before.
    it_tgt_t *t = target(T1);
    EXPECT_EQ(property(t->tgt_properties, "alias"), "first");
    EXPECT_EQ(property(t->tgt_properties, "targetchapuser"), "user1");
    // The secret is stored in an encoded form, not as it was typed.
    EXPECT_EQ(property(t->tgt_properties, "targetchapsecret"), "dHdlbHZlLWNoYXJzIQ==");
    // The port follows the commit.
    EXPECT_EQ(state.query("SELECT status FROM target_port WHERE ident = '" + std::string(T1) + "'"), "7");

    clear_target_fields();
    set(&request()->target_node_name, "iqn.2010-01.COM.example:T1");
    // The new name differs from T1 only in case, and its lower-case prefix gets it past the prefix
    // check, so it is the lookup of existing targets that refuses it.
    EXPECT_EQ(lunward_local_create_target(handle), EEXIST);
}

// Runs one target through a chain of changes in which each step starts from the bindings the last
// one left, so the order of the steps matters for the expected tags.
TEST_F(Iscsi, ModifyTargetBindingSetRenameAndNothingToDo)
{
    tpg("A", {"10.0.0.1"});
    tpg("B", {"10.0.0.2"});
    tpg("9", {"10.0.0.9"});
    create_target(T1, "A,B");
    create_target(T2);
    // Neither name is a number, so the tags are handed out from 2 upwards in the order of the
    // list.
    ASSERT_EQ(bindings(T1), "A=2,B=3");

    // The set names A: B goes, A stays with its tag.
    clear_target_fields();
    set(&request()->target_node_name, T1);
    set(&request()->tpgs_to_apply, "A");
    // Counted anew before the call, because creating the targets queued events as well.
    int before = events();
    EXPECT_EQ(lunward_local_modify_target(handle), 0);
    EXPECT_EQ(bindings(T1), "A=2");
    EXPECT_EQ(events() - before, 1);

    // Nothing to change: no commit, no event.
    std::string gen = generation();
    before = events();
    // The request is the same as before, and T1 already has exactly this set of groups.
    EXPECT_EQ(lunward_local_modify_target(handle), 0);
    EXPECT_EQ(generation(), gen);
    EXPECT_EQ(events(), before);

    set(&request()->tpgs_to_apply, "9,B");
    EXPECT_EQ(lunward_local_modify_target(handle), 0);
    EXPECT_EQ(bindings(T1), "9=9,B=2");   // A went first, so B takes the lowest free tag
    set(&request()->tpgs_to_apply, nullptr);
    set(&request()->tpgs_to_remove, "B,nothere");
    // "nothere" is no existing group, and that is enough to refuse the request although B is
    // bound.
    EXPECT_EQ(lunward_local_modify_target(handle), EINVAL);
    set(&request()->tpgs_to_remove, "B,A");
    // A exists but is no longer bound to T1 at this point. Removing such a group is accepted; only
    // an unknown one is an error.
    EXPECT_EQ(lunward_local_modify_target(handle), 0);
    EXPECT_EQ(bindings(T1), "9=9");
    set(&request()->tpgs_to_remove, nullptr);
    set(&request()->tpgs_to_apply, "default");
    EXPECT_EQ(lunward_local_modify_target(handle), 0);
    // As a set to apply, "default" takes away the bindings there are, here the remaining 9=9.
    EXPECT_EQ(bindings(T1), "");

    // Renaming onto any existing name, in any case, changes nothing.
    clear_target_fields();
    set(&request()->target_node_name, T1);
    set(&request()->new_target_node_name, "IQN.2010-01.com.example:T2");
    gen = generation();
    EXPECT_EQ(lunward_local_modify_target(handle), EINVAL);
    set(&request()->new_target_node_name, T1);
    // The target's own present name counts as taken too.
    EXPECT_EQ(lunward_local_modify_target(handle), EINVAL);
    EXPECT_EQ(generation(), gen);

    set(&request()->new_target_node_name, "iqn.2010-01.com.example:renamed");
    set(&request()->alias, "after");
    // The rename and the new alias go in with one request, and the alias has to be found under the
    // new name.
    EXPECT_EQ(lunward_local_modify_target(handle), 0);
    EXPECT_EQ(target(T1), nullptr);
    // Each target() call loads the configuration again, so the next line looks the target up anew
    // and doesn't keep this pointer.
    ASSERT_NE(target("iqn.2010-01.com.example:renamed"), nullptr);
    EXPECT_EQ(property(target("iqn.2010-01.com.example:renamed")->tgt_properties, "alias"), "after");
    // The framework's port for the old name has to go with the rename as well, not just the
    // library's entry.
    EXPECT_EQ(state.query("SELECT count(*) FROM target_port WHERE ident = '" + std::string(T1) + "'"), "0");

    clear_target_fields();
    set(&request()->target_node_name, "iqn.2010-01.com.example:unknown");
    // The library holds no such target; the code is the same EINVAL as for a refused new name.
    EXPECT_EQ(lunward_local_modify_target(handle), EINVAL);
}

// Goes from requests that name no usable target, over one that is busy, to the forced removal of
// everything.
TEST_F(Iscsi, DeleteTargetAndDeleteAll)
{
    create_target(T1);
    create_target(T2);
    state.sql("INSERT INTO session (target, initiator, alias, created) VALUES ('" + std::string(T1) + "', '" + I1 +
              "', 'h1', 0)");
    clear_target_fields();
    EXPECT_EQ(lunward_local_delete_target(handle), EINVAL);   // no name at all
    set(&request()->target_node_name, "");
    EXPECT_EQ(lunward_local_delete_target(handle), EINVAL);
    set(&request()->target_node_name, "iqn.2010-01.com.example:none");
    EXPECT_EQ(lunward_local_delete_target(handle), EINVAL);

    // A target with a session stays unless forced; nothing is committed.
    std::string gen = generation();
    int before = events();
    set(&request()->target_node_name, T1);
    EXPECT_EQ(lunward_local_delete_target(handle), EBUSY);
    EXPECT_EQ(generation(), gen);
    EXPECT_EQ(events(), before);
    set(&request()->target_node_name, "IQN.2010-01.com.example:T2");
    // Deleting finds the target even with an upper-case "IQN" prefix, which creating refuses.
    EXPECT_EQ(lunward_local_delete_target(handle), 0);
    EXPECT_EQ(target(T2), nullptr);
    // before was read ahead of the refused deletion, so the one event belongs to T2 alone.
    EXPECT_EQ(events() - before, 1);

    // destroy-globals forces; every target goes, no event.
    request()->options_list.force = TRUE;
    before = events();
    // T1 still has its session here, so this also shows that force gets past a busy target.
    EXPECT_EQ(lunward_local_delete_all_targets(handle), 0);
    EXPECT_EQ(config()->config_tgt_count, 0u);
    EXPECT_EQ(events(), before);
}

// A listed target is put together from several sources: the library's configuration, the defaults,
// the sessions and the framework's ports. The test gives each source something to contribute and
// checks where it appears.
TEST_F(Iscsi, ListTargetFramesLibraryDataAndSessions)
{
    tpg("A", {"10.0.0.1"});
    request()->options_list.send_pgw_event = FALSE;
    set(&request()->chap_secret, "twelve-chars!");
    // Only T1 gets a secret; the field is cleared before T2 is created so that the list shows both
    // states.
    create_target(T1, "A");
    set(&request()->chap_secret, nullptr);
    create_target(T2);
    set(&request()->alias, "dflt");
    set(&request()->auth_method, "chap");
    // The defaults are listed beside the target's own values, so T1 shows "dflt" although it has
    // no alias itself.
    ASSERT_EQ(lunward_local_modify_defaults(handle), 0);
    state.sql("INSERT INTO session (target, initiator, alias, created) VALUES ('" + std::string(T1) + "', '" + I1 +
              "', '', 86400)");
    // A port the library does not hold appears with framework data only.
    state.sql("INSERT INTO target_port (ident, provider, protocol, status) VALUES ('wwn.5000000000000001', 'fct', 0, 5)");

    clear_target_fields();
    ASSERT_EQ(lunward_local_list_target(handle, reply), 0);
    // Holds pointers into the reply's list, for access by position. They are valid only until that
    // list is freed further down.
    std::vector<target_list_t *> listed;
    for (target_list_t *t = reply->target_list; t != nullptr; t = t->next)
        listed.push_back(t);
    ASSERT_EQ(listed.size(), 3u);
    target_list_t *t1 = listed[0];
    EXPECT_STREQ(t1->target, T1);
    EXPECT_EQ(t1->target_status, 7);
    EXPECT_EQ(t1->target_protocol, 5);
    EXPECT_STREQ(t1->default_alias, "dflt");
    EXPECT_STREQ(t1->default_auth, "chap");
    // Two fields describe the secret: chapsecret says only whether there is one, chapsecretp
    // carries the stored encoded form.
    EXPECT_STREQ(t1->chapsecret, "set");
    EXPECT_STREQ(t1->chapsecretp, "dHdlbHZlLWNoYXJzIQ==");
    ASSERT_NE(t1->tpg_list, nullptr);
    EXPECT_STREQ(t1->tpg_list->group_name, "A");
    // The tag shown is that of T1's binding to the group, 2 as the lowest free one.
    EXPECT_EQ(t1->tpg_list->tpg_tag, 2);
    EXPECT_TRUE(t1->online);
    EXPECT_EQ(t1->sessions, 1);
    ASSERT_NE(t1->target_session_list, nullptr);
    EXPECT_STREQ(t1->target_session_list->initiator, I1);
    // The session was stored with an empty alias, and the list shows a dash in its place.
    EXPECT_STREQ(t1->target_session_list->alias, "-");
    std::string when = t1->target_session_list->creation_time;
    // The time has the shape of ctime() text, 24 characters and a newline. Only the shape is
    // checked, so the test doesn't depend on the local time zone.
    EXPECT_EQ(when.size(), 25u);
    EXPECT_EQ(when.back(), '\n');
    EXPECT_STREQ(listed[1]->chapsecret, "unset");
    EXPECT_STREQ(listed[1]->chapsecretp, "");
    EXPECT_STREQ(listed[2]->target, "wwn.5000000000000001");
    // Null here differs from the "unset" of T2: the library has no entry for this port and so
    // nothing to say about a secret.
    EXPECT_EQ(listed[2]->chapsecret, nullptr);
    EXPECT_EQ(listed[2]->target_protocol, 0);

    // Filtered, without session data.
    lunward_free_target_list(reply->target_list);
    reply->target_list = nullptr;
    set(&request()->target_node_name, "IQN.2010-01.com.example:T1");
    request()->options_list.no_target_session_info = TRUE;
    // The filter ignores case, and only T1 is left in the list.
    ASSERT_EQ(lunward_local_list_target(handle, reply), 0);
    ASSERT_NE(reply->target_list, nullptr);
    EXPECT_EQ(reply->target_list->next, nullptr);
    // T1 still has its session. With session data left out, offline and 0 sessions mean only that
    // they were not reported.
    EXPECT_FALSE(reply->target_list->online);
    EXPECT_EQ(reply->target_list->sessions, 0);
    EXPECT_EQ(reply->target_list->target_session_list, nullptr);
}

// Creating a group that exists may be a replay of an earlier request. The test separates the
// replays that are answered with 0 from the conflicts that give EEXIST, and checks for each
// whether anything was committed.
TEST_F(Iscsi, CreateTpgExistingPortalsAndPartialFailure)
{
    // Name and portal checks, before anything is loaded or changed.
    std::string gen = generation();
    // The last two cases have a good name and fail on the portals: none at all, and a list in
    // which the second entry contains a comma.
    struct Refusal {
        std::string name;
        std::vector<const char *> portals;
    } refusals[] = {{"", {"10.0.0.1"}}, {std::string(256, 'g'), {"10.0.0.1"}}, {"g", {}}, {"g", {"10.0.0.1", "10.0.0.2,3"}}};
    for (const Refusal &r : refusals) {
        group(r.name.c_str(), r.portals);
        EXPECT_EQ(lunward_local_create_tpg(handle), EINVAL) << r.name;
    }
    EXPECT_EQ(generation(), gen);
    // 255 characters is the longest name accepted here; 256 was refused above.
    tpg(std::string(255, 'g').c_str(), {"10.0.0.250"});

    int before = events();
    tpg("g1", {"10.0.0.1", "10.0.0.2:3261"});
    // One event for the group, not one for each portal.
    EXPECT_EQ(events() - before, 1);

    // Again (a replay: the group holds the portal): answered 0, committed,
    // the group keeps its portals.
    gen = generation();
    group("g1", {"10.0.0.1:3260"});
    std::string log = logged([&] { EXPECT_EQ(lunward_local_create_tpg(handle), 0); });
    EXPECT_NE(log.find("target portal group name 'g1' already exists!"), std::string::npos) << log;
    // The replay changes nothing in the group, yet it is still committed.
    EXPECT_NE(generation(), gen);
    group("g1");
    ASSERT_EQ(lunward_local_list_tpg(handle, reply), 0);
    ASSERT_NE(reply->tpg_list, nullptr);
    EXPECT_EQ(reply->tpg_list->member_count, 2);

    // An "already there" that is not this group holding this portal was
    // never made: a failure naming the holder, nothing committed.
    struct Taken {
        const char *name, *portal, *logged;
    } taken[] = {
        {"tpgtwo", "10.0.0.1", "portal '10.0.0.1' is held by target portal group 'g1'"},
        {"tpgtwo", "10.0.0.2:3261", "portal '10.0.0.2:3261' is held by target portal group 'g1'"},
        {"g1", "10.0.0.3", "target portal group 'g1' exists without portal '10.0.0.3'"},
    };
    for (const Taken &t : taken) {
        gen = generation();
        group(t.name, {t.portal});
        log = logged([&] { EXPECT_EQ(lunward_local_create_tpg(handle), EEXIST) << t.name << " " << t.portal; });
        EXPECT_NE(log.find(t.logged), std::string::npos) << log;
        EXPECT_EQ(generation(), gen) << t.name << " " << t.portal;
    }
    // The group must not remain behind, empty, after its only portal was refused.
    EXPECT_EQ(lunward_tpg_lookup(handle, config(), "tpgtwo", nullptr), nullptr);

    // A replay that brings portals the group lacks adds them (a portal
    // named twice is added once); one that another group holds refuses the
    // whole replay, says the holder to the caller and changes nothing.
    lunward_caller_warning_reset();
    gen = generation();
    group("g1", {"10.0.0.1", "10.0.0.20", "10.0.0.21:3262", "10.0.0.20"});
    log = logged([&] { EXPECT_EQ(lunward_local_create_tpg(handle), 0); });
    EXPECT_NE(log.find("added member '10.0.0.20' to target portal group 'g1'"), std::string::npos) << log;
    EXPECT_NE(generation(), gen);
    EXPECT_EQ(lunward_tpg_lookup(handle, config(), "g1", nullptr)->tpg_portal_count, 4u);
    EXPECT_STREQ(lunward_caller_warning(), "");
    tpg("g9", {"10.0.0.30"});
    gen = generation();
    group("g1", {"10.0.0.1", "10.0.0.22", "10.0.0.30"});
    EXPECT_EQ(lunward_local_create_tpg(handle), EEXIST);
    EXPECT_EQ(generation(), gen);
    EXPECT_EQ(lunward_tpg_lookup(handle, config(), "g1", nullptr)->tpg_portal_count, 4u);
    // The portal was given without a port, but the message names it with 3260.
    EXPECT_STREQ(lunward_caller_warning(),
                 "create-tpg: portal 10.0.0.30:3260 is held by target portal group 'g9' - 'g1' not changed");
    group("g9");
    ASSERT_EQ(lunward_local_delete_tpg(handle), 0);

    // Every error counts with report_all_errors; nothing is committed.
    request()->options_list.report_all_errors = TRUE;
    gen = generation();
    group("g1", {"10.0.0.4"});
    // g1 exists without this portal, the same conflict as in the table above.
    EXPECT_EQ(lunward_local_create_tpg(handle), EEXIST);
    EXPECT_EQ(generation(), gen);

    // A portal in use elsewhere stops the adding: the group is kept with
    // what was made, and the caller learns the portal's code.
    group("g2", {"10.0.0.5", "10.0.0.6", "10.0.0.1", "10.0.0.7"});
    // EEXIST does not mean here that nothing changed: the first two portals were made and stored
    // before the third one failed.
    EXPECT_EQ(lunward_local_create_tpg(handle), EEXIST);
    it_tpg_t *g2 = lunward_tpg_lookup(handle, config(), "g2", nullptr);
    ASSERT_NE(g2, nullptr);
    EXPECT_EQ(g2->tpg_portal_count, 2u);
    // So it does without report_all_errors when another group holds the
    // portal; a portal named twice in one request is this group's own.
    request()->options_list.report_all_errors = FALSE;
    group("g3", {"10.0.0.8", "10.0.0.8", "10.0.0.1", "10.0.0.9"});
    log = logged([&] { EXPECT_EQ(lunward_local_create_tpg(handle), EEXIST); });
    EXPECT_NE(log.find("portal '10.0.0.1' is held by target portal group 'g1'"), std::string::npos) << log;
    EXPECT_EQ(lunward_tpg_lookup(handle, config(), "g3", nullptr)->tpg_portal_count, 1u);
}

// Deleting and listing treat names differently, and a group that is bound to a target needs force.
TEST_F(Iscsi, DeleteAndListTpg)
{
    tpg("g1", {"10.0.0.1", "[fd00::1]:3261"});
    tpg("G2", {"10.0.0.2"});
    // Binds g1, which is what makes its plain deletion fail below.
    create_target(T1, "g1");

    group("nosuch");
    EXPECT_EQ(lunward_local_delete_tpg(handle), ENXIO);
    group("G1");   // names are exact for delete
    EXPECT_EQ(lunward_local_delete_tpg(handle), ENXIO);
    group("g1");
    std::string gen = generation();
    std::string log = logged([&] { EXPECT_EQ(lunward_local_delete_tpg(handle), EBUSY); });
    EXPECT_NE(log.find("TPG associated with one or more targets"), std::string::npos);
    EXPECT_EQ(generation(), gen);

    // The list filter ignores case; an unknown filter lists nothing.
    group("g2");
    ASSERT_EQ(lunward_local_list_tpg(handle, reply), 0);
    ASSERT_NE(reply->tpg_list, nullptr);
    EXPECT_STREQ(reply->tpg_list->group_name, "G2");
    // The test frees each list and resets the pointer before the next call, so what is checked
    // afterwards comes from that call alone.
    lunward_free_group_list(reply->tpg_list);
    reply->tpg_list = nullptr;
    group("zzz");
    ASSERT_EQ(lunward_local_list_tpg(handle, reply), 0);
    EXPECT_EQ(reply->tpg_list, nullptr);
    // With no group in the request the filter is gone and the groups are listed again, g1 first.
    lunward_free_group_list(request()->group_list);
    request()->group_list = nullptr;
    ASSERT_EQ(lunward_local_list_tpg(handle, reply), 0);
    ASSERT_NE(reply->tpg_list, nullptr);
    EXPECT_EQ(reply->tpg_list->member_count, 2);
    EXPECT_STREQ(reply->tpg_list->members->next->group_member_name, "[fd00::1]:3261");
    // Tags belong to the binding between a target and a group. The plain list of groups reports 0,
    // although T1 binds g1 with tag 2.
    EXPECT_EQ(reply->tpg_list->tpg_tag, 0);

    request()->options_list.force = TRUE;
    group("g1");
    EXPECT_EQ(lunward_local_delete_tpg(handle), 0);
    // The forced deletion takes the group out of T1's bindings as well; the target itself stays.
    EXPECT_EQ(bindings(T1), "");
    EXPECT_EQ(lunward_local_delete_all_tpg(handle), 0);
    EXPECT_EQ(config()->config_tpg_count, 0u);
}

// Follows one record through creation, change, listing and deletion, and checks at each step
// whether an event was queued or a commit made.
TEST_F(Iscsi, InitiatorRecords)
{
    set(&request()->initiator_node_name, "host1");
    // The name lacks the form of an iSCSI name.
    EXPECT_EQ(lunward_local_create_initiator(handle), EINVAL);
    set(&request()->initiator_node_name, I1);
    set(&request()->chap_user, "cu");
    set(&request()->chap_secret, "initiator-secret");
    int before = events();
    std::string log = logged([&] { EXPECT_EQ(lunward_local_create_initiator(handle), 0); });
    EXPECT_EQ(events() - before, 1);
    // Neither form of the secret reaches the log.
    EXPECT_EQ(log.find("initiator-secret"), std::string::npos) << log;
    // The encoded form is checked for too, because that is what the stored properties hold.
    EXPECT_EQ(log.find("aW2wkIteqK6aRHAbZ1XwxO=="), std::string::npos) << log;

    // Another case is the same record.
    set(&request()->initiator_node_name, "iqn.1998-01.COM.example:HOST1");
    std::string gen = generation();
    EXPECT_EQ(lunward_local_create_initiator(handle), EEXIST);
    EXPECT_EQ(generation(), gen);

    // Modify: never an event; without CHAP options the unchanged
    // configuration is still committed.
    set(&request()->chap_user, nullptr);
    set(&request()->chap_secret, nullptr);
    before = events();
    log = logged([&] { EXPECT_EQ(lunward_local_modify_initiator(handle), 0); });
    EXPECT_NE(log.find("no properties to set"), std::string::npos);
    EXPECT_NE(generation(), gen);
    set(&request()->chap_user, "cu2");
    // Only the user is given. The list further down shows "cu2" together with the first secret, so
    // a property that isn't named keeps its value.
    EXPECT_EQ(lunward_local_modify_initiator(handle), 0);
    EXPECT_EQ(events(), before);
    set(&request()->initiator_node_name, "iqn.1998-01.com.example:other");
    // Changing an unknown initiator does not create it.
    EXPECT_EQ(lunward_local_modify_initiator(handle), ENOENT);

    // A refused secret after the creation: the event was queued already.
    set(&request()->chap_secret, "short");
    before = events();
    EXPECT_EQ(lunward_local_create_initiator(handle), EINVAL);
    EXPECT_EQ(events() - before, 1);

    set(&request()->initiator_node_name, "");
    ASSERT_EQ(lunward_local_list_initiator(handle, reply), 0);
    ASSERT_NE(reply->initiator_list, nullptr);
    // The record keeps the spelling it was created with, although the change came in under another
    // one.
    EXPECT_STREQ(reply->initiator_list->initiator, I1);
    EXPECT_STREQ(reply->initiator_list->chapuser, "cu2");
    EXPECT_STREQ(reply->initiator_list->chapsecret, "set");
    EXPECT_STREQ(reply->initiator_list->chapsecretp, "aW2wkIteqK6aRHAbZ1XwxO==");
    // The creation refused just before left no record, in spite of the event it queued.
    EXPECT_EQ(reply->initiator_list->next, nullptr);

    set(&request()->initiator_node_name, "iqn.1998-01.com.example:other");
    gen = generation();
    EXPECT_EQ(lunward_local_delete_initiator(handle), ENOENT);
    EXPECT_EQ(generation(), gen);
    set(&request()->initiator_node_name, "iqn.1998-01.COM.example:HOST1");
    EXPECT_EQ(lunward_local_delete_initiator(handle), 0);
    EXPECT_EQ(config()->config_ini_count, 0u);

    set(&request()->initiator_node_name, I1);
    set(&request()->chap_secret, nullptr);
    // The secret "short" had to be cleared first, or this creation would be refused as well.
    EXPECT_EQ(lunward_local_create_initiator(handle), 0);
    before = events();
    EXPECT_EQ(lunward_local_delete_all_initiators(handle), 0);
    EXPECT_EQ(config()->config_ini_count, 0u);
    // Removing all the initiators at once queues no event.
    EXPECT_EQ(events(), before);
}

// The defaults are one set of values for the node. The test goes from nothing set, over a full
// change and a refused one, to the reset.
TEST_F(Iscsi, DefaultsChangeListAndReset)
{
    // A node where nothing was ever set.
    ASSERT_EQ(lunward_local_list_defaults(handle, reply), 0);
    ASSERT_NE(reply->defaults, nullptr);
    EXPECT_STREQ(reply->defaults->alias, "");
    EXPECT_STREQ(reply->defaults->isns, "disabled");
    EXPECT_EQ(reply->defaults->server_count, 0);
    EXPECT_STREQ(reply->defaults->isns_server, "");

    // No field that concerns the defaults is set yet, so there is nothing to change, which is an
    // error here.
    std::string log = logged([&] { EXPECT_EQ(lunward_local_modify_defaults(handle), EINVAL); });
    EXPECT_NE(log.find("error, no properties specified"), std::string::npos);

    set(&request()->alias, "dflt");
    set(&request()->auth_method, "radius");
    set(&request()->radius_server, "10.0.0.50");
    set(&request()->radius_secret, "typed-radius-secret");
    set(&request()->radius_secret_file, "file-radius-secret");
    set(&request()->isns, "ENABLE");
    // The servers are appended to the request's list and are released later through
    // lunward_free_isns_server_list, not one by one.
    lunward_append_isns_server_list_entry(request(), lunward_malloc_isns_server_entry("10.0.0.60"));
    lunward_append_isns_server_list_entry(request(), lunward_malloc_isns_server_entry("10.0.0.61:3206"));
    int before = events();
    log = logged([&] { EXPECT_EQ(lunward_local_modify_defaults(handle), 0); });
    EXPECT_EQ(events(), before);
    // The text searched for is part of both the typed secret and the one from the file, so a
    // single search covers the two.
    EXPECT_EQ(log.find("radius-secret"), std::string::npos) << log;
    ASSERT_EQ(lunward_local_list_defaults(handle, reply), 0);
    defaults_t *d = reply->defaults;
    EXPECT_STREQ(d->alias, "dflt");
    EXPECT_STREQ(d->auth_method, "radius");
    EXPECT_STREQ(d->radius_server, "10.0.0.50");
    // The secret read from the user's file wins over the typed one.
    EXPECT_STREQ(d->radius_secret, "ZmdoPO8hUFZpeRGpl7TvxtI2");
    // "ENABLE" is accepted in capitals and is listed as a state, not as the word that was typed.
    EXPECT_STREQ(d->isns, "enabled");
    EXPECT_EQ(d->server_count, 2);
    // The servers come back as one string in the order they were appended, each as it was given,
    // with or without a port.
    EXPECT_STREQ(d->isns_server, "10.0.0.60, 10.0.0.61:3206");

    // A refused value leaves the stored defaults alone.
    lunward_free_isns_server_list(request());
    // Clears the good values so that the refusal below can come only from the authentication
    // method.
    for (char **f : {&request()->alias, &request()->radius_server, &request()->radius_secret,
                     &request()->radius_secret_file, &request()->isns})
        set(f, nullptr);
    set(&request()->auth_method, "kerberos");
    std::string gen = generation();
    log = logged([&] { EXPECT_EQ(lunward_local_modify_defaults(handle), EINVAL); });
    // The log names the property that was refused.
    EXPECT_NE(log.find("\tauth: "), std::string::npos) << log;
    EXPECT_EQ(generation(), gen);

    // The reset: alias, authentication, RADIUS server and iSNS servers gone.
    set(&request()->auth_method, nullptr);
    EXPECT_EQ(lunward_local_delete_all_defaults(handle), 0);
    ASSERT_EQ(lunward_local_list_defaults(handle, reply), 0);
    d = reply->defaults;
    EXPECT_STREQ(d->alias, "");
    EXPECT_STREQ(d->auth_method, "");
    EXPECT_STREQ(d->radius_server, "");
    EXPECT_STREQ(d->isns, "disabled");
    EXPECT_EQ(d->server_count, 0);

    // The reset passes on a failed change.
    lunward_free_isns_server_list(request());
    fault("it_config_commit", EIO, 1);
    // The fault covers one commit only. A second attempt would have passed, so the EIO also shows
    // that this code isn't retried.
    EXPECT_EQ(lunward_local_delete_all_defaults(handle), EIO);
}

// Loads and commits are retried only for codes that say busy or try again. The fault counts are
// chosen so that the result or the rest of the count tells how many attempts were made.
TEST_F(Iscsi, LoadAndCommitRetries)
{
    // Busy at load: retried until it passes.
    fault("it_config_load", STMF_ERROR_BUSY, 3);
    // Three attempts fail and the fourth passes, so the log ends with retry 3 and create_target
    // sees a success.
    std::string log = logged([&] { create_target(T1); });
    EXPECT_NE(log.find("it_config_load: retry 3 due to STMF_ERROR_BUSY || EAGAIN"), std::string::npos) << log;
    EXPECT_EQ(log.find("retry 4"), std::string::npos);

    // Busy through all ten attempts: the busy code, nothing changed.
    fault("it_config_load", STMF_ERROR_BUSY, 10);
    std::string gen = generation();
    set(&request()->target_node_name, T2);
    // The ten faults are just used up by this one call, so none is left over for the next step.
    EXPECT_EQ(lunward_local_create_target(handle), STMF_ERROR_BUSY);
    EXPECT_EQ(generation(), gen);
    fault("it_config_load", ENOENT, 1);
    // With a single fault a second attempt would have created the target and returned 0.
    EXPECT_EQ(lunward_local_create_target(handle), ENOENT);

    // EAGAIN at commit is retried; another failure is not.
    fault("it_config_commit", EAGAIN, 2);
    // The two faults are spent on the first two attempts and the third commit stores T2.
    EXPECT_EQ(lunward_local_create_target(handle), 0);
    EXPECT_NE(target(T2), nullptr);
    fault("it_config_commit", EIO, 2);
    clear_target_fields();
    set(&request()->initiator_node_name, I1);
    EXPECT_EQ(lunward_local_create_initiator(handle), EIO);
    // One of the two faults is left, which proves a single attempt.
    EXPECT_EQ(state.query("SELECT count FROM fault WHERE function = 'it_config_commit'"), "1");
    // The unused fault would otherwise make the next commit fail.
    state.sql("DELETE FROM fault");

    // A configuration loaded before another commit is stale: refused at
    // once, not retried over the other change.
    it_config_t *old = nullptr;
    ASSERT_EQ(lunward_it_config_load(handle, &old, "test"), 0);
    // Moves the stored configuration on, so that old belongs to an earlier generation.
    EXPECT_EQ(lunward_local_create_initiator(handle), 0);
    log = logged([&] { EXPECT_EQ(lunward_it_config_commit(handle, old), STMF_ERROR_PROV_DATA_STALE); });
    EXPECT_NE(log.find("iSCSI configuration data is stale"), std::string::npos);
    // The commit does not take the configuration over; the caller still has to free it.
    it_config_free(old);
    // The initiator stored in between is still there. Writing old over it would have lost it.
    EXPECT_EQ(config()->config_ini_count, 1u);
}

// The command kind decides which request fields go into the list. All fields are filled once, so a
// field that doesn't belong to a kind would show up as an extra name.
TEST_F(Iscsi, PropertyListBuilder)
{
    nvlist_t *props = nullptr;
    // Nothing set: no list.
    EXPECT_EQ(lunward_itadm_args_to_nvlist(handle, &props, nullptr, CREATE_OR_MODIFY_TARGET_CMD), 0);
    EXPECT_EQ(props, nullptr);

    // The names are compared in order. An old name yields "oldtargetname" for targets only; for
    // initiators it is left out.
    struct Case {
        lunward_itadm_command_t kind;
        const char *old_name;
        std::vector<std::string> names;
    } cases[] = {
        {CREATE_OR_MODIFY_TARGET_CMD, "iqn.x:old", {"oldtargetname", "alias", "auth", "targetchapuser", "targetchapsecret"}},
        {CREATE_OR_MODIFY_TARGET_CMD, nullptr, {"alias", "auth", "targetchapuser", "targetchapsecret"}},
        {CREATE_OR_MODIFY_INITIATOR_CMD, "iqn.x:old", {"chapuser", "chapsecret"}},
        {MODIFY_DEFAULTS_CMD, nullptr, {"radiusserver", "radiussecret", "isns", "isnsserver", "alias", "auth"}},
    };
    set(&request()->new_target_node_name, "iqn.x:new");
    set(&request()->alias, "a");
    set(&request()->auth_method, "none");
    set(&request()->chap_user, "u");
    set(&request()->chap_secret, std::string(255, 's').c_str());
    set(&request()->radius_server, "10.0.0.1");
    set(&request()->radius_secret, "r");
    set(&request()->isns, "disable");
    lunward_append_isns_server_list_entry(request(), lunward_malloc_isns_server_entry("10.0.0.2"));
    for (const Case &c : cases) {
        ASSERT_EQ(lunward_itadm_args_to_nvlist(handle, &props, c.old_name, c.kind), 0);
        ASSERT_NE(props, nullptr);
        std::vector<std::string> names;
        for (nvpair_t *p = nvlist_next_nvpair(props, nullptr); p != nullptr; p = nvlist_next_nvpair(props, p))
            names.push_back(nvpair_name(p));
        EXPECT_EQ(names, c.names) << c.kind;
        if (c.kind == MODIFY_DEFAULTS_CMD) {
            boolean_t isns = B_TRUE;
            // "disable" must be present as a false value. isns starts out true, so a lookup that
            // writes nothing would be noticed.
            EXPECT_EQ(nvlist_lookup_boolean_value(props, "isns", &isns), 0);
            EXPECT_EQ(isns, B_FALSE);
        }
        // The caller owns the list. props dangles after this until the next call sets it.
        nvlist_free(props);
    }
    set(&request()->chap_secret, std::string(256, 's').c_str());
    // One character more than the 255 accepted above.
    EXPECT_EQ(lunward_itadm_args_to_nvlist(handle, &props, nullptr, CREATE_OR_MODIFY_INITIATOR_CMD), EINVAL);
    // props still held the list freed in the loop, so the refusal itself must have reset it to
    // null.
    EXPECT_EQ(props, nullptr);

    boolean_t added = B_FALSE;
    nvlist_t *list = nullptr;
    ASSERT_EQ(nvlist_alloc(&list, NV_UNIQUE_NAME, 0), 0);
    // The property name has to be the one for the iSNS servers, and the next line shows that a
    // missing list is refused too.
    EXPECT_EQ(lunward_add_isns_server_list_to_nvlist(list, "isns", request(), &added), EINVAL);
    EXPECT_EQ(lunward_add_isns_server_list_to_nvlist(nullptr, "isnsserver", request(), &added), EINVAL);
    EXPECT_EQ(lunward_add_boolean_property_to_nvlist(list, "b", 2), 0);
    EXPECT_EQ(lunward_add_string_property_to_nvlist(list, "s", ""), 0);
    // The two calls above report success but add nothing, and the refused server list left no
    // trace either.
    EXPECT_EQ(nvlist_next_nvpair(list, nullptr), nullptr);
    // The property name is recognised in capitals as well, and added tells the caller that the
    // list now holds something.
    EXPECT_EQ(lunward_add_isns_server_list_to_nvlist(list, "ISNSSERVER", request(), &added), 0);
    EXPECT_EQ(added, B_TRUE);
    nvlist_free(list);
}

}  // namespace
