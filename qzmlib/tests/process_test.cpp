// Lock files across processes and the small process helpers.
#include "qzmlib/lockfile.h"
#include "qzmlib/process.h"
#include "qzmlib/tests/scratch_dir.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string temp_path(const char *stem)
{
    std::string dir = scratch_dir("process");
    EXPECT_FALSE(dir.empty());
    return dir + "/" + stem;
}

// A child that takes the lock and waits; returns its pid once it holds it.
pid_t hold_lock_in_child(const std::string &path, int *release_fd)
{
    int ready[2], release[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(release), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(release[1]);  // so the parent's close is seen as end of file
        close(ready[0]);
        long fd = make_lock(path.c_str());
        char c = fd >= 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(release[0], &c, 1);
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    close(ready[0]);
    *release_fd = release[1];
    return pid;
}

TEST(qzmlibLockFile, HeldByAnotherProcess)
{
    std::string path = temp_path("qzmmon.pid");
    EXPECT_EQ(check_lock(path.c_str()), 0);  // absent

    int release;
    pid_t holder = hold_lock_in_child(path, &release);
    EXPECT_EQ(check_lock(path.c_str()), holder);
    errno = 0;
    EXPECT_EQ(make_lock(path.c_str()), -3);
    EXPECT_EQ(errno, holder);

    close(release);
    int status;
    waitpid(holder, &status, 0);
    // The dead holder's pid stays in the file, but the lock is free.
    EXPECT_EQ(check_lock(path.c_str()), 0);
    long fd = make_lock(path.c_str());
    ASSERT_GE(fd, 0);
    char buf[32] = {};
    int rfd = open(path.c_str(), O_RDONLY);
    ASSERT_GT(read(rfd, buf, sizeof buf - 1), 0);
    close(rfd);
    EXPECT_EQ(std::string(buf), std::to_string(getpid()) + "\n");
    EXPECT_NE(fcntl(static_cast<int>(fd), F_GETFD) & FD_CLOEXEC, 0);
    close(static_cast<int>(fd));
}

TEST(qzmlibLockFile, HolderIsNamedWhateverTheFileSays)
{
    std::string path = temp_path("nopid");
    int release;
    pid_t holder = hold_lock_in_child(path, &release);
    // Emptied, then naming another process, behind the holder's back: the
    // holder is still the one named.
    for (const char *text : {"", "1\n"}) {
        int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, text, strlen(text)), (ssize_t)strlen(text));
        close(fd);
        EXPECT_EQ(check_lock(path.c_str()), holder) << '"' << text << '"';
        errno = 1234;
        EXPECT_EQ(make_lock(path.c_str()), -3);
        EXPECT_EQ(errno, holder);
    }
    close(release);
    waitpid(holder, nullptr, 0);
}

