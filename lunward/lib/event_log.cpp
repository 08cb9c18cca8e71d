// The event log.  Several processes append to one file through their own
// streams, each message flushed whole.  An outside rotation renames the log
// and touches the marker; the next message of every process sees the
// marker's access time change and reopens the file.
#include "lunward/lib/event_log.h"

#include <string>

#include <cstdarg>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "lunward/lib/fixed_paths.h"

namespace {

// Writes timestamped messages, filtered by level, to a shared log file, to a caller's stream or to
// a file of its own. QZEventMan_writelog checks the rotation marker, opens the log if needed,
// applies the level filter, then writes prefix and message and flushes. One mutex guards the
// stream, the debug level and the remembered marker times; it is recursive because functions that
// hold it call others that take it again.
std::recursive_mutex event_log_lock;
FILE *log_stream = nullptr;
int debug_level = 0;
// Marker times as last seen; 0 means no baseline has been taken yet.
time_t marker_atime = 0;
time_t marker_mtime = 0;

void write_prefix(FILE *stream, int level)
{
    char when[64];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(when, sizeof when, "%b %d %T", &local);
    fprintf(stream, "[%d %s L%d/%d] ", static_cast<int>(getpid()), when, debug_level, level);
}

void check_rotation()
{
    struct stat st;
    // A missing marker is created empty here, and the baseline is taken on a later call, so
    // creating it does not count as a rotation.
    if (stat(lunward_path(QZEVENTMAN_ROTATION_MARKER).c_str(), &st) != 0) {
        int fd = open(lunward_path(QZEVENTMAN_ROTATION_MARKER).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0)
            close(fd);
        return;
    }
    if (marker_atime == 0 || marker_mtime == 0) {
        marker_atime = st.st_atime;
        marker_mtime = st.st_mtime;
        return;
    }
    if (st.st_atime != marker_atime) {
        if (log_stream != nullptr) {
            // This goes to the old stream before it closes. QZEventMan_writelog would come back
            // into this function with the old access time still stored.
            write_prefix(log_stream, 0);
            fprintf(log_stream, "%s %sLog rotate triggered by '%s' change.%s\n", "[QuINF]", "\033[33m",
                    QZEVENTMAN_ROTATION_MARKER, "\033[0m");
            QZEventMan_closelog();
        }
        marker_atime = st.st_atime;
        marker_mtime = st.st_mtime;
    }
}

}  // namespace

// After a failed open the stream stays null, so the next QZEventMan_writelog tries again.
int QZEventMan_openlog(void)
{
    std::lock_guard<std::recursive_mutex> guard(event_log_lock);
    if (log_stream != nullptr)
        return 0;
    std::string path = lunward_path(QZEVENTMAN_LOG_FILE);
    log_stream = fopen(path.c_str(), "ae");
    if (log_stream == nullptr)
        perror(path.c_str());
    return 1;
}

void QZEventMan_closelog(void)
{
    std::lock_guard<std::recursive_mutex> guard(event_log_lock);
    if (log_stream != nullptr) {
        fflush(log_stream);
        fclose(log_stream);
    }
    log_stream = nullptr;
}

// The stream still belongs to the log: QZEventMan_closelog or a rotation closes it under a caller
// that kept the pointer.
FILE *QZEventMan_get_logfile_fp(void)
{
    std::lock_guard<std::recursive_mutex> guard(event_log_lock);
    return log_stream;
}

int QZEventMan_getdebug(void)
{
    std::lock_guard<std::recursive_mutex> guard(event_log_lock);
    return debug_level;
}

void QZEventMan_setdebug(int level)
{
    std::lock_guard<std::recursive_mutex> guard(event_log_lock);
    debug_level = level;
}

// With debug level 2, levels 0 to 2 pass without a stat call; level 3 passes only while the
// full-debug marker exists.
boolean_t QZEventMan_full_logging_enabled(int level)
{
    struct stat st;
    if (level <= QZEventMan_getdebug() || stat(lunward_path(QZEVENTMAN_FULL_DEBUG_MARKER).c_str(), &st) == 0)
        return B_TRUE;
    return B_FALSE;
}

void QZEventMan_write_timestamp(FILE *stream, int level)
{
    std::lock_guard<std::recursive_mutex> guard(event_log_lock);
    write_prefix(stream, level);
}

void QZEventMan_writelog(int level, const char *fmt, ...)
{
    std::lock_guard<std::recursive_mutex> guard(event_log_lock);
    // Rotation comes before the level filter, so a message that is filtered out still moves the
    // process to the new file.
    check_rotation();
    if (log_stream == nullptr)
        QZEventMan_openlog();
    FILE *stream = log_stream != nullptr ? log_stream : stdout;
    if (!QZEventMan_full_logging_enabled(level))
        return;
    write_prefix(stream, level);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stream, fmt, ap);
    va_end(ap);
    fflush(stream);
}

void QZEventMan_fp_writelog(FILE *stream, int level, const char *fmt, ...)
{
    std::lock_guard<std::recursive_mutex> guard(event_log_lock);
    if (stream == nullptr || !QZEventMan_full_logging_enabled(level))
        return;
    write_prefix(stream, level);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stream, fmt, ap);
    va_end(ap);
    fflush(stream);
}

void QZEventMan_path_writelog(const char *path, const char *fmt, ...)
{
    FILE *stream = fopen(path, "we");
    if (stream == nullptr)
        return;
    {
        std::lock_guard<std::recursive_mutex> guard(event_log_lock);
        write_prefix(stream, 0);
    }
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stream, fmt, ap);
    va_end(ap);
    fclose(stream);
}
