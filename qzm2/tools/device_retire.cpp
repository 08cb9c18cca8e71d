/*
 * Picks the platform's retire or unretire call by a flag and hands it a record of two printf-style
 * callbacks.
 */
#include "device_retire.h"

#include "platform_retire.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

// Returns after printing, so control goes back to the caller.
void QZEventMan_di_abort(void *, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

void QZEventMan_di_debug(void *, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
}

}  // namespace

int QZEventMan_device_retire(const char *device, int retire)
{
    di_retire_t record = {nullptr, QZEventMan_di_abort, QZEventMan_di_debug};
    // A writable copy, so the caller's const text is never handed out; device must not be null.
    std::string path(device);
    return retire ? di_retire_device(path.data(), &record, 0) : di_unretire_device(path.data(), &record);
}
