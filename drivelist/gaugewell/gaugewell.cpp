// gaugewell: which pools are imported or exported here, their inventory
// (text or JSON, through a cache that concurrent runs regenerate under a
// lock and replace by rename) and the JSON tree of every imported pool.
//
// A run that waited for another's regeneration copies that cache out only
// when it was made in the same form (exported/imported/JSON): the form is
// recorded in a file beside the cache, written before the rename. A run that
// asked for another form regenerates itself.
#include "trk_pool.h"
#include "trk_types.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// All three lie in one directory, because rename() replaces a file in one step only within a file
// system. The temporary file is also the lock file: whoever holds the write lock on it is the run
// that regenerates.
const char *const cache_path = "/opt/VNQ/QZM-5/etc/.gaugewell_cache";
const char *const temp_path = "/opt/VNQ/QZM-5/etc/.gaugewell_cache.tmp";
const char *const form_path = "/opt/VNQ/QZM-5/etc/.gaugewell_cache.form";

// 1 until the first entry of the current JSON array is out. The comma is written before each later
// entry, so none is left after the last.
int first_pool_out = 1;
int first_vdev_out = 1;

}  // namespace

void gaugewell_set_first_pool_out(int on) { first_pool_out = on; }
int gaugewell_get_first_pool_out(void) { return first_pool_out; }
void gaugewell_set_first_vdev_out(int on) { first_vdev_out = on; }
int gaugewell_get_first_vdev_out(void) { return first_vdev_out; }

static void gaugewell_usage(void)
{
    static const char *const lines[][2] = {
        {"-e <pool>", "Is <pool> exported on this machine."},
        {"-E", "Print a list of exported pools and their vdev details."},
        {"-f", "Full listing"},
        {"-h", "Print this help text and exit."},
        {"-i <pool>", "Is <pool> imported on this machine."},
        {"-I", "Print a list of imported pools and their vdev details."},
        {"-j", "JSON output."},
        {"-n", "NO cache file."},
        {"-p <pool>", "Named pool"},
        {"-t <seconds>", "Cache timeout in seconds (default 10)."},
        {"-T", "Full zpool tree listing"},
        {"-v", "Increase debugging level."},
        {"-V", "Print version information and exit."},
        {"-x", "Include vdev information for exported pools."},
    };
    printf("\nOptions:\n\n");
    for (const auto &l : lines)
        printf("      %s\n          %s\n", l[0], l[1]);
    printf("\n");
}

// The form of an inventory: which lists and whether JSON.
static std::string gaugewell_form(const tallyrack_hdl_t *hdl)
{
    // One character per switch: -E with -j gives "E-j", and no switch at all gives "---".
    // gaugewell_update_file() compares this text with the recorded one.
    return std::string(hdl->export_list ? "E" : "-") + (hdl->import_list ? "I" : "-") + (hdl->json ? "j" : "-");
}

// Prints the pool's head data and returns its state, by which gaugewell_print_zpool_vdevs()
// decides whether to load discs. In JSON it leaves two objects open, which
// gaugewell_print_zpool_info_close() must close. Without a pool name it prints nothing and returns
// POOL_STATE_UNAVAIL.
static int gaugewell_print_zpool_info(tallyrack_hdl_t *hdl, nvlist_t *config, int exported)
{
    if (hdl->pool_name == nullptr)
        return POOL_STATE_UNAVAIL;
    FILE *out = hdl->out;
    // These values stand for whatever the configuration does not contain.
    uint64_t state = POOL_STATE_UNAVAIL, guid = 0, version = 0;
    nvlist_lookup_uint64(config, "state", &state);
    nvlist_lookup_uint64(config, "pool_guid", &guid);
    nvlist_lookup_uint64(config, "version", &version);
    if (!hdl->json) {
        fprintf(out, "%s\n  guid: %lu\n  state: %s\n  version: %lu\n", hdl->pool_name, (unsigned long)guid,
                trk_get_zpool_state_str(state), (unsigned long)version);
        return int(state);
    }
    if (!first_pool_out)
        fprintf(out, ",\n");
    first_pool_out = 0;
    fprintf(out, "    {\n");
    fprintf(out, "      \"%s\": {\n", trk_json_escape(hdl->pool_name));
    fprintf(out, "        \"name\":    \"%s\",\n", trk_json_escape(hdl->pool_name));
    fprintf(out, "        \"guid\":    \"%lu\",\n", (unsigned long)guid);
    fprintf(out, "        \"state\":   \"%s\",\n", trk_get_zpool_state_str(state));
    // The comma is due only if a "vdevs" member follows. This must agree with
    // gaugewell_import_export_scan(), which leaves the vdevs of exported pools out when
    // exported_vdevs is 0.
    fprintf(out, "        \"version\": \"%lu\"%s\n", (unsigned long)version,
            (exported && !hdl->exported_vdevs) ? "" : ",");
    return int(state);
}

