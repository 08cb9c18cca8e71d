// Utilities, word splitting, base64 limits, the checksum object, the JSON
// string writer and the notifier command.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lunward/lib/base64.h"
#include "lunward/lib/checksum.h"
#include "lunward/lib/families.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/json_string.h"
#include "lunward/lib/locks.h"
#include "lunward/lib/qzmapi_nodes.h"
#include "lunward/lib/connections.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/rpc/connect.h"
#include "lunward/lib/scsi_name.h"
#include "lunward/lib/split.h"
#include "lunward/lib/utils.h"

namespace {

// Takes over a heap string, copies it and frees the original, so a result can be compared in one
// expression without leaking. Null becomes "(null)", which keeps a null result apart from an empty
// one.
std::string take(char *text)
{
    std::string s = text != nullptr ? text : "(null)";
    free(text);
    return s;
}

TEST(Utils, StringTests)
{
    // The end index is inclusive: 2 to 3 gives "cd". An end of -1 or beyond the text means up to
    // the last character, and an end before the start gives an empty string. Only a start at the
    // length itself, 3 in "abc", gives null here.
    EXPECT_EQ(take(lunward_sub_str("abcdef", 2, 3)), "cd");
    EXPECT_EQ(take(lunward_sub_str("abcdef", 2, -1)), "cdef");
    EXPECT_EQ(take(lunward_sub_str("abcdef", 2, 99)), "cdef");
    EXPECT_EQ(take(lunward_sub_str("abcdef", 3, 2)), "");
    EXPECT_EQ(take(lunward_sub_str("abc", 3, -1)), "(null)");
    EXPECT_EQ(lunward_is_numeric_str("-12", B_FALSE), B_FALSE);
    EXPECT_EQ(lunward_is_numeric_str("-12", B_TRUE), B_TRUE);
    // The check looks for characters that do not belong, so an empty text and a lone minus sign
    // both pass. A B_TRUE answer does not promise that there is a digit.
    EXPECT_EQ(lunward_is_numeric_str("", B_FALSE), B_TRUE);
    EXPECT_EQ(lunward_is_numeric_str("-", B_TRUE), B_TRUE);
    EXPECT_EQ(lunward_is_numeric_str("1a", B_TRUE), B_FALSE);
    // Null equals only null; it is different from the empty string.
    EXPECT_EQ(lunward_equals(nullptr, ""), B_FALSE);
    EXPECT_EQ(lunward_equals(nullptr, nullptr), B_TRUE);
    EXPECT_EQ(lunward_equals("a", "a"), B_TRUE);
    EXPECT_EQ(lunward_starts_with("ab", "abc"), B_FALSE);
    EXPECT_EQ(lunward_starts_with(nullptr, "a"), B_FALSE);
    EXPECT_EQ(lunward_str_starts_with("abc", ""), B_TRUE);
    EXPECT_EQ(lunward_is_RPC_NULL_value(""), B_TRUE);
    EXPECT_EQ(take(lunward_remove_last_char("path/", '/')), "path");
    EXPECT_EQ(take(lunward_remove_last_char("path", '/')), "path");
    EXPECT_EQ(lunward_check_iscsi_name("2001-04.lab:disk1"), 0);
    EXPECT_EQ(lunward_check_iscsi_name("a_b"), EINVAL);
    char hex[] = "ab0z";
    // Letters are raised in place while the text is being checked, so a refused text comes back
    // changed: "ab0z" fails on the z but already reads "AB0z". Callers that need the original must
    // keep a copy.
    EXPECT_EQ(lunward_check_hex_upper(hex), EINVAL);
    EXPECT_STREQ(hex, "AB0z");
}

// The conversion depends on the camel_case option in the handle's outbound data. With the option
// off the name comes back as it is; with it on the first letter is lowered and the dashes go, a
// trailing one included.
TEST(Utils, CamelCaseOnlyWhenAsked)
{
    lunward_handle_t *handle = lunward_init();
    EXPECT_STREQ(lunward_convert_to_camel_case(handle, "Write-Cache"), "Write-Cache");
    handle->lunward_rpc_outbound_data->options_list.camel_case = TRUE;
    EXPECT_STREQ(lunward_convert_to_camel_case(handle, "Write-Cache"), "writeCache");
    EXPECT_STREQ(lunward_convert_to_camel_case(handle, "Data-File-"), "dataFile");
    std::string longer(3000, 'x');
    // The converted text is cut at 2047 characters, however long the input is. The result is not
    // freed here, unlike the strings that pass through take().
    EXPECT_EQ(strlen(lunward_convert_to_camel_case(handle, longer.c_str())), 2047u);
    // The outbound data is reached through the handle, so it has to go first. The handle structure
    // itself is released last, by the plain free().
    lunward_free_lunward_rpc_outbound_data(handle->lunward_rpc_outbound_data);
    lunward_handle_free(handle);
    free(handle);
}

// Gives a test its own scratch folder and remembers the working directory, because
// lunward_unlink_directory() leaves the process in "/".
class Folder : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/lunward_utils_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        ASSERT_EQ(getcwd(cwd, sizeof cwd), cwd);
    }
    void TearDown() override
    {
        // Going back first keeps the change of directory from reaching later tests, which run in
        // the same process.
        ASSERT_EQ(chdir(cwd), 0);
        ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
    }
    std::string root;
    char cwd[4096];
};

