// Terminal echo switch, for reading passwords.
#ifndef QZMLIB_SET_ECHO_H
#define QZMLIB_SET_ECHO_H

// Switches the ECHO flag of the terminal on fd on (wanted non-zero) or off,
// applying a change with TCSAFLUSH (pending input discarded). Result: the
// previous echo state (1 on, 0 off), or -1 when fd is no terminal or the
// settings cannot be read or changed.
int set_echo(int fd, int wanted);

#endif
