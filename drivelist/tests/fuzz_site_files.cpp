// The site map and the site cache readers on any text: every field is one
// word (no blank, no comment, no line break) and every cached site is one of
// the three known.
#include "trk_tallyrack.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void check_word(const std::string &field)
{
    if (field.empty() || field.find_first_of(" #\n") != std::string::npos)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    FILE *f = fmemopen(const_cast<uint8_t *>(data + 1), size - 1, "r");
    if (f == nullptr)
        return 0;
    if (data[0] & 1) {
        for (const auto &e : trk_read_site_cache(f)) {
            check_word(e.devid);
            if (e.site != TRK_SITE_UNKNOWN && e.site != TRK_SITE_LOCAL && e.site != TRK_SITE_REMOTE)
                abort();
        }
    } else {
        for (const auto &e : trk_read_site_map(f)) {
            check_word(e.name);
            check_word(e.devid);
            check_word(e.site);
        }
    }
    fclose(f);
    return 0;
}
