// The types that nearly every routine of the target sync library takes: the
// per-run handle, the connection list and the wire records (generated from
// lunward/rpc/lunward_rpc.x).  All state of a run hangs off its handle; the
// library keeps no other state but its logging streams.
#ifndef LUNWARD_LIB_TYPES_H
#define LUNWARD_LIB_TYPES_H

#include <sys/time.h>

#include "lunward_rpc.h"
#include "platform_boolean.h"

// Results that mark a failed RPC connect or call.  The system's own errno
// values by name, so their texts come from strerror.
#define LUNWARD_ERR_CALL_FAILED ETIMEDOUT
#define LUNWARD_ERR_RPCBIND_FAILED EHOSTDOWN
#define LUNWARD_ERR_CALL_REFUSED EACCES   // the server refused the caller's credentials
#define LUNWARD_ERR_ALREADY EALREADY

// One RPC client per node, with the outcome of the last connect or call.
typedef struct rpc_connections_s {
    CLIENT *clnt_handle;               // null when the connect failed
    boolean_t is_localhost;
    boolean_t is_alua_node;
    boolean_t skip_this_connection;
    char *hostname;                    // owned
    int node_count;
    char *RPC_connection_error;        // owned, or null
    int call_errno;
    struct timeval timeout;            // connect time-out the caller asked for
    struct rpc_connections_s *next;
} rpc_connections_t;

#define LUNWARD_MOUNT_POINT_MAX 1024

typedef struct __lunward_handle {
    char *initial_command_line;
    char *local_rsync_file;
    char *program_name;
    char *request_cmd_line_arg;
    char *remote_rsync_file;
    rpc_connections_t *rpc_connections;    // owned
    int rpc_max_wait;
    char *rpc_test_host;
    int sleep_time;
    lunward_rpc_outbound_data_t *lunward_rpc_outbound_data;
    char *zpool;
    char *zpool_cmd_line_arg;
    char zpool_mount_point[LUNWARD_MOUNT_POINT_MAX];
    char *alt_mapping_dir;
    int tab_count;
    char *rsync_node;
    int backup_count;
} lunward_handle_t;

// Client stub of one procedure (generated): request and client in, the
// stub's own reply storage or null out.
typedef lunward_rpc_returned_data_t *(*lunward_rpc_stub_t)(lunward_rpc_outbound_data_t *, CLIENT *);

#endif
