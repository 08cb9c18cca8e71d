// Reading the queue back: the entry and meta files of the folder, in time
// order, and the procedures that load it for the server.
#include "lunward/lib/event_queue.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/file.h>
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

// The record of what the folder's readers have already reported: the entry
// files refused and the leftovers that could not be removed, each as it was
// then.  It lives in the folder itself, so the processor, every listing and
// the server report a file once between them and across restarts, and a
// file that changes is looked at (and reported) again.  One line a file:
// inode, modification time, size, what was reported, and the name in hex
// (a name may hold any byte but "/").  Readers and writers take a lock on
// the record; a clear of the queue takes it away with the files it names.
const char *const record_name = ".reported";

struct Reported {
    ino_t inode = 0;
    struct timespec mtime = {};
    off_t size = 0;
    bool refused = false;  // refused as an entry
    bool kept = false;     // its removal failed
    bool same(const struct stat &st) const
    {
        return inode == st.st_ino && mtime.tv_sec == st.st_mtim.tv_sec && mtime.tv_nsec == st.st_mtim.tv_nsec &&
               size == st.st_size;
    }
};
using record_t = std::map<std::string, Reported>;

std::string hex_of(const std::string &name)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : name) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

bool name_of_hex(const std::string &hex, std::string &name)
{
    if (hex.empty() || hex.size() % 2 != 0)
        return false;
    name.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        char pair[3] = {hex[i], hex[i + 1], '\0'};
        char *end = nullptr;
        unsigned long c = strtoul(pair, &end, 16);
        if (*end != '\0' || !isxdigit(static_cast<unsigned char>(pair[0])))
            return false;
        name += static_cast<char>(c);
    }
    return name.find('/') == std::string::npos;
}

record_t parse_record(const std::string &text)
{
    record_t record;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            break;  // a line cut short is no record
        std::string line = text.substr(at, end - at);
        at = end + 1;
        unsigned long long inode, size;
        long long sec, nsec;
        char what[8], hex[1024];
        std::string name;
        if (sscanf(line.c_str(), "%llu %lld %lld %llu %7s %1023s", &inode, &sec, &nsec, &size, what, hex) != 6 ||
            !name_of_hex(hex, name))
            continue;
        Reported r;
        r.inode = static_cast<ino_t>(inode);
        r.mtime.tv_sec = static_cast<time_t>(sec);
        r.mtime.tv_nsec = static_cast<long>(nsec);
        r.size = static_cast<off_t>(size);
        r.refused = strchr(what, 'r') != nullptr;
        r.kept = strchr(what, 'k') != nullptr;
        record[name] = r;
    }
    return record;
}

std::string record_text(const record_t &record)
{
    std::string text;
    for (const auto &[name, r] : record)
        appendf(text, "%llu %lld %lld %llu %s%s %s\n", static_cast<unsigned long long>(r.inode),
                static_cast<long long>(r.mtime.tv_sec), static_cast<long long>(r.mtime.tv_nsec),
                static_cast<unsigned long long>(r.size), r.refused ? "r" : "-", r.kept ? "k" : "",
                hex_of(name).c_str());
    return text;
}

