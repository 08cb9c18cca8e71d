// The sub-command table and the front-end sequence that turns a command line
// into the handle and request of one run.  The row order is the order of
// every scan, and so the order in which suggestions are printed.
#include "lunward/cmd/front/front_end.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <vector>

#include "lunward/cmd/alua_commands.h"
#include "lunward/cmd/globals_commands.h"
#include "lunward/cmd/info_commands.h"
#include "lunward/cmd/itadm_commands.h"
#include "lunward/cmd/rsync_command.h"
#include "lunward/cmd/stmfadm_commands.h"
#include "lunward/cmd/sync_commands.h"
#include "lunward/cmd/test_commands.h"
#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/mapping/backup.h"
#include "lunward/lib/mapping/restore.h"
#include "lunward/lib/mapping/view_changes.h"
#include "lunward/lib/utils.h"
#include "lunward/lib/version.h"

// Splits the command line at the sub-command word. The global parser takes what stands before it,
// the table row found for the word picks one of three option parsers for what follows, and the
// row's positional handler takes the words left over. They all work on one handle and its request,
// and the log is opened and the arguments checked only after that. lunward_run_subcommand looks
// the word up a second time and calls the row's run function, so the front-end sequence has to
// come first. A word without a row ends the process with a list of similar names.
#define S STMFADM_COMMAND
#define L LUNWARD_COMMAND
#define I ITADM_COMMAND

