// Build identity and the meta-data blocks.  The values come from the build
// (lunward_build_info.h, written by CMake).
#include "lunward/lib/version.h"

#include <cstdio>
#include <string>
#include <vector>

#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/json_string.h"
#include "lunward_build_info.h"

// Supplies the version and build texts and prints them as a metadata block, either as a JSON
// object or as aligned text lines. lunward_output_meta_data picks the form from the request's
// options, takes the pairs from lunward_meta_lines and hands each to the member printer for that
// form. Everything goes to standard output.
const char *lunward_get_version(void) { return "3.0.0"; }
const char *lunward_get_JSON_version(void) { return "1.0.0"; }
const char *lunward_get_patch(void) { return LUNWARD_BUILD_VCSID; }
const char *lunward_get_compile_date(void) { return LUNWARD_BUILD_DATE; }
const char *lunward_get_short_compile_date(void) { return LUNWARD_BUILD_SHORT_DATE; }
const char *lunward_get_vendor(void) { return LUNWARD_VENDOR; }
const char *lunward_get_support(void) { return LUNWARD_SUPPORT; }

int lunward_local_noop(lunward_handle_t *)
{
    LUNWARD_TRACE_ENTRY();
    LUNWARD_TRACE_EXIT();
    return 0;
}

void lunward_meta_json_member(int level, const char *key, const char *value, int width, bool comma)
{
    std::string quoted = std::string("\"") + key + "\":";
    // The empty string padded to level * 4 makes the indent. The width counts the quotes and colon
    // of the key, and a longer key is not cut. Only the value is escaped, so the key must already
    // be valid inside JSON quotes.
    printf("%*.s%-*s\"%s\"%s\n", level * 4, "", width, quoted.c_str(), lunward_json_escape(value).c_str(),
           comma ? "," : "");
}

void lunward_meta_text_member(const char *key, const char *value)
{
    std::string label = std::string(key) + ":";
    printf("%-*s\"%s\"\n", 24, label.c_str(), value);
}

std::vector<lunward_meta_line_t> lunward_meta_lines()
{
    // The order here is the order of the output in both forms.
    return {{"Vendor", lunward_get_vendor()},
            {"Support", lunward_get_support()},
            {"JSONVersion", lunward_get_JSON_version()},
            {"Provider", "lunward"},
            {"ProviderLong", "Lunward Management Utility."},
            {"ProviderVersion", lunward_get_version()},
            {"ProviderVCSID", lunward_get_patch()},
            {"ProviderBuildDate", lunward_get_compile_date()},
            {"ProviderBuildShortDate", lunward_get_short_compile_date()}};
}

void lunward_output_meta_data(lunward_handle_t *handle, int *tab_count, boolean_t closing_comma, boolean_t quiet)
{
    LUNWARD_TRACE_ENTRY();
    // A null handle or missing outbound data selects the text form.
    bool json = handle != nullptr && handle->lunward_rpc_outbound_data != nullptr &&
                handle->lunward_rpc_outbound_data->options_list.json_output;
    std::vector<lunward_meta_line_t> lines = lunward_meta_lines();
    if (json) {
        // The caller's tab count is read only for JSON and ends at the value it came in with. With
        // 1, the braces are indented by 4 spaces and the members by 8. The last member gets no
        // comma, and closing_comma is for a caller that prints another member after this object.
        // The quiet flag silences only the text form.
        int t = *tab_count;
        printf("%*.s\"MetaData\": {\n", t * 4, "");
        *tab_count = t + 1;
        for (size_t i = 0; i < lines.size(); i++)
            lunward_meta_json_member(t + 1, lines[i].key, lines[i].value, 26, i + 1 < lines.size());
        *tab_count = t;
        printf("%*.s}%s\n", t * 4, "", closing_comma ? "," : "");
    } else if (!quiet) {
        for (const lunward_meta_line_t &line : lines)
            lunward_meta_text_member(line.key, line.value);
    }
    fflush(stdout);
    LUNWARD_TRACE_EXIT();
}
