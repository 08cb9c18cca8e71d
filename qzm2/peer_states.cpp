// The peers' instance states, taken in from their status blocks, and the
// guards that keep a service from running twice: the split-brain reaction
// (panic, and with etc/.vcnt an immediate reboot of the node that did not take
// the service over) and the start-up gate against peers this node hears but
// cannot read.  What each input leads to is decided in peer_decision.
#include "peer_states.h"

#include <syslog.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "config.h"
#include "daemon_log.h"
#include "daemon_seams.h"
#include "heartbeat.h"
#include "peer_decision.h"
#include "platform_reboot.h"
#include "qzmlib/state_names.h"
#include "service_state.h"
#include "shared_segment.h"
#include "signals.h"
#include "status_block.h"

bad_heartbeats_t bad_heartbeats;

static void reboot_now()
{
    uadmin(A_REBOOT, AD_BOOT, 0);
}
void (*split_brain_reboot)(void) = reboot_now;

bool service_startup_ok(const st_service *service)
{
    return bad_heartbeats.service_startup_ok(service);
}

static bool holds(long last_serial_number)
{
    return last_serial_number != 0 &&
           config.sequence_num <= last_serial_number + bad_heartbeats_t::polls_since_last_bad_heartbeat;
}

bool bad_heartbeats_t::service_startup_ok(const st_service *)
{
    bool bad_crc = holds(last_bad_heartbeat_serial_number);
    bool allowed = !bad_crc && !holds(last_unread_peer_serial_number);
    if (allowed == bad_heartbeats_logged) {
        // The answer changed since it was last reported.
        if (allowed) {
            sys_log(LOG_CRIT, logged_for_unread_peer ? "No lost peer heard - service startups enabled"
                                                     : "No recent bad heartbeat CRC - service startups enabled");
            event_notify("EH 1\n");
        } else {
            logged_for_unread_peer = !bad_crc;
            sys_log(LOG_CRIT, logged_for_unread_peer ? "Lost peer heard - service startups disabled"
                                                     : "Bad config CRC in heartbeat(s) - service startups disabled");
            event_notify("EH 0\n");
        }
        bad_heartbeats_logged = !allowed;
    }
    return allowed;
}

void bad_heartbeats_t::log_unread_peer(const char *machine, bool contact_just_lost)
{
    // A peer lost a while ago whose daemon is heard again has most often
    // restarted: its first blocks are refused until the sequence check takes
    // the new run in.  Contact was not lost now, and the line says so.
    if (service_startup_ok(nullptr)) {
        if (contact_just_lost)
            sys_log(LOG_CRIT, "Lost contact with %s, but its daemon is heard: its heartbeats are refused as out of "
                              "sequence, service startups held",
                    machine);
        else
            sys_log(LOG_CRIT, "%s's daemon is heard again; its heartbeats are refused as out of sequence until its "
                              "restart is taken in, service startups held",
                    machine);
    }
    last_unread_peer_serial_number = config.sequence_num;
}

void bad_heartbeats_t::log_bad_heartbeat(const status_block *block, const char *type, const char *source)
{
    char host[17];
    memcpy(host, block->hostname, 16);
    host[16] = '\0';
    const long poll_time = config.poll_time > 0 ? config.poll_time : 1;
    bool critical = static_cast<long>(block->config_crc) != config.old_config_file_crc ||
                    config.sequence_num * poll_time >= 300;
    if (service_startup_ok(nullptr)) {
        if (critical) {
            sys_log(LOG_CRIT, "Bad config CRC in %s heartbeat from %s (\"%s\"), CRC=%x, expected %x", type, source,
                    host, block->config_crc, config.config_file_crc);
            if (config.hostname != config.machinename)
                sys_log(LOG_CRIT, "ie. the config file on %s is different from /opt/VNQ/QZM-5/etc/config here on %s (%s)",
                        source, config.machinename.c_str(), config.hostname.c_str());
            else
                sys_log(LOG_CRIT, "ie. the config file on %s is different from /opt/VNQ/QZM-5/etc/config here on %s",
                        source, config.machinename.c_str());
        } else {
            sys_log(LOG_NOTICE, "Old config CRC in %s heartbeat from %s (\"%s\"), CRC=%x, expected %x", type, source,
                    host, block->config_crc, config.config_file_crc);
            sys_log(LOG_NOTICE, "waiting for %s to update /opt/VNQ/QZM-5/etc/config", source);
        }
    }
    last_bad_heartbeat_serial_number = config.sequence_num;
}