std::string read_fd(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(fd, buffer, sizeof buffer, at)) > 0) {
        text.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

// The record, locked for a change: load, change, save.  Nothing here is fatal: a record that cannot be kept means at
// worst that a file is reported again.
class RecordLock {
public:
    RecordLock() : path_(queue_dir() + record_name)
    {
        // The file may be removed (emptied) by another process between our
        // open and our lock: then lock the one now under the name.
        for (int tries = 0; tries < 8 && fd_ < 0; tries++) {
            int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0)
                return;
            struct stat held, named;
            if (flock(fd, LOCK_EX) == 0 && fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
                stat(path_.c_str(), &named) == 0 && held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
                fd_ = fd;
                record = parse_record(read_fd(fd_));
            } else {
                close(fd);
            }
        }
    }
    // An empty record is removed while still locked: a process waiting
    // for the lock then finds the name gone and makes a new one.
    ~RecordLock()
    {
        if (fd_ < 0)
            return;
        if (record.empty())
            unlink(path_.c_str());
        close(fd_);
    }
    bool held() const { return fd_ >= 0; }
    void save()
    {
        if (fd_ < 0 || record.empty())
            return;
        std::string text = record_text(record);
        if (ftruncate(fd_, 0) != 0 || pwrite(fd_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
            QZEventMan_writelog(0, "%s unable to write %s: %s\n", "[QuERR]", path_.c_str(), strerror(errno));
    }
    record_t record;

private:
    std::string path_;
    int fd_ = -1;
};

// The record as last read by this process, read again when it has changed.
struct {
    bool loaded = false;
    struct stat st = {};
    record_t record;
} seen_record;

const record_t &current_record()
{
    std::string path = queue_dir() + record_name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        seen_record.loaded = false;
        seen_record.record.clear();
        return seen_record.record;
    }
    if (!seen_record.loaded || st.st_ino != seen_record.st.st_ino || st.st_size != seen_record.st.st_size ||
        st.st_mtim.tv_sec != seen_record.st.st_mtim.tv_sec || st.st_mtim.tv_nsec != seen_record.st.st_mtim.tv_nsec) {
        int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        seen_record.record.clear();
        if (fd >= 0) {
            if (flock(fd, LOCK_SH) == 0 && fstat(fd, &st) == 0)
                seen_record.record = parse_record(read_fd(fd));
            close(fd);
        }
        seen_record.loaded = true;
        seen_record.st = st;
    }
    return seen_record.record;
}

std::string base_of(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool refused_already(const std::string &path, const struct stat &st)
{
    const record_t &record = current_record();
    auto it = record.find(base_of(path));
    return it != record.end() && it->second.refused && it->second.same(st);
}

void refuse(const std::string &path, const struct stat &st, const std::string &why)
{
    RecordLock lock;
    Reported &r = lock.record[base_of(path)];
    // Another reader may have reported it since this one looked.
    if (lock.held() && r.refused && r.same(st))
        return;
    r = Reported{st.st_ino, st.st_mtim, st.st_size, true, false};
    lock.save();
    QZEventMan_writelog(0, "%s refused queue file %s: %s; it expires with the queue's old entries\n", "[QuERR]",
                        path.c_str(), why.c_str());
}

// The payload a QZE- file names (its Sys-Conf-Object), base name only;
// empty when it names none.
std::string payload_named(const std::string &path)
{
    struct stat st;
    FILE *f = open_regular(path.c_str(), &st);
    if (f == nullptr)
        return std::string();
    std::string payload;
    read_keys(f, [&payload](const char *key, const char *value) {
        if (strcmp(key, "Sys-Conf-Object") == 0)
            payload = value;
    });
    fclose(f);
    return QZEventMan_path_in_queue(payload.c_str()) ? base_of(payload) : std::string();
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
    if (lstat(path, &st) != 0 || refused_already(path, st))
        return;
    if (!S_ISREG(st.st_mode)) {
        refuse(path, st, "not a regular file");
        return;
    }
    if (st.st_size == 0)
        return;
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
    while (struct dirent *ent = readdir(d)) {
        if (strncmp(ent->d_name, "QZE-", 4) != 0)
            continue;
        std::string path = dir + ent->d_name;
        QZEventMan_add_to_request_queue(path.c_str(), head, ++number);
    }
    closedir(d);
}

void QZEventMan_remove_queue_leftovers(time_t now)
{
    std::string dir = queue_dir();
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    std::set<std::string> names;
    while (struct dirent *ent = readdir(d))
        if (strcmp(ent->d_name, ".") != 0 && strcmp(ent->d_name, "..") != 0)
            names.insert(ent->d_name);
    closedir(d);
    // A writer holds its TMP- file, the empty QZE- name, a payload copy not
    // yet named by its entry and the temporary file of a copy for moments;
    // a minute is far beyond any write, however loaded the machine.
    const time_t leftover_age = 60;
    const time_t entry_age = 604800;
    auto has_prefix = [](const std::string &name, const char *prefix) {
        return name.compare(0, strlen(prefix), prefix) == 0;
    };
    // Payloads that entries name, gathered only when an old payload asks.
    bool payloads_known = false;
    std::set<std::string> payloads;
    auto named = [&](const std::string &name) {
        if (!payloads_known) {
            for (const std::string &entry : names)
                if (has_prefix(entry, "QZE-"))
                    payloads.insert(payload_named(dir + entry));
            payloads_known = true;
        }
        return payloads.count(name) != 0;
    };

    RecordLock lock;
    bool changed = false;
    // What the record holds about files gone, or changed since, is dropped.
    for (auto it = lock.record.begin(); it != lock.record.end();) {
        struct stat st;
        bool same = names.count(it->first) != 0 && lstat((dir + it->first).c_str(), &st) == 0 && it->second.same(st);
        if (same) {
            ++it;
        } else {
            it = lock.record.erase(it);
            changed = true;
        }
    }
    for (const std::string &name : names) {
        std::string path = dir + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        const bool regular = S_ISREG(st.st_mode);
        time_t age = now - st.st_mtime;
        auto reported = lock.record.find(name);
        const char *why = nullptr;
        if (has_prefix(name, "TMP-") && age > leftover_age)
            why = "unfinished write";
        else if (has_prefix(name, ".copy-") && age > leftover_age)
            why = "unfinished copy";
        else if (has_prefix(name, "QZE-") && regular && st.st_size == 0 && age > leftover_age)
            why = "empty entry file";
        else if (has_prefix(name, "MTA-") && age > leftover_age && names.count("QZE-" + name.substr(4)) == 0)
            why = "meta file without its entry";
        else if (has_prefix(name, "JSO-") && age > leftover_age && !named(name))
            why = "payload no entry names";
        else if (has_prefix(name, "QZE-") && age > entry_age &&
                 (!regular || (reported != lock.record.end() && reported->second.refused)))
            why = "refused entry older than 7 days";
        if (why == nullptr)
            continue;
        // A folder dropped here under a queue name goes when empty; what
        // cannot go is said once and left.
        if ((S_ISDIR(st.st_mode) ? rmdir(path.c_str()) : unlink(path.c_str())) == 0) {
            QZEventMan_writelog(0, "%s removing queue leftover %s (%s)\n", "[QuINF]", path.c_str(), why);
            if (reported != lock.record.end()) {
                lock.record.erase(reported);
                changed = true;
            }
            continue;
        }
        int error = errno;
        if (reported != lock.record.end() && reported->second.kept)
            continue;
        QZEventMan_writelog(0, "%s unable to remove queue leftover %s (%s): %s; leaving it\n", "[QuERR]",
                            path.c_str(), why, strerror(error));
        Reported &r = lock.record[name];
        bool refused = r.refused;
        r = Reported{st.st_ino, st.st_mtim, st.st_size, refused, true};
        changed = true;
    }
    if (changed)
        lock.save();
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
