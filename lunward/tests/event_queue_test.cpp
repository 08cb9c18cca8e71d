// The event queue files, the COMSTAR sync event with its wake-up, and the
// event log, under a folder of the test's own.  rename, write and read are
// wrapped here so that a test can make one of them fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>
#include <vector>

#include "lunward/lib/comstar_event.h"
#include "lunward/lib/event_log.h"
#include "lunward/lib/event_queue.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/lib/flog.h"
#include "qzmlib/process.h"

namespace {
// While a flag is true the matching wrapper below fails calls that would otherwise reach the C
// library. TearDown clears all three, so a test that stops early on a failed ASSERT does not pass
// its fault on to the next one.
bool fail_rename = false;
bool fail_write = false;
bool fail_read = false;
// Suffixes that the next unique names take, in order, instead of random ones.
std::vector<std::string> forced_suffixes;
}  // namespace

// Defined in the test program, this takes the place of the C library's function, which dlsym with
// RTLD_NEXT still finds. Each forced suffix is taken off the front of the list and used once; when
// the list is empty, names are random again.
extern "C" int mkostemp(char *pattern, int flags)
{
    static auto real = reinterpret_cast<int (*)(char *, int)>(dlsym(RTLD_NEXT, "mkostemp"));
    if (forced_suffixes.empty())
        return real(pattern, flags);
    std::string suffix = forced_suffixes.front();
    forced_suffixes.erase(forced_suffixes.begin());
    size_t length = strlen(pattern);
    // The last six characters of the pattern are the ones to fill in, so a forced suffix needs at
    // least six characters.
    memcpy(pattern + length - 6, suffix.c_str(), 6);
    // O_EXCL makes a name that already exists fail with EEXIST instead of opening the file. Unlike
    // the real function, this one does not go on to try another name itself.
    return open(pattern, flags | O_RDWR | O_CREAT | O_EXCL, 0600);
}

// Fails before any file is touched, so both names stay as they were. EIO is what a caller later
// reports as "Input/output error".
extern "C" int rename(const char *from, const char *to)
{
    static auto real = reinterpret_cast<int (*)(const char *, const char *)>(dlsym(RTLD_NEXT, "rename"));
    if (fail_rename) {
        errno = EIO;
        return -1;
    }
    return real(from, to);
}

// Shares fail_rename with rename, so the fault holds whichever of the two calls the code under
// test uses to put a file in place.
extern "C" int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags)
{
    static auto real = reinterpret_cast<int (*)(int, const char *, int, const char *, unsigned int)>(
        dlsym(RTLD_NEXT, "renameat2"));
    if (fail_rename) {
        errno = EIO;
        return -1;
    }
    return real(from_dir, from, to_dir, to, flags);
}

// ENOSPC plays a full disk without filling one. Descriptors 0 to 2 still work while the flag is
// set, so the test program can print its results.
extern "C" ssize_t write(int fd, const void *buffer, size_t count)
{
    static auto real = reinterpret_cast<ssize_t (*)(int, const void *, size_t)>(dlsym(RTLD_NEXT, "write"));
    if (fail_write && fd > 2) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buffer, count);
}

// Fails before any byte is delivered, as a source file on a bad disk would. Descriptors 0 to 2 are
// left out here too.
extern "C" ssize_t read(int fd, void *buffer, size_t count)
{
    static auto real = reinterpret_cast<ssize_t (*)(int, void *, size_t)>(dlsym(RTLD_NEXT, "read"));
    if (fail_read && fd > 2) {
        errno = EIO;
        return -1;
    }
    return real(fd, buffer, count);
}

namespace {

// A file that cannot be opened gives an empty string, not an error. A check that some text is
// absent therefore also passes when the file is missing, and is worth pairing with a check for
// text that must be there.
std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Queue : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/lunward_queue_test.XXXXXX";
        // mkdtemp writes the final name into pattern, so root can be copied from it only after
        // this call.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        // mkdir makes one level at a time, so each parent stands in the list before its children.
        for (const char *dir : {"/opt", "/opt/VNQ", "/opt/VNQ/QZM-5", "/opt/VNQ/QZM-5/event-queue",
                                "/opt/VNQ/QZM-5/log", "/tmp", "/var", "/var/run"})
            mkdir((root + dir).c_str(), 0755);
        queue = root + "/opt/VNQ/QZM-5/event-queue/";
        // From here on the library's fixed paths lie under this folder. The log is closed after
        // the change so that no log file left open by an earlier test is written to.
        lunward_set_path_root(root.c_str());
        QZEventMan_closelog();
    }
    void TearDown() override
    {
        // The faults go first, so that closing the log runs with working calls.
        fail_rename = fail_write = fail_read = false;
        forced_suffixes.clear();
        // The log is closed while its folder still exists; then the root is put back, and only
        // then is the folder removed.
        QZEventMan_closelog();
        lunward_set_path_root(nullptr);
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Queue file names by prefix.
    std::map<std::string, std::vector<std::string>> files(const std::string &dir)
    {
        // The key is the first four characters of the name and the value holds full paths:
        // QZE-ab12 is found under "QZE-", a .copy- file under ".cop". The folder must be given
        // with its trailing slash, since it is joined to the name as it stands. Asking for a
        // prefix that no file has gives an empty vector.
        std::map<std::string, std::vector<std::string>> found;
        DIR *d = opendir(dir.c_str());
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                found[std::string(e->d_name).substr(0, 4)].push_back(dir + e->d_name);
        closedir(d);
        return found;
    }
    // The vector only points into the list, which stays with the caller. The pointers are dead
    // once the list is freed, so each test frees the list last.
    std::vector<qzm_eventq_node_t *> read_all(qzm_eventq_node_t **list)
    {
        *list = nullptr;
        QZEventMan_read_queue_from_disk(list);
        std::vector<qzm_eventq_node_t *> out;
        for (qzm_eventq_node_t *e = *list; e != nullptr; e = e->next)
            out.push_back(e);
        return out;
    }
    std::string root, queue;
};

