// System events as files in the node's state folder.  Delivery polls the
// folder: an event file is complete once renamed in, so a reader never sees
// half an event, and the name order (time first) is the posting order.
#include "libsysevent.h"

#include "nvpair_json.h"
#include "platform_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// One event in memory, filled by parse_event. The class and subclass getters return pointers into
// these strings, so the struct has to outlive any use of their results.
struct sysevent {
    std::string event_class, subclass, vendor;
    // Tells an event that names no vendor from one whose vendor is an empty text.
    bool has_vendor = false;
    nlohmann::json attributes;
};

struct sysevent_handle {
    void (*callback)(sysevent_t *) = nullptr;
    std::string folder;
    // Guards subscriptions and changed, which the caller's thread writes while the delivery thread
    // reads them. The callback and folder need no lock: they are set before the thread starts and
    // stay as they are.
    std::mutex lock;
    std::map<std::string, std::set<std::string>> subscriptions;
    // When the subscriptions last changed: a caller binds first and then
    // subscribes class by class, and an event must not be dropped as
    // unwanted between those calls.
    std::chrono::steady_clock::time_point changed = std::chrono::steady_clock::now();
    std::atomic<bool> stop{false};
    std::thread thread;
};

namespace {

std::string event_folder()
{
    return qzmplatform::state_file("sysevent");
}

// How long the subscriptions must stay unchanged before an event that none
// of them wants is taken as unwanted and dropped.
constexpr auto settle_time = std::chrono::seconds(1);

// False as long as nothing is subscribed, so a handle without subscriptions keeps its files
// however long it waits. Each subscription restarts the wait: with calls at 0 s and 0.8 s, events
// can be dropped from 1.8 s on.
bool settled(sysevent_handle *h)
{
    std::lock_guard<std::mutex> guard(h->lock);
    return !h->subscriptions.empty() && std::chrono::steady_clock::now() - h->changed >= settle_time;
}

bool subscribed(sysevent_handle *h, const sysevent &e)
{
    std::lock_guard<std::mutex> guard(h->lock);
    // A class that matches without the subclass does not end the search, because an EC_ALL entry
    // further on may still want the event.
    for (const auto &[cls, subs] : h->subscriptions)
        if (cls == EC_ALL || cls == e.event_class)
            if (subs.count(EC_SUB_ALL) != 0 || subs.count(e.subclass) != 0)
                return true;
    return false;
}

// Class and subclass must be texts, or the result is false with `e` untouched. A vendor or
// attributes of the wrong type count as missing.
bool parse_event(const std::string &text, sysevent &e)
{
    // With exceptions turned off, bad JSON gives a discarded value, which fails the is_object test
    // below. That test and each contains come before the matching [], which would throw on a
    // non-object and insert a missing key.
    nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_object() || !j.contains("class") || !j["class"].is_string() || !j.contains("subclass") ||
        !j["subclass"].is_string())
        return false;
    e.event_class = j["class"].get<std::string>();
    e.subclass = j["subclass"].get<std::string>();
    if (j.contains("vendor") && j["vendor"].is_string()) {
        e.vendor = j["vendor"].get<std::string>();
        e.has_vendor = true;
    }
    e.attributes = j.contains("attributes") && j["attributes"].is_object() ? j["attributes"] : nlohmann::json::object();
    return true;
}

// A file that cannot be opened gives an empty text, which does not parse, and so counts as no
// event.
bool read_event(const std::string &path, sysevent &e)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return parse_event(text.str(), e);
}

