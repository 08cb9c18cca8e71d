/*
 * Decoding limits of the target sync records.  A request comes from any
 * caller that reaches the server's port, so what one request may make the
 * server allocate is bounded before the bytes are read.  Replies come from
 * the cluster's own nodes and carry a call's whole log text, so their texts
 * may be longer; their lists have the same cap.
 */
#ifndef LUNWARD_RPC_XDR_H
#define LUNWARD_RPC_XDR_H

#define LUNWARD_XDR_REQUEST_STRING_MAX 4096u
#define LUNWARD_XDR_REPLY_STRING_MAX (4u << 20)
#define LUNWARD_XDR_DATA_BLOCK_MAX 16384u
#define LUNWARD_XDR_CHAIN_MAX 65536u

#endif
