// Reading the queue back: the entry and meta files of the folder, in time
// order, and the procedures that load it for the server.
#include "lunward/lib/event_queue.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "lunward/lib/event_log.h"
#include "lunward/lib/event_queue_internal.h"

using namespace event_queue;

namespace {

void read_keys(FILE *f, const std::function<void(const char *, const char *)> &take)
{
    char line[4096];
    while (fgets(line, sizeof line, f) != nullptr) {
        size_t n = strlen(line);
        if (n > 0 && line[n - 1] == '\n')
            line[--n] = '\0';
        if (line[0] == '#')
            continue;
        char *p = line;
        while (*p == ':')
            p++;
        char *colon = strchr(p, ':');
        if (colon == nullptr)
            continue;
        *colon = '\0';
        const char *value = colon + 1;
        if (line[0] == '\0' || *value == '\0')
            continue;
        take(line, value);
    }
}

bool_t truth(const char *value)
{
    return strcmp(value, "false") == 0 ? FALSE : TRUE;
}

// A queue file opened for reading, only when it is a regular file reached
// without a symbolic link; null otherwise.
FILE *open_regular(const char *path, struct stat *st)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, "r");
    if (f == nullptr)
        close(fd);
    return f;
}

// The entry files this process refused, as they were when refused: each is
// reported once, and read again only when it changes.
struct Refused {
    ino_t inode;
    struct timespec mtime;
    off_t size;
};
std::map<std::string, Refused> refused;

bool refused_already(const std::string &path, const struct stat &st)
{
    auto it = refused.find(path);
    return it != refused.end() && it->second.inode == st.st_ino && it->second.mtime.tv_sec == st.st_mtim.tv_sec &&
           it->second.mtime.tv_nsec == st.st_mtim.tv_nsec && it->second.size == st.st_size;
}

void refuse(const std::string &path, const struct stat &st, const std::string &why)
{
    refused[path] = {st.st_ino, st.st_mtim, st.st_size};
    QZEventMan_writelog(0, "%s refused queue file %s: %s; it expires with the queue's old entries\n", "[QuERR]",
                        path.c_str(), why.c_str());
}

// The type of an Event-Type value; -1 when it is no number of the enumeration.
int entry_type(const char *value)
{
    char *end = nullptr;
    errno = 0;
    long type = strtol(value, &end, 10);
    if (errno != 0 || end == value || *end != '\0' || type < QZEVENT_undef || type > QZEVENT_QZM_VIP_modify_in)
        return -1;
    return static_cast<int>(type);
}


}  // namespace

