// The sync tool's front end in-process: the table, suggestions' distance,
// the settings file, the masking of secrets in the logged command line, the
// sub-command parsers with their positional handlers and the argument
// checks.  Refusals end the process, so they run as death tests.
#include <gtest/gtest.h>

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "lunward/cmd/front/front_end.h"
#include "lunward/lib/families.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/handle.h"

namespace {

// A run's handle, freed at the end of the test.
struct CliRun {
    lunward_handle_t *handle = lunward_init();
    // The views go first, because releasing the request leaves them alone and they are reached
    // through it. The field is then cleared, so that the handle does not keep a dangling pointer,
    // and the handle struct goes last, since lunward_handle_free does not release it.
    ~CliRun()
    {
        lunward_free_view_list(request()->view_entry);
        lunward_free_lunward_rpc_outbound_data(handle->lunward_rpc_outbound_data);
        handle->lunward_rpc_outbound_data = nullptr;
        lunward_handle_free(handle);
        free(handle);
    }
    lunward_rpc_outbound_data_t *request() { return handle->lunward_rpc_outbound_data; }

    // Parses words as the front end does from the sub-command word on, then
    // hands the positional words to the row's handler.
    void parse(std::vector<std::string> words)
    {
        const commands_t *row = lunward_find_command(words[0].c_str());
        // A failed ASSERT returns from parse only, so the calling test carries on with a run that
        // was never parsed.
        ASSERT_NE(row, nullptr) << words[0];
        // A handle can be parsed into again, so the earlier word is released before it is
        // replaced.
        free(handle->request_cmd_line_arg);
        handle->request_cmd_line_arg = strdup(words[0].c_str());
        request()->command_enum = row->command_enum;
        // argv points into these strings, so they are kept in the struct: the pointers stay good
        // after parse returns, for as long as the run lives.
        storage = words;
        argv.clear();
        for (std::string &w : storage)
            argv.push_back(w.data());
        // main receives argv with a closing null pointer, which argc does not count; the list is
        // built the same way here.
        argv.push_back(nullptr);
        int argc = static_cast<int>(storage.size());
        // Setting optind to 0 makes glibc's getopt start afresh, including its state for reordered
        // words. Many command lines are parsed in one process, and a leftover index from the last
        // would skip words of this one.
        optind = 0;
        opterr = 1;
        if (row->command_type == ITADM_COMMAND)
            lunward_itadm_optargs_processor(handle, argc, argv.data());
        else if (row->command_type == STMFADM_COMMAND)
            lunward_stmfadm_optargs_processor(handle, argc, argv.data());
        else
            lunward_lunward_optargs_processor(handle, argc, argv.data());
        // optind now stands at the first positional word. For "list-hg a b" argc is 3 and optind
        // 1, so two words, a and b, go to the handler. The sub-command sits in the place of the
        // program name, which getopt skips.
        positional = argc - optind;
        lunward_sub_command_processor(handle, positional, argv.data() + optind);
    }
    // The check runs once the log is open, as in the tool.
    void check()
    {
        open_log();
        lunward_check_arg_sanity(handle, positional);
    }
    // Console output is enabled so that a refusal's message reaches stderr, where the death tests
    // match it; the log file itself is thrown away.
    static void open_log() { lunward_log_open(FLOG_STDERR | FLOG_STDOUT, "/dev/null", nullptr); }

    std::vector<std::string> storage;
    std::vector<char *> argv;
    // Set by parse and handed on by check, so check belongs after parse.
    int positional = 0;
};

std::vector<std::string> group_names(const group_list_t *g)
{
    std::vector<std::string> names;
    for (; g != nullptr; g = g->next)
        names.push_back(g->group_name);
    return names;
}

// Looks at the members of the first group only. A null group gives an empty vector, so a
// comparison fails cleanly instead of crashing.
std::vector<std::string> member_names(const group_list_t *g)
{
    std::vector<std::string> names;
    for (const group_list_members_t *m = g != nullptr ? g->members : nullptr; m != nullptr; m = m->next)
        names.push_back(m->group_member_name);
    return names;
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/lunward_front.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir + "'";
        (void)system(cmd.c_str());
        lunward_set_path_root("");
    }
    // Returns the full path, so the result can go straight into a command line. The stream is a
    // temporary that closes at the end of its statement, so the content is in the file before the
    // path is returned.
    std::string write(const std::string &name, const std::string &content)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path) << content;
        return path;
    }
    std::string dir;
};

