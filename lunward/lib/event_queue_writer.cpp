// Writing the queue: the text of entry and meta files, and the writer.
//
// An entry reaches the queue in one step: its MTA- meta file and the TMP-
// file of its text are written and synced, and then the TMP- file is
// renamed to the QZE- name, so the processor never reads half an entry nor
// an entry without its meta file, and an entry in place survives a crash.
// Any failure on that way removes what the writer made and reports it.  A
// meta file is replaced whole (a synced temporary file renamed over it) each
// time it changes, since the processor, the listing and the server read it
// while it is rewritten.
// Values are written one per line, so a value holding a line break (which
// would add keys of its own) is refused.
#include "lunward/lib/event_queue.h"

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <stdio.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "lunward/lib/event_log.h"
#include "lunward/lib/event_queue_internal.h"
#include "lunward/lib/version.h"

namespace {

using namespace event_queue;

std::string timestamp_block()
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    time_t seconds = time(nullptr);
    if (seconds == static_cast<time_t>(-1))
        seconds = 0;
    char when[64];
    if (ctime_r(&seconds, when) == nullptr)
        strcpy(when, "\n");
    std::string out;
    appendf(out, "#\n# Queue entry created: %s# LUNWARD Build ID: %s\n#\n", when, lunward_get_patch());
    appendf(out, "Event-Time:%ld\n", static_cast<long>(seconds));
    appendf(out, "Event-Time-Micro:%" PRIu64 "\n",
            static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec));
    return out;
}

std::string header_block(const char *comment, const qzm_eventq_node_t *entry)
{
    std::string out = timestamp_block();
    appendf(out, "#\n%s#\n# Event-Type-Str: \"%s\"\n#\nEvent-Type:%d\n", comment,
            QZEventMan_strevent_type(entry->event_type), static_cast<int>(entry->event_type));
    return out;
}

// The comment line of each type's entry file; null for types written empty.
std::string type_comment(const qzm_eventq_node_t *e)
{
    std::string c;
    switch (e->event_type) {
    case QZEVENT_zpool_cache_sync: appendf(c, "# ZPOOL cache sync for pool '%s'\n", e->pool_name ? e->pool_name : ""); break;
    case QZEVENT_device_retire: appendf(c, "# Device %sretire for '%s'\n", "", e->device_path ? e->device_path : ""); break;
    case QZEVENT_device_unretire: appendf(c, "# Device %sretire for '%s'\n", "un", e->device_path ? e->device_path : ""); break;
    case QZEVENT_PGW_sysconfig_sync_out: appendf(c, "# PGW sysconfig JSON object (%s)\n", "outbound"); break;
    case QZEVENT_PGW_sysconfig_sync_in: appendf(c, "# PGW sysconfig JSON object (%s)\n", "incoming"); break;
    case QZEVENT_PGW_public_event_sync_out: appendf(c, "# PGW public event JSON object (%s)\n", "outbound"); break;
    case QZEVENT_PGW_public_event_sync_in: appendf(c, "# PGW public event JSON object (%s)\n", "incoming"); break;
    case QZEVENT_PGW_comstar_event: c = "# PGW COMSTAR event\n"; break;
    case QZEVENT_QZM_public_event_sync_out: appendf(c, "# QZM-5 public event JSON object (%s)\n", "outbound"); break;
    case QZEVENT_QZM_public_event_sync_in: appendf(c, "# QZM-5 public event JSON object (%s)\n", "incoming"); break;
    case QZEVENT_QZM_public_event_machine_state: c = "# QZM-5 public event machine state changed to UP\n"; break;
    case QZEVENT_device_checker: c = "# Device checker event.\n"; break;
    case QZEVENT_QZM_zpool_import_in: c = "# QZM zpool import event (incoming)\n"; break;
    case QZEVENT_QZM_zpool_export_in: c = "# QZM zpool export event (incoming)\n"; break;
    case QZEVENT_vCenter_checker: c = "# vCenter checker event.\n"; break;
    case QZEVENT_vCenter_connection_lost: c = "# vCenter connection lost alert event.\n"; break;
    case QZEVENT_vCenter_connection_gained: c = "# vCenter connection gained alert event.\n"; break;
    case QZEVENT_sync_file: c = "# File sync event\n"; break;
    case QZEVENT_QZM_VIP_add_in: c = "# QZM VIP addition event.\n"; break;
    case QZEVENT_QZM_VIP_remove_in: c = "# QZM VIP remove event.\n"; break;
    case QZEVENT_QZM_VIP_modify_in: c = "# QZM VIP modify event.\n"; break;
    default: break;
    }
    return c;
}

