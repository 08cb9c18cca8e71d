// Signal installation with fixed flags. Every handler of the programs is
// installed here, so every one restarts interrupted system calls, except
// those of SIGALRM, whose arrival must break a blocking call with EINTR.
#ifndef QZMLIB_KVISIG_H
#define QZMLIB_KVISIG_H

#include <csignal>

typedef sigset_t kvi_sigset_t;
typedef void (*kvi_sighandler_t)(int);

// Fills sa: handler disp, flags plus SA_RESTART (not for SIGALRM), mask
// holding sig alone. 0, or -1 when the mask cannot be emptied.
int setup_sigact(struct sigaction *sa, int sig, int flags, kvi_sighandler_t disp);
// Installs disp; the previous handler, or SIG_ERR on failure (the previous
// disposition then stays).
kvi_sighandler_t kvi_sigset(int sig, kvi_sighandler_t disp);
// As kvi_sigset, once: SA_RESETHAND returns the disposition to the default.
kvi_sighandler_t kvi_signal(int sig, kvi_sighandler_t disp);
int kvi_sigignore(int sig);   // 0 or -1
int kvi_sigdefault(int sig);  // 0 or -1
kvi_sighandler_t get_disposition(const struct sigaction *sa);

int kvi_sigset_empty(kvi_sigset_t *set);
int kvi_sigset_full(kvi_sigset_t *set);
int kvi_sigset_add(kvi_sigset_t *set, int sig);
int kvi_sigset_del(kvi_sigset_t *set, int sig);
int kvi_sigprocmask(int how, const kvi_sigset_t *newset, kvi_sigset_t *oldset);

#endif
