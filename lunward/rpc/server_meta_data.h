// The "RPCMetaData" block of the version and meta-data listings.
#ifndef LUNWARD_RPC_SERVER_META_DATA_H
#define LUNWARD_RPC_SERVER_META_DATA_H

#include "lunward/lib/lunward_types.h"

// Asks every node for its identity first, then prints this build's header
// lines and one member per answering node (JSON with the request's
// json_output, else text).
void lunward_output_rpc_server_meta_data(lunward_handle_t *handle, int *tab_count, boolean_t closing_comma);

#endif
