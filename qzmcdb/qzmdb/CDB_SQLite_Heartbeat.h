// SQLite_Heartbeat: the store of the table `heartbeats` and the heartbeat
// lines of the daemon's configuration file built from it.
//
// Every row is one direction of one link; a pair is the row and its reverse
// (for DISC with the blocks exchanged), sharing the caller's link id. Pairs
// are written and removed as two statements, forward row first. Results are
// cdb_error_enum codes unless a value is named.
#ifndef QZMCDB_CDB_SQLITE_HEARTBEAT_H
#define QZMCDB_CDB_SQLITE_HEARTBEAT_H

#include <string>
#include <vector>

#include "qzmdb/CDB_Enums.h"

namespace qzmcdb {

class QZMDB_Heartbeats;

class SQLite_Heartbeat {
    friend class QZMDB_Heartbeats;

public:
    int create_net_heartbeat(std::string dbName, std::string srcNode, std::string dstNode,
                             std::string viaStr, std::string idStr, bool pair, bool force, bool ipv6);
    int create_serial_heartbeat(std::string dbName, std::string srcNode, std::string dstNode,
                                std::string viaStr, std::string idStr, bool pair, bool force);
    // viaStr is the bare device; the blocks are appended. Negative blocks: 41.
    int create_disc_heartbeat(std::string dbName, std::string srcNode, std::string dstNode,
                              std::string viaStr, int readBlock, int writeBlock, std::string tagStr,
                              std::string idStr, bool pair, bool force);
    int delete_net_heartbeat(std::string dbName, std::string srcNode, std::string dstNode,
                             std::string viaStr, std::string idStr, bool pair);
    int delete_serial_heartbeat(std::string dbName, std::string srcNode, std::string dstNode,
                                std::string viaStr, std::string idStr, bool pair);
    int delete_disc_heartbeat(std::string dbName, std::string srcNode, std::string dstNode,
                              std::string viaStr, int readBlock, int writeBlock, std::string tagStr,
                              std::string idStr, bool pair);
    // Every row of the link id: 33 for "", 40 for an unknown id.
    int delete_linked_heartbeats(std::string dbName, std::string idStr);
    // Rows whose source is srcNode (every source when ""); 22 when none.
    int bulk_delete_net_heartbeats(std::string dbName, std::string srcNode = "");
    int bulk_delete_serial_heartbeats(std::string dbName, std::string srcNode = "");
    int bulk_delete_disc_heartbeats(std::string dbName, std::string srcNode = "");
    // DISC rows tagged with the service (every DISC row when "").
    int bulk_delete_tagged_heartbeats(std::string dbName, std::string service = "");
    std::vector<std::string> list_heartbeat_link_ids(std::string dbName);
    // Rows of six strings (type, source, destination, via, tag, id; "-" for
    // empty); every row when id is "".
    std::vector<std::vector<std::string>> list_linked_heartbeats(std::string dbName, std::string id);
    // The link id of the matching row, "-" when it has none, "" when none.
    std::string get_net_heartbeat_link_id(std::string dbName, std::string srcNode,
                                          std::string dstNode, std::string viaPath);
    std::string get_serial_heartbeat_link_id(std::string dbName, std::string srcNode,
                                             std::string dstNode, std::string viaPath);
    std::string get_disc_heartbeat_link_id(std::string dbName, std::string srcNode,
                                           std::string dstNode, std::string viaPath,
                                           int readBlock, int writeBlock, std::string svcTag);
    // The single-node machine name: the private property "SINGLE_NODE".
    std::string read_machine_name(std::string dbName);
    int create_machine_name(std::string dbName, std::string node);
    int update_machine_name(std::string dbName, std::string node);
    int delete_machine_name(std::string dbName);

    // Configuration lines and listings; a failure gives an empty list.
    std::vector<std::string> get_heartbeat_nodes(std::string dbName, bool format_node);
    std::vector<std::string> get_net_config_lines(std::string dbName, std::string src);
    std::vector<std::string> get_serial_config_lines(std::string dbName, std::string src);
    std::vector<std::string> get_disc_config_lines(std::string dbName, std::string src);
    std::vector<std::vector<std::string>> list_net_heartbeats(std::string dbName, std::string src);
    std::vector<std::vector<std::string>> list_net_heartbeats_v2(std::string dbName, std::string src);
    std::vector<std::vector<std::string>> list_serial_heartbeats(std::string dbName, std::string src);
    std::vector<std::vector<std::string>> list_disc_heartbeats(std::string dbName, std::string src);

    // Runs a statement on `heartbeats`: 29 for a non-zero raw status (into
    // *sqlRet), else 0. Open to the service store's removal of a service.
    int perform_sql_cmd_heartbeat(std::string dbName, std::string sqlCmd, int *changes, int *sqlRet);

private:
    std::string get_type_str(heartbeat_type ht);
    std::string get_pair_via_str(std::string viaStr);
    int cli_hbt_action_v2(heartbeat_type hbtType, int action, bool pair, std::string dbName,
                          std::string id, std::string srcNode, std::string dstNode,
                          std::string viaPath, int readBlock, int writeBlock, std::string svcTag);
    int write_heartbeat(std::string dbName, heartbeat_type type, std::string srcNode,
                        std::string dstNode, std::string viaStr, std::string tagStr,
                        std::string idStr, bool force);
    int delete_heartbeat(std::string dbName, heartbeat_type type, std::string srcNode,
                         std::string dstNode, std::string viaStr, std::string tagStr,
                         std::string idStr);
    int _delete_net_heartbeat(std::string dbName, std::string srcNode, std::string dstNode,
                              std::string viaStr, std::string idStr, bool pair, heartbeat_type type);
    std::string _get_heartbeat_link_id(std::string dbName, heartbeat_type type, std::string srcNode,
                                       std::string dstNode, std::string viaPath, std::string svcTag);
    std::vector<std::string> get_heartbeat_config_lines(std::string dbName, std::string src,
                                                        heartbeat_type type, std::string path);
    std::vector<std::vector<std::string>> _list_net_heartbeats(std::string dbName, std::string src,
                                                               bool showFamily);
};

extern SQLite_Heartbeat sqlite_hbt;

}  // namespace qzmcdb

#endif
