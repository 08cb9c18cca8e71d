// Reading a file that an operator named on a command line. Such a name may
// point at a fifo without a writer (the open would wait for ever) or at a
// device that never ends (/dev/zero fills memory line by line); the tools
// read lists and snapshots, which are always regular files.
#ifndef QZMLIB_REGULAR_FILE_H
#define QZMLIB_REGULAR_FILE_H

#include <cstdio>
#include <string>

// Opens path for reading (close-on-exec) without waiting in the open, and
// only when it names a regular file: anything else is refused without being
// opened. A symbolic link as the last part of path is followed only when
// follow_links is true. Needs /proc (the file is opened through the handle
// it was looked at by). Result:
// the stream, read as usual (blocking) and closed with fclose; or null with
// *why set to the reason: the system's error text ("Is a directory" for a
// directory), or "not a regular file".
FILE *open_regular_file(const char *path, bool follow_links, std::string *why);

#endif
