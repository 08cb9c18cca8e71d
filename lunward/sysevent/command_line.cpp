// Command line of qzmsyseventd.  Options act in the order given, so a
// one-shot option ends the program before later options are looked at; the
// "+" at the head of the option string stops parsing at the first payload
// word of a request.
#include "lunward/sysevent/command_line.h"

#include "lunward/lib/comstar_event.h"
#include "lunward/lib/event_log.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/sysevent/device_path.h"
#include "lunward/sysevent/sysevent_pids.h"
#include "lunward_build_info.h"
#include "qzmlib/devid.h"

#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Turns the argument vector into two records, the request description and the daemon's start
// values, and carries out on the spot those options that are complete actions, such as a version
// print or a queue flush. The caller allocates the request record, has it filled by the parser and
// frees it with the matching call. The parser's result tells whether work remains: -1 means
// parsing reached its end and both records are ready, while 0 or 1 means the run is over. This
// table of request words feeds both the matching of -r and the list in the help text, so a word
// added here appears in both.
const event_request_types_t QZEventMan_request_words[11] = {
    {"pgw_sysconfig", QZREQUEST_PGW_SYSCONFIG},
    {"pgw_publicevent", QZREQUEST_PGW_PUBLICEVENT},
    {"pgw_comstarevent", QZREQUEST_PGW_COMSTAREVENT},
    {"qzm_publicevent", QZREQUEST_QZM_PUBLICEVENT},
    {"pgw_zpool_import", QZREQUEST_PGW_ZPOOL_IMPORT},
    {"pgw_zpool_export", QZREQUEST_PGW_ZPOOL_EXPORT},
    {"pgw_S3event", QZREQUEST_PGW_S3_EVENT},
    {"file_sync", QZREQUEST_SYNC_FILE},
    {"QZM_vip_add_event", QZREQUEST_PGW_VIP_ADD},
    {"QZM_vip_remove_event", QZREQUEST_PGW_VIP_REMOVE},
    {"QZM_vip_modify_event", QZREQUEST_PGW_VIP_MODIFY},
};

// Returns null when memory runs out. Otherwise the caller owns the record and gives it back
// through QZEventMan_free_cmd_line_args_t, which also releases the texts hung on it.
QZEventMan_cmd_line_args_t *QZEventMan_alloc_cmd_line_args_t(void)
{
    // The zero fill matters beyond tidiness: set_text frees a field's old value before it stores a
    // new one, and the free routine walks over each text field, so a field never set has to be
    // null.
    auto *args = static_cast<QZEventMan_cmd_line_args_t *>(calloc(1, sizeof(QZEventMan_cmd_line_args_t)));
    if (args != nullptr)
        args->located_request = QZREQUESTEVENT_undef;
    return args;
}

// Accepts null. The argc and argv members are left alone because the parser only borrows them from
// its caller; the texts are copies made by set_text and belong to the record.
void QZEventMan_free_cmd_line_args_t(QZEventMan_cmd_line_args_t *args)
{
    if (args == nullptr)
        return;
    // Addresses of the text fields, so that one loop can release them. A new text field filled
    // through set_text has to be added here too, or its copy leaks.
    char **owned[] = {&args->comstar_name, &args->comstar_arg, &args->comstar_object_type,
                      &args->comstar_removed_members, &args->filename, &args->operation, &args->operation_state,
                      &args->qzmevent_log_level, &args->qzmevent_log_type, &args->sync_file_local,
                      &args->sync_file_remote, &args->zpool, &args->service, &args->vip_name, &args->vip_address,
                      &args->vip_interface, &args->vip_iptype};
    for (char **field : owned)
        free(*field);
    free(args);
}

const char *QZEventMan_get_version(void)
{
    return "3.0.0";
}

const char *QZEventMan_get_build_date(void)
{
    return LUNWARD_BUILD_DATE;
}

void QZEventMan_print_version(void)
{
    printf("qzmsyseventd\nVersion:    %s\nBuild ID:   %s\nBuild date: %s\n", QZEventMan_get_version(),
           LUNWARD_BUILD_VCSID, QZEVENTMAN_BUILD_DATE_TEXT);
}

