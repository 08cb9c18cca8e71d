// The configuration file read back into the database, line by line.
//
// The whole file is read in one write transaction: a crash or a kill
// leaves the database as it was, and a reader elsewhere sees the file's
// values all at once. A line that fails is skipped and reported, followed by
// the file name and line number; the others are still stored.
//
// Each recognised line is stored through the facades; a little
// context runs from line to line (machine, service, vip, server, extra IP
// device). Additional pools wait until the last line, since the MOUNT_POINT
// line that belongs to a pool follows its SETENV line, and so does the
// single-node decision, which needs to know that no heartbeat line came.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>

#include "qzmdb/CDB_SQLite.h"

#include "qzmdb/CDB_Constants.h"
#include "qzmdb/CDB_Enums.h"
#include "qzmdb/CDB_Utils.h"
#include "qzmdb/QZMDB_Config.h"
#include "qzmdb/QZMDB_Global.h"
#include "qzmdb/QZMDB_Heartbeats.h"
#include "qzmdb/QZMDB_InputRules.h"
#include "qzmdb/QZMDB_Props.h"
#include "qzmdb/QZMDB_Services.h"
#include "qzmdb/cdb_config_lang.h"
#include "cdb_log.h"

namespace qzmcdb {

static const char *const TRACE = "QZMDB_Config::config_to_db()";
static const std::string SEP(50, '=');

static void say(cdb_verbose_levels level, const std::string &text)
{
    log_verbose(level, text);
}

static std::string config_key_alias(const std::string &key)
{
    static const std::pair<const char *, const char *> names[] = {
        {"CLUSTER_NAME", "cluster name"}, {"CLUSTER_DESCRIPTION", "cluster description"},
        {"CLUSTER_IDENT", "cluster ident"}, {"DISC_HB_BACKOFF", "disc heartbeat backoff"},
        {"POLL_TIME", "cluster poll time"}, {"REALTIME", "cluster realtime"}, {"EVENT_NOTIFY", "event notify"},
        {"IPDEVICE_MONITOR", "IP device monitor"}, {"FCDEVICE_MONITOR", "FC device monitor"},
        {"HEARTBEAT_TIMEOUT", "Heartbeat timeout"}, {"MACHINE", "machine"}, {"NET", "legacy network hearbeat"},
        {"NET_4", "IPv4 network hearbeat"}, {"NET_6", "IPv6 network hearbeat"}, {"SERIAL", "serial heartbeat"},
        {"DISC", "disc heartbeat"}, {"SERVICE", "service"}, {"OPTION", "option"}, {"INITIMEOUT", "initial timeout"},
        {"RUNTIMEOUT", "runtimeout"}, {"MOUNT_POINT", "mount point"}, {"SETENV", "environment variable"},
        {"ADDITIONAL_ZPOOL_", "additional zpool"}, {"SERVICE_ZPOOL_GUID", "service GUID"},
        {"QZM_RESERVATION_DRIVE_", "qzm reservation drive"}, {"SERVER", "server"}, {"IPDEVICE", "IP device"},
        {"EXTRA_IPDEVICE", "extra IP device"}, {"IPDEV_ADDRESS", "extra IP device address"},
        {"IPDEV_ADDRESS_4", "extra IPv4 device address"}, {"IPDEV_ADDRESS_6", "extra IPv6 device address"},
        {"SERVICE_DESC", "service description"}, {"TAG", "service tag"},
    };
    for (const auto &n : names)
        if (key == n.first)
            return n.second;
    return "";
}

static void verbose_add(const std::string &key, const std::string &value)
{
    say(CDB_VERBOSE_LOW, "Attempting to add " + config_key_alias(key) + " '" + value + "' to database");
}

static void verbose_found(const std::string &line, const std::string &key, const std::string &value)
{
    say(CDB_VERBOSE_LOW, "----\nFound line '" + line + "'");
    if (!key.empty() && !value.empty())
        verbose_add(key, value);
}

static void verbose_result(int ret, const std::string &key, unsigned *errCnt)
{
    if (ret == 0)
        say(CDB_VERBOSE_LOW, "Successfully added " + config_key_alias(key) + " to database");
    else if (errCnt)
        (*errCnt)++;
}

static void service_msg(const std::string &svc, const std::string &key, const std::string &value,
                        const std::string &server)
{
    std::string text = "=== Importing service entry to database ===\n Service  : " + svc + "\n Key      : " + key +
                       "\n Value    : " + value;
    if (!server.empty())
        text += "\n Server   : " + server;
    say(CDB_VERBOSE_LOW, text + "\n----\n");
}

// A number as the daemon reads it, or nothing: a setting that is no
// number to the daemon is refused rather than stored as something else.
static bool whole_int(const std::string &s, int *out)
{
    return config_int(s, out);
}

int QZMDB_Config::config_to_db_global(std::string dbName, std::string keyStr, std::string valStr, unsigned *)
{
    const char *trace = "QZMDB_Config::config_to_db_global()";
    if (keyStr.empty()) {
        log_error(trace, "Empty key detected");
        return CDB_EMPTY_STRING;
    }
    QZMDB_Global &g = qzmdb_global;
    enum Kind { TEXT, INTEGER, BACKOFF, MONITOR, REOPEN };
    struct Entry {
        const char *key;
        Kind kind;
        int (QZMDB_Global::*text)(std::string, std::string);
        int (QZMDB_Global::*integer)(std::string, int);
        int (QZMDB_Global::*pair)(std::string, int, int);
    };
    static const Entry table[] = {
        {"CLUSTER_NAME", TEXT, &QZMDB_Global::create_cluster_name, nullptr, nullptr},
        {"CLUSTER_DESCRIPTION", TEXT, &QZMDB_Global::create_cluster_description, nullptr, nullptr},
        {"CLUSTER_IDENT", TEXT, &QZMDB_Global::create_cluster_identifier, nullptr, nullptr},
        {"DISC_HB_BACKOFF", BACKOFF, nullptr, nullptr, nullptr},
        {"POLL_TIME", INTEGER, nullptr, &QZMDB_Global::create_poll_time, nullptr},
        {"REALTIME", INTEGER, nullptr, &QZMDB_Global::create_realtime, nullptr},
        {"EVENT_NOTIFY", TEXT, &QZMDB_Global::create_event_notify, nullptr, nullptr},
        {"IPDEVICE_MONITOR", MONITOR, nullptr, nullptr, &QZMDB_Global::create_ipdevice_monitor},
        {"FCDEVICE_MONITOR", MONITOR, nullptr, nullptr, &QZMDB_Global::create_fcdevice_monitor},
        {"HEARTBEAT_TIMEOUT", INTEGER, nullptr, &QZMDB_Global::create_heartbeat_timeout, nullptr},
        {"NETBEAT_SOURCE_PORT", REOPEN, nullptr, nullptr, nullptr},
        {"NET_CIPHER", INTEGER, nullptr, &QZMDB_Global::create_net_cipher, nullptr},
    };
    const Entry *e = nullptr;
    for (const Entry &t : table)
        if (keyStr == t.key)
            e = &t;
    if (valStr.empty()) {
        log_error(trace, "Empty value detected");
        return CDB_EMPTY_STRING;
    }
    if (!e)
        return CDB_VALNOTFOUND;
    say(CDB_VERBOSE_LOW, " === Importing global entry to database ===");
    say(CDB_VERBOSE_LOW, " Key         : " + keyStr);
    say(CDB_VERBOSE_LOW, " Value       : " + valStr);
    say(CDB_VERBOSE_LOW, " ---\n");
    switch (e->kind) {
    case TEXT: {
        std::string v = keyStr == "EVENT_NOTIFY" ? filter_str(valStr, '"') : valStr;
        // "%" only marks a name the language would read otherwise.
        if (keyStr == "CLUSTER_NAME" && v.size() > 1 && v[0] == '%')
            v.erase(0, 1);
        if (keyStr == "CLUSTER_DESCRIPTION" || keyStr == "EVENT_NOTIFY")
            verbose_add(keyStr, v);
        return (g.*(e->text))(dbName, v);
    }
    case INTEGER: {
        int n;
        if (!whole_int(valStr, &n)) {
            log_error(trace, "The value " + valStr + " of " + keyStr + " is no integer");
            return CDB_STRTOINTFAIL;
        }
        // What the daemon refuses in a file is refused here too.
        if (int rc = keyStr == "POLL_TIME"           ? check_setting_bounds(n, POLL_BOUNDS, valStr, trace)
                     : keyStr == "REALTIME"          ? check_setting_bounds(n, REALTIME_BOUNDS, valStr, trace)
                     : keyStr == "HEARTBEAT_TIMEOUT" ? check_setting_bounds(n, TIMEOUT_BOUNDS, valStr, trace)
                     : keyStr == "NET_CIPHER"        ? check_setting_bounds(n, CIPHER_BOUNDS, valStr, trace)
                                                     : 0)
            return rc;
        return (g.*(e->integer))(dbName, n);
    }
    case BACKOFF: {
        std::vector<int> v = get_disc_hb_backoff_ints(valStr);
        if (v.size() != 3) {
            log_error(trace, "The value " + valStr + " of " + keyStr + " is no <start>,<multiplier>,<max>");
            return CDB_STRTOINTFAIL;
        }
        for (size_t i = 0; i < 3; i++)
            if (int rc = check_setting_bounds(v[i], BACKOFF_BOUNDS[i], valStr, trace))
                return rc;
        return g.create_disc_hb_backoff(dbName, v[0], v[1], v[2]);
    }
    case MONITOR: {
        std::vector<int> v = get_monitor_ints(valStr);
        if (v.size() != 2) {
            log_error(trace, "The value " + valStr + " of " + keyStr + " is no <down>,<up>");
            return CDB_STRTOINTFAIL;
        }
        // A fibre-channel monitor with a 0 is one the daemon runs without:
        // stored unset, which the writer leaves out, as the daemon means it.
        if (keyStr == "FCDEVICE_MONITOR" && (v[0] == 0 || v[1] == 0)) {
            say(CDB_VERBOSE_LOW, "FCDEVICE_MONITOR " + valStr + " switches the monitor off - nothing stored");
            return CDB_OK;
        }
        const SettingBounds &b = keyStr == "FCDEVICE_MONITOR" ? FCDEV_BOUNDS : IPDEV_BOUNDS;
        for (int n : v)
            if (int rc = check_setting_bounds(n, b, valStr, trace))
                return rc;
        return (g.*(e->pair))(dbName, v[0], v[1]);
    }
    case REOPEN:
        return qzmdb_prop.update_prop(dbName, CDB_REOPEN_SOCK_PROP, "-1", "config_to_db");
    }
    return CDB_VALNOTFOUND;
}

int QZMDB_Config::config_to_db_heartbeat(std::string dbName, int hbtType, std::string srcHbtStr,
                                         std::string dstHbtStr, std::string pathStr, int readBlock, int writeBlock,
                                         std::string tagStr, unsigned *errCnt)
{
    say(CDB_VERBOSE_LOW, "=== Importing heartbeat entry to database ===\n Source      : " + srcHbtStr +
                             "\n Destination : " + dstHbtStr + "\n Path        : " + pathStr +
                             "\n Read Block  : " + std::to_string(readBlock) +
                             "\n Write Block : " + std::to_string(writeBlock) + "\n Service Tag : " + tagStr +
                             "\n ---\n");
    if (dstHbtStr.empty()) {
        log_error("QZMDB_Config::config_to_db_heartbeat()", "Failed to obtain destination node for the heartbeat");
        if (errCnt)
            (*errCnt)++;
        return 0;
    }
    QZMDB_Heartbeats &h = qzmdb_heartbeats;
    const std::string what = " heartbeat from " + srcHbtStr + " to " + dstHbtStr + " to database";
    switch (hbtType) {
    case HBT_NET:
    case HBT_NET4:
    case HBT_NET6:
        say(CDB_VERBOSE_LOW, "Attempting to create network" + what);
        verbose_result(h.create_net_heartbeat_v2(dbName, srcHbtStr, dstHbtStr, hbtType == HBT_NET6, pathStr, ""),
                       hbtType == HBT_NET6 ? "NET_6" : hbtType == HBT_NET4 ? "NET_4" : "NET", errCnt);
        break;
    case HBT_SERIAL:
        say(CDB_VERBOSE_LOW, "Attempting to create serial" + what);
        verbose_result(h.create_serial_heartbeat(dbName, srcHbtStr, dstHbtStr, pathStr, ""), "SERIAL", errCnt);
        break;
    case HBT_DISC:
        say(CDB_VERBOSE_LOW, "Attempting to create disc" + what);
        verbose_result(h.create_disc_heartbeat(dbName, srcHbtStr, dstHbtStr, pathStr, readBlock, writeBlock, tagStr, ""),
                       "DISC", errCnt);
        break;
    default:
        log_error("QZMDB_Config::config_to_db_heartbeat()",
                  "Invalid/unknown heartbeat type id provided [" + std::to_string(hbtType) + "]");
    }
    return 0;
}

namespace {

// The state one reading keeps from line to line.
struct ReadContext {
    std::string machine, service, vip, mask, server, extraDev;
    bool vipIsV6 = false;
    int serverPlace = 0;
    bool singleNode = true;
    bool poolMode = false;
    std::vector<std::string> pools;               // "<service>=<pool>=<guid>[=<mount>]"
    std::vector<unsigned> poolLines;              // the SETENV line of each pool
    unsigned machineLine = 0;                     // the last MACHINE line
    std::vector<std::vector<std::string>> tags;   // tag, service, node, interface
    // Lines before a service's first SERVER are the defaults of all its
    // servers; the daemon gives a server without an IPDEVICE line of its own
    // the service's (the address of the SERVICE line on that device).
    bool serviceLevel = false;                    // no SERVER yet in this service
    bool serverHasDevice = false;                 // the current server gave its own IPDEVICE
    std::string defaultDevice;                    // the service-level IPDEVICE
    unsigned defaultDeviceLine = 0;
    unsigned errCnt = 0;
    unsigned lineCnt = 0;
};

// A netmask word as the daemon reads it: a number (0x18 is 24) is kept as
// its prefix length in decimal, a dotted IPv4 mask as written; false for a
// word the daemon refuses or would read as another mask.
static bool daemon_mask(const std::string &word, bool v6, std::string *out)
{
    int n = 0;
    if (word.empty())
        *out = "";
    else if (config_int(word, &n))
        *out = n >= 0 && n <= (v6 ? 128 : 32) ? std::to_string(n) : "";
    else
        *out = !v6 && cfglang::is_ipv4_mask(word) ? word : "";
    return word.empty() || !out->empty();
}

// The address and netmask words of a SERVICE or IPDEV_ADDRESS line from
// words[from], as the daemon reads them: the address may follow INET4 (an
// IPv6 one INET6), either case; the netmask follows '/' or, for IPv4, stands
// bare (a number or a dotted mask, which no description can be).
struct AddressWords {
    std::string address;
    std::string mask;  // the netmask word, "" when none
    size_t next = 0;   // the word after them
};

static AddressWords address_words(const std::vector<std::string> &w, size_t from, bool v6)
{
    AddressWords a;
    size_t i = from;
    if (i < w.size() && (v6 ? w[i] == "INET6" || w[i] == "inet6" : w[i] == "INET4" || w[i] == "inet4"))
        i++;
    a.address = i < w.size() ? filter_str(w[i], '"') : "";
    i++;
    int n = 0;
    if (i < w.size() && w[i] == "/") {
        a.mask = i + 1 < w.size() ? w[i + 1] : "";
        i += 2;
    } else if (!v6 && i < w.size() && (config_int(w[i], &n) || cfglang::is_ipv4_mask(w[i]))) {
        a.mask = w[i++];
    }
    a.next = std::min(i, w.size());
    return a;
}

bool is_placeholder(const std::string &s)
{
    return lowerStr(s) == "none";
}

// The value that starts at words[from]: a text in double quotes runs to the
// word that closes it, blanks kept, as the daemon reads it; a bare value is
// the one word. Quotes removed.
std::string quoted_value(const std::vector<std::string> &words, size_t from)
{
    if (from >= words.size())
        return "";
    const std::string &first = words[from];
    if (first.empty() || first[0] != '"')
        return filter_str(first, '"');
    std::string v = first;
    size_t k = from;
    while (!(v.size() >= 2 && v.back() == '"') && k + 1 < words.size())
        v += " " + words[++k];
    return filter_str(v, '"');
}

// The words of a line: blanks and tabs part words, except inside double
// quotes, whose text (tabs and runs of blanks too) stays in its word
// unchanged, quotes kept ("/dev/x":1:2 is one word).
std::vector<std::string> line_words(const std::string &line)
{
    std::vector<std::string> words;
    auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
    size_t i = 0, n = line.size();
    while (i < n) {
        if (blank(line[i])) {
            i++;
            continue;
        }
        // A word that starts with '#' outside quotes starts a comment that
        // runs to the line end, as for the daemon.
        if (line[i] == '#')
            break;
        size_t start = i;
        bool quoted = false;
        for (; i < n && (quoted || !blank(line[i])); i++)
            if (line[i] == '"')
                quoted = !quoted;
        words.push_back(line.substr(start, i - start));
    }
    return words;
}

std::string joined(const std::vector<std::string> &words, size_t from)
{
    std::vector<std::string> rest(words.begin() + std::min(from, words.size()), words.end());
    return stringify_vector(rest, " ");
}

bool has_tag(const std::string &tag, const std::vector<std::vector<std::string>> &tags)
{
    for (const auto &t : tags)
        if (t.size() == 4 && t[0] == tag)
            return true;
    return false;
}

}  // namespace

int QZMDB_Config::config_to_db(std::string cfgPath, std::string dbName)
{
    say(CDB_VERBOSE_LOW, "\n==== Starting QZM-5 config file to database migration ====\n");
    say(CDB_VERBOSE_MED, "Checking the config path provided points to a file...");
    int type = get_path_type(cfgPath);
    if (type == DIRTYPE) {
        log_error(TRACE, "the path '" + cfgPath + "' is a directory!");
        return -1;
    }
    if (type != FILETYPE) {
        log_error(TRACE, "the path '" + cfgPath + "' is an unknown file type!");
        return -1;
    }
    say(CDB_VERBOSE_MED, "\nAttempting to open file " + cfgPath + " for reading...");
    std::ifstream in(cfgPath, std::ios::binary);
    if (!in) {
        log_error("QZMDB_Config::file_to_db()", "Unable to open the file " + cfgPath);
        return cdblog.set_err(CDB_FILE_OPEN);
    }
    say(CDB_VERBOSE_LOW, "Successfully opened file " + cfgPath + " in read-only mode");
    // Any control byte but a tab and the CR of a CR LF line end (a NUL, a
    // stray CR) would be stored inside a name or a path where no one sees
    // it: the whole file is refused before the database is opened, so a
    // refused file neither changes a database nor leaves a new one behind.
    {
        std::string text;
        unsigned lineNo = 0;
        while (std::getline(in, text)) {
            lineNo++;
            if (!text.empty() && text.back() == '\r')
                text.pop_back();
            auto control = std::find_if(text.begin(), text.end(), [](unsigned char ch) {
                return (ch < 0x20 && ch != '\t') || ch == 0x7f;
            });
            if (control != text.end()) {
                char code[8];
                std::snprintf(code, sizeof code, "0x%02x", static_cast<unsigned char>(*control));
                log_error(TRACE, cfgPath + ":" + std::to_string(lineNo) + ": control character " + code +
                                     " in the line - nothing of " + cfgPath + " was stored");
                return cdblog.set_err(CDB_INVALIDCHAR);
            }
        }
        in.clear();
        in.seekg(0);
    }
    SharedConnection conn(dbName, true);
    if (conn.status() != 0) {
        log_error(TRACE, "Cannot write the database '" + dbName + "': " + conn.cause());
        return cdblog.set_err(conn.status());
    }
    QZMDB_Services &f = qzmdb_services;
    ReadContext c;
    auto fail = [&c](const std::string &text) {
        log_error(TRACE, text);
        c.errCnt++;
    };
    // Names the place after the reports of a line (or a cached entry) that
    // could not be stored.
    auto locate = [&](unsigned lineNo, unsigned errorsBefore, const std::string &text) {
        if (c.errCnt > errorsBefore)
            log_error(TRACE, cfgPath + ":" + std::to_string(lineNo) + ": not stored: " + text);
    };
    // The address of the SERVICE line on `dev` for the current server, made
    // the service's primary address: a server's IPDEVICE line, or the
    // service's default for a server that gives none.
    auto add_service_address = [&](const std::string &dev) {
        if (is_placeholder(dev) && c.vip.empty()) {
            // The writer's own form: the primary address is written as an
            // additional one, nothing to store here. Beside a service
            // address, "none" is the device the daemon is given for it, and
            // is stored as such.
            say(CDB_VERBOSE_MED, "Placeholder IP device - nothing to add");
        } else if (!c.vip.empty() && check_new_instance(dbName, c.service, c.server, TRACE) != 0) {
            c.errCnt++;
        } else if (!c.vip.empty()) {
            say(CDB_VERBOSE_LOW, "Found enough parameters - attempting to add vip " + c.vip + " to service " +
                                     c.service + " for node " + c.server + " on interface " + dev);
            verbose_result(f.add_vip_to_service(dbName, c.service, c.vip, dev, c.server, c.mask, c.vipIsV6),
                           "IPDEVICE", &c.errCnt);
            if (f.set_primary_vip(dbName, c.service, c.vip) != 0)
                fail("Failed to set vip " + c.vip + " as primary for service " + c.service);
            else
                say(CDB_VERBOSE_LOW, "Set " + c.vip + " as primary for service " + c.service);
        } else {
            fail("Not enough parameters provided to add vip - skipping");
        }
    };
    // The end of a server's section (a SERVER or SERVICE line, the end of
    // the file): a server without an IPDEVICE line of its own takes the
    // service's. A failure is located at the service's IPDEVICE line.
    auto end_of_server = [&] {
        if (c.service.empty() || c.serviceLevel || c.server.empty() || c.serverHasDevice || c.defaultDevice.empty())
            return;
        c.serverHasDevice = true;
        unsigned before = c.errCnt;
        add_service_address(c.defaultDevice);
        locate(c.defaultDeviceLine, before, "IPDEVICE " + c.defaultDevice + " of service " + c.service +
                                                " for SERVER " + c.server);
    };
    std::string line;
    while (std::getline(in, line)) {
        c.lineCnt++;
        // A SERVER or SERVICE line ends the section of the server before it,
        // before the line itself is read (and its errors counted).
        if (!line.empty() && line[0] != '#') {
            std::string text = line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
            std::vector<std::string> first = line_words(text);
            if (!first.empty() && (first[0] == "SERVER" || (first[0] == "SERVICE" && first.size() >= 3)))
                end_of_server();
        }
        // A file with CR LF line ends is one the daemon reads: the CR is no
        // part of the last word.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        struct Located {
            std::function<void()> report;
            ~Located() { report(); }
        } located{[&, before = c.errCnt, lineNo = c.lineCnt] { locate(lineNo, before, line); }};
        say(CDB_VERBOSE_MED, "\n" + SEP + "\nReading line " + std::to_string(c.lineCnt) + " from file...");
        bool setPoolMode = false;
        if (line.empty()) {
            say(CDB_VERBOSE_MED, "Empty Line detected - skipping");
            continue;
        }
        if (line[0] == '#') {
            say(CDB_VERBOSE_MED, "Comment line detected - skipping");
            continue;
        }
        std::vector<std::string> w = line_words(line);
        if (w.empty()) {
            say(CDB_VERBOSE_MED, "Empty Line detected - skipping");
            continue;
        }
        const std::string key = w[0];
        std::vector<std::string> rest;
        for (size_t i = 1; i < w.size(); i++)
            rest.push_back(filter_str(w[i], '"'));
        const std::string valStr = stringify_vector(rest, " ");
        auto word = [&w](size_t pos) { return pos <= w.size() ? w[pos - 1] : std::string(); };

        int gbl = config_to_db_global(dbName, key, valStr, &c.errCnt);
        if (gbl != CDB_VALNOTFOUND) {
            verbose_found(line, key, valStr);
            verbose_result(gbl, key, &c.errCnt);
        } else if (key == "MACHINE") {
            verbose_found(line, "", "");
            if (w.size() < 2) {
                fail("No machine name detected");
            } else if (check_node_name(file_node_name(w[1]), TRACE) != 0) {
                // The lines of this machine would land on the one before.
                c.machine.clear();
                c.errCnt++;
            } else if (w.size() > 2 && !(w.size() == 3 && filter_str(w[2], '"') == filter_str(w[1], '%'))) {
                // The database keeps a node by its name alone: written back,
                // the line would lose its address and the daemon would look
                // the name up instead.
                c.machine.clear();
                fail("The address of MACHINE " + w[1] + " cannot be stored: a node is kept by its name, which the "
                     "daemon resolves - leave the address out or name the machine by its address");
            } else {
                c.machine = filter_str(w[1], '%');
                c.machineLine = c.lineCnt;
                say(CDB_VERBOSE_LOW, "Set global source heartbeat value to '" + c.machine + "'");
            }
        } else if (key == "NET" || key == "NET_4" || key == "NET_6" || key == "SERIAL" || key == "DISC") {
            if (c.machine.empty()) {
                fail("No heartbeat source machine set");
            } else {
                verbose_found(line, "", "");
                c.singleNode = false;
                heartbeat_type t = key == "NET_6" ? HBT_NET6 : key == "SERIAL" ? HBT_SERIAL
                                                             : key == "DISC"    ? HBT_DISC
                                                                                : HBT_NET4;
                if (!word(2).empty() && check_node_name(file_node_name(word(2)), TRACE) != 0) {
                    c.errCnt++;
                    continue;
                }
                std::string dst = filter_str(word(2), '%'), path, tag;
                int readBlock = 0, writeBlock = 0;
                if (t == HBT_DISC) {
                    std::vector<std::string> parts = tokenize_disc_hb_path(word(3));
                    if (parts.size() == 3) {
                        path = parts[0];
                        // A block the daemon reads otherwise would put this
                        // heartbeat over another one or the disc's label.
                        if (!config_int(parts[1], &readBlock) || !config_int(parts[2], &writeBlock)) {
                            fail("The disc heartbeat blocks " + parts[1] + ":" + parts[2] + " are no numbers");
                            continue;
                        }
                    }
                } else {
                    path = word(3);
                }
                path = filter_str(path, '"');
                // The tag clause: TAG or SERVICE, the name, and an optional
                // ':' and a text that the daemon drops.
                for (size_t i = 3; i + 1 < w.size(); i++)
                    if (w[i] == "TAG" || w[i] == "SERVICE")
                        tag = w[i + 1].substr(0, w[i + 1].find(':'));
                config_to_db_heartbeat(dbName, t, c.machine, dst, path, readBlock, writeBlock, tag, &c.errCnt);
            }
        } else if (key == "SERVICE") {
            verbose_found(line, "", "");
            if (w.size() >= 3) {
                c.service = w[1];
                c.serverPlace = 0;
                c.serviceLevel = true;
                c.defaultDevice.clear();
                c.vipIsV6 = w[2] == "inet6" || w[2] == "INET6";
                if (c.vipIsV6)
                    say(CDB_VERBOSE_MED, "IPv6 vip detected");
                AddressWords a = address_words(w, c.vipIsV6 ? 3 : 2, c.vipIsV6);
                c.vip = a.address;
                // "NONE" stands for "no primary address here".
                if (is_placeholder(c.vip))
                    c.vip.clear();
                say(CDB_VERBOSE_LOW, "Set global vip value to " + c.vip);
                if (!daemon_mask(a.mask, c.vipIsV6, &c.mask)) {
                    // The lines of this service would land on the one before.
                    fail("The netmask " + a.mask + " of service " + c.service + " is no " +
                         (c.vipIsV6 ? "prefix length" : "netmask or prefix length") + " to the daemon");
                    c.service.clear();
                    c.vip.clear();
                    continue;
                }
                if (!c.mask.empty())
                    say(CDB_VERBOSE_LOW, "Global vip netmask value set to " + c.mask);
                service_msg(c.service, "SERVICE", valStr, "");
                std::string desc = filter_str(joined(w, a.next), '"');
                verbose_add("SERVICE_DESC", desc);
                verbose_result(f.create_service_desc(dbName, c.service, desc), "SERVICE_DESC", &c.errCnt);
            }
        } else if (key == "OPTION" || key == "INITIMEOUT" || key == "RUNTIMEOUT" || key == "MOUNT_POINT" ||
                   key == "SETENV" || key == "SERVER" || key == "IPDEVICE" || key == "EXTRA_IPDEVICE" ||
                   key == "IPDEV_ADDRESS" || key == "IPDEV_ADDRESS_4" || key == "IPDEV_ADDRESS_6" ||
                   key == "START_MONITOR") {
            if (c.service.empty()) {
                fail("No service name detected");
                continue;
            }
            // The daemon gives these lines in a SERVER's section to that
            // server alone; the database keeps them for the whole service
            // and would write them for every server.
            if (!c.serviceLevel &&
                (key == "SETENV" || key == "INITIMEOUT" || key == "RUNTIMEOUT" || key == "MOUNT_POINT")) {
                fail(key + " of SERVER " + c.server + " alone cannot be stored: the database keeps it for every "
                     "server of service " + c.service);
                continue;
            }
            if (key == "OPTION") {
                verbose_found(line, "", "");
                service_msg(c.service, key, valStr, "");
                std::string option = filter_str(joined(w, 1), '"');
                verbose_add("OPTION", option);
                verbose_result(f.create_service_option(dbName, c.service, option), "OPTION", &c.errCnt);
            } else if (key == "INITIMEOUT" || key == "RUNTIMEOUT") {
                std::string value = word(2);
                verbose_found(line, key, value);
                service_msg(c.service, key, valStr, "");
                int n;
                if (!whole_int(value, &n)) {
                    fail(std::string("Failed to convert ") + (key == "INITIMEOUT" ? "initial" : "run") +
                         " timeout " + value + " to an integer");
                } else {
                    int rc = key == "INITIMEOUT" ? f.create_service_initimeout(dbName, c.service, n)
                                                 : f.create_service_runtimeout(dbName, c.service, n);
                    verbose_result(rc, key, &c.errCnt);
                }
            } else if (key == "MOUNT_POINT") {
                std::string value = quoted_value(w, 1);
                verbose_found(line, key, value);
                if (c.poolMode && !value.empty()) {
                    say(CDB_VERBOSE_LOW, "Adding mount point entry " + value + " to last cached addtional pool entry");
                    c.pools.back() += "=" + value;
                } else {
                    service_msg(c.service, key, valStr, "");
                    verbose_result(f.create_service_mount_point(dbName, c.service, value), key, &c.errCnt);
                }
            } else if (key == "SETENV") {
                verbose_found(line, "", "");
                service_msg(c.service, key, valStr, "");
                const std::string name = word(2);
                if (w.size() < 3) {
                    // nothing to store
                } else if (name.find("ADDITIONAL_ZPOOL_") != std::string::npos) {
                    // The writer quotes "<pool> <guid>" as one value.
                    if (w.size() == 3) {
                        std::vector<std::string> pair = tokenizer(filter_str(w[2], '"'), ' ');
                        if (pair.size() == 2)
                            w = {w[0], w[1], pair[0], pair[1]};
                    }
                    if (w.size() == 4) {
                        std::string pool = filter_str(w[2], '"'), guid = filter_str(w[3], '"');
                        say(CDB_VERBOSE_LOW, "Caching information to add additional pool " + pool + " with the GUID " +
                                                 guid + " for service " + c.service + " to the database");
                        c.pools.push_back(c.service + "=" + pool + "=" + guid);
                        c.poolLines.push_back(c.lineCnt);
                        setPoolMode = true;
                    } else {
                        // The daemon hands the value to the scripts all the
                        // same: a line the database cannot keep is named.
                        fail("The additional pool " + name + " of service " + c.service +
                             " cannot be stored: its value is no pool and GUID");
                    }
                } else if (name.find("ZPOOL_GUID") != std::string::npos) {
                    std::string guid = filter_str(w[2], '"');
                    say(CDB_VERBOSE_LOW, "Attempting to add service GUID " + guid + " for service " + c.service +
                                             " to the database");
                    verbose_result(f.create_service_guid(dbName, c.service, guid), "SERVICE_ZPOOL_GUID", &c.errCnt);
                } else if (name.find("QZM_RESERVATION_DRIVE_") != std::string::npos) {
                    std::string drive = filter_str(w[2], '"');
                    say(CDB_VERBOSE_LOW, "Attempting to add QZM reservation drive " + drive + " for service " +
                                             c.service + " to the database");
                    verbose_result(f.create_reservation_drive(dbName, c.service, drive), "QZM_RESERVATION_DRIVE_",
                                   &c.errCnt);
                } else {
                    std::string value = quoted_value(w, 2);
                    say(CDB_VERBOSE_LOW, "Attempting to add service environment variable " + name +
                                             " with the value " + value + " for service " + c.service +
                                             " to the database");
                    verbose_result(f.create_service_setenv(dbName, c.service, name, value), "SETENV", &c.errCnt);
                }
            } else if (key == "SERVER") {
                c.serviceLevel = false;
                c.serverHasDevice = false;
                verbose_found(line, key, "");
                if (!word(2).empty() && check_node_name(file_node_name(word(2)), TRACE) != 0) {
                    // The lines of this server would land on the one before.
                    c.server.clear();
                    c.errCnt++;
                    continue;
                }
                c.server = filter_str(word(2), '%');
                say(CDB_VERBOSE_LOW, "Set server value to " + c.server);
                // The order of a service's SERVER lines is the daemon's
                // preference among its nodes: keep it as node priorities.
                if (!c.server.empty())
                    verbose_result(f.set_server_priority(dbName, c.service, c.server, std::min(c.serverPlace++, 63)),
                                   "SERVER", &c.errCnt);
            } else if (key == "IPDEVICE" || key == "EXTRA_IPDEVICE") {
                bool extra = key == "EXTRA_IPDEVICE";
                verbose_found(line, key, "");
                std::string dev = filter_str(word(2), '"');
                if (!extra && c.serviceLevel) {
                    // The device of every server of the service that names
                    // none; the daemon takes no monitor tag here.
                    if (w.size() > 2) {
                        fail("Default IPDEVICE definitions may not have MONITOR_TAGs");
                    } else {
                        c.defaultDevice = dev;
                        c.defaultDeviceLine = c.lineCnt;
                        say(CDB_VERBOSE_LOW, "Set IP device " + dev + " for every server of service " + c.service +
                                                 " that gives none");
                    }
                } else {
                    if (extra) {
                        c.extraDev = dev;
                    } else {
                        service_msg(c.service, key, valStr, c.server);
                        say(CDB_VERBOSE_MED, "Checking if enough parameters are available to add vip to database...");
                        if (c.vip.empty())
                            say(CDB_VERBOSE_LOW, " No vip found");
                        if (c.mask.empty())
                            say(CDB_VERBOSE_MED, " No service netmask found - continuing without netmask");
                    }
                    if (w.size() == 4 && w[2] == "MONITOR_TAG") {
                        const std::string &tag = w[3];
                        say(CDB_VERBOSE_LOW, "Detected monitor tag " + tag + " for " + (extra ? "extra " : "") +
                                                 "IP Device " + dev + " in service " + c.service);
                        if (has_tag(tag, c.tags)) {
                            fail("Skipping duplicate monitor tag " + tag);
                        } else {
                            say(CDB_VERBOSE_LOW, "Creating and storing new tag object for monitor tag " + tag);
                            c.tags.push_back({tag, c.service, c.server, dev});
                        }
                    }
                    if (extra) {
                        say(CDB_VERBOSE_LOW, "Set extra IP device value to " + dev);
                    } else {
                        c.serverHasDevice = true;
                        add_service_address(dev);
                    }
                }
            } else if (key == "START_MONITOR") {
                say(CDB_VERBOSE_LOW, "Detected START_MONITOR tag " + joined(w, 1) + " for service " + c.service +
                                         " - processing stored monitor tags");
                for (size_t pos = 2; pos <= w.size(); pos += 2) {
                    const std::string tag = w[pos - 1];
                    const std::string op = pos == 2 ? "AND" : w[pos - 2];
                    if (tag == CDB_FC_MONITOR_TAG) {
                        say(CDB_VERBOSE_LOW, "Setting FC device logic " + op + " on node " + c.server +
                                                 " for service " + c.service);
                        if (f.set_fcdevice_logic(dbName, c.service, c.server, op) != 0)
                            fail("Failed to set FC device logic");
                        continue;
                    }
                    const std::vector<std::string> *obj = nullptr;
                    for (const auto &t : c.tags)
                        if (t.size() == 4 && t[0] == tag) {
                            obj = &t;
                            break;
                        }
                    if (!obj) {
                        fail("Failed to locate object for monitor tag " + tag);
                        continue;
                    }
                    say(CDB_VERBOSE_LOW, "Setting IP device logic " + op + " for interface " + (*obj)[3] +
                                             " on node " + (*obj)[2] + " for service " + (*obj)[1]);
                    if (f.set_ipdevice_logic(dbName, (*obj)[1], (*obj)[2], (*obj)[3], op) != 0)
                        fail("Failed to set IP device logic");
                }
            } else {  // IPDEV_ADDRESS, _4, _6
                verbose_found(line, key, "");
                service_msg(c.service, key, valStr, c.server);
                // IPDEV_ADDRESS takes an IPv6 address behind INET6.
                bool v6 = key == "IPDEV_ADDRESS_6" ||
                          (key == "IPDEV_ADDRESS" && (word(2) == "INET6" || word(2) == "inet6"));
                AddressWords a = address_words(w, key == "IPDEV_ADDRESS" && v6 ? 2 : 1, v6);
                std::string vip = a.address;
                std::string mask;
                if (!daemon_mask(a.mask, v6, &mask)) {
                    fail("The netmask " + a.mask + " of address " + vip + " is no " +
                         (v6 ? "prefix length" : "netmask or prefix length") + " to the daemon");
                    continue;
                }
                if (vip.empty())
                    say(CDB_VERBOSE_LOW, "No additional vip found");
                if (c.extraDev.empty())
                    say(CDB_VERBOSE_LOW, "No extra IP device found");
                if (mask.empty())
                    say(CDB_VERBOSE_MED, "No netmask found for additional vip - continuing without netmask");
                if (!vip.empty() && !c.extraDev.empty() && check_new_instance(dbName, c.service, c.server, TRACE) != 0) {
                    c.errCnt++;
                } else if (!vip.empty() && !c.extraDev.empty()) {
                    say(CDB_VERBOSE_LOW, "Attempting to add vip " + vip + " to service " + c.service + " for node " +
                                             c.server + " on interface " + c.extraDev);
                    verbose_result(f.add_vip_to_service(dbName, c.service, vip, c.extraDev, c.server, mask, v6),
                                   key, &c.errCnt);
                } else {
                    fail("Not enough parameters provided to add vip - skipping");
                }
            }
        }
        c.poolMode = setPoolMode;
    }

