/*
 * Decoding limits of the target sync records.  A request comes from any
 * caller that reaches the server's port, so what one request may make the
 * server allocate is bounded: each text and data block by its length, and
 * the whole request, however its lists nest, by one budget of list nodes
 * and of allocated bytes.  The server's transport refuses a record longer
 * than LUNWARD_XDR_REQUEST_RECORD_MAX before it is decoded.  Replies come
 * from the cluster's own nodes and carry a call's whole log text and whole
 * listings, so their budgets are larger.
 */
#ifndef LUNWARD_RPC_XDR_H
#define LUNWARD_RPC_XDR_H

#define LUNWARD_XDR_REQUEST_STRING_MAX 4096u
#define LUNWARD_XDR_REPLY_STRING_MAX (4u << 20)
#define LUNWARD_XDR_DATA_BLOCK_MAX 16384u
#define LUNWARD_XDR_REQUEST_ELEMENTS_MAX 65536u
#define LUNWARD_XDR_REQUEST_BYTES_MAX (16u << 20)
#define LUNWARD_XDR_REQUEST_RECORD_MAX (16 << 20)
#define LUNWARD_XDR_REPLY_ELEMENTS_MAX (1u << 20)
#define LUNWARD_XDR_REPLY_BYTES_MAX (256u << 20)

#endif