void QZEventMan_add_to_request_queue(const char *path, qzm_eventq_node_t **head, unsigned long number)
{
    // An empty file is a name a writer has made and not yet filled.
    struct stat st;
    if (lstat(path, &st) != 0 || st.st_size == 0 || refused_already(path, st))
        return;
    if (!S_ISREG(st.st_mode)) {
        refuse(path, st, "not a regular file");
        return;
    }
    FILE *f = open_regular(path, &st);
    if (f == nullptr)
        return;
    qzm_eventq_node_t *e = QZEventMan_malloc_queue_node(QZEVENT_undef);
    if (e == nullptr) {
        fclose(f);
        return;
    }
    std::string bad_type;
    e->queue_file = strdup(path);
    e->admin.queue_number = number;
    read_keys(f, [e, &bad_type](const char *key, const char *value) {
        static const struct {
            const char *key;
            size_t offset;
        } texts[] = {
            {"Pool-Name", offsetof(qzm_eventq_node_t, pool_name)},
            {"Device-Path", offsetof(qzm_eventq_node_t, device_path)},
            {"Devid", offsetof(qzm_eventq_node_t, devid)},
            {"Sys-Conf-Object", offsetof(qzm_eventq_node_t, json_file_path)},
            {"Comstar-Name", offsetof(qzm_eventq_node_t, comstar_name)},
            {"Comstar-Operation", offsetof(qzm_eventq_node_t, comstar_operation)},
            {"Comstar-Object-Type", offsetof(qzm_eventq_node_t, comstar_object_type)},
            {"Comstar-Arg", offsetof(qzm_eventq_node_t, comstar_arg)},
            {"Comstar-Pool", offsetof(qzm_eventq_node_t, comstar_pool)},
            {"Sync-File-Local", offsetof(qzm_eventq_node_t, sync_file_local)},
            {"Sync-File-Remote", offsetof(qzm_eventq_node_t, sync_file_remote)},
            {"Meta-File-Path", offsetof(qzm_eventq_node_t, meta_file_path)},
            {"Nodes-To-Send-To", offsetof(qzm_eventq_node_t, nodes)},
        };
        if (strcmp(key, "Event-Time") == 0)
            e->queued_time = static_cast<int32_t>(strtol(value, nullptr, 10));
        else if (strcmp(key, "Event-Time-Micro") == 0)
            e->queued_utime = strtoull(value, nullptr, 10);
        else if (strcmp(key, "Event-Type") == 0) {
            int type = entry_type(value);
            if (type < 0)
                bad_type = value;
            else
                e->event_type = static_cast<queue_entry_t>(type);
        }
        else if (strcmp(key, "Pool-GUID") == 0)
            e->pool_guid = strtoull(value, nullptr, 10);
        else if (strcmp(key, "Comstar-Members") == 0)
            QZEventMan_add_to_arg_list(&e->comstar_members, value);
        else
            for (const auto &t : texts)
                if (strcmp(key, t.key) == 0)
                    set_text(reinterpret_cast<char **>(reinterpret_cast<char *>(e) + t.offset), value);
    });
    fclose(f);

    // Only files of the folder belong to an entry: the entry's own file
    // names them, and anyone who can drop a file here could name any other.
    std::string why;
    if (!bad_type.empty())
        why = "event type '" + bad_type + "' is not a known type";
    else if (e->event_type == QZEVENT_undef)
        why = "no event type";
    else if (e->meta_file_path != nullptr && !QZEventMan_path_in_queue(e->meta_file_path))
        why = std::string("meta file path '") + e->meta_file_path + "' is not a file of the queue folder";
    else if (e->json_file_path != nullptr && !QZEventMan_path_in_queue(e->json_file_path))
        why = std::string("payload path '") + e->json_file_path + "' is not a file of the queue folder";
    if (!why.empty()) {
        refuse(path, st, why);
        QZEventMan_free_queue_node(e);
        return;
    }

    if (e->meta_file_path != nullptr) {
        struct stat meta_st;
        FILE *m = open_regular(e->meta_file_path, &meta_st);
        if (m != nullptr) {
            QZEventMan_writelog(3, "%s loading meta file: %s\n", "[QuINF]", e->meta_file_path);
            qzm_eventq_admin_node_t &a = e->admin;
            read_keys(m, [e, &a](const char *key, const char *value) {
                if (strcmp(key, "Event-Received-Written") == 0) a.log_message_made = truth(value);
                else if (strcmp(key, "Payload-Written") == 0) a.log_payload_made = truth(value);
                else if (strcmp(key, "COMSTAR-Event-Written") == 0) a.log_comstar_made = truth(value);
                else if (strcmp(key, "Rsync-Failed-Written") == 0) a.log_rsync_made = truth(value);
                else if (strcmp(key, "Logged-Sync-Rpc-Error") == 0) a.log_sync_rpc_error = truth(value);
                else if (strcmp(key, "View-Create-Written") == 0) a.log_view_create_made = truth(value);
                else if (strcmp(key, "Device-Queue-Status") == 0) {
                    // Only a status of the enumeration is taken; another keeps the initial one.
                    int status = atoi(value);
                    if (status >= QUEUE_STATUS_INITIAL && status <= QUEUE_STATUS_LOCAL_COMPLETE)
                        a.device_queue_status = static_cast<device_queue_status_t>(status);
                }
                else if (strcmp(key, "Child-Proc-Start-Time") == 0) a.child_process_start_time = strtol(value, nullptr, 10);
                else if (strcmp(key, "Child-Pid") == 0) a.child_process_pid = strtol(value, nullptr, 10);
                else if (strcmp(key, "Attempt-Number") == 0) a.attempt_number = strtol(value, nullptr, 10);
                else if (strcmp(key, "Actioned-On-This-Node") == 0)
                    QZEventMan_add_to_event_node_list(e, &a.nodes_run_on, value, B_FALSE);
                else if (strcmp(key, "Attempted-On-This-Node") == 0)
                    QZEventMan_add_to_event_node_list(e, &a.nodes_attempted_run_on, value, B_FALSE);
                else if (strcmp(key, "Queue-Reason") == 0) set_text(&a.queue_reason, value);
            });
            fclose(m);
        }
    } else {
        QZEventMan_writelog(3, "%s NOT loading meta file - path is NULL\n", "[QuINF]");
    }

    qzm_eventq_node_t **link = head;
    while (*link != nullptr && (*link)->queued_utime <= e->queued_utime)
        link = &(*link)->next;
    e->next = *link;
    *link = e;
}