    end_of_server();
    if (!c.machine.empty() && c.singleNode) {
        unsigned before = c.errCnt;
        say(CDB_VERBOSE_LOW, "Single node mode detected - setting machine name");
        if (qzmdb_heartbeats.create_machine_name(dbName, c.machine) != 0)
            fail("Failed to set single node machine name");
        else if (qzmdb_prop.create_prop(dbName, "prop_single_node_cluster", "true", "file-to-db") != 0)
            fail("Failed to enable single node mode");
        else
            say(CDB_VERBOSE_LOW, "Successfully set single node mode");
        locate(c.machineLine, before, "MACHINE " + c.machine);
    }
    say(CDB_VERBOSE_LOW, "\nAbout to process " + std::to_string(c.pools.size()) + " cached additional pool entries");
    for (size_t i = 0; i < c.pools.size(); i++) {
        const std::string &entry = c.pools[i];
        unsigned before = c.errCnt;
        std::vector<std::string> p = tokenizer(entry, '=');
        std::string svc = p.size() >= 3 ? p[0] : "", pool = p.size() >= 3 ? p[1] : "";
        std::string guid = p.size() >= 3 ? p[2] : "-", mount = p.size() == 4 ? p[3] : "";
        say(CDB_VERBOSE_LOW, "\n=== Importing additional pool entry to database ===\n Service  : " + svc +
                                 "\n Pool     : " + pool + "\n GUID     : " + guid + "\n Mount    : " + mount);
        verbose_result(f.create_additional_pool(dbName, svc, pool, guid, mount), "ADDITIONAL_ZPOOL_", &c.errCnt);
        locate(c.poolLines[i], before, "additional pool " + pool + " of service " + svc);
    }
    say(CDB_VERBOSE_LOW, "\n" + SEP + "\n\n\n  Reached end of file - processed " + std::to_string(c.lineCnt) +
                             " line(s)\n  Closing config file " + cfgPath + "\n");
    in.close();
    if (int rc = conn.commit(); rc != 0) {
        log_error(TRACE, "Cannot commit to the database '" + dbName + "': " + conn.cause() +
                             " - nothing of " + cfgPath + " was stored");
        return cdblog.set_err(rc);
    }
    say(CDB_VERBOSE_LOW, "\n" + SEP + "\n\nFinished populating the databse " + dbName + " from config file " + cfgPath);
    if (c.errCnt > 0) {
        log_error("QZMDB_Config::file_to_db()", std::to_string(c.errCnt) + " error(s) occurred during the import");
        // Lines were lost: the caller (and the command's exit status) must
        // see it.
        return cdblog.set_err(CDB_CLI_BATCH);
    }
    say(CDB_VERBOSE_LOW, "No errors occurred during the import");
    // Lookups on the way may have left a code that a per-call open would
    // have cleared.
    return cdblog.set_err(CDB_OK);
}

}  // namespace qzmcdb
