// The payload builder: whatever words a request carries, the cluster event,
// VIP and pool payloads are one JSON document that parses.  Words are
// separated by NUL bytes in the input.
#include "lunward/sysevent/payload.h"
#include "nvpair_json.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

static void must_parse(const std::string &text)
{
    if (nlohmann::json::parse(text, nullptr, false).is_discarded())
        abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size; i++) {
        if (data[i] == '\0')
            words.emplace_back();
        else
            words.back() += static_cast<char>(data[i]);
    }
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    state_machine_t state{};
    const char *level = words.size() > 1 ? words[0].c_str() : "info";
    must_parse(QZEventMan_cluster_event_payload(0x12345UL, level, "QZM_MACHINE", static_cast<int>(argv.size()),
                                                argv.data(), 0, &state));
    QZEventMan_reset_event_states(&state);
    const char *w0 = words[0].c_str();
    const char *w1 = words.size() > 1 ? words[1].c_str() : "";
    must_parse(QZEventMan_vip_payload(1, "QZM_vip_add_event", w0, w1, w0, w1, w0, w1));
    must_parse(QZEventMan_pool_payload(1, "QZM_zpool_import_event", w0, w1));
    must_parse("[" + QZEventMan_json_as_given(words[0]) + "]");
    return 0;
}
