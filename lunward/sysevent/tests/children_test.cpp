// Handler children against a recording stub script: a retire entry runs
// once, completes, and is removed one run later; a missing script leaves
// the entry as it was, and so does a fork that fails, by kind; time-outs
// read the clock seam; duplicates, expiry, and removal that never leaves
// the queue folder.
#include "lunward/lib/event_queue.h"
#include "lunward/sysevent/children.h"
#include "lunward/sysevent/cluster_ops.h"
#include "lunward/sysevent/entries.h"
#include "lunward/sysevent/queue_processor.h"
#include "temp_root.h"

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

time_t fake_now;
time_t fake_clock(void)
{
    return fake_now;
}

pid_t failing_fork(void)
{
    errno = EAGAIN;
    return -1;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Children : public TempRoot {
protected:
    void SetUp() override
    {
        TempRoot::SetUp();
        mkdir(at("/opt/VNQ/QZM-5/bin").c_str(), 0755);
        record = root + "/calls";
    }
    void TearDown() override
    {
        QZEventMan_set_clock(nullptr);
        QZEventMan_set_fork(nullptr);
        qzm_child_pid_queue_t **kids = QZEventMan_get_child_queue_head();
        for (qzm_child_pid_queue_t *r = *kids; r != nullptr; r = r->next)
            kill(r->child_pid, SIGKILL);
        wait_children(kids);
        TempRoot::TearDown();
    }
    void stub(const std::string &body)
    {
        const std::string path = at(QZEVENTMAN_HANDLER_SCRIPT);
        std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> '" << record << "'\n" << body << "\n";
        chmod(path.c_str(), 0755);
    }
    std::string calls()
    {
        std::ifstream in(record);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Reaps until every child is collected.
    void wait_children(qzm_child_pid_queue_t **kids)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (*kids != nullptr && std::chrono::steady_clock::now() < deadline) {
            QZEventMan_reap_children(kids);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    qzm_eventq_node_t *load()
    {
        qzm_eventq_node_t *q = nullptr;
        QZEventMan_read_queue_from_disk(&q);
        return q;
    }
    void queue_retire(const char *path)
    {
        qzm_eventq_node_t *e = QZEventMan_malloc_queue_node(QZEVENT_device_retire);
        e->device_path = strdup(path);
        e->devid = strdup("id1,sd@n600a0b80");
        ASSERT_EQ(QZEventMan_write_to_on_disc_queue(e), 0);
    }
    std::string record;
};

TEST_F(Children, RetireRunsOnceCompletesThenLeaves)
{
    stub("exit 0");
    queue_retire("/scsi_vhci/disk@g1");
    qzm_child_pid_queue_t **kids = QZEventMan_get_child_queue_head();

    qzm_eventq_node_t *q = load();
    ASSERT_NE(q, nullptr);
    QZEventMan_handle_entry(q, q, kids, nullptr);
    EXPECT_EQ(q->admin.device_queue_status, QUEUE_STATUS_LOCAL_RUNNING);
    ASSERT_NE(*kids, nullptr);
    // A second pass while the child runs starts nothing more.
    EXPECT_EQ(QZEventMan_run_local_device_event_script(q, kids, "retire", "x", "a", "b"), 0);
    EXPECT_EQ((*kids)->next, nullptr);
    QZEventMan_free_queue(&q);

    wait_children(kids);
    EXPECT_EQ(calls(), "retire /scsi_vhci/disk@g1 id1,sd@n600a0b80\n");
    q = load();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->admin.device_queue_status, QUEUE_STATUS_LOCAL_COMPLETE);
    QZEventMan_handle_entry(q, q, kids, nullptr);
    EXPECT_TRUE(q->admin.queue_file_removed);
    QZEventMan_free_queue(&q);
    EXPECT_EQ(load(), nullptr);
    EXPECT_EQ(calls(), "retire /scsi_vhci/disk@g1 id1,sd@n600a0b80\n");
}

// A retire whose completion cannot be written to its meta file (here a
// folder stands in its way, as a full disc would) is taken off the queue at
// once: left, it would read back as never run, and run again.
TEST_F(Children, RetireWhoseCompletionCannotBeSavedIsNotRunAgain)
{
    stub("exit 0");
    queue_retire("/scsi_vhci/disk@g3");
    qzm_child_pid_queue_t **kids = QZEventMan_get_child_queue_head();
    qzm_eventq_node_t *q = load();
    ASSERT_NE(q, nullptr);
    QZEventMan_handle_entry(q, q, kids, nullptr);
    ASSERT_NE(*kids, nullptr);
    const std::string meta = q->meta_file_path;
    QZEventMan_free_queue(&q);
    ASSERT_EQ(unlink(meta.c_str()), 0);
    ASSERT_EQ(mkdir(meta.c_str(), 0755), 0);
    std::ofstream(meta + "/in-the-way") << "x\n";

    wait_children(kids);
    q = load();
    EXPECT_EQ(q, nullptr);
    if (q != nullptr) {
        QZEventMan_handle_entry(q, q, kids, nullptr);
        QZEventMan_free_queue(&q);
        wait_children(kids);
    }
    EXPECT_EQ(calls(), "retire /scsi_vhci/disk@g3 id1,sd@n600a0b80\n");
    const std::string log = slurp(at(QZEVENTMAN_LOG_FILE));
    EXPECT_NE(log.find("unable to update meta file " + meta + ": "), std::string::npos) << log;
}

TEST_F(Children, MissingScriptLeavesTheEntry)
{
    queue_retire("/scsi_vhci/disk@g2");
    qzm_child_pid_queue_t **kids = QZEventMan_get_child_queue_head();
    qzm_eventq_node_t *q = load();
    EXPECT_EQ(QZEventMan_run_local_device_event_script(q, kids, "retire", "d", q->device_path, nullptr), 13);
    EXPECT_EQ(*kids, nullptr);
    EXPECT_EQ(q->admin.device_queue_status, QUEUE_STATUS_INITIAL);
    QZEventMan_handle_entry(q, q, kids, nullptr);
    EXPECT_FALSE(q->admin.queue_file_removed);
    QZEventMan_free_queue(&q);
    q = load();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->admin.device_queue_status, QUEUE_STATUS_INITIAL);
    QZEventMan_free_queue(&q);
}

// A fork that fails starts nothing and says so: the runner hands back the
// fork's errno, so no kind counts the script as started.  Local retires and
// node recoveries stay for the next run; a retire another node asked for
// leaves no cache record (a local retire of that device must still run);
// checkers are dropped without their "started" line.
TEST_F(Children, FailedForkStartsNothingByKind)
{
    stub("exit 0");
    std::string etc = at("/opt/VNQ/QZM-5/etc");
    mkdir(etc.c_str(), 0755);
    std::ofstream(etc + "/.vcnt") << "";
    // A failed fork ran nothing: every entry waits, unchanged, for the next
    // run, and a peer's retire makes no device-cache record.
    struct Case {
        const char *name;
        qzm_eventq_node_t *(*make)();
        bool loads;              // read back from the queue folder (a peer's retire is not)
        const char *not_logged;  // in neither the log nor the live status
    } cases[] = {
        {"retire", [] { return QZEventMan_create_device_event_node(QZEVENT_device_retire, "/scsi_vhci/disk@g1", "id1"); },
         true, "unable to run device retire"},
        {"retire from a peer",
         [] { return QZEventMan_create_device_event_node(QZEVENT_device_retire_in, "/scsi_vhci/disk@g2", "id2"); },
         false, "retire failed"},
        {"node recovery", [] { return QZEventMan_malloc_queue_node(QZEVENT_QZM_public_event_machine_state); }, true,
         nullptr},
        {"device checker", QZEventMan_create_device_check_node, true, "unable to run device checker"},
        {"vCenter checker", QZEventMan_create_vcentre_check_node, true, "unable to run vCenter checker"},
    };
    QZEventMan_set_fork(failing_fork);
    qzm_child_pid_queue_t **kids = QZEventMan_get_child_queue_head();
    const std::string log_path = at("/opt/VNQ/QZM-5/log/QZEventMan.log");
    const std::string live_path = at("/opt/VNQ/QZM-5/log/QZEventMan-live.status");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(log_path.c_str());
        QZEventMan_closelog();
        QZEventMan_reset_forked_processes_count();
        qzm_eventq_node_t *q = c.make();
        ASSERT_NE(q, nullptr);
        if (c.loads) {
            ASSERT_EQ(QZEventMan_write_to_on_disc_queue(q), 0);
            q = load();
            ASSERT_NE(q, nullptr);
        }
        const long pid_before = q->admin.child_process_pid;
        EXPECT_EQ(QZEventMan_run_local_device_event_script(q, kids, "retire", "d", q->device_path, nullptr), 0);
        QZEventMan_handle_entry(q, q, kids, nullptr);
        EXPECT_EQ(q->admin.queue_file_removed, 0);
        EXPECT_EQ(q->admin.device_queue_status, QUEUE_STATUS_INITIAL);
        EXPECT_EQ(q->admin.child_process_pid, pid_before);
        QZEventMan_free_queue(&q);
        EXPECT_EQ(*kids, nullptr);
        EXPECT_EQ(*QZEventMan_get_event_cache_head(), nullptr);
        EXPECT_EQ(QZEventMan_get_forked_processes_count(), 0);
        const std::string log = slurp(log_path);
        EXPECT_NE(log.find("failed to fork queue daemon - Resource temporarily unavailable"), std::string::npos);
        if (c.not_logged != nullptr) {
            EXPECT_EQ(log.find(c.not_logged), std::string::npos);
            EXPECT_EQ(slurp(live_path).find(c.not_logged), std::string::npos);
        }
        q = load();
        EXPECT_EQ(q != nullptr, c.loads);
        if (q != nullptr) {
            EXPECT_EQ(q->admin.device_queue_status, QUEUE_STATUS_INITIAL);
        }
        for (qzm_eventq_node_t *e = q; e != nullptr; e = e->next)
            QZEventMan_delete_all_queue_files(e);
        QZEventMan_free_queue(&q);
    }
    EXPECT_EQ(calls(), "");
}

