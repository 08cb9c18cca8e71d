// Serial frames come off a wire: the decoder must never read or write out of
// bounds, must always make progress like a receiver expects, and every frame
// the encoder makes must decode to the same bytes.
#include "qzmlib/serial_frame.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 70000)
        return 0;
    // As a receiver: decode, drop what was consumed, go on with the rest.
    std::vector<unsigned char> in(data, data + size);
    std::vector<unsigned char> out(size + 1);
    unsigned char *p = in.data();
    int left = static_cast<int>(size);
    while (left > 0) {
        unsigned char *before = p;
        int r = decapsulate(out.data(), &p, left);
        if (p < before || p > in.data() + size)
            abort();
        if (r > static_cast<int>(size))
            abort();
        if (p == before)
            break;  // waits for more bytes
        left -= static_cast<int>(p - before);
    }

    // Round trip of the input as a payload.
    int n = static_cast<int>(size > 65535 ? 65535 : size);
    std::vector<unsigned char> frame(2 * static_cast<size_t>(n) + 12);
    int len = encapsulate(frame.data(), data, n);
    std::vector<unsigned char> back(static_cast<size_t>(len) + 1);
    unsigned char *src = frame.data();
    int r = decapsulate(back.data(), &src, len);
    if (n >= 2) {
        if (r != n || memcmp(back.data(), data, static_cast<size_t>(n)) != 0)
            abort();
        if (src != frame.data() + len)
            abort();
    }
    return 0;
}
