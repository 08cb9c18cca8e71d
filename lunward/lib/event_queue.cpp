// The event queue files.
//
// An entry reaches the queue in one step: its text is written to a TMP-
// file and synced, its MTA- meta file written, and then the TMP- file is
// renamed to the QZE- name, so the processor never reads half an entry nor
// an entry without its meta file.  Any failure on that way removes what the
// writer made and reports it.  Values are written one per line, so a value
// holding a line break (which would add keys of its own) is refused.
#include "lunward/lib/event_queue.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <ctime>
#include <cstddef>
#include <dirent.h>
#include <functional>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "lunward/lib/event_log.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/lib/version.h"

namespace {

// Keeps queue entries as key:value text files and turns them back into a list in memory. A new
// entry is built by one of the create functions and handed to QZEventMan_write_to_on_disc_queue,
// which writes the meta file, then the entry text, renames it into place and frees the entry.
// Loading goes the other way: each QZE- file and the meta file it names are parsed into a node
// that is inserted by its time. Later changes to an entry's admin data go only to its meta file,
// through write_meta. Writer and reader share no table of keys, so a key has to be changed on both
// sides.
std::string queue_dir()
{
    return lunward_path(QZEVENTMAN_QUEUE_DIR);
}

void appendf(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends printf-style text of any length. When vasprintf fails it reports a negative count, text
// is not used and out stays as it was.
void appendf(std::string &out, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = nullptr;
    int n = vasprintf(&text, fmt, ap);
    va_end(ap);
    if (n >= 0) {
        out.append(text, static_cast<size_t>(n));
        free(text);
    }
}

// Null counts as having no break, so optional fields can be passed without a check.
bool breaks_line(const char *value)
{
    return value != nullptr && strpbrk(value, "\r\n") != nullptr;
}

// The old string is freed before the new one is copied, so value must not point into *field. The
// copy comes from malloc, as the later free needs; null clears the field.
void set_text(char **field, const char *value)
{
    free(*field);
    *field = value != nullptr ? strdup(value) : nullptr;
}

std::string timestamp_block()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    time_t seconds = time(nullptr);
    if (seconds == static_cast<time_t>(-1))
        seconds = 0;
    char when[64];
    // ctime_r ends its text with a newline, and the format below relies on that to end the comment
    // line. The fallback is a bare newline for the same reason.
    if (ctime_r(&seconds, when) == nullptr)
        strcpy(when, "\n");
    std::string out;
    appendf(out, "#\n# Queue entry created: %s# LUNWARD Build ID: %s\n#\n", when, lunward_get_patch());
    appendf(out, "Event-Time:%ld\n", static_cast<long>(seconds));
    // The cast to 64 bits comes before the multiplication, so the product cannot overflow a
    // narrower time_t. 5 s and 250000 us give 5250000. The loader sorts entries by this number.
    appendf(out, "Event-Time-Micro:%" PRIu64 "\n",
            static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec));
    return out;
}

std::string header_block(const char *comment, const qzm_eventq_node_t *entry)
{
    std::string out = timestamp_block();
    // The type's name stands in a comment line for people; the loader takes the type from the
    // numeric Event-Type key. The comment text is inserted as it is, so it must consist of whole
    // lines that start with '#' and end in a newline.
    appendf(out, "#\n%s#\n# Event-Type-Str: \"%s\"\n#\nEvent-Type:%d\n", comment,
            QZEventMan_strevent_type(entry->event_type), static_cast<int>(entry->event_type));
    return out;
}

// The comment line of each type's entry file; null for types written empty.
std::string type_comment(const qzm_eventq_node_t *e)
{
    std::string c;
    switch (e->event_type) {
    case QZEVENT_zpool_cache_sync: appendf(c, "# ZPOOL cache sync for pool '%s'\n", e->pool_name ? e->pool_name : ""); break;
    // One format serves both directions: the first argument is empty here and "un" in the next
    // case, giving "retire" or "unretire".
    case QZEVENT_device_retire: appendf(c, "# Device %sretire for '%s'\n", "", e->device_path ? e->device_path : ""); break;
    case QZEVENT_device_unretire: appendf(c, "# Device %sretire for '%s'\n", "un", e->device_path ? e->device_path : ""); break;
    case QZEVENT_PGW_sysconfig_sync_out: appendf(c, "# PGW sysconfig JSON object (%s)\n", "outbound"); break;
    case QZEVENT_PGW_sysconfig_sync_in: appendf(c, "# PGW sysconfig JSON object (%s)\n", "incoming"); break;
    case QZEVENT_PGW_public_event_sync_out: appendf(c, "# PGW public event JSON object (%s)\n", "outbound"); break;
    case QZEVENT_PGW_public_event_sync_in: appendf(c, "# PGW public event JSON object (%s)\n", "incoming"); break;
    case QZEVENT_PGW_comstar_event: c = "# PGW COMSTAR event\n"; break;
    case QZEVENT_QZM_public_event_sync_out: appendf(c, "# QZM-5 public event JSON object (%s)\n", "outbound"); break;
    case QZEVENT_QZM_public_event_sync_in: appendf(c, "# QZM-5 public event JSON object (%s)\n", "incoming"); break;
    case QZEVENT_QZM_public_event_machine_state: c = "# QZM-5 public event machine state changed to UP\n"; break;
    case QZEVENT_device_checker: c = "# Device checker event.\n"; break;
    case QZEVENT_QZM_zpool_import_in: c = "# QZM zpool import event (incoming)\n"; break;
    case QZEVENT_QZM_zpool_export_in: c = "# QZM zpool export event (incoming)\n"; break;
    case QZEVENT_vCenter_checker: c = "# vCenter checker event.\n"; break;
    case QZEVENT_vCenter_connection_lost: c = "# vCenter connection lost alert event.\n"; break;
    case QZEVENT_vCenter_connection_gained: c = "# vCenter connection gained alert event.\n"; break;
    case QZEVENT_sync_file: c = "# File sync event\n"; break;
    case QZEVENT_QZM_VIP_add_in: c = "# QZM VIP addition event.\n"; break;
    case QZEVENT_QZM_VIP_remove_in: c = "# QZM VIP remove event.\n"; break;
    case QZEVENT_QZM_VIP_modify_in: c = "# QZM VIP modify event.\n"; break;
    default: break;
    }
    return c;
}

