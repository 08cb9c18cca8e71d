// The configuration parser's model building: what each line of the file
// does to the model, the file's CRC-16 and SHA-1, the copy of its text, the
// parser's messages, and the forced bootstrap configuration.
//
// Ownership: every object a parse makes is recorded in `store` and lives
// until the next parse in the same process or config_release_model(), so a
// parse that stops half-way never leaks. The daemon parses once; the check
// tools, benchmarks and fuzzing parse many times.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>

#include "config.h"
#include "config_grammar.hpp"
#include "config_parse_internal.h"
#include "config_read.h"
#include "daemon_log.h"
#include "qzmlib/crc16.h"
#include "qzmlib/hosts.h"
#include "qzmlib/ports.h"
#include "qzmlib/process.h"
#include "qzmlib/sha1.h"
#include "qzmlib/sysnames.h"

// Working state of the section being read. The define and section functions set its pointers, the
// line setters write through them, and the end-of-section functions publish the result in `config`
// and clear them.
parse_build build;
// Values of the net heartbeat line being read, picked up by add_net_heartbeat(). A negative
// via_port there means that no port was written.
net_line_values net_line;
int default_realtime = 1;
int default_priority = 4;
int default_netbeats = 2;
// The current input line. Once a line's end has been read the count has moved on, so messages
// about that line print line_number - 1.
int line_number = 1;

Monitor_symtab_node *fcmon_expression_node = nullptr;
// The object that every MONITOR_TAG and generated "_NET_" name is bound to during a parse. It
// evaluates as unknown, so such names can be used in expressions before anything real stands
// behind them.
TF *monitor_symtab_node_foreward_reference = nullptr;

// Hook that builds the status pool in shared memory. While it is null the pool is allocated
// privately, even when shared memory was asked for.
int (*config_create_shared_status_pool)(size_t bytes) = nullptr;
struct hostent *(*config_gethost)(const char *host_string, int reverse_lookup) = do_gethost;
void (*config_tagged_interface_setup)(int Use_shared_memory) = nullptr;
// When false, paths named in the file are accepted without looking for them on this host.
bool config_check_local_files = true;

namespace {

// The disc heartbeat back-off triples: the global one and the one current
// in the section being read.
struct st_values {
    st_value_items global;
    st_value_items current;
};
const st_value_items default_backoff = {{450, 8, 32720}};
// `current` collects back-off lines as they are read. It becomes `global` at the end of the global
// settings, and each machine section starts again from `global`, so one machine's back-off never
// leaks into the next.
st_values val = {default_backoff, default_backoff};

// The kinds start at 1 because a symbol newly made by the map has type 0, which
// add_disc_heartbeat() takes to mean "name not used yet".
enum config_symbol_type { symbol_machine = 1, symbol_service = 2, symbol_tag = 4 };
struct config_symbol {
    config_symbol_type type;
    st_machine *machine = nullptr;
    st_service *service = nullptr;
    // Borrowed pointers: the heartbeats belong to their machine's disc_beat list.
    std::vector<disc_heartbeat *> tagged;  // a tag's disc heartbeats
};

// Everything one parse made.
struct model_store {
    // Machines, services and disc heartbeat tags share this one name space. Monitor variables have
    // their own below, in which each machine is entered as well.
    std::map<std::string, config_symbol> symbols;
    std::map<std::string, std::unique_ptr<Monitor_symtab_node>> monitor_symtab;
    std::vector<std::unique_ptr<With_boolean_value>> variables;  // TRUE, FALSE, forward reference, Fcmon
    std::vector<std::unique_ptr<st_machine>> machines;
    std::vector<std::unique_ptr<st_service>> services;
    // The default instance of each service, and the instances on machines other than this host.
    std::vector<std::unique_ptr<st_instance>> heap_instances;
    // These were built in place in pool memory, so their destructors are called by hand and they
    // are never deleted.
    std::vector<st_instance *> pool_instances;  // live in the status pool
    std::vector<std::unique_ptr<Monitor_expression>> expressions;
    std::vector<std::unique_ptr<Relay_monitor>> relay_monitors;
    std::vector<std::unique_ptr<name_value_pair>> pairs;
    std::vector<std::unique_ptr<extra_interface>> interfaces;
    std::vector<std::unique_ptr<st_mountpoint>> mountpoints;
    std::vector<std::unique_ptr<save_string>> texts;
    std::vector<std::unique_ptr<Network_interfaces_with_monitor_tags>> monitored_interfaces;
    // A deque, because adding at its end leaves the existing strings where they are. The parser
    // holds pointers into them, which a growing vector could invalidate.
    std::deque<std::string> token_texts;  // the scanner's token values
    std::vector<const st_service *> server_requires;  // REQUIRES of the server being read
};
model_store store;

// Errors counted so far in this parse, which is also what read_config_stream() returns. Zero means
// a good file.
int parse_errors = 0;
const char *config_file = "";
int use_shared_memory = 0;
std::string last_token_text;
int last_token_kind = 0;
bool cluster_name_given = false;
bool heartbeat_timeout_given = false;
bool fcdev_line_seen = false;
bool ipdev_monitor_seen = false;

// Rounds up to a multiple of 4: 8190 becomes 8193, and clearing the two low bits gives 8192. A
// multiple of 4 stays as it is.
int round_up4(long long n)
{
    return static_cast<int>((n + 3) & ~3LL);
}

// Reports a counted error in the form of the parser's messages.
void counted_error(const char *message)
{
    config_yyerror(message);
}

// Counts the error and returns false, so that a caller can refuse its line in one statement.
// Functions that use counted_error() instead carry on, so one run can report several bad values.
bool stop_error(const char *message)
{
    config_yyerror(message);
    return false;
}

// For a value checked once its line has been read: the token read last may
// be any later one (or the line's end), so the message names the value.
void value_error(const char *message, long long value)
{
    parse_errors++;
    int line = last_token_kind == S_EOL ? line_number - 1 : line_number;
    fprintf(stderr, "%s:%d: %s: `%lld'\n", config_file, line, message, value);
}

// Returns null for an unknown name. The caller must still check the type, since the name may
// belong to a machine, a service or a tag.
config_symbol *find_symbol(const char *name)
{
    auto found = store.symbols.find(name);
    return found != store.symbols.end() ? &found->second : nullptr;
}

// Enters a monitor variable; a name already in use is refused.
Monitor_symtab_node *add_monitor_symtab_entry(const char *name, With_boolean_value *object)
{
    // The first owner of a name keeps it. Null tells the caller that nothing was entered, and the
    // error has been counted already.
    if (store.monitor_symtab.count(name) != 0) {
        // A monitor the parser makes itself ("_NET_<node>_<service>", at
        // the end of the input) is no token: there the name stands in the
        // token's place, which would be empty.
        if (last_token_kind == S_EOL || !last_token_text.empty()) {
            config_yyerror("monitor name already in use");
        } else {
            parse_errors++;
            fprintf(stderr, "%s:%d: monitor name already in use: `%s'\n", config_file, line_number, name);
        }
        return nullptr;
    }
    auto node = std::make_unique<Monitor_symtab_node>();
    node->set(name, object);
    Monitor_symtab_node *result = node.get();
    store.monitor_symtab.emplace(name, std::move(node));
    return result;
}

// Puts the device at the head of config's list, so the newest entry comes first. The list only
// borrows the entry, which the store owns.
void monitor_network_interface(const std::string &device, Monitor_symtab_node *node)
{
    auto entry = std::make_unique<Network_interfaces_with_monitor_tags>();
    entry->interface_name = device;
    entry->s_node = node;
    entry->next_pointer = config.local_monitored_interfaces;
    config.local_monitored_interfaces = entry.get();
    store.monitored_interfaces.push_back(std::move(entry));
}

save_string *new_text_holder()
{
    store.texts.push_back(std::make_unique<save_string>());
    return store.texts.back().get();
}

static_assert(sizeof(st_instance) <= status_pool_instance_room, "a local instance record must fit its room in the pool");
static_assert(status_pool_instance_room % 8 == 0, "records follow each other on 8-byte boundaries");

void release_status_pool()
{
    // Destroys the pool and builds an empty one in the same place, so that allocate() can be
    // called on it again. Records living in the pool must have been destroyed before this.
    config.local_status_mem.~memory_pool();
    new (&config.local_status_mem) memory_pool();
    // These three point into the memory just given up.
    config.fcmon_state = nullptr;
    config.entropy_word_p = nullptr;
    config.qzmmon_action = nullptr;
}

bool is_none(const std::string &device)
{
    return strcasecmp(device.c_str(), "none") == 0;
}

// Accepts either word in any letter case. On other text it returns false and leaves *value
// untouched.
bool yes_or_no(const char *text, bool *value)
{
    if (strcasecmp(text, "yes") == 0) {
        *value = true;
        return true;
    }
    if (strcasecmp(text, "no") == 0) {
        *value = false;
        return true;
    }
    return false;
}

// Resolves a machine's IPv4 address text: prefers the first address outside
// 127.0.0.0/8 and warns when the answer is not one plain address.
bool gethost_not_loopback(st_machine *machine, const char *text)
{
    // A dotted quad needs no reverse lookup: the address is the same.
    struct hostent *entry = config_gethost(text, 0);
    // Besides a failed lookup, this refuses answers that are not IPv4 or hold no address at all,
    // because the code below copies exactly 4 bytes from the list.
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4 || entry->h_addr_list == nullptr ||
        entry->h_addr_list[0] == nullptr) {
        counted_error("Can't resolve host address for machine");
        return false;
    }
    int count = 0, loopback = 0, first_other = -1;
    for (int i = 0; entry->h_addr_list[i] != nullptr; i++) {
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(entry->h_addr_list[i]);
        count++;
        if (bytes[0] == 127)
            loopback++;
        else if (first_other < 0)
            first_other = i;
    }
    in_addr chosen;
    int chosen_index = first_other >= 0 ? first_other : 0;
    memcpy(&chosen, entry->h_addr_list[chosen_index], 4);
    if (count != 1 || loopback != 0)
        debug(0, "%s: %d ipv4 addresses (%d loopback) found for %s", first_other >= 0 ? "Warning" : "Error", count,
              loopback, text);
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &chosen, dotted, sizeof dotted);
    machine->ip_address_u.sin.sin_family = AF_INET;
    machine->ip_address_u.sin.sin_addr = chosen;
    debug(0, "Machine %s using IPv4 address %s", machine->name.c_str(), dotted);
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&chosen);
    // A loopback address is used in spite of the alert, and the function still succeeds: peers on
    // other hosts could not reach this machine by it.
    if (bytes[0] == 127)
        sys_log(LOG_ALERT, "IPv4 loopback address %u.%u.%u.%u for machine %s can cause cluster malfunctions", bytes[0],
                bytes[1], bytes[2], bytes[3], machine->name.c_str());
    return true;
}

