// Request client.  A request is done when its entries are in the queue
// folder (written aside and renamed in, payload copies first) and the queue
// processor has been woken; the process's status tells the script whether
// that happened.
#include "lunward/sysevent/request.h"
#include "lunward/sysevent/log_text.h"

#include "lunward/lib/comstar_event.h"
#include "lunward/lib/event_log.h"
#include "lunward/lib/event_queue.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/lib/qzmapi_nodes.h"
#include "lunward/sysevent/entries.h"
#include "lunward/sysevent/payload.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

// Both are prefixes, not full names: the node name is appended directly, so node2 gives
// .lost-contact-node2 and .gained-contact-node2. The hooks below pass the prefix through
// lunward_path first and keep the two files opposed, creating one and removing the other for the
// same node.
#define LOST_CONTACT "/opt/VNQ/QZM-5/etc/.lost-contact-"
#define GAINED_CONTACT "/opt/VNQ/QZM-5/etc/.gained-contact-"

namespace {

// An error line of a builder: to the event log in batch mode, else stderr.
void report(const QZEventMan_cmd_line_args_t *args, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into a fixed buffer first, so that one message can go to either destination; vsnprintf
// cuts anything past 4095 characters. The result is passed on through "%s" or fputs, so a percent
// sign inside a file name or argument is not read as a format a second time.
void report(const QZEventMan_cmd_line_args_t *args, const char *fmt, ...)
{
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (args->batch_mode) {
        QZEventMan_writelog(0, "%s", text);
    } else {
        fputs(text, stderr);
        fflush(stderr);
    }
}

// Meant for use straight after a failed call whose caller set errno to 0 beforehand. With errno
// still 0 it yields the fallback, so a failure is not returned as status 0; without the reset, a
// stale errno from earlier work would be reported as the reason.
int errno_or(int fallback)
{
    return errno != 0 ? errno : fallback;
}

// A payload that could not be put in the queue: the line goes to the event
// log, and outside batch mode to stderr too with the reason, since the
// request then exits with that reason and nothing is queued.
void copy_failed(boolean_t batch, int error, const char *tag, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// The reason arrives as a parameter instead of being read from errno here, because the log call
// that runs before strerror may itself change errno.
void copy_failed(boolean_t batch, int error, const char *tag, const char *fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    QZEventMan_writelog(0, "%s %s%s%s\n", tag, RED, text, RESET);
    if (!batch) {
        fprintf(stderr, "%s: %s\n", text, strerror(error));
        fflush(stderr);
    }
}

// Reverse lookup from the request number to its word on the command line, taking the first
// matching row of the table. The result goes into log lines alone, so a request without a row
// shows up as "unknown" and does not fail.
const char *word_of(const QZEventMan_cmd_line_args_t *args)
{
    for (const auto &row : QZEventMan_request_words)
        if (row.event_type == args->located_request)
            return row.event_name;
    return "unknown";
}

// A null path, a file that cannot be opened and an empty file give the same empty string. Callers
// use the text for logging and keyword checks, and leave it to the later queue copy to report an
// unusable file.
std::string read_text(const char *path)
{
    std::string text;
    if (path == nullptr)
        return text;
    if (FILE *f = fopen(path, "re")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            text.append(buf, n);
        fclose(f);
    }
    return text;
}

// Plain substring match that ignores case and does not parse the payload, so the word counts
// wherever it appears, in a key or in a value.
bool contains_nocase(const std::string &text, const char *word)
{
    return strcasestr(text.c_str(), word) != nullptr;
}

// The sysconfig payload is logged, and it may carry the RADIUS or CHAP
// secret: every value of a key that names a secret is logged as "****".
std::string mask_secrets(std::string text)
{
    // Position where the next search starts. Both branches below move it beyond the key just
    // handled, which is what makes the loop end.
    size_t from = 0;
    for (;;) {
        const char *hit = strcasestr(text.c_str() + from, "secret");
        if (hit == nullptr)
            return text;
        // Steps over the six letters of "secret" and whatever remains of the key, then an optional
        // closing quote and blanks. In "iscsit.radiusSecret": "abc" this leaves i on the colon; a
        // longer key such as secret_key = abc is followed to its equals sign in the same way.
        size_t i = static_cast<size_t>(hit - text.c_str()) + 6;
        while (i < text.size() && (isalnum(static_cast<unsigned char>(text[i])) || text[i] == '_' || text[i] == '.'))
            i++;
        if (i < text.size() && (text[i] == '"' || text[i] == '\''))
            i++;
        while (i < text.size() && isblank(static_cast<unsigned char>(text[i])))
            i++;
        // Without a colon or equals sign the word is not a key with a value, for instance when it
        // occurs in running text. It stays unchanged and the search resumes behind it.
        if (i >= text.size() || (text[i] != ':' && text[i] != '=')) {
            from = i;
            continue;
        }
        i++;
        while (i < text.size() && isspace(static_cast<unsigned char>(text[i])))
            i++;
        size_t end = i;
        // A quoted value runs to its closing quote, and a backslash skips two characters so that
        // an escaped quote does not end it early. That skip can step past the end of a cut-off
        // text, hence the std::min. An unquoted value stops at a comma, bracket, brace or white
        // space: secret=abc,x=1 becomes secret="****",x=1.
        if (i < text.size() && text[i] == '"') {
            end = i + 1;
            while (end < text.size() && text[end] != '"')
                end += text[end] == '\\' ? 2 : 1;
            end = std::min(end + 1, text.size());
        } else {
            while (end < text.size() && strchr(",}] \t\r\n", text[end]) == nullptr)
                end++;
        }
        text.replace(i, end - i, "\"****\"");
        // The replacement is six characters long including its quotes, so this lands right after
        // it. Its length does not depend on the value, so the log does not show how long the value
        // was.
        from = i + 6;
    }
}

// The name becomes the tail of a flag file path. A slash would make the path point into another
// directory, and an empty name would leave just the bare prefix.
bool usable_node_name(const char *node)
{
    return node != nullptr && *node != '\0' && strchr(node, '/') == nullptr;
}

// Only the existence of the file matters: one that is already there is opened without truncation
// and counts as success. O_NOFOLLOW makes the open fail if the last path component is a symbolic
// link, and that errno is returned.
int touch(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

// Writes the entry with the node list; 0 or the errno of what failed.
int queue_entry(qzm_eventq_node_t *entry, const char *nodes)
{
    // Callers pass the result of a create function straight in, so a failed creation arrives here
    // as a null entry and is turned into an error code.
    if (entry == nullptr)
        return errno_or(ENOMEM);
    // The list is copied only when the create function has not already set one, and a null list
    // leaves the entry as it is. If the copy fails, the entry is freed here, since the callers
    // keep no pointer to it.
    if (nodes != nullptr && entry->nodes == nullptr && (entry->nodes = strdup(nodes)) == nullptr) {
        QZEventMan_free_queue_node(entry);
        return ENOMEM;
    }
    // Cleared so that a failed write which sets no errno is reported as EIO and not with a
    // left-over value.
    errno = 0;
    if (QZEventMan_write_to_on_disc_queue(entry) != 0)
        return errno_or(EIO);
    return 0;
}

// A null value is replaced by a marker, because passing null to %s is undefined.
void log_value(const char *option, const char *value)
{
    QZEventMan_writelog(0, "%s %s                         [\"%s %s\"]%s\n", "[EvINF]", MAGENTA, option,
                        value != nullptr ? value : "***unset***", RESET);
}

// The shared steps of the VIP and pool requests after their checks: the
// payload file, immediate delivery, the queue copy and the entry.
int queue_framework_payload(QZEventMan_cmd_line_args_t *args, const std::string &payload, const char *label,
                            const char *what, queue_entry_t type, const char *nodes, boolean_t *run_queue)
{
    errno = 0;
    char *tmp = QZEventMan_write_payload_file(payload);
    if (tmp == nullptr) {
        // Saved at once, since the log call that follows may overwrite errno.
        int rc = errno_or(EIO);
        QZEventMan_writelog(0, "%s %sunable to create JSON QZM-5 event payload file in %s: %s%s\n", "[EvINF]", RED,
                            "/tmp", strerror(rc), RESET);
        return rc;
    }
    // Immediate delivery ends here with success: no queue copy and no entry are made, and
    // run_queue keeps the value the caller gave it, so this path does not ask for a queue run.
    if (args->immediate_delivery) {
        QZEventMan_writelog(0, "%s %s<<< %s immediate delivery requested for NON PGW environment >>>%s\n", "[EvINF]",
                            GREEN, label, RESET);
        free(tmp);
        return 0;
    }
    errno = 0;
    // From here on there are two files, the temporary one and the copy in the queue. Each exit
    // below has to deal with both the files and their two malloc'd path strings.
    char *copy = QZEventMan_queue_file_arg(tmp, args->batch_mode, B_FALSE);
    if (copy == nullptr) {
        int rc = errno_or(EIO);
        copy_failed(args->batch_mode, rc, "[EvINF]", "failed to create queue file for QZM-5 inbound %s payload", what);
        unlink(tmp);
        free(tmp);
        return rc;
    }
    QZEventMan_writelog(0, "%s %s event payload queue file is '%s%s%s'\n", "[EvINF]", label, BOLD, copy, RESET);
    // The temporary file goes only after the copy exists. From this point the entry refers to the
    // copy alone.
    unlink(tmp);
    free(tmp);
    int rc = queue_entry(QZEventMan_create_pgw_event_sync_node(copy, type, nodes), nodes);
    if (rc != 0) {
        if (args->batch_mode)
            QZEventMan_writelog(0, "%s %serror: unable to add object sync request to queue: %s%s\n", "[EvINF]", RED,
                                strerror(rc), RESET);
        else
            report(args, "Error: unable to add object sync request to queue: %s\n", strerror(rc));
        // No entry refers to the copy when queueing failed, so it is removed; otherwise it would
        // stay behind in the queue folder.
        unlink(copy);
    } else {
        *run_queue = B_TRUE;
    }
    // Frees the path string, not the file. On success the copied payload has to remain on disk for
    // the queued entry.
    free(copy);
    return rc;
}

}  // namespace

// The lost flag is created before the gained flag is removed, so an observer may briefly see both
// but does not see a gap between them. A failed creation is logged and the gained flag is still
// removed. Nothing is queued for a node going down.
void QZEventMan_machine_down_hook(const char *node)
{
    if (!usable_node_name(node))
        return;
    std::string lost = lunward_path(LOST_CONTACT) + node;
    if (int rc = touch(lost))
        QZEventMan_writelog(0, "%s %sunable to create lost contact file %s: %s%s\n", "[EvINF]", RED, lost.c_str(),
                            strerror(rc), RESET);
    unlink((lunward_path(GAINED_CONTACT) + node).c_str());
}

// Mirror of the down hook, with one addition: the node's name is also queued as a machine state
// entry. A failure to create the gained flag does not stop that; it is remembered and returned at
// the end. An unusable name is ignored and yields 0.
int QZEventMan_machine_up_hook(const char *node, boolean_t batch, const char *nodes)
{
    if (!usable_node_name(node))
        return 0;
    QZEventMan_writelog(0, "%s name of remote machine that has just come UP: %s\n", "[EvINF]", node);
    unlink((lunward_path(LOST_CONTACT) + node).c_str());
    std::string gained = lunward_path(GAINED_CONTACT) + node;
    int failed = touch(gained);
    if (failed != 0)
        QZEventMan_writelog(0, "%s %sunable to create gained contact file %s: %s%s\n", "[EvINF]", RED, gained.c_str(),
                            strerror(failed), RESET);
    errno = 0;
    // The payload is simply the node name and a newline, not a JSON document like the ones the
    // other builders write.
    char *tmp = QZEventMan_write_payload_file(std::string(node) + "\n");
    if (tmp == nullptr) {
        int rc = errno_or(EIO);
        QZEventMan_writelog(0, "%s %sunable to create JSON QZM-5 event payload file in %s: %s%s\n", "[EvINF]", RED,
                            "/tmp", strerror(rc), RESET);
        return rc;
    }
    errno = 0;
    // Passes B_TRUE where the VIP and pool path passes B_FALSE. Accordingly the success path below
    // frees just the path string and does not unlink the temporary file, while the failure path
    // still does.
    char *copy = QZEventMan_queue_file_arg(tmp, batch, B_TRUE);
    if (copy == nullptr) {
        int rc = errno_or(EIO);
        copy_failed(batch, rc, "[QuERR]", "failed to create queue file for QZM-5 machine state payload");
        unlink(tmp);
        free(tmp);
        return rc;
    }
    free(tmp);
    QZEventMan_writelog(0, "%s QZM-5 event payload queue file is '%s' (remote node for up/down state)\n", "[QuINF]",
                        copy);
    int rc = queue_entry(QZEventMan_create_pgw_event_sync_node(copy, QZEVENT_QZM_public_event_machine_state, nodes),
                         nodes);
    if (rc != 0) {
        if (batch)
            QZEventMan_writelog(0, "Error: unable to add object sync request to queue: %s\n", strerror(rc));
        else
            fprintf(stderr, "Error: unable to add object sync request to queue: %s\n", strerror(rc));
        unlink(copy);
    }
    free(copy);
    // A queueing error takes precedence over the flag file error. If the flag could not be created
    // but the entry was queued, the caller still gets the flag's errno, although the event is in
    // the queue.
    return rc != 0 ? rc : failed;
}

int QZEventMan_process_event_PGW_COMSTAR(QZEventMan_cmd_line_args_t *args, int, char **, const char *nodes, int,
                                         boolean_t *run_queue)
{
    // Shared by the three checks that follow. They run one after the other without returning, so a
    // request lacking both name and operation gets a line for each before EINVAL is returned.
    static const char *const fmt = "%s %sunable to add COMSTAR request to queue: comstar %s is NULL%s\n";
    if (args->comstar_name == nullptr)
        report(args, fmt, "[QuERR]", RED, "name", RESET);
    if (args->operation == nullptr)
        report(args, fmt, "[QuERR]", RED, "operation", RESET);
    if (args->comstar_object_type == nullptr)
        report(args, fmt, "[QuERR]", RED, "object type", RESET);
    if (args->comstar_name == nullptr || args->operation == nullptr || args->comstar_object_type == nullptr)
        return EINVAL;
    // Name, operation and object type are known to be set here. The argument, pool and removed
    // members are optional, and a null one is logged as ***unset***.
    const char *rows[][2] = {{"--request", word_of(args)},
                             {"--comstar-object-type", args->comstar_object_type},
                             {"--comstar-operation", args->operation},
                             {"--comstar-name", args->comstar_name},
                             {"--comstar-arg", args->comstar_arg},
                             {"--comstar-pool", args->zpool},
                             {"--comstar-removed-members", args->comstar_removed_members}};
    for (const auto &row : rows)
        QZEventMan_writelog(0, "%s %sreceived comstar event via [%-26s'%-s']%s\n", "[QuINF]", MAGENTA, row[0],
                            row[1] != nullptr ? row[1] : "***unset***", RESET);
    // Gives the create function a writable buffer of its own instead of the command line's string.
    // The std::string lives until this function returns, which covers both creating and writing
    // the entry. A missing list is still passed as null, not as an empty string, so the two cases
    // stay distinct.
    std::string members = args->comstar_removed_members != nullptr ? args->comstar_removed_members : "";
    errno = 0;
    int rc = queue_entry(QZEventMan_create_comstar_event_node(args->comstar_name, args->operation,
                                                              args->comstar_object_type, args->comstar_arg,
                                                              args->comstar_removed_members != nullptr
                                                                  ? members.data()
                                                                  : nullptr,
                                                              args->zpool),
                         nodes);
    if (rc != 0) {
        report(args, "Error: unable to add COMSTAR request to queue: %s\n", strerror(rc));
        return rc;
    }
    *run_queue = B_TRUE;
    return 0;
}

// Queues the caller's own file instead of building a payload. The content is read just for the
// log, with secrets masked; an unreadable file is therefore no error until the copy into the queue
// is attempted.
int QZEventMan_process_event_PGW_SYSCONFIG(QZEventMan_cmd_line_args_t *args, int, char **, const char *nodes, int,
                                           boolean_t *run_queue)
{
    std::string content = read_text(args->filename);
    if (!content.empty()) {
        QZEventMan_writelog(0, "%s %sreceived PGW sysconfig event via \"--request %s %s\"%s\n", "[EvINF]", MAGENTA,
                            word_of(args), mask_secrets(content).c_str(), RESET);
        // These lookups produce log lines and nothing else. The payload is queued unchanged
        // whether or not one of the keys is found.
        if (contains_nocase(content, "PGW_sysconfig_set_param"))
            for (const char *key : {"iscsiTarget.defaultAlias", "iscsiTarget.defaultAuth", "iscsit.isnsServers",
                                    "iscsit.radiusSecret", "iscsit.radiusServer"})
                if (contains_nocase(content, key))
                    QZEventMan_writelog(0, "%s sysconfig event lookup, found '%s'\n", "[EvINF]", key);
    } else {
        QZEventMan_writelog(0, "%s %sreceived PGW sysconfig event via \"--request %s\"%s\n", "[EvINF]", MAGENTA,
                            word_of(args), RESET);
    }
    errno = 0;
    char *copy = QZEventMan_queue_file_arg(args->filename, args->batch_mode, B_FALSE);
    if (copy == nullptr) {
        // A missing file name gets its own exit, because the message below prints the name with
        // %s.
        if (args->filename == nullptr)
            return EINVAL;
        int rc = errno_or(EINVAL);
        copy_failed(args->batch_mode, rc, "[QuERR]", "failed to create queue file for PGW sysconfig payload %s",
                    args->filename);
        return rc;
    }
    // The caller's file is consumed once the copy exists. If the copy fails, the function has
    // returned before this line, so it does not delete the file in that case.
    unlink(args->filename);
    int rc = queue_entry(QZEventMan_create_pgw_event_sync_node(copy, QZEVENT_PGW_sysconfig_sync_out, nodes), nodes);
    if (rc != 0) {
        report(args, "%s %sunable to add object sync request to queue: %s%s\n", "[QuERR]", RED, strerror(rc), RESET);
        unlink(copy);
    } else {
        *run_queue = B_TRUE;
    }
    free(copy);
    return rc;
}

int QZEventMan_process_event_PGW_PUBLIC(QZEventMan_cmd_line_args_t *args, int, char **, const char *nodes, int,
                                        boolean_t *run_queue)
{
    std::string content = read_text(args->filename);
    // vCenter connection events are not forwarded: the file is deleted and the request succeeds
    // with nothing queued. The file name cannot be null here, since a null name gives empty
    // content, which matches neither word.
    if (contains_nocase(content, "vCenter_connection_established") || contains_nocase(content, "vCenter_connection_lost")) {
        QZEventMan_writelog(0,
                            "%s %sreceived public vCenter event via [ignoring as forwarding not required] \"--request "
                            "%s\": \"%s\"%s\n",
                            "[EvINF]", MAGENTA, word_of(args), content.c_str(), RESET);
        unlink(args->filename);
        return 0;
    }
    const char *scope = args->all_nodes ? "local/remote delivery" : "remote delivery only";
    if (!content.empty())
        QZEventMan_writelog(0, "%s %sreceived PGW public event for %s via \"--request %s\": \"%s\"%s\n", "[EvINF]",
                            MAGENTA, scope, word_of(args), content.c_str(), RESET);
    else
        QZEventMan_writelog(0, "%s %sreceived PGW public event for %s via \"--request %s\"%s\n", "[EvINF]", MAGENTA,
                            scope, word_of(args), RESET);
    errno = 0;
    // Passes B_TRUE, unlike the sysconfig request, and no unlink of the caller's file follows.
    char *copy = QZEventMan_queue_file_arg(args->filename, args->batch_mode, B_TRUE);
    if (copy == nullptr) {
        if (args->filename == nullptr)
            return EINVAL;
        int rc = errno_or(EINVAL);
        copy_failed(args->batch_mode, rc, "[QuERR]", "failed to create queue file for PGW public event payload %s",
                    args->filename);
        return rc;
    }
    // One entry is queued in either case; all_nodes just selects its type, inbound for local and
    // remote delivery or outbound for remote delivery only.
    queue_entry_t type = args->all_nodes ? QZEVENT_PGW_public_event_sync_in : QZEVENT_PGW_public_event_sync_out;
    int rc = queue_entry(QZEventMan_create_pgw_event_sync_node(copy, type, nodes), nodes);
    if (rc != 0) {
        report(args, "%s %sunable to add public event request to queue for %s delivery: %s%s\n", "[QuERR]", RED,
               args->all_nodes ? "local" : "remote", strerror(rc), RESET);
        unlink(copy);
    } else {
        if (args->all_nodes)
            QZEventMan_writelog(0, "%s PGW public event queued for local delivery as well as remote.\n", "[EvINF]");
        *run_queue = B_TRUE;
    }
    free(copy);
    return rc;
}

// Logs the event and deletes its payload file. Nothing is queued and the run_queue parameter is
// left unnamed, so an S3 request succeeds without waking the queue processor.
int QZEventMan_process_event_PGW_S3(QZEventMan_cmd_line_args_t *args, int, char **, const char *, int, boolean_t *)
{
    std::string content = read_text(args->filename);
    if (!content.empty())
        QZEventMan_writelog(0, "%s %sreceived S3 event [\"--request %s, payload %s\"]%s\n", "[EvINF]", MAGENTA,
                            word_of(args), content.c_str(), RESET);
    else
        QZEventMan_writelog(0, "%s %sreceived S3 event [\"--request %s, NO payload\"]%s\n", "[EvINF]", MAGENTA,
                            word_of(args), RESET);
    if (args->filename != nullptr)
        unlink(args->filename);
    return 0;
}

int QZEventMan_process_event_PGW_VIP(QZEventMan_cmd_line_args_t *args, int, char **, const char *nodes, int,
                                     boolean_t *run_queue)
{
    // One table serves both the check for missing arguments and the logging of received ones, so a
    // further mandatory option needs just one more row for these two steps.
    const struct {
        const char *name;
        const char *option;
        const char *value;
    } required[] = {{"service", "--service", args->service},
                    {"vip-name", "--vip-name", args->vip_name},
                    {"vip-address", "--vip-address", args->vip_address},
                    {"vip-interface", "--vip-interface", args->vip_interface},
                    {"vip-iptype", "--vip-iptype", args->vip_iptype},
                    {"operation-state", "--operation-state", args->operation_state}};
    bool missing = false;
    // Runs through the whole table before returning, so that a script missing several options sees
    // them all in the log after one attempt.
    for (const auto &r : required)
        if (r.value == nullptr) {
            QZEventMan_writelog(0, "%s %smissing %s arg for received VIP event \"--request %s\"%s\n", "[EvINF]", RED,
                                r.name, word_of(args), RESET);
            missing = true;
        }
    if (missing)
        return EINVAL;
    // The dispatcher sends only the add, remove and modify requests here, so the last branch means
    // modify. The event name and the queue type below are chosen by the same tests and must be
    // changed together, or the payload would disagree with its entry.
    const char *event = args->located_request == QZREQUEST_PGW_VIP_ADD      ? "QZM_vip_add_event"
                        : args->located_request == QZREQUEST_PGW_VIP_REMOVE ? "QZM_vip_remove_event"
                                                                            : "QZM_vip_modify_event";
    queue_entry_t type = args->located_request == QZREQUEST_PGW_VIP_ADD      ? QZEVENT_QZM_VIP_add_in
                         : args->located_request == QZREQUEST_PGW_VIP_REMOVE ? QZEVENT_QZM_VIP_remove_in
                                                                             : QZEVENT_QZM_VIP_modify_in;
    if (args->immediate_delivery) {
        QZEventMan_writelog(0, "%s %sreceived VIP deliver immediate event [\"--request %s\"]%s\n", "[EvINF]", RED,
                            word_of(args), RESET);
        log_value("--immediate-delivery", "set");
    } else {
        QZEventMan_writelog(0, "%s %sreceived VIP queue event [\"--request %s\"]%s\n", "[EvINF]", MAGENTA,
                            word_of(args), RESET);
    }
    for (const auto &r : required)
        log_value(r.option, r.value);
    std::string payload = QZEventMan_vip_payload(static_cast<unsigned long>(gethostid()), event, args->service,
                                                 args->operation_state, args->vip_name, args->vip_address,
                                                 args->vip_interface, args->vip_iptype);
    return queue_framework_payload(args, payload, "VIP", event, type, nodes, run_queue);
}

int QZEventMan_process_event_PGW_ZPOOL(QZEventMan_cmd_line_args_t *args, int, char **, const char *nodes, int,
                                       boolean_t *run_queue)
{
    // Whatever is not an import is handled as an export. That holds because the dispatcher routes
    // just these two requests here; a third one would silently become an export.
    bool import = args->located_request == QZREQUEST_PGW_ZPOOL_IMPORT;
    const char *kind = import ? "import" : "export";
    bool missing = false;
    if (args->zpool == nullptr) {
        QZEventMan_writelog(0, "%s %smissing zpool arg for received zpool %s event \"--request %s\"%s\n", "[EvINF]", RED,
                            kind, word_of(args), RESET);
        missing = true;
    }
    if (args->operation_state == nullptr) {
        QZEventMan_writelog(0, "%s %smissing operation-state arg for received zpool %s event \"--request %s\"%s\n",
                            "[EvINF]", RED, kind, word_of(args), RESET);
        missing = true;
    }
    if (missing)
        return EINVAL;
    if (args->immediate_delivery)
        QZEventMan_writelog(0, "%s %sreceived zpool deliver immediate %s event [\"--request %s\"]%s\n", "[EvINF]", RED,
                            kind, word_of(args), RESET);
    else
        QZEventMan_writelog(0, "%s %sreceived zpool queue %s event [\"--request %s\"]%s\n", "[EvINF]", MAGENTA, kind,
                            word_of(args), RESET);
    log_value("--zpool", args->zpool);
    log_value("--operation-state", args->operation_state);
    std::string payload =
        QZEventMan_pool_payload(static_cast<unsigned long>(gethostid()),
                                import ? "QZM_zpool_import_event" : "QZM_zpool_export_event", args->zpool,
                                args->operation_state);
    // Kept in a named string because the call below receives a plain pointer into it, used for the
    // error text.
    std::string what = std::string("ZPOOL ") + kind;
    return queue_framework_payload(args, payload, "ZPOOL", what.c_str(),
                                   import ? QZEVENT_QZM_zpool_import_in : QZEVENT_QZM_zpool_export_in, nodes,
                                   run_queue);
}

// Builds a payload from the remaining command line words, starting at index first, and queues it
// twice, inbound and outbound. A machine event that names a remote node also runs the up or down
// hook. Requests without payload words, level or type are logged and ignored with status 0, so the
// calling script does not see them as failures.
int QZEventMan_process_event_QZM_PUBLIC(QZEventMan_cmd_line_args_t *args, int argc, char **argv, const char *nodes,
                                        int first, boolean_t *run_queue)
{
    const char *level = args->qzmevent_log_level;
    const char *type = args->qzmevent_log_type;
    // first is the index of the first payload word: with argc 5 and first 5 nothing is left to
    // send.
    if (first >= argc) {
        QZEventMan_writelog(0, "%s %sreceived QZM-5 event via \"--request %s %s %s\" - with no payload - ignoring%s\n",
                            "[EvINF]", MAGENTA, word_of(args), level != nullptr ? level : "",
                            type != nullptr ? type : "", RESET);
        return 0;
    }
    if (level == nullptr || type == nullptr) {
        QZEventMan_writelog(1, "%s %sreceived QZM-5 event with no log_level OR no log_type - ignoring%s\n", "[EvINF]",
                            MAGENTA, RESET);
        return 0;
    }
    if (args->immediate_delivery)
        QZEventMan_writelog(0, "%s %sreceived QZM-5 PUBLIC deliver immediate event [PID %ld] [\"--request %s %s %s\"]%s\n",
                            "[EvINF]", RED, static_cast<long>(getpid()), word_of(args), level, type, RESET);
    else
        QZEventMan_writelog(0, "%s %sreceived QZM-5 PUBLIC queue event [\"--request %s %s %s\"]%s\n", "[EvINF]",
                            MAGENTA, word_of(args), level, type, RESET);
    // Starts zeroed, with the two log type flags set before the payload builder gets the state.
    // The remote name and the up and down flags are read from it afterwards, so the hooks must
    // stay behind that call.
    state_machine_t state{};
    state.seen_logtype_qzm_machine = strcasecmp(type, "QZM_MACHINE") == 0 ? B_TRUE : B_FALSE;
    state.seen_logtype_qzm_service = strcasecmp(type, "QZM_SERVICE") == 0 ? B_TRUE : B_FALSE;
    std::string payload = QZEventMan_cluster_event_payload(static_cast<unsigned long>(gethostid()), level, type, argc,
                                                           argv, first, &state);
    errno = 0;
    char *tmp = QZEventMan_write_payload_file(payload);
    if (tmp == nullptr) {
        int rc = errno_or(EIO);
        QZEventMan_writelog(0, "%s unable to create JSON QZM-5 event payload file in %s: %s\n", "[EvINF]", "/tmp",
                            strerror(rc));
        QZEventMan_reset_event_states(&state);
        return rc;
    }
    QZEventMan_writelog(3, "%s QZM-5 event temporary payload file is '%s'\n", "[EvINF]", tmp);
    int hook_status = 0;
    // The flag files change for machine events alone, and only if a remote name was found. If both
    // flags were set, down would run before up and the node would end up marked as gained.
    if (state.seen_logtype_qzm_machine && state.remote != nullptr) {
        if (state.seen_state_down)
            QZEventMan_machine_down_hook(state.remote);
        if (state.seen_state_up)
            hook_status = QZEventMan_machine_up_hook(state.remote, args->batch_mode, nodes);
    }
    // Must follow the hooks, which still use state.remote. The early return above makes the same
    // call, so the state is reset on both ways out.
    QZEventMan_reset_event_states(&state);
    // Here the two queue copies are skipped but the hooks have already run, so the status returned
    // is that of the up hook.
    if (args->immediate_delivery) {
        free(tmp);
        return hook_status;
    }
    int rc = 0;
    // The order of the rows matters: last is true only for the outbound row, and the temporary
    // file has to remain readable until that second copy is made.
    const struct {
        queue_entry_t type;
        boolean_t last;
        const char *failed;
        const char *made;
    } copies[] = {{QZEVENT_QZM_public_event_sync_in, B_FALSE, "inbound", "%s QZM-5 event payload queue file is '%s'\n"},
                  {QZEVENT_QZM_public_event_sync_out, B_TRUE, "outbound",
                   "%s QZM-5 event payload queue file (for remote) is '%s'\n"}};
    for (const auto &c : copies) {
        errno = 0;
        char *copy = QZEventMan_queue_file_arg(tmp, args->batch_mode, c.last);
        if (copy == nullptr) {
            rc = errno_or(EIO);
            copy_failed(args->batch_mode, rc, "[QuERR]", "failed to create queue file for QZM-5 %s event payload",
                        c.failed);
            // Stopping here does not undo an earlier pass. If the inbound entry was queued and the
            // outbound copy fails, run_queue is already true: the inbound entry is processed while
            // the request returns an error.
            break;
        }
        QZEventMan_writelog(1, c.made, "[EvINF]", copy);
        rc = queue_entry(QZEventMan_create_pgw_event_sync_node(copy, c.type, nodes), nodes);
        if (rc != 0) {
            report(args, "Error: unable to add object sync request to queue: %s\n", strerror(rc));
            unlink(copy);
            free(copy);
            break;
        }
        free(copy);
        *run_queue = B_TRUE;
    }
    // Reached after a break as well as after both copies, so the temporary file is removed even
    // when the loop stopped early. The result is ignored, as the file may already be gone.
    unlink(tmp);
    free(tmp);
    return rc != 0 ? rc : hook_status;
}

int QZEventMan_process_event_SYNC_FILE(QZEventMan_cmd_line_args_t *args, int, char **, const char *nodes, int,
                                       boolean_t *run_queue)
{
    *run_queue = B_TRUE;
    // The entry is built from the local and remote names alone, so a payload file given with
    // --file is not needed and is removed even when the request is rejected below. The later log
    // line uses its name, not its content.
    if (args->filename != nullptr)
        unlink(args->filename);
    if (args->sync_file_local == nullptr || args->sync_file_remote == nullptr) {
        report(args, "Error: missing file name argument for sync file request\n");
        return EINVAL;
    }
    QZEventMan_writelog(0, "%s %sreceived sync file event [\"--request %s\"]%s\n", "[EvINF]", MAGENTA, word_of(args),
                        RESET);
    QZEventMan_writelog(0, "%s %s                         [\"--sync-file %s\"]%s\n", "[EvINF]", MAGENTA,
                        args->sync_file_local, RESET);
    QZEventMan_writelog(0, "%s%s                          [\"--sync-file-remote %s\"]%s\n", "[EvINF]", MAGENTA,
                        args->sync_file_remote, RESET);
    if (args->filename != nullptr)
        QZEventMan_writelog(0, "%s%s                          [\"--file %s\"]%s\n", "[EvINF]", MAGENTA, args->filename,
                            RESET);
    int rc = queue_entry(QZEventMan_create_sync_file_node(args->sync_file_local, args->sync_file_remote), nodes);
    if (rc != 0)
        report(args, "Error: unable to add sync_file request to queue: %s\n", strerror(rc));
    return rc;
}

// Checks whether there is anyone to send to, picks the builder for the request, runs it and wakes
// the queue processor once afterwards. The builder's return value becomes the status of the
// request.
int QZEventMan_process_incoming_request(QZEventMan_cmd_line_args_t *args, int argc, char **argv, const char *nodes,
                                        int first)
{
    if (!args->deliver_always) {
        int api_error = 0;
        // Only a count of exactly 1 ends the request, with status 0 and before a builder has run.
        // Any other result goes on to queueing, and api_error is not looked at. With
        // deliver_always the node count is not asked for at all.
        if (lunward_qzmapi_get_node_count("127.0.0.1", &api_error) == 1) {
            QZEventMan_writelog(3, "Not queueing events as QZM-5 node count == 1.\n");
            return 0;
        }
    }
    if (args->batch_mode)
        QZEventMan_openlog();
    using builder_t = int (*)(QZEventMan_cmd_line_args_t *, int, char **, const char *, int, boolean_t *);
    // The builders share one signature so that a single pointer can hold any of them, which is why
    // several leave parameters unnamed. It stays null for a request without a case, and that
    // becomes EINVAL below.
    builder_t builder = nullptr;
    switch (args->located_request) {
    case QZREQUEST_PGW_SYSCONFIG: builder = QZEventMan_process_event_PGW_SYSCONFIG; break;
    case QZREQUEST_PGW_PUBLICEVENT: builder = QZEventMan_process_event_PGW_PUBLIC; break;
    case QZREQUEST_PGW_COMSTAREVENT: builder = QZEventMan_process_event_PGW_COMSTAR; break;
    case QZREQUEST_QZM_PUBLICEVENT: builder = QZEventMan_process_event_QZM_PUBLIC; break;
    case QZREQUEST_PGW_ZPOOL_IMPORT:
    case QZREQUEST_PGW_ZPOOL_EXPORT: builder = QZEventMan_process_event_PGW_ZPOOL; break;
    case QZREQUEST_PGW_S3_EVENT: builder = QZEventMan_process_event_PGW_S3; break;
    case QZREQUEST_SYNC_FILE: builder = QZEventMan_process_event_SYNC_FILE; break;
    case QZREQUEST_PGW_VIP_ADD:
    case QZREQUEST_PGW_VIP_REMOVE:
    case QZREQUEST_PGW_VIP_MODIFY: builder = QZEventMan_process_event_PGW_VIP; break;
    default: break;
    }
    boolean_t run_queue = B_FALSE;
    int status = builder != nullptr ? builder(args, argc, argv, nodes, first, &run_queue) : EINVAL;
    // Signalled after the builder has returned, so the entries it queued are complete and one
    // wake-up covers them all. This depends on run_queue and not on status, because a request can
    // fail after part of its work was queued.
    if (run_queue)
        QZEventMan_signal_queue_run();
    QZEventMan_closelog();
    return status;
}
