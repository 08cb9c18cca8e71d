// flog and the logging state of a process.  Every entry point takes one
// lock: the restore's worker threads log beside their main thread, and the
// log file, the per-call buffer and the console streams must each see whole
// messages.
#include "lunward/lib/flog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::recursive_mutex log_lock;
FILE *logfile = nullptr;
flog_t logging_types_enabled = 0;
// Only the value 1 switches a trace on: flog compares with 1, so lunward_set_trace(2) is stored
// and returned but prints nothing.
int trace_is_on = 0;
int function_trace_is_on = 0;
int indent_level = 0;
// The one buffer that lunward_log_buffer_start prepares. active_logbuff points here while
// collecting and is null otherwise; the memory stays allocated between calls for reuse.
logbuff_t static_st_logbuff = {nullptr, 0, 0};
logbuff_t *active_logbuff = nullptr;

constexpr size_t kLogBufferStart = 8192;

// Splits text at newlines so that each line in the file carries the prefix. With "a\nb" two
// prefixed lines result, and the missing last newline is added unless no_newline is set. Empty
// text writes nothing. The caller holds log_lock and has checked that logfile is open.
void write_lines(const char *prefix, const std::string &text, bool no_newline)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            fprintf(logfile, "%s%s%s", prefix, text.c_str() + start, no_newline ? "" : "\n");
            break;
        }
        fprintf(logfile, "%s%.*s", prefix, static_cast<int>(nl + 1 - start), text.c_str() + start);
        start = nl + 1;
    }
    fflush(logfile);
}

}  // namespace

void flog(flog_t level, const char *fmt, ...)
{
    std::lock_guard<std::recursive_mutex> guard(log_lock);
    if (fmt == nullptr || *fmt == '\0') {
        if (logfile != nullptr) {
            fputs("WARNING: log called with empty format string\n", logfile);
            fflush(logfile);
        }
        return;
    }
    // Most lines are debug or trace lines that nobody asked for: decide
    // where the line goes before paying for the time stamp and the text.
    const bool to_log = (level & FLOG_WRITE) && (logfile != nullptr || active_logbuff != nullptr);
    // A debug line needs three things at once: the bit in level, the bit enabled at
    // lunward_log_open, and the trace switched on. The function trace follows the same pattern
    // with its own switch.
    const bool to_debug = (level & FLOG_DEBUG) && (logging_types_enabled & FLOG_DEBUG) && trace_is_on == 1;
    const bool to_trace =
        (level & FLOG_FTRACE) && (logging_types_enabled & FLOG_FTRACE) && function_trace_is_on == 1;
    const bool to_stderr = (level & FLOG_STDERR) && (logging_types_enabled & FLOG_STDERR);
    const bool to_stdout = (level & FLOG_STDOUT) && (logging_types_enabled & FLOG_STDOUT);
    if (!to_log && !to_debug && !to_trace && !to_stderr && !to_stdout)
        return;

    char prefix[100] = "";
    // Only the log file shows the prefix, so it is not built without one. A finished prefix looks
    // like "[4711 Mar 05 14:02:09 (UTC +0100)] ".
    if (!(level & FLOG_NOTIME) && logfile != nullptr) {
        int n = snprintf(prefix, sizeof prefix, "[%ld ", static_cast<long>(getpid()));
        if (n < 0) {
            perror("lunward: flog.cpp: sprintf");
            n = 0;
            prefix[0] = '\0';
        }
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        if (strftime(prefix + n, sizeof prefix - n, "%b %d %H:%M:%S (UTC %z)] ", &local) == 0)
            perror("lunward: flog.cpp: strftime");
    }

    va_list ap;
    va_start(ap, fmt);
    char *message = nullptr;
    int length = vasprintf(&message, fmt, ap);
    va_end(ap);
    // After a failure the content of message is undefined, so it must be neither read nor freed.
    if (length < 0) {
        perror("lunward: flog.cpp: malloc");
        return;
    }
    std::string text(message, static_cast<size_t>(length));
    free(message);

    if ((level & FLOG_WRITE) && logfile != nullptr)
        write_lines(prefix, text, level & FLOG_NONL);
    // The buffer takes the text as formatted, with no prefix and no added newline, so callers that
    // want separate lines there must end their messages with one.
    if ((level & FLOG_WRITE) && active_logbuff != nullptr)
        logbuff_append_bytes(active_logbuff, text.data(), text.size());

    // On the consoles a newline is added only where the text lacks one; FLOG_NONL has no influence
    // here.
    const char *newline = (text.empty() || text.back() != '\n') ? "\n" : "";
    if (level & (FLOG_DEBUG | FLOG_STDERR | FLOG_FTRACE | FLOG_STDOUT)) {
        if (to_debug)
            fprintf(stderr, "DBG: %s%s%s%s", LUNWARD_BLUE, text.c_str(), LUNWARD_RESET, newline);
        // %*s pads an empty string to indent_level columns, so nested calls are shifted right by
        // one blank per level.
        if (to_trace)
            fprintf(stderr, "debug: %*s%s%s", indent_level, "", text.c_str(), newline);
        if (to_stderr)
            fprintf(stderr, "%s%s", text.c_str(), newline);
        if (to_stdout)
            fprintf(stdout, "%s%s", text.c_str(), newline);
        fflush(stderr);
        fflush(stdout);
    }
}

