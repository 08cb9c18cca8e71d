// Restore of a pool's LUs and views from its mapping database on the node
// that imported the pool: the work list read from the database, a pool of
// threads that import the zvols and add their views, and a child that adds
// the same views on the ALUA peer.  Also the import of one zvol and the
// reset of the request's view record, which other units use.
#ifndef LUNWARD_LIB_MAPPING_RESTORE_H
#define LUNWARD_LIB_MAPPING_RESTORE_H

#include <cstdio>
#include <pthread.h>
#include <sys/types.h>

#include "lunward/lib/lunward_types.h"
#include "lunward/lib/mapping/mapping_db.h"
#include "stmf.h"

#define LUNWARD_DEFAULT_RESTORE_THREADS 8
#define LUNWARD_RESTORE_PARTIAL EAGAIN   // 11: some item was not restored whole

typedef struct lunward_thread_pool_s {
    int num_threads;                 // at least 1
    int active;                      // threads loop while 1
    pthread_t *pool;                 // num_threads ids
    pthread_mutex_t lock;            // guards the claim flags and failures
    pthread_cond_t signal;           // not waited on
    lunward_import_queue_t *import_queue;
    int failures;                    // items not imported or views not added
    int threads_started;
    int remove_stale;                // 1: views an import brings back that no item asks for go (else named)
} lunward_thread_pool_t;

// restore: 0 after a restore from the database, 11 when some item failed
// to import (other than already registered), a view could not be added
// (other than already there), the database did not read whole (a skipped
// or cut block, header counts that differ from what was read) or the
// node's registrations of the pool still differ from it; 12 without memory;
// EINVAL (or the errno) for a database that is there but is no regular file
// or cannot be opened (nothing restored); without a database the legacy
// restore's result, or the errno of the ZFS library's start.  Each failure
// is said on stderr with what to do.
int lunward_restore(lunward_handle_t *handle);
// B_FALSE when the pool's database is a regular file of 0 bytes; else
// B_TRUE (also for one that is missing or is no regular file, which the
// restore then handles).
boolean_t lunward_check_if_anything_to_restore(lunward_handle_t *handle);
// Loads the work list from db, notes the restore as running beside the
// database, runs the thread pool over it, then compares the node's
// registrations of the pool with the list: the note goes when they are the
// same, else it names each difference (restore_note.h).  Queues the "view"
// sync event and starts the peer child.  0, 11 or 12 as above.
int lunward_memload_mappings_database(lunward_handle_t *handle, FILE *db, int threads);
// The two ends every restore road shares, whatever its saved picture (the
// database, or the older mapping folder while the pool has none).  Begin,
// before the first change: the note says a restore is running here, and
// the registrations of the pool that queue does not hold go
// (lunward_restore_remove_stale); when the note cannot be written nothing
// is changed, and its errno comes back (said on stderr).  Settle, at the
// end: the node is compared with the picture, the note names each
// difference left or goes, and the outcome is said on stderr with what to
// do; the number of differences.
int lunward_restore_begin(lunward_handle_t *handle, lunward_import_queue_t *queue, bool whole);
int lunward_restore_settle(lunward_handle_t *handle, const lunward_mapping_load_t &load, int failures,
                           bool from_database);
// Brings the pool's registrations on this node to the picture of the work
// list before the import: an LU of the pool that the list does not name is
// deleted with its views, a view of a named LU that no item asks for is
// removed, each said on stderr.  Without whole (the database did not read
// whole) nothing is removed and each difference is named instead.  The
// number of differences left.
int lunward_restore_remove_stale(lunward_handle_t *handle, lunward_import_queue_t *queue, bool whole);
// Runs threads over the work list and returns when all have ended; the
// pool record (the caller's to release with lunward_thread_pool_free), or
// null without memory.  Each zvol is imported once, by the thread that
// claims its first item, and gets the views of all its items; the views its
// LU brings back with the import that no item asks for are removed first
// (only named when the list did not read whole).
lunward_thread_pool_t *lunward_thread_pool_constructor(lunward_import_queue_t *queue, int threads,
                                                       bool whole = true);
void lunward_thread_pool_free(lunward_thread_pool_t *pool);
// Forks the child that runs add-view with the prepared request and exits
// with its result; its pid, or -1 when the fork failed.
pid_t create_process(lunward_handle_t *handle);
// Imports the zvol of dataset as an LU: 0 (also when it was imported
// already), the errno of a device path that cannot be reached, 12, or the
// framework's code.  On success *guid is a new GUID the caller frees.
int lunward_import_SBD_LU(lunward_handle_t *handle, const char *dataset, stmfGuid **guid);
// Resets the request's first view record (index -1, texts and link
// cleared, nothing released).
void lunward_clear_view_entry(lunward_handle_t *handle);
// Releases the texts of the request's view record, then resets it as
// lunward_clear_view_entry does.
void lunward_release_view_entry(lunward_handle_t *handle);

#endif
