// The global options (everything before the sub-command word), the settings
// save file that keeps the two reduced-timeout values across runs, and the
// end of a run.  All of this runs before the log is opened, so its messages
// reach only the consoles.
#include "lunward/cmd/front/front_end.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "lunward/lib/families.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/version.h"
#include "lunward/rpc/server_meta_data.h"

namespace {

// Collects the run-wide settings in the handle and its request in layers: saved timeouts from the
// settings file come first, then the options, which override them. Some options act as soon as the
// scan meets them, while version, topic help and saving only set a flag and are handled after the
// scan in a fixed order. The settings file is replaced through a temporary file and read back by a
// tolerant line parser. Most endings pass through lunward_exit, which logs the status and frees
// the handle; plain help and a bad option exit directly.
const char global_short_options[] = "+a:A:b:B:c:CdE:fghHJjkLln:NoQrRsS:t:T:u:vVwxXz?";

// Help topics come after the letters in the long-option table; their
// values start here so that they never collide with a letter.
constexpr int help_topic_base = 1000;

// The table is built at run time because the help topics, listed elsewhere, are appended to the
// fixed rows. The null flag column makes getopt_long return the last column, so a long name and
// its letter reach the same case. -L has no long name of its own; it shares the case of -g.
std::vector<struct option> global_long_options()
{
    std::vector<struct option> options = {
        {"alt-mapping-dir", required_argument, nullptr, 'a'},
        {"remove-tries", required_argument, nullptr, 'A'},
        {"backup-pool", required_argument, nullptr, 'b'},
        {"backup-count", required_argument, nullptr, 'B'},
        {"thread-count", required_argument, nullptr, 'c'},
        {"camel-case", no_argument, nullptr, 'C'},
        {"debug", no_argument, nullptr, 'd'},
        {"rpc-reduced-expire", required_argument, nullptr, 'E'},
        {"force-view-removal", no_argument, nullptr, 'f'},
        {"legacy-output", no_argument, nullptr, 'g'},
        {"help", no_argument, nullptr, 'h'},
        {"help-comstar", no_argument, nullptr, 'H'},
        {"json-output", no_argument, nullptr, 'j'},
        {"json-debug", no_argument, nullptr, 'J'},
        {"keep-views", no_argument, nullptr, 'k'},
        {"local-only", no_argument, nullptr, 'l'},
        {"rsync-node", required_argument, nullptr, 'n'},
        {"json-nodes", no_argument, nullptr, 'N'},
        {"offline-target-auto", no_argument, nullptr, 'o'},
        {"no-logging", no_argument, nullptr, 'Q'},
        {"remote-only", no_argument, nullptr, 'r'},
        {"report-all-errors", no_argument, nullptr, 'R'},
        {"stmfadm-output", no_argument, nullptr, 's'},
        {"sleep-time", required_argument, nullptr, 'S'},
        {"rpc-timeout-sec", required_argument, nullptr, 't'},
        {"rpc-reduced-timeout", required_argument, nullptr, 'T'},
        {"rpc-timeout-usec", required_argument, nullptr, 'u'},
        {"version", no_argument, nullptr, 'v'},
        {"version-rpc-server", no_argument, nullptr, 'V'},
        {"write-config", no_argument, nullptr, 'w'},
        {"extended-info", no_argument, nullptr, 'x'},
        {"show-secret", no_argument, nullptr, 'X'},
        {"zap-config", no_argument, nullptr, 'z'},
    };
    // Topic i gets the value 1000 + i, and the option loop subtracts the base again to find the
    // topic. This works only while both places use the same list in the same order.
    for (int i = 0; lunward_help_topics[i] != nullptr; i++)
        options.push_back({lunward_help_topics[i], no_argument, nullptr, help_topic_base + i});
    // getopt_long finds the end of the table by this all-zero row, so it must stay last.
    options.push_back({nullptr, 0, nullptr, 0});
    return options;
}

char *copy_or_die(lunward_handle_t *handle, const char *text)
{
    char *copy = strdup(text);
    LUNWARD_CHECK_ALLOC(handle, copy);
    return copy;
}

// An option given twice keeps its last value, and the earlier copy is freed. The field must hold
// null or heap memory, and the text must not point into the old value, which is gone before the
// copy is made.
void replace_text(lunward_handle_t *handle, char **field, const char *text)
{
    free(*field);
    *field = copy_or_die(handle, text);
}

// Reading, saving and removing all get the path from here, so they act on the same file.
std::string settings_path()
{
    return lunward_path(LUNWARD_SETTINGS_FILE);
}

void read_settings_file(lunward_handle_t *handle)
{
    // Any failure to open is treated like a missing file, without a message.
    FILE *in = fopen(settings_path().c_str(), "r");
    if (in == nullptr)
        return;  // no saved settings: the built-in defaults stand
    lunward_read_settings(in, &handle->lunward_rpc_outbound_data->rpc_timeout);
    fclose(in);
}

// Runs at the moment the scan meets -z, so later options are not looked at. It also wins over an
// earlier -w, which would act only after the scan.
[[noreturn]] void zap_settings_file(lunward_handle_t *handle)
{
    std::string path = settings_path();
    // A file that is already absent counts as removed and the run ends with 0.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        // errno is saved first because printf may change it, and the same value becomes the exit
        // status.
        int error = errno;
        printf("Failed to remove configuration file '%s': %s\n", path.c_str(), strerror(error));
        fflush(stdout);
        lunward_exit(handle, error);
    }
    printf("Configuration file '%s': removed\n", path.c_str());
    fflush(stdout);
    lunward_exit(handle, 0);
}

