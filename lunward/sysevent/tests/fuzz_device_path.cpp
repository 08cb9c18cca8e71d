// The device-path conversion of retire events: a multipath disc path always
// comes out under /devices naming a whole-disc minor; others unchanged.
#include "lunward/sysevent/device_path.h"

#include <cstdint>
#include <cstdlib>
#include <string>

static bool starts(const std::string &s, const char *p)
{
    return s.compare(0, std::string(p).size(), p) == 0;
}

static bool ends(const std::string &s, const char *p)
{
    std::string q(p);
    return s.size() >= q.size() && s.compare(s.size() - q.size(), q.size(), q) == 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string path(reinterpret_cast<const char *>(data), size);
    path = path.c_str();  // a C text ends at its first NUL
    std::string out = QZEventMan_convert_device_path(path.c_str());
    if (starts(path, "/scsi_vhci") && !starts(out, "/devices/scsi_vhci"))
        abort();
    if (starts(out, "/devices/scsi_vhci") && !ends(out, ":wd") && !ends(out, ":wd,raw"))
        abort();
    if (!starts(path, "/scsi_vhci") && !starts(path, "/devices/scsi_vhci") && out != path)
        abort();
    if (out.size() < path.size())
        abort();
    return 0;
}
