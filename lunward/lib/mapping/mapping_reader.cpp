// Reading a mapping database block by block.  The file travels with the
// pool and may come from anywhere, so the reader never fails on a bad
// line; and because the restore hands the "BS" value to the framework as a
// device to export, it accepts only a dataset of the pool being restored.
#include "lunward/lib/mapping/mapping_db.h"

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/local/guid.h"
#include "lunward/lib/utils.h"

namespace {

// One process reads one database; the counter gives each block the line
// number of its "BeginMap" for the messages about it.
std::atomic<int> line_no{0};

const size_t line_limit = 4096;   // 4095 characters and the NUL

bool read_line(FILE *db, char *line)
{
    if (fgets(line, line_limit, db) == nullptr)
        return false;
    line_no++;
    return true;
}

bool dataset_char(char c)
{
    return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':' || c == ' ';
}

int replace_text(char **field, const char *value)
{
    char *copy = lunward_strdup(value);
    if (copy == nullptr)
        return 2;
    free(*field);
    *field = copy;
    return 0;
}

// The backing store of a block: a dataset of the pool whose device path fits.
int take_backing_store(lunward_handle_t *handle, lunward_import_queue_t *item, const char *value)
{
    const char *pool = handle != nullptr ? handle->zpool : nullptr;
    if (!lunward_dataset_in_pool(value, pool)) {
        flog(FLOG_WRITE | FLOG_DEBUG, "WARNING: BS '%s' on line %d is no dataset of pool '%s' - block skipped\n",
             value, line_no.load(), pool != nullptr ? pool : "");
        return 0;
    }
    if (strlen(LUNWARD_ZVOL_PREFIX) + strlen(value) > LUNWARD_DEVICE_PATH_MAX) {
        flog(FLOG_WRITE | FLOG_DEBUG, "WARNING: BS on line %d gives a device path over %d characters - block skipped\n",
             line_no.load(), LUNWARD_DEVICE_PATH_MAX);
        return 0;
    }
    std::string full = std::string(LUNWARD_ZVOL_PREFIX) + value;
    if (replace_text(&item->zvol, value) != 0 || replace_text(&item->zvol_full_path, full.c_str()) != 0)
        return 2;
    return 0;
}

}  // namespace

int lunward_mapping_lines_read(void)
{
    return line_no.load();
}

boolean_t lunward_dataset_in_pool(const char *dataset, const char *pool)
{
    if (dataset == nullptr || pool == nullptr || *pool == '\0')
        return B_FALSE;
    size_t pool_length = strlen(pool);
    if (strncmp(dataset, pool, pool_length) != 0 || dataset[pool_length] != '/')
        return B_FALSE;
    const char *component = dataset + pool_length + 1;
    for (;;) {
        const char *end = component;
        while (*end != '\0' && *end != '/') {
            if (!dataset_char(*end))
                return B_FALSE;
            end++;
        }
        size_t length = static_cast<size_t>(end - component);
        if (length == 0 || (length == 1 && component[0] == '.') ||
            (length == 2 && component[0] == '.' && component[1] == '.'))
            return B_FALSE;
        if (*end == '\0')
            return B_TRUE;
        component = end + 1;
    }
}

int lunward_read_view_entry(lunward_handle_t *handle, FILE *db, lunward_import_queue_t *item)
{
    LUNWARD_TRACE_ENTRY();
    char line[line_limit];
    int result = 1;
    bool in_block = false, no_view = false;
    while (read_line(db, line)) {
        if (!in_block) {
            if (lunward_str_starts_with(line, "BeginMap")) {
                in_block = true;
                item->line_number = line_no.load();
            }
            continue;
        }
        if (line[0] == '#' || line[0] == '\n')
            continue;
        if (lunward_str_starts_with(line, "No-View")) {
            flog(FLOG_WRITE, "Detected a LU with no views - just importing LU.\n");
            no_view = true;
            continue;
        }
        if (lunward_str_starts_with(line, "EndMap")) {
            if (no_view)
                item->view->view_entry_index = LUNWARD_NO_VIEW_INDEX;
            result = 0;
            break;
        }
        size_t length = strlen(line);
        while (length > 0 && isspace(static_cast<unsigned char>(line[length - 1])))
            line[--length] = '\0';
        char *save = nullptr;
        char *key = strtok_r(line, "=", &save);
        char *value = key != nullptr ? strtok_r(nullptr, "=", &save) : nullptr;
        if (key == nullptr || value == nullptr)
            continue;
        stmf_view_entry_t *view = item->view;
        int copied = 0;
        if (strcmp(key, "index") == 0) {
            long index = strtol(value, nullptr, 10);
            view->view_entry_index = index > INT_MAX ? INT_MAX : index < INT_MIN ? INT_MIN : static_cast<int>(index);
        } else if (strcmp(key, "TG") == 0) {
            if (strcmp(value, "ALL") != 0)
                copied = replace_text(&view->target_group, value);
        } else if (strcmp(key, "HG") == 0) {
            if (strcmp(value, "ALL") != 0)
                copied = replace_text(&view->host_group, value);
        } else if (strcmp(key, "BS") == 0) {
            copied = take_backing_store(handle, item, value);
        } else if (strcmp(key, "LUN") == 0) {
            copied = replace_text(&view->lu_number, value);
        }
        if (copied != 0) {
            flog(FLOG_WRITE | FLOG_DEBUG, "%s*** ALLOCATION ERROR: out of memory at %s in %s() line %d%s\n",
                 LUNWARD_RED, "mapping_reader", __func__, __LINE__, LUNWARD_RESET);
            result = 2;
            break;
        }
    }
    LUNWARD_TRACE_EXIT();
    return result;
}
