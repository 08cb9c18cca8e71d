// The one opener of operator-named input files (see regular_file.h).
#include "qzmlib/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

FILE *open_regular_file(const char *path, bool follow_links, std::string *why)
{
    // O_NONBLOCK: a fifo without a writer would hold the open itself. What
    // is checked is the opened descriptor, so the file cannot be swapped
    // between the check and the read.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (follow_links ? 0 : O_NOFOLLOW);
    int fd = open(path, flags);
    if (fd < 0) {
        *why = !follow_links && errno == ELOOP ? "not a regular file" : strerror(errno);
        return nullptr;
    }
    struct stat st;
    std::string reason;
    if (fstat(fd, &st) != 0)
        reason = strerror(errno);
    else if (S_ISDIR(st.st_mode))
        reason = strerror(EISDIR);
    else if (!S_ISREG(st.st_mode))
        reason = "not a regular file";
    FILE *f = nullptr;
    if (reason.empty()) {
        int status = fcntl(fd, F_GETFL);
        if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0 || (f = fdopen(fd, "re")) == nullptr)
            reason = strerror(errno);
    }
    if (f == nullptr) {
        close(fd);
        *why = reason;
    }
    return f;
}