TEST(FrontTable, RowsAndLookup)
{
    // The size and the two end rows are pinned, so adding a row to the table means changing these
    // lines.
    ASSERT_EQ(sizeof_commands, 60);
    EXPECT_STREQ(commands[0].command_name, "add-view");
    EXPECT_STREQ(commands[59].command_name, "test-harness");
    // The rows share names with nothing: a lookup finds the one row.
    for (int i = 0; i < sizeof_commands; i++)
        EXPECT_EQ(lunward_find_command(commands[i].command_name), &commands[i]);
    // The lookup is case-sensitive, so other capitals count as an unknown word.
    EXPECT_EQ(lunward_find_command("Add-View"), nullptr);
    EXPECT_EQ(lunward_find_command("backup")->command_enum, cmd_backup);
    EXPECT_EQ(lunward_find_command("update")->command_enum, cmd_update);
    EXPECT_EQ(lunward_find_command("create-target")->command_type, ITADM_COMMAND);
}

TEST(FrontTable, EditDistance)
{
    // For "kitten" and "sitting" the three edits are k to s, e to i and an added g. "flaw" becomes
    // "lawn" by dropping f and adding n. Capitals count as different letters, so "ABC" is three
    // edits from "abc".
    struct {
        const char *a, *b;
        int distance;
    } cases[] = {
        {"list-hg", "lst-hg", 1}, {"list-tg", "lst-hg", 2}, {"", "", 0},       {"abc", "", 3},
        {"kitten", "sitting", 3}, {"ABC", "abc", 3},        {"flaw", "lawn", 2},
    };
    for (const auto &c : cases) {
        // Each pair is measured both ways round, since the distance must not depend on which word
        // comes first.
        EXPECT_EQ(lunward_levenshtein_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
        EXPECT_EQ(lunward_levenshtein_distance(c.b, c.a), c.distance) << c.b << " / " << c.a;
    }
    // A word far longer than any stack frame could hold a table for.
    std::string long_word(100000, 'x');
    // No letter of "list-hg" is an x, so nothing can be kept: 7 replacements and 99993 insertions
    // make 100000.
    EXPECT_EQ(lunward_levenshtein_distance("list-hg", long_word.c_str()), 100000);
}

TEST(FrontTable, UnknownWordSuggestions)
{
    CliRun run;
    run.handle->request_cmd_line_arg = strdup("view");
    // The $ at the end of the pattern rejects any further suggestion after list-view. The exit
    // happens in a child process, so the handle here is intact and is released by CliRun as usual.
    EXPECT_EXIT(lunward_unknown_command(run.handle), ::testing::ExitedWithCode(EINVAL),
                "Unknown command: 'view'\n\nDid you mean:\n add-view\n remove-view\n list-view\n$");
}

TEST(FrontTable, EveryRowHasItsRunFunction)
{
    for (int i = 0; i < sizeof_commands; i++)
        EXPECT_NE(commands[i].handler, nullptr) << commands[i].command_name;
}

TEST(FrontExit, StatusAbove255ExitsOne)
{
    // An STMF status such as 0x8001 would wrap to 1 anyway, but 0x8000 and
    // 256 would wrap to 0: a failure must never look like success.
    for (int status : {256, 0x8000, 0x8001, -256})
        EXPECT_EXIT(lunward_exit(nullptr, status), ::testing::ExitedWithCode(1), "") << status;
    // The exit has to work without a handle, and a status that fits into one byte passes through
    // unchanged.
    EXPECT_EXIT(lunward_exit(nullptr, 0), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(lunward_exit(nullptr, ETIMEDOUT), ::testing::ExitedWithCode(ETIMEDOUT), "");
}

// ---- the settings file ----

TEST_F(TempDir, SettingsReaderSkipsWhatItDoesNotKnow)
{
    // Names match in either case, and the last of two equal settings wins, even without a final
    // newline. Lines with no name, no "=" or no value are skipped and leave the preset numbers,
    // but a value that is not a number is stored as 0: "abc" gives 0, not 300.
    struct {
        const char *text;
        int timeout, expire;
    } cases[] = {
        {"", 5000, 300},
        {"rpc-reduced-timeout=20000\n", 20000, 300},
        {"RPC-REDUCED-EXPIRE=7\n", 5000, 7},
        {"\n=5\nrpc-reduced-timeout\nrpc-reduced-timeout=\n", 5000, 300},
        {"#rpc-reduced-timeout=1\nunknown=3\nrpc-reduced-expire=abc\n", 5000, 0},
        {"rpc-reduced-timeout=1\nrpc-reduced-timeout=2", 2, 300},
    };
    for (const auto &c : cases) {
        FILE *in = fmemopen(const_cast<char *>(c.text), strlen(c.text), "r");
        rpc_timeout_t t{};
        // Preset to numbers that the reader does not supply itself, so a setting it skips shows up
        // as untouched.
        t.rpc_reduced_timeout = 5000;
        t.rpc_reduced_expire = 300;
        lunward_read_settings(in, &t);
        fclose(in);
        EXPECT_EQ(t.rpc_reduced_timeout, c.timeout) << c.text;
        EXPECT_EQ(t.rpc_reduced_expire, c.expire) << c.text;
    }
    // A line longer than the line buffer: its tail is not read as a line.
    std::string text = std::string(5000, 'x') + "rpc-reduced-expire=9\nrpc-reduced-timeout=4\n";
    FILE *in = fmemopen(text.data(), text.size(), "r");
    rpc_timeout_t t{};
    lunward_read_settings(in, &t);
    fclose(in);
    // The expire setting sits at the end of the overlong line, so it keeps the 0 from t{}. The
    // timeout on the next line is read, which shows that the reader picks up again after the
    // newline.
    EXPECT_EQ(t.rpc_reduced_expire, 0);
    EXPECT_EQ(t.rpc_reduced_timeout, 4);
}

TEST_F(TempDir, SettingsWriterRoundTripAndFailure)
{
    std::string path = dir + "/settings";
    rpc_timeout_t t{};
    t.rpc_reduced_timeout = 20000;
    t.rpc_reduced_expire = 300;
    ASSERT_EQ(lunward_write_settings(path.c_str(), &t), 0);
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    // The exact text matters because the reader has to accept it: the # lines are skipped and one
    // setting stands on each line.
    EXPECT_EQ(content.str(), "#\n# --rpc-reduced-timeout parameter.\nrpc-reduced-timeout=20000\n"
                             "#\n# --rpc-reduced-expire parameter.\nrpc-reduced-expire=300\n");
    FILE *f = fopen(path.c_str(), "r");
    // Starts zeroed, so both numbers below can only have come from the file.
    rpc_timeout_t back{};
    lunward_read_settings(f, &back);
    fclose(f);
    EXPECT_EQ(back.rpc_reduced_timeout, 20000);
    EXPECT_EQ(back.rpc_reduced_expire, 300);
    // No folder to write into: the errno, and nothing left behind.
    std::string missing = dir + "/none/settings";
    // The writer returns the errno itself, not -1, so the caller can report the cause directly.
    EXPECT_EQ(lunward_write_settings(missing.c_str(), &t), ENOENT);
    // A directory in the file's place: the rename fails, the temporary goes.
    std::string blocked = dir + "/blocked";
    ASSERT_EQ(mkdir(blocked.c_str(), 0700), 0);
    // A file cannot be renamed over a directory, and the inner directory keeps this one from being
    // empty.
    ASSERT_EQ(mkdir((blocked + "/x").c_str(), 0700), 0);
    EXPECT_NE(lunward_write_settings(blocked.c_str(), &t), 0);
    // ls -A lists hidden names too, so a temporary file left by either failed write would raise
    // the count above 2.
    std::string listing = "ls -A '" + dir + "' | wc -l";
    FILE *ls = popen(listing.c_str(), "r");
    int entries = 0;
    ASSERT_EQ(fscanf(ls, "%d", &entries), 1);
    pclose(ls);
    EXPECT_EQ(entries, 2);  // settings and blocked only
}

// ---- secrets in the logged command line ----

TEST(FrontSecrets, CommandLineMasking)
{
    // Whether an option is a secret depends on its place and its sub-command. The -d before
    // modify-defaults is a plain flag, the one after it takes the radius secret. The secret may be
    // joined to its letter, follow a cluster such as -fs, or come after a shortened long option
    // such as --chap-sec, and in each form only the value is masked.
    struct {
        std::vector<std::string> argv;
        std::string logged;
    } cases[] = {
        {{"lunward", "-d", "list-lu"}, "lunward -d list-lu"},
        {{"lunward", "create-target", "-s", "secretsecret12"}, "lunward create-target -s ****"},
        {{"lunward", "-d", "modify-defaults", "-d", "radiussecret1", "-r", "h"},
         "lunward -d modify-defaults -d **** -r h"},
        {{"lunward", "create-initiator", "-ssecretsecret12", "iqn.x"}, "lunward create-initiator -s**** iqn.x"},
        {{"lunward", "create-target", "-fs", "secretsecret12"}, "lunward create-target -fs ****"},
        {{"lunward", "create-target", "--chap-secret=secretsecret12"}, "lunward create-target --chap-secret=****"},
        {{"lunward", "create-target", "--chap-sec", "secretsecret12"}, "lunward create-target --chap-sec ****"},
        {{"lunward", "modify-defaults", "--radius-secret", "abcdefghijklm"},
         "lunward modify-defaults --radius-secret ****"},
        // The file options name a file, not a secret; -u is a user name.
        {{"lunward", "create-target", "-S", "/etc/secret", "-u", "user"},
         "lunward create-target -S /etc/secret -u user"},
        // An option's value that looks like -s is a value, not the option.
        {{"lunward", "create-target", "-l", "-s", "-s", "secretsecret12"}, "lunward create-target -l -s -s ****"},
        // -s means a size to the stmfadm-style sub-commands.
        {{"lunward", "create-lu", "-s", "10g", "/f"}, "lunward create-lu -s 10g /f"},
        {{"lunward"}, "lunward"},
        {{}, ""},
    };
    for (auto &c : cases) {
        // No closing null pointer is added here, unlike in CliRun::parse, so the function has to
        // stop at argc. The last row passes no words at all and must give an empty text, not null.
        std::vector<char *> argv;
        for (std::string &w : c.argv)
            argv.push_back(w.data());
        char *text = lunward_get_str_args(static_cast<int>(argv.size()), argv.data());
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), c.logged);
        // The text is allocated for the caller, who releases it with free.
        free(text);
    }
}

