// Shared small routines.  The camelCase and timestamp results live in
// static buffers: a caller uses one before the next call.
#include "lunward/lib/utils.h"

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <mntent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lunward/lib/flog.h"

// Tests and cuts strings, prepares and removes directories, looks up mount points and measures
// time in microseconds, mostly as independent helpers. Text results other than the static buffers
// are newly allocated and belong to the caller. Directory work reports through flog, and
// lunward_unlink_directory also changes the working directory of the whole process, so other
// threads that use relative paths are affected. For timing, lunward_start_utimer stores a start
// time, lunward_stop_utimer adds the elapsed time to a running total, and lunward_log_timer writes
// such a total.
int lunward_check_iscsi_name(const char *text)
{
    for (const char *p = text; *p != '\0'; p++)
        if (!isascii(static_cast<unsigned char>(*p)) || (!isalnum(static_cast<unsigned char>(*p)) && *p != '-' &&
                                                         *p != '.' && *p != ':'))
            return EINVAL;
    return 0;
}

// The text must be writable. Work stops at the first bad character with the earlier ones already
// changed: "0a1g" becomes "0A1g" and gives EINVAL.
int lunward_check_hex_upper(char *text)
{
    for (char *p = text; *p != '\0'; p++) {
        if (!isxdigit(static_cast<unsigned char>(*p)))
            return EINVAL;
        *p = static_cast<char>(toupper(static_cast<unsigned char>(*p)));
    }
    return 0;
}

boolean_t lunward_is_RPC_NULL_value(const char *text)
{
    return text == nullptr || *text == '\0' ? B_TRUE : B_FALSE;
}

boolean_t lunward_equals(const char *a, const char *b)
{
    // Two null pointers count as equal, and a null never equals a text, not even an empty one.
    if (a == nullptr || b == nullptr)
        return a == b ? B_TRUE : B_FALSE;
    return strcmp(a, b) == 0 ? B_TRUE : B_FALSE;
}

boolean_t lunward_is_numeric_str(const char *text, boolean_t allow_negative)
{
    const char *p = text;
    // The sign is accepted only as the first character: with allow_negative "-5" passes, while
    // "5-" fails in the digit loop.
    if (*p == '-') {
        if (!allow_negative)
            return B_FALSE;
        p++;
    }
    for (; *p != '\0'; p++)
        if (!isdigit(static_cast<unsigned char>(*p)))
            return B_FALSE;
    return B_TRUE;
}

boolean_t lunward_str_starts_with(const char *text, const char *prefix)
{
    return strncmp(text, prefix, strlen(prefix)) == 0 ? B_TRUE : B_FALSE;
}

boolean_t lunward_starts_with(const char *text, const char *prefix)
{
    // Any null gives B_FALSE, even two of them, unlike lunward_equals.
    if (text == nullptr || prefix == nullptr || strlen(text) < strlen(prefix))
        return B_FALSE;
    return lunward_str_starts_with(text, prefix);
}

char *lunward_sub_str(const char *text, int start, int end)
{
    int length = static_cast<int>(strlen(text));
    if (start < 0 || start >= length)
        return nullptr;
    // Both ends are inclusive, so the last valid index is length - 1. With "lunward", 0 to 2 gives
    // "lun", and 3 to 20 is cut back to 6 and gives "ward". An end before start gives a new empty
    // text rather than null.
    if (end == -1 || end >= length - 1)
        end = length - 1;
    if (end < start)
        return strdup("");
    return strndup(text + start, static_cast<size_t>(end - start + 1));
}

char *lunward_remove_last_char(const char *text, char c)
{
    if (text == nullptr) {
        flog(FLOG_WRITE | FLOG_DEBUG, "WARNING: first arg of lunward_remove_last_char is NULL");
        return nullptr;
    }
    // Removes at most one character, so "a//" with '/' becomes "a/". The caller gets a new copy
    // even when nothing was removed, and can free the result in both cases.
    size_t length = strlen(text);
    if (length > 0 && text[length - 1] == c)
        return strndup(text, length - 1);
    return strdup(text);
}

