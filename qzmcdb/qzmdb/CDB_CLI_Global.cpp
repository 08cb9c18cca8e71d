// The global-setting commands: add, remove and read of the eleven
// settings of the configuration's global section.
#include "qzmdb/CDB_CLI.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "qzmdb/CDB_Debug.h"
#include "qzmdb/CDB_Utils.h"
#include "qzmdb/QZMDB_Global.h"
#include "cdb_log.h"

namespace qzmcdb {

namespace {

enum Setting { NAME, DESC, IDENT, BACKOFF, POLL, REALTIME, NOTIFY, IPDEV, FCDEV, HBTIMEOUT, CIPHER };

// The values the daemon's configuration accepts for a single-number
// setting. A heartbeat timeout below 1 is raised to 1 there and the cipher
// is a switch, so neither is stored as something else than what runs.
struct Bounds {
    long long low, high;
    const char *what;
};
constexpr Bounds POLL_BOUNDS{1, 20, "a poll time"};
constexpr Bounds REALTIME_BOUNDS{-1, 24, "a realtime priority"};
constexpr Bounds TIMEOUT_BOUNDS{1, INT_MAX, "a heartbeat timeout"};
constexpr Bounds CIPHER_BOUNDS{0, 1, "a network cipher setting"};

// An optional sign and decimal digits, nothing else ("0x10" and "5s" are
// not numbers), within a long long.
bool whole_number(const std::string &word, long long &out)
{
    if (word.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    out = std::strtoll(word.c_str(), &end, 10);
    return errno == 0 && end != nullptr && *end == '\0' && !std::isspace(static_cast<unsigned char>(word[0])) &&
           word.find_first_not_of("+-0123456789") == std::string::npos;
}

}  // namespace

int CDB_CLI::run_global_command()
{
    QZMDB_Global &g = qzmdb_global;
    const std::string &db = dbPathStr;
    Setting setting = static_cast<Setting>((cmd_id - cmd_ga_name) / 3);
    int op = (cmd_id - cmd_ga_name) % 3;  // 0 add, 1 remove, 2 read

    if (op == 2) {
        switch (setting) {
        case NAME: return string_handler(g.read_cluster_name(db));
        case DESC: return string_handler(g.read_cluster_description(db));
        case IDENT: return string_handler(g.read_cluster_identifier(db));
        case BACKOFF: return string_handler(g.read_disc_hb_backoff(db));
        case POLL: return string_handler(g.read_poll_time(db));
        case REALTIME: return string_handler(g.read_realtime(db));
        case NOTIFY: return string_handler(g.read_event_notify(db));
        case IPDEV: return string_handler(g.read_ipdevice_monitor(db));
        case FCDEV: return string_handler(g.read_fcdevice_monitor(db));
        case HBTIMEOUT: return string_handler(g.read_heartbeat_timeout(db));
        case CIPHER: return string_handler(g.read_net_cipher(db));
        }
    }
    if (op == 1) {
        switch (setting) {
        case NAME: return g.delete_cluster_name(db);
        case DESC: return g.delete_cluster_description(db);
        case IDENT: return g.delete_cluster_identifier(db);
        case BACKOFF: return g.delete_disc_hb_backoff(db);
        case POLL: return g.delete_poll_time(db);
        case REALTIME: return g.delete_realtime(db);
        case NOTIFY: return g.delete_event_notify(db);
        case IPDEV: return g.delete_ipdevice_monitor(db);
        case FCDEV: return g.delete_fcdevice_monitor(db);
        case HBTIMEOUT: return g.delete_heartbeat_timeout(db);
        case CIPHER: return g.delete_net_cipher(db);
        }
    }

    if (!has_arg(1))
        return cmd_handler(argindStr);
    std::string value = arg(1);
    switch (setting) {
    case NAME: return g.create_cluster_name(db, value);
    case DESC: return g.create_cluster_description(db, value);
    case IDENT: return g.create_cluster_identifier(db, value);
    case NOTIFY: return g.create_event_notify(db, value);
    case BACKOFF: {
        // One word "5,2,60" or three words 5 2 60; two words are not joined.
        if (has_arg(3))
            value += "," + arg(2) + "," + arg(3);
        std::vector<int> v = get_disc_hb_backoff_ints(value);
        if (v.size() != 3)
            return cmd_handler(argindStr);
        return g.create_disc_hb_backoff(db, v[0], v[1], v[2]);
    }
    case IPDEV:
    case FCDEV: {
        if (has_arg(2))
            value += "," + arg(2);
        std::vector<int> v = get_monitor_ints(value);
        if (v.size() != 2)
            return cmd_handler(argindStr);
        return setting == IPDEV ? g.create_ipdevice_monitor(db, v[0], v[1]) : g.create_fcdevice_monitor(db, v[0], v[1]);
    }
    case POLL:
    case REALTIME:
    case HBTIMEOUT:
    case CIPHER: {
        // The whole word must be a number the daemon's configuration takes
        // for the setting: anything else would be stored and then written
        // into a file the daemon refuses (or quietly bends).
        const Bounds &b = setting == POLL ? POLL_BOUNDS : setting == REALTIME ? REALTIME_BOUNDS
                          : setting == HBTIMEOUT ? TIMEOUT_BOUNDS : CIPHER_BOUNDS;
        long long n = 0;
        if (!whole_number(value, n)) {
            log_error("CDB_CLI::cmd_line()", "cannot convert '" + value + "' to an integer");
            return CDB_STRTOINTFAIL;
        }
        if (n < b.low || n > b.high) {
            log_error("CDB_CLI::cmd_line()", "'" + value + "' is not " + b.what + " between " +
                                                 std::to_string(b.low) + " and " + std::to_string(b.high));
            return CDB_STRTOINTFAIL;
        }
        int v = static_cast<int>(n);
        if (setting == POLL)
            return g.create_poll_time(db, v);
        if (setting == REALTIME)
            return g.create_realtime(db, v);
        if (setting == HBTIMEOUT)
            return g.create_heartbeat_timeout(db, v);
        return g.create_net_cipher(db, v);
    }
    }
    return CDB_CLI_NOCMD;
}

}  // namespace qzmcdb
