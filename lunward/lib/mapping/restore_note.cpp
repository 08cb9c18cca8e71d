// The restore note (see restore_note.h).  It is written in the database's
// own text, so that the one reader of mapping texts reads it too; two
// comment lines above the blocks say whose note it is and in which state.
#include "lunward/lib/mapping/restore_note.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <strings.h>
#include <unistd.h>

#include "lunward/lib/flog.h"
#include "lunward/lib/utils.h"

namespace {

// The writer prints these labels and the reader matches them byte for byte, padding included.
// After a change here, a note already on disk no longer shows its node and is refused with EINVAL.
const char node_label[] = "# Node:         ";
const char state_label[] = "# State:        ";

const char *state_word(lunward_restore_note_state_t state)
{
    // Any state other than RUNNING is written as "partial", so a caller passes only RUNNING or
    // PARTIAL.
    return state == LUNWARD_NOTE_RUNNING ? "running" : "partial";
}

// The value after label on line, without its line end.
bool labelled(const char *line, const char *label, std::string *value)
{
    // On a line without the label, value keeps what it had, so the reader can try both labels on
    // each header line and lose nothing found earlier.
    size_t length = strlen(label);
    if (strncmp(line, label, length) != 0)
        return false;
    *value = line + length;
    while (!value->empty() && (value->back() == '\n' || value->back() == '\r'))
        value->pop_back();
    return true;
}

}  // namespace

std::string lunward_restore_note_path(const lunward_handle_t *handle)
{
    return lunward_mapping_dir(handle) + "/" + LUNWARD_RESTORE_NOTE_NAME;
}

std::string lunward_restore_note_node(void)
{
    // The zeroed array and the byte held back from gethostname keep the name terminated even when
    // it is cut to fit.
    char host[256] = "";
    if (gethostname(host, sizeof host - 1) != 0)
        return "unknown";
    return host;
}

int lunward_restore_note_read(lunward_handle_t *handle, lunward_restore_note_t *note, std::string *why)
{
    // The state leaves NONE only once the note has proved to be this node's and whole. A caller
    // therefore looks at the return code first, then at the state.
    note->state = LUNWARD_NOTE_NONE;
    std::string path = lunward_restore_note_path(handle);
    int error = 0;
    FILE *file = lunward_open_mapping_file(path.c_str(), &error, why);
    if (file == nullptr && error == EPERM) {
        // Not written by this node's lunward: it counts for nothing.
        flog(FLOG_WRITE | FLOG_STDERR, "WARNING: %s is no restore note of this node (%s) - ignored; remove it\n",
             path.c_str(), why->c_str());
        why->clear();
        return 0;
    }
    if (file == nullptr)
        return error == ENOENT ? 0 : error;
    char line[4096];
    std::string state;
    // The scan ends at the first BeginMap, so text inside a block cannot pass for a header line
    // and change the node or state.
    while (fgets(line, sizeof line, file) != nullptr && strncmp(line, "BeginMap", 8) != 0) {
        labelled(line, node_label, &note->node);
        labelled(line, state_label, &state);
    }
    // The scan has already consumed the first BeginMap line; without the rewind the loader would
    // miss the start of that block.
    rewind(file);
    // The node is settled before the state is judged: another node's note gives 0 and NONE
    // whatever state it carries.
    if (note->node != lunward_restore_note_node()) {
        fclose(file);
        if (note->node.empty()) {
            *why = "it names no node";
            return EINVAL;
        }
        return 0;
    }
    int rc = 0;
    if (state == "running") {
        note->state = LUNWARD_NOTE_RUNNING;
    } else if (state == "partial") {
        // One problem is enough to refuse the whole note, even when the loader returns 0, because
        // a skipped block would be a difference that nobody hears of.
        rc = lunward_load_mapping_database(handle, file, &note->blocks);
        if (rc == 0 && !note->blocks.problems.empty()) {
            *why = note->blocks.problems.front();
            rc = EINVAL;
        } else if (rc != 0) {
            *why = strerror(rc);
        } else {
            note->state = LUNWARD_NOTE_PARTIAL;
        }
    } else {
        *why = "its state is '" + state + "'";
        rc = EINVAL;
    }
    fclose(file);
    return rc;
}

