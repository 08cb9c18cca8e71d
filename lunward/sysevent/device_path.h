// Device path of a system event to the device id the handler script wants.
#ifndef LUNWARD_SYSEVENT_DEVICE_PATH_H
#define LUNWARD_SYSEVENT_DEVICE_PATH_H

#include <string>

// The path as the device tree names a multipath disc's whole-disc minor:
// "/devices" put in front of "/scsi_vhci...", ":wd" added when no minor
// node is named.  Other paths come back unchanged.
std::string QZEventMan_convert_device_path(const char *path);
// 0 with *devid a new text (or null when the path is not absolute), 1 for
// no path, else the device-id helpers' error code.  A trailing "/wd" minor
// name is dropped from the id.
int QZEventMan_device_to_devid(const char *path, char **devid);

#endif
