// The daemon's one configuration and run-time object, `config`: the global
// settings of the configuration file, the model the parser builds, the
// file's identity (CRC-16, SHA-1), the state derived after the parse, and
// the run-time members other parts of the daemon keep here.
//
// One per process; built before main and released at exit. Members other
// parts fill are grouped by who fills them.
#ifndef QZM2_CONFIG_H
#define QZM2_CONFIG_H

#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "heartbeat.h"
#include "model.h"
#include "monitor_expr.h"
#include "qzmlib/memory_pool.h"
#include "qzmlib/substitute.h"

// Limits of the model: the service table and the instance table.
constexpr int max_services = 64;
constexpr int max_instances = 2048;

// The value of network_protocols that stands for both address families.
constexpr int network_protocols_both = -1;

// Start-up options read by the disc heartbeats.
struct Options {
    int adjust_for_4k_discs = 0;
};
extern Options opt;

struct st_config {
    st_config();
    ~st_config();
    st_config(const st_config &) = delete;
    st_config &operator=(const st_config &) = delete;

    // Start-up and identity (filled by start-up before the parse).
    std::string product = "QZM-5";
    bool reopen_for_every_heartbeat_io = false;
    bool running_on_vcenter = false;
    std::vector<std::string> filtered_argv;
    std::string real_hostname, hostname, machinename;
    int default_tcp_port = 0, default_udp_port = 0;
    std::string qzmhome = "/opt/VNQ/QZM-5";
    Substitute_string_prefix ssp;  // rewrites the install path in log lines
    std::optional<std::string> release_version;
    int cluster_address_family = 0;
    pid_t master_pid = 0;
    time_t startup_time = 0;
    long old_config_file_crc = -1;

    // Global settings of the file.
    std::string clustername;
    std::optional<std::string> clusterdesc, clusterident;
    long serial_number = -1;
    time_t poll_time = 2;
    time_t heartbeat_timeout = 0;
    int min_service_timeout = 3;
    int max_script_tries = 10;
    int syslog_facility = 128;
    int script_timeout = 0;
    size_t eventq_size = 8192;
    std::optional<std::string> norlith_notify;
    bool hourlog = true;
    int network_protocols = network_protocols_both;
    long netbeat_source_port = 0, netbeat_dest_port = 0;
    int net_cipher = 0;
    int netif_up_probes = 0, netif_down_probes = 0;
    bool netmon_check_IFF_UP = false;
    int fcmon_probes = 0, fcmon_interval = 0;
    Relay_monitor *relay_monitor_list = nullptr;  // reverse file order until start-up reverses it
    unsigned relay_monitor_count = 0;
    std::vector<std::string> cluster_options;  // UI_HINT name=value entries

    // The model.
    bool bootstrap_mode = false;
    bool requires_used = false;
    st_machine *machine = nullptr;  // the local machine, null when this host has no section
    std::vector<st_machine *> machines;  // file order; owned
    int machine_count = 0;
    st_service *service[max_services] = {};  // by service number; owned
    int service_count = 0;
    st_instance *instance[max_instances] = {};  // by instance number
    int instance_count = 0;
    unsigned heartbeat_count = 0;
    Network_interfaces_with_monitor_tags *local_monitored_interfaces = nullptr;  // newest first
    void *tagged_interface_list = nullptr;  // first Tagged_interface (interface monitor)
    std::vector<With_boolean_value *> local_monitor_expression_variables;

    // The file's identity.
    uint16_t config_file_crc = 0;
    unsigned char config_file_digest[20] = {};
    int config_file_digest_length = 0;
    time_t config_file_mtime = 0;
    off_t config_file_size = 0;
    std::string heartbeat_cipher_keystring;
    std::string disc_hb_verification_string;

    // Derived after the parse.
    std::vector<::heartbeat *> heartbeat;  // by heartbeat id
    std::vector<net_heartbeat *> net_beat_in;
    std::vector<disc_heartbeat *> disc_beat_in;
    std::vector<serial_heartbeat *> serial_beat_in;
    int incoming_net_heartbeats = 0, incoming_disc_heartbeats = 0, incoming_serial_heartbeats = 0;
    std::vector<Relay_monitor *> relay_monitor_table;  // by index

    // Shared memory: the status pool (segment key 6969, or the heap for a
    // check) and the words carved from it.
    memory_pool local_status_mem;
    memory_pool monitor_mem;
    volatile sig_atomic_t *fcmon_state = nullptr;
    volatile sig_atomic_t *entropy_word_p = nullptr;
    volatile sig_atomic_t *qzmmon_action = nullptr;
    void *shared_config_update_key = nullptr;
    void *eventq_buffer = nullptr;

    // Run-time members of other parts.
    long sequence_num = 0;
    // This run's stamp, sent in every network heartbeat (run_stamp.h).
    uint64_t run_stamp = 0;
    int event_pipe = -1;
    // Auxiliary strings -10..63 (slot = number + 10), set through request
    // children and shown by the A info record.
    char aux_strings[74][128] = {};
};

extern st_config config;

// Releases the whole model of the last parse (machines with their
// heartbeats, services, instances, monitor variables and expressions) and
// the tables derived from it. The daemon never calls it (its model lives
// until exit); programs that parse more than once per process do.
void config_release_model();

#endif