TEST_F(Queue, EveryTypeReadsBackWithItsKeys)
{
    // The 21 entries read back and the four skipped types checked below add up to 25, one for each
    // value from 0 to 24.
    for (int type = 0; type <= QZEVENT_QZM_VIP_modify_in; type++) {
        qzm_eventq_node_t *e;
        if (type == QZEVENT_PGW_comstar_event) {
            // The doubled space checks the splitting: the members read back are a, b and c, with
            // no empty one between b and c.
            char members[] = "a b  c";
            e = QZEventMan_create_comstar_event_node("tg1", "delete", "targetGroup", nullptr, members, "tank");
        } else {
            e = QZEventMan_create_pgw_event_sync_node((queue + "JSO-1").c_str(), static_cast<queue_entry_t>(type),
                                                      nullptr);
            e->pool_name = strdup("tank");
            // This is 2^64 - 1, the largest unsigned 64-bit value. It comes back unchanged only if
            // neither the writer nor the reader passes it through a signed or narrower type.
            e->pool_guid = 18446744073709551615ull;
            e->device_path = strdup("/dev/dsk/c1");
            e->sync_file_local = strdup("/etc/a");
        }
        // None of these tests touches or frees a node after handing it to this call, whether the
        // call succeeds or fails. The nodes freed by hand are those that were never handed over or
        // that came from a read.
        ASSERT_EQ(QZEventMan_write_to_on_disc_queue(e), 0) << type;
    }
    EXPECT_TRUE(files(queue)["TMP-"].empty());
    qzm_eventq_node_t *list;
    std::vector<qzm_eventq_node_t *> entries = read_all(&list);
    std::map<int, qzm_eventq_node_t *> by_type;
    for (qzm_eventq_node_t *e : entries)
        by_type[e->event_type] = e;
    // Types 0, 2, 13 and 14 leave nothing a reader takes.
    EXPECT_EQ(entries.size(), 21u);
    // count is used because the [] operator would add a null entry for a type that is not there.
    for (int skipped : {0, 2, 13, 14})
        EXPECT_EQ(by_type.count(skipped), 0u) << skipped;
    EXPECT_EQ(by_type[QZEVENT_zpool_cache_sync]->pool_guid, 18446744073709551615ull);
    EXPECT_STREQ(by_type[QZEVENT_zpool_cache_sync]->pool_name, "tank");
    EXPECT_STREQ(by_type[QZEVENT_device_retire]->device_path, "/dev/dsk/c1");
    EXPECT_STREQ(by_type[QZEVENT_PGW_public_event_sync_in]->json_file_path, (queue + "JSO-1").c_str());
    EXPECT_STREQ(by_type[QZEVENT_sync_file]->sync_file_local, "/etc/a");
    qzm_eventq_node_t *comstar = by_type[QZEVENT_PGW_comstar_event];
    std::vector<std::string> members;
    for (qzm_eventq_arg_list_t *m = comstar->comstar_members; m != nullptr; m = m->next)
        members.push_back(m->member);
    EXPECT_EQ(members, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_STREQ(comstar->comstar_pool, "tank");
    EXPECT_STREQ(comstar->admin.queue_reason, "New COMSTAR event in queue - awaiting processing.");
    EXPECT_EQ(comstar->admin.child_process_pid, -1);
    // The comment lines at the head of the file are for people; the reader takes the type from the
    // Event-Type line. Each member gets a line of its own under the same key, in list order.
    std::string text = slurp(comstar->queue_file);
    EXPECT_NE(text.find("# PGW COMSTAR event\n#\n# Event-Type-Str: \"QZEVENT_PGW_comstar_event\"\n#\nEvent-Type:9\n"),
              std::string::npos);
    EXPECT_NE(text.find("Comstar-Members:a\nComstar-Members:b\nComstar-Members:c\n"), std::string::npos);
    for (qzm_eventq_node_t *e : entries) {
        std::string name = e->queue_file;
        // An entry and its meta file share the suffix: QZE-ab12 belongs with MTA-ab12. rfind takes
        // the last "QZE-" in the path, which is the one in the file name.
        std::string meta = queue + "MTA-" + name.substr(name.rfind("QZE-") + 4);
        EXPECT_STREQ(e->meta_file_path, meta.c_str());
        EXPECT_NE(slurp(meta).find("Child-Pid:-1\n"), std::string::npos);
    }
    // Takes the address of the list pointer and leaves it null, so the freed list cannot be walked
    // again by mistake.
    QZEventMan_free_queue(&list);
    EXPECT_EQ(list, nullptr);
}

// The whole text is compared, so neither a comment nor an Event-Type line may appear. Without a
// type the reader drops the file, which is why type 2 is among the skipped ones in the test above.
TEST_F(Queue, TypeTwoKeepsOnlyItsNodesLine)
{
    qzm_eventq_node_t *e = QZEventMan_malloc_queue_node(QZEVENT_zpool_destroy);
    e->nodes = strdup("node2");
    ASSERT_EQ(QZEventMan_write_to_on_disc_queue(e), 0);
    auto found = files(queue);
    ASSERT_EQ(found["QZE-"].size(), 1u);
    EXPECT_EQ(slurp(found["QZE-"][0]), "Nodes-To-Send-To:node2\n");
    EXPECT_TRUE(found["MTA-"].empty());
}

TEST_F(Queue, ReaderLineRules)
{
    // Writes a file straight into the queue folder, past the library's writer, so that the reader
    // meets lines the writer would not produce.
    auto put = [this](const char *name, const std::string &text) {
        std::ofstream(queue + name) << text;
    };
    // The value starts after the first colon and keeps later ones, so the reason is "a:b". Node
    // names are compared without regard to case, so the two lines give one node. The flags do
    // regard case: "False" reads as TRUE and "false" as FALSE.
    put("MTA-b", "Queue-Reason:a:b\nActioned-On-This-Node:node1\nActioned-On-This-Node:NODE1\n"
                 "Payload-Written:False\nRsync-Failed-Written:false\n");
    put("QZE-a", "");                                                  // empty: skipped
    // A key with nothing after the colon leaves the field null, not an empty string.
    put("QZE-b", "# c\nEvent-Type:12\nEvent-Time-Micro:20\nPool-Name:\nMeta-File-Path:" + queue + "MTA-b\n");
    put("QZE-c", "Event-Time-Micro:10\nPool-Name:tank\n");             // no type: dropped
    put("QZE-d", "Event-Type:0\n");                                    // type 0: dropped
    // A line that begins with a colon is passed over without spoiling the entry. Its time of 5
    // puts this entry ahead of QZE-b with 20, although it comes later by name.
    put("QZE-e", "Event-Type:21\nEvent-Time-Micro:5\n::odd:x\nSync-File-Local:/a:b\n");
    qzm_eventq_node_t *list;
    std::vector<qzm_eventq_node_t *> entries = read_all(&list);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]->event_type, QZEVENT_sync_file);              // oldest first
    EXPECT_STREQ(entries[0]->sync_file_local, "/a:b");
    qzm_eventq_node_t *b = entries[1];
    EXPECT_EQ(b->pool_name, nullptr);
    EXPECT_STREQ(b->admin.queue_reason, "a:b");
    ASSERT_NE(b->admin.nodes_run_on, nullptr);
    EXPECT_EQ(b->admin.nodes_run_on->next, nullptr);
    EXPECT_EQ(b->admin.log_payload_made, TRUE);
    EXPECT_EQ(b->admin.log_rsync_made, FALSE);
    // Filling the fields from the meta file does not count as a change. An entry marked as
    // modified would have its meta file written again when the list is freed.
    EXPECT_EQ(b->admin.modified, FALSE);
    QZEventMan_free_queue(&list);
    // A null list is accepted and means that nothing is outstanding.
    EXPECT_EQ(QZEventMan_check_for_outstanding_comstar_events(nullptr), B_FALSE);
    // Numbers outside the known ones give a printable word instead of null, so the result can go
    // straight into a message.
    EXPECT_STREQ(QZEventMan_str_queue_status(3), "unknown");
    EXPECT_STREQ(QZEventMan_strevent_type(25), "unknown");
}

