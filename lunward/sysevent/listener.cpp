// System-event listener.  Events arrive on the event library's delivery
// thread, one at a time; this file's callback only builds queue entries, so
// the queue processor, a separate process, does every slow step.
#include "lunward/sysevent/listener.h"
#include "lunward/sysevent/log_text.h"
#include "lunward/sysevent/entries.h"

#include "lunward/lib/event_log.h"
#include "lunward/lib/event_queue.h"
#include "lunward/sysevent/device_path.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <strings.h>

namespace {

// Subscribes to ZFS and device events and turns some of them into entries of the on-disc queue.
// QZEventMan_event_loop binds the handler, which reads an event's attributes and passes them on by
// class: pool configuration changes and device retire or unretire events are queued, the rest are
// at most logged. The functions at the end are separate from that path: they keep a list, owned by
// the caller, of recent retire and unretire records, which are added, looked up by device path and
// dropped by age.
const char *zfs_subclasses[] = {"ESC_ZFS_config_sync", "ESC_ZFS_pool_destroy", "ESC_ZFS_pool_import",
                                "ESC_ZFS_vdev_remove", "ESC_ZFS_vdev_remove_aux", "ESC_ZFS_vdev_remove_dev"};
// The last two are subscribed to, but status_event only logs the devid lookup for them and queues
// nothing.
const char *status_subclasses[] = {"ESC_dev_retire", "ESC_dev_unretire", "ESC_dev_dle", "ESC_dev_eject_request"};
const char *add_subclasses[] = {"disk"};
const char *remove_subclasses[] = {"disk"};

// One row for each event class, used for the subscribe call and for the log lines after it.
struct Subscription {
    const char *event_class;
    const char **subclasses;
    // Must equal the length of the subclass array, because the pointer carries no length and the
    // loop in QZEventMan_event_loop reads this many names.
    int count;
} subscriptions[] = {
    {"EC_zfs", zfs_subclasses, 6},
    {"EC_dev_status", status_subclasses, 4},
    {"EC_dev_add", add_subclasses, 1},
    {"EC_dev_remove", remove_subclasses, 1},
};

// Gives null when the name is missing or is not a string. The text belongs to the list: callers
// must not free it, nor use it after nvlist_free.
char *lookup_string(const nvlist_t *list, const char *name)
{
    char *value = nullptr;
    return nvlist_lookup_string(list, name, &value) == 0 ? value : nullptr;
}

// Builds and queues a retire or unretire entry. failure is a format string and must take exactly
// three strings: the tag, the colour and the reset code.
void queue_device_event(queue_entry_t type, const char *path, const char *devid, const char *failure)
{
    qzm_eventq_node_t *entry = QZEventMan_create_device_event_node(type, path, devid);
    if (entry == nullptr) {
        QZEventMan_writelog(0, failure, "[EvERR]", RED, RESET);
        return;
    }
    QZEventMan_write_to_on_disc_queue(entry);
}

// A missing pool name or guid is logged but does not end the function, since the removal branch
// can still report the rest; the guid then stays 0.
void zfs_event(const char *subclass, const nvlist_t *attrs)
{
    char *pool = lookup_string(attrs, "pool_name");
    if (pool == nullptr)
        QZEventMan_writelog(0, "%s unable to get pool name\n", "[EvERR]");
    uint64_t guid = 0;
    if (nvlist_lookup_uint64(attrs, "pool_guid", &guid) != 0)
        QZEventMan_writelog(0, "%s unable to get pool guid\n", "[EvERR]");
    if (strcmp(subclass, "ESC_ZFS_config_sync") == 0) {
        QZEventMan_writelog(0, "%s %sZFS cache sync event received for pool '%s', guid '%lu'%s\n", "[EvINF]", MAGENTA,
                            pool != nullptr ? pool : "unknown", static_cast<unsigned long>(guid), RESET);
        // Nothing can be copied for a pool without a name: no entry.
        if (pool == nullptr)
            return;
        qzm_eventq_node_t *entry = QZEventMan_create_zpool_cache_sync_node(QZEVENT_zpool_cache_sync, pool, guid);
        if (entry == nullptr) {
            QZEventMan_writelog(0, "%s %sfailed to create zpool cache sync node!%s\n", "[EvERR]", RED, RESET);
            return;
        }
        QZEventMan_write_to_on_disc_queue(entry);
    } else if (strncmp(subclass, "ESC_ZFS_vdev_remove", 19) == 0) {
        // The 19 characters compared are the whole of "ESC_ZFS_vdev_remove", so the forms ending
        // in _aux and _dev come here too. Removals are logged and not queued.
        QZEventMan_writelog(0, "%s VDEV remove event: %s/%s\n", "[EvINF]", "EC_zfs", subclass);
        char *vdev = lookup_string(attrs, "vdev_path");
        if (vdev == nullptr)
            QZEventMan_writelog(0, "%s unable to get vdev path\n", "[EvERR]");
        uint64_t vdev_guid = 0;
        if (nvlist_lookup_uint64(attrs, "vdev_guid", &vdev_guid) != 0)
            QZEventMan_writelog(0, "%s unable to get vdev guid\n", "[EvERR]");
        QZEventMan_writelog(0, "%s %sZFS VDEV removal received for pool '%s', guid '%lu'%s\n", "[EvINF]", RED,
                            pool != nullptr ? pool : "unknown", static_cast<unsigned long>(guid), RESET);
        QZEventMan_writelog(0, "%s %sZFS VDEV path is '%s', with guid '%lu'%s\n", "[EvINF]", RED,
                            vdev != nullptr ? vdev : "unknown", static_cast<unsigned long>(vdev_guid), RESET);
    } else if (QZEventMan_getdebug() > 1) {
        // Pool destroy and import events end up here, so they leave a trace only at debug level 2
        // or above.
        QZEventMan_writelog(0, "%s Unhandled sub class: %s/%s\n", "[EvINF]", "EC_zfs", subclass);
    }
}

// Handles device status events. The physical path identifies the device, so an event without one
// is dropped without a log line.
void status_event(const char *subclass, const nvlist_t *attrs)
{
    char *path = lookup_string(attrs, "phys_path");
    if (path == nullptr)
        return;
    char *name = lookup_string(attrs, "dev_name");
    // Starts as null so that a failed lookup can be told from a good one, and so that the free at
    // the end is harmless when nothing was found.
    char *devid = nullptr;
    QZEventMan_device_to_devid(path, &devid);
    if (devid != nullptr)
        QZEventMan_writelog(0, "%s device '%s' resolves to devid '%s'\n", "[QuINF]", path, devid);
    else
        QZEventMan_writelog(0, "%s %sunable to resolve devid for device '%s'%s\n", "[QuINF]", RED, path, RESET);
    // Anything that is neither of these two has already had its devid logged and falls through to
    // the free.
    bool retire = strcmp(subclass, "ESC_dev_retire") == 0;
    bool unretire = strcmp(subclass, "ESC_dev_unretire") == 0;
    if (retire || unretire) {
        QZEventMan_writelog(0,
                            retire ? "%s %sreceived device retire event for device '%s'%s\n"
                                   : "%s %sreceived device unretire event for device '%s'%s\n",
                            "[EvINF]", YELLOW, path, RESET);
        // The device name is used for this log line only; a missing one doesn't stop the entry
        // from being queued.
        if (name != nullptr)
            QZEventMan_writelog(0, "%s %sdevice '%s' dev name is '%s'%s\n", "[EvINF]", retire ? BLUE : YELLOW, path,
                                name, RESET);
        // The entry keeps the event's own path; the script converts it again.
        queue_device_event(retire ? QZEVENT_device_retire : QZEVENT_device_unretire, path, devid,
                           retire ? "%s %sfailed to create device retire event node!%s\n"
                                  : "%s %sfailed to create device unretire event node!%s\n");
    }
    // The devid was allocated for this call, unlike path and name, which belong to the attribute
    // list.
    free(devid);
}

}  // namespace

