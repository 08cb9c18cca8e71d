// The procedures lunward_rpc serves: for each number the local operation it
// runs on this node, and who may call it.
#ifndef LUNWARD_SERVER_SERVER_PROCS_H
#define LUNWARD_SERVER_SERVER_PROCS_H

#include <sys/socket.h>

#include "lunward/lib/lunward_types.h"

#define LUNWARD_SERVER_MAX_PROC 68

// A local operation: the handle carries the decoded request; what it
// returns in data goes into reply.  Result 0 or an errno value.
typedef int (*lunward_server_op_t)(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply);

typedef struct lunward_server_proc_s {
    unsigned long number;
    const char *name;
    lunward_server_op_t op;  // null: this node cannot do it yet (ENOSYS)
} lunward_server_proc_t;

// The row of an assigned procedure number, or null.
const lunward_server_proc_t *lunward_server_find_procedure(unsigned long number);
// The liveness calls (ping, noop), open to any node's port and transport.
bool lunward_server_open_procedure(unsigned long number);
// Runs the row's operation inside the current call frame.
int lunward_server_run(const lunward_server_proc_t *row, lunward_handle_t *handle, lunward_rpc_returned_data_t *reply);
// True when host (a name or an address text) resolves to the address of
// addr; an IPv4 address seen as ::ffff:a.b.c.d counts as a.b.c.d.
bool lunward_server_host_has_address(const char *host, const struct sockaddr *addr);
// True when addr is the ALUA peer (REMOTE) of this node's ALUA configuration,
// read afresh; false without a file that passes the reader's checks.
bool lunward_server_is_alua_peer(const struct sockaddr *addr);

#endif
