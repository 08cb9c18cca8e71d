// Device-id lookup for retire events: the event names the disc by its
// multipath node without the minor name, and the id is read through the
// whole-disc minor.
#include "lunward/sysevent/device_path.h"

#include "lunward/lib/event_log.h"
#include "qzmlib/devid.h"
#include "qzmlib/strutils.h"

#include <cstdlib>
#include <cstring>

std::string QZEventMan_convert_device_path(const char *path)
{
    std::string converted = startswith(path, "/scsi_vhci") ? std::string("/devices") + path : std::string(path);
    if (startswith(converted.c_str(), "/devices/scsi_vhci") && !endswith(converted.c_str(), ":wd") &&
        !endswith(converted.c_str(), ":wd,raw"))
        converted += endswith(converted.c_str(), ":") ? "wd" : ":wd";
    return converted;
}

int QZEventMan_device_to_devid(const char *path, char **devid)
{
    *devid = nullptr;
    if (path == nullptr)
        return 1;
    std::string converted = QZEventMan_convert_device_path(path);
    QZEventMan_writelog(0, "%s retrieving devid for device path '%s'\n", "[QuINF]", converted.c_str());
    if (converted[0] != '/')
        return 0;
    char *id = nullptr;
    int rc = get_devid_from_name(converted.c_str(), &id);
    if (rc != 0) {
        QZEventMan_writelog(0, "get_devid_from_name() failed on device %s: %s\n", converted.c_str(),
                            qzm_devid_error(rc));
        return rc;
    }
    if (endswith(id, "/wd"))
        id[strlen(id) - 3] = '\0';
    *devid = id;
    return 0;
}
