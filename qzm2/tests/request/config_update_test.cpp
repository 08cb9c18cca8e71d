// Rolling a configuration out through the @L requests, as a careless or
// unlucky operator would: uploads that end half-way, restarts the daemon
// could not survive, and two operators whose steps interleave. What must
// hold throughout: etc/config is a whole file this host can start on, the
// file the daemon runs is never lost, and a refused step touches nothing.
#include "request_test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <map>
#include <string>

#include "qzmlib/crc16.h"
#include "request_config_update.h"
#include "shared_segment.h"

using namespace request_test;

namespace {

const std::string key_a = "operator-a-key-0123456789";
const std::string key_b = "operator-b-key-9876543210";

class ConfigUpdate : public RequestFixture {
protected:
    void SetUp() override
    {
        RequestFixture::SetUp();
        SKIP_UNLESS_HOST_CAN_BE_NAMED();
        make_restart_program();
        running = read_file("etc/config");
    }
    // The daemon runs a file that this host can start on.
    std::string config_text() override { return good("running"); }

    // A file the checker accepts for the host the tests run on.
    static std::string good(const std::string &name) { return config_for_this_host(name); }

    std::string upload(const std::string &key, const std::string &text)
    {
        crc16 crc;
        char crc_text[8];
        snprintf(crc_text, sizeof crc_text, "%x", crc.block(text.data(), text.size()));
        return serve(authed("@LN " + key + " " + std::to_string(text.size()) + " " + crc_text, text));
    }

    // The configuration files in etc/, by name.
    std::map<std::string, std::string> files()
    {
        std::map<std::string, std::string> out;
        DIR *dir = opendir((root + "/etc").c_str());
        while (struct dirent *e = dir ? readdir(dir) : nullptr) {
            std::string name = e->d_name;
            if (name.find("config") != std::string::npos)
                out[name] = read_file("etc/" + name);
        }
        if (dir)
            closedir(dir);
        return out;
    }

    std::string running;  // the text of the file the daemon parsed
};

}  // namespace

TEST_F(ConfigUpdate, UploadKilledHalfWayLeavesNothingToCommit)
{
    // The request child dies in the middle of the transfer (its time-out,
    // kill -9): whatever it wrote must not be there for a commit.
    config.poll_time = 60;  // the child waits for the rest, not for a time-out
    ASSERT_EQ(serve(authed("@LL " + key_a)), "a");
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pair[1]);
        serve(authed("@LN " + key_a + " 4096 ffff", std::string(1000, '#')), pair[0]);
        _exit(0);
    }
    close(pair[0]);
    // Once the child holds a file in etc/ it has written or is writing.
    std::string etc = std::filesystem::canonical(root + "/etc").string();
    auto holds_file_in_etc = [&] {
        std::string fds = "/proc/" + std::to_string(child) + "/fd";
        DIR *dir = opendir(fds.c_str());
        bool found = false;
        while (struct dirent *e = dir ? readdir(dir) : nullptr) {
            char target[4096];
            ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind(etc + "/", 0) == 0)
                found = true;
        }
        if (dir)
            closedir(dir);
        return found;
    };
    for (int i = 0; i < 3000 && !holds_file_in_etc(); ++i)
        usleep(10000);
    ASSERT_TRUE(holds_file_in_etc());
    kill(child, SIGKILL);
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    close(pair[1]);
    EXPECT_FALSE(exists("etc/config.new"));
    EXPECT_EQ(serve(authed("@LC " + key_a)), "d No such file or directory\n");
    EXPECT_EQ(files(), (std::map<std::string, std::string>{{"config", running}}));
}

TEST_F(ConfigUpdate, CommitAndRestartRefuseAFileThisHostCannotRun)
{
    struct Case {
        const char *name;
        std::string text;
        std::string reason;  // the start of the refusal's text
    } cases[] = {
        {"unknown keyword", "CLUSTER_NAME x\nPOLL_TIMEOUT 2\n" + good("x").substr(15),
         ":2: syntax error"},
        {"typo in a machine list", good("x") + "SERVICE web 10.0.0.5 \"w\"\n  IPDEVICE eth0\n  SERVER " +
                                       this_host() + "\n  SERVER pear\n",
         "SERVER reference to unknown machine"},
        {"no section for this host", "CLUSTER_NAME x\nMACHINE other1 10.0.0.1\n  NET other2\n"
                                     "MACHINE other2 10.0.0.2\n  NET other1\n",
         "This host ("},
    };
    ASSERT_EQ(serve(authed("@LL " + key_a)), "a");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(upload(key_a, c.text)[0], 'a');
        std::string reply = serve(authed("@LC " + key_a));
        EXPECT_EQ(reply.substr(0, 2), "d ") << reply;
        EXPECT_NE(reply.find(c.reason), std::string::npos) << reply;
        EXPECT_EQ(read_file("etc/config"), running);
        EXPECT_FALSE(exists("etc/config.active"));
        // A file put in place by hand is refused by the restart, which
        // touches no file and leaves the daemon as it was.
        write_file("etc/config", c.text);
        auto before = files();
        for (const char *restart : {"@LH ", "@LR "}) {
            reply = serve(authed(restart + key_a));
            EXPECT_EQ(reply.substr(0, 2), "d ") << reply;
            EXPECT_NE(reply.find(c.reason), std::string::npos) << reply;
            EXPECT_EQ(action_word_get(), 0u);
            EXPECT_EQ(files(), before);
        }
        write_file("etc/config", running);
    }
}

