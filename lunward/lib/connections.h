// The list of RPC connections, one per node, in the order the nodes were
// connected.  The list belongs to whoever holds its head (normally the
// handle); a failed node keeps its record, without a client.
#ifndef LUNWARD_LIB_CONNECTIONS_H
#define LUNWARD_LIB_CONNECTIONS_H

#include "lunward/lib/lunward_types.h"

// A new record (copy of the host name, flags false, no error); null without memory.
rpc_connections_t *lunward_rpc_connection_malloc_structure(CLIENT *client, const char *hostname,
                                                           struct timeval timeout, int node_count);
void lunward_rpc_connection_append(rpc_connections_t **head, rpc_connections_t *record);
// Destroys every client, releases every record.
void lunward_rpc_connection_shutdown_all(rpc_connections_t *list);
CLIENT *lunward_rpc_connection_get_client_handle(const rpc_connections_t *c);
const char *lunward_rpc_connection_get_hostname(const rpc_connections_t *c);  // "(unknown host)" without one
boolean_t lunward_rpc_connection_is_localhost(const rpc_connections_t *c);
boolean_t lunward_rpc_connection_have_localhost(const rpc_connections_t *list);
const char *lunward_rpc_connection_get_localhost(const rpc_connections_t *list);
rpc_connections_t *lunward_rpc_connection_get_localhost_connection(rpc_connections_t *list);
boolean_t lunward_rpc_connection_check_for_any_connection_errors(const rpc_connections_t *list);
void lunward_rpc_connection_clear_connection_error(rpc_connections_t *c);
void lunward_rpc_connection_reset_skip_settings(rpc_connections_t *list);
// Stores the RPC error text (call error with a client, else the creation
// error), prefixed by `what`, and the code: EHOSTDOWN when the last creation
// failed at rpcbind, else ETIMEDOUT.
void lunward_rpc_connection_set_error(rpc_connections_t *c, const char *what);

#endif
