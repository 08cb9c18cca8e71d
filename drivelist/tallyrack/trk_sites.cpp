// The two-site disc map: the map (written outside the system) says which
// node's site each disc stands at; a cache keeps the last site seen for
// every disc, so a disc that drops out of the map keeps its site. The
// cache's read-modify-write is serialised between runs by a whole-file write
// lock on a lock file that exists only while a run updates the cache.
#include "trk_tallyrack.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Gives each disc a local or remote site by matching its devid against the map and comparing the
// site found with this node's host name. trk_populate_site_locations does the work: it reads the
// map, takes the lock, reads the cache, settles each disc, writes the cache if anything changed
// and lets the lock go. The cache must be read and written under one hold of the lock, or entries
// added by another run in between would be lost. The stream readers take any open file and skip
// lines with too few fields.
const char *const map_path = "/opt/VNQ/QZM-5/etc/.Farspan/chassis_mapping.db";
const char *const cache_path = "/opt/VNQ/QZM-5/etc/.Farspan/chassis_mapping.cache";
const char *const lock_path = "/opt/VNQ/QZM-5/etc/.Farspan/chassis_mapping.cache.lock";

using MapEntry = trk_site_map_entry;
using CacheEntry = trk_site_cache_entry;

// The fields of a line: everything from '#' on ignored, split at blanks.
std::vector<std::string> fields_of(char *line)
{
    // Cuts the caller's buffer in place. Only the space character separates fields, so a tab stays
    // inside its field.
    line[strcspn(line, "#\n")] = '\0';
    std::vector<std::string> out;
    for (char *p = line; *p;) {
        while (*p == ' ')
            p++;
        if (!*p)
            break;
        char *end = strchr(p, ' ');
        out.emplace_back(p, end ? size_t(end - p) : strlen(p));
        p = end ? end : p + strlen(p);
    }
    return out;
}

std::vector<MapEntry> read_map(bool quiet)
{
    FILE *f = fopen(map_path, "r");
    if (f == nullptr) {
        if (!quiet)
            dated_printf(TRK_ERR, "Failed to open site map file '%s': %s", map_path, strerror(errno));
        return {};
    }
    std::vector<MapEntry> map = trk_read_site_map(f);
    fclose(f);
    return map;
}

std::vector<CacheEntry> read_cache()
{
    FILE *f = fopen(cache_path, "r");
    if (f == nullptr) {
        // Logged at debug level only, since there is no cache before the first run has written
        // one.
        dated_printf(TRK_DEBUG, "Failed to open site cache file (%s): %s", cache_path, strerror(errno));
        return {};
    }
    std::vector<CacheEntry> cache = trk_read_site_cache(f);
    fclose(f);
    return cache;
}

// Call with the lock held: the temporary file has a fixed name that two writers would share.
// Readers see either the old cache or the complete new one.
void write_cache(const std::vector<CacheEntry> &cache)
{
    dated_printf(TRK_DEBUG, "Writing site cache file (%s)", cache_path);
    std::string tmp = std::string(cache_path) + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (f == nullptr) {
        dated_printf(TRK_WARN, "Failed to open site cache file for writing (%s): %s", cache_path, strerror(errno));
        return;
    }
    // Indexed by the site value, so the order of the words must match the TRK_SITE_ constants.
    static const char *const words[] = {"UNKNOWN", "LOCAL", "REMOTE"};
    for (const auto &e : cache)
        fprintf(f, "%s %s\n", e.devid.c_str(), words[e.site]);
    // Data reaches the disk before the rename, so a crash cannot leave the cache's name on a
    // half-written file.
    bool ok = fflush(f) == 0 && fsync(fileno(f)) == 0;
    // fclose stands first so that it runs even when the flush has failed.
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(tmp.c_str(), cache_path) != 0) {
        dated_printf(TRK_WARN, "Failed to open site cache file for writing (%s): %s", cache_path, strerror(errno));
        unlink(tmp.c_str());
    }
}

}  // namespace

