// Handing a node a new configuration file, step by step, under an update
// lock that one client (its key plus the authenticated user) holds in the
// shared segment. Time is counted in polls: the lock holds up to a heartbeat
// sequence number, which only the parent advances.
#include "request_config_update.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "daemon_log.h"
#include "qzmlib/bstring.h"
#include "qzmlib/crc16.h"
#include "qzmlib/durable.h"
#include "qzmlib/textparse.h"
#include "request.h"
#include "shared_segment.h"
#include "sockets.h"
#include "state_files.h"

int (*config_update_sync)(int fd) = fsync;

namespace {

constexpr size_t key_record_size = 112;
constexpr size_t max_key_length = 80;
constexpr size_t min_key_length = 20;
constexpr size_t max_key_user = 40;
constexpr long min_lock_seconds = 15;

shared_config_update_key_info *record()
{
    return static_cast<shared_config_update_key_info *>(config.shared_config_update_key);
}

long poll_seconds()
{
    return config.poll_time > 0 ? static_cast<long>(config.poll_time) : 1;
}

std::string etc_path(const char *name)
{
    return request_install_root + "/etc/" + name;
}

// The renames of a commit, a back-out or a restart are durable only once
// etc/ is synced: until then a power loss can leave no etc/config at all,
// and the node would boot into bootstrap mode.
void sync_etc(const char *step)
{
    std::string config_file = etc_path("config");
    if (sync_directory_of(config_file.c_str(), config_update_sync) != 0)
        debug(0, "Can't sync %s after %s: %s", etc_path("").c_str(), step, strerror(errno));
}

void read_stored_key(char *shared_key)
{
    shared_config_update_key_info *r = record();
    for (size_t i = 0; i < key_record_size; ++i)
        shared_key[i] = r ? r->config_update_key[i] : '\0';
    shared_key[key_record_size - 1] = '\0';
}

void store_key(const char *key)
{
    shared_config_update_key_info *r = record();
    if (!r)
        return;
    size_t len = strnlen(key, key_record_size - 1);
    // Clear first so a reader never sees the new key with an old tail.
    r->config_update_key[0] = '\0';
    for (size_t i = len; i < key_record_size; ++i)
        r->config_update_key[i] = '\0';
    for (size_t i = len; i-- > 1;)
        r->config_update_key[i] = key[i];
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    r->config_update_key[0] = key[0];
}

// Serialises the check and the store of @LL among request children, which
// run in parallel: a lock on the etc folder, held for a few instructions.
class key_store_lock {
public:
    key_store_lock() : fd(open((request_install_root + "/etc").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (fd >= 0)
            flock(fd, LOCK_EX);
    }
    ~key_store_lock()
    {
        if (fd >= 0)
            close(fd);
    }
    key_store_lock(const key_store_lock &) = delete;
    key_store_lock &operator=(const key_store_lock &) = delete;

private:
    int fd;
};

}  // namespace

bool ll_locked()
{
    shared_config_update_key_info *r = record();
    return r && r->config_update_key[0] != '\0' && r->lock_expire_sequence_number >= config.sequence_num;
}

void ll_unlock()
{
    shared_config_update_key_info *r = record();
    if (!r)
        return;
    r->config_update_key[0] = '\0';
    r->lock_expire_sequence_number = 0;
}

void extend_locktime(long period)
{
    shared_config_update_key_info *r = record();
    if (!r)
        return;
    long expire = period / poll_seconds() + config.sequence_num + 1;
    if (expire > r->lock_expire_sequence_number)
        r->lock_expire_sequence_number = expire;
}

bool check_key(const char *key, char *shared_key)
{
    read_stored_key(shared_key);
    if (shared_key[0] == '\0' || strncmp(key, shared_key, key_record_size) != 0)
        return false;
    extend_locktime(min_lock_seconds);
    return true;
}

bool check_and_set_key(const char *new_key, char *shared_key)
{
    key_store_lock guard;
    if (!ll_locked()) {
        store_key(new_key);
        read_stored_key(shared_key);
        extend_locktime(min_lock_seconds);
        return true;
    }
    return check_key(new_key, shared_key);
}

int set_rep_locked(char *buff, char *end, const char *holder)
{
    std::string copy(holder, strnlen(holder, key_record_size));
    const char *mark = static_cast<const char *>(memchr(copy.c_str(), '!', copy.size() < 81 ? copy.size() : 81));
    if (mark && mark - copy.c_str() >= static_cast<long>(min_key_length))
        return set_rep_error(buff, end, rep_locked, "%s", mark + 1);
    buff[0] = rep_locked;
    return 1;
}

int save_file(const char *file_to_save, const char *save_prefix, int generations)
{
    struct stat st;
    if (stat(file_to_save, &st) != 0) {
        debug(0, "Can't save %s: %s", file_to_save, strerror(errno));
        return -1;
    }
    char older[2048], newer[2048];
    for (int g = generations; g >= 1; --g) {
        int a = snprintf(older, sizeof older, "%s%d", save_prefix, g);
        int b = snprintf(newer, sizeof newer, "%s%d", save_prefix, g - 1);
        if (a < 0 || b < 0 || a >= (int)sizeof older || b >= (int)sizeof newer) {
            debug(0, "Pathname too long: %s", save_prefix);
            return -1;
        }
        if (rename(newer, older) != 0 && errno != ENOENT) {
            debug(0, "Can't rename %s to %s: %s", newer, older, strerror(errno));
            return -1;
        }
    }
    int n = snprintf(newer, sizeof newer, "%s0", save_prefix);
    if (n < 0 || n >= (int)sizeof newer) {
        debug(0, "Pathname too long: %s", save_prefix);
        return -1;
    }
    if (rename(file_to_save, newer) != 0) {
        debug(0, "Can't rename %s to %s: %s", file_to_save, newer, strerror(errno));
        return -1;
    }
    return 0;
}

st_instance *service_scripts_running()
{
    if (!config.machine)
        return nullptr;
    for (st_instance *inst : config.machine->instances)
        if (inst->status.is_running_scripts())
            return inst;
    return nullptr;
}

// @LN: receives etc/config.new. `data` holds `available` bytes already
// received; the rest comes from the connection.
static int receive_new_file(int sock, char *inbuf, char *inbufend, const char *data, long available, long size,
                            long announced_crc, char *outbuff, char *outbuffend)
{
    std::string path = etc_path("config.new");
    FILE *file = fopen(path.c_str(), "w");
    if (!file) {
        int err = errno;
        debug(0, "fopen(\"%s\", \"w\") failed: %s", path.c_str(), strerror(err));
        return set_rep_error(outbuff, outbuffend, rep_fail, "Can't open %s: %s", path.c_str(), strerror(err));
    }
    debug(6, "fopen(\"%s\", \"w\") OK", path.c_str());
    crc16 crc;
    long written = 0;
    int reply = 0;
    while (written < size) {
        long take = available < size - written ? available : size - written;
        if (take > 0) {
            crc.block(data, static_cast<size_t>(take));
            if (fwrite(data, 1, static_cast<size_t>(take), file) != static_cast<size_t>(take)) {
                int err = errno;
                debug(0, "error writing %s: %s", path.c_str(), strerror(err));
                reply = set_rep_error(outbuff, outbuffend, rep_fail, "Error writing %s: %s", path.c_str(),
                                      strerror(err));
                break;
            }
            written += take;
        }
        if (written >= size)
            break;
        int timeout = static_cast<int>(poll_seconds()) + 1;
        ssize_t n = sock >= 0 ? recv_ip_msg(sock, inbuf, static_cast<size_t>(inbufend - inbuf), timeout) : 0;
        if (n <= 0) {
            int err = n == 0 ? ENODATA : errno;
            debug(0, "Error receiving %s: %s", path.c_str(), strerror(err));
            reply = set_rep_error(outbuff, outbuffend, rep_fail, "Error receiving %s: %s", path.c_str(),
                                  strerror(err));
            break;
        }
        data = inbuf;
        available = n;
    }
    // The reply says the file is there: it must be on disc first.
    if (reply == 0 && (fflush(file) != 0 || config_update_sync(fileno(file)) != 0)) {
        int err = errno;
        debug(0, "error writing %s: %s", path.c_str(), strerror(err));
        reply = set_rep_error(outbuff, outbuffend, rep_fail, "Error writing %s: %s", path.c_str(), strerror(err));
    }
    if (fclose(file) != 0 && reply == 0) {
        int err = errno;
        debug(0, "Error closing %s: %s", path.c_str(), strerror(err));
        reply = set_rep_error(outbuff, outbuffend, rep_fail, "Error closing file %s: %s", path.c_str(),
                              strerror(err));
    }
    if (reply) {
        // A partial file must not be there for a commit to take.
        unlink(path.c_str());
        return reply;
    }
    // A file whose bytes differ from what the client announced must never
    // become the configuration: refuse it and remove it.
    if (announced_crc != static_cast<long>(crc.value())) {
        debug(0, "CRC of %s is %x, announced %lx", path.c_str(), (unsigned)crc.value(), announced_crc);
        unlink(path.c_str());
        return set_rep_error(outbuff, outbuffend, rep_fail, "CRC mismatch for %s: received %x, announced %lx",
                             path.c_str(), (unsigned)crc.value(), announced_crc);
    }
    debug(6, "Wrote %d bytes to %s", (int)written, path.c_str());
    return set_rep_error(outbuff, outbuffend, rep_ok, "%d bytes written to %s", (int)written, path.c_str());
}

int do_config_update_request(int sock, char *inbuf, char *inbufend, int msgsize, char *outbuff, char *outbuffend,
                             unsigned long /*request_salt*/, const char *user)
{
    char letter = inbuf[2];
    // The key: after one separator and blanks, up to a blank, CR, newline
    // or NUL, at most 80 characters. A request line that ends before the key
    // has none.
    const char *p = inbuf + 3;
    if (*p != '\n' && *p != '\0')
        ++p;
    while (*p == ' ' || *p == '\t')
        ++p;
    size_t key_length = strcspn(p, " \r\n");
    if (key_length > max_key_length)
        key_length = max_key_length;
    std::string key(p, key_length);
    // The arguments start at the second character after the key as taken.
    const char *args = p + key_length;
    if (*args != '\n' && *args != '\0')
        ++args;
    if (key_length < min_key_length)
        return set_rep_error(outbuff, outbuffend, rep_args, "config update key too short\n");
    char key_form[key_record_size];
    snprintf(key_form, sizeof key_form, "%s!%.*s", key.c_str(), (int)max_key_user, user ? user : "");
    char shared_key[key_record_size];
    std::string config_file = etc_path("config"), active = etc_path("config.active"), fresh = etc_path("config.new");

    switch (letter) {
    case 'L': {
        const char *q = args;
        while (*q == ' ' || *q == '\t')
            ++q;
        long period = 0;
        bool given = *q != '\n' && string2long(&period, q, 10) != nullptr;
        if (given && (period < 15 || period > 180))
            period = 60;
        else
            debug(1, "User requested lock period = %ld seconds", given ? period : 0L);
        if (!check_and_set_key(key_form, shared_key))
            return set_rep_locked(outbuff, outbuffend, shared_key);
        if (st_instance *busy = service_scripts_running()) {
            debug(0, "@LL lock failed: Service %s is %s", busy->service->name.c_str(), busy->status.state_name());
            ll_unlock();
            outbuff[0] = rep_fail;
            return 1;
        }
        if (given)
            extend_locktime(period);
        outbuff[0] = rep_ok;
        return 1;
    }
    case 'N': {
        if (!check_key(key_form, shared_key))
            return set_rep_locked(outbuff, outbuffend, shared_key);
        const char *q = args;
        while (*q == ' ' || *q == '\t')
            ++q;
        long size = 0, announced = 0;
        const char *after = *q == '\n' ? nullptr : string2long(&size, q, 10);
        if (after) {
            while (*after == ' ' || *after == '\t')
                ++after;
            after = *after == '\n' ? nullptr : string2long(&announced, after, 16);
        }
        if (!after || size < 0)
            return set_rep_error(outbuff, outbuffend, rep_args, "Too few arguments");
        // The data follows the newlines of the request and authentication
        // lines; the newline the receive step appended may be the second.
        const char *message_end = inbuf + msgsize;
        const char *first = static_cast<const char *>(memchr(inbuf, '\n', static_cast<size_t>(msgsize) + 1));
        const char *second = first ? static_cast<const char *>(memchr(first + 1, '\n', static_cast<size_t>(
                                                                                          message_end - first)))
                                   : nullptr;
        if (!second)
            return set_rep_error(outbuff, outbuffend, rep_fail, "Missing \n after @LN... no data for file");
        const char *data = second + 1;
        long available = data < message_end ? message_end - data : 0;
        // The file's bytes may sit where the reply is built: keep them.
        std::string held(data, static_cast<size_t>(available));
        return receive_new_file(sock, inbuf, inbufend, held.data(), available, size, announced, outbuff,
                                outbuffend);
    }
    case 'C': {
        if (!check_key(key_form, shared_key))
            return set_rep_locked(outbuff, outbuffend, shared_key);
        // Nothing is set aside unless there is a new file to take its
        // place: a node left without etc/config boots into bootstrap mode.
        struct stat fresh_info;
        if (lstat(fresh.c_str(), &fresh_info) != 0)
            return set_rep_error(outbuff, outbuffend, rep_fail, "%s", strerror(errno));
        if (!S_ISREG(fresh_info.st_mode))
            return set_rep_error(outbuff, outbuffend, rep_fail, "%s", strerror(EINVAL));
        // A node in bootstrap mode has no etc/config yet: nothing to set aside.
        bool set_aside = rename(config_file.c_str(), active.c_str()) == 0;
        if (!set_aside && errno != ENOENT)
            return set_rep_error(outbuff, outbuffend, rep_fail, "%s", strerror(errno));
        if (rename(fresh.c_str(), config_file.c_str()) != 0) {
            int err = errno;
            if (set_aside && rename(active.c_str(), config_file.c_str()) != 0)
                debug(0, "Can't rename %s back to %s: %s", active.c_str(), config_file.c_str(), strerror(errno));
            sync_etc("the commit");
            return set_rep_error(outbuff, outbuffend, rep_fail, "%s", strerror(err));
        }
        sync_etc("the commit");
        outbuff[0] = rep_ok;
        return 1;
    }
    case 'B': {
        if (!check_key(key_form, shared_key))
            return set_rep_locked(outbuff, outbuffend, shared_key);
        if (rename(active.c_str(), config_file.c_str()) != 0)
            return set_rep_error(outbuff, outbuffend, rep_fail, "%s", strerror(errno));
        sync_etc("the back-out");
        outbuff[0] = rep_ok;
        return 1;
    }
    case 'H':
    case 'R': {
        save_file(active.c_str(), etc_path("config.old.").c_str(), 10);
        sync_etc("keeping the generations");
        if (!check_key(key_form, shared_key))
            return set_rep_locked(outbuff, outbuffend, shared_key);
        if (instance_saves_failing())
            return set_rep_error(outbuff, outbuffend, rep_fail, "state files can't be written, restart refused");
        if (letter == 'H') {
            debug(0, "User %s initiated a hot restart of %s", user, config.product.c_str());
            action_word_set(QZM_ACTION_HOT_RESTART | QZM_ACTION_EXIT);
        } else {
            debug(0, "User %s initiated a cold restart of %s & services", user, config.product.c_str());
            action_word_set(QZM_ACTION_COLD_RESTART | QZM_ACTION_STOP);
        }
        outbuff[0] = rep_ok;
        return 1;
    }
    case 'U':
        if (!check_key(key_form, shared_key))
            return set_rep_locked(outbuff, outbuffend, shared_key);
        ll_unlock();
        outbuff[0] = rep_ok;
        return 1;
    default:
        outbuff[0] = rep_ok;
        return 1;
    }
}