// Prints to standard output and returns, leaving the result to the parser: 0 when help was asked
// for, 1 when an option was not understood.
void QZEventMan_print_help(void)
{
    // Each row holds the option, its text and, where the text needs a second line, the
    // continuation. The last is null when there is none.
    static const struct {
        const char *option;
        const char *text;
        const char *more;
    } rows[] = {
        {"-a, --all-nodes", "PGW public event sent to all nodes (local included)", nullptr},
        {"-A, --vip-address", "Address of VIP for add/remove event.", nullptr},
        {"-b, --batch-mode", "Turn off interaction - all messages", "written to log file."},
        {"-C, --clear-queue", "Clear the queue of any events", nullptr},
        {"-d, --deliver-always", "Do not throw event away when there is no cluster", nullptr},
        {"-D, --debug=<debug-level>", "Set the debug level", nullptr},
        {"-E, --devid-to-device <devid>", "Translate a devid to it's device path", nullptr},
        {"-f, --file <filename>", "File to be synced", nullptr},
        {"-F, --force-run", "Force a queue run", nullptr},
        {"-h, --help", "Show command help summary", nullptr},
        {"-i, --immediate-delivery", "Deliver QZM event immediately to PGW", nullptr},
        {"-I, --device-to-devid <device>", "Translate a device path to it's devid", nullptr},
        {"-k, --kill", "Shutdown current running processes", nullptr},
        {"-l, --list", "Display current queue and exit", nullptr},
        {"-L, --qzmevent-log-level <level>", "Log level string from QZM event", nullptr},
        {"-M, --service", "Name of service being acted upon", nullptr},
        {"-n, --nodes <node,...>", "Nodes to send event to, overrides", "nodes derived from cluster."},
        {"-N, --comstar-name <name>", "Comstar object name (TG1, TPG2 etc)", nullptr},
        {"-O, --comstar-operation <name>", "Comstar operation (delete/add etc)", nullptr},
        {"-p, --comstar-pool <name>", "Comstar pool (pool associated with operation)", nullptr},
        {"-q, --queue-interval=<interval>", "Set the number of seconds between", "each queue run (default %d)"},
        {"-r, --request <request-type>", "Request an event be propogated to other cluster",
         "nodes; see below for the supported list."},
        {"-R, --comstar-removed-members", "For modify operations, members that are removed", nullptr},
        {"-s, --sync-file", "Filename for the generic sync file operation", nullptr},
        {"-S, --operation-state", "Additional info reporting state an operation is in", nullptr},
        {"-t, --qzmevent-log-type <type>", "Log type string from QZM event", nullptr},
        {"-T, --comstar-object-type <type>", "Comstar object type (targetGroup, hostGroup etc)", nullptr},
        {"-U, --vip-name", "Name of VIP for add/remove event", nullptr},
        {"-v, --version", "Print version information then exit", nullptr},
        {"-V, --comstar-arg <arg>", "Extra comstar arguments", nullptr},
        {"-x, --extended-debugging-off", "Turn off verbose debug logging", nullptr},
        {"-X, --extended-debugging-on", "Turn on verbose debug logging", nullptr},
        {"-y, --vip-iptype", "Type of IP for VIP add/remove event (inet | inet6]", nullptr},
        {"-Y, --vip-interface", "Interface for VIP add/remove event", nullptr},
        {"-z, --clear-extended-debug", "Don't keep extended debugging on through restart", nullptr},
        {"-Z, --keep-extended-debug", "Keep extended debugging on through restart", nullptr},
    };
    printf("QZ System Event Daemon, Marrowgate Ltd (UK).\n\n");
    printf("Usage: %s [-b] [-C] [-D debug-level] [-E devid] [-f file] [-F] [-h] [-i] [-I device] [-k] [-l]\n",
           "qzmsyseventd");
    // The empty string padded to 20 columns puts the continuation under the first option: "Usage:
    // " takes 7, the program name 12 and the blank after it 1.
    printf("%20s[-n nodes...] [-N name] [-O operation] [-p name] [-q interval] [-r request-type]\n", "");
    printf("%20s[-L level] [-R] [-S] [-t type] [-T object-type] [-v] [-V view-index]\n", "");
    printf("%20s[-x] [-X] [-z] [-Z]\n\n", "");
    printf("Options:\n");
    for (const auto &row : rows) {
        // Two blanks and a field of 33 make the text start after column 35, which is the width the
        // continuation line below is padded to.
        printf("  %-33s%s\n", row.option, row.text);
        if (row.more != nullptr) {
            printf("%35s", "");
            // The continuation is itself the format, so that the -q row can show the default
            // interval through its %d. Rows without a conversion ignore the extra argument; a
            // literal percent sign in such a text would have to be doubled.
            printf(row.more, QZEVENTMAN_DEFAULT_QUEUE_INTERVAL);
            printf("\n");
        }
    }
    printf("\nRequest [-r] types currently recognized:\n\n");
    for (const auto &word : QZEventMan_request_words)
        printf("  %s\n", word.event_name);
    printf("\n");
}

