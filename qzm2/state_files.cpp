// Instance state files. A state file is replaced, never rewritten in place:
// a crash between truncation and write would otherwise leave an empty file,
// which a restarted daemon reads as "unknown" and marks the service
// broken_unsafe. The new content goes to a temporary file in the same
// directory, is flushed to disc, renamed over the old file, and the
// directory is flushed so the rename itself survives a power loss.
//
// On a full file system the temporary file cannot be written, and on a
// read-only one not even made; the old file then still names a state the
// node has left, which a restarted daemon would take over (a service moved
// away would be "running" here again, and panic on both nodes). So a failed
// replacement falls back to rewriting the file in place, which needs no new
// space: the line is a few bytes and never outgrows the file's first block,
// and the file is shortened only after the new line is in. While a file
// still disagrees with its instance the daemon says so at CRIT, tries again
// at every poll, and refuses to restart itself (a restarted daemon would
// believe the file).
#include "state_files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <syslog.h>
#include <unistd.h>

#include "config.h"
#include "daemon_log.h"
#include "daemon_paths.h"
#include "daemon_seams.h"
#include "model.h"
#include "peer_states.h"
#include "qzmlib/durable.h"
#include "qzmlib/process.h"
#include "qzmlib/regular_file.h"
#include "request_config_update.h"
#include "shared_segment.h"
#include "qzmlib/state_names.h"

namespace {
constexpr size_t state_read_size = 512;
constexpr size_t path_size = 1024;

char *bounded_path(char *buff, char *end, const std::string &path)
{
    if (buff >= end)
        return end;
    size_t room = static_cast<size_t>(end - buff);
    if (path.size() >= room) {
        memcpy(buff, path.data(), room - 1);
        end[-1] = '\0';
        return end;
    }
    memcpy(buff, path.c_str(), path.size() + 1);
    return buff + path.size();
}

// The state a transitional state was saved in while its script may still
// run; after a restart nothing would ever move it on.
bool is_transitional(int state)
{
    switch (state) {
    case starting: case stopping: case halting: case panicking: case aborting: case bouncing:
        return true;
    default:
        return false;
    }
}
} // namespace

char *instance_state_file(char *buff, char *end, const st_instance *inst)
{
    const std::string &home = config.qzmhome;
    return bounded_path(buff, end,
                        home + "/etc/state." + inst->machine->name + "/" + inst->service->name);
}

char *old_instance_state_file(char *buff, char *end, const st_instance *inst)
{
    return bounded_path(buff, end, std::string(QZM_ETC "/") + inst->machine->name + "." + inst->service->name);
}

// Opens a fresh temporary file beside `path` (mode 0644 unless told); -1
// with errno.
static int open_temporary(const std::string &path, std::string &temporary, mode_t mode = 0644)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    temporary = dir + "/." + base + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd >= 0 && fchmod(fd, mode) != 0) {
        int err = errno;
        close(fd);
        unlink(temporary.c_str());
        errno = err;
        return -1;
    }
    return fd;
}

// Writes `size` bytes into the temporary file `fd` (synced first when
// `sync`), closes it and renames it over `path`; on a failure the temporary
// is removed and false is returned with errno.
static bool replace_with_temporary(int fd, const std::string &temporary, const std::string &path, const char *data,
                                   size_t size, bool sync)
{
    bool ok = write_whole(fd, data, size) && (!sync || fsync(fd) == 0);
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok)
        unlink(temporary.c_str());
    errno = err;
    return ok;
}

int replace_file_durably(const std::string &path, const char *data, size_t size, mode_t mode)
{
    std::string temporary;
    int fd = open_temporary(path, temporary, mode);
    if (fd < 0 || !replace_with_temporary(fd, temporary, path, data, size, true))
        return -1;
    sync_directory_of(path.c_str());
    return 0;
}

static void send_instance_line(st_instance *inst)
{
    char line[512];
    inst->print_status(line, line + sizeof line);
    event_notify(line);
}