[[noreturn]] void write_settings_file(lunward_handle_t *handle)
{
    std::string path = settings_path();
    printf("Writing configuration to '%s'...\n", path.c_str());
    // The values written are the merged ones. If the file held an expire of 30 and the command
    // line is -T 9 -w, the new file holds timeout 9 and expire 30.
    int error = lunward_write_settings(path.c_str(), &handle->lunward_rpc_outbound_data->rpc_timeout);
    if (error != 0)
        printf("Unable to open save file %s: %s\n", path.c_str(), strerror(error));
    fflush(stdout);
    lunward_exit(handle, error);
}

}  // namespace

void lunward_read_settings(FILE *in, rpc_timeout_t *timeout)
{
    char line[4096];
    while (fgets(line, sizeof line, in) != nullptr) {
        size_t length = strlen(line);
        // A full buffer without a newline means the line goes on in the file. Its first 4095 bytes
        // are still parsed below, and the rest is dropped. A short last line without a newline
        // takes neither branch and is parsed as usual.
        if (length > 0 && line[length - 1] == '\n')
            line[--length] = '\0';
        else if (length == sizeof line - 1) {
            // The rest of an over-long line is no line of its own.
            int c;
            while ((c = fgetc(in)) != EOF && c != '\n') {
            }
        }
        if (line[0] == '#')
            continue;
        char *equals = strchr(line, '=');
        // Lines such as "name", "=5" and "name=" are skipped, so a setting with no value cannot
        // overwrite the current one.
        if (equals == nullptr || equals == line || equals[1] == '\0')
            continue;
        *equals = '\0';
        const char *name = line;
        // The text is not trimmed or checked: a value that is not a number is stored as 0, and a
        // blank before the equals sign makes the name unknown. If a name appears twice, the later
        // line wins.
        int value = atoi(equals + 1);
        if (strcasecmp(name, "rpc-reduced-timeout") == 0)
            timeout->rpc_reduced_timeout = value;
        else if (strcasecmp(name, "rpc-reduced-expire") == 0)
            timeout->rpc_reduced_expire = value;
    }
}

int lunward_write_settings(const char *path, const rpc_timeout_t *timeout)
{
    // The temporary file lies next to the target because rename cannot move a file between file
    // systems. mkstemp writes the real name over the X characters, so this string is the name to
    // use afterwards.
    std::string temporary = std::string(path) + ".XXXXXX";
    int fd = mkstemp(temporary.data());
    if (fd < 0)
        return errno;
    // mkstemp creates the file for its owner alone; this makes it readable for other users too.
    fchmod(fd, 0644);
    FILE *out = fdopen(fd, "w");
    if (out == nullptr) {
        // The descriptor still belongs to this function when fdopen fails, so it is closed here.
        // errno is saved before close and unlink can replace it.
        int error = errno;
        close(fd);
        unlink(temporary.c_str());
        return error;
    }
    // Lines that begin with # are skipped by lunward_read_settings, so only the two name=value
    // lines are read back. Their names must match the ones it compares with.
    fprintf(out, "#\n");
    fprintf(out, "# --%s parameter.\n", "rpc-reduced-timeout");
    fprintf(out, "%s%s%d\n", "rpc-reduced-timeout", "=", timeout->rpc_reduced_timeout);
    fprintf(out, "#\n");
    fprintf(out, "# --%s parameter.\n", "rpc-reduced-expire");
    fprintf(out, "%s%s%d\n", "rpc-reduced-expire", "=", timeout->rpc_reduced_expire);
    int error = 0;
    // fflush hands the stdio buffer to the kernel and fsync sends it on to the disk, so they must
    // run in this order. Both come before the rename, so that a crash does not put an unfinished
    // file in place of the old one.
    if (fflush(out) != 0 || fsync(fileno(out)) != 0)
        error = errno;
    // The stream is closed even after a failure, but a close error is kept only if no earlier one
    // was found.
    if (fclose(out) != 0 && error == 0)
        error = errno;
    // Until this rename succeeds, the previous settings file is untouched.
    if (error == 0 && rename(temporary.c_str(), path) != 0)
        error = errno;
    if (error != 0)
        unlink(temporary.c_str());
    return error;
}