TEST_F(Queue, ReasonBeforeTheEntryIsWrittenWaitsForTheWrite)
{
    qzm_eventq_node_t *e = QZEventMan_malloc_queue_node(QZEVENT_device_checker);
    // The message is expected in the log only at a raised level. The level is put back at once
    // because the log test further down counts on level 0.
    QZEventMan_setdebug(3);
    // The node has no meta file before its entry is written, so the reason stays in memory and
    // reaches the disk with the write below.
    QZEventMan_update_queue_reason(e, "waiting %d", 1);
    QZEventMan_setdebug(0);
    EXPECT_NE(slurp(root + QZEVENTMAN_LOG_FILE).find("*** meta_file_path is NULL, not updating."), std::string::npos);
    ASSERT_EQ(QZEventMan_write_to_on_disc_queue(e), 0);
    auto found = files(queue);
    ASSERT_EQ(found["MTA-"].size(), 1u);
    EXPECT_NE(slurp(found["MTA-"][0]).find("Queue-Reason:waiting 1\n"), std::string::npos);
}

TEST_F(Queue, FailedWriteOrRenameOrInjectedKeysLeaveNothing)
{
    // fault is null where the data alone has to make the write fail. In that case the pool name
    // holds a line break, and written as it stands it would add an Event-Type line of its own to
    // the entry.
    struct Case {
        const char *name;
        bool *fault;
        const char *pool;
    } cases[] = {
        {"rename", &fail_rename, "tank"},
        {"write", &fail_write, "tank"},
        {"line break", nullptr, "tank\nEvent-Type:2"},
    };
    for (const Case &c : cases) {
        qzm_eventq_node_t *e = QZEventMan_create_pgw_event_sync_node(nullptr, QZEVENT_zpool_cache_sync, "n1");
        e->pool_name = strdup(c.pool);
        if (c.fault != nullptr)
            *c.fault = true;
        int result = QZEventMan_write_to_on_disc_queue(e);
        fail_rename = fail_write = false;
        EXPECT_NE(result, 0) << c.name;
        auto found = files(queue);
        EXPECT_TRUE(found["TMP-"].empty()) << c.name;
        EXPECT_TRUE(found["MTA-"].empty()) << c.name;
        EXPECT_TRUE(found["QZE-"].empty()) << c.name;
    }
    qzm_eventq_node_t *e = QZEventMan_malloc_queue_node(QZEVENT_device_checker);
    // The same rule holds for list members: a node name with a line break would become a second
    // key in the meta file, so it is turned away and the list stays null.
    QZEventMan_add_to_event_node_list(e, &e->admin.nodes_run_on, "node1\nAttempt-Number:9", B_TRUE);
    EXPECT_EQ(e->admin.nodes_run_on, nullptr);
    QZEventMan_free_queue_node(e);
}

TEST_F(Queue, PayloadCopies)
{
    std::string source = root + "/tmp/payload";
    // Both failing calls print to stderr; the text is collected once and checked after the second.
    testing::internal::CaptureStderr();
    std::ofstream(source).close();
    EXPECT_EQ(QZEventMan_queue_file_arg(source.c_str(), B_TRUE, B_TRUE), nullptr);
    EXPECT_NE(access(source.c_str(), F_OK), 0);  // empty source removed when asked
    std::ofstream(source) << "{\"a\": 1}";
    // The source opens but its content cannot be read. The copy is given up without leaving a
    // payload or a temporary file, and the source stays because it is still the only full text.
    fail_read = true;
    EXPECT_EQ(QZEventMan_queue_file_arg(source.c_str(), B_TRUE, B_TRUE), nullptr);
    fail_read = false;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("-f file argument " + source + " is 0 in size!"), std::string::npos);
    // A copy that fails says so, with its reason left in errno.
    EXPECT_NE(err.find("unable to copy '" + source + "' into the queue: "), std::string::npos) << err;
    EXPECT_EQ(access(source.c_str(), F_OK), 0);  // kept for another try
    EXPECT_TRUE(files(queue)["JSO-"].empty());
    EXPECT_TRUE(files(queue)[".cop"].empty());

    // On success the source goes and the caller gets the path of the copy, which it releases with
    // free.
    char *copy = QZEventMan_queue_file_arg(source.c_str(), B_TRUE, B_TRUE);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(slurp(copy), "{\"a\": 1}");
    EXPECT_NE(access(source.c_str(), F_OK), 0);

    // A copy over an existing file replaces it whole, or not at all.
    std::string other = root + "/tmp/other";
    std::ofstream(other) << "new text";
    fail_write = true;
    // The error number is the return value itself, not -1 with errno. The old text must survive,
    // which rules out truncating the target before the new text is complete.
    EXPECT_EQ(QZEventMan_local_copy_file(other.c_str(), copy), ENOSPC);
    fail_write = false;
    EXPECT_EQ(slurp(copy), "{\"a\": 1}");
    EXPECT_EQ(QZEventMan_local_copy_file(other.c_str(), copy), 0);
    EXPECT_EQ(slurp(copy), "new text");
    free(copy);
}

