// The rules every path that writes a node or a service instance keeps: the
// commands, the node rename, the configuration file reader. One function
// per rule, so a value refused on one path is refused on all of them.
// Each reports its refusal (naming the value) through the logger under
// `trace` and returns the code; 0 when the value passes.
#ifndef QZMCDB_QZMDB_INPUTRULES_H
#define QZMCDB_QZMDB_INPUTRULES_H

#include <string>

namespace qzmcdb {

// A node name the configuration file can hold and the daemon reads as a
// machine: one word without '%' (a leading '%' aside), and no name of a
// monitor (TRUE, FALSE, T<number>, _FCDEV_MONITOR, _NET_...). 35 otherwise.
int check_node_name(const std::string &node, const char *trace);

// Service `service` on `node` as one more instance: within the daemon's
// limit, and its monitor "_NET_<node>_<service>" not that of another pair
// ("db" with "backup_web", "db_backup" with "web"). Rows of node `leaving`
// are left out (a rename takes their place). 0 (also when the instance
// exists), or 41.
int check_new_instance(const std::string &db, const std::string &service, const std::string &node,
                       const char *trace, const std::string &leaving = "");

// Every instance of `oldNode` renamed to `newNode` keeps the rule above.
int check_renamed_instances(const std::string &db, const std::string &oldNode, const std::string &newNode,
                            const char *trace);

}  // namespace qzmcdb

#endif
