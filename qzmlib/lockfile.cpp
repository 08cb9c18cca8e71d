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
            long pid = read_pid(fd);
            close(fd);
            errno = static_cast<int>(pid);
            return -3;
        }
        close_preserving_errno(fd);
        return -2;
    }
    char text[32];
    int n = snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
    if (pwrite(fd, text, static_cast<size_t>(n), 0) != n || ftruncate(fd, n) != 0) {
        // The lock holds all the same; the pid in the file only serves messages.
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
    default:
        return "[unknown lock file error]";
    }
}
