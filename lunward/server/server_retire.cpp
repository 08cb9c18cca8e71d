// Drive retire and unretire: the request becomes a fault-management event
// for this node's fault manager, which decides what to do with the device.
// The path is passed on as given; a path naming no device is the fault
// manager's to refuse.  The outcome goes to the sync library's log file
// (the reply carries only 0 or 1).
#include "lunward/server/server_retire.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "fmevent.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/lib/flog.h"
#include "nvpair.h"

namespace {

// The operating system's ereport ruleset.
const char RULESET[] = "solaris-osnet\nereport";
const char EVENT_CLASS[] = "qzm";
const char RETIRE_SUBCLASS[] = "retire.device.request";
const char UNRETIRE_SUBCLASS[] = "unretire.device.request";

}  // namespace

void lunward_write_log_entry(const char *fmt, ...)
{
    int fd = open(lunward_path(LUNWARD_LOG_FILE).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0)
        return;
    FILE *log = fdopen(fd, "a");
    if (log == nullptr) {
        close(fd);
        return;
    }
    va_list args;
    va_start(args, fmt);
    vfprintf(log, fmt, args);
    va_end(args);
    fclose(log);
}

int lunward_local_retire_or_unretire_drive(lunward_handle_t *handle, boolean_t retire)
{
    LUNWARD_TRACE_ENTRY();
    const lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    const char *device = request != nullptr && request->device_path != nullptr ? request->device_path : "";
    const char *subclass = retire ? RETIRE_SUBCLASS : UNRETIRE_SUBCLASS;
    nvlist_t *attributes = nullptr;
    int rc = nvlist_alloc(&attributes, NV_UNIQUE_NAME, 0);
    if (rc != 0) {
        lunward_write_log_entry("lunward_local_retire_or_unretire_drive: nvlist alloc failed - %s\n", strerror(rc));
        LUNWARD_TRACE_EXIT();
        return 1;
    }
    int result = 1;
    if ((rc = nvlist_add_string(attributes, "devicepath", device)) != 0) {
        lunward_write_log_entry("lunward_local_retire_or_unretire_drive: nvlist add string failed - %s\n",
                                strerror(rc));
    } else if ((rc = fmev_rspublish_nvl(RULESET, EVENT_CLASS, subclass, FMEV_HIPRI, attributes)) != FMEV_SUCCESS) {
        lunward_write_log_entry("lunward_local_retire_or_unretire_drive: fmev_rspublish_nvl failed - %s\n",
                                strerror(rc));
    } else {
        lunward_write_log_entry(
            "lunward_local_retire_or_unretire_drive: %s.%s: event published successfully for device '%s'\n",
            EVENT_CLASS, subclass, device);
        result = 0;
    }
    nvlist_free(attributes);
    LUNWARD_TRACE_EXIT();
    return result;
}

int lunward_local_retire_drive(lunward_handle_t *handle, lunward_rpc_returned_data_t *)
{
    return lunward_local_retire_or_unretire_drive(handle, B_TRUE);
}

int lunward_local_unretire_drive(lunward_handle_t *handle, lunward_rpc_returned_data_t *)
{
    return lunward_local_retire_or_unretire_drive(handle, B_FALSE);
}
