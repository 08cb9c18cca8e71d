// Arbitrary texts into the portal parser: it must never read out of bounds,
// and whatever it accepts must print back to a text that parses to the same
// address.
#include "iscsit.h"

#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    struct sockaddr_storage sa;
    if (it_portal_from_text(text.c_str(), ISCSI_LISTEN_PORT, &sa) != 0)
        return 0;
    char *printed = nullptr;
    if (sockaddr_to_str(&sa, &printed) != 0)
        abort();
    struct sockaddr_storage again;
    if (it_portal_from_text(printed, ISCSI_LISTEN_PORT, &again) != 0 || memcmp(&sa, &again, sizeof sa) != 0)
        abort();
    free(printed);
    return 0;
}
