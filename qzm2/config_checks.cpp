// The checks that follow a clean parse and the state derived from the model:
// heartbeat ids and their table, the links that end at this machine, the
// mutual-heartbeat check of every service, the relay monitor table and the
// disc heartbeat verification text.
#include <cstdlib>
#include <cstring>

#include "config.h"
#include "config_read.h"
#include "daemon_log.h"
#include "heartbeat.h"
#include "qzmlib/process.h"
#include "status_block.h"

// After a parse without errors, the model in the global config is linked and checked, and each
// step hands back a count of problems that get_config_info adds up for its caller.
// check_config_info drives the linking: it numbers the heartbeats, sorts out those that end at
// this host, then looks at relay monitors and service coverage. The tables built here hold
// pointers into the parsed model rather than copies, and linking rebuilds its tables from scratch
// on each run. A problem is logged and counted, and the remaining checks still run, so one pass
// can report several.
static const char *plural(unsigned count)
{
    return count == 1 ? "" : "s";
}

// The lead of the text disc heartbeats write into their check block; every
// node of a cluster must use the same.
static const char disc_verification_lead[] = "QZM disc heartbeat verification block for ";
static const size_t disc_verification_limit = 4095;

// Returns 0 for a good file, a negative value when it can't be read, or the number of errors;
// config_check_mode turns anything but 0 into exit status 1.
int get_config_info(const char *Filename, int Use_shared_memory, FILE *copy_config_file)
{
    config.sequence_num = 0;
    int result = read_config_file(Filename, Use_shared_memory, copy_config_file);
    if (result == 0) {
        debug(0, "Configuration file parsed OK, CRC is 0x%04x\n", config.config_file_crc);
        // Reached only when the parse found no error. Both results are added, so one check's error
        // doesn't hide the other's.
        result = check_config_info() + process_config_file_info();
    }
    if (result < 0)
        debug(0, "Can't read config file %s", Filename);
    else if (result > 0)
        debug(0, "%d parse error%s detected in config file.\n", result, plural(static_cast<unsigned>(result)));
    // Runs whatever the result was. The hook may be null, as config_check_text makes it for the
    // length of its check.
    if (config_tagged_interface_setup != nullptr)
        config_tagged_interface_setup(Use_shared_memory);
    make_monitor_expression_variable_list();
    return result;
}

int check_config_info()
{
    int errors = 0;
    config.machine_count = static_cast<int>(config.machines.size());
    unsigned unknown_peers = link_heartbeats();
    if (unknown_peers > 0) {
        debug(0, "Config error: %u heartbeat%s to unknown machines.", unknown_peers, plural(unknown_peers));
        errors += static_cast<int>(unknown_peers);
    }
    // Null when this host has no section in the file; the checks below still cover the other
    // machines.
    if (config.machine != nullptr) {
        config.machine->set_machine_state(up);
        link_local_services();
        for (serial_heartbeat *beat : config.machine->serial_beat) {
            unsigned char *buffer =
                static_cast<unsigned char *>(calloc(1, serial_heartbeat::receive_buffer_size));
            if (buffer == nullptr)
                nomem(__FILE__, __LINE__);
            beat->init(buffer, serial_heartbeat::receive_buffer_size);
        }
    }
    errors += static_cast<int>(make_relay_monitor_table());
    // However many directions lack a heartbeat, they add one error here; the lines logged by the
    // check name each of them.
    if (check_service_heartbeats() > 0) {
        debug(0, "E0014: Service(s) configured on hosts which have no mutual heartbeats.\n");
        errors++;
    }
    return errors;
}

// Gives the heartbeat the next id and finds its peer; counts an unknown one.
static bool link_one(heartbeat *beat, unsigned *next_id, st_machine *machine, const char *kind)
{
    // The id and table slot are taken before the peer is looked up, so a heartbeat to an unknown
    // machine still uses up a number and id always equals table index.
    beat->id = static_cast<int>(*next_id);
    config.heartbeat[(*next_id)++] = beat;
    st_machine *peer = beat->dest_machine();
    if (peer == nullptr) {
        debug(0, "%s heartbeat from %s to unknown machine %s\n", kind, machine->name.c_str(), beat->remote_name.c_str());
        beat->dump(stderr);
        return false;
    }
    // Only heartbeats arriving at this machine get a zeroed status block here. Freeing the old one
    // first keeps a repeated linking from leaking it.
    if (peer == config.machine) {
        free(beat->status);
        beat->status = static_cast<status_block *>(calloc(1, sizeof(status_block)));
        if (beat->status == nullptr)
            nomem(__FILE__, __LINE__);
        if (Debugbool >= 1)
            beat->dump(stderr);
    } else if (Debugbool >= (machine == config.machine ? 1 : 2)) {
        beat->dump(stderr);
    }
    return true;
}