TEST_F(Children, OtherKindsAreRemovedWhenTheirChildEnds)
{
    stub("exit 2");
    qzm_eventq_node_t *e = QZEventMan_malloc_queue_node(QZEVENT_device_checker);
    ASSERT_EQ(QZEventMan_write_to_on_disc_queue(e), 0);
    qzm_child_pid_queue_t **kids = QZEventMan_get_child_queue_head();
    qzm_eventq_node_t *q = load();
    QZEventMan_handle_entry(q, q, kids, nullptr);
    QZEventMan_free_queue(&q);
    wait_children(kids);
    EXPECT_EQ(calls(), "check-devices\n");
    EXPECT_EQ(load(), nullptr);
}

rpc_connections_t no_peers;
rpc_connections_t *connect_to_no_peers(struct timeval, struct timeval, int)
{
    return &no_peers;
}
void keep_connections(rpc_connections_t *) {}

// A whole queue run collects a handler that has ended: its outcome goes to
// the main log (the live status keeps only the latest line), as an error
// only when the script failed; and a child collected in the run is not
// taken for one that went away.
TEST_F(Children, EachHandlersOutcomeIsInTheMainLogAnErrorOnlyForAFailure)
{
    QZEventMan_cluster_ops_t ops = *QZEventMan_cluster_ops();
    ops.connect_all = connect_to_no_peers;
    ops.disconnect_all = keep_connections;
    QZEventMan_set_cluster_ops(&ops);
    struct {
        const char *script;
        const char *outcome;
        const char *tag;
    } cases[] = {
        {"exit 0", "completed code 0 for queue file", "[QuINF]"},
        {"exit 2", "completed code '2 - No such file or directory' for queue file", "[QuERR]"},
    };
    const std::string log_path = at(QZEVENTMAN_LOG_FILE);
    qzm_child_pid_queue_t **kids = QZEventMan_get_child_queue_head();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        stub(c.script);
        unlink(log_path.c_str());
        QZEventMan_closelog();
        ASSERT_EQ(QZEventMan_write_to_on_disc_queue(QZEventMan_malloc_queue_node(QZEVENT_device_checker)), 0);
        qzm_eventq_node_t *q = load();
        ASSERT_NE(q, nullptr);
        QZEventMan_handle_entry(q, q, kids, nullptr);
        QZEventMan_free_queue(&q);
        ASSERT_NE(*kids, nullptr);
        const pid_t pid = (*kids)->child_pid;
        siginfo_t ended = {};
        ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOWAIT), 0);

        QZEventMan_run_queue_once(10);
        EXPECT_EQ(*kids, nullptr);
        EXPECT_EQ(load(), nullptr);
        const std::string log = slurp(log_path);
        const std::string line = "child process [" + std::to_string(pid) + "] 'check devices:check-devices' ";
        size_t at_line = log.find(line + c.outcome);
        ASSERT_NE(at_line, std::string::npos) << log;
        size_t start = log.rfind('\n', at_line);
        const std::string whole = log.substr(start + 1, log.find('\n', at_line) - start - 1);
        EXPECT_NE(whole.find(c.tag), std::string::npos) << whole;
        EXPECT_EQ(log.find("Yikes"), std::string::npos) << log;
        EXPECT_EQ(log.find("[QuERR]") != std::string::npos, std::string(c.tag) == "[QuERR]") << log;
    }
    QZEventMan_set_cluster_ops(nullptr);
}