// The local instances whose state file does not hold their state. Only
// looked up, never followed: the model's instance list is walked instead.
static std::set<st_instance *> unsaved_instances;

// The state folders that could not be made, each reported once.
static std::set<std::string> unmade_directories;

// Rewrites an existing state file in place: the new line over the old one,
// then the file cut to the line's length (a shorter line leaves a second
// newline behind meanwhile, which the reader ignores). -1 with errno.
static int rewrite_in_place(const std::string &path, const char *line, size_t len)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    bool ok = write_whole(fd, line, len) && ftruncate(fd, static_cast<off_t>(len)) == 0 && fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    errno = err;
    return ok ? 0 : -1;
}

// Writes the instance's state file: replaced when possible, else rewritten in
// place. 0, or -1 with the message of the replacement's failure (W0006 or
// W0008 text) in `message` when `message` is given.
static int write_state_file(st_instance *inst, std::string *message)
{
    char pathbuf[path_size];
    if (instance_state_file(pathbuf, pathbuf + sizeof pathbuf, inst) == pathbuf + sizeof pathbuf) {
        if (message)
            *message = std::string("W0006: warning, can't open ") + pathbuf + ": " + strerror(ENAMETOOLONG) + "\n";
        return -1;
    }
    std::string path = pathbuf, temporary;
    int fd = open_temporary(path, temporary);
    int err = errno;
    size_t slash = path.rfind('/');
    if (fd < 0 && slash != std::string::npos) {
        std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) != 0) {
            // Said once per folder: the retry at every poll would repeat it.
            if (errno == EEXIST)
                unmade_directories.erase(dir);
            else if (unmade_directories.insert(dir).second)
                debug(0, "Can't create service state file directory %s: %s", dir.c_str(), strerror(errno));
        } else {
            unmade_directories.erase(dir);
            debug(0, "Created service state file directory %s", dir.c_str());
            fd = open_temporary(path, temporary);
            err = errno;
        }
    }
    char line[64];
    // The operator's block only: the monitors' gate is found again by the
    // monitors after a restart, and read back as the operator's it would
    // never lift.
    int n = snprintf(line, sizeof line, "%u %u %u\n", inst->status.priority(), inst->status.state(),
                     inst->operator_blocked ? 0u : 1u);
    std::string failure;
    if (fd < 0) {
        failure = "W0006: warning, can't open " + path + ": " + strerror(err) + "\n";
    } else {
        if (replace_with_temporary(fd, temporary, path, line, static_cast<size_t>(n), true)) {
            sync_directory_of(path.c_str());
            return 0;
        }
        err = errno;
        failure = "W0008: warning, can't write " + path + ": " + strerror(err) + "\n";
    }
    if (rewrite_in_place(path, line, static_cast<size_t>(n)) == 0) {
        debug(0, "State file %s rewritten in place: %s", path.c_str(), strerror(err));
        return 0;
    }
    if (message)
        *message = failure;
    return -1;
}

// Keeps the list of disagreeing files after a write of `inst`'s file.
static void note_save_result(st_instance *inst, int result)
{
    bool listed = unsaved_instances.count(inst) != 0;
    if (result != 0 && !listed) {
        unsaved_instances.insert(inst);
        sys_log(LOG_CRIT, "State file of service %s does not hold its state here (%s): "
                "a restart would believe it; writing it again at every poll",
                inst->service->name.c_str(), service_state_name(inst->status.state()));
    } else if (result == 0 && listed) {
        unsaved_instances.erase(inst);
        sys_log(LOG_NOTICE, "State file of service %s holds its state (%s) again", inst->service->name.c_str(),
                service_state_name(inst->status.state()));
    }
}

int save_instance(st_instance *inst)
{
    std::string message;
    int result = write_state_file(inst, &message);
    if (result != 0)
        sys_log(LOG_ALERT, "%s", message.c_str());
    note_save_result(inst, result);
    send_instance_line(inst);
    return result;
}

void retry_unsaved_instances()
{
    if (unsaved_instances.empty() || !config.machine)
        return;
    for (st_instance *inst : config.machine->instances)
        if (unsaved_instances.count(inst) != 0)
            note_save_result(inst, write_state_file(inst, nullptr));
}

