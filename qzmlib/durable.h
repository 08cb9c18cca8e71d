// Making a finished file step survive a power loss: the data of a file is
// on disc only after fsync, and a rename or a new name only after the
// directory that holds it is synced too.
#ifndef QZMLIB_DURABLE_H
#define QZMLIB_DURABLE_H

#include <cstddef>
#include <unistd.h>

// Syncs the directory that holds `path` (the part before its last slash;
// "." when it has none) with `sync`, fsync(2) unless a caller passes its
// own. 0, or -1 with errno when the directory cannot be opened or synced.
int sync_directory_of(const char *path, int (*sync)(int) = fsync);

// Writes all of `len` bytes to `fd`, going on after a short write or an
// interrupted one. false with errno on the first failure.
bool write_whole(int fd, const char *data, size_t len);

#endif
