// Writing a pool's mapping database.  The new text goes to a private file
// in the database's folder, is flushed to disc, and only then takes the
// database's name by rename; the previous database is linked to copy 0
// first.  So at every moment the name holds a complete database, and a
// failed backup leaves the old one (and its copies) untouched: the removal
// that may follow a backup relies on the saved picture being on disc.
#include "lunward/lib/mapping/mapping_db.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "lunward/lib/families.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/local/local_ops.h"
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

const char *or_all(const char *group)
{
    return lunward_is_RPC_NULL_value(group) ? "ALL" : group;
}

void write_view_blocks(FILE *out, const logical_unit_list_t *lu)
{
    if (lu->view_entry_count == 0) {
        fprintf(out, "BeginMap\nBS=%s\nNo-View\nEndMap\n", lu->short_data_file);
        return;
    }
    for (const stmf_view_entry_t *view = lu->view_list; view != nullptr; view = view->next) {
        fprintf(out, "#\n# Mapping for volume '%s'\nBeginMap\n", lu->short_data_file);
        if (view->view_entry_index != -1)
            fprintf(out, "index=%d\n", view->view_entry_index);
        fprintf(out, "TG=%s\nHG=%s\nBS=%s\n", or_all(view->target_group), or_all(view->host_group),
                lu->short_data_file);
        if (!lunward_is_RPC_NULL_value(view->lu_number))
            fprintf(out, "LUN=%s\n", view->lu_number);
        fprintf(out, "EndMap\n#\n");
    }
}

// Flushes, syncs and closes out: 0 or the errno of the first step that failed.
int finish_file(FILE *out)
{
    int error = 0;
    if (fflush(out) != 0 || ferror(out))
        error = errno != 0 ? errno : EIO;
    if (error == 0 && fsync(fileno(out)) != 0)
        error = errno;
    if (fclose(out) != 0 && error == 0)
        error = errno;
    return error;
}

std::string copy_path(const char *db_path, int n)
{
    return std::string(db_path) + "." + std::to_string(n);
}

}  // namespace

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

int lunward_save_LUs_to_map_files(lunward_handle_t *handle, const char *db_path)
{
    LUNWARD_TRACE_ENTRY();
    if (handle->zpool == nullptr) {
        flog(FLOG_WRITE | FLOG_STDERR, "ERROR: zpool volume is unset - cannot backup views.\n");
        LUNWARD_TRACE_EXIT();
        return EINVAL;
    }
    std::string timings = lunward_path(LUNWARD_TIMINGS_FILE);
    std::string temp = lunward_mapping_dir(handle) + "/" + LUNWARD_MAPPING_TEMP_PREFIX + "XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        int error = errno;
        flog(FLOG_WRITE | FLOG_STDERR, "lunward_save_LUs_to_map_files: cannot create a temporary file in %s - %s\n",
             lunward_mapping_dir(handle).c_str(), strerror(error));
        LUNWARD_TRACE_EXIT();
        return error;
    }
    // The database has always been readable by all; mkstemp makes it private.
    fchmod(fd, 0644);
    FILE *out = fdopen(fd, "w");
    if (out == nullptr) {
        int error = errno;
        close(fd);
        unlink(temp.c_str());
        flog(FLOG_WRITE | FLOG_STDERR, "lunward_save_LUs_to_map_files: open on save map file %s failed - %s\n",
             temp.c_str(), strerror(error));
        LUNWARD_TRACE_EXIT();
        return error;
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

    if (lus == nullptr) {
        flog(FLOG_WRITE | FLOG_DEBUG, "There are no logical units defined in the system for %s.\n", handle->zpool);
        lunward_write_backup_header(handle, db_path, out, 0, 0);
        fprintf(out, "#\n# No logical units were found in the system.\n#\n");
    } else {
        flog(FLOG_WRITE | FLOG_DEBUG,
             "Located %d (%d valid) LU's in the system, with %d LU load retries. View count is %d\n", lu_count,
             valid_count, reloads, view_count);
        if (valid_count != lu_count)
            flog(FLOG_WRITE | FLOG_DEBUG, "Valid LU's have a data file path and are not in an unregistered state.\n");
        libzfs_handle_t *zfs = libzfs_init();
        if (zfs == nullptr) {
            int error = errno != 0 ? errno : EIO;
            flog(FLOG_WRITE | FLOG_STDERR, "lunward_save_LUs_to_map_files: ERROR libzfs_init() failed - %s\n",
                 strerror(error));
            lunward_free_lu_list(lus);
            return give_up(error);
        }
        struct timeval timer;
        long taken = 0;
        lunward_start_utimer(&timer);
        lunward_write_backup_header(handle, db_path, out, lu_count, view_count);
        int written = 0;
        for (logical_unit_list_t *lu = lus; lu != nullptr; lu = lu->next) {
            if (!lu_is_valid(lu))
                continue;
            written++;
            flog(FLOG_WRITE | FLOG_DEBUG, " %s<--LU#%d-->'%s': saving %d view%s\n", lu->data_file, written,
                 lu->logical_unit != nullptr ? lu->logical_unit : "unknown", lu->view_entry_count,
                 lu->view_entry_count == 1 ? "" : "s");
            if (lunward_zvol_is_zfs_volume(zfs, lu->short_data_file))
                write_view_blocks(out, lu);
        }
        libzfs_fini(zfs);
        lunward_free_lu_list(lus);
        lunward_stop_utimer(&timer, &taken);
        lunward_log_timer(timings.c_str(), taken, "BACKUP: saving %d views", written);
    }

    int error = finish_file(out);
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
    LUNWARD_TRACE_EXIT();
    return error;
}