int save_all_instances()
{
    int failed = 0;
    if (config.machine) {
        for (st_instance *inst : config.machine->instances) {
            int result = write_state_file(inst, nullptr);
            note_save_result(inst, result);
            if (result != 0)
                ++failed;
        }
    }
    return failed;
}

bool instance_saves_failing()
{
    if (config.machine)
        for (st_instance *inst : config.machine->instances)
            if (unsaved_instances.count(inst) != 0)
                return true;
    return false;
}

void hold_restart_while_unsaved()
{
    unsigned restart = QZM_ACTION_HOT_RESTART | QZM_ACTION_COLD_RESTART;
    if (!(action_word_get() & restart))
        return;
    // A restart whose program cannot run would end this daemon with its
    // services running (hot) or stop them for nothing (cold): whatever
    // asked for it, the daemon stays.
    std::string reason;
    if (restart_program_ready(&reason) != 0) {
        sys_log(LOG_CRIT, "%s restart refused: %s", config.product.c_str(), reason.c_str());
        action_word_clear_bits(restart | QZM_ACTION_STOP | QZM_ACTION_EXIT);
        return;
    }
    if (save_all_instances() == 0)
        return;
    sys_log(LOG_CRIT, "%s restart refused: state files can't be written, a restarted %s would believe "
            "states this node has left", config.product.c_str(), config.product.c_str());
    action_word_clear_bits(restart | QZM_ACTION_STOP | QZM_ACTION_EXIT);
}

int report_unsaved_at_exit()
{
    if (unsaved_instances.empty() || !config.machine)
        return 0;
    int left = 0;
    for (st_instance *inst : config.machine->instances) {
        if (unsaved_instances.count(inst) == 0)
            continue;
        if (write_state_file(inst, nullptr) == 0) {
            note_save_result(inst, 0);
            continue;
        }
        ++left;
        char pathbuf[path_size];
        instance_state_file(pathbuf, pathbuf + sizeof pathbuf, inst);
        char line[64];
        snprintf(line, sizeof line, "%u %u %u", inst->status.priority(), inst->status.state(),
                 inst->operator_blocked ? 0u : 1u);
        // With the service stopped here, -i (every local instance stopped)
        // is true to the node; with it still running (a shutdown that leaves
        // the services up) only the corrected file is.
        if (inst->status.state() == stopped)
            sys_log(LOG_CRIT, "State file %s of service %s could not be written before exit: it does not say "
                    "stopped. Start the next %s with -i, or make the folder writable and write \"%s\" into "
                    "the file first", pathbuf, inst->service->name.c_str(), config.product.c_str(), line);
        else
            sys_log(LOG_CRIT, "State file %s of service %s could not be written before exit: it does not say %s. "
                    "Before the next start of %s make the folder writable and write \"%s\" into the file "
                    "(not -i: the service is %s here)", pathbuf, inst->service->name.c_str(),
                    service_state_name(inst->status.state()), config.product.c_str(), line,
                    service_state_name(inst->status.state()));
    }
    return left;
}

std::string running_instances_text()
{
    std::string text;
    if (config.machine)
        for (st_instance *inst : config.machine->instances)
            text += std::to_string(static_cast<int>(inst->status.state())) + " " + inst->service->name + "\n";
    return text;
}