bool writes_body(queue_entry_t type)
{
    return type != QZEVENT_undef && type != QZEVENT_zpool_destroy && type != QZEVENT_device_retire_in &&
           type != QZEVENT_device_unretire_in;
}

// The type's keys after the header.
std::string type_keys(const qzm_eventq_node_t *e)
{
    std::string k;
    auto key = [&k](const char *name, const char *value) { appendf(k, "%s:%s\n", name, value ? value : ""); };
    switch (e->event_type) {
    case QZEVENT_zpool_cache_sync:
        key("Pool-Name", e->pool_name);
        appendf(k, "Pool-GUID:%" PRIu64 "\n", static_cast<uint64_t>(e->pool_guid));
        break;
    case QZEVENT_device_retire:
    case QZEVENT_device_unretire:
        key("Device-Path", e->device_path);
        if (e->devid != nullptr)
            key("Devid", e->devid);
        break;
    case QZEVENT_PGW_sysconfig_sync_out:
    case QZEVENT_PGW_sysconfig_sync_in:
    case QZEVENT_PGW_public_event_sync_out:
    case QZEVENT_PGW_public_event_sync_in:
    case QZEVENT_QZM_public_event_sync_out:
    case QZEVENT_QZM_public_event_sync_in:
    case QZEVENT_QZM_zpool_import_in:
    case QZEVENT_QZM_zpool_export_in:
    case QZEVENT_QZM_VIP_add_in:
    case QZEVENT_QZM_VIP_remove_in:
    case QZEVENT_QZM_VIP_modify_in:
        key("Sys-Conf-Object", e->json_file_path);
        break;
    case QZEVENT_QZM_public_event_machine_state:
        if (e->json_file_path != nullptr)
            key("Sys-Conf-Object", e->json_file_path);
        break;
    case QZEVENT_PGW_comstar_event:
        key("Comstar-Name", e->comstar_name);
        key("Comstar-Operation", e->comstar_operation);
        key("Comstar-Object-Type", e->comstar_object_type);
        if (e->comstar_arg != nullptr)
            key("Comstar-Arg", e->comstar_arg);
        if (e->comstar_pool != nullptr)
            key("Comstar-Pool", e->comstar_pool);
        if (e->comstar_members != nullptr) {
            k += "#\n# Extra member argument - during an update, some members are removed\n"
                 "# - these are they as passed in on the command line.\n#\n";
            for (const qzm_eventq_arg_list_t *m = e->comstar_members; m != nullptr; m = m->next)
                key("Comstar-Members", m->member);
        }
        break;
    case QZEVENT_sync_file:
        if (e->sync_file_local != nullptr)
            key("Sync-File-Local", e->sync_file_local);
        if (e->sync_file_remote != nullptr)
            key("Sync-File-Remote", e->sync_file_remote);
        break;
    default:
        break;
    }
    return k;
}

bool entry_values_safe(const qzm_eventq_node_t *e)
{
    for (const char *v : {e->pool_name, e->device_path, e->devid, e->json_file_path, e->nodes, e->sync_file_local,
                          e->sync_file_remote, e->comstar_name, e->comstar_operation, e->comstar_object_type,
                          e->comstar_arg, e->comstar_pool, e->admin.queue_reason})
        if (breaks_line(v))
            return false;
    for (const qzm_eventq_arg_list_t *m = e->comstar_members; m != nullptr; m = m->next)
        if (breaks_line(m->member))
            return false;
    return true;
}

