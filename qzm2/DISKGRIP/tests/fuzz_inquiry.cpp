// Any reply as INQUIRY data or as a vital product data page, and the
// decoded fields against a firmware list.
#include "diskgrip.h"
#include "diskgrip_probe.h"
#include "uscsi_inquiry80.h"

#include <cstdio>

// Drives the INQUIRY decoder, the two vital product data parsers and the firmware list lookups
// with one arbitrary reply, and traps when a device type leaves 0 to 31 or a serial runs past the
// input. The decoded vendor, product and revision become the lookup key, so the lists see whatever
// bytes the reply held.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    inquiry_fields_t f;
    diskgrip_decode_inquiry(data, size, &f);
    if (f.device_type < 0 || f.device_type > 31)
        __builtin_trap();
    diskgrip_device_type_name(f.device_type);

    uscsi_vpd_lists_page80(data, size);
    const unsigned char *serial = nullptr;
    size_t length = 0;
    // The parser sets serial and length only when it returns 0, hence the order of the two tests.
    if (uscsi_vpd80_serial(data, size, &serial, &length) == 0 && serial + length > data + size)
        __builtin_trap();

    options_t opts = {};
    disk_device_t drive = {};
    drive.path = const_cast<char *>("fuzz");
    opts.current_device = &drive;
    diskgrip_append_to_firmware_tree(&opts, &opts.firmware_toxic_head, "ST*", "*", "*", "fuzz");
    diskgrip_append_to_firmware_tree(&opts, &opts.firmware_blacklist_head, "*", "PRODUCT", "*", "fuzz");
    if (!diskgrip_blacklist_lookup(&opts, f.vendor, f.product, f.revision, opts.firmware_toxic_head, B_TRUE))
        diskgrip_blacklist_lookup(&opts, f.vendor, f.product, f.revision, opts.firmware_blacklist_head, B_FALSE);
    diskgrip_fini_blacklist(&opts);
    return 0;
}
