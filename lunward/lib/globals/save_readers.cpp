// Readers of the globals save files.  A file is read line by line into the
// request (the same fields the command line would fill), and each finished
// object is handed to its creation step.  Restore must leave a node with
// every object it could make and say which it could not, so each object is
// tried and a failure (other than "exists already") becomes the result.
#include "lunward/lib/globals/save_readers.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "lunward/lib/base64.h"
#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/utils.h"
#include "lunward/lib/globals/save_files.h"
#include "lunward/lib/split.h"
#include "stmf.h"

namespace {

constexpr flog_t LOG = FLOG_WRITE | FLOG_DEBUG;

struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// Reads whole lines; the buffer belongs to the reader.
class LineReader {
public:
    explicit LineReader(FILE *f) : file_(f) {}
    ~LineReader() { free(buffer_); }
    LineReader(const LineReader &) = delete;
    LineReader &operator=(const LineReader &) = delete;

    const char *next()
    {
        errno = 0;
        if (getline(&buffer_, &size_, file_) < 0) {
            failed_ = errno == ENOMEM;
            return nullptr;
        }
        return buffer_;
    }
    bool out_of_memory() const { return failed_; }

private:
    FILE *file_;
    char *buffer_ = nullptr;
    size_t size_ = 0;
    bool failed_ = false;
};

void allocation_error(const char *function, int line)
{
    flog(FLOG_WRITE | FLOG_STDERR, "%s*** ALLOCATION ERROR: out of memory at %s in %s() line %d%s\n", LUNWARD_RED,
         __FILE_NAME__, function, line, LUNWARD_RESET);
}

// Replaces a request text by a copy of value (null clears it); false without memory.
bool set_text(char **field, const char *value)
{
    char *copy = nullptr;
    if (value != nullptr && (copy = strdup(value)) == nullptr)
        return false;
    free(*field);
    *field = copy;
    return true;
}

bool is_none(const char *value)
{
    return strcmp(value, "<none>") == 0;
}

// The stored (base64) form of a secret as the text the operations take.
bool set_secret(char **field, const char *stored)
{
    char *decoded = lunward_decode_base64_password(stored);
    if (decoded == nullptr)
        return false;
    free(*field);
    *field = decoded;
    return true;
}

File open_save_file(const char *path, const char *what, int *error)
{
    File file(fopen(path, "r"));
    *error = file ? 0 : errno;
    if (!file)
        flog(FLOG_WRITE | FLOG_STDERR, "WARNING: Cannot open %s save file %s: %s\n", what, path, strerror(*error));
    return file;
}

// Walks a file of blocks, each from a "BeginGroup" line to an "EndGroup"
// line.  take(line) gets every other line but comments, in a block or not,
// and returns false when out of memory, which ends the walk; end() closes a
// block.  0, or ENOMEM after saying so.
template <typename Take, typename End>
int walk_blocks(FILE *file, Take &&take, End &&end)
{
    LineReader lines(file);
    bool in_block = false;
    while (const char *line = lines.next()) {
        if (line[0] == '#')
            continue;
        if (!in_block && lunward_str_starts_with(line, "BeginGroup")) {
            in_block = true;
            continue;
        }
        if (in_block && lunward_str_starts_with(line, "EndGroup")) {
            in_block = false;
            end();
            continue;
        }
        if (!take(line)) {
            allocation_error(__func__, __LINE__);
            return ENOMEM;
        }
    }
    if (lines.out_of_memory()) {
        allocation_error(__func__, __LINE__);
        return ENOMEM;
    }
    return 0;
}

// ---- group files ----

struct GroupTexts {
    const char *loading;
    const char *label;          // in the outcome lines
    const char *create_debug;
    const char *add_debug;      // null: no members to add (portal groups)
    const char *add_label;
};

const GroupTexts group_texts[] = {
    {"Loading host groups from '%s'\n", "host group", "performing RPC call to create host group\n",
     "performing RPC call to add host group members\n", "host group"},
    {"Loading target groups from '%s'\n", "target group", "performing RPC call to create target group\n",
     "performing RPC call to add target group members\n", "target group"},
    {"Loading target portal groups from '%s'\n", "target portal group",
     "performing RPC call to create target portal group\n", nullptr, nullptr},
};

std::string member_names(const group_list_t *group)
{
    std::string names;
    for (const group_list_members_t *m = group->members; m != nullptr; m = m->next) {
        if (!names.empty())
            names += ",";
        names += m->group_member_name != nullptr ? m->group_member_name : "";
    }
    return names;
}

// Creates the request's group and adds its members; the code of a failed
// step, else 0.
int create_group(lunward_handle_t *handle, lunward_group_kind_t kind, const lunward_globals_steps_t *steps)
{
    const GroupTexts &texts = group_texts[kind];
    const group_list_t *group = handle->lunward_rpc_outbound_data->group_list;
    const char *name = group->group_name != nullptr ? group->group_name : "";
    lunward_globals_step_t create = kind == LUNWARD_GROUP_HOST     ? steps->create_hg
                                    : kind == LUNWARD_GROUP_TARGET ? steps->create_tg
                                                                   : steps->create_tpg;
    flog(FLOG_DEBUG, "%s", texts.create_debug);
    int result = 0;
    int rc = create(handle);
    bool exists = rc == STMF_ERROR_EXISTS || (kind == LUNWARD_GROUP_TARGET_PORTAL && rc == EEXIST);
    if (rc == 0)
        flog(LOG, "%sSuccessfully created %s '%s'%s\n", LUNWARD_GREEN, texts.label, name, LUNWARD_RESET);
    else if (exists)
        flog(LOG, "%sCreate %s '%s' already exists, no need to create.%s\n", LUNWARD_GREEN, texts.label, name,
             LUNWARD_RESET);
    else {
        flog(LOG, "%sCreate %s '%s' failed - %s.%s\n", LUNWARD_RED, texts.label, name, lunward_strerror(rc),
             LUNWARD_RESET);
        result = rc;
    }
    // Portal groups carry their portals in the creation itself.
    if (texts.add_debug == nullptr || group->members == nullptr)
        return result;
    flog(FLOG_DEBUG, "%s", texts.add_debug);
    rc = (kind == LUNWARD_GROUP_HOST ? steps->add_hg_members : steps->add_tg_members)(handle);
    std::string members = member_names(group);
    if (rc == 0)
        flog(LOG, "%sSuccessfully added members to %s '%s'%s\n", LUNWARD_GREEN, texts.add_label, name, LUNWARD_RESET);
    else if (rc == STMF_ERROR_EXISTS)
        flog(LOG, "%sAdding %s member %s to %s - already exists, no need to add.%s\n", LUNWARD_GREEN, texts.add_label,
             members.c_str(), name, LUNWARD_RESET);
    else {
        flog(LOG, "%sAdding %s member %s to %s FAILED - %s.%s\n", LUNWARD_RED, texts.add_label, members.c_str(), name,
             lunward_strerror(rc), LUNWARD_RESET);
        result = rc;
    }
    return result;
}

// ---- targets, initiators ----

void clear_target_fields(lunward_rpc_outbound_data_t *request)
{
    for (char **field : {&request->target_node_name, &request->alias, &request->auth_method, &request->chap_user,
                         &request->chap_secret, &request->tpgs_to_apply, &request->tpgs_to_remove})
        set_text(field, nullptr);
}

void clear_initiator_fields(lunward_rpc_outbound_data_t *request)
{
    for (char **field : {&request->initiator_node_name, &request->chap_user, &request->chap_secret})
        set_text(field, nullptr);
}

// Counts a creation's outcome: EEXIST means the node has the object already.
void count(int rc, int *result)
{
    if (rc != 0 && rc != EEXIST)
        *result = rc;
}

// What a block of the targets or initiators file needs from its reader.
struct BlockFile {
    const char *what;                                   // in the warning
    void (*clear)(lunward_rpc_outbound_data_t *);
    // Takes one data line's key and value; false without memory.
    bool (*take)(lunward_rpc_outbound_data_t *, const char *key, const char *value);
    // Makes the block's object; its code.
    int (*finish)(lunward_handle_t *, const lunward_globals_steps_t *);
};

int read_blocks(lunward_handle_t *handle, const char *path, const lunward_globals_steps_t *steps,
                const BlockFile &kind)
{
    int error = 0;
    File file = open_save_file(path, kind.what, &error);
    if (!file)
        return error;
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    kind.clear(request);
    int result = 0;
    auto take = [&](const char *line) {
        char *key = nullptr, *value = nullptr;
        int rc = lunward_parse_save_file_line(line, &key, &value);
        if (rc != 0)
            return rc != ENOMEM;
        bool taken = kind.take(request, key, value);
        free(key);
        free(value);
        return taken;
    };
    auto end = [&] {
        count(kind.finish(handle, steps), &result);
        kind.clear(request);
    };
    int rc = walk_blocks(file.get(), take, end);
    return rc != 0 ? rc : result;
}

bool take_target(lunward_rpc_outbound_data_t *request, const char *key, const char *value)
{
    if (strcmp(key, "target") == 0)
        return set_text(&request->target_node_name, value);
    if (strcmp(key, "chaps") == 0)
        return is_none(value) || set_secret(&request->chap_secret, value);
    const struct {
        const char *key;
        char **field;
    } plain[] = {{"alias", &request->alias},
                 {"auth", &request->auth_method},
                 {"chapu", &request->chap_user},
                 {"tpg", &request->tpgs_to_apply}};
    for (const auto &p : plain)
        if (strcmp(key, p.key) == 0)
            return is_none(value) || set_text(p.field, value);
    return true;
}

int finish_target(lunward_handle_t *handle, const lunward_globals_steps_t *steps)
{
    const char *name = handle->lunward_rpc_outbound_data->target_node_name;
    if (name == nullptr || name[0] == '\0') {
        // Without a name the creation would make a target of another name.
        flog(FLOG_WRITE | FLOG_STDERR, "WARNING: target block without a target name skipped\n");
        return EINVAL;
    }
    return steps->create_target(handle);
}

bool take_initiator(lunward_rpc_outbound_data_t *request, const char *key, const char *value)
{
    bool secret = strcmp(key, "chaps") == 0;
    if (strcmp(key, "initiator") != 0 && strcmp(key, "chapu") != 0 && !secret)
        return true;
    flog(FLOG_DEBUG, "lunward_create_initiators(): read '%s' == '%s'\n", key, secret ? "****" : value);
    if (strcmp(key, "initiator") == 0)
        return set_text(&request->initiator_node_name, value);
    if (is_none(value))
        return true;
    return secret ? set_secret(&request->chap_secret, value) : set_text(&request->chap_user, value);
}

int finish_initiator(lunward_handle_t *handle, const lunward_globals_steps_t *steps)
{
    const char *name = handle->lunward_rpc_outbound_data->initiator_node_name;
    fprintf(stderr, "Creating initiator %s\n", name != nullptr ? name : "");
    return steps->create_initiator(handle);
}

// ---- defaults ----

// Replaces the request's iSNS servers by the pieces of a ", " list.
bool set_isns_servers(lunward_rpc_outbound_data_t *request, const char *value)
{
    char **pieces = lunward_split_and_lstrip(value, ',', ' ');
    if (pieces == nullptr)
        return false;
    lunward_free_isns_server_list(request);
    bool ok = true;
    for (char **p = pieces; *p != nullptr && ok; p++) {
        isns_server_list_t *server = lunward_malloc_isns_server_entry(*p);
        ok = server != nullptr;
        if (ok)
            lunward_append_isns_server_list_entry(request, server);
    }
    lunward_free_split(pieces);
    return ok;
}

}  // namespace