// The processor ignores SIGPIPE after its first connection to the nodes;
// the script starts with the default (SigIgn bit 13), while the SIGUSR2 a
// run ignores stays ignored in it (bit 12).
TEST_F(Children, ScriptStartsWithDefaultSigpipe)
{
    const std::string seen = root + "/sigign";
    stub("m=$(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\n"
         "echo \"pipe=$(( (0x$m >> 12) & 1 )) usr2=$(( (0x$m >> 11) & 1 ))\" > '" + seen + "'");
    struct sigaction ignore = {}, saved_pipe, saved_usr2;
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &saved_pipe), 0);
    ASSERT_EQ(sigaction(SIGUSR2, &ignore, &saved_usr2), 0);
    qzm_eventq_node_t *e = QZEventMan_malloc_queue_node(QZEVENT_device_checker);
    ASSERT_EQ(QZEventMan_write_to_on_disc_queue(e), 0);
    qzm_child_pid_queue_t **kids = QZEventMan_get_child_queue_head();
    qzm_eventq_node_t *q = load();
    QZEventMan_handle_entry(q, q, kids, nullptr);
    QZEventMan_free_queue(&q);
    sigaction(SIGPIPE, &saved_pipe, nullptr);
    sigaction(SIGUSR2, &saved_usr2, nullptr);
    wait_children(kids);
    EXPECT_EQ(calls(), "check-devices\n");
    EXPECT_EQ(slurp(seen), "pipe=0 usr2=1\n");
}

