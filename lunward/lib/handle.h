// The per-run handle: what the command line gave, the pool, the connections
// to the nodes and the request sent to them.  The only state of a run.
#ifndef LUNWARD_LIB_HANDLE_H
#define LUNWARD_LIB_HANDLE_H

#include "lunward/lib/lunward_types.h"

// A new handle with its defaults and a new empty request; null without memory.
lunward_handle_t *lunward_init(void);
// Every field to its default (request pointer null); releases nothing.
void lunward_handle_init(lunward_handle_t *handle);
// Releases the texts and the connection list, then the defaults again.  The
// request record is not released (only the pointer is cleared), nor the handle.
void lunward_handle_free(lunward_handle_t *handle);
// The run's request record, which the handle carries.
inline lunward_rpc_outbound_data_t *lunward_request_of(lunward_handle_t *handle)
{
    return handle->lunward_rpc_outbound_data;
}
// One stderr line per field while the debug trace is on.
void lunward_handle_dump(lunward_handle_t *handle);

#endif
