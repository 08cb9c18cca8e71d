// The input rules shared by every path that writes (see the header).
#include "qzmdb/QZMDB_InputRules.h"

#include <arpa/inet.h>

#include <set>

#include "qzmdb/CDB_Constants.h"
#include "qzmdb/CDB_Debug.h"
#include "qzmdb/CDB_Enums.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/CDB_SQLite_Heartbeat.h"
#include "qzmdb/CDB_Utils.h"
#include "qzmdb/QZMDB_Heartbeats.h"
#include "qzmdb/QZMDB_Services.h"
#include "cdb_config_lang.h"
#include "cdb_log.h"

namespace qzmcdb {

// Tests values before they are stored, so that what reaches the database can also be written to
// the daemon's configuration file and read back. The *_fault functions are pure text rules that
// answer a reason or an empty string; the check_* functions turn such a reason into a logged
// message and a return code. The node and service checks also compare names with the stored
// heartbeats, services and servers, and they build on each other: check_service_node runs the name
// rule, the spelling rule, the service clash and the instance rule in turn. Nothing here writes to
// the database.
int check_setting_bounds(long long value, const SettingBounds &b, const std::string &word, const char *trace)
{
    // Both ends are allowed: with POLL_BOUNDS (1 to 20) a value of 20 passes and 21 is refused.
    if (value >= b.low && value <= b.high)
        return 0;
    log_error(trace, "'" + word + "' is not " + b.what + " between " + std::to_string(b.low) + " and " +
                         std::to_string(b.high));
    return CDB_STRTOINTFAIL;
}

// An address as inet_pton reads it: the daemon's scanner takes only these
// for addresses (a dotted quad of four parts, IPv6 in hexadecimal groups).
static bool is_address(const std::string &text, bool ipv6)
{
    // Sixteen bytes hold either family: inet_pton fills 4 for AF_INET and 16 for AF_INET6.
    unsigned char bytes[16];
    // Only 1 means parsed. The call gives 0 for text that is no address and -1 for an unsupported
    // family, and both count as no address here.
    return inet_pton(ipv6 ? AF_INET6 : AF_INET, text.c_str(), bytes) == 1;
}

// The tests run from the general to the particular, and the first that fails gives the message.
// The comparisons with monitor names respect letter case, so "true" is not caught by the test for
// TRUE.
std::string node_name_fault(const std::string &node, bool monitors)
{
    const std::string cannot = "The node name '" + node + "' cannot be written to the configuration file: ";
    // The '%' is looked for separately because a leading one has a meaning of its own in the file;
    // a name that contained one would be changed by file_node_name when read back.
    if (!cfglang::is_percent_word(node) || node.find('%') != std::string::npos)
        return cannot + "a machine name holds no blank, tab, quote, apostrophe, parenthesis or '%'";
    // The writer writes what a numeric resolution takes for an address bare
    // and names its MACHINE section: 12345 (an IPv4 address to the
    // resolver, a number to the daemon) would be two different machines.
    int version = -1;
    validate_ipaddr_version(node, &version);
    if ((version == 4 || version == 6) && !is_address(node, false) && !is_address(node, true))
        return cannot + "it reads as a number, neither a name nor a dotted-quad or IPv6 address";
    // The size test keeps a lone "T" out, since it has no digit after it. "T1" and "T20" are tags;
    // "T1a" is not, because the search from index 1 finds the 'a'.
    bool tag = node.size() > 1 && node[0] == 'T' && node.find_first_not_of("0123456789", 1) == std::string::npos;
    if (monitors &&
        (tag || node == "TRUE" || node == "FALSE" || node == "_FCDEV_MONITOR" || node.compare(0, 5, "_NET_") == 0))
        return "The node name '" + node + "' is taken by a monitor of the configuration file (TRUE, FALSE, the "
                                          "interface tags T<number>, _FCDEV_MONITOR, _NET_...)";
    return "";
}

// Applies the stricter form of the rule, in which names taken by monitors are refused too.
int check_node_name(const std::string &node, const char *trace)
{
    std::string fault = node_name_fault(node, true);
    if (fault.empty())
        return 0;
    log_error(trace, fault);
    return CDB_INVALIDCHAR;
}

std::string file_node_name(const std::string &word)
{
    // Only one '%' is taken off: "%node1" gives "node1", while "%%a" gives "%a", which
    // node_name_fault then refuses. A word without the mark is returned unchanged.
    return !word.empty() && word[0] == '%' ? word.substr(1) : word;
}

// Walks all stored instances once, counting them and comparing monitor names on the way. An
// instance that is already stored ends the walk with 0 before the limit is looked at, so a full
// configuration still accepts changes to the instances it has.
int check_new_instance(const std::string &db, const std::string &service, const std::string &node,
                       const char *trace, const std::string &leaving)
{
    static const size_t MAX_INSTANCES = 2048;
    QZMDB_Services &s = qzmdb_services;
    std::string plain = strip_addr(node, true);
    std::string gone = strip_addr(leaving, true);
    // The underscore both joins the parts and may occur within them, so different pairs can give
    // one text: node "a" with "b_c" and node "a_b" with "c" both give "_NET_a_b_c".
    std::string monitor = "_NET_" + plain + "_" + service;
    size_t instances = 0;
    for (const std::string &other : s.get_service_list(db)) {
        for (const std::string &server : s.get_server_list(db, other)) {
            std::string name = strip_addr(server, true);
            // Rows of the leaving node neither count towards the limit nor clash, as the rename
            // replaces them. With no leaving node `gone` is empty and no row is skipped.
            if (!gone.empty() && lowerStr(name) == lowerStr(gone))
                continue;
            if (other == service && lowerStr(name) == lowerStr(plain))
                return 0;  // not a new instance
            instances++;
            // Compared with letter case, unlike the node names above.
            if ("_NET_" + name + "_" + other == monitor) {
                log_error(trace, "Service " + service + " on node " + plain + " would share the monitor name " +
                                     monitor + " with service " + other + " on node " + name);
                return CDB_VALOUTOFRANGE;
            }
        }
    }
    // The count leaves out the instance being added: 2047 stored ones leave room for one more,
    // 2048 do not.
    if (instances >= MAX_INSTANCES) {
        log_error(trace, "Too many service instances: a configuration holds " + std::to_string(MAX_INSTANCES) +
                             " at most");
        return CDB_VALOUTOFRANGE;
    }
    return 0;
}

// Tests the new node name against each service the old node runs and stops at the first refusal.
// Passing oldNode as the leaving node keeps its own rows out of the comparison. The renamed
// instances need no test among themselves: they share one node name and differ in service, so
// their monitor names differ.
int check_renamed_instances(const std::string &db, const std::string &oldNode, const std::string &newNode,
                            const char *trace)
{
    QZMDB_Services &s = qzmdb_services;
    std::string old = lowerStr(strip_addr(oldNode, true));
    for (const std::string &service : s.get_service_list(db))
        for (const std::string &server : s.get_server_list(db, service))
            if (lowerStr(strip_addr(server, true)) == old)
                if (int rc = check_new_instance(db, service, newNode, trace, oldNode))
                    return rc;
    return 0;
}

// The end of a sentence, shared by the service name and environment key messages so that both
// describe the same rule; each caller puts its own subject in front.
static const char PLAIN_NAME[] = "starts with a letter, holds only letters, digits, '_' and '-', and is no "
                                 "keyword of the configuration language";

std::string service_name_fault(const std::string &service)
{
    return cfglang::is_name(service) ? "" : std::string("a service name ") + PLAIN_NAME;
}

std::string env_key_fault(const std::string &key)
{
    return cfglang::is_name(key) ? "" : std::string("an environment key ") + PLAIN_NAME;
}

std::string config_text_fault(const std::string &value, bool quoted)
{
    // A double quote matters only in quoted text, so a bare value may contain one. An empty value
    // has no character to fail on and passes.
    for (char c : value)
        if (c == '\n' || c == '\r' || c == '\0')
            return "it holds a line break or NUL, which would end its line";
        else if (quoted && c == '"')
            return "it holds a double quote, which would end its quoted text";
    return "";
}

std::string cluster_name_fault(const std::string &name)
{
    // Line breaks and NUL are tested first so that they get their own reason; the closing message
    // speaks only of blanks, quotes and parentheses.
    if (std::string why = config_text_fault(name, false); !why.empty())
        return why;
    // Either form will do, because a name that is not plain or dotted can still be written behind
    // '%'. The identifier has no such second form, so cluster_ident_fault accepts dotted names
    // alone.
    if (name.empty() || cfglang::is_dotted_name(name) || cfglang::is_percent_word(name))
        return "";
    return "a cluster name holds no blank, tab, quote, apostrophe or parenthesis";
}

std::string cluster_ident_fault(const std::string &ident)
{
    if (ident.empty() || cfglang::is_dotted_name(ident))
        return "";
    return "a cluster identifier starts with a letter, holds only letters, digits, '_', '-' and '.', and is no "
           "keyword of the configuration language";
}

// A node's name as its MACHINE section holds it: without '%' or '@'.
static std::string machine_of(const std::string &node)
{
    // The '@' is looked for after strip_addr has run, and one at most is removed. The result can
    // be empty, which callers have to allow for.
    std::string plain = strip_addr(node, true);
    if (!plain.empty() && plain[0] == '@')
        plain.erase(0, 1);
    return plain;
}

// The names the file's MACHINE sections take: every node of the
// heartbeats, either end, the single-node machine, and every node a service
// runs on (a node is often added to a service before its heartbeats, and
// the writer needs its section all the same).
static std::set<std::string> cluster_machines(const std::string &db)
{
    std::set<std::string> names;
    auto add = [&names](const std::string &node) {
        // Empty names are dropped here, so callers can compare against the set without meeting an
        // empty entry. Names differing only in letter case stay separate entries, which
        // check_machine_node relies on.
        if (std::string plain = machine_of(node); !plain.empty())
            names.insert(plain);
    };
    for (const auto &row : sqlite_hbt.list_linked_heartbeats(db, ""))
        if (row.size() == 6) {
            // Columns 1 and 2 are the two ends of the heartbeat; the size test above keeps these
            // indexes within the row.
            add(row[1]);
            add(row[2]);
        }
    add(qzmdb_heartbeats.read_machine_name(db));
    // Every row, as stored: the column folds letter case in its own
    // comparisons, the file's names do not.
    int status = 1;
    // The status starts at 1, so the rows are used only after the select has reported success.
    qzmSQLVec rows = qzmsql.perform_sql_select(db, "server_name", TBL_SERVERS, "", "", &status, nullptr);
    if (status == 0)
        for (const std::string &node : qzmsql.get_all_values(rows, false, ""))
            add(node);
    return names;
}

int check_service_name(const std::string &db, const std::string &service, const char *trace)
{
    if (std::string why = service_name_fault(service); !why.empty()) {
        log_error(trace, "The service name '" + service + "' cannot be written to the configuration file: " + why);
        return CDB_INVALIDCHAR;
    }
    // An exact comparison: service "web" clashes with a node "web" but not with a node "WEB".
    if (cluster_machines(db).count(service)) {
        log_error(trace, "The service name '" + service + "' is the name of a node of the cluster: machines and "
                                                           "services share the names of the configuration file");
        return CDB_VALCONFLICT;
    }
    return 0;
}

int check_env_key(const std::string &key, const char *trace)
{
    if (std::string why = env_key_fault(key); !why.empty()) {
        log_error(trace, "The environment key '" + key + "' cannot be written to the configuration file: " + why);
        return CDB_INVALIDCHAR;
    }
    return 0;
}

int check_service_node(const std::string &db, const std::string &service, const std::string &node,
                       const char *trace)
{
    if (node.empty())
        return 0;  // the store names what is missing
    // Covers a service that is not stored yet, which the later search through the service list
    // could not find.
    if (machine_of(node) == service) {
        log_error(trace, "The node name '" + node + "' is the name of its service: machines and services share "
                                                     "the names of the configuration file");
        return CDB_VALCONFLICT;
    }
    // A server the service has, in whatever letters, is the row the store
    // changes; only a new one must not be another's spelling.
    bool known = false;
    // Compared without letter case, so "NODE1" counts as known when the service already has
    // "node1".
    for (const std::string &server : qzmdb_services.get_server_list(db, service))
        known = known || lowerStr(machine_of(server)) == lowerStr(machine_of(node));
    // A known server skips the spelling test of check_machine_node, which would otherwise refuse a
    // change to an existing row given in other letters.
    if (int rc = known ? check_node_name(node, trace) : check_machine_node(db, node, trace))
        return rc;
    // Needed for known servers, since check_node_name does not look at services. For a new one
    // check_machine_node has already asked the same.
    if (int rc = check_node_not_service(db, node, trace))
        return rc;
    return check_new_instance(db, service, node, trace);
}

int check_heartbeat_tag(const std::string &tag, const char *trace)
{
    // The empty tag is let through explicitly, because service_name_fault may reject an empty name
    // while a heartbeat without a tag is valid.
    if (std::string why = service_name_fault(tag); !tag.empty() && !why.empty()) {
        log_error(trace, "The service tag '" + tag + "' cannot be written to the configuration file: " + why);
        return CDB_INVALIDCHAR;
    }
    return 0;
}

int check_node_not_service(const std::string &db, const std::string &node, const char *trace)
{
    std::string plain = machine_of(node);
    // An empty machine name cannot clash and is left to the other checks.
    if (plain.empty() || !vec_has_val(plain, qzmdb_services.get_service_list(db)))
        return 0;
    log_error(trace, "The node name '" + node + "' is the name of a service: machines and services share the "
                                                 "names of the configuration file");
    return CDB_VALCONFLICT;
}

int check_global_text(const std::string &column, const std::string &value, const char *trace)
{
    // `what` is set together with `why`, so the message names the setting. A column outside these
    // four leaves `why` empty and passes untested.
    std::string why, what;
    if (column == "cluster_name")
        why = cluster_name_fault(value), what = "cluster name";
    else if (column == "cluster_ident")
        why = cluster_ident_fault(value), what = "cluster identifier";
    else if (column == "cluster_description")
        why = config_text_fault(value, true), what = "cluster description";
    else if (column == "event_notify")
        why = config_text_fault(value, true), what = "event notifier";
    if (why.empty())
        return 0;
    log_error(trace, "The " + what + " '" + value + "' cannot be written to the configuration file: " + why);
    return CDB_INVALIDCHAR;
}

// The text rule comes first, then the service clash, and the spelling comparison last, as that one
// needs the whole set of stored machines.
int check_machine_node(const std::string &db, const std::string &node, const char *trace,
                       const std::string &leaving)
{
    if (int rc = check_node_name(node, trace))
        return rc;
    if (int rc = check_node_not_service(db, node, trace))
        return rc;
    // Without a leaving node `gone` is empty and equals no stored name, so no node is exempt.
    std::string plain = machine_of(node), gone = lowerStr(machine_of(leaving));
    std::set<std::string> stored = cluster_machines(db);
    if (stored.count(plain))
        return 0;  // spelt as stored
    for (const std::string &other : stored)
        if (lowerStr(other) == lowerStr(plain) && lowerStr(other) != gone) {
            log_error(trace, "The node name '" + node + "' is node " + other + " spelt in other letters: a name "
                                                         "resolves without regard to case, so the file would hold "
                                                         "two machines at one address - write it as " + other);
            return CDB_VALCONFLICT;
        }
    return 0;
}

int check_net_via(const std::string &via, bool ipv6, const char *trace)
{
    // The family applies to addresses only; a host name is accepted for both, as nothing is
    // resolved here.
    if (via.empty() || via == CDB_NO_VIA_PATH || is_address(via, ipv6) || cfglang::is_dotted_name(via))
        return 0;
    log_error(trace, "The heartbeat via '" + via + "' cannot be written to the configuration file: a via is " +
                         (ipv6 ? "an IPv6" : "a dotted-quad IPv4") + " address or a host name");
    return CDB_INVALIDCHAR;
}

// A quoted text of the file (`quoted`, or bare) that must also be one word
// when `word` is set: 0, or 35 naming `what` and why.
static int check_file_text(const std::string &what, const std::string &value, bool quoted, bool word,
                           const char *whyWord, const char *trace)
{
    // Line breaks and quotes are reported before blanks, so a value with several faults gets the
    // more basic reason. An empty value passes.
    std::string why = config_text_fault(value, quoted);
    if (why.empty() && word && value.find_first_of(" \t") != std::string::npos)
        why = whyWord;
    if (why.empty())
        return 0;
    log_error(trace, "The " + what + " '" + value + "' cannot be written to the configuration file: " + why);
    return CDB_INVALIDCHAR;
}

int check_heartbeat_via(int type, const std::string &via, const char *trace)
{
    if (type == HBT_NET || type == HBT_NET4 || type == HBT_NET6)
        return check_net_via(via, type == HBT_NET6, trace);
    // Types other than the network ones are devices. Blanks are refused for serial devices only; a
    // double quote is refused for both kinds.
    return check_file_text("heartbeat device", via, true, type == HBT_SERIAL,
                           "a serial device is written as one word", trace);
}

int check_vip_address(const std::string &address, bool ipv6, const char *trace)
{
    if (ipv6) {
        if (is_address(address, true))
            return 0;
        log_error(trace, "'" + address + "' is no IPv6 address (written in hexadecimal groups, without a zone)");
        return CDB_INVALIDCHAR;
    }
    if (is_address(address, false))
        return 0;
    // Tested before the host name rule so that the user is pointed to -x. A colon alone is enough,
    // which also catches forms that inet_pton does not parse.
    if (is_address(address, true) || address.find(':') != std::string::npos) {
        log_error(trace, "'" + address + "' is an IPv6 address: add it with -x");
        return CDB_INVALIDCHAR;
    }
    // A host name that the daemon resolves when it starts.
    if (cfglang::is_dotted_name(address))
        return 0;
    log_error(trace, "'" + address + "' is neither a dotted-quad IPv4 address nor a host name");
    return CDB_INVALIDCHAR;
}

int check_netmask(const std::string &netmask, bool ipv6, const char *trace)
{
    long long n = 0;
    // The number form serves both families with different limits: "24" passes for either, "64" for
    // IPv6 only.
    if (whole_decimal(netmask, &n) && n >= 0 && n <= (ipv6 ? 128 : 32))
        return 0;
    if (!ipv6 && is_address(netmask, false))
        return 0;
    log_error(trace, "'" + netmask + "' is no netmask: " +
                         (ipv6 ? "an IPv6 prefix length is 0 to 128" : "a dotted quad or a prefix length of 0 to 32"));
    return CDB_INVALIDCHAR;
}

int check_ipdevice(const std::string &ipdevice, const char *trace)
{
    if (ipdevice == CDB_DEFAULT_VIP) {
        log_error(trace, "The interface 'NONE' cannot be written to the configuration file: the file gives NONE for "
                         "no interface, and an address on it is left out or read back as the service's primary "
                         "address");
        return CDB_INVALIDCHAR;
    }
    // An interface may contain blanks, since the file quotes it; the reason for single words is
    // therefore empty and unused.
    return check_file_text("interface", ipdevice, true, false, "", trace);
}

int check_pool_name(const std::string &pool, const char *trace)
{
    // The word test matters here: a pool "my pool" would be split into two parts on reading, and
    // the second would be taken for the GUID.
    return check_file_text("pool name", pool, true, true,
                           "the file gives pool, GUID and mount point as one text split at blanks", trace);
}

int check_header_comment(const std::string &comment, const char *trace)
{
    // Comment lines are written bare, so quotes and blanks are allowed, but a line break would put
    // the rest of the text outside the comment.
    return check_file_text("header comment", comment, false, false, "", trace);
}

}  // namespace qzmcdb
