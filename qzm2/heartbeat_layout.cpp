// The disc heartbeat layout check of a commit or a restart.  See
// heartbeat_layout.h.
#include "heartbeat_layout.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "config.h"
#include "config_read.h"
#include "daemon_seams.h"
#include "heartbeat.h"
#include "model.h"

namespace {

// The check of another file must end well within the request's own time.
constexpr unsigned check_seconds = 10;
// The exit status of the forked parse for a file that does not parse or
// has no section for this host.
constexpr int unusable_file = 2;

std::string area_text(const std::string &device, long long block)
{
    return device + ":" + std::to_string(block);
}

bool any_service_active()
{
    for (int i = 0; i < config.instance_count; ++i)
        if (config.instance[i] != nullptr && config.instance[i]->status.is_active())
            return true;
    return false;
}

// One line a field, with the names, which hold no newline (the scanner ends
// a token there), first.
void write_layout(FILE *out, const std::vector<disc_area> &areas)
{
    for (const st_machine *m : config.machines)
        std::fprintf(out, "machine\n%s\n", m->name.c_str());
    for (const disc_area &a : areas)
        std::fprintf(out, "area\n%s\n%s\n%s\n%lld\n%s\n%lld\n", a.source.c_str(), a.dest.c_str(),
                     a.read_device.c_str(), a.read_block, a.write_device.c_str(), a.write_block);
}

// In the forked process: the new file's layout, and what -R says of its
// check blocks, on `out`.  Never returns.
[[noreturn]] void describe_file(const char *path, bool check_blocks, int out)
{
    std::fflush(nullptr);
    int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (nothing >= 0) {
        dup2(nothing, STDIN_FILENO);
        dup2(nothing, STDERR_FILENO);
    }
    dup2(out, STDOUT_FILENO);
    signal(SIGALRM, SIG_DFL);
    alarm(check_seconds);
    // Neither the parse nor the check blocks leave lines in the system log.
    setlogmask(LOG_MASK(LOG_EMERG));
    std::string hostname = config.hostname, real = config.real_hostname;
    config_release_model();
    config.hostname = hostname;
    config.real_hostname = real;
    config_create_shared_status_pool = nullptr;
    config_tagged_interface_setup = nullptr;
    if (get_config_info(path, 0, nullptr) != 0 || config.machine == nullptr)
        _exit(unusable_file);
    write_layout(stdout, running_disc_layout());
    std::fflush(stdout);
    // The lines of qzmmon -R: "Disc heartbeat write_check block <device>:<block>
    // to <peer> verification OK|failed".
    if (check_blocks)
        verify_disc_heartbeat_blocks(1, false);
    std::fflush(stdout);
    _exit(0);
}

struct described {
    std::vector<std::string> machines;
    std::vector<disc_area> areas;
    std::vector<std::string> failed_checks;  // "<device>:<block> to <peer>"
};

// Reads what describe_file wrote.
described read_description(FILE *in)
{
    described d;
    char *raw = nullptr;
    size_t room = 0;
    auto next = [&]() {
        ssize_t n = getline(&raw, &room, in);
        std::string v = n > 0 ? std::string(raw, static_cast<size_t>(n)) : std::string();
        if (!v.empty() && v.back() == '\n')
            v.pop_back();
        return v;
    };
    static const std::string lead = "Disc heartbeat write_check block ", failed = " verification failed";
    for (std::string line = next(); !line.empty() || !std::feof(in); line = next()) {
        if (line == "machine") {
            d.machines.push_back(next());
        } else if (line == "area") {
            disc_area a;
            a.source = next();
            a.dest = next();
            a.read_device = next();
            a.read_block = std::atoll(next().c_str());
            a.write_device = next();
            a.write_block = std::atoll(next().c_str());
            d.areas.push_back(a);
        } else if (line.compare(0, lead.size(), lead) == 0 && line.size() > lead.size() + failed.size() &&
                   line.compare(line.size() - failed.size(), failed.size(), failed) == 0) {
            d.failed_checks.push_back(line.substr(lead.size(), line.size() - lead.size() - failed.size()));
        }
    }
    std::free(raw);
    return d;
}

} // namespace

std::vector<disc_area> running_disc_layout()
{
    std::vector<disc_area> areas;
    for (st_machine *m : config.machines)
        for (disc_heartbeat *d : m->disc_beat)
            areas.push_back(disc_area{m->name, d->remote_name, d->dsk_r, d->dsk_w, d->dsk_r_block, d->dsk_w_block});
    return areas;
}

bool disc_layout_moved(const std::vector<disc_area> &running, const std::vector<disc_area> &next,
                       const std::vector<std::string> &new_machines, std::string *why)
{
    auto in_new_file = [&](const std::string &name) {
        for (const std::string &m : new_machines)
            if (m == name)
                return true;
        return false;
    };
    for (const disc_area &a : running) {
        if (!in_new_file(a.source) || !in_new_file(a.dest))
            continue;
        bool kept = false;
        const disc_area *instead = nullptr;
        for (const disc_area &b : next) {
            if (b == a)
                kept = true;
            else if (b.source == a.source && b.dest == a.dest && instead == nullptr)
                instead = &b;
        }
        if (kept)
            continue;
        std::string now = area_text(a.write_device, a.write_block) + " (read at " +
                          area_text(a.read_device, a.read_block) + ")";
        *why = "The disc heartbeat from " + a.source + " to " + a.dest + " written at " + now +
               (instead != nullptr ? " moves to " + area_text(instead->write_device, instead->write_block) +
                                         " (read at " + area_text(instead->read_device, instead->read_block) + ")"
                                   : " is dropped");
        return true;
    }
    return false;
}

int heartbeat_layout_check(const char *path, bool check_blocks, std::string *reason)
{
    if (config.bootstrap_mode)
        return 0;
    const std::string cannot = std::string("can't check the disc heartbeats of ") + path + ": ";
    // The description goes to a file without a name, read once the process
    // that wrote it has ended.
    FILE *out = std::tmpfile();
    pid_t pid = out != nullptr ? fork() : -1;
    if (pid < 0) {
        *reason = cannot + std::strerror(errno);
        if (out != nullptr)
            std::fclose(out);
        return -1;
    }
    if (pid == 0)
        describe_file(path, check_blocks, fileno(out));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            *reason = cannot + std::strerror(errno);
            std::fclose(out);
            return -1;
        }
    }
    // A file this host cannot run at all is the configuration check's to
    // refuse, with its own words: nothing to say of its disc heartbeats.
    if (WIFEXITED(status) && WEXITSTATUS(status) == unusable_file) {
        std::fclose(out);
        return 0;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *reason = std::string("the disc heartbeats of ") + path + " could not be checked";
        std::fclose(out);
        return -1;
    }
    std::rewind(out);
    described next = read_description(out);
    std::fclose(out);
    std::string moved;
    if (any_service_active() && disc_layout_moved(running_disc_layout(), next.areas, next.machines, &moved)) {
        *reason = moved + " while services run: such a change is made cold (stop every service on every node, "
                          "then roll the file out and restart every node)";
        return -1;
    }
    if (!next.failed_checks.empty()) {
        *reason = "Disc heartbeat check block " + next.failed_checks.front() +
                  " does not verify: write the check blocks with qzmmon -W";
        return -1;
    }
    return 0;
}
