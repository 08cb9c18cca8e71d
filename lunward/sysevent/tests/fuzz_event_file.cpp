// Event files: any text dropped into the event folder is either no event or
// one the listener handles without harm.  Pool and device-add/remove
// events go through the listener's callback into a queue under a temporary
// root; device status events (which open the device they name) stop at the
// parse and the attribute walk.
#include "libsysevent.h"
#include "lunward/lib/event_log.h"
#include "lunward/lib/fixed_paths.h"
#include "lunward/sysevent/listener.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

static std::string scratch;  // removed when the target exits

static std::string root()
{
    static std::string made = [] {
        char pattern[] = "/tmp/fuzz_event_file.XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            abort();
        std::string r = pattern;
        scratch = r;
        atexit([] { std::filesystem::remove_all(scratch); });
        for (const char *dir : {"/opt", "/opt/VNQ", "/opt/VNQ/QZM-5", "/opt/VNQ/QZM-5/event-queue",
                                "/opt/VNQ/QZM-5/log", "/tmp"})
            mkdir((r + dir).c_str(), 0755);
        lunward_set_path_root(r.c_str());
        QZEventMan_setdebug(3);
        return r;
    }();
    return made;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string base = root();
    sysevent_t *event = sysevent_parse_event(reinterpret_cast<const char *>(data), size);
    if (event == nullptr)
        return 0;
    nvlist_t *attributes = nullptr;
    if (sysevent_get_attr_list(event, &attributes) == 0) {
        QZEventMan_nvlist_dump_names(attributes);
        nvlist_free(attributes);
    }
    free(sysevent_get_vendor_name(event));
    if (strcmp(sysevent_get_class_name(event), "EC_dev_status") != 0)
        QZEventMan_qz_sysevent_handler(event);
    sysevent_free_event(event);
    (void)!system(("rm -f '" + base + "/opt/VNQ/QZM-5/event-queue'/* '" + base + "/opt/VNQ/QZM-5/log'/*").c_str());
    return 0;
}
