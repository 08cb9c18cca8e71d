// SCSI-3 persistent reservations (PGR3) and the node's host key. A node
// fences a disc by registering its own random key and reserving with it; a
// node that takes over preempts the holder's key, which also drops the old
// holder's registration. Every request goes through the multihost-disc
// group-reservation requests on the drive the engine has open.
//
// A read of the current reservation that fails is never taken for "not
// reserved": a reserve, release, clear or preempt that cannot see the
// disc's state fails and leaves the host key's registration alone.
#include "diskgrip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

// Rows are addressed by position: PR_code_type_index holds a row number, and the lookups below
// walk until the row whose type is null. The two number columns differ after the first row; EA is
// 3 for SCSI but 2 for NVMe, so a code means nothing without its scheme. A new row must go before
// the null one.
const reservation_type_codes_t reservation_type_codes[] = {
    {"WE", 1, 1, "Write Exclusive [WE]"},
    {"EA", 3, 2, "Exclusive Access [EA]"},
    {"WERO", 5, 3, "Write Exclusive - Registrants Only [WERO]"},
    {"EARO", 6, 4, "Exclusive Access - Registrants Only [EARO]"},
    {"WEAR", 7, 5, "Write Exclusive - All Registrants [WEAR]"},
    {"EAAR", 8, 6, "Exclusive Access - All Registrants [EAAR]"},
    {nullptr, 99, 99, nullptr},
};

namespace {

// Sizes the local arrays for both key and reservation reads, and is passed as the list size in
// those requests, so the array and the number told to the driver must stay the same.
const int key_list_room = 10;

// Sets errno as the last step before returning, so a caller can free and log first and still hand
// back a meaningful error with "return failed(err)".
int failed(int err)
{
    errno = err;
    return -1;
}

bool same_key(const mhioc_resv_key_t &a, const mhioc_resv_key_t &b)
{
    return memcmp(a.key, b.key, MHIOC_RESV_KEY_SIZE) == 0;
}

// The zero key doubles as the end mark of the lists from pgr3_get_current_key_list. That works
// because a zero key cannot be registered, so it cannot turn up in the middle of a list.
bool empty_key(const mhioc_resv_key_t &k)
{
    static const mhioc_resv_key_t zero = {};
    return same_key(k, zero);
}

int drive_fd(const options_t *opts)
{
    return opts->current_device->fd;
}

// Why a registration failed, as an error number the engine can report.
int registration_error(const options_t *opts)
{
    // pgr3_errno can be 0 here when the drive accepted a REGISTER but the key did not show up in
    // the list read afterwards. ENOKEY stands in then, so a failure is not reported with error
    // number 0.
    return opts->pgr3_errno != 0 ? opts->pgr3_errno : ENOKEY;
}

}  // namespace

// ---- reservation types ----

int diskgrip_pgr3_set_reservation_type_row_index(const char *name)
{
    // The comparison ignores case, so "wero" finds row 2. A name that is not in the table gives
    // -1, which must not be stored as the row index, because the readers of that index use it
    // unchecked.
    for (int i = 0; reservation_type_codes[i].type != nullptr; ++i)
        if (strcasecmp(reservation_type_codes[i].type, name) == 0)
            return i;
    return -1;
}

int diskgrip_pgr3_get_reservation_type(const options_t *opts, reservation_type_scheme_t scheme)
{
    const reservation_type_codes_t &row = reservation_type_codes[opts->PR_code_type_index];
    if (scheme == scheme_SCSI)
        return row.SCSI_code;
    if (scheme == scheme_NVMe)
        return row.NVMe_code;
    // The same number as in the closing row of the table, so an unknown scheme and the closing row
    // both yield 99, which is no real type in either column.
    return 99;
}

const char *diskgrip_pgr3_get_reservation_row_name(const options_t *opts)
{
    return reservation_type_codes[opts->PR_code_type_index].type;
}

const char *diskgrip_pgr3_translate_reservation_type(int code, reservation_type_scheme_t scheme)
{
    // No row has code 0, so it is answered before the search; otherwise it would come out as an
    // unknown type.
    if (code == 0)
        return "Obsolete [code 0]";
    for (int i = 0; reservation_type_codes[i].type != nullptr; ++i) {
        // The same code names different types per scheme: 3 is Exclusive Access under SCSI but
        // Write Exclusive - Registrants Only under NVMe. A scheme other than SCSI is read as NVMe.
        int c = scheme == scheme_SCSI ? reservation_type_codes[i].SCSI_code : reservation_type_codes[i].NVMe_code;
        if (c == code)
            return reservation_type_codes[i].description;
    }
    return "Unknown type";
}

void diskgrip_pgr3_show_available_reservation_types(void)
{
    for (int i = 0; reservation_type_codes[i].type != nullptr; ++i)
        printf("           %s - %s\n", reservation_type_codes[i].type, reservation_type_codes[i].description);
    fflush(stdout);
}

// ---- host key ----

