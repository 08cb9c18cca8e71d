/* Grammar of the cluster configuration file: global settings, machine
 * sections with their heartbeat lines, service sections with their server
 * sub-sections and monitor expressions.
 *
 * LALR(1), no error recovery: the first syntax error ends the parse. Value
 * checks run in the action of the line's rule, which is reduced before the
 * line feed is read, so a message names the offending value and its line.
 * Rules that end at a line feed (monitor expressions) name the line feed,
 * for which the message shows the line before it.
 *
 * Token texts point into the parse's own arena (see config_parse.cpp); the
 * actions copy what the model keeps.
 */
%define api.prefix {config_yy}
%define parse.error simple

%code requires {
#include "config_parse_internal.h"
}

%code {
#include "config_parse_internal.h"
int config_yylex(void);
void config_yyerror(const char *message);

/* A check that stops the parse. */
#define STOP(call) do { if (!(call)) YYABORT; } while (0)
}

%union {
    long long number;
    const char *text;
    struct mask_value mask;
    struct port_value port;
}

%token S_EOL
%token <text> S_NAME S_DNAME S_MNAME S_STRING S_ADDR S_ADDR6
%token <number> S_INT
%token S_BADCHAR
%token AND CLUSTER_DESCRIPTION CLUSTER_IDENT CLUSTER_NAME DISC DISC_HB_BACKOFF EOR EVENT_Q
%token EXTRA_IPDEVICE FCDEVICE_MONITOR HEARTBEAT_TIMEOUT HOURLY_LOGGING IFUP INET4 INET6
%token INITIMEOUT IPDEV_ADDRESS IPDEV_ADDRESS_4 IPDEV_ADDRESS_6 IPDEVICE IPDEVICE_MONITOR
%token MACHINE MACHINE_BOOTSTRAP MONITOR_TAG MOUNT_POINT NET NET_6 NET_CIPHER
%token NETBEAT_SOURCE_PORT NETBEAT_TRANSMITS NORLITH_NOTIFY NOT OPTION OR POLL_TIME PORT
%token PRIORITY REALTIME RELAY_MONITOR REOPEN REQUIRES RESTRICT_NETWORK_PROTOCOL RESTRICTED
%token RUN_MONITOR RUNTIMEOUT SCRIPT_TIMEOUT SCRIPT_TRIES SERIAL SERIALNUM SERVER SERVICE
%token SETENV START_MONITOR SYSLOG_FACILITY TAG UI_HINT VIA

%type <text> name any_name string machine_name ipv4_address ipv6_address ipv4_value ipv6_value
%type <text> opt_description opt_tag monitor_tag_clause opt_tag_name
%type <mask> opt_ipv4_mask opt_ipv6_prefix ipv4_mask ipv6_prefix
%type <port> opt_port
%type <number> opt_check_block source_port

%left OR AND EOR
%precedence NOT

%%

file
    : opt_eols globals end_of_globals machines end_of_machines services
    ;

eols
    : S_EOL
    | eols S_EOL
    ;

opt_eols
    : %empty
    | eols
    ;

/* ---- value classes ---- */

name
    : S_NAME
    | S_DNAME
    ;

any_name
    : S_NAME
    | S_DNAME
    | S_MNAME
    ;

string
    : name
    | S_STRING
    ;

machine_name
    : S_NAME
    | S_MNAME
    ;

ipv4_value
    : name
    | S_ADDR
    | S_STRING
    ;

ipv4_address
    : ipv4_value            { $$ = $1; }
    | INET4 ipv4_value      { $$ = $2; }
    ;

ipv6_value
    : name
    | S_ADDR6
    | S_STRING
    ;

ipv6_address
    : ipv6_value            { $$ = $1; }
    | INET6 ipv6_value      { $$ = $2; }
    ;

ipv4_mask
    : S_ADDR                { $$.text = $1; $$.valid = 1; }
    | '/' S_ADDR            { $$.text = $2; $$.valid = 1; }
    | S_INT                 { $$ = cidr_mask($1); }
    | '/' S_INT             { $$ = cidr_mask($2); }
    ;

opt_ipv4_mask
    : %empty                { $$.text = NULL; $$.valid = 1; }
    | ipv4_mask
    ;

ipv6_prefix
    : '/' S_INT             { $$ = prelen_str($2); }
    ;

opt_ipv6_prefix
    : %empty                { $$.text = NULL; $$.valid = 1; }
    | ipv6_prefix
    ;

opt_port
    : %empty                { $$.given = 0; $$.port = 0; }
    | ':' S_INT             { $$.given = 1; $$.port = $2; }
    ;

/* ---- global settings ---- */

globals
    : %empty
    | globals global eols
    ;