// For these four types no header, keys or meta file are written, so the entry file stays empty
// unless the entry names nodes to send to.
bool writes_body(queue_entry_t type)
{
    return type != QZEVENT_undef && type != QZEVENT_zpool_destroy && type != QZEVENT_device_retire_in &&
           type != QZEVENT_device_unretire_in;
}

// The type's keys after the header.
std::string type_keys(const qzm_eventq_node_t *e)
{
    std::string k;
    // A null value is written as an empty one. read_keys skips empty values, so the field is null
    // again after loading.
    auto key = [&k](const char *name, const char *value) { appendf(k, "%s:%s\n", name, value ? value : ""); };
    switch (e->event_type) {
    case QZEVENT_zpool_cache_sync:
        key("Pool-Name", e->pool_name);
        appendf(k, "Pool-GUID:%" PRIu64 "\n", static_cast<uint64_t>(e->pool_guid));
        break;
    case QZEVENT_device_retire:
    case QZEVENT_device_unretire:
        key("Device-Path", e->device_path);
        // Optional values get a line only when set, while the keys written without a check appear
        // even when empty.
        if (e->devid != nullptr)
            key("Devid", e->devid);
        break;
    case QZEVENT_PGW_sysconfig_sync_out:
    case QZEVENT_PGW_sysconfig_sync_in:
    case QZEVENT_PGW_public_event_sync_out:
    case QZEVENT_PGW_public_event_sync_in:
    case QZEVENT_QZM_public_event_sync_out:
    case QZEVENT_QZM_public_event_sync_in:
    case QZEVENT_QZM_zpool_import_in:
    case QZEVENT_QZM_zpool_export_in:
    case QZEVENT_QZM_VIP_add_in:
    case QZEVENT_QZM_VIP_remove_in:
    case QZEVENT_QZM_VIP_modify_in:
        key("Sys-Conf-Object", e->json_file_path);
        break;
    case QZEVENT_QZM_public_event_machine_state:
        if (e->json_file_path != nullptr)
            key("Sys-Conf-Object", e->json_file_path);
        break;
    case QZEVENT_PGW_comstar_event:
        key("Comstar-Name", e->comstar_name);
        key("Comstar-Operation", e->comstar_operation);
        key("Comstar-Object-Type", e->comstar_object_type);
        if (e->comstar_arg != nullptr)
            key("Comstar-Arg", e->comstar_arg);
        if (e->comstar_pool != nullptr)
            key("Comstar-Pool", e->comstar_pool);
        if (e->comstar_members != nullptr) {
            k += "#\n# Extra member argument - during an update, some members are removed\n"
                 "# - these are they as passed in on the command line.\n#\n";
            // Each member gets a line of its own under the same key. The loader appends them one
            // by one, which keeps their order.
            for (const qzm_eventq_arg_list_t *m = e->comstar_members; m != nullptr; m = m->next)
                key("Comstar-Members", m->member);
        }
        break;
    case QZEVENT_sync_file:
        if (e->sync_file_local != nullptr)
            key("Sync-File-Local", e->sync_file_local);
        if (e->sync_file_remote != nullptr)
            key("Sync-File-Remote", e->sync_file_remote);
        break;
    default:
        break;
    }
    return k;
}

// Every text that the entry file takes from the entry is covered, along with the queue reason that
// goes to the meta file. Null fields pass. A new text field that is written out has to be added
// here, or a line break in it could forge a key.
bool entry_values_safe(const qzm_eventq_node_t *e)
{
    for (const char *v : {e->pool_name, e->device_path, e->devid, e->json_file_path, e->nodes, e->sync_file_local,
                          e->sync_file_remote, e->comstar_name, e->comstar_operation, e->comstar_object_type,
                          e->comstar_arg, e->comstar_pool, e->admin.queue_reason})
        if (breaks_line(v))
            return false;
    for (const qzm_eventq_arg_list_t *m = e->comstar_members; m != nullptr; m = m->next)
        if (breaks_line(m->member))
            return false;
    return true;
}