// The parent's command line is one flat text, so nothing shows where a secret with blanks ends.
// Everything after the option is therefore masked, which also swallows the harmless "-n iqn.x".
// The -s of list-hg takes no secret and stays readable.
TEST(FrontSecrets, ParentTextMaskedToTheEnd)
{
    EXPECT_EQ(lunward_mask_secret_text("sh -c lunward create-target -s my secret with blanks -n iqn.x"),
              "sh -c lunward create-target -s ****");
    EXPECT_EQ(lunward_mask_secret_text("bash ./run.sh list-hg -s 5"), "bash ./run.sh list-hg -s 5");
    EXPECT_EQ(lunward_mask_secret_text(""), "");
}

// ---- parsers and positional handlers ----

TEST(FrontParsers, StmfadmOptions)
{
    CliRun run;
    // Two of the properties carry no value: "alias" lacks the "=" and "alias=" has nothing behind
    // it. Both are dropped, so the list starts with blk and ends after Mgmt-Url.
    run.parse({"create-lu", "-p", "alias", "-p", "alias=", "-p", "blk=4096", "-p", "Mgmt-Url=http://x", "-s", "10g",
               "/dev/zvol/rdsk/tank/v"});
    const lu_props_list_t *p = run.request()->lu_props_list;
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->property_name, "blk");
    EXPECT_STREQ(p->property_value, "4096");
    EXPECT_EQ(p->property_id, 2);
    ASSERT_NE(p->next, nullptr);
    // The name keeps the capitals typed on the command line; later code can go by the id instead.
    EXPECT_STREQ(p->next->property_name, "Mgmt-Url");
    EXPECT_EQ(p->next->property_id, 7);
    EXPECT_EQ(p->next->next, nullptr);
    EXPECT_STREQ(run.request()->size, "10g");
    EXPECT_STREQ(run.request()->lu_file, "/dev/zvol/rdsk/tank/v");

    CliRun view;
    // Each number after the options becomes a view entry of its own, in the order given, and 0 is
    // a valid one.
    view.parse({"remove-view", "-l", "600144F0000000000000000000000001", "0", "3"});
    ASSERT_NE(view.request()->view_entry, nullptr);
    EXPECT_EQ(view.request()->view_entry->view_entry_index, 0);
    ASSERT_NE(view.request()->view_entry->next, nullptr);
    EXPECT_EQ(view.request()->view_entry->next->view_entry_index, 3);

    CliRun groups;
    // The last -g wins, so "old" leaves no group behind. The words after the options become
    // members of G.
    groups.parse({"add-hg-member", "-g", "old", "-g", "G", "iqn.a", "iqn.b"});
    EXPECT_EQ(group_names(groups.request()->group_list), std::vector<std::string>{"G"});
    EXPECT_EQ(member_names(groups.request()->group_list), (std::vector<std::string>{"iqn.a", "iqn.b"}));

    CliRun list;
    // Without -g the positional words are group names here, not members as for add-hg-member.
    list.parse({"list-hg", "a", "b"});
    EXPECT_EQ(group_names(list.request()->group_list), (std::vector<std::string>{"a", "b"}));
}