bool resolve_ipv6(st_machine *machine, const char *text)
{
    in6_addr address;
    int converted = inet_pton(AF_INET6, text, &address);
    // inet_pton() returns 0 for text that is no IPv6 address and -1, with errno set, when it fails
    // otherwise. Only the second case has an errno worth printing.
    if (converted != 1) {
        if (converted == 0)
            debug(0, "Invalid IPv6 address string");
        else
            debug(0, "inet_pton(\"%s\"): %s", text, strerror(errno));
        counted_error("Can't resolve host address for machine");
        return false;
    }
    machine->ip_address_u.sin6.sin6_family = AF_INET6;
    machine->ip_address_u.sin6.sin6_addr = address;
    if (IN6_IS_ADDR_LOOPBACK(&address))
        sys_log(LOG_ALERT, "IPv6 loopback address %s for machine %s can cause cluster malfunctions", text,
                machine->name.c_str());
    return true;
}

// A port written in the file; 0 stands for the default.
bool port_in_range(long long port)
{
    if (port < 0 || port > 65535) {
        value_error("Bad port number, must be between 0 and 65535.", port);
        return false;
    }
    return true;
}

}  // namespace

// Takes the next piece of the status pool on an 8-byte boundary (the pool
// rounds pieces to 4 bytes; the records hold 8-byte fields).
void *status_pool_grab_aligned(size_t bytes)
{
    // Pieces are multiples of 4 bytes, so next_free can be off an 8-byte boundary only by 4, and a
    // single 4-byte piece closes the gap. Null means that the pool is full.
    if (reinterpret_cast<uintptr_t>(config.local_status_mem.next_free) & 7u) {
        if (config.local_status_mem.grab(4) == nullptr)
            return nullptr;
    }
    return config.local_status_mem.grab(bytes);
}

// ---- scanner support ----

const char *config_scan_text(const char *text, size_t length)
{
    // Copies the token, so the scanner may reuse its buffer. The returned pointer stays good until
    // read_config_stream() clears the texts at the end of the parse.
    store.token_texts.emplace_back(text, length);
    return store.token_texts.back().c_str();
}

long long config_scan_integer(const char *digits, int radix)
{
    // Decimal values beyond 64 bits saturate; hexadecimal ones keep their
    // low 64 bits, as a 64-bit register reading them would.
    if (radix == 16) {
        unsigned long long value = 0;
        // Each digit shifts the value by 4 bits: "1f" gives 1, then 16 + 15 = 31. The text must be
        // bare hexadecimal digits without a 0x prefix, as no character is checked here.
        for (const char *p = digits; *p != '\0'; p++) {
            int digit = isdigit(static_cast<unsigned char>(*p)) ? *p - '0' : (tolower(*p) - 'a' + 10);
            value = (value << 4) | static_cast<unsigned>(digit);
        }
        // With all 64 bits set the result is -1, so range checks on the value have to look at both
        // ends.
        return static_cast<long long>(value);
    }
    errno = 0;
    return strtoll(digits, nullptr, 10);
}

// Remembers the token read last, which the messages quote and whose kind tells them whether the
// line has already ended.
void config_scan_note(int kind, const char *text, size_t length)
{
    last_token_kind = kind;
    last_token_text.assign(text, length);
}

// ---- messages ----

void config_yyerror(const char *message)
{
    parse_errors++;
    // At a line's end there is no token worth quoting, and the line counter already stands on the
    // next line.
    if (last_token_kind == S_EOL)
        fprintf(stderr, "%s:%d: %s\n", config_file, line_number - 1, message);
    else
        fprintf(stderr, "%s:%d: %s: `%s'\n", config_file, line_number, message, last_token_text.c_str());
}

// ---- masks ----

mask_value cidr_mask(long long prefix_length)
{
    // The invalid result makes the users of the mask treat it as absent. The counted error still
    // fails the file as a whole.
    if (prefix_length < 0 || prefix_length > 32) {
        counted_error("Bad CIDR netmask");
        return {nullptr, 0};
    }
    // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. For /20 the
    // shift is 12, giving 0xFFFFF000 and the text 255.255.240.0.
    uint32_t mask = prefix_length == 0 ? 0 : 0xFFFFFFFFu << (32 - prefix_length);
    char dotted[16];
    snprintf(dotted, sizeof dotted, "%u.%u.%u.%u", mask >> 24, (mask >> 16) & 0xFF, (mask >> 8) & 0xFF, mask & 0xFF);
    // The text goes into the token store because the local buffer ends with this call.
    return {config_scan_text(dotted, strlen(dotted)), 1};
}