void lunward_global_optargs_processor(lunward_handle_t *handle, int argc, char **argv)
{
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    options_list_t &options = request->options_list;
    rpc_timeout_t &timeout = request->rpc_timeout;

    // Must come before the scan, or the saved timeouts would overwrite those given on the command
    // line.
    read_settings_file(handle);

    std::vector<struct option> long_options = global_long_options();
    bool show_version = false, show_server_version = false, write_config = false, help_shown = false;
    int c;
    optind = 0;
    // The leading + in the option string stops the scan at the first word that is not an option.
    // In "lunward -d list-lu -v" it stops with optind 2, and -v is left for the sub-command's
    // parser.
    while ((c = getopt_long(argc, argv, global_short_options, long_options.data(), nullptr)) != -1) {
        switch (c) {
        case 'a': {
            std::string dir = optarg;
            if (!dir.empty() && dir.back() == '/')
                dir.pop_back();
            replace_text(handle, &handle->alt_mapping_dir, dir.c_str());
            break;
        }
        case 'A':
            request->max_view_unloads = atoi(optarg);
            // atoi gives 0 for text that is not a number, so such input is rejected here as well.
            if (request->max_view_unloads <= 0)
                lunward_user_command_line_error(handle, "max try limit is invalid: setting is less or equal to zero.");
            break;
        case 'b':
            replace_text(handle, &handle->zpool_cmd_line_arg, optarg);
            options.backup_pool = TRUE;
            break;
        case 'B':
            handle->backup_count = atoi(optarg);
            // A bad count is not fatal here: the run goes on with 20, unlike -A and -c, which end
            // it.
            if (handle->backup_count <= 0) {
                fprintf(stderr, "backup count is invalid: setting to default value (%d)\n", 20);
                handle->backup_count = 20;
            }
            break;
        case 'c':
            request->max_view_unloads = atoi(optarg);
            if (request->max_view_unloads <= 0)
                lunward_user_command_line_error(handle, "thread count is invalid: setting is less or equal to zero.");
            break;
        case 'C':
            options.camel_case = TRUE;
            break;
        case 'd':
            // The first -d switches tracing on, and another one, finding it on, adds function
            // tracing. So -dd gives both.
            if (lunward_get_trace())
                lunward_set_function_trace(1);
            else
                lunward_set_trace(1);
            break;
        case 'E':
            timeout.rpc_reduced_expire = atoi(optarg);
            break;
        case 'f':
            options.force_view_remove = TRUE;
            break;
        case 'g':
        case 'L':
            options.legacy_output = TRUE;
            break;
        case 'h':
            // Help is shown at once and the process ends without the end-of-run log lines; options
            // further on are not read.
            lunward_show_summary(handle);
            fflush(stdout);
            exit(0);
        case 'H':
            lunward_help_comstar(handle);
            fflush(stdout);
            exit(0);
        case 'j':
            options.json_output = TRUE;
            break;
        case 'J':
            options.json_debug = TRUE;
            break;
        case 'k':
            options.keep_views = TRUE;
            break;
        case 'l':
        case 'r':
            // The opposite flag is tested before the own one is set, so the clash is found in
            // either order, while a repeated -l or -r does no harm.
            if ((c == 'l' && options.remote_only) || (c == 'r' && options.local_only)) {
                fprintf(stderr, "Cannot combine local and remote only options.\n");
                lunward_exit(handle, EINVAL);
            }
            (c == 'l' ? options.local_only : options.remote_only) = TRUE;
            break;
        case 'n':
            replace_text(handle, &handle->rsync_node, optarg);
            break;
        case 'N':
            options.json_nodes = TRUE;
            break;
        case 'o':
            options.tg_add_rem_offline_tgt = TRUE;
            break;
        case 'Q':
            options.no_logging = TRUE;
            break;
        case 'R':
            options.report_all_errors = TRUE;
            break;
        case 's':
            options.stmfadm_output_style = TRUE;
            break;
        case 'S':
            handle->sleep_time = atoi(optarg);
            break;
        case 't':
            timeout.seconds = atoi(optarg);
            // Marks the call timeout as chosen by the user. Either -t or -u sets it; the reduced
            // values of -T and -E do not.
            timeout.user_set = TRUE;
            break;
        case 'T':
            timeout.rpc_reduced_timeout = atoi(optarg);
            break;
        case 'u':
            timeout.useconds = atoi(optarg);
            timeout.user_set = TRUE;
            break;
        case 'v':
            show_version = true;
            break;
        case 'V':
            show_server_version = true;
            break;
        case 'w':
            write_config = true;
            break;
        case 'x':
            options.extended_info = TRUE;
            break;
        case 'X':
            options.show_secret = TRUE;
            break;
        case 'z':
            // This call never returns, so control does not fall into the default case.
            zap_settings_file(handle);
        default:
            // Several topics may be asked for in one run. Each page is printed as it is met, and
            // the run ends after the scan.
            if (c >= help_topic_base) {
                lunward_subtopic_help(handle, lunward_help_topics[c - help_topic_base]);
                help_shown = true;
                break;
            }
            // The scanner has said what was wrong; a bad command line is a
            // failed run, never a success.
            fprintf(stderr, "%s: use -h for summary help\n", handle->program_name);
            exit(EINVAL);
        }
    }

    // The flags are checked in a fixed order, whatever their order on the command line: version,
    // server version, topic help, then saving. With -v -w the version is printed and nothing is
    // saved.
    if (show_version) {
        int tabs = 0;
        lunward_output_meta_data(handle, &tabs, B_FALSE, B_FALSE);
        fflush(stdout);
        lunward_exit(handle, 0);
    }
    if (show_server_version) {
        int tabs = 0;
        lunward_output_rpc_server_meta_data(handle, &tabs, B_FALSE);
        fflush(stdout);
        lunward_exit(handle, 0);
    }
    if (help_shown) {
        fflush(stdout);
        lunward_exit(handle, 0);
    }
    // Saving waits for the end of the scan so that a -T or -E after -w is still included. It ends
    // the run, so a sub-command on the same line is not carried out.
    if (write_config)
        write_settings_file(handle);
}