// Builds the whole meta file from the admin data. The lines starting with '#' are for people and
// are skipped on loading; the keys are matched by name in QZEventMan_add_to_request_queue, so a
// renamed key would silently stop loading.
std::string meta_text(const qzm_eventq_node_t *e)
{
    const qzm_eventq_admin_node_t &a = e->admin;
    auto flag = [](bool_t v) { return QZEventMan_truth_string_value(v); };
    std::string m = timestamp_block();
    // An entry that was built in memory has no queue_file yet; the loader sets it from the path it
    // reads.
    appendf(m, "#\n# Meta data file for queue file %s\n#\n", e->queue_file ? e->queue_file : "unknown");
    appendf(m, "#\n# Log file updated with message of event, i.e.:\n"
               "#   'attempting to send incoming sysconfig event JSON file...'\n#\nEvent-Received-Written:%s\n",
            flag(a.log_message_made));
    appendf(m, "#\n# Event payload details have been dumped to log file\n#\nPayload-Written:%s\n",
            flag(a.log_payload_made));
    appendf(m, "#\n# Comstar operation received log message, i.e.:\n"
               "#   \"*** COMSTAR event arrived in queue: delete:targetGroup->sysevent-test\"\n#\n"
               "COMSTAR-Event-Written:%s\n",
            flag(a.log_comstar_made));
    appendf(m, "#\n# Rsync failed log message.\n#\nRsync-Failed-Written:%s\n", flag(a.log_rsync_made));
    appendf(m, "#\n# RPC connection error occurred during COMSTAR sync log message.\n#\nLogged-Sync-Rpc-Error:%s\n",
            flag(a.log_sync_rpc_error));
    appendf(m, "#\n# View create event received log message.\n#\nView-Create-Written:%s\n",
            flag(a.log_view_create_made));
    appendf(m, "#\n# Device queue status: %s.\n#\nDevice-Queue-Status:%d\n",
            QZEventMan_str_queue_status(a.device_queue_status), static_cast<int>(a.device_queue_status));
    appendf(m, "#\n# Child process start time.\n#\nChild-Proc-Start-Time:%ld\n", a.child_process_start_time);
    appendf(m, "#\n# Child process PID, -1 for no PID.\n#\nChild-Pid:%ld\n", a.child_process_pid);
    appendf(m, "#\n# Number of attempts to run in queue.\n#\nAttempt-Number:%ld\n", a.attempt_number);
    if (a.nodes_run_on != nullptr) {
        m += "#\n# Nodes that this event has been run on.\n#\n";
        // One line per node, so the list can be rebuilt by repeated keys. An empty list writes
        // neither heading nor key.
        for (const qzm_eventq_node_list_t *n = a.nodes_run_on; n != nullptr; n = n->next)
            appendf(m, "Actioned-On-This-Node:%s\n", n->node ? n->node : "");
    }
    if (a.nodes_attempted_run_on != nullptr) {
        m += "#\n# Nodes that this event has been attempted to be run on.\n#\n";
        for (const qzm_eventq_node_list_t *n = a.nodes_attempted_run_on; n != nullptr; n = n->next)
            appendf(m, "Attempted-On-This-Node:%s\n", n->node ? n->node : "");
    }
    if (a.queue_reason != nullptr)
        appendf(m, "#\n# Reason this entry is in the queue.\n#\nQueue-Reason:%s\n", a.queue_reason);
    return m;
}

// Writes all of text to fd; false on any short or failed write.
bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        // A partial write is not a failure: done moves on and the rest follows in the next turn.
        // If 4 of 10 bytes are taken, the next call starts at offset 4 with 6 bytes. An
        // interrupted call is repeated from the same offset.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The meta file, rewritten in place.  0, or -1 when it was not written.
int write_meta(qzm_eventq_node_t *e, bool force)
{
    // force overrides only the modified test; once the queue file is marked removed nothing is
    // written, which keeps a meta file from being created again for a finished entry. A skipped
    // write also returns -1, so callers that treat -1 as an error must first know that a write is
    // due.
    if ((!e->admin.modified && !force) || e->admin.queue_file_removed)
        return -1;
    // Entries that have not been queued yet get here when their reason is set; the path is
    // assigned in QZEventMan_write_to_on_disc_queue.
    if (e->meta_file_path == nullptr) {
        QZEventMan_writelog(3, "%s *** meta_file_path is NULL, not updating.\n", "[QuINF]");
        return -1;
    }
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, so the
    // truncation cannot hit a file elsewhere.
    int fd = open(e->meta_file_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    bool ok = write_all(fd, meta_text(e));
    // close is called first in the expression so that the descriptor is released even after a
    // failed write; its own failure counts as a failed write too.
    ok = close(fd) == 0 && ok;
    return ok ? 0 : -1;
}

// Sets the reason without writing; false when it holds a line break.
bool set_reason(qzm_eventq_node_t *e, const char *fmt, va_list ap)
{
    char reason[1024];
    // A longer reason is cut to 1023 characters plus the terminator.
    vsnprintf(reason, sizeof reason, fmt, ap);
    // The reason becomes one line of the meta file, so a break in it would start a new key. On
    // refusal the earlier reason and the modified flag stay as they were.
    if (breaks_line(reason)) {
        QZEventMan_writelog(0, "%s refused queue reason holding a line break\n", "[QuERR]");
        return false;
    }
    QZEventMan_writelog(3, "%s QZEventMan_update_queue_reason: %s\n", "[QuERR]", reason);
    set_text(&e->admin.queue_reason, reason);
    // Marks the admin data as differing from the disk, so that a later write_meta without force
    // will write it.
    e->admin.modified = TRUE;
    return true;
}

void set_reason_f(qzm_eventq_node_t *e, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void set_reason_f(qzm_eventq_node_t *e, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    set_reason(e, fmt, ap);
    va_end(ap);
}

// A new empty file named prefix + unique suffix in the queue folder.
std::string make_queue_name(const char *prefix)
{
    // The prefix is joined without a separator, so the queue folder's path has to end in a slash.
    // mkstemp replaces the six X in place and creates the file, which reserves the name against
    // other writers.
    std::string pattern = queue_dir() + prefix + "XXXXXX";
    int fd = mkstemp(pattern.data());
    // An empty string tells the caller that no file was made, with errno left from mkstemp.
    // Otherwise the caller owns the file on disk and has to rename or unlink it.
    if (fd < 0)
        return std::string();
    close(fd);
    return pattern;
}

}  // namespace

// calloc leaves every pointer null and every flag false, which the free and write functions rely
// on. The child PID is the exception, because -1 stands for no process. The caller owns the node
// and releases it with QZEventMan_free_queue_node.
qzm_eventq_node_t *QZEventMan_malloc_queue_node(queue_entry_t type)
{
    auto *e = static_cast<qzm_eventq_node_t *>(calloc(1, sizeof(qzm_eventq_node_t)));
    if (e != nullptr) {
        e->event_type = type;
        e->admin.child_process_pid = -1;
    }
    return e;
}

void QZEventMan_free_queue_node(qzm_eventq_node_t *entry)
{
    if (entry == nullptr)
        return;
    // Cutting the link first keeps the XDR routine from following it into the rest of the queue,
    // which others may still hold.
    entry->next = nullptr;
    // xdr_free releases what the node points to but not the node itself, hence the free that
    // follows. Strings hung on a node therefore have to come from malloc or strdup.
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_qzm_eventq_node_t), reinterpret_cast<char *>(entry));
    free(entry);
}

