// The older form of a pool's backup: one mapping file per LU in the pool's
// ".mapping" folder, named by the quoted dataset.  Read, never written.
#include "lunward/lib/mapping/legacy_restore.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <set>
#include <vector>
#include <string>
#include <unistd.h>

#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/local/guid.h"
#include "lunward/lib/mapping/legacy_names.h"
#include "lunward/lib/mapping/mapping_db.h"
#include "lunward/lib/mapping/restore.h"
#include "lunward/lib/mapping/view_changes.h"
#include "lunward/lib/utils.h"

namespace {

// The function and line are the caller's, so the log names the place that ran out of memory and
// not this helper.
void allocation_error(const char *function, int line)
{
    flog(FLOG_WRITE | FLOG_DEBUG, "%s*** ALLOCATION ERROR: out of memory at %s in %s() line %d%s\n", LUNWARD_RED,
         "legacy_restore", function, line, LUNWARD_RESET);
}

bool replace_text(char **field, const char *value)
{
    // Copied before the old text is freed, so a failed copy leaves the field as it was.
    char *copy = lunward_strdup(value);
    if (copy == nullptr)
        return false;
    free(*field);
    *field = copy;
    return true;
}

// The blocks of the file being read by lunward_legacy_load: the view
// callback has only the handle, and the load runs in one thread.
thread_local std::vector<lunward_mapping_block_t> *collected = nullptr;
// The dataset comes from the file's name, not from its lines, so it is set together with collected
// before each read.
thread_local const char *collected_dataset = nullptr;

// The view callback that changes nothing on the node. It builds its block at once, because
// lunward_legacy_read_views releases the entry's contents right after the callback; the 0 means
// that no collected view counts as failed.
int collect_view(lunward_handle_t *handle)
{
    collected->push_back(lunward_mapping_block(collected_dataset, handle->lunward_rpc_outbound_data->view_entry));
    return 0;
}

// Walks the marked entries of the open folder: on_entry(entry name, dataset)
// for each.  0, or ENOMEM when a name cannot be unquoted.
template <typename F>
int walk_folder(DIR *dir, F on_entry)
{
    // The marker is looked for in the unquoted name, so its length is that of the unquoted form:
    // the entry "@@RAN475204875@@tank@-vol1" becomes "@RAN475204875@tank/vol1", and the dataset
    // passed on is "tank/vol1".
    const size_t marker_length = strlen(LUNWARD_LEGACY_MARKER);
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        char *name = lunward_unconvert(entry->d_name);
        if (name == nullptr) {
            allocation_error(__func__, __LINE__);
            return ENOMEM;
        }
        flog(FLOG_DEBUG, "Read directory entry '%s', converted to '%s'\n", entry->d_name, name);
        // Entries without the marker are passed over with no more than the debug line above. Both
        // texts given to on_entry last only for the call: the name is freed next, so a callback
        // that keeps one must copy it.
        if (lunward_str_starts_with(name, LUNWARD_LEGACY_MARKER))
            on_entry(entry->d_name, name + marker_length);
        free(name);
    }
    return 0;
}

}  // namespace