namespace {

std::string first_line_of(const std::string &path)
{
    std::string line;
    if (FILE *f = fopen(path.c_str(), "re")) {
        char buff[512];
        if (fgets(buff, sizeof buff, f))
            line = buff;
        fclose(f);
    }
    while (!line.empty() && line.back() == '\n')
        line.pop_back();
    return line;
}

// Boot, process and the process's start time: a process keeps all three
// across exec, and no other process ever has them.
std::string process_token(pid_t pid)
{
    std::string boot = first_line_of("/proc/sys/kernel/random/boot_id");
    std::vector<std::string> stat = process_stat_fields(pid);
    // Field 22 of the stat line, the start time.
    if (boot.empty() || stat.size() < 20)
        return "";
    return "exec " + boot + " " + std::to_string(pid) + " " + stat[19];
}

// Whether the list was handed over by the daemon that this process is (an
// exec of it), or whose process started this one (a restart program that
// forks): a value left in an operator's shell, or copied into a start by
// hand, names a process that is neither.
bool handed_over_here(const std::string &token)
{
    for (pid_t pid : {getpid(), getppid()}) {
        std::string mine = process_token(pid);
        if (!mine.empty() && mine == token)
            return true;
    }
    return false;
}

// The lines "<state> <service name>" of `text` from `start` on: service
// name -> state.
void read_instance_lines(const std::string &text, size_t start, std::map<std::string, int> *previous)
{
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t blank = line.find(' ');
        if (blank == std::string::npos || blank == 0 || blank + 1 >= line.size())
            continue;
        char *rest;
        long state = strtol(line.c_str(), &rest, 10);
        if (rest != line.c_str() + blank)
            continue;
        (*previous)[line.substr(blank + 1)] = static_cast<int>(state);
    }
}

enum class handover_source { none, trusted, untrusted };

// What the daemon that exec'd this one ran, from the variable it set before
// replacing itself. Absent after a boot or a start by hand, where nothing is
// known.
handover_source take_previous_instances(std::map<std::string, int> *previous)
{
    const char *text = getenv(previous_instances_variable);
    if (text == nullptr)
        return handover_source::none;
    std::string all(text);
    // Scripts and the notifier must not take it for theirs.
    unsetenv(previous_instances_variable);
    size_t first = all.find('\n');
    if (first == std::string::npos || !handed_over_here(all.substr(0, first)))
        return handover_source::untrusted;
    read_instance_lines(all, first + 1, previous);
    return handover_source::trusted;
}

// A boot id ties the hand-over file to the boot whose restart wrote it:
// after a reboot nothing the old daemon ran is running, and nothing it
// wrote may make a lost state file look like a service new here.
std::string boot_line()
{
    std::string boot = first_line_of("/proc/sys/kernel/random/boot_id");
    return boot.empty() ? "" : "boot " + boot;
}

// The hand-over file, taken: true when it held a list written for this
// boot by this process's owner (root: the daemon runs as nothing else) and
// no one else could write. Whatever is there is removed.
bool take_handover_file(std::map<std::string, int> *previous)
{
    const std::string path = restart_handover_file();
    struct stat named;
    if (lstat(path.c_str(), &named) != 0)
        return false;
    std::string why, text;
    if (FILE *f = open_regular_file(path.c_str(), false, &why)) {
        struct stat st;
        if (fstat(fileno(f), &st) != 0) {
            why = strerror(errno);
        } else if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
            why = "not a root-only file";
        } else {
            char block[4096];
            size_t n;
            while (text.size() < (1u << 20) && (n = fread(block, 1, sizeof block, f)) > 0)
                text.append(block, n);
            if (ferror(f))
                why = strerror(errno);
        }
        fclose(f);
    }
    if (unlink(path.c_str()) != 0 && errno != ENOENT)
        debug(0, "Can't remove %s: %s", path.c_str(), strerror(errno));
    size_t first = text.find('\n');
    if (why.empty() && (first == std::string::npos || boot_line().empty() || text.substr(0, first) != boot_line()))
        why = "not written in this boot";
    if (!why.empty()) {
        sys_log(LOG_NOTICE, "Restart hand-over %s ignored: %s", path.c_str(), why.c_str());
        return false;
    }
    read_instance_lines(text, first + 1, previous);
    return true;
}

}  // namespace

std::string restart_handover_token()
{
    return process_token(getpid());
}

std::string restart_handover_file()
{
    return config.qzmhome + "/etc/.restart_instances";
}

namespace {
bool handover_claimed = false;
handover_source handover_from = handover_source::none;
std::map<std::string, int> handover;
}  // namespace

