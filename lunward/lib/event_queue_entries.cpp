// Queue entries in memory: making and freeing them, their node and member
// lists, the constructors of the library's own entries and the changes of
// state that rewrite an entry's meta file.
#include "lunward/lib/event_queue.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "lunward/lib/event_log.h"
#include "lunward/lib/event_queue_internal.h"
#include "lunward/lib/fixed_paths.h"

namespace event_queue {

// Builds, changes and frees queue entries in memory and hands them to write_meta() when their
// state has to reach the disc. Entries start zeroed, so texts and lists not yet filled are null
// and a half-built entry can be freed. Texts are held as heap copies. Reasons and node names
// holding a line break are refused, since the reader takes one key from each line. A change either
// writes the meta file at once or sets admin.modified, which QZEventMan_free_queue() leaves to
// write_meta() just before it frees the entry.
std::string queue_dir()
{
    return lunward_path(QZEVENTMAN_QUEUE_DIR);
}

void appendf(std::string &out, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char *text = nullptr;
    int n = vasprintf(&text, fmt, ap);
    va_end(ap);
    // On failure vasprintf returns -1 and leaves text undefined, so it is neither appended nor
    // freed then.
    if (n >= 0) {
        out.append(text, static_cast<size_t>(n));
        free(text);
    }
}

// A reason "x\nChild-Pid:7" would come back from the meta file as two keys, the second replacing
// the child pid. Null counts as having no break.
bool breaks_line(const char *value)
{
    return value != nullptr && strpbrk(value, "\r\n") != nullptr;
}

void set_text(char **field, const char *value)
{
    free(*field);
    *field = value != nullptr ? strdup(value) : nullptr;
}

// Formats into 1024 bytes, so a longer reason is cut to 1023 characters. The check runs on the
// formatted text because a break may come in through an argument. A refused reason leaves the old
// one and the modified flag as they were.
bool set_reason(qzm_eventq_node_t *e, const char *fmt, va_list ap)
{
    char reason[1024];
    vsnprintf(reason, sizeof reason, fmt, ap);
    if (breaks_line(reason)) {
        QZEventMan_writelog(0, "%s refused queue reason holding a line break\n", "[QuERR]");
        return false;
    }
    QZEventMan_writelog(3, "%s QZEventMan_update_queue_reason: %s\n", "[QuERR]", reason);
    set_text(&e->admin.queue_reason, reason);
    e->admin.modified = TRUE;
    return true;
}

void set_reason_f(qzm_eventq_node_t *e, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    set_reason(e, fmt, ap);
    va_end(ap);
}

}  // namespace event_queue

using namespace event_queue;

// Compares text only and never looks at the disc. With a folder "/q/", the path "/q/QZE-a1"
// passes, while "/q/" (empty name), "/q/sub/x" (a further slash) and "/q/.." do not.
boolean_t QZEventMan_path_in_queue(const char *path)
{
    if (path == nullptr)
        return B_FALSE;
    std::string folder = queue_dir();
    if (strncmp(path, folder.c_str(), folder.size()) != 0)
        return B_FALSE;
    const char *name = path + folder.size();
    bool plain = *name != '\0' && strchr(name, '/') == nullptr && strcmp(name, ".") != 0 && strcmp(name, "..") != 0;
    return plain ? B_TRUE : B_FALSE;
}

qzm_eventq_node_t *QZEventMan_malloc_queue_node(queue_entry_t type)
{
    auto *e = static_cast<qzm_eventq_node_t *>(calloc(1, sizeof(qzm_eventq_node_t)));
    if (e != nullptr) {
        e->event_type = type;
        // The pid starts at -1 rather than calloc's zero and stays so until a Child-Pid key or a
        // caller sets it.
        e->admin.child_process_pid = -1;
    }
    return e;
}

void QZEventMan_free_queue_node(qzm_eventq_node_t *entry)
{
    if (entry == nullptr)
        return;
    // Cuts the entry out of its list first, so that freeing what it points to cannot reach the
    // entries after it.
    entry->next = nullptr;
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_qzm_eventq_node_t), reinterpret_cast<char *>(entry));
    // xdr_free releases what the structure points to, not the structure itself.
    free(entry);
}

// Moves *head on before the entry is freed, as its next pointer is gone afterwards. The result of
// the meta write is not looked at: the entry is freed either way.
void QZEventMan_free_queue(qzm_eventq_node_t **head)
{
    while (*head != nullptr) {
        qzm_eventq_node_t *e = *head;
        *head = e->next;
        write_meta(e, false);
        QZEventMan_free_queue_node(e);
    }
}

