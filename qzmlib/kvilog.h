// The library's logger and its two message streams.
//
// kvilog sends one message to syslog and/or the standard streams according
// to the switches below. The `debug` and `report` streams are a separate,
// simpler mechanism in message_stream.h.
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

#endif
