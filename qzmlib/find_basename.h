#ifndef QZMLIB_FIND_BASENAME_H
#define QZMLIB_FIND_BASENAME_H

// The part of path after its last '/', or the whole path (a pointer into it).
const char *find_basename(const char *path);

#endif