void lunward_log_open(flog_t enabled, const char *path, const char *pool)
{
    std::lock_guard<std::recursive_mutex> guard(log_lock);
    std::string chosen;
    if (path != nullptr) {
        chosen = path;
    } else {
        mkdir(LUNWARD_LOG_DIR, 0775);
        struct stat st;
        chosen = (stat(LUNWARD_LOG_DIR, &st) == 0 && S_ISDIR(st.st_mode)) ? LUNWARD_LOG_FILE
                                                                            : LUNWARD_LOG_FALLBACK;
        // Only the default names get the pool suffix: pool "tank" gives lunward.log.tank, while an
        // explicit path is used unchanged.
        if (pool != nullptr)
            chosen += std::string(".") + pool;
    }
    // The old log is closed before the new one is tried, so if the new path fails logfile stays
    // null and flog skips the file.
    if (logfile != nullptr) {
        fclose(logfile);
        logfile = nullptr;
    }
    if (chosen.size() > LUNWARD_LOG_PATH_MAX) {
        errno = ENAMETOOLONG;
        perror(chosen.c_str());
    } else {
        logfile = fopen(chosen.c_str(), "a");
        if (logfile == nullptr)
            perror(chosen.c_str());
    }
    logging_types_enabled = enabled;
}

void lunward_log_close(void)
{
    std::lock_guard<std::recursive_mutex> guard(log_lock);
    if (logfile != nullptr)
        fclose(logfile);
    logfile = nullptr;
}

void lunward_set_trace(int on)
{
    std::lock_guard<std::recursive_mutex> guard(log_lock);
    trace_is_on = on;
}

int lunward_get_trace(void)
{
    std::lock_guard<std::recursive_mutex> guard(log_lock);
    return trace_is_on;
}

void lunward_set_function_trace(int on)
{
    std::lock_guard<std::recursive_mutex> guard(log_lock);
    function_trace_is_on = on;
}

void lunward_inc_indent(void)
{
    std::lock_guard<std::recursive_mutex> guard(log_lock);
    indent_level++;
}

void lunward_dec_indent(void)
{
    std::lock_guard<std::recursive_mutex> guard(log_lock);
    if (indent_level > 0)
        indent_level--;
}

int lunward_get_indent_level(void)
{
    std::lock_guard<std::recursive_mutex> guard(log_lock);
    return indent_level;
}

// On failure realloc leaves the old block valid, so buff and size are changed only after success
// and the collected text survives. used is not adjusted.
int logbuff_resize(logbuff_t *b, size_t new_size)
{
    char *grown = static_cast<char *>(realloc(b->buff, new_size));
    if (grown == nullptr)
        return 0;
    b->buff = grown;
    b->size = new_size;
    return 1;
}

// Grows the buffer to exactly index + 1 bytes when needed: index 9 with size 4 makes it 10. used
// is left alone, and bytes between the old end and index hold no defined value.
int logbuff_setbyte(logbuff_t *b, size_t index, char byte)
{
    if (index >= b->size && !logbuff_resize(b, index + 1))
        return 0;
    b->buff[index] = byte;
    return 1;
}

