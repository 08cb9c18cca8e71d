// Fuzz target: the login state files and the login reply's cookie header.
// Whatever they hold, a cookie that is accepted can't break the request
// header it goes into, and the base URL holds no line feed.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "reply_json.h"

using namespace vnqli;

namespace {

bool header_safe(const std::string &s)
{
    return s.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string content(reinterpret_cast<const char *>(data), size);
    std::string name, value;
    if (parse_cookie_file(content, &name, &value)) {
        if (!header_safe(name) || !header_safe(value) || content.find("####") != name.size())
            abort();
    }
    if (parse_url_file(content).find('\n') != std::string::npos)
        abort();
    if (parse_set_cookie(content, &name, &value)) {
        if (name.empty() || !header_safe(name) || !header_safe(value) ||
            name.find_first_of("=; ") != std::string::npos)
            abort();
    }
    return 0;
}
