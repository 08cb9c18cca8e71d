// Writing a pool's mapping database.  The new text goes to a private file
// in the database's folder, is flushed to disc, and only then takes the
// database's name by rename; the previous database is linked to copy 0
// first.  So at every moment the name holds a complete database, and a
// failed backup leaves the old one (and its copies) untouched: the removal
// that may follow a backup relies on the saved picture being on disc.
// The database is also the only copy that travels with the pool, so a
// backup adds to it what this node holds and never drops an LU only
// because this node does not hold it (any more): a removal cut short and
// run again, or a backup after the removal, must not shrink it.  Only the
// deletion of an LU takes it out.  Nor does it save a picture that the last
// restore here left partial as if it were the pool's: the restore note
// names what differs, and the database keeps its own side of that.
#include "lunward/lib/mapping/mapping_db.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "lunward/lib/families.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/local/local_ops.h"
#include "lunward/lib/mapping/legacy_names.h"
#include "lunward/lib/mapping/legacy_restore.h"
#include "lunward/lib/mapping/restore_note.h"
#include "lunward/lib/utils.h"
#include "lunward/lib/version.h"

namespace {

const int lu_list_loads = 3;

// An LU whose picture can be saved: its data file and dataset are known,
// and so is its view list.  Anything else is read again, as the framework
// may have been answering for an LU in transition.
bool lu_is_valid(const logical_unit_list_t *lu)
{
    return !lunward_is_RPC_NULL_value(lu->data_file) && !lunward_is_RPC_NULL_value(lu->short_data_file) &&
           lu->view_entry_count >= 0;
}

const char *or_all(const std::string &group)
{
    return group.empty() ? "ALL" : group.c_str();
}

// LUN texts compare by value where both are numbers ("07" is LUN 7).
bool same_lun(const std::string &a, const std::string &b)
{
    if (a == b)
        return true;
    char *end_a = nullptr, *end_b = nullptr;
    long x = strtol(a.c_str(), &end_a, 10), y = strtol(b.c_str(), &end_b, 10);
    return !a.empty() && !b.empty() && *end_a == '\0' && *end_b == '\0' && x == y;
}

std::string copy_path(const char *db_path, int n)
{
    return std::string(db_path) + "." + std::to_string(n);
}

}  // namespace

lunward_mapping_block_t lunward_mapping_block(const char *dataset, const stmf_view_entry_t *view)
{
    lunward_mapping_block_t block;
    block.dataset = dataset != nullptr ? dataset : "";
    if (view == nullptr || view->view_entry_index == LUNWARD_NO_VIEW_INDEX) {
        block.no_view = true;
        return block;
    }
    block.index = view->view_entry_index;
    if (!lunward_is_RPC_NULL_value(view->target_group))
        block.target_group = view->target_group;
    if (!lunward_is_RPC_NULL_value(view->host_group))
        block.host_group = view->host_group;
    if (!lunward_is_RPC_NULL_value(view->lu_number))
        block.lu_number = view->lu_number;
    return block;
}

lunward_mapping_block_t lunward_note_block(const lunward_import_queue_t *item)
{
    lunward_mapping_block_t block = lunward_mapping_block(item->zvol, item->view);
    if (item->view != nullptr && !lunward_is_RPC_NULL_value(item->view->stmf_guid_str))
        block.guid = item->view->stmf_guid_str;
    return block;
}

void lunward_write_mapping_block(FILE *out, const lunward_mapping_block_t &block)
{
    std::string guid = block.guid.empty() ? "" : "GUID=" + block.guid + "\n";
    if (block.no_view) {
        fprintf(out, "BeginMap\nBS=%s\n%sNo-View\nEndMap\n", block.dataset.c_str(), guid.c_str());
        return;
    }
    fprintf(out, "#\n# Mapping for volume '%s'\nBeginMap\n", block.dataset.c_str());
    if (block.index != -1)
        fprintf(out, "index=%d\n", block.index);
    fprintf(out, "TG=%s\nHG=%s\nBS=%s\n", or_all(block.target_group), or_all(block.host_group),
            block.dataset.c_str());
    if (!block.lu_number.empty())
        fprintf(out, "LUN=%s\n", block.lu_number.c_str());
    fprintf(out, "%sEndMap\n#\n", guid.c_str());
}

bool lunward_mapping_same_groups(const lunward_mapping_block_t &a, const lunward_mapping_block_t &b)
{
    return a.dataset == b.dataset && a.no_view == b.no_view && a.host_group == b.host_group &&
           a.target_group == b.target_group;
}

bool lunward_mapping_same_view(const lunward_mapping_block_t &a, const lunward_mapping_block_t &b)
{
    return lunward_mapping_same_groups(a, b) &&
           (a.lu_number.empty() || b.lu_number.empty() || same_lun(a.lu_number, b.lu_number));
}

std::string lunward_mapping_view_text(const lunward_mapping_block_t &block)
{
    auto side = [](const std::string &value, const char *none) { return value.empty() ? std::string(none) : value; };
    return "the view of " + block.dataset + " for host group " + side(block.host_group, "All") + ", target group " +
           side(block.target_group, "All") + ", LUN " + side(block.lu_number, "any");
}

