// The iSCSI configuration: load and commit with the generation check, the
// ports that follow the targets, the codes of every object call, property
// lists (secrets in base64, "none" clearing defaults) and the portal texts.
#include "iscsit.h"
#include "platform_test_dir.h"
#include "stmf.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using qzmplatform::testing::StateDir;

// Runs the configuration calls against a StateDir and checks both the return codes and the rows
// that reach the store. Config loads on construction and frees on destruction, so a second Config
// in a test shows what a commit really kept. Props builds the property lists that the setters
// take. In each test that uses the store, StateDir is declared before the first load and so
// outlives the configurations.
struct Config {
    it_config_t *cfg = nullptr;
    // A constructor cannot use ASSERT, so a failed load is recorded and the test runs on with a
    // null cfg.
    Config() { EXPECT_EQ(0, it_config_load(&cfg)); }
    ~Config() { it_config_free(cfg); }
};

// The calls take char * for names they only read; the cast lets the tests pass literals, which
// must not be written to.
char *c(const char *s) { return const_cast<char *>(s); }

// Returns a marker for a missing property, so a test can compare absence like any other value and
// no null reaches std::string.
std::string text_prop(const nvlist_t *nvl, const char *name)
{
    char *v = nullptr;
    return nvlist_lookup_string(nvl, name, &v) == 0 ? v : "<absent>";
}

TEST(IscsitTest, CommitStoresTheConfigurationAndMakesPorts)
{
    StateDir dir;
    {
        // The inner scope frees this configuration before the reload below, so what is checked
        // afterwards came from the store.
        Config cfg;
        EXPECT_EQ(0u, cfg.cfg->config_tgt_count);
        it_tgt_t *t;
        it_tpg_t *g;
        it_tpgt_t *b;
        ASSERT_EQ(0, it_tgt_create(cfg.cfg, &t, c("iqn.2010-08.org.example:t1")));
        ASSERT_EQ(0, it_tpg_create(cfg.cfg, &g, c("tpg1"), c("10.0.0.1")));
        ASSERT_EQ(0, it_tpgt_create(cfg.cfg, t, &b, c("tpg1"), 0));
        // Creating objects changes memory only; the port row must appear with the commit and not
        // earlier.
        EXPECT_EQ("0", dir.query("SELECT count(*) FROM target_port")) << "nothing before the commit";
        ASSERT_EQ(0, it_config_commit(cfg.cfg));
    }
    EXPECT_EQ("iqn.2010-08.org.example:t1|7|5|iscsit",
              dir.query("SELECT ident || '|' || status || '|' || protocol || '|' || provider FROM target_port"));
    Config again;
    ASSERT_EQ(1u, again.cfg->config_tgt_count);
    EXPECT_STREQ("iqn.2010-08.org.example:t1", again.cfg->config_tgt_list->tgt_name);
    ASSERT_EQ(1u, again.cfg->config_tgt_list->tgt_tpgt_count);
    EXPECT_STREQ("tpg1", again.cfg->config_tgt_list->tgt_tpgt_list->tpgt_tpg_name);
    // The binding asked for tag 0 and got 2, the lowest that may be chosen; the reload must return
    // that same number.
    EXPECT_EQ(2, again.cfg->config_tgt_list->tgt_tpgt_list->tpgt_tag);
    char *portal = nullptr;
    ASSERT_EQ(0, sockaddr_to_str(&again.cfg->config_tpg_list->tpg_portal_list->portal_addr, &portal));
    EXPECT_STREQ("10.0.0.1:3260", portal);
    free(portal);
}

TEST(IscsitTest, AStaleCommitIsRefusedAndChangesNothing)
{
    StateDir dir;
    // Both are loaded before either commits, so they start from the same generation and the first
    // commit makes the second one stale.
    Config first, second;
    it_tgt_t *t;
    ASSERT_EQ(0, it_tgt_create(first.cfg, &t, c("iqn.2010-08.org.example:a")));
    ASSERT_EQ(0, it_tgt_create(second.cfg, &t, c("iqn.2010-08.org.example:b")));
    ASSERT_EQ(0, it_config_commit(first.cfg));
    EXPECT_EQ(STMF_ERROR_PROV_DATA_STALE, it_config_commit(second.cfg));
    // Pins the number itself, which a comparison by name would not notice changing.
    EXPECT_EQ(32787, STMF_ERROR_PROV_DATA_STALE);
    // Continues with the object that has already committed once: it must have taken over the new
    // generation, and target b must have left no trace.
    ASSERT_EQ(0, it_tgt_create(first.cfg, &t, c("iqn.2010-08.org.example:c")));
    EXPECT_EQ(0, it_config_commit(first.cfg)) << "a committed object is current again";
    EXPECT_EQ("iqn.2010-08.org.example:a,iqn.2010-08.org.example:c",
              dir.query("SELECT group_concat(ident) FROM (SELECT ident FROM target_port ORDER BY seq)"));
}

