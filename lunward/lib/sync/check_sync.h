// check-sync: every node's target configuration (defaults, host, target
// and portal groups, targets, initiators) is fetched and compared pairwise;
// each difference becomes a sync operation on the node that lacks it, and
// differing values that both nodes hold become conflicts unless the user
// chose a side.  Also the report printer and the merge that applies a list.
#ifndef LUNWARD_LIB_SYNC_CHECK_SYNC_H
#define LUNWARD_LIB_SYNC_CHECK_SYNC_H

#include <cstdio>

#include "lunward/lib/sync/sync_ops.h"

#define LUNWARD_SYNC_NODE_DOWN EHOSTDOWN    // a node is down before the start
#define LUNWARD_SYNC_NO_ANSWER 4            // a node's configuration could not be had

// The comparison: 0; a node down (with one message); 4 when a node did not
// answer.  Appends the operations to *list and counts them in *changes;
// hands out the list's checksum (the caller destroys it) when it ran to its
// end.  The request's no_logging is no_logging during the call.
int lunward_check_sync_actual(lunward_handle_t *handle, int *changes, boolean_t no_logging, checksum_t *checksum,
                              sync_operations_t **list, const sync_operations_t *filter, const char *caller);
// 0 when both are null, 1 when one is, else strcmp.
int lunward_null_strcmp(const char *a, const char *b);

// The report of a list (text in colour, or one JSON document) on out;
// marks every printed operation written.
void lunward_sync_operations_print_data(lunward_handle_t *handle, sync_operations_t *list, FILE *out);
void lunward_set_conflict_occurred(boolean_t occurred);
boolean_t lunward_get_conflict_occurred(void);

// Applies the list on every connection in order; conflict records never.
// The highest reply code of the calls made (ETIMEDOUT for a call without
// reply), 0 when all went through.
int lunward_merge_sync_data(lunward_handle_t *handle, sync_operations_t *list);

#endif