TEST_F(Children, TimeOutsFollowTheClock)
{
    stub("trap '' USR1; exec sleep 60");
    queue_retire("/scsi_vhci/disk@g3");
    fake_now = 1000000;
    QZEventMan_set_clock(fake_clock);
    qzm_child_pid_queue_t **kids = QZEventMan_get_child_queue_head();
    qzm_eventq_node_t *q = load();
    QZEventMan_handle_entry(q, q, kids, nullptr);
    QZEventMan_free_queue(&q);
    ASSERT_NE(*kids, nullptr);
    struct Step {
        time_t now;
        int usr1, kill;
    } steps[] = {{1000300, 0, 0}, {1000301, 1, 0}, {1000302, 2, 0}, {1000303, 2, 1}, {1000304, 2, 2}};
    for (const auto &s : steps) {
        fake_now = s.now;
        QZEventMan_check_for_child_timeout(*kids, 300);
        EXPECT_EQ((*kids)->SIGUSR1_sent, s.usr1) << s.now;
        EXPECT_EQ((*kids)->SIGKILL_sent, s.kill) << s.now;
    }
    wait_children(kids);
    // Killed by the queue processor: the entry is left for the hung check,
    // which drops it as its child is gone.
    q = load();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->admin.device_queue_status, QUEUE_STATUS_LOCAL_RUNNING);
    QZEventMan_free_queue(&q);
    QZEventMan_check_for_queue_entries_waiting_on_non_existent_or_hung_children(360);
    EXPECT_EQ(load(), nullptr);
}