// Logs the name and type of each attribute, but not its value. The handler calls it only at debug
// level 2 or above.
void QZEventMan_nvlist_dump_names(const nvlist_t *list)
{
    // Indexed by the type number, so the order matters: type 9 prints "string". The 26 names match
    // the bound tested in the loop, and a name added here needs that bound raised too.
    static const char *names[] = {"unknown - 0", "boolean", "byte", "int16", "uint16", "int32", "unit32", "int64",
                                  "uint64", "string", "byte_array", "int16_array", "uint16_array", "int32_array",
                                  "uint32_array", "int64_array", "uint64_array", "string_array", "hrtime", "nvlist",
                                  "nvlist_array", "boolean_value", "int8", "uint8", "boolean_array", "int8_array"};
    if (list == nullptr) {
        QZEventMan_writelog(0, "%s   nvlist_dump_names: could not resolve nvl_priv pointer\n", "[EvINF]");
        return;
    }
    QZEventMan_writelog(0, "%s   nvlist_dump_names:NVLIST->version = '%d'\n", "[EvINF]", 0);
    // Passing null asks for the first pair and passing a pair asks for the one after it; null
    // comes back at the end, so an empty list logs no pairs.
    for (nvpair_t *p = nvlist_next_nvpair(list, nullptr); p != nullptr; p = nvlist_next_nvpair(list, p)) {
        int type = nvpair_type(p);
        QZEventMan_writelog(0, "%s   nvlist_dump_names:NVLIST->name    = '%s', type = '%s'\n", "[EvINF]",
                            nvpair_name(p),
                            type >= 0 && type < 26 ? names[type] : "unknown - not in case");
    }
}

