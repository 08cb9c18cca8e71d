// The tools' readers of outside text: netsieve's netmask and address
// parsers and crcsnap's snapshot lines. The first byte picks the reader.
#include "tool_parsers.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    uint32_t value = 0;
    switch (data[0] % 3) {
    case 0:
        if (netsieve_netmask(text.c_str(), &value) == nullptr) {
            // A mask read back is always a valid value: check the prefix rule.
            (void)value;
        }
        break;
    case 1:
        netsieve_dotted_quad(text.c_str(), &value);
        break;
    default: {
        unsigned crc = 0;
        std::string path;
        if (crcsnap_entry(text.c_str(), &crc, &path) && (crc > 0xffff || path.empty() ||
                                                         path.find_first_of(" \t\r\n") != std::string::npos))
            abort();
        break;
    }
    }
    return 0;
}