TEST(FrontParsers, ItadmOptions)
{
    CliRun modify;
    // For modify-target, -n is the new name and the positional word names the target to change.
    // For create-target below, the same -n fills target_node_name and leaves the new name null.
    modify.parse({"modify-target", "-n", "iqn.new", "-l", "alias", "-t", "tpg1,tpg2", "iqn.old"});
    EXPECT_STREQ(modify.request()->new_target_node_name, "iqn.new");
    EXPECT_STREQ(modify.request()->target_node_name, "iqn.old");
    EXPECT_STREQ(modify.request()->tpgs_to_apply, "tpg1,tpg2");

    CliRun create;
    // Twelve characters is the shortest secret accepted; ParsersEndTheRun covers the eleven that
    // are refused.
    create.parse({"create-target", "-n", "iqn.t", "-s", std::string(12, 'a'), "-u", "user"});
    EXPECT_STREQ(create.request()->target_node_name, "iqn.t");
    EXPECT_EQ(create.request()->new_target_node_name, nullptr);
    EXPECT_EQ(std::string(create.request()->chap_secret), std::string(12, 'a'));

    CliRun isns;
    // Eight servers is the most allowed. The blank after the first comma is not part of the name,
    // and ENABLE is accepted in capitals and kept as typed.
    isns.parse({"modify-defaults", "-i", "ENABLE", "-I", "a, b,c,d,e,f,g,h"});
    EXPECT_STREQ(isns.request()->isns, "ENABLE");
    std::vector<std::string> servers;
    for (const isns_server_list_t *s = isns.request()->isns_server_list; s != nullptr; s = s->next)
        servers.push_back(s->isns_server_member_name);
    EXPECT_EQ(servers, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));

    CliRun tpg;
    // The first word names the group and the rest are its portals. A bracketed IPv6 address keeps
    // its brackets and port as one member.
    tpg.parse({"create-tpg", "tpg1", "10.0.0.1", "[fe80::1]:3260"});
    EXPECT_EQ(group_names(tpg.request()->group_list), std::vector<std::string>{"tpg1"});
    EXPECT_EQ(member_names(tpg.request()->group_list), (std::vector<std::string>{"10.0.0.1", "[fe80::1]:3260"}));
}

