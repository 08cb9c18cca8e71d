// A pool's mapping database: the text snapshot of the pool's logical units
// and their views that travels inside the pool, so that whichever node
// imports the pool can bring them back.  The writer with its numbered
// copies, and the reader that turns one block into a restore work item.
#ifndef LUNWARD_LIB_MAPPING_MAPPING_DB_H
#define LUNWARD_LIB_MAPPING_MAPPING_DB_H

#include <cstdio>
#include <dirent.h>
#include <string>
#include <vector>

#include "lunward/lib/lunward_types.h"

#define LUNWARD_MAPPING_DB_NAME ".lunward-mapping.db"
#define LUNWARD_MAPPING_TEMP_PREFIX ".tmap"
// The node's lock that makes the backups of one pool write one after another
// (open to root only; the name ends otherwise than any failover lock's).
#define LUNWARD_MAPPING_WRITE_LOCK_FORMAT "/opt/VNQ/QZM-5/run/lunward-%s.mapping-lck"
#define LUNWARD_DEFAULT_BACKUP_COUNT 20
// 11: the backup saved nothing of this node's registrations of the pool (the
// last restore here did not finish, or its note cannot be read) and they
// differ from the database.
#define LUNWARD_BACKUP_NOT_SAVED EAGAIN
// Longest device path ("/dev/zvol/rdsk/" and the dataset) a block may name.
#define LUNWARD_DEVICE_PATH_MAX 1024

// The folder that holds the database: the handle's alt_mapping_dir when
// set, else the pool's mount point.
std::string lunward_mapping_dir(const lunward_handle_t *handle);
// <mapping folder>/.lunward-mapping.db
std::string lunward_mapping_db_path(const lunward_handle_t *handle);
// backup_count, or 20 when it is below 1.
int lunward_backup_copies(const lunward_handle_t *handle);

// Writes the pool's database at db_path through a new file in the same
// folder (0600 and locked while written, fsync'd, made 0644, then renamed
// over the old one after the copies were shifted and the old database
// linked to copy 0); temporaries of killed backups are removed first.
// Backups of one pool on this node wait for each other.  The
// LUs registered here are written as the framework holds them; the blocks
// of saved LUs that are not registered here are kept, and when none of the
// saved LUs is registered and no other LU is, the database is left as it
// is (said on stderr).  0; 22 without a pool or
// when the LU list cannot be had; 11 when the last restore here left the
// node's picture unknown and the registrations of the pool's LUs differ
// from the database, each difference said (with remove_after_backup only
// when the node holds what the database does not: the database holds
// whatever else the removal takes away); otherwise the errno of the step
// that failed (no temporary file, a failed write, fsync or rename, the ZFS
// library's start).  On failure the database and its copies stay as they
// were, and no temporary file is left.
int lunward_save_LUs_to_map_files(lunward_handle_t *handle, const char *db_path);
// After the operator deleted the LU of dataset: when the dataset's pool is
// mounted here and its database holds the dataset, the database is written
// again without it (and with the pool's registered LUs as a backup takes
// them).  0 when there was nothing to do or it was done, else the errno of
// the write.
int lunward_mapping_forget_lu(lunward_handle_t *handle, const char *dataset);
// After the operator deleted the LU of guid_text on dataset (index -1) or
// removed its view index: the restore note of the dataset's pool, when it
// is mounted here, loses the entries that stood for that registration
// (restore_note.h).  0, or the errno of writing the note.
int lunward_mapping_forget_registration(lunward_handle_t *handle, const char *dataset, const char *guid_text,
                                        int index);
// Shifts the numbered copies (dropping the oldest) and links the database
// to copy 0, so that the database's own name stays in place.  0 or the
// errno of the link; failed shifts are logged and skipped.
int lunward_create_mapping_backup(lunward_handle_t *handle, const char *db_path);
// The comment lines that open a database.
void lunward_write_backup_header(lunward_handle_t *handle, const char *db_path, FILE *out, int lu_count,
                                 int view_count);

// One block of a database text: a view of the LU on dataset, or the
// No-View block of an LU without views.  Groups and LUN are "" for none
// (all hosts, all targets, a LUN the framework chooses).
struct lunward_mapping_block_t {
    std::string dataset;
    bool no_view = false;
    int index = -1;
    std::string target_group, host_group, lu_number;
    // Only in a restore note, for a registration of this node that the
    // database does not hold: the GUID of the LU it belongs to ("GUID=" in
    // the text), so that the entry stands for that LU or that view of it
    // and not for whatever is registered on the dataset later.
    std::string guid;
};
// The block of view on dataset; a null view, or one whose index marks a
// No-View block, gives the No-View block.
lunward_mapping_block_t lunward_mapping_block(const char *dataset, const stmf_view_entry_t *view);
// The block of a work item read from a restore note, with its GUID.
lunward_mapping_block_t lunward_note_block(const lunward_import_queue_t *item);
// Writes block as the database holds it (the one place of the block text).
void lunward_write_mapping_block(FILE *out, const lunward_mapping_block_t &block);
// Whether two blocks give the same hosts through the same targets (the
// framework holds one view of an LU for each such pair).
bool lunward_mapping_same_groups(const lunward_mapping_block_t &a, const lunward_mapping_block_t &b);
// The same groups and, where both name one, the same LUN.
bool lunward_mapping_same_view(const lunward_mapping_block_t &a, const lunward_mapping_block_t &b);
// How messages name a view block: "the view of tank/vol1 for host group
// hg1, target group All, LUN 3" ("All" for no group, "any" for no LUN).
std::string lunward_mapping_view_text(const lunward_mapping_block_t &block);

