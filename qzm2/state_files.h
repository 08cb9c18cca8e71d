// Instance state files: the mode, state and blocked flag of each local
// instance, one small text file per service under
// <install dir>/etc/state.<machine>/<service>, rewritten at every change and
// read once at start-up. Also the REQUIRES dependencies between local
// instances, which drive the control-blocked flag.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <cstddef>
#include <sys/types.h>
#include <string>

struct st_instance;

// Result codes of load_instance.
enum load_instance_result {
    load_read = 0,
    load_no_file = 1,
    load_cannot_open = 2,
    load_read_error = 3,
    load_too_short = 4,
    load_malformed = 5,
};

// Writes the instance's state file by replacing it atomically (temporary
// file, fsync, rename, fsync of the directory), creating the directory when
// needed; when that fails, by rewriting the existing file in place. Returns
// 0, or -1 after a W0006/W0008 message, the instance then being kept for
// retry_unsaved_instances. Always sends the instance's I line to the event
// notifier afterwards.
int save_instance(st_instance *inst);

// Once per poll: writes again every state file whose last save failed
// (no I line, no W0006/W0008; a file that agrees again is logged).
void retry_unsaved_instances();

// Writes every local instance's state file; the number that failed.
int save_all_instances();

// True while some local instance's state file does not hold its state.
bool instance_saves_failing();

// Before the poll loop acts on a hot or cold restart in the action word:
// saves every instance, and when one cannot be saved, logs the refusal at
// CRIT and takes the restart (with its stop and exit bits) back out of the
// action word, so the daemon goes on as it was.
void hold_restart_while_unsaved();

// On the way out of the daemon (a stop or a shutdown): writes every file
// that still disagrees once more; for each that still cannot be written,
// says at CRIT which service's file is wrong and what the next start needs.
// Returns the number of such files.
int report_unsaved_at_exit();

// Reads the instance's state file (or the old-layout file, which it then
// converts) and applies mode, blocked flag and state. `init` is initialise
// mode (-i); `force_blocked_state` is 1 (all blocked), -1 (all unblocked) or
// 0 (keep the saved flag). Returns a load_instance_result.
// `new_here`: the daemon restarted from one whose configuration had no
// instance of this service here; a missing file then gives stopped and
// manual, as in initialise mode, not broken_unsafe.
int load_instance(st_instance *inst, bool init, int force_blocked_state, bool new_here = false);

// Loads every local instance, then updates every control-blocked flag when
// REQUIRES lines are in use.
// A daemon restarted by an earlier one (the list of the restart channel, or,
// from an earlier release, the hand-over file or the variable of the daemon
// that exec'd it) treats the services that one did
// not run here as new, and logs at NOTICE each service it ran, still active,
// that the configuration no longer holds. A start that carries the variable
// but no hand-over it can trust says so at CRIT: its missing state files stay
// broken_unsafe.
void load_local_instances(bool init, int force_blocked_state);

// What a restart hands to the new daemon: one line
// "<state number> <service name>" per local instance.
std::string running_instances_text();

// The list the restart channel brought from the daemon before (lines of
// running_instances_text and the unreadable peers'): load_local_instances
// trusts it above any other hand-over.
void take_restart_instances(const std::string &list);

// The file through which a daemon of an earlier release handed its local
// instances over: <install dir>/etc/.restart_instances, root-only, the line
// "boot <boot id>" and then running_instances_text. The first daemon that
// holds the pid lock takes it (reads and removes it), so no later start
// finds it; it is trusted only by its owner, from the same boot.
std::string restart_handover_file();

// The environment variable that also carries the list, as a daemon before
// the hand-over file handed it over (a binary upgrade restarts from one).
inline constexpr char previous_instances_variable[] = "QZM_RESTART_INSTANCES";
// The variable's first line, which ties the list to the process that set
// it: a daemon trusts the list only when that process is itself (exec) or
// its parent; any other value (an operator's shell, a start by hand) is
// ignored and missing state files stay broken_unsafe.
std::string restart_handover_token();
// Takes the variable out of the environment and checks its token, while
// the process is still the one the restart exec'd (before it forks into
// the background); load_local_instances uses what it took, or takes it
// itself when nothing did.
void claim_restart_handover();

// Replaces `path` whole with `size` bytes of `data`: written to a temporary
// file of mode `mode` beside it, synced, renamed over it, the directory
// synced.  0, or -1 with errno (the old file then stands as it was).
int replace_file_durably(const std::string &path, const char *data, size_t size, mode_t mode);

// The two paths; bounded-writer results (== end means cut).
char *instance_state_file(char *buff, char *end, const st_instance *inst);
char *old_instance_state_file(char *buff, char *end, const st_instance *inst);

// REQUIRES: control-blocks `inst` exactly while a required instance is not
// running (posting a pass request when it is then active), and re-evaluates
// every instance that requires `inst`.
void update_controlblocked(st_instance *inst);
void inform_requirees(st_instance *inst);
