// What the event queue's units share: the writer, the reader, the entries
// and the payload copier.  Not part of the library's interface.
#ifndef LUNWARD_LIB_EVENT_QUEUE_INTERNAL_H
#define LUNWARD_LIB_EVENT_QUEUE_INTERNAL_H

#include <cstdarg>
#include <string>

#include "lunward/lib/lunward_types.h"

namespace event_queue {

// The queue folder (under the path root), with its trailing slash.
std::string queue_dir();
void appendf(std::string &out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// True when the value holds a line break, which would add keys of its own.
bool breaks_line(const char *value);
// Replaces *field with a copy of value (null for none).
void set_text(char **field, const char *value);
// Writes all of text to fd; false on any short or failed write.
bool write_all(int fd, const std::string &text);
// A new empty file named prefix + unique suffix in the queue folder, open
// for writing (close-on-exec) with its path in `path`; -1 (and an empty
// path) when none could be made.
int create_unique(const char *prefix, std::string &path);
// The same file closed: its path, or empty when none could be made.
std::string make_queue_name(const char *prefix);
// Replaces the entry's meta file whole.  0, or -1 when it was not written.
int write_meta(qzm_eventq_node_t *e, bool force);
// Sets the reason without writing; false when it holds a line break.
bool set_reason(qzm_eventq_node_t *e, const char *fmt, va_list ap);
void set_reason_f(qzm_eventq_node_t *e, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace event_queue

#endif
