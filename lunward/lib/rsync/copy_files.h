// How both ends of a file copy open the target and its working files (the
// .sig, .delta and .new_ files beside it).  These are written by root in
// folders other users may reach, and a delta carries the file's content, so
// a link in the last component is never followed, only a regular file is
// accepted, and every file the copy creates is for its owner only.
#ifndef LUNWARD_LIB_RSYNC_COPY_FILES_H
#define LUNWARD_LIB_RSYNC_COPY_FILES_H

#include <cstdio>

#define LUNWARD_RSYNC_BLOCK_SIZE 16384
#define LUNWARD_RSYNC_FILE_MODE 0600

typedef enum {
    LUNWARD_RSYNC_READ,    // an existing file
    LUNWARD_RSYNC_WRITE,   // created or emptied
    LUNWARD_RSYNC_APPEND,  // created, or written at its end
    LUNWARD_RSYNC_CREATE,  // created; EEXIST when something is there
} lunward_rsync_open_t;

// A descriptor, or -1 with errno: ELOOP for a link, EISDIR for a folder,
// EINVAL for anything else that is not a regular file.  A file opened for
// writing ends with mode 0600 whatever it had.
int lunward_rsync_open(const char *path, lunward_rsync_open_t how);
// The same as a binary stream; null with errno.
FILE *lunward_rsync_fopen(const char *path, lunward_rsync_open_t how);
// 0 when path is a regular file itself (no link), else the errno above or lstat's.
int lunward_rsync_check_regular(const char *path);
// Writes all of count bytes; 0 or an errno value (EIO for a write that made
// no progress).  *written (when given) gets the bytes that went out.
int lunward_rsync_write_all(int fd, const void *data, size_t count, size_t *written = nullptr);
// Reads until count bytes or the end of the file; the bytes read, or -1 with errno.
ssize_t lunward_rsync_read_full(int fd, void *data, size_t count);
// Makes the folder and its missing parents with mode 0755; 0 or an errno value.
int lunward_rsync_make_directories(const char *path);
// Closes a stream written to, first forcing its bytes to the disc; 0 or an errno value.
int lunward_rsync_fclose_synced(FILE *stream);

#endif