// used counts the text without its terminator. With used 5 and count 3, 9 bytes are needed;
// afterwards used is 8 and the terminator sits at index 8, where the next append overwrites it.
int logbuff_append_bytes(logbuff_t *b, const char *bytes, size_t count)
{
    // Text plus its terminator must fit; a failed growth drops the message.
    size_t needed = b->used + count + 1;
    if (needed > b->size && !logbuff_resize(b, needed))
        return 0;
    memcpy(b->buff + b->used, bytes, count);
    b->used += count;
    b->buff[b->used] = '\0';
    return 1;
}

int logbuff_append_string(logbuff_t *b, const char *text)
{
    return logbuff_append_bytes(b, text, strlen(text));
}

void lunward_log_buffer_start(void)
{
    std::lock_guard<std::recursive_mutex> guard(log_lock);
    active_logbuff = &static_st_logbuff;
    // Later calls find the size already reached and reuse the block. If the allocation fails, buff
    // may still be null; appending then tries again through realloc.
    if (static_st_logbuff.size < kLogBufferStart)
        logbuff_resize(&static_st_logbuff, kLogBufferStart);
    static_st_logbuff.used = 0;
    if (static_st_logbuff.buff != nullptr)
        static_st_logbuff.buff[0] = '\0';
}

void lunward_log_buffer_stop(void)
{
    std::lock_guard<std::recursive_mutex> guard(log_lock);
    active_logbuff = nullptr;
}

// Hands out the shared buffer itself, not a copy. Stopping keeps the text, and while collecting
// goes on an append may move the block, so fetch the pointer after the stop.
const char *lunward_log_buffer_get(void)
{
    std::lock_guard<std::recursive_mutex> guard(log_lock);
    return static_st_logbuff.buff;
}

namespace {
std::string caller_warning;
}

void lunward_caller_warning_add(const char *text)
{
    std::lock_guard<std::recursive_mutex> guard(log_lock);
    if (!caller_warning.empty())
        caller_warning += "\n";
    caller_warning += text;
}

const char *lunward_caller_warning(void)
{
    std::lock_guard<std::recursive_mutex> guard(log_lock);
    return caller_warning.c_str();
}

void lunward_caller_warning_reset(void)
{
    std::lock_guard<std::recursive_mutex> guard(log_lock);
    caller_warning.clear();
}

// "a\nb\n" gives two log lines: the final newline starts no empty third one, but empty lines in
// the middle are logged. Each line is a separate flog call, so lines of other threads may fall
// between them.
void lunward_log_buffer_write_multiline(char *text, const char *server, const char *this_host)
{
    if (text == nullptr)
        return;
    char *line = text;
    while (*line != '\0') {
        char *nl = strchr(line, '\n');
        if (nl != nullptr)
            *nl = '\0';
        flog(FLOG_WRITE, "%sRPC[%s->%s] %s%s", LUNWARD_MAGENTA, server, this_host, line, LUNWARD_RESET);
        if (nl == nullptr)
            break;
        line = nl + 1;
    }
}

bool lunward_load_psinfo(int pid, lunward_psinfo_t *info)
{
    // The process record of the platform: the command name and the start of
    // its argument string (arguments joined by blanks).
    char path[64];
    memset(info, 0, sizeof *info);
    snprintf(path, sizeof path, "/proc/%d/comm", pid);
    FILE *f = fopen(path, "r");
    if (f == nullptr)
        return false;
    bool ok = fgets(info->pr_fname, sizeof info->pr_fname, f) != nullptr;
    fclose(f);
    if (!ok)
        return false;
    info->pr_fname[strcspn(info->pr_fname, "\n")] = '\0';
    snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    f = fopen(path, "r");
    if (f == nullptr)
        return false;
    size_t n = fread(info->pr_psargs, 1, sizeof info->pr_psargs - 1, f);
    fclose(f);
    // Arguments are separated by NUL bytes. The loop stops before the last byte read so that the
    // closing NUL does not become a trailing blank: "ls\0-l\0" turns into "ls -l".
    for (size_t i = 0; i + 1 < n; i++)
        if (info->pr_psargs[i] == '\0')
            info->pr_psargs[i] = ' ';
    info->pr_psargs[n] = '\0';
    return true;
}

