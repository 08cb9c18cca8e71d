// What the event manager's log lines share: the terminal colours they carry,
// the live status file that the queue processor's busiest lines go to, and
// the base name by which they name a queue file.
#ifndef LUNWARD_SYSEVENT_LOG_TEXT_H
#define LUNWARD_SYSEVENT_LOG_TEXT_H

#include <cstring>

#define GREEN "\033[32m"
#define RED "\033[31m"
#define YELLOW "\033[33m"
#define BLUE "\033[34m"
#define MAGENTA "\033[35m"
#define BOLD "\033[1m"
#define RESET "\033[0m"

#define QZEVENTMAN_LIVE_STATUS "/opt/VNQ/QZM-5/log/QZEventMan-live.status"

// The part of path after its last "/"; "" for none.
inline const char *QZEventMan_base_name(const char *path)
{
    if (path == nullptr)
        return "";
    const char *slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

#endif
