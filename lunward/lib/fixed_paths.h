// The fixed paths of the library (queue folder, event log, /tmp markers, pid
// and lock files) as this process sees them.  Unit tests lay them under a
// folder of their own with lunward_set_path_root; programs never do.
#ifndef LUNWARD_LIB_FIXED_PATHS_H
#define LUNWARD_LIB_FIXED_PATHS_H

#include <string>

std::string lunward_path(const char *fixed);
void lunward_set_path_root(const char *root);

#endif