void lunward_log_parent_name(void)
{
    lunward_psinfo_t info;
    if (lunward_load_psinfo(static_cast<int>(getppid()), &info))
        flog(FLOG_WRITE, "Parent executed as: %s'%s %s'%s.", LUNWARD_MAGENTA, info.pr_fname, info.pr_psargs,
             LUNWARD_RESET);
}

namespace {

// Position is meaning: an entry's code is the base in lunward_convert_stmf_errorno plus its index,
// so 0x8006 is the STMF_ERROR_NOMEM text. Inserting or reordering names shifts the codes that
// follow.
const char *const stmf_names_low[] = {
    "STMF_STATUS_ERROR", "STMF_ERROR_BUSY", "STMF_ERROR_NOT_FOUND", "STMF_ERROR_MEMBER_NOT_FOUND",
    "STMF_ERROR_GROUP_NOT_FOUND", "STMF_ERROR_PERM",
    "STMF_ERROR_NOMEM: The (stmf) library was unable to allocate sufficient memory",
    "STMF_ERROR_INVALID_ARG", "STMF_ERROR_EXISTS", "STMF_ERROR_SERVICE_NOT_FOUND",
    "STMF_ERROR_SERVICE_ONLINE", "STMF_ERROR_SERVICE_OFFLINE", "STMF_ERROR_GROUP_IN_USE",
    "STMF_ERROR_LUN_IN_USE",
    "STMF_ERROR_VE_CONFLICT: Adding this view entry is in conflict with one or more existing view entries",
    "STMF_ERROR_CONFIG_NONE", "STMF_ERROR_SERVICE_DATA_VERSION", "STMF_ERROR_INVALID_HG",
    "STMF_ERROR_INVALID_TG", "STMF_ERROR_PROV_DATA_STALE", "STMF_ERROR_NO_PROP", "STMF_ERROR_NO_PROP_VAL",
    "STMF_ERROR_MISSING_PROP_VAL", "STMF_ERROR_INVALID_BLOCKSIZE", "STMF_ERROR_FILE_ALREADY",
    "STMF_ERROR_INVALID_PROPSIZE",
};
const char *const stmf_names_mid[] = {
    "STMF_ERROR_INVALID_PROP", "STMF_ERROR_PERSIST_TYPE", "STMF_ERROR_TG_ONLINE",
    "STMF_ERROR_ACCESS_STATE_SET", "STMF_ERROR_NO_PROP_STANDBY", "STMF_ERROR_POST_MSG_FAILED",
    "STMF_ERROR_DOOR_INSTALLED",
};
const char *const stmf_names_high[] = {
    "STMF_ERROR_FILE_IN_USE", "STMF_ERROR_INVALID_BLKSIZE", "STMF_ERROR_GUID_IN_USE",
    "STMF_ERROR_META_FILE_NAME", "STMF_ERROR_DATA_FILE_NAME", "STMF_ERROR_SIZE_OUT_OF_RANGE",
    "STMF_ERROR_LU_BUSY", "STMF_ERROR_META_CREATION", "STMF_ERROR_FILE_SIZE_INVALID",
    "STMF_ERROR_WRITE_CACHE_SET",
};

}  // namespace

// Three separate code ranges are checked, each bounded by its table's size. With 26 names the low
// range ends at 0x8019, so 0x801a falls in the gap before 0x8020 and gives the unknown text.
const char *lunward_convert_stmf_errorno(int code)
{
    constexpr int low = 0x8000, mid = 0x8020, high = 0x8100;
    if (code == 0)
        return "STMF_STATUS_SUCCESS: The API call was successful";
    if (code >= low && code < low + static_cast<int>(std::size(stmf_names_low)))
        return stmf_names_low[code - low];
    if (code >= mid && code < mid + static_cast<int>(std::size(stmf_names_mid)))
        return stmf_names_mid[code - mid];
    if (code >= high && code < high + static_cast<int>(std::size(stmf_names_high)))
        return stmf_names_high[code - high];
    return "UNKNOWN ERROR CODE";
}

const char *lunward_strerror(int code)
{
    if (code < 0)
        return "UNKNOWN ERROR CODE";
    if (code < 0x8000)
        return strerror(code);
    return lunward_convert_stmf_errorno(code);
}
