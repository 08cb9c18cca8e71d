// The options after the sub-command word, read by the parser of the row's
// kind (stmfadm-style, itadm-style, the tool's own), and the positional
// handlers that store the words after them.  The same letter means different
// things to different parsers: -s is a size here, a CHAP secret there.
#include "lunward/cmd/front/front_end.h"

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "lunward/cmd/front/itadm_options.h"
#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/split.h"
#include "lunward/lib/utils.h"

// Turns the command line after the sub-command word into fields of the request that hangs from the
// handle, or of the handle itself. Three getopt_long loops take the options and small handlers
// store the positional words. Some handlers depend on what an option left behind, such as the
// group from -g or the LU name from -l, so the options have to be read first. Single values go
// through set_text, where a later value replaces an earlier one, while LU properties, iSNS servers
// and print names are appended to lists. Input that is refused ends the run with a message instead
// of coming back to the caller as an error.
#define LUNWARD_SECRET_MIN 12
#define LUNWARD_SECRET_MAX 255
#define LUNWARD_ALIAS_MAX 255
#define LUNWARD_ISNS_SERVER_MAX 8
#define LUNWARD_SECRET_FILE_BUFFER 1024

// One row serves both the parser and the masking of the logged command line. A new option that
// carries a secret needs its last column true, or its value shows in the log. The null name ends
// every loop over the table, so that row must stay last.
const lunward_itadm_option_t lunward_itadm_options[] = {
    {"auth-method", true, 'a', false},
    {"radius-secret", true, 'd', true},
    {"radius-secret-file", true, 'D', false},
    {"force", false, 'f', false},
    {"isns", true, 'i', false},
    {"isns-server", true, 'I', false},
    {"alias", true, 'l', false},
    {"node-name", true, 'n', false},
    {"parsable", false, 'p', false},
    {"radius-server", true, 'r', false},
    {"chap-secret", true, 's', true},
    {"chap-secret-file", true, 'S', false},
    {"tpg", true, 't', false},
    {"chap-user", true, 'u', false},
    {"verbose", false, 'v', false},
    {nullptr, false, 0, false},
};

// Has to agree with the table above: a colon follows exactly the letters whose row has an
// argument. The leading "+" stops the scan at the first word that is not an option, so the
// positional words stay where they are.
const char lunward_itadm_short_options[] = "+a:d:D:fi:I:l:n:pr:s:S:t:u:v";

// Letters are compared with their case, since -s and -S, or -d and -D, are different options. The
// masking scan relies on null for a letter that is not in the table.
const lunward_itadm_option_t *lunward_itadm_find_letter(char letter)
{
    for (const lunward_itadm_option_t *o = lunward_itadm_options; o->name != nullptr; o++)
        if (o->letter == letter)
            return o;
    return nullptr;
}

namespace {

// Replaces an owned string in the request or the handle, so an option given twice keeps its last
// value. The old string is freed before the copy is made, so text must not point into *field.
void set_text(lunward_handle_t *handle, char **field, const char *text)
{
    free(*field);
    *field = strdup(text);
    LUNWARD_CHECK_ALLOC(handle, *field);
}

// The scanner has printed what was wrong with the option.
[[noreturn]] void bad_option(lunward_handle_t *handle)
{
    // Reached through the default branch of the parsers, where getopt_long has returned '?' for an
    // unknown option or a missing argument. The function is declared noreturn, so the exit call
    // must not come back.
    fprintf(stderr, "Use -h for summary help\n");
    lunward_exit(handle, EINVAL);
}

// The options -h, -n and -t each fill one field of the same view entry. Whichever comes first
// creates it and the others find it here, so their order on the command line does not matter.
stmf_view_entry_t *view_record(lunward_handle_t *handle)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    if (request->view_entry == nullptr) {
        request->view_entry = lunward_malloc_view_entry();
        LUNWARD_CHECK_ALLOC(handle, request->view_entry);
    }
    return request->view_entry;
}

// The record and the name inside it are checked separately, because a group can come back without
// its name.
group_list_t *new_group(lunward_handle_t *handle, const char *name)
{
    group_list_t *group = lunward_malloc_group_list_entry(name, 0);
    LUNWARD_CHECK_ALLOC(handle, group);
    LUNWARD_CHECK_ALLOC(handle, group->group_name);
    return group;
}