std::vector<trk_site_map_entry> trk_read_site_map(FILE *f)
{
    std::vector<MapEntry> map;
    char line[1023];
    while (fgets(line, sizeof line, f)) {
        auto fields = fields_of(line);
        if (fields.size() < 3)
            continue;
        map.push_back({fields[0].substr(0, 1024), fields[1].substr(0, 1024), fields[2].substr(0, 1024)});
    }
    return map;
}

std::vector<trk_site_cache_entry> trk_read_site_cache(FILE *f)
{
    std::vector<CacheEntry> cache;
    char line[1023];
    while (fgets(line, sizeof line, f)) {
        auto fields = fields_of(line);
        if (fields.size() < 2)
            continue;
        // Any other word, UNKNOWN included, reads back as unknown.
        int site = fields[1] == "LOCAL" ? TRK_SITE_LOCAL : fields[1] == "REMOTE" ? TRK_SITE_REMOTE : TRK_SITE_UNKNOWN;
        cache.push_back({fields[0], site});
    }
    return cache;
}

// Returns 128 both when the map cannot be opened and when it holds no line with three fields.
int trk_site_db_check(void)
{
    return read_map(false).empty() ? 128 : 0;
}

// The caller frees the result; null means the name could not be read or copied.
char *trk_get_local_site(void)
{
    char name[256];
    if (gethostname(name, sizeof name) != 0)
        return nullptr;
    // gethostname need not terminate a name it had to cut short.
    name[sizeof name - 1] = '\0';
    return strdup(name);
}

// Waits until the lock is granted and returns the descriptor to pass to trk_unlock_site_cache, or
// -1 when the lock file cannot be opened. The lock belongs to the process, so it does not keep out
// other threads of the same one.
int trk_lock_site_cache(void)
{
    for (;;) {
        char buf[16] = {0};
        int rfd = open(lock_path, O_RDONLY | O_CLOEXEC);
        if (rfd >= 0) {
            ssize_t n = read(rfd, buf, 15);
            // Closed before the lock is taken: closing any descriptor of a file drops the
            // process's record locks on that file.
            close(rfd);
            if (n > 0) {
                char *end = nullptr;
                long pid = strtol(buf, &end, 10);
                if (end != buf && *end == '\0')
                    dated_printf(TRK_DEBUG, "Existing lock file found with PID %ld (%s)", pid, lock_path);
            }
        }
        int fd = open(lock_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            dated_printf(TRK_ERR, "Failed to open lock file (%s): %s", lock_path, strerror(errno));
            return -1;
        }
        struct flock lk{};
        // Start and length stay zero, which covers the whole file however long it grows.
        lk.l_type = F_WRLCK;
        lk.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLKW, &lk) != 0) {
            dated_printf(TRK_ERR, "Failed to lock file %s: %s", lock_path, strerror(errno));
            return fd;
        }
        // The holder removes the file as it lets go: a lock granted on a
        // file that no longer has the name excludes nobody, so start again.
        struct stat by_fd, by_name;
        // For example, A holds the lock while B waits on the same file. A removes the name and
        // unlocks; B's lock is granted, but the name is gone or belongs to a new file, so B closes
        // and tries again.
        if (fstat(fd, &by_fd) == 0 && stat(lock_path, &by_name) == 0 && by_fd.st_ino == by_name.st_ino &&
            by_fd.st_dev == by_name.st_dev) {
            char pid[15] = {0};
            snprintf(pid, sizeof pid, "%ld", long(getpid()));
            // Writes the whole zero-padded buffer, so a shorter PID leaves no digits of a longer
            // one behind.
            if (pwrite(fd, pid, sizeof pid, 0) < 0)
                dated_printf(TRK_ERR, "Failed to lock file %s: %s", lock_path, strerror(errno));
            return fd;
        }
        close(fd);
    }
}

void trk_unlock_site_cache(int fd)
{
    if (fd < 0)
        return;
    // The name goes first, while the lock still excludes the others.
    unlink(lock_path);
    struct flock lk{};
    lk.l_type = F_UNLCK;
    lk.l_whence = SEEK_SET;
    fcntl(fd, F_SETLK, &lk);
    close(fd);
}