// The type column decides which option parser reads the words after the sub-command, whatever the
// name suggests: offline-target goes to the stmfadm parser, create-target to the itadm one. The
// update row shares its run function with backup and differs in its enum and word.
const commands_t commands[] = {
    {"add-view", S, cmd_add_view, lunward_add_view, lunward_subarg_lu_name},
    {"remove-view", S, cmd_remove_view, lunward_remove_view, lunward_subarg_view_entry},
    {"add-tg-member", S, cmd_add_tg_member, lunward_add_tg_members, lunward_subarg_add_remove_grp_member},
    {"add-hg-member", S, cmd_add_hg_member, lunward_add_hg_members, lunward_subarg_add_remove_grp_member},
    {"remove-hg-member", S, cmd_remove_hg_member, lunward_remove_hg_members, lunward_subarg_add_remove_grp_member},
    {"remove-tg-member", S, cmd_remove_tg_member, lunward_remove_tg_members, lunward_subarg_add_remove_grp_member},
    {"create-tg", S, cmd_create_tg, lunward_create_tg, lunward_subarg_add_remove_grp},
    {"create-hg", S, cmd_create_hg, lunward_create_hg, lunward_subarg_add_remove_grp},
    {"create-lu", S, cmd_create_lu, lunward_create_lu, lunward_subarg_lu_file},
    {"delete-hg", S, cmd_delete_hg, lunward_delete_hg, lunward_subarg_add_remove_grp},
    {"delete-lu", S, cmd_delete_lu, lunward_delete_lu, lunward_subarg_lu_name},
    {"delete-tg", S, cmd_delete_tg, lunward_delete_tg, lunward_subarg_add_remove_grp},
    {"import-lu", S, cmd_import_lu, lunward_import_lu, lunward_subarg_lu_file},
    {"list-hg", S, cmd_list_hg, lunward_list_hg, lunward_subarg_add_remove_grps},
    {"list-lu", S, cmd_list_lu, lunward_list_lu, lunward_subarg_generic_print_names},
    {"list-state", S, cmd_list_state, lunward_list_state, lunward_subarg_noop},
    {"list-tg", S, cmd_list_tg, lunward_list_tg, lunward_subarg_add_remove_grps},
    {"list-view", S, cmd_list_view, lunward_list_view, lunward_subarg_view_entry},
    {"modify-lu", S, cmd_modify_lu, lunward_modify_lu, lunward_subarg_lu_name},
    {"offline-lu", S, cmd_offline_lu, lunward_offline_lu, lunward_subarg_lu_name},
    {"online-lu", S, cmd_online_lu, lunward_online_lu, lunward_subarg_lu_name},
    {"offline-target", S, cmd_offline_target, lunward_offline_target, lunward_subarg_target_node_name},
    {"online-target", S, cmd_online_target, lunward_online_target, lunward_subarg_target_node_name},
    {"create-target", I, cmd_create_target, lunward_create_target, lunward_subarg_noop},
    {"modify-target", I, cmd_modify_target, lunward_modify_target, lunward_subarg_target_node_name},
    {"delete-target", I, cmd_delete_target, lunward_delete_target, lunward_subarg_target_node_name},
    {"list-target", I, cmd_list_target, lunward_list_target, lunward_subarg_generic_print_names},
    {"create-tpg", I, cmd_create_tpg, lunward_create_tpg, lunward_subarg_itadm_create_tpg},
    {"list-tpg", I, cmd_list_tpg, lunward_list_tpg, lunward_subarg_add_remove_grps},
    {"delete-tpg", I, cmd_delete_tpg, lunward_delete_tpg, lunward_subarg_itadm_create_tpg},
    {"create-initiator", I, cmd_create_initiator, lunward_create_initiator, lunward_subarg_itadm_initiator},
    {"modify-initiator", I, cmd_modify_initiator, lunward_modify_initiator, lunward_subarg_itadm_initiator},
    {"list-initiator", I, cmd_list_initiator, lunward_list_initiator, lunward_subarg_generic_print_names},
    {"delete-initiator", I, cmd_delete_initiator, lunward_delete_initiator, lunward_subarg_itadm_initiator},
    {"modify-defaults", I, cmd_modify_defaults, lunward_modify_defaults, lunward_subarg_noop},
    {"list-defaults", I, cmd_list_defaults, lunward_list_defaults, lunward_subarg_noop},
    {"alua-disable", L, cmd_alua_disable, lunward_alua_disable, lunward_subarg_noop},
    {"alua-enable", L, cmd_alua_enable, lunward_alua_enable, lunward_subarg_noop},
    {"alua-state", L, cmd_alua_state, lunward_alua_state, lunward_subarg_noop},
    {"backup", L, cmd_backup, lunward_backup_LUs_and_views, lunward_subarg_get_zpool},
    {"backup-remove", L, cmd_backup_remove, lunward_backup_remove, lunward_subarg_get_zpool},
    {"backup-globals", L, cmd_backup_globals, lunward_backup_globals, lunward_subarg_noop},
    {"create-globals", L, cmd_create_globals, lunward_create_globals, lunward_subarg_noop},
    {"dump", L, cmd_dump, lunward_dump, lunward_subarg_noop},
    {"destroy-globals", L, cmd_destroy_globals, lunward_destroy_globals, lunward_subarg_noop},
    {"remove", L, cmd_remove, lunward_remove_LUs_and_views, lunward_subarg_get_zpool},
    {"request-alua-sync", L, cmd_request_alua_sync, lunward_request_alua_sync, lunward_subarg_noop},
    {"request-alua-unsync", L, cmd_request_alua_unsync, lunward_request_alua_unsync, lunward_subarg_noop},
    {"push-alua-sync", L, cmd_push_alua_sync, lunward_request_alua_push_sync, lunward_subarg_noop},
    {"restore", L, cmd_restore, lunward_restore, lunward_subarg_get_zpool},
    {"restore-globals", L, cmd_restore_globals, lunward_restore_globals, lunward_subarg_noop},
    {"rsync", L, cmd_rsync, lunward_rsync_front, lunward_subarg_get_rsync_file_name},
    {"test-rpc", L, cmd_test_rpc, lunward_test_rpc, lunward_subarg_get_rpc_test_host},
    {"update", L, cmd_update, lunward_backup_LUs_and_views, lunward_subarg_get_zpool},
    {"get-lu", L, cmd_get_lu, lunward_get_lu, lunward_subarg_get_zpool},
    {"get-zvol", L, cmd_get_zvol, lunward_get_zvol, lunward_subarg_lu_name},
    {"check-sync", L, cmd_check_sync, lunward_check_sync, lunward_subarg_noop},
    {"meta-data", L, cmd_meta_data, lunward_meta_data, lunward_subarg_noop},
    {"list-all", L, cmd_list_all, lunward_list_all, lunward_subarg_noop},
    {"test-harness", L, cmd_test_harness, lunward_test_harness, lunward_subarg_noop},
};

