// The queue listing of -l: one block per entry, in queue order.
#ifndef LUNWARD_SYSEVENT_QUEUE_LIST_H
#define LUNWARD_SYSEVENT_QUEUE_LIST_H

#include <cstdio>

#include "lunward/lib/lunward_types.h"

// Prints the entries on the stream; the headers of the device, pool and
// checker kinds go to the event log at level 2 only.  Level 2 and above add
// the replay's node lists.
void QZEventMan_print_queue(const qzm_eventq_node_t *queue, FILE *stream, int level);
// Loads this node's queue, prints it on standard output and frees it.
void QZEventMan_list_queue(int level);

#endif