// The loader gets nothing but the handle, so pool_name and zfs must be set for this pool
// beforehand. Destroyed and unavailable pools are not loaded and appear without discs.
static void gaugewell_print_zpool_vdevs(tallyrack_hdl_t *hdl, int state)
{
    FILE *out = hdl->out;
    disk_t *list = nullptr;
    if (state != POOL_STATE_DESTROYED && state != POOL_STATE_UNAVAIL)
        list = trk_load_vdev_tree(hdl);
    if (list != nullptr) {
        // Starts over for each pool, since each has its own "vdevs" array.
        first_vdev_out = 1;
        if (hdl->json)
            fprintf(out, "        \"vdevs\": [\n");
        else
            fprintf(out, "  vdevs:\n");
        for (const disk_t *d = list; d; d = d->next) {
            if (!hdl->json) {
                fprintf(out, "    vdev_name: %s\n      vdev_path: %s\n      parent_vdev: %s\n      devid: %s\n"
                             "      status: %s\n      guid: %lu\n      size: %lu\n      type: %s\n",
                        d->vdev_name, d->vdev_path, d->parent, d->devid, d->status, (unsigned long)d->guid,
                        (unsigned long)d->size, trk_get_disk_type_str(d->type));
                continue;
            }
            if (!first_vdev_out)
                fprintf(out, ",\n");
            first_vdev_out = 0;
            // An empty string padded to a width of 10 is the indentation.
            fprintf(out, "%10s{\n", "");
            fprintf(out, "%12s\"vdev_name\": \"%s\",\n", "", trk_json_escape(d->vdev_name));
            fprintf(out, "%12s\"vdev_path\": \"%s\",\n", "", trk_json_escape(d->vdev_path));
            fprintf(out, "%12s\"parent_vdev\": \"%s\",\n", "", trk_json_escape(d->parent));
            fprintf(out, "%12s\"devid\": \"%s\",\n", "", trk_json_escape(d->devid));
            fprintf(out, "%12s\"status\": \"%s\",\n", "", trk_json_escape(d->status));
            fprintf(out, "%12s\"parent_redundancy\": \"%d\",\n", "", d->parent_redundancy);
            fprintf(out, "%12s\"guid\": \"%lu\",\n", "", (unsigned long)d->guid);
            fprintf(out, "%12s\"size\": \"%lu\",\n", "", (unsigned long)d->size);
            fprintf(out, "%12s\"type\": \"%s\"\n", "", trk_get_disk_type_str(d->type));
            fprintf(out, "%10s}", "");
        }
    } else if (hdl->json) {
        // A pool without discs still gets its array, as the comma after "version" has already been
        // written. The closing bracket below serves both cases.
        fprintf(out, "        \"vdevs\": [");
    }
    if (hdl->json)
        fprintf(out, "\n        ]\n");
    else
        fprintf(out, "\n");
    // The tree goes before the list, because its leaves point to discs that the list owns.
    trk_free_tree(hdl);
    trk_free_tallyrack(list);
}

// Ends without a newline: the next pool's ",\n" or the end of the array supplies it.
static void gaugewell_print_zpool_info_close(tallyrack_hdl_t *hdl)
{
    if (hdl->json)
        fprintf(hdl->out, "      }\n    }");
}

