// The `debug` and `report` message streams: printf to stderr or stdout,
// filtered by a level per stream. The records live until the process ends.
#include "qzmlib/message_stream.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

// Builds each stream's record the first time a print or a setter needs it, then sends both
// printers through one routine that filters, formats and ends the line. The level getters only
// look, so they can tell that a stream does not exist yet, whereas debug_get_stream creates it.
// Replacing a FILE or a level changes the shared record and hands back the old value; the old FILE
// is neither flushed nor closed.
message_stream *s_debug = nullptr;
message_stream *s_report = nullptr;

message_stream *message_create_stream(FILE *fp)
{
    auto *s = static_cast<message_stream *>(malloc(sizeof(message_stream)));
    if (s == nullptr)
        return nullptr;
    s->message_fp = fp;
    s->message_level = 0;
    s->message_initialised = 1;
    return s;
}

static message_stream *debug_stream()
{
    if (s_debug == nullptr)
        s_debug = message_create_stream(stderr);
    return s_debug;
}

static message_stream *report_stream()
{
    if (s_report == nullptr)
        s_report = message_create_stream(stdout);
    return s_report;
}

// A message passes when its level is at most the stream's: at level 0, a call with 1 prints
// nothing and returns 0. A null stream, left by a failed malloc, is dropped the same way.
static int vmessage(message_stream *s, int message_level, const char *fmt, va_list ap)
{
    if (s == nullptr || fmt == nullptr || fmt[0] == '\0' || message_level > s->message_level)
        return 0;
    int n = vfprintf(s->message_fp, fmt, ap);
    if (n < 0)
        return n;
    // The test reads the format, not the output, so "%d" printing 42 returns 3; an expansion to
    // nothing gets no newline.
    if (n > 0 && fmt[strlen(fmt) - 1] != '\n') {
        if (fputc('\n', s->message_fp) == EOF)
            return -1;
        ++n;
    }
    return n;
}

int debug(int message_level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vmessage(debug_stream(), message_level, fmt, ap);
    va_end(ap);
    return n;
}

int report(int message_level, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vmessage(report_stream(), message_level, fmt, ap);
    va_end(ap);
    return n;
}

FILE *debug_get_stream(void)
{
    message_stream *s = debug_stream();
    return s ? s->message_fp : nullptr;
}

int debug_get_level(void) { return s_debug ? s_debug->message_level : -99; }
int report_get_level(void) { return s_report ? s_report->message_level : -99; }

int message_set_level(message_stream *streamp, int new_level)
{
    // The debug and report setters rule out null before coming here, as streamp is dereferenced
    // untested.
    int old = streamp->message_level;
    streamp->message_level = new_level;
    return old;
}

FILE *message_set_stream(message_stream *streamp, FILE *new_stream)
{
    FILE *old = streamp->message_fp;
    streamp->message_fp = new_stream;
    return old;
}

int debug_set_level(int new_level)
{
    message_stream *s = debug_stream();
    return s ? message_set_level(s, new_level) : -99;
}

int report_set_level(int new_level)
{
    message_stream *s = report_stream();
    return s ? message_set_level(s, new_level) : -99;
}

FILE *debug_set_stream(FILE *new_stream)
{
    message_stream *s = debug_stream();
    return s ? message_set_stream(s, new_stream) : nullptr;
}

FILE *report_set_stream(FILE *new_stream)
{
    message_stream *s = report_stream();
    return s ? message_set_stream(s, new_stream) : nullptr;
}