// Saves pending admin changes while emptying the list: write_meta without force touches only
// entries marked modified. The head moves on before each node is freed, and it is null at the end.
void QZEventMan_free_queue(qzm_eventq_node_t **head)
{
    while (*head != nullptr) {
        qzm_eventq_node_t *e = *head;
        *head = e->next;
        write_meta(e, false);
        QZEventMan_free_queue_node(e);
    }
}

// A null name gives a cell with a null node. If copying the name fails the cell is freed too, so a
// null result means that memory ran out.
qzm_eventq_node_list_t *QZEventMan_alloc_node_list_t(const char *name)
{
    auto *cell = static_cast<qzm_eventq_node_list_t *>(calloc(1, sizeof(qzm_eventq_node_list_t)));
    if (cell != nullptr && name != nullptr && (cell->node = strdup(name)) == nullptr) {
        free(cell);
        cell = nullptr;
    }
    return cell;
}

qzm_eventq_arg_list_t *QZEventMan_alloc_arg_list_t(const char *member)
{
    auto *cell = static_cast<qzm_eventq_arg_list_t *>(calloc(1, sizeof(qzm_eventq_arg_list_t)));
    if (cell != nullptr && member != nullptr && (cell->member = strdup(member)) == nullptr) {
        free(cell);
        cell = nullptr;
    }
    return cell;
}

void QZEventMan_free_node_list_t(qzm_eventq_node_list_t *list)
{
    if (list != nullptr) {
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_qzm_eventq_node_list_t), reinterpret_cast<char *>(list));
        free(list);
    }
}

void QZEventMan_free_arg_list_t(qzm_eventq_arg_list_t *list)
{
    if (list != nullptr) {
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_qzm_eventq_arg_list_t), reinterpret_cast<char *>(list));
        free(list);
    }
}

// Appends at the tail, so members keep the order in which they were added. When no cell can be
// allocated the list stays unchanged.
void QZEventMan_add_to_arg_list(qzm_eventq_arg_list_t **head, const char *member)
{
    qzm_eventq_arg_list_t *cell = QZEventMan_alloc_arg_list_t(member);
    if (cell == nullptr)
        return;
    // Walking the address of the link rather than the cell makes an empty list need no special
    // case: head ends up at the null link to be filled.
    while (*head != nullptr)
        head = &(*head)->next;
    *head = cell;
}

// Adds a node name at the tail unless it is already there, compared without regard to case, so
// "Node1" and "node1" are one entry. The loader passes B_FALSE for mark_modified, because a list
// just read from the meta file does not differ from it.
void QZEventMan_add_to_event_node_list(qzm_eventq_node_t *entry, qzm_eventq_node_list_t **list, const char *node,
                                       boolean_t mark_modified)
{
    if (node == nullptr)
        return;
    if (mark_modified && entry != nullptr)
        entry->admin.modified = TRUE;
    if (*list == nullptr)
        QZEventMan_writelog(3, "%s QZEventMan_add_to_event_node_list() initialising queue with first entry: %s\n",
                            "[QuINF]", node);
    qzm_eventq_node_list_t **link = list;
    // When the loop ends without a match, link is the address of the last null pointer, which is
    // where the new cell goes.
    for (; *link != nullptr; link = &(*link)->next) {
        QZEventMan_writelog(3, "%s QZEventMan_add_to_event_node_list() checking existing node %s\n", "[QuINF]",
                            (*link)->node ? (*link)->node : "");
        if ((*link)->node != nullptr && strcasecmp((*link)->node, node) == 0)
            return;
    }
    // Node names are written one per line into the meta file, so a name with a line break is not
    // added.
    if (breaks_line(node))
        return;
    *link = QZEventMan_alloc_node_list_t(node);
}

boolean_t QZEventMan_check_if_event_applied_to_node(const qzm_eventq_node_list_t *list, const char *node)
{
    if (node == nullptr)
        return B_FALSE;
    for (; list != nullptr; list = list->next)
        if (list->node != nullptr && strcasecmp(list->node, node) == 0)
            return B_TRUE;
    return B_FALSE;
}

// Every connection needs a match in the list. With connections n1 and n2 and a list holding only
// "N1", n1 matches and n2 gives B_FALSE. A connection without a hostname counts as not matched,
// and an empty connection list gives B_TRUE.
boolean_t QZEventMan_check_if_event_applied_to_all_nodes(const qzm_eventq_node_list_t *list,
                                                         const rpc_connections_t *connections)
{
    for (const rpc_connections_t *c = connections; c != nullptr; c = c->next) {
        const qzm_eventq_node_list_t *found = nullptr;
        for (const qzm_eventq_node_list_t *n = list; n != nullptr && c->hostname != nullptr; n = n->next)
            if (n->node != nullptr && strcasecmp(n->node, c->hostname) == 0) {
                found = n;
                break;
            }
        if (found == nullptr)
            return B_FALSE;
        QZEventMan_writelog(3, "%s QZEventMan_check_if_event_applied_to_all_nodes(): FOUND %s == %s\n", "[QuERR]",
                            c->hostname, found->node);
    }
    return B_TRUE;
}

boolean_t QZEventMan_check_for_outstanding_comstar_events(const qzm_eventq_node_t *list)
{
    for (; list != nullptr; list = list->next)
        if (list->event_type == QZEVENT_PGW_comstar_event)
            return B_TRUE;
    return B_FALSE;
}