TEST(IscsitTest, TargetCreationCodes)
{
    StateDir dir;
    Config cfg;
    it_tgt_t *t;
    ASSERT_EQ(0, it_tgt_create(cfg.cfg, &t, c("iqn.2010-08.org.example:t1")));
    // 24 characters of prefix and 200 more make 224, which is over the limit for a node name.
    std::string long_name = "iqn.2010-08.org.example:" + std::string(200, 'x');
    struct { const char *name; int want; } cases[] = {
        {"IQN.2010-08.ORG.EXAMPLE:T1", EFAULT},       // prefix is case-sensitive
        {"iqn.2010-08.org.example:T1", EEXIST},       // names compare without case
        {"eui.0123456789ABCDEF", 0},
        {"eui.0123", EFAULT},
        {"iqn.", EFAULT},
        {"iqn.with space", EFAULT},
        {"naa.600144f0", EFAULT},
        {long_name.c_str(), EFAULT},
        {nullptr, EFAULT},
    };
    // The second case differs from t1 only in its last letter and so hits the duplicate check; the
    // first fails on its prefix before duplicates are looked at.
    for (const auto &k : cases)
        EXPECT_EQ(k.want, it_tgt_create(cfg.cfg, &t, c(k.name))) << (k.name ? k.name : "null");
    // Two targets exist by now, so the fillers start at n2. The count grows with each creation,
    // which keeps their names distinct.
    while (cfg.cfg->config_tgt_count < MAX_TARGETS) {
        std::string n = "iqn.2010-08.org.example:n" + std::to_string(cfg.cfg->config_tgt_count);
        ASSERT_EQ(0, it_tgt_create(cfg.cfg, &t, c(n.c_str())));
    }
    // The name is valid and new, so the full table is the only reason left to refuse it.
    EXPECT_EQ(E2BIG, it_tgt_create(cfg.cfg, &t, c("iqn.2010-08.org.example:one-more")));
}

TEST(IscsitTest, PortalGroupsAndBindings)
{
    StateDir dir;
    Config cfg;
    it_tgt_t *t;
    it_tpg_t *g1, *g2, *g5;
    it_tpgt_t *b;
    it_portal_t *p;
    ASSERT_EQ(0, it_tgt_create(cfg.cfg, &t, c("iqn.2010-08.org.example:t1")));
    ASSERT_EQ(0, it_tpg_create(cfg.cfg, &g1, c("g1"), c("10.0.0.1")));
    ASSERT_EQ(0, it_tpg_create(cfg.cfg, &g2, c("g2"), c("[fd00::1]:3261")));
    ASSERT_EQ(0, it_tpg_create(cfg.cfg, &g5, c("5"), c("10.0.0.5")));
    // A name of 256 characters, which leaves no room for the terminating NUL in the name field.
    std::string name256(256, 'n');
    // The calls run while the array is initialised, in the order written, and each depends on the
    // state the earlier ones left. The refused creations pass &g1, which stays usable because the
    // pointer is written only on success.
    struct { const char *what; int got; int want; } cases[] = {
        {"group exists", it_tpg_create(cfg.cfg, &g1, c("g1"), c("10.0.0.9")), EEXIST},
        {"portal held by another group", it_tpg_create(cfg.cfg, &g1, c("g9"), c("10.0.0.1:3260")), EEXIST},
        {"bad portal", it_tpg_create(cfg.cfg, &g1, c("g9"), c("10.0.0.1:0")), EINVAL},
        {"name too long", it_tpg_create(cfg.cfg, &g1, c(name256.c_str()), c("10.0.0.9")), EINVAL},
        {"second portal", it_portal_create(cfg.cfg, g1, &p, c("10.0.0.2:3260")), 0},
        {"portal again", it_portal_create(cfg.cfg, g2, &p, c("10.0.0.2")), EEXIST},
        {"bind, tag chosen", it_tpgt_create(cfg.cfg, t, &b, c("g1"), 0), 0},
        {"bind twice", it_tpgt_create(cfg.cfg, t, &b, c("g1"), 0), EEXIST},
        {"tag taken", it_tpgt_create(cfg.cfg, t, &b, c("g2"), 2), EEXIST},
        {"tag of its name", it_tpgt_create(cfg.cfg, t, &b, c("5"), 5), 0},
        {"tag chosen after", it_tpgt_create(cfg.cfg, t, &b, c("g2"), 0), 0},
        {"unknown group", it_tpgt_create(cfg.cfg, t, &b, c("nope"), 0), ENOENT},
        {"bound group", it_tpg_delete(cfg.cfg, g2, B_FALSE), EBUSY},
    };
    for (const auto &k : cases)
        EXPECT_EQ(k.want, k.got) << k.what;
    std::vector<std::pair<std::string, int>> bindings;
    for (it_tpgt_t *x = t->tgt_tpgt_list; x; x = x->tpgt_next)
        bindings.emplace_back(x->tpgt_tpg_name, x->tpgt_tag);
    // List order is creation order. g1 took 2, the group named "5" was given 5, and g2 then got 3,
    // the lowest tag still free.
    EXPECT_EQ((std::vector<std::pair<std::string, int>>{{"g1", 2}, {"5", 5}, {"g2", 3}}), bindings);
    EXPECT_EQ(0, it_tpg_delete(cfg.cfg, g2, B_TRUE)) << "forced: the binding goes with it";
    // Three bindings less the forced one leave 2, and three groups less g2 leave 2. g1 keeps its
    // first portal and the one added later.
    EXPECT_EQ(2u, t->tgt_tpgt_count);
    EXPECT_EQ(2u, cfg.cfg->config_tpg_count);
    EXPECT_EQ(2u, g1->tpg_portal_count);
}