// Appends to the group it is handed, so members keep the order of the words on the command line.
void add_member(lunward_handle_t *handle, group_list_t *group, const char *name)
{
    group_list_members_t *member = lunward_malloc_group_list_member_entry(name);
    LUNWARD_CHECK_ALLOC(handle, member);
    lunward_append_group_list_member_entry(group, member);
}

void add_print_name(lunward_handle_t *handle, const char *name)
{
    generic_print_name_list_t *entry = lunward_malloc_generic_print_name_list_entry(name);
    LUNWARD_CHECK_ALLOC(handle, entry);
    lunward_append_generic_print_name_list_entry(lunward_request_of(handle), entry);
}

// Pairs a property name with the number that goes into the request. The numbers have gaps, so they
// must be looked up by name and cannot serve as positions in the table.
struct property_name {
    const char *name;
    int id;
};
const property_name lu_property_names[] = {
    {"ALIAS", 1}, {"BLK", 2},  {"OUI", 3},  {"GUID", 5},  {"META", 6},    {"MGMT-URL", 7},
    {"WP", 10},   {"WCD", 11}, {"VID", 12}, {"PID", 13},  {"SERIAL", 14}, {"HOST-ID", 16},
};

// Splits at the first '=', so the value may contain more of them: "alias=a=b" gives the name
// "alias" and the value "a=b". The name is matched without regard to case but stored as typed,
// here with id 1. An argument with no '=' or with nothing after it adds no property, and an
// unknown name ends the run.
void add_lu_property(lunward_handle_t *handle, const char *argument)
{
    const char *equals = strchr(argument, '=');
    if (equals == nullptr || equals[1] == '\0')
        return;
    std::string name(argument, static_cast<size_t>(equals - argument));
    for (const property_name &p : lu_property_names) {
        if (strcasecmp(p.name, name.c_str()) == 0) {
            lu_props_list_t *property = lunward_malloc_lu_props_entry(name.c_str(), equals + 1, p.id);
            LUNWARD_CHECK_ALLOC(handle, property);
            lunward_append_lu_props_list_entry(lunward_request_of(handle), property);
            return;
        }
    }
    fprintf(stderr, "Invalid property: %s\n", name.c_str());
    exit(EINVAL);
}

// The kind of secret a file holds, with the wording of its refusals.
struct secret_kind {
    // Used as a printf format with exactly two %s, the path first and the system's text second; a
    // new kind must keep that order.
    const char *open_format;    // path, system text
    // A function and not a string, because the two wordings differ in form: one is fixed text, the
    // other prints the limits.
    void (*length_refusal)();
};

void chap_length_refusal()
{
    fprintf(stderr, "%s\n", "Chap secret must be between 12 - 255 characters");
}

void radius_length_refusal()
{
    fprintf(stderr, "Radius secret must be between %d and %d characters\n", LUNWARD_SECRET_MIN, LUNWARD_SECRET_MAX);
}

const secret_kind chap_file = {"Unable to read chap secret file '%s': %s\n", chap_length_refusal};
const secret_kind radius_file = {"Unable to read radius secret file '%s': %s\n", radius_length_refusal};

// The secret held in a file: the whole file, one final newline removed,
// 12 to 255 characters.  Every refusal ends the run.
std::string read_secret_file(lunward_handle_t *handle, const char *path, const secret_kind &kind)
{
    struct stat st;
    // Tested before the open, because opening a FIFO for reading would wait for a writer. A
    // missing path and a directory get the same refusal.
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "Invalid secret file %s\n", path);
        lunward_exit(handle, EBADF);
    }
    int fd = open(path, O_RDONLY);
    if (fd < 0) {
        // Saved at once, since the printing below may change errno before it is used as the exit
        // code.
        int error = errno;
        fprintf(stderr, kind.open_format, path, strerror(error));
        lunward_exit(handle, error);
    }
    // Measured again on the open descriptor, because this size bounds the read below. A file of
    // 1024 bytes still passes here and is refused later by the length check.
    if (fstat(fd, &st) != 0 || st.st_size > LUNWARD_SECRET_FILE_BUFFER) {
        // Larger than any secret could be: refused without reading it.
        close(fd);
        kind.length_refusal();
        lunward_exit(handle, EINVAL);
    }
    // One byte more than the largest accepted file, so that the terminator fits even after 1024
    // bytes were read.
    char buffer[LUNWARD_SECRET_FILE_BUFFER + 1];
    size_t wanted = static_cast<size_t>(st.st_size);
    size_t got = 0;
    // A single read may deliver less than was asked for, so the loop goes on until the measured
    // size is reached. An interrupted call is repeated; an error or an early end of file leaves
    // got below wanted, which is refused after the close.
    while (got < wanted) {
        ssize_t n = read(fd, buffer + got, wanted - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got < wanted) {
        fprintf(stderr, "Could not read secret file %s: %s", path, strerror(EIO));
        lunward_exit(handle, EIO);
    }
    buffer[got] = '\0';
    std::string secret(buffer, got);
    // Wipes the stack copy once the string holds the secret. A plain memset on a buffer that is
    // not read again may be optimised away; this call may not.
    explicit_bzero(buffer, sizeof buffer);
    // Only one newline goes, the one that editors and echo add: a file of 13 bytes with 12
    // characters and a newline passes. A second newline, or the '\r' of a "\r\n" ending, counts as
    // part of the secret.
    if (!secret.empty() && secret.back() == '\n')
        secret.pop_back();
    if (secret.size() < LUNWARD_SECRET_MIN || secret.size() > LUNWARD_SECRET_MAX) {
        kind.length_refusal();
        lunward_exit(handle, EINVAL);
    }
    return secret;
}

