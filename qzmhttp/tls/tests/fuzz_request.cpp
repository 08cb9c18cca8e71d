// Fuzz target: any bytes as what a client sends the check service: the head
// parser and the query reader must neither fail nor claim more than they
// were given.
#include "check_server.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    vnqtls::RequestHead head;
    if (vnqtls::parse_head(bytes, head) == vnqtls::HeadStatus::complete) {
        if (head.head_length > size || head.head_length > vnqtls::max_head_bytes || head.method.empty())
            __builtin_trap();
        std::string value;
        vnqtls::query_value(head.target, "domain", &value);
        (void)vnqtls::format_reply({404, head.target}, !head.keep_alive);
    }
    std::string value;
    if (vnqtls::query_value(bytes, "domain", &value) == vnqtls::QueryValue::absent && !value.empty())
        __builtin_trap();
    return 0;
}
