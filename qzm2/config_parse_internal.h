// Shared between the scanner, the grammar and the model-building code of the
// configuration parser; nothing outside the parser includes it.
//
// Every function called from a grammar action that can refuse the file
// reports through config_yyerror and returns false when the parse must stop;
// counted errors report and return normally.
#ifndef QZM2_CONFIG_PARSE_INTERNAL_H
#define QZM2_CONFIG_PARSE_INTERNAL_H

#include <sys/socket.h>

#include <cstdio>

#include "config.h"
#include "heartbeat.h"
#include "model.h"
#include "monitor_expr.h"

// A mask or prefix value: `valid` 0 when the number was out of range (the
// error has been counted and the address keeps no mask).
struct mask_value {
    const char *text;
    int valid;
};

struct port_value {
    int given;
    long long port;
};

// The parser's state while a file is read.
struct parse_build {
    st_machine *machine = nullptr;
    st_service *service = nullptr;
    st_instance *default_instance = nullptr;
    st_instance *instance = nullptr;
    Monitor_expression *monitor_exp = nullptr;
    int address_family = AF_INET;
    int local_disc_heartbeats = 0;
};
extern parse_build build;

// The values of the NET line being read.
struct net_line_values {
    const char *destination;
    long long port;
    const char *via;
    long long via_port;  // -1: the daemon's UDP port
};
extern net_line_values net_line;

// Machine defaults copied into every machine section.
extern int default_realtime, default_priority, default_netbeats;

// The number of the line being read (from 1), counted by line-feed tokens.
extern int line_number;

// Scanner.
int config_yylex(void);
void config_scan_begin(FILE *stream);
void config_scan_end(void);
// Copies a token's text into the parse's arena; valid until the parse ends.
const char *config_scan_text(const char *text, size_t length);
long long config_scan_integer(const char *digits, int radix);
// Remembers the token read last (kind 0: end of input) for messages.
void config_scan_note(int kind, const char *text, size_t length);

// Parser.
int config_yyparse(void);
void config_yyerror(const char *message);

// Mask and prefix conversions.
mask_value cidr_mask(long long prefix_length);
mask_value prelen_str(long long prefix_length);

// Global settings.
void set_cluster_name(const char *name);
void set_poll_time(long long value);
void set_heartbeat_timeout(long long value);
void set_event_queue_size(long long value);
void set_script_timeout(long long value);
void set_script_tries(long long value);
bool set_syslog_facility(const char *name);
bool set_hourly_logging(const char *value);
bool set_norlith_notify(const char *path);
void add_ui_hint_text(const char *name, const char *value);
void add_ui_hint_number(const char *name, long long value);
bool add_relay_monitor(const char *name, const char *address, port_value port);
bool set_fcdev_monitor(long long interval, long long probes);
bool set_ipdev_monitor(int ifup, long long down_probes, long long up_probes);
bool set_netbeat_source_port(long long port);
// The REOPEN form of a source port: the negated number, -1 for 0.
long long reopen_source_port(long long port);
bool set_disc_backoff(long long first, long long multiplier, long long limit);
void set_realtime(int *place, long long value);
void set_priority(int *place, long long value);
void set_netbeats(int *place, long long value);
void end_of_global_settings();

// Machine sections.
bool define_machine(const char *name, int family, const char *address, int bootstrap);
bool define_bootstrap_machine(const char *address);
// Without a second number the control port is the heartbeat port plus 1.
void set_machine_ports(long long heartbeat_port, long long control_port, int control_given);
bool set_machine_netbeat_source_port(long long port);
bool add_net_heartbeat(const char *peer);
bool add_net6_heartbeat(const char *peer, const char *address);
bool add_disc_heartbeat(const char *peer, const char *read_device, long long read_block,
                        const char *write_device, long long write_block, long long check_block,
                        const char *tag);
bool add_serial_heartbeat(const char *peer, const char *device);
void end_of_machine_section();
bool end_of_machine_sections();

// Service sections.
bool service_sect(const char *name, address_type type, const char *address, mask_value mask,
                  const char *description);
void opt_serv_defs();
bool server_sect(const char *machine_name);
void add_setenv(const char *name, const char *value);
void set_instance_timeout(volatile int16_t *place, long long value);
bool set_ipdevice(const char *device, const char *tag);
bool add_extra_ipdevice(const char *device, const char *tag);
bool addrmask_sect(int family, const char *address, mask_value mask);
void add_mount_point(const char *directory);
bool set_restricted(const char *value);
bool add_requires(const char *service_name);
bool begin_monitor(int run);
bool add_monitor_operand(const char *name);
void add_monitor_operator(expression_operator oper);
void end_monitor(int run);
bool end_of_server_section();
void end_of_service_section();

#endif