TEST_F(ConfigUpdate, RestartRefusedWithoutARunnableRestartProgram)
{
    ASSERT_EQ(serve(authed("@LL " + key_a)), "a");
    ASSERT_EQ(upload(key_a, good("next"))[0], 'a');
    ASSERT_EQ(serve(authed("@LC " + key_a)), "a");
    const std::string program = root + "/bin/reconfigure";
    // An executable file that exec refuses all the same: the daemon would be
    // gone and its services without a monitor.
    auto script = [&](const std::string &text) {
        return [&, text] {
            unlink(program.c_str());
            write_file("bin/reconfigure", text);
            chmod(program.c_str(), 0755);
        };
    };
    struct Case {
        const char *name;
        std::function<void()> make;
        std::string reply;
    } cases[] = {
        {"missing", [&] { unlink(program.c_str()); }, "d " + program + ": No such file or directory\n"},
        {"not executable", [&] { write_file("bin/reconfigure", "#!/bin/sh\n"); chmod(program.c_str(), 0644); },
         "d " + program + ": Permission denied\n"},
        {"a directory", [&] { unlink(program.c_str()); mkdir(program.c_str(), 0755); },
         "d " + program + ": not a regular file\n"},
        {"empty", script(""), "d " + program + ": Exec format error (an empty file)\n"},
        {"saved with CRLF line ends", script("#!/bin/sh\r\nexec /opt/VNQ/QZM-5/bin/qzmmon \"$@\"\r\n"),
         "d " + program + ": interpreter /bin/sh\\r: No such file or directory\n"},
        {"interpreter that does not exist", script("#!/usr/bin/no-such-shell -e\n"),
         "d " + program + ": interpreter /usr/bin/no-such-shell: No such file or directory\n"},
        {"interpreter not executable", script("#!" + root + "/etc/config\n"),
         "d " + program + ": interpreter " + root + "/etc/config: Permission denied\n"},
        {"no #! line", script("exec /opt/VNQ/QZM-5/bin/qzmmon \"$@\"\n"),
         "d " + program + ": Exec format error (neither a program nor a script with a #! line)\n"},
    };
    auto before = files();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        for (const char *restart : {"@LH ", "@LR "}) {
            EXPECT_EQ(serve(authed(restart + key_a)), c.reply);
            EXPECT_EQ(action_word_get(), 0u);
            EXPECT_EQ(files(), before);
        }
        rmdir(program.c_str());
    }
    // The holder can still back out.
    EXPECT_EQ(serve(authed("@LB " + key_a)), "a");
    EXPECT_EQ(read_file("etc/config"), running);
}

// What exec runs passes: a script whose #! line (blanks and an argument
// allowed) names a program, or a script, or a program itself.
TEST_F(ConfigUpdate, RestartProgramThatExecRunsPasses)
{
    const std::string program = root + "/bin/reconfigure", inner = root + "/bin/inner";
    write_file("bin/inner", "#!/bin/sh\nexec \"$@\"\n");
    chmod(inner.c_str(), 0755);
    std::ifstream elf("/bin/true", std::ios::binary);
    std::string true_program((std::istreambuf_iterator<char>(elf)), std::istreambuf_iterator<char>());
    ASSERT_GT(true_program.size(), 4u);
    for (const std::string &text : {std::string("#!/bin/sh\n"), std::string("#! /bin/sh -e\nexit 0\n"),
                                    std::string("#!\t/bin/sh"), "#!" + inner + "\n", true_program}) {
        SCOPED_TRACE(text.substr(0, 20));
        unlink(program.c_str());
        write_file("bin/reconfigure", text);
        chmod(program.c_str(), 0755);
        std::string reason;
        EXPECT_EQ(restart_program_ready(&reason), 0) << reason;
    }
}

