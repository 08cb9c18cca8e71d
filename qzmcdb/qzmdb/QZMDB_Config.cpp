// The configuration file writer: the frame of the text, the global and
// machine sections, the bootstrap file, and the atomic write of the target.
//
// The daemon's parser judges every line, so the layout here (banners,
// blanks, quotes, the trailing blank of a MACHINE line) is part of the file
// format. The store reads share one connection for the whole run; the text is built on
// the caller's stream and never on the process's standard output, so that
// diagnostics of lower layers can never land in the file.
#include "qzmdb/QZMDB_Config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "qzmdb/CDB_CLI.h"
#include "qzmdb/CDB_Constants.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/CDB_Utils.h"
#include "qzmdb/QZMDB_Global.h"
#include "qzmdb/QZMDB_Heartbeats.h"
#include "qzmdb/QZMDB_Props.h"
#include "qzmdb/QZMDB_Services.h"
#include "cdb_config_lang.h"
#include "cdb_config_writer.h"
#include "cdb_log.h"
#include "config_check_mode.h"

namespace qzmcdb {

QZMDB_Config qzmdb_config;

static const char *const PREVIEW = "QZMDB_Config::config_preview()";
static const char *const MAKE = "QZMDB_Config::make_config()";

static const char *flag(bool b)
{
    return b ? "1" : "0";
}

// --- snapshots -------------------------------------------------------------

int QZMDB_Config::_handle_snapshot_response(int res)
{
    switch (res) {
    case 0: return CDB_OK;
    case SQLITE_BUSY: return CDB_SQL_LOCKED;
    case CDB_FILE_OPEN: return CDB_SQL_OPEN;  // the store's "a file did not open"
    default: return CDB_SQL_BACKUP;
    }
}

int QZMDB_Config::create_sql_snapshot(std::string dbName, std::string snapshotName)
{
    return _handle_snapshot_response(qzmsql.create_snapshot_v2(dbName, snapshotName));
}

int QZMDB_Config::restore_sql_snapshot(std::string dbName, std::string snapshotName, bool cleanup)
{
    return _handle_snapshot_response(qzmsql.restore_snapshot_v2(dbName, snapshotName, cleanup));
}

int QZMDB_Config::delete_sql_snapshot(std::string snapshotName)
{
    return _handle_snapshot_response(qzmsql.delete_snapshot_v2(snapshotName));
}

// --- the text ------------------------------------------------------------------

// A node's name as MACHINE and SERVER lines write it: always behind '%',
// which the language reads as a machine name whatever follows (an address
// too). "" after refusing the file when the name cannot stand there.
std::string config_machine_word(ConfigWriter &w, const std::string &node)
{
    // The rule the commands keep, so that no stored name is written as
    // another: only the one '%' of the file's form comes off.
    std::string plain = file_node_name(node);
    if (!plain.empty() && plain[0] == '@')
        plain.erase(0, 1);
    if (std::string fault = node_name_fault(plain, false); !fault.empty()) {
        w.refuse(CDB_INVALIDCHAR, fault);
        return "";
    }
    return "%" + plain;
}

// The MACHINE line of a node ("%" word from config_machine_word). A node
// named by an IPv6 address gives its address with "inet6", or the daemon
// would look the name up as an IPv4 host.
static std::string machine_line(const std::string &word, const std::string &srcIP)
{
    int version = 0;
    std::string plain = word.substr(1);
    if (srcIP.empty() && validate_ipaddr_version(plain, &version) == CDB_OK && version == 6)
        return "MACHINE " + word + " inet6 " + plain;
    return "MACHINE " + word + " " + srcIP;
}

// The three section banners: the title, then each text line as "#", a tab
// and the text (a line without "#" would not be a comment to the parser).
static void banner(ConfigWriter &w, const std::string &title, std::initializer_list<const char *> text)
{
    w.line("");
    w.line("#");
    w.line("# [" + title + "]");
    w.line("#");
    for (const char *t : text)
        w.line(std::string("#\t") + t);
    w.line("#");
}

// The name the daemon's checks give the generated text in their messages.
static const char CHECKED_TEXT[] = "generated configuration";

// The text of line `number` (from 1) of `text`, "" when there is none.
static std::string text_line(const std::string &text, long number)
{
    size_t start = 0;
    for (long n = 1; n < number; n++) {
        start = text.find('\n', start);
        if (start == std::string::npos)
            return "";
        start++;
    }
    size_t end = text.find('\n', start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Runs the generated text through the daemon's own scanner, grammar and
// checks, so that no file the daemon would refuse is ever printed or
// installed, whatever the store holds. 0 when it passes; else the daemon's
// messages, each with the line it names, and 51.
static int check_generated_text(const std::string &text, const char *trace)
{
    std::string messages;
    int errors = config_check_text(text, CHECKED_TEXT, &messages);
    if (errors == 0)
        return 0;
    std::string report = "The generated configuration would not be accepted by the daemon";
    if (errors < 0)
        report += ": the check could not run";
    report += "; nothing was written";
    std::string lead = std::string(CHECKED_TEXT) + ":";
    size_t start = 0;
    while (start < messages.size()) {
        size_t end = messages.find('\n', start);
        std::string message = messages.substr(start, end - start);
        start = end == std::string::npos ? messages.size() : end + 1;
        report += "\n" + message;
        if (message.compare(0, lead.size(), lead) == 0) {
            long number = std::strtol(message.c_str() + lead.size(), nullptr, 10);
            if (number > 0)
                report += "\n    line " + std::to_string(number) + ": " + text_line(text, number);
        }
    }
    log_error(trace, report);
    return CDB_VALIDFAIL;
}

int QZMDB_Config::config_preview(std::ostream &out, std::string dbName, bool genMonTags, bool usePrimary)
{
    std::ostringstream text;
    int rc = generate_config(text, dbName, genMonTags, usePrimary);
    if (rc == 0)
        rc = check_generated_text(text.str(), PREVIEW);
    // A text the daemon refuses is not shown either: a preview is what
    // config-make would install.
    if (rc != CDB_VALIDFAIL) {
        out << text.str();
        out.flush();
    }
    return cdblog.set_err(rc);
}

int QZMDB_Config::generate_config(std::ostream &out, std::string dbName, bool genMonTags, bool usePrimary)
{
    log_trace(std::string("QZMDB_Config::config_preview(): called [dbName=") + dbName +
              ", genMonTags=" + flag(genMonTags) + ", usePrimary=" + flag(usePrimary) + "]");
    if (!file_exists(dbName)) {
        log_error(PREVIEW, "Database file '" + dbName + "' not found");
        return cdblog.set_err(CDB_FILE_NOTFOUND);
    }
    // One connection and one read transaction for the whole file: one
    // consistent state of the tables, and a database that cannot be read
    // stops the run here, before a line is written.
    SharedConnection conn(dbName, false);
    if (conn.status() != 0) {
        log_error(PREVIEW, "Cannot read the database '" + dbName + "': " + conn.cause());
        return cdblog.set_err(conn.status());
    }
    // An empty file, or one of properties only, is no configuration: the
    // file written from it would hold the banners and nothing else.
    if (int holds = qzmsql.holds_cluster_tables(dbName); holds <= 0) {
        int code = holds < 0 && SQLiteDB::is_read_failure(cdblog.get_err()) ? cdblog.get_err() : CDB_VALNOTFOUND;
        log_error(PREVIEW, holds < 0 ? "Cannot read the database '" + dbName + "'"
                                     : "The database '" + dbName + "' holds no cluster configuration");
        return cdblog.set_err(code);
    }
    int printState = cdblog.get_error_print_status();
    cdblog.trigger_error_print(false);
    ConfigWriter w(out);
    bool debug = cdblog.get_config_debug_status() != 0;
    bool single = cli.singleNodeFlag;

    // The machine section's nodes: the sources of the heartbeats (without a
    // heartbeat there is no receiver either), or the single node's machine.
    std::vector<std::string> nodes = w.read([&] { return qzmdb_heartbeats.get_nodes_list(dbName, true); });
    std::string singleMachine = single ? w.read([&] { return qzmdb_heartbeats.read_machine_name(dbName); }) : "";
    // The daemon runs no file without a machine: say what the database
    // lacks, before a line is written, rather than hand over a text the
    // daemon refuses.
    if (!w.stopped && (single ? singleMachine.empty() : nodes.empty())) {
        cdblog.trigger_error_print(printState != 0);
        log_error(PREVIEW, single ? "The database holds no machine: a single-node cluster needs its machine name "
                                    "(ha-name)"
                                  : "The database holds no machine: add the heartbeats between the nodes (ha-net, "
                                    "ha-serial or ha-disc), or a machine name for a single-node cluster (ha-name)");
        return cdblog.set_err(CDB_NOSERVER);
    }

    w.line("#");
    w.line("# Created " + timestr() + " by qzmcdb version " + CDB_VERSION_NUMBER);
    w.line("# This file was automatically generated by qzmcdb - DO NOT EDIT BY HAND");
    w.line("#");
    if (single) {
        w.line("# [SINGLE NODE CONFIGURATION] - some properties will be disabled");
        w.line("#");
    }

    std::string comment = w.read([&] { return read_header_comment(dbName); });
    std::vector<std::string> pieces = tokenizer(comment, '\\');
    if (!pieces.empty() && !w.stopped) {
        w.line("");
        w.line("# [Comment Header]");
        w.line("#");
        for (const std::string &p : pieces)
            if (w.writable("HEADER_COMMENT", p, false))
                w.line("# " + p);
        w.line("");
    }

    if (!w.stopped) {
        banner(w, "Global Section", {"Global settings affecting the whole cluster."});
        print_global_section(w, dbName);
    }

    if (!w.stopped) {
        std::sort(nodes.begin(), nodes.end());
        banner(w, "Machine Section", {"Specifies the machine in the cluster and the heartbeats between them."});
        if (single) {
            const std::string &name = singleMachine;
            w.line("# Heartbeats are disabled in single-node cluster mode");
            w.line("#");
            if (name.empty())
                w.line("# No machine name found for single-node in database");
            else if (w.writable("MACHINE", name, false)) {
                std::string word = config_machine_word(w, name);
                if (!word.empty()) {
                    std::string l = machine_line(word, "");
                    if (l.back() == ' ')  // the single-node line ends with the name
                        l.pop_back();
                    w.line(l);
                    w.machines.insert(word.substr(1));
                }
            }
        } else {
            for (const std::string &node : nodes) {
                if (w.stopped)
                    break;
                print_machine_heartbeats(w, dbName, node, "");
            }
            // A node that only receives heartbeats still needs its section,
            // or the heartbeats to it name an unknown machine.
            std::set<std::string> receivers;
            for (const auto &b : w.beats)
                if (!w.machines.count(b.second))
                    receivers.insert(b.second);
            for (const std::string &node : receivers) {
                std::string word = config_machine_word(w, node);
                if (w.stopped)
                    break;
                w.line(machine_line(word, ""));
                w.machines.insert(node);
            }
        }
    }

    if (!w.stopped) {
        banner(w, "Services Section",
               {"Specifies the services in the cluster, the nodes they can",
                "run on and the IP addresses used to access those services."});
        std::vector<std::string> services = w.read([&] { return qzmdb_services.get_service_list(dbName); });
        if (debug) {
            w.line("# Number of services found in database: " + std::to_string(services.size()));
            for (const std::string &s : services)
                if (w.writable("SERVICE", s, false))
                    w.line("# " + s);
        }
        if (!w.stopped)
            print_sorted_services_section(w, dbName, services, genMonTags, usePrimary);
    }
    out.flush();
    cdblog.trigger_error_print(printState != 0);
    for (const std::string &service : w.leftOut)
        log_error(PREVIEW, service);
    if (!w.stopMessage.empty())
        log_error(PREVIEW, w.stopMessage);
    else if (w.result == CDB_INVALIDCHAR && !w.badKey.empty())
        log_error(PREVIEW, "The value of " + w.badKey +
                               " holds a line break, NUL or double quote and cannot be written to the "
                               "configuration file");
    else if (w.result != 0)
        log_error(PREVIEW, std::string("Failed to generate the configuration [") + cdb_error_string(w.result) + "]");
    return cdblog.set_err(w.result);
}

int QZMDB_Config::config_preview(std::string dbName, bool genMonTags, bool usePrimary)
{
    return config_preview(std::cout, dbName, genMonTags, usePrimary);
}

void QZMDB_Config::print_config_line(ConfigWriter &w, const std::string &key, const std::string &value,
                                     bool addPrefix, bool quoted, bool debug)
{
    std::string prefix = addPrefix && cli.singleNodeFlag ? "#" : "";
    std::string alias = replace_substr(lowerStr(key), "_", " ");
    if (value.empty()) {
        if (debug)
            w.line("# no value found for " + alias);
        return;
    }
    if (!w.writable(key, value, quoted))
        return;
    if (debug)
        w.line("# found " + alias + " '" + value + "'");
    w.line(prefix + key + " " + (quoted ? "\"" + value + "\"" : value));
}

void QZMDB_Config::print_global_section(ConfigWriter &w, const std::string &dbName)
{
    log_trace("QZMDB_Config::print_global_section() called");
    QZMDB_Global &g = qzmdb_global;
    auto rd = [&](std::string (QZMDB_Global::*reader)(std::string)) {
        return w.read([&] { return (g.*reader)(dbName); });
    };
    std::string name = rd(&QZMDB_Global::read_cluster_name);
    std::string description = rd(&QZMDB_Global::read_cluster_description);
    std::string ident = rd(&QZMDB_Global::read_cluster_identifier);
    std::string backoff = rd(&QZMDB_Global::read_disc_hb_backoff);
    std::string poll = rd(&QZMDB_Global::read_poll_time);
    std::string realtime = rd(&QZMDB_Global::read_realtime);
    std::string notify = rd(&QZMDB_Global::read_event_notify);
    std::string ipmon = rd(&QZMDB_Global::read_ipdevice_monitor);
    std::string fcmon = rd(&QZMDB_Global::read_fcdevice_monitor);
    std::string timeout = rd(&QZMDB_Global::read_heartbeat_timeout);
    std::string cipher = rd(&QZMDB_Global::read_net_cipher);
    std::string reopen = w.read([&] { return qzmdb_prop.read_prop(dbName, CDB_REOPEN_SOCK_PROP); });
    if (w.stopped)
        return;
    bool debug = cdblog.get_config_debug_status() != 0;
    if (std::string why = cluster_name_fault(name); !why.empty())
        return w.refuse(CDB_INVALIDCHAR,
                        "The cluster name '" + name + "' cannot be written to the configuration file: " + why);
    // Any name other than a plain or dotted one (a leading digit, a keyword,
    // other characters) stands behind '%'.
    if (!name.empty() && !cfglang::is_dotted_name(name))
        name = "%" + name;
    if (std::string why = cluster_ident_fault(ident); !why.empty())
        return w.refuse(CDB_INVALIDCHAR,
                        "The cluster identifier '" + ident + "' cannot be written to the configuration file: " + why);
    print_config_line(w, "CLUSTER_NAME", name, false, false, debug);
    print_config_line(w, "CLUSTER_DESCRIPTION", description, false, true, debug);
    print_config_line(w, "CLUSTER_IDENT", ident, false, false, debug);
    print_config_line(w, "DISC_HB_BACKOFF", backoff, true, false, debug);
    print_config_line(w, "POLL_TIME", poll, true, false, debug);
    print_config_line(w, "REALTIME", realtime, false, false, debug);
    print_config_line(w, "EVENT_NOTIFY", notify, false, true, debug);
    print_config_line(w, "IPDEVICE_MONITOR", ipmon, true, false, debug);
    print_config_line(w, "FCDEVICE_MONITOR", fcmon, true, false, debug);
    print_config_line(w, "HEARTBEAT_TIMEOUT", timeout, true, false, debug);
    if (reopen == "-1")
        print_config_line(w, "NETBEAT_SOURCE_PORT", reopen, true, false, debug);
    print_config_line(w, "NET_CIPHER", cipher, true, false, debug);
}

// A finished heartbeat line may carry quotes only around a disc or serial
// device.
static bool heartbeat_line_writable(ConfigWriter &w, const std::string &line, bool disc)
{
    size_t quotes = std::count(line.begin(), line.end(), '"');
    bool serial = line.compare(0, 7, "SERIAL ") == 0;
    if (quotes != ((disc && line.find(':') != std::string::npos) || (serial && quotes == 2) ? 2u : 0u))
        return w.writable("heartbeat " + line.substr(0, line.find(' ')), "\"", true);
    return w.writable("heartbeat " + line.substr(0, line.find(' ')), line, false);
}

// Notes the heartbeat of `line` ("<kind> <destination> ...") and refuses the
// file for what the language cannot hold: a destination that cannot stand
// behind '%', a disc tag that is no plain name, disc blocks too close.
static bool heartbeat_line_valid(ConfigWriter &w, const std::string &source, const std::string &line, bool disc)
{
    std::vector<std::string> words = tokenizer(line, ' ');
    if (words.size() < 2)
        return true;
    std::string what = "The heartbeat " + line + " of " + source;
    std::string dst = config_machine_word(w, words[1]);
    if (dst.empty())
        return false;
    w.beats.insert({source, dst.substr(1)});
    if (!disc)
        return true;
    size_t tag = line.rfind(" TAG ");
    if (tag != std::string::npos)
        if (std::string why = service_name_fault(line.substr(tag + 5)); !why.empty()) {
            w.refuse(CDB_INVALIDCHAR, what + " cannot be written to the configuration file: " + why);
            return false;
        }
    size_t close = line.rfind('"');
    if (close == std::string::npos)
        return true;
    std::vector<std::string> blocks;
    for (const std::string &b : tokenizer(line.substr(close + 1, tag == std::string::npos ? std::string::npos
                                                                                         : tag - close - 1),
                                          ':'))
        if (!b.empty())
            blocks.push_back(b);
    if (blocks.size() == 2 && is_valid_int(blocks[0]) && is_valid_int(blocks[1]) &&
        std::labs(static_cast<long>(strtoint(blocks[0])) - strtoint(blocks[1])) < cfglang::MIN_DISC_BLOCK_DISTANCE) {
        w.refuse(CDB_VALOUTOFRANGE, what + " cannot be written: its read and write blocks must lie at least " +
                                        std::to_string(cfglang::MIN_DISC_BLOCK_DISTANCE) + " blocks apart");
        return false;
    }
    return true;
}

void QZMDB_Config::print_machine_heartbeats(ConfigWriter &w, const std::string &dbName, const std::string &srcHost,
                                            const std::string &srcIP)
{
    bool debug = cdblog.get_config_debug_status() != 0;
    if (dbName.empty()) {
        if (debug)
            w.line("# empty database name passed when attempting to read heartbeat(s) for source " + srcHost);
        return;
    }
    if (debug) {
        w.line("");
        w.line("# printing heartbeat(s) for source node " + srcHost);
    }
    QZMDB_Heartbeats &h = qzmdb_heartbeats;
    std::vector<std::string> net = w.read([&] { return h.get_net_config_lines(dbName, srcHost); });
    std::vector<std::string> serial = w.read([&] { return h.get_serial_config_lines(dbName, srcHost); });
    std::vector<std::string> disc = w.read([&] { return h.get_disc_config_lines(dbName, srcHost); });
    if (w.stopped || !w.writable("MACHINE", srcHost, false))
        return;
    for (auto *v : {&net, &serial, &disc})
        std::sort(v->begin(), v->end());
    std::string word = config_machine_word(w, srcHost);
    if (word.empty())
        return;
    std::string source = word.substr(1);
    for (auto *v : {&net, &serial, &disc})
        for (const std::string &l : *v)
            if (!heartbeat_line_valid(w, source, l, v == &disc))
                return;
    w.line(machine_line(word, srcIP));
    w.machines.insert(source);
    struct Kind {
        const char *what;
        const std::vector<std::string> &lines;
        bool disc;
    };
    const Kind kinds[] = {{" network heartbeat(s) for ", net, false},
                          {" serial heartbeat(s) for ", serial, false},
                          {" disc heartbeat(s) for ", disc, true}};
    for (const Kind &k : kinds) {
        if (debug)
            w.line("# found " + std::to_string(k.lines.size()) + k.what + srcHost);
        for (const std::string &l : k.lines)
            if (heartbeat_line_writable(w, l, k.disc))
                w.line(" " + l);
    }
}

// --- the target file -------------------------------------------------------------

static const char *const BOOTSTRAP_LINES[] = {
    "#",
    "# This configuration files was created as a bare minimum so QZM-5 will run and",
    "# accept commands on its request port. but do nothing else.",
    "# This configuration file is used to set QZM-5 into a disabled, but running",
    "# state.",
    "#",
    "CLUSTER_NAME Ready_For_Cluster_Configuration",
    "MACHINE_BOOTSTRAP",
};

// Writes `text` to a new file in the target's directory, flushes it to disc
// and renames it over the target. The previous file stays untouched on
// every failure. 0, 14 when the file cannot be created, 12 otherwise.
static int replace_file(const std::string &target, const std::string &text)
{
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    struct stat st;
    if (base.empty() || (stat(target.c_str(), &st) == 0 && !S_ISREG(st.st_mode))) {
        log_error(MAKE, "failed to open file for writing: " + std::string(strerror(EISDIR)));
        return CDB_FILE_OPEN;
    }
    std::string tmpl = dir + "/." + base + ".XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());
    if (fd < 0) {
        log_error(MAKE, "failed to open file for writing: " + std::string(strerror(errno)));
        return CDB_FILE_OPEN;
    }
    // Keep the mode of the file being replaced; a new file gets 0644 like
    // one made by the shell under the usual mask.
    fchmod(fd, stat(target.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644);
    const char *p = text.data();
    size_t left = text.size();
    int err = 0;
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = errno ? errno : EIO;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(name.data(), target.c_str()) != 0)
        err = errno;
    if (err != 0) {
        unlink(name.data());
        log_error(MAKE, "file stream did not close successfully [" + std::string(strerror(err)) + "]");
        return CDB_FILE_CLOSE;
    }
    return 0;
}

int QZMDB_Config::make_config(std::string dbName, std::string cfgPath, bool bootstrap, bool monitorTags,
                              bool usePrimary)
{
    log_trace("QZMDB_Config::make_config(): called [dbName=" + dbName + ", cfgPath=" + cfgPath +
              ", bootstrap=" + flag(bootstrap) + ", monitorTags=" + flag(monitorTags) +
              ", usePrimary=" + flag(usePrimary) + "]");
    log_verbose(CDB_VERBOSE_LOW, "Generating Config File... ");
    std::ostringstream text;
    if (bootstrap) {
        log_trace("QZMDB_Config::make_config(): generating bootstrap config file");
        text << "# Created " << timestr() << " by QZM-5 config_dbName\n";
        for (const char *l : BOOTSTRAP_LINES)
            text << l << "\n";
    } else {
        int rc = config_preview(text, dbName, monitorTags, usePrimary);
        if (rc != 0) {
            log_error(MAKE, "failed to generate config file");
            return cdblog.set_err(rc);
        }
    }
    int rc = replace_file(cfgPath, text.str());
    if (rc != 0)
        return cdblog.set_err(rc);
    log_verbose(CDB_VERBOSE_LOW, "Successfully saved generated config file to " + cfgPath);
    return 0;
}

}  // namespace qzmcdb