// Turns the folder into the picture that a database would give: the files are parsed into blocks,
// the blocks written as database text in memory, and that text is read by
// lunward_load_mapping_database. Nothing on the node changes. A file that is skipped, cannot be
// opened or is cut short becomes an entry in load->problems, not an error return.
int lunward_legacy_load(lunward_handle_t *handle, lunward_mapping_load_t *load, std::string *why)
{
    // Set before anything can fail: lunward_process_view_save_directory passes head to
    // lunward_free_mapping_items after an error too.
    load->head = nullptr;
    std::string folder = lunward_mapping_dir(handle) + "/" + LUNWARD_LEGACY_MAPPING_DIR;
    int error = 0;
    DIR *dir = lunward_open_mapping_folder(folder.c_str(), &error, why);
    if (dir == nullptr)
        return error;
    // The folder's picture is put in the database's text, counted in its
    // header, so that the one reader of saved pictures reads it.
    std::vector<lunward_mapping_block_t> blocks;
    // A set, because the LUN count in the header is of datasets, while the blocks hold one entry
    // per view.
    std::set<std::string> datasets;
    std::vector<std::string> problems;
    int rc = walk_folder(dir, [&](const char *file_name, const char *dataset) {
        if (!lunward_dataset_in_pool(dataset, handle->zpool)) {
            // Another pool's volume is that pool's restore's to import.
            problems.push_back("the older mapping file " + std::string(file_name) + " is skipped: " + dataset +
                               " is no dataset of pool '" + (handle->zpool != nullptr ? handle->zpool : "") + "'");
            return;
        }
        int error = 0;
        std::string why;
        // Opened by its full path, as this function does not rely on the working directory.
        FILE *file = lunward_open_mapping_file((folder + "/" + file_name).c_str(), &error, &why);
        if (file == nullptr) {
            problems.push_back("the older mapping file of " + std::string(dataset) + " cannot be read: " + why);
            return;
        }
        std::vector<lunward_mapping_block_t> views;
        // collect_view finds its target only through these two variables, so both are set before
        // the read, and collected is reset before views goes out of scope.
        collected = &views;
        collected_dataset = dataset;
        bool cut = false;
        int read = lunward_legacy_read_views(handle, file, "", collect_view, nullptr, &cut);
        collected = nullptr;
        fclose(file);
        if (read < 0) {
            rc = ENOMEM;
            return;
        }
        if (cut)
            problems.push_back("the older mapping file of " + std::string(dataset) + " ends inside a block");
        datasets.insert(dataset);
        // A file that gave no view still stands for an LU: a block without a view entry keeps that
        // LU in the picture.
        if (views.empty())
            views.push_back(lunward_mapping_block(dataset, nullptr));
        blocks.insert(blocks.end(), views.begin(), views.end());
    });
    closedir(dir);
    if (rc != 0)
        return rc;
    char *text = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&text, &size);
    if (out == nullptr)
        return ENOMEM;
    int views = 0;
    for (const lunward_mapping_block_t &block : blocks)
        views += block.no_view ? 0 : 1;
    // The counts must agree with the blocks that follow: tank/a with two views and tank/b with
    // none give a LUN count of 2 and a view count of 2, from three blocks.
    fprintf(out, "# LUN Count:    %zu\n# View Count:   %d\n", datasets.size(), views);
    for (const lunward_mapping_block_t &block : blocks)
        lunward_write_mapping_block(out, block);
    // The stream must be closed before text and size are used: open_memstream brings them up to
    // date only on a flush or close.
    fclose(out);
    FILE *in = fmemopen(text, size, "r");
    rc = in != nullptr ? lunward_load_mapping_database(handle, in, load) : ENOMEM;
    if (in != nullptr)
        fclose(in);
    free(text);
    // The folder's own problems join those of the loader, so the caller judges the picture by one
    // list.
    load->problems.insert(load->problems.end(), problems.begin(), problems.end());
    return rc;
}

