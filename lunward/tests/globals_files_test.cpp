// The globals save files: the whole-file writer (mode, replacement, nothing
// left behind on failure), the refusal of values a file cannot carry, the
// line splitter, and the readers with recording steps: what each object of
// a file asks to be made, which outcomes count as failures, and round trips
// from the printers' save form through the readers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lunward/lib/families.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/globals/save_files.h"
#include "lunward/lib/globals/save_readers.h"
#include "lunward/lib/local/printers.h"
#include "stmf.h"

namespace {

// Tests the globals save files from both sides: writing a reply out, and reading a file back into
// creation requests. The readers get a table of recording steps, which copy what they see in the
// request into a shared list and answer with a code the test has chosen. A test sets that code,
// writes a file, calls a reader, then compares its result and the recorded calls with what it
// expects. The fixture resets the shared list and codes before each test; a test that reads
// several files clears them itself where it matters.
std::string slurp(const std::string &path)
{
    // A file that cannot be opened yields an empty string, not a test failure.
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void spill(const std::string &path, const std::string &text)
{
    // Opening truncates, so cases can reuse one path, and the stream closes on return, so the text
    // is in the file before a reader opens it.
    std::ofstream out(path);
    out << text;
}

// Standard base64 with padding and no line breaks, so the result fits on one line of a save file.
std::string base64(const std::string &in)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // The test adds to i instead of subtracting from size(), which is unsigned and would wrap for
    // inputs shorter than two bytes.
    for (; i + 2 < in.size(); i += 3) {
        // Three bytes make 24 bits, cut from the top into four 6-bit indexes: "abc" is 0x616263,
        // giving 24, 22, 9 and 35, which is "YWJj".
        unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                     static_cast<unsigned char>(in[i + 2]);
        for (int s = 18; s >= 0; s -= 6)
            out += alphabet[(v >> s) & 63];
    }
    // One or two bytes are left over here. The missing ones count as zero bits and show as
    // padding: "a" gives "YQ==" and "ab" gives "YWI=".
    if (size_t rest = in.size() - i; rest > 0) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16 | (rest > 1 ? static_cast<unsigned char>(in[i + 1]) << 8 : 0);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest > 1 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// What one creation step saw in the request.
struct Made {
    std::string step;
    // The values in the order the step lists them; comparison is by position, so a reordered list
    // counts as different.
    std::vector<std::string> fields;
    bool operator==(const Made &o) const { return step == o.step && fields == o.fields; }
};

// Calls in the order the readers made them, across files too, until a test clears the list.
std::vector<Made> made;
int next_code = 0;              // code every step returns
std::string fail_name;          // only the object of this name gets next_code

// Building a std::string from a null pointer is undefined, so null gets a visible marker. This
// also lets an expectation tell a field that was not set from an empty one.
std::string text(const char *value)
{
    return value != nullptr ? value : "(null)";
}

// The call is stored before the answer is chosen, so the list shows what was attempted, including
// the steps that then report a failure.
int record(lunward_handle_t *handle, const char *step, std::vector<std::string> fields, const std::string &name)
{
    (void)handle;
    made.push_back({step, std::move(fields)});
    // With fail_name "G1" and an error in next_code, G1 gets the error and G2 gets 0; with
    // fail_name empty, both get the error.
    return fail_name.empty() || fail_name == name ? next_code : 0;
}

// Reads only the first group of the request, which must exist because the pointer is not tested.
// The group name comes first, then the members in list order.
std::vector<std::string> group_fields(lunward_handle_t *handle)
{
    const group_list_t *g = handle->lunward_rpc_outbound_data->group_list;
    std::vector<std::string> fields{text(g->group_name)};
    for (const group_list_members_t *m = g->members; m != nullptr; m = m->next)
        fields.push_back(text(m->group_member_name));
    return fields;
}

std::string group_name(lunward_handle_t *handle)
{
    return text(handle->lunward_rpc_outbound_data->group_list->group_name);
}

// The entries are matched by position, so their order must follow the members of
// lunward_globals_steps_t. The lambdas capture nothing; what they record and return goes through
// the variables above.
const lunward_globals_steps_t steps = {
    [](lunward_handle_t *h) { return record(h, "create-tpg", group_fields(h), group_name(h)); },
    [](lunward_handle_t *h) { return record(h, "create-hg", group_fields(h), group_name(h)); },
    [](lunward_handle_t *h) { return record(h, "add-hg-member", group_fields(h), group_name(h)); },
    [](lunward_handle_t *h) { return record(h, "create-tg", group_fields(h), group_name(h)); },
    [](lunward_handle_t *h) { return record(h, "add-tg-member", group_fields(h), group_name(h)); },
    [](lunward_handle_t *h) {
        const lunward_rpc_outbound_data_t *r = h->lunward_rpc_outbound_data;
        return record(h, "create-target",
                      {text(r->target_node_name), text(r->alias), text(r->auth_method), text(r->chap_user),
                       text(r->chap_secret), text(r->tpgs_to_apply)},
                      text(r->target_node_name));
    },
    [](lunward_handle_t *h) {
        const lunward_rpc_outbound_data_t *r = h->lunward_rpc_outbound_data;
        return record(h, "create-initiator", {text(r->initiator_node_name), text(r->chap_user), text(r->chap_secret)},
                      text(r->initiator_node_name));
    },
    [](lunward_handle_t *h) {
        const lunward_rpc_outbound_data_t *r = h->lunward_rpc_outbound_data;
        std::vector<std::string> fields{text(r->alias), text(r->auth_method), text(r->radius_server),
                                        text(r->radius_secret), text(r->isns)};
        // Each server becomes a field of its own, so a list split into two servers shows up as two
        // extra fields at the end.
        for (const isns_server_list_t *s = r->isns_server_list; s != nullptr; s = s->next)
            fields.push_back(text(s->isns_server_member_name));
        // The defaults have no object name, so a test that sets fail_name gets 0 from this step.
        return record(h, "modify-defaults", fields, "");
    },
};

// Gives each test its own temporary directory, a new handle and cleared recording variables, so no
// outcome depends on an earlier test.
class SaveFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        char pattern[] = "/tmp/lwsave.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        handle = lunward_init();
        ASSERT_NE(handle, nullptr);
        made.clear();
        next_code = 0;
        fail_name.clear();
    }
    void TearDown() override
    {
        // The request is reached through the handle and therefore goes first. The handle's own
        // memory is released last, by the plain free.
        lunward_free_lunward_rpc_outbound_data(handle->lunward_rpc_outbound_data);
        lunward_handle_free(handle);
        free(handle);
        std::string cmd = "rm -rf '" + dir + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    std::string file(const char *name) { return dir + "/" + name; }
    // Names that begin with a dot are left out, among them "." and "..". The order is that of
    // readdir, so a direct comparison suits a directory with one file.
    std::vector<std::string> entries()
    {
        std::vector<std::string> names;
        DIR *d = opendir(dir.c_str());
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        closedir(d);
        return names;
    }
    // Writes the content through the whole-file writer with a block writer.
    template <typename F>
    int write_with(const std::string &path, F writer)
    {
        // The writer takes a plain function and a context pointer, so a lambda without captures
        // passes the call on to the callable behind the pointer. That callable is a local copy,
        // valid until this method returns.
        return lunward_write_save_file(
            path.c_str(), [](FILE *save, void *context) { return (*static_cast<F *>(context))(save); }, &writer);
    }
    // Looks the pointer up on each call, so it stays right after a test has replaced the handle's
    // request.
    lunward_rpc_outbound_data_t *request() { return handle->lunward_rpc_outbound_data; }

    std::string dir;
    lunward_handle_t *handle = nullptr;
};

// Returns an entry that belongs to no list yet; the tests append it to a reply and then free only
// the reply.
group_list_t *group(const char *name, std::vector<const char *> members)
{
    group_list_t *g = lunward_malloc_group_list_entry(name, 0);
    for (const char *m : members)
        lunward_append_group_list_member_entry(g, lunward_malloc_group_list_member_entry(m));
    return g;
}

target_list_t *target(const char *name, const char *alias, const char *chapuser, const char *chapsecret,
                      const char *stored, std::vector<const char *> tpgs)
{
    target_list_t *t = lunward_malloc_target_list_entry(name);
    t->alias = lunward_strdup(alias);
    // The authentication method depends on the alias: a target with an alias gets "chap", one
    // without gets null.
    t->auth = lunward_strdup(alias != nullptr ? "chap" : nullptr);
    t->chapuser = lunward_strdup(chapuser);
    // This field carries only the "set" or "unset" marker; the base64 text of the secret goes into
    // chapsecretp.
    t->chapsecret = lunward_strdup(chapsecret);
    t->chapsecretp = lunward_strdup(stored);
    for (const char *tpg : tpgs)
        lunward_append_tpg_target_list_entry(t, lunward_malloc_group_list_entry(tpg, 2));
    return t;
}

initiator_list_t *initiator(const char *name, const char *chapuser, const char *chapsecret, const char *stored)
{
    initiator_list_t *i = lunward_malloc_initiator_list_entry(name);
    i->chapuser = lunward_strdup(chapuser);
    i->chapsecret = lunward_strdup(chapsecret);
    i->chapsecretp = lunward_strdup(stored);
    return i;
}

TEST_F(SaveFiles, WholeFileIsReplacedOwnerOnlyOrLeftAlone)
{
    std::string path = file("comstar_host_groups.save");
    spill(path, "old content\n");
    // The old file starts out readable by everyone, so the 0600 found later must come from the
    // writer and cannot be a mode kept from the old file.
    chmod(path.c_str(), 0644);
    ASSERT_EQ(write_with(path, [](FILE *f) { return fputs("new content\n", f) == EOF ? EIO : 0; }), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so those must be clear
    // too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(slurp(path), "new content\n");

    // A failing fill keeps the old file; no temporary file remains.
    EXPECT_EQ(write_with(path, [](FILE *f) { fputs("half", f); return EIO; }), EIO);
    // The text is still that of the first write; "half" went to a stream whose content was dropped
    // when the callback returned EIO.
    EXPECT_EQ(slurp(path), "new content\n");
    EXPECT_EQ(entries(), std::vector<std::string>{"comstar_host_groups.save"});

    // A folder that is missing is the open's error.
    EXPECT_EQ(write_with(dir + "/missing/x.save", [](FILE *) { return 0; }), ENOENT);
}

// Save files hold one key and value per line, so a line break inside a value would end it early
// and turn the rest into a line of its own.
TEST_F(SaveFiles, ValueWithLineBreakIsRefused)
{
    enum Where { TargetAlias, TargetTpg, TargetClean, InitiatorUser, HostMember, PortalName, DefaultsServers };
    const struct {
        Where where;
        lunward_save_file_t file;
        int rc;
    } cases[] = {
        {TargetAlias, LUNWARD_SAVE_ISCSI_TARGETS, EINVAL},
        {TargetTpg, LUNWARD_SAVE_ISCSI_TARGETS, EINVAL},
        {TargetClean, LUNWARD_SAVE_ISCSI_TARGETS, 0},
        {InitiatorUser, LUNWARD_SAVE_ISCSI_INITIATORS, EINVAL},
        {HostMember, LUNWARD_SAVE_HOST_GROUPS, EINVAL},
        {HostMember, LUNWARD_SAVE_TARGET_GROUPS, 0},          // each file looks at its own list
        {PortalName, LUNWARD_SAVE_TARGET_PORTAL_GROUPS, EINVAL},
        {DefaultsServers, LUNWARD_SAVE_ISCSI_DEFAULTS, EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.where));
        lunward_rpc_returned_data_t *reply = lunward_malloc_rpc_returned_data(B_FALSE, B_TRUE);
        // Written out unchecked, this value would continue as a separate chaps line, replacing or
        // adding a secret.
        const char *evil = "a\nchaps=ZXZpbA==";
        switch (c.where) {
        case TargetAlias:
            lunward_append_target_list_entry(reply, target("iqn.t1", evil, nullptr, "unset", nullptr, {}));
            break;
        case TargetTpg:
            // The bad name comes second, after a good one, so looking at the first list entry
            // alone is not enough to pass.
            lunward_append_target_list_entry(reply, target("iqn.t1", "a1", nullptr, "unset", nullptr, {"P1", evil}));
            break;
        case TargetClean:
            lunward_append_target_list_entry(reply, target("iqn.t1", "a1", "u", "set", "YWJj", {"P1"}));
            break;
        case InitiatorUser:
            lunward_append_initiator_list_entry(reply, initiator("iqn.i1", evil, "unset", nullptr));
            break;
        case HostMember:
            lunward_append_hg_list_entry(reply, group("G1", {"iqn.a", evil}));
            break;
        case PortalName:
            lunward_append_tpg_list_entry(reply, group(evil, {}));
            break;
        case DefaultsServers:
            reply->defaults = lunward_malloc_defaults_list_entry();
            reply->defaults->isns_server = strdup(evil);
            break;
        }
        // The reply is new for each case and holds one kind of object, so the code can only come
        // from that object and the chosen file.
        EXPECT_EQ(lunward_save_check_reply(c.file, reply), c.rc);
        lunward_free_rpc_returned_data(reply);
    }
}

// The split is at the first "=", and the final newline is dropped. An empty value or an empty key
// is accepted, but a line without "=" is refused, and so is one that starts with "#" even if it
// contains "=".
TEST_F(SaveFiles, ParseDataLine)
{
    const struct {
        const char *line;
        int rc;
        const char *key;
        const char *value;
    } cases[] = {
        {"alias=a1\n", 0, "alias", "a1"},
        {"chaps=YWJj==\n", 0, "chaps", "YWJj=="},   // every "=" after the first stays
        {"k=\n", 0, "k", ""},
        {"=v", 0, "", "v"},
        {"#alias=a1\n", EINVAL, nullptr, nullptr},
        {"BeginGroup\n", EINVAL, nullptr, nullptr},
        {"", EINVAL, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Both start as null, so the refused cases can check that no string was handed out.
        char *key = nullptr, *value = nullptr;
        ASSERT_EQ(lunward_parse_save_file_line(c.line, &key, &value), c.rc);
        if (c.rc == 0) {
            EXPECT_STREQ(key, c.key);
            EXPECT_STREQ(value, c.value);
        } else {
            EXPECT_EQ(key, nullptr);
            EXPECT_EQ(value, nullptr);
        }
        // The caller owns both strings; after a refusal they are null, which free ignores.
        free(key);
        free(value);
    }
}

// A host or target group with members leads to two calls, create and then add members, and both
// see the whole member list. A group without members is only created, and a portal group gets a
// single call that already carries its members.
TEST_F(SaveFiles, GroupFileObjectsAndOutcomes)
{
    const struct {
        const char *name;
        lunward_group_kind_t kind;
        const char *content;
        int code;                  // what the steps answer
        std::string fail;          // for this group only (empty: all)
        // What the reader returns, which is not always the step's code: EEXIST becomes 0 for
        // portal groups and STMF_ERROR_EXISTS becomes 0 for host groups.
        int result;
        std::vector<Made> expected;
    } cases[] = {
        {"host groups with and without members", LUNWARD_GROUP_HOST,
         "BeginGroup\nname=G1\nmember=iqn.a\nmember=iqn.b\nEndGroup\n#\nBeginGroup\nname=G2\nEndGroup\n#\n", 0, "", 0,
         {{"create-hg", {"G1", "iqn.a", "iqn.b"}}, {"add-hg-member", {"G1", "iqn.a", "iqn.b"}}, {"create-hg", {"G2"}}}},
        {"a name before BeginGroup still names the group; ident lines are members", LUNWARD_GROUP_TARGET,
         "name=T1\nBeginGroup\nident=wwn.x\nEndGroup\n", 0, "", 0,
         {{"create-tg", {"T1", "wwn.x"}}, {"add-tg-member", {"T1", "wwn.x"}}}},
        {"a block without a name makes nothing, nor is the last group made twice", LUNWARD_GROUP_HOST,
         "BeginGroup\nname=G1\nEndGroup\nBeginGroup\nEndGroup\nEndGroup\n", 0, "", 0, {{"create-hg", {"G1"}}}},
        {"without BeginGroup nothing is made", LUNWARD_GROUP_HOST, "name=G1\nmember=iqn.a\nEndGroup\n", 0, "", 0, {}},
        {"names stop at the next =", LUNWARD_GROUP_TARGET_PORTAL,
         "BeginGroup\nname=P1=x\nmember=10.0.0.1:3260=junk\nEndGroup\n", 0, "", 0,
         {{"create-tpg", {"P1", "10.0.0.1:3260"}}}},
        {"an existing portal group is tolerated (EEXIST)", LUNWARD_GROUP_TARGET_PORTAL,
         "BeginGroup\nname=P1\nEndGroup\n", EEXIST, "", 0, {{"create-tpg", {"P1"}}}},
        {"an existing host group and its members are tolerated", LUNWARD_GROUP_HOST,
         "BeginGroup\nname=G1\nmember=iqn.a\nEndGroup\n", STMF_ERROR_EXISTS, "", 0,
         {{"create-hg", {"G1", "iqn.a"}}, {"add-hg-member", {"G1", "iqn.a"}}}},
        {"EEXIST is no tolerance for host groups", LUNWARD_GROUP_HOST, "BeginGroup\nname=G1\nEndGroup\n", EEXIST, "",
         EEXIST, {{"create-hg", {"G1"}}}},
        {"a failure is the result, and the next groups are still made", LUNWARD_GROUP_HOST,
         "BeginGroup\nname=G1\nEndGroup\nBeginGroup\nname=G2\nEndGroup\n", STMF_STATUS_ERROR, "G1", STMF_STATUS_ERROR,
         {{"create-hg", {"G1"}}, {"create-hg", {"G2"}}}},
    };
    std::string path = file("groups.save");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        made.clear();
        next_code = c.code;
        fail_name = c.fail;
        spill(path, c.content);
        EXPECT_EQ(lunward_read_group_save_file(handle, path.c_str(), c.kind, &steps), c.result);
        EXPECT_EQ(made, c.expected);
        // The handle is reused for the next case, so the reader must not leave its last group on
        // the request.
        EXPECT_EQ(request()->group_list, nullptr);
        // Unlike the group list, the options set by the reader remain on the request after the
        // call.
        const options_list_t &o = request()->options_list;
        EXPECT_TRUE(o.local_only && o.silent_operations && o.tg_add_rem_offline_tgt && !o.report_all_errors);
    }
    EXPECT_EQ(lunward_read_group_save_file(handle, file("none.save").c_str(), LUNWARD_GROUP_HOST, &steps), ENOENT);
}

TEST_F(SaveFiles, TargetAndInitiatorFileObjectsAndOutcomes)
{
    // 255 bytes are 85 groups of three, so the encoded secret takes 340 characters and tests a
    // long line.
    const std::string secret(255, 'q');
    std::string targets = "#\n# Target [iqn.t1] details\n#\nBeginGroup\ntarget=iqn.t1\nalias=a=b\nauth=chap\n"
                          "chapu=u1\nchaps=" + base64(secret) + "\ntpg=P1,5\nEndGroup\n"
                          "BeginGroup\ntarget=iqn.t2\nalias=<none>\nauth=<none>\nchapu=<none>\nchaps=<none>\n"
                          "tpg=<none>\ncolour=red\nEndGroup\n"
                          "BeginGroup\nalias=orphan\nEndGroup\n";
    std::string path = file("targets.save");
    spill(path, targets);
    EXPECT_EQ(lunward_read_targets_save_file(handle, path.c_str(), &steps), EINVAL);   // the nameless block
    std::vector<Made> expected = {
        {"create-target", {"iqn.t1", "a=b", "chap", "u1", secret, "P1,5"}},
        // Each block starts from a clear request: nothing of iqn.t1 is left.
        {"create-target", {"iqn.t2", "(null)", "(null)", "(null)", "(null)", "(null)"}},
    };
    EXPECT_EQ(made, expected);

    // A target that exists is tolerated; another failure is the result and
    // the other targets are still made.
    spill(path, "BeginGroup\ntarget=iqn.t1\nEndGroup\nBeginGroup\ntarget=iqn.t2\nEndGroup\n");
    // fail_name is still empty, so both targets report that they exist. Only the result is checked
    // here, hence the list is not cleared first.
    next_code = EEXIST;
    EXPECT_EQ(lunward_read_targets_save_file(handle, path.c_str(), &steps), 0);
    next_code = E2BIG;
    fail_name = "iqn.t1";
    made.clear();
    EXPECT_EQ(lunward_read_targets_save_file(handle, path.c_str(), &steps), E2BIG);
    // The first target failed, so a count of two shows that the reader went on to the second.
    EXPECT_EQ(made.size(), 2u);

    std::string initiators = "#\n# Initiator [iqn.i1] details\n#\nBeginGroup\ninitiator=iqn.i1\nchapu=u1\nchaps=" +
                             base64("initsecret12") + "\nEndGroup\n#\nBeginGroup\ninitiator=iqn.i2\nEndGroup\n#\n";
    spill(path, initiators);
    made.clear();
    next_code = 0;
    fail_name.clear();
    EXPECT_EQ(lunward_read_initiators_save_file(handle, path.c_str(), &steps), 0);
    // The second initiator has no CHAP lines, and its null fields show that the user and secret of
    // the first were not carried over.
    expected = {{"create-initiator", {"iqn.i1", "u1", "initsecret12"}},
                {"create-initiator", {"iqn.i2", "(null)", "(null)"}}};
    EXPECT_EQ(made, expected);
    next_code = EINVAL;
    fail_name = "iqn.i2";
    EXPECT_EQ(lunward_read_initiators_save_file(handle, path.c_str(), &steps), EINVAL);

    EXPECT_EQ(lunward_read_targets_save_file(handle, file("none.save").c_str(), &steps), ENOENT);
    EXPECT_EQ(lunward_read_initiators_save_file(handle, file("none.save").c_str(), &steps), ENOENT);
}

// This file has no blocks: all its lines are gathered into one request, and a single step applies
// it. Comments, lines without "=" and unknown keys are skipped without an error. For isns,
// "enabled" and "enable" both become "enable", while "ENABLED" becomes "disable" because case
// counts.
TEST_F(SaveFiles, DefaultsFileIsAppliedAtOnce)
{
    const struct {
        const char *content;
        int code;
        std::vector<std::string> fields;   // alias, auth, radius server, radius secret, isns, servers...
    } cases[] = {
        {"alias=a1\nauth=radius\nradiusserver=10.0.0.1\nradiussecret=" /* "radiussecret" */ "cmCcuIBkb0KyjkS3\n"
         "isns=enabled\nisnsserver=isns1, isns2\n",
         0, {"a1", "radius", "10.0.0.1", "radiussecret", "enable", "isns1", "isns2"}},
        {"# comment=1\nisns=enable\nnoequals\nshoesize=44\n", 0, {"(null)", "(null)", "(null)", "(null)", "enable"}},
        {"isns=ENABLED\n", 0, {"(null)", "(null)", "(null)", "(null)", "disable"}},
        {"isns=disabled\n", EIO, {"(null)", "(null)", "(null)", "(null)", "disable"}},
    };
    std::string path = file("defaults.save");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        // Each case needs an empty request, since keys missing from its file are expected as null
        // and the alias of the first case must not reach the second. The new request is stored at
        // once, so TearDown has a valid one to free.
        lunward_free_lunward_rpc_outbound_data(request());
        handle->lunward_rpc_outbound_data = lunward_malloc_lunward_rpc_outbound_data();
        made.clear();
        next_code = c.code;
        spill(path, c.content);
        EXPECT_EQ(lunward_read_defaults_save_file(handle, path.c_str(), &steps), c.code);
        // This has to stop the test on a mismatch, because the next line reads the first element.
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(made[0].fields, c.fields);
    }
    made.clear();
    EXPECT_EQ(lunward_read_defaults_save_file(handle, file("none.save").c_str(), &steps), ENOENT);
    // When the file cannot be opened, the step must not run at all, or the defaults would be
    // modified from an empty request.
    EXPECT_TRUE(made.empty());
}