global
    : CLUSTER_NAME any_name             { set_cluster_name($2); }
    | CLUSTER_DESCRIPTION S_STRING      { config.clusterdesc = $2; }
    | CLUSTER_IDENT name                { config.clusterident = $2; }
    | SERIALNUM S_INT                   { config.serial_number = (long)$2; }
    | POLL_TIME S_INT                   { set_poll_time($2); }
    | HEARTBEAT_TIMEOUT S_INT           { set_heartbeat_timeout($2); }
    | EVENT_Q S_INT                     { set_event_queue_size($2); }
    | SCRIPT_TIMEOUT S_INT              { set_script_timeout($2); }
    | SCRIPT_TRIES S_INT                { set_script_tries($2); }
    | SYSLOG_FACILITY string            { STOP(set_syslog_facility($2)); }
    | HOURLY_LOGGING string             { STOP(set_hourly_logging($2)); }
    | NORLITH_NOTIFY string             { STOP(set_norlith_notify($2)); }
    | UI_HINT name '=' string           { add_ui_hint_text($2, $4); }
    | UI_HINT name '=' S_INT            { add_ui_hint_number($2, $4); }
    | RELAY_MONITOR S_NAME ipv4_address opt_port
                                        { STOP(add_relay_monitor($2, $3, $4)); }
    | FCDEVICE_MONITOR S_INT ',' S_INT  { STOP(set_fcdev_monitor($2, $4)); }
    | IPDEVICE_MONITOR S_INT            { STOP(set_ipdev_monitor(0, $2, $2)); }
    | IPDEVICE_MONITOR S_INT ',' S_INT  { STOP(set_ipdev_monitor(0, $2, $4)); }
    | IPDEVICE_MONITOR IFUP S_INT       { STOP(set_ipdev_monitor(1, $3, $3)); }
    | IPDEVICE_MONITOR IFUP S_INT ',' S_INT { STOP(set_ipdev_monitor(1, $3, $5)); }
    | NET_CIPHER S_INT                  { config.net_cipher = (int)$2; }
    | NETBEAT_SOURCE_PORT source_port   { STOP(set_netbeat_source_port($2)); }
    | RESTRICT_NETWORK_PROTOCOL INET4   { config.network_protocols = AF_INET; }
    | RESTRICT_NETWORK_PROTOCOL INET6   { config.network_protocols = AF_INET6; }
    | DISC_HB_BACKOFF S_INT ',' S_INT ',' S_INT { STOP(set_disc_backoff($2, $4, $6)); }
    | REALTIME S_INT                    { set_realtime(&default_realtime, $2); }
    | PRIORITY S_INT                    { set_priority(&default_priority, $2); }
    | NETBEAT_TRANSMITS S_INT           { set_netbeats(&default_netbeats, $2); }
    ;

source_port
    : S_INT                 { $$ = $1; }
    | REOPEN S_INT          { $$ = reopen_source_port($2); }
    ;

end_of_globals
    : %empty                { end_of_global_settings(); }
    ;

/* ---- machine sections ---- */

machines
    : machine
    | machines machine
    ;

machine
    : machine_header eols machine_lines     { end_of_machine_section(); }
    ;

machine_header
    : MACHINE machine_name                  { STOP(define_machine($2, AF_INET, $2, 0)); }
    | MACHINE machine_name ipv4_address     { STOP(define_machine($2, AF_INET, $3, 0)); }
    | MACHINE machine_name INET6 ipv6_value { STOP(define_machine($2, AF_INET6, $4, 0)); }
    | MACHINE_BOOTSTRAP                     { STOP(define_bootstrap_machine(NULL)); }
    | MACHINE_BOOTSTRAP ipv4_address        { STOP(define_bootstrap_machine($2)); }
    ;

machine_lines
    : %empty
    | machine_lines machine_line eols
    ;

machine_line
    : PORT S_INT                            { set_machine_ports($2, $2, 0); }
    | PORT S_INT ',' S_INT                  { set_machine_ports($2, $4, 1); }
    | REALTIME S_INT                        { set_realtime(&build.machine->realtime, $2); }
    | PRIORITY S_INT                        { set_priority(&build.machine->priority, $2); }
    | NETBEAT_TRANSMITS S_INT               { set_netbeats(&build.machine->netbeats, $2); }
    | DISC_HB_BACKOFF S_INT ',' S_INT ',' S_INT { STOP(set_disc_backoff($2, $4, $6)); }
    | NETBEAT_SOURCE_PORT source_port       { STOP(set_machine_netbeat_source_port($2)); }
    | NET machine_name net_destination net_via
                                            { STOP(add_net_heartbeat($2)); }
    | NET_6 machine_name                    { STOP(add_net6_heartbeat($2, NULL)); }
    | NET_6 machine_name ipv6_address opt_ipv6_prefix
                                            { STOP(add_net6_heartbeat($2, $3)); }
    | DISC machine_name S_STRING ':' S_INT ',' S_STRING ':' S_INT opt_check_block
                                            { STOP(add_disc_heartbeat($2, $3, $5, $7, $9, $10, NULL)); }
    | DISC machine_name S_STRING ':' S_INT ',' ':' S_INT opt_check_block opt_tag
                                            { STOP(add_disc_heartbeat($2, $3, $5, $3, $8, $9, $10)); }
    | DISC machine_name S_STRING ':' S_INT ':' S_INT opt_check_block opt_tag
                                            { STOP(add_disc_heartbeat($2, $3, $5, $3, $7, $8, $9)); }
    | SERIAL machine_name string            { STOP(add_serial_heartbeat($2, $3)); }
    ;

