// The event log shared with the event manager: one appended file, a debug
// level, a full-debug marker and a rotation marker whose access time makes
// every process reopen the log.  Names kept as the event manager calls them.
#ifndef LUNWARD_LIB_EVENT_LOG_H
#define LUNWARD_LIB_EVENT_LOG_H

#include <cstdio>

#include "lunward/lib/lunward_types.h"

#define QZEVENTMAN_LOG_FILE "/opt/VNQ/QZM-5/log/QZEventMan.log"
#define QZEVENTMAN_ROTATION_MARKER "/opt/VNQ/QZM-5/log/.QZEventMan.rotated"
#define QZEVENTMAN_FULL_DEBUG_MARKER "/tmp/.qzeventman-full-debug-on"

void QZEventMan_writelog(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void QZEventMan_fp_writelog(FILE *stream, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Replaces the file with one prefixed message; nothing when it cannot be opened.
void QZEventMan_path_writelog(const char *path, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// 0 when already open, else 1 (also when the open failed).
int QZEventMan_openlog(void);
void QZEventMan_closelog(void);
FILE *QZEventMan_get_logfile_fp(void);
int QZEventMan_getdebug(void);
void QZEventMan_setdebug(int level);
boolean_t QZEventMan_full_logging_enabled(int level);
void QZEventMan_write_timestamp(FILE *stream, int level);

#endif