void evaluate_bad_crc_gate()
{
    bad_heartbeats.service_startup_ok(nullptr);
}

bool service_starts_inhibited()
{
    return !bad_heartbeats.service_startup_ok(nullptr);
}

void report_service_state_change(st_instance *instance, const service_status &new_status)
{
    const service_status &old = instance->status;
    if (old.state() == new_status.state() && old.priority() == new_status.priority() &&
        old.unblocked() == new_status.unblocked())
        return;
    debug(0, "%s.%s %s/%s -> %s/%s", instance->machine->name.c_str(), instance->service->name.c_str(),
          old.state_name(), old.service_mode_name(), new_status.state_name(), new_status.service_mode_name());
}

static const char *heartbeat_type_of(unsigned id)
{
    if (id < config.heartbeat.size() && config.heartbeat[id] != nullptr)
        return config.heartbeat[id]->hb_type_name();
    return "unknown";
}

// What a split brain does to the local instance, as the decision says.
static void split_brain_reaction(st_instance *local, const st_machine *peer, const pd_output &what)
{
    debug(1, "Service %s: %s", local->service->name.c_str(), what.reason);
    if (what.action == pd_split_reboot) {
        sys_log(LOG_EMERG, "running uadmin(1,1,0) to panic this host");
        split_brain_reboot();
    } else if (config.running_on_vcenter) {
        debug(0, "Remote host %s should panic", peer->name.c_str());
    }
    service_state state = local->status.state();
    if (state != panicked && state != panicking && local->status.is_active())
        service_script_runner(local, panic_script, 0);
}

// One record of a peer's block, for the peer's instance `peer`, shown as
// `shown` (a block read, or records of another file taken in by name).
static void take_in_record(st_instance *peer, const hb_service_record &entry, pd_shown shown)
{
    st_service *service = peer->service;
    st_instance *local = service->local_instance;
    service_status incoming = peer->status;
    incoming.s_inumber = shown == pd_read ? entry.inumber() & 0xFFFFu : peer->status.inumber();
    incoming.s_priority = entry.priority() & 0xFu;
    incoming.s_state = entry.state() & 0xFu;
    incoming.s_unblocked = entry.unblocked();
    incoming.s_controlunblocked = entry.controlunblocked();
    incoming.last_changed = static_cast<time_t>(entry.last_changed);
    incoming.changecount = entry.changecount;
    if (local != nullptr)
        report_service_state_change(peer, incoming);
    peer->status = incoming;
    st_instance *remembered = service->active;
    // A daemon that has just started knows its own running instance
    // from its state file before any poll has remembered it: a peer
    // found active then is a second owner all the same.
    if (remembered == nullptr && local != nullptr && local->status.is_active())
        remembered = local;
    // The one remembered may be the peer's own instance, taken for lost and
    // back: an instance running here is a second owner all the same (it
    // started in the poll before, or the peer was read by name meanwhile).
    auto owner = [peer](const st_instance *i) {
        return i != nullptr && i != peer && i->status.is_active() && i->status.state() != panicked;
    };
    if (!owner(remembered) && owner(local))
        remembered = local;
    pd_input in;
    in.shown = shown;
    in.claim = pd_claim_of(peer->status.state());
    in.local = pd_local_of(local);
    in.other_owner = owner(remembered);
    in.took_over_from_lost = local != nullptr && local->service_state_before_starting == lost;
    // As this node knew the peer's instance when it took the service over
    // from it: a later loss of a link that flaps says nothing of the panic.
    in.panicked_when_lost = local != nullptr && local->last_active_machine_before_starting == peer->machine &&
                            (local->taken_over_state_when_lost == panicked ||
                             local->taken_over_state_when_lost == panicking);
    in.vcnt = config.running_on_vcenter;
    pd_output out = peer_decision(in);
    if (pd_split_brain(out.action)) {
        debug(0, "Service %s %s on %s, and %s on %s", service->name.c_str(), peer->status.state_name(),
              peer->machine->name.c_str(), remembered->status.state_name(), remembered->machine->name.c_str());
        split_brain_reaction(local, peer->machine, out);
    }
    if (!out.remember_peer)
        return;
    service->active = peer;
    service->last_active_time = mono_now;  // compared with last_message
}