mask_value prelen_str(long long prefix_length)
{
    // IPv6 keeps the length itself as text, "64" for /64, where cidr_mask() writes out a dotted
    // mask.
    if (prefix_length < 0 || prefix_length > 128) {
        counted_error("IPv6 address prefix length out of range 0..128");
        return {nullptr, 0};
    }
    std::string text = std::to_string(prefix_length);
    return {config_scan_text(text.c_str(), text.size()), 1};
}

// ---- global settings ----

void set_cluster_name(const char *name)
{
    config.clustername = name;
    // Keeps read_config_stream() from making up a name from the file's CRC.
    cluster_name_given = true;
}

void set_poll_time(long long value)
{
    if (value < 1 || value > 20)
        counted_error("Bad poll time, must be between 1 and 20.");
    else
        config.poll_time = value;
}

void set_heartbeat_timeout(long long value)
{
    // Values below 1 are raised to 1 without an error. They still count as given, so no timeout is
    // derived from the poll time.
    config.heartbeat_timeout = value < 1 ? 1 : static_cast<time_t>(value);
    heartbeat_timeout_given = true;
}

void set_event_queue_size(long long value)
{
    // The queue is carved out of the status pool: a negative or absurd size
    // would wrap the pool's size.
    if (value < 0 || value > 1048576)
        counted_error("Bad event queue size, must be between 0 and 1048576.");
    else
        config.eventq_size = static_cast<size_t>(round_up4(value));
}

void set_script_timeout(long long value)
{
    if (value != 0 && (value < 10 || value > 3600))
        counted_error("Bad script timeout, must be 0 or between 10 and 3600.");
    else
        config.script_timeout = static_cast<int>(value);
}

void set_script_tries(long long value)
{
    if (value < 1 || value > 32)
        counted_error("Bad script try count, must be between 1 and 32.");
    else
        config.max_script_tries = static_cast<int>(value);
}

bool set_syslog_facility(const char *name)
{
    // -1 is the lookup's answer for a name it does not know.
    int code = syslog_facility_code(name);
    if (code == -1)
        return stop_error("Unknown syslog facility code");
    config.syslog_facility = code;
    return true;
}

bool set_hourly_logging(const char *value)
{
    if (!yes_or_no(value, &config.hourlog))
        return stop_error("HOURLY_LOGGING should be followed by YES or NO");
    return true;
}

bool set_norlith_notify(const char *path)
{
    // A path already set in this parse means a second line; reset_settings() empties it before
    // each parse.
    if (config.norlith_notify)
        return stop_error("NORLITH_NOTIFY defined more than once");
    struct stat info;
    if (config_check_local_files && stat(path, &info) != 0)
        return stop_error("Missing norlith event notifier file");
    config.norlith_notify = path;
    return true;
}

void add_ui_hint_text(const char *name, const char *value)
{
    config.cluster_options.push_back(std::string(name) + "=" + value);
}

void add_ui_hint_number(const char *name, long long value)
{
    config.cluster_options.push_back(std::string(name) + "=" + std::to_string(value));
}

bool add_relay_monitor(const char *name, const char *address, port_value port)
{
    // The bad port has been counted, so the line is dropped and true lets the parse go on to find
    // further errors.
    if (port.given && !port_in_range(port.port))
        return true;
    int udp_port = port.given ? static_cast<int>(port.port) : config.default_udp_port;
    // The constructor gets the present list head and count, so the new monitor goes in front and
    // is numbered by the monitors before it.
    auto monitor = std::make_unique<Relay_monitor>(config.relay_monitor_list, config.relay_monitor_count, name,
                                                   address, udp_port);
    // Entering the name comes before linking: if it is refused, the monitor is freed on return and
    // the list never pointed to it.
    if (add_monitor_symtab_entry(name, monitor.get()) == nullptr)
        return false;
    config.relay_monitor_list = monitor.get();
    config.relay_monitor_count++;
    // Moving the owner does not move the object, so the list head and the symbol table stay valid.
    store.relay_monitors.push_back(std::move(monitor));
    return true;
}

bool set_fcdev_monitor(long long interval, long long probes)
{
    if (fcdev_line_seen)
        return stop_error("Duplicate FCDEV_MONITOR line");
    fcdev_line_seen = true;
    // A zero in either place turns the monitor off. Both settings become 0 and no variable is
    // entered, so build_default_monitors() leaves it out.
    if (interval == 0 || probes == 0) {
        config.fcmon_interval = 0;
        config.fcmon_probes = 0;
        return true;
    }
    config.fcmon_interval = static_cast<int>(interval);
    config.fcmon_probes = static_cast<int>(probes);
    store.variables.push_back(std::make_unique<Fcmon>());
    fcmon_expression_node = add_monitor_symtab_entry("_FCDEV_MONITOR", store.variables.back().get());
    return fcmon_expression_node != nullptr;
}

bool set_ipdev_monitor(int ifup, long long down_probes, long long up_probes)
{
    if (down_probes < 1 || down_probes > 99 || up_probes < 1 || up_probes > 99)
        return stop_error("IPdevice monitoring value out of range");
    // The line may be repeated as long as it gives the same counts; different counts are refused.
    if (ipdev_monitor_seen && (config.netif_down_probes != down_probes || config.netif_up_probes != up_probes))
        return stop_error("Multiple IPdevice monitoring specifications");
    ipdev_monitor_seen = true;
    config.netif_down_probes = static_cast<int>(down_probes);
    config.netif_up_probes = static_cast<int>(up_probes);
    // Only ever switched on here: a repeated line without the flag leaves an earlier one in force.
    if (ifup)
        config.netmon_check_IFF_UP = true;
    return true;
}

long long reopen_source_port(long long port)
{
    // The sign carries the REOPEN form, and zero has no negative, so port 0 comes out as -1.
    if (port == 0)
        return -1;
    // Negating INT64_MIN would overflow. INT64_MAX stands in for it and fails the range check that
    // follows.
    return port == INT64_MIN ? INT64_MAX : -port;
}

bool set_netbeat_source_port(long long port)
{
    long listen_port = config.netbeat_dest_port;
    // Naming the listen port itself needs no separate source port, so the setting is left as it
    // was.
    if (port == listen_port)
        return true;
    if (port == -listen_port)
        return stop_error("May not reopen net heartbeat listen port as sorce port");
    // Either form names a port (the REOPEN form negated): a value past 16
    // bits would be bound cut short while peers look for it whole.
    if (!port_in_range(port < 0 ? -port : port))
        return true;
    // The sign is stored too: REOPEN of port 5000 is checked as 5000 and kept as -5000.
    config.netbeat_source_port = static_cast<long>(port);
    return true;
}

bool set_disc_backoff(long long first, long long multiplier, long long limit)
{
    if (first < 0 || first > 300)
        return stop_error("First disc heartbeat backoff out of range");
    if (multiplier < 1 || multiplier > 20)
        return stop_error("Disc heartbeat backoff multiplier out of range 1-20");
    if (limit < 0 || limit > 86400)
        return stop_error("Disc heartbeat backoff limit out of range");
    // Changes only the current triple, so it applies to disc heartbeats read after this line.
    val.current = {{static_cast<int>(first), static_cast<int>(multiplier), static_cast<int>(limit)}};
    return true;
}

