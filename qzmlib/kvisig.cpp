/*
 * Installs signal dispositions through sigaction and wraps the signal set calls. The four
 * installing functions all go through install, which has setup_sigact fill the structure and then
 * swaps it for the old one. kvi_sigignore and kvi_sigdefault reduce the returned handler to 0 or
 * -1.
 */
#include "qzmlib/kvisig.h"

int setup_sigact(struct sigaction *sa, int sig, int flags, kvi_sighandler_t disp)
{
    sa->sa_handler = disp;
    // For SIGINT, kvi_signal ends up with SA_RESETHAND and SA_RESTART together; for SIGALRM it has
    // SA_RESETHAND alone, so a blocked read can return with EINTR.
    sa->sa_flags = flags | (sig == SIGALRM ? 0 : SA_RESTART);
    if (sigemptyset(&sa->sa_mask) != 0)
        return -1;
    sigaddset(&sa->sa_mask, sig);
    return 0;
}

static kvi_sighandler_t install(int sig, int flags, kvi_sighandler_t disp)
{
    struct sigaction sa {}, old {};
    if (setup_sigact(&sa, sig, flags, disp) != 0 || sigaction(sig, &sa, &old) != 0)
        return SIG_ERR;
    return get_disposition(&old);
}

kvi_sighandler_t kvi_sigset(int sig, kvi_sighandler_t disp) { return install(sig, 0, disp); }
kvi_sighandler_t kvi_signal(int sig, kvi_sighandler_t disp) { return install(sig, SA_RESETHAND, disp); }
int kvi_sigignore(int sig) { return kvi_sigset(sig, SIG_IGN) == SIG_ERR ? -1 : 0; }
int kvi_sigdefault(int sig) { return kvi_sigset(sig, SIG_DFL) == SIG_ERR ? -1 : 0; }
kvi_sighandler_t get_disposition(const struct sigaction *sa) { return sa->sa_handler; }

int kvi_sigset_empty(kvi_sigset_t *set) { return sigemptyset(set); }
int kvi_sigset_full(kvi_sigset_t *set) { return sigfillset(set); }
int kvi_sigset_add(kvi_sigset_t *set, int sig) { return sigaddset(set, sig); }
int kvi_sigset_del(kvi_sigset_t *set, int sig) { return sigdelset(set, sig); }
int kvi_sigprocmask(int how, const kvi_sigset_t *newset, kvi_sigset_t *oldset)
{
    return sigprocmask(how, newset, oldset);
}