void take_restart_instances(const std::string &list)
{
    handover_claimed = true;
    handover.clear();
    read_instance_lines(list, 0, &handover);
    handover_from = handover_source::trusted;
}

void claim_restart_handover()
{
    if (handover_claimed)
        return;
    handover_claimed = true;
    handover.clear();
    handover_from = take_previous_instances(&handover);
}

int load_instance(st_instance *inst, bool init, int force, bool new_here)
{
    inst->clear_status();
    char pathbuf[path_size], oldbuf[path_size];
    instance_state_file(pathbuf, pathbuf + sizeof pathbuf, inst);
    old_instance_state_file(oldbuf, oldbuf + sizeof oldbuf, inst);
    const char *used_path = pathbuf;

    bool old_layout = false;
    int fd = open(pathbuf, O_RDONLY | O_CLOEXEC);
    int new_err = errno;
    if (fd < 0) {
        sys_log(LOG_ERR, "Can't read service state from %s: %s", pathbuf, strerror(new_err));
        sys_log(LOG_ERR, "Looking for old service state file to convert: %s", oldbuf);
        fd = open(oldbuf, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            old_layout = true;
            used_path = oldbuf;
        }
    }

    int result;
    int mode = 0, state = 0, unblocked = 1, fields = 0;
    if (fd < 0) {
        int err = errno;
        bool absent = err == ENOENT && new_err == ENOENT;
        result = absent ? load_no_file : load_cannot_open;
        sys_log(absent ? LOG_WARNING : LOG_ERR, "Can't open %s: %s", oldbuf, strerror(err));
    } else {
        debug(3, "Opening state file %s", used_path);
        char buf[state_read_size + 1];
        ssize_t n = read(fd, buf, state_read_size);
        int err = errno;
        buf[n > 0 ? n : 0] = '\0';
        debug(3, "instance::load_instance() read %d, \"%s\"", (int)n, buf);
        if (n < 0) {
            result = load_read_error;
            sys_log(LOG_ERR, "W0007: warning, can't read %s: %s\n", used_path, strerror(err));
        } else if (n > 3) {
            fields = sscanf(buf, "%d %d %d", &mode, &state, &unblocked);
            if (fields < 2 || (mode != 0 && mode != 1) || state < 0 || state > 14 ||
                (fields == 3 && unblocked != 0 && unblocked != 1)) {
                result = load_malformed;
                sys_log(LOG_ERR, "Malformed instance state file %s, setting manual mode", used_path);
            } else {
                result = load_read;
            }
        } else {
            result = load_too_short;
            debug(3, "read: wanted %d, got %d", (int)state_read_size, (int)n);
            sys_log(LOG_ERR, "Malformed instance state file %s, %d bytes read", used_path, (int)n);
        }
        close(fd);
    }

    int new_mode = 0, new_state;
    bool new_unblocked = true;
    if (result == load_read) {
        new_mode = mode;
        new_state = state == unknown ? stopped : state;
        if (init && inst->manual_only && state == running) {
            new_mode = 1;
            debug(0, "Allowing restricted service %s/%s restart attempt after unclean shutdown",
                  inst->machine->name.c_str(), inst->service->name.c_str());
        }
        if (!init && is_transitional(new_state)) {
            sys_log(LOG_ERR, "Service %s was saved while %s in %s: marking %s %s", inst->service->name.c_str(),
                    service_state_name(new_state), used_path, inst->service->name.c_str(), "broken_unsafe");
            new_state = broken_unsafe;
        }
        if (fields == 3)
            new_unblocked = unblocked == 1;
    } else if (result == load_no_file && init) {
        new_state = stopped;
    } else if (result == load_no_file && new_here) {
        // A service that a roll-out added: it never ran here, so there is
        // nothing to be unsure of. Marked broken_unsafe it would be active on
        // every node at once, which peers take for split brain.
        new_state = stopped;
        sys_log(LOG_NOTICE, "Service %s is new to %s: starting stopped, in manual mode",
                inst->service->name.c_str(), inst->machine->name.c_str());
    } else {
        new_state = init ? stopped : broken_unsafe;
        if (!init)
            sys_log(LOG_ERR, "Can't read state from %s: marking %s %s", used_path, inst->service->name.c_str(),
                    "broken_unsafe");
    }
    if (init)
        new_state = stopped;
    if (force == 1)
        new_unblocked = false;
    else if (force == -1)
        new_unblocked = true;

    inst->setpriority(static_cast<service_mode>(new_mode));
    inst->set_blocked(!new_unblocked);
    inst->setstate(static_cast<service_state>(new_state));

    // The old file goes only once the new one holds the state: otherwise a
    // full etc/ would lose the operator's blocked flag with it.
    if (old_layout && save_instance(inst) == 0) {
        if (unlink(oldbuf) == 0)
            debug(0, "Old state file removed: %s", oldbuf);
        else
            debug(0, "Can't remove %s: %s", oldbuf, strerror(errno));
    } else if (old_layout) {
        debug(0, "Old state file kept until the new one is written: %s", oldbuf);
    }
    return result;
}