// Parses one mapping file, filling the request's view_entry line by line and calling on_view at
// each EndMap, so earlier views are already handled when a later line fails. Returns the number of
// views found, refused ones included, or -1 without memory. With a block of no views, an accepted
// view and a refused one it returns 2 and sets failed to 1.
int lunward_legacy_read_views(lunward_handle_t *handle, FILE *file, const char *guid_text,
                              lunward_legacy_view_fn on_view, int *failed, bool *cut)
{
    if (failed != nullptr)
        *failed = 0;
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    if (request->view_entry == nullptr) {
        request->view_entry = lunward_malloc_view_entry();
        if (request->view_entry == nullptr) {
            allocation_error(__func__, __LINE__);
            return -1;
        }
    }
    // This pointer serves all blocks of the file, so the release after each block has to empty the
    // record and leave it in place.
    stmf_view_entry_t *view = request->view_entry;
    char line[4096];
    bool in_block = false, no_view = false;
    int views = 0, result = 0;
    while (fgets(line, sizeof line, file) != nullptr) {
        size_t length = strlen(line);
        if (length > 0 && line[length - 1] == '\n')
            line[--length] = '\0';
        if (line[0] == '#')
            continue;
        if (!in_block && lunward_str_starts_with(line, "BeginMap")) {
            in_block = true;
            continue;
        }
        // Tested outside a block as well as inside. The flag holds until the next EndMap, and the
        // key lines up to there are ignored.
        if (lunward_str_starts_with(line, "No-View")) {
            flog(FLOG_WRITE, "Detected a LU with no views - just importing LU.\n");
            no_view = true;
            continue;
        }
        if (in_block && lunward_str_starts_with(line, "EndMap")) {
            // The GUID is the caller's and is set last, once per block, since the release after
            // each block empties the record.
            if (!replace_text(&view->stmf_guid_str, guid_text)) {
                allocation_error(__func__, __LINE__);
                result = -1;
                break;
            }
            if (!no_view) {
                // Counted before the callback, so a view that is refused is in the total as well
                // as in failed.
                views++;
                if (int rc = on_view(handle); rc != 0) {
                    flog(FLOG_WRITE | FLOG_DEBUG | FLOG_STDERR,
                         "ERROR: view of LU %s not added: LUN %s for host group %s and target group %s - %s\n",
                         guid_text, lunward_is_RPC_NULL_value(view->lu_number) ? "(any)" : view->lu_number,
                         lunward_is_RPC_NULL_value(view->host_group) ? "All" : view->host_group,
                         lunward_is_RPC_NULL_value(view->target_group) ? "All" : view->target_group,
                         lunward_strerror(rc));
                    if (failed != nullptr)
                        ++*failed;
                }
            }
            no_view = false;
            in_block = false;
            // Without this, a group or LUN of this block would carry over into the next one, where
            // a value of ALL sets no text.
            lunward_release_view_entry(handle);
            continue;
        }
        if (no_view)
            continue;
        char *save = nullptr;
        char *key = strtok_r(line, "=", &save);
        char *value = key != nullptr ? strtok_r(nullptr, "=", &save) : nullptr;
        // Lines without a key and a value are passed over: "LUN=" has no second token and leaves
        // the field unset.
        if (key == nullptr || value == nullptr)
            continue;
        bool copied = true;
        if (lunward_str_starts_with(key, "index")) {
            long index = strtol(value, nullptr, 10);
            // Brought into the range of the int field before the cast: 3000000000 becomes
            // 2147483647 rather than wrapping to a negative index.
            view->view_entry_index = index > INT32_MAX ? INT32_MAX : index < INT32_MIN ? INT32_MIN : static_cast<int>(index);
        } else if (lunward_str_starts_with(key, "TG")) {
            if (!lunward_str_starts_with(value, "ALL"))
                copied = replace_text(&view->target_group, value);
        } else if (lunward_str_starts_with(key, "BS")) {
            // The file's name says which LU it holds.
        } else if (lunward_str_starts_with(key, "HG")) {
            if (!lunward_str_starts_with(value, "ALL"))
                copied = replace_text(&view->host_group, value);
        } else if (lunward_str_starts_with(key, "LUN")) {
            copied = replace_text(&view->lu_number, value);
        }
        if (!copied) {
            allocation_error(__func__, __LINE__);
            result = -1;
            break;
        }
    }
    // True when the file ended after a BeginMap without its EndMap; that block never reached
    // on_view. It has a meaning only when the result is not negative.
    if (cut != nullptr)
        *cut = in_block;
    // The texts go before the record that points to them. The record is given up even if the
    // request held it before the call, so callers must not keep a pointer to it.
    lunward_release_view_entry(handle);
    lunward_free_view_entry(handle);
    return result != 0 ? result : views;
}