TEST(IscsitTest, PortalTexts)
{
    // A null in the second column means the text must be refused. The accepted texts go through
    // both directions, so a missing port comes back as 3260.
    struct { const char *text; const char *printed; } cases[] = {
        {"10.0.0.1", "10.0.0.1:3260"},
        {"10.0.0.1:3261", "10.0.0.1:3261"},
        {"[fd00::1]", "[fd00::1]:3260"},
        {"[fd00::1]:99", "[fd00::1]:99"},
        {"", nullptr},
        {":3260", nullptr},
        {"10.0.0.1:", nullptr},
        {"10.0.0.1:0", nullptr},
        {"10.0.0.1:65536", nullptr},
        {"10.0.0.1:32a", nullptr},
        {"10.0.0.1:+32", nullptr},
        {"fd00::1", nullptr},
        {"[fd00::1", nullptr},
        {"[fd00::1]3260", nullptr},
        {"[10.0.0.1]", nullptr},
        {"host.example.com", nullptr},
        {"10.0.0.256", nullptr},
    };
    for (const auto &k : cases) {
        struct sockaddr_storage sa;
        // No StateDir is needed here: parsing and printing touch no configuration.
        int rc = it_portal_from_text(k.text, ISCSI_LISTEN_PORT, &sa);
        if (!k.printed) {
            EXPECT_EQ(EINVAL, rc) << k.text;
            continue;
        }
        ASSERT_EQ(0, rc) << k.text;
        char *printed = nullptr;
        ASSERT_EQ(0, sockaddr_to_str(&sa, &printed));
        EXPECT_STREQ(k.printed, printed);
        free(printed);
    }
}

// Owns a property list for the length of a scope. The setters store copies, so a Props may be gone
// by the time the configuration is committed.
struct Props {
    nvlist_t *nvl = nullptr;
    Props() { nvlist_alloc(&nvl, NV_UNIQUE_NAME, 0); }
    ~Props() { nvlist_free(nvl); }
    // Returns the object itself so that calls can be chained; a name given twice keeps its last
    // value.
    Props &s(const char *name, const char *value) { nvlist_add_string(nvl, name, value); return *this; }
};

