// A whole diskgrip run in a child process, as one node would start it: its
// platform folder (which names the initiator) and its own etc folder. Used
// by the tests and the benchmark, which contend as two nodes in one tree.
#ifndef DISKGRIP_CHILD_H
#define DISKGRIP_CHILD_H

#include <sys/types.h>

#include <string>
#include <vector>

// The child's pid; its standard output goes to out_fd. The caller waits.
pid_t diskgrip_start_child(const std::string &platform_dir, const std::string &etc_dir,
                           const std::vector<std::string> &args, int out_fd);

#endif
