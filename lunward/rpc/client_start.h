// The tool's start-up: load the ALUA pair, connect to every node (or, with
// no cluster, to this host and the ALUA peer), mark the pair's connections
// and check each with the noop procedure.
#ifndef LUNWARD_RPC_CLIENT_START_H
#define LUNWARD_RPC_CLIENT_START_H

#include "lunward/lib/lunward_types.h"

#define LUNWARD_NO_CONNECTION 4

// The noop result of the last node that replied (0 when none replied), or
// 4 when no usable connection could be made.  Connections stay on the handle.
int lunward_rpc_initialize(lunward_handle_t *handle);

#endif