void diskgrip_get_random_bytes(uint8_t *buffer, size_t size)
{
    size_t got = 0;
    // With O_NONBLOCK a source that has nothing to give returns an error instead of stalling the
    // start; the loop below then stops short and the fallback takes over.
    int fd = open("/dev/urandom", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        fd = open("/dev/random", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        while (got < size) {
            ssize_t n = read(fd, buffer + got, size - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        close(fd);
    }
    if (got < size) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        srand(static_cast<unsigned>(getpid() ^ tv.tv_sec ^ tv.tv_usec ^ (tv.tv_usec >> 13)));
        // The whole buffer is filled again, including bytes already read from the device. The test
        // decrements after comparing, so the body sees size-1 down to 0 and the unsigned index
        // does not wrap inside the loop.
        for (size_t i = size; i-- > 0;)
            buffer[i] = static_cast<uint8_t>(rand() & 0xff);
    }
}

char *diskgrip_pgr3_key_to_hex_str(const mhioc_resv_key_t *key, boolean_t with_separators)
{
    // The room is exact for the longer form: 8 bytes give 16 hex digits, 7 colons and the
    // terminator, 24 in all. The shorter form needs 17. The caller owns the text and frees it;
    // null means no memory.
    char *text = static_cast<char *>(malloc(3 * MHIOC_RESV_KEY_SIZE));
    if (text == nullptr)
        return nullptr;
    char *p = text;
    for (int i = 0; i < MHIOC_RESV_KEY_SIZE; ++i)
        p += sprintf(p, (with_separators && i > 0) ? ":%02x" : "%02x", key->key[i]);
    return text;
}

namespace {

// Does not return, so callers need no path after it. The format must take two strings, the path
// and the error text. The error is passed as a number because callers close or unlink first, and
// those calls may change errno.
[[noreturn]] void key_file_failure(const char *format, const char *path, int err)
{
    diskgrip_log(2, format, path, strerror(err));
    exit(e_keywrite);
}

// Reads the first 8 bytes of the key file: true with the key; false when
// the file is missing or shorter (a new key is due). Any other failure to
// read it ends the run: replacing a key that merely could not be read would
// orphan this node's registrations on every disc.
bool read_key_file(const char *path, mhioc_resv_key_t &key)
{
    // O_NONBLOCK keeps the open from hanging if the path is a FIFO with no writer.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file counts as "no key yet". A permission or I/O error ends the run,
        // since the key may still be there.
        if (errno == ENOENT)
            return false;
        key_file_failure("failed to read key file [%s] cannot continue: %s\n", path, errno);
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        int err = S_ISREG(st.st_mode) ? errno : EINVAL;
        close(fd);
        key_file_failure("failed to read key file [%s] cannot continue: %s\n", path, err);
    }
    size_t got = 0;
    // A read may deliver fewer bytes than asked, so the loop collects until the key is full or the
    // file ends. An interrupted read is repeated and does not count as a failure.
    while (got < MHIOC_RESV_KEY_SIZE) {
        ssize_t n = read(fd, key.key + got, MHIOC_RESV_KEY_SIZE - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            key_file_failure("failed to read key file [%s] cannot continue: %s\n", path, err);
        }
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    // On false the key may already hold the first bytes of a short file. The caller then
    // overwrites all of it with a new random key.
    return got == MHIOC_RESV_KEY_SIZE;
}

// Writes a new key whole or not at all: a temporary file beside the key
// file, flushed, then renamed over it. Its mode is 0660 less the caller's
// umask, as for any file the tool creates.
void write_key_file(const char *path, const mhioc_resv_key_t &key)
{
    char temporary[4200];
    // The temporary file sits in the same directory because rename can replace a file in one step
    // only within a file system. The process id keeps two concurrent runs apart. A path of at most
    // 4095 characters plus ".new." and the number fits in 4200 bytes.
    snprintf(temporary, sizeof temporary, "%s.new.%ld", path, (long)getpid());
    // Clears a leftover of an earlier run that had the same process id; O_EXCL below would
    // otherwise refuse to create the file. A failure here needs no check, because the open reports
    // what matters.
    unlink(temporary);
    int fd = open(temporary, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd < 0)
        key_file_failure("failed to open key file [%s] cannot continue: %s\n", path, errno);
    ssize_t n = write(fd, key.key, MHIOC_RESV_KEY_SIZE);
    // A short write sets no errno, so EIO is assumed for it: 5 bytes written out of 8 reports EIO.
    // If all 8 were written and fsync failed, the real errno is fetched inside the branch, before
    // close can change it.
    int err = n < 0 ? errno : EIO;
    if (n != MHIOC_RESV_KEY_SIZE || fsync(fd) != 0) {
        if (n == MHIOC_RESV_KEY_SIZE)
            err = errno;
        close(fd);
        unlink(temporary);
        key_file_failure("failed to write to key file [%s] cannot continue: %s\n", path, err);
    }
    // The order of the test matters: rename runs only after close has succeeded, so a write error
    // that surfaces at close leaves the old key file in place.
    if (close(fd) != 0 || rename(temporary, path) != 0) {
        err = errno;
        unlink(temporary);
        key_file_failure("failed to write to key file [%s] cannot continue: %s\n", path, err);
    }
}

// A REGISTER whose new key is zero removes a registration: a zero key can
// never be placed on a disc, so it cannot be the key of any registration
// either and is replaced like a short file.
bool is_zero_key(const mhioc_resv_key_t &key)
{
    for (uint8_t byte : key.key)
        if (byte != 0)
            return false;
    return true;
}

}  // namespace

// Loads the key on the first call and serves it from opts afterwards. Both results point into
// opts: the caller must not free them, and the text is valid until diskgrip_key_file_fini. Either
// result pointer may be null if it is not wanted. Trouble with the key file or memory ends the
// run, so a return means there is a key.
void diskgrip_pgr3_get_host_key(options_t *opts, mhioc_resv_key_t **key, char **key_text)
{
    if (!opts->have_host_key) {
        char path[4096];
        diskgrip_etc_path(opts, ".scsi_key", path, sizeof path);
        bool have = read_key_file(path, opts->host_key);
        if (have && is_zero_key(opts->host_key)) {
            diskgrip_log(2, "Key file %s holds the all-zero key, which no disc can register - replacing it\n", path);
            have = false;
        }
        if (!have) {
            if (opts->quiet)
                DG_DEBUG(1, "Key file %s does not exist or is unreadable - need to generate key and write to file\n",
                         path);
            else
                diskgrip_log(1, "creating and seeding SCSI PGR3 key file: %s\n", path);
            // Draws again on an all-zero result, because registering a zero key would mean
            // removing a registration.
            do
                diskgrip_get_random_bytes(opts->host_key.key, MHIOC_RESV_KEY_SIZE);
            while (is_zero_key(opts->host_key));
            // The key reaches the file before any caller can put it on a disc. In the other order,
            // a run that died in between would leave a registration that this node could no longer
            // recognise as its own.
            write_key_file(path, opts->host_key);
            DG_DEBUG(1, "Updated SCSI key file [%s]\n", path);
        }
        opts->host_key_text = diskgrip_pgr3_key_to_hex_str(&opts->host_key, B_TRUE);
        if (opts->host_key_text == nullptr)
            exit(e_nomem);
        // Set only when both the key and its text are ready, since later calls skip the whole
        // block on this flag and hand out both without a check.
        opts->have_host_key = B_TRUE;
        DG_DEBUG(1, "Read key [%s] from file [%s]\n", opts->host_key_text, path);
    }
    if (key != nullptr)
        *key = &opts->host_key;
    if (key_text != nullptr)
        *key_text = opts->host_key_text;
}

void diskgrip_key_file_fini(options_t *opts)
{
    // Frees only the text; clearing the flag makes the next diskgrip_pgr3_get_host_key read the
    // file again. A second call is harmless because the pointer is null by then.
    free(opts->host_key_text);
    opts->host_key_text = nullptr;
    opts->have_host_key = B_FALSE;
}

// ---- reading keys and the reservation ----

mhioc_resv_key_t *pgr3_get_current_key_list(options_t *opts, int *error)
{
    // The result is a heap copy ended by a zero key, to be freed with diskgrip_free_keys, or null.
    // Null has two meanings that only *error tells apart: 0 means no keys, or a drive without PGR3
    // support, and any other value is the errno of the last failed read.
    mhioc_resv_key_t keys[key_list_room];
    mhioc_key_list_t list = {key_list_room, 0, keys};
    mhioc_inkeys_t request = {0, &list};
    int attempts = static_cast<int>(opts->pgr3_retry) + 1;
    DG_DEBUG(1, "Retrieving key list for %s device (%s) - attempts set to %d\n",
             opts->current_device->device_type_name, opts->current_device->path, attempts);
    *error = 0;
    // The counter drops in the test, so the log line shows what is really left: with pgr3_retry at
    // 2 there are three tries, and the first failure reports 2 left.
    while (attempts-- > 0) {
        if (mhd_ioctl(drive_fd(opts), MHIOCGRP_INKEYS, &request) == 0) {
            DG_DEBUG(1, "MHIOCGRP_INKEYS: OK\n");
            *error = 0;
            break;
        }
        int err = errno;
        // Drops any count a failed request may have left behind, so the code after the loop cannot
        // take stale entries for keys.
        list.listlen = 0;
        // A drive that does not support the request will not do so on the next try either, so the
        // loop ends at once, and the caller sees an empty list without an error.
        if (err == ENOTSUP) {
            diskgrip_log(2, "MHIOCGRP_INKEYS: PGR3 not supported on this drive\n");
            *error = 0;
            break;
        }
        *error = err;
        diskgrip_log(2, "MHIOCGRP_INKEYS: return code %d, errno %d (%s), attempts left %d\n", -1, err, strerror(err),
                     attempts);
    }
    if (list.listlen == 0)
        return nullptr;
    // listlen comes from the drive's answer and may be larger than the array. If it said 14, only
    // the 10 entries that were given room may be copied.
    uint32_t n = list.listlen < key_list_room ? list.listlen : key_list_room;
    // One entry more than needed: calloc leaves it zero, and that is the end mark the loops over
    // this list look for.
    mhioc_resv_key_t *copy = static_cast<mhioc_resv_key_t *>(calloc(n + 1, sizeof *copy));
    if (copy == nullptr)
        exit(e_nomem);
    memcpy(copy, keys, n * sizeof *copy);
    return copy;
}

void diskgrip_free_keys(mhioc_resv_key_t *keys)
{
    free(keys);
}

mhioc_resv_key_t *pgr3_get_current_res_key(options_t *opts, void *, int *status)
{
    // There are three outcomes, and the caller must look at *status before the pointer. A non-zero
    // status means the read failed, null with status 0 means nobody holds the disc, and otherwise
    // the result is the holder's key, which the caller frees.
    mhioc_resv_desc_t descriptors[key_list_room];
    memset(descriptors, 0, sizeof descriptors);
    mhioc_resv_desc_list_t list = {key_list_room, 0, descriptors};
    mhioc_inresvs_t request = {0, &list};
    *status = 0;
    if (mhd_ioctl(drive_fd(opts), MHIOCGRP_INRESV, &request) != 0) {
        int err = errno;
        opts->pgr3_errno = err;
        *status = err;
        diskgrip_log(2, "MHIOCGRP_INRESV: failed - returned %d, errno %d (%s)\n", -1, err, strerror(err));
        // Logging may change errno, so the value of the failed request is put back for the caller.
        errno = err;
        return nullptr;
    }
    if (list.listlen == 0 || list.listsize == 0)
        return nullptr;
    mhioc_resv_key_t *key = static_cast<mhioc_resv_key_t *>(malloc(sizeof *key));
    if (key == nullptr)
        exit(e_nomem);
    *key = descriptors[0].key;
    return key;
}

int diskgrip_pgr3_disk_is_reserved(options_t *opts)
{
    // Returns one of the pgr3_ states, or -1 with errno set when the reservation could not be
    // read. The holder's key is not handed out; diskgrip_pgr3_preempt reads it again for itself.
    // Asking can create the key file if this node has none yet.
    mhioc_resv_key_t *mine = nullptr;
    diskgrip_pgr3_get_host_key(opts, &mine, nullptr);
    int status = 0;
    mhioc_resv_key_t *holder = pgr3_get_current_res_key(opts, nullptr, &status);
    if (status != 0)
        return failed(status);
    int state = holder == nullptr ? pgr3_not_reserved : same_key(*holder, *mine) ? pgr3_reserved : pgr3_other_reserved;
    free(holder);
    return state;
}

void diskgrip_pgr3_show_disk_reservation_status(int state)
{
    if (state == pgr3_not_reserved)
        diskgrip_log(1, "Disk is not reserved.\n");
    else if (state == pgr3_reserved)
        diskgrip_log(1, "Disk is reserved by this node.\n");
    else if (state == pgr3_other_reserved)
        diskgrip_log(1, "Disk is reserved by another node.\n");
}

boolean_t diskgrip_pgr3_key_is_registered(const mhioc_resv_key_t *key, options_t *opts)
{
    // Decides by reading the list from the disc. A list that cannot be read gives B_FALSE, just
    // like a missing key. The walk goes on after a match so that the keys of other nodes are still
    // logged.
    int error = 0;
    mhioc_resv_key_t *keys = pgr3_get_current_key_list(opts, &error);
    boolean_t found = B_FALSE;
    char *mine = diskgrip_pgr3_key_to_hex_str(key, B_TRUE);
    for (mhioc_resv_key_t *k = keys; k != nullptr && !empty_key(*k); ++k) {
        char *text = diskgrip_pgr3_key_to_hex_str(k, B_TRUE);
        if (same_key(*k, *key)) {
            DG_DEBUG(1, "Located my key [%s] on disk\n", text);
            found = B_TRUE;
        } else if (!opts->quiet) {
            diskgrip_log(1, "Found key from other node [%s] != my key [%s]\n", text, mine);
        }
        free(text);
    }
    free(mine);
    diskgrip_free_keys(keys);
    return found;
}

int diskgrip_pgr3_show_return(const char *request, int value, options_t *opts)
{
    // errno must be taken before anything else runs: the ioctl was issued in the caller's argument
    // list, and its error is still pending here. The value passed in must therefore be the latest
    // call that can touch errno.
    int err = errno;
    opts->pgr3_errno = err;
    if (value == -1) {
        if (diskgrip_is_debug_on() || opts->verbose)
            diskgrip_log(2, "%s: returned %d, errno %d (%s)\n", request, value, err, strerror(err));
        errno = err;
        return -1;
    }
    if (diskgrip_is_debug_on() || opts->verbose)
        diskgrip_log(1, "%s: OK\n", request);
    // A successful call does not reset errno, so the value stored above may belong to something
    // older and is cleared.
    opts->pgr3_errno = 0;
    return 0;
}

namespace {

int send_register(options_t *opts, const mhioc_resv_key_t &oldkey, const mhioc_resv_key_t &newkey, boolean_t aptpl,
                  const char *name)
{
    // One request serves three purposes, chosen by the keys. A zero old key adds a registration,
    // two non-zero keys replace the old one with the new, and a zero new key removes the old one.
    mhioc_register_t request;
    memset(&request, 0, sizeof request);
    request.oldkey = oldkey;
    request.newkey = newkey;
    request.aptpl = aptpl;
    return diskgrip_pgr3_show_return(name, mhd_ioctl(drive_fd(opts), MHIOCGRP_REGISTER, &request), opts);
}

}  // namespace

boolean_t diskgrip_pgr3_register_key(options_t *opts, const mhioc_resv_key_t *key)
{
    // Success is judged by finding the key on the disc, here and at the end, and not by the return
    // value of the request. An existing registration is left untouched, so callers may register
    // before each operation at little cost.
    if (diskgrip_pgr3_key_is_registered(key, opts))
        return B_TRUE;
    char *text = diskgrip_pgr3_key_to_hex_str(key, B_TRUE);
    const char *type = opts->current_device->device_type_name;
    DG_DEBUG(1, "%s key (%s) is not registered on disk - attempting to register\n", type, text);
    if (!opts->quiet)
        diskgrip_log(1, "Registering %s key [%s] on disk\n", type, text);
    static const mhioc_resv_key_t none = {};
    // The zero old key claims that this node has no registration yet. A drive that still holds
    // another key for this node refuses that, for instance after the key file was replaced.
    if (send_register(opts, none, *key, opts->APTPL, "MHIOCGRP_REGISTER") != 0) {
        int keep = opts->pgr3_errno;
        diskgrip_log(2, "Failed to place [%s] key on disk - attempting to replacing existing keys:\n", type);
        int error = 0;
        mhioc_resv_key_t *keys = pgr3_get_current_key_list(opts, &error);
        // A drive accepts a replacement only from the node that owns the old key. Trying each
        // listed key in turn thus finds this node's own earlier one, if there is one, and the walk
        // stops at the first that is accepted.
        for (mhioc_resv_key_t *k = keys; k != nullptr && !empty_key(*k); ++k) {
            char *other = diskgrip_pgr3_key_to_hex_str(k, B_TRUE);
            if (!opts->quiet)
                diskgrip_log(1, "Attempt to replace %s with my key (%s)\n", other, text);
            free(other);
            if (send_register(opts, *k, *key, opts->APTPL, "MHIOCGRP_REGISTER") == 0)
                break;
            keep = opts->pgr3_errno;
        }
        diskgrip_free_keys(keys);
        // The last request was accepted, yet the key is not on the disc. The earlier error is put
        // back so that registration_error has a cause to report instead of 0.
        if (opts->pgr3_errno == 0 && !diskgrip_pgr3_key_is_registered(key, opts)) {
            opts->pgr3_errno = keep;
        }
    }
    free(text);
    return diskgrip_pgr3_key_is_registered(key, opts);
}

boolean_t diskgrip_pgr3_unregister_key(options_t *opts, const mhioc_resv_key_t *key)
{
    // A key that is not on the disc needs no request, so the drive is not asked to remove what it
    // does not have.
    if (!diskgrip_pgr3_key_is_registered(key, opts)) {
        char *text = diskgrip_pgr3_key_to_hex_str(key, B_TRUE);
        DG_DEBUG(1, "%s unregister: key [%s] not registered on disk - nothing to do returning B_TRUE.\n",
                 opts->current_device->device_type_name, text);
        free(text);
        return B_TRUE;
    }
    static const mhioc_resv_key_t none = {};
    // The outcome of the request shows only in pgr3_errno and errno, not in the return value. A
    // caller that still needs an earlier pgr3_errno must save it before calling.
    send_register(opts, *key, none, B_FALSE, "UNREGISTER KEY");
    return B_TRUE;
}

// ---- operations ----

namespace {

void fill_descriptor(const options_t *opts, const mhioc_resv_key_t &key, mhioc_resv_desc_t &d)
{
    memset(&d, 0, sizeof d);
    d.key = key;
    // The request goes out as SCSI, so the SCSI column is the one to use: EARO is sent as 6, not
    // as the 4 of its NVMe column.
    d.type = static_cast<uint8_t>(diskgrip_pgr3_get_reservation_type(opts, scheme_SCSI));
    d.scope = 0;
    d.scope_specific_addr = 0;
}

}  // namespace

namespace {

// The lines of one retried reservation request.
struct attempt_lines {
    const char *success;          // after a first or counted attempt
    const char *retried_success;  // after the immediate EACCES retry
    const char *failure;          // "%d" value, "%s" error [, "%d" retry left]
    // Must agree with the failure text: when true, three values are passed to the format,
    // otherwise two. A mismatch would make the log read an argument that is not there.
    bool failure_tells_retry;
    const char *retry_notice;     // "%s" error
    const char *retry_failure;    // "%d" value, "%s" error
    bool count_down;              // debug line with the attempts left
};

// Issues a reserve or preempt 1 + pgr3_retry times at most, without a
// pause, and once more at once after the first EACCES when -r asks for it.
// Every failure is recorded in pgr3_errno. The value (and errno) of the
// last request.
int attempt(options_t *opts, unsigned long request, void *arg, const attempt_lines &lines)
{
    int attempts = 1 + static_cast<int>(opts->pgr3_retry);
    boolean_t eacces_retry = opts->pgr3_retry_on_eacces;
    int value = -1, err = 0;
    // With pgr3_retry at 1, -r in effect and EACCES each time, the first request counts down to 1,
    // the immediate repeat does not count, and the next request counts down to 0: three requests
    // in all.
    while (attempts > 0) {
        value = mhd_ioctl(drive_fd(opts), request, arg);
        if (value == 0) {
            if (!opts->quiet)
                diskgrip_log(1, "%s", lines.success);
            return 0;
        }
        // Saved before the log calls, which may change errno. The tests and messages below use
        // this copy.
        err = opts->pgr3_errno = errno;
        if (!opts->quiet) {
            if (lines.failure_tells_retry)
                diskgrip_log(2, lines.failure, value, strerror(err), eacces_retry ? 1 : 0);
            else
                diskgrip_log(2, lines.failure, value, strerror(err));
        }
        --attempts;
        if (lines.count_down)
            DG_DEBUG(1, "PGR3_RESERVE: retry count down to %d (break at 0)\n", attempts);
        if (err == EACCES && eacces_retry) {
            // Cleared before the repeat is sent, so one call grants it at most once, even if a
            // later counted attempt meets EACCES again.
            eacces_retry = B_FALSE;
            if (!opts->quiet)
                diskgrip_log(1, lines.retry_notice, strerror(err));
            value = mhd_ioctl(drive_fd(opts), request, arg);
            if (value == 0) {
                if (!opts->quiet)
                    diskgrip_log(1, "%s", lines.retried_success);
                return 0;
            }
            err = opts->pgr3_errno = errno;
            if (!opts->quiet)
                diskgrip_log(2, lines.retry_failure, value, strerror(err));
        }
    }
    // The error of the last request, whichever of the two kinds it was, survives the logging
    // above. Success has already returned inside the loop.
    errno = err;
    return value;
}

const attempt_lines reserve_lines = {
    "MHIOCGRP_RESERVE successfully reserved.\n",
    "MHIOCGRP_RESERVE successfully took reservation.\n",
    "MHIOCGRP_RESERVE return code: %d, errno = %s.\n",
    false,
    "First attempt at reservation failed with %s - retrying (-r flag in effect).\n",
    "MHIOCGRP_RESERVE(-r) return code: %d, errno = %s.\n",
    true,
};

const attempt_lines preempt_lines = {
    "MHIOCGRP_PREEMPTANDABORT successfully took reservation.\n",
    "MHIOCGRP_PREEMPTANDABORT successfully took reservation.\n",
    "MHIOCGRP_PREEMPTANDABORT return code: %d, errno = %s, EACCES retry = %d.\n",
    true,
    "First attempt at preempt and abort failed with %s - retrying (-r flag in effect)\n",
    "MHIOCGRP_PREEMPTANDABORT(-r) return code: %d, errno = %s.\n",
    false,
};

}  // namespace

int diskgrip_pgr3_reserve(options_t *opts)
{
    mhioc_resv_key_t *key = nullptr;
    diskgrip_pgr3_get_host_key(opts, &key, nullptr);
    int value = -1, err = 0;
    // A failed registration does not return here. The reservation is still read below, and the -1
    // and its error stay in place through that check unless the read itself fails.
    if (!diskgrip_pgr3_register_key(opts, key)) {
        err = registration_error(opts);
    } else {
        mhioc_resv_desc_t d;
        fill_descriptor(opts, *key, d);
        // Registering may have left the error of a refused REGISTER behind; from here on
        // pgr3_errno is to describe the reserve alone.
        opts->pgr3_errno = 0;
        DG_DEBUG(1, "PGR3 retry count for reserve is %d\n", 1 + static_cast<int>(opts->pgr3_retry));
        value = attempt(opts, MHIOCGRP_RESERVE, &d, reserve_lines);
        err = errno;
    }
    // Only what the disc shows afterwards counts: a reserve that returned
    // success but left another node (or nobody) holding the disc failed.
    int status = 0;
    mhioc_resv_key_t *holder = pgr3_get_current_res_key(opts, nullptr, &status);
    // An unreadable state overrides even a successful reserve. This branch skips the one that
    // removes the key, since this node might hold the disc after all.
    if (status != 0) {
        value = -1;
        err = status;
    } else if (holder == nullptr || !same_key(*holder, *key)) {
        diskgrip_log(2, "*** reserve failed - releasing key from disk.\n");
        // diskgrip_pgr3_unregister_key overwrites pgr3_errno with its own outcome, so the
        // reserve's error is carried across the call.
        int keep = opts->pgr3_errno;
        diskgrip_pgr3_unregister_key(opts, key);
        opts->pgr3_errno = keep;
        // Only a claimed success is turned into EACCES. If the request itself failed, its own
        // error says more and is kept.
        if (value == 0) {
            value = -1;
            err = EACCES;
        }
    }
    free(holder);
    DG_DEBUG(1, "MHIOCGRP_RESERVE: return value %d, pgr3_errno set to %d\n", value, opts->pgr3_errno);
    // Done last, because free and the debug line may change errno.
    errno = err;
    return value;
}

int diskgrip_pgr3_preempt(options_t *opts)
{
    mhioc_resv_key_t *key = nullptr;
    diskgrip_pgr3_get_host_key(opts, &key, nullptr);
    // Registration comes first because a drive accepts a preempt only from a registered node.
    if (!diskgrip_pgr3_register_key(opts, key))
        return failed(registration_error(opts));
    opts->pgr3_errno = 0;
    int state = diskgrip_pgr3_disk_is_reserved(opts);
    // diskgrip_pgr3_disk_is_reserved has already set errno, and nothing has run since, so it can
    // be passed on as it is.
    if (state < 0)
        return -1;
    if (state == pgr3_reserved) {
        if (!opts->quiet)
            diskgrip_log(1, "Disk is already reserved by this server.\n");
        return 0;
    }
    if (state == pgr3_not_reserved) {
        if (!opts->quiet)
            diskgrip_log(1, "Disk not currently reserved so nothing to preempt, running reserve command instead...\n");
        // The reserve registers again, but finds the key already on the disc and goes straight on.
        return diskgrip_pgr3_reserve(opts);
    }
    int status = 0;
    // The state above tells that another node holds the disc but not with which key, and the
    // preempt must name its victim. The holder can change between the two reads, so the result is
    // tested afresh.
    mhioc_resv_key_t *holder = pgr3_get_current_res_key(opts, nullptr, &status);
    if (status != 0)
        return failed(status);
    if (holder == nullptr)  // released meanwhile: nothing left to preempt
        return diskgrip_pgr3_reserve(opts);
    char *text = diskgrip_pgr3_key_to_hex_str(holder, B_TRUE);
    if (opts->quiet)
        DG_DEBUG(1, "Disk reserved by a different key [%s] - continuing with preempt...\n", text);
    else
        diskgrip_log(1, "Disk reserved by a different key [%s] - continuing with preempt...\n", text);
    free(text);
    mhioc_preemptandabort_t request;
    memset(&request, 0, sizeof request);
    fill_descriptor(opts, *key, request.resvdesc);
    // The request holds copies of both keys, so the holder can be freed before the request is sent
    // and repeated.
    request.victim_key = *holder;
    free(holder);
    opts->pgr3_errno = 0;
    return attempt(opts, MHIOCGRP_PREEMPTANDABORT, &request, preempt_lines);
}

int diskgrip_pgr3_release(options_t *opts)
{
    mhioc_resv_key_t *key = nullptr;
    diskgrip_pgr3_get_host_key(opts, &key, nullptr);
    // A drive takes a CLEAR only from a registered node, so the key goes on first even for a
    // release. It may be new on the disc, which is why the path for a non-holder takes it off
    // again.
    if (!diskgrip_pgr3_register_key(opts, key)) {
        DG_DEBUG(1, "Key is not registered on disk\n");
        opts->pgr3_ecode = e_pgr_register;
        return failed(registration_error(opts));
    }
    int value = 0, err = 0;
    // With zero set, the holder is neither read nor compared; the only request then is the removal
    // of this node's own registration further down.
    if (!opts->zero) {
        int status = 0;
        mhioc_resv_key_t *holder = pgr3_get_current_res_key(opts, nullptr, &status);
        if (status != 0)
            return failed(status);
        if (holder != nullptr && same_key(*holder, *key)) {
            // The release is sent as a CLEAR, which in SCSI terms drops the reservation together
            // with the registrations of all nodes. It is therefore sent only when the key read
            // from the disc is this node's own.
            value = diskgrip_pgr3_show_return("MHIOCGRP_CLEAR", mhd_ioctl(drive_fd(opts), MHIOCGRP_CLEAR, key), opts);
            err = errno;
        } else {
            diskgrip_pgr3_unregister_key(opts, key);
            diskgrip_log(2, "Drive not reserved, or reserved by another host - not releasing\n");
            value = -1;
            err = EACCES;
        }
        free(holder);
        DG_DEBUG(1, "Return from release is %d\n", value);
    }
    // ENOTTY means the driver does not know the CLEAR request. Registering a zero new key then
    // takes this node's registration off instead, and its result replaces that of the CLEAR.
    if (opts->zero || opts->pgr3_errno == ENOTTY) {
        static const mhioc_resv_key_t none = {};
        value = send_register(opts, *key, none, B_FALSE, "MHIOCGRP_REGISTER");
        err = errno;
        DG_DEBUG(1, "Return from release-clear is %d\n", value);
    }
    errno = err;
    return value;
}

int diskgrip_pgr3_clear(options_t *opts)
{
    // The reservation is read before the key is registered, so when the read fails the function
    // returns without having changed anything on the disc.
    int status = 0;
    mhioc_resv_key_t *holder = pgr3_get_current_res_key(opts, nullptr, &status);
    if (status != 0)
        return failed(status);
    mhioc_resv_key_t *key = nullptr;
    diskgrip_pgr3_get_host_key(opts, &key, nullptr);
    if (!diskgrip_pgr3_register_key(opts, key)) {
        free(holder);
        return failed(registration_error(opts));
    }
    int value;
    // Only the holder may clear. For anyone else the registration made above is removed and EACCES
    // returned, so the reservation of another node stays as it was.
    if (holder == nullptr || !same_key(*holder, *key)) {
        diskgrip_pgr3_unregister_key(opts, key);
        diskgrip_log(2, "Drive not reserved, or reserved by another host - not releasing\n");
        free(holder);
        return failed(EACCES);
    }
    free(holder);
    value = diskgrip_pgr3_show_return("MHIOCGRP_CLEAR", mhd_ioctl(drive_fd(opts), MHIOCGRP_CLEAR, key), opts);
    // show_return leaves errno at the value of a failed CLEAR, and the debug line could change it,
    // so it is kept and put back.
    int err = errno;
    DG_DEBUG(1, "Return from release is %d\n", value);
    errno = err;
    return value;
}

int diskgrip_pgr3_status(options_t *opts)
{
    // Returns the program's e_ codes, not -1 and errno: e_ok for a free disc, e_localreserve or
    // e_reserved depending on the holder, e_ioerror if a read failed. It sends no request that
    // changes the disc, though it may create the key file.
    mhioc_resv_key_t *key = nullptr;
    char *key_text = nullptr;
    diskgrip_pgr3_get_host_key(opts, &key, &key_text);
    opts->pgr3_errno = 0;
    int error = 0;
    mhioc_resv_key_t *keys = pgr3_get_current_key_list(opts, &error);
    opts->pgr3_errno = 0;
    diskgrip_log(1, "My key: %s\n", key_text);
    // Tested before the null list, because a failed read returns null as well and would otherwise
    // be shown as a disc without keys.
    if (error != 0) {
        diskgrip_log(2, "Unable to read keys from disk, errno %d\n", error);
        return e_ioerror;
    }
    // A reservation belongs to a registered key, so without keys there is nothing more to read. A
    // drive without PGR3 support ends here too, since its list comes back empty and without an
    // error.
    if (keys == nullptr) {
        diskgrip_log(1, "No keys registered on this disk - not reserved\n");
        return e_ok;
    }
    int status = 0;
    mhioc_resv_key_t *holder = pgr3_get_current_res_key(opts, nullptr, &status);
    if (status != 0) {
        diskgrip_log(2, "Unable to read reservation from disk, errno %d\n", status);
        diskgrip_free_keys(keys);
        return e_ioerror;
    }
    int result = e_ok;
    if (holder == nullptr) {
        diskgrip_log(1, "Disk not reserved\n");
    } else {
        char *text = diskgrip_pgr3_key_to_hex_str(holder, B_TRUE);
        if (same_key(*holder, *key)) {
            diskgrip_log(1, "Disk reserved by this node - reservation key = [%s]\n", text);
            result = e_localreserve;
        } else {
            diskgrip_log(1, "Disk reserved by another node - reservation key = [%s]\n", text);
            result = e_reserved;
        }
        free(text);
    }
    free(holder);
    diskgrip_log(1, "Keys registered on disk:\n");
    // The list is not null at this point, so the zero key at its end is the only stop needed.
    for (mhioc_resv_key_t *k = keys; !empty_key(*k); ++k) {
        char *text = diskgrip_pgr3_key_to_hex_str(k, B_TRUE);
        diskgrip_log(1, "\t%s%s\n", text, same_key(*k, *key) ? " (this node)" : "");
        free(text);
    }
    diskgrip_free_keys(keys);
    return result;
}

boolean_t diskgrip_pgr3_supported(options_t *opts)
{
    mhioc_resv_key_t keys[key_list_room];
    mhioc_key_list_t list = {key_list_room, 0, keys};
    mhioc_inkeys_t request = {0, &list};
    // Only ENOTSUP counts as a missing feature. Any other error still answers B_TRUE, so a passing
    // I/O fault does not brand the drive as lacking PGR3; the keys read are not used.
    if (mhd_ioctl(drive_fd(opts), MHIOCGRP_INKEYS, &request) != 0 && errno == ENOTSUP) {
        diskgrip_log(2, "MHIOCGRP_INKEYS: tested PGR3 returned unsupported on this drive\n");
        return B_FALSE;
    }
    return B_TRUE;
}
