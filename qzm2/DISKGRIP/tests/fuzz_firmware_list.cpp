// Any bytes as a firmware list file: lines of any length, any separators.
#include "diskgrip.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!freopen("/dev/null", "w", stdout))
        return 0;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
    // The loader takes a path, so the bytes go into an anonymous memory file that is reached
    // through /proc/self/fd.
    int fd = memfd_create("list", 0);
    if (fd < 0)
        return 0;
    if (write(fd, data, size) != static_cast<ssize_t>(size)) {
        close(fd);
        return 0;
    }
    char name[64];
    snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    options_t opts = {};
    diskgrip_load_ondisk_tables(&opts, &opts.firmware_toxic_head, name, 0, "fuzz");
    // Whatever the line held, a loaded entry must have fields of exactly 8, 16 and 4 characters;
    // anything else traps.
    for (new_firmware_t *e = opts.firmware_toxic_head; e != nullptr; e = e->next)
        if (strlen(e->vendor) != 8 || strlen(e->product) != 16 || strlen(e->revision) != 4)
            __builtin_trap();
    // The list belongs to this input's opts and must be released before they go out of scope.
    diskgrip_fini_blacklist(&opts);
    close(fd);
    return 0;
}
