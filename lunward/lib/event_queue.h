// The on-disc event queue shared with the event manager: entry files
// (QZE-), their meta files (MTA-), payload copies (JSO-) and the files being
// written (TMP-), all in one folder.  Names kept as the event manager calls
// them.  An entry owns all its texts and lists.
#ifndef LUNWARD_LIB_EVENT_QUEUE_H
#define LUNWARD_LIB_EVENT_QUEUE_H

#include <cstdio>
#include <ctime>

#include "lunward/lib/lunward_types.h"

#define QZEVENTMAN_QUEUE_DIR "/opt/VNQ/QZM-5/event-queue/"

qzm_eventq_node_t *QZEventMan_malloc_queue_node(queue_entry_t type);
void QZEventMan_free_queue_node(qzm_eventq_node_t *entry);
// Writes the meta file of each modified entry, frees the list; *head ends null.
void QZEventMan_free_queue(qzm_eventq_node_t **head);
qzm_eventq_node_list_t *QZEventMan_alloc_node_list_t(const char *name);
qzm_eventq_arg_list_t *QZEventMan_alloc_arg_list_t(const char *member);
void QZEventMan_free_node_list_t(qzm_eventq_node_list_t *list);
void QZEventMan_free_arg_list_t(qzm_eventq_arg_list_t *list);
void QZEventMan_add_to_arg_list(qzm_eventq_arg_list_t **head, const char *member);
// Adds a copy unless listed already (case ignored); marks the entry modified when asked.
void QZEventMan_add_to_event_node_list(qzm_eventq_node_t *entry, qzm_eventq_node_list_t **list, const char *node,
                                       boolean_t mark_modified);
boolean_t QZEventMan_check_if_event_applied_to_node(const qzm_eventq_node_list_t *list, const char *node);
boolean_t QZEventMan_check_if_event_applied_to_all_nodes(const qzm_eventq_node_list_t *list,
                                                         const rpc_connections_t *connections);
boolean_t QZEventMan_check_for_outstanding_comstar_events(const qzm_eventq_node_t *list);
const char *QZEventMan_strevent_type(int type);
const char *QZEventMan_str_queue_status(int status);
const char *QZEventMan_truth_string_value(int value);

// A type-9 entry; the removed members (written into) split at blanks.
qzm_eventq_node_t *QZEventMan_create_comstar_event_node(const char *name, const char *operation,
                                                        const char *object_type, const char *arg,
                                                        char *removed_members, const char *pool);
qzm_eventq_node_t *QZEventMan_create_pgw_event_sync_node(const char *json_path, queue_entry_t type,
                                                         const char *nodes);

void QZEventMan_update_queue_reason(qzm_eventq_node_t *entry, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
// Sets the status and rewrites the meta file: 0, or -1 when the file could
// not be rewritten (logged) and still holds the status before.
int QZEventMan_update_queue_status(qzm_eventq_node_t *entry, device_queue_status_t status);
void QZEventMan_write_metadata_if_changed(qzm_eventq_node_t *entry, boolean_t force);

// Writes the entry (TMP-, its MTA-, renamed to QZE-) and frees it in every
// case.  0 when written (or no entry); non-zero when anything failed, and
// then nothing of it is left in the folder.
int QZEventMan_write_to_on_disc_queue(qzm_eventq_node_t *entry);
void QZEventMan_read_queue_from_disk(qzm_eventq_node_t **head);
// Lists the entry of one QZE- file.  A file that is not an entry (not a
// regular file, no or an unknown type, a meta or payload path outside the
// queue folder) is refused: logged once, naming it, by whichever process
// reads it first (the record of what was reported lies in the folder), and
// not listed.
void QZEventMan_add_to_request_queue(const char *path, qzm_eventq_node_t **head, unsigned long number);
// B_TRUE when path names a file directly in the queue folder (a plain name,
// not "." or ".."): the only files read, written or removed for an entry.
boolean_t QZEventMan_path_in_queue(const char *path);
// Removes, logging each, what no entry will ever own: TMP- files, empty
// QZE- files, MTA- files without their QZE- file, JSO- payloads that no
// entry names and the temporary files of copies, once older than a minute
// (killed writers leave them), and refused entry files once older than an
// entry's seven days.  What cannot be removed is logged once and left.
void QZEventMan_remove_queue_leftovers(time_t now);
// Copies a payload into the queue as JSO-; the new path (the caller frees
// it) or null, and then no partial copy is left.
char *QZEventMan_queue_file_arg(const char *path, boolean_t batch, boolean_t unlink_after_copy);
// 0 or an errno value; the target is replaced whole or left as it was.
int QZEventMan_local_copy_file(const char *from, const char *to);
void QZEventMan_add_queue_timestamp(FILE *stream);
void QZEventMan_add_queue_header(FILE *stream, const char *comment, const qzm_eventq_node_t *entry);

int QZEventMan_load_queue_and_check_for_comstar_events(lunward_rpc_returned_data_t *reply);
int QZEventMan_load_queue(lunward_rpc_returned_data_t *reply);

#endif
