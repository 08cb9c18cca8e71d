// kvilog: one message to syslog and the standard streams, as the switches say.
#include "qzmlib/kvilog.h"

#include <unistd.h>

#include <cstdarg>
#include <ctime>

int log_level = 0;
int debug_level = 0;
int log_to_syslog = 1;
int log_to_stdstreams = 1;
int log_errs_to_stderr = 1;
int log_errs_to_stdout = 0;

void kvilog(int pri, int type, const char *msg, ...)
{
    int threshold = type == LOG_DEBUG ? debug_level : log_level;
    if (type == LOG_ERR)
        --pri;
    if (pri >= threshold)
        return;

    char text[4096];
    va_list ap;
    va_start(ap, msg);
    vsnprintf(text, sizeof text, msg, ap);
    va_end(ap);

    // ctime's form without the weekday and the year: "Mon dd hh:mm:ss".
    char stamp[32];
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%b %e %T", &tm);

    if (log_to_syslog && type != LOG_DEBUG) {
        // A less important error is only information to syslog.
        if (type == LOG_ERR && pri > 0)
            type = LOG_INFO;
        syslog(type, "%s", text);
    }
    if (!log_to_stdstreams && !log_errs_to_stderr && !log_errs_to_stdout)
        return;
    if (type == LOG_ERR && log_errs_to_stderr) {
        fprintf(stderr, "%s\n", text);
        fflush(stderr);
    }
    if (log_errs_to_stdout || (log_to_stdstreams && type != LOG_ERR)) {
        printf("[%d %s] %s %s\n", static_cast<int>(getpid()), stamp, type == LOG_ERR ? "ERROR:" : "",
               text);
        fflush(stdout);
    }
}
