// The command-line front of the sync tool: the sub-command table, the global
// options with their settings save file, the three sub-command option
// parsers with their positional handlers, the argument checks, help, and the
// end of a run.  Everything here runs before any node is called, except the
// table's run functions.  Routines that "end the run" never return: they
// exit the process with the status named.
#ifndef LUNWARD_CMD_FRONT_FRONT_END_H
#define LUNWARD_CMD_FRONT_FRONT_END_H

#include <cstdio>
#include <string>

#include "lunward/lib/lunward_types.h"

// ---- the sub-command table ----
typedef enum {
    STMFADM_COMMAND = 0,
    LUNWARD_COMMAND = 1,
    ITADM_COMMAND = 2,
    UNKNOWN_COMMAND = 3,
} lunward_command_type_t;

typedef int (*lunward_run_fn)(lunward_handle_t *handle);
typedef boolean_t (*lunward_subarg_fn)(lunward_handle_t *handle, int count, char **words, const char *command);

typedef struct commands_s {
    const char *command_name;
    lunward_command_type_t command_type;
    cmd_name_t command_enum;
    lunward_run_fn handler;          // null: not in this build; the run answers ENOSYS
    lunward_subarg_fn subarg_handler;
} commands_t;

extern const commands_t commands[];
extern const int sizeof_commands;

// The row of a sub-command word (exact match), or null.
const commands_t *lunward_find_command(const char *word);

// The front end: global options, sub-command word and its options and
// words, log opened with the start banner, argument check, parent line.
// Returns only when the run is to go on.
void lunward_init_logs_and_read_request(lunward_handle_t *handle, int argc, char **argv);
// The run function's result; an unknown word ends the run with 22.
int lunward_run_subcommand(lunward_handle_t *handle);
void lunward_sub_command_processor(lunward_handle_t *handle, int count, char **words);
boolean_t lunward_call_subcommand_arg_handler(lunward_handle_t *handle, int count, char **words);
// Suggestions on stderr, then ends the run with 22.
[[noreturn]] void lunward_unknown_command(lunward_handle_t *handle);
// Classic edit distance, bytes compared with case; the table is on the heap.
int lunward_levenshtein_distance(const char *string1, const char *string2);
int lunward_backup_remove(lunward_handle_t *handle);

// ---- global options and the settings save file ----
#define LUNWARD_SETTINGS_FILE "/opt/VNQ/QZM-5/etc/.lunward-config.save"

void lunward_global_optargs_processor(lunward_handle_t *handle, int argc, char **argv);
// Applies the known lines of a settings file to timeout; unknown names,
// comments and lines without a name or value are skipped.
void lunward_read_settings(FILE *in, rpc_timeout_t *timeout);
// Writes the six-line settings file through a temporary file in the same
// folder; 0 or the errno value of the failing step (nothing half-written).
int lunward_write_settings(const char *path, const rpc_timeout_t *timeout);

// ---- sub-command option parsers and positional handlers ----
void lunward_stmfadm_optargs_processor(lunward_handle_t *handle, int argc, char **argv);
void lunward_itadm_optargs_processor(lunward_handle_t *handle, int argc, char **argv);
void lunward_lunward_optargs_processor(lunward_handle_t *handle, int argc, char **argv);
// The servers of one -I text appended to the request; their number.  More
// than 8 ends the run with 22.
int lunward_isns_server_str_to_args(lunward_handle_t *handle, const char *text);

boolean_t lunward_subarg_noop(lunward_handle_t *, int, char **, const char *);
boolean_t lunward_subarg_lu_name(lunward_handle_t *, int, char **, const char *);
boolean_t lunward_subarg_lu_file(lunward_handle_t *, int, char **, const char *);
boolean_t lunward_subarg_target_node_name(lunward_handle_t *, int, char **, const char *);
boolean_t lunward_subarg_itadm_initiator(lunward_handle_t *, int, char **, const char *);
boolean_t lunward_subarg_get_zpool(lunward_handle_t *, int, char **, const char *);
boolean_t lunward_subarg_get_rpc_test_host(lunward_handle_t *, int, char **, const char *);
boolean_t lunward_subarg_get_rsync_file_name(lunward_handle_t *, int, char **, const char *);
boolean_t lunward_subarg_add_remove_grp(lunward_handle_t *, int, char **, const char *);
boolean_t lunward_subarg_add_remove_grp_member(lunward_handle_t *, int, char **, const char *);
boolean_t lunward_subarg_add_remove_grps(lunward_handle_t *, int, char **, const char *);
boolean_t lunward_subarg_generic_print_names(lunward_handle_t *, int, char **, const char *);
boolean_t lunward_subarg_itadm_create_tpg(lunward_handle_t *, int, char **, const char *);
boolean_t lunward_subarg_view_entry(lunward_handle_t *, int, char **, const char *);

// ---- argument checks ----
void lunward_check_arg_sanity(lunward_handle_t *handle, int count);
int lunward_check_properties(lunward_handle_t *handle);
[[noreturn]] void lunward_invalid_member_name_error(lunward_handle_t *handle, const char *command);

// ---- help ----
void lunward_show_summary(lunward_handle_t *handle);
void lunward_help_comstar(lunward_handle_t *handle);
// Prints the page of a topic ("help-remove" ...); false for no such topic.
bool lunward_subtopic_help(lunward_handle_t *handle, const char *topic);
// The topics in option order, null-terminated.
extern const char *const lunward_help_topics[];

// ---- the end of a run ----
// "\nERROR: ", the message and a newline on stderr, then the end with 22.
[[noreturn]] void lunward_user_command_line_error(lunward_handle_t *handle, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
// End-of-run line and banner in the log, log closed, handle and request
// freed, exit.  A status outside 0..255 exits 1, so that no failure code
// (an STMF status is 0x8000 and above) wraps to success.
[[noreturn]] void lunward_exit(lunward_handle_t *handle, int status);
// The allocation-failure line and the end with 12.
[[noreturn]] void lunward_out_of_memory(lunward_handle_t *handle, const char *file, const char *function, int line);
#define LUNWARD_CHECK_ALLOC(handle, pointer)                                          \
    do {                                                                             \
        if ((pointer) == nullptr)                                                    \
            lunward_out_of_memory((handle), __FILE_NAME__, __func__, __LINE__);      \
    } while (0)

// ---- secrets on the command line ----
// The command line joined with blanks, with the values of the secret options
// of an itadm-style sub-command (-s, -d and their long names) as "****".
// A new text, or null without memory.
char *lunward_get_str_args(int argc, char **argv);
// The same masking on a text of blank-separated words (a parent's
// arguments): from a secret option's value to the end of the text, since a
// value there may itself hold blanks.
std::string lunward_mask_secret_text(const char *text);

#endif