// Runs once per imported pool and owns the pool handle it is given. Name and configuration belong
// to that handle, so the name is copied and the head data printed before zpool_close(). Returning
// 0 lets zpool_iter() go on.
static int gaugewell_imported_callback(zpool_handle_t *pool, void *data)
{
    auto *hdl = static_cast<tallyrack_hdl_t *>(data);
    trk_set_text(&hdl->pool_name, zpool_get_name(pool));
    int state = gaugewell_print_zpool_info(hdl, zpool_get_config(pool, nullptr), 0);
    zpool_close(pool);
    gaugewell_print_zpool_vdevs(hdl, state);
    gaugewell_print_zpool_info_close(hdl);
    return 0;
}

// Writes the inventory into the locked temporary file and publishes it: exported pools, imported
// pools, flush, form, then the rename. It takes over fd on every path. Returns 0, -1, or the errno
// of a failed rename; after a failure the previous cache stays in place.
static int gaugewell_import_export_scan(tallyrack_hdl_t *hdl, int fd)
{
    FILE *out = fdopen(fd, "w");
    if (out == nullptr) {
        dated_printf(TRK_ERR, "fdopen() failed for cache temporary file: %s", strerror(errno));
        fprintf(stderr, "fdopen() failed\n");
        close(fd);
        return -1;
    }
    hdl->out = out;
    int answer = 0;
    if (hdl->json) {
        fprintf(out, "{\n");
        trk_zpool_search_compat_out(hdl, out, 2, 2, hdl->export_list || hdl->import_list);
    }
    if (hdl->export_list) {
        libzfs_handle_t *zfs = libzfs_init();
        if (zfs == nullptr) {
            dated_printf(TRK_ERR, "Failed to initialise ZFS library");
            answer = -1;
        } else {
            if (hdl->json)
                fprintf(out, "%*s\"exported\": [\n", 2, "");
            first_pool_out = 1;
            trk_klog("Exported pools: nvpair loop start\n");
            // Name and guid are cleared so that the search does not start from values left by
            // earlier work.
            trk_set_text(&hdl->pool_name, nullptr);
            hdl->guid = nullptr;
            nvlist_t *found = trk_zpool_search_import(hdl, zfs, __func__, nullptr);
            // Lent to the handle for loading vdevs inside the loop. It is set back to null before
            // libzfs_fini(), or trk_free_tallyrack_hdl() would close it a second time.
            hdl->zfs = zfs;
            for (nvpair_t *e = found ? nvlist_next_nvpair(found, nullptr) : nullptr; e;
                 e = nvlist_next_nvpair(found, e)) {
                nvlist_t *config = nullptr;
                char *name = nullptr;
                // An entry without a configuration or a name is skipped before anything is
                // printed, so the JSON stays balanced.
                if (nvpair_value_nvlist(e, &config) != 0 || nvlist_lookup_string(config, "name", &name) != 0)
                    continue;
                trk_set_text(&hdl->pool_name, name);
                int state = gaugewell_print_zpool_info(hdl, config, 1);
                if (hdl->exported_vdevs)
                    gaugewell_print_zpool_vdevs(hdl, state);
                gaugewell_print_zpool_info_close(hdl);
            }
            hdl->zfs = nullptr;
            nvlist_free(found);
            trk_klog("Exported pools: nvpair loop end\n");
            // The last pool ends without a newline, so one is needed before the bracket; with no
            // pools, the opening line has already supplied it. The comma is written only when the
            // "imported" array follows.
            if (hdl->json)
                fprintf(out, "%s  ]%s\n", first_pool_out ? "" : "\n", hdl->import_list ? "," : "");
            trk_klog("Exported pools: libzfs_fini() start\n");
            libzfs_fini(zfs);
            trk_klog("Exported pools: libzfs_fini() end\n");
        }
    }
    // Opens a library handle of its own, as the exported part has closed its one. If that part
    // failed, this one is skipped and nothing is published.
    if (answer == 0 && hdl->import_list) {
        trk_klog("Imported pools: libzfs_init() start\n");
        libzfs_handle_t *zfs = libzfs_init();
        trk_klog("Imported pools: libzfs_init() end\n");
        if (zfs == nullptr) {
            dated_printf(TRK_ERR, "Failed to initialise ZFS library");
            answer = -1;
        } else {
            if (hdl->json)
                fprintf(out, "%*s\"imported\": [\n", 2, "");
            first_pool_out = 1;
            hdl->zfs = zfs;
            hdl->guid = nullptr;
            trk_klog("Imported pools: zpool_iter() start\n");
            zpool_iter(zfs, gaugewell_imported_callback, hdl);
            trk_klog("Imported pools: zpool_iter() end\n");
            hdl->zfs = nullptr;
            if (hdl->json)
                fprintf(out, "\n  ]\n");
            trk_klog("Imported pools: libzfs_fini() start\n");
            libzfs_fini(zfs);
            trk_klog("Imported pools: libzfs_fini() end\n");
        }
    }
    if (answer == 0 && hdl->json)
        fprintf(out, "}\n");
    // fflush() empties the stream's buffer into the file and fsync() waits for the disk. Both come
    // before the rename, so that the cache name does not point to data that was never written.
    if (answer == 0 && (fflush(out) != 0 || fsync(fd) != 0)) {
        dated_printf(TRK_ERR, "writing the cache file failed: %s", strerror(errno));
        answer = -1;
    }
    if (answer == 0) {
        // The form goes down before the rename, so a waiter that sees the
        // new cache also sees what it holds.
        std::string form = gaugewell_form(hdl);
        // The form also goes through a temporary name and a rename, so a reader finds either the
        // old text or the new one, never half of it.
        std::string form_tmp = std::string(form_path) + ".tmp";
        FILE *f = fopen(form_tmp.c_str(), "w");
        // The chain stops at its first failure. The cache is then not renamed, and the temporary
        // file is removed below.
        if (f == nullptr || fputs(form.c_str(), f) < 0 || fclose(f) != 0 || rename(form_tmp.c_str(), form_path) != 0) {
            answer = -1;
            dated_printf(TRK_ERR, "writing the cache form failed: %s", strerror(errno));
        }
    }
    if (answer == 0 && rename(temp_path, cache_path) != 0) {
        answer = errno ? errno : -1;
        dated_printf(TRK_ERR, "rename of cache file failed: %s (cache file deleted)", strerror(errno));
        unlink(temp_path);
    } else if (answer != 0) {
        // nothing half-written stays under the temporary name
        unlink(temp_path);
    }
    // Closing the stream closes the descriptor and with it gives up the lock. It has to come after
    // both renames, because a waiting run reads the form as soon as it gets the lock.
    fclose(out);
    hdl->out = nullptr;
    return answer;
}