TEST(FrontParsers, ToolOptionsAfterWords)
{
    CliRun run;
    // The -L after a plain word is still read as an option, so the order of words and options is
    // free for this sub-command.
    run.parse({"check-sync", "-m", "extra", "-L"});
    EXPECT_TRUE(run.request()->options_list.merge_sync);
    EXPECT_TRUE(run.request()->options_list.local_for_merge_resolve);

    CliRun rsync;
    // With three words the first is still stored, but the remote name stays null; with exactly
    // two, as below, the second becomes the remote file.
    rsync.parse({"rsync", "/a", "/b", "/c"});
    EXPECT_STREQ(rsync.handle->local_rsync_file, "/a");
    EXPECT_EQ(rsync.handle->remote_rsync_file, nullptr);
    CliRun rsync2;
    rsync2.parse({"rsync", "/a", "/b"});
    EXPECT_STREQ(rsync2.handle->remote_rsync_file, "/b");

    CliRun update;
    // update runs as backup: the stored word is rewritten and the pool is cut from "tank/vol1"
    // before the slash. The enum stays cmd_update, so later code can still tell the two apart.
    update.parse({"update", "tank/vol1"});
    EXPECT_STREQ(update.handle->request_cmd_line_arg, "backup");
    EXPECT_STREQ(update.handle->zpool_cmd_line_arg, "tank");
    EXPECT_EQ(update.request()->command_enum, cmd_update);
}

