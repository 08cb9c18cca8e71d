// Daemon logging and small helpers. Formatting is bounded (1536 bytes of
// text, 1566 of line, 1024 of user message) and nothing is allocated for a
// debug or syslog line; a line above the current level costs one comparison.
#include "daemon_log.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "model.h"
#include "qzmlib/bstring.h"
#include "qzmlib/kvilog.h"

// Turns printf-style calls into log lines that go both to standard error and to syslog, and adds
// small helpers for clocks, descriptor flags, the environment and mount checks. debug and
// debug_if_changed are filtered by Debugbool, while sys_log and make_log write regardless of it;
// make_log also keeps the text in the message queue, which message_queue_purge later trims. Both
// output paths block the same set of signals while they work and then put back the caller's mask.
int Debugbool = 0;
time_t time_now = 0;
time_t mono_now = 0;

static void read_system_clocks(time_t *wall, time_t *monotonic)
{
    struct timespec mono;
    clock_gettime(CLOCK_MONOTONIC, &mono);
    // One second on: the monotonic clock may read 0 seconds just after boot.
    *monotonic = mono.tv_sec + 1;
    *wall = time(nullptr);
}

// A replaceable hook: read_clocks, make_log and message_queue_purge all take their time through
// it, so queue entries are stamped and aged on the same clock. The stamp printed by debug_message
// does not use it.
void (*daemon_clocks)(time_t *wall, time_t *monotonic) = read_system_clocks;

void read_clocks()
{
    daemon_clocks(&time_now, &mono_now);
}
message_queue messages;

static const size_t text_size = 1536;
static const size_t line_size = 1566;
static const size_t user_message_size = 1024;

// Must be paired with restore_mask on the same old_mask. Because the previous mask is put back
// rather than the signals simply unblocked, a caller that had already blocked some of them keeps
// them blocked.
void set_mask(sigset_t *old_mask)
{
    sigset_t mask;
    sigemptyset(&mask);
    for (int sig : {SIGUSR1, SIGUSR2, SIGTERM, SIGALRM, SIGCHLD, SIGINT, SIGHUP, SIGQUIT})
        sigaddset(&mask, sig);
    sigprocmask(SIG_BLOCK, &mask, old_mask);
}

void restore_mask(const sigset_t *old_mask)
{
    sigprocmask(SIG_SETMASK, old_mask, nullptr);
}

const char *debug_branding(const char *line)
{
    if (config.ssp.is_active())
        return config.ssp.strsub(line);
    return line;
}

// Builds a line such as "[1234 Jan 05 10:20:30] ERR: text", adding a newline only when the text
// lacks one. With the signals blocked, a handler for one of them cannot log in the middle of this
// line.
void debug_message(const char *prefix, const char *text)
{
    sigset_t old_mask;
    set_mask(&old_mask);
    char line[line_size];
    char *end = line + sizeof line;
    char *position = bstrcpy(line, end, "[");
    position = bltoa(position, end, static_cast<long>(getpid()));
    time_t now = time(nullptr);
    struct tm local;
    char stamp[40];
    if (localtime_r(&now, &local) == nullptr || strftime(stamp, sizeof stamp, " %b %d %T] ", &local) == 0)
        strcpy(stamp, " ] ");
    position = bstrcpy(position, end, stamp);
    position = bstrcpy(position, end, prefix);
    position = bstrcpy(position, end, text);
    size_t length = strlen(text);
    if (length == 0 || text[length - 1] != '\n')
        position = bstrcpy(position, end, "\n");
    const char *out = debug_branding(line);
    // One write per line, so lines of different processes never mix.
    ssize_t ignored = write(STDERR_FILENO, out, strlen(out));
    (void)ignored;
    fflush(stderr);
    restore_mask(&old_mask);
}

// syslog may hold internal locks, so a handler that logged while it was interrupted could
// deadlock; blocking the signals prevents that. The fixed "%s" keeps percent signs in the text
// from being read as conversions.
void masked_syslog(int priority, const char *text)
{
    sigset_t old_mask;
    set_mask(&old_mask);
    syslog(priority, "%s", text);
    restore_mask(&old_mask);
}

