// Handing a node a new configuration file, step by step, under an update
// lock that one client (its key plus the authenticated user) holds in the
// shared segment. Time is counted in polls: the lock holds up to a heartbeat
// sequence number, which only the parent advances.
//
// Steps can be abandoned at any point (a client killed, a restart refused,
// another operator taking the lock later), so no step trusts a file's name
// for what it holds: the file the daemon runs is recognised by the digest it
// had when the daemon read it, an uploaded file exists only once whole, and
// a file is replaced only after it was kept in the generations. A restart
// is refused, before any file moves, unless the daemon could come back from
// it: bin/reconfigure runnable and etc/config one it would start on.
#include "request_config_update.h"
#include "restart.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "config.h"
#include "config_read.h"
#include "daemon_log.h"
#include "daemon_paths.h"
#include "heartbeat_layout.h"
#include "qzmlib/bstring.h"
#include "qzmlib/crc16.h"
#include "qzmlib/durable.h"
#include "qzmlib/regular_file.h"
#include "qzmlib/textparse.h"
#include "request.h"
#include "shared_segment.h"
#include "sockets.h"
#include "state_files.h"

int (*config_update_sync)(int fd) = fsync;
const char *config_check_program = QZM_BIN "/qzmmon";
unsigned config_check_seconds = 10;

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


// A file in etc/ that has no name until it is whole and on disc: a request
// child killed half-way (its time-out, an operator) leaves nothing that a
// later step could take for the real thing. Where the file system makes no
// nameless files, a private name stands in and is removed on failure.
class private_file {
public:
    private_file()
    {
        std::string dir = etc_path("");
        fd_ = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            name_ = private_name();
            fd_ = open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (fd_ < 0)
                name_.clear();
        }
    }
    ~private_file()
    {
        if (fd_ >= 0)
            close(fd_);
        if (!name_.empty())
            unlink(name_.c_str());
    }
    private_file(const private_file &) = delete;
    private_file &operator=(const private_file &) = delete;

    int fd() const { return fd_; }

    // Puts the content on disc (once). 0, or -1 with errno.
    int sync()
    {
        if (synced_)
            return 0;
        if (config_update_sync(fd_) != 0)
            return -1;
        synced_ = true;
        return 0;
    }

    // Syncs the content, gives it `target`'s name (replacing what was
    // there) and syncs etc/. 0, or -1 with errno.
    int publish(const std::string &target)
    {
        if (sync() != 0)
            return -1;
        if (name_.empty()) {
            std::string linked = private_name();
            char self[64];
            snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
            if (linkat(AT_FDCWD, self, AT_FDCWD, linked.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
                linkat(fd_, "", AT_FDCWD, linked.c_str(), AT_EMPTY_PATH) != 0)
                return -1;
            name_ = linked;
        }
        if (rename(name_.c_str(), target.c_str()) != 0)
            return -1;
        name_.clear();
        sync_etc("writing a configuration file");
        return 0;
    }

private:
    static std::string private_name()
    {
        return etc_path(".config.partial.") + std::to_string(getpid());
    }
    int fd_ = -1;
    bool synced_ = false;
    std::string name_;
};

std::string read_whole_file(const std::string &path, bool *ok)
{
    std::string text;
    *ok = false;
    FILE *f = fopen(path.c_str(), "re");
    if (!f)
        return text;
    char block[8192];
    size_t n;
    while ((n = fread(block, 1, sizeof block, f)) > 0)
        text.append(block, n);
    *ok = !ferror(f);
    fclose(f);
    return text;
}

// Writes `text` as `target` through a private file. 0, or -1 with errno.
int write_durably(const std::string &target, const std::string &text)
{
    private_file file;
    if (file.fd() < 0 || !write_whole(file.fd(), text.data(), text.size()))
        return -1;
    return file.publish(target);
}