const char *lunward_convert_to_camel_case(lunward_handle_t *handle, const char *text)
{
    static char camel[2048];
    // Without a handle or outbound data there is no option to read, and the key is then copied
    // unchanged, hyphens included.
    bool convert = handle != nullptr && handle->lunward_rpc_outbound_data != nullptr &&
                   handle->lunward_rpc_outbound_data->options_list.camel_case;
    size_t out = 0;
    bool upper_next = false;
    // One byte is kept for the terminator, so a longer key is cut at 2047 characters.
    for (size_t i = 0; text[i] != '\0' && out < sizeof camel - 1; i++) {
        char c = text[i];
        if (!convert) {
            camel[out++] = c;
            continue;
        }
        if (c == '-') {
            upper_next = true;
            continue;
        }
        // The first character written is lower-cased even when a hyphen came before it, so this
        // test comes ahead of upper_next. "target-name" becomes "targetName" and "-max-size"
        // becomes "maxSize".
        if (out == 0)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        else if (upper_next)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        upper_next = false;
        camel[out++] = c;
    }
    camel[out] = '\0';
    return camel;
}

boolean_t lunward_test_dir(const char *path, boolean_t make_if_not_exists)
{
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts as one.
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return B_TRUE;
        flog(FLOG_WRITE, "checking directory '%s': exists but is not a dir, %screating.\n", path,
             make_if_not_exists ? "" : "not ");
        if (!make_if_not_exists)
            return B_FALSE;
        // The name must be free before mkdir can use it. If unlink fails, mkdir fails as well and
        // its error is logged. Only the last path level is created, so a missing parent is also a
        // failure.
        unlink(path);
    } else if (!make_if_not_exists) {
        return B_FALSE;
    }
    if (mkdir(path, 0775) == 0) {
        flog(FLOG_WRITE, "mkdir(%s): %ssuccess.%s\n", path, LUNWARD_GREEN, LUNWARD_RESET);
        return B_TRUE;
    }
    flog(FLOG_WRITE, "mkdir(%s): %sfailed, %s.%s\n", path, LUNWARD_RED, strerror(errno), LUNWARD_RESET);
    return B_FALSE;
}

int lunward_unlink_directory(lunward_handle_t *handle, const char *path)
{
    flog(FLOG_DEBUG, "removing '%s'", path);
    DIR *dir = opendir(path);
    if (dir == nullptr) {
        // errno is saved at once, since the logging and closing calls that follow may change it.
        int error = errno;
        if (error == ENOENT)
            return ENOENT;
        flog(FLOG_WRITE | FLOG_DEBUG, "WARNING: opendir(%s) failed: %s\n", path, strerror(error));
        return error;
    }
    if (chdir(path) != 0) {
        int error = errno;
        flog(FLOG_WRITE | FLOG_DEBUG, "WARNING: chdir(%s) failed: %s\n", path, strerror(error));
        closedir(dir);
        return error;
    }
    const char *mount_point = handle != nullptr ? handle->zpool_mount_point : "";
    std::string lost = std::string(mount_point) + "/" + ".lunward_lost+found";
    int error = 0;
    while (struct dirent *ent = readdir(dir)) {
        if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0)
            continue;
        std::string entry = std::string(path) + "/" + ent->d_name;
        struct stat st;
        // lstat looks at the entry itself, so a symbolic link to a directory is unlinked like a
        // file instead of being moved.
        if (lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            struct stat lf;
            // The collecting folder is created only when a first subfolder turns up.
            if (stat(lost.c_str(), &lf) != 0 && mkdir(lost.c_str(), 0775) != 0) {
                error = errno;
                flog(FLOG_WRITE | FLOG_DEBUG, "WARNING: mkdir(%s) failed: %s\n", lost.c_str(), strerror(error));
                break;
            }
            std::string moved = std::string(mount_point) + "/" + ".lunward_lost+found" + "/" + ent->d_name;
            flog(FLOG_WRITE | FLOG_DEBUG, "NOTE: moving unknown dir '%s' to '%s'", entry.c_str(), moved.c_str());
            (void)rename(entry.c_str(), moved.c_str());
        } else if (unlink(entry.c_str()) != 0) {
            error = errno;
            flog(FLOG_WRITE | FLOG_DEBUG, "WARNING: unlink(%s) failed: %s\n", entry.c_str(), strerror(error));
            break;
        }
    }
    closedir(dir);
    if (error != 0) {
        (void)chdir("/");
        return error;
    }
    // The process leaves the folder before removing it, so that its working directory is not a
    // deleted one.
    if (chdir("/") != 0)
        flog(FLOG_WRITE, "WARNING: Could not change working directory %s: %s\n", "/", strerror(errno));
    if (rmdir(path) != 0) {
        error = errno;
        flog(FLOG_WRITE, "WARNING: Could not rmdir %s: %s\n", path, strerror(error));
        return error;
    }
    return 0;
}

