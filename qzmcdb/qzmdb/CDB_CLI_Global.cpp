// The global-setting commands: add, remove and read of the eleven
// settings of the configuration's global section.
#include "qzmdb/CDB_CLI.h"

#include <arpa/inet.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "qzmdb/CDB_Debug.h"
#include "qzmdb/CDB_Utils.h"
#include "qzmdb/QZMDB_Global.h"
#include "qzmdb/QZMDB_InputRules.h"
#include "cdb_cli_internal.h"
#include "cdb_config_lang.h"
#include "cdb_log.h"

namespace qzmcdb {

namespace {

enum Setting { NAME, DESC, IDENT, BACKOFF, POLL, REALTIME, NOTIFY, IPDEV, FCDEV, HBTIMEOUT, CIPHER };

// The comma-separated numbers of `value`, each within its bounds: 0 and the
// numbers in `out`; 4 after the help when the count is wrong; 52 with a
// message for a word that is no whole number in its range.
int comma_numbers(CDB_CLI &c, const std::string &value, const SettingBounds *bounds, size_t count, std::vector<int> &out)
{
    std::vector<std::string> words = tokenizer(value, ',');
    if (value.empty() || words.size() != count || value.back() == ',')
        return c.cmd_handler(c.argindStr);
    out.clear();
    for (size_t i = 0; i < count; i++) {
        int n = 0;
        if (int rc = cdb_cli_number(words[i], bounds[i].low, bounds[i].high, bounds[i].what, &n))
            return rc;
        out.push_back(n);
    }
    return 0;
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
    // The numbers take their words whole: "ga-bo 5 2 60 7" is no back-off.
    // (The texts keep their first word, as they always have.)
    if (int rc = setting == BACKOFF                     ? refuse_words_beyond(3)
                 : setting == IPDEV || setting == FCDEV ? refuse_words_beyond(2)
                 : setting == POLL || setting == REALTIME || setting == HBTIMEOUT || setting == CIPHER
                     ? refuse_words_beyond(1)
                     : 0)
        return rc;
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
        std::vector<int> v;
        if (int rc = comma_numbers(*this, value, BACKOFF_BOUNDS, 3, v))
            return rc;
        return g.create_disc_hb_backoff(db, v[0], v[1], v[2]);
    }
    case IPDEV:
    case FCDEV: {
        if (has_arg(2))
            value += "," + arg(2);
        const SettingBounds pair[2] = {setting == IPDEV ? IPDEV_BOUNDS : FCDEV_BOUNDS,
                                setting == IPDEV ? IPDEV_BOUNDS : FCDEV_BOUNDS};
        std::vector<int> v;
        if (int rc = comma_numbers(*this, value, pair, 2, v))
            return rc;
        return setting == IPDEV ? g.create_ipdevice_monitor(db, v[0], v[1]) : g.create_fcdevice_monitor(db, v[0], v[1]);
    }
    case POLL:
    case REALTIME:
    case HBTIMEOUT:
    case CIPHER: {
        // The whole word must be a number the daemon's configuration takes
        // for the setting: anything else would be stored and then written
        // into a file the daemon refuses (or quietly bends).
        const SettingBounds &b = setting == POLL ? POLL_BOUNDS : setting == REALTIME ? REALTIME_BOUNDS
                          : setting == HBTIMEOUT ? TIMEOUT_BOUNDS : CIPHER_BOUNDS;
        int v = 0;
        if (int rc = cdb_cli_number(value, b.low, b.high, b.what, &v))
            return rc;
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

int cdb_cli_number(const std::string &word, long long low, long long high, const char *what, int *value)
{
    long long n = 0;
    if (!whole_decimal(word, &n)) {
        log_error("CDB_CLI::cmd_line()", "cannot convert '" + word + "' to an integer");
        return CDB_STRTOINTFAIL;
    }
    if (int rc = check_setting_bounds(n, SettingBounds{low, high, what}, word, "CDB_CLI::cmd_line()"))
        return rc;
    *value = static_cast<int>(n);
    return 0;
}

int cdb_cli_node_name(const std::string &node)
{
    return check_node_name(node, "CDB_CLI::cmd_line()");
}

}  // namespace qzmcdb
