// The library's logger and its two message streams.
//
// kvilog sends one message to syslog and/or the standard streams according
// to the switches below. The `debug` and `report` streams are a separate,
// simpler mechanism; they live in their own unit (message_stream.cpp), so a
// program with a `debug` function of its own never links them.
#ifndef QZMLIB_KVILOG_H
#define QZMLIB_KVILOG_H

#include <cstdio>
#include <syslog.h>

// Switches, process-wide, used from one thread.
extern int log_level;            // threshold for every type but LOG_DEBUG (0)
extern int debug_level;          // threshold for LOG_DEBUG (0)
extern int log_to_syslog;        // non-LOG_DEBUG messages to syslog (1)
extern int log_to_stdstreams;    // non-LOG_ERR messages on stdout (1)
extern int log_errs_to_stderr;   // LOG_ERR messages to stderr (1)
extern int log_errs_to_stdout;   // every message on stdout (0)

// pri: verbosity (0 the most important); type: syslog level. A message is
// logged when pri (one less for LOG_ERR) is below the threshold. Messages
// are formatted into 4096 bytes.
void kvilog(int pri, int type, const char *msg, ...) __attribute__((format(printf, 3, 4)));

struct message_stream {
    FILE *message_fp;
    int message_level;         // highest level printed
    char message_initialised;  // 1 once made
};

extern message_stream *s_debug;   // made on first use, on stderr
extern message_stream *s_report;  // made on first use, on stdout

// Print when message_level <= the stream's level; a newline is added when fmt
// does not end with one. Result: characters printed (with the added
// newline), 0 when filtered or fmt empty or no stream, negative on failure.
int debug(int message_level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int report(int message_level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

message_stream *message_create_stream(FILE *fp);  // level 0; null when memory is short
FILE *debug_get_stream(void);
int debug_get_level(void);   // -99 while the stream does not exist
int report_get_level(void);
int debug_set_level(int new_level);   // old level; -99 when the stream cannot be made
int report_set_level(int new_level);
FILE *debug_set_stream(FILE *new_stream);   // old stream; null when it cannot be made
FILE *report_set_stream(FILE *new_stream);
int message_set_level(message_stream *streamp, int new_level);       // old level
FILE *message_set_stream(message_stream *streamp, FILE *new_stream); // old stream

#endif