// The caller chooses where the value goes. A value out of range is counted as an error and leaves
// *place unchanged, as in the two setters below.
void set_realtime(int *place, long long value)
{
    if (value < -1 || value > 24)
        counted_error("Bad realtime priority, must be between -1 and 24.");
    else
        *place = static_cast<int>(value);
}

void set_priority(int *place, long long value)
{
    // The sign is ignored, so -5 sets priority 5. INT64_MIN has no positive counterpart and is
    // replaced by a value that the next check refuses.
    if (value < 0)
        value = value == INT64_MIN ? INT64_MAX : -value;
    if (value > 20)
        counted_error("Bad priority, must be between 0 and 20.");
    else
        *place = static_cast<int>(value);
}

void set_netbeats(int *place, long long value)
{
    if (value < 1 || value > 5)
        counted_error("Bad netbeat count, must be between 1 and 5.");
    else
        *place = static_cast<int>(value);
}

// Settles the values that depend on other global settings, so it must run after the last global
// line and before the first machine section.
void end_of_global_settings()
{
    if (!heartbeat_timeout_given) {
        // With the default poll time of 2 this gives 5 * 2 + 1 = 11.
        config.heartbeat_timeout = 5 * config.poll_time + 1;
        if (config.heartbeat_timeout < 5)
            config.heartbeat_timeout = 5;
    }
    // The floor that check_instance_parameters() applies to service timeouts: a poll time of 2
    // gives 3.
    config.min_service_timeout = static_cast<int>(config.poll_time) + 1;
    val.global = val.current;
}

// ---- machine sections ----

bool define_machine(const char *name, int family, const char *address, int bootstrap)
{
    build.address_family = family;
    val.current = val.global;
    // Any earlier use of the name is refused, even as a disc heartbeat tag.
    config_symbol *existing = find_symbol(name);
    if (existing != nullptr)
        return stop_error("Machine name in use, duplicate machine section");

    // The machine belongs to the store from the start, so each refusal below can simply return.
    store.machines.push_back(std::make_unique<st_machine>());
    st_machine *machine = store.machines.back().get();
    machine->name = name;
    machine->address_string = address;
    machine->realtime = default_realtime;
    machine->priority = default_priority;
    machine->netbeats = default_netbeats;
    machine->ip_address_u.storage.ss_family = static_cast<sa_family_t>(family);
    config_symbol &symbol = store.symbols[name];
    symbol.type = symbol_machine;
    symbol.machine = machine;
    build.machine = machine;
    if (bootstrap)
        config.bootstrap_mode = true;

    // The results are not used: a failed lookup is already counted, and reading on lets the rest
    // of the file be checked in the same run.
    if (family == AF_INET6)
        resolve_ipv6(machine, address);
    else
        gethost_not_loopback(machine, address);

    // Decides which machine is this host. config.machine then controls which heartbeats count as
    // local, which instances go into the status pool and which REQUIRES are linked.
    bool match = strcasecmp(name, config.hostname.c_str()) == 0;
    debug(2, "matching MACHINE %s (%s %d)", name, config.hostname.c_str(), match ? 1 : 0);
    if (match) {
        // Possible although duplicate names are refused: symbols are case-sensitive and this match
        // is not, so "Alpha" and "alpha" are two machines that both match host alpha.
        if (config.machine != nullptr)
            return stop_error("This host matches multiple MACHINE definitions");
        config.machine = machine;
        config.machinename = name;
    }
    // The machine is itself a monitor variable, so expressions can name it.
    return add_monitor_symtab_entry(name, machine) != nullptr;
}

// Defines this host as an IPv4 machine under its own host name, so it matches as the local one.
// Without an address the host name is what gets resolved.
bool define_bootstrap_machine(const char *address)
{
    const char *host = config.hostname.c_str();
    if (address == nullptr) {
        debug(0, "Using MACHINE_BOOTSTRAP hostname %s to resolve address", host);
        address = host;
    }
    return define_machine(host, AF_INET, address, 1);
}

void set_machine_ports(long long heartbeat_port, long long control_port, int control_given)
{
    // Stored only; kept in int range without overflowing on the way.
    build.machine->heartbeat_port = static_cast<int>(heartbeat_port);
    // Without a control port the one after the heartbeat port is taken: 5000 gives 5001. Adding as
    // unsigned avoids signed overflow at the largest int.
    build.machine->control_port =
        control_given ? static_cast<int>(control_port)
                      : static_cast<int>(static_cast<unsigned>(build.machine->heartbeat_port) + 1u);
}

bool set_machine_netbeat_source_port(long long port)
{
    if (build.machine != config.machine)
        return true;  // read and ignored in other machines' sections
    return set_netbeat_source_port(port);
}

// Compares names exactly, not addresses: a peer is refused when it is the machine whose section is
// being read.
static bool is_loopback_peer(const char *peer)
{
    return build.machine->name == peer;
}

bool add_net_heartbeat(const char *peer)
{
    if (is_loopback_peer(peer))
        return stop_error("Loopback net heartbeat");
    if (net_line.destination != nullptr && net_line.port != 0 && !port_in_range(net_line.port))
        return true;
    Ipaddress *via = nullptr;
    if (net_line.via != nullptr) {
        if (net_line.via_port >= 0 && !port_in_range(net_line.via_port))
            return true;
        // Owned by hand until it is passed to the heartbeat, hence the delete when the text is no
        // address.
        via = new Ipaddress(net_line.via);
        if (!via->parse_address(net_line.via)) {
            delete via;
            return stop_error("Unknown IP address");
        }
        via->set_port(net_line.via_port >= 0 ? static_cast<int>(net_line.via_port) : get_qzm_udp_port());
    }
    // The peer is passed on by name and is not looked up here, so its own section may still follow
    // in the file.
    build.machine->net_beat.push_back(new net_heartbeat(build.machine, peer, AF_INET, net_line.destination,
                                                        static_cast<int>(net_line.port), via));
    config.heartbeat_count++;
    return true;
}

bool add_net6_heartbeat(const char *peer, const char *address)
{
    if (is_loopback_peer(peer))
        return stop_error("Loopback net heartbeat");
    build.machine->net_beat.push_back(new net_heartbeat(build.machine, peer, AF_INET6, address, 0, nullptr));
    config.heartbeat_count++;
    return true;
}

bool add_disc_heartbeat(const char *peer, const char *read_device, long long read_block, const char *write_device,
                        long long write_block, long long check_block, const char *tag)
{
    if (is_loopback_peer(peer))
        return stop_error("Loopback disc heartbeat");
    // The check block is kept as an int and read at block x 512; a larger
    // number must not wrap to another block (or to 0, no check at all).
    if (check_block < 0 || check_block > INT_MAX) {
        value_error("Disc heartbeat check block out of range", check_block);
        return true;
    }
    // Held by a unique_ptr until all checks have passed, so a refused heartbeat is freed on
    // return.
    auto beat = std::make_unique<disc_heartbeat>(build.machine, peer, read_device, val.current, read_block,
                                                 write_device, write_block, check_block);
    // Null means that the parameters are good; otherwise it is the message to report.
    const char *problem = beat->check_parameters();
    if (problem != nullptr)
        return stop_error(problem);
    if (tag != nullptr) {
        // The first use of a tag creates its symbol with type 0, which then becomes a tag. Several
        // heartbeats may share one tag. A name that already belongs to a machine keeps that
        // meaning and collects nothing.
        config_symbol &symbol = store.symbols[tag];
        if (symbol.type == 0)
            symbol.type = symbol_tag;
        if (symbol.type == symbol_tag)
            symbol.tagged.push_back(beat.get());
    }
    // The machine takes ownership here; the pointer in the tag's list stays valid because the
    // object does not move.
    build.machine->disc_beat.push_back(beat.release());
    config.heartbeat_count++;
    // Counted for the size of the status pool, which is fixed when the machine sections end.
    if (build.machine == config.machine)
        build.local_disc_heartbeats++;
    return true;
}

