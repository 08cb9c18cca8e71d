// What the lunward benchmarks share: the temporary node root they run in
// (the fixed paths of the library and the stand-ins' state go below one
// folder in /tmp, so that a run touches nothing of the machine's own), the
// LUs they fill it with, and the on-CPU time they report.
#ifndef BENCH_COMMON_LUNWARD_BENCH_H
#define BENCH_COMMON_LUNWARD_BENCH_H

#include <initializer_list>
#include <string>

#include "stmf.h"

// Makes a folder from the mkdtemp pattern with the folders the library and
// the stand-ins write to, and the extra ones (paths below the root, parents
// first), and points the fixed paths and the stand-ins' state at it.  The
// root's path, or "" when the folder cannot be made.
std::string bench_make_state_root(const char *pattern, std::initializer_list<const char *> extra = {});

// Removes the root and everything below it; false when that failed.
bool bench_remove_state_root(const std::string &root);

// Registers a disk LU over a new 1 MiB file; false when any step failed.
bool bench_make_lu(const std::string &file, stmfGuid *guid);

// This process's on-CPU seconds so far, as the scheduler accounts them.
double bench_on_cpu_seconds();

#endif