// Returns how many named discs still have no known site. A disc with an empty vdev_name is left
// unknown and not counted.
int trk_populate_site_locations(disk_t *list)
{
    TRK_TRACE_IN();
    std::vector<MapEntry> map = read_map(false);
    char *local = trk_get_local_site();
    if (local == nullptr)
        dated_printf(TRK_ERR, "Unable to read this node's host name: sites stay unknown");
    int fd = trk_lock_site_cache();
    std::vector<CacheEntry> cache = read_cache();
    bool changed = false;
    int unknown = 0;
    for (disk_t *d = list; d; d = d->next) {
        d->site = TRK_SITE_UNKNOWN;
        if (d->vdev_name[0] == '\0')
            continue;
        // An empty devid is no key: it would match every entry.
        bool keyed = d->devid[0] != '\0' && strcmp(d->devid, "-") != 0;
        std::string devid = d->devid;
        size_t slash = devid.rfind('/');
        // Drops the part after the last slash, so "id1,sd@n5000/a" matches map and cache entries
        // that start with "id1,sd@n5000".
        std::string key = slash == std::string::npos ? devid : devid.substr(0, slash);
        bool renamed = false;
        if (keyed && local != nullptr) {
            for (const MapEntry &m : map) {
                if (m.devid.compare(0, key.size(), key) != 0)
                    continue;
                // The map's site field is compared with the host name, ignoring case; any other
                // site counts as remote.
                d->site = strcasecmp(m.site.c_str(), local) == 0 ? TRK_SITE_LOCAL : TRK_SITE_REMOTE;
                if (!renamed && (strcmp(d->vdev_name, "unknown") == 0 || strcmp(d->vdev_name, "path") == 0)) {
                    std::string name = m.name[0] == '/' ? m.name : "/dev/rdsk/" + m.name;
                    // Adds a slice when the name lacks one: "c1t0d0" becomes "/dev/rdsk/c1t0d0s0",
                    // while "c1t0d0s2" keeps its own.
                    if (!(m.name.size() > 2 && m.name[m.name.size() - 2] == 's'))
                        name += "s0";
                    trk_copy(d->vdev_name, TRK_DEVID_LEN + 1, name.c_str());
                    renamed = true;
                }
            }
        }
        if (keyed) {
            // Looked up afresh for each disc, as adding an entry can move the others in memory.
            CacheEntry *hit = nullptr;
            for (CacheEntry &c : cache)
                if (c.devid.compare(0, key.size(), key) == 0) {
                    hit = &c;
                    break;
                }
            if (hit != nullptr) {
                // A site from the map wins over the cached one; the cached site is used only when
                // the map gave none.
                if (d->site != TRK_SITE_UNKNOWN && d->site != hit->site) {
                    dated_printf(TRK_DEBUG, "Site location for disk %s has changed since last cache; updating cache",
                                 d->vdev_name);
                    hit->site = d->site;
                    changed = true;
                } else if (d->site == TRK_SITE_UNKNOWN) {
                    dated_printf(TRK_DEBUG, "Site location for disk %s taken from cache", d->vdev_name);
                    d->site = hit->site;
                }
            } else {
                dated_printf(TRK_DEBUG, "Adding disk %s to site cache", d->vdev_name);
                // Added even when the site is unknown; a later run that finds the disc in the map
                // corrects the entry.
                cache.push_back({devid, d->site});
                changed = true;
            }
        }
        if (d->site == TRK_SITE_UNKNOWN) {
            dated_printf(TRK_WARN, "Unable to detect site label for disk %s",
                         strcmp(d->vdev_name, "path") == 0 ? d->vdev_path : d->vdev_name);
            unknown++;
        }
    }
    if (changed)
        write_cache(cache);
    trk_unlock_site_cache(fd);
    free(local);
    TRK_TRACE_OUT();
    return unknown;
}
