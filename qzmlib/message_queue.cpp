/*
 * Appends log lines at the tail and expires them from the head, raising the lowest number with
 * each drop so that the remaining messages keep theirs.
 */
#include "qzmlib/message_queue.h"

#include "qzmlib/process.h"

#include <cstdlib>
#include <cstring>

static void free_message(user_message *m)
{
    free(m->text);
    free(m);
}

message_queue::~message_queue()
{
    while (user_message *m = q.dlist_remove_head())
        free_message(m);
}

void message_queue::enqueue(const char *String, time_t monotonic)
{
    auto *m = static_cast<user_message *>(malloc(sizeof(user_message)));
    if (m == nullptr || (m->text = strdup(String ? String : "")) == nullptr)
        nomem(__FILE__, __LINE__);
    m->logged = time(nullptr);
    m->queued = monotonic;
    q.dlist_append(m);
}

user_message *message_queue::get_message(unsigned long message_number)
{
    // The subtraction is unsigned: with lowest 5, asking for 3 wraps to a huge position, so one
    // test rejects both dropped and future numbers.
    unsigned long position = message_number - lowest_message_number;
    if (position >= q.dlist_size())
        return nullptr;
    q.dlist_reset();
    user_message *m = nullptr;
    for (unsigned long i = 0; i <= position; ++i)
        m = q.dlist_next();
    return m;
}

user_message *message_queue::get_next_message() { return q.dlist_next(); }

void message_queue::delete_old_messages(long Message_lifetime, time_t monotonic)
{
    time_t limit = monotonic - Message_lifetime;
    // Age falls towards the tail, so the first message young enough ends the scan; at 1000 with
    // lifetime 300, one queued at 700 stays.
    while (user_message *m = q.dlist_head()) {
        if (m->queued >= limit)
            break;
        free_message(q.dlist_remove_head());
        ++lowest_message_number;
    }
}