TEST_F(ConfigUpdate, RestartWithoutTheLockTouchesNoFile)
{
    ASSERT_EQ(serve(authed("@LL " + key_a)), "a");
    ASSERT_EQ(upload(key_a, good("next"))[0], 'a');
    ASSERT_EQ(serve(authed("@LC " + key_a)), "a");
    auto before = files();
    EXPECT_EQ(serve(authed("@LH " + key_b)), "m admin\n");
    EXPECT_EQ(serve(authed("@LR " + key_b)), "m admin\n");
    EXPECT_EQ(action_word_get(), 0u);
    EXPECT_EQ(files(), before);
    // The holder's back-out still finds the file it set aside.
    EXPECT_EQ(serve(authed("@LB " + key_a)), "a");
    EXPECT_EQ(read_file("etc/config"), running);
}

TEST_F(ConfigUpdate, CommittedAndRunningFilesSurviveAnotherOperator)
{
    // Operator A commits X and goes away (client killed, restart refused):
    // etc/config.active stays behind, etc/config is X, which never ran.
    const std::string x = good("x"), y = good("y");
    auto a_commits_and_leaves = [&] {
        ASSERT_EQ(serve(authed("@LL " + key_a)), "a");
        ASSERT_EQ(upload(key_a, x)[0], 'a');
        ASSERT_EQ(serve(authed("@LC " + key_a)), "a");
        ASSERT_EQ(serve(authed("@LU " + key_a)), "a");
    };

    // B uploads Y and backs out to abandon it: back to the running file,
    // and A's X kept as the newest generation.
    a_commits_and_leaves();
    ASSERT_EQ(serve(authed("@LL " + key_b)), "a");
    ASSERT_EQ(upload(key_b, y)[0], 'a');
    EXPECT_EQ(serve(authed("@LB " + key_b)), "a");
    EXPECT_EQ(read_file("etc/config"), running);
    EXPECT_EQ(read_file("etc/config.old.0"), x);
    // Backing out again changes nothing.
    auto settled = files();
    EXPECT_EQ(serve(authed("@LB " + key_b)), "a");
    EXPECT_EQ(files(), settled);
    ASSERT_EQ(serve(authed("@LU " + key_b)), "a");

    // A again; now B commits Y over X: the running file stays set aside,
    // X goes to the generations, and B's restart makes the running file
    // generation 0.
    for (const auto &[name, text] : files())
        if (name != "config")
            unlink((root + "/etc/" + name).c_str());
    a_commits_and_leaves();
    ASSERT_EQ(serve(authed("@LL " + key_b)), "a");
    ASSERT_EQ(upload(key_b, y)[0], 'a');
    EXPECT_EQ(serve(authed("@LC " + key_b)), "a");
    EXPECT_EQ(read_file("etc/config"), y);
    EXPECT_EQ(read_file("etc/config.active"), running);
    EXPECT_EQ(read_file("etc/config.old.0"), x);
    EXPECT_EQ(serve(authed("@LH " + key_b)), "a");
    EXPECT_EQ(files(), (std::map<std::string, std::string>{
                           {"config", y}, {"config.old.0", running}, {"config.old.1", x}}));
}

TEST_F(ConfigUpdate, BackOutFindsTheRunningFileOrRefuses)
{
    ASSERT_EQ(serve(authed("@LL " + key_a)), "a");
    // A stale etc/config.active that is not the running file, and the
    // running file kept only as a generation (a restart that was taken
    // back after it kept it).
    write_file("etc/config.active", "stale\n");
    write_file("etc/config.old.0", running);
    write_file("etc/config", good("committed"));
    EXPECT_EQ(serve(authed("@LB " + key_a)), "a");
    EXPECT_EQ(read_file("etc/config"), running);
    EXPECT_EQ(read_file("etc/config.old.0"), good("committed"));
    EXPECT_EQ(read_file("etc/config.old.1"), running);
    EXPECT_EQ(read_file("etc/config.active"), "stale\n");
    // No copy of the running file anywhere: refused, nothing moved.
    write_file("etc/config", good("committed"));
    unlink((root + "/etc/config.old.1").c_str());
    auto before = files();
    EXPECT_EQ(serve(authed("@LB " + key_a)).substr(0, 2), "d ");
    EXPECT_EQ(files(), before);
}

TEST_F(ConfigUpdate, RestartWithoutCommitKeepsTheRunningFile)
{
    // A restart on the same file: generation 0 is still the file that ran.
    write_file("etc/config.old.0", "older\n");
    ASSERT_EQ(serve(authed("@LL " + key_a)), "a");
    EXPECT_EQ(serve(authed("@LH " + key_a)), "a");
    EXPECT_EQ(files(), (std::map<std::string, std::string>{
                           {"config", running}, {"config.old.0", running}, {"config.old.1", "older\n"}}));
}

