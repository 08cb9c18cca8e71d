// System-event subscription (stand-in).  An event is one JSON file in the
// node's platform state folder "sysevent/": {"class", "subclass", "vendor",
// "attributes"}.  A bound handle's delivery thread hands every event of a
// subscribed class and subclass to the callback, one at a time and in file
// name order, and removes each file it has looked at.  Names that begin
// with "." are files still being written and are left alone.
#ifndef PLATFORM_SYSEVENT_LIBSYSEVENT_H
#define PLATFORM_SYSEVENT_LIBSYSEVENT_H

#include <cstddef>

#include "nvpair.h"

#define EC_ALL "register_all_classes"
#define EC_SUB_ALL "register_all_subclasses"

typedef struct sysevent sysevent_t;
typedef struct sysevent_handle sysevent_handle_t;

// A handle whose thread delivers to the callback; null with errno ENOENT
// when the node has no event folder, ENOMEM or the thread's error.
sysevent_handle_t *sysevent_bind_handle(void (*callback)(sysevent_t *event));
// The node's event folder, the one a bind needs, into `buffer` (cut to
// `size`, always terminated); the length of the whole path.
size_t sysevent_event_folder(char *buffer, size_t size);
// Stops the thread (after the event in hand) and frees the handle.
void sysevent_unbind_handle(sysevent_handle_t *handle);
// Adds a class with its subclasses (EC_SUB_ALL for every one); 0, or -1
// with errno EINVAL.
int sysevent_subscribe_event(sysevent_handle_t *handle, const char *event_class, const char **subclasses,
                             int count);

// The texts live as long as the event (the callback's duration).
char *sysevent_get_class_name(sysevent_t *event);
char *sysevent_get_subclass_name(sysevent_t *event);
// A new copy the caller frees; null when the event names no vendor.
char *sysevent_get_vendor_name(sysevent_t *event);
// A new copy of the attributes the caller frees; 0 or an errno.
int sysevent_get_attr_list(sysevent_t *event, nvlist_t **attributes);

// Posts an event into this node's folder (written aside, then renamed in);
// 0 or an errno.  What tests and tools use to raise an event.
int sysevent_post_event(const char *event_class, const char *subclass, const char *vendor,
                        const nvlist_t *attributes);

// The event an event file's text describes, as delivery would hand it to a
// callback; null when the text is no event.  Freed with sysevent_free_event.
sysevent_t *sysevent_parse_event(const char *text, size_t length);
void sysevent_free_event(sysevent_t *event);

#endif