// Both limits are inclusive: 12 and 255 bytes pass, 11 and 256 end the run. The kind opens the
// message, and the secret itself is not printed.
void check_secret_length(lunward_handle_t *handle, const char *secret, const char *kind)
{
    size_t length = strlen(secret);
    if (length >= LUNWARD_SECRET_MIN && length <= LUNWARD_SECRET_MAX)
        return;
    // The log is not open yet: the console line is written here.
    flog(FLOG_WRITE | FLOG_DEBUG, "%s secret must be between %d and %d characters\n", kind, LUNWARD_SECRET_MIN,
         LUNWARD_SECRET_MAX);
    fprintf(stderr, "%s secret must be between %d and %d characters\n", kind, LUNWARD_SECRET_MIN, LUNWARD_SECRET_MAX);
    lunward_exit(handle, EINVAL);
}

}  // namespace

// Each long option returns the letter of its short form, so one switch serves both. With "+" the
// scan ends at the first positional word, and anything after that word is left for the positional
// handler, even if it starts with a dash.
void lunward_stmfadm_optargs_processor(lunward_handle_t *handle, int argc, char **argv)
{
    static const struct option long_options[] = {
        {"all", no_argument, nullptr, 'a'},
        {"file", no_argument, nullptr, 'f'},
        {"group-name", required_argument, nullptr, 'g'},
        {"host-group", required_argument, nullptr, 'h'},
        {"keep-views", no_argument, nullptr, 'k'},
        {"lu-name", required_argument, nullptr, 'l'},
        {"lun", required_argument, nullptr, 'n'},
        {"lu-prop", required_argument, nullptr, 'p'},
        {"size", required_argument, nullptr, 's'},
        {"target-group", required_argument, nullptr, 't'},
        {"verbose", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    options_list_t &options = request->options_list;
    int c;
    while ((c = getopt_long(argc, argv, "+afg:h:kl:n:p:s:t:v", long_options, nullptr)) != -1) {
        switch (c) {
        case 'a':
            options.all_views = TRUE;
            break;
        case 'f':
            options.file_flag = TRUE;
            break;
        case 'g':
            // A repeated -g replaces the group instead of adding one. The pointer is cleared right
            // after the free, so the request does not hold a freed list while the new group is
            // being allocated.
            lunward_free_group_list(request->group_list);
            request->group_list = nullptr;
            lunward_assign_group_list_entry(request, new_group(handle, optarg));
            break;
        case 'h':
            set_text(handle, &view_record(handle)->host_group, optarg);
            break;
        case 'k':
            options.keep_views = TRUE;
            break;
        case 'l':
            set_text(handle, &request->lu_name, optarg);
            break;
        case 'n':
            set_text(handle, &view_record(handle)->lu_number, optarg);
            break;
        case 'p':
            // Unlike the options around it, -p may be repeated and every valid property is kept.
            add_lu_property(handle, optarg);
            break;
        case 's':
            set_text(handle, &request->size, optarg);
            break;
        case 't':
            set_text(handle, &view_record(handle)->target_group, optarg);
            break;
        case 'v':
            options.verbose = TRUE;
            break;
        default:
            bad_option(handle);
        }
    }
}

void lunward_itadm_optargs_processor(lunward_handle_t *handle, int argc, char **argv)
{
    // Built from the shared table, so a long name cannot be known to the masking and unknown here.
    // The entries borrow the names from that table.
    std::vector<struct option> long_options;
    for (const lunward_itadm_option_t *o = lunward_itadm_options; o->name != nullptr; o++)
        long_options.push_back({o->name, o->has_argument ? required_argument : no_argument, nullptr, o->letter});
    // getopt_long finds the end of the array by this all-zero entry.
    long_options.push_back({nullptr, 0, nullptr, 0});

    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    options_list_t &options = request->options_list;
    int c;
    while ((c = getopt_long(argc, argv, lunward_itadm_short_options, long_options.data(), nullptr)) != -1) {
        switch (c) {
        case 'a':
            set_text(handle, &request->auth_method, optarg);
            break;
        case 'd':
            // Checked before it is stored, so a secret of the wrong length does not reach the
            // request.
            check_secret_length(handle, optarg, "Radius");
            set_text(handle, &request->radius_secret, optarg);
            break;
        // The braces give the string a scope of its own; without them the later case labels would
        // jump past its initialisation, which C++ rejects.
        case 'D': {
            std::string secret = read_secret_file(handle, optarg, radius_file);
            // The content goes to the nodes; the path stays here.
            set_text(handle, &request->radius_secret_file, secret.c_str());
            break;
        }
        case 'f':
            options.force = TRUE;
            break;
        case 'i':
            // The case of the word is ignored in the test but kept in the request: "ENABLE" passes
            // and is stored as "ENABLE", so readers of the field must compare it the same way.
            if (strcasecmp(optarg, "enable") != 0 && strcasecmp(optarg, "disable") != 0) {
                fprintf(stderr, "Usage: -i,--isns enable|disable\n");
                lunward_exit(handle, EINVAL);
            }
            set_text(handle, &request->isns, optarg);
            break;
        case 'I':
            lunward_isns_server_str_to_args(handle, optarg);
            break;
        case 'l':
            // An alias of exactly 255 bytes is accepted, one of 256 is refused.
            if (strlen(optarg) > LUNWARD_ALIAS_MAX)
                lunward_user_command_line_error(handle, "Alias length (%zu) greater than max allowed (%d).\n",
                                                strlen(optarg), LUNWARD_ALIAS_MAX);
            set_text(handle, &request->alias, optarg);
            break;
        case 'n':
            // For modify-target the value is the new name and is kept apart from target_node_name,
            // which the positional handler lunward_subarg_target_node_name fills. The command must
            // therefore be set in the request before this parser runs.
            set_text(handle,
                     request->command_enum == cmd_modify_target ? &request->new_target_node_name
                                                                : &request->target_node_name,
                     optarg);
            break;
        case 'p':
            options.parsable = TRUE;
            break;
        case 'r':
            set_text(handle, &request->radius_server, optarg);
            break;
        case 's':
            check_secret_length(handle, optarg, "Chap");
            set_text(handle, &request->chap_secret, optarg);
            break;
        case 'S': {
            // Here the path is kept as well, and the content goes to chap_secret, the field that
            // -s fills. If both -s and -S are given, the later one decides the secret.
            set_text(handle, &request->chap_secret_file, optarg);
            std::string secret = read_secret_file(handle, optarg, chap_file);
            set_text(handle, &request->chap_secret, secret.c_str());
            break;
        }
        case 't':
            set_text(handle, &request->tpgs_to_apply, optarg);
            break;
        case 'u':
            set_text(handle, &request->chap_user, optarg);
            break;
        case 'v':
            options.verbose = TRUE;
            break;
        default:
            bad_option(handle);
        }
    }
}

// Without the "+", GNU getopt_long moves positional words behind the options as it scans: "file
// -v" ends up as "-v file". The order of argv may thus change, and the positional words are to be
// taken from optind once the loop is done.
void lunward_lunward_optargs_processor(lunward_handle_t *handle, int argc, char **argv)
{
    static const struct option long_options[] = {
        {"do-not-merge-defaults", no_argument, nullptr, 'd'},
        {"local-for-merge-resolve", no_argument, nullptr, 'L'},
        {"merge-sync", no_argument, nullptr, 'm'},
        {"remove-after-backup", no_argument, nullptr, 'r'},
        {"remote-for-merge-resolve", no_argument, nullptr, 'R'},
        {"send-pgw-events", no_argument, nullptr, 's'},
        {"verbose", no_argument, nullptr, 'v'},
        {nullptr, 0, nullptr, 0},
    };
    options_list_t &options = lunward_request_of(handle)->options_list;
    int c;
    // No leading "+": these options may also follow the positional words.
    while ((c = getopt_long(argc, argv, "dLmrRsv", long_options, nullptr)) != -1) {
        switch (c) {
        case 'd':
            options.do_not_merge_defaults = TRUE;
            break;
        case 'L':
            options.local_for_merge_resolve = TRUE;
            break;
        case 'm':
            options.merge_sync = TRUE;
            break;
        case 'r':
            options.remove_after_backup = TRUE;
            break;
        case 'R':
            options.remote_for_merge_resolve = TRUE;
            break;
        case 's':
            options.send_pgw_event = TRUE;
            break;
        case 'v':
            options.verbose = TRUE;
            break;
        default:
            bad_option(handle);
        }
    }
}

// Adds one server entry to the request for each piece of the comma-separated text and returns how
// many pieces there were.
int lunward_isns_server_str_to_args(lunward_handle_t *handle, const char *text)
{
    char **pieces = lunward_split_and_lstrip(text, ',', ' ');
    LUNWARD_CHECK_ALLOC(handle, pieces);
    int count = 0;
    for (; pieces[count] != nullptr; count++) {
        isns_server_list_t *server = lunward_malloc_isns_server_entry(pieces[count]);
        LUNWARD_CHECK_ALLOC(handle, server);
        lunward_append_isns_server_list_entry(lunward_request_of(handle), server);
    }
    // Freed only after the loop, because each entry is made from a piece of this array.
    lunward_free_split(pieces);
    // Exactly 8 servers pass. With 9, all have already been appended when the limit is tested,
    // which does not matter because the run ends here.
    if (count > LUNWARD_ISNS_SERVER_MAX) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%s too many iSNS servers specified, maximum of %d allowed.%s\n", LUNWARD_RED,
             LUNWARD_ISNS_SERVER_MAX, LUNWARD_RESET);
        fprintf(stderr, "Too many iSNS servers specified, maximum of %d allowed.\n", LUNWARD_ISNS_SERVER_MAX);
        lunward_exit(handle, EINVAL);
    }
    return count;
}