#undef S
#undef L
#undef I

// Other files see only the extern declaration of the table, an array of unknown size, so they
// cannot take its sizeof. The count is therefore worked out here, where the rows are visible.
const int sizeof_commands = sizeof commands / sizeof commands[0];
// Adding or dropping a row stops the build until this number is changed as well.
static_assert(sizeof commands / sizeof commands[0] == 60, "one row per sub-command");

namespace {

// The copy is heap memory that the handle field receiving it then owns. Callers need no null
// check, since a failed strdup ends the run with ENOMEM. The text itself must not be null.
char *copy_or_die(lunward_handle_t *handle, const char *text)
{
    char *copy = strdup(text);
    LUNWARD_CHECK_ALLOC(handle, copy);
    return copy;
}

}  // namespace

// Scans from the first row down. The result points into the static table, so it stays valid for
// the whole process and must not be freed.
const commands_t *lunward_find_command(const char *word)
{
    for (int i = 0; i < sizeof_commands; i++)
        if (lunward_equals(commands[i].command_name, word))
            return &commands[i];
    return nullptr;
}

// Fills a table in which cell(i, j) is the least number of single-byte edits that turn the first i
// bytes of string1 into the first j bytes of string2. For "dmp" and "dump", cell(1,1) is 0, the
// inserted u makes cell(1,2) 1, and the matching m and p carry that 1 diagonally to cell(3,4), the
// result.
int lunward_levenshtein_distance(const char *string1, const char *string2)
{
    size_t length1 = strlen(string1);
    size_t length2 = strlen(string2);
    // One row at a time would do, but the whole table keeps the classic
    // shape; it lives on the heap so that a long word cannot exhaust the stack.
    std::vector<unsigned> table((length1 + 1) * (length2 + 1));
    // Rows lie one after another in the flat vector, each length2 + 1 cells wide. With a
    // four-letter string2 the width is 5, so cell(2,3) is element 13.
    auto cell = [&](size_t i, size_t j) -> unsigned & { return table[i * (length2 + 1) + j]; };
    // Turning i bytes into nothing takes i deletions, and building j bytes from nothing takes j
    // insertions. Both borders must be filled before the main loop, which reads them as its upper
    // and left neighbours.
    for (size_t i = 0; i <= length1; i++)
        cell(i, 0) = static_cast<unsigned>(i);
    for (size_t j = 0; j <= length2; j++)
        cell(0, j) = static_cast<unsigned>(j);
    // Going row by row and left to right ensures that the three neighbours read below are already
    // final.
    for (size_t i = 1; i <= length1; i++) {
        for (size_t j = 1; j <= length2; j++) {
            // Table indexes count bytes, so cell i belongs to byte i - 1 of the string. A matching
            // pair costs nothing and takes over the diagonal value.
            unsigned substitution = cell(i - 1, j - 1) + (string1[i - 1] == string2[j - 1] ? 0 : 1);
            unsigned deletion = cell(i - 1, j) + 1;
            unsigned insertion = cell(i, j - 1) + 1;
            cell(i, j) = std::min(substitution, std::min(deletion, insertion));
        }
    }
    return static_cast<int>(cell(length1, length2));
}