// With B_FALSE the function only reports; with B_TRUE it also creates what is missing.
TEST_F(Folder, DirectoryTestMakesOrRefuses)
{
    std::string dir = root + "/d", file = root + "/f";
    EXPECT_EQ(lunward_test_dir(dir.c_str(), B_FALSE), B_FALSE);
    EXPECT_EQ(lunward_test_dir(dir.c_str(), B_TRUE), B_TRUE);
    EXPECT_EQ(lunward_test_dir(dir.c_str(), B_FALSE), B_TRUE);
    std::ofstream(file) << "x";
    EXPECT_EQ(lunward_test_dir(file.c_str(), B_FALSE), B_FALSE);
    // A regular file in the way is replaced by a directory, so its content is lost when B_TRUE is
    // passed. The stat() below confirms that the path changed its type.
    EXPECT_EQ(lunward_test_dir(file.c_str(), B_TRUE), B_TRUE);
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// Plain files in the tree are deleted, but a subfolder is moved with its content to
// .lunward_lost+found under the pool's mount point.
TEST_F(Folder, TreeRemovalKeepsSubfoldersInLostAndFound)
{
    lunward_handle_t handle;
    lunward_handle_init(&handle);
    // The mount point decides where the lost and found folder appears, so it must be set before
    // the removal.
    snprintf(handle.zpool_mount_point, sizeof handle.zpool_mount_point, "%s", root.c_str());
    std::string tree = root + "/mapping";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    std::ofstream(tree + "/a") << "1";
    std::ofstream(tree + "/b") << "2";
    ASSERT_EQ(mkdir((tree + "/keep").c_str(), 0755), 0);
    std::ofstream(tree + "/keep/inside") << "3";
    EXPECT_EQ(lunward_unlink_directory(&handle, tree.c_str()), 0);
    struct stat st;
    EXPECT_NE(stat(tree.c_str(), &st), 0);
    EXPECT_EQ(stat((root + "/.lunward_lost+found/keep/inside").c_str(), &st), 0);
    char now[4096];
    EXPECT_STREQ(getcwd(now, sizeof now), "/");
    // The tree is gone by now, so a second removal reports ENOENT instead of succeeding quietly.
    EXPECT_EQ(lunward_unlink_directory(&handle, tree.c_str()), ENOENT);
}

TEST(Utils, MountTableAndTimers)
{
    EXPECT_EQ(lunward_check_single_mountpoint("/"), 1);
    EXPECT_EQ(lunward_check_single_mountpoint("/proc/no-such-mount"), 0);
    struct timeval start = {10, 900000}, end = {12, 100000}, result;
    // The microseconds need a borrow: 12.100000 minus 10.900000 is 1 second and 200000
    // microseconds. Note the argument order, with the end before the start.
    EXPECT_EQ(lunward_timeval_subtract(&result, &end, &start), 0);
    EXPECT_EQ(result.tv_sec, 1);
    EXPECT_EQ(result.tv_usec, 200000);
    // The result is in microseconds: 3000100 minus 1000500 is 1999600. Here the start comes first.
    EXPECT_EQ(lunward_calculate_time_taken({1, 500}, {3, 100}), 1999600u);
    char path[] = "/tmp/lunward_timer.XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    // The duration is passed in microseconds and logged as seconds with six decimals, so 1500000
    // appears as 1.500000.
    lunward_log_timer(path, 1500000, "restore of %s", "tank");
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    EXPECT_NE(line.find(": [1.500000]  restore of tank"), std::string::npos) << line;
    unlink(path);
    EXPECT_EQ(strlen(lunward_timestamp()), 15u);
}

TEST(Split, WordsAndLists)
{
    // Each row gives a text, its separator, the character stripped from the front of words, and
    // the expected words. Two separators in a row keep an empty word, unless the separator is also
    // the strip character. A separator of '\0' leaves the text in one piece, and an empty text
    // gives one empty word, not an empty list.
    struct Case {
        const char *text;
        char separator, strip;
        std::vector<std::string> words;
    } cases[] = {
        {"a, b,,c", ',', ' ', {"a", "b", "", "c"}},
        {"  x y", ' ', ' ', {"x", "y"}},
        {"  whole", '\0', ' ', {"whole"}},
        {"", ',', 0, {""}},
    };
    for (const Case &c : cases) {
        char **words = lunward_split_and_lstrip(c.text, c.separator, c.strip);
        std::vector<std::string> got;
        for (char **w = words; *w != nullptr; w++)
            got.push_back(*w);
        EXPECT_EQ(got, c.words) << c.text;
        // Freeing returns null, so a caller can release the words and clear its pointer in one
        // assignment.
        EXPECT_EQ(lunward_free_split(words), nullptr);
    }
    EXPECT_EQ(lunward_split_and_lstrip(nullptr, ',', 0), nullptr);
    char x[] = "x", y[] = "y";
    char *array[] = {x, nullptr, y, nullptr};
    // Null entries within the given count of 3 are skipped, and a null separator means ", ". With
    // a count of 0 the array is read up to its first null, which gives just "x" below.
    EXPECT_EQ(take(lunward_array_to_list(array, 3, nullptr)), "x, y");
    EXPECT_EQ(take(lunward_array_to_list(array, 0, "|")), "x");
    char *none[] = {nullptr};
    EXPECT_EQ(take(lunward_array_to_list(none, 0, nullptr)), "");
}

TEST(Base64, GroupsPaddingAndLimits)
{
    unsigned char out[16];
    size_t written = 99;
    // Three characters are not a whole group of four. The call fails before it touches the length,
    // so the 99 put there beforehand survives.
    EXPECT_EQ(lunward_decode_base64("abc", 3, out, sizeof out, &written), EINVAL);
    EXPECT_EQ(written, 99u);
    EXPECT_EQ(lunward_decode_base64("YQ==", 4, out, sizeof out, &written), 0);
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(out[0], 'a');
    // Decoding ends at the first padded group; the "YWJj" behind it is ignored without an error.
    EXPECT_EQ(lunward_decode_base64("YQ==YWJj", 8, out, sizeof out, &written), 0);
    EXPECT_EQ(written, 1u);
    // Eight characters hold six bytes, but there is room for four. The first group of three is
    // written and counted, the second no longer fits, and the call returns E2BIG with 3 as the
    // length.
    EXPECT_EQ(lunward_decode_base64("YWJjZGVm", 8, out, 4, &written), E2BIG);
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(take(lunward_decode_base64_password("c2VjcmV0")), "secret");
    // Nine characters are not valid input, and the password variant answers with an empty string
    // rather than null.
    EXPECT_EQ(take(lunward_decode_base64_password("c2VjcmV0c")), "");
    // A secret whose encoding is longer than 256 characters comes back whole.
    std::string secret(255, 's'), encoded;
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // 255 is a multiple of 3, so no padding is needed: 85 groups of three bytes become 340
    // characters. Each group is joined into 24 bits and cut into four six-bit indexes, from the
    // top down; "sss" becomes "c3Nz".
    for (size_t i = 0; i < secret.size(); i += 3) {
        unsigned v = (unsigned char)secret[i] << 16 | (unsigned char)secret[i + 1] << 8 | (unsigned char)secret[i + 2];
        for (int s = 18; s >= 0; s -= 6)
            encoded += alphabet[(v >> s) & 63];
    }
    EXPECT_EQ(encoded.size(), 340u);
    EXPECT_EQ(take(lunward_decode_base64_password(encoded.c_str())), secret);
}

TEST(Checksum, RestartsAfterFinish)
{
    checksum_t a = checksum_create(0), b = checksum_create(0);
    // No sum can be had until checksum_finish() has run.
    EXPECT_EQ(checksum_get_sum(a), nullptr);
    checksum_add(a, "abc", 3);
    checksum_finish(a);
    char hex[41];
    EXPECT_EQ(to_hex(hex, sizeof hex, checksum_get_sum(a), 20), 40);
    EXPECT_STREQ(hex, "a9993e364706816aba3e25717850c26c9cd0d89d");
    char tight[40];
    memset(tight, 'x', sizeof tight);
    // Forty digits fit into exactly 40 bytes, without a terminator, so such a buffer must not be
    // read as a C string. With 39 the call returns 0.
    EXPECT_EQ(to_hex(tight, 40, checksum_get_sum(a), 20), 40);
    EXPECT_EQ(to_hex(tight, 39, checksum_get_sum(a), 20), 0);
    // After a finish the next add starts a new sum. The last sum of a therefore covers only "c",
    // not "abc" or "abcc", and equals that of b.
    checksum_add(a, "ab", 2);
    checksum_finish(a);
    checksum_add(a, "c", 1);
    checksum_finish(a);
    checksum_add(b, "c", 1);
    checksum_finish(b);
    EXPECT_EQ(checksum_compare(a, b), 0);
    EXPECT_EQ(checksum_size(), 20);
    checksum_destroy(a);
    checksum_destroy(b);
}

// Only the text between the quotes is produced; the quotes themselves are left to the caller. Null
// gives an empty text.
TEST(JsonString, PlainTextsUnchangedOthersEscaped)
{
    EXPECT_EQ(lunward_json_escape("node1 ok: done"), "node1 ok: done");
    EXPECT_EQ(lunward_json_escape("a\"b\\c\nd\x01"), "a\\\"b\\\\c\\nd\\u0001");
    EXPECT_EQ(lunward_json_escape(nullptr), "");
}

TEST(RunCmd, ArgumentsArriveWholeAndStatusesMap)
{
    const char *exit3[] = {"/bin/sh", "-c", "exit 3", nullptr};
    EXPECT_EQ(lunward_run_cmd(exit3), 3);
    const char *killed[] = {"/bin/sh", "-c", "kill -9 $$", nullptr};
    // A command killed by a signal and one that cannot be started both give 8, so the caller
    // cannot tell them apart, nor from a plain exit with 8.
    EXPECT_EQ(lunward_run_cmd(killed), 8);
    const char *missing[] = {"/no/such/notifier", "LOG_INFO", nullptr};
    EXPECT_EQ(lunward_run_cmd(missing), 8);
    // A dataset name with shell characters is one argument, run by no shell.
    char marker[] = "/tmp/lunward_run_cmd.XXXXXX";
    int fd = mkstemp(marker);
    close(fd);
    // Only the unused name is wanted. If the file exists again after the run, a shell must have
    // executed the touch.
    unlink(marker);
    std::string hostile = std::string("zvolName=tank/v; touch ") + marker;
    // The word after the script becomes $0, so the two copies of the name arrive as $1 and $2. The
    // test exits with 0 only if both are the same single argument.
    const char *words[] = {"/bin/sh", "-c", "test \"$1\" = \"$2\"", "sh", hostile.c_str(), hostile.c_str(), nullptr};
    EXPECT_EQ(lunward_run_cmd(words), 0);
    EXPECT_NE(access(marker, F_OK), 0);
}

// The caller ignores SIGPIPE once it has connected to a node; the notifier
// starts with the default all the same (bit 13 of SigIgn is SIGPIPE).
TEST(RunCmd, NotifierStartsWithDefaultSigpipe)
{
    struct sigaction ignore = {}, saved;
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved), 0);
    // Ignored signals stay ignored across exec, so the shell can read its own mask and see what it
    // was started with. Signal 13 sits 12 places above the lowest bit, hence the shift; the exit
    // status is 1 if SIGPIPE is ignored.
    const char *probe[] = {"/bin/sh", "-c",
                           "m=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status); exit $(( (0x$m >> 12) & 1 ))",
                           nullptr};
    int ignored = lunward_run_cmd(probe);
    // Restored before the check, so later tests do not inherit the ignored signal.
    sigaction(SIGPIPE, &saved, nullptr);
    EXPECT_EQ(ignored, 0);
}

}  // namespace

