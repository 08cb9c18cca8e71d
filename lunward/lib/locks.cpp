// The failover lock test and the notifier command.  The notifier gets its
// words as an argument vector: a dataset name or an error text reaches it
// as one argument whatever characters it holds.
#include "lunward/lib/locks.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "lunward/lib/fixed_paths.h"
#include "lunward/lib/flog.h"

extern char **environ;

int lunward_test_failover_lock_file(lunward_handle_t *handle)
{
    char path[4096];
    snprintf(path, sizeof path, LUNWARD_FAILOVER_LOCK_FORMAT, handle != nullptr && handle->zpool ? handle->zpool : "");
    int fd = open(lunward_path(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    struct flock query = {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    query.l_start = 0;
    query.l_len = 0;
    int result = fcntl(fd, F_GETLK, &query) == 0 ? query.l_type : -1;
    close(fd);
    return result;
}

int lunward_run_cmd(const char *const argv[])
{
    std::string line;
    for (int i = 0; argv[i] != nullptr; i++)
        line += (i > 0 ? " " : "") + std::string(argv[i]);
    // A client that has connected to a node ignores SIGPIPE, and an ignored
    // signal survives the exec: the notifier gets the default back, as any
    // program started from a shell would have it.
    posix_spawnattr_t attr;
    sigset_t defaults;
    int error = posix_spawnattr_init(&attr);
    if (error == 0) {
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        error = posix_spawnattr_setsigdefault(&attr, &defaults);
        if (error == 0)
            error = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    }
    pid_t pid;
    if (error == 0)
        error = posix_spawn(&pid, argv[0], nullptr, &attr, const_cast<char *const *>(argv), environ);
    posix_spawnattr_destroy(&attr);
    if (error == ENOMEM || error == EAGAIN) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%s*** ALLOCATION ERROR: out of memory at %s in %s() line %d%s\n", LUNWARD_RED,
             "lunward_locks", __func__, __LINE__, LUNWARD_RESET);
        return ENOMEM;
    }
    int status = 0;
    if (error == 0) {
        while (waitpid(pid, &status, 0) < 0)
            if (errno != EINTR) {
                status = -1;
                break;
            }
    }
    if (error == 0 && status != -1 && WIFEXITED(status))
        return WEXITSTATUS(status);
    flog(FLOG_WRITE, "WARNING: Event notify '%s' failed.\n", line.c_str());
    return 8;
}
