// A node the tests serve in their own process: an RPC client whose calls
// encode the request, let the test answer the decoded copy and decode its
// reply, as the wire would.
#ifndef LUNWARD_TESTS_STAND_IN_NODE_H
#define LUNWARD_TESTS_STAND_IN_NODE_H

#include <rpc/rpc.h>

#include <cstddef>
#include <functional>

#include "lunward/lib/families.h"

// The client's call, as the test's node answers it.
using stand_in_call_t = enum clnt_stat (*)(CLIENT *client, rpcproc_t procedure, xdrproc_t encode_args, void *args,
                                           xdrproc_t decode_result, void *result, struct timeval timeout);

// A client whose calls go to `call` with `node` as its private data.  Its
// error is always a time-out; destroying it frees the client alone.
CLIENT *stand_in_client(stand_in_call_t call, void *node);

// One call across a wire of `wire_size` bytes: the arguments are encoded and
// decoded into a request, `serve` fills a fresh reply from it, and the
// reply's encoding is decoded into `result`.
enum clnt_stat stand_in_exchange(
    xdrproc_t encode_args, void *args, xdrproc_t decode_result, void *result, size_t wire_size,
    const std::function<void(lunward_rpc_outbound_data_t &request, lunward_rpc_returned_data_t *reply)> &serve);

#endif