TEST_F(TempDir, SecretFiles)
{
    // The file holds twelve letters and a newline. The newline is not counted or stored, so the
    // secret just reaches the minimum.
    std::string twelve = write("twelve", "abcdefghijkl\n");
    CliRun run;
    run.parse({"create-initiator", "-S", twelve, "iqn.i"});
    EXPECT_STREQ(run.request()->chap_secret, "abcdefghijkl");
    EXPECT_STREQ(run.request()->chap_secret_file, twelve.c_str());

    CliRun radius;
    radius.parse({"modify-defaults", "-D", twelve});
    // After -D this field holds the content of the file, while the CHAP counterpart above keeps
    // the path and puts the content in chap_secret.
    EXPECT_STREQ(radius.request()->radius_secret_file, "abcdefghijkl");
}

// One command line that must end the run: its words, the exit status and a regular expression
// searched for in stderr, which is why brackets and bars in the messages are escaped.
struct Refusal {
    std::vector<std::string> words;
    int status;
    const char *stderr_pattern;
};

class FrontRefusals : public TempDir {};

TEST_F(FrontRefusals, ParsersEndTheRun)
{
    // The sizes sit around the limits of 12 and 255 characters: 256 is one too long, and the short
    // file has eleven letters before its newline, one too few. The 1025 characters are far beyond
    // what a secret can hold.
    std::string big = write("big", std::string(1025, 'a'));
    std::string long_secret = write("long", std::string(256, 'a'));
    std::string short_secret = write("short", "abcdefghijk\n");
    // These are refused while parsing, before any argument check runs. A directory or an absent
    // file in place of a secret file exits with EBADF, a secret of the wrong length with EINVAL.
    // For the view commands, -l must come before the entry number, so the last row counts as
    // lacking it.
    std::vector<Refusal> cases = {
        {{"create-lu", "-p", "colour=red", "/f"}, EINVAL, "Invalid property: colour"},
        {{"create-hg", "-g", "G1", "G2"}, EINVAL, "only one <group> should be specified for that sub command"},
        {{"add-hg-member", "iqn.x"}, EINVAL, "error: no group name \\(-g <group>\\) specified."},
        {{"create-hg", "-x", "G"}, EINVAL, "Use -h for summary help"},
        {{"create-target", "-n"}, EINVAL, "Use -h for summary help"},
        {{"check-sync", "-q"}, EINVAL, "Use -h for summary help"},
        {{"create-target", "-s", std::string(11, 'a')}, EINVAL, "Chap secret must be between 12 and 255 characters"},
        {{"create-target", "-s", std::string(256, 'a')}, EINVAL, "Chap secret must be between 12 and 255"},
        {{"modify-defaults", "-d", "short"}, EINVAL, "Radius secret must be between 12 and 255 characters"},
        {{"modify-defaults", "-i", "maybe"}, EINVAL, "Usage: -i,--isns enable\\|disable"},
        {{"modify-defaults", "-I", "a,b,c,d,e,f,g,h,i"}, EINVAL, "Too many iSNS servers specified, maximum of 8"},
        {{"create-target", "-l", std::string(256, 'a')}, EINVAL, "Alias length \\(256\\) greater than max allowed"},
        {{"create-target", "-S", dir}, EBADF, "Invalid secret file"},
        {{"create-target", "-S", dir + "/none"}, EBADF, "Invalid secret file"},
        {{"create-target", "-S", big}, EINVAL, "Chap secret must be between 12 - 255 characters"},
        {{"create-target", "-S", long_secret}, EINVAL, "Chap secret must be between 12 - 255 characters"},
        {{"create-target", "-S", short_secret}, EINVAL, "Chap secret must be between 12 - 255 characters"},
        {{"modify-defaults", "-D", big}, EINVAL, "Radius secret must be between 12 and 255 characters"},
        {{"list-view", "0"}, EINVAL, "list-view: missing -l <lu-name> name argument before view entry number."},
        {{"list-view", "-l", "600144F0000000000000000000000001", "1a"}, EINVAL,
         "view entry provided is not a positive number"},
        {{"list-view", "-l", "600144F0000000000000000000000001", "a_b"}, EINVAL,
         "view entry provided is not a positive number"},
        {{"remove-view", "0", "-l", "600144F0000000000000000000000001"}, EINVAL, "missing -l <lu-name>"},
    };
    for (const Refusal &c : cases) {
        // A fresh run for each row, so that no option or group from an earlier command line is
        // carried over.
        CliRun run;
        EXPECT_EXIT(run.parse(c.words), ::testing::ExitedWithCode(c.status), c.stderr_pattern) << c.words[0];
    }
}

