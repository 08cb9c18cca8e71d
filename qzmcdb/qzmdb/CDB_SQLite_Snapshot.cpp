// Database snapshots: whole-file copies through SQLite's online backup, and
// the lock that keeps two users of the default snapshot apart.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "qzmdb/CDB_Debug.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/CDB_Utils.h"
#include "cdb_log.h"

namespace qzmcdb {

static const char *const ORIGIN = "SQLiteDB::_process_snapshot()";

static void trace(const std::string &text)
{
    log_trace(std::string("SQLiteDB::_process_snapshot(): ") + text);
}

std::string SQLiteDB::_get_snapshot_name(std::string dbName)
{
    return dbName + ".tmp";
}

int SQLiteDB::create_snapshot(std::string dbName)
{
    return create_snapshot_v2(dbName, _get_snapshot_name(dbName));
}

int SQLiteDB::restore_snapshot(std::string dbName, bool cleanup)
{
    return restore_snapshot_v2(dbName, _get_snapshot_name(dbName), cleanup);
}

int SQLiteDB::delete_snapshot(std::string dbName)
{
    return delete_snapshot_v2(_get_snapshot_name(dbName));
}

int SQLiteDB::create_snapshot_v2(std::string dbName, std::string snapshotName)
{
    return _process_snapshot(dbName, snapshotName, CDB_SNAPSHOT_CREATE);
}

int SQLiteDB::restore_snapshot_v2(std::string dbName, std::string snapshotName, bool cleanup)
{
    int rc = _process_snapshot(snapshotName, dbName, CDB_SNAPSHOT_RESTORE);
    if (rc == 0 && cleanup)
        return delete_snapshot_v2(snapshotName);
    return rc;
}

int SQLiteDB::delete_snapshot_v2(std::string snapshotName)
{
    return _process_snapshot(snapshotName, "", CDB_SNAPSHOT_DROP);
}

int SQLiteDB::_process_snapshot(std::string dbSrc, std::string dbDst, int action)
{
    if (action == CDB_SNAPSHOT_DROP) {
        if (!file_exists(dbSrc)) {
            log_error(ORIGIN, "Snapshot " + dbSrc + " not found");
            return 1;
        }
        if (std::remove(dbSrc.c_str()) != 0) {
            log_error(ORIGIN, "Failed to remove " + dbSrc + " - " + std::strerror(errno));
            return 1;
        }
        trace("removed " + dbSrc);
        return 0;
    }
    if (action != CDB_SNAPSHOT_CREATE && action != CDB_SNAPSHOT_RESTORE)
        return 1;
    // Opening a missing snapshot for writing would create an empty one and
    // then copy it over the database: a restore needs its source to exist.
    if (action == CDB_SNAPSHOT_RESTORE && !file_exists(dbSrc)) {
        log_error(ORIGIN, "Snapshot " + dbSrc + " not found");
        return CDB_FILE_OPEN;
    }
    // A snapshot is built in a new private file of its own beside the
    // target and renamed over it once complete: whatever was at the
    // snapshot's name (a left-over copy readable by all, a link planted in a
    // shared folder) is replaced, never opened or followed, and a failed
    // snapshot leaves nothing behind.
    std::string building;
    if (action == CDB_SNAPSHOT_CREATE) {
        int fd = make_temp_beside(dbDst, &building);
        if (fd < 0) {
            log_error(ORIGIN, "Failed to create the snapshot " + dbDst + " - " + std::strerror(errno));
            return CDB_FILE_OPEN;
        }
        ::close(fd);
    }
    auto discard = [&building]() {
        if (!building.empty()) {
            ::unlink(building.c_str());
            ::unlink((building + "-journal").c_str());
        }
    };
    sqlite3 *src = sqlite_open(dbSrc, false);
    if (src == nullptr) {
        discard();
        return CDB_FILE_OPEN;
    }
    sqlite3 *dst = sqlite_open(building.empty() ? dbDst : building, false);
    if (dst == nullptr) {
        sqlite_close(src, 0);
        discard();
        return CDB_FILE_OPEN;
    }
    // The connections carry the busy handler from their first statement.
    sqlite3_busy_handler(src, &SQLiteDB::lock_handler, nullptr);
    sqlite3_busy_handler(dst, &SQLiteDB::lock_handler, nullptr);

    int result = 0;
    sqlite3_backup *bk = sqlite3_backup_init(dst, "main", src, "main");
    if (bk == nullptr) {
        log_error(ORIGIN, std::string("Failed to initialise database snapshot - ") + sqlite3_errmsg(dst));
        result = 1;
    } else if (action == CDB_SNAPSHOT_CREATE) {
        int rc;
        while ((rc = sqlite3_backup_step(bk, 100)) == SQLITE_OK) {
        }
        sqlite3_backup_finish(bk);
        if (rc == SQLITE_DONE) {
            trace("created snapshot " + dbDst + " of " + dbSrc);
        } else {
            log_error(ORIGIN, std::string("Failed to create database snapshot - ") + sqlite3_errmsg(dst));
            result = rc;
        }
    } else {
        int rc, busy = 0;
        while (true) {
            rc = sqlite3_backup_step(bk, 100);
            if (rc == SQLITE_OK)
                continue;
            if (rc == SQLITE_BUSY && busy < 3) {
                busy++;
                sqlite3_sleep(100);
                continue;
            }
            break;
        }
        sqlite3_backup_finish(bk);
        if (rc == SQLITE_DONE) {
            trace("restored " + dbDst + " from " + dbSrc);
        } else if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
            log_error(ORIGIN, "Failed to restore database snapshot - " + dbDst + " is busy");
            result = SQLITE_BUSY;
        } else {
            log_error(ORIGIN, std::string("Failed to restore database snapshot - ") + sqlite3_errmsg(dst));
            result = 1;
        }
    }
    sqlite_close(src, 0);
    sqlite_close(dst, 0);
    if (result == 0 && !building.empty() && ::rename(building.c_str(), dbDst.c_str()) != 0) {
        log_error(ORIGIN, "Failed to put the snapshot in place as " + dbDst + " - " + std::strerror(errno));
        result = 1;
    }
    if (result != 0)
        discard();
    return result;
}

SnapshotLock::SnapshotLock(const std::string &dbName) : path(dbName + ".lock")
{
    // The holder removes the file when it lets go, so a waiter may end up
    // holding the lock of a file that is no longer there: it tries again
    // until the locked file is the one at the path.
    while (true) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            log_error("SnapshotLock", "Failed to open snapshot lock " + path + " - " + std::strerror(errno));
            return;
        }
        int rc;
        while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
        }
        if (rc != 0) {
            log_error("SnapshotLock", "Failed to lock " + path + " - " + std::strerror(errno));
            ::close(fd);
            fd = -1;
            return;
        }
        struct stat held, named;
        if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino)
            return;
        ::close(fd);
    }
}

SnapshotLock::~SnapshotLock()
{
    if (fd >= 0) {
        // Removed while still held: the folder keeps nothing of the
        // operation, and a waiter notices the change of file.
        ::unlink(path.c_str());
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
}

}  // namespace qzmcdb
