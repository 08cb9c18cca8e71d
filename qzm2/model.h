// The daemon's model of the cluster: machines, services, and one instance per
// service and machine that serves it, with the status word that heartbeats
// replicate to every node.
//
// The configuration parser builds the model once per process; it lives until
// the process ends. The instances of the local machine are carved out of the
// status pool (shared with the daemon's children, so that request children can
// post a request into them); every other object lives in ordinary memory.
// Behaviour that belongs to other concerns (state files, events, scripts) is
// declared here and defined where that concern lives.
#ifndef QZM2_MODEL_H
#define QZM2_MODEL_H

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "monitor_expr.h"

// Reverses a singly linked list threaded through the member `Next` and
// returns its new head (the parser builds lists newest first).
template <class T, T *T::*Next>
T *reverse_linked_list(T *head)
{
    T *previous = nullptr;
    while (head != nullptr) {
        T *following = head->*Next;
        head->*Next = previous;
        previous = head;
        head = following;
    }
    return previous;
}

// What a node keeps of each peer's daemon runs.  Every run of a daemon
// stamps its network heartbeats with a number above any earlier run's on
// its node (run_stamp.h), inside what the cipher covers.  A block whose
// stamp is below the newest this node accepted from the peer is an earlier
// run's, sent again by whoever kept it: refused, never the peer's word,
// however its numbers fall.  One above it is a new run, taken in at once as
// the peer's restart: no replay carries a stamp the running daemon has not
// sent yet.  Stamp 0 (no stamp carried) keeps the sequence rules alone.
struct hb_run_memory {
    uint64_t stamp = 0;     // newest stamp accepted from the peer, 0: none
    uint64_t reported = 0;  // the stamp under which an earlier run's block was last named in the log
};

class heartbeat;
class net_heartbeat;
class disc_heartbeat;
class serial_heartbeat;
struct st_machine;
struct st_service;
struct st_instance;

// The states of a service instance (4 bits in service_status); the state
// files, the heartbeats and the client API use the same numbers.
enum service_state {
    unknown = 0, stopped = 1, starting = 2, running = 3, stopping = 4, halting = 5, halted = 6,
    panicking = 7, panicked = 8, broken_unsafe = 9, broken_safe = 10, aborting = 11, lost = 12,
    bouncing = 13, broken_site_safe = 14, service_state_count = 15
};

// Link and machine states.
enum heartbeat_state { never_seen = 0, disc_check = 1, down = 2, up = 3, disc_resume_check = 4 };

// Which states count as active (the service is, or may be, up there) and
// which mean a script of the instance may be running, as bit masks over the
// state values.
constexpr unsigned active_state_mask = 0x2bbc;
constexpr unsigned scripts_running_state_mask = 0x28b4;

// Instance modes, kept in the 4-bit priority field.
enum service_mode { mode_manual = 0, mode_automatic = 1, mode_quickstart = 2 };

enum action_request {
    no_request = 0, stop_request = 1, restart_request = 2, bounce_request = 3, pass_request = 4,
    set_manual_request = 5, set_automatic_request = 6, repair_request = 7, sayrunning_request = 8,
    set_blocked_request = 9, set_unblocked_request = 10, bstop_request = 11, set_quickstart_request = 12
};

enum script_request {
    start_script = 1, stop_script = 2, bounce_script = 3, abort_script = 4, panic_script = 5, null_script = 6
};

enum kid_exit_code_t {
    kid_ok = 0, kid_warn = 1, kid_restart = 2, kid_abort = 3, kid_broken_safe = 4,
    kid_broken_unsafe = 5, kid_broken_site_safe = 6, kid_is_request_handler = 99
};
enum kid_type_t { kid_is_service = 0, kid_is_request = 1 };

enum address_type { type_unknown = 0, ipv4 = 4, ipv6 = 6 };