void load_local_instances(bool init, int force_blocked_state)
{
    claim_restart_handover();
    std::map<std::string, int> previous;
    // The list the restart channel brought is the running daemon's own; the
    // file and the variable serve a daemon restarted by an earlier release,
    // which handed its list over so. A file is taken (removed) in any case.
    std::map<std::string, int> from_file;
    bool restarted = take_handover_file(&from_file);
    if (handover_from == handover_source::trusted) {
        previous.swap(handover);
        restarted = true;
    } else if (restarted) {
        previous.swap(from_file);
    } else if (handover_from == handover_source::untrusted) {
        sys_log(LOG_NOTICE, "%s ignored: not set by the restart of this %s", previous_instances_variable,
                config.product.c_str());
        sys_log(LOG_CRIT, "Restart hand-over missing: a service without a state file is marked broken_unsafe, "
                "as %s cannot tell one new to this node from one whose file was lost", config.product.c_str());
    }
    handover.clear();
    handover_from = handover_source::none;
    handover_claimed = false;
    if (!config.machine)
        return;
    for (st_instance *inst : config.machine->instances) {
        bool new_here = restarted && previous.count(inst->service->name) == 0;
        load_instance(inst, init, force_blocked_state, new_here);
        previous.erase(inst->service->name);
    }
    // What the configuration no longer holds is no longer watched here.
    forget_left_running();
    for (const auto &[name, state] : previous)
        if (state >= 0 && state < 16 && ((active_state_mask >> state) & 1u)) {
            sys_log(LOG_NOTICE, "Service %s is not in the configuration any more: left %s on %s, unmonitored",
                    name.c_str(), service_state_name(state), config.machine->name.c_str());
            note_left_running(name, state);
        }
    if (config.requires_used)
        for (st_instance *inst : config.machine->instances)
            update_controlblocked(inst);
}

void update_controlblocked(st_instance *inst)
{
    if (inst->inst_requires.empty())
        return;
    bool blocked = false;
    for (st_instance *required : inst->inst_requires)
        if (required->status.state() != running)
            blocked = true;
    inst->set_controlblocked(blocked);
    if (blocked && inst->status.is_active())
        inst->request = pass_request;
}

void inform_requirees(st_instance *inst)
{
    for (st_instance *by : inst->required_by)
        update_controlblocked(by);
}

char *st_instance::print_status(char *pos, char *end) const
{
    if (pos >= end)
        return end;
    int n = snprintf(pos, static_cast<size_t>(end - pos), "I %u %u %u %u %d %d %u %s %d %ld %u\n",
                     (unsigned)service->service_number, (unsigned)status.state(), status.priority(),
                     status.unblocked() ? 1u : 0u, (int)initimeout, (int)runtimeout,
                     status.controlunblocked() ? 1u : 0u, service->name.c_str(), manual_only ? 1 : 0,
                     (long)status.last_change_time(), (unsigned)status.state_change_count());
    if (n < 0 || n >= end - pos) {
        end[-1] = '\0';
        return end;
    }
    return pos + n;
}