// The callback given to the event library. It holds the attribute list for the length of one event
// and hands it to the function for the event's class.
void QZEventMan_qz_sysevent_handler(sysevent_t *event)
{
    const char *cls = sysevent_get_class_name(event);
    const char *subclass = sysevent_get_subclass_name(event);
    if (QZEventMan_getdebug() > 0) {
        char *vendor = sysevent_get_vendor_name(event);
        QZEventMan_writelog(0, "%s %sevent handler called for class %s:%s, vendor %s%s\n", "[EvINF]", BLUE, cls,
                            subclass, vendor != nullptr ? vendor : "unknown", RESET);
        // The vendor name is a copy that the caller must free; the class and subclass names belong
        // to the event and are not freed.
        free(vendor);
    }
    nvlist_t *attrs = nullptr;
    int rc = sysevent_get_attr_list(event, &attrs);
    // Without attributes there is no device or pool to act on, so the event is dropped. No list
    // was obtained, so there is none to free.
    if (rc != 0) {
        QZEventMan_writelog(1, "%s sysevent_get_attr_list() failed - %s\n", "[EvERR]", strerror(rc));
        return;
    }
    if (QZEventMan_getdebug() > 1)
        QZEventMan_nvlist_dump_names(attrs);
    if (strcmp(cls, "EC_zfs") == 0) {
        zfs_event(subclass, attrs);
    } else if (strcmp(cls, "EC_dev_status") == 0) {
        status_event(subclass, attrs);
    } else if (strcmp(cls, "EC_dev_add") == 0 || strcmp(cls, "EC_dev_remove") == 0) {
        // Disk add and remove events are only logged, and only when both the path and the name are
        // present.
        char *path = lookup_string(attrs, "phys_path");
        char *name = lookup_string(attrs, "dev_name");
        if (path != nullptr && name != nullptr) {
            if (strcmp(cls, "EC_dev_remove") == 0) {
                QZEventMan_writelog(0, "%s EC_DEV_REMOVE[DISK] path/name: '%s' '%s'\n", "[QuINF]", path, name);
            } else {
                char **ids = nullptr;
                uint_t count = 0;
                // An add event is logged with its path only if it carries the devid array;
                // otherwise just the failed lookup is noted.
                if (nvlist_lookup_string_array(attrs, "prop-devid", &ids, &count) != 0) {
                    QZEventMan_writelog(2, "%s lookup %sdevid string array failed.\n", "[EvINF]", "prop-");
                } else {
                    QZEventMan_writelog(0, "%s EC_DEV_ADD[DISK] path/name: '%s' '%s'\n", "[QuINF]", path, name);
                    for (uint_t i = 0; i < count; i++)
                        QZEventMan_writelog(0, "%s EC_DEV_ADD[DISK]  devid: %s\n", "[QuINF]", ids[i]);
                }
            }
        }
    }
    // Must stay last: the strings looked up above, in this function and in the two it calls, point
    // into this list.
    nvlist_free(attrs);
}

