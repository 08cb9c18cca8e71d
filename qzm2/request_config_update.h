// The configuration-update requests (@LL lock, @LN new file, @LC commit, @LB
// back out, @LH hot restart, @LR cold restart, @LU unlock) and the update
// lock record in the shared segment that they share with the parent (which
// holds service starts back while the lock is held).
#pragma once

#include <cstddef>
#include <string>

struct st_instance;

// True while the lock is held: a non-empty key whose expiry is not below
// the current heartbeat sequence number. False when the record is missing.
bool ll_locked();
// Empties the key and sets the expiry to 0.
void ll_unlock();
// Moves the expiry to period / POLL_TIME + 1 polls from now when that is
// later; never moves it back.
void extend_locktime(long period);
// Copies the stored key into shared_key (112 bytes) and compares `key` with
// it; equal: the lock is extended to at least 15 seconds and true.
bool check_key(const char *key, char *shared_key);
// Takes a free (empty or expired) lock for new_key, else check_key.
bool check_and_set_key(const char *new_key, char *shared_key);
// The 'm' reply, naming the holder (the text after its '!') when known.
int set_rep_locked(char *buff, char *end, const char *holder);
// Keeps `generations` older copies: P(g-1) -> P(g) from the oldest down, then
// the file -> P0 (P(g) is save_prefix followed by g). 0, or -1 when the file
// cannot be examined or a rename fails (logged).
int save_file(const char *file_to_save, const char *save_prefix, int generations);
// The first step of save_file: P(g-1) -> P(g) for g = generations down to 1
// (P(generations) is dropped). 0 or -1 (logged).
int rotate_generations(const char *save_prefix, int generations);
// Whether a daemon on this host would start on the configuration file at
// `path`: the checks of `qzmmon -c` (run as config_check_program in a
// process of its own), and a MACHINE section for this host. 0, or -1 with
// the first error in *reason.
int check_config_for_this_host(const char *path, std::string *reason);
// The program that check_config_for_this_host runs with -d 2 -c: the
// installed daemon, bin/qzmmon, which a restart and a boot run (after an
// upgrade not the running image); tests point it at the built one.
extern const char *config_check_program;
// How long the check may take (seconds, SIGALRM): a request child is ended
// after 15 s without an answer.
extern unsigned config_check_seconds;
// Whether exec would run bin/reconfigure, which brings the daemon back after
// a restart: a regular file this process may execute, and a program or a
// script whose #! line names one (an empty file, or a line ending in a
// carriage return, is refused). 0, or -1 with the reason.
int restart_program_ready(std::string *reason);
// What a restart checks, when it is asked and again when it is carried out
// (a file edited by hand while it waited): restart_program_ready and
// check_config_for_this_host on etc/config. 0, or -1 with the reason.
int restart_checks(std::string *reason);
// The first local instance whose state runs a script, or null.
st_instance *service_scripts_running();
// How @LN's file and etc/ after the renames are synced to disc: fsync(2);
// tests replace it to watch or fail it.
extern int (*config_update_sync)(int fd);
// Serves one authenticated @L request; returns the reply length in outbuff.
int do_config_update_request(int sock, char *inbuf, char *inbufend, int msgsize, char *outbuff, char *outbuffend,
                             unsigned long request_salt, const char *user);
