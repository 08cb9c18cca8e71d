// The one opener of operator-named input files (see regular_file.h).
#include "qzmlib/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

FILE *open_regular_file(const char *path, bool follow_links, std::string *why)
{
    // What the name stands for is looked at through a handle that opens
    // nothing: opening a fifo releases a writer waiting for its reader, and
    // opening a device starts whatever its driver does on an open. Without
    // following, a symbolic link is itself what gets looked at.
    int probe = open(path, O_PATH | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW));
    if (probe < 0) {
        *why = strerror(errno);
        return nullptr;
    }
    struct stat st;
    std::string reason;
    if (fstat(probe, &st) != 0)
        reason = strerror(errno);
    else if (S_ISDIR(st.st_mode))
        reason = strerror(EISDIR);
    else if (!S_ISREG(st.st_mode))
        reason = "not a regular file";
    int fd = -1;
    if (reason.empty()) {
        // The file looked at is the one opened (through the handle, so a
        // name swapped meanwhile changes nothing). O_NONBLOCK: an open that
        // would wait for a lease to be broken fails instead.
        char handle[64];
        snprintf(handle, sizeof handle, "/proc/self/fd/%d", probe);
        fd = open(handle, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0)
            reason = strerror(errno);
    }
    close(probe);
    FILE *f = nullptr;
    if (reason.empty()) {
        int status = fcntl(fd, F_GETFL);
        if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 || (f = fdopen(fd, "re")) == nullptr)
            reason = strerror(errno);
    }
    if (f == nullptr) {
        if (fd >= 0)
            close(fd);
        *why = reason;
    }
    return f;
}