std::string meta_text(const qzm_eventq_node_t *e)
{
    const qzm_eventq_admin_node_t &a = e->admin;
    auto flag = [](bool_t v) { return QZEventMan_truth_string_value(v); };
    std::string m = timestamp_block();
    appendf(m, "#\n# Meta data file for queue file %s\n#\n", e->queue_file ? e->queue_file : "unknown");
    appendf(m, "#\n# Log file updated with message of event, i.e.:\n"
               "#   'attempting to send incoming sysconfig event JSON file...'\n#\nEvent-Received-Written:%s\n",
            flag(a.log_message_made));
    appendf(m, "#\n# Event payload details have been dumped to log file\n#\nPayload-Written:%s\n",
            flag(a.log_payload_made));
    appendf(m, "#\n# Comstar operation received log message, i.e.:\n"
               "#   \"*** COMSTAR event arrived in queue: delete:targetGroup->sysevent-test\"\n#\n"
               "COMSTAR-Event-Written:%s\n",
            flag(a.log_comstar_made));
    appendf(m, "#\n# Rsync failed log message.\n#\nRsync-Failed-Written:%s\n", flag(a.log_rsync_made));
    appendf(m, "#\n# RPC connection error occurred during COMSTAR sync log message.\n#\nLogged-Sync-Rpc-Error:%s\n",
            flag(a.log_sync_rpc_error));
    appendf(m, "#\n# View create event received log message.\n#\nView-Create-Written:%s\n",
            flag(a.log_view_create_made));
    appendf(m, "#\n# Device queue status: %s.\n#\nDevice-Queue-Status:%d\n",
            QZEventMan_str_queue_status(a.device_queue_status), static_cast<int>(a.device_queue_status));
    appendf(m, "#\n# Child process start time.\n#\nChild-Proc-Start-Time:%ld\n", a.child_process_start_time);
    appendf(m, "#\n# Child process PID, -1 for no PID.\n#\nChild-Pid:%ld\n", a.child_process_pid);
    appendf(m, "#\n# Number of attempts to run in queue.\n#\nAttempt-Number:%ld\n", a.attempt_number);
    if (a.nodes_run_on != nullptr) {
        m += "#\n# Nodes that this event has been run on.\n#\n";
        for (const qzm_eventq_node_list_t *n = a.nodes_run_on; n != nullptr; n = n->next)
            appendf(m, "Actioned-On-This-Node:%s\n", n->node ? n->node : "");
    }
    if (a.nodes_attempted_run_on != nullptr) {
        m += "#\n# Nodes that this event has been attempted to be run on.\n#\n";
        for (const qzm_eventq_node_list_t *n = a.nodes_attempted_run_on; n != nullptr; n = n->next)
            appendf(m, "Attempted-On-This-Node:%s\n", n->node ? n->node : "");
    }
    if (a.queue_reason != nullptr)
        appendf(m, "#\n# Reason this entry is in the queue.\n#\nQueue-Reason:%s\n", a.queue_reason);
    return m;
}


}  // namespace

namespace event_queue {

bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

int write_meta(qzm_eventq_node_t *e, bool force)
{
    if ((!e->admin.modified && !force) || e->admin.queue_file_removed)
        return -1;
    if (e->meta_file_path == nullptr) {
        QZEventMan_writelog(3, "%s *** meta_file_path is NULL, not updating.\n", "[QuINF]");
        return -1;
    }
    // The path was read from a file of the folder: never write outside it.
    if (!QZEventMan_path_in_queue(e->meta_file_path))
        return -1;
    // Readers race every rewrite: they see the old text or the new one,
    // never a part, and a crash leaves one of the two.
    // A failure is said: the file keeps the state before this change (the
    // nodes an entry ran on, its status), and the entry stays marked
    // modified, so freeing the list tries again.
    auto failed = [e](int error) {
        QZEventMan_writelog(0, "%s unable to update meta file %s: %s\n", "[QuERR]", e->meta_file_path,
                            strerror(error));
        return -1;
    };
    std::string temp;
    int fd = create_unique("TMP-", temp);
    if (fd < 0)
        return failed(errno);
    int error = 0;
    if (fchmod(fd, 0644) != 0 || !write_all(fd, meta_text(e)) || fsync(fd) != 0)
        error = errno != 0 ? errno : EIO;
    if (close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && rename(temp.c_str(), e->meta_file_path) == 0)
        return 0;
    if (error == 0)
        error = errno;
    unlink(temp.c_str());
    return failed(error);
}

int create_unique(const char *prefix, std::string &path)
{
    path = queue_dir() + prefix + "XXXXXX";
    int fd = mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0)
        path.clear();
    return fd;
}

std::string make_queue_name(const char *prefix)
{
    std::string path;
    int fd = create_unique(prefix, path);
    if (fd >= 0)
        close(fd);
    return path;
}

}  // namespace event_queue

using namespace event_queue;

void QZEventMan_add_queue_timestamp(FILE *stream)
{
    fputs(timestamp_block().c_str(), stream);
}

void QZEventMan_add_queue_header(FILE *stream, const char *comment, const qzm_eventq_node_t *entry)
{
    fputs(header_block(comment, entry).c_str(), stream);
}