namespace {

// Stores a private copy, so the field does not depend on argv staying alive. An option given twice
// keeps the last value, the earlier copy being freed first; value must therefore not point into
// the field's own old text.
void set_text(char **field, const char *value)
{
    free(*field);
    *field = strdup(value);
}

// A number in the whole text, or fallback.
long parse_number(const char *text, long fallback)
{
    char *end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so a value left by
    // an earlier call would make a good number look bad.
    errno = 0;
    long v = strtol(text, &end, 10);
    // Three cases give the fallback: no digits at all, something after the digits, and a number
    // outside the range of long. With fallback 0, "30" gives 30, while "30s" and "" give 0.
    if (end == text || *end != '\0' || errno != 0)
        return fallback;
    return v;
}

// getopt strips the equals sign from "--queue-interval=30" but not from the short form: "-q=30"
// arrives as "=30". One leading sign is dropped, so both spellings give "30".
const char *skip_equals(const char *text)
{
    return text[0] == '=' ? text + 1 : text;
}

// -H: the conversion over every spelling of one multipath disc.
int device_self_test(void)
{
    const char *guid = "5000c500a1b2c3d40000000000000001";
    // The spellings differ in the leading "/devices", in the ":wd" and ",raw" endings and in a
    // bare colon with nothing after it. The test ends with 1 at the first one that does not
    // convert.
    const std::string base = std::string("/scsi_vhci/disk@g") + guid;
    const std::string forms[] = {"/devices" + base + ":wd,raw", base + ":wd,raw", base + ":wd", base, base + ":",
                                 base + ":wd,raw"};
    for (const auto &path : forms) {
        printf("  Check %s\n", path.c_str());
        char *devid = nullptr;
        int rc = QZEventMan_device_to_devid(path.c_str(), &devid);
        if (rc != 0) {
            printf("Fail %s: %s\n", path.c_str(), qzm_devid_error(rc));
            return 1;
        }
        printf("   success: %s - %s\n", path.c_str(), devid != nullptr ? devid : "");
        free(devid);
    }
    return 0;
}

// The message is a confirmation: it appears only when the marker was created.
void marker_on(const char *path, const char *message)
{
    if (QZEventMan_create_marker(path) == 0)
        printf("%s\n", message);
}

// The result of unlink is not looked at, so switching off something that was not on prints the
// same message.
void marker_off(const char *path, const char *message)
{
    unlink(lunward_path(path).c_str());
    printf("%s\n", message);
}

}  // namespace