namespace {

TEST(ScsiName, CheckedNormalisedAndStored)
{
    // The iqn names are lowered and the digits of eui and wwn names raised, while the prefix
    // itself must already be in lower case. The longest accepted name has 223 characters, 4 for
    // "iqn." and 219 more; one further is refused.
    const struct {
        std::string input;
        int result;
        std::string stored;
    } cases[] = {
        {"iqn.2001-04.lab:Disk1", 0, "iqn.2001-04.lab:disk1"},
        {"iqn.a_b", EINVAL, ""},
        {"iqn." + std::string(219, 'x'), 0, "iqn." + std::string(219, 'x')},
        {"iqn." + std::string(220, 'x'), EINVAL, ""},
        {"eui.0123456789abcdef", 0, "eui.0123456789ABCDEF"},
        {"wwn.0123456789ABCDEF", 0, "wwn.0123456789ABCDEF"},
        {"eui.0123", EINVAL, ""},
        {"naa.0123456789abcdef", EINVAL, ""},
        {"EUI.0123456789abcdef", EINVAL, ""},
        {"IQN.2001-04.lab:disk1", EINVAL, ""},
    };
    for (const auto &c : cases) {
        std::string name = c.input;
        stmfDevid devid;
        // Filled with a non-zero pattern, so the zero found behind the name must come from the
        // function.
        memset(&devid, 0xAA, sizeof devid);
        EXPECT_EQ(lunward_check_scsi_name_string(name.data(), &devid), c.result) << c.input;
        if (c.result != 0)
            continue;
        EXPECT_EQ(name, c.stored);
        EXPECT_EQ(devid.identLength, c.stored.size());
        EXPECT_EQ(std::string(reinterpret_cast<char *>(devid.ident), devid.identLength), c.stored);
        EXPECT_EQ(devid.ident[devid.identLength], 0);  // the rest zero-filled
    }
}

TEST(NodeList, NoMonitorMeansNoNodesAndAnError)
{
    // Nothing listens on the request port of this loopback address.
    int error = 0;
    EXPECT_EQ(lunward_qzmapi_get_node_count("127.0.0.9", &error), 0);
    EXPECT_NE(error, 0);
    // A pointer that is neither null nor usable, and a count of 5, show that the function resets
    // both outputs when it fails.
    char **names = reinterpret_cast<char **>(1);
    int count = 5;
    lunward_qzmapi_count_and_list_nodes(&names, "127.0.0.9", &count);
    EXPECT_EQ(names, nullptr);
    EXPECT_EQ(count, 0);
    lunward_qzmapi_list_nodes_free(nullptr, 3);
    EXPECT_TRUE(lunward_qzmapi_is_local_node("127.0.0.1"));
}

TEST(Zvol, UnknownDatasetIsNoVolume)
{
    libzfs_handle_t *zfs = libzfs_init();
    testing::internal::CaptureStderr();
    EXPECT_EQ(lunward_zvol_is_zfs_volume(zfs, "nosuchpool/vol"), B_FALSE);
    std::string err = testing::internal::GetCapturedStderr();
    // libzfs_init() may return null where ZFS is not available, and the expected answer is B_FALSE
    // in that case too. Messages on stderr are captured so they do not clutter the test output.
    if (zfs != nullptr)
        libzfs_fini(zfs);
    (void)err;
}

}  // namespace

