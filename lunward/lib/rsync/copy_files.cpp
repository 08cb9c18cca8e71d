// Opening, reading and writing the files of a copy; see copy_files.h for
// why no link is followed and why the mode is owner-only.
#include "lunward/lib/rsync/copy_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

namespace {

// Guards the files of a copy: paths are opened or checked without following a final link, and
// other than regular files are turned into errno values here. The open function proves the type on
// the descriptor itself, and the stream variant builds on it. The read and write helpers then
// carry on through short transfers and interrupted calls, so callers can treat a short count as
// the end of a file.
int not_regular(mode_t mode)
{
    if (S_ISLNK(mode))
        return ELOOP;
    return S_ISDIR(mode) ? EISDIR : EINVAL;
}

}  // namespace

int lunward_rsync_check_regular(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0)
        return errno;
    return S_ISREG(st.st_mode) ? 0 : not_regular(st.st_mode);
}

int lunward_rsync_open(const char *path, lunward_rsync_open_t how)
{
    // O_NONBLOCK keeps a FIFO planted at the path from holding the open;
    // it is cleared again once the file proved regular.
    int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    switch (how) {
    case LUNWARD_RSYNC_READ:
        flags |= O_RDONLY;
        break;
    case LUNWARD_RSYNC_WRITE:
        flags |= O_WRONLY | O_CREAT;
        break;
    case LUNWARD_RSYNC_APPEND:
        flags |= O_WRONLY | O_CREAT | O_APPEND;
        break;
    case LUNWARD_RSYNC_CREATE:
        flags |= O_WRONLY | O_CREAT | O_EXCL;
        break;
    }
    int fd = open(path, flags, LUNWARD_RSYNC_FILE_MODE);
    if (fd < 0)
        return -1;
    struct stat st;
    // Each condition below performs its step and passes to the next only on success, so the first
    // failure sets rc.
    int rc = 0;
    if (fstat(fd, &st) != 0)
        rc = errno;
    else if (!S_ISREG(st.st_mode))
        rc = not_regular(st.st_mode);
    // Emptied only now: a truncating open would have cut whatever the
    // path named before it was known to be a plain file.
    else if (how == LUNWARD_RSYNC_WRITE && ftruncate(fd, 0) != 0)
        rc = errno;
    else if (how != LUNWARD_RSYNC_READ && (st.st_mode & 07777) != LUNWARD_RSYNC_FILE_MODE &&
             fchmod(fd, LUNWARD_RSYNC_FILE_MODE) != 0)
        rc = errno;
    else if (fcntl(fd, F_SETFL, flags & O_APPEND) != 0)
        rc = errno;
    // close may change errno, so the saved code is put back after it.
    if (rc != 0) {
        close(fd);
        errno = rc;
        return -1;
    }
    return fd;
}

FILE *lunward_rsync_fopen(const char *path, lunward_rsync_open_t how)
{
    int fd = lunward_rsync_open(path, how);
    if (fd < 0)
        return nullptr;
    // fdopen does not truncate with "wb"; the emptying was done in the open.
    FILE *stream = fdopen(fd, how == LUNWARD_RSYNC_READ ? "rb" : how == LUNWARD_RSYNC_APPEND ? "ab" : "wb");
    if (stream == nullptr) {
        int rc = errno;
        close(fd);
        errno = rc;
    }
    return stream;
}

int lunward_rsync_write_all(int fd, const void *data, size_t count, size_t *written)
{
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    int rc = 0;
    while (done < count) {
        ssize_t put = write(fd, p + done, count - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0) {
            // A write that returns 0 sets no errno and would loop for ever, hence EIO.
            rc = put < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(put);
    }
    if (written != nullptr)
        *written = done;
    return rc;
}

int lunward_rsync_make_directories(const char *path)
{
    std::string folder(path);
    // Starting at 1 keeps a leading slash from giving an empty name. "/a/b" makes "/a" when at is
    // 2 and "/a/b" when at is 4, the end of the text.
    for (size_t at = 1; at <= folder.size(); at++) {
        if (at < folder.size() && folder[at] != '/')
            continue;
        std::string part = folder.substr(0, at);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return errno;
    }
    return 0;
}

ssize_t lunward_rsync_read_full(int fd, void *data, size_t count)
{
    char *p = static_cast<char *>(data);
    size_t got = 0;
    while (got < count) {
        ssize_t n = read(fd, p + got, count - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

int lunward_rsync_fclose_synced(FILE *stream)
{
    int rc = 0;
    // fsync covers only what has left the stream's buffer, so the flush comes first.
    if (fflush(stream) != 0 || fsync(fileno(stream)) != 0)
        rc = errno;
    // The stream is closed even after a failure, but the earlier error is the one reported.
    if (fclose(stream) != 0 && rc == 0)
        rc = errno;
    return rc;
}
