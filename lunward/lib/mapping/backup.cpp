// The pool backup.  Without -r it stays away while another process holds
// the pool's failover lock: that process is unloading the pool, and a
// backup taken half-way would save a picture with LUs or views missing.
// With -r the backup is that process's own step, so it always runs, and
// the removal follows only when the picture is safely on disc: a pool
// whose root is not mounted gets no picture, so its LUs stay.
#include "lunward/lib/mapping/backup.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>

#include "lunward/lib/fixed_paths.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/local/local_ops.h"
#include "lunward/lib/locks.h"
#include "lunward/lib/mapping/legacy_names.h"
#include "lunward/lib/mapping/mapping_db.h"
#include "lunward/lib/utils.h"

void lunward_clear_legacy_mapping_dir(lunward_handle_t *handle)
{
    for (int n = 0; n <= 9; n++) {
        std::string path = std::string(handle->zpool_mount_point) + "/" + LUNWARD_LEGACY_MAPPING_DIR + "." +
                           std::to_string(n);
        if (lunward_unlink_directory(handle, path.c_str()) != 0)
            flog(FLOG_WRITE, "WARNING: %s could not remove %s\n", "lunward_clear_legacy_mapping_dir", path.c_str());
    }
}

int lunward_backup_LUs_and_views(lunward_handle_t *handle)
{
    LUNWARD_TRACE_ENTRY();
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    bool remove_after = request->options_list.remove_after_backup;
    std::string db_path = lunward_mapping_db_path(handle);
    std::string timings = lunward_path(LUNWARD_TIMINGS_FILE);
    int lock = lunward_test_failover_lock_file(handle);
    if (remove_after) {
        const char *state = lock == -1 ? "lock check failed" : lock == F_WRLCK ? "correctly locked down" : "lock missing!";
        lunward_log_timer_write_str(timings.c_str(), "%s: ---------- BACKING UP/REMOVING POOL to DB %s (%s) ---------\n",
                                    lunward_timestamp(), db_path.c_str(), state);
    } else if (lock == -1) {
        flog(FLOG_WRITE | FLOG_STDERR, "Failed to check lock file: %d %s\n", errno, strerror(errno));
    } else if (lock != F_UNLCK) {
        flog(FLOG_WRITE | FLOG_STDERR, "Backup/remove lock exists for pool '%s' - aborting backup to avoid lost views/LU's\n",
             handle->zpool != nullptr ? handle->zpool : "");
        LUNWARD_TRACE_EXIT();
        return 0;
    } else {
        lunward_log_timer_write_str(timings.c_str(), "%s: ---------- BACKING UP POOL to DB %s ---------\n",
                                    lunward_timestamp(), db_path.c_str());
    }

    request->options_list.backing_up_or_restoring_views = TRUE;
    struct timeval total_timer, timer;
    long total = 0, taken = 0;
    lunward_start_utimer(&total_timer);
    flog(FLOG_WRITE | FLOG_DEBUG, "Checking mount point %s contains a valid mounted file system\n",
         handle->zpool_mount_point);
    if (lunward_check_single_mountpoint(handle->zpool_mount_point) == 1) {
        int result = lunward_save_LUs_to_map_files(handle, db_path.c_str());
        if (result != 0) {
            LUNWARD_TRACE_EXIT();
            return result;
        }
    } else {
        flog(FLOG_WRITE | FLOG_DEBUG, "%sWARNING: Not writing COMSTAR backup data to %s as pool not in %s%s\n",
             LUNWARD_RED, handle->zpool_mount_point, "/etc/mnttab", LUNWARD_RESET);
        if (remove_after) {
            // Without a saved picture the restore could not bring the LUs
            // back: they stay where they are.
            flog(FLOG_WRITE | FLOG_STDERR,
                 "ERROR: not removing the LUs and views of pool '%s': no backup was written as %s is not mounted\n",
                 handle->zpool != nullptr ? handle->zpool : "", handle->zpool_mount_point);
            request->options_list.backing_up_or_restoring_views = FALSE;
            LUNWARD_TRACE_EXIT();
            return LUNWARD_BACKUP_NOT_MOUNTED;
        }
    }
    lunward_start_utimer(&timer);
    lunward_clear_legacy_mapping_dir(handle);
    lunward_stop_utimer(&timer, &taken);
    lunward_log_timer(timings.c_str(), taken, "BACKUP: Time taken for views backup cleanup");
    int result = 0;
    if (remove_after) {
        flog(FLOG_DEBUG, "Running remove after backup as -r flag specified\n");
        taken = 0;
        lunward_start_utimer(&timer);
        // LUs left behind are a failure of the run the caller must see.
        result = lunward_remove_LUs_and_views(handle);
        lunward_stop_utimer(&timer, &taken);
        lunward_log_timer(timings.c_str(), taken, "BACKUP: Time taken to unload the views from the system");
    }
    request->options_list.backing_up_or_restoring_views = FALSE;
    lunward_stop_utimer(&total_timer, &total);
    lunward_log_timer(timings.c_str(), total, remove_after ? "BACKUP: TOTAL time taken for views backup/remove"
                                                           : "BACKUP: TOTAL time taken for views backup");
    LUNWARD_TRACE_EXIT();
    return result;
}