void debug(int level, const char *format, ...)
{
    // With Debugbool at 0, a level 1 message stops here before any formatting, while a level 0
    // message passes and goes to syslog as LOG_INFO.
    if (Debugbool < level)
        return;
    char text[text_size];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    debug_message("", text);
    masked_syslog(level > 0 ? LOG_DEBUG : LOG_INFO, text);
}

// Reports a condition once per change instead of on each poll. The new state is stored even when
// the level suppresses the message, so raising the level later prints nothing until the next
// change. The result tells whether the state changed, not whether a line was written.
bool debug_if_changed(int *state, int new_state, int level, const char *format, ...)
{
    if (*state == new_state)
        return false;
    *state = new_state;
    if (Debugbool >= level) {
        char text[text_size];
        va_list arguments;
        va_start(arguments, format);
        vsnprintf(text, sizeof text, format, arguments);
        va_end(arguments);
        debug_message("", text);
        masked_syslog(level > 0 ? LOG_DEBUG : LOG_INFO, text);
    }
    return true;
}

static const char *severity_prefix(int priority)
{
    static const char *const prefixes[] = {"EMERG: ", "ALERT: ", "CRIT: ", "ERR: ",
                                           "WARNING: ", "NOTICE: ", "INFO: ", "DEBUG: "};
    // Guards the table index. A priority combined with a facility, such as LOG_DAEMON | LOG_ERR
    // (24 + 3 = 27), falls outside 0 to 7 and gets "unknown: ".
    if (priority < 0 || priority > 7)
        return "unknown: ";
    return prefixes[priority];
}

static void sys_log_text(int priority, const char *text)
{
    debug_message(severity_prefix(priority), text);
    masked_syslog(priority, text);
}

void sys_log(int priority, const char *format, ...)
{
    char text[text_size];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    sys_log_text(priority, text);
}

void make_log(int severity, const char *format, ...)
{
    char text[user_message_size];
    va_list arguments;
    va_start(arguments, format);
    int wanted = vsnprintf(text, sizeof text, format, arguments);
    va_end(arguments);
    size_t length = strlen(text);
    if (length == 0 || text[length - 1] != '\n') {
        // Cut the text so that the newline and the terminator still fit.
        if (wanted < 0 || length >= sizeof text - 1)
            length = sizeof text - 2;
        text[length] = '\n';
        text[length + 1] = '\0';
    }
    // Only the parent purges the queue, so only the parent keeps messages:
    // a child's copy would grow for its whole life, locked in memory.
    if (config.master_pid == 0 || getpid() == config.master_pid) {
        time_t wall, mono;
        daemon_clocks(&wall, &mono);
        messages.enqueue(text, mono);
    }
    sys_log_text(severity, text);
}

void message_queue_purge(int lifetime)
{
    // On the monotonic clock, as the countdowns: a step of the wall clock
    // must neither drop every message at once nor keep them for its size.
    time_t wall, mono;
    daemon_clocks(&wall, &mono);
    messages.delete_old_messages(lifetime, mono);
}

void setdebug(int level)
{
    // Set before the confirming message, which is therefore judged by the new level: a negative
    // level silences even that line.
    Debugbool = level;
    debug_level = level;
    debug(0, "Debug level set to %d", level);
}

const char *nullstring(const char *text)
{
    return text != nullptr ? text : "<Null>";
}

// Each step can be undone modulo 2^32, so different inputs give different results; the unsigned
// type makes the overflow wrap as needed.
uint32_t hash32(uint32_t h)
{
    h += ~(h << 15);
    h ^= (h >> 10);
    h += (h << 3);
    h ^= (h >> 6);
    h += ~(h << 11);
    h ^= (h >> 16);
    return h;
}