// Adds the file's views to the LU with this GUID, through the same reader as the load but with
// lunward_add_view as its callback. Views added before a failure stay: nothing is rolled back.
int lunward_file_restore_views_for_LU(lunward_handle_t *handle, const char *guid_text, const char *file_name)
{
    int error = 0;
    std::string why;
    FILE *file = lunward_open_mapping_file(file_name, &error, &why);
    if (file == nullptr) {
        flog(FLOG_WRITE | FLOG_STDERR, "ERROR: Cannot open mapfile %s: errno (%d): %s\n", file_name, error,
             why.c_str());
        return error;
    }
    int failed = 0;
    int views = lunward_legacy_read_views(handle, file, guid_text, lunward_add_view, &failed);
    fclose(file);
    if (views < 0)
        return ENOMEM;
    flog(FLOG_WRITE, "Completed a total of %d view entries\n", views);
    if (failed > 0) {
        // As the database restore does: a view that was not added makes the
        // LU a problem of the run, never a quiet success.
        flog(FLOG_WRITE | FLOG_DEBUG, "%d of %d view entries of LU %s were not added\n", failed, views, guid_text);
        return LUNWARD_RESTORE_PARTIAL;
    }
    return 0;
}

// Restores one LU in a fixed order: the dataset must open as a volume, the file must open, then
// the LU is imported, and only then are its views added. An LU whose views fail stays imported,
// and the result tells of the failure.
int lunward_file_restore_LU_and_views(lunward_handle_t *handle, libzfs_handle_t *zfs, const char *file_name,
                                      const char *dataset)
{
    if (dataset == nullptr) {
        allocation_error(__func__, __LINE__);
        return ENOMEM;
    }
    zfs_handle_t *volume = zfs_open(zfs, dataset, ZFS_TYPE_VOLUME);
    if (volume == nullptr) {
        // Saved at once, since the logging may change errno; ENOENT replaces a 0 below so that a
        // failed open is never returned as success.
        int error = errno;
        flog(FLOG_WRITE | FLOG_STDERR, "ERROR: Can't zfs_open(%s) errno (%d): %s\n", dataset, error, strerror(error));
        return error != 0 ? error : ENOENT;
    }
    // The older files are the pool's as the database is, and are opened
    // alike: a FIFO would hold the restore in its open for good, a link to a
    // device would be read for ever, so neither gets its LU imported.
    int result = 0;
    std::string why;
    // A trial open only: the file is closed again and lunward_file_restore_views_for_LU opens it
    // anew. Its error code lands in result and is what the caller gets.
    FILE *probe = lunward_open_mapping_file(file_name, &result, &why);
    if (probe == nullptr) {
        flog(FLOG_WRITE | FLOG_STDERR, "ERROR: Can't access %s: %s\n", file_name, why.c_str());
    } else {
        fclose(probe);
        stmfGuid *guid = nullptr;
        // The import comes before the views because it supplies the GUID they are added under.
        result = lunward_import_SBD_LU(handle, dataset, &guid);
        if (result == 0) {
            char *text = lunward_guid_to_str(guid);
            flog(FLOG_WRITE, "Creating view entries for GUID '%s'\n", text != nullptr ? text : "unknown");
            result = text != nullptr ? lunward_file_restore_views_for_LU(handle, text, file_name) : ENOMEM;
            if (result != 0)
                flog(FLOG_WRITE, "Failed to create/add some views\n");
            free(text);
        }
        // Reached after a failed import too; guid starts as null, which free accepts.
        free(guid);
    }
    zfs_close(volume);
    return result;
}