qzm_eventq_node_list_t *QZEventMan_alloc_node_list_t(const char *name)
{
    auto *cell = static_cast<qzm_eventq_node_list_t *>(calloc(1, sizeof(qzm_eventq_node_list_t)));
    // A null name gives a cell without text. When the copy of a real name fails the cell is
    // dropped, so the caller gets null and not a cell that has lost its name.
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

// Appends at the tail, so members keep their order, and duplicates stay, unlike in the node lists.
// When no cell can be made the list is unchanged.
void QZEventMan_add_to_arg_list(qzm_eventq_arg_list_t **head, const char *member)
{
    qzm_eventq_arg_list_t *cell = QZEventMan_alloc_arg_list_t(member);
    if (cell == nullptr)
        return;
    while (*head != nullptr)
        head = &(*head)->next;
    *head = cell;
}

void QZEventMan_add_to_event_node_list(qzm_eventq_node_t *entry, qzm_eventq_node_list_t **list, const char *node,
                                       boolean_t mark_modified)
{
    if (node == nullptr)
        return;
    // The flag is set before the search, so a name that is already listed still marks the entry
    // modified.
    if (mark_modified && entry != nullptr)
        entry->admin.modified = TRUE;
    if (*list == nullptr)
        QZEventMan_writelog(3, "%s QZEventMan_add_to_event_node_list() initialising queue with first entry: %s\n",
                            "[QuINF]", node);
    // link points at the pointer to be filled: the caller's head for an empty list, else the last
    // cell's next. The new cell thus goes in at the end without a special case.
    qzm_eventq_node_list_t **link = list;
    for (; *link != nullptr; link = &(*link)->next) {
        QZEventMan_writelog(3, "%s QZEventMan_add_to_event_node_list() checking existing node %s\n", "[QuINF]",
                            (*link)->node ? (*link)->node : "");
        // Case is ignored, so "NodeA" is not added beside "nodea".
        if ((*link)->node != nullptr && strcasecmp((*link)->node, node) == 0)
            return;
    }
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

// Looks up each connection's host name in the list, ignoring case, and stops at the first one
// missing. Names in the list without a connection do not matter.
boolean_t QZEventMan_check_if_event_applied_to_all_nodes(const qzm_eventq_node_list_t *list,
                                                         const rpc_connections_t *connections)
{
    for (const rpc_connections_t *c = connections; c != nullptr; c = c->next) {
        const qzm_eventq_node_list_t *found = nullptr;
        // A connection without a host name skips this search, so it counts as not applied and the
        // answer is B_FALSE.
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
    // Also reached when there are no connections at all: an empty list of connections counts as
    // applied everywhere.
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
    // Indexed by the type's number, so the order must follow the enumeration: 9 gives
    // "QZEVENT_PGW_comstar_event". The table has 25 names, so 25 and above, like negative numbers,
    // give "unknown". A new type needs its name at the matching place.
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

// Name, operation and object type are required, and without one of them nothing is made. The
// argument, pool and removed members may be null. The caller owns the entry returned.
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
        // strtok_r puts terminators into the caller's buffer, which must therefore be writable.
        // Runs of blanks give no empty members: "a  b" adds "a" and "b".
        for (char *word = strtok_r(removed_members, " ", &save); word != nullptr; word = strtok_r(nullptr, " ", &save))
            QZEventMan_add_to_arg_list(&e->comstar_members, word);
    }
    QZEventMan_update_queue_reason(e, "New COMSTAR event in queue - awaiting processing.");
    return e;
}

// Path and nodes may both be null. The nodes stay one text here and are not split into a list.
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
    // A refused reason changed nothing, so the meta file is not rewritten for it.
    if (set)
        write_meta(entry, true);
}

int QZEventMan_update_queue_status(qzm_eventq_node_t *entry, device_queue_status_t status)
{
    if (entry == nullptr)
        return 0;
    // The status in memory changes before the write. After a -1 the entry holds the new status
    // while its file still has the old one.
    entry->admin.device_queue_status = status;
    return write_meta(entry, true);
}

void QZEventMan_write_metadata_if_changed(qzm_eventq_node_t *entry, boolean_t force)
{
    if (entry != nullptr)
        write_meta(entry, force);
}