// Binds, subscribes and then stays here for good. The outcome is reported through bound, called
// once with 0 or an error number; the function returns only when binding fails, and then with 0,
// so the return value doesn't show the failure.
int QZEventMan_event_loop(void (*bound)(int error))
{
    sysevent_handle_t *handle = sysevent_bind_handle(QZEventMan_qz_sysevent_handler);
    if (handle == nullptr) {
        // Saved at once, because the folder lookup and the logging that follow may change errno.
        int err = errno;
        char folder[PATH_MAX];
        sysevent_event_folder(folder, sizeof folder);
        QZEventMan_writelog(0, "%s Failed to bind to sysevent daemon - %s (event folder '%s').\n", "[EvERR]",
                            strerror(err), folder);
        // To the callback 0 means success, so a failure that left errno at 0 is passed on as
        // ENOENT.
        if (bound != nullptr)
            bound(err != 0 ? err : ENOENT);
        return 0;
    }
    QZEventMan_writelog(0, "%s %sBind to sysevent daemon succeeded.%s\n", "[EvINF]", GREEN, RESET);
    for (auto &s : subscriptions) {
        // A class that can't be subscribed to is logged and skipped. The others are still tried,
        // and bound is still called with 0 afterwards.
        if (sysevent_subscribe_event(handle, s.event_class, s.subclasses, s.count) != 0) {
            QZEventMan_writelog(0, "%s %sSubscribe to '%s' failed.%s\n", "[EvERR]", RED, s.event_class, RESET);
            continue;
        }
        QZEventMan_writelog(0, "%s %sSubscribe to '%s' succeeded, subclasses:%s\n", "[EvINF]", GREEN, s.event_class,
                            RESET);
        for (int i = 0; i < s.count; i++)
            QZEventMan_writelog(0, "%s   %s'%s:%s'%s\n", "[EvINF]", GREEN, s.event_class, s.subclasses[i], RESET);
    }
    QZEventMan_writelog(0, "%s %s=============== %sStart complete%s%s ===============%s\n", "[EvINF]", GREEN, BOLD,
                        RESET, GREEN, RESET);
    if (bound != nullptr)
        bound(0);
    // Events arrive on the library's thread, so this one only has to keep the process alive. pause
    // returns after a signal has been handled, hence the loop.
    for (;;)
        pause();
}

// Makes a record with its own copies of both strings, so the caller keeps its originals. Either
// may be null. The result is null only when the record itself can't be allocated.
qzm_event_cache_node_t *QZEventMan_malloc_event_cache_node(int type, const char *device_path, const char *devid)
{
    auto *r = static_cast<qzm_event_cache_node_t *>(calloc(1, sizeof(qzm_event_cache_node_t)));
    if (r == nullptr)
        return nullptr;
    r->event_type = type;
    r->device_path = device_path != nullptr ? strdup(device_path) : nullptr;
    r->devid = devid != nullptr ? strdup(devid) : nullptr;
    // The age tested by QZEventMan_purge_event_cache is counted from this moment.
    r->created = time(nullptr);
    return r;
}

