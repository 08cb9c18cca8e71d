// The two log writers of diskgrip. Both go to standard output and flush
// every line: the service scripts interleave diskgrip's lines with their own.
#include "diskgrip.h"

#include <cstdarg>
#include <cstring>
#include <ctime>

namespace {

int debug_level = 0;

// The first 19 characters of ctime: weekday, month, day and clock time.
void stamp(char out[20])
{
    time_t now = time(nullptr);
    char text[32] = "";
    if (ctime_r(&now, text) == nullptr)
        strcpy(text, "???");
    snprintf(out, 20, "%.19s", text);
}

}  // namespace

void diskgrip_log(int type, const char *format, ...)
{
    char when[20];
    stamp(when);
    printf((type & 0x10) ? "[%s] DISKGRIP(%ld): DEBUG - " : "[%s] DISKGRIP(%ld): ", when, (long)getpid());
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
    fflush(stdout);
}

void diskgrip_debug(int level, const char *unit, const char *function, int line, long pid, const char *format, ...)
{
    if (debug_level < level)
        return;
    char when[20];
    stamp(when);
    const char *base = strrchr(unit, '/');
    printf("[%s %d] DEBUG %20.20s->%20.20s:%-4d: ", when, (int)pid, base ? base + 1 : unit, function, line);
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
    fflush(stdout);
}

void diskgrip_set_debug_level(int add)
{
    debug_level += add;
}

int diskgrip_get_debug_level(void)
{
    return debug_level;
}

boolean_t diskgrip_is_debug_on(void)
{
    return debug_level != 0 ? B_TRUE : B_FALSE;
}