// ---- positional handlers ----

boolean_t lunward_subarg_noop(lunward_handle_t *, int, char **, const char *)
{
    // Shares the signature of the storing handlers, so it can stand wherever one of them is
    // expected. Like them it returns B_TRUE; they refuse bad words by ending the run, not through
    // this value.
    return B_TRUE;
}

// Reads words[0] without looking at the count, as the handlers for a single word below do too, so
// the caller must pass at least one word. The field is the one -l fills, and lunward_get_zvol
// takes it as the GUID to look up.
boolean_t lunward_subarg_lu_name(lunward_handle_t *handle, int, char **words, const char *)
{
    set_text(handle, &lunward_request_of(handle)->lu_name, words[0]);
    return B_TRUE;
}

boolean_t lunward_subarg_lu_file(lunward_handle_t *handle, int, char **words, const char *)
{
    set_text(handle, &lunward_request_of(handle)->lu_file, words[0]);
    return B_TRUE;
}

// Writes the field that -n fills for commands other than modify-target, so the value stored last
// is the one that counts.
boolean_t lunward_subarg_target_node_name(lunward_handle_t *handle, int, char **words, const char *)
{
    set_text(handle, &lunward_request_of(handle)->target_node_name, words[0]);
    return B_TRUE;
}

boolean_t lunward_subarg_itadm_initiator(lunward_handle_t *handle, int, char **words, const char *)
{
    set_text(handle, &lunward_request_of(handle)->initiator_node_name, words[0]);
    return B_TRUE;
}