TEST(qzmlibLockFile, UnrecordablePidGivesTheLockUp)
{
    // A file that may not grow stands in for a full file system.
    std::string path = temp_path("full.pid");
    pid_t child = fork();
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit none{0, 0};
        setrlimit(RLIMIT_FSIZE, &none);
        errno = 0;
        long r = make_lock(path.c_str());
        int err = errno;
        _exit(r == -4 && err == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_STREQ(lock_error_message(-4), "Failed to write the pid to lock file `%s': %s\n");
}

TEST(qzmlibLockFile, OpenFailuresAndMessages)
{
    EXPECT_EQ(make_lock("/nonexistent-dir/x.pid"), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(check_lock("/nonexistent-dir/x.pid"), 0);
    EXPECT_STREQ(lock_error_message(-1), "Failed to open lock file `%s': %s\n");
    EXPECT_STREQ(lock_error_message(-2), "Failed to lock file `%s': %s\n");
    EXPECT_STREQ(lock_error_message(-3), "Can't lock %s: already locked!\n");
    EXPECT_STREQ(lock_error_message(5), "[unknown lock file error]");

    std::string path = temp_path("pid");
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(write(fd, "123abc", 6), 6);
    lseek(fd, 0, SEEK_SET);
    EXPECT_EQ(read_pid(fd), 123);
    EXPECT_EQ(read_pid(fd), 0);  // at the end: nothing read
    errno = EPERM;
    EXPECT_EQ(close_preserving_errno(fd), 0);
    EXPECT_EQ(errno, EPERM);
}

TEST(qzmlibProcess, NomemExitsWithStatusOne)
{
    EXPECT_EXIT(nomem("pool.cpp", 42), testing::ExitedWithCode(1), "\npool.cpp:42: memory allocation failure\n");
}

TEST(qzmlibProcess, Putenv2)
{
    char *s = putenv2("QZMLIB_TEST_VAR", "a=b");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "QZMLIB_TEST_VAR=a=b");
    EXPECT_STREQ(getenv("QZMLIB_TEST_VAR"), "a=b");
    EXPECT_EQ(putenv2(nullptr, "x"), nullptr);
    EXPECT_EQ(putenv2("QZMLIB_TEST_VAR", nullptr), nullptr);
    EXPECT_STREQ(getenv("QZMLIB_TEST_VAR"), "a=b");
}

void on_alarm(int) {}

TEST(qzmlibProcess, TvsleepAndGrabMemory)
{
    EXPECT_EQ(tvsleep(0, 0), 0);
    EXPECT_EQ(tvsleep(0, 1000), 0);
    struct sigaction sa {};
    sa.sa_handler = on_alarm;  // no SA_RESTART: the wait ends early
    sigaction(SIGALRM, &sa, nullptr);
    ualarm(20000, 0);
    EXPECT_EQ(tvsleep(5, 0), -1);
    signal(SIGALRM, SIG_DFL);

    EXPECT_EQ(grab_memory(102400, 153600), 1);
    EXPECT_EQ(grab_memory(0, 0), 1);
    long words[4];
    mark_memory(words, 4);
    EXPECT_EQ(words[0], 3);
    EXPECT_EQ(words[3], 0);
}

TEST(qzmlibProcess, RealtimeRoundTrip)
{
    int r = realtime(0);
    if (r == 0) {
        EXPECT_EQ(sched_getscheduler(0), SCHED_RR);
        EXPECT_EQ(realtime(-1), 0);
    } else {
        EXPECT_EQ(r, -2);  // not allowed here
    }
    EXPECT_EQ(sched_getscheduler(0), SCHED_OTHER);
}

// A command name may hold blanks and brackets (a process names itself): the
// fields after it are found all the same, and a process that is gone has none.
TEST(qzmlibProcess, StatFieldsAfterAnyCommandName)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        prctl(PR_SET_NAME, "a) b (c) 1 2");
        close(ready[0]);
        close(ready[1]);
        for (;;)
            pause();
    }
    close(ready[1]);
    char byte;
    EXPECT_EQ(read(ready[0], &byte, 1), 0);  // named and in its session
    close(ready[0]);
    std::vector<std::string> fields = process_stat_fields(pid);
    ASSERT_GE(fields.size(), 20u);
    EXPECT_TRUE(fields[0] == "S" || fields[0] == "R") << fields[0];
    EXPECT_EQ(fields[1], std::to_string(getpid()));
    EXPECT_EQ(fields[2], std::to_string(pid));  // its group
    EXPECT_EQ(fields[3], std::to_string(pid));  // its session
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_TRUE(process_stat_fields(pid).empty());
}

// A child that takes the real and effective uid given (only root may), then
// waits for its pipe to close; its pid.
pid_t child_running_as(uid_t real, uid_t effective, int *release_fd)
{
    int ready[2], release[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(release), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(release[1]);
        close(ready[0]);
        char c = setresuid(real, effective, effective) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &c, 1);
        (void)!read(release[0], &c, 1);
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    close(ready[0]);
    *release_fd = release[1];
    return pid;
}

// The user a process runs as is read from the kernel, real and effective
// alike: a process of another user, or one that merely gained our
// effective uid, is not ours.
TEST(qzmlibProcess, RunsAsTheUserOfItsRealAndEffectiveUid)
{
    EXPECT_TRUE(process_runs_as(getpid(), getuid()));
    EXPECT_FALSE(process_runs_as(getpid(), getuid() + 1));
    if (getuid() != 0)
        GTEST_SKIP() << "changing a child's user needs root";
    const struct {
        uid_t real, effective;
        bool root;
    } cases[] = {{0, 0, true}, {65534, 65534, false}, {65534, 0, false}, {0, 65534, false}};
    for (const auto &c : cases) {
        int release;
        pid_t child = child_running_as(c.real, c.effective, &release);
        EXPECT_EQ(process_runs_as(child, 0), c.root) << c.real << "/" << c.effective;
        close(release);
        int status;
        waitpid(child, &status, 0);
        // Gone: nobody's.
        EXPECT_FALSE(process_runs_as(child, 0));
    }
}

}  // namespace
