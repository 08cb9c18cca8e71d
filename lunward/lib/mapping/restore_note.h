// The restore note: what this node's registrations of a pool are known to
// differ from the pool's mapping database, written by the restore beside
// the database and read by every backup on the node.  A restore that was
// cut short, or could not add or remove everything, leaves the node's
// picture partial; a backup that saved that picture as it stands would
// drop from the database what the restore could not add, or write into it
// what the restore could not take away, and the next node would restore
// that.  While a note of this node is there, a backup here writes the
// database's side of each difference the note names (mapping_writer.cpp);
// the restore that ends whole removes it.
#ifndef LUNWARD_LIB_MAPPING_RESTORE_NOTE_H
#define LUNWARD_LIB_MAPPING_RESTORE_NOTE_H

#include <string>
#include <vector>

#include "lunward/lib/lunward_types.h"
#include "lunward/lib/mapping/mapping_db.h"

#define LUNWARD_RESTORE_NOTE_NAME ".lunward-mapping.restore"

enum lunward_restore_note_state_t {
    LUNWARD_NOTE_NONE,      // no note of this node
    LUNWARD_NOTE_RUNNING,   // a restore began here and has not ended: nothing of its picture is known
    LUNWARD_NOTE_PARTIAL,   // a restore ended here with the differences of `blocks`
};

struct lunward_restore_note_t {
    lunward_restore_note_state_t state = LUNWARD_NOTE_NONE;
    std::string node;               // the node that wrote the note found, if any
    // PARTIAL: one block per difference.  A block of a dataset that the
    // database holds is either one of its views (not registered here) or,
    // when the database has no such view, a view registered here that it
    // does not hold; a block of a dataset the database does not hold stands
    // for the LU registered here on that dataset.
    lunward_mapping_load_t blocks;
    ~lunward_restore_note_t() { lunward_free_mapping_items(blocks.head); }
};

// <mapping folder>/.lunward-mapping.restore
std::string lunward_restore_note_path(const lunward_handle_t *handle);
// The name this node writes into its notes.
std::string lunward_restore_note_node(void);
// Reads the note beside the pool's database.  0 with state NONE when there
// is none, it is another node's (node then names that node), or another
// user made it or may write it (named on stderr: it is ignored); 0 with the
// note; else the errno of a note that is there but cannot be read whole
// (why says what), which a caller must take as a picture it knows nothing of.
int lunward_restore_note_read(lunward_handle_t *handle, lunward_restore_note_t *note, std::string *why);
// Puts a note of this node in place (through a temporary, then rename):
// RUNNING without blocks, or PARTIAL with the differences.  The caller holds
// the pool's lunward_mapping_lock.  0 or the errno (said on stderr).
int lunward_restore_note_write(lunward_handle_t *handle, lunward_restore_note_state_t state,
                               const std::vector<lunward_mapping_block_t> &blocks);
// The operator deleted the LU of guid_text (index -1) or removed its view
// index: under the pool's lock, the entries of this node's note that stood
// for that registration go (the note with them when none is left).  0, or
// the errno of writing the note.
int lunward_restore_note_forget(lunward_handle_t *handle, const char *guid_text, int index);
// Removes the note (the caller holds the lock); 0 also when there was none.
int lunward_restore_note_remove(lunward_handle_t *handle);

#endif