// The body of the handle's thread. Each round lists the folder afresh and works through the names
// until one has to wait. If A is unwanted and B wanted, B is held back until the subscriptions
// have settled and A is removed.
void deliver(sysevent_handle *h)
{
    while (!h->stop) {
        std::vector<std::string> names;
        // A folder that cannot be opened gives a round without names, and the next round tries
        // again.
        if (DIR *d = opendir(h->folder.c_str())) {
            while (struct dirent *ent = readdir(d))
                if (ent->d_name[0] != '.')
                    names.emplace_back(ent->d_name);
            closedir(d);
        }
        // readdir promises no order. The posting time is padded with zeros to a fixed width, so
        // sorting as text also sorts by time.
        std::sort(names.begin(), names.end());
        for (const auto &name : names) {
            if (h->stop)
                return;
            std::string path = h->folder + "/" + name;
            sysevent e;
            bool is_event = read_event(path, e);
            if (is_event && subscribed(h, e)) {
                // Called without the lock, so a callback may itself subscribe. The file is removed
                // only after the callback returns: if the process ends in between, the event is
                // delivered again after the next bind.
                h->callback(&e);
            } else if (!settled(h)) {
                // Perhaps wanted by a subscription still to come: stop here,
                // so that events are never delivered out of order.
                break;
            }
            // A file that is no event is dropped like an unsubscribed one.
            unlink(path.c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

size_t sysevent_event_folder(char *buffer, size_t size)
{
    std::string folder = event_folder();
    // With size 0 the buffer is not touched and may be null. A result of `size` or more means the
    // path was cut: 20 characters into a buffer of 8 leave 7 and the terminator, and return 20.
    if (size > 0)
        snprintf(buffer, size, "%s", folder.c_str());
    return folder.size();
}

sysevent_handle_t *sysevent_bind_handle(void (*callback)(sysevent_t *event))
{
    if (callback == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::string folder = event_folder();
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        errno = ENOENT;
        return nullptr;
    }
    auto *h = new (std::nothrow) sysevent_handle;
    if (h == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    h->callback = callback;
    h->folder = folder;
    // If no thread can be started, the member is still not joinable and the handle can be deleted.
    // errno is set after the delete, which might change it.
    try {
        h->thread = std::thread(deliver, h);
    } catch (const std::system_error &err) {
        delete h;
        errno = err.code().value();
        return nullptr;
    }
    return h;
}

// The order matters: the thread uses the handle until join returns, so the delete comes last. Not
// to be called from the callback, where the thread would be joining itself.
void sysevent_unbind_handle(sysevent_handle_t *handle)
{
    if (handle == nullptr)
        return;
    handle->stop = true;
    if (handle->thread.joinable())
        handle->thread.join();
    delete handle;
}

int sysevent_subscribe_event(sysevent_handle_t *handle, const char *event_class, const char **subclasses, int count)
{
    if (handle == nullptr || event_class == nullptr || *event_class == '\0' || subclasses == nullptr || count < 1) {
        errno = EINVAL;
        return -1;
    }
    std::lock_guard<std::mutex> guard(handle->lock);
    // A class subscribed again adds to its earlier subclasses, and duplicates merge. Null entries
    // in the array are skipped.
    auto &subs = handle->subscriptions[event_class];
    for (int i = 0; i < count; i++)
        if (subclasses[i] != nullptr)
            subs.insert(subclasses[i]);
    handle->changed = std::chrono::steady_clock::now();
    return 0;
}

char *sysevent_get_class_name(sysevent_t *event)
{
    return event->event_class.data();
}

char *sysevent_get_subclass_name(sysevent_t *event)
{
    return event->subclass.data();
}

char *sysevent_get_vendor_name(sysevent_t *event)
{
    return event->has_vendor ? strdup(event->vendor.c_str()) : nullptr;
}

int sysevent_get_attr_list(sysevent_t *event, nvlist_t **attributes)
{
    return qzmplatform::nvlist_from_json(event->attributes, attributes);
}

int sysevent_post_event(const char *event_class, const char *subclass, const char *vendor, const nvlist_t *attributes)
{
    if (event_class == nullptr || subclass == nullptr)
        return EINVAL;
    nlohmann::json e = {{"class", event_class}, {"subclass", subclass}};
    if (vendor != nullptr)
        e["vendor"] = vendor;
    e["attributes"] = attributes != nullptr ? qzmplatform::nvlist_to_json(attributes) : nlohmann::json::object();
    // Keeps names apart when two posts of one process read the same clock value; the process id
    // does so between processes.
    static std::atomic<unsigned> sequence{0};
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    char name[96];
    snprintf(name, sizeof name, "%020lld-%08d-%06u.event", static_cast<long long>(now), static_cast<int>(getpid()),
             sequence++ % 1000000);
    std::string folder = event_folder();
    std::string final_path = folder + "/" + name;
    // In the same folder as the final name, so that the rename is a single step within one file
    // system.
    std::string temp_path = folder + "/." + name;
    // Bytes that are not valid UTF-8 are replaced; by default dump would throw on them.
    std::string text = e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    int fd = open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return errno;
    ssize_t n = write(fd, text.data(), text.size());
    // A short write counts as EIO, so a cut text is never renamed into place. The first error is
    // kept through the close and the cleanup.
    int err = n == ssize_t(text.size()) ? 0 : (n < 0 ? errno : EIO);
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(temp_path.c_str(), final_path.c_str()) != 0)
        err = errno;
    if (err != 0)
        unlink(temp_path.c_str());
    return err;
}

sysevent_t *sysevent_parse_event(const char *text, size_t length)
{
    auto *e = new (std::nothrow) sysevent;
    if (e != nullptr && !parse_event(std::string(text, length), *e)) {
        delete e;
        e = nullptr;
    }
    return e;
}

void sysevent_free_event(sysevent_t *event)
{
    delete event;
}