TEST_F(Children, DuplicatesByType)
{
    struct Case {
        queue_entry_t type;
        const char *pool_a, *pool_b;
        uint64_t guid_a, guid_b;
        bool duplicate;
    } cases[] = {
        {QZEVENT_zpool_cache_sync, "tank", "tank", 1, 1, true},
        {QZEVENT_zpool_cache_sync, "tank", "tank", 1, 2, false},
        {QZEVENT_zpool_cache_sync, "tank", "pool", 1, 1, false},
        {QZEVENT_device_checker, nullptr, nullptr, 0, 0, true},
        {QZEVENT_vCenter_connection_lost, nullptr, nullptr, 0, 0, true},
        {QZEVENT_device_retire, nullptr, nullptr, 0, 0, false},
    };
    for (const auto &c : cases) {
        qzm_eventq_node_t *a = QZEventMan_malloc_queue_node(c.type);
        qzm_eventq_node_t *b = QZEventMan_malloc_queue_node(c.type);
        a->pool_name = c.pool_a ? strdup(c.pool_a) : nullptr;
        b->pool_name = c.pool_b ? strdup(c.pool_b) : nullptr;
        a->pool_guid = c.guid_a;
        b->pool_guid = c.guid_b;
        a->next = b;
        EXPECT_EQ(QZEventMan_mark_duplicates(a) == B_TRUE, c.duplicate) << c.type;
        EXPECT_EQ(b->admin.duplicate != 0, c.duplicate) << c.type;
        EXPECT_EQ(a->admin.duplicate, 0);
        a->next = nullptr;
        QZEventMan_free_queue_node(a);
        QZEventMan_free_queue_node(b);
    }
}

// The pass asks once whether its per-pair trace is wanted: the debug
// marker still switches the trace on, and without it nothing is written.
TEST_F(Children, DuplicateTraceFollowsTheDebugMarker)
{
    auto pass = [&] {
        qzm_eventq_node_t *a = QZEventMan_malloc_queue_node(QZEVENT_device_retire);
        qzm_eventq_node_t *b = QZEventMan_malloc_queue_node(QZEVENT_device_retire);
        a->queue_file = strdup("QZE-first");
        b->queue_file = strdup("QZE-second");
        a->next = b;
        QZEventMan_mark_duplicates(a);
        a->next = nullptr;
        QZEventMan_free_queue_node(a);
        QZEventMan_free_queue_node(b);
        std::ifstream in(at("/opt/VNQ/QZM-5/log/QZEventMan.log"));
        std::stringstream s;
        s << in.rdbuf();
        return s.str().find("comparing QZE-first against QZE-second for duplication.") != std::string::npos;
    };
    QZEventMan_setdebug(0);
    EXPECT_FALSE(pass());
    std::ofstream(at("/tmp/.qzeventman-full-debug-on")) << "";
    EXPECT_TRUE(pass());
}

TEST_F(Children, RemovalStaysInsideTheQueueFolder)
{
    const std::string outside = root + "/precious";
    std::ofstream(outside) << "keep";
    const std::string folder = at("/opt/VNQ/QZM-5/event-queue/");
    for (const std::string &path : {outside, folder + "../precious", folder + "sub/QZE-x", folder + ".."}) {
        qzm_eventq_node_t *e = QZEventMan_malloc_queue_node(QZEVENT_QZM_public_event_sync_out);
        e->queue_file = strdup(path.c_str());
        e->meta_file_path = strdup(path.c_str());
        e->json_file_path = strdup(path.c_str());
        QZEventMan_delete_all_queue_files(e);
        EXPECT_TRUE(e->admin.queue_file_removed);
        QZEventMan_free_queue_node(e);
    }
    EXPECT_EQ(access(outside.c_str(), F_OK), 0);
}

TEST_F(Children, EntriesOlderThanSevenDaysExpire)
{
    fake_now = 2000000000;
    QZEventMan_set_clock(fake_clock);
    qzm_eventq_node_t *old_one = QZEventMan_malloc_queue_node(QZEVENT_zpool_destroy);
    qzm_eventq_node_t *young = QZEventMan_malloc_queue_node(QZEVENT_zpool_destroy);
    old_one->queued_time = fake_now - 604801;
    young->queued_time = fake_now - 604800;
    old_one->next = young;
    QZEventMan_remove_old_files_from_queue(old_one);
    EXPECT_TRUE(old_one->admin.queue_file_removed);
    EXPECT_FALSE(young->admin.queue_file_removed);
    old_one->next = nullptr;
    QZEventMan_free_queue_node(old_one);
    QZEventMan_free_queue_node(young);
}

}  // namespace