namespace {

// A peer's name table: its configuration CRC and, per instance number of
// its file, the service's name; the services it left running unmonitored,
// with their state.
struct peer_names_t {
    uint16_t crc = 0;
    std::map<unsigned, std::string> numbered;
    std::map<std::string, unsigned> unnumbered;
};
std::map<std::string, peer_names_t> peer_names;

std::vector<std::pair<std::string, int>> left_running;

// The peers whose records were last taken in by name, and when (monotonic):
// such a peer is down for its links, so nothing else marks its instances
// lost when it falls silent.  And since when this node has run without a
// gap, as the links count it.
std::map<st_machine *, time_t> read_by_name_at;
time_t listening_since = 0;

// The instance of the service named on machine M, in this node's file.
st_instance *instance_named(const std::string &service, const st_machine *m)
{
    for (st_instance *i : m->instances)
        if (i->service != nullptr && i->service->name == service)
            return i;
    return nullptr;
}

} // namespace

// A block from a peer's daemon that this node cannot take in as it stands:
// another configuration CRC, or (records_seen false) an envelope no key
// here opens.  It holds starts back.  Its records decide nothing unless
// they can be mapped by name (the sender's name table for that CRC):
// anyone able to send from the peer's address could have sent the rest.
void take_in_unreadable_block(const status_block *block, const char *type, const char *source,
                              const st_machine *sender, bool records_seen)
{
    pd_input in;
    in.shown = records_seen ? pd_other_crc : pd_unopened;
    if (peer_decision(in).start_held)
        bad_heartbeats.log_bad_heartbeat(block, type, source);
    if (!records_seen || sender == nullptr || sender == config.machine)
        return;
    // The block names its sender as the sender's own file does: a name this
    // file gives another machine is not the sender's, and one it gives none
    // is the sender renamed by that file, which the transport told by its
    // address.  The name table is the sender's, under that name.
    const std::string named(block->hostname, strnlen(block->hostname, sizeof block->hostname));
    if (named != sender->name)
        for (const st_machine *m : config.machines)
            if (m->name == named)
                return;
    auto table = peer_names.find(named);
    if (table == peer_names.end() || table->second.crc != block->config_crc)
        return;
    unsigned count = std::min<unsigned>(block->service_count(), status_block_max_services);
    for (unsigned i = 0; i < count; ++i) {
        auto name = table->second.numbered.find(block->service[i].inumber());
        if (name == table->second.numbered.end())
            continue;
        if (st_instance *peer = instance_named(name->second, sender)) {
            take_in_record(peer, block->service[i], pd_read_by_name);
            read_by_name_at[peer->machine] = mono_now;
        }
    }
    for (const auto &[name, state] : table->second.unnumbered) {
        st_instance *peer = instance_named(name, sender);
        if (peer == nullptr)
            continue;
        hb_service_record entry{};
        entry.status_word = hb_service_record::make_word(0, mode_automatic, state, true, true);
        entry.last_changed = static_cast<int64_t>(peer->status.last_changed);
        entry.changecount = peer->status.changecount;
        take_in_record(peer, entry, pd_read_by_name);
        read_by_name_at[peer->machine] = mono_now;
    }
}

// A peer read by name and then silent for a time-out in which this node
// listened is lost, as its links would take it: its instances may be taken
// over.  One that comes up is read by its own blocks again.
void age_records_read_by_name(int64_t unread_for)
{
    if (unread_for != 0 || listening_since == 0)
        listening_since = mono_now;
    for (auto it = read_by_name_at.begin(); it != read_by_name_at.end();) {
        st_machine *m = it->first;
        bool silent = std::max(it->second, listening_since) + config.heartbeat_timeout < mono_now;
        if (m->mstate == up || silent) {
            if (m->mstate != up)
                for (st_instance *i : m->instances)
                    if (i->status.state() != halted)
                        i->setstate(lost);
            it = read_by_name_at.erase(it);
        } else {
            ++it;
        }
    }
}

bool peer_names_store(const unsigned char *data, size_t bytes, bool (*vouched)(const char *, const void *),
                      const void *context)
{
    char host[17];
    uint16_t crc = 0;
    std::vector<std::pair<unsigned, std::string>> entries;
    std::vector<std::pair<std::string, unsigned>> unnumbered;
    bool is_names = unpack_names(data, bytes, host, &crc, [&](unsigned inumber, unsigned state, const char *name,
                                                              size_t length) {
        if (inumber == names_unnumbered)
            unnumbered.emplace_back(std::string(name, length), state & 0xFu);
        else
            entries.emplace_back(inumber, std::string(name, length));
    });
    if (!is_names)
        return false;
    if (host[0] == '\0' || config.machinename == host || !vouched(host, context))
        return true;
    peer_names_t &table = peer_names[host];
    if (table.crc != crc) {
        table = peer_names_t();
        table.crc = crc;
        debug(1, "Name table of %s for configuration CRC %x taken in", host, crc);
    }
    for (auto &[number, name] : entries)
        table.numbered[number] = std::move(name);
    for (auto &[name, state] : unnumbered)
        table.unnumbered[name] = state;
    return true;
}