int lunward_mapping_open_temporary(const std::string &dir, std::string *temp, FILE **out)
{
    *temp = dir + "/" + LUNWARD_MAPPING_TEMP_PREFIX + "XXXXXX";
    // mkstemp makes it 0600: a partial copy is nobody's to read, and the
    // lock tells a later backup that this writer is alive.
    int fd = mkstemp(temp->data());
    if (fd < 0)
        return errno;
    flock(fd, LOCK_EX | LOCK_NB);
    *out = fdopen(fd, "w");
    if (*out == nullptr) {
        int error = errno;
        close(fd);
        unlink(temp->c_str());
        return error;
    }
    return 0;
}

int lunward_mapping_close_temporary(FILE *out)
{
    int error = 0;
    if (fflush(out) != 0 || ferror(out))
        error = errno != 0 ? errno : EIO;
    if (error == 0 && fsync(fileno(out)) != 0)
        error = errno;
    // Whole now: the database has always been readable by all.
    if (error == 0 && fchmod(fileno(out), 0644) != 0)
        error = errno;
    if (fclose(out) != 0 && error == 0)
        error = errno;
    return error;
}

// Held while one backup reads, merges and writes the pool's database (and
// while a restore writes its note): two at once would each write what they
// read, so that one drops what the other wrote (an LU deleted meanwhile
// comes back), and the clean-up of one would take the other's whole
// temporary before its rename.  The file is the node's own and open to root
// only: no other user can hold the backups.
lunward_mapping_lock::lunward_mapping_lock(const char *pool)
{
    // A dataset below the pool ("tank/fs") has its own database; no pool or
    // dataset name holds a '%'.
    std::string flat = pool != nullptr ? pool : "";
    for (char &c : flat)
        if (c == '/')
            c = '%';
    char name[4096];
    snprintf(name, sizeof name, LUNWARD_MAPPING_WRITE_LOCK_FORMAT, flat.c_str());
    std::string path = lunward_path(name);
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    int rc = fd_ < 0 ? -1 : 0;
    while (rc == 0 && (rc = flock(fd_, LOCK_EX)) != 0 && errno == EINTR)
        rc = 0;
    if (rc != 0)
        flog(FLOG_WRITE | FLOG_DEBUG, "WARNING: backup of pool '%s' not serialised - lock %s: %s\n",
             pool != nullptr ? pool : "", path.c_str(), strerror(errno));
}

lunward_mapping_lock::~lunward_mapping_lock()
{
    if (fd_ >= 0)
        close(fd_);
}

std::string lunward_mapping_dir(const lunward_handle_t *handle)
{
    if (handle->alt_mapping_dir != nullptr && handle->alt_mapping_dir[0] != '\0')
        return handle->alt_mapping_dir;
    return handle->zpool_mount_point;
}

std::string lunward_mapping_db_path(const lunward_handle_t *handle)
{
    return lunward_mapping_dir(handle) + "/" + LUNWARD_MAPPING_DB_NAME;
}

int lunward_backup_copies(const lunward_handle_t *handle)
{
    return handle->backup_count < 1 ? LUNWARD_DEFAULT_BACKUP_COUNT : handle->backup_count;
}

int lunward_create_mapping_backup(lunward_handle_t *handle, const char *db_path)
{
    LUNWARD_TRACE_ENTRY();
    int copies = lunward_backup_copies(handle);
    struct stat st;
    for (int i = copies - 1; i >= 0; i--) {
        std::string from = copy_path(db_path, i);
        if (stat(from.c_str(), &st) != 0)
            continue;
        if (i == copies - 1) {
            flog(FLOG_DEBUG, "Rollback: unlink %s\n", from.c_str());
            if (unlink(from.c_str()) != 0)
                flog(FLOG_WRITE | FLOG_DEBUG, "WARNING: Can't unlink (%s): errno (%d): %s\n", from.c_str(), errno,
                     strerror(errno));
        } else {
            std::string to = copy_path(db_path, i + 1);
            flog(FLOG_DEBUG, "Rollback: rename %s ==> %s\n", from.c_str(), to.c_str());
            if (rename(from.c_str(), to.c_str()) != 0)
                flog(FLOG_WRITE | FLOG_DEBUG, "WARNING: Can't rename (%s): errno (%d): %s\n", from.c_str(), errno,
                     strerror(errno));
        }
    }
    int result = 0;
    if (stat(db_path, &st) == 0) {
        std::string first = copy_path(db_path, 0);
        flog(FLOG_DEBUG, "Rollback: link %s ==> %s\n", db_path, first.c_str());
        // A copy 0 that survived a failed shift is replaced, never kept
        // as the newest copy.
        unlink(first.c_str());
        if (link(db_path, first.c_str()) != 0) {
            result = errno;
            flog(FLOG_WRITE | FLOG_DEBUG | FLOG_STDERR, "WARNING: Can't link (%s): errno (%d): %s\n", db_path,
                 result, strerror(result));
        }
    }
    LUNWARD_TRACE_EXIT();
    return result;
}