bool add_serial_heartbeat(const char *peer, const char *device)
{
    if (is_loopback_peer(peer))
        return stop_error("Loopback serial heartbeat");
    build.machine->serial_beat.push_back(new serial_heartbeat(build.machine, peer, device));
    config.heartbeat_count++;
    return true;
}

// Only a machine whose section was read to its end enters config.machines.
void end_of_machine_section()
{
    config.machines.push_back(build.machine);
    build.machine = nullptr;
}

// 4096 bytes for each local disc heartbeat, the event queue, three 4-byte words, and one instance
// record for each possible service, since a service has at most one instance on this host. A queue
// of 8196 bytes counts as 8203 with the low three bits cleared, 8200.
size_t status_pool_size(int local_disc_heartbeats, size_t eventq_size)
{
    // The queue is rounded up to 8, not 4: what follows it holds 8-byte
    // fields (the same as the rounding to 4 whenever EVENT_Q is a multiple of 8).
    return 4096u * static_cast<size_t>(local_disc_heartbeats) + ((eventq_size + 7) & ~size_t(7)) +
           3 * 4 + max_services * status_pool_instance_room + 1592 + 120 + 4;
}

// Creates the status pool. This has to wait for the last machine section, which completes the
// count of local disc heartbeats, and must come before the first local instance is placed in the
// pool.
bool end_of_machine_sections()
{
    size_t size = status_pool_size(build.local_disc_heartbeats, config.eventq_size);
    release_status_pool();
    if (use_shared_memory && config_create_shared_status_pool != nullptr) {
        config_create_shared_status_pool(size);
    } else if (config.local_status_mem.allocate(size, 0, 6969) < 0) {
        nomem(__FILE__, __LINE__);
    }
    // These words are taken first and in this order, ahead of every instance record.
    config.fcmon_state = static_cast<volatile sig_atomic_t *>(config.local_status_mem.grab(sizeof(sig_atomic_t)));
    config.entropy_word_p = static_cast<volatile sig_atomic_t *>(config.local_status_mem.grab(sizeof(sig_atomic_t)));
    config.qzmmon_action = static_cast<volatile sig_atomic_t *>(config.local_status_mem.grab(sizeof(sig_atomic_t)));
    // Nothing after this can work without the three words, so the process ends instead of counting
    // an error.
    if (config.fcmon_state == nullptr || config.entropy_word_p == nullptr || config.qzmmon_action == nullptr) {
        debug(0, "Failed to grab memory for shared variable");
        exit(255);
    }
    return true;
}

// ---- service sections ----

bool service_sect(const char *name, address_type type, const char *address, mask_value mask,
                  const char *description)
{
    // The count grows only when a section ends, so this service would take slot service_count,
    // which must still exist in config.service.
    if (config.service_count >= max_services) {
        char message[80];
        snprintf(message, sizeof message, "Too many services: %d configured, limit is %d.", config.service_count + 1,
                 max_services);
        return stop_error(message);
    }
    // A tag of the same name is welcome: that is how a service gets its disc heartbeats. A machine
    // or another service is not.
    config_symbol *existing = find_symbol(name);
    if (existing != nullptr && existing->type != symbol_tag)
        return stop_error("Service name in use, duplicate service");

    store.services.push_back(std::make_unique<st_service>());
    st_service *service = store.services.back().get();
    // This instance collects the options written ahead of the first SERVER line. server_sect()
    // copies it for each server.
    store.heap_instances.push_back(std::make_unique<st_instance>());
    st_instance *defaults = store.heap_instances.back().get();
    defaults->_init();
    // The store takes over the two text holders that the new instance came with, so they go with
    // the model.
    store.texts.emplace_back(defaults->start_monitor_string_p);
    store.texts.emplace_back(defaults->run_monitor_string_p);
    defaults->service = service;
    build.service = service;
    build.default_instance = defaults;
    // The option setters write to build.instance, so until a SERVER line they fill the defaults.
    build.instance = defaults;

    // Equals the service's index in config.service, because the count does not change before
    // end_of_service_section().
    service->service_number = static_cast<uint16_t>(config.service_count);
    service->floatname_type = type;
    service->floatname = address;
    if (mask.valid && mask.text != nullptr)
        service->netmask = mask.text;
    service->description = description != nullptr ? description : "no description given";
    service->name = name;
    config_symbol &symbol = store.symbols[name];
    // The tag's heartbeats must be taken over before the next line turns the symbol into a
    // service.
    if (symbol.type == symbol_tag)
        service->tagged_disc_heartbeats = symbol.tagged;
    symbol.type = symbol_service;
    symbol.service = service;
    return true;
}

void opt_serv_defs()
{
    // Lines add pairs at the head, so A, B stands as B, A; reversing restores the file's order.
    // server_sect() relies on it, since copying pair by pair at the head turns the order round
    // once more.
    if (build.default_instance->setenv != nullptr)
        build.default_instance->setenv = build.default_instance->setenv->reverse();
    build.instance = nullptr;
}

bool server_sect(const char *machine_name)
{
    config_symbol *symbol = find_symbol(machine_name);
    if (symbol == nullptr || symbol->type != symbol_machine)
        return stop_error("SERVER reference to unknown machine");
    st_machine *machine = symbol->machine;
    for (st_instance *other : build.service->instances)
        if (other->machine == machine)
            return stop_error("Duplicate server for this service");
    // Checked before the instance is made, as config.instance has only max_instances slots.
    if (config.instance_count >= max_instances) {
        char message[80];
        snprintf(message, sizeof message, "Too many service instances: %d configured, limit is %d.",
                 config.instance_count + 1, max_instances);
        return stop_error(message);
    }

    st_instance *defaults = build.default_instance;
    st_instance *instance;
    // The instance for this host is built in the status pool, which may be shared memory; the
    // others live on the heap.
    if (machine == config.machine) {
        void *room = status_pool_grab_aligned(status_pool_instance_room);
        if (room == nullptr)
            return stop_error("No room for another local service instance");
        instance = new (room) st_instance(*defaults);
        store.pool_instances.push_back(instance);
        // REQUIRES lines of later services find their partner on this host through this pointer.
        build.service->local_instance = instance;
    } else {
        store.heap_instances.push_back(std::make_unique<st_instance>(*defaults));
        instance = store.heap_instances.back().get();
    }
    // The copy gets pairs of its own (newest first again, as lines add
    // them), no mount points of its own yet, and text holders of its own.
    instance->setenv = nullptr;
    // With defaults A, B this builds B, A. A server line C makes it C, B, A, and
    // end_of_server_section() reverses the whole to A, B, C, so the defaults come first.
    for (name_value_pair *pair = defaults->setenv; pair != nullptr; pair = pair->next()) {
        store.pairs.push_back(std::make_unique<name_value_pair>(pair->name(), pair->value(), instance->setenv));
        instance->setenv = store.pairs.back().get();
    }
    // Left empty so that the end of the section can tell whether the server named mount points
    // itself. If it did, they replace the defaults instead of adding to them.
    instance->mountpoints.clear();
    // The copied pointers still lead to the defaults' holders, which all servers would otherwise
    // share.
    instance->start_monitor_string_p = new_text_holder();
    instance->run_monitor_string_p = new_text_holder();
    instance->machine = machine;
    build.instance = instance;
    build.monitor_exp = nullptr;
    store.server_requires.clear();
    return true;
}