// Puts the record at the tail, and from then on the list owns it. Its next pointer must be null,
// as it is from QZEventMan_malloc_event_cache_node, because nothing here sets it.
void QZEventMan_add_to_event_cache_queue(qzm_event_cache_node_t **head, qzm_event_cache_node_t *record)
{
    // Logged before the walk, since the loop moves head and an empty list could no longer be told
    // from a filled one.
    QZEventMan_writelog(1, *head == nullptr ? "%s adding cache record for %s to queue at head.\n"
                                            : "%s adding cache record for %s to queue at tail.\n",
                        "[QuINF]", QZEventMan_strevent_type(record->event_type));
    while (*head != nullptr)
        head = &(*head)->next;
    *head = record;
}

// Returns 1 when the list holds a record of the same kind for the entry's device. A retire entry
// matches records of type device_retire_in or device_retire but not the unretire ones, and the
// other way round; other entry types give 0.
int QZEventMan_lookup_device_in_event_cache_queue(qzm_event_cache_node_t *const *head, const qzm_eventq_node_t *entry)
{
    if (entry->device_path == nullptr)
        return 0;
    int incoming;
    if (entry->event_type == QZEVENT_device_retire)
        incoming = QZEVENT_device_retire_in;
    else if (entry->event_type == QZEVENT_device_unretire)
        incoming = QZEVENT_device_unretire_in;
    else
        return 0;
    // Paths are compared without regard to case, so "/pci@0/disk@A" matches "/pci@0/disk@a".
    // Records without a path are passed over before the comparison, which needs two strings.
    for (const qzm_event_cache_node_t *r = *head; r != nullptr; r = r->next)
        if ((r->event_type == incoming || r->event_type == static_cast<int>(entry->event_type)) &&
            r->device_path != nullptr && strcasecmp(r->device_path, entry->device_path) == 0)
            return 1;
    return 0;
}

// Drops records more than 60 seconds old. The caller passes the time to measure against, or -1 for
// the current time; if that can't be read, nothing is removed.
void QZEventMan_purge_event_cache(qzm_event_cache_node_t **head, time_t now)
{
    static std::mutex cache_lock;
    if (now == -1 && (now = time(nullptr)) == -1)
        return;
    std::lock_guard<std::mutex> guard(cache_lock);
    // p is the address of the link that leads to the current record, so removing the first one
    // updates the caller's head with no special case.
    for (qzm_event_cache_node_t **p = head; *p != nullptr;) {
        qzm_event_cache_node_t *r = *p;
        long age = static_cast<long>(now - r->created);
        if (r->event_type == QZEVENT_device_retire_in || r->event_type == QZEVENT_device_unretire_in)
            QZEventMan_writelog(2, "%s checking event cache record type '%s' for device '%s' (%ld seconds old).\n",
                                "[QuINF]", QZEventMan_strevent_type(r->event_type),
                                r->device_path != nullptr ? r->device_path : "", age);
        // A record created at 1000 is kept at 1060 and removed at 1061. If the clock has been set
        // back the age is negative and the record stays.
        if (age > 60) {
            QZEventMan_writelog(0, "%s%s expiring entry for device retire/unretire %s%s\n", "[QuINF]", RED,
                                r->device_path != nullptr ? r->device_path : "", RESET);
            *p = r->next;
            // Freed only after the link has been moved past it. p stays where it is, as it already
            // leads to the following record.
            QZEventMan_free_event_cache_node(r);
        } else {
            p = &r->next;
        }
    }
}

// Frees one record and its strings but not the records after it, so it must be taken out of its
// list first. Null is accepted.
void QZEventMan_free_event_cache_node(qzm_event_cache_node_t *record)
{
    if (record == nullptr)
        return;
    free(record->device_path);
    free(record->devid);
    free(record);
}