// A missing file gives an empty text, which equals no form, since every form has three characters.
// The caller then regenerates.
static std::string read_form(void)
{
    char buf[16] = {0};
    FILE *f = fopen(form_path, "r");
    if (f == nullptr)
        return "";
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    return std::string(buf, n);
}

// Returns 0 when the cache holds what this run asked for, made either here or by the run it waited
// for. Each pass opens the temporary name afresh, because a finished run has renamed the old file
// away.
static int gaugewell_update_file(tallyrack_hdl_t *hdl)
{
    for (;;) {
        // Opened without O_TRUNC on purpose: another run may be writing this very file, and
        // emptying it before holding the lock would destroy its output.
        int fd = open(temp_path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            trk_klog("Failed to open cache file [%s]\n", temp_path);
            fprintf(stderr, "Failed to open %s: %d - %s\n", temp_path, errno, strerror(errno));
            return -1;
        }
        // Start and length stay 0, which locks the whole file whatever its size.
        struct flock lk{};
        lk.l_type = F_WRLCK;
        lk.l_whence = SEEK_SET;
        if (fcntl(fd, F_SETLK, &lk) != 0) {
            // another run regenerates: wait for it, then use its cache when
            // it holds what we were asked for
            struct flock wait{};
            wait.l_type = F_WRLCK;
            wait.l_whence = SEEK_SET;
            // Blocks until the holder closes its descriptor. The lock gained here serves only as a
            // signal and is dropped again by the close() below.
            fcntl(fd, F_SETLKW, &wait);
            close(fd);
            if (read_form() == gaugewell_form(hdl))
                return 0;
            continue;  // reopen the temporary name and regenerate
        }
        // The name must still be the file we locked: a holder that has just
        // renamed it away leaves us a lock on a nameless file.
        struct stat by_fd, by_name;
        // Both device and inode must agree, as an inode number is unique only within its file
        // system.
        if (fstat(fd, &by_fd) != 0 || stat(temp_path, &by_name) != 0 || by_fd.st_ino != by_name.st_ino ||
            by_fd.st_dev != by_name.st_dev) {
            close(fd);
            continue;
        }
        // Clears what an interrupted run may have left. Without the check above, this could empty
        // the cache that another run has just published, since after the rename it is the same
        // file.
        if (ftruncate(fd, 0) != 0) {
            close(fd);
            return -1;
        }
        // The scan now owns fd, and the lock lasts until it closes it.
        return gaugewell_import_export_scan(hdl, fd);
    }
}

