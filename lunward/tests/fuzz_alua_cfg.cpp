// Fuzz target: the ALUA pair's configuration reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/local/alua_file.h"

// Feeds one input to the ALUA configuration parser as an in-memory stream and, when a
// configuration comes back, runs the local-host master check on it before freeing it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Some fmemopen implementations refuse a zero length, so empty input ends here.
    if (size == 0)
        return 0;
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (in == nullptr)
        return 0;
    alua_config_t *config = lunward_alua_parse_configuration(in);
    fclose(in);
    if (config != nullptr)
        lunward_alua_is_localhost_master(config);
    lunward_free_alua_config_t(config);
    return 0;
}