// Both programs started this way are sleep, so the argument makes them end by themselves after 30
// seconds, even if the test stops before it kills them.
pid_t start_program(const std::string &program)
{
    pid_t pid = fork();
    if (pid == 0) {
        execl(program.c_str(), program.c_str(), "30", static_cast<char *>(nullptr));
        // Reached only when execl fails. _exit ends the child at once, so it does not go on
        // running the tests as a second copy of this program.
        _exit(127);
    }
    return pid;
}

TEST_F(Queue, SyncEventQueuesItsPayloadAndWakesOnlyTheProcessor)
{
    // A program named as the queue processor, and a stranger in a stale pid file.
    std::string processor = root + "/qzmsyseventd";
    // The copy behaves like sleep but carries the processor's name. This shows that the program
    // name of the pid is checked before a signal is sent.
    ASSERT_EQ(system(("cp /bin/sleep '" + processor + "'").c_str()), 0);
    pid_t stranger = start_program("/bin/sleep");
    // The pid is alive but belongs to another program. The event must still be queued, and the
    // stranger must get no signal.
    std::ofstream(root + QZEVENTMAN_QUEUE_PID_FILE) << stranger << "\n";
    EXPECT_EQ(QZEventMan_create_comstar_sync_event("targetGroup", "", "test", B_TRUE), 0);
    // Right after the fork the child still carries the name of the test program, and a signal
    // decided on the name would be held back. The wait below lasts at most 1000 times 10 ms, so
    // about 10 seconds.
    pid_t live = start_program(processor);
    // Wait until the child runs the program, not the fork of this test.
    for (int i = 0; i < 1000 && process_program_name(live) != "qzmsyseventd"; i++)
        usleep(10000);
    // Text after the number in the pid file must not stop the pid from being read.
    std::ofstream(root + QZEVENTMAN_QUEUE_PID_FILE) << live << " extra\n";
    EXPECT_EQ(QZEventMan_create_comstar_sync_event("view", "", "test", B_TRUE), 0);

    int status = 0;
    // SIGUSR2 ends sleep by its default action, so the status names the signal that arrived. If
    // none arrives, sleep runs out after 30 seconds and the test fails instead of hanging.
    ASSERT_EQ(waitpid(live, &status, 0), live);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGUSR2);
    // With WNOHANG a result of 0 means that the child exists and has not changed state.
    EXPECT_EQ(waitpid(stranger, &status, WNOHANG), 0);  // the stranger still sleeps
    kill(stranger, SIGKILL);
    waitpid(stranger, &status, 0);

    auto found = files(queue);
    // Both events are queued, the one for which no processor was found as well as the one that
    // woke it.
    EXPECT_EQ(found["JSO-"].size(), 2u);
    EXPECT_EQ(found["MTA-"].size(), 2u);
    EXPECT_EQ(found["QZE-"].size(), 2u);
    EXPECT_TRUE(files(root + "/tmp/")["EVT-"].empty());
    char host[256];
    gethostname(host, sizeof host);
    char upper[256];
    // The loop runs up to and including strlen, so the closing null character is copied too.
    for (size_t i = 0; i <= strlen(host); i++)
        upper[i] = static_cast<char>(toupper(static_cast<unsigned char>(host[i])));
    // An event that comes from this very host is not wanted, and the host names are compared
    // without regard to case. The result 1 means not wanted, as against 0 for queued and a
    // negative number for a failure; the entry count below stays at 2.
    EXPECT_EQ(QZEventMan_create_comstar_sync_event("view", upper, "test", B_TRUE), 1);
    EXPECT_EQ(QZEventMan_create_comstar_sync_event("view", "", "test", B_FALSE), 1);
    EXPECT_EQ(files(queue)["QZE-"].size(), 2u);
    // The folder gives its files in no fixed order, so this may be the payload of either event.
    // The check therefore stops before the value of objectType.
    std::string payload = slurp(found["JSO-"][0]);
    EXPECT_EQ(payload.find("{\"UUID\": \""), 0u);
    EXPECT_NE(payload.find("\", \"type\": 3, \"worker\": \"qzEventMan\", \"name\": \"PGW_comstar_sync\", "
                           "\"args\": {\"objectType\": \""),
              std::string::npos);
    EXPECT_EQ(payload.back(), '}');
    std::string log = slurp(root + QZEVENTMAN_LOG_FILE);
    EXPECT_NE(log.find("originating host = [*unset; sync to all nodes*]"), std::string::npos);
    EXPECT_EQ(log.find("sending SIGUSR2 to queue process pid " + std::to_string(stranger)), std::string::npos);
}

