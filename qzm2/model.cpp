// The small methods of the cluster model: status word accessors and names,
// state and mode changes with their reports, and the list helpers of the
// configuration's line objects.
#include "model.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <syslog.h>

#include <cstdlib>
#include <cstring>

#include "config.h"
#include "config_read.h"
#include "daemon_log.h"
#include "heartbeat.h"
#include "qzmlib/state_names.h"

// Carries the behaviour of the cluster model: who is up, what may run, and what happens when that
// changes. setstate and setpriority ignore a value that is already set, otherwise store it, pass a
// local instance to instance_save_hook and log the change; the block setters save without logging,
// and machine changes go to event_notify_hook. Both hooks start null, and changes made before they
// are set are neither saved nor notified. The rest manages the memory and order of the
// configuration's strings, addresses and lists.
int (*instance_save_hook)(st_instance *instance) = nullptr;
void (*event_notify_hook)(const char *line) = nullptr;

// ---- service_status ----

bool service_status::enabled() const
{
    return s_priority != mode_manual && s_unblocked && s_controlunblocked;
}

const char *service_status::state_name() const
{
    return service_state_name(s_state);
}

const char *service_status::service_mode_name() const
{
    static const char *const names[3][3] = {
        {"manual/control-blocked", "manual/unblocked", "manual/blocked"},
        {"automatic/control-blocked", "automatic/unblocked", "automatic/blocked"},
        {"quickstart/control-blocked", "quickstart/unblocked", "quickstart/blocked"},
    };
    // The mode is a row index, so the rows must follow the numeric order of the mode constants. A
    // stored value above mode_quickstart, such as 7, is shown as automatic instead of reading past
    // the table.
    unsigned mode = s_priority;
    if (mode > mode_quickstart)
        mode = mode_automatic;
    // The control block wins: with it in force column 0 is chosen, whatever s_unblocked says.
    unsigned block = !s_controlunblocked ? 0 : s_unblocked ? 1 : 2;
    return names[mode][block];
}

void service_status::init(unsigned n)
{
    // Only the low 16 bits are kept, so 65537 would become 1. clear() does not touch the number
    // and can reset a status that is in use.
    s_inumber = n & 0xFFFFu;
    clear();
}

void service_status::clear()
{
    // Both blocks start lifted, yet enabled() is false after a clear because the mode is manual.
    s_priority = mode_manual;
    s_state = unknown;
    s_unblocked = 1;
    s_controlunblocked = 1;
    last_changed = 0;
    changecount = 0;
}

// ---- save_string ----

const char *save_string::set(const char *text)
{
    if (text == nullptr) {
        clear();
        return nullptr;
    }
    size_t length = strlen(text);
    // Equality must grow the buffer too, as the NUL needs a byte: a size of 6 holds 5 characters,
    // and a text of 6 leads to a size of 7. A shorter text reuses the buffer, so an earlier result
    // of set() then shows the new text.
    if (length >= string_buffer_size) {
        char *grown = static_cast<char *>(realloc(string_buffer, length + 1));
        // A failed realloc leaves the old block allocated; clear() frees it, so no old text is
        // left that could pass for the new one.
        if (grown == nullptr) {
            clear();
            return nullptr;
        }
        string_buffer = grown;
        string_buffer_size = length + 1;
    }
    memcpy(string_buffer, text, length + 1);
    return string_buffer;
}

void save_string::clear()
{
    // Resetting the size with the pointer makes the next set() allocate afresh.
    free(string_buffer);
    string_buffer = nullptr;
    string_buffer_size = 0;
}

// ---- line objects ----

name_value_pair *name_value_pair::reverse()
{
    return reverse_linked_list<name_value_pair, &name_value_pair::xnext>(this);
}

extra_address *extra_address::do_nreverse(extra_address *head)
{
    return reverse_linked_list<extra_address, &extra_address::next_link>(head);
}

// Puts the new entry at the head, so adding A, B, C leaves C, B, A; extra_address::do_nreverse
// turns such a list round. A null mask leaves the netmask unset.
void extra_interface::add_address(int type, const char *address, const char *mask)
{
    extra_address *entry = new extra_address;
    entry->address_type = type;
    entry->address = address;
    if (mask != nullptr)
        entry->netmask = mask;
    entry->next_link = address_list;
    address_list = entry;
}

extra_interface *extra_interface::do_nreverse(extra_interface *head)
{
    return reverse_linked_list<extra_interface, &extra_interface::next_link>(head);
}

