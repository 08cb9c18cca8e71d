#include "qzmlib/lockfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int close_preserving_errno(int fd)
{
    int saved = errno;
    int r = close(fd);
    errno = saved;
    return r;
}

long read_pid(int fd)
{
    char buf[32];
    ssize_t n = read(fd, buf, 31);
    if (n <= 0)
        return 0;
    long pid = 0;
    for (ssize_t i = 0; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i)
        pid = pid * 10 + (buf[i] - '0');
    return pid;
}

// The pid of the process that holds a lock on fd's file, as the kernel
// knows it (the file's text may be empty, or name another process); 0 when
// none is found.
static long lock_holder(int fd)
{
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &probe) != 0 || probe.l_type == F_UNLCK || probe.l_pid <= 0)
        return 0;
    return probe.l_pid;
}

long make_lock(const char *filename)
{
    int fd = open(filename, O_RDWR | O_CREAT, 0664);
    if (fd < 0)
        return -1;
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0)
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    if (lseek(fd, 0, SEEK_SET) < 0 || lockf(fd, F_TLOCK, 0) != 0) {
        // Linux reports a held lock as EAGAIN or EACCES.
        if (errno == EAGAIN || errno == EACCES) {
            long pid = lock_holder(fd);
            if (pid == 0)
                pid = read_pid(fd);
            close(fd);
            errno = static_cast<int>(pid);
            return -3;
        }
        close_preserving_errno(fd);
        return -2;
    }
    char text[32];
    int n = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    // The pid is what the tools signal and what a refused start names: a
    // lock whose file does not say who holds it is given up.
    ssize_t written = pwrite(fd, text, static_cast<size_t>(n), 0);
    if (written != n || ftruncate(fd, n) != 0) {
        if (written >= 0 && written != n)
            errno = ENOSPC;
        close_preserving_errno(fd);
        return -4;
    }
    return fd;
}

long check_lock(const char *filename)
{
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : -1;
    long result;
    if (lockf(fd, F_TEST, 0) == 0) {
        result = 0;
    } else if (errno == EACCES || errno == EAGAIN) {
        result = lock_holder(fd);
        if (result == 0)
            result = read_pid(fd);
        if (result <= 0)
            result = 1;
    } else {
        result = -1;
    }
    close_preserving_errno(fd);
    return result;
}

const char *lock_error_message(long code)
{
    switch (code) {
    case -1:
        return "Failed to open lock file `%s': %s\n";
    case -2:
        return "Failed to lock file `%s': %s\n";
    case -3:
        return "Can't lock %s: already locked!\n";
    case -4:
        return "Failed to write the pid to lock file `%s': %s\n";
    default:
        return "[unknown lock file error]";
    }
}
