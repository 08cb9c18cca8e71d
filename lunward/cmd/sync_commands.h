// check-sync: the comparison of every node's target configuration, its
// report, and with -m the merge of the differences.
#ifndef LUNWARD_CMD_SYNC_COMMANDS_H
#define LUNWARD_CMD_SYNC_COMMANDS_H

#include <cerrno>

#include "lunward/lib/lunward_types.h"

// 11: the nodes differ (without -m: some change is required; with -m: a
// conflict is left that no side was chosen for).
#define LUNWARD_NODES_OUT_OF_SYNC EAGAIN

// 0 when the nodes are in sync (with -m: once merged); the comparison's
// failure (4 a node's configuration not had, 147 a node down); with -m the
// merge's highest failing reply code; else 11 when they differ.
int lunward_check_sync(lunward_handle_t *handle);

#endif
