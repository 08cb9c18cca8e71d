// The peers' instance states, taken in from their status blocks, and the
// guards that keep a service from running twice: the split-brain reaction
// (panic, and with etc/.vcnt an immediate reboot of the node that did not take
// the service over), the start-up gate against peers running another
// configuration, and the same reaction where such a peer, whose blocks are
// never taken in, may run a service of this node unseen.
#include "peer_states.h"

#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "config.h"
#include "daemon_log.h"
#include "daemon_seams.h"
#include "heartbeat.h"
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

void bad_heartbeats_t::log_unread_peer(const char *machine)
{
    if (service_startup_ok(nullptr))
        sys_log(LOG_CRIT, "Lost contact with %s, but its daemon is heard: its heartbeats are refused as out of "
                          "sequence, service startups held",
                machine);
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

// What a split brain does to the local instance.  With etc/.vcnt the node
// that kept the service through the partition reboots at once, and the one
// that took it over (spared) leaves that to its peer; then the local
// instance is panicked unless it is already.
static void split_brain_reaction(st_instance *local, const st_machine *peer, bool spared)
{
    if (config.running_on_vcenter) {
        if (local->status.is_active() && !spared) {
            sys_log(LOG_EMERG, "running uadmin(1,1,0) to panic this host");
            split_brain_reboot();
        } else {
            debug(0, "Remote host %s should panic", peer->name.c_str());
        }
    }
    service_state state = local->status.state();
    if (state != panicked && state != panicking && local->status.is_active())
        service_script_runner(local, panic_script, 0);
}

// Split brain: `peer` (just copied in, active) while the remembered active
// instance is another active one and this machine serves the service too.
static void split_brain(st_instance *peer, st_instance *remembered, st_instance *local)
{
    st_service *service = peer->service;
    if (!(peer->status.state() == panicked && remembered->status.state() == panicked))
        debug(0, "Service %s %s on %s, and %s on %s", service->name.c_str(), peer->status.state_name(),
              peer->machine->name.c_str(), remembered->status.state_name(), remembered->machine->name.c_str());
    // The node that took the service over from a lost peer is spared; the
    // one that kept it through the partition goes.
    split_brain_reaction(local, peer->machine, local->service_state_before_starting == lost);
}

unreadable_peers_t unreadable_peers;

namespace {

const st_machine *peer_named(const char *hostname)
{
    size_t length = strnlen(hostname, sizeof status_block::hostname);
    for (const st_machine *m : config.machines)
        if (m != config.machine && m->name.size() == length && memcmp(m->name.data(), hostname, length) == 0)
            return m;
    return nullptr;
}

bool listed(const std::vector<unreadable_peers_t::unseen_peer> &peers, const st_machine *m)
{
    for (const auto &p : peers)
        if (p.peer == m)
            return true;
    return false;
}

// The peers serving the local instance's service that this node cannot read
// now.
template <typename Take>
void unread_servers(const st_instance *local, Take take)
{
    for (const st_instance *i : local->service->instances)
        if (i != local && i->machine != nullptr && i->machine != config.machine && i->machine->mstate != up)
            take(i);
}

void possible_split_brain(st_instance *local, const unreadable_peers_t::unseen_peer &p, uint16_t crc)
{
    service_state state = local->status.state();
    if (state == panicked || state == panicking)
        return;  // nothing of it runs here any more
    const char *service = local->service->name.c_str();
    const char *peer = p.peer->name.c_str();
    if (p.started_here)
        sys_log(LOG_CRIT,
                "Possible split brain: service %s is %s here and may be active on %s, which runs another configuration "
                "(CRC=%x) that this node cannot read; %s was started here while %s was not heard",
                service, local->status.state_name(), peer, crc, service, peer);
    else
        sys_log(LOG_CRIT,
                "Possible split brain: service %s is %s here and may be active on %s, which runs another configuration "
                "(CRC=%x) that this node cannot read; this node did not run for %ld s",
                service, local->status.state_name(), peer, crc, p.stalled_for);
    // The node that started the service took it over; a stalled one kept it
    // (unless it had taken it over from a lost peer itself).
    split_brain_reaction(local, p.peer, p.started_here || local->service_state_before_starting == lost);
}

} // namespace

// Whether a block whose records were read shows any instance of its sender
// active: a peer that reports none runs no service at all, whatever its
// file numbers them.
static bool reports_active(const status_block *block)
{
    unsigned count = block->service_count();
    if (count > static_cast<unsigned>(status_block_max_services))
        return true;  // more than a block holds: not all of them were read
    for (unsigned i = 0; i < count; ++i)
        if ((active_state_mask >> (block->service[i].state() & 0xFu)) & 1u)
            return true;
    return false;
}

void unreadable_peers_t::take_in(const status_block *block, const char *type, const char *source,
                                 const st_machine *sender, bool records_seen)
{
    bad_heartbeats.log_bad_heartbeat(block, type, source);
    // Only the machine that sent it speaks for itself: a block that names
    // another (a user on one peer writing another's name) is no word of
    // that one.
    const st_machine *peer = peer_named(block->hostname);
    if (peer == nullptr || peer != sender)
        return;
    // A peer whose block shows every instance of it inactive runs nothing
    // here either (a node that came back on the new file and started no
    // service): it is no second owner, until a block of it says otherwise.
    if (records_seen && !reports_active(block))
        return;
    heard[peer] = block->config_crc;
}

void unreadable_peers_t::note_local_start(const st_instance *local)
{
    std::vector<unseen_peer> peers;
    unread_servers(local, [&](const st_instance *i) {
        // A peer gone with the halt flag stopped its services first.
        if (i->status.state() != halted)
            peers.push_back({i->machine, true, 0});
    });
    if (peers.empty())
        unseen.erase(local);
    else
        unseen[local] = std::move(peers);
}

void unreadable_peers_t::seen_again(const st_machine *m)
{
    for (auto it = unseen.begin(); it != unseen.end();) {
        std::erase_if(it->second, [m](const unseen_peer &p) { return p.peer == m; });
        it = it->second.empty() ? unseen.erase(it) : std::next(it);
    }
}

// This node did not run for `seconds`: a peer it cannot read may have taken
// any of its active services over meanwhile, as a peer takes a silent node
// for lost.
void unreadable_peers_t::mark_stall(long seconds)
{
    if (config.machine == nullptr)
        return;
    for (st_instance *local : config.machine->instances) {
        if (!local->status.is_active())
            continue;
        std::vector<unseen_peer> peers = unseen[local];
        unread_servers(local, [&](const st_instance *i) {
            if (!listed(peers, i->machine))
                peers.push_back({i->machine, false, seconds});
        });
        if (peers.empty())
            unseen.erase(local);
        else
            unseen[local] = std::move(peers);
    }
}

void unreadable_peers_t::check(long unread_for)
{
    if (unread_for > config.heartbeat_timeout)
        mark_stall(unread_for);
    if (heard.empty())
        return;
    std::map<const st_machine *, uint16_t> now_heard;
    now_heard.swap(heard);
    for (auto it = unseen.begin(); it != unseen.end();) {
        auto *local = const_cast<st_instance *>(it->first);
        std::vector<unseen_peer> &peers = it->second;
        if (!local->status.is_active())
            peers.clear();  // a later start notes its peers afresh
        for (size_t k = 0; k < peers.size();) {
            auto h = now_heard.find(peers[k].peer);
            if (h == now_heard.end() || peers[k].peer->mstate == up) {
                ++k;
                continue;
            }
            unseen_peer p = peers[k];
            peers.erase(peers.begin() + static_cast<std::ptrdiff_t>(k));
            possible_split_brain(local, p, h->second);
        }
        it = peers.empty() ? unseen.erase(it) : std::next(it);
    }
}

// A restart must not forget what it cannot learn again: the new daemon
// cannot read these peers either, and the service it keeps running was
// started here, or kept through a stall, while they were not heard.
std::string unreadable_peers_t::hand_over_text() const
{
    std::string text;
    for (const auto &[local, peers] : unseen) {
        if (!local->status.is_active())
            continue;
        for (const unseen_peer &p : peers)
            text += "unseen " + local->service->name + " " + p.peer->name +
                    (p.started_here ? std::string(" started") : " stalled " + std::to_string(p.stalled_for)) + "\n";
    }
    return text;
}

void unreadable_peers_t::take_handed_over(const std::string &text)
{
    if (config.machine == nullptr)
        return;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        char service[128], peer[128], how[16];
        long seconds = 0;
        std::string line = text.substr(start, end - start);
        start = end + 1;
        int fields = sscanf(line.c_str(), "unseen %127s %127s %15s %ld", service, peer, how, &seconds);
        bool started = fields == 3 && strcmp(how, "started") == 0;
        if (!started && !(fields == 4 && strcmp(how, "stalled") == 0))
            continue;
        st_instance *local = nullptr;
        for (st_instance *i : config.machine->instances)
            if (i->service->name == service)
                local = i;
        if (local == nullptr || !local->status.is_active())
            continue;
        for (const st_instance *i : local->service->instances) {
            if (i == local || i->machine == nullptr || i->machine == config.machine || i->machine->name != peer)
                continue;
            std::vector<unseen_peer> &peers = unseen[local];
            if (!listed(peers, i->machine))
                peers.push_back({i->machine, started, started ? 0 : seconds});
        }
    }
}