TEST_F(SaveFiles, RoundTripThroughPrinterAndReader)
{
    // A 255-byte secret with characters the file format must carry as they are.
    std::string secret = std::string(250, 'k') + "= #\t!";
    // One reply holds all four kinds of object; each printer below takes its own part from it.
    lunward_rpc_returned_data_t *reply = lunward_malloc_rpc_returned_data(B_FALSE, B_TRUE);
    lunward_append_target_list_entry(reply, target("iqn.2026-01.example:t1", "alias with blanks", "user", "set",
                                                   base64(secret).c_str(), {"1", "portal-group"}));
    lunward_append_initiator_list_entry(reply, initiator("iqn.2026-01.example:i1", "iuser", "set",
                                                         base64(secret).c_str()));
    lunward_append_hg_list_entry(reply, group("hg 1", {"iqn.2026-01.example:i1", "iqn.2026-01.example:i2"}));
    reply->defaults = lunward_malloc_defaults_list_entry();
    reply->defaults->radius_secret = strdup(base64(secret).c_str());
    // The printed "enabled" comes back from the reader as "enable", the form the step expects.
    reply->defaults->isns = strdup("enabled");
    reply->defaults->isns_server = strdup("isns1, isns2");

    // The reads below pick these files by index, so the order of the entries must match them.
    const struct {
        lunward_printer_t printer;
        std::string path;
    } files[] = {{lunward_print_targets, file("t.save")},
                 {lunward_print_initiators, file("i.save")},
                 {lunward_print_hg, file("g.save")},
                 {lunward_print_defaults, file("d.save")}};
    for (const auto &f : files) {
        ASSERT_EQ(write_with(f.path, [&](FILE *save) { return f.printer(handle, reply, save, 0, B_FALSE); }), 0);
    }
    ASSERT_EQ(lunward_read_targets_save_file(handle, files[0].path.c_str(), &steps), 0);
    ASSERT_EQ(lunward_read_initiators_save_file(handle, files[1].path.c_str(), &steps), 0);
    ASSERT_EQ(lunward_read_group_save_file(handle, files[2].path.c_str(), LUNWARD_GROUP_HOST, &steps), 0);
    ASSERT_EQ(lunward_read_defaults_save_file(handle, files[3].path.c_str(), &steps), 0);
    // The list is not cleared between the four reads, so it holds their calls in reading order.
    // The two portal group names come back joined as "1,portal-group", and "chap" appears because
    // the target was built with an alias.
    std::vector<Made> expected = {
        {"create-target", {"iqn.2026-01.example:t1", "alias with blanks", "chap", "user", secret, "1,portal-group"}},
        {"create-initiator", {"iqn.2026-01.example:i1", "iuser", secret}},
        {"create-hg", {"hg 1", "iqn.2026-01.example:i1", "iqn.2026-01.example:i2"}},
        {"add-hg-member", {"hg 1", "iqn.2026-01.example:i1", "iqn.2026-01.example:i2"}},
        {"modify-defaults", {"(null)", "(null)", "(null)", secret, "enable", "isns1", "isns2"}},
    };
    EXPECT_EQ(made, expected);
    lunward_free_rpc_returned_data(reply);
}

}  // namespace