int lunward_read_group_save_file(lunward_handle_t *handle, const char *path, lunward_group_kind_t kind,
                                 const lunward_globals_steps_t *steps)
{
    int error = 0;
    File file = open_save_file(path, "group", &error);
    if (!file)
        return error;
    flog(LOG, group_texts[kind].loading, path);
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    options_list_t &options = request->options_list;
    options.local_only = TRUE;
    options.tg_add_rem_offline_tgt = TRUE;
    options.report_all_errors = FALSE;
    options.silent_operations = TRUE;
    // A name left over from elsewhere must not become a group of this file.
    lunward_free_group_list(request->group_list);
    request->group_list = nullptr;

    int result = 0;
    auto take = [&](const char *line) {
        const char *equals = strchr(line, '=');
        if (equals == nullptr)
            return true;
        // Group and member names stop at the next "=".
        std::string value(equals + 1, strcspn(equals + 1, "=\n"));
        if (lunward_str_starts_with(line, "name")) {
            group_list_t *group = lunward_malloc_group_list_entry(value.c_str(), 0);
            if (group == nullptr)
                return false;
            lunward_free_group_list(request->group_list);
            request->group_list = group;
        } else if ((lunward_str_starts_with(line, "ident") || lunward_str_starts_with(line, "member")) && request->group_list != nullptr) {
            group_list_members_t *member = lunward_malloc_group_list_member_entry(value.c_str());
            if (member == nullptr)
                return false;
            lunward_append_group_list_member_entry(request->group_list, member);
            request->group_list->member_count++;
        }
        return true;
    };
    auto end = [&] {
        // A block without a name line makes nothing; each group is made once.
        if (request->group_list != nullptr) {
            if (int rc = create_group(handle, kind, steps); rc != 0)
                result = rc;
            lunward_free_group_list(request->group_list);
            request->group_list = nullptr;
        }
    };
    int rc = walk_blocks(file.get(), take, end);
    lunward_free_group_list(request->group_list);
    request->group_list = nullptr;
    return rc != 0 ? rc : result;
}

