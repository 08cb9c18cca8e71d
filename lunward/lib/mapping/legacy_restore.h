// Restore from the older per-LU mapping files of a pool (".mapping" in the
// mapping folder), used when the pool has no mapping database.
#ifndef LUNWARD_LIB_MAPPING_LEGACY_RESTORE_H
#define LUNWARD_LIB_MAPPING_LEGACY_RESTORE_H

#include <cstdio>

#include "lunward/lib/lunward_types.h"
#include "lunward/lib/mapping/mapping_db.h"
#include "zfs.h"

// What is done with each view block: the request's view_entry holds it.
typedef int (*lunward_legacy_view_fn)(lunward_handle_t *handle);

// Reads the view blocks of one open mapping file into the request's view
// record (made when missing, released at the end), calling on_view for each
// block that is not marked "No-View", with the record's GUID text set to
// guid_text.  A view that on_view answers with a non-zero code (a LUN taken
// on a node, a node that failed) is named on standard error and counted in
// *failed when failed is not null; *cut, when not null, says whether the
// file ended inside a block (whose view is lost).  The number of views
// passed on, or -1 without memory.
int lunward_legacy_read_views(lunward_handle_t *handle, FILE *file, const char *guid_text,
                              lunward_legacy_view_fn on_view, int *failed, bool *cut = nullptr);

// The older folder's picture of the pool as a database load (the work list
// the database's reader gives, with what keeps it from being whole: a marked
// file that is no regular file or cannot be read).  The restore compares
// the node with it and notes what differs, as it does with the database,
// and a backup takes it for the saved picture while the pool has no
// database.  0; ENOENT without the folder; the error of a folder that is
// not the pool's or cannot be opened (lunward_open_mapping_folder, *why
// saying which); ENOMEM (load->head then holds what was allocated, for the
// caller to free).
int lunward_legacy_load(lunward_handle_t *handle, lunward_mapping_load_t *load, std::string *why);

// Every marked file of the legacy folder, restored as the database is: a
// restore note from before the first change until the end, the node's
// registrations of the pool compared with the folder's picture before and
// after (what it does not hold removed, or named when it did not read
// whole).  0, 11 when some LU had problems or the node still differs from
// the folder, 2 without the folder, the errno of a failed open or change of
// folder, 12 without memory.  Leaves the process in the legacy folder.
int lunward_process_view_save_directory(lunward_handle_t *handle, libzfs_handle_t *zfs);
// One LU: imports the dataset and adds the views of its file.  0, the errno
// of a dataset that does not open or a file that cannot be read, 12, or the
// result of the import or of the view step.
int lunward_file_restore_LU_and_views(lunward_handle_t *handle, libzfs_handle_t *zfs, const char *file_name,
                                      const char *dataset);
// Adds the views of one file through the add-view sub-command: 0, or the
// errno when the file cannot be opened.
int lunward_file_restore_views_for_LU(lunward_handle_t *handle, const char *guid_text, const char *file_name);

#endif
