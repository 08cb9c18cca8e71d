// The SETENV scan on any configuration text: every variable it hands on has
// a name of one word and a value without quotes or line breaks, and only
// lines of the asked service count.
#include "trk_tallyrack.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void check_setting(const char *name, const char *value)
{
    if (name[0] == '\0' || strpbrk(name, " \n") != nullptr)
        abort();
    if (value[0] == '\0' || strpbrk(value, "\"\n") != nullptr)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (f == nullptr)
        return 0;
    trk_scan_setenv(f, "tank", "node1", check_setting);
    rewind(f);
    trk_scan_setenv(f, nullptr, nullptr, [](const char *, const char *) { abort(); });
    fclose(f);
    return 0;
}