TEST(FrontChecks, ArgumentSanity)
{
    const std::string guid = "600144F0000000000000000000000001";
    // These lines parse without complaint and are refused by the check that follows. Several sit
    // one step past a limit: a name of 256 characters, or a LU name with its first digit cut off,
    // which leaves 31 of the 32 needed. A blk of 1000 is refused although it lies between 2 and
    // 4096.
    std::vector<Refusal> refused = {
        {{"create-hg", "a", "b"}, EINVAL, "create-hg: too many arguments on command line"},
        {{"modify-target", "wwn.5000C50012345678"}, EINVAL, "invalid target name 'wwn.5000C50012345678'"},
        {{"check-sync", "-L", "-R"}, EINVAL, "cannot specify flags -L and -R together"},
        {{"add-hg-member", "-g", "G", "junk", "iqn.x"}, EINVAL, "add-hg-member: invalid group member name 'junk'"},
        {{"remove-tg-member", "-g", "G"}, EINVAL, "no target group member name provided"},
        {{"add-tg-member", "-g", "G"}, EINVAL, "no target group member name provided"},
        {{"create-tpg", std::string(256, 't'), "10.0.0.1"}, EINVAL, "portal group name greater than max allowed"},
        {{"create-tpg", "tpg"}, EINVAL, "no portal addresses specified for group"},
        {{"modify-defaults", "-a", "radius", "-r", "10.0.0.1"}, EINVAL, "must specify radius sever and radius secret"},
        {{"modify-defaults", "-a", "ldap"}, EINVAL, "auth method must be one of"},
        {{"remove-view", "-l", guid}, EINVAL, "remove-view: missing view entries."},
        {{"list-view", "-l", guid.substr(1)}, EINVAL, "list-view: <lu-name> argument is invalid format"},
        {{"delete-lu"}, EINVAL, "delete-lu: missing <lu-name> argument."},
        {{"delete-lu", "xyz"}, EINVAL, "LU-Name must be 32 hexadecimal digits"},
        {{"create-lu", "-p", "blk=1000", "/f"}, EINVAL, "create-lu: BLK size \\(1000\\) must be between 2 and 4096"},
        {{"create-lu", "-p", "blk=8192", "/f"}, EINVAL, "BLK size \\(8192\\)"},
        {{"create-lu", "-p", "wp=yes", "/f"}, EINVAL, "write protect \\(wp\\) must be 'true' or 'false' only"},
        {{"create-lu", "-p", "oui=12345G", "/f"}, EINVAL, "company ID \\(oui\\) must be HEX characters only"},
        {{"create-lu", "-p", "host-id=1234567", "/f"}, EINVAL, "host ID must be 8 characters only"},
        {{"create-lu", "-p", "vid=123456789", "/f"}, EINVAL, "vendor ID \\(vid\\) property maximum length"},
        {{"create-lu"}, EINVAL, "create-lu: missing <lu-file> name argument."},
        {{"modify-lu"}, EINVAL, "modify-lu: missing <lu-file\\|lu-name> argument."},
        {{"update"}, EINVAL, "WARNING: The \"update\" command is deprecated.*update: missing <zpool> argument."},
        {{"rsync"}, EINVAL, "rsync: requires a file name argument"},
        {{"get-zvol", "abc"}, EINVAL, "get-zvol: <lu-name> argument is invalid format"},
        // The framework keeps 255 characters of a group name: a longer one
        // would reach the group of its first 255.
        {{"delete-hg", std::string(300, 'L')}, EINVAL, "delete-hg: host group name longer than 255 characters"},
        {{"create-tg", std::string(256, 'L')}, EINVAL, "create-tg: target group name longer than 255 characters"},
        {{"add-hg-member", "-g", std::string(256, 'L'), "iqn.x"}, EINVAL, "host group name longer than 255"},
        {{"remove-tg-member", "-g", std::string(256, 'L'), "iqn.x"}, EINVAL, "target group name longer than 255"},
        {{"add-view", "-h", std::string(256, 'L'), guid}, EINVAL, "add-view: host group name longer than 255"},
        {{"add-view", "-t", std::string(256, 'L'), guid}, EINVAL, "add-view: target group name longer than 255"},
        // create-target and modify-target split their portal groups at ","
        {{"create-tpg", "tpg,1", "10.0.0.1"}, EINVAL, "create-tpg: portal group name must not contain ','"},
    };
    for (const Refusal &c : refused) {
        CliRun run;
        // Parsing and check run together inside the child process, because check needs the
        // positional count that parse leaves in the run.
        EXPECT_EXIT(
            {
                run.parse(c.words);
                run.check();
            },
            ::testing::ExitedWithCode(c.status), c.stderr_pattern)
            << c.words[0];
    }

    // The counterparts on the allowed side: group names of exactly 255 characters are accepted,
    // and a complete radius setup passes with the method in capitals. A list-view with no
    // arguments is fine, while remove-view without entry numbers needs -a.
    struct {
        std::vector<std::string> words;
    } accepted[] = {
        {{"list-hg", "a", "b"}},
        {{"add-hg-member", "-g", "G", "iqn.x", "junk"}},
        {{"create-tpg", std::string(255, 't'), "10.0.0.1"}},
        {{"delete-hg", std::string(255, 'L')}},
        {{"add-view", "-h", std::string(255, 'L'), "-t", std::string(255, 'L'), guid}},
        {{"modify-defaults", "-a", "RADIUS", "-r", "10.0.0.1", "-d", "abcdefghijkl"}},
        {{"remove-view", "-a", "-l", guid}},
        {{"list-view"}},
        {{"modify-target", "eui.0123456789ABCDEF"}},
        {{"check-sync", "-L"}},
        {{"create-lu", "-p", "blk=512", "-p", "guid=600144f0000000000000000000000001", "/f"}},
    };
    for (auto &c : accepted) {
        CliRun run;
        run.parse(c.words);
        // Called directly, not as a death test: an exit here would end the whole test program, so
        // a wrong refusal cannot go unnoticed.
        run.check();
        // Without a timeout from the user the check fills in half a second: 0 seconds and 500000
        // microseconds.
        EXPECT_EQ(run.request()->rpc_timeout.seconds, 0) << c.words[0];
        EXPECT_EQ(run.request()->rpc_timeout.useconds, 500000) << c.words[0];
        // Only the create-lu row has a second property. Its guid was typed with a small f and must
        // come out in capitals, so the check rewrites the stored value.
        if (run.request()->lu_props_list != nullptr && run.request()->lu_props_list->next != nullptr) {
            EXPECT_STREQ(run.request()->lu_props_list->next->property_value, "600144F0000000000000000000000001");
        }
    }

    // add-view gets a view record marked as the command line's.
    CliRun view;
    // No entry number or other view option is given, yet a view record must exist afterwards.
    view.parse({"add-view", guid});
    view.check();
    ASSERT_NE(view.request()->view_entry, nullptr);
    EXPECT_TRUE(view.request()->view_entry->view_from_cmd_line);

    // A timeout the user set stays as given.
    CliRun timed;
    // user_set is what protects the value: without it the check would replace the 2 seconds with
    // the half-second default seen above.
    timed.request()->rpc_timeout.user_set = TRUE;
    timed.request()->rpc_timeout.seconds = 2;
    timed.parse({"list-hg"});
    timed.check();
    EXPECT_EQ(timed.request()->rpc_timeout.seconds, 2);
    EXPECT_EQ(timed.request()->rpc_timeout.useconds, 0);

    // The sleep time is checked after everything else.
    CliRun sleepy;
    // One below the default of 1, which is also the smallest value allowed. The command line
    // itself is valid, so parsing can run in this process and only the check is expected to exit.
    sleepy.handle->sleep_time = 0;
    sleepy.parse({"list-hg"});
    EXPECT_EXIT(sleepy.check(), ::testing::ExitedWithCode(EINVAL), "sleep time is less than 1 second");
}

}  // namespace