TEST(IscsitTest, PropertyListsAreAllOrNothingAndKeepSecretsInBase64)
{
    StateDir dir;
    Config cfg;
    it_tgt_t *t;
    ASSERT_EQ(0, it_tgt_create(cfg.cfg, &t, c("iqn.2010-08.org.example:t1")));
    Props good;
    // The secret has exactly 12 characters, the shortest allowed, and encodes to 16 characters of
    // base64 without padding.
    good.s("alias", "a1").s("targetchapuser", "u1").s("targetchapsecret", "123456789012")
        .s("oldtargetname", "iqn.2010-08.org.example:t0");
    nvlist_t *errors = nullptr;
    ASSERT_EQ(0, it_tgt_setprop(cfg.cfg, t, good.nvl, &errors));
    EXPECT_EQ(nullptr, errors);
    EXPECT_EQ("MTZoWYP8Xkw0DDWk", text_prop(t->tgt_properties, "targetchapsecret"));
    // The rename pair is accepted, yet nothing is stored under its name.
    EXPECT_EQ("<absent>", text_prop(t->tgt_properties, "oldtargetname"));

    Props bad;
    // One good pair and three bad ones: a secret of 5 characters, an unknown method and an unknown
    // name. All three must be reported by the one call.
    bad.s("alias", "a2").s("targetchapsecret", "short").s("auth", "kerberos").s("colour", "red");
    ASSERT_EQ(EINVAL, it_tgt_setprop(cfg.cfg, t, bad.nvl, &errors));
    ASSERT_NE(nullptr, errors);
    for (const char *name : {"targetchapsecret", "auth", "colour"})
        EXPECT_NE("<absent>", text_prop(errors, name)) << name << " is in the error list";
    // The error list names refused properties only. The alias was fine, but it is still not
    // applied, as the last check on the target shows.
    EXPECT_EQ("<absent>", text_prop(errors, "alias"));
    nvlist_free(errors);
    EXPECT_EQ("a1", text_prop(t->tgt_properties, "alias")) << "a refused list changes nothing";

    it_ini_t *ini;
    ASSERT_EQ(0, it_ini_create(cfg.cfg, &ini, c("iqn.1991-05.com.example:h1")));
    // Initiator names also compare without case, so H1 is the h1 just created; the bare "h1" has
    // no valid prefix and gives EFAULT instead.
    EXPECT_EQ(EEXIST, it_ini_create(cfg.cfg, &ini, c("iqn.1991-05.com.example:H1")));
    EXPECT_EQ(EFAULT, it_ini_create(cfg.cfg, &ini, c("h1")));
    Props chap;
    // 255 characters is the longest secret allowed and 256 the first one refused. Passing no error
    // list must work for both outcomes.
    chap.s("chapuser", "h1").s("chapsecret", std::string(255, 's').c_str());
    ASSERT_EQ(0, it_ini_setprop(cfg.cfg->config_ini_list, chap.nvl, nullptr));
    Props too_long;
    too_long.s("chapsecret", std::string(256, 's').c_str());
    EXPECT_EQ(EINVAL, it_ini_setprop(cfg.cfg->config_ini_list, too_long.nvl, nullptr));
    it_ini_delete(cfg.cfg, cfg.cfg->config_ini_list);
    EXPECT_EQ(0u, cfg.cfg->config_ini_count);
}

TEST(IscsitTest, NoneClearsADefault)
{
    StateDir dir;
    Config cfg;
    Props set;
    set.s("alias", "node").s("auth", "radius").s("radiusserver", "10.0.0.7").s("radiussecret", "radius-secret-1");
    // One address relies on the default port and the other brings its own; the list is accepted
    // only if each entry parses.
    char *servers[] = {c("10.0.0.8"), c("[fd00::8]:3206")};
    nvlist_add_string_array(set.nvl, "isnsserver", servers, 2);
    nvlist_add_boolean_value(set.nvl, "isns", B_TRUE);
    ASSERT_EQ(0, it_config_setprop(cfg.cfg, set.nvl, nullptr));
    // The 15 characters of the secret become 20 of base64, which is the form kept in memory even
    // before a commit.
    EXPECT_EQ("cmUzjTKoPQWqD2JpjE8y", text_prop(cfg.cfg->config_global_properties, "radiussecret"));

    Props clear;
    clear.s("alias", "none").s("auth", "none").s("radiusserver", "none");
    // For a list property the clearing value is an array with the single entry "none"; a plain
    // string would be refused for its type.
    char *none[] = {c("none")};
    nvlist_add_string_array(clear.nvl, "isnsserver", none, 1);
    ASSERT_EQ(0, it_config_setprop(cfg.cfg, clear.nvl, nullptr));
    // The properties must be gone altogether, not stored with the text "none".
    for (const char *name : {"alias", "auth", "radiusserver", "isnsserver"})
        EXPECT_FALSE(nvlist_exists(cfg.cfg->config_global_properties, name)) << name;
    // Starts as false, so the value checked below can only come from the lookup. isns was not in
    // the second list and has to survive it.
    boolean_t isns = B_FALSE;
    EXPECT_EQ(0, nvlist_lookup_boolean_value(cfg.cfg->config_global_properties, "isns", &isns));
    EXPECT_EQ(B_TRUE, isns);
    ASSERT_EQ(0, it_config_commit(cfg.cfg));
    Config again;
    // The lookup fails for a value of another type, so the return code alone proves that a boolean
    // came back.
    EXPECT_EQ(0, nvlist_lookup_boolean_value(again.cfg->config_global_properties, "isns", &isns))
        << "the boolean keeps its type through the store";
    EXPECT_EQ("cmUzjTKoPQWqD2JpjE8y", text_prop(again.cfg->config_global_properties, "radiussecret"));
}