void lunward_unknown_command(lunward_handle_t *handle)
{
    // A missing word becomes an empty text, and strcasestr finds an empty text in every name, so
    // the whole table is then listed.
    const char *word = handle->request_cmd_line_arg != nullptr ? handle->request_cmd_line_arg : "";
    fprintf(stderr, "\nUnknown command: '%s'\n", word);
    bool first = true;
    for (int i = 0; i < sizeof_commands; i++) {
        const char *name = commands[i].command_name;
        // A name is suggested if it contains the word in any letter case, or is at most two edits
        // away with case counted. "VIEW" brings up add-view, remove-view and list-view by the
        // first test. "lits-lu" brings up list-lu by the second, because two swapped letters count
        // as two substitutions.
        if (strcasestr(name, word) == nullptr && lunward_levenshtein_distance(name, word) > 2)
            continue;
        // The heading waits for the first hit, so a word that resembles no name gets no empty
        // list.
        if (first)
            fprintf(stderr, "\nDid you mean:\n");
        first = false;
        fprintf(stderr, " %s\n", name);
    }
    // The log is not open yet: nothing to close, no end-of-run line.
    exit(EINVAL);
}

// Hands the positional words to the handler of the row. With no words the handler is not called at
// all, so it cannot be the place to set a default for a missing argument; the handle is dumped
// instead and the answer is B_TRUE.
boolean_t lunward_call_subcommand_arg_handler(lunward_handle_t *handle, int count, char **words)
{
    flog(FLOG_WRITE | FLOG_DEBUG, "Processing command subarg for: %s'%s'%s", LUNWARD_MAGENTA,
         handle->request_cmd_line_arg, LUNWARD_RESET);
    if (count > 0) {
        // The row is searched by the word held in the handle, so that word must still be the one
        // the user typed. The handler also gets the row's own spelling of the name.
        const commands_t *row = lunward_find_command(handle->request_cmd_line_arg);
        if (row != nullptr && row->subarg_handler != nullptr)
            return row->subarg_handler(handle, count, words, row->command_name);
    }
    lunward_handle_dump(handle);
    return B_TRUE;
}

// The positional handler runs before the renaming below, so it is still called as "update". The
// handler's answer is discarded here.
void lunward_sub_command_processor(lunward_handle_t *handle, int count, char **words)
{
    (void)lunward_call_subcommand_arg_handler(handle, count, words);
    if (lunward_equals(handle->request_cmd_line_arg, "update")) {
        // The older name of backup: the request keeps cmd_update, so the
        // argument check still treats it as update, while the run and the
        // end-of-run line say backup.
        if (handle->zpool_cmd_line_arg != nullptr) {
            // Cuts the name in place at its first slash, which leaves only the pool: "tank/vol1"
            // becomes "tank". Only update does this; backup keeps the name as given.
            char *slash = strchr(handle->zpool_cmd_line_arg, '/');
            if (slash != nullptr)
                *slash = '\0';
        }
        free(handle->request_cmd_line_arg);
        // From here on a lookup by word finds the backup row, and that is the row
        // lunward_run_subcommand will use.
        handle->request_cmd_line_arg = copy_or_die(handle, "backup");
    }
}

