// Fuzz target: the typed pool listings and the compact error form. Each
// decoder either fails with a message or yields a record whose printed
// form is JSON that reads back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "reply_json.h"

using namespace vnqli;

namespace {

void reads_back(const std::string &printed)
{
    json again;
    std::string error;
    if (!json_parse(printed, &again, &error))
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string body(reinterpret_cast<const char *>(data), size);
    std::string error;
    for (bool nested : {false, true}) {
        ZpoolListResp pools;
        if (decode_zpool_list(body, nested, &pools, &error))
            reads_back(render_zpool_list(pools, nested));
        else if (error.empty())
            abort();
        FCPResp clusterable;
        if (decode_clusterable(body, nested, &clusterable, &error))
            reads_back(render_clusterable(clusterable, nested));
        else if (error.empty())
            abort();
    }
    GenericStringResponse s;
    if (decode_string_response(body, &s, &error))
        reads_back(render_string_response_compact(s));
    return 0;
}