// Returns 0 when the file at cache_path can be copied out, otherwise the error of the
// regeneration.
static int gaugewell_check_file(tallyrack_hdl_t *hdl)
{
    struct stat st;
    // With no_cache at 0, a cache written at second 1000 with a timeout of 10 is used up to and
    // including second 1010 and regenerated from 1011 on.
    if (!hdl->no_cache && stat(cache_path, &st) == 0 && st.st_mtime + hdl->cache_timeout >= time(nullptr)) {
        trk_klog("Cache file has not yet expired - copying out cache\n");
        return 0;
    }
    trk_klog("Regenerating cache file\n");
    return gaugewell_update_file(hdl);
}

// Copies fd to standard output through plain read() and write(), with no stdio buffer between.
// Returns 0 when everything went out and 1 after an error; the caller closes fd.
static int gaugewell_copyfile(int fd)
{
    trk_klog("Starting copy file read loop\n");
    char buf[16384];
    int rc = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            // A signal that interrupts the call is no error, so it is repeated; the write below
            // does the same.
            if (errno == EINTR)
                continue;
            fprintf(stderr, "Error %d reading file: %s\n", errno, strerror(errno));
            rc = 1;
            break;
        }
        // write() may take less than offered: if 4096 of 16384 bytes go out, the next round offers
        // the remaining 12288 from buf + 4096.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(STDOUT_FILENO, buf + done, size_t(n - done));
            if (w < 0) {
                if (errno == EINTR)
                    continue;
                rc = 1;
                break;
            }
            done += w;
        }
        // The break above leaves only the inner loop; this one ends the copying.
        if (rc)
            break;
    }
    trk_klog("Finishing copy file loop\n");
    return rc;
}

// Carries the question and its answer through zpool_iter()'s untyped argument. The name is
// borrowed from the handle.
struct is_imported_query {
    const char *name;
    int found;
};

// Returns 0 even after a match, so the iteration visits every pool; each visit closes the pool
// handle it was given.
static int gw_is_zpool_imported_callback(zpool_handle_t *pool, void *data)
{
    auto *q = static_cast<is_imported_query *>(data);
    char *name = nullptr;
    nvlist_t *config = zpool_get_config(pool, nullptr);
    if (config && nvlist_lookup_string(config, "name", &name) == 0 && strcmp(name, q->name) == 0)
        q->found = 1;
    zpool_close(pool);
    return 0;
}

