// The rules every path that writes a node or a service instance keeps: the
// commands, the node rename, the configuration file reader. One function
// per rule, so a value refused on one path is refused on all of them.
// Each reports its refusal (naming the value) through the logger under
// `trace` and returns the code; 0 when the value passes.
#ifndef QZMCDB_QZMDB_INPUTRULES_H
#define QZMCDB_QZMDB_INPUTRULES_H

#include <string>

#include <climits>

namespace qzmcdb {

// The values the daemon's configuration accepts for a number setting, one
// table for the commands and the file reader. A heartbeat timeout below 1
// is raised to 1 there and the cipher is a switch: the commands store
// neither as something else than what runs (the daemon reads any number
// for them from a file). The interface monitor takes 1 to 99 polls each
// way; the fibre-channel monitor is off when either number is 0 (gr-fcd
// switches it off; a file's 0 is stored as off); the disc heartbeat
// back-off's three numbers have a range each.
struct SettingBounds {
    long long low, high;
    const char *what;
};
constexpr SettingBounds POLL_BOUNDS{1, 20, "a poll time"};
constexpr SettingBounds REALTIME_BOUNDS{-1, 24, "a realtime priority"};
constexpr SettingBounds TIMEOUT_BOUNDS{1, INT_MAX, "a heartbeat timeout"};
constexpr SettingBounds CIPHER_BOUNDS{0, 1, "a network cipher setting"};
constexpr SettingBounds IPDEV_BOUNDS{1, 99, "an interface monitor poll count"};
constexpr SettingBounds FCDEV_BOUNDS{1, INT_MAX, "a fibre-channel monitor value"};
constexpr SettingBounds BACKOFF_BOUNDS[3] = {{0, 300, "a first disc heartbeat backoff"},
                                             {1, 20, "a disc heartbeat backoff multiplier"},
                                             {0, 86400, "a disc heartbeat backoff limit"}};

// 0 when `value` lies within `b`; else 52 with a message naming `word`.
int check_setting_bounds(long long value, const SettingBounds &b, const std::string &word, const char *trace);

// A node name the configuration file can hold and the daemon reads as a
// machine: one word without '%' (the file's name prefix, which the reader
// takes off: a stored one would never meet its MACHINE section), a text
// the writer takes for an address only when it is one (12345 would be
// written bare, its MACHINE line named), and no name of a monitor (TRUE,
// FALSE, T<number>, _FCDEV_MONITOR, _NET_...). 35 otherwise.
int check_node_name(const std::string &node, const char *trace);

// The message check_node_name gives, "" for a name that passes; without
// `monitors`, a name taken by a monitor passes (the daemon's own check of
// the generated text names that one).
std::string node_name_fault(const std::string &node, bool monitors);

// The node a word of the configuration file names: the word without the
// one '%' that marks it as a name.
std::string file_node_name(const std::string &word);

// A node about to be stored anywhere (a heartbeat's end, the single-node
// machine, a service's server, a rename's new name): check_node_name, no
// service of that name (38), and no node already stored under the same
// name in other letters (38): names resolve without regard to case, so
// NODE1 beside node1 would be a second machine at the same address.
// `leaving` is a node about to take that name (a rename).
int check_machine_node(const std::string &db, const std::string &node, const char *trace,
                       const std::string &leaving = "");

// The via of a network heartbeat (`ipv6` for NET_6): empty or "-", an
// address of the family, or a host name, one word the daemon reads as an
// address. 35 otherwise.
int check_net_via(const std::string &via, bool ipv6, const char *trace);

// The via of a heartbeat row of `type` (a heartbeat_type): a network via as
// above, a serial device as one bare word, a disc via as a quoted device.
int check_heartbeat_via(int type, const std::string &via, const char *trace);

// A service's address (`ipv6`: given with -x): an address of the family,
// or for IPv4 a host name the daemon resolves when it starts. 35 otherwise.
int check_vip_address(const std::string &address, bool ipv6, const char *trace);

// A netmask: a prefix length of the family, or for IPv4 a dotted quad. 35.
int check_netmask(const std::string &netmask, bool ipv6, const char *trace);

// The interface of a service's address: a quoted word of the file, and not
// "NONE", which the file's IPDEVICE line gives for no interface: an address
// on it is left out of the file or read back as the service's primary
// address. 35 otherwise.
int check_ipdevice(const std::string &ipdevice, const char *trace);

// The pool of an additional pool: the file writes pool, GUID and mount
// point in one quoted text split at blanks. 35 when it is no such word.
int check_pool_name(const std::string &pool, const char *trace);

// The configuration file's header comment, written as comment lines. 35.
int check_header_comment(const std::string &comment, const char *trace);

// Service `service` on `node` as one more instance: within the daemon's
// limit, and its monitor "_NET_<node>_<service>" not that of another pair
// ("db" with "backup_web", "db_backup" with "web"). Rows of node `leaving`
// are left out (a rename takes their place). 0 (also when the instance
// exists), or 41.
int check_new_instance(const std::string &db, const std::string &service, const std::string &node,
                       const char *trace, const std::string &leaving = "");

// Every instance of `oldNode` renamed to `newNode` keeps the rule above.
int check_renamed_instances(const std::string &db, const std::string &oldNode, const std::string &newNode,
                            const char *trace);

// --- what the configuration file holds ---------------------------------------
//
// The writer leaves out (or refuses) whatever these find, and every path
// that stores a value refuses it: one function per rule, so the two never
// disagree. Each *_fault answers why the file cannot hold the value as it
// stands, "" when it can.

// A service name, written whole on its SERVICE line, which takes a plain
// name: a letter, then letters, digits, '_' and '-' ('#', a blank or a
// letter outside ASCII never), and no keyword of the language.
std::string service_name_fault(const std::string &service);

// The key of a service's environment variable: SETENV takes a plain name too.
std::string env_key_fault(const std::string &key);

// A text the file writes between double quotes (`quoted`) or bare: no line
// feed, carriage return or NUL ends its line early, and no double quote its
// quoted text.
std::string config_text_fault(const std::string &value, bool quoted);

// The cluster name, written plain when it is a plain or dotted name and
// behind '%' otherwise; and the cluster identifier, which must be a plain
// or dotted name. An empty value is an unset one.
std::string cluster_name_fault(const std::string &name);
std::string cluster_ident_fault(const std::string &ident);

// A service about to be written: a name the file holds (35), and no node of
// the cluster of that name (38): a node of the heartbeats, the single-node
// machine, or a node a service runs on, heartbeats or not yet, since every
// one becomes a machine and machines and services share the file's names.
int check_service_name(const std::string &db, const std::string &service, const char *trace);

// A node about to run `service` (a row of its servers): a machine name the
// file holds (check_node_name, 35), neither that service's name nor
// another's (38), and an instance within check_new_instance (41). An empty
// node passes: the store refuses it as missing.
int check_service_node(const std::string &db, const std::string &service, const std::string &node,
                       const char *trace);

// A disc heartbeat's service tag ("TAG" takes a plain name); empty when it
// has none. 35 when it fails.
int check_heartbeat_tag(const std::string &tag, const char *trace);

// An environment key about to be stored for a service; 35 when it fails.
int check_env_key(const std::string &key, const char *trace);

// A node about to be written as a machine: no service of that name (38).
int check_node_not_service(const std::string &db, const std::string &node, const char *trace);

// The text global settings (cluster name, description, identifier, event
// notifier) about to be stored; `column` names the setting by its column.
// 35 with a message when the file cannot hold the value.
int check_global_text(const std::string &column, const std::string &value, const char *trace);

}  // namespace qzmcdb

#endif
