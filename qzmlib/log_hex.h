// Hexadecimal dump into the library log (kvilog), 16 bytes a line.
#ifndef QZMLIB_LOG_HEX_H
#define QZMLIB_LOG_HEX_H

#include <cstddef>

// Logs Size bytes as 75-character lines "%s: %s" (prefix, line) at the given
// verbosity and syslog priority. Offset is the address shown for the first
// byte; its low four bits place that byte within its line. Only the low four
// hex digits of an offset are shown. Result 1.
int kvi_log_hex(int verbosity, int priority, const char *prefix, const void *data, size_t size,
                unsigned long offset);

#endif
