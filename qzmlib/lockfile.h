// Pid lock files: a POSIX record lock on the whole file plus the holder's
// pid in decimal. The lock belongs to the process, so a holder that died
// never blocks a new one. Tools read the pid to signal the holder, so a lock
// is held only with the pid written; a holder is named as the kernel knows
// it, whatever the file says.
#ifndef QZMLIB_LOCKFILE_H
#define QZMLIB_LOCKFILE_H

// Opens or creates the file (0664, close-on-exec), locks it without waiting
// and writes the own pid and a newline. Result: the descriptor, which holds
// the lock until closed or the process ends; -1 cannot open, -2 cannot lock
// (errno says why), -3 held by another process (errno = its pid, 0 when
// unknown), -4 the pid could not be written (errno says why; the lock is
// released again).
long make_lock(const char *filename);
// 0 when the file is absent or free; the holder's pid when held (1 when it
// cannot be known); -1 on other failures.
long check_lock(const char *filename);
// printf format for a make_lock result: file name, then the error text for -1, -2 and -4.
const char *lock_error_message(long code);
// Value of the leading decimal digits of at most 31 bytes read from fd; 0 when none.
long read_pid(int fd);
// close(fd), errno left as it was.
int close_preserving_errno(int fd);

#endif