namespace {

// The /tmp marker of a failed connect: never through a link, never for a
// name that would leave the folder.
TEST(ConnectMarker, NoLinkFollowedAndNoneOutsideTmp)
{
    char pattern[] = "/tmp/lunward_marker_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string root = pattern;
    ASSERT_EQ(mkdir((root + "/tmp").c_str(), 0755), 0);
    // From here on the library's fixed paths, /tmp among them, lie below the scratch folder.
    lunward_set_path_root(root.c_str());
    std::string victim = root + "/victim";
    std::ofstream(victim) << "keep";
    ASSERT_EQ(symlink(victim.c_str(), (root + "/tmp/lunward.rpc_timeout-127.0.0.9").c_str()), 0);
    char linked[] = "127.0.0.9", plain[] = "127.0.0.10", slashed[] = "../escape";
    char *nodes[] = {linked, plain, slashed};
    struct timeval timeout = {0, 200000}, reduced = {300, 5000};
    rpc_connections_t *list = lunward_rpc_connect_all_nodes(timeout, reduced, 0, nodes, 3, 0);
    ASSERT_NE(list, nullptr);
    // Nodes that could not be reached stay in the list, with a null client handle and both an
    // error text and an errno, so callers must check the handle before using an entry.
    for (rpc_connections_t *c = list; c != nullptr; c = c->next) {
        EXPECT_EQ(c->clnt_handle, nullptr);
        EXPECT_NE(c->RPC_connection_error, nullptr);
        EXPECT_NE(c->call_errno, 0) << c->hostname;
    }
    lunward_rpc_connection_shutdown_all(list);
    struct stat st;
    // lstat() looks at the link itself. The size of a link is the length of its target path, so an
    // equal size means it was not replaced.
    ASSERT_EQ(lstat((root + "/tmp/lunward.rpc_timeout-127.0.0.9").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(st.st_size, static_cast<off_t>(victim.size()));
    std::ifstream in(victim);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "keep");
    ASSERT_EQ(stat((root + "/tmp/lunward.rpc_timeout-127.0.0.10").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(stat((root + "/escape").c_str(), &st), 0);
    EXPECT_NE(stat((root + "/lunward.rpc_timeout-../escape").c_str(), &st), 0);
    // The root applies to the whole process, so it is reset before the folder goes and other tests
    // see the real paths again.
    lunward_set_path_root(nullptr);
    ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
}

}  // namespace
