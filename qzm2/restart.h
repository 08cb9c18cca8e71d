// Leaving the poll loop: stop, hot restart and cold restart.
#pragma once

// Builds the argument vector for re-executing the daemon: a copy of argv in
// which every argument that begins with '-' loses each occurrence of
// `remove`, an argument that was exactly "-<remove>" is dropped, element 0
// is the restart program and, when given, `extra_arg` is inserted at
// position 1. Null-terminated; every string and the vector are malloc'd and
// owned by the caller. Null (after a level-0 log line) when memory runs out.
char **filter_argv(int argc, char **argv, char remove, const char *extra_arg);

// Carries out the ending that the action word requests (cold restart, hot
// restart, or stop). Returns 0 after a stop; does not return after a
// successful restart; returns 1 when the restart program cannot be executed.
int qzmmon_sysexit();
