// QZMDB_Heartbeats: the facade of the heartbeat links. Every method traces
// its call, refuses with CDB_UNSUPPORTEDDB (11) (or an empty value) unless
// SQLite is the selected database type, and forwards to the store
// SQLite_Heartbeat, whose codes it returns unchanged. Creates never replace
// an existing row. For disc links viaPath is the bare device.
#ifndef QZMCDB_QZMDB_HEARTBEATS_H
#define QZMCDB_QZMDB_HEARTBEATS_H

#include <string>
#include <vector>

#include "qzmdb/CDB_Enums.h"

namespace qzmcdb {

// Groups its methods by link type, because the types need different details: a net link can do
// without a via, serial and disc links must name one, and disc links add two block numbers and a
// tag. A _pair method takes the same arguments as its single form. There are no fields, and dbName
// comes with every call. Since most arguments are strings, the compiler will not notice two of
// them swapped.
class QZMDB_Heartbeats {
public:
    std::vector<std::string> get_nodes_list(std::string dbName, bool format = false);
    std::vector<std::string> get_net_config_lines(std::string dbName, std::string srcHost);
    std::vector<std::string> get_serial_config_lines(std::string dbName, std::string srcHost);
    std::vector<std::string> get_disc_config_lines(std::string dbName, std::string srcHost);

    // Always an IPv4 link; use the v2 form for IPv6.
    int create_net_heartbeat(std::string dbName, std::string srcNode, std::string dstNode,
                             std::string viaPath = "", std::string id = "");
    // ipv6 stands before viaPath, unlike in create_net_heartbeat. A string literal in fourth place
    // still compiles, because a pointer converts to bool: (db, a, b, "eth0") asks for IPv6 with an
    // empty via.
    int create_net_heartbeat_v2(std::string dbName, std::string srcNode, std::string dstNode,
                                bool ipv6 = false, std::string viaPath = "", std::string id = "");
    int create_serial_heartbeat(std::string dbName, std::string srcNode, std::string dstNode,
                                std::string viaPath, std::string id = "");
    // svcTag comes before id, so an id without a tag needs an explicit "": in (db, a, b, dev, 1,
    // 2, "", "7") the 7 is the id, while without the "" it would become the tag.
    int create_disc_heartbeat(std::string dbName, std::string srcNode, std::string dstNode,
                              std::string viaPath, int readBlock, int writeBlock,
                              std::string svcTag = "", std::string id = "");
    int create_net_heartbeat_pair(std::string dbName, std::string srcNode, std::string dstNode,
                                  std::string viaPath = "", std::string id = "");
    // The same argument order as create_net_heartbeat_v2, with the same care needed over ipv6 in
    // fourth place.
    int create_net_heartbeat_pair_v2(std::string dbName, std::string srcNode, std::string dstNode,
                                     bool ipv6 = false, std::string viaPath = "", std::string id = "");
    int create_serial_heartbeat_pair(std::string dbName, std::string srcNode, std::string dstNode,
                                     std::string viaPath, std::string id = "");
    int create_disc_heartbeat_pair(std::string dbName, std::string srcNode, std::string dstNode,
                                   std::string viaPath, int readBlock, int writeBlock,
                                   std::string svcTag = "", std::string id = "");
    // Has no ipType and so acts on both IPv4 and IPv6 links.
    int delete_net_heartbeat(std::string dbName, std::string srcNode, std::string dstNode,
                             std::string viaPath = "", std::string id = "");
    // ipType 4: NET_4 rows only; 6: NET_6 only; anything else: all network rows.
    int delete_net_heartbeat_v2(std::string dbName, std::string srcNode, std::string dstNode,
                                std::string viaPath = "", std::string id = "", int ipType = 0);
    int delete_serial_heartbeat(std::string dbName, std::string srcNode, std::string dstNode,
                                std::string viaPath, std::string id = "");
    // svcTag has no default here, though it has one in the pair form below; a link without a tag
    // needs "" spelt out.
    int delete_disc_heartbeat(std::string dbName, std::string srcNode, std::string dstNode,
                              std::string viaPath, int readBlock, int writeBlock, std::string svcTag,
                              std::string id = "");
    int delete_net_heartbeat_pair(std::string dbName, std::string srcNode, std::string dstNode,
                                  std::string viaPath = "", std::string id = "");
    // ipType is last, so choosing a family means writing out via and id as well: (db, a, b, "",
    // "", 6) takes only the NET_6 rows.
    int delete_net_heartbeat_pair_v2(std::string dbName, std::string srcNode, std::string dstNode,
                                     std::string viaPath = "", std::string id = "", int ipType = 0);
    int delete_serial_heartbeat_pair(std::string dbName, std::string srcNode, std::string dstNode,
                                     std::string viaPath, std::string id = "");
    int delete_disc_heartbeat_pair(std::string dbName, std::string srcNode, std::string dstNode,
                                   std::string viaPath, int readBlock, int writeBlock,
                                   std::string svcTag = "", std::string id = "");

    // Rows of 3 strings: destination, via or "-", "IPv4"/"IPv6".
    std::vector<std::vector<std::string>> list_net_heartbeats(std::string dbName, std::string srcNode = "");
    std::vector<std::vector<std::string>> list_serial_heartbeats(std::string dbName, std::string srcNode = "");
    std::vector<std::vector<std::string>> list_disc_heartbeats(std::string dbName, std::string srcNode = "");
    std::vector<std::string> list_heartbeat_link_ids(std::string dbName);
    std::vector<std::vector<std::string>> list_linked_heartbeats(std::string dbName, std::string id = "");
    // viaPath may be left out only for net links, in line with the creates.
    std::string get_net_heartbeat_link_id(std::string dbName, std::string srcNode, std::string dstNode,
                                          std::string viaPath = "");
    std::string get_serial_heartbeat_link_id(std::string dbName, std::string srcNode, std::string dstNode,
                                             std::string viaPath);
    std::string get_disc_heartbeat_link_id(std::string dbName, std::string srcNode, std::string dstNode,
                                           std::string viaPath, int readBlock, int writeBlock,
                                           std::string svcTag = "");

    // One letter apart from delete_net_heartbeat, but a bulk delete: it needs no destination, and
    // even the source may be left out, so a call with dbName alone compiles.
    int delete_net_heartbeats(std::string dbName, std::string srcNode = "");
    int delete_serial_heartbeats(std::string dbName, std::string srcNode = "");
    int delete_disc_heartbeats(std::string dbName, std::string srcNode = "");
    int delete_service_heartbeats(std::string dbName, std::string service);
    // id has no default here, although list_linked_heartbeats has one, so a delete must always
    // name its id.
    int delete_linked_heartbeats(std::string dbName, std::string id);
    std::string read_machine_name(std::string dbName);
    int create_machine_name(std::string dbName, std::string node);
    int update_machine_name(std::string dbName, std::string node);
    int delete_machine_name(std::string dbName);

private:
    // Pass HBT_NET, HBT_SERIAL or HBT_DISC; other types give an empty list, without an error.
    std::vector<std::vector<std::string>> _list_heartbeats(std::string dbName, heartbeat_type type,
                                                           std::string srcNode);
    // Accepts the same three types; for others it returns 0 without a delete.
    int _delete_all_heartbeats(std::string dbName, heartbeat_type type, std::string srcNode);
};

// The object itself is defined in QZMDB_Heartbeats.cpp; callers share that one rather than making
// their own.
extern QZMDB_Heartbeats qzmdb_heartbeats;

}  // namespace qzmcdb

#endif
