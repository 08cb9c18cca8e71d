// Reading a file that an operator named on a command line. Such a name may
// point at a fifo without a writer (the open would wait for ever) or at a
// device that never ends (/dev/zero fills memory line by line); the tools
// read lists and snapshots, which are always regular files.
#ifndef QZMLIB_REGULAR_FILE_H
#define QZMLIB_REGULAR_FILE_H

#include <cstdio>
#include <string>

// Opens path for reading (close-on-exec) without waiting in the open, and
// keeps it only when what was opened is a regular file; a symbolic link as
// the last part of path is followed only when follow_links is true. Result:
// the stream, read as usual (blocking) and closed with fclose; or null with
// *why set to the reason: the system's error text ("Is a directory" for a
// directory), or "not a regular file".
FILE *open_regular_file(const char *path, bool follow_links, std::string *why);

#endif
