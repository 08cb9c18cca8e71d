// check-sync: the comparison of every node's target configuration, its
// report, and with -m the merge of the differences.
#ifndef LUNWARD_CMD_SYNC_COMMANDS_H
#define LUNWARD_CMD_SYNC_COMMANDS_H

#include "lunward/lib/lunward_types.h"

// The comparison's result; when it succeeded and -m merged, the merge's
// highest failing reply code.
int lunward_check_sync(lunward_handle_t *handle);

#endif