int lunward_check_single_mountpoint(const char *mount_point)
{
    // The platform's mount table.
    FILE *table = setmntent("/proc/self/mounts", "r");
    if (table == nullptr)
        return -1;
    int found = 0;
    while (struct mntent *m = getmntent(table))
        if (m->mnt_dir != nullptr && strcmp(m->mnt_dir, mount_point) == 0) {
            found = 1;
            break;
        }
    endmntent(table);
    return found;
}

const char *lunward_timestamp(void)
{
    static char stamp[17];
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    // The text has 15 characters, such as "09:05:07.000123", and fits the buffer with its
    // terminator.
    snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%06ld", local.tm_hour, local.tm_min, local.tm_sec,
             static_cast<long>(now.tv_usec));
    return stamp;
}

void lunward_start_utimer(struct timeval *start)
{
    gettimeofday(start, nullptr);
}

// Adds to total instead of replacing it, so several intervals can be summed; the caller sets it to
// zero first. From 10.900000 to 12.100000 it adds 2000000 - 800000 = 1200000.
void lunward_stop_utimer(const struct timeval *start, long *total)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    *total += (now.tv_sec - start->tv_sec) * 1000000L + (now.tv_usec - start->tv_usec);
}

int lunward_timeval_subtract(struct timeval *result, const struct timeval *end, struct timeval *start)
{
    // Borrows whole seconds so that the microsecond difference is not negative, changing the
    // caller's start in the process. For end 5.200000 and start 3.900000, start becomes 4 seconds
    // and -100000 microseconds, and the result is 1 second and 300000 microseconds.
    if (end->tv_usec < start->tv_usec) {
        long carry = (start->tv_usec - end->tv_usec) / 1000000 + 1;
        start->tv_usec -= 1000000 * carry;
        start->tv_sec += carry;
    }
    if (end->tv_usec - start->tv_usec > 1000000) {
        long carry = (end->tv_usec - start->tv_usec) / 1000000;
        start->tv_usec += 1000000 * carry;
        start->tv_sec -= carry;
    }
    result->tv_sec = end->tv_sec - start->tv_sec;
    result->tv_usec = end->tv_usec - start->tv_usec;
    // Returns 1 when the end lies before the start, judged after the carry.
    return end->tv_sec < start->tv_sec ? 1 : 0;
}

unsigned long lunward_calculate_time_taken(struct timeval before, struct timeval after)
{
    // The result is unsigned, so after must not be earlier than before.
    return static_cast<unsigned long>((after.tv_sec - before.tv_sec) * 1000000L + (after.tv_usec - before.tv_usec));
}

void lunward_log_timer(const char *path, long total, const char *fmt, ...)
{
    FILE *f = fopen(path, "a");
    // If the file cannot be opened the line goes to stderr, which must stay open; hence the test
    // before fclose. A total of 1500000 is shown as [1.500000].
    FILE *out = f != nullptr ? f : stderr;
    fprintf(out, "%s: [%ld.%06ld]  ", lunward_timestamp(), total / 1000000, total % 1000000);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(out, fmt, ap);
    va_end(ap);
    fputc('\n', out);
    if (f != nullptr)
        fclose(f);
}

// Writes the formatted text alone, with no timestamp or line end, and drops it when the file
// cannot be opened.
void lunward_log_timer_write_str(const char *path, const char *fmt, ...)
{
    FILE *f = fopen(path, "a");
    if (f == nullptr)
        return;
    va_list ap;
    va_start(ap, fmt);
    vfprintf(f, fmt, ap);
    va_end(ap);
    fclose(f);
}

void lunward_print_checksum_value(const char *, const lunward_rpc_returned_data_t *) {}