void lunward_write_backup_header(lunward_handle_t *handle, const char *db_path, FILE *out, int lu_count,
                                 int view_count)
{
    static const char rule[] = "#####################################################";
    char created[30] = "";
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(created, sizeof created, "%B %d %Y %T", &local);
    int copies_stored = handle->backup_count;
    fprintf(out, "%s\n# %-49s #\n# %-49s #\n%s\n", rule, "Logical units and views of this pool",
            "Read back by the restore on the importing node", rule);
    fprintf(out, "# Automatically generated file - please do not edit!\n#\n");
    fprintf(out, "# Generated by: %s\n", handle->program_name != nullptr ? handle->program_name : "unknown");
    fprintf(out, "# Compiled:     %s\n", lunward_get_compile_date());
    fprintf(out, "# Map created:  %s\n", created);
    fprintf(out, "# Version:      %s\n", lunward_get_version());
    fprintf(out, "# VCS ID:       %s\n", lunward_get_patch());
    fprintf(out, "# Save Path:    %s\n", db_path);
    fprintf(out, "# Backup cnt:   %d (default is %d)\n", copies_stored, LUNWARD_DEFAULT_BACKUP_COUNT);
    fprintf(out, "# Backup path:  %s/%s.[0..%d]\n", lunward_mapping_dir(handle).c_str(), LUNWARD_MAPPING_DB_NAME,
            copies_stored - 1);
    fprintf(out, "#\n# LUN Count:    %d\n# View Count:   %d\n", lu_count, view_count);
}

