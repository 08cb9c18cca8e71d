// Queue listing.  The operator sees the kinds that carry a payload or a
// COMSTAR change; the headers of local device and pool entries are noise at
// the console and go to the event log only.
#include "lunward/sysevent/queue_list.h"

#include "lunward/lib/event_log.h"
#include "lunward/lib/event_queue.h"

#include <cstring>
#include <ctime>
#include <string>

namespace {

// Picks the format for a kind shown on the stream, or null for the others. The formats are all
// filled by one fprintf call, so a new one must take the same four arguments in order: tag, queue
// number, time, queue file. The number has at least three digits, 7 printing as 007.
const char *stdout_header(int type)
{
    switch (type) {
    case QZEVENT_PGW_sysconfig_sync_out: return "%s  PGW_OBJ_SYNC_OUT/%3.3lu [%s]: '%s'\n";
    case QZEVENT_PGW_sysconfig_sync_in: return "%s  PGW_OBJ_SYNC_IN/%3.3lu [%s]: '%s' \n";
    case QZEVENT_PGW_public_event_sync_out: return "%s  PGW_OBJ_PUBEVENT_OUT/%3.3lu [%s]: '%s' \n";
    case QZEVENT_PGW_public_event_sync_in: return "%s  PGW_OBJ_PUBEVENT_IN/%3.3lu [%s]: '%s'\n";
    case QZEVENT_PGW_comstar_event: return "%s  COMSTAR_EVENT/%3.3lu [%s]: '%s'\n";
    case QZEVENT_QZM_public_event_sync_out: return "%s  QZM_OBJ_SYNC_OUT/%3.3lu [%s]: '%s' \n";
    case QZEVENT_QZM_public_event_sync_in: return "%s  QZM_OBJ_SYNC_IN/%3.3lu [%s]: '%s' \n";
    case QZEVENT_QZM_public_event_machine_state: return "%s QZM_OBJ_MACHINE_STATE_CHANGED/%3.3lu [%s]: '%s'\n";
    default: return nullptr;
    }
}

// Headers that name a device after the queue file.
const char *device_log_header(int type)
{
    // These formats take a fifth argument, the device path, so they cannot be swapped with those
    // of the other two tables.
    switch (type) {
    case QZEVENT_device_retire: return "%s   DEVICE_RETIRE/%3.3lu [%s]: '%s' on device '%s'\n";
    case QZEVENT_device_unretire: return "%s DEVICE_UNRETIRE/%3.3lu [%s]: '%s' on device '%s'\n";
    case QZEVENT_device_retire_in: return "%s   DEVICE_RETIRE_IN/%3.3lu [%s]: '%s' on device '%s'\n";
    case QZEVENT_device_unretire_in: return "%s DEVICE_UNRETIRE_IN/%3.3lu [%s]: '%s' on device '%s'\n";
    case QZEVENT_device_checker: return "%s Device_checker/%3.3lu [%s]: '%s' on device '%s'\n";
    default: return nullptr;
    }
}

// The same four arguments as the stream formats, but for kinds whose header goes to the event log.
const char *plain_log_header(int type)
{
    switch (type) {
    case QZEVENT_QZM_zpool_import_in: return "%s QZM_ZPOOL_IMPORT_IN/%3.3lu [%s]: '%s'\n";
    case QZEVENT_QZM_zpool_export_in: return "%s QZM_ZPOOL_EXPORT_IN/%3.3lu [%s]: '%s'\n";
    case QZEVENT_vCenter_checker: return "%s vCentre_checker/%3.3lu [%s]: '%s'\n";
    case QZEVENT_vCenter_connection_lost: return "%s vCentre_connection_lost/%3.3lu [%s]: '%s'\n";
    case QZEVENT_vCenter_connection_gained: return "%s vCentre_connection_gained/%3.3lu [%s]: '%s'\n";
    case QZEVENT_sync_file: return "%s SYNC_FILE/%3.3lu [%s]: '%s'\n";
    case QZEVENT_QZM_VIP_add_in: return "%s QZEVENT_QZM_VIP_ADD_IN/%3.3lu [%s]: '%s'\n";
    case QZEVENT_QZM_VIP_remove_in: return "%s QZEVENT_QZM_VIP_REMOVE_IN/%3.3lu [%s]: '%s'\n";
    case QZEVENT_QZM_VIP_modify_in: return "%s QZEVENT_QZM_VIP_MODIFY_IN/%3.3lu [%s]: '%s'\n";
    default: return nullptr;
    }
}

void print_nodes(FILE *stream, const char *title, const qzm_eventq_node_list_t *list)
{
    // An absent list prints nothing, not even its title.
    if (list == nullptr)
        return;
    fputs(title, stream);
    for (; list != nullptr; list = list->next)
        fprintf(stream, "%s ", list->node != nullptr ? list->node : "");
    fputc('\n', stream);
}

// Stands in for null fields, since passing null to a %s conversion is undefined.
const char *or_unset(const char *text)
{
    return text != nullptr ? text : "unset";
}

}  // namespace