// Returns -1 when parsing ran to its end, 0 when an option completed the run and 1 for a usage
// error or a failed self test. The payload index and the argc and argv members are set only with
// -1; the defaults in values are set in each case. Options before a one-shot have already acted:
// "-D 5 -C -q 30" sets level 5, flushes the queue and never reads the interval.
int QZEventMan_parse_command_line(int argc, char **argv, QZEventMan_cmd_line_args_t *args,
                                  QZEventMan_start_values_t *values)
{
    // Long names map to the short letters, so one switch serves both spellings, and two names may
    // share a letter, as "comstar-pool" and "zpool" do. The row of nulls ends the table for
    // getopt_long.
    static const struct option long_options[] = {
        {"all-nodes", no_argument, nullptr, 'a'},
        {"vip-address", required_argument, nullptr, 'A'},
        {"batch-mode", no_argument, nullptr, 'b'},
        {"clear-queue", no_argument, nullptr, 'C'},
        {"deliver-always", no_argument, nullptr, 'd'},
        {"debug", required_argument, nullptr, 'D'},
        {"explain", required_argument, nullptr, 'e'},
        {"devid-to-device", required_argument, nullptr, 'E'},
        {"file", required_argument, nullptr, 'f'},
        {"force-run", no_argument, nullptr, 'F'},
        {"help", no_argument, nullptr, 'h'},
        {"test-harness", no_argument, nullptr, 'H'},
        {"immediate-delivery", no_argument, nullptr, 'i'},
        {"device-to-devid", required_argument, nullptr, 'I'},
        {"kill", no_argument, nullptr, 'k'},
        {"list", no_argument, nullptr, 'l'},
        {"qzmevent-log-level", required_argument, nullptr, 'L'},
        {"service", required_argument, nullptr, 'M'},
        {"nodes", required_argument, nullptr, 'n'},
        {"comstar-name", required_argument, nullptr, 'N'},
        {"comstar-operation", required_argument, nullptr, 'O'},
        {"operation", required_argument, nullptr, 'O'},
        {"comstar-pool", required_argument, nullptr, 'p'},
        {"zpool", required_argument, nullptr, 'p'},
        {"queue-interval", required_argument, nullptr, 'q'},
        {"query-pgw", no_argument, nullptr, 'Q'},
        {"request", required_argument, nullptr, 'r'},
        {"comstar-removed-members", required_argument, nullptr, 'R'},
        {"sync-file", required_argument, nullptr, 's'},
        {"operation-state", required_argument, nullptr, 'S'},
        {"qzmevent-log-type", required_argument, nullptr, 't'},
        {"comstar-object-type", required_argument, nullptr, 'T'},
        {"sync-file-remote", required_argument, nullptr, 'u'},
        {"vip-name", required_argument, nullptr, 'U'},
        {"version", no_argument, nullptr, 'v'},
        {"comstar-arg", required_argument, nullptr, 'V'},
        {"extended-debugging-off", no_argument, nullptr, 'x'},
        {"extended-debugging-on", no_argument, nullptr, 'X'},
        {"vip-iptype", required_argument, nullptr, 'y'},
        {"vip-interface", required_argument, nullptr, 'Y'},
        {"clear-extended-debug", no_argument, nullptr, 'z'},
        {"keep-extended-debug", no_argument, nullptr, 'Z'},
        {nullptr, 0, nullptr, 0},
    };
    // Overwritten without a free, so a values record used for an earlier parse must have had its
    // node list released by then.
    values->nodes = nullptr;
    values->queue_interval = QZEVENTMAN_DEFAULT_QUEUE_INTERVAL;
    values->list_count = 0;
    // Starts from the level in force, so that without -D the caller gets the current level back
    // and not zero.
    values->debug_level = QZEventMan_getdebug();
    optind = 0;  // a fresh scan, also when the tests parse several lines
    int c;
    // A colon marks a letter that takes an argument and has to agree with the long table. A new
    // option needs its letter here, a case below and, for a long spelling, a row above.
    while ((c = getopt_long(argc, argv, "+aA:bCdD:e:E:f:FhHiI:klL:mM:n:N:O:p:q:Qr:R:s:S:t:T:u:U:vV:xXy:Y:zZ",
                            long_options, nullptr)) != -1) {
        switch (c) {
        case 'a': args->all_nodes = B_TRUE; break;
        case 'A': set_text(&args->vip_address, optarg); break;
        case 'b': args->batch_mode = B_TRUE; break;
        case 'C': QZEventMan_flush_events_from_queue(); return 0;
        case 'd': args->deliver_always = B_TRUE; break;
        case 'D': {
            long level = parse_number(optarg, 0);
            // Clamped to 0 to 1000 while still a long, so that the cast to int cannot cut off high
            // bits: 5000 becomes 1000, -3 becomes 0, and text that is no number gives 0. The level
            // is applied at once and so already holds for the options that follow.
            values->debug_level = level < 0 ? 0 : static_cast<int>(level > 1000 ? 1000 : level);
            QZEventMan_setdebug(values->debug_level);
            break;
        }
        case 'e':
            // A count below 1 is a usage error, not a quiet success.
            if (parse_number(optarg, 0) < 1) {
                fprintf(stderr, "Explain value must be greater than 0!\n");
                return 1;
            }
            break;
        case 'E': {
            // Null to begin with, so that the free below is harmless when the look-up fails
            // without setting it.
            char *path = nullptr;
            int rc = get_name_from_devid(optarg, &path);
            if (rc == 0)
                printf("'%s' == '%s'\n", optarg, path);
            else
                printf("get_name_from_devid() failed on device %s: %s\n", optarg, qzm_devid_error(rc));
            free(path);
            return 0;
        }
        case 'f': set_text(&args->filename, optarg); break;
        case 'F': QZEventMan_signal_queue_run(); return 0;
        case 'h': QZEventMan_print_help(); return 0;
        case 'H': return device_self_test();
        case 'i': args->immediate_delivery = B_TRUE; break;
        case 'I': {
            char *devid = nullptr;
            int rc = get_devid_from_name(optarg, &devid);
            if (rc == 0)
                printf("'%s' == '%s'\n", optarg, devid);
            else
                printf("get_devid_from_name() failed on device %s: %s\n", optarg, qzm_devid_error(rc));
            free(devid);
            return 0;
        }
        case 'k': QZEventMan_stop_daemons(); return 0;
        // Counted, not acted on here: parsing goes on, and "-l -l" hands the caller 2.
        case 'l': values->list_count++; break;
        case 'L': set_text(&args->qzmevent_log_level, optarg); break;
        case 'm': printf("No PGW support built in.\n"); return 1;
        case 'M': set_text(&args->service, optarg); break;
        case 'n': {
            const char *list = skip_equals(optarg);
            free(values->nodes);
            // An empty list, as from "-n=", becomes null, the same as when the option was not
            // given. The copy belongs to values, and a repeated -n replaces the earlier list.
            values->nodes = list[0] != '\0' ? strdup(list) : nullptr;
            break;
        }
        case 'N': set_text(&args->comstar_name, optarg); break;
        case 'O': set_text(&args->operation, optarg); break;
        case 'p': set_text(&args->zpool, optarg); break;
        case 'q': {
            long seconds = parse_number(skip_equals(optarg), 0);
            // Anything below 1, including text that is no number, selects the default, and a
            // longer interval is cut to 86400 before the cast: "-q 0" gives the default, "-q
            // 100000" gives 86400.
            values->queue_interval =
                seconds < 1 ? QZEVENTMAN_DEFAULT_QUEUE_INTERVAL : static_cast<int>(seconds > 86400 ? 86400 : seconds);
            break;
        }
        case 'Q': printf("No inbuilt PGW support!\n"); break;
        case 'r': {
            // The match is kept apart from the record, so that a word not in the table cannot wipe
            // out a kind that an earlier -r stored. Case is ignored: "FILE_SYNC" finds
            // "file_sync".
            event_request_types_enum_t found = QZREQUESTEVENT_undef;
            for (const auto &word : QZEventMan_request_words)
                if (strcasecmp(word.event_name, optarg) == 0) {
                    found = word.event_type;
                    break;
                }
            if (found != QZREQUESTEVENT_undef) {
                args->located_request = found;
            } else if (args->located_request == QZREQUESTEVENT_undef) {
                fprintf(stderr, "Unknown argument to request flag (-r): '%s'\n", optarg);
                return 1;
            }
            // An unknown word after a known one leaves the known kind.
            break;
        }
        case 'R': set_text(&args->comstar_removed_members, optarg); break;
        case 's':
            set_text(&args->sync_file_local, optarg);
            // The remote name defaults to the local one, but only while it is unset. The order of
            // the options therefore does not matter: "-s /a -u /b" and "-u /b -s /a" both give /a
            // here and /b on the remote side.
            if (args->sync_file_remote == nullptr)
                set_text(&args->sync_file_remote, optarg);
            break;
        case 'S': set_text(&args->operation_state, optarg); break;
        case 't': set_text(&args->qzmevent_log_type, optarg); break;
        case 'T': set_text(&args->comstar_object_type, optarg); break;
        case 'u': set_text(&args->sync_file_remote, optarg); break;
        case 'U': set_text(&args->vip_name, optarg); break;
        case 'v': QZEventMan_print_version(); return 0;
        case 'V': set_text(&args->comstar_arg, optarg); break;
        case 'x': marker_off(QZEVENTMAN_FULL_DEBUG_MARKER, "Extended debugging off"); return 0;
        case 'X': marker_on(QZEVENTMAN_FULL_DEBUG_MARKER, "Extended debugging on"); return 0;
        case 'y': set_text(&args->vip_iptype, optarg); break;
        case 'Y': set_text(&args->vip_interface, optarg); break;
        case 'z': marker_off(QZEVENTMAN_PRESERVE_DEBUG_MARKER, "Extended debugging not preserved through restart"); return 0;
        case 'Z': marker_on(QZEVENTMAN_PRESERVE_DEBUG_MARKER, "Extended debugging preserved through restart"); return 0;
        default:
            // getopt has named the fault on standard error already.
            QZEventMan_print_help();
            return 1;
        }
    }
    // Index of the first word that is not an option, equal to argc when there is none. For "-r
    // file_sync a -b" it is 3: scanning stops at "a", and "-b" counts as payload, not as batch
    // mode.
    values->first_payload = optind;
    args->argc = argc;
    args->argv = argv;
    return -1;
}
