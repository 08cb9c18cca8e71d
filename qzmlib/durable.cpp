/*
 * Provides two steps for durable file updates: writing a buffer in full and syncing the directory
 * that holds a name.
 */
#include "qzmlib/durable.h"

#include <fcntl.h>

#include <cerrno>
#include <string>

int sync_directory_of(const char *path, int (*sync)(int))
{
    std::string name(path);
    size_t slash = name.rfind('/');
    // "a" gives ".", "/a" gives "/" and "/x/a" gives "/x".
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : name.substr(0, slash);
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int result = sync(fd);
    // Keeps the errno of sync, which close could overwrite.
    int err = errno;
    close(fd);
    errno = err;
    return result == 0 ? 0 : -1;
}

bool write_whole(int fd, const char *data, size_t len)
{
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        // After a short write, continues with the bytes not yet taken.
        data += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}