// Tries the header tables in turn and writes the first match. A kind found in none gets no header,
// but its status, its node lists and the closing blank line are still printed. The entries are
// only read.
void QZEventMan_print_queue(const qzm_eventq_node_t *queue, FILE *stream, int level)
{
    const char *tag = "[QuINF]";
    for (const qzm_eventq_node_t *e = queue; e != nullptr; e = e->next) {
        time_t when = static_cast<time_t>(e->queued_time);
        char tbuf[64] = "";
        // ctime_r ends its text with a newline, which would split the header inside its brackets,
        // so it is cut off.
        if (ctime_r(&when, tbuf) != nullptr)
            tbuf[strcspn(tbuf, "\n")] = '\0';
        const char *file = e->queue_file != nullptr ? e->queue_file : "";
        unsigned long number = e->admin.queue_number;
        int type = e->event_type;
        if (const char *fmt = stdout_header(type)) {
            fprintf(stream, fmt, tag, number, tbuf, file);
            // A COMSTAR entry shows its operation, object type and name, then one line per member,
            // in place of the file paths that the other kinds print.
            if (type == QZEVENT_PGW_comstar_event) {
                fprintf(stream, "         Event: %s:%s:%s\n", or_unset(e->comstar_operation),
                        or_unset(e->comstar_object_type), or_unset(e->comstar_name));
                for (const qzm_eventq_arg_list_t *m = e->comstar_members; m != nullptr; m = m->next)
                    fprintf(stream, "         Delete member '%s'\n", m->member != nullptr ? m->member : "");
            } else if (type != QZEVENT_QZM_public_event_machine_state) {
                // Machine state entries are left out of this branch and show their header alone.
                fprintf(stream, "         JSON file %s\n", or_unset(e->json_file_path));
                fprintf(stream, "         META file %s\n", or_unset(e->meta_file_path));
            }
        } else if (type == QZEVENT_zpool_cache_sync) {
            // The pool header is written apart from the tables because it also takes the pool name
            // and the GUID.
            QZEventMan_writelog(2, "%s      CACHE_SYNC/%3.3lu [%s]: '%s' on pool %s, with GUID %lu\n", tag, number,
                                tbuf, file, e->pool_name != nullptr ? e->pool_name : "not set",
                                static_cast<unsigned long>(e->pool_guid));
        } else if (const char *dfmt = device_log_header(type)) {
            QZEventMan_writelog(2, dfmt, tag, number, tbuf, file, or_unset(e->device_path));
        } else if (const char *pfmt = plain_log_header(type)) {
            QZEventMan_writelog(2, pfmt, tag, number, tbuf, file);
        }
        // Status goes to the stream for each kind, so an entry whose header went to the log can
        // still show a status line here.
        if (e->admin.queue_reason != nullptr && e->admin.queue_reason[0] != '\0')
            fprintf(stream, "         Status: %s\n", e->admin.queue_reason);
        if (level > 1) {
            print_nodes(stream, "         Nodes run on: ", e->admin.nodes_run_on);
            print_nodes(stream, "         Nodes attempted to run on: ", e->admin.nodes_attempted_run_on);
        }
        // Written for each entry, including those that put nothing else on the stream.
        fputc('\n', stream);
    }
}

// Works on a private copy loaded from disk, so the listing shows what the queue files held at that
// moment. An empty queue prints nothing.
void QZEventMan_list_queue(int level)
{
    qzm_eventq_node_t *queue = nullptr;
    QZEventMan_read_queue_from_disk(&queue);
    QZEventMan_print_queue(queue, stdout, level);
    // Pushes the listing out before returning, so it does not linger in the buffer when standard
    // output is a pipe or a file.
    fflush(stdout);
    QZEventMan_free_queue(&queue);
}