// Ids follow the machines' order and, within a machine, net, then disc, then serial. If the first
// machine has two net and one disc heartbeat, they get 0, 1 and 2, and the next machine starts at
// 3. Returns the number of heartbeats with unknown peers.
unsigned link_heartbeats()
{
    unsigned unknown = 0, next_id = 0;
    config.incoming_net_heartbeats = config.incoming_disc_heartbeats = config.incoming_serial_heartbeats = 0;
    config.net_beat_in.clear();
    config.disc_beat_in.clear();
    config.serial_beat_in.clear();
    config.heartbeat.assign(config.heartbeat_count, nullptr);
    for (st_machine *machine : config.machines) {
        machine->best_heartbeat = nullptr;
        for (net_heartbeat *beat : machine->net_beat) {
            // The table has heartbeat_count slots, so this bound keeps link_one from writing past
            // its end.
            if (next_id >= config.heartbeat_count)
                break;
            if (!link_one(beat, &next_id, machine, "Net")) {
                unknown++;
                continue;
            }
            // Without a network name of its own in the file, the heartbeat goes to the peer's
            // address. The peer is known to exist here, since link_one succeeded.
            if (!beat->remote_netname_given)
                beat->remote_netname = beat->dest_machine()->address_string;
            if (beat->dest_machine() == config.machine) {
                config.net_beat_in.push_back(beat);
                config.incoming_net_heartbeats++;
            }
        }
        for (disc_heartbeat *beat : machine->disc_beat) {
            if (next_id >= config.heartbeat_count)
                break;
            if (!link_one(beat, &next_id, machine, "Disc")) {
                unknown++;
                continue;
            }
            if (beat->dest_machine() == config.machine) {
                config.disc_beat_in.push_back(beat);
                config.incoming_disc_heartbeats++;
            }
        }
        for (serial_heartbeat *beat : machine->serial_beat) {
            if (next_id >= config.heartbeat_count)
                break;
            if (!link_one(beat, &next_id, machine, "Serial")) {
                unknown++;
                continue;
            }
            if (beat->dest_machine() == config.machine) {
                config.serial_beat_in.push_back(beat);
                config.incoming_serial_heartbeats++;
            }
        }
    }
    return unknown;
}

void link_local_services()
{
    if (config.machine == nullptr)
        return;
    // Lets a service reach its instance on this host directly; services without one are not
    // touched.
    for (st_instance *instance : config.machine->instances)
        instance->service->local_instance = instance;
}

// The heartbeat lines of `from`'s section whose peer is `to`.
static unsigned heartbeats_between(st_machine *from, st_machine *to)
{
    // Each comparison adds 1 or 0, so heartbeats of all three kinds count alike.
    unsigned count = 0;
    for (net_heartbeat *beat : from->net_beat)
        count += beat->dest_machine() == to;
    for (disc_heartbeat *beat : from->disc_beat)
        count += beat->dest_machine() == to;
    for (serial_heartbeat *beat : from->serial_beat)
        count += beat->dest_machine() == to;
    return count;
}

// Looks at each direction separately. For a service on A and B where only A's section has a
// heartbeat to B, the pass for B finds 1, but the pass for A finds none from B, and the result is
// 1. A pair sharing several services is counted once for each.
unsigned check_service_heartbeats()
{
    unsigned missing = 0;
    for (st_machine *machine : config.machines) {
        for (st_instance *instance : machine->instances) {
            for (st_instance *other : instance->service->instances) {
                st_machine *sender = other->machine;
                if (sender == machine)
                    continue;
                unsigned count = heartbeats_between(sender, machine);
                const char *service = instance->service->name.c_str();
                if (count == 0) {
                    debug(0, "No heartbeat for %s from %s to %s\n", service, sender->name.c_str(),
                          machine->name.c_str());
                    missing++;
                }
                debug(1, "%u heartbeat%s for %s from %s to %s\n", count, plural(count), service,
                      sender->name.c_str(), machine->name.c_str());
            }
        }
    }
    return missing;
}

// Places each monitor at its own index, whatever the list order; an index outside the table is
// logged, counted and skipped. A slot that no monitor claims stays null.
unsigned make_relay_monitor_table()
{
    unsigned errors = 0;
    config.relay_monitor_table.assign(config.relay_monitor_count, nullptr);
    for (Relay_monitor *monitor = config.relay_monitor_list; monitor != nullptr; monitor = monitor->next) {
        if (monitor->index >= config.relay_monitor_count) {
            debug(0, "relay_monitor entry index (%u) >= config.relay_monitor_count (%ud)", monitor->index,
                  config.relay_monitor_count);
            errors++;
            continue;
        }
        config.relay_monitor_table[monitor->index] = monitor;
    }
    return errors;
}

// Builds the text from the lead, product and cluster name. The lead has 42 characters, so with
// product "QZM-5" a cluster name of up to 4048 fits; a longer one is cut at the limit and counts
// as one error.
int process_config_file_info()
{
    std::string text = std::string(disc_verification_lead) + config.product + config.clustername;
    if (text.size() > disc_verification_limit) {
        config.disc_hb_verification_string = text.substr(0, disc_verification_limit);
        return 1;
    }
    config.disc_hb_verification_string = text;
    return 0;
}