const char *QZEventMan_strevent_type(int type)
{
    // The position in this table is the numeric event type, so its order has to follow the values
    // of queue_entry_t; a new type belongs at the place of its value.
    static const char *const names[] = {
        "QZEVENT_undef", "QZEVENT_zpool_cache_sync", "QZEVENT_zpool_destroy", "QZEVENT_device_retire",
        "QZEVENT_device_unretire", "QZEVENT_PGW_sysconfig_sync_out", "QZEVENT_PGW_sysconfig_sync_in",
        "QZEVENT_PGW_public_event_sync_out", "QZEVENT_PGW_public_event_sync_in", "QZEVENT_PGW_comstar_event",
        "QZEVENT_QZM_public_event_sync_out", "QZEVENT_QZM_public_event_sync_in",
        "QZEVENT_QZM_public_event_machine_state", "QZEVENT_device_retire_in", "QZEVENT_device_unretire_in",
        "QZEVENT_device_checker", "QZEVENT_QZM_zpool_import_in", "QZEVENT_QZM_zpool_export_in",
        "QZEVENT_vCenter_checker", "QZEVENT_vCenter_connection_lost", "QZEVENT_vCenter_connection_gained",
        "QZEVENT_sync_file", "QZEVENT_QZM_VIP_add_in", "QZEVENT_QZM_VIP_remove_in", "QZEVENT_QZM_VIP_modify_in",
    };
    // The type can come from a number in a file, so it is checked first. The table has 25 names:
    // 24 gives the last one, while -1 and 25 give "unknown".
    if (type < 0 || type >= static_cast<int>(sizeof names / sizeof names[0]))
        return "unknown";
    return names[type];
}

const char *QZEventMan_str_queue_status(int status)
{
    switch (status) {
    case QUEUE_STATUS_INITIAL: return "Initial setting";
    case QUEUE_STATUS_LOCAL_RUNNING: return "Job running locally to process event";
    case QUEUE_STATUS_LOCAL_COMPLETE: return "Local job processing event is complete";
    default: return "unknown";
    }
}

const char *QZEventMan_truth_string_value(int value)
{
    return value ? "true" : "false";
}

// Returns a node that the caller owns, or null when name, operation or object type is missing. All
// strings are copied, but removed_members is cut up in place by strtok_r, so it must be writable
// and is not usable as a whole afterwards.
qzm_eventq_node_t *QZEventMan_create_comstar_event_node(const char *name, const char *operation,
                                                        const char *object_type, const char *arg,
                                                        char *removed_members, const char *pool)
{
    if (name == nullptr || operation == nullptr || object_type == nullptr)
        return nullptr;
    qzm_eventq_node_t *e = QZEventMan_malloc_queue_node(QZEVENT_PGW_comstar_event);
    if (e == nullptr)
        return nullptr;
    e->comstar_name = strdup(name);
    e->comstar_operation = strdup(operation);
    e->comstar_object_type = strdup(object_type);
    if (arg != nullptr)
        e->comstar_arg = strdup(arg);
    if (pool != nullptr)
        e->comstar_pool = strdup(pool);
    if (removed_members != nullptr) {
        char *save = nullptr;
        // Runs of spaces count as one separator, so "a  b" gives the two members "a" and "b".
        for (char *word = strtok_r(removed_members, " ", &save); word != nullptr; word = strtok_r(nullptr, " ", &save))
            QZEventMan_add_to_arg_list(&e->comstar_members, word);
    }
    // No meta path is set yet, so this only stores the reason and marks the node modified. That
    // mark is what later makes the queue writer produce the meta file.
    QZEventMan_update_queue_reason(e, "New COMSTAR event in queue - awaiting processing.");
    return e;
}

// The type is taken from the caller and the paths are optional: a null json_path or nodes leaves
// the field null. As with the COMSTAR node, the reason is stored now and reaches the disk when the
// entry is queued.
qzm_eventq_node_t *QZEventMan_create_pgw_event_sync_node(const char *json_path, queue_entry_t type,
                                                         const char *nodes)
{
    qzm_eventq_node_t *e = QZEventMan_malloc_queue_node(type);
    if (e == nullptr)
        return nullptr;
    QZEventMan_update_queue_reason(e, "New PGW sync event in queue - awaiting processing.");
    if (json_path != nullptr)
        e->json_file_path = strdup(json_path);
    if (nodes != nullptr)
        e->nodes = strdup(nodes);
    return e;
}