// Kept on the handle and not in the request. lunward_get_lu looks it up by putting the device
// prefix in front: "tank/vol1" is compared with "/dev/zvol/rdsk/tank/vol1".
boolean_t lunward_subarg_get_zpool(lunward_handle_t *handle, int, char **words, const char *)
{
    set_text(handle, &handle->zpool_cmd_line_arg, words[0]);
    return B_TRUE;
}

boolean_t lunward_subarg_get_rpc_test_host(lunward_handle_t *handle, int, char **words, const char *)
{
    set_text(handle, &handle->rpc_test_host, words[0]);
    return B_TRUE;
}

// The second word is optional: with one word the remote name is left as it was.
boolean_t lunward_subarg_get_rsync_file_name(lunward_handle_t *handle, int count, char **words, const char *)
{
    set_text(handle, &handle->local_rsync_file, words[0]);
    if (count == 2)
        set_text(handle, &handle->remote_rsync_file, words[1]);
    flog(FLOG_DEBUG, "rsync file is '%s'", handle->local_rsync_file);
    return B_TRUE;
}

boolean_t lunward_subarg_add_remove_grp(lunward_handle_t *handle, int, char **words, const char *)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    // A group already present, for instance from -g, is refused instead of replaced, since the
    // command works on a single group.
    if (request->group_list != nullptr)
        lunward_user_command_line_error(handle, "only one <group> should be specified for that sub command");
    lunward_assign_group_list_entry(request, new_group(handle, words[0]));
    return B_TRUE;
}