int lunward_read_targets_save_file(lunward_handle_t *handle, const char *path, const lunward_globals_steps_t *steps)
{
    return read_blocks(handle, path, steps, {"targets", clear_target_fields, take_target, finish_target});
}

int lunward_read_initiators_save_file(lunward_handle_t *handle, const char *path,
                                      const lunward_globals_steps_t *steps)
{
    return read_blocks(handle, path, steps, {"initiators", clear_initiator_fields, take_initiator, finish_initiator});
}

int lunward_read_defaults_save_file(lunward_handle_t *handle, const char *path, const lunward_globals_steps_t *steps)
{
    int error = 0;
    File file = open_save_file(path, "defaults", &error);
    if (!file)
        return error;
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    LineReader lines(file.get());
    while (const char *line = lines.next()) {
        char *key = nullptr, *value = nullptr;
        int rc = lunward_parse_save_file_line(line, &key, &value);
        if (rc == ENOMEM) {
            allocation_error(__func__, __LINE__);
            return ENOMEM;
        }
        if (rc != 0)
            continue;
        std::unique_ptr<char, decltype(&free)> key_owner(key, free), value_owner(value, free);
        bool secret = strcmp(key, "radiussecret") == 0;
        flog(FLOG_DEBUG, "lunward_create_defaults(): save default is '%s' = '%s'\n", key, secret ? "****" : value);
        bool ok = true;
        if (strcmp(key, "alias") == 0)
            ok = set_text(&request->alias, value);
        else if (strcmp(key, "auth") == 0)
            ok = set_text(&request->auth_method, value);
        else if (strcmp(key, "radiusserver") == 0)
            ok = set_text(&request->radius_server, value);
        else if (secret)
            ok = set_secret(&request->radius_secret, value);
        else if (strcmp(key, "isns") == 0)
            ok = set_text(&request->isns,
                          strcmp(value, "enabled") == 0 || strcmp(value, "enable") == 0 ? "enable" : "disable");
        else if (strcmp(key, "isnsserver") == 0)
            ok = set_isns_servers(request, value);
        else
            flog(LOG, "Ignoring unknown entry '%s' = '%s'\n", key, value);
        if (!ok) {
            allocation_error(__func__, __LINE__);
            return ENOMEM;
        }
    }
    if (lines.out_of_memory()) {
        allocation_error(__func__, __LINE__);
        return ENOMEM;
    }
    return steps->modify_defaults(handle);
}
