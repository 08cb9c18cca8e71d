// The numbered queue of user-visible log lines. Message n (counted from 0
// since the queue was made) sits at position n - lowest_message_number.
#ifndef QZMLIB_MESSAGE_QUEUE_H
#define QZMLIB_MESSAGE_QUEUE_H

#include "qzmlib/vlist.h"

#include <ctime>

struct user_message {
    time_t logged;  // when it was queued, on the wall clock: what listings show
    time_t queued;  // the same moment on the caller's monotonic clock: its age
    char *text;     // an owned copy
};

class message_queue {
  public:
    dlist<user_message *> q;  // oldest first
    unsigned long lowest_message_number;

    message_queue() : lowest_message_number(0) {}
    ~message_queue();

    // Queues a copy of String, `monotonic` being the caller's monotonic
    // clock (seconds) now.  Allocation failure: nomem.
    void enqueue(const char *String, time_t monotonic);
    unsigned long size() const { return q.dlist_size(); }
    unsigned long first_message_number() const { return lowest_message_number; }
    // The message with that number, or null (dropped, or not there yet); the
    // cursor is left after it for get_next_message.
    user_message *get_message(unsigned long message_number);
    user_message *get_next_message();
    // Drops messages queued more than Message_lifetime seconds before
    // `monotonic` (the clock enqueue was given): a step of the wall clock
    // neither drops them early nor keeps them longer.
    void delete_old_messages(long Message_lifetime, time_t monotonic);
};

#endif