int lunward_restore_note_write(lunward_handle_t *handle, lunward_restore_note_state_t state,
                               const std::vector<lunward_mapping_block_t> &blocks)
{
    std::string dir = lunward_mapping_dir(handle);
    std::string path = lunward_restore_note_path(handle);
    std::string temp;
    FILE *out = nullptr;
    // The temporary lies in the folder of the final path, so the rename stays within one file
    // system and a reader finds either the old note or the complete new one.
    int error = lunward_mapping_open_temporary(dir, &temp, &out);
    if (error == 0) {
        std::string node = lunward_restore_note_node();
        // Datasets are counted once, views per block: tank/a with views 0 and 1 plus tank/b
        // without a view gives LUN Count 2 and View Count 2.
        std::set<std::string> datasets;
        int views = 0;
        for (const lunward_mapping_block_t &block : blocks) {
            datasets.insert(block.dataset);
            views += block.no_view ? 0 : 1;
        }
        fprintf(out, "# Restore note of pool '%s': what the LUs and views registered on node '%s'\n",
                handle->zpool != nullptr ? handle->zpool : "", node.c_str());
        fprintf(out, "# are known to differ from the pool's mapping database.  Backups on that node\n"
                     "# save the database's side of each; the next restore there that ends whole\n"
                     "# removes this file.\n#\n");
        fprintf(out, "%s%s\n%s%s\n#\n", node_label, node.c_str(), state_label, state_word(state));
        fprintf(out, "# LUN Count:    %zu\n# View Count:   %d\n", datasets.size(), views);
        for (const lunward_mapping_block_t &block : blocks)
            lunward_write_mapping_block(out, block);
        // The rename waits for a close without error, so a failed write leaves the earlier note in
        // place and only the temporary is deleted.
        error = lunward_mapping_close_temporary(out);
        if (error == 0 && rename(temp.c_str(), path.c_str()) != 0)
            error = errno;
        if (error != 0)
            unlink(temp.c_str());
    }
    if (error != 0)
        flog(FLOG_WRITE | FLOG_STDERR, "ERROR: the restore note %s could not be written: %s\n", path.c_str(),
             strerror(error));
    return error;
}

int lunward_restore_note_remove(lunward_handle_t *handle)
{
    std::string path = lunward_restore_note_path(handle);
    if (unlink(path.c_str()) == 0 || errno == ENOENT)
        return 0;
    int error = errno;
    flog(FLOG_WRITE | FLOG_STDERR, "ERROR: the restore note %s could not be removed: %s\n", path.c_str(),
         strerror(error));
    return error;
}

int lunward_restore_note_forget(lunward_handle_t *handle, const char *guid_text, int index)
{
    // The lock spans both the read and the rewrite, since the rewrite replaces the whole note and
    // would drop entries that another holder put there in between.
    lunward_mapping_lock hold(handle->zpool);
    lunward_restore_note_t note;
    std::string why;
    // A RUNNING note has no blocks to settle, and one that cannot be read is left as it stands;
    // both count as nothing to do.
    if (lunward_restore_note_read(handle, &note, &why) != 0 || note.state != LUNWARD_NOTE_PARTIAL)
        return 0;
    std::vector<lunward_mapping_block_t> left;
    size_t settled = 0;
    // The item whose next is null ends the list and is not taken as an entry.
    for (const lunward_import_queue_t *item = note.blocks.head; item != nullptr && item->next != nullptr;
         item = item->next) {
        if (lunward_is_RPC_NULL_value(item->zvol))
            continue;
        lunward_mapping_block_t block = lunward_note_block(item);
        // Index -1 settles each block of the LU, with or without a view; index 2 settles only its
        // block for view 2. A block without a GUID matches nothing and stays.
        if (!block.guid.empty() && strcasecmp(block.guid.c_str(), guid_text) == 0 &&
            (index < 0 || (!block.no_view && block.index == index))) {
            settled++;
            continue;
        }
        left.push_back(block);
    }
    if (settled == 0)
        return 0;
    flog(FLOG_WRITE | FLOG_DEBUG, "Restore note %s: %zu entr%s of LU %s settled by its %s\n",
         lunward_restore_note_path(handle).c_str(), settled, settled == 1 ? "y" : "ies", guid_text,
         index < 0 ? "deletion" : "view's removal");
    // With no entry left the note goes entirely, because a PARTIAL note without blocks would still
    // mark the node as differing.
    return left.empty() ? lunward_restore_note_remove(handle)
                        : lunward_restore_note_write(handle, LUNWARD_NOTE_PARTIAL, left);
}