// Prints a JSON array with one object for each question asked. The answer is in the text only: the
// return value is 0 for "false" as well, and 1 when the library cannot be opened.
static int gaugewell_check_imported_and_exported_pools(tallyrack_hdl_t *hdl)
{
    libzfs_handle_t *zfs = libzfs_init();
    if (zfs == nullptr) {
        dated_printf(TRK_ERR, "Failed to initialise ZFS library");
        return 1;
    }
    // Comes after the library is open, so a failed start leaves no broken JSON on standard output.
    printf("[\n");
    if (hdl->imported_query) {
        is_imported_query q{hdl->imported_query, 0};
        zpool_iter(zfs, gw_is_zpool_imported_callback, &q);
        printf("  {\n    \"imported\": {\n      \"%s\": \"%s\"\n    }\n  }", trk_json_escape(hdl->imported_query),
               q.found ? "true" : "false");
    }
    if (hdl->exported_query) {
        if (hdl->imported_query)
            printf(",\n");
        int found = 0;
        // The search gets no pool name; the loop below compares the names itself and stops at the
        // first match.
        trk_set_text(&hdl->pool_name, nullptr);
        hdl->guid = nullptr;
        nvlist_t *pools = trk_zpool_search_import(hdl, zfs, __func__, nullptr);
        for (nvpair_t *e = pools ? nvlist_next_nvpair(pools, nullptr) : nullptr; e && !found;
             e = nvlist_next_nvpair(pools, e)) {
            nvlist_t *config = nullptr;
            char *name = nullptr;
            if (nvpair_value_nvlist(e, &config) == 0 && nvlist_lookup_string(config, "name", &name) == 0 &&
                strcmp(name, hdl->exported_query) == 0)
                found = 1;
        }
        nvlist_free(pools);
        printf("  {\n    \"exported\": {\n      \"%s\": \"%s\"\n    }\n  }\n", trk_json_escape(hdl->exported_query),
               found ? "true" : "false");
    } else {
        // Ends the line of the "imported" object, which was left open for a possible comma.
        printf("\n");
    }
    printf("]\n");
    libzfs_fini(zfs);
    return 0;
}

// State of one tree listing; first is 1 until a pool has been printed and decides about the comma.
struct tree_scan {
    tallyrack_hdl_t *hdl;
    int first;
};

// Prints one pool's tree, or nothing for a pool that is not wanted, and closes the pool handle on
// every path. A pool without a configuration keeps the state POOL_STATE_UNAVAIL and is skipped.
static int gaugewell_zpool_tree_iter_callback(zpool_handle_t *pool, void *data)
{
    auto *scan = static_cast<tree_scan *>(data);
    tallyrack_hdl_t *hdl = scan->hdl;
    const char *name = zpool_get_name(pool);
    nvlist_t *config = zpool_get_config(pool, nullptr);
    uint64_t state = POOL_STATE_UNAVAIL;
    if (config)
        nvlist_lookup_uint64(config, "state", &state);
    if ((hdl->named_pool && strcmp(hdl->named_pool, name) != 0) || state == POOL_STATE_DESTROYED ||
        state == POOL_STATE_UNAVAIL) {
        zpool_close(pool);
        return 0;
    }
    trk_set_text(&hdl->pool_name, name);
    disk_t *list = trk_load_vdev_tree(hdl);
    // A pool for which no discs were loaded prints nothing and leaves first alone, so the next
    // pool does not begin with a stray comma.
    if (list != nullptr) {
        if (!scan->first)
            printf(",\n");
        scan->first = 0;
        trk_show_tree(hdl, pool, config, 2, 2, stdout);
    }
    trk_free_tree(hdl);
    trk_free_tallyrack(list);
    zpool_close(pool);
    return 0;
}

// Writes straight to standard output, without cache or lock. A pool named with -p that is not
// imported gives an empty array and still returns 0.
static int gaugewell_full_tree_scan(tallyrack_hdl_t *hdl)
{
    libzfs_handle_t *zfs = libzfs_init();
    if (zfs == nullptr) {
        dated_printf(TRK_ERR, "Failed to initialise ZFS library");
        return 1;
    }
    printf("[\n");
    tree_scan scan{hdl, 1};
    hdl->zfs = zfs;
    zpool_iter(zfs, gaugewell_zpool_tree_iter_callback, &scan);
    hdl->zfs = nullptr;
    libzfs_fini(zfs);
    printf("\n]\n");
    return 0;
}

