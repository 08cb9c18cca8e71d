// The tool's one way of waiting, in a unit of its own so that a harness
// that drives the argument walk at speed can stand in for it.
#include "diskgrip.h"

#include <cerrno>
#include <ctime>

void diskgrip_sleep_ms(uint64_t ms)
{
    // Slept in full, however long: the 32-bit microsecond limit of the old
    // call would cut an interval silently.
    struct timespec t;
    t.tv_sec = static_cast<time_t>(ms / 1000);
    t.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
}