// A sync event that is wanted and cannot be queued is said, with the real
// reason, wherever it fails: the copy into a full queue, the entry, a queue
// folder that is gone.
TEST_F(Queue, SyncEventNotQueuedSaysWhy)
{
    // The reasons are the system's texts for ENOSPC, EIO and ENOENT, so each message has to carry
    // the errno of the step that failed.
    struct Case {
        const char *name;
        bool *fault;
        bool remove_queue;
        const char *reason;
    } cases[] = {
        {"full queue", &fail_write, false, "No space left on device"},
        {"entry", &fail_rename, false, "Input/output error"},
        {"no queue folder", nullptr, true, "No such file or directory"},
    };
    for (const Case &c : cases) {
        // This case comes last because a later one would find no folder to fail in.
        if (c.remove_queue) {
            ASSERT_EQ(system(("rm -rf '" + queue + "'").c_str()), 0);
        }
        // The warning is kept between calls, so it is cleared to make sure that the text checked
        // below comes from this case.
        lunward_caller_warning_reset();
        if (c.fault != nullptr)
            *c.fault = true;
        int result = QZEventMan_create_comstar_sync_event("hostGroup", "", "test", B_TRUE);
        fail_write = fail_rename = false;
        std::string said = lunward_caller_warning();
        EXPECT_LT(result, 0) << c.name;
        EXPECT_EQ(said, std::string("sync event for hostGroup not queued: ") + c.reason) << c.name;
        QZEventMan_closelog();
        std::string log = slurp(root + "/opt/VNQ/QZM-5/log/QZEventMan.log");
        EXPECT_NE(log.find(said), std::string::npos) << c.name << log;
        // The real reason must not be covered by a general guess about memory at a higher level.
        EXPECT_EQ(log.find("not enough memory"), std::string::npos) << c.name << log;
        EXPECT_TRUE(files(root + "/tmp/")["EVT-"].empty()) << c.name;
        // With the folder gone there is nothing to list, and files() needs a folder that can be
        // opened.
        if (!c.remove_queue) {
            EXPECT_TRUE(files(queue)["QZE-"].empty()) << c.name;
            EXPECT_TRUE(files(queue)["JSO-"].empty()) << c.name;
        }
    }
    // With the folder back the same call works and leaves the warning empty, so nothing of the
    // earlier failures sticks.
    mkdir(queue.c_str(), 0755);
    lunward_caller_warning_reset();
    EXPECT_EQ(QZEventMan_create_comstar_sync_event("hostGroup", "", "test", B_TRUE), 0);
    EXPECT_STREQ(lunward_caller_warning(), "");
}

TEST_F(Queue, EventLogLevelsMarkerAndRotation)
{
    std::string log = root + QZEVENTMAN_LOG_FILE;
    QZEventMan_writelog(0, "always\n");
    QZEventMan_writelog(3, "detail\n");
    EXPECT_EQ(slurp(log).find("detail"), std::string::npos);
    // The marker only has to exist: an empty file is enough to let level 3 messages through,
    // without a call that sets the level.
    std::ofstream(root + QZEVENTMAN_FULL_DEBUG_MARKER).close();
    QZEventMan_writelog(3, "detail\n");
    unlink((root + QZEVENTMAN_FULL_DEBUG_MARKER).c_str());
    std::string text = slurp(log);
    // The first number is the level that is set and the second the level of the message, so a
    // level 3 line let through by the marker shows as L0/3.
    EXPECT_NE(text.find(" L0/3] detail\n"), std::string::npos);
    EXPECT_EQ(text.find("[" + std::to_string(getpid()) + " "), 0u);

    // An outside rotation: the log renamed, the marker's access time changed.
    std::string rotated = log + ".0";
    // An open log follows its file to the new name, so without noticing the rotation the logger
    // would go on writing to the rotated file.
    ASSERT_EQ(::rename(log.c_str(), rotated.c_str()), 0);
    struct utimbuf times = {time(nullptr) + 100, time(nullptr)};
    // utime creates no file, so this also shows that the earlier log calls have made the marker.
    // The access time is put 100 seconds ahead so that it surely differs from the one seen before.
    ASSERT_EQ(utime((root + QZEVENTMAN_ROTATION_MARKER).c_str(), &times), 0);
    QZEventMan_writelog(0, "after\n");
    // The note about the rotation ends the old file, and the message itself starts a new log under
    // the usual name.
    EXPECT_NE(slurp(rotated).find("Log rotate triggered by"), std::string::npos);
    EXPECT_NE(slurp(log).find("after\n"), std::string::npos);

    std::string status = root + "/tmp/status";
    std::ofstream(status) << "old content\nmore\n";
    // This call replaces the content of the file instead of adding to it, so a status file holds
    // the latest line alone.
    QZEventMan_path_writelog(status.c_str(), "state %d\n", 7);
    text = slurp(status);
    EXPECT_EQ(text.find("old"), std::string::npos);
    EXPECT_NE(text.find(" L0/0] state 7\n"), std::string::npos);
}

}  // namespace