// Reads the folder twice: lunward_legacy_load takes the whole picture first, then the walk below
// imports LU by LU from the files. The picture is needed before, for the start of the restore, and
// after, to remove what is stale and count the differences, so load.head lives until the end.
int lunward_process_view_save_directory(lunward_handle_t *handle, libzfs_handle_t *zfs)
{
    std::string folder = lunward_mapping_dir(handle) + "/" + LUNWARD_LEGACY_MAPPING_DIR;
    flog(FLOG_DEBUG, "checking directory %s\n", folder.c_str());
    int error = 0;
    std::string why;
    DIR *dir = lunward_open_mapping_folder(folder.c_str(), &error, &why);
    // A pool without the older folder is told apart from one whose folder cannot be read: it gets
    // a debug note and ENOENT, not an error line.
    if (dir == nullptr && error == ENOENT) {
        flog(FLOG_DEBUG, "NOTE: restoring LU's and view - %s does not exist\n", folder.c_str());
        return ENOENT;
    }
    if (dir == nullptr) {
        const char *pool_name = handle->zpool != nullptr ? handle->zpool : "";
        flog(FLOG_WRITE | FLOG_STDERR, "ERROR: the older mapping folder %s of pool '%s' cannot be read - %s; nothing "
             "was restored\n", folder.c_str(), pool_name, why.c_str());
        return error;
    }
    // The folder opened, not whatever has its name by now.
    if (fchdir(dirfd(dir)) != 0) {
        error = errno;
        flog(FLOG_WRITE | FLOG_STDERR, "ERROR: restoring LU's and view - chdir(%s) failed: %s\n", folder.c_str(),
             strerror(error));
        closedir(dir);
        return error;
    }
    // The folder's picture, read before the first change, is what the node
    // is brought to and compared with, as the database's would be.
    lunward_mapping_load_t load;
    int rc = lunward_legacy_load(handle, &load, &why);
    if (rc != 0) {
        lunward_free_mapping_items(load.head);
        closedir(dir);
        if (rc == ENOMEM)
            allocation_error(__func__, __LINE__);
        else
            flog(FLOG_WRITE | FLOG_STDERR, "ERROR: restoring LU's and view - %s cannot be read: %s\n",
                 folder.c_str(), why.c_str());
        return rc;
    }
    // One problem of any kind makes the picture incomplete. The steps that start the restore and
    // remove stale views are told so, and the run cannot end with 0.
    bool whole = load.problems.empty();
    for (const std::string &problem : load.problems)
        flog(FLOG_WRITE | FLOG_STDERR, "ERROR: older mapping folder %s: %s\n", folder.c_str(), problem.c_str());
    // Must succeed before the first import; a failure here ends the run with no LU of the folder
    // touched.
    int begun = lunward_restore_begin(handle, load.head, whole);
    if (begun != 0) {
        lunward_free_mapping_items(load.head);
        closedir(dir);
        return begun;
    }

    int attempts = 0, problems = 0, result = 0;
    // The bare file name is enough for opening because the working directory is now this folder. A
    // failing LU does not stop the walk: the others are still tried, and result remembers EAGAIN.
    rc = walk_folder(dir, [&](const char *file_name, const char *dataset) {
        if (!lunward_dataset_in_pool(dataset, handle->zpool)) {
            problems++;   // named with the folder's picture above
            result = EAGAIN;
            return;
        }
        attempts++;
        if (lunward_file_restore_LU_and_views(handle, zfs, file_name, dataset) != 0) {
            problems++;
            result = EAGAIN;
        }
    });
    closedir(dir);
    // A walk that ended early returns before the stale views are removed and the node is compared;
    // LUs imported up to then stay.
    if (rc != 0) {
        lunward_free_mapping_items(load.head);
        return rc;
    }
    if (problems > 0)
        flog(FLOG_WRITE | FLOG_DEBUG, "Attempted to restore %d LUs; of which %d had problems in restore\n", attempts,
             problems);
    else
        flog(FLOG_WRITE | FLOG_DEBUG, "All %d LUs restored OK\n", attempts);
    // An import registers the LU with the views the framework kept under
    // its GUID: what the folder does not hold goes now.
    lunward_restore_remove_stale(handle, load.head, whole);
    // Comes after the removal, so that views which were just taken away are not counted as
    // differences.
    int differences = lunward_restore_settle(handle, load, problems, false);
    lunward_free_mapping_items(load.head);
    // Success needs all three: each LU restored, no difference left and a whole picture. With
    // every import fine but one difference found, the answer is still EAGAIN.
    return result != 0 || differences > 0 || !whole ? EAGAIN : 0;
}