boolean_t lunward_subarg_add_remove_grp_member(lunward_handle_t *handle, int count, char **words, const char *)
{
    // The members are hung on the group that -g created, so without that option there is nothing
    // to add them to.
    group_list_t *group = lunward_request_of(handle)->group_list;
    if (group == nullptr) {
        fprintf(stderr, "error: no group name (-g <group>) specified.\n");
        lunward_exit(handle, EINVAL);
    }
    for (int i = 0; i < count; i++)
        add_member(handle, group, words[i]);
    return B_TRUE;
}

// Takes one group from each word and appends it, so a list already in the request grows and is not
// replaced.
boolean_t lunward_subarg_add_remove_grps(lunward_handle_t *handle, int count, char **words, const char *)
{
    for (int i = 0; i < count; i++)
        lunward_append_group_list_entry(lunward_request_of(handle), new_group(handle, words[i]));
    return B_TRUE;
}

boolean_t lunward_subarg_generic_print_names(lunward_handle_t *handle, int count, char **words, const char *)
{
    for (int i = 0; i < count; i++)
        add_print_name(handle, words[i]);
    return B_TRUE;
}

// The first word names the group, and for create-tpg the remaining words become its members:
// "create-tpg tpg1 p1 p2" gives tpg1 with p1 and p2. For any other command word only the group
// name is used. A group list from before is dropped, so the request holds just this one.
boolean_t lunward_subarg_itadm_create_tpg(lunward_handle_t *handle, int count, char **words, const char *command)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    lunward_free_group_list(request->group_list);
    request->group_list = nullptr;
    group_list_t *group = new_group(handle, words[0]);
    lunward_assign_group_list_entry(request, group);
    flog(FLOG_WRITE | FLOG_DEBUG, "create/delete-tpg - group name: '%s'\n", words[0]);
    if (lunward_equals(command, "create-tpg")) {
        for (int i = 1; i < count; i++) {
            flog(FLOG_WRITE | FLOG_DEBUG, "create-tpg - group members: '%s'\n", words[i]);
            add_member(handle, group, words[i]);
        }
    }
    return B_TRUE;
}

boolean_t lunward_subarg_view_entry(lunward_handle_t *handle, int count, char **words, const char *command)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    // View entry numbers are given relative to a logical unit, so its name must already be in the
    // request.
    if (request->lu_name == nullptr)
        lunward_user_command_line_error(handle, "%s: missing -l <lu-name> name argument before view entry number.",
                                        command);
    for (int i = 0; i < count; i++) {
        // Has to come before the number test, which a word with an underscore is not meant to
        // meet: with JSON output such a word is a name to print, not an index.
        if (request->options_list.json_output && strchr(words[i], '_') != nullptr) {
            add_print_name(handle, words[i]);
            continue;
        }
        // The empty word is tested by itself because strtol would turn it into 0, which is a valid
        // index.
        if (words[i][0] == '\0' || !lunward_is_numeric_str(words[i], B_FALSE))
            lunward_user_command_line_error(handle, "view entry provided is not a positive number");
        // strtol reports overflow through errno and does not clear it on success, so an old error
        // would otherwise refuse a good number.
        errno = 0;
        long index = strtol(words[i], nullptr, 10);
        // Keeps the cast to int below from changing the value: 0 and 2147483647 are accepted,
        // while 2147483648 is refused even where long can hold it.
        if (errno != 0 || index < 0 || index > INT32_MAX)
            lunward_user_command_line_error(handle, "view entry provided is not a positive number");
        stmf_view_entry_t *view = lunward_malloc_view_entry();
        LUNWARD_CHECK_ALLOC(handle, view);
        view->view_entry_index = static_cast<int>(index);
        lunward_append_view_entry_list_entry(request, view);
    }
    return B_TRUE;
}
