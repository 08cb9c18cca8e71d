// The ALUA pair: its configuration file (ALUA.cfg, or the older
// .stmf_proxy, which is read but never written), the request's copy of it,
// the kernel ALUA state and the proxy script.
#ifndef LUNWARD_LIB_LOCAL_ALUA_FILE_H
#define LUNWARD_LIB_LOCAL_ALUA_FILE_H

#include <cstdio>
#include <string>

#include "lunward/lib/lunward_types.h"

#define LUNWARD_ALUA_CONFIG_FILE "/opt/VNQ/QZM-5/etc/ALUA.cfg"
#define LUNWARD_ALUA_LEGACY_CONFIG_FILE "/opt/VNQ/QZM-5/etc/.stmf_proxy"
#define LUNWARD_STMF_PROXY_SCRIPT "/opt/VNQ/QZM-5/bin/stmfproxy.sh"
#define LUNWARD_ALUA_NO_NODE 2u

// The path of ALUA.cfg when it exists, else of .stmf_proxy when that
// exists, else "".
std::string lunward_alua_get_config_file_path(void);
boolean_t lunward_alua_test_configuration_exists(void);

// A new record (loadedSuccessfully set) from the file, or null when there
// is none, it cannot be opened, or it lacks PROXYHOST, REMOTE or a NODEID
// other than 2.  The caller frees it with lunward_free_alua_config_t.
alua_config_t *lunward_alua_read_configuration_file(lunward_handle_t *handle);
// The same rules on an open stream (the fuzz target's entry).
alua_config_t *lunward_alua_parse_configuration(FILE *in);
// Both names set and REMOTE differs from PROXYHOST (any case).
boolean_t lunward_alua_is_localhost_master(const alua_config_t *config);
// Loads the file into the request; false (request unchanged) without a
// usable file.  With sync_to_system, then repairs the kernel state.
boolean_t lunward_alua_assign_proxy_variables(lunward_handle_t *handle, boolean_t sync_to_system);
// Switches kernel ALUA on with the configured node id when it is off or has
// another id; never switches it off.
void lunward_alua_sync_to_system(lunward_handle_t *handle);
// Marks the pair's connections (and the local one) is_alua_node.
void lunward_bind_alua_nodes_to_rpc_connections(lunward_handle_t *handle);
// The connection of the request's remote node (any case), or null.
rpc_connections_t *lunward_get_remote_alua_node_rpc_connection(lunward_handle_t *handle);

// Procedure 46: writes ALUA.cfg from the request's names, reads it back and
// switches kernel ALUA on with its node id.  22 for a name holding a line
// break, "=" or a character no host name holds; errno when the file cannot
// be written; 32779 when it does not read back; else the switch's status.
int lunward_alua_set_state_enabled(lunward_handle_t *handle);
// Procedure 45: removes ALUA.cfg, switches kernel ALUA off, stops the
// proxy; the status of switching off.
int lunward_alua_set_state_disabled(lunward_handle_t *handle);
// Procedure 44: the reply's four ALUA fields; the status of reading the kernel state.
int lunward_alua_get_state(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply);
// Procedures 6 and 5: the proxy script with "start" (in the background:
// 0 once it was started) or "stop" (its exit status).
int lunward_alua_start_proxy(lunward_handle_t *handle);
int lunward_alua_stop_proxy(lunward_handle_t *handle);

// The request's ALUA settings.  Names are copied; unset names are "".
void lunward_outbound_data_alua_set_nodes(lunward_rpc_outbound_data_t *request, const char *master, const char *remote);
void lunward_outbound_data_alua_free_nodes(lunward_rpc_outbound_data_t *request);
const char *lunward_outbound_data_alua_get_master(const lunward_rpc_outbound_data_t *request);
const char *lunward_outbound_data_alua_get_remote(const lunward_rpc_outbound_data_t *request);
void lunward_outbound_data_alua_set_load_success(lunward_rpc_outbound_data_t *request, boolean_t loaded);
boolean_t lunward_outbound_data_alua_get_load_success(const lunward_rpc_outbound_data_t *request);
void lunward_outbound_data_alua_set_node_id(lunward_rpc_outbound_data_t *request, unsigned int id);
unsigned int lunward_outbound_data_alua_get_node_id(const lunward_rpc_outbound_data_t *request);

#endif
