// Reading a mapping database block by block.  The file travels with the
// pool and may come from anywhere, so the reader never fails on a bad
// line; and because the restore hands the "BS" value to the framework as a
// device to export, it accepts only a dataset of the pool being restored.
#include "lunward/lib/mapping/mapping_db.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/local/guid.h"
#include "lunward/lib/utils.h"
#include "qzmlib/regular_file.h"

namespace {

// One process reads one database; the counter gives each block the line
// number of its "BeginMap" for the messages about it.
std::atomic<int> line_no{0};

// What the reader met outside the blocks of the database being loaded: the
// header's two counts, and whether the file ended inside a block.  Guarded
// by load_lock, which a whole load holds (a daemon may back pools up from
// more than one thread).
std::mutex load_lock;
int header_lu_count = -1, header_view_count = -1;
bool ended_inside_block = false;

// "# LUN Count:    5": the count, or -1 when the line is no such line or its
// number is damaged.
int header_count(const char *line, const char *label)
{
    size_t length = strlen(label);
    if (strncmp(line, label, length) != 0)
        return -1;
    const char *text = line + length;
    while (*text == ' ')
        text++;
    char *end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (end == text || !isdigit(static_cast<unsigned char>(*text)) || errno != 0 || value > INT_MAX ||
        (*end != '\n' && *end != '\0'))
        return -1;
    return static_cast<int>(value);
}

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

namespace {

// Whether st is a file this node's writers may have left: made by the user
// lunward runs as, and open to no other writer.  A pool's root may be
// writable by others; what another user put at the name of a database or a
// note is nobody's word on the pool's picture.  A symbolic link's own mode
// says nothing (it is refused as a link all the same).
bool is_ours(const struct stat &st, std::string *why)
{
    if (st.st_uid != geteuid()) {
        *why = "owned by uid " + std::to_string(st.st_uid) + ", not by uid " + std::to_string(geteuid()) +
               " that lunward runs as";
        return false;
    }
    if (!S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *why = std::string("writable by others than its owner (mode ") + mode + ")";
        return false;
    }
    return true;
}

}  // namespace

FILE *lunward_open_mapping_file(const char *path, int *error, std::string *why)
{
    struct stat st;
    if (lstat(path, &st) == 0 && !is_ours(st, why)) {
        *error = EPERM;
        return nullptr;
    }
    std::string reason;
    FILE *file = open_regular_file(path, false, &reason);
    int failed = errno;
    if (file != nullptr) {
        // The file opened is the one judged: a name swapped since is seen.
        bool judged = fstat(fileno(file), &st) == 0;
        if (!judged)
            *why = strerror(errno);
        if (!judged || !is_ours(st, why)) {
            fclose(file);
            *error = EPERM;
            return nullptr;
        }
        *error = 0;
        return file;
    }
    // What the name is, from the name itself (never opened).
    if (lstat(path, &st) != 0) {
        *error = errno;
        *why = strerror(errno);
        return nullptr;
    }
    const char *kind = S_ISLNK(st.st_mode)                          ? "a symbolic link"
                       : S_ISFIFO(st.st_mode)                       ? "a FIFO"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                       : S_ISSOCK(st.st_mode)                       ? "a socket"
                       : S_ISDIR(st.st_mode)                        ? "a directory"
                                                                    : nullptr;
    if (kind != nullptr) {
        *error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        *why = std::string(kind) + ", not a regular file";
    } else {
        *error = failed != 0 ? failed : EIO;
        *why = reason;
    }
    return nullptr;
}

DIR *lunward_open_mapping_folder(const char *path, int *error, std::string *why)
{
    struct stat st;
    if (lstat(path, &st) != 0) {
        *error = errno;
        *why = strerror(errno);
        return nullptr;
    }
    if (S_ISLNK(st.st_mode)) {
        *error = EINVAL;
        *why = "a symbolic link, not a folder";
        return nullptr;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = ENOENT;
        *why = "not a folder";
        return nullptr;
    }
    if (!is_ours(st, why)) {
        *error = EPERM;
        return nullptr;
    }
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        *why = strerror(errno);
        return nullptr;
    }
    // The folder opened is the one judged: a name swapped since is seen.
    if (fstat(fd, &st) != 0 || !is_ours(st, why)) {
        if (why->empty())
            *why = strerror(errno);
        close(fd);
        *error = EPERM;
        return nullptr;
    }
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        *error = errno;
        *why = strerror(errno);
        close(fd);
        return nullptr;
    }
    *error = 0;
    return dir;
}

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
            int count = header_count(line, "# LUN Count:");
            if (count >= 0)
                header_lu_count = count;
            count = header_count(line, "# View Count:");
            if (count >= 0)
                header_view_count = count;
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
        } else if (strcmp(key, "GUID") == 0) {
            // Only restore notes carry it (lunward_mapping_block_t::guid).
            copied = replace_text(&view->stmf_guid_str, value);
        }
        if (copied != 0) {
            flog(FLOG_WRITE | FLOG_DEBUG, "%s*** ALLOCATION ERROR: out of memory at %s in %s() line %d%s\n",
                 LUNWARD_RED, "mapping_reader", __func__, __LINE__, LUNWARD_RESET);
            result = 2;
            break;
        }
    }
    ended_inside_block = result == 1 && in_block;
    LUNWARD_TRACE_EXIT();
    return result;
}

