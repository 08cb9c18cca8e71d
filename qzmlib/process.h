// Small process helpers shared by the daemon and the tools.
#ifndef QZMLIB_PROCESS_H
#define QZMLIB_PROCESS_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// Reports an allocation that must not fail ("\n%s:%d: memory allocation
// failure\n" on stderr) and ends the process with status 1.
[[noreturn]] void nomem(const char *file, int line);

// Touches every word of a stack area and a heap area (freed again) so both
// are mapped before the process locks its memory. 1, or 0 when the heap area
// cannot be allocated. A size of 0 skips that area.
int grab_memory(size_t stack_size, size_t heap_size);
// Stores words-1 down to 0 into the words.
void mark_memory(long *mem, size_t words);

// priority >= 0: SCHED_RR at the maximum RR priority less priority; negative:
// back to SCHED_OTHER. 0, or -2 when the scheduler cannot be set.
int realtime(int priority);

// Waits with select(); 0 when the time passed, -1 when a signal cut it short.
int tvsleep(long seconds, long microseconds);

// putenv of "Name=Value" in a buffer that then belongs to the environment.
// The string, or null (nothing changed) for a null argument or a failure.
char *putenv2(const char *Name, const char *Value);

// The program file name (no folder) of a live process, as /proc/<pid>/exe
// names it; a program replaced on disc while it runs still counts as itself.
// Empty when there is no such process or it cannot be read, errno then
// saying which (ENOENT, or EACCES for a process this user may not inspect).
std::string process_program_name(int pid);

// The fields of /proc/<pid>/stat that follow the command name, the state
// first (field 3 of proc(5): fields[0] is the state letter, [1] the parent,
// [2] the process group, [3] the session, [19] the start time). Empty when
// there is no such process or its line cannot be read. The command name is
// skipped up to its last ')', so a name with blanks or brackets cannot
// shift the fields.
std::vector<std::string> process_stat_fields(int pid);

// Whether the live process `pid` runs as `uid`, real and effective user
// both (its /proc status, which the process cannot dress up the way it can
// its name); false when there is no such process or it cannot be read.
bool process_runs_as(int pid, uid_t uid);

#endif
