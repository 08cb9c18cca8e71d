// Connecting to the target sync servers of the cluster's nodes.
#ifndef LUNWARD_RPC_CONNECT_H
#define LUNWARD_RPC_CONNECT_H

#include "lunward/lib/lunward_types.h"

#define LUNWARD_RPC_TIMEOUT_MARKER "/tmp/lunward.rpc_timeout"

// A client of program/version on host over netid "tcp" (or "udp"), created
// within one time budget for everything: resolving the host (IPv4), asking
// its rpcbind on port 111 for the port, connecting to that port (from a
// privileged source port when root).  Null on failure, with rpc_createerr
// set as the RPC library sets it: RPC_RPCBFAILURE when rpcbind cannot be
// reached or does not answer in time, RPC_PROGNOTREGISTERED when it knows
// no such program, RPC_SYSTEMERROR when the program's port refuses or the
// budget runs out there, or (re_errno EADDRINUSE as a rule) when a root
// caller finds no privileged source port free: it never connects from an
// unprivileged one, which the server would refuse.
CLIENT *lunward_clnt_create_timed(const char *host, rpcprog_t program, rpcvers_t version, const char *netid,
                                  const struct timeval *budget);

// One connection per node, in the cluster's order (or the caller's list).
// A node whose connect failed recently (its marker file is younger than
// reduced.tv_sec seconds) is tried with reduced.tv_usec microseconds only.
// A node that could not be tried for want of a privileged source port gets
// that errno as its code and no marker.  Null when the cluster reports no
// nodes.
rpc_connections_t *lunward_rpc_connect_all_nodes(struct timeval timeout, struct timeval reduced, int retries,
                                                 char **node_list, int node_count, int explain);

#endif