namespace {

// Both files are handed to the disc before the first one is waited for, so
// one journal commit usually carries the two of them: the second wait finds
// its file already on the disc.
bool sync_both(int meta_fd, int entry_fd)
{
    for (int fd : {meta_fd, entry_fd})
        if (fd >= 0)
            sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    for (int fd : {meta_fd, entry_fd})
        if (fd >= 0 && fdatasync(fd) != 0)
            return false;
    return true;
}

enum class attempt_result { written, failed, name_taken };

// One try at writing the entry under a fresh name.  The meta file is made
// under its final MTA- name, which reserves the entry's suffix: no reader
// opens it before the QZE- name exists, so it is written in place.  The
// entry text goes to a TMP- file.  Both are synced, then the TMP- file is
// renamed to the QZE- name of the same suffix, never over an existing one
// (an entry of a type without a meta file may hold that name).  `made`
// collects what a failure must remove.
attempt_result write_attempt(qzm_eventq_node_t *entry, bool want_meta, std::vector<std::string> &made)
{
    const bool body = writes_body(entry->event_type);
    std::string meta_path, tmp_path;
    int meta_fd = -1, tmp_fd = -1;
    auto close_all = [&]() {
        bool ok = true;
        for (int *fd : {&meta_fd, &tmp_fd})
            if (*fd >= 0) {
                ok = close(*fd) == 0 && ok;
                *fd = -1;
            }
        return ok;
    };
    // Made and recorded for removal on failure; false (logged) when no
    // name could be made.
    auto make = [&](const char *prefix, std::string &path, int &fd) {
        fd = create_unique(prefix, path);
        if (fd < 0) {
            QZEventMan_writelog(0, "%s unable to make a queue file name in %s: %s\n", "[QuERR]",
                                queue_dir().c_str(), strerror(errno));
            return false;
        }
        made.push_back(path);
        return true;
    };
    if (body && !make("MTA-", meta_path, meta_fd))
        return attempt_result::failed;
    if (!make("TMP-", tmp_path, tmp_fd)) {
        close_all();
        return attempt_result::failed;
    }
    const std::string suffix = body ? meta_path.substr(meta_path.rfind("MTA-") + 4)
                                    : tmp_path.substr(tmp_path.rfind("TMP-") + 4);
    const std::string qze_path = queue_dir() + "QZE-" + suffix;

    std::string text;
    if (body) {
        text = header_block(type_comment(entry).c_str(), entry) + type_keys(entry);
        appendf(text, "Meta-File-Path:%s\n", meta_path.c_str());
        set_text(&entry->meta_file_path, meta_path.c_str());
        if (want_meta) {
            if (fchmod(meta_fd, 0644) != 0 || !write_all(meta_fd, meta_text(entry))) {
                QZEventMan_writelog(0, "%s unable to write meta file %s: %s\n", "[QuERR]", meta_path.c_str(),
                                    strerror(errno));
                close_all();
                return attempt_result::failed;
            }
        } else {
            // Nothing to record yet: the name only reserved the suffix.
            close(meta_fd);
            meta_fd = -1;
            unlink(meta_path.c_str());
            made.erase(made.begin());
        }
    } else if (entry->event_type == QZEVENT_device_retire_in || entry->event_type == QZEVENT_device_unretire_in) {
        QZEventMan_writelog(0, "%s GOT device retire/unretire as incoming from remote node\n", "[EvINF]");
    }
    if (entry->nodes != nullptr)
        appendf(text, "Nodes-To-Send-To:%s\n", entry->nodes);
    bool ok = write_all(tmp_fd, text) && sync_both(meta_fd, tmp_fd);
    ok = close_all() && ok;
    if (!ok) {
        QZEventMan_writelog(0, "%s unable to write queue file %s: %s\n", "[QuERR]", tmp_path.c_str(),
                            strerror(errno));
        return attempt_result::failed;
    }
    QZEventMan_writelog(3, "%s rename '%s' --> '%s'\n", "[EvINF]", tmp_path.c_str(), qze_path.c_str());
    if (renameat2(AT_FDCWD, tmp_path.c_str(), AT_FDCWD, qze_path.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST)
            return attempt_result::name_taken;
        QZEventMan_writelog(0, "%s rename '%s' --> '%s' failed: %s\n", "[QuERR]", tmp_path.c_str(),
                            qze_path.c_str(), strerror(errno));
        return attempt_result::failed;
    }
    return attempt_result::written;
}

}  // namespace

int QZEventMan_write_to_on_disc_queue(qzm_eventq_node_t *entry)
{
    if (entry == nullptr)
        return 0;
    if (!entry_values_safe(entry)) {
        QZEventMan_writelog(0, "%s refused queue entry with a line break in a value\n", "[QuERR]");
        QZEventMan_free_queue_node(entry);
        return 1;
    }
    bool want_meta = true;
    if (writes_body(entry->event_type)) {
        if (entry->admin.queue_reason == nullptr)
            set_reason_f(entry, "New event in queue - awaiting processing");
        else
            want_meta = entry->admin.modified;
    }
    // A suffix whose QZE- name is taken is given up and another one made;
    // the names are random, so a second clash is already unlikely.
    int result = 1;
    for (int attempt = 0; attempt < 8; attempt++) {
        std::vector<std::string> made;
        attempt_result r = write_attempt(entry, want_meta, made);
        if (r == attempt_result::written) {
            result = 0;
            break;
        }
        for (const std::string &path : made)
            unlink(path.c_str());
        if (r == attempt_result::failed)
            break;
    }
    QZEventMan_free_queue_node(entry);
    return result;
}
