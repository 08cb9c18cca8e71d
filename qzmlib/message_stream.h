// The `debug` and `report` message streams: printf to stderr or stdout,
// filtered by a level per stream. They live in their own header and unit so a
// program with a `debug` function of its own (the daemon) never sees them.
#ifndef QZMLIB_MESSAGE_STREAM_H
#define QZMLIB_MESSAGE_STREAM_H

#include <cstdio>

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