// The status of one instance. The first five fields share one 32-bit word
// (least significant bit first); the word travels raw inside disc
// heartbeats, so the positions are a wire format.
struct service_status {
    unsigned s_inumber : 16;
    unsigned s_priority : 4;
    unsigned s_state : 4;
    unsigned s_unblocked : 1;
    unsigned s_controlunblocked : 1;
    unsigned : 6;
    time_t last_changed;
    uint32_t changecount;

    unsigned inumber() const { return s_inumber; }
    unsigned priority() const { return s_priority; }
    service_state state() const { return static_cast<service_state>(s_state); }
    bool unblocked() const { return s_unblocked; }
    bool controlunblocked() const { return s_controlunblocked; }
    time_t last_change_time() const { return last_changed; }
    uint32_t state_change_count() const { return changecount; }

    // Mode not manual and both unblocked flags set.
    bool enabled() const;
    const char *state_name() const;
    // "automatic/unblocked", "manual/control-blocked" ... (nine texts).
    const char *service_mode_name() const;
    // Instance number n, then clear().
    void init(unsigned n);
    // Manual, unknown, both unblocked flags set, no changes; keeps the number.
    void clear();
    bool is_active() const { return (active_state_mask >> s_state) & 1u; }
    bool is_running_scripts() const { return (scripts_running_state_mask >> s_state) & 1u; }
};
static_assert(sizeof(service_status) == 24, "service_status keeps the status record's layout");

// A growable text holder.
class save_string {
public:
    save_string() = default;
    save_string(const save_string &) = delete;
    save_string &operator=(const save_string &) = delete;
    ~save_string() { clear(); }
    // Null clears; a longer text grows the buffer (a failed growth clears the
    // holder and returns null). Returns the held text.
    const char *set(const char *text);
    const char *get() const { return string_buffer; }
    void clear();

    char *string_buffer = nullptr;
    size_t string_buffer_size = 0;
};

struct st_mountpoint {
    std::string mount_directory;
};

// A SETENV pair; lists run through xnext.
struct name_value_pair {
    name_value_pair(const char *name_text, const char *value_text, name_value_pair *next_pair)
        : xnext(next_pair), xname(name_text), xvalue(value_text) {}
    name_value_pair *next() const { return xnext; }
    const char *name() const { return xname.c_str(); }
    const char *value() const { return xvalue.c_str(); }
    // Reverses the list starting here in place; returns the new head.
    name_value_pair *reverse();

    name_value_pair *xnext;
    std::string xname;
    std::string xvalue;
};

// An IPv4 address written in the configuration (a VIA relay address).
class Ipaddress {
public:
    explicit Ipaddress(const char *text);
    virtual ~Ipaddress() = default;
    // 1 when the text is a dotted IPv4 address or a host name with an IPv4
    // address (the first is taken), else 0.
    int parse_address(const char *text);
    // Stores the port in network byte order.
    void set_port(int port_number);
    int port() const { return ntohs(sin.sin_port); }
    const sockaddr_in &sockaddr() const { return sin; }
    const char *ustring() const { return user_string.c_str(); }

    std::string user_string;
    sockaddr_in sin;
};

// An address of an EXTRA_IPDEVICE (IPDEV_ADDRESS lines).
struct extra_address {
    extra_address *next_link = nullptr;
    int address_type = 4;  // 4 or 6
    std::string address;
    std::optional<std::string> netmask;

    // Reverses the list starting here; returns the new head.
    extra_address *reversed() { return do_nreverse(this); }
    static extra_address *do_nreverse(extra_address *head);
};

// An EXTRA_IPDEVICE line of a server.
struct extra_interface {
    extra_interface *next_link = nullptr;
    std::string ifname;
    extra_address *address_list = nullptr;

    // Puts a new address in front of the list.
    void add_address(int type, const char *address, const char *mask);
    void reverse_addresses() { address_list = extra_address::do_nreverse(address_list); }
    extra_interface *reversed() { return do_nreverse(this); }
    static extra_interface *do_nreverse(extra_interface *head);
    void clear();
};