// Works for the defaults and for a server alike, whichever build.instance points to. Pairs are
// added at the head and put in file order when the section ends.
void add_setenv(const char *name, const char *value)
{
    store.pairs.push_back(std::make_unique<name_value_pair>(name, value, build.instance->setenv));
    build.instance->setenv = store.pairs.back().get();
}

void set_instance_timeout(volatile int16_t *place, long long value)
{
    // The timeouts are 16-bit; a larger value would silently wrap.
    if (value > INT16_MAX) {
        counted_error("Bad service timeout, must be at most 32767.");
        return;
    }
    *place = static_cast<int16_t>(value < INT16_MIN ? INT16_MIN : value);
}

// A MONITOR_TAG clause: the tag becomes a monitor variable bound to the
// forward reference; for the local machine's instances its node is returned
// (so the device goes under the interface monitor), else null.
static bool enter_monitor_tag(const char *device, const char *tag, Monitor_symtab_node **local_node)
{
    *local_node = nullptr;
    Monitor_symtab_node *node = add_monitor_symtab_entry(tag, monitor_symtab_node_foreward_reference);
    if (node == nullptr)
        return false;
    // Interfaces are watched only on this host. Elsewhere the tag is entered just so that
    // expressions naming it can be read.
    if (build.instance->machine == config.machine && config.machine != nullptr) {
        monitor_network_interface(device, node);
        *local_node = node;
    }
    return true;
}

bool set_ipdevice(const char *device, const char *tag)
{
    build.instance->ipdev = device;
    build.instance->ipdev_given = true;
    // A node from an earlier setting belongs to that device, not to this one.
    build.instance->ipdev_monitor = nullptr;
    if (tag != nullptr)
        return enter_monitor_tag(device, tag, &build.instance->ipdev_monitor);
    return true;
}

bool add_extra_ipdevice(const char *device, const char *tag)
{
    store.interfaces.push_back(std::make_unique<extra_interface>());
    extra_interface *entry = store.interfaces.back().get();
    entry->ifname = device;
    // The newest device becomes the head of the list, which is how addrmask_sect() finds the
    // device its address belongs to.
    entry->next_link = build.instance->extra_ip_devices;
    build.instance->extra_ip_devices = entry;
    if (tag != nullptr) {
        Monitor_symtab_node *ignored;
        return enter_monitor_tag(device, tag, &ignored);
    }
    return true;
}

bool addrmask_sect(int family, const char *address, mask_value mask)
{
    extra_interface *entry = build.instance->extra_ip_devices;
    if (entry == nullptr)
        return stop_error("IPDEV_ADDRESS appears before an EXTRA_IPDEVICE to associate it with.");
    // A mask that failed its check is passed on as none; the error was counted when the mask was
    // converted.
    const char *mask_text = mask.valid ? mask.text : nullptr;
    entry->add_address(family, address, mask_text);
    debug(1, "config:%d: Read inet%d address %s / %s", line_number, family, address,
          mask_text != nullptr ? mask_text : "<null>");
    return true;
}

void add_mount_point(const char *directory)
{
    store.mountpoints.push_back(std::make_unique<st_mountpoint>());
    store.mountpoints.back()->mount_directory = directory;
    build.instance->mountpoints.push_back(store.mountpoints.back().get());
}

bool set_restricted(const char *value)
{
    bool restricted;
    if (!yes_or_no(value, &restricted))
        return stop_error("RESTRICTED should be followed by YES or NO");
    build.instance->manual_only = restricted;
    return true;
}

bool add_requires(const char *service_name)
{
    config_symbol *symbol = find_symbol(service_name);
    // The required service must stand earlier in the file. Together with the refusal to require
    // itself, this rules out circles of services.
    if (symbol == nullptr || symbol->type != symbol_service)
        return stop_error("REQUIRES reference to unknown service");
    st_service *required = symbol->service;
    if (required == build.service)
        return stop_error("REQUIRES service can not require itself");
    // The list covers the current server only, so two servers of one service may require the same
    // service.
    for (const st_service *earlier : store.server_requires)
        if (earlier == required)
            return stop_error("REQUIRES duplicate for this server");
    store.server_requires.push_back(required);
    st_instance *instance = build.instance;
    // The line is checked for every server, but links are made only for this host's instance.
    if (instance->machine != config.machine || config.machine == nullptr)
        return true;
    // The required service has no server on this host, so the requirement could never be met here.
    // It is logged and dropped, not treated as an error.
    if (required->local_instance == nullptr) {
        debug(0, "Ignoring \"REQUIRES %s\" for service %s, %s can never run on %s ", required->name.c_str(),
              build.service->name.c_str(), required->name.c_str(), instance->machine->name.c_str());
        return true;
    }
    // Linked both ways, so either instance can find the other. The required service's section has
    // ended by now, so its local instance is known.
    instance->inst_requires.push_back(required->local_instance);
    required->local_instance->required_by.push_back(instance);
    config.requires_used = true;
    return true;
}

// Opens an empty expression for the operand and operator calls that follow. It is attached to the
// instance only by end_monitor().
bool begin_monitor(int run)
{
    Monitor_expression *existing = run ? build.instance->run_monitor_exp : build.instance->start_monitor_exp;
    if (existing != nullptr)
        return stop_error(run ? "Service instance already has a RUN_MONITOR definition"
                              : "Service instance already has a START_MONITOR definition");
    store.expressions.push_back(std::make_unique<Monitor_expression>());
    build.monitor_exp = store.expressions.back().get();
    return true;
}

bool add_monitor_operand(const char *name)
{
    // Names must have been entered before they are used: TRUE, FALSE, machines, relay monitors,
    // the fibre-channel monitor and tags.
    auto found = store.monitor_symtab.find(name);
    if (found == store.monitor_symtab.end())
        return stop_error("Unknown monitor resource name");
    debug(9, "exp: load %s\n", name);
    build.monitor_exp->add_operand(found->second.get());
    return true;
}

// Operators follow their operands, as on a stack: "a and b" arrives as a, b, and.
void add_monitor_operator(expression_operator oper)
{
    debug(9, "exp: %s\n", oper == exp_or ? "or" : oper == exp_and ? "and" : oper == exp_xor ? "xor" : "not");
    build.monitor_exp->add_operator(oper);
}

static const char *plural(int count)
{
    return count == 1 ? "" : "s";
}

void end_monitor(int run)
{
    if (run)
        build.instance->run_monitor_exp = build.monitor_exp;
    else
        build.instance->start_monitor_exp = build.monitor_exp;
    // The number of stack words that evaluating the finished expression needs.
    int size = build.monitor_exp->stack_size();
    debug(1, "%d: Expression needs %d stack word%s", line_number - 1, size, plural(size));
    build.monitor_exp = nullptr;
}