// ---- the end of a run ----

void lunward_user_command_line_error(lunward_handle_t *handle, const char *format, ...)
{
    fputs("\nERROR: ", stderr);
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
    // The message goes to stderr directly, since this can be called before the log is open.
    lunward_exit(handle, EINVAL);
}

void lunward_out_of_memory(lunward_handle_t *handle, const char *file, const char *function, int line)
{
    flog(FLOG_WRITE | FLOG_DEBUG, "%s*** ALLOCATION ERROR: out of memory at %s in %s() line %d%s\n", LUNWARD_RED,
         file, function, line, LUNWARD_RESET);
    lunward_exit(handle, ENOMEM);
}

// Accepts a null handle, and one without a program name or sub-command word, so it can be called
// at any stage of the start-up. The four log lines cover status zero or not, with or without a
// word.
void lunward_exit(lunward_handle_t *handle, int status)
{
    const char *name = handle != nullptr && handle->program_name != nullptr ? handle->program_name : "unknown";
    const char *word = handle != nullptr ? handle->request_cmd_line_arg : nullptr;
    if (status != 0 && word != nullptr)
        flog(FLOG_WRITE, "%s %s complete, code %d - %s\n", name, word, status, lunward_strerror(status));
    else if (status != 0)
        flog(FLOG_WRITE, "%s complete, code %d - %s\n", name, status, lunward_strerror(status));
    else if (word != nullptr)
        flog(FLOG_WRITE, "%s %s complete, code %d\n", name, word, status);
    else
        flog(FLOG_WRITE, "%s complete, code %d\n", name, status);
    flog(FLOG_WRITE, "===================================================[ LOG END ]");
    // The end lines must be written before this. They also use name and word, which point into the
    // handle, so the handle is freed only afterwards.
    lunward_log_close();
    if (handle != nullptr) {
        // The view list is reached through the request, so it has to be freed before the request.
        if (handle->lunward_rpc_outbound_data != nullptr) {
            // The view records of the command line are the front end's own.
            lunward_free_view_list(handle->lunward_rpc_outbound_data->view_entry);
            lunward_free_lunward_rpc_outbound_data(handle->lunward_rpc_outbound_data);
        }
        // Cleared so that lunward_handle_free is not given a handle that still points to the freed
        // request.
        handle->lunward_rpc_outbound_data = nullptr;
        lunward_handle_free(handle);
    }
    fflush(stdout);
    // The system passes on only the low eight bits of a status: 256 would arrive as 0, so it is
    // turned into 1.
    exit(status >= 0 && status <= 255 ? status : 1);
}