void extra_interface::clear()
{
    // The next link is read before the delete, since the entry is gone afterwards. The interface's
    // own next_link is left alone, so it stays in its list.
    while (address_list != nullptr) {
        extra_address *following = address_list->next_link;
        delete address_list;
        address_list = following;
    }
    ifname.clear();
}

Ipaddress::Ipaddress(const char *text) : user_string(text != nullptr ? text : "")
{
    // Until parse_address succeeds the address is all zero, and until set_port is called so is the
    // port.
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
}

int Ipaddress::parse_address(const char *text)
{
    struct hostent *entry = config_gethost(text, 0);
    // Only a 4-byte IPv4 result is accepted, and its first address is taken. On failure the return
    // is 0 and the earlier address stays. The bytes are already in network order, unlike the port,
    // which set_port converts.
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_length != 4 || entry->h_addr_list == nullptr ||
        entry->h_addr_list[0] == nullptr)
        return 0;
    memcpy(&sin.sin_addr, entry->h_addr_list[0], 4);
    return 1;
}

void Ipaddress::set_port(int port_number)
{
    sin.sin_port = htons(static_cast<uint16_t>(port_number));
}

// ---- st_machine ----

st_machine::st_machine()
{
    memset(&ip_address_u, 0, sizeof ip_address_u);
    ip_address_u.sin.sin_family = AF_INET;
}

st_machine::~st_machine()
{
    // The machine owns the links in its three lists, so pointers to them held elsewhere dangle
    // once it is destroyed.
    for (net_heartbeat *beat : net_beat)
        delete beat;
    for (disc_heartbeat *beat : disc_beat)
        delete beat;
    for (serial_heartbeat *beat : serial_beat)
        delete beat;
}

expression_value_t st_machine::boolean_value()
{
    switch (mstate) {
    case up:
        return exp_true;
    case down:
        return exp_false;
    case never_seen:
    case disc_check:
    case disc_resume_check:
        // A peer never heard of reads unknown in the first two polls only.
        return config.sequence_num > 2 ? exp_false : exp_unknown;
    }
    return exp_unknown;
}

const char *st_machine::boolean_value_definition()
{
    // Built on first use and then kept, so a later change of the name does not show. The limit of
    // 98 includes the 8 characters of "MACHINE/", which leaves 90 for the name.
    if (value_definition.empty())
        value_definition = std::string("MACHINE/").append(name).substr(0, 98);
    return value_definition.c_str();
}

void st_machine::set_machine_state(heartbeat_state s)
{
    if (s != mstate)
        change_state(s);
}

void st_machine::change_state(heartbeat_state s)
{
    // Stored before the hook runs, so that a hook reading the machine sees the new state. The line
    // passed to it lives only for the call and must be copied to be kept.
    mstate = s;
    if (event_notify_hook != nullptr) {
        std::string line = "EM " + name + " " + heartbeat_state_name(s) + "\n";
        event_notify_hook(line.c_str());
    }
}

// ---- st_instance ----

st_instance::st_instance()
{
    status.init(0);
}

st_instance::~st_instance() = default;

void st_instance::_init()
{
    *this = st_instance();
    // Created after the assignment above, which would otherwise overwrite both pointers with those
    // of a fresh object.
    start_monitor_string_p = new save_string;
    run_monitor_string_p = new save_string;
}

bool st_instance::is_local() const
{
    // The null test matters when config.machine is null as well: an instance without a machine
    // would otherwise count as local.
    return machine != nullptr && machine == config.machine;
}

bool st_instance::is_runnable() const
{
    if (!status.enabled() || machine == nullptr || machine->state() != up)
        return false;
    // Only these four states bar an instance; one whose state is unknown is runnable if it is
    // enabled and its machine is up.
    switch (status.state()) {
    case panicked:
    case broken_safe:
    case broken_site_safe:
    case broken_unsafe:
        return false;
    default:
        return true;
    }
}

