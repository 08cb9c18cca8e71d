// Fire-and-forget child processes. The handler reaps every ended child,
// including children the caller started some other way: callers outside
// the system rely on that.
#include "qzmlib/qzmspawn.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int no_of_children = 0;
struct sigaction oldsigchld;

namespace {

constexpr size_t max_words = 19;

void restore_sigchld() { sigaction(SIGCHLD, &oldsigchld, nullptr); }

void reap_children(int)
{
    int saved = errno;
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
        if (no_of_children > 0 && --no_of_children == 0)
            restore_sigchld();
    }
    errno = saved;
}

}  // namespace

pid_t qzmspawnv(char *const argv[])
{
    if (argv == nullptr || argv[0] == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (no_of_children == 0) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = reap_children;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGCHLD, &sa, &oldsigchld);
    }
    // The count goes up before the fork so a child that ends at once is
    // never reaped while the count still says none is running.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &old);
    pid_t pid = fork();
    if (pid == 0) {
        sigprocmask(SIG_SETMASK, &old, nullptr);
        execv(argv[0], argv);
        _exit(1);
    }
    if (pid < 0) {
        int saved = errno;
        perror("Error");
        if (no_of_children == 0)
            restore_sigchld();
        sigprocmask(SIG_SETMASK, &old, nullptr);
        errno = saved;
        return -1;
    }
    ++no_of_children;
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return pid;
}

pid_t qzmspawn(const char *command)
{
    if (command == nullptr || *command == '\0')
        return -1;
    std::string copy(command);
    std::vector<std::string> words;
    size_t start = 0;
    for (;;) {
        size_t blank = copy.find(' ', start);
        if (blank == std::string::npos) {
            if (start < copy.size())
                words.push_back(copy.substr(start));
            break;
        }
        words.push_back(copy.substr(start, blank - start));
        start = blank + 1;
    }
    if (words.size() > max_words) {
        errno = E2BIG;
        return -1;
    }
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    return qzmspawnv(argv.data());
}
