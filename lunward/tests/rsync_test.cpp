// The file copy between nodes without a network: the receiving side's
// operations called directly, and the sending side against nodes that are
// folders of this machine, reached through an RPC client whose calls encode
// the request, run the node's operation and decode its reply, as the wire
// would.  A node can be down, answer a procedure with a code of its own, or
// have its reply changed on the way back.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "lunward/lib/connections.h"
#include "lunward/lib/families.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/rsync/copy_files.h"
#include "lunward/lib/rsync/md5.h"
#include "lunward/lib/rsync/rsync.h"
#include "lunward/server/server_procs.h"
#include "lunward/server/server_retire.h"
#include "lunward/server/server_rsync.h"
#include "platform_test_dir.h"
#include "stand_in_node.h"

namespace fs = std::filesystem;

namespace {

// A scratch folder that lives as long as the object: the constructor makes it and the destructor
// removes it with its content. It is held by one owner, since a copy would remove the same folder
// a second time.
class Folder {
public:
    Folder()
    {
        // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/lunward_rsync_XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~Folder() { fs::remove_all(path_); }
    const std::string &path() const { return path_; }
    // Plain joining, so name may hold folders of its own, as in dir / "a/b/c". Nothing is created
    // by it.
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A file that cannot be opened reads as an empty string, the same as an empty file. Where the
// difference matters, a test has to check for existence or mode as well.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Makes missing parent folders and replaces any earlier content. The mode is set by chmod after
// the write, so it holds whatever the umask is and also applies to a file that was there before.
// The stream is a temporary, closed before chmod runs.
void write_file(const std::string &path, const std::string &content, mode_t mode = 0644)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    chmod(path.c_str(), mode);
}

// The engine's sequence is fixed by the C++ standard, so a seed gives the same bytes on each run
// and a failure can be repeated. The bytes may include zeros, so the content must not be treated
// as a C string.
std::string random_bytes(size_t size, unsigned seed)
{
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (char &c : bytes)
        c = static_cast<char>(engine());
    return bytes;
}

// lstat looks at the path itself, so a symbolic link is not followed. For a missing path the
// zeroed struct gives mode 0, which fails a comparison with 0600 or 0755.
mode_t mode_of(const std::string &path)
{
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// A request and a handle pointing at it, as the server's frame sets them up.
struct Call {
    lunward_rpc_outbound_data_t request{};
    lunward_handle_t handle{};
    lunward_rpc_returned_data_t *reply = lunward_malloc_rpc_returned_data(B_FALSE, B_TRUE);
    Call()
    {
        lunward_handle_init(&handle);
        // The handle points at a member of the same object, so a Call must stay where it was built
        // and not be copied.
        handle.lunward_rpc_outbound_data = &request;
    }
    ~Call()
    {
        // The request is a member, so xdr_free releases only what hangs from it and leaves the
        // struct alone. This is why each pointer stored in the request has to come from malloc or
        // strdup.
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_lunward_rpc_outbound_data_t), reinterpret_cast<char *>(&request));
        lunward_free_rpc_returned_data(reply);
    }
    // The field is chosen by a pointer to member. Its old value is freed first, so one Call can be
    // given another path and run again.
    void set(char *lunward_rpc_outbound_data_t::*field, const std::string &value)
    {
        free(request.*field);
        request.*field = strdup(value.c_str());
    }
    int run(int (*op)(lunward_handle_t *, lunward_rpc_returned_data_t *)) { return op(&handle, reply); }
};

// Runs a program found through PATH and waits for it. The result is its exit code, 127 if it could
// not be started, or -1 if it did not exit by itself, for example when a signal ended it.
int run_program(const std::vector<std::string> &argv)
{
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only if execvp failed. _exit skips the exit handlers and stdio buffers the child
        // inherited, which belong to the test program.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- opening the working files ----------------------------------------

TEST(RsyncFiles, NoLinkNoFolderNoDeviceIsOpened)
{
    Folder dir;
    write_file(dir / "victim", "keep");
    symlink((dir / "victim").c_str(), (dir / "link").c_str());
    // The link points at nothing. Opening it for writing without care would create "nowhere",
    // which the check after the loop rules out.
    symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str());
    fs::create_directory(dir / "folder");
    mkfifo((dir / "fifo").c_str(), 0600);
    // The wanted codes show at which point an open is refused. ELOOP is what a no-follow open
    // gives on a link, and EEXIST what an exclusive create gives even on a dangling one. ENXIO is
    // the answer to a non-blocking write open of a fifo without a reader; a blocking open would
    // hang the test there. EINVAL for reading the fifo comes from a check of the file's type.
    struct {
        const char *name;
        lunward_rsync_open_t how;
        int want;
    } cases[] = {
        {"link", LUNWARD_RSYNC_READ, ELOOP},      {"link", LUNWARD_RSYNC_WRITE, ELOOP},
        {"link", LUNWARD_RSYNC_APPEND, ELOOP},    {"dangling", LUNWARD_RSYNC_WRITE, ELOOP},
        {"dangling", LUNWARD_RSYNC_CREATE, EEXIST}, {"folder", LUNWARD_RSYNC_READ, EISDIR},
        {"folder", LUNWARD_RSYNC_WRITE, EISDIR},  {"fifo", LUNWARD_RSYNC_READ, EINVAL},
        {"fifo", LUNWARD_RSYNC_WRITE, ENXIO},    {"missing", LUNWARD_RSYNC_READ, ENOENT},
    };
    for (const auto &c : cases) {
        errno = 0;
        int fd = lunward_rsync_open((dir / c.name).c_str(), c.how);
        EXPECT_EQ(-1, fd) << c.name << " " << c.how;
        EXPECT_EQ(c.want, errno) << c.name << " " << c.how;
        if (fd >= 0)
            close(fd);
    }
    // A write open that followed the link would have emptied this file.
    EXPECT_EQ("keep", read_file(dir / "victim"));
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
    // The check returns the error code itself, where lunward_rsync_open returns -1 and leaves the
    // code in errno.
    EXPECT_EQ(ELOOP, lunward_rsync_check_regular((dir / "link").c_str()));
    EXPECT_EQ(0, lunward_rsync_check_regular((dir / "victim").c_str()));
}

TEST(RsyncFiles, WrittenFilesEndOwnerOnly)
{
    Folder dir;
    write_file(dir / "old", "previous content", 0644);
    int fd = lunward_rsync_open((dir / "old").c_str(), LUNWARD_RSYNC_WRITE);
    ASSERT_GE(fd, 0);
    close(fd);
    // Opening for write alone empties the file; nothing was written here.
    EXPECT_EQ("", read_file(dir / "old"));
    EXPECT_EQ(0600, mode_of(dir / "old"));

    write_file(dir / "grow", "ab", 0666);
    fd = lunward_rsync_open((dir / "grow").c_str(), LUNWARD_RSYNC_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, lunward_rsync_write_all(fd, "cd", 2));
    close(fd);
    EXPECT_EQ("abcd", read_file(dir / "grow"));
    EXPECT_EQ(0600, mode_of(dir / "grow"));

    // With no mask in force, 0600 can only come from the mode the code asks for. The mask belongs
    // to the whole process, so it is put back right after the call.
    mode_t old_mask = umask(0);
    fd = lunward_rsync_open((dir / "new").c_str(), LUNWARD_RSYNC_CREATE);
    umask(old_mask);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(0600, mode_of(dir / "new"));
}

TEST(RsyncFiles, Md5OfKnownTexts)
{
    Folder dir;
    struct {
        std::string content;
        const char *sum;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        // more than one 1024-byte piece
        {std::string(2500, 'a'), nullptr},
    };
    for (const auto &c : cases) {
        write_file(dir / "f", c.content);
        const char *sum = rsyncqz_md5_file((dir / "f").c_str());
        ASSERT_NE(nullptr, sum);
        if (c.sum != nullptr)
            EXPECT_STREQ(c.sum, sum);
        else
            EXPECT_EQ(32u, strlen(sum));
    }
    errno = 0;
    EXPECT_EQ(nullptr, rsyncqz_md5_file((dir / "missing").c_str()));
    EXPECT_EQ(ENOENT, errno);
}

// ---- the receiving node's operations -----------------------------------

TEST(RsyncReceiver, SignatureIsTheReferenceToolsOwn)
{
    Folder dir;
    // 2047, 2048 and 2049 lie round the 2048-byte block of the signature. 40000 bytes are 19 full
    // blocks, 38912 bytes, and a short one of 1088. Sizes 0 and 1 cover no block and a tiny one.
    for (size_t size : {0, 1, 2047, 2048, 2049, 40000}) {
        SCOPED_TRACE(size);
        write_file(dir / "target", random_bytes(size, static_cast<unsigned>(size)));
        Call call;
        call.set(&lunward_rpc_outbound_data_t::rsync_new_source_file, dir / "target");
        call.set(&lunward_rpc_outbound_data_t::rsync_signature_file, dir / "target.sig");
        ASSERT_EQ(0, call.run(lunward_local_rsync_create_signature));
        // The reference of the previous size is removed so that rdiff writes a new one. The tool
        // has to be on the PATH; without it run_program answers 127 and the test fails.
        unlink((dir / "reference.sig").c_str());
        // The classic format: MD4 strong sums over the original rolling sum,
        // which every peer reads.
        ASSERT_EQ(0, run_program({"rdiff", "-H", "md4", "-R", "rollsum", "-b", "2048", "-S", "8", "signature",
                                  dir / "target", dir / "reference.sig"}));
        std::string signature = read_file(dir / "target.sig");
        // The header is checked by itself first, so a wrong signature format can be told from
        // wrong sums in the full comparison below.
        EXPECT_EQ("rs\x01\x36", signature.substr(0, 4));
        EXPECT_EQ(read_file(dir / "reference.sig"), signature);
        EXPECT_EQ(0600, mode_of(dir / "target.sig"));
    }
}

TEST(RsyncReceiver, MissingTargetIsMadeEmptyInTheSourceFolder)
{
    Folder dir;
    Call call;
    call.set(&lunward_rpc_outbound_data_t::rsync_source_dir, dir / "a/b/c");
    call.set(&lunward_rpc_outbound_data_t::rsync_new_source_file, dir / "a/b/c/target");
    call.set(&lunward_rpc_outbound_data_t::rsync_signature_file, dir / "a/b/c/target.sig");
    // With the mask at 0 the 0755 and 0600 checked below are the modes the code itself asks for,
    // also for the folders in between.
    mode_t old_mask = umask(0);
    int rc = call.run(lunward_local_rsync_create_signature);
    umask(old_mask);
    ASSERT_EQ(0, rc);
    EXPECT_EQ(0755, mode_of(dir / "a/b"));
    EXPECT_EQ(0755, mode_of(dir / "a/b/c"));
    EXPECT_EQ("", read_file(dir / "a/b/c/target"));
    EXPECT_EQ(0600, mode_of(dir / "a/b/c/target"));

    // The folder made is the source's: a target elsewhere needs its own.
    Call elsewhere;
    elsewhere.set(&lunward_rpc_outbound_data_t::rsync_source_dir, dir / "x");
    elsewhere.set(&lunward_rpc_outbound_data_t::rsync_new_source_file, dir / "y/target");
    elsewhere.set(&lunward_rpc_outbound_data_t::rsync_signature_file, dir / "y/target.sig");
    EXPECT_EQ(ENOENT, elsewhere.run(lunward_local_rsync_create_signature));
    // The source folder is made before the target is opened, so it remains although the call
    // failed. The folder y was never made, hence the ENOENT.
    EXPECT_TRUE(fs::is_directory(dir / "x"));
}

// The patch is built in the file named by rsync_patched_file, and only the separate rename step
// puts it in the target's place. A delta that fails halfway therefore cannot harm the old content.
TEST(RsyncReceiver, ABrokenDeltaLeavesTheTargetAlone)
{
    Folder dir;
    write_file(dir / "target", "old content\n");
    write_file(dir / "target.delta", "this is no delta");
    Call call;
    call.set(&lunward_rpc_outbound_data_t::rsync_new_source_file, dir / "target");
    call.set(&lunward_rpc_outbound_data_t::rsync_delta_file, dir / "target.delta");
    call.set(&lunward_rpc_outbound_data_t::rsync_patched_file, dir / ".new_target");
    EXPECT_EQ(4, call.run(lunward_local_rsync_apply_delta));
    EXPECT_EQ("old content\n", read_file(dir / "target"));

    // A missing delta is the open's errno, and the sum is empty.
    unlink((dir / "target.delta").c_str());
    // The failed try may have left a patched file behind. It is removed so that the next result
    // depends on the missing delta alone.
    unlink((dir / ".new_target").c_str());
    EXPECT_EQ(ENOENT, call.run(lunward_local_rsync_apply_delta));
    EXPECT_STREQ("", call.reply->checksum);
}

// Three tries on one request: no patched file, then a link in its place, then a regular file. A
// plain rename would move the link itself into the target's place, so ELOOP shows that the type is
// checked first. The target keeps its content until the third try.
TEST(RsyncReceiver, RenameReportsItsFailure)
{
    Folder dir;
    write_file(dir / "target", "old");
    write_file(dir / "elsewhere", "planted");
    Call call;
    call.set(&lunward_rpc_outbound_data_t::rsync_new_source_file, dir / "target");
    call.set(&lunward_rpc_outbound_data_t::rsync_patched_file, dir / ".new_target");
    EXPECT_EQ(ENOENT, call.run(lunward_local_rsync_rename));
    symlink((dir / "elsewhere").c_str(), (dir / ".new_target").c_str());
    EXPECT_EQ(ELOOP, call.run(lunward_local_rsync_rename));
    EXPECT_EQ("old", read_file(dir / "target"));
    // The link has to go before write_file runs, which would follow it and write into "elsewhere".
    unlink((dir / ".new_target").c_str());
    write_file(dir / ".new_target", "new");
    EXPECT_EQ(0, call.run(lunward_local_rsync_rename));
    EXPECT_EQ("new", read_file(dir / "target"));
    EXPECT_FALSE(fs::exists(dir / ".new_target"));
}

// The file is two blocks of 16384 bytes long. Offsets 0 and 16384 give a full block each, while
// 32768, the end, and 40000, past it, give an empty block with result 0. An empty block is thus
// the sign of the end and not an error; only a negative offset is refused.
TEST(RsyncReceiver, BlocksAreReadAtTheirOffsets)
{
    Folder dir;
    std::string content = random_bytes(32768, 7);
    write_file(dir / "file", content);
    struct {
        long offset;
        int rc;
        size_t length;
    } cases[] = {{0, 0, 16384}, {16384, 0, 16384}, {32768, 0, 0}, {40000, 0, 0}, {-1, EINVAL, 0}};
    for (const auto &c : cases) {
        Call call;
        call.set(&lunward_rpc_outbound_data_t::rsync_read_filename, dir / "file");
        call.request.rsync_seek_offset = c.offset;
        EXPECT_EQ(c.rc, call.run(lunward_local_rsync_get_file)) << c.offset;
        ASSERT_EQ(c.length, call.reply->rsync_data_block.rsync_data_block_len) << c.offset;
        // With an empty block there is nothing to compare, and an offset of -1 or 40000 would form
        // a pointer outside content.
        if (c.length > 0) {
            EXPECT_EQ(0, memcmp(content.data() + c.offset, call.reply->rsync_data_block.rsync_data_block_val, c.length));
        }
    }
    Call missing;
    missing.set(&lunward_rpc_outbound_data_t::rsync_read_filename, dir / "missing");
    EXPECT_EQ(ENOENT, missing.run(lunward_local_rsync_get_file));
    EXPECT_EQ(0u, missing.reply->rsync_data_block.rsync_data_block_len);
}

// The steps build on each other: without the append flag the file is emptied before the block is
// written, with it the block goes to the end. An empty block with the flag changes nothing;
// without the flag it leaves an empty file.
TEST(RsyncReceiver, BlocksAreWrittenFromEmptyThenAppended)
{
    Folder dir;
    write_file(dir / "file", "stale content");
    struct {
        const char *bytes;
        int append;
        const char *after;
    } steps[] = {{"abc", 0, "abc"}, {"de", 1, "abcde"}, {"", 1, "abcde"}, {"", 0, ""}};
    for (const auto &s : steps) {
        Call call;
        call.set(&lunward_rpc_outbound_data_t::rsync_read_filename, dir / "file");
        call.request.rsync_append = s.append;
        call.request.rsync_data_block.rsync_data_block_len = static_cast<u_int>(strlen(s.bytes));
        // A heap copy, because the destructor of Call frees the block together with the request.
        // The length set above leaves out the terminating zero.
        call.request.rsync_data_block.rsync_data_block_val = strdup(s.bytes);
        EXPECT_EQ(0, call.run(lunward_local_rsync_put_file));
        EXPECT_EQ(s.after, read_file(dir / "file"));
    }
    EXPECT_EQ(0600, mode_of(dir / "file"));
}

TEST(RsyncReceiver, SumOfAFileOrNone)
{
    Folder dir;
    write_file(dir / "file", "abc");
    Call call;
    call.set(&lunward_rpc_outbound_data_t::checksum_file, dir / "file");
    EXPECT_EQ(0, call.run(lunward_local_rsync_get_checksum));
    EXPECT_STREQ("900150983cd24fb0d6963f7d28e17f72", call.reply->checksum);
    // The same Call is used again, so its reply still holds the sum of the first file. The failed
    // run has to replace it with an empty string, or a caller could take the old sum for the
    // missing file's.
    call.set(&lunward_rpc_outbound_data_t::checksum_file, dir / "missing");
    EXPECT_EQ(2, call.run(lunward_local_rsync_get_checksum));
    EXPECT_STREQ("", call.reply->checksum);
}

TEST(DriveRetire, AFailedPublicationAnswersOneAndSaysWhy)
{
    qzmplatform::testing::StateDir state;
    Folder root;
    // The root is global to the process. It is set back to an empty string before the last checks,
    // so that a failure there cannot leave later tests with this folder.
    lunward_set_path_root(root.path().c_str());
    fs::create_directories(root.path() + LUNWARD_LOG_DIR);
    Call call;
    call.set(&lunward_rpc_outbound_data_t::device_path, "");
    EXPECT_EQ(0, call.run(lunward_local_retire_drive));
    EXPECT_NE(std::string::npos, read_file(state.path() + "/fmevents.jsonl").find("\"devicepath\":\"\""));
    // The event log cannot be written: nothing is published.
    fs::remove(state.path() + "/fmevents.jsonl");
    // A folder under the log's name makes the write fail for any user, root included, which taking
    // away permissions would not.
    fs::create_directory(state.path() + "/fmevents.jsonl");
    EXPECT_EQ(1, call.run(lunward_local_unretire_drive));
    std::string log = read_file(root.path() + LUNWARD_LOG_FILE);
    lunward_set_path_root("");
    EXPECT_NE(std::string::npos, log.find("qzm.retire.device.request: event published successfully for device ''\n"));
    EXPECT_NE(std::string::npos, log.find("lunward_local_retire_or_unretire_drive: fmev_rspublish_nvl failed - "));
}

// ---- the sending side against nodes in folders -------------------------

// A node: a folder that its paths are laid under, the procedures it was
// called with, and what it does instead of answering truly.
struct Node {
    std::string name;
    std::string root;
    bool down = false;
    std::map<rpcproc_t, int> answer;  // procedure -> code answered without running it
    // Runs last, on a canned answer as well as a true one, so it can change whatever the node is
    // about to send.
    std::function<void(rpcproc_t, lunward_rpc_returned_data_t *)> tamper;
    // In order of arrival. A node that is down records nothing, because node_call returns before
    // this is filled.
    std::vector<rpcproc_t> calls;
};

// Puts the node's root before a path, so the same request works on a different folder for each
// node. Null and empty fields stay as they are: an empty path must not turn into the root folder
// itself.
void prefix(char **field, const std::string &root)
{
    if (*field != nullptr && (*field)[0] != '\0') {
        std::string laid = root + *field;
        free(*field);
        *field = strdup(laid.c_str());
    }
}

enum clnt_stat node_call(CLIENT *client, rpcproc_t procedure, xdrproc_t encode_args, void *args,
                         xdrproc_t decode_result, void *result, struct timeval)
{
    // The client carries the address of its Node, which is how one function can serve all the
    // nodes.
    Node *node = static_cast<Node *>(client->cl_private);
    if (node->down)
        return RPC_TIMEDOUT;
    node->calls.push_back(procedure);
    return stand_in_exchange(
        encode_args, args, decode_result, result, 1 << 20,
        [&](lunward_rpc_outbound_data_t &request, lunward_rpc_returned_data_t *reply) {
            for (char **field : {&request.checksum_file, &request.rsync_source_dir, &request.rsync_new_source_file,
                                 &request.rsync_patched_file, &request.rsync_signature_file, &request.rsync_delta_file,
                                 &request.rsync_read_filename})
                prefix(field, node->root);
            auto canned = node->answer.find(procedure);
            if (canned != node->answer.end()) {
                // Only the code is set. The operation does not run, so a node that answers this
                // way changes none of its files.
                reply->return_code = canned->second;
            } else {
                // The server's frame: the handle points at the decoded request.
                lunward_handle_t handle;
                lunward_handle_init(&handle);
                handle.lunward_rpc_outbound_data = &request;
                // The procedure number is resolved by the server's own lookup, so the test runs
                // the operation that a real call with this number would reach.
                reply->return_code = lunward_server_run(lunward_server_find_procedure(procedure), &handle, reply);
            }
            if (node->tamper)
                node->tamper(procedure, reply);
        });
}

// Three nodes share one machine, each with a folder of its own, and node1 is the local one. A copy
// goes from lunward_rsync through the connections to node_call, which lays the paths under the
// node's root and runs the receiving operation there. Tests break a node by setting its fields and
// then look at the files and at the recorded calls.
class RsyncSender : public ::testing::Test {
protected:
    Folder dir;
    // The clients keep the addresses of these elements. A std::map never moves them when more are
    // added, which a vector would.
    std::map<std::string, Node> nodes;
    rpc_connections_t *connections = nullptr;
    lunward_rpc_outbound_data_t *request = lunward_malloc_lunward_rpc_outbound_data();