// Adds flags to those already set and cannot clear any. A failure is only logged, so the caller is
// not told.
void fcntl_setfd(int fd, int flags)
{
    int old = fcntl(fd, F_GETFD);
    if (old == -1) {
        debug(0, "fcntl(%d, F_GETFD): %s", fd, strerror(errno));
        return;
    }
    if (fcntl(fd, F_SETFD, old | flags) == -1)
        debug(0, "fcntl(%d, F_SETFD, %d): %s", fd, old | flags, strerror(errno));
}

void fcntl_setfl(int fd, int flags)
{
    int old = fcntl(fd, F_GETFL);
    if (old == -1) {
        debug(0, "fcntl(%d, F_GETFL): %s", fd, strerror(errno));
        return;
    }
    if (fcntl(fd, F_SETFL, old | flags) == -1)
        debug(0, "fcntl(%d, F_SETFL, %d): %s", fd, old | flags, strerror(errno));
}

int set_environment_var(const char *name, const char *value)
{
    if (name == nullptr || value == nullptr)
        return 0;
    // The 2 extra bytes hold the '=' and the terminator: "A" and "bc" need 1 + 2 + 2 = 5.
    size_t length = strlen(name) + strlen(value) + 2;
    char *entry = static_cast<char *>(malloc(length));
    if (entry == nullptr) {
        debug(0, "Malloc failed in set_environment_var %s=%s: %s", name, value, strerror(errno));
        return 0;
    }
    snprintf(entry, length, "%s=%s", name, value);
    // putenv keeps the pointer itself, so the entry must be on the heap and may be freed only when
    // the call fails.
    if (putenv(entry) != 0) {
        debug(0, "putenv(\"%s\",\"%s\"): %s", name, value, strerror(errno));
        free(entry);
        return 0;
    }
    debug(4, "Setenv %s=\"%s\"", name, value);
    return 1;  // the entry now belongs to the environment
}

// Returns 1 when mounted, 0 when not and -1 when the table cannot be opened. The comparison is
// exact, so a trailing slash in the directory prevents a match.
int check_mountpoint(const char *directory)
{
    // The system mount table; fields are blank separated, with blanks inside
    // a field written as \040.
    FILE *table = fopen("/proc/self/mounts", "r");
    if (table == nullptr) {
        sys_log(LOG_NOTICE, "Can't open /etc/mnttab for MOUNT_CHECK: %s", strerror(errno));
        return -1;
    }
    char *line = nullptr;
    size_t capacity = 0;
    int found = 0;
    while (!found && getline(&line, &capacity, table) != -1) {
        char *mount_point = strchr(line, ' ');
        if (mount_point == nullptr)
            continue;
        mount_point++;
        // The field is cut before decoding, since a decoded blank would look like its end.
        char *field_end = strchr(mount_point, ' ');
        if (field_end != nullptr)
            *field_end = '\0';
        // Undo the octal escapes of the table.
        std::string decoded;
        for (const char *p = mount_point; *p != '\0'; p++) {
            if (p[0] == '\\' && p[1] >= '0' && p[1] <= '7' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' &&
                p[3] <= '7') {
                // For \040 this gives 0 * 64 + 4 * 8 + 0 = 32, a blank; skipping 3 here and 1 in
                // the loop header passes the whole escape.
                decoded += static_cast<char>((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
                p += 3;
            } else {
                decoded += *p;
            }
        }
        if (decoded == directory)
            found = 1;
    }
    free(line);
    fclose(table);
    return found;
}

// Returns the first directory whose state differs from wanted, or null when all agree or the list
// is empty. An unreadable table (-1) also counts as a mismatch, but check_mountpoint has already
// logged it. The pointer refers to the entry's own string, so it lasts only as long as that string
// is unchanged.
const char *check_mountpoint_list(const std::vector<st_mountpoint *> &list, int wanted)
{
    for (st_mountpoint *entry : list) {
        const char *directory = entry->mount_directory.c_str();
        int result = check_mountpoint(directory);
        if (result != wanted) {
            if (result != -1)
                sys_log(LOG_NOTICE, "MOUNT_POINT check failed, \"%s\" is still %smounted.", directory,
                        result == 1 ? "" : "not ");
            return directory;
        }
    }
    return nullptr;
}
