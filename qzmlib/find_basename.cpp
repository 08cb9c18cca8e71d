/*
 * Returns the last component of a path; "a/b/" gives an empty string.
 */
#include "qzmlib/find_basename.h"

#include <cstring>

const char *find_basename(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}