namespace {

// Temporaries left by a backup that was killed while writing.  A writer
// holds a lock on its temporary until it is renamed, so one that can be
// locked here has no writer any more.
void remove_leftover_temporaries(const std::string &dir)
{
    DIR *folder = opendir(dir.c_str());
    if (folder == nullptr)
        return;
    size_t name_length = strlen(LUNWARD_MAPPING_TEMP_PREFIX) + 6;
    while (struct dirent *entry = readdir(folder)) {
        if (strncmp(entry->d_name, LUNWARD_MAPPING_TEMP_PREFIX, strlen(LUNWARD_MAPPING_TEMP_PREFIX)) != 0 ||
            strlen(entry->d_name) != name_length)
            continue;
        struct stat st;
        if (fstatat(dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        int fd = openat(dirfd(folder), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (unlinkat(dirfd(folder), entry->d_name, 0) == 0)
                flog(FLOG_WRITE | FLOG_DEBUG, "Removed %s/%s, left by a backup that did not finish\n", dir.c_str(),
                     entry->d_name);
        }
        close(fd);
    }
    closedir(folder);
}

// The blocks of the present database whose LU is not registered here: an
// LU that the removal took off this node, or that another node holds, is
// still the pool's, and only its deletion may drop it from the database.
struct kept_blocks {
    bool present = false;                        // a database was read
    bool from_folder = false;                    // ... or, without one, the older mapping folder
    int saved_lus = 0;                           // datasets it holds
    std::vector<std::string> problems;           // why it did not read whole
    std::vector<const lunward_import_queue_t *> items;
    lunward_import_queue_t *head = nullptr;
    ~kept_blocks() { lunward_free_mapping_items(head); }
};

// 0 with kept->present false when there is no database; else the errno of
// one that cannot be read, said on stderr with what to do.
int read_saved_blocks(lunward_handle_t *handle, const char *db_path, kept_blocks *kept)
{
    int error = 0;
    std::string why;
    FILE *db = lunward_open_mapping_file(db_path, &error, &why);
    if (db == nullptr && error == ENOENT) {
        // A pool restored from its older mapping folder has no database
        // until its first backup: the folder is its saved picture until
        // then, so that the first database drops nothing of it in silence
        // and the restore's note has a picture to keep.
        lunward_mapping_load_t load;
        int rc = lunward_legacy_load(handle, &load, &why);
        kept->head = load.head;
        if (rc == ENOENT)
            return 0;
        std::string folder = lunward_mapping_dir(handle) + "/" + LUNWARD_LEGACY_MAPPING_DIR;
        if (rc != 0) {
            flog(FLOG_WRITE | FLOG_STDERR, "ERROR: cannot read the older mapping folder %s - %s; nothing is backed "
                 "up or removed\n", folder.c_str(), why.c_str());
            return rc;
        }
        kept->present = true;
        kept->from_folder = true;
        kept->saved_lus = load.lu_count;
        kept->problems = load.problems;
        for (const lunward_import_queue_t *item = load.head; item != nullptr && item->next != nullptr;
             item = item->next)
            if (!lunward_is_RPC_NULL_value(item->zvol))
                kept->items.push_back(item);
        flog(FLOG_WRITE | FLOG_DEBUG, "No database yet: the older mapping folder %s is the saved picture\n",
             folder.c_str());
        return 0;
    }
    if (db == nullptr) {
        // Without the saved picture the LUs not registered here would be
        // dropped from the database.
        flog(FLOG_WRITE | FLOG_STDERR,
             "ERROR: cannot read the present database %s - %s; it is left as it is, and nothing is backed up or "
             "removed: put the pool's database back at that name (an earlier copy is %s.0) and run again\n",
             db_path, why.c_str(), db_path);
        return error;
    }
    lunward_mapping_load_t load;
    int rc = lunward_load_mapping_database(handle, db, &load);
    fclose(db);
    kept->head = load.head;
    if (rc != 0) {
        flog(FLOG_WRITE | FLOG_STDERR, "ERROR: cannot read the present database %s - %s; it is left as it is\n",
             db_path, strerror(rc));
        return rc;
    }
    kept->present = true;
    kept->saved_lus = load.lu_count;
    kept->problems = load.problems;
    for (const lunward_import_queue_t *item = load.head; item != nullptr && item->next != nullptr; item = item->next)
        if (!lunward_is_RPC_NULL_value(item->zvol))
            kept->items.push_back(item);
    return 0;
}

// An LU registered here as it goes into the database: its blocks (none
// for the No-View block).
struct lu_blocks {
    const logical_unit_list_t *lu;
    std::vector<lunward_mapping_block_t> blocks;
};

// What this node's restore note does to the backup.
struct note_effect {
    lunward_restore_note_t note;
    bool saved_picture_wins = false;      // the last restore here is unfinished (or its note unreadable)
    std::string unknown_why;              // which of the two, for the messages
    std::vector<const lunward_import_queue_t *> differences;   // the note's blocks
    std::vector<bool> in_force;           // the differences still to be honoured
    int kept_views = 0, left_out = 0;
};

void read_note(lunward_handle_t *handle, const kept_blocks &kept, note_effect *effect)
{
    std::string why;
    int rc = lunward_restore_note_read(handle, &effect->note, &why);
    std::string path = lunward_restore_note_path(handle);
    const char *pool = handle->zpool;
    if (rc != 0) {
        // A note is there that says nothing readable: what the last restore
        // left is unknown, so the saved picture stands.
        effect->saved_picture_wins = true;
        effect->unknown_why = "its restore note " + path + " cannot be read";
        flog(FLOG_WRITE | FLOG_STDERR,
             "ERROR: the restore note %s cannot be read - %s; the database keeps its picture of the LUs registered "
             "here: run 'lunward restore %s' (it writes the note again), or remove the note\n",
             path.c_str(), why.c_str(), pool);
        return;
    }
    if (effect->note.state == LUNWARD_NOTE_NONE) {
        if (!effect->note.node.empty())
            flog(FLOG_WRITE | FLOG_DEBUG, "Restore note %s is node '%s''s: not this node's\n", path.c_str(),
                 effect->note.node.c_str());
        return;
    }
    if (!kept.present) {
        // The note speaks of a database that is gone: its blocks mean nothing.
        flog(FLOG_WRITE | FLOG_STDERR, "WARNING: restore note %s names differences from a database that is not "
             "there any more - ignored\n", path.c_str());
        effect->note.state = LUNWARD_NOTE_NONE;
        return;
    }
    if (effect->note.state == LUNWARD_NOTE_RUNNING) {
        effect->saved_picture_wins = true;
        effect->unknown_why = "its last restore here did not finish (" + path + ")";
        flog(FLOG_WRITE | FLOG_STDERR,
             "NOTICE: the last restore of pool '%s' on this node did not finish (%s): the database keeps its "
             "picture of the LUs registered here; run 'lunward restore %s' again\n",
             pool, path.c_str(), pool);
        return;
    }
    for (const lunward_import_queue_t *item = effect->note.blocks.head; item != nullptr && item->next != nullptr;
         item = item->next)
        if (!lunward_is_RPC_NULL_value(item->zvol))
            effect->differences.push_back(item);
    effect->in_force.assign(effect->differences.size(), false);
}

// The blocks of a registered LU with the note's differences for it applied:
// a saved view the restore could not add stays until the LU has a view for
// the same hosts and targets; a view the restore left in place stays out
// while it is registered; an LU the restore left in place (the database
// holds none on its dataset) stays out.  A registration's entry stands for
// that LU (its GUID) and that view of it (its index): an LU or view made
// since on the same dataset or groups is not it.  False for an LU left out.
bool apply_note(note_effect *effect, const std::vector<const lunward_import_queue_t *> &saved_items,
                const logical_unit_list_t *lu, std::vector<lunward_mapping_block_t> *blocks)
{
    const char *dataset = lu->short_data_file;
    const char *guid = lu->logical_unit != nullptr ? lu->logical_unit : "";
    std::vector<lunward_mapping_block_t> saved;
    for (const lunward_import_queue_t *item : saved_items)
        if (strcmp(item->zvol, dataset) == 0)
            saved.push_back(lunward_mapping_block(item->zvol, item->view));
    bool leave_out = false;
    for (size_t i = 0; i < effect->differences.size(); i++) {
        const lunward_import_queue_t *difference = effect->differences[i];
        if (strcmp(difference->zvol, dataset) != 0)
            continue;
        lunward_mapping_block_t block = lunward_note_block(difference);
        bool registration = !block.guid.empty();
        if (registration && strcasecmp(block.guid.c_str(), guid) != 0)
            continue;   // that LU is gone: the entry is settled
        block.guid.clear();
        if (saved.empty()) {
            leave_out = true;
            effect->in_force[i] = true;
            continue;
        }
        if (block.no_view)
            continue;
        auto same_view = [&](const lunward_mapping_block_t &b) { return lunward_mapping_same_view(b, block); };
        auto same_groups = [&](const lunward_mapping_block_t &b) { return lunward_mapping_same_groups(b, block); };
        auto was_saved = std::find_if(saved.begin(), saved.end(), same_view);
        if (was_saved != saved.end()) {
            if (std::none_of(blocks->begin(), blocks->end(), same_groups)) {
                blocks->push_back(*was_saved);
                effect->in_force[i] = true;
                effect->kept_views++;
            }
            continue;
        }
        auto registered = std::find_if(blocks->begin(), blocks->end(), [&](const lunward_mapping_block_t &b) {
            return same_view(b) && (!registration || b.index == block.index);
        });
        if (registered != blocks->end()) {
            blocks->erase(registered);
            effect->in_force[i] = true;
            effect->left_out++;
        }
    }
    if (leave_out)
        effect->left_out++;
    return !leave_out;
}

// After a backup: a partial note keeps only the differences still in force,
// and goes when none is.
void update_note(lunward_handle_t *handle, const note_effect &effect)
{
    if (effect.note.state != LUNWARD_NOTE_PARTIAL)
        return;
    std::vector<lunward_mapping_block_t> left;
    for (size_t i = 0; i < effect.differences.size(); i++)
        if (effect.in_force[i])
            left.push_back(lunward_note_block(effect.differences[i]));
    if (left.empty()) {
        if (lunward_restore_note_remove(handle) == 0)
            flog(FLOG_WRITE | FLOG_DEBUG, "Restore note %s: every difference is settled - removed\n",
                 lunward_restore_note_path(handle).c_str());
    } else if (left.size() != effect.differences.size()) {
        lunward_restore_note_write(handle, LUNWARD_NOTE_PARTIAL, left);
    }
}

// While the saved picture stands for the LUs registered here, the backup
// saves nothing of what those registrations hold: what the operator changed
// here since the restore cannot be told from what the restore left.  What
// they hold that the database does not (an LU on a dataset it does not
// name, a view) and the saved views of them this node lacks, one line each.
struct unsaved_picture {
    std::vector<std::string> not_saved, not_here;
};

void compare_with_saved(libzfs_handle_t *zfs, const logical_unit_list_t *lus,
                        const std::vector<const lunward_import_queue_t *> &saved_items, unsaved_picture *unsaved)
{
    for (const logical_unit_list_t *lu = lus; lu != nullptr; lu = lu->next) {
        if (!lu_is_valid(lu) || !lunward_zvol_is_zfs_volume(zfs, lu->short_data_file))
            continue;
        const char *dataset = lu->short_data_file;
        std::vector<lunward_mapping_block_t> saved;
        bool named = false;
        for (const lunward_import_queue_t *item : saved_items) {
            if (strcmp(item->zvol, dataset) != 0)
                continue;
            named = true;
            lunward_mapping_block_t block = lunward_mapping_block(item->zvol, item->view);
            if (!block.no_view)
                saved.push_back(block);
        }
        if (!named) {
            unsaved->not_saved.push_back(std::string("the LU on ") + dataset + " with its views");
            continue;
        }
        std::vector<bool> matched(saved.size(), false);
        for (const stmf_view_entry_t *view = lu->view_list; view != nullptr; view = view->next) {
            lunward_mapping_block_t block = lunward_mapping_block(dataset, view);
            if (block.no_view)
                continue;
            bool found = false;
            for (size_t i = 0; i < saved.size() && !found; i++)
                if (!matched[i] && lunward_mapping_same_view(saved[i], block))
                    found = matched[i] = true;
            if (!found)
                unsaved->not_saved.push_back(lunward_mapping_view_text(block));
        }
        for (size_t i = 0; i < saved.size(); i++)
            if (!matched[i])
                unsaved->not_here.push_back(lunward_mapping_view_text(saved[i]));
    }
}

// Writes the pool's database: the LUs registered here as the framework
// holds them, then the saved blocks of the LUs that are not, but for
// forget (an LU the operator deleted).  A restore note of this node turns
// what it names back to the database's side.
int save_database(lunward_handle_t *handle, const char *db_path, const char *forget)
{
    LUNWARD_TRACE_ENTRY();
    if (handle->zpool == nullptr) {
        flog(FLOG_WRITE | FLOG_STDERR, "ERROR: zpool volume is unset - cannot backup views.\n");
        LUNWARD_TRACE_EXIT();
        return EINVAL;
    }
    std::string timings = lunward_path(LUNWARD_TIMINGS_FILE);
    std::string dir = lunward_mapping_dir(handle);
    lunward_mapping_lock serialised(handle->zpool);
    remove_leftover_temporaries(dir);
    std::string temp;
    FILE *out = nullptr;
    int opened = lunward_mapping_open_temporary(dir, &temp, &out);
    if (opened != 0) {
        flog(FLOG_WRITE | FLOG_STDERR, "lunward_save_LUs_to_map_files: cannot create a temporary file in %s - %s\n",
             dir.c_str(), strerror(opened));
        LUNWARD_TRACE_EXIT();
        return opened;
    }
    lunward_log_timer_write_str(timings.c_str(), "%s: Initially writing DB to '%s'\n", lunward_timestamp(),
                                temp.c_str());
    auto give_up = [&](int error) {
        fclose(out);
        unlink(temp.c_str());
        LUNWARD_TRACE_EXIT();
        return error;
    };

    logical_unit_list_t *lus = nullptr;
    int lu_count = 0, valid_count = 0, view_count = 0, reloads = 0;
    for (int load = 1; load <= lu_list_loads; load++) {
        struct timeval timer;
        long taken = 0;
        lunward_start_utimer(&timer);
        lus = nullptr;
        int rc = lunward_create_lu_list(handle, &lus);
        lunward_stop_utimer(&timer, &taken);
        lunward_log_timer(timings.c_str(), taken, "BACKUP: time taken loading LU's");
        if (rc != 0) {
            flog(FLOG_WRITE | FLOG_STDERR, "ERROR: Error retrieving logical unit list - %s [errno %d].\n",
                 lunward_strerror(rc), rc);
            lunward_free_lu_list(lus);
            return give_up(EINVAL);
        }
        if (lus == nullptr)
            break;
        lu_count = valid_count = view_count = 0;
        bool reload = false, reported = false;
        taken = 0;
        lunward_start_utimer(&timer);
        for (logical_unit_list_t *lu = lus; lu != nullptr; lu = lu->next) {
            lu_count++;
            if (lu_is_valid(lu)) {
                valid_count++;
                view_count += lu->view_entry_count;
                continue;
            }
            if (!reported)
                flog(FLOG_DEBUG, "LU '%s' has NO data file (getProperty failed) - %s\n",
                     lu->logical_unit != nullptr ? lu->logical_unit : "unknown", "reloading LU list");
            reported = true;
            if (load < lu_list_loads) {
                reload = true;
                break;
            }
        }
        lunward_stop_utimer(&timer, &taken);
        lunward_log_timer(timings.c_str(), taken, "BACKUP: time taken checking LU paths (reload required = %s)",
                          reload ? "YES" : "no");
        if (!reload)
            break;
        reloads++;
        lunward_free_lu_list(lus);
        lus = nullptr;
    }
    if (lus == nullptr)
        flog(FLOG_WRITE | FLOG_DEBUG, "There are no logical units defined in the system for %s.\n", handle->zpool);
    else
        flog(FLOG_WRITE | FLOG_DEBUG,
             "Located %d (%d valid) LU's in the system, with %d LU load retries. View count is %d\n", lu_count,
             valid_count, reloads, view_count);
    if (lus != nullptr && valid_count != lu_count)
        flog(FLOG_WRITE | FLOG_DEBUG, "Valid LU's have a data file path and are not in an unregistered state.\n");

    kept_blocks kept;
    int rc = read_saved_blocks(handle, db_path, &kept);
    if (rc != 0) {
        lunward_free_lu_list(lus);
        return give_up(rc);
    }
    for (const std::string &problem : kept.problems)
        flog(FLOG_WRITE | FLOG_STDERR, "WARNING: the present database %s did not read whole: %s\n", db_path,
             problem.c_str());
    note_effect effect;
    read_note(handle, kept, &effect);

    // Only a block to write needs the ZFS library.
    libzfs_handle_t *zfs = nullptr;
    if ((lus != nullptr || !kept.items.empty()) && (zfs = libzfs_init()) == nullptr) {
        int error = errno != 0 ? errno : EIO;
        flog(FLOG_WRITE | FLOG_STDERR, "lunward_save_LUs_to_map_files: ERROR libzfs_init() failed - %s\n",
             strerror(error));
        lunward_free_lu_list(lus);
        return give_up(error);
    }
    // What goes in: the registered LUs whose dataset is a volume, then the
    // saved blocks of the datasets not registered here.  While the last
    // restore here is unfinished, nothing registered here is known to be
    // the pool's picture: the saved blocks stand for every LU.
    std::vector<lu_blocks> current;
    std::set<std::string> registered;
    int written_views = 0;
    for (const logical_unit_list_t *lu = lus; lu != nullptr && !effect.saved_picture_wins; lu = lu->next) {
        if (!lu_is_valid(lu))
            continue;
        registered.insert(lu->short_data_file);
        if (!lunward_zvol_is_zfs_volume(zfs, lu->short_data_file))
            continue;
        lu_blocks entry{lu, {}};
        for (const stmf_view_entry_t *view = lu->view_list; view != nullptr; view = view->next)
            entry.blocks.push_back(lunward_mapping_block(lu->short_data_file, view));
        if (!apply_note(&effect, kept.items, lu, &entry.blocks))
            continue;
        written_views += static_cast<int>(entry.blocks.size());
        current.push_back(entry);
    }
    std::vector<const lunward_import_queue_t *> saved;
    std::set<std::string> saved_lus, dropped;
    for (const lunward_import_queue_t *item : kept.items) {
        if (registered.count(item->zvol) != 0)
            continue;
        if (forget != nullptr && strcmp(item->zvol, forget) == 0) {
            if (dropped.insert(item->zvol).second)
                flog(FLOG_WRITE | FLOG_DEBUG, "LU of %s was deleted: dropped from the database\n", item->zvol);
            continue;
        }
        if (!lunward_zvol_is_zfs_volume(zfs, item->zvol)) {
            if (dropped.insert(item->zvol).second)
                flog(FLOG_WRITE | FLOG_STDERR, "WARNING: %s is no volume of the pool any more: dropped from the "
                     "database\n", item->zvol);
            continue;
        }
        saved.push_back(item);
        saved_lus.insert(item->zvol);
        if (item->view->view_entry_index != LUNWARD_NO_VIEW_INDEX)
            written_views++;
    }
    // A deletion is written all the same: the LU must not come back.
    unsaved_picture unsaved;
    if (effect.saved_picture_wins && forget == nullptr && lus != nullptr)
        compare_with_saved(zfs, lus, kept.items, &unsaved);
    if (zfs != nullptr)
        libzfs_fini(zfs);
    // A backup that saved nothing of this node's registrations must not say
    // it did.  Only backup -r after a start that was killed may go on when
    // the node merely lacks saved views: the database holds all the removal
    // takes away.  What the node holds that the database does not would be
    // lost with the removal, so then nothing is removed.
    bool removing = handle->lunward_rpc_outbound_data->options_list.remove_after_backup;
    bool fails = !unsaved.not_saved.empty() || (!unsaved.not_here.empty() && !removing);
    if (fails)
        flog(FLOG_WRITE | FLOG_STDERR,
             "ERROR: pool '%s' is not backed up: %s, so the database keeps its picture of the LUs registered here, "
             "and what they hold differs from it as named below%s. Run 'lunward restore %s' again (it takes away "
             "what the database does not hold: make those changes again once it has ended whole); or, if what is "
             "registered here is the pool's picture, remove %s and back up again\n",
             handle->zpool, effect.unknown_why.c_str(), removing ? "; nothing is removed from this node" : "",
             handle->zpool, lunward_restore_note_path(handle).c_str());
    else if (!unsaved.not_here.empty())
        flog(FLOG_WRITE | FLOG_STDERR,
             "NOTICE: the database keeps the views named below, which this node lacks; the removal takes away "
             "nothing it does not hold\n");
    for (const std::string &line : unsaved.not_saved)
        flog(FLOG_WRITE | FLOG_STDERR, "  registered here, not saved: %s\n", line.c_str());
    for (const std::string &line : unsaved.not_here)
        flog(FLOG_WRITE | FLOG_STDERR, "  saved, not registered here: %s\n", line.c_str());
    if (fails) {
        lunward_free_lu_list(lus);
        return give_up(LUNWARD_BACKUP_NOT_SAVED);
    }
    if (effect.kept_views > 0 || effect.left_out > 0) {
        std::string what;
        if (effect.kept_views > 0)
            what = "keeps " + std::to_string(effect.kept_views) + " saved view" + (effect.kept_views == 1 ? "" : "s") +
                   " not restored here";
        if (effect.left_out > 0)
            what += std::string(what.empty() ? "" : " and ") + "leaves out " + std::to_string(effect.left_out) +
                    " registration" + (effect.left_out == 1 ? "" : "s") + " the restore left in place";
        flog(FLOG_WRITE | FLOG_STDERR,
             "NOTICE: the last restore of pool '%s' on this node left it different from the database (%s): the "
             "database %s; clear what stopped the restore and run 'lunward restore %s' again\n",
             handle->zpool, lunward_restore_note_path(handle).c_str(), what.c_str(), handle->zpool);
    }

    if (current.empty() && forget == nullptr && dropped.empty() && kept.saved_lus > 0 && !kept.from_folder) {
        // Nothing of the saved picture is registered here (the LUs went with
        // a removal, or live on another node): a new text could only say less.
        if (!effect.saved_picture_wins)
            flog(FLOG_WRITE | FLOG_STDERR,
                 "NOTICE: none of the %d LUs saved in %s is registered on this node - the database is left as it "
                 "is\n",
                 kept.saved_lus, db_path);
        lunward_free_lu_list(lus);
        fclose(out);
        unlink(temp.c_str());
        update_note(handle, effect);
        LUNWARD_TRACE_EXIT();
        return 0;
    }
    if (!saved_lus.empty())
        flog(FLOG_WRITE | FLOG_DEBUG, "Keeping %zu saved LU%s not registered on this node\n", saved_lus.size(),
             saved_lus.size() == 1 ? "" : "s");

    struct timeval timer;
    long taken = 0;
    lunward_start_utimer(&timer);
    // The counts are those of the blocks written, which the restore checks
    // its reading against.
    int written_lus = static_cast<int>(current.size() + saved_lus.size());
    lunward_write_backup_header(handle, db_path, out, written_lus, written_views);
    int written = 0;
    for (const lu_blocks &entry : current) {
        const logical_unit_list_t *lu = entry.lu;
        int views = static_cast<int>(entry.blocks.size());
        written++;
        flog(FLOG_WRITE | FLOG_DEBUG, " %s<--LU#%d-->'%s': saving %d view%s\n", lu->data_file, written,
             lu->logical_unit != nullptr ? lu->logical_unit : "unknown", views, views == 1 ? "" : "s");
        if (entry.blocks.empty())
            lunward_write_mapping_block(out, lunward_mapping_block(lu->short_data_file, nullptr));
        for (const lunward_mapping_block_t &block : entry.blocks)
            lunward_write_mapping_block(out, block);
    }
    for (const lunward_import_queue_t *item : saved)
        lunward_write_mapping_block(out, lunward_mapping_block(item->zvol, item->view));
    if (written_lus == 0)
        fprintf(out, "#\n# No logical units were found in the system.\n#\n");
    lunward_free_lu_list(lus);
    lunward_stop_utimer(&timer, &taken);
    lunward_log_timer(timings.c_str(), taken, "BACKUP: saving %d views", written);

    int error = lunward_mapping_close_temporary(out);
    if (error != 0) {
        flog(FLOG_WRITE | FLOG_STDERR, "lunward_save_LUs_to_map_files: writing save map file %s failed - %s\n",
             temp.c_str(), strerror(error));
        unlink(temp.c_str());
        LUNWARD_TRACE_EXIT();
        return error;
    }
    error = lunward_create_mapping_backup(handle, db_path);
    if (error == 0 && rename(temp.c_str(), db_path) != 0) {
        error = errno;
        flog(FLOG_WRITE | FLOG_DEBUG | FLOG_STDERR, "WARNING: Can't rename (%s): errno (%d): %s\n", temp.c_str(),
             error, strerror(error));
    }
    if (error != 0)
        unlink(temp.c_str());
    else
        update_note(handle, effect);
    LUNWARD_TRACE_EXIT();
    return error;
}

// The database is the pool's own file: only the node that has the pool
// mounted holds it.  A handle of dataset's pool there (pool keeps its name
// alive), or false when the pool is not mounted here.
bool pool_mounted_here(lunward_handle_t *handle, const char *dataset, lunward_handle_t *local, std::string *pool)
{
    const char *slash = dataset != nullptr ? strchr(dataset, '/') : nullptr;
    if (slash == nullptr || slash == dataset)
        return false;
    pool->assign(dataset, static_cast<size_t>(slash - dataset));
    *local = *handle;
    local->zpool = pool->data();
    local->alt_mapping_dir = nullptr;
    local->zpool_mount_point[0] = '\0';
    libzfs_handle_t *zfs = libzfs_init();
    if (zfs == nullptr)
        return false;
    zfs_handle_t *root = zfs_open(zfs, pool->c_str(), ZFS_TYPE_FILESYSTEM);
    int rc = root == nullptr ? ENOENT
                             : zfs_prop_get(root, ZFS_PROP_MOUNTPOINT, local->zpool_mount_point,
                                            sizeof local->zpool_mount_point, nullptr, nullptr, 0, B_FALSE);
    if (root != nullptr)
        zfs_close(root);
    libzfs_fini(zfs);
    return rc == 0 && lunward_check_single_mountpoint(local->zpool_mount_point) == 1;
}

}  // namespace

int lunward_save_LUs_to_map_files(lunward_handle_t *handle, const char *db_path)
{
    return save_database(handle, db_path, nullptr);
}

int lunward_mapping_forget_lu(lunward_handle_t *handle, const char *dataset)
{
    LUNWARD_TRACE_ENTRY();
    std::string pool;
    lunward_handle_t local;
    if (!pool_mounted_here(handle, dataset, &local, &pool)) {
        LUNWARD_TRACE_EXIT();
        return 0;
    }
    std::string db_path = lunward_mapping_db_path(&local);
    bool holds = false;
    {
        kept_blocks saved;
        if (read_saved_blocks(&local, db_path.c_str(), &saved) == 0)
            for (const lunward_import_queue_t *item : saved.items)
                holds = holds || strcmp(item->zvol, dataset) == 0;
    }
    if (!holds) {
        LUNWARD_TRACE_EXIT();
        return 0;
    }
    // The pool's LU list, as the backup loads it.
    lunward_rpc_outbound_data_t *request = local.lunward_rpc_outbound_data;
    bool_t restoring = request->options_list.backing_up_or_restoring_views;
    request->options_list.backing_up_or_restoring_views = TRUE;
    int rc = save_database(&local, db_path.c_str(), dataset);
    request->options_list.backing_up_or_restoring_views = restoring;
    if (rc != 0)
        flog(FLOG_WRITE | FLOG_STDERR, "ERROR: deleted LU of %s is still in the database %s: %s\n", dataset,
             db_path.c_str(), strerror(rc));
    else
        flog(FLOG_WRITE, "LU of %s removed from the database %s\n", dataset, db_path.c_str());
    LUNWARD_TRACE_EXIT();
    return rc;
}

int lunward_mapping_forget_registration(lunward_handle_t *handle, const char *dataset, const char *guid_text,
                                        int index)
{
    std::string pool;
    lunward_handle_t local;
    if (dataset == nullptr || guid_text == nullptr || !pool_mounted_here(handle, dataset, &local, &pool))
        return 0;
    return lunward_restore_note_forget(&local, guid_text, index);
}