// One cluster node; also a monitor variable (true while it is up).
struct st_machine : public With_boolean_value {
    st_machine();
    ~st_machine() override;
    expression_value_t boolean_value() override;
    const char *boolean_value_definition() override;

    heartbeat_state state() const { return mstate; }
    // change_state() only when s differs from the current state.
    void set_machine_state(heartbeat_state s);
    // Sets the state and reports it to the event notifier ("EM name state").
    void change_state(heartbeat_state s);

    heartbeat_state mstate = never_seen;
    std::string value_definition;
    // The machine's name in the configuration (With_boolean_value::name is
    // the monitor symbol, the same text).
    std::string address_string;
    union {
        sockaddr_in sin;
        sockaddr_in6 sin6;
        sockaddr_storage storage;
    } ip_address_u;
    int server_halt_flag = 0;
    int realtime = 0, priority = 0, netbeats = 0, heartbeat_port = 0, control_port = 0;
    std::vector<net_heartbeat *> net_beat;  // owned
    std::vector<disc_heartbeat *> disc_beat;  // owned
    std::vector<serial_heartbeat *> serial_beat;  // owned
    heartbeat *best_heartbeat = nullptr;
    int net_heartbeats_up = 0, disc_heartbeats_up = 0, serial_heartbeats_up = 0;
    int disc_heartbeats_suspended = 0;
    long this_sequence_num = 0, last_sequence_num = 0;
    // This poll's newest block starts a restarted run of the machine's
    // (hb_machine_sequence::restarted).
    bool restart_taken = false;
    // Monotonic seconds when a block from the machine's own daemon was last
    // refused as out of sequence; -1 never.
    time_t heard_refused_mono = -1;
    // What this node keeps of the runs of the machine's daemon.
    hb_run_memory runs;
    time_t last_heartbeat_time = 0;
    std::vector<st_instance *> instances;  // not owned
    void *status = nullptr;  // status block received this poll, not yet taken in
};

// One service on one machine.
struct st_instance {
    st_instance();
    ~st_instance();
    st_instance(const st_instance &) = default;
    st_instance &operator=(const st_instance &) = default;

    // Clears every field: monitor values unknown, two empty text holders,
    // status cleared.
    void _init();
    void clear_status()
    {
        status.clear();
        operator_blocked = monitor_blocked = false;
    }
    bool is_runnable() const;
    // Posts r when no request is pending (an atomic compare-and-set, safe
    // between processes); returns whether r is now pending.
    bool make_request(action_request r);
    // The number of the service's other instances that are runnable.
    int backups_available() const;
    // The instance line of the info records ("I service state mode unblocked
    // initimeout runtimeout controlunblocked name restricted changed count");
    // bounded writer, returns the new position.
    char *print_status(char *pos, char *end) const;
    bool is_local() const;
    // A state change: counted, stamped and saved for a local instance, and
    // reported as a user message. Nothing happens when s is the current state.
    void setstate(service_state s);
    // A mode change, reported likewise; a local one arms the manual reminder.
    void setpriority(unsigned mode);
    // The operator's block (block requests, the start's force switch, the
    // state file): set when b. The unblocked flag that peers and listings
    // see is off while the operator's block or the monitors' gate holds.
    // Returns whether that flag changed; a local instance's change of
    // either is saved (the state file keeps the operator's block only).
    bool set_blocked(bool b);
    // The monitors' gate (monitor expressions): a monitor that finds its
    // condition true lifts this one only, never the operator's block.
    bool set_monitor_blocked(bool b);
    void set_controlblocked(bool b) { status.s_controlunblocked = !b; }
    // A restricted instance goes back to manual whenever the service becomes
    // active anywhere (unless that instance is stopping).
    void note_active_instance(st_instance *active_instance);
    void set_last_priority_change_sequence_number();