// The order of the steps matters: global options first, since they leave optind at the sub-command
// word, then that word's own options, then its positional words, and the log after all of them.
void lunward_init_logs_and_read_request(lunward_handle_t *handle, int argc, char **argv)
{
    free(handle->program_name);
    handle->program_name = copy_or_die(handle, argc > 0 ? argv[0] : "lunward");

    // Options such as help, version or the settings file actions end the process inside this call,
    // so nothing below happens for them.
    lunward_global_optargs_processor(handle, argc, argv);

    // The results are ignored because a history file that does not exist is no error.
    unlink("/opt/VNQ/QZM-5/log/lunward/lunward_history.txt");
    unlink("/var/log/lunward_history.txt");

    int positional = 0;
    if (optind < argc) {
        int word_index = optind;
        handle->request_cmd_line_arg = copy_or_die(handle, argv[word_index]);
        // Starting from UNKNOWN_COMMAND means that a word without a row falls through to the
        // suggestions in the switch.
        lunward_command_type_t type = UNKNOWN_COMMAND;
        if (const commands_t *row = lunward_find_command(handle->request_cmd_line_arg)) {
            type = row->command_type;
            lunward_request_of(handle)->command_enum = row->command_enum;
        }
        // The parser sees the sub-command word as its argument 0.  optind 0
        // makes the scanner start afresh, with the new option string's
        // ordering rule, at index 1.
        optind = 0;
        // The sub-command parser gets a shifted view of argv, so the optind it leaves behind
        // counts from the word and not from the start of argv. With argc 6, the word at index 2
        // and optind left at 3, one positional word remains (6 - (2 + 3)), at argv[5].
        int sub_argc = argc - word_index;
        char **sub_argv = argv + word_index;
        switch (type) {
        case ITADM_COMMAND:
            lunward_itadm_optargs_processor(handle, sub_argc, sub_argv);
            break;
        case STMFADM_COMMAND:
            lunward_stmfadm_optargs_processor(handle, sub_argc, sub_argv);
            break;
        case LUNWARD_COMMAND:
            lunward_lunward_optargs_processor(handle, sub_argc, sub_argv);
            break;
        case UNKNOWN_COMMAND:
            // This call does not return, so the case needs no break and the lines after the switch
            // can rely on a parser having run.
            lunward_unknown_command(handle);
        }
        positional = argc - (word_index + optind);
        lunward_sub_command_processor(handle, positional, argv + word_index + optind);
    }

    // -Q keeps the run out of the log file; the consoles get what they would.
    const char *log_path = lunward_request_of(handle)->options_list.no_logging ? "/dev/null" : nullptr;
    // Opening has to wait until the options are read, because no_logging decides the path. Without
    // -Q a null path is passed.
    lunward_log_open(FLOG_DEBUG | FLOG_SYSLOG | FLOG_STDERR | FLOG_FTRACE | FLOG_STDOUT, log_path, handle->zpool);
    flog(FLOG_WRITE, "==================================================[ LOG START ]");
    flog(FLOG_WRITE, "%s Control %s (%s) [%s]",
         handle->program_name != nullptr ? handle->program_name : "unknown", lunward_get_version(),
         lunward_get_patch(), handle->initial_command_line != nullptr ? handle->initial_command_line : "");
    flog(FLOG_WRITE, "Compiled on %s\n", lunward_get_compile_date());

    // The count is the number of words after the sub-command's options, or 0 when no sub-command
    // was given.
    lunward_check_arg_sanity(handle, positional);

    // The parent's arguments may carry this run's command line (a shell's
    // -c text): its secrets are masked as in the banner.
    lunward_psinfo_t info;
    // The parent line is informational: if the process data cannot be loaded, it is left out and
    // the run goes on.
    if (lunward_load_psinfo(static_cast<int>(getppid()), &info)) {
        std::string masked = lunward_mask_secret_text(info.pr_psargs);
        flog(FLOG_WRITE, "Parent executed as: %s'%s %s'%s.", LUNWARD_MAGENTA, info.pr_fname, masked.c_str(),
             LUNWARD_RESET);
    }
}

int lunward_run_subcommand(lunward_handle_t *handle)
{
    flog(FLOG_WRITE | FLOG_DEBUG, "Processing request: %s'%s'%s", LUNWARD_MAGENTA, handle->request_cmd_line_arg,
         LUNWARD_RESET);
    // The search goes by word and not by command_enum. After an update the enum is still
    // cmd_update while the word is "backup", and the word decides what runs.
    const commands_t *row = lunward_find_command(handle->request_cmd_line_arg);
    if (row == nullptr)
        lunward_user_command_line_error(handle, "command not recognized");
    return row->handler(handle);
}

int lunward_backup_remove(lunward_handle_t *handle)
{
    flog(FLOG_WRITE, "WARNING: %sThe 'backup-remove' command is deprecated and will be removed in future.%s\n",
         LUNWARD_RED, LUNWARD_RESET);
    // The flag must be set before the call, since the backup function is the same one that the
    // plain backup row uses and this flag is what the wrapper adds to the request.
    lunward_request_of(handle)->options_list.remove_after_backup = TRUE;
    return lunward_backup_LUs_and_views(handle);
}
