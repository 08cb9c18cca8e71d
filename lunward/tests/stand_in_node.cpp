/*
 * Builds an RPC client that needs no network and carries a request and its reply through XDR in
 * memory. stand_in_client ties a test's function and node pointer to a client whose operations
 * table sends each call to that function. The function can pass the encoder and decoder it
 * receives to stand_in_exchange, which round-trips both directions through one buffer and returns
 * the RPC status of the step that failed.
 */
#include "stand_in_node.h"

#include <cstring>
#include <type_traits>
#include <vector>

namespace {

// Derives from CLIENT so that the pointer handed to the operations can be cast back; the casts
// hold only for clients made by stand_in_client.
struct StandIn : CLIENT {
    stand_in_call_t call;
};

enum clnt_stat stand_in_call(CLIENT *client, rpcproc_t procedure, xdrproc_t encode_args, void *args,
                             xdrproc_t decode_result, void *result, struct timeval timeout)
{
    return static_cast<StandIn *>(client)->call(client, procedure, encode_args, args, decode_result, result, timeout);
}

void stand_in_error(CLIENT *, struct rpc_err *error)
{
    memset(error, 0, sizeof *error);
    error->re_status = RPC_TIMEDOUT;
}
void stand_in_abort(CLIENT *) {}
bool_t stand_in_freeres(CLIENT *, xdrproc_t, void *) { return TRUE; }
// Deletes through the derived type, matching the new in stand_in_client, since CLIENT has no
// virtual destructor.
void stand_in_destroy(CLIENT *client) { delete static_cast<StandIn *>(client); }
bool_t stand_in_control(CLIENT *, u_int, void *) { return FALSE; }
std::remove_pointer_t<decltype(CLIENT::cl_ops)> stand_in_ops = {stand_in_call,    stand_in_abort,   stand_in_error,
                                                                stand_in_freeres, stand_in_destroy, stand_in_control};

}  // namespace

CLIENT *stand_in_client(stand_in_call_t call, void *node)
{
    auto *client = new StandIn{};
    client->cl_ops = &stand_in_ops;
    client->cl_private = node;
    client->call = call;
    return client;
}

enum clnt_stat stand_in_exchange(
    xdrproc_t encode_args, void *args, xdrproc_t decode_result, void *result, size_t wire_size,
    const std::function<void(lunward_rpc_outbound_data_t &request, lunward_rpc_returned_data_t *reply)> &serve)
{
    std::vector<char> wire(wire_size);
    XDR out;
    xdrmem_create(&out, wire.data(), static_cast<u_int>(wire.size()), XDR_ENCODE);
    if (!encode_args(&out, args))
        return RPC_CANTENCODEARGS;
    XDR in;
    // The decoder's limit is the number of bytes encoded, not the buffer's size, so it cannot read
    // on into unused zeros.
    xdrmem_create(&in, wire.data(), xdr_getpos(&out), XDR_DECODE);
    lunward_rpc_outbound_data_t request{};
    if (!xdr_lunward_rpc_outbound_data_t(&in, &request))
        return RPC_CANTDECODEARGS;
    lunward_rpc_returned_data_t *reply = lunward_malloc_rpc_returned_data(B_FALSE, B_TRUE);
    serve(request, reply);
    // The reply reuses the request's buffer; decoding has already given the request its own
    // storage.
    xdrmem_create(&out, wire.data(), static_cast<u_int>(wire.size()), XDR_ENCODE);
    bool encoded = xdr_lunward_rpc_returned_data_t(&out, reply);
    // Reply and request are both released before the result is tested, so a reply too big for the
    // wire leaks neither.
    lunward_free_rpc_returned_data(reply);
    xdr_free(reinterpret_cast<xdrproc_t>(xdr_lunward_rpc_outbound_data_t), reinterpret_cast<char *>(&request));
    if (!encoded)
        return RPC_CANTDECODERES;
    xdrmem_create(&in, wire.data(), xdr_getpos(&out), XDR_DECODE);
    return decode_result(&in, result) ? RPC_SUCCESS : RPC_CANTDECODERES;
}
