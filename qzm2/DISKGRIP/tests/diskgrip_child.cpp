/*
 * Forks a child that points its output and platform folder at one node, rebuilds the argument
 * vector and calls the tool's main function directly, without an exec.
 */
#include "diskgrip_child.h"

#include "diskgrip.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

pid_t diskgrip_start_child(const std::string &platform_dir, const std::string &etc_dir,
                           const std::vector<std::string> &args, int out_fd)
{
    // Text still buffered here would be copied by fork and printed twice.
    fflush(stdout);
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    dup2(out_fd, 1);
    setenv("QZM_PLATFORM_DIR", platform_dir.c_str(), 1);
    std::vector<char *> argv{const_cast<char *>("diskgrip")};
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    static options_t options;
    options.etc_dir = etc_dir.c_str();
    int status = diskgrip_main(static_cast<int>(argv.size() - 1), argv.data(), &options);
    fflush(stdout);
    // Skips the exit handlers inherited from the parent.
    _exit(status);
}