namespace {

// Each search starts one character after the last match began, so overlapping matches count: "aa"
// is found twice in "aaa".
size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Frees node by node and so skips the further attempt at writing modified entries that
// QZEventMan_free_queue makes. The next pointer is read before its node is freed, and the caller's
// own pointer is not reset.
void free_list(qzm_eventq_node_t *list)
{
    while (list != nullptr) {
        qzm_eventq_node_t *next = list->next;
        QZEventMan_free_queue_node(list);
        list = next;
    }
}

// Sets the access and modification times alike. A failed ASSERT in a helper leaves only the
// helper, so the calling test records the failure but goes on.
void age_file(const std::string &path, time_t when)
{
    struct utimbuf times = {when, when};
    ASSERT_EQ(utime(path.c_str(), &times), 0) << path;
}

// The names left in a folder, sorted.
std::vector<std::string> names_in(const std::string &dir)
{
    // Names that begin with a dot are kept, so .reported and the .copy- files show up in the
    // comparisons.
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Whoever can drop a file into the folder must not make the processor
// write or read a file elsewhere: an entry naming one is refused, and the
// meta writer replaces a link in the folder instead of writing through it.
TEST_F(Queue, EntriesNamingFilesOutsideTheFolderAreRefused)
{
    const std::string victim = root + "/tmp/victim";
    std::ofstream(victim) << "keep\n";
    ASSERT_EQ(symlink(victim.c_str(), (queue + "MTA-link").c_str()), 0);
    // The second path begins with the queue folder and then climbs four levels, from event-queue
    // to the test's root, before it reaches the victim. Comparing the start of the path would not
    // be enough to refuse it. The last entry has a proper meta path and is refused for its payload
    // path alone.
    const struct {
        const char *name;
        std::string keys;
    } refused[] = {
        {"QZE-meta-outside", "Meta-File-Path:" + victim + "\n"},
        {"QZE-meta-up", "Meta-File-Path:" + queue + "../../../../tmp/victim\n"},
        {"QZE-meta-relative", "Meta-File-Path:MTA-x\n"},
        {"QZE-meta-folder", "Meta-File-Path:" + queue + "\n"},
        {"QZE-payload-outside", "Meta-File-Path:" + queue + "MTA-p\nSys-Conf-Object:" + victim + "\n"},
    };
    for (const auto &c : refused)
        std::ofstream(queue + c.name) << "Event-Type:15\n" << c.keys;
    // This entry names a path inside the folder and is accepted; only the file behind that path is
    // a link. Both the reading and the writing of the meta file have to deal with it.
    std::ofstream(queue + "QZE-link") << "Event-Type:15\nMeta-File-Path:" << queue << "MTA-link\n";

    // The first update puts a regular file in place of the link. The second pass reads the refused
    // entries again, and the log may still hold just one line for each.
    for (int pass = 0; pass < 2; pass++) {
        qzm_eventq_node_t *list;
        std::vector<qzm_eventq_node_t *> entries = read_all(&list);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0]->queue_file, queue + "QZE-link");
        if (pass == 0) {
            EXPECT_EQ(entries[0]->admin.queue_reason, nullptr);  // not read through the link
        }
        for (qzm_eventq_node_t *e : entries)
            QZEventMan_update_queue_reason(e, "processed %d", pass);
        QZEventMan_free_queue(&list);
    }
    EXPECT_EQ(slurp(victim), "keep\n");
    struct stat st;
    // lstat looks at the name itself, whereas stat would follow a remaining link and report the
    // regular file behind it.
    ASSERT_EQ(lstat((queue + "MTA-link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const std::string log = slurp(root + QZEVENTMAN_LOG_FILE);
    for (const auto &c : refused)
        EXPECT_EQ(count_of(log, "refused queue file " + queue + c.name + ": "), 1u) << c.name << "\n" << log;

    // The meta writer on its own never leaves the folder either.
    qzm_eventq_node_t *e = QZEventMan_malloc_queue_node(QZEVENT_device_checker);
    // The path is set by hand, past the check that the reader makes, so here the writer has to
    // refuse it by itself.
    e->meta_file_path = strdup(victim.c_str());
    QZEventMan_update_queue_reason(e, "changed");
    QZEventMan_free_queue_node(e);
    EXPECT_EQ(slurp(victim), "keep\n");
}

// A reader racing the meta writer sees the old text or the new one whole.
TEST_F(Queue, MetaRewritesAreWholeToARacingReader)
{
    qzm_eventq_node_t *e = QZEventMan_malloc_queue_node(QZEVENT_device_checker);
    QZEventMan_add_to_event_node_list(e, &e->admin.nodes_run_on, "node1", B_TRUE);
    ASSERT_EQ(QZEventMan_write_to_on_disc_queue(e), 0);
    qzm_eventq_node_t *list;
    std::vector<qzm_eventq_node_t *> entries = read_all(&list);
    ASSERT_EQ(entries.size(), 1u);
    const std::string entry_file = entries[0]->queue_file;
    pid_t writer = fork();
    ASSERT_GE(writer, 0);
    // After the fork the child works on its own copy of the entry; the two processes share only
    // the files. The loop has no end and stops with the SIGKILL below.
    if (writer == 0) {
        for (int i = 0;; i++)
            QZEventMan_update_queue_reason(entries[0], "rewrite %d", i);
    }
    // Read until the reads have seen a hundred rewrites go by (or a
    // generous minute has passed), however the two are scheduled.
    int reads = 0, torn = 0, seen = -1;
    const time_t deadline = time(nullptr) + 60;
    while (seen < 100 && time(nullptr) < deadline) {
        qzm_eventq_node_t *one = nullptr;
        QZEventMan_add_to_request_queue(entry_file.c_str(), &one, 1);
        reads++;
        // The meta file has held a reason and a node since before the fork, so a load that lacks
        // either has seen it missing or cut short. The first reason is no "rewrite" text; sscanf
        // then matches nothing and seen keeps its value.
        if (one == nullptr || one->admin.queue_reason == nullptr || one->admin.nodes_run_on == nullptr)
            torn++;
        else
            sscanf(one->admin.queue_reason, "rewrite %d", &seen);
        free_list(one);
    }
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    // Guards the check below: no torn reads would prove little if hardly any rewrites had
    // happened.
    EXPECT_GE(seen, 100);
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    free_list(list);
}

// What killed writers leave goes once it is a minute old (a payload copy
// its entry never came to name, the temporary file of a copy, a folder
// under a queue name): what a live writer may still be making, or an entry
// owns, stays.
TEST_F(Queue, LeftoversOfKilledWritersGoAfterAMinute)
{
    // Taken once and used both for the file times and for the sweep. An age of 61 or 10 seconds
    // therefore stays on its side of the minute however slowly the test runs.
    const time_t now = time(nullptr);
    // QZE-kept protects two files in different ways: MTA-kept by the shared suffix, and JSO-named
    // because its Sys-Conf-Object line names it. At 3600 seconds all three are far past the
    // minute, so age alone must not remove them.
    const struct {
        const char *name;
        std::string text;  // null for a folder
        time_t age;
        bool stays;
    } cases[] = {
        {"QZE-empty-old", "", 61, false},
        {"QZE-empty-young", "", 10, true},
        {"TMP-old", "Event-Type:15\n", 61, false},
        {"TMP-young", "Event-Type:15\n", 10, true},
        {"TMP-folder", "\x01", 61, false},
        {"MTA-orphan-old", "Queue-Reason:x\n", 61, false},
        {"MTA-orphan-young", "Queue-Reason:x\n", 10, true},
        {"QZE-kept", "Event-Type:11\nSys-Conf-Object:" + queue + "JSO-named\n", 3600, true},
        {"MTA-kept", "Queue-Reason:x\n", 3600, true},
        {"JSO-named", "{}\n", 3600, true},
        {"JSO-orphan-old", "{}\n", 61, false},
        {"JSO-orphan-young", "{}\n", 10, true},
        {".copy-old1", "{\"UUID\"", 61, false},
        {".copy-young", "{\"UUID\"", 10, true},
    };
    std::vector<std::string> staying;
    for (const auto &c : cases) {
        // A text of the single byte 1 marks a case that is made as a folder instead of a file.
        if (c.text == "\x01")
            ASSERT_EQ(mkdir((queue + c.name).c_str(), 0755), 0);
        else
            std::ofstream(queue + c.name) << c.text;
        // The age is set after the content, since writing the file would bring its modification
        // time back to the present.
        age_file(queue + c.name, now - c.age);
        if (c.stays)
            staying.push_back(c.name);
    }
    QZEventMan_remove_queue_leftovers(now);
    std::sort(staying.begin(), staying.end());
    EXPECT_EQ(names_in(queue), staying);
    const std::string log = slurp(root + QZEVENTMAN_LOG_FILE);
    // The space after the name keeps a name from also matching a longer one that starts with it.
    for (const auto &c : cases)
        EXPECT_EQ(count_of(log, "removing queue leftover " + queue + c.name + " "), c.stays ? 0u : 1u) << c.name;
}

// A file that is no entry, or whose type is outside the enumeration, is
// refused with one line naming it: once between all the processes that read
// the queue (each listing is one), not once per load or per process; it
// expires, and what cannot be removed (a folder with files in it) is said
// once and left.
TEST_F(Queue, BadEntriesAreRefusedOnceAndExpire)
{
    // The binary case gives its length, 12, because the string would otherwise end at its first
    // null byte. Its literal is split after \x7f because the E that follows would be read as one
    // more hex digit.
    const struct {
        const char *name;
        std::string text;
        const char *why;
    } cases[] = {
        {"QZE-608", "Event-Type:608\n", "event type '608' is not a known type"},
        {"QZE-negative", "Event-Type:-5\n", "event type '-5' is not a known type"},
        {"QZE-99", "Event-Type:99\n", "event type '99' is not a known type"},
        {"QZE-trailing", "Event-Type:15x\n", "event type '15x' is not a known type"},
        {"QZE-binary", std::string("\x7f" "ELF\x02\x01\x01\x00\xff\xfe\x00\x00", 12), "no event type"},
        {"QZE-typeless", "Nodes-To-Send-To:node2\n", "no event type"},
        {"QZE-link", "", "not a regular file"},
        {"QZE-dir", "", "not a regular file"},
        {"QZE-full", "", "not a regular file"},
    };
    for (const auto &c : cases)
        if (c.text != "")
            std::ofstream(queue + c.name) << c.text;
    std::ofstream(queue + "QZE-good") << "Event-Type:15\nMeta-File-Path:" << queue << "MTA-good\n";
    // An unknown status does not get the entry refused: the reader falls back to
    // QUEUE_STATUS_INITIAL, which the child below checks.
    std::ofstream(queue + "MTA-good") << "Device-Queue-Status:608\n";
    // The link leads to a good entry and is refused all the same, otherwise that entry would be
    // loaded twice.
    ASSERT_EQ(symlink((queue + "QZE-good").c_str(), (queue + "QZE-link").c_str()), 0);
    ASSERT_EQ(mkdir((queue + "QZE-dir").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((queue + "QZE-full").c_str(), 0755), 0);
    // The file inside keeps this folder from being removed, while the empty QZE-dir can go.
    std::ofstream(queue + "QZE-full/inside") << "x\n";
    // Each load in a process of its own, as listings are, and the sweep of
    // queue runs between them.
    for (int pass = 0; pass < 4; pass++) {
        pid_t reader = fork();
        ASSERT_GE(reader, 0);
        if (reader == 0) {
            qzm_eventq_node_t *list;
            std::vector<qzm_eventq_node_t *> entries = read_all(&list);
            bool good = entries.size() == 1 && entries[0]->event_type == QZEVENT_device_checker &&
                        entries[0]->admin.device_queue_status == QUEUE_STATUS_INITIAL;
            free_list(list);
            // A failed EXPECT in the child would not reach the parent's results, so the outcome is
            // passed as the exit status.
            _exit(good ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(reader, &status, 0), reader);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "pass " << pass;
        // An hour ahead the refused files are well past the minute for leftovers but far short of
        // the seven days they are given, so the sweep must leave them.
        QZEventMan_remove_queue_leftovers(time(nullptr) + 3600);
    }
    std::string log = slurp(root + QZEVENTMAN_LOG_FILE);
    for (const auto &c : cases)
        EXPECT_EQ(count_of(log, "refused queue file " + queue + c.name + ": " + c.why), 1u) << c.name << "\n" << log;

    // Young, they stay; past an entry's seven days they go, the good entry
    // being left to the processor's own expiry, and the full folder stays
    // with one line however often the queue runs.
    EXPECT_EQ(count_of(log, "removing queue leftover"), 0u) << log;
    // 604800 is 7 times 86400 seconds, and the extra minute puts the files clearly past it. Four
    // runs show that the folder that cannot be removed is still reported only once.
    for (int run = 0; run < 4; run++)
        QZEventMan_remove_queue_leftovers(time(nullptr) + 604800 + 60);
    EXPECT_EQ(names_in(queue), (std::vector<std::string>{".reported", "MTA-good", "QZE-full", "QZE-good"}));
    for (int pass = 0; pass < 2; pass++) {
        qzm_eventq_node_t *list;
        EXPECT_EQ(read_all(&list).size(), 1u);
        free_list(list);
    }
    log = slurp(root + QZEVENTMAN_LOG_FILE);
    EXPECT_EQ(count_of(log, "refused queue file " + queue + "QZE-full: "), 1u) << log;
    EXPECT_EQ(count_of(log, "unable to remove queue leftover " + queue + "QZE-full "), 1u) << log;
    EXPECT_EQ(count_of(log, "removing queue leftover " + queue + "QZE-dir "), 1u) << log;
    // Of the nine bad entries all but QZE-full are removed, each with one line.
    EXPECT_EQ(count_of(log, "removing queue leftover"), 8u) << log;
    // Once the folder can go it goes, and the record goes with the last file
    // it names.
    ASSERT_EQ(unlink((queue + "QZE-full/inside").c_str()), 0);
    QZEventMan_remove_queue_leftovers(time(nullptr) + 604800 + 60);
    // The .reported file remembers between processes what has been said. With QZE-full gone it has
    // nothing left to name and goes as well.
    EXPECT_EQ(names_in(queue), (std::vector<std::string>{"MTA-good", "QZE-good"}));
}

// A meta file that cannot be rewritten keeps its old text, and the failure
// is logged naming it; the entry stays modified, so freeing the list tries
// once more (and says so again when that fails too).
TEST_F(Queue, FailedMetaRewritesAreLogged)
{
    const struct {
        const char *name;
        bool *fault;
    } cases[] = {{"rename", &fail_rename}, {"write", &fail_write}};
    for (const auto &c : cases) {
        qzm_eventq_node_t *e = QZEventMan_malloc_queue_node(QZEVENT_device_checker);
        ASSERT_EQ(QZEventMan_write_to_on_disc_queue(e), 0);
        qzm_eventq_node_t *list = nullptr;
        QZEventMan_read_queue_from_disk(&list);
        ASSERT_NE(list, nullptr);
        const std::string meta = list->meta_file_path;
        const std::string before = slurp(meta);
        // The list starts with the oldest entry, so the second case can meet the first case's
        // entry again, with its failures already in the log. Only the increase is compared.
        const size_t lines = count_of(slurp(root + QZEVENTMAN_LOG_FILE), "unable to update meta file " + meta + ": ");
        *c.fault = true;
        QZEventMan_add_to_event_node_list(list, &list->admin.nodes_run_on, "node2", B_TRUE);
        QZEventMan_update_queue_status(list, QUEUE_STATUS_LOCAL_COMPLETE);
        QZEventMan_free_queue(&list);
        *c.fault = false;
        EXPECT_EQ(slurp(meta), before) << c.name;
        EXPECT_TRUE(files(queue)["TMP-"].empty()) << c.name;
        const std::string log = slurp(root + QZEVENTMAN_LOG_FILE);
        // One line comes from a failed rewrite while the list is in use and one from the last
        // attempt when it is freed. Dropping the pending change after the first failure would
        // leave only one.
        EXPECT_EQ(count_of(log, "unable to update meta file " + meta + ": "), lines + 2) << c.name << "\n" << log;
    }
}

// Writers killed at any moment leave no QZE- file that is not a whole entry
// with its meta file: the entry name appears only by the last rename.
TEST_F(Queue, KilledWritersLeaveOnlyWholeEntries)
{
    for (int round = 0; round < 20; round++) {
        // Entries pile up over the rounds, so each round waits for three more than it started
        // with. Twenty rounds give at least the 60 asked for at the end, and a round that runs
        // into its deadline makes that check fail.
        size_t before = files(queue)["QZE-"].size();
        pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            for (;;) {
                qzm_eventq_node_t *e = QZEventMan_create_pgw_event_sync_node(nullptr, QZEVENT_sync_file, nullptr);
                e->sync_file_local = strdup("/etc/a");
                e->sync_file_remote = strdup("/etc/b");
                QZEventMan_write_to_on_disc_queue(e);
            }
        }
        // Killed once it has written a few, so mostly in the middle of one.
        const time_t deadline = time(nullptr) + 60;
        while (files(queue)["QZE-"].size() < before + 3 && time(nullptr) < deadline)
            usleep(1000);
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
    }
    auto found = files(queue);
    ASSERT_GE(found["QZE-"].size(), 60u);
    for (const std::string &entry : found["QZE-"]) {
        std::string text = slurp(entry);
        EXPECT_NE(text.find("Sync-File-Remote:/etc/b\n"), std::string::npos) << entry << " holds: " << text;
        // The meta file has to be in place before the entry name appears; in the other order, a
        // kill between the two steps would leave an entry whose meta file is missing here.
        std::string meta = queue + "MTA-" + entry.substr(entry.rfind("QZE-") + 4);
        EXPECT_NE(slurp(meta).find("Queue-Reason:New PGW sync event in queue - awaiting processing.\n"), std::string::npos)
            << meta;
    }
}

// An entry's name is never taken over: when the suffix of a new meta file
// is already the name of an entry without one (a type that writes none),
// the writer makes another suffix and the older entry stays as it was.
TEST_F(Queue, ANewEntryNeverReplacesAnotherOfTheSameName)
{
    std::ofstream(queue + "QZE-taken1") << "Nodes-To-Send-To:node2\n";
    // The writer's first unique name, that of the meta file, takes "taken1" and runs into the
    // older entry; the next one takes "tmp001". After that the list is empty and the names are
    // random, so the second try finds a free one.
    forced_suffixes = {"taken1", "tmp001"};
    ASSERT_EQ(QZEventMan_write_to_on_disc_queue(QZEventMan_malloc_queue_node(QZEVENT_device_checker)), 0);
    EXPECT_EQ(slurp(queue + "QZE-taken1"), "Nodes-To-Send-To:node2\n");
    auto found = files(queue);
    EXPECT_EQ(found["QZE-"].size(), 2u);
    EXPECT_EQ(found["MTA-"].size(), 1u);
    EXPECT_TRUE(found["TMP-"].empty());
    // The meta file made under the clashing suffix must be cleaned up, or it would look as if it
    // belonged to the older entry.
    EXPECT_FALSE(access((queue + "MTA-taken1").c_str(), F_OK) == 0);
    qzm_eventq_node_t *list;
    std::vector<qzm_eventq_node_t *> entries = read_all(&list);
    // Two QZE- files are in the folder, but the older one has no Event-Type line, so the reader
    // returns just the new entry.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]->event_type, QZEVENT_device_checker);
    free_list(list);
}
