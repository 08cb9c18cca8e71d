// Fuzz target: a reply body from the REST server as vnqli prints it. Any
// body either fails to decode with a message, or prints as JSON that reads
// back; a plain error text always becomes an envelope that decodes and
// says "error": true.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "reply_json.h"

using namespace vnqli;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string body(reinterpret_cast<const char *>(data), size);
    std::string reply = reply_or_error_envelope(body);
    GenericInterfaceResponse r;
    std::string error;
    if (!decode_interface_response(reply, &r, &error)) {
        if (error.empty() || reply != body)
            abort();
        return 0;
    }
    if (reply != body && !r.Error)
        abort();
    json again;
    if (!json_parse(render_interface_response(r), &again, &error))
        abort();
    return 0;
}
