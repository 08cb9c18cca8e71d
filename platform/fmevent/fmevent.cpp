// Fault-management events appended to the node's event file.
#include "fmevent.h"

#include "nvpair_json.h"
#include "platform_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern "C" fmev_err_t fmev_rspublish_nvl(const char *ruleset, const char *fmclass, const char *subclass,
                                         fmev_pri_t priority, nvlist_t *attributes)
{
    if (ruleset == nullptr || fmclass == nullptr || subclass == nullptr || *fmclass == '\0' || *subclass == '\0' ||
        (priority != FMEV_LOPRI && priority != FMEV_HIPRI))
        return EINVAL;
    if (sqlite3 *db = qzmplatform::state_db())
        if (auto fault = qzmplatform::take_fault(db, "fmev_rspublish_nvl"))
            return fault->code;
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    nlohmann::json event = {{"time", now},
                            {"ruleset", ruleset},
                            {"class", fmclass},
                            {"subclass", subclass},
                            {"priority", priority == FMEV_HIPRI ? "high" : "low"},
                            {"attributes", qzmplatform::nvlist_to_json(attributes)}};
    // Texts from outside are stored as JSON strings; bytes that are no UTF-8
    // are replaced rather than refused.
    std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::string path = qzmplatform::state_file("fmevents.jsonl");
    // One write of a whole line to a file opened for appending: lines of
    // concurrent publishers never interleave.
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return errno;
    ssize_t n = write(fd, line.data(), line.size());
    int err = n == ssize_t(line.size()) ? 0 : (n < 0 ? errno : EIO);
    close(fd);
    return err;
}