net_destination
    : %empty                                { net_line.destination = NULL; net_line.port = 0; }
    | ipv4_address opt_port                 { net_line.destination = $1; net_line.port = $2.port; }
    ;

net_via
    : %empty                                { net_line.via = NULL; net_line.via_port = 0; }
    | VIA ipv4_address opt_port             { net_line.via = $2; net_line.via_port = $3.given ? $3.port : -1; }
    ;

opt_check_block
    : %empty                { $$ = 0; }
    | ':' S_INT             { $$ = $2; }
    ;

opt_tag
    : %empty                { $$ = NULL; }
    | TAG S_NAME opt_tag_text       { $$ = $2; }
    | SERVICE S_NAME opt_tag_text   { $$ = $2; }
    ;

opt_tag_text
    : %empty
    | ':' string
    ;

end_of_machines
    : %empty                { STOP(end_of_machine_sections()); }
    ;

/* ---- service sections ---- */

services
    : %empty
    | services service
    ;

service
    : service_line eols opt_option service_defaults end_of_service_defaults servers
                            { end_of_service_section(); }
    ;

service_line
    : SERVICE S_NAME ipv4_address opt_ipv4_mask opt_description
                            { STOP(service_sect($2, ipv4, $3, $4, $5)); }
    | SERVICE S_NAME INET6 ipv6_address opt_ipv6_prefix opt_description
                            { STOP(service_sect($2, ipv6, $4, $5, $6)); }
    ;

opt_description
    : %empty                { $$ = NULL; }
    | string
    ;

opt_option
    : %empty
    | OPTION string eols    { build.service->option_string = $2; }
    ;

service_defaults
    : %empty
    | service_defaults service_default_line eols
    ;

service_default_line
    : common_line
    | IPDEVICE string monitor_tag_clause
                            { config_yyerror("Default IPDEVICE definitions may not have MONITOR_TAGs"); YYABORT; }
    | REQUIRES string       { config_yyerror("REQUIRES can not be globally set, should follow a SERVER entry"); YYABORT; }
    ;

end_of_service_defaults
    : %empty                { opt_serv_defs(); }
    ;

servers
    : %empty
    | servers server
    ;

server
    : server_line eols server_lines     { STOP(end_of_server_section()); }
    ;

server_line
    : SERVER machine_name   { STOP(server_sect($2)); }
    ;

server_lines
    : %empty
    | server_lines server_level_line eols
    ;

server_level_line
    : common_line
    | IPDEVICE string monitor_tag_clause    { STOP(set_ipdevice($2, $3)); }
    | EXTRA_IPDEVICE string opt_tag_name    { STOP(add_extra_ipdevice($2, $3)); }
    | IPDEV_ADDRESS ipv4_address opt_ipv4_mask          { STOP(addrmask_sect(4, $2, $3)); }
    | IPDEV_ADDRESS INET6 ipv6_address opt_ipv6_prefix  { STOP(addrmask_sect(6, $3, $4)); }
    | IPDEV_ADDRESS_4 ipv4_address opt_ipv4_mask        { STOP(addrmask_sect(4, $2, $3)); }
    | IPDEV_ADDRESS_6 ipv6_address opt_ipv6_prefix      { STOP(addrmask_sect(6, $2, $3)); }
    | REQUIRES string       { STOP(add_requires($2)); }
    | START_MONITOR { STOP(begin_monitor(0)); } monitor_expression  { end_monitor(0); }
    | RUN_MONITOR { STOP(begin_monitor(1)); } monitor_expression    { end_monitor(1); }
    ;

/* Lines allowed at service level and at server level. */
common_line
    : SETENV S_NAME string  { add_setenv($2, $3); }
    | INITIMEOUT S_INT      { set_instance_timeout(&build.instance->initimeout, $2); }
    | RUNTIMEOUT S_INT      { set_instance_timeout(&build.instance->runtimeout, $2); }
    | IPDEVICE string       { STOP(set_ipdevice($2, NULL)); }
    | MOUNT_POINT string    { add_mount_point($2); }
    | RESTRICTED            { build.instance->manual_only = true; }
    | RESTRICTED string     { STOP(set_restricted($2)); }
    ;

monitor_tag_clause
    : MONITOR_TAG S_NAME    { $$ = $2; }
    ;

opt_tag_name
    : %empty                { $$ = NULL; }
    | MONITOR_TAG S_NAME    { $$ = $2; }
    ;

/* ---- monitor expressions (postfix order: operators after their operands) ---- */

monitor_expression
    : any_name                                  { STOP(add_monitor_operand($1)); }
    | '(' monitor_expression ')'
    | monitor_expression OR monitor_expression  { add_monitor_operator(exp_or); }
    | monitor_expression AND monitor_expression { add_monitor_operator(exp_and); }
    | monitor_expression EOR monitor_expression { add_monitor_operator(exp_xor); }
    | NOT monitor_expression                    { add_monitor_operator(exp_not); }
    ;

%%