// The start monitor of an instance that names none: its IP device's variable
// (and the fibre-channel monitor when configured).
static bool build_default_monitors(st_instance *instance)
{
    Monitor_symtab_node *device_node = nullptr;
    // The device "none" satisfies the rule that a device must be given, but there is no interface
    // to watch.
    if (instance->ipdev_given && !is_none(instance->ipdev)) {
        // A MONITOR_TAG on this host already gave the device a variable, which is used again
        // instead of making a second one.
        device_node = instance->ipdev_monitor;
        if (device_node == nullptr) {
            // Service web on machine alpha gives "_NET_alpha_web". If the file already uses that
            // name for a monitor, the section is refused.
            std::string generated = "_NET_" + instance->machine->name + "_" + instance->service->name;
            device_node = add_monitor_symtab_entry(generated.c_str(), monitor_symtab_node_foreward_reference);
            if (device_node == nullptr)
                return false;
            instance->ipdev_monitor = device_node;
            if (instance->machine == config.machine)
                monitor_network_interface(instance->ipdev, device_node);
        }
    }
    Monitor_expression *expression = nullptr;
    if (device_node != nullptr) {
        store.expressions.push_back(std::make_unique<Monitor_expression>());
        expression = store.expressions.back().get();
        expression->add_operand(device_node);
    }
    if (config.fcmon_interval != 0 && config.fcmon_probes != 0 && fcmon_expression_node != nullptr) {
        if (expression != nullptr) {
            // Both must hold: the expression becomes device, fibre channel, and.
            expression->add_operand(fcmon_expression_node);
            expression->add_operator(exp_and);
        } else {
            store.expressions.push_back(std::make_unique<Monitor_expression>());
            expression = store.expressions.back().get();
            expression->add_operand(fcmon_expression_node);
        }
    }
    // With neither a device nor the fibre-channel monitor, the instance keeps a null start
    // monitor.
    if (expression != nullptr) {
        instance->start_monitor_exp = expression;
        int size = expression->stack_size();
        debug(1, "%d: Monitor expression needs %d stack word%s", line_number, size, plural(size));
    }
    return true;
}

// Short timeouts are raised to the minimum and logged, not refused: with a poll time of 2, a
// timeout of 1 becomes 3. Only a missing IP device is an error.
static bool check_instance_parameters(st_instance *instance)
{
    int minimum = config.min_service_timeout;
    if (instance->initimeout < minimum) {
        debug(0, "%s:%d: Initial service timeout (%d) not configured or too small, using minimum of POLL_TIME+1 = %d",
              config_file, line_number, static_cast<int>(instance->initimeout), minimum);
        instance->initimeout = static_cast<int16_t>(minimum);
    }
    if (instance->runtimeout < minimum) {
        debug(0, "%s:%d: Takeover service timeout (%d) not configured or too small, using minimum of POLL_TIME+1 = %d",
              config_file, line_number, static_cast<int>(instance->runtimeout), minimum);
        instance->runtimeout = static_cast<int16_t>(minimum);
    }
    if (!instance->ipdev_given)
        return stop_error("No network interface configured");
    return true;
}

// Completes the server and then publishes it. The lists in `config`, the service and the machine
// are touched only after the last check, so a refused server is in none of them.
bool end_of_server_section()
{
    st_instance *instance = build.instance;
    // Default monitors are built only when the server has neither kind; a RUN_MONITOR alone is
    // enough to prevent them.
    if (instance->start_monitor_exp == nullptr && instance->run_monitor_exp == nullptr &&
        !build_default_monitors(instance))
        return false;
    if (instance->extra_ip_devices != nullptr) {
        // Devices and their addresses were each added newest first, and both are put back into
        // file order here.
        instance->extra_ip_devices = instance->extra_ip_devices->reversed();
        for (extra_interface *entry = instance->extra_ip_devices; entry != nullptr; entry = entry->next_link)
            entry->reverse_addresses();
    }
    if (instance->mountpoints.empty())
        instance->mountpoints = build.default_instance->mountpoints;
    if (!check_instance_parameters(instance))
        return false;
    // The status gets the index that the instance is about to take in config.instance, so this
    // must come before the count is raised.
    instance->status.init(static_cast<unsigned>(config.instance_count));
    if (instance->setenv != nullptr)
        instance->setenv = instance->setenv->reverse();
    config.instance[config.instance_count++] = instance;
    build.service->instances.push_back(instance);
    instance->machine->instances.push_back(instance);
    build.instance = nullptr;
    return true;
}

void end_of_service_section()
{
    // The service becomes visible in `config` only here, in the slot that matches its
    // service_number.
    config.service[config.service_count++] = build.service;
    build.service = nullptr;
    build.default_instance = nullptr;
    build.instance = nullptr;
}

// ---- the model as a whole ----

st_machine *find_machine(const char *name)
{
    config_symbol *symbol = find_symbol(name);
    // A service or tag of that name also gives null.
    return symbol != nullptr && symbol->type == symbol_machine ? symbol->machine : nullptr;
}

Monitor_symtab_node *find_monitor_symbol(const char *name)
{
    auto found = store.monitor_symtab.find(name);
    return found != store.monitor_symtab.end() ? found->second.get() : nullptr;
}

// Empties `config` and frees the last parse's objects. Pointers obtained from the old model are
// dead afterwards. It can be called on an empty model as well.
void config_release_model()
{
    // Must come first, while the pool memory under these records still exists.
    for (st_instance *instance : store.pool_instances)
        instance->~st_instance();
    // Machines own their heartbeats; the incoming lists only point at them.
    config.machines.clear();
    config.machine = nullptr;
    config.service_count = 0;
    config.instance_count = 0;
    std::fill(std::begin(config.service), std::end(config.service), nullptr);
    std::fill(std::begin(config.instance), std::end(config.instance), nullptr);
    config.heartbeat.clear();
    config.net_beat_in.clear();
    config.disc_beat_in.clear();
    config.serial_beat_in.clear();
    config.incoming_net_heartbeats = config.incoming_disc_heartbeats = config.incoming_serial_heartbeats = 0;
    config.relay_monitor_table.clear();
    config.relay_monitor_list = nullptr;
    config.relay_monitor_count = 0;
    config.local_monitored_interfaces = nullptr;
    config.tagged_interface_list = nullptr;
    config.local_monitor_expression_variables.clear();
    config.heartbeat_count = 0;
    fcmon_expression_node = nullptr;
    monitor_symtab_node_foreward_reference = nullptr;
    for (auto &interface : store.interfaces)
        interface->clear();
    // Replacing the store frees everything it owns; `config` no longer lists any of it.
    store = model_store();
    // Last, because the instances destroyed above lived in this memory.
    release_status_pool();
}

// Resets the global settings to their defaults before a parse.
static void reset_settings()
{
    config.clustername.clear();
    config.clusterdesc.reset();
    config.clusterident.reset();
    config.serial_number = -1;
    config.poll_time = 2;
    // Not a usable timeout: end_of_global_settings() puts in the derived one when the file gives
    // none.
    config.heartbeat_timeout = 0;
    config.min_service_timeout = 3;
    config.max_script_tries = 10;
    config.syslog_facility = LOG_LOCAL0;
    config.script_timeout = 0;
    config.eventq_size = 8192;
    config.norlith_notify.reset();
    config.hourlog = true;
    config.network_protocols = network_protocols_both;
    config.netbeat_source_port = 0;
    config.net_cipher = 0;
    config.netif_up_probes = config.netif_down_probes = 0;
    config.netmon_check_IFF_UP = false;
    config.fcmon_probes = config.fcmon_interval = 0;
    config.cluster_options.clear();
    config.bootstrap_mode = false;
    config.requires_used = false;
    config.config_file_crc = 0;
    memset(config.config_file_digest, 0, sizeof config.config_file_digest);
    config.config_file_digest_length = 0;
    config.heartbeat_cipher_keystring.clear();
    config.disc_hb_verification_string.clear();
    // The host name stands in until a MACHINE line matches and supplies the name as written in the
    // file.
    config.machinename = config.hostname;
    // The services database does not change while the process runs.
    static const int udp_port = get_qzm_udp_port();
    config.netbeat_dest_port = udp_port;
    default_priority = 4;
    default_netbeats = 2;
    val.global = val.current = default_backoff;
    cluster_name_given = heartbeat_timeout_given = fcdev_line_seen = ipdev_monitor_seen = false;
    // Drops section pointers left by a parse that stopped half-way, and sets the count of local
    // disc heartbeats back.
    build = parse_build();
}