TEST(IscsitTest, TheStoreOfSecretsIsReadableByItsOwnerAlone)
{
    StateDir dir;
    Config cfg;
    Props secret;
    secret.s("radiussecret", "radius-secret-1");
    ASSERT_EQ(0, it_config_setprop(cfg.cfg, secret.nvl, nullptr));
    ASSERT_EQ(0, it_config_commit(cfg.cfg));
    // In SQLite's write-ahead mode freshly committed pages sit in the -wal file, so it can hold
    // the secret as well and needs the same mode.
    for (const char *name : {"/platform.db", "/platform.db-wal"}) {
        struct stat st;
        ASSERT_EQ(0, stat((dir.path() + name).c_str(), &st)) << name;
        // The mask drops the file type bits and leaves the permissions: read and write for the
        // owner, nothing for others.
        EXPECT_EQ(0600u, st.st_mode & 0777) << name;
    }
}

TEST(IscsitTest, PortsFollowDeletionsAndRenamesAndSessionsHoldATarget)
{
    StateDir dir;
    {
        Config cfg;
        it_tgt_t *t;
        ASSERT_EQ(0, it_tgt_create(cfg.cfg, &t, c("iqn.2010-08.org.example:busy")));
        ASSERT_EQ(0, it_tgt_create(cfg.cfg, &t, c("iqn.2010-08.org.example:old")));
        ASSERT_EQ(0, it_config_commit(cfg.cfg));
    }
    // The session row makes the first target busy. The second row is a port of another provider,
    // which the commit must leave alone.
    dir.sql("INSERT INTO session (target, initiator, created) VALUES ('iqn.2010-08.org.example:busy', 'iqn.x', 0);"
            "INSERT INTO target_port (ident, provider) VALUES ('wwn.5000000000000001', 'qlt')");
    Config cfg;
    it_tgt_t *busy = cfg.cfg->config_tgt_list;
    // Taken before the deletion, which frees busy and its link. The order relies on the reload
    // keeping targets in creation order.
    it_tgt_t *old = busy->tgt_next;
    EXPECT_EQ(EBUSY, it_tgt_delete(cfg.cfg, busy, B_FALSE));
    EXPECT_EQ(0, it_tgt_delete(cfg.cfg, busy, B_TRUE));
    // Renames by overwriting the name in place; "new" is as long as "old", so the text fits. The
    // commit must then replace the old port row.
    strcpy(old->tgt_name, "iqn.2010-08.org.example:new");
    ASSERT_EQ(0, it_config_commit(cfg.cfg));
    EXPECT_EQ("iqn.2010-08.org.example:new,wwn.5000000000000001",
              dir.query("SELECT group_concat(ident) FROM (SELECT ident FROM target_port ORDER BY ident)"))
        << "ports of other providers stay";
    // Forcing the deletion does not touch the session table; the row is expected to be gone after
    // the commit.
    EXPECT_EQ("0", dir.query("SELECT count(*) FROM session"));
}

TEST(IscsitTest, InjectedFaults)
{
    StateDir dir;
    // The load fault lasts for two calls and the commit fault for one, so the third load and the
    // second commit succeed.
    dir.sql("INSERT INTO fault VALUES ('it_config_load', 32769, 0, 2);"
            "INSERT INTO fault VALUES ('it_config_commit', 11, 11, 1)");
    it_config_t *cfg = nullptr;
    EXPECT_EQ(STMF_ERROR_BUSY, it_config_load(&cfg));
    // A failed load must leave the caller's pointer null, or the test would go on to use a
    // configuration that was never made.
    EXPECT_EQ(nullptr, cfg);
    EXPECT_EQ(STMF_ERROR_BUSY, it_config_load(&cfg));
    ASSERT_EQ(0, it_config_load(&cfg));
    // Cleared first, so the EAGAIN seen in errno afterwards has to come from the commit.
    errno = 0;
    EXPECT_EQ(EAGAIN, it_config_commit(cfg));
    EXPECT_EQ(EAGAIN, errno);
    // The same object is committed again: an injected failure must not make it stale or unusable.
    EXPECT_EQ(0, it_config_commit(cfg));
    it_config_free(cfg);
}

