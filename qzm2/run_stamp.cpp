// Run stamps of this daemon and of its peers' daemons.  See run_stamp.h.
#include "run_stamp.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "config.h"
#include "daemon_log.h"
#include "daemon_paths.h"
#include "model.h"
#include "state_files.h"

// Picks a number for this run that is above the stored one and not behind the clock, saves it, and
// carries the peers' numbers across a hot restart. At start, take_run_stamp passes the clock to
// run_stamp_take, which reads the file, advances the value here and writes it back. For a
// hand-over, the old daemon turns config.machines into words; the new one parses them into a
// static list, which waits until apply_handed_over_run_stamps finds the machines configured.
// Throughout, 0 means no stamp.
uint64_t run_stamp_next(uint64_t stored, uint64_t now_ms)
{
    uint64_t after = stored + 1;
    if (after == 0)  // the stored stamp was the largest there is
        after = stored;
    // With 500 stored, a clock at 900 gives 900, and a clock set back to 400 gives 501.
    uint64_t stamp = now_ms > after ? now_ms : after;
    return stamp != 0 ? stamp : 1;
}

// The stamp written in decimal at `text`, up to `end` or a newline; 0 for
// anything else (a sign, another character, a number no stamp can be).  A
// stamp the daemon never wrote must not pass for the largest there is, and
// so pin every later run to one stamp.
static uint64_t parse_stamp(const char *text, const char *end)
{
    uint64_t stamp = 0;
    const char *p = text;
    for (; p != end && *p != '\n'; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        unsigned digit = static_cast<unsigned>(*p - '0');
        // Tested before the multiplication, which would wrap silently. After 1844674407370955161 a
        // digit 5 still fits (UINT64_MAX), but for a 6 the limit drops to ...160 and the text is
        // refused.
        if (stamp > (UINT64_MAX - digit) / 10)
            return 0;
        stamp = stamp * 10 + digit;
    }
    return p == text ? 0 : stamp;
}

// The decimal stamp of the file's first line; 0 when there is none.
static uint64_t read_stamp(const std::string &path, std::string *why)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // A missing file is normal on a first run, so it gives 0 without a complaint and the clock
        // alone sets the stamp.
        if (errno != ENOENT)
            *why = "can't read " + path + ": " + strerror(errno);
        return 0;
    }
    char text[32] = {};
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    uint64_t stamp = n > 0 ? parse_stamp(text, text + n) : 0;
    if (stamp == 0) {
        *why = path + " holds no run stamp";
        return 0;
    }
    return stamp;
}

uint64_t run_stamp_take(const std::string &path, uint64_t now_ms, std::string *why)
{
    why->clear();
    uint64_t stamp = run_stamp_next(read_stamp(path, why), now_ms);
    char line[32];
    int n = std::snprintf(line, sizeof line, "%" PRIu64 "\n", stamp);
    if (replace_file_durably(path, line, static_cast<size_t>(n), 0600) != 0) {
        std::string failure = "can't write " + path + ": " + strerror(errno);
        *why = why->empty() ? failure : *why + "; " + failure;
    }
    return stamp;
}

void take_run_stamp()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // A clock at or before 1970 counts as 0, since a negative second cast to unsigned would become
    // a huge stamp. 5 s and 250000000 ns give 5250.
    uint64_t ms = now.tv_sec > 0 ? static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000
                                 : 0;
    std::string why;
    config.run_stamp = run_stamp_take(QZM_ETC "/.run_stamp", ms, &why);
    if (!why.empty())
        sys_log(LOG_ERR, "Run stamp %" PRIu64 " taken, but %s: a later run may send a lower one if the clock "
                "goes back", config.run_stamp, why.c_str());
    debug(1, "Run stamp of this %s: %" PRIu64, config.product.c_str(), config.run_stamp);
}

std::string run_stamps_handover_words(const std::vector<std::pair<std::string, uint64_t>> &stamps)
{
    std::string words;
    // A space or newline in the name would end the word early when it is parsed back.
    for (const auto &[machine, stamp] : stamps)
        if (stamp != 0 && !machine.empty() && machine.find_first_of(" \n") == std::string::npos)
            words += " stamp=" + machine + ":" + std::to_string(stamp);
    return words;
}

std::vector<std::pair<std::string, uint64_t>> run_stamps_from_handover(const std::string &first_line)
{
    std::vector<std::pair<std::string, uint64_t>> stamps;
    size_t at = 0;
    while ((at = first_line.find(" stamp=", at)) != std::string::npos) {
        at += 7;
        // The search stops on the space itself, because that space begins the next " stamp="
        // match.
        size_t end = first_line.find_first_of(" \n", at);
        std::string word = first_line.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // The last colon splits the word, so a name may hold colons: "a:b:7" gives "a:b" and 7.
        size_t colon = word.rfind(':');
        if (colon == std::string::npos || colon == 0)
            continue;
        uint64_t stamp = parse_stamp(word.c_str() + colon + 1, word.c_str() + word.size());
        if (stamp != 0)
            stamps.emplace_back(word.substr(0, colon), stamp);
    }
    return stamps;
}

std::string peer_run_stamps_handover_words()
{
    std::vector<std::pair<std::string, uint64_t>> stamps;
    for (const st_machine *m : config.machines)
        if (m != config.machine)
            stamps.emplace_back(m->name, m->runs.stamp);
    return run_stamps_handover_words(stamps);
}

static std::vector<std::pair<std::string, uint64_t>> handed_over_stamps;

void keep_handed_over_run_stamps(const std::string &first_line)
{
    handed_over_stamps = run_stamps_from_handover(first_line);
}

void apply_handed_over_run_stamps()
{
    for (const auto &[machine, stamp] : handed_over_stamps)
        for (st_machine *m : config.machines)
            if (m != config.machine && m->name == machine && m->runs.stamp < stamp) {
                m->runs.stamp = stamp;
                debug(1, "Run stamp %" PRIu64 " of %s's daemon handed over", stamp, machine.c_str());
            }
    handed_over_stamps.clear();
}