// One run does one job, chosen in this order: version, pool questions, tree, inventory. With -V
// and -T together, for example, only the version is printed. Each way out after the handle exists
// frees it and closes the inspection log.
int main(int argc, char **argv)
{
    trk_klog_init();
    set_script_name(argv[0]);
    tallyrack_hdl_t *hdl = trk_malloc_tallyrack_hdl();
    if (hdl == nullptr) {
        dated_printf(TRK_ERR, "Memory exhausted during initialisation!");
        trk_klog_fini();
        return 2;
    }
    int version = 0, opt;
    while ((opt = getopt(argc, argv, "e:Efhi:Ijnp:t:TvVx")) != -1) {
        switch (opt) {
        // A repeated option replaces the earlier value, and trk_set_text() frees the old copy.
        case 'e': trk_set_text(&hdl->exported_query, optarg); break;
        case 'E': hdl->export_list = 1; break;
        case 'f': hdl->full_listing = 1; break;
        case 'h':
            gaugewell_usage();
            trk_free_tallyrack_hdl(hdl);
            trk_klog_fini();
            return 0;
        case 'i': trk_set_text(&hdl->imported_query, optarg); break;
        case 'I': hdl->import_list = 1; break;
        case 'j': hdl->json = 1; break;
        case 'n': hdl->no_cache = 1; break;
        case 'p': trk_set_text(&hdl->named_pool, optarg); break;
        case 't': {
            char *end = nullptr;
            long v = strtol(optarg, &end, 10);
            // The whole argument must be a number from 0 to 86400: "10s" and an empty text are
            // refused. strtol() returns its limit for a number too large, so that fails the range
            // test as well, and the cast to int loses nothing.
            if (end == optarg || *end != '\0' || v < 0 || v > 86400) {
                dated_printf(TRK_ERR, "-t needs a number of seconds");
                trk_free_tallyrack_hdl(hdl);
                trk_klog_fini();
                return 1;
            }
            hdl->cache_timeout = int(v);
            break;
        }
        case 'T': hdl->tree = 1; break;
        case 'v': debug++; break;
        case 'V': version = 1; break;
        case 'x': hdl->exported_vdevs = 1; break;
        // Unknown options and options without their argument arrive here, after getopt() has
        // printed its own message.
        default:
            gaugewell_usage();
            trk_free_tallyrack_hdl(hdl);
            trk_klog_fini();
            return 1;
        }
    }
    if (optind < argc) {
        // A pool name without its -i or -e would otherwise be dropped and
        // the run would answer a question nobody asked.
        dated_printf(TRK_ERR, "Unrecognised argument '%s'", argv[optind]);
        gaugewell_usage();
        trk_free_tallyrack_hdl(hdl);
        trk_klog_fini();
        return 1;
    }
    int status = 0;
    if (version) {
        // The function's 256 is not used; status stays 0.
        trk_print_version(hdl);
    } else if (hdl->imported_query || hdl->exported_query) {
        status = gaugewell_check_imported_and_exported_pools(hdl);
    } else if (hdl->tree) {
        status = gaugewell_full_tree_scan(hdl);
    } else {
        // The inventory takes two steps: bring the cache file up to date, then copy it to standard
        // output. The text itself is never printed directly.
        int rc = gaugewell_check_file(hdl);
        if (rc == 0) {
            int fd = open(cache_path, O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                status = gaugewell_copyfile(fd);
                close(fd);
            }
        } else {
            // rc is either -1 or a positive errno. strerror() needs the latter, so EIO stands in
            // for -1.
            trk_klog("Check file returned non-zero exit code: %s\n", strerror(rc > 0 ? rc : EIO));
            fprintf(stderr, "Non zero exit code from check file (%d)\n\n", rc);
            // A process can return only 8 bits, so -1 reaches the shell as 255.
            status = rc;
        }
    }
    trk_klog_fini();
    trk_free_tallyrack_hdl(hdl);
    return status;
}