void QZEventMan_read_queue_from_disk(qzm_eventq_node_t **head)
{
    QZEventMan_writelog(1, "%s QZEventMan_read_queue_from_disk(): loading queue\n", "[QuINF]");
    std::string dir = queue_dir();
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        QZEventMan_writelog(1, "%s %s: opendir(%s) failed: %s\n", "[QuERR]", "QZEventMan_read_queue_from_disk",
                            dir.c_str(), strerror(errno));
        return;
    }
    unsigned long number = 0;
    std::set<std::string> seen;
    while (struct dirent *ent = readdir(d)) {
        if (strncmp(ent->d_name, "QZE-", 4) != 0)
            continue;
        std::string path = dir + ent->d_name;
        QZEventMan_add_to_request_queue(path.c_str(), head, ++number);
        seen.insert(path);
    }
    closedir(d);
    // A refused file that has gone is forgotten: a long-lived reader (the
    // server) keeps no record of every file it ever refused.
    for (auto it = refused.begin(); it != refused.end();)
        it = it->first.compare(0, dir.size(), dir) == 0 && seen.count(it->first) == 0 ? refused.erase(it) : std::next(it);
}

void QZEventMan_remove_queue_leftovers(time_t now)
{
    std::string dir = queue_dir();
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    std::set<std::string> names;
    while (struct dirent *ent = readdir(d))
        names.insert(ent->d_name);
    closedir(d);
    // A writer holds its TMP- file and the empty QZE- name for moments; a
    // minute is far beyond any write, however loaded the machine.
    const time_t leftover_age = 60;
    const time_t entry_age = 604800;
    for (const std::string &name : names) {
        std::string path = dir + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        time_t age = now - st.st_mtime;
        const char *why = nullptr;
        if (name.compare(0, 4, "TMP-") == 0 && age > leftover_age)
            why = "unfinished write";
        else if (name.compare(0, 4, "QZE-") == 0 && st.st_size == 0 && age > leftover_age)
            why = "empty entry file";
        else if (name.compare(0, 4, "MTA-") == 0 && age > leftover_age && names.count("QZE-" + name.substr(4)) == 0)
            why = "meta file without its entry";
        else if (name.compare(0, 4, "QZE-") == 0 && age > entry_age && refused.count(path) != 0)
            why = "refused entry older than 7 days";
        if (why == nullptr)
            continue;
        QZEventMan_writelog(0, "%s removing queue leftover %s (%s)\n", "[QuINF]", path.c_str(), why);
        unlink(path.c_str());
        refused.erase(path);
    }
}

int QZEventMan_load_queue_and_check_for_comstar_events(lunward_rpc_returned_data_t *)
{
    qzm_eventq_node_t *list = nullptr;
    QZEventMan_read_queue_from_disk(&list);
    int found = QZEventMan_check_for_outstanding_comstar_events(list) ? 1 : 0;
    QZEventMan_free_queue(&list);
    return found;
}

int QZEventMan_load_queue(lunward_rpc_returned_data_t *)
{
    qzm_eventq_node_t *list = nullptr;
    QZEventMan_read_queue_from_disk(&list);
    QZEventMan_free_queue(&list);
    return 0;
}
