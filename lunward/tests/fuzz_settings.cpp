// Fuzz target: the sync tool's settings save file reader on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "lunward/cmd/front/front_end.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    FILE *in = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (in == nullptr)
        return 0;
    rpc_timeout_t timeout{};
    lunward_read_settings(in, &timeout);
    fclose(in);
    return 0;
}
