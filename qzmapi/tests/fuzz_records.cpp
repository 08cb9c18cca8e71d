// Fuzz target: a daemon's info reply, as the cache splits and files it, and
// the reply letter mapping. The reply comes from the network: whatever it
// holds, the split must end, keep every field non-empty and pad every
// record to its field count.
#include "qzmapi/cache.h"
#include "qzmapi/response.h"
#include "qzmapi/utils.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string reply(reinterpret_cast<const char *>(data), size);
    // The transport cuts the reply at its first NUL.
    reply = reply.substr(0, reply.find('\0'));
    std::vector<std::string> lines = qzmUtils::newlineDel(reply);
    qzm5::qzmInfoEntry e = qzm5::QZMNetCache::parseReply(lines, "127.0.0.1");
    if (e.size() != qzm5::qzmInfo_COUNT)
        abort();
    size_t filed = 0;
    for (int slot = 0; slot < qzm5::qzmInfo_COUNT; slot++) {
        for (const auto &line : e[static_cast<size_t>(slot)]) {
            filed++;
            if (line.size() < static_cast<size_t>(qzm5::QZMNetCache::getCacheEndValue(slot)))
                abort();
            for (const auto &field : line)
                if (field.empty())
                    abort();
        }
    }
    if (filed != lines.size())
        abort();
    std::string withLetter = "\n" + reply;
    (void)qzm5::qzmResponse.getQZMResponseStatus(withLetter.c_str());
    (void)qzm5::qzmResponse.getQZMResponseMsg(reply.c_str());
    return 0;
}