void QZEventMan_update_queue_reason(qzm_eventq_node_t *entry, const char *fmt, ...)
{
    if (entry == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    bool set = set_reason(entry, fmt, ap);
    va_end(ap);
    // A refused reason leaves the meta file alone. An accepted one is written at once rather than
    // at QZEventMan_free_queue.
    if (set)
        write_meta(entry, true);
}

void QZEventMan_update_queue_status(qzm_eventq_node_t *entry, device_queue_status_t status)
{
    if (entry == nullptr)
        return;
    entry->admin.device_queue_status = status;
    // The write is forced because the status is set without raising the modified flag.
    write_meta(entry, true);
}

void QZEventMan_write_metadata_if_changed(qzm_eventq_node_t *entry, boolean_t force)
{
    if (entry != nullptr)
        write_meta(entry, force);
}

void QZEventMan_add_queue_timestamp(FILE *stream)
{
    fputs(timestamp_block().c_str(), stream);
}

// The comment text has to be whole '#' lines ending in a newline, because it is placed unchanged
// between the header's own comment lines.
void QZEventMan_add_queue_header(FILE *stream, const char *comment, const qzm_eventq_node_t *entry)
{
    fputs(header_block(comment, entry).c_str(), stream);
}

// Takes over the entry: it is freed on success and on failure alike, so the caller must not use it
// afterwards. Returns 0 when the entry is queued, and also for null, and 1 when it was refused or
// a step failed.
int QZEventMan_write_to_on_disc_queue(qzm_eventq_node_t *entry)
{
    if (entry == nullptr)
        return 0;
    if (!entry_values_safe(entry)) {
        QZEventMan_writelog(0, "%s refused queue entry with a line break in a value\n", "[QuERR]");
        QZEventMan_free_queue_node(entry);
        return 1;
    }
    std::string tmp_path = make_queue_name("TMP-");
    // This creates an empty QZE- file to reserve the final name. The loader skips files of size 0,
    // so a reader that comes by before the rename ignores it. It is not attempted when the TMP-
    // file could not be made.
    std::string qze_path = tmp_path.empty() ? std::string() : make_queue_name("QZE-");
    std::string meta_path;
    int result = 1;
    // The block runs once; break leaves it with result still 1 and leads every failure to the same
    // cleanup.
    do {
        if (tmp_path.empty() || qze_path.empty()) {
            QZEventMan_writelog(0, "%s unable to make a queue file name in %s: %s\n", "[QuERR]",
                                queue_dir().c_str(), strerror(errno));
            break;
        }
        std::string text;
        if (writes_body(entry->event_type)) {
            text = header_block(type_comment(entry).c_str(), entry) + type_keys(entry);
            // The meta file shares the suffix of the final name: ".../QZE-a1B2c3" gives "a1B2c3"
            // and so "MTA-a1B2c3". rfind picks the file name's own prefix even if the folder's
            // path contains the same text.
            meta_path = queue_dir() + "MTA-" + qze_path.substr(qze_path.rfind("QZE-") + 4);
            appendf(text, "Meta-File-Path:%s\n", meta_path.c_str());
            // write_meta takes its path from the entry, so this has to come before the call below.
            // The key added to the text above lets the loader find the same file.
            set_text(&entry->meta_file_path, meta_path.c_str());
            bool want_meta = true;
            // Without a reason a default is set, which also marks the entry modified. With a
            // reason the meta file is written only if the entry is marked modified; otherwise
            // write_meta would return -1 for having nothing to do, and that would be taken as a
            // failure.
            if (entry->admin.queue_reason == nullptr)
                set_reason_f(entry, "New event in queue - awaiting processing");
            else
                want_meta = entry->admin.modified;
            if (want_meta && write_meta(entry, false) != 0) {
                QZEventMan_writelog(0, "%s unable to write meta file %s: %s\n", "[QuERR]", meta_path.c_str(),
                                    strerror(errno));
                break;
            }
        } else if (entry->event_type == QZEVENT_device_retire_in || entry->event_type == QZEVENT_device_unretire_in) {
            QZEventMan_writelog(0, "%s GOT device retire/unretire as incoming from remote node\n", "[EvINF]");
        }
        // This stands outside the type test, so types without a body get the key as well.
        if (entry->nodes != nullptr)
            appendf(text, "Nodes-To-Send-To:%s\n", entry->nodes);

        // There is no O_CREAT because the file was made by make_queue_name; if it has vanished,
        // the open fails and the entry is not queued.
        int fd = open(tmp_path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            break;
        // The data has to be on disk before the rename, or a crash could leave the final name
        // pointing at missing content.
        bool ok = write_all(fd, text) && fsync(fd) == 0;
        ok = close(fd) == 0 && ok;
        if (!ok) {
            QZEventMan_writelog(0, "%s unable to write queue file %s: %s\n", "[QuERR]", tmp_path.c_str(),
                                strerror(errno));
            break;
        }
        QZEventMan_writelog(3, "%s rename '%s' --> '%s'\n", "[EvINF]", tmp_path.c_str(), qze_path.c_str());
        // Replaces the empty reserved file in one step, so a reader sees either nothing to load or
        // the whole text.
        if (rename(tmp_path.c_str(), qze_path.c_str()) != 0) {
            QZEventMan_writelog(0, "%s rename '%s' --> '%s' failed: %s\n", "[QuERR]", tmp_path.c_str(),
                                qze_path.c_str(), strerror(errno));
            break;
        }
        result = 0;
    } while (false);

    if (result != 0) {
        // Which files exist depends on the step that failed. An empty path was never assigned, and
        // unlinking a meta file that was not created does no harm.
        for (const std::string &path : {tmp_path, qze_path, meta_path})
            if (!path.empty())
                unlink(path.c_str());
    }
    QZEventMan_free_queue_node(entry);
    return result;
}

namespace {

// Calls take for each key:value line, passing over comments, lines without a colon and empty
// values. Both pointers lead into the line buffer, which the next line overwrites, so take must
// copy what it keeps.
void read_keys(FILE *f, const std::function<void(const char *, const char *)> &take)
{
    char line[4096];
    while (fgets(line, sizeof line, f) != nullptr) {
        size_t n = strlen(line);
        if (n > 0 && line[n - 1] == '\n')
            line[--n] = '\0';
        if (line[0] == '#')
            continue;
        char *p = line;
        while (*p == ':')
            p++;
        // The line is split at the first colon after the key and later ones stay in the value:
        // "Sync-File-Remote:host:/x" gives the value "host:/x".
        char *colon = strchr(p, ':');
        if (colon == nullptr)
            continue;
        *colon = '\0';
        const char *value = colon + 1;
        if (line[0] == '\0' || *value == '\0')
            continue;
        take(line, value);
    }
}

bool_t truth(const char *value)
{
    // Only the exact text "false" counts as false; any other value reads as true.
    return strcmp(value, "false") == 0 ? FALSE : TRUE;
}

}  // namespace

// Loads one entry file with its meta file and inserts it into the list at *head, which then owns
// it. A file that is missing, empty or cannot be opened adds nothing, and neither does one that
// gives no event type.
void QZEventMan_add_to_request_queue(const char *path, qzm_eventq_node_t **head, unsigned long number)
{
    struct stat st;
    // Size 0 is the state of a name that has been reserved while its writer is still working.
    if (stat(path, &st) != 0 || st.st_size == 0)
        return;
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return;
    qzm_eventq_node_t *e = QZEventMan_malloc_queue_node(QZEVENT_undef);
    if (e == nullptr) {
        fclose(f);
        return;
    }
    e->queue_file = strdup(path);
    e->admin.queue_number = number;
    read_keys(f, [e](const char *key, const char *value) {
        // Maps each plain text key to the byte offset of its field, so one loop can fill them all;
        // each offset must belong to a char pointer. If a key is repeated, set_text frees the
        // earlier value and the last one wins.
        static const struct {
            const char *key;
            size_t offset;
        } texts[] = {
            {"Pool-Name", offsetof(qzm_eventq_node_t, pool_name)},
            {"Device-Path", offsetof(qzm_eventq_node_t, device_path)},
            {"Devid", offsetof(qzm_eventq_node_t, devid)},
            {"Sys-Conf-Object", offsetof(qzm_eventq_node_t, json_file_path)},
            {"Comstar-Name", offsetof(qzm_eventq_node_t, comstar_name)},
            {"Comstar-Operation", offsetof(qzm_eventq_node_t, comstar_operation)},
            {"Comstar-Object-Type", offsetof(qzm_eventq_node_t, comstar_object_type)},
            {"Comstar-Arg", offsetof(qzm_eventq_node_t, comstar_arg)},
            {"Comstar-Pool", offsetof(qzm_eventq_node_t, comstar_pool)},
            {"Sync-File-Local", offsetof(qzm_eventq_node_t, sync_file_local)},
            {"Sync-File-Remote", offsetof(qzm_eventq_node_t, sync_file_remote)},
            {"Meta-File-Path", offsetof(qzm_eventq_node_t, meta_file_path)},
            {"Nodes-To-Send-To", offsetof(qzm_eventq_node_t, nodes)},
        };
        if (strcmp(key, "Event-Time") == 0)
            e->queued_time = static_cast<int32_t>(strtol(value, nullptr, 10));
        else if (strcmp(key, "Event-Time-Micro") == 0)
            e->queued_utime = strtoull(value, nullptr, 10);
        else if (strcmp(key, "Event-Type") == 0)
            e->event_type = static_cast<queue_entry_t>(atoi(value));
        else if (strcmp(key, "Pool-GUID") == 0)
            e->pool_guid = strtoull(value, nullptr, 10);
        else if (strcmp(key, "Comstar-Members") == 0)
            QZEventMan_add_to_arg_list(&e->comstar_members, value);
        else
            for (const auto &t : texts)
                if (strcmp(key, t.key) == 0)
                    set_text(reinterpret_cast<char **>(reinterpret_cast<char *>(e) + t.offset), value);
    });
    fclose(f);

    // The path comes from the entry file, so the meta file can be read only after it. If it cannot
    // be opened, the entry still loads with the admin defaults from its allocation.
    if (e->meta_file_path != nullptr) {
        FILE *m = fopen(e->meta_file_path, "re");
        if (m != nullptr) {
            QZEventMan_writelog(3, "%s loading meta file: %s\n", "[QuINF]", e->meta_file_path);
            qzm_eventq_admin_node_t &a = e->admin;
            // Values are stored without raising the modified flag. Otherwise merely loading and
            // freeing the queue would rewrite the meta files.
            read_keys(m, [e, &a](const char *key, const char *value) {
                if (strcmp(key, "Event-Received-Written") == 0) a.log_message_made = truth(value);
                else if (strcmp(key, "Payload-Written") == 0) a.log_payload_made = truth(value);
                else if (strcmp(key, "COMSTAR-Event-Written") == 0) a.log_comstar_made = truth(value);
                else if (strcmp(key, "Rsync-Failed-Written") == 0) a.log_rsync_made = truth(value);
                else if (strcmp(key, "Logged-Sync-Rpc-Error") == 0) a.log_sync_rpc_error = truth(value);
                else if (strcmp(key, "View-Create-Written") == 0) a.log_view_create_made = truth(value);
                else if (strcmp(key, "Device-Queue-Status") == 0)
                    a.device_queue_status = static_cast<device_queue_status_t>(atoi(value));
                else if (strcmp(key, "Child-Proc-Start-Time") == 0) a.child_process_start_time = strtol(value, nullptr, 10);
                else if (strcmp(key, "Child-Pid") == 0) a.child_process_pid = strtol(value, nullptr, 10);
                else if (strcmp(key, "Attempt-Number") == 0) a.attempt_number = strtol(value, nullptr, 10);
                else if (strcmp(key, "Actioned-On-This-Node") == 0)
                    QZEventMan_add_to_event_node_list(e, &a.nodes_run_on, value, B_FALSE);
                else if (strcmp(key, "Attempted-On-This-Node") == 0)
                    QZEventMan_add_to_event_node_list(e, &a.nodes_attempted_run_on, value, B_FALSE);
                else if (strcmp(key, "Queue-Reason") == 0) set_text(&a.queue_reason, value);
            });
            fclose(m);
        }
    } else {
        QZEventMan_writelog(3, "%s NOT loading meta file - path is NULL\n", "[QuINF]");
    }

    // The node was created with this type, so it is still set when the file held no Event-Type
    // key. Such an entry is dropped instead of being queued.
    if (e->event_type == QZEVENT_undef) {
        QZEventMan_free_queue_node(e);
        return;
    }
    qzm_eventq_node_t **link = head;
    // Keeps the list ordered by time, oldest first. With 100 and 300 in the list, 200 goes between
    // them, and a second 300 goes after the first because equal times are passed over.
    while (*link != nullptr && (*link)->queued_utime <= e->queued_utime)
        link = &(*link)->next;
    e->next = *link;
    *link = e;
}

// Adds to whatever *head already holds, so a caller wanting a fresh view starts with a null list.
// If the folder cannot be opened, the list is left as it is.
void QZEventMan_read_queue_from_disk(qzm_eventq_node_t **head)
{
    QZEventMan_writelog(1, "%s QZEventMan_read_queue_from_disk(): loading queue\n", "[QuINF]");
    std::string dir = queue_dir();
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        QZEventMan_writelog(1, "%s %s: opendir(%s) failed: %s\n", "[QuERR]", "QZEventMan_read_queue_from_disk",
                            dir.c_str(), strerror(errno));
        return;
    }
    unsigned long number = 0;
    while (struct dirent *ent = readdir(d)) {
        // Only finished entries are taken; the TMP-, MTA- and JSO- files in the same folder are
        // passed over.
        if (strncmp(ent->d_name, "QZE-", 4) != 0)
            continue;
        // readdir gives no useful order, so the number only counts the files as they are found,
        // including those that are then skipped. The queue's order comes from the insertion by
        // time.
        QZEventMan_add_to_request_queue((dir + ent->d_name).c_str(), head, ++number);
    }
    closedir(d);
}

// Returns 0 or an errno value. Both paths are printed in the log, so neither may be null.
int QZEventMan_local_copy_file(const char *from, const char *to)
{
    QZEventMan_writelog(2, "%s Local copy '%s' --> '%s'\n", "[QuINF]", from, to);
    int in = open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        // errno is saved before logging, because the calls made there can change it.
        int error = errno;
        QZEventMan_writelog(0, "%s Local copy - unable to open input file '%s': %s\n", "[EvINF]", from, strerror(error));
        return error;
    }
    // The copy is made beside the target and renamed over it: a failed copy
    // leaves the target as it was.
    std::string target(to);
    size_t slash = target.rfind('/');
    // The temporary file must be in the target's folder, since rename cannot cross file systems.
    // "/a/b" gives "/a/.copy-XXXXXX", and a target without a slash gives ".copy-XXXXXX" in the
    // current folder.
    std::string temp = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + ".copy-XXXXXX";
    int out = mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
        int error = errno;
        QZEventMan_writelog(0, "%s Local copy - unable to open output file '%s': %s\n", "[EvINF]", to, strerror(error));
        close(in);
        return error;
    }
    mode_t mask = umask(0);
    umask(mask);
    // mkostemp creates the file with mode 0600. This gives it the mode of an ordinarily created
    // file: a umask of 022 makes 0666 & ~022 = 0644.
    fchmod(out, 0666 & ~mask);
    int error = 0;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            QZEventMan_writelog(0, "%s Local copy - read error: %s\n", "[EvINF]", strerror(error));
            break;
        }
        if (n == 0)
            break;
        if (!write_all(out, std::string(buffer, static_cast<size_t>(n)))) {
            // write_all also fails on a write of 0 bytes, which need not set errno. EIO then keeps
            // the error from ending up as 0, which would pass for success.
            error = errno != 0 ? errno : EIO;
            QZEventMan_writelog(0, "%s Local copy - write error: %s\n", "[EvINF]", strerror(error));
            break;
        }
    }
    // Synced before the rename, so the target's name is not moved to data that has yet to reach
    // the disk.
    if (error == 0 && fsync(out) != 0)
        error = errno;
    // The file is closed even after an error, but a failure here does not replace an earlier one.
    if (close(out) != 0 && error == 0)
        error = errno;
    close(in);
    if (error == 0 && rename(temp.c_str(), to) != 0) {
        error = errno;
        QZEventMan_writelog(0, "%s Local copy - unable to open output file '%s': %s\n", "[EvINF]", to, strerror(error));
    }
    // After a successful rename the temporary name is gone; in every other case it is removed
    // here.
    if (error != 0)
        unlink(temp.c_str());
    return error;
}

