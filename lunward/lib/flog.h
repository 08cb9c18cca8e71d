// Logging of the target sync code: one routine, flog, whose level bits say
// where a message goes (log file, per-call buffer, consoles), the function
// trace, the per-call buffer a server returns in its reply, and result-code
// texts.  The state is process-wide and locked: restore threads log at once.
#ifndef LUNWARD_LIB_FLOG_H
#define LUNWARD_LIB_FLOG_H

#include <cstddef>

typedef unsigned int flog_t;
enum : flog_t {
    FLOG_OFF = 0,
    FLOG_WRITE = 1,      // log file, and the per-call buffer while it collects
    FLOG_DEBUG = 2,      // stderr as "DBG: " in blue, with the debug trace on
    FLOG_SYSLOG = 4,     // accepted, no effect
    FLOG_STDERR = 8,
    FLOG_NOTIME = 16,    // log file lines without prefix
    FLOG_NONL = 32,      // the last log file line gets no newline
    FLOG_FTRACE = 64,    // stderr as "debug: " + indent, with the function trace on
    FLOG_STDOUT = 128,
};

#define LUNWARD_RED "\033[31m"
#define LUNWARD_GREEN "\033[32m"
#define LUNWARD_BLUE "\033[34m"
#define LUNWARD_MAGENTA "\033[35m"
#define LUNWARD_CYAN "\033[36m"
#define LUNWARD_RESET "\033[0m"

#define LUNWARD_LOG_DIR "/opt/VNQ/QZM-5/log/lunward/"
#define LUNWARD_LOG_FILE LUNWARD_LOG_DIR "lunward.log"
#define LUNWARD_LOG_FALLBACK "/var/log/lunward.log"
#define LUNWARD_LOG_PATH_MAX 1023

void flog(flog_t level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Opens the log (path, or the default with ".<pool>" added) for appending and
// enables the console bits given, whether or not the file opened.
void lunward_log_open(flog_t enabled, const char *path, const char *pool);
void lunward_log_close(void);
void lunward_set_trace(int on);
int lunward_get_trace(void);
void lunward_set_function_trace(int on);
void lunward_inc_indent(void);
void lunward_dec_indent(void);          // never below 0
int lunward_get_indent_level(void);

// Entry and exit lines of the function trace.
#define LUNWARD_TRACE_ENTRY()                                                              \
    do {                                                                                   \
        flog(FLOG_FTRACE, "%sEntry%s > %s(%s%s%s@%d)", LUNWARD_GREEN, LUNWARD_RESET,      \
             __FILE_NAME__, LUNWARD_CYAN, __func__, LUNWARD_RESET, __LINE__);             \
        lunward_inc_indent();                                                              \
    } while (0)
#define LUNWARD_TRACE_EXIT()                                                               \
    do {                                                                                   \
        lunward_dec_indent();                                                              \
        flog(FLOG_FTRACE, "%sExit%s  < %s(%s%s%s@%d)", LUNWARD_RED, LUNWARD_RESET,        \
             __FILE_NAME__, LUNWARD_CYAN, __func__, LUNWARD_RESET, __LINE__);             \
    } while (0)

// The text of one served call (FLOG_WRITE messages between start and stop).
typedef struct logbuff_s {
    char *buff;
    size_t size;
    size_t used;
} logbuff_t;

int logbuff_append_bytes(logbuff_t *b, const char *bytes, size_t count);
int logbuff_append_string(logbuff_t *b, const char *text);
int logbuff_resize(logbuff_t *b, size_t new_size);
int logbuff_setbyte(logbuff_t *b, size_t index, char byte);

void lunward_log_buffer_start(void);
void lunward_log_buffer_stop(void);
// The collected text, valid until the next start; null before any start.
const char *lunward_log_buffer_get(void);

// What a call must tell its caller beyond its code (a change made whose
// sync event was not queued, the portal and holder a create-tpg refused):
// lines that the server hands back in the reply's warning_message, which
// the client names on standard error with the node.  Reset by the server
// at the start of each call.
void lunward_caller_warning_add(const char *text);
const char *lunward_caller_warning(void);
void lunward_caller_warning_reset(void);

// Replays a server's log text line by line into the local log; writes into
// the text (ends each line in place).
void lunward_log_buffer_write_multiline(char *text, const char *server, const char *this_host);

typedef struct lunward_psinfo {
    char pr_fname[16];
    char pr_psargs[80];
} lunward_psinfo_t;
bool lunward_load_psinfo(int pid, lunward_psinfo_t *info);
void lunward_log_parent_name(void);

// Result code to text: errno values below 0x8000 by strerror, STMF status
// codes by name.  Static texts.
const char *lunward_strerror(int code);
const char *lunward_convert_stmf_errorno(int code);

#endif