void lunward_free_mapping_items(lunward_import_queue_t *head)
{
    while (head != nullptr) {
        lunward_import_queue_t *next = head->next;
        if (head->view != nullptr) {
            free(head->view->stmf_guid_str);
            free(head->view->host_group);
            free(head->view->target_group);
            free(head->view->lu_number);
            free(head->view);
        }
        free(head->zvol);
        free(head->zvol_full_path);
        free(head);
        head = next;
    }
}

int lunward_load_mapping_database(lunward_handle_t *handle, FILE *db, lunward_mapping_load_t *load)
{
    LUNWARD_TRACE_ENTRY();
    std::lock_guard<std::mutex> hold(load_lock);
    header_lu_count = header_view_count = -1;
    ended_inside_block = false;
    load->head = nullptr;
    load->problems.clear();
    int entry = 1;
    lunward_import_queue_t *current = lunward_malloc_import_queue_entry(entry);
    if (current == nullptr) {
        flog(FLOG_WRITE | FLOG_DEBUG, "Cannot alocate memory for view list - aborting import!\n");
        LUNWARD_TRACE_EXIT();
        return ENOMEM;
    }
    load->head = current;
    int read = 0;
    while ((read = lunward_read_view_entry(handle, db, current)) == 0) {
        lunward_import_queue_t *next = lunward_malloc_import_queue_entry(++entry);
        if (next == nullptr) {
            flog(FLOG_WRITE | FLOG_DEBUG, "Cannot allocate memory for view list - aborting import!\n");
            LUNWARD_TRACE_EXIT();
            return ENOMEM;
        }
        current->next = next;
        current->view->next = next->view;
        current = next;
    }
    if (read == 2) {
        LUNWARD_TRACE_EXIT();
        return ENOMEM;
    }
    current->view->view_entry_index = LUNWARD_END_MARKER_INDEX;

    // What was read against what the header promised.
    std::set<std::string> datasets;
    int views = 0;
    for (lunward_import_queue_t *item = load->head; item != current; item = item->next) {
        if (lunward_is_RPC_NULL_value(item->zvol)) {
            load->problems.push_back("the block on line " + std::to_string(item->line_number) +
                                     " names no dataset of the pool and was skipped");
            continue;
        }
        datasets.insert(item->zvol);
        if (item->view->view_entry_index != LUNWARD_NO_VIEW_INDEX)
            views++;
    }
    if (ended_inside_block)
        load->problems.push_back("the file ends inside the block on line " + std::to_string(current->line_number));
    if (header_lu_count < 0 || header_view_count < 0) {
        load->problems.push_back("its header has no valid LUN Count and View Count (" +
                                 std::to_string(datasets.size()) + " LUs and " + std::to_string(views) +
                                 " views were read)");
    } else if (header_lu_count != static_cast<int>(datasets.size()) || header_view_count != views) {
        load->problems.push_back("its header counts " + std::to_string(header_lu_count) + " LUs and " +
                                 std::to_string(header_view_count) + " views, but " + std::to_string(datasets.size()) +
                                 " LUs and " + std::to_string(views) + " views were read");
    }
    load->lu_count = static_cast<int>(datasets.size());
    load->view_count = views;
    LUNWARD_TRACE_EXIT();
    return 0;
}