bool st_instance::make_request(action_request r)
{
    // Compare-and-set from "none": the record lives in the shared segment,
    // and of two request children posting at once only one may win.
    int expected = no_request;
    int *slot = const_cast<int *>(&request);
    __atomic_compare_exchange_n(slot, &expected, static_cast<int>(r), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    // The slot is read again instead of using the exchange's result, so asking for the request
    // already pending also returns true, while a different pending one gives false.
    return __atomic_load_n(slot, __ATOMIC_SEQ_CST) == static_cast<int>(r);
}

int st_instance::backups_available() const
{
    int count = 0;
    if (service == nullptr)
        return 0;
    for (const st_instance *other : service->instances)
        if (other != this && other->is_runnable())
            count++;
    return count;
}

void st_instance::set_last_priority_change_sequence_number()
{
    last_priority_change_sequence_number = config.sequence_num;
}

void st_instance::setstate(service_state s)
{
    service_state was = status.state();
    if (s == was)
        return;
    status.s_state = s;
    status.changecount++;
    // Remembers the state before the loss. A repeated change to lost returns above, so it cannot
    // replace that with lost itself.
    if (s == lost)
        state_when_lost = was;
    int severity = LOG_INFO;
    if (is_local()) {
        // Set before the hook, so that what is saved carries the new time. Instances on other
        // nodes keep their last_changed and are logged at the lower severity.
        status.last_changed = time(nullptr);
        if (instance_save_hook != nullptr)
            instance_save_hook(this);
        severity = LOG_NOTICE;
    }
    make_log(severity, "Service %s is now %s on %s (was %s)", service->name.c_str(), service_state_name(s),
             machine->name.c_str(), service_state_name(was));
}

void st_instance::setpriority(unsigned mode)
{
    unsigned was = status.priority();
    if (mode == was)
        return;
    status.s_priority = mode & 0xFu;
    int severity = LOG_INFO;
    if (is_local()) {
        set_last_priority_change_sequence_number();
        if (instance_save_hook != nullptr)
            instance_save_hook(this);
        severity = LOG_NOTICE;
    }
    make_log(severity, "Service %s is now %s on %s (was %s)", service->name.c_str(), service_priority_name(mode),
             machine->name.c_str(), service_priority_name(was));
}

// The two blocks are kept apart so that neither lifts the other: an
// operator who blocks an instance whose monitors are healthy must still find
// it blocked after the next poll, and after a failover.
static bool publish_block(st_instance *inst, bool operator_changed)
{
    bool unblocked_now = !(inst->operator_blocked || inst->monitor_blocked);
    bool changed = inst->status.unblocked() != unblocked_now;
    inst->status.s_unblocked = unblocked_now;
    // An operator's change is saved even when the combined bit does not move. If the monitor
    // already blocks and the operator blocks too, s_unblocked stays 0, but the hook still runs for
    // a local instance. The return value reports the combined bit alone, so it is false in that
    // case.
    if ((changed || operator_changed) && inst->is_local() && instance_save_hook != nullptr)
        instance_save_hook(inst);
    return changed;
}

bool st_instance::set_blocked(bool b)
{
    bool operator_changed = operator_blocked != b;
    operator_blocked = b;
    return publish_block(this, operator_changed);
}

bool st_instance::set_monitor_blocked(bool b)
{
    monitor_blocked = b;
    return publish_block(this, false);
}

void st_instance::note_active_instance(st_instance *active_instance)
{
    // Acts only on an instance marked manual_only that is not yet in manual mode, and leaves it
    // alone while the active instance is stopping.
    if (!manual_only || status.priority() == mode_manual || active_instance == nullptr ||
        active_instance->status.state() == stopping)
        return;
    debug(0, "Restricted service %s is now %s on %s, forcing manual", service->name.c_str(),
          active_instance->status.state_name(), active_instance->machine->name.c_str());
    setpriority(mode_manual);
}

// ---- st_service ----

time_t st_service::countdown_start_time(time_t now)
{
    // The first non-zero time starts the countdown and later calls do not move it: calls with 100
    // and then 105 both return 100. Passing 0 only asks and returns 0 if nothing has started.
    if (now != 0 && countdown_start == 0) {
        debug(3, "%s.start_countdown(%ld)", name.c_str(), static_cast<long>(now));
        countdown_start = now;
    }
    return countdown_start;
}

// ---- service_kid ----

service_kid::service_kid()
{
    // Turns the time-out into a poll number: with a time-out of 60, a poll time of 10 and sequence
    // number 100 it is 106. The test also prevents a division by zero, and if either value is zero
    // timeout_beat is not set here.
    if (config.script_timeout != 0 && config.poll_time != 0)
        timeout_beat = config.sequence_num + config.script_timeout / config.poll_time;
}

const char *script_request_name(int request)
{
    // Returns constant strings and not null, even for a value outside the list, so the result can
    // go straight into a log format.
    switch (request) {
    case start_script:
        return "start";
    case stop_script:
        return "stop";
    case bounce_script:
        return "stop(bounce)";
    case abort_script:
        return "abort";
    case panic_script:
        return "panic";
    case null_script:
        return "(no script)";
    default:
        return "[Bad script_request, please report]";
    }
}
