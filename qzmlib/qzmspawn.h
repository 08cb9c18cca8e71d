// Starting a program without waiting for it: the children are reaped by a
// SIGCHLD handler that restores the caller's disposition once the last one
// has gone.
#ifndef QZMLIB_QZMSPAWN_H
#define QZMLIB_QZMSPAWN_H

#include <csignal>
#include <sys/types.h>

extern int no_of_children;             // started and not yet reaped
extern struct sigaction oldsigchld;    // disposition to restore

// argv[0] is the program path (no search path); argv ends with null.
// Result: the child's pid, or -1 ("Error: " and the system error on stderr).
pid_t qzmspawnv(char *const argv[]);
// The command split at every single blank (two blanks give an empty word, a
// trailing blank is dropped), at most 19 words. -1 for an absent or empty
// command, and with errno E2BIG for more than 19 words.
pid_t qzmspawn(const char *command);

#endif