// Computes both values in one pass from the stream's present position to its end, so the caller
// has to rewind before reading again. `digest` needs room for 20 bytes.
uint16_t crc_and_digest_file(FILE *file, unsigned char *digest, int *digest_length)
{
    crc16 crc;
    SHS_STREAM *sha = shs_stream_create();
    unsigned char block[8192];
    size_t count;
    while ((count = fread(block, 1, sizeof block, file)) > 0) {
        crc.block(block, count);
        if (sha != nullptr)
            shs_stream_update(sha, block, static_cast<int>(count));
    }
    // Without a SHA-1 stream the digest and its length stay as the caller set them, and the CRC is
    // still returned.
    if (sha != nullptr) {
        shs_stream_final(sha);
        shs_stream_get_digest(sha, digest);
        *digest_length = 20;
        shs_stream_destroy(sha);
    }
    return crc.value();
}

// Returns 1 when everything was copied and 0 when a read or write failed.
int fcopy_file(FILE *in, FILE *out)
{
    unsigned char block[8192];
    size_t count;
    while ((count = fread(block, 1, sizeof block, in)) > 0)
        if (fwrite(block, 1, count, out) != count)
            return 0;
    // fread() gives 0 both at the end of the file and on an error, and only ferror() tells them
    // apart.
    return ferror(in) ? 0 : 1;
}

// Replaces the current model with the one read from `stream`. Returns -1 without a stream,
// otherwise the number of errors, 0 for a good file. The stream stays open and belongs to the
// caller.
int read_config_stream(FILE *stream, const char *Filename, int Use_shared_memory, FILE *copy_config)
{
    line_number = 1;
    parse_errors = 0;
    use_shared_memory = Use_shared_memory;

    // The old model goes before anything is read, so even a failed call leaves no earlier
    // configuration in force.
    config_release_model();
    store.variables.push_back(std::make_unique<TF>(exp_true));
    add_monitor_symtab_entry("TRUE", store.variables.back().get());
    store.variables.push_back(std::make_unique<TF>(exp_false));
    add_monitor_symtab_entry("FALSE", store.variables.back().get());
    // The unknown value gets no name of its own; it is only the object behind tags.
    store.variables.push_back(std::make_unique<TF>(exp_unknown));
    monitor_symtab_node_foreward_reference = static_cast<TF *>(store.variables.back().get());
    reset_settings();

    if (stream == nullptr)
        return -1;

    struct stat info;
    // A failed fstat() is only logged, and reading is still tried.
    if (fstat(fileno(stream), &info) != 0) {
        debug(0, "Can't fstat %s: %s", Filename, strerror(errno));
    } else if (!S_ISREG(info.st_mode)) {
        // A device or a pipe may never end (/dev/zero behind a link): only
        // a regular file is read, and anything else is an error, as an
        // unreadable file is.
        debug(0, "Error reading config file %s: %s", Filename,
              S_ISDIR(info.st_mode) ? strerror(EISDIR) : "not a regular file");
        return ++parse_errors;
    } else if (info.st_size > config_file_size_limit) {
        debug(0, "Error reading config file %s: %lld bytes, more than the %lld a configuration file may hold",
              Filename, static_cast<long long>(info.st_size), config_file_size_limit);
        return ++parse_errors;
    } else {
        config.config_file_mtime = info.st_mtime;
        config.config_file_size = info.st_size;
    }
    // Only the pointer is kept, so the name must stay valid while the parse prints messages.
    config_file = Filename;
    config.config_file_crc = crc_and_digest_file(stream, config.config_file_digest, &config.config_file_digest_length);

    if (copy_config != nullptr) {
        // Computing the checksums has read the stream to its end.
        if (fseek(stream, 0, SEEK_SET) != 0)
            debug(0, "Error fseeking to rewind config file: %s", strerror(errno));
        debug(0, "Using this config file: %s", Filename);
        if (!fcopy_file(stream, copy_config))
            debug(0, "Error copying config file: %s", strerror(errno));
        fputc('\n', copy_config);
        fflush(copy_config);
    }

    // Catches read errors from the checksum pass or from the copy.
    if (ferror(stream)) {
        // Nothing was parsed: counted as an error, so that neither a check
        // nor the daemon takes an unreadable file (a directory, an I/O
        // error) for a good one.
        debug(0, "Error reading config file %s: %s", Filename, strerror(errno));
        parse_errors++;
    } else {
        if (fseek(stream, 0, SEEK_SET) != 0)
            debug(0, "Error fseeking to rewind config file: %s", strerror(errno));
        // Clears the end-of-file mark of the earlier passes before the scanner starts.
        clearerr(stream);
        config.heartbeat_count = 0;
        config_scan_begin(stream);
        // The parser's own return value is not used; the result of the parse is the error count.
        config_yyparse();
        config_scan_end();
        if (!cluster_name_given) {
            char name[32];
            // Derived from the contents, so the same file gets the same name each time: a CRC of
            // 0x1a2b gives "Unnamed_cluster_1a2b".
            snprintf(name, sizeof name, "Unnamed_cluster_%04x", config.config_file_crc);
            config.clustername = name;
        }
    }
    // Ends the life of all pointers from config_scan_text(), so whatever the model keeps from a
    // token must be a copy.
    store.token_texts.clear();
    if (config.service_count > max_services) {
        sys_log(LOG_CRIT, "Too many services: %d configured, limit is %d.", config.service_count, max_services);
        if (parse_errors == 0)
            parse_errors = 1;
    }
    return parse_errors;
}

int read_config_file(const char *Filename, int Use_shared_memory, FILE *copy_config)
{
    // Opened without waiting: a FIFO without a writer would block the open
    // itself before the stream could be refused as not a regular file.
    int fd = open(Filename, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    // Once the file is open the flag is taken off again, so that reads behave normally.
    if (fd >= 0)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE *stream = fd >= 0 ? fdopen(fd, "r") : nullptr;
    // fdopen() failed, so no stream owns the descriptor and it has to be closed here.
    if (stream == nullptr && fd >= 0)
        close(fd);
    // Also called with a null stream: the old model is then released, the settings are reset and
    // the result is -1.
    int result = read_config_stream(stream, Filename, Use_shared_memory, copy_config);
    if (stream != nullptr)
        fclose(stream);
    return result;
}

// The cluster name written into the built-in bootstrap configuration.
static const char bootstrap_cluster_name[] = "Bootstrap_cluster";

// Writes a two-line configuration to a temporary file and reads it the ordinary way, so it passes
// the same checks as a real one. If the file cannot be prepared it returns -1 and the existing
// model stays untouched.
int force_bootstrap_config(int Use_shared_memory, FILE *copy_config, const char *old_config_file_name)
{
    (void)old_config_file_name;
    FILE *file = tmpfile();
    if (file == nullptr) {
        debug(2, "Can't create forced bootconfig file: %s", strerror(errno));
        return -1;
    }
    // The text is buffered, so a full disc may show only at the flush, which is why its result is
    // checked too.
    if (fprintf(file, "CLUSTER_NAME %s\nMACHINE_BOOTSTRAP\n", bootstrap_cluster_name) < 0 || fflush(file) != 0) {
        debug(2, "Error writing forced bootconfig: %s", strerror(errno));
        fclose(file);
        return -1;
    }
    if (fseek(file, 0, SEEK_SET) != 0) {
        debug(2, "Error seeking forced bootconfig: %s", strerror(errno));
        fclose(file);
        return -1;
    }
    int result = read_config_stream(file, "<forced_bootstrap_config>", Use_shared_memory, copy_config);
    // Closing the file also removes it, as tmpfile() promises.
    fclose(file);
    return result;
}
