// The identity of a build: version, source revision, build dates, and the
// vendor and support settings.  Fixed when the programs are built.
#ifndef LUNWARD_LIB_VERSION_H
#define LUNWARD_LIB_VERSION_H

#include <vector>

#include "lunward/lib/lunward_types.h"

const char *lunward_get_version(void);             // "3.0.0"
const char *lunward_get_JSON_version(void);        // "1.0.0"
const char *lunward_get_patch(void);               // 40 hex digits
const char *lunward_get_compile_date(void);        // "Monday 29 June 2026 10:27:18 UTC"
const char *lunward_get_short_compile_date(void);  // "2026-06-29_10:27:18"
const char *lunward_get_vendor(void);
const char *lunward_get_support(void);

// Procedure 4's local operation: nothing, 0.
int lunward_local_noop(lunward_handle_t *handle);

// The "MetaData" block on stdout: JSON with the request's json_output, else
// text unless quiet.
void lunward_output_meta_data(lunward_handle_t *handle, int *tab_count, boolean_t closing_comma, boolean_t quiet);

// The meta-data lines, in the order the blocks print them, and their two
// forms: a JSON member padded so the value starts at column `width` after
// the indentation, and a text line.
struct lunward_meta_line_t {
    const char *key;
    const char *value;
};
std::vector<lunward_meta_line_t> lunward_meta_lines();
void lunward_meta_json_member(int level, const char *key, const char *value, int width, bool comma);
void lunward_meta_text_member(const char *key, const char *value);

#endif
