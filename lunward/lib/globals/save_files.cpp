// The globals save files.  Values are written bare, one per line, so a value
// that holds a line break cannot be carried: its second half would come back
// as a line of its own.  Such a listing is refused rather than written.  A
// file is written beside its final name and renamed into place, so a reader
// (or the copy to the other nodes) never sees half a file and a failed
// backup leaves the last good one.
#include "lunward/lib/globals/save_files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lunward/lib/fixed_paths.h"

namespace {

const char *const file_names[LUNWARD_SAVE_FILE_COUNT] = {
    "comstar_target_groups.save",  "comstar_host_groups.save",   "comstar_target_portal_groups.save",
    "comstar_iscsi_defaults.save", "comstar_iscsi_targets.save", "comstar_iscsi_initiators.save",
};

// The first value holding a line break, or null.
const char *broken(std::initializer_list<const char *> values)
{
    for (const char *v : values)
        if (v != nullptr && strchr(v, '\n') != nullptr)
            return v;
    return nullptr;
}

const char *broken_group_list(const group_list_t *groups)
{
    for (const group_list_t *g = groups; g != nullptr; g = g->next) {
        if (const char *v = broken({g->group_name}))
            return v;
        for (const group_list_members_t *m = g->members; m != nullptr; m = m->next)
            if (const char *v = broken({m->group_member_name}))
                return v;
    }
    return nullptr;
}

const char *broken_value(lunward_save_file_t file, const lunward_rpc_returned_data_t *reply)
{
    switch (file) {
    case LUNWARD_SAVE_TARGET_GROUPS:
        return broken_group_list(reply->tg_list);
    case LUNWARD_SAVE_HOST_GROUPS:
        return broken_group_list(reply->hg_list);
    case LUNWARD_SAVE_TARGET_PORTAL_GROUPS:
        return broken_group_list(reply->tpg_list);
    case LUNWARD_SAVE_ISCSI_DEFAULTS:
        if (const defaults_t *d = reply->defaults)
            return broken({d->alias, d->auth_method, d->radius_server, d->radius_secret, d->isns, d->isns_server});
        return nullptr;
    case LUNWARD_SAVE_ISCSI_TARGETS:
        for (const target_list_t *t = reply->target_list; t != nullptr; t = t->next) {
            if (const char *v = broken({t->target, t->alias, t->auth, t->chapuser, t->chapsecretp}))
                return v;
            if (const char *v = broken_group_list(t->tpg_list))
                return v;
        }
        return nullptr;
    case LUNWARD_SAVE_ISCSI_INITIATORS:
        for (const initiator_list_t *i = reply->initiator_list; i != nullptr; i = i->next)
            if (const char *v = broken({i->initiator, i->chapuser, i->chapsecretp}))
                return v;
        return nullptr;
    default:
        return nullptr;
    }
}

}  // namespace

const char *lunward_save_file_name(lunward_save_file_t file)
{
    return file >= 0 && file < LUNWARD_SAVE_FILE_COUNT ? file_names[file] : nullptr;
}

std::string lunward_save_file_path(lunward_save_file_t file)
{
    const char *name = lunward_save_file_name(file);
    return lunward_path(LUNWARD_GLOBALS_SAVE_DIR) + "/" + (name != nullptr ? name : "");
}

void lunward_make_save_dir(void)
{
    std::string dir = lunward_path(LUNWARD_GLOBALS_SAVE_DIR);
    struct stat st;
    if (stat(dir.c_str(), &st) == 0)
        return;
    if (mkdir(dir.c_str(), 0775) != 0 && errno != EEXIST)
        fprintf(stderr, "Warning: unable to create comstar groups save dir '%s'\n", dir.c_str());
}

int lunward_save_check_reply(lunward_save_file_t file, const lunward_rpc_returned_data_t *reply)
{
    const char *value = reply != nullptr ? broken_value(file, reply) : nullptr;
    if (value == nullptr)
        return 0;
    fprintf(stderr, "Error, a value for '%s' holds a line break and cannot be saved: '%s'\n",
            lunward_save_file_name(file), value);
    return EINVAL;
}

int lunward_write_save_file(const char *path, int (*fill)(FILE *save, void *context), void *context)
{
    std::string temp = std::string(path) + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0)
        return errno;
    // Owner only: the targets, initiators and defaults files hold secrets.
    if (fchmod(fd, 0600) != 0) {
        int rc = errno;
        close(fd);
        unlink(temp.c_str());
        return rc;
    }
    FILE *save = fdopen(fd, "w");
    if (save == nullptr) {
        int rc = errno;
        close(fd);
        unlink(temp.c_str());
        return rc;
    }
    errno = 0;
    int rc = fill(save, context);
    if (rc == 0 && fflush(save) != 0)
        rc = errno != 0 ? errno : EIO;
    if (rc == 0 && ferror(save))
        rc = EIO;
    if (rc == 0 && fsync(fileno(save)) != 0)
        rc = errno;
    if (fclose(save) != 0 && rc == 0)
        rc = errno != 0 ? errno : EIO;
    if (rc == 0 && rename(temp.c_str(), path) != 0)
        rc = errno;
    if (rc != 0)
        unlink(temp.c_str());
    return rc;
}

int lunward_parse_save_file_line(const char *line, char **key, char **value)
{
    *key = nullptr;
    *value = nullptr;
    if (line == nullptr || line[0] == '#')
        return EINVAL;
    const char *equals = strchr(line, '=');
    if (equals == nullptr)
        return EINVAL;
    size_t end = strcspn(equals + 1, "\n");
    *key = strndup(line, static_cast<size_t>(equals - line));
    *value = strndup(equals + 1, end);
    if (*key == nullptr || *value == nullptr) {
        free(*key);
        free(*value);
        *key = *value = nullptr;
        return ENOMEM;
    }
    return 0;
}