    long last_priority_change_sequence_number = 0;
    Monitor_expression *start_monitor_exp = nullptr;
    Monitor_expression *run_monitor_exp = nullptr;
    expression_value_t start_monitor_value = exp_unknown;
    expression_value_t run_monitor_value = exp_unknown;
    save_string *start_monitor_string_p = nullptr;
    save_string *run_monitor_string_p = nullptr;
    monitor_block_states monitor_block_state = mb_unknown;
    bool operator_blocked = false;  // set_blocked
    bool monitor_blocked = false;   // set_monitor_blocked
    service_state service_state_before_starting = unknown;
    st_machine *last_active_machine_before_starting = nullptr;
    // The state the instance had when it last became lost (its machine lost).
    service_state state_when_lost = unknown;
    // A local instance: what the last active instance it took over from had
    // been when its machine was lost, as this node saw it before starting.
    service_state taken_over_state_when_lost = unknown;
    name_value_pair *setenv = nullptr;
    extra_interface *extra_ip_devices = nullptr;
    bool manual_only = false;
    st_machine *machine = nullptr;
    st_service *service = nullptr;
    service_status status;
    time_t last_message = 0;  // monotonic (mono_now), as the countdown
    volatile int16_t initimeout = 0;
    volatile int16_t runtimeout = 0;
    std::string ipdev;
    bool ipdev_given = false;  // an IPDEVICE line was read for this record
    Monitor_symtab_node *ipdev_monitor = nullptr;
    volatile int request = no_request;
    std::vector<st_instance *> required_by;
    std::vector<st_instance *> inst_requires;
    std::vector<st_mountpoint *> mountpoints;
    const char *mount_check_failed = nullptr;
    const char *umount_check_failed = nullptr;
    unsigned message_flag = 0;
    static const unsigned no_servers = 1;
};

// One clustered service.
struct st_service {
    st_instance *active_instance() const { return active; }
    void set_active_instance(st_instance *instance) { active = instance; }
    // Starts the countdown at now (monotonic seconds, mono_now) when none
    // runs (now 0 only asks); returns its start time, 0 when none runs.
    time_t countdown_start_time(time_t now);
    void end_countdown() { countdown_start = 0; }

    st_instance *active = nullptr;
    time_t countdown_start = 0;
    std::string name, description, floatname;
    address_type floatname_type = type_unknown;
    std::optional<std::string> netmask;
    std::optional<std::string> option_string;
    uint16_t service_number = 0;
    std::vector<st_instance *> instances;  // in SERVER order
    st_instance *local_instance = nullptr;
    time_t last_active_time = 0;  // monotonic, compared with last_message
    std::vector<disc_heartbeat *> tagged_disc_heartbeats;  // not owned
    st_instance *last_active_instance = nullptr;
};

// One child the daemon waits for: a script or a request handler.
struct service_kid {
    service_kid();
    pid_t pid = 0;
    pid_t spid = 0;
    int index = -1;
    int attempt = 0;
    int signals_sent = 0;
    long timeout_beat = 0;
    service_kid *next = nullptr;
    script_request action = null_script;
    st_instance *instance = nullptr;
    kid_exit_code_t exit_status = kid_ok;
    kid_type_t type_of_kid = kid_is_service;
    int pipe_fd[2] = {-1, -1};
    // What a request child left in its pipe, taken when the child was reaped
    // (the pipe is closed then) and processed with the record's exit.
    std::string mailbox;
};

// Set by the daemon at start-up; null (the default) does nothing.
// Saves a local instance's state file; returns 0 on success.
extern int (*instance_save_hook)(st_instance *instance);
// Hands one event line (ending in a newline) to the event notifier.
extern void (*event_notify_hook)(const char *line);

// "start", "stop", "stop(bounce)", "abort", "panic", "(no script)", else
// "[Bad script_request, please report]".
const char *script_request_name(int request);

#endif