// Every text of the configuration that the store keeps as it was given:
// one that is not UTF-8 is refused by the commit (never thrown), and the
// stored configuration and its generation stay as they were.
TEST(IscsitTest, TextsThatAreNotUtf8AreRefusedByTheCommit)
{
    StateDir dir;
    {
        Config cfg;
        it_tgt_t *t;
        ASSERT_EQ(0, it_tgt_create(cfg.cfg, &t, c("iqn.2010-08.org.example:t1")));
        it_ini_t *ini;
        ASSERT_EQ(0, it_ini_create(cfg.cfg, &ini, c("iqn.1991-05.com.example:h1")));
        ASSERT_EQ(0, it_config_commit(cfg.cfg));
    }
    // Generation and content are captured together, so even a commit that rewrote identical data
    // would show up as a changed generation.
    const std::string before = dir.query("SELECT generation || '|' || config FROM iscsi_config");
    using Change = int (*)(it_config_t *);
    // The lambdas capture nothing, which lets them convert to the plain function pointer. "us\xff"
    // "er" is split because a hex escape takes all hex digits that follow, and the e would become
    // part of it.
    struct { const char *field; Change change; } cases[] = {
        {"target name", [](it_config_t *cfg) { it_tgt_t *t; return it_tgt_create(cfg, &t, c("iqn.2010-08.org.example:t\xff")); }},
        {"portal group name", [](it_config_t *cfg) { it_tpg_t *g; return it_tpg_create(cfg, &g, c("tpg\xff"), c("10.0.0.5")); }},
        {"portal group binding", [](it_config_t *cfg) {
             it_tpg_t *g;
             it_tpgt_t *b;
             // The group and its binding use the same bytes, since a binding to an unknown name
             // would be refused with ENOENT and never test the text.
             int rc = it_tpg_create(cfg, &g, c("tpg\xfe"), c("10.0.0.6"));
             return rc != 0 ? rc : it_tpgt_create(cfg, cfg->config_tgt_list, &b, c("tpg\xfe"), 0); }},
        {"target alias", [](it_config_t *cfg) { Props p; p.s("alias", "al\xffias"); return it_tgt_setprop(cfg, cfg->config_tgt_list, p.nvl, nullptr); }},
        {"target CHAP user", [](it_config_t *cfg) { Props p; p.s("targetchapuser", "us\xff" "er"); return it_tgt_setprop(cfg, cfg->config_tgt_list, p.nvl, nullptr); }},
        {"initiator name", [](it_config_t *cfg) { it_ini_t *i; return it_ini_create(cfg, &i, c("iqn.1991-05.com.example:h\xff")); }},
        {"initiator CHAP user", [](it_config_t *cfg) { Props p; p.s("chapuser", "us\xff" "er"); return it_ini_setprop(cfg->config_ini_list, p.nvl, nullptr); }},
        {"default alias", [](it_config_t *cfg) { Props p; p.s("alias", "no\xc3"); return it_config_setprop(cfg, p.nvl, nullptr); }},
        {"RADIUS server", [](it_config_t *cfg) { Props p; p.s("radiusserver", "10.0.0.7\x80"); return it_config_setprop(cfg, p.nvl, nullptr); }},
    };
    for (const auto &k : cases) {
        // A fresh load for each case keeps one bad text from causing the refusal expected of the
        // next.
        Config cfg;
        int rc = k.change(cfg.cfg);
        // Either place may refuse the text: the server address already fails in the parser, while
        // an alias is accepted by the setter and has to be caught by the commit.
        if (rc == 0)
            EXPECT_EQ(EINVAL, it_config_commit(cfg.cfg)) << k.field;
        else
            EXPECT_NE(0, rc) << k.field << ": refused before the commit";
        EXPECT_EQ(before, dir.query("SELECT generation || '|' || config FROM iscsi_config")) << k.field;
    }
    // A last valid change shows that the refused commits left no open transaction or lock behind
    // that would block later ones.
    Config cfg;
    Props p;
    p.s("alias", "still works");
    ASSERT_EQ(0, it_config_setprop(cfg.cfg, p.nvl, nullptr));
    EXPECT_EQ(0, it_config_commit(cfg.cfg)) << "a refused commit leaves the store usable";
}

}  // namespace