// Unlocking withdraws a hot restart that has not begun (it waits for a
// script): nothing would carry it out later, when the nodes no longer
// expect it.
TEST_F(ConfigUpdate, UnlockWithdrawsAHotRestartThatWaits)
{
    ASSERT_EQ(serve(authed("@LL " + key_a)), "a");
    ASSERT_EQ(serve(authed("@LH " + key_a)), "a");
    ASSERT_EQ(action_word_get(), unsigned(QZM_ACTION_HOT_RESTART | QZM_ACTION_EXIT));
    // The parent took the exit bit back while a script runs.
    action_word_clear_bits(QZM_ACTION_EXIT);
    EXPECT_EQ(serve(authed("@LU " + key_a)), "a");
    EXPECT_EQ(action_word_get(), 0u);
    EXPECT_FALSE(ll_locked());
}

namespace {
int disc_full(int) { errno = ENOSPC; return -1; }
}  // namespace

// A full disc while a back-out copies the running file out of the
// generations: refused, and etc/config still the committed file (a node
// left without one would boot into bootstrap mode).
TEST_F(ConfigUpdate, BackOutOnAFullDiscLosesNoFile)
{
    ASSERT_EQ(serve(authed("@LL " + key_a)), "a");
    write_file("etc/config.old.0", running);
    write_file("etc/config", good("committed"));
    auto before = files();
    config_update_sync = disc_full;
    std::string reply = serve(authed("@LB " + key_a));
    config_update_sync = fsync;
    EXPECT_EQ(reply.substr(0, 2), "d ") << reply;
    EXPECT_NE(reply.find(strerror(ENOSPC)), std::string::npos) << reply;
    EXPECT_EQ(files(), before);
    // With room again the same back-out goes through.
    EXPECT_EQ(serve(authed("@LB " + key_a)), "a");
    EXPECT_EQ(read_file("etc/config"), running);
    EXPECT_EQ(read_file("etc/config.old.0"), good("committed"));
}

// What a hurried operator leaves in etc/ by hand: a FIFO as etc/config (the
// checker would wait for a writer) or among the files a back-out looks
// through, and a checker that hangs. Each step answers in time: refused
// with the reason, or carried out with the regular files.
TEST_F(ConfigUpdate, NothingInEtcHoldsARequestOpen)
{
    ASSERT_EQ(serve(authed("@LL " + key_a)), "a");
    const std::string committed = good("committed");
    struct Case {
        const char *fifo;
        std::map<std::string, std::string> files;
        const char *request;
        std::string reply;
        std::string config_after;
    } cases[] = {
        {"config", {}, "@LH ", "d " + root + "/etc/config: not a regular file\n", "<fifo>"},
        {"config", {}, "@LR ", "d " + root + "/etc/config: not a regular file\n", "<fifo>"},
        {"config.active", {{"config", committed}, {"config.old.0", running}}, "@LB ", "a", running},
        {"config.old.0", {{"config", committed}, {"config.old.1", running}}, "@LB ", "a", running},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.request) + c.fifo);
        for (const auto &[name, text] : files())
            unlink((root + "/etc/" + name).c_str());
        for (const auto &[name, text] : c.files)
            write_file("etc/" + name, text);
        const std::string fifo = root + "/etc/" + c.fifo;
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        // Should a step open the FIFO, a writer comes and, after a while,
        // ends it with an empty file, so that the test fails, not hangs.
        std::atomic<bool> done{false}, opened{false};
        std::thread writer([&] {
            for (int i = 0; i < 200 && !done; ++i) {
                int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    opened = true;
                    usleep(3000000);
                    close(fd);
                    return;
                }
                usleep(50000);
            }
        });
        std::string reply = serve(authed(c.request + key_a));
        done = true;
        writer.join();
        EXPECT_EQ(reply, c.reply);
        EXPECT_FALSE(opened) << "the request waited on the FIFO";
        EXPECT_EQ(action_word_get(), 0u);
        struct stat st;
        if (c.config_after == "<fifo>")
            EXPECT_TRUE(lstat((root + "/etc/config").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
        else
            EXPECT_EQ(read_file("etc/config"), c.config_after);
        // files() reads each file: the FIFO goes first, wherever the step
        // moved it.
        for (const auto &entry : std::filesystem::directory_iterator(root + "/etc"))
            if (entry.is_fifo())
                std::filesystem::remove(entry.path());
    }

    for (const auto &[name, text] : files())
        unlink((root + "/etc/" + name).c_str());
    write_file("etc/config", running);
    write_file("bin/hanging-check", "#!/bin/sh\nexec sleep 20\n");
    chmod((root + "/bin/hanging-check").c_str(), 0755);
    std::string hanging = root + "/bin/hanging-check";
    config_check_program = hanging.c_str();
    unsigned limit = config_check_seconds;
    config_check_seconds = 1;
    time_t started = time(nullptr);
    std::string reply = serve(authed("@LR " + key_a));
    time_t took = time(nullptr) - started;
    config_check_seconds = limit;
    EXPECT_EQ(reply, "d the check of " + root + "/etc/config did not end within 1 s\n");
    EXPECT_LT(took, 15);
    EXPECT_EQ(action_word_get(), 0u);
}