// Whether `path` holds the file this daemon runs: the SHA-1 of the file it
// parsed at start-up, whatever the name. A daemon in bootstrap mode runs no
// file.
bool is_running_file(const std::string &path)
{
    if (config.bootstrap_mode || config.config_file_digest_length != 20)
        return false;
    // A FIFO or device placed by hand among the generations is never
    // opened: it would hold the request, or wake a writer waiting on it.
    std::string why;
    FILE *f = open_regular_file(path.c_str(), true, &why);
    if (!f)
        return false;
    bool same = false;
    {
        unsigned char digest[20];
        int length = 0;
        crc_and_digest_file(f, digest, &length);
        same = !ferror(f) && length == 20 && memcmp(digest, config.config_file_digest, 20) == 0;
    }
    fclose(f);
    return same;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string generation(int g)
{
    return etc_path("config.old.") + std::to_string(g);
}

// Keeps the file `path` as generation 0 (the older ones move up), by
// renaming it or, with `copy`, by writing a copy. 0 or -1 (logged).
int keep_as_generation(const std::string &path, bool copy)
{
    if (!copy)
        return save_file(path.c_str(), etc_path("config.old.").c_str(), 10);
    bool ok;
    std::string text = read_whole_file(path, &ok);
    if (!ok) {
        debug(0, "Can't save %s: %s", path.c_str(), strerror(errno));
        return -1;
    }
    if (rotate_generations(etc_path("config.old.").c_str(), 10) != 0)
        return -1;
    if (write_durably(generation(0), text) != 0) {
        debug(0, "Can't write %s: %s", generation(0).c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

// The first line of the checker's output that says what is wrong: a
// parser message ("file:line: ..."), else a line that names an error, else
// the count of errors.
std::string first_error(const std::string &output)
{
    std::string named, counted;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos)
            end = output.size();
        std::string line = output.substr(start, end - start);
        start = end + 1;
        bool stamped = !line.empty() && line[0] == '[';
        if (stamped) {
            size_t close = line.find("] ");
            line.erase(0, close == std::string::npos ? line.size() : close + 2);
        }
        if (line.empty())
            continue;
        if (!stamped)
            return line;
        bool error = strcasestr(line.c_str(), "error") != nullptr;
        if (error && line.find(" detected in config file") != std::string::npos) {
            if (counted.empty())
                counted = line;
        } else if (error && named.empty()) {
            named = line;
        }
    }
    return !named.empty() ? named : counted;
}

}  // namespace

int check_config_for_this_host(const char *path, std::string *reason)
{
    // The daemon reads etc/config as a file: anything else (a FIFO, a
    // device placed by hand) would hold the check, and the request, open.
    struct stat st;
    if (stat(path, &st) != 0) {
        *reason = std::string(path) + ": " + strerror(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *reason = std::string(path) + ": not a regular file";
        return -1;
    }
    // The daemon's own check mode, in a process of its own: a parse in this
    // process would replace the model it serves, whose status lives in the
    // shared segment. At debug level 2 the parser names the machine that
    // matches this host, which a daemon needs to start at all.
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        *reason = std::string("can't check ") + path + ": " + strerror(errno);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        *reason = std::string("can't check ") + path + ": " + strerror(errno);
        close(out[0]);
        close(out[1]);
        return -1;
    }
    if (pid == 0) {
        int nothing = open("/dev/null", O_RDONLY);
        if (nothing >= 0)
            dup2(nothing, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        // A check that does not end in time (a file that grows without
        // end, a checker that hangs) ends by SIGALRM, which survives the
        // exec, and well before the request's own time-out. Its default
        // action and an open mask are made sure of: both survive the exec.
        signal(SIGALRM, SIG_DFL);
        sigset_t alarm_only;
        sigemptyset(&alarm_only);
        sigaddset(&alarm_only, SIGALRM);
        sigprocmask(SIG_UNBLOCK, &alarm_only, nullptr);
        alarm(config_check_seconds);
        execl(config_check_program, "qzmmon", "-d", "2", "-c", path, static_cast<char *>(nullptr));
        dprintf(STDERR_FILENO, "can't run the configuration check %s: %s\n", config_check_program,
                strerror(errno));
        _exit(127);
    }
    close(out[1]);
    std::string output;
    char block[4096];
    for (;;) {
        ssize_t n = read(out[0], block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        // The first lines say what is wrong; the rest need not be kept.
        if (output.size() < (1u << 20))
            output.append(block, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            *reason = std::string("can't check ") + path + ": " + strerror(errno);
            return -1;
        }
    }
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
        *reason = std::string("the check of ") + path + " did not end within " +
                  std::to_string(config_check_seconds) + " s";
        return -1;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::string first = first_error(output);
        *reason = first.empty() ? std::string(path) + ": refused by the configuration check" : first;
        return -1;
    }
    // The checker takes this host's name as the daemon does: the machine
    // it matched is this host's.
    bool found = false;
    for (size_t at = output.find("matching MACHINE "); at != std::string::npos && !found;
         at = output.find("matching MACHINE ", at + 1)) {
        size_t end = output.find('\n', at);
        std::string line = output.substr(at, end == std::string::npos ? std::string::npos : end - at);
        found = line.size() > 3 && line.compare(line.size() - 3, 3, " 1)") == 0;
    }
    if (!found) {
        *reason = "This host (" + config.hostname + ") is not in configuration file " + path;
        return -1;
    }
    return 0;
}

namespace {

// A name as the reply shows it: a carriage return or another control
// character left by an editor is made visible, never sent raw.
std::string shown(const std::string &name)
{
    std::string out;
    for (unsigned char c : name) {
        if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Whether exec would run `program`: a regular file this process may
// execute that is an executable (ELF) or a script whose #! line names such
// a program, as the kernel follows it (up to four interpreters deep). Only
// what exec certainly refuses is refused: an ELF file itself is not taken
// apart. 0, or -1 with the reason.
int exec_would_run(const std::string &program, int depth, std::string *reason)
{
    struct stat st;
    if (stat(program.c_str(), &st) != 0) {
        *reason = shown(program) + ": " + strerror(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *reason = shown(program) + ": not a regular file";
        return -1;
    }
    if (access(program.c_str(), X_OK) != 0) {
        *reason = shown(program) + ": " + strerror(errno);
        return -1;
    }
    int fd = open(program.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        *reason = shown(program) + ": " + strerror(errno);
        return -1;
    }
    // The kernel reads the #! line from the first 256 bytes.
    char head[256];
    ssize_t n;
    while ((n = read(fd, head, sizeof head)) < 0 && errno == EINTR) {
    }
    int err = errno;
    close(fd);
    if (n < 0) {
        *reason = shown(program) + ": " + strerror(err);
        return -1;
    }
    if (n >= 4 && memcmp(head, "\177ELF", 4) == 0)
        return 0;
    if (n < 2 || head[0] != '#' || head[1] != '!') {
        *reason = shown(program) + ": " + strerror(ENOEXEC) + (n == 0 ? " (an empty file)" :
                  " (neither a program nor a script with a #! line)");
        return -1;
    }
    const char *p = head + 2, *end = head + n;
    while (p < end && (*p == ' ' || *p == '\t'))
        ++p;
    const char *name = p;
    while (p < end && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\0')
        ++p;
    std::string interpreter(name, static_cast<size_t>(p - name));
    if (interpreter.empty()) {
        *reason = shown(program) + ": " + strerror(ENOEXEC) + " (no interpreter on its #! line)";
        return -1;
    }
    if (depth >= 4) {
        *reason = shown(program) + ": " + strerror(ELOOP) + " (interpreters nested too deep)";
        return -1;
    }
    std::string inner;
    if (exec_would_run(interpreter, depth + 1, &inner) != 0) {
        *reason = shown(program) + ": interpreter " + inner;
        return -1;
    }
    return 0;
}

}  // namespace

int restart_program_ready(std::string *reason)
{
    return exec_would_run(request_install_root + "/bin/reconfigure", 0, reason);
}

int restart_checks(std::string *reason)
{
    const std::string config_file = etc_path("config");
    // A daemon in bootstrap mode restarts into bootstrap mode again while
    // no file has been delivered.
    struct stat st;
    if (config.bootstrap_mode && stat(config_file.c_str(), &st) != 0 && errno == ENOENT)
        return restart_program_ready(reason);
    if (restart_program_ready(reason) != 0 || check_config_for_this_host(config_file.c_str(), reason) != 0 ||
        heartbeat_layout_check(config_file.c_str(), true, reason) != 0)
        return -1;
    return 0;
}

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

int rotate_generations(const char *save_prefix, int generations)
{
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
    return 0;
}

int save_file(const char *file_to_save, const char *save_prefix, int generations)
{
    struct stat st;
    if (stat(file_to_save, &st) != 0) {
        debug(0, "Can't save %s: %s", file_to_save, strerror(errno));
        return -1;
    }
    if (rotate_generations(save_prefix, generations) != 0)
        return -1;
    char newer[2048];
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
// received; the rest comes from the connection. The bytes go to a private
// file that becomes etc/config.new only once all of them arrived, match the
// announced CRC and are on disc: whatever ends the transfer early (an
// error, the connection, the request child's time-out) leaves no
// etc/config.new for a commit to take.
static int receive_new_file(int sock, char *inbuf, char *inbufend, const char *data, long available, long size,
                            long announced_crc, char *outbuff, char *outbuffend)
{
    std::string path = etc_path("config.new");
    // A new upload replaces the one before, also when it fails.
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        debug(0, "Can't remove %s: %s", path.c_str(), strerror(errno));
    private_file file;
    if (file.fd() < 0) {
        int err = errno;
        debug(0, "fopen(\"%s\", \"w\") failed: %s", path.c_str(), strerror(err));
        return set_rep_error(outbuff, outbuffend, rep_fail, "Can't open %s: %s", path.c_str(), strerror(err));
    }
    debug(6, "fopen(\"%s\", \"w\") OK", path.c_str());
    crc16 crc;
    long written = 0;
    while (written < size) {
        long take = available < size - written ? available : size - written;
        if (take > 0) {
            crc.block(data, static_cast<size_t>(take));
            if (!write_whole(file.fd(), data, static_cast<size_t>(take))) {
                int err = errno;
                debug(0, "error writing %s: %s", path.c_str(), strerror(err));
                return set_rep_error(outbuff, outbuffend, rep_fail, "Error writing %s: %s", path.c_str(),
                                     strerror(err));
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
            return set_rep_error(outbuff, outbuffend, rep_fail, "Error receiving %s: %s", path.c_str(),
                                 strerror(err));
        }
        data = inbuf;
        available = n;
    }
    // A file whose bytes differ from what the client announced must never
    // become the configuration.
    if (announced_crc != static_cast<long>(crc.value())) {
        debug(0, "CRC of %s is %x, announced %lx", path.c_str(), (unsigned)crc.value(), announced_crc);
        return set_rep_error(outbuff, outbuffend, rep_fail, "CRC mismatch for %s: received %x, announced %lx",
                             path.c_str(), (unsigned)crc.value(), announced_crc);
    }
    // The reply says the file is there: it must be on disc first.
    if (file.publish(path) != 0) {
        int err = errno;
        debug(0, "error writing %s: %s", path.c_str(), strerror(err));
        return set_rep_error(outbuff, outbuffend, rep_fail, "Error writing %s: %s", path.c_str(), strerror(err));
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
        // Nothing is set aside unless there is a whole new file to take its
        // place: a node left without etc/config boots into bootstrap mode.
        struct stat fresh_info;
        if (lstat(fresh.c_str(), &fresh_info) != 0)
            return set_rep_error(outbuff, outbuffend, rep_fail, "%s", strerror(errno));
        if (!S_ISREG(fresh_info.st_mode))
            return set_rep_error(outbuff, outbuffend, rep_fail, "%s", strerror(EINVAL));
        // A file this daemon would refuse to start on never becomes
        // etc/config: a restart or a reboot would leave the node's services
        // without a monitor.
        std::string reason;
        if (check_config_for_this_host(fresh.c_str(), &reason) != 0 ||
            heartbeat_layout_check(fresh.c_str(), false, &reason) != 0) {
            debug(0, "Commit of %s refused: %s", fresh.c_str(), reason.c_str());
            return set_rep_error(outbuff, outbuffend, rep_fail, "%s", reason.c_str());
        }
        // The file the daemon runs is set aside as etc/config.active, found
        // by its content: etc/config may hold a file committed earlier that
        // never ran (no restart followed), and etc/config.active may be such
        // a leftover. Neither is overwritten: both go to the generations.
        bool set_aside = false, kept = false;
        if (exists(config_file)) {
            if (is_running_file(config_file)) {
                if (exists(active) && !is_running_file(active) && keep_as_generation(active, false) != 0)
                    return set_rep_error(outbuff, outbuffend, rep_fail, "Can't keep %s", active.c_str());
                if (rename(config_file.c_str(), active.c_str()) != 0)
                    return set_rep_error(outbuff, outbuffend, rep_fail, "%s", strerror(errno));
                set_aside = true;
            } else {
                if (keep_as_generation(config_file, false) != 0)
                    return set_rep_error(outbuff, outbuffend, rep_fail, "Can't keep %s", config_file.c_str());
                kept = true;
            }
        }
        if (rename(fresh.c_str(), config_file.c_str()) != 0) {
            int err = errno;
            const std::string &back = set_aside ? active : generation(0);
            if ((set_aside || kept) && rename(back.c_str(), config_file.c_str()) != 0)
                debug(0, "Can't rename %s back to %s: %s", back.c_str(), config_file.c_str(), strerror(errno));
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
        // Back to the file the daemon runs, wherever it is kept.
        if (is_running_file(config_file)) {
            outbuff[0] = rep_ok;
            return 1;
        }
        std::string source;
        if (is_running_file(active))
            source = active;
        for (int g = 0; source.empty() && g <= 10; ++g)
            if (is_running_file(generation(g)))
                source = generation(g);
        if (source.empty()) {
            debug(0, "Back-out refused: no file in %s is the one this daemon runs", etc_path("").c_str());
            return set_rep_error(outbuff, outbuffend, rep_fail, "No copy of the running configuration in %s",
                                 etc_path("").c_str());
        }
        // A generation is copied, whole and on disc, before etc/config
        // moves: a full disc then refuses the back-out with etc/config
        // where it was.
        private_file copy;
        if (source != active) {
            bool ok = true;
            std::string text = read_whole_file(source, &ok);
            if (!ok)
                return set_rep_error(outbuff, outbuffend, rep_fail, "%s: %s", source.c_str(), strerror(errno));
            if (copy.fd() < 0 || !write_whole(copy.fd(), text.data(), text.size()) || copy.sync() != 0)
                return set_rep_error(outbuff, outbuffend, rep_fail, "Can't copy %s: %s", source.c_str(),
                                     strerror(errno));
        }
        // The committed file it replaces is kept in the generations.
        bool kept = false;
        if (exists(config_file)) {
            if (keep_as_generation(config_file, false) != 0)
                return set_rep_error(outbuff, outbuffend, rep_fail, "Can't keep %s", config_file.c_str());
            kept = true;
        }
        int done = source == active ? rename(active.c_str(), config_file.c_str()) : copy.publish(config_file);
        if (done != 0) {
            int err = errno;
            if (kept && rename(generation(0).c_str(), config_file.c_str()) != 0)
                debug(0, "Can't rename %s back to %s: %s", generation(0).c_str(), config_file.c_str(),
                      strerror(errno));
            sync_etc("the back-out");
            return set_rep_error(outbuff, outbuffend, rep_fail, "%s", strerror(err));
        }
        // A copy was synced with its folder when it took its name.
        if (source == active)
            sync_etc("the back-out");
        outbuff[0] = rep_ok;
        return 1;
    }
    case 'H':
    case 'R': {
        // Every check comes before any file is touched: a refused restart
        // leaves the files as the lock holder left them.
        if (!check_key(key_form, shared_key))
            return set_rep_locked(outbuff, outbuffend, shared_key);
        const char *kind = letter == 'H' ? "hot" : "cold";
        std::string reason;
        // A restart waits for the scripts of the node: one that hangs (no
        // SCRIPT_TIMEOUT) would hold it, answered as taken, without bound.
        if (st_instance *busy = service_scripts_running())
            reason = "Service " + busy->service->name + " is " + busy->status.state_name();
        // A hot one asked again is taken in by the one under way. A cold
        // one's stop is not: on top of a restart under way it would read as
        // a sysdown, and the node would be left without a daemon.
        if (const char *under_way = restart_under_way(); under_way && letter == 'R')
            reason = std::string("A ") + under_way + " restart is under way";
        if (!reason.empty() || restart_checks(&reason) != 0) {
            sys_log(LOG_CRIT, "%s %s restart refused: %s", config.product.c_str(), kind, reason.c_str());
            return set_rep_error(outbuff, outbuffend, rep_fail, "%s", reason.c_str());
        }
        if (instance_saves_failing())
            return set_rep_error(outbuff, outbuffend, rep_fail, "state files can't be written, restart refused");
        // Generation 0 becomes the file this daemon ran: a committed file
        // that never ran, left as etc/config.active, goes beneath it.
        if (exists(active) && !is_running_file(active))
            keep_as_generation(active, false);
        if (is_running_file(active))
            keep_as_generation(active, false);
        else if (!is_running_file(generation(0)) && is_running_file(config_file))
            keep_as_generation(config_file, true);
        else if (!config.bootstrap_mode && !is_running_file(generation(0)))
            debug(0, "Can't keep the running configuration: no file in %s is the one this daemon runs",
                  etc_path("").c_str());
        sync_etc("keeping the generations");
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
    case 'U': {
        if (!check_key(key_form, shared_key))
            return set_rep_locked(outbuff, outbuffend, shared_key);
        // A hot restart the holder asked for that has not begun yet goes
        // with the lock: nothing would carry it out later, when the nodes no
        // longer expect it. (A cold one stops the services, during which no
        // request is served.)
        if (action_word_get() & QZM_ACTION_HOT_RESTART) {
            action_word_clear_bits(QZM_ACTION_HOT_RESTART | QZM_ACTION_EXIT);
            sys_log(LOG_NOTICE, "%s hot restart withdrawn by user %s", config.product.c_str(), user);
        }
        ll_unlock();
        outbuff[0] = rep_ok;
        return 1;
    }
    default:
        outbuff[0] = rep_ok;
        return 1;
    }
}