// A new private file (0600, locked while it is written) in dir, for a
// text that takes its final name by rename once whole; 0 or the errno.
int lunward_mapping_open_temporary(const std::string &dir, std::string *temp, FILE **out);
// Flushes, syncs, makes 0644 and closes: 0 or the errno of the first step
// that failed.
int lunward_mapping_close_temporary(FILE *out);

// Held while one process reads and writes the pool's database or its
// restore note on this node, so that no writer drops what another wrote.
// Waits for the holder; a lock that cannot be had is logged and the work
// goes on unserialised.
class lunward_mapping_lock {
public:
    explicit lunward_mapping_lock(const char *pool);
    ~lunward_mapping_lock();
    lunward_mapping_lock(const lunward_mapping_lock &) = delete;
    lunward_mapping_lock &operator=(const lunward_mapping_lock &) = delete;

private:
    int fd_ = -1;
};

// Opens a file of the mapping folder (the database, the restore note) for
// reading, without waiting in the open, only when the name itself is a
// regular file: the writers only ever rename regular files there, so a
// FIFO, a device or a symbolic link at the name is nobody's database (a
// FIFO would hold a backup in its open for good, a link would have the
// restore read a file outside the pool).  Nor when it was made by another
// user than the one lunward runs as, or is writable by others: a pool root
// open to others must not let them speak for the pool.  The stream; or null
// with *error ENOENT when nothing has the name, EPERM for another's file,
// EINVAL for what is no regular file (or the system's errno), and *why
// saying which.
FILE *lunward_open_mapping_file(const char *path, int *error, std::string *why);
// The older mapping folder at path, by the same rule: only a folder (never
// a symbolic link to one elsewhere) made by the user lunward runs as and
// writable by no one else holds the pool's older files.  The open folder;
// or null with *error ENOENT when nothing or no folder has the name, EPERM
// for another's, EINVAL for a link (or the system's errno), *why saying
// which.
DIR *lunward_open_mapping_folder(const char *path, int *error, std::string *why);

// The index a block marked "No-View" reads as: its LU is imported and
// gets no view, here or on the ALUA peer.  (-2 marks the end of a list.)
#define LUNWARD_NO_VIEW_INDEX (-3)
// The index of the last work item of a loaded list: the end marker.
#define LUNWARD_END_MARKER_INDEX (-2)

// Reads the next block into item: 0 when a block up to "EndMap" was read,
// 1 at the end of the file (also inside an unfinished block), 2 when a copy
// of a value could not be allocated.  A "BS" value that is no dataset of the
// handle's pool, or whose device path would be too long, is refused with a
// log line and leaves item->zvol unset, so the block is skipped like one
// without "BS".  The item's texts are owned by the item.
int lunward_read_view_entry(lunward_handle_t *handle, FILE *db, lunward_import_queue_t *item);
// A whole database read into work items.  head is the list in file order
// (views chained alike), ending with the end marker item, which holds no
// block.  lu_count and view_count are what was read (datasets, view
// blocks); problems says, one text each, what keeps the picture from being
// whole: a skipped block, a file that ends inside a block, a header whose
// counts are missing or differ from what was read.
struct lunward_mapping_load_t {
    lunward_import_queue_t *head = nullptr;
    int lu_count = 0;
    int view_count = 0;
    std::vector<std::string> problems;
};
// Loads db from its start with lunward_read_view_entry: 0, or 12 without
// memory (load->head then holds what was allocated, for the caller to free).
int lunward_load_mapping_database(lunward_handle_t *handle, FILE *db, lunward_mapping_load_t *load);
// Releases a work list with its views and texts.
void lunward_free_mapping_items(lunward_import_queue_t *head);
// Lines the reader has taken so far in this process (the line counter that
// the work items' line numbers come from).
int lunward_mapping_lines_read(void);
// Whether dataset names a dataset under pool ("<pool>/...": no empty, "."
// or ".." component, only ZFS name characters).
boolean_t lunward_dataset_in_pool(const char *dataset, const char *pool);

#endif