void note_left_running(const std::string &service, int state)
{
    left_running.emplace_back(service, state);
}

void forget_left_running()
{
    left_running.clear();
}

const std::vector<std::pair<std::string, int>> &left_running_services()
{
    return left_running;
}

bool peer_names_wanted()
{
    const long first_polls = 5;
    if (config.sequence_num <= first_polls)
        return true;
    if (bad_heartbeats.last_bad_heartbeat_serial_number != 0 &&
        config.sequence_num <= bad_heartbeats.last_bad_heartbeat_serial_number + first_polls)
        return true;
    for (const st_machine *m : config.machines)
        if (m != config.machine && m->mstate != up)
            return true;
    return false;
}

std::vector<name_entry> own_name_entries()
{
    std::vector<name_entry> entries;
    if (config.machine == nullptr)
        return entries;
    for (const st_instance *i : config.machine->instances)
        entries.push_back({i->status.inumber(), 0, i->service->name.c_str()});
    for (const auto &[name, state] : left_running)
        entries.push_back({names_unnumbered, static_cast<unsigned>(state), name.c_str()});
    return entries;
}

void extract_service_info(st_machine *m)
{
    auto *block = static_cast<status_block *>(m->status);
    if (block == nullptr)
        return;
    if (block->heartbeat_version == 3)
        remove_disc_heartbeat_disable_file();
    debug(5, "Using %s's service info from %s hb %d, seq. %ld", m->name.c_str(), heartbeat_type_of(block->heartbeat_id),
          block->heartbeat_id, static_cast<long>(block->sequence_num));
    m->server_halt_flag = block->server_halt();

    // At most 15 characters of the sender's name, for the lines below.
    char host[16];
    size_t host_length = strnlen(block->hostname, sizeof host - 1);
    memcpy(host, block->hostname, host_length);
    host[host_length] = '\0';
    int count = static_cast<int>(block->service_count());
    if (count > config.service_count) {
        debug(4, "Bad service status block count %d in %s heartbeat packet", count, host);
        count = config.service_count;
    }
    if (count > status_block_max_services)
        count = status_block_max_services;
    if (block->qzmmon_shutdown() && !(action_word_get() & QZM_ACTION_SHUTDOWN)) {
        debug(0, "%s shutdown flag received", config.product.c_str());
        action_word_set(QZM_ACTION_SHUTDOWN);
    }
    show_heartbeat_header(block);

    for (int i = count - 1; i >= 0; --i) {
        const hb_service_record &entry = block->service[i];
        unsigned number = entry.inumber();
        if (number >= static_cast<unsigned>(config.instance_count) || config.instance[number] == nullptr) {
            debug(0, "Bad service instance number %d in %s heartbeat packet", static_cast<int>(number), host);
            continue;
        }
        st_instance *peer = config.instance[number];
        if (peer->machine != m) {
            // A peer speaks only for its own instances; a number that names
            // another machine's (a peer on another configuration) must not
            // overwrite it, least of all one of ours.
            debug(0, "Service instance %d of %s.%s in %s heartbeat packet ignored", static_cast<int>(number),
                  peer->machine ? peer->machine->name.c_str() : "?", peer->service->name.c_str(), host);
            continue;
        }
        take_in_record(peer, entry, pd_read);
    }
    m->status = nullptr;
}

// The heartbeat intake hands accepted blocks and the blocks it cannot take
// in over through its hooks.
#if __has_include("heartbeat_daemon.h")
#include "heartbeat_daemon.h"
namespace {
void gate_unread_peer(const st_machine *m, bool contact_just_lost)
{
    pd_input in;
    in.shown = pd_unopened;
    if (peer_decision(in).start_held)
        bad_heartbeats.log_unread_peer(m->name.c_str(), contact_just_lost);
}
struct install_peer_state_hooks {
    install_peer_state_hooks()
    {
        extract_service_info_hook = extract_service_info;
        peer_states_poll_hook = age_records_read_by_name;
        bad_heartbeat_gate_hook = take_in_unreadable_block;
        unread_peer_gate_hook = gate_unread_peer;
    }
} installer;
} // namespace
#endif