void take_in_unreadable_block(const status_block *block, const char *type, const char *source,
                              const st_machine *sender, bool records_seen)
{
    unreadable_peers.take_in(block, type, source, sender, records_seen);
}

void note_local_start(const st_instance *local)
{
    unreadable_peers.note_local_start(local);
}

void check_unreadable_peers(long unread_for)
{
    unreadable_peers.check(unread_for);
}

std::string unreadable_peers_hand_over()
{
    return unreadable_peers.hand_over_text();
}

void unreadable_peers_taken_over(const std::string &text)
{
    unreadable_peers.take_handed_over(text);
}

void extract_service_info(st_machine *m)
{
    auto *block = static_cast<status_block *>(m->status);
    if (block == nullptr)
        return;
    unreadable_peers.seen_again(m);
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
        st_service *service = peer->service;
        st_instance *local = service->local_instance;
        service_status incoming = peer->status;
        incoming.s_inumber = entry.inumber() & 0xFFFFu;
        incoming.s_priority = entry.priority() & 0xFu;
        incoming.s_state = entry.state() & 0xFu;
        incoming.s_unblocked = entry.unblocked();
        incoming.s_controlunblocked = entry.controlunblocked();
        incoming.last_changed = static_cast<time_t>(entry.last_changed);
        incoming.changecount = entry.changecount;
        if (local != nullptr)
            report_service_state_change(peer, incoming);
        peer->status = incoming;
        if (!peer->status.is_active())
            continue;
        st_instance *remembered = service->active;
        // A daemon that has just started knows its own running instance
        // from its state file before any poll has remembered it: a peer
        // found active then is a second owner all the same.
        if (remembered == nullptr && local != nullptr && local->status.is_active())
            remembered = local;
        if (local != nullptr && remembered != nullptr && remembered != peer && remembered->status.is_active())
            split_brain(peer, remembered, local);
        service->active = peer;
        service->last_active_time = mono_now;  // compared with last_message
    }
    m->status = nullptr;
}

// The heartbeat intake hands accepted blocks and the blocks it cannot take
// in over through its hooks, and asks for the decision on unreadable peers
// once per poll.
#if __has_include("heartbeat_daemon.h")
#include "heartbeat_daemon.h"
namespace {
void check_unreadable_peers_at_poll(int64_t unread_for)
{
    check_unreadable_peers(static_cast<long>(unread_for));
}
void gate_unread_peer(const st_machine *m)
{
    bad_heartbeats.log_unread_peer(m->name.c_str());
}
struct install_peer_state_hooks {
    install_peer_state_hooks()
    {
        extract_service_info_hook = extract_service_info;
        bad_heartbeat_gate_hook = take_in_unreadable_block;
        unread_peer_gate_hook = gate_unread_peer;
        unreadable_peers_hook = check_unreadable_peers_at_poll;
    }
} installer;
} // namespace
#endif