    void SetUp() override
    {
        lunward_log_open(FLOG_OFF, "/dev/null", nullptr);
        for (const char *name : {"node1", "node2", "node3"}) {
            Node &node = nodes[name];
            node.name = name;
            node.root = dir / name;
            fs::create_directories(node.root);
            CLIENT *client = stand_in_client(node_call, &node);
            struct timeval timeout = {5, 0};
            rpc_connections_t *c = lunward_rpc_connection_malloc_structure(client, name, timeout, 3);
            // Marks node1 as the sender itself, so the copy leaves it out.
            c->is_localhost = strcmp(name, "node1") == 0 ? B_TRUE : B_FALSE;
            lunward_rpc_connection_append(&connections, c);
        }
    }
    void TearDown() override
    {
        lunward_rpc_connection_shutdown_all(connections);
        lunward_free_lunward_rpc_outbound_data(request);
    }
    // With the scratch folder /tmp/X, local("file") is /tmp/X/node1/file. The receiving node lays
    // that whole path under its own root, so on("node2", "file") is /tmp/X/node2/tmp/X/node1/file.
    std::string local(const std::string &name) { return dir / ("node1/" + name); }
    // The node's copy of this node's path.
    std::string on(const std::string &node, const std::string &name) { return nodes[node].root + local(name); }
    int copy(const std::string &name) { return lunward_rsync(connections, request, local(name).c_str(), nullptr, nullptr); }
    void forget_calls()
    {
        for (auto &[name, node] : nodes)
            node.calls.clear();
    }
    // Looks through the folders of all three nodes, so working files the sender left on its own
    // side are found as well as those of the receivers.
    std::vector<std::string> leftovers()
    {
        std::vector<std::string> found;
        for (const auto &entry : fs::recursive_directory_iterator(dir.path())) {
            std::string name = entry.path().filename();
            if (name.starts_with(".new_") || name.ends_with(".sig") || name.ends_with(".delta"))
                found.push_back(entry.path());
        }
        return found;
    }
};

TEST_F(RsyncSender, EveryOtherNodeGetsTheFileWhole)
{
    // The sizes lie round the 16384-byte block that files are sent in. Only the first round meets
    // nodes without the file; each later round patches the content that the round before left
    // there.
    for (size_t size : {0, 1, 16384, 16385, 40000, 300000}) {
        SCOPED_TRACE(size);
        forget_calls();
        write_file(local("data/file"), random_bytes(size, static_cast<unsigned>(size) + 1));
        ASSERT_EQ(0, copy("data/file"));
        for (const char *node : {"node2", "node3"}) {
            EXPECT_EQ(read_file(local("data/file")), read_file(on(node, "data/file"))) << node;
            EXPECT_EQ(0600, mode_of(on(node, "data/file"))) << node;
        }
        EXPECT_TRUE(nodes["node1"].calls.empty());
        // Procedure 64 compares the sums first. The last three calls are then the patch, 61, the
        // rename, 62, and 63; that order matters, since the rename needs a finished patch.
        EXPECT_EQ(64u, nodes["node2"].calls.front());
        EXPECT_EQ((std::vector<rpcproc_t>{61, 62, 63}),
                  std::vector<rpcproc_t>(nodes["node2"].calls.end() - 3, nodes["node2"].calls.end()));
        EXPECT_EQ(std::vector<std::string>{}, leftovers());
        // The request is emptied for the next copy.
        EXPECT_EQ(nullptr, request->rsync_source_file);
        EXPECT_EQ(nullptr, request->rsync_signature_file);
    }
}

// The first copy brings the nodes up to date. After that the comparison, 64, has to be the only
// call: no signature is asked for and no block is sent.
TEST_F(RsyncSender, AnEqualFileIsOnlyCompared)
{
    write_file(local("file"), random_bytes(50000, 3));
    ASSERT_EQ(0, copy("file"));
    forget_calls();
    ASSERT_EQ(0, copy("file"));
    EXPECT_EQ(std::vector<rpcproc_t>{64}, nodes["node2"].calls);
    EXPECT_EQ(std::vector<rpcproc_t>{64}, nodes["node3"].calls);
}

// node2 fails one step of a copy of a changed file; the result is that
// step's code, node2 keeps its old content, and node3 is still copied
// unless the failing step was the signature.
TEST_F(RsyncSender, AStepFailingOnANodeIsTheResult)
{
    struct {
        const char *what;
        rpcproc_t procedure;  // 0: node2 is down
        int code;
        int result;
        bool node3_copied;
    } cases[] = {
        {"node down", 0, 0, 4, true},
        {"signature refused", 60, EEXIST, EEXIST, false},
        {"signature failed", 60, EACCES, EACCES, false},
        {"fetch failed", 65, EIO, EIO, true},
        {"send failed", 66, ENOSPC, ENOSPC, true},
        {"patch failed", 61, 4, 4, true},
        {"rename failed", 62, EACCES, EACCES, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Both versions are 30012 bytes long and come from different seeds, so a mix-up shows in
        // the content and not in the size.
        write_file(local("file"), "version one " + random_bytes(30000, 5));
        nodes["node2"].calls.clear();
        ASSERT_EQ(0, copy("file"));
        std::string old = read_file(local("file"));
        write_file(local("file"), "version two " + random_bytes(30000, 6));
        if (c.procedure == 0)
            nodes["node2"].down = true;
        else
            nodes["node2"].answer[c.procedure] = c.code;
        // The calls of the first copy are dropped, so an empty list for node3 below means that
        // this copy never reached it.
        forget_calls();
        EXPECT_EQ(c.result, copy("file"));
        EXPECT_EQ(old, read_file(on("node2", "file")));
        EXPECT_EQ(c.node3_copied, read_file(on("node3", "file")) == read_file(local("file")));
        EXPECT_EQ(c.node3_copied, !nodes["node3"].calls.empty());
        nodes["node2"].down = false;
        nodes["node2"].answer.clear();
        // With the fault gone the same copy has to succeed, so whatever the failed try left behind
        // must not block it. It also brings the nodes back in step for the next case.
        ASSERT_EQ(0, copy("file"));
    }
}

TEST_F(RsyncSender, APatchWithAnotherSumIsNotRenamedIntoPlace)
{
    write_file(local("file"), "first");
    ASSERT_EQ(0, copy("file"));
    write_file(local("file"), "second");
    // The patch on node2 is made properly and only the sum in its reply is changed. The sender has
    // to compare that sum with its own before it asks for the rename.
    nodes["node2"].tamper = [](rpcproc_t procedure, lunward_rpc_returned_data_t *reply) {
        if (procedure == 61) {
            free(reply->checksum);
            reply->checksum = strdup("00000000000000000000000000000000");
        }
    };
    forget_calls();
    EXPECT_EQ(EINVAL, copy("file"));
    EXPECT_EQ("first", read_file(on("node2", "file")));
    // The patch is the last thing asked of node2, so no rename followed. node3 is still served.
    EXPECT_EQ(61u, nodes["node2"].calls.back());
    EXPECT_EQ("second", read_file(on("node3", "file")));
}

// A missing source and an empty connection list are both found out before any node is called, and
// they have different results.
TEST_F(RsyncSender, NothingIsCalledWithoutAFileOrAConnection)
{
    EXPECT_EQ(ENOENT, copy("missing"));
    write_file(local("file"), "content");
    EXPECT_EQ(5, lunward_rsync(nullptr, request, local("file").c_str(), nullptr, nullptr));
    for (auto &[name, node] : nodes)
        EXPECT_TRUE(node.calls.empty()) << name;
}

TEST_F(RsyncSender, AnotherRemotePath)
{
    write_file(local("file"), "content");
    std::string remote = dir / "node1/other/place";
    fs::create_directories(nodes["node2"].root + dir.path() + "/node1/other");
    fs::create_directories(dir / "node1/other");
    // Only node2 has the folder for the remote path so far, so node3 is the one that answers
    // ENOENT. Once its folder exists, the same call succeeds.
    EXPECT_EQ(ENOENT, lunward_rsync(connections, request, local("file").c_str(), remote.c_str(), nullptr));
    fs::create_directories(nodes["node3"].root + dir.path() + "/node1/other");
    EXPECT_EQ(0, lunward_rsync(connections, request, local("file").c_str(), remote.c_str(), nullptr));
    EXPECT_EQ("content", read_file(nodes["node2"].root + remote));
    EXPECT_EQ("content", read_file(nodes["node3"].root + remote));
    // With a remote path given, nothing is laid at the source's own path on the node.
    EXPECT_FALSE(fs::exists(nodes["node2"].root + local("file")));
}

// ---- a fetch that would outgrow the wire -------------------------------

// A node whose file never ends: every fetch gets a whole block.  The bytes
// fetched are of no interest, so the local file is emptied now and then
// (the writes go on at their offsets into a sparse file) to keep the disc free.
struct EndlessNode {
    std::string local_file;
    long calls = 0;
    // Starts at -1, which is no valid offset, so a fetch at offset 0 can be told from none.
    long last_offset = -1;
    bool unencodable = false;
};

enum clnt_stat endless_call(CLIENT *client, rpcproc_t procedure, xdrproc_t encode_args, void *args, xdrproc_t,
                            void *result, struct timeval)
{
    auto *node = static_cast<EndlessNode *>(client->cl_private);
    if (procedure != 65)
        return RPC_PROCUNAVAIL;
    // What the real client would send must fit the wire's 32-bit offset.
    if (xdr_sizeof(encode_args, args) == 0) {
        // xdr_sizeof returns 0 when the encoder fails, as it does for an offset that the wire's
        // type cannot hold.
        node->unencodable = true;
        return RPC_CANTENCODEARGS;
    }
    node->calls++;
    node->last_offset = static_cast<lunward_rpc_outbound_data_t *>(args)->rsync_seek_offset;
    auto *reply = static_cast<lunward_rpc_returned_data_t *>(result);
    // The block comes from the heap, as a decoded reply's would, since the caller frees it with
    // the reply.
    reply->rsync_data_block.rsync_data_block_val = static_cast<char *>(calloc(LUNWARD_RSYNC_BLOCK_SIZE, 1));
    reply->rsync_data_block.rsync_data_block_len = LUNWARD_RSYNC_BLOCK_SIZE;
    // With blocks of 16384 bytes, 1024 calls are 16 MiB, so the local file never takes much more
    // than that on the disc.
    if (node->calls % 1024 == 0 && truncate(node->local_file.c_str(), 0) != 0)
        return RPC_SYSTEMERROR;
    return RPC_SUCCESS;
}

// The last offset the wire carries is asked for; the next one is refused
// with EFBIG before any call, instead of a call that cannot be encoded.
TEST(RsyncFetch, AFileBeyondTheWiresOffsetsIsRefused)
{
    lunward_log_open(FLOG_OFF, "/dev/null", nullptr);
    Folder dir;
    EndlessNode node;
    node.local_file = dir / "endless.sig";
    CLIENT *client = stand_in_client(endless_call, &node);
    rpc_connections_t *connection = lunward_rpc_connection_malloc_structure(client, "node2", {5, 0}, 2);
    lunward_rpc_outbound_data_t *request = lunward_malloc_lunward_rpc_outbound_data();

    EXPECT_EQ(EFBIG, lunward_rsync_get_file(connection, request, node.local_file.c_str()));
    EXPECT_FALSE(node.unencodable);
    const long block = LUNWARD_RSYNC_BLOCK_SIZE;
    // With 16384-byte blocks there are 131072 fetches, at offsets 0 to 131071 * 16384 =
    // 2147467264. The next offset would be 2147483648, one more than a signed 32-bit number holds.
    EXPECT_EQ(node.last_offset, (2147483648L / block - 1) * block);
    EXPECT_EQ(node.calls, 2147483648L / block);
    // The name is reset to an empty string, not to null, and this happens on the failing path too.
    EXPECT_STREQ("", request->rsync_read_filename);

    lunward_rpc_connection_shutdown_all(connection);
    lunward_free_lunward_rpc_outbound_data(request);
}

}  // namespace