// Copies the given file into the queue folder under a new JSO- name and returns that path, which
// the caller must free, or null on failure. With unlink_after_copy the source is removed after a
// successful copy, but also when it is unreadable or empty, since trying it again would not help.
char *QZEventMan_queue_file_arg(const char *path, boolean_t batch, boolean_t unlink_after_copy)
{
    // The tag is passed as the first argument after the format, so each format given to report has
    // to start with a %s of its own for it. Batch callers get the message on stderr, others in the
    // event log.
    auto report = [batch](const char *fmt, auto... args) {
        if (batch) {
            fprintf(stderr, fmt, "[QuERR]", args...);
            fflush(stderr);
        } else {
            QZEventMan_writelog(0, fmt, "[QuERR]", args...);
        }
    };
    if (path == nullptr) {
        report("%s missing -f <file> argument for event request (-r)\n");
        return nullptr;
    }
    if (access(path, R_OK) != 0) {
        report("%s error: unable to access file '%s': %s\n", path, strerror(errno));
        if (unlink_after_copy)
            unlink(path);
        return nullptr;
    }
    struct stat st;
    if (stat(path, &st) == 0 && st.st_size == 0) {
        report("%s -f file argument %s is %ld in size!\n", path, static_cast<long>(st.st_size));
        if (unlink_after_copy)
            unlink(path);
        return nullptr;
    }
    // The name is reserved as an empty file, which the copy below then replaces by its rename.
    std::string copy = make_queue_name("JSO-");
    if (copy.empty()) {
        report("%s error: unable to create tmp file in queue: %s\n", strerror(errno));
        return nullptr;
    }
    if (QZEventMan_local_copy_file(path, copy.c_str()) != 0) {
        // The source stays for another try; no partial copy is queued.
        unlink(copy.c_str());
        return nullptr;
    }
    if (unlink_after_copy)
        unlink(path);
    return strdup(copy.c_str());
}

// Returns 1 if a COMSTAR event is waiting, otherwise 0, also when the queue folder cannot be read.
// The list is private to this call, and the RPC argument is not used.
int QZEventMan_load_queue_and_check_for_comstar_events(lunward_rpc_returned_data_t *)
{
    qzm_eventq_node_t *list = nullptr;
    QZEventMan_read_queue_from_disk(&list);
    int found = QZEventMan_check_for_outstanding_comstar_events(list) ? 1 : 0;
    // Loading leaves the modified flags unset, so freeing the list writes no meta files.
    QZEventMan_free_queue(&list);
    return found;
}

// Reads the whole queue and discards it again. The result is 0 whatever was found, so it tells
// nothing about failures; those appear only in the log.
int QZEventMan_load_queue(lunward_rpc_returned_data_t *)
{
    qzm_eventq_node_t *list = nullptr;
    QZEventMan_read_queue_from_disk(&list);
    QZEventMan_free_queue(&list);
    return 0;
}
