// The heartbeat facade: trace, database-type check, forward to the store.
#include "qzmdb/QZMDB_Heartbeats.h"

#include "qzmdb/CDB_CLI.h"
#include "qzmdb/CDB_Debug.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/CDB_SQLite_Heartbeat.h"
#include "qzmdb/QZMDB_InputRules.h"
#include "cdb_log.h"

namespace qzmcdb {

// Passes heartbeat calls on to the store object sqlite_hbt. Creates first go through
// check_new_heartbeat, and a refusal there ends the call before the store is reached; deletes,
// lists and lookups skip that check. Single and pair calls, for both writing and removing, meet in
// the store's cli_hbt_action_v2 and differ only in its arguments. The class has no fields, so
// whatever calls share lives in the global objects cli, qzmsql, cdblog and sqlite_hbt.
QZMDB_Heartbeats qzmdb_heartbeats;

// Writes the call's trace line; false (after reporting) unless SQLite is
// the selected database type.
static bool enter(const char *method)
{
    // Traced before the type check, so that refused calls show up in the log too.
    log_trace(std::string("QZMDB_Heartbeats::") + method + "() called");
    if (cli.getSelectedDB() == SQLITE3)
        return true;
    // The handler's result is dropped because enter() serves methods with different return types;
    // each caller picks its own refusal value, such as {}, "" or CDB_UNSUPPORTEDDB.
    cli.handle_unsupported_db(std::string("QZMDB_Heartbeats::") + method + "()");
    return false;
}

// An empty vector is also the answer for an unsupported database type, so the result alone does
// not tell a refusal from a database without nodes.
std::vector<std::string> QZMDB_Heartbeats::get_nodes_list(std::string dbName, bool format)
{
    if (!enter("get_nodes_list"))
        return {};
    return sqlite_hbt.get_heartbeat_nodes(dbName, format);
}

std::vector<std::string> QZMDB_Heartbeats::get_net_config_lines(std::string dbName, std::string srcHost)
{
    if (!enter("get_net_config_lines"))
        return {};
    return sqlite_hbt.get_net_config_lines(dbName, srcHost);
}

std::vector<std::string> QZMDB_Heartbeats::get_serial_config_lines(std::string dbName, std::string srcHost)
{
    if (!enter("get_serial_config_lines"))
        return {};
    return sqlite_hbt.get_serial_config_lines(dbName, srcHost);
}

std::vector<std::string> QZMDB_Heartbeats::get_disc_config_lines(std::string dbName, std::string srcHost)
{
    if (!enter("get_disc_config_lines"))
        return {};
    return sqlite_hbt.get_disc_config_lines(dbName, srcHost);
}

// A heartbeat that a facade adds: both ends nodes the file can hold as
// machines, spelt as the database already spells them, and a via its line
// can hold. A link that exists in other letters is the store's to answer
// (it exists; forced, it is replaced).
static int check_new_heartbeat(const std::string &db, heartbeat_type type, const std::string &src,
                               const std::string &dst, const std::string &via)
{
    // One label for all creates: a rejected net, serial or disc link is reported under this name,
    // whichever public method was called.
    static const char *const TRACE = "QZMDB_Heartbeats::create_heartbeat()";
    SQLiteDB &q = qzmsql;
    // Turns the type into the word used in the table. Whatever is not NET6, SERIAL or DISC becomes
    // NET_4, so HBT_NET would too; the creates below pass only the four specific types.
    const char *word = type == HBT_NET6 ? "NET_6" : type == HBT_SERIAL ? "SERIAL" : type == HBT_DISC ? "DISC" : "NET_4";
    // Starts as a failure, so the result counts only if the query sets it to 0.
    int status = 1;
    // Looks for the link in the source-to-destination direction only, for pairs as well. Nodes and
    // via ignore letter case, the type word does not: with a stored source NodeA, a request for
    // nodea still finds the row. SQLite's NOCASE folds only the ASCII letters. Block numbers, tag
    // and id play no part in the match.
    qzmSQLVec rows = q.exec_sql_query(db, "SELECT count(*) FROM heartbeats WHERE " + q.sql_literal("type", word) +
                                              " AND " + q.sql_literal("source_node", src, SQLiteValue::NOCASE) +
                                              " AND " + q.sql_literal("destination_node", dst, SQLiteValue::NOCASE) +
                                              " AND " + q.sql_literal("via_path", via, SQLiteValue::NOCASE) + ";",
                                      &status, nullptr);
    // A failed query leaves the list empty, which then reads as "no such link" and leads to the
    // fuller node check below.
    std::vector<std::string> count = status == 0 ? q.get_all_values(rows, false, "") : std::vector<std::string>{};
    // The count arrives as text, hence the comparison with the string "0".
    bool exists = !count.empty() && count[0] != "0";
    // For an existing link only the form of the name is checked; for a new one check_machine_node
    // also gets the database. Without this split, a link already stored in other letters could be
    // refused here before the store can answer that it exists. The source comes first, so when
    // both nodes are bad its code is the one returned.
    for (const std::string &node : {src, dst})
        if (int rc = exists ? check_node_name(node, TRACE) : check_machine_node(db, node, TRACE))
            return cdblog.set_err(rc);
    // Applies to existing links as well as new ones, and runs only after both nodes have passed.
    if (int rc = check_heartbeat_via(type, via, TRACE))
        return cdblog.set_err(rc);
    // 0 is the go-ahead. Callers treat any other value as their final result and do not call the
    // store.
    return 0;
}

// Shorthand for an IPv4 link: ipv6 is fixed to false. The type check is left to the v2 method, so
// one call leaves two trace lines and a refusal names the v2 method.
int QZMDB_Heartbeats::create_net_heartbeat(std::string dbName, std::string srcNode, std::string dstNode,
                                           std::string viaPath, std::string id)
{
    log_trace("QZMDB_Heartbeats::create_net_heartbeat() called");
    return create_net_heartbeat_v2(dbName, srcNode, dstNode, false, viaPath, id);
}

int QZMDB_Heartbeats::create_net_heartbeat_v2(std::string dbName, std::string srcNode, std::string dstNode,
                                              bool ipv6, std::string viaPath, std::string id)
{
    if (!enter("create_net_heartbeat_v2"))
        return CDB_UNSUPPORTEDDB;
    // The type given here must be the same as the one given to the store below; otherwise the
    // lookup would count rows of one type while another is written.
    if (int rc = check_new_heartbeat(dbName, ipv6 ? HBT_NET6 : HBT_NET4, srcNode, dstNode, viaPath))
        return rc;
    // The store takes id straight after dbName, whereas the facade takes it last. All of these are
    // strings, so a mix-up compiles. The false asks for a single link, where the pair methods pass
    // true; the zeros and "" fill the block and tag places that only disc links use.
    return sqlite_hbt.cli_hbt_action_v2(ipv6 ? HBT_NET6 : HBT_NET4, HBT_WRITE, false, dbName, id, srcNode,
                                        dstNode, viaPath, 0, 0, "");
}

// Unlike the net creates, there is no default for viaPath, so a serial link always names its via
// explicitly.
int QZMDB_Heartbeats::create_serial_heartbeat(std::string dbName, std::string srcNode, std::string dstNode,
                                              std::string viaPath, std::string id)
{
    if (!enter("create_serial_heartbeat"))
        return CDB_UNSUPPORTEDDB;
    if (int rc = check_new_heartbeat(dbName, HBT_SERIAL, srcNode, dstNode, viaPath))
        return rc;
    return sqlite_hbt.cli_hbt_action_v2(HBT_SERIAL, HBT_WRITE, false, dbName, id, srcNode, dstNode, viaPath, 0,
                                        0, "");
}

int QZMDB_Heartbeats::create_disc_heartbeat(std::string dbName, std::string srcNode, std::string dstNode,
                                            std::string viaPath, int readBlock, int writeBlock,
                                            std::string svcTag, std::string id)
{
    if (!enter("create_disc_heartbeat"))
        return CDB_UNSUPPORTEDDB;
    // The check sees type, nodes and via only; readBlock, writeBlock and svcTag go on to the store
    // as given.
    if (int rc = check_new_heartbeat(dbName, HBT_DISC, srcNode, dstNode, viaPath))
        return rc;
    return sqlite_hbt.cli_hbt_action_v2(HBT_DISC, HBT_WRITE, false, dbName, id, srcNode, dstNode, viaPath,
                                        readBlock, writeBlock, svcTag);
}

// Shorthand like create_net_heartbeat: IPv4 only, with the database check made in the v2 method.
int QZMDB_Heartbeats::create_net_heartbeat_pair(std::string dbName, std::string srcNode, std::string dstNode,
                                                std::string viaPath, std::string id)
{
    log_trace("QZMDB_Heartbeats::create_net_heartbeat_pair() called");
    return create_net_heartbeat_pair_v2(dbName, srcNode, dstNode, false, viaPath, id);
}

int QZMDB_Heartbeats::create_net_heartbeat_pair_v2(std::string dbName, std::string srcNode, std::string dstNode,
                                                   bool ipv6, std::string viaPath, std::string id)
{
    if (!enter("create_net_heartbeat_pair_v2"))
        return CDB_UNSUPPORTEDDB;
    // Runs once for the pair, with the nodes in the order given. Both names are checked, so
    // swapping them for the other direction brings in no unchecked node.
    if (int rc = check_new_heartbeat(dbName, ipv6 ? HBT_NET6 : HBT_NET4, srcNode, dstNode, viaPath))
        return rc;
    // The true is what makes this a pair; the other arguments match those of the single create,
    // and the store handles both directions within this one call.
    return sqlite_hbt.cli_hbt_action_v2(ipv6 ? HBT_NET6 : HBT_NET4, HBT_WRITE, true, dbName, id, srcNode,
                                        dstNode, viaPath, 0, 0, "");
}

// Same steps as create_serial_heartbeat, with the pair flag set.
int QZMDB_Heartbeats::create_serial_heartbeat_pair(std::string dbName, std::string srcNode, std::string dstNode,
                                                   std::string viaPath, std::string id)
{
    if (!enter("create_serial_heartbeat_pair"))
        return CDB_UNSUPPORTEDDB;
    if (int rc = check_new_heartbeat(dbName, HBT_SERIAL, srcNode, dstNode, viaPath))
        return rc;
    return sqlite_hbt.cli_hbt_action_v2(HBT_SERIAL, HBT_WRITE, true, dbName, id, srcNode, dstNode, viaPath, 0,
                                        0, "");
}

int QZMDB_Heartbeats::create_disc_heartbeat_pair(std::string dbName, std::string srcNode, std::string dstNode,
                                                 std::string viaPath, int readBlock, int writeBlock,
                                                 std::string svcTag, std::string id)
{
    if (!enter("create_disc_heartbeat_pair"))
        return CDB_UNSUPPORTEDDB;
    if (int rc = check_new_heartbeat(dbName, HBT_DISC, srcNode, dstNode, viaPath))
        return rc;
    // Both block numbers are passed once for the whole pair, in the order read, write.
    return sqlite_hbt.cli_hbt_action_v2(HBT_DISC, HBT_WRITE, true, dbName, id, srcNode, dstNode, viaPath,
                                        readBlock, writeBlock, svcTag);
}

// Serves the deletes only. 4 gives HBT_NET4 and 6 gives HBT_NET6; the header's default 0 falls
// through both tests to HBT_NET, as does a value such as 5, so an unknown number widens the delete
// instead of being refused.
static heartbeat_type net_type(int ipType)
{
    return ipType == 4 ? HBT_NET4 : ipType == 6 ? HBT_NET6 : HBT_NET;
}

// Not an exact mirror of create_net_heartbeat: that one writes IPv4 links, while this passes
// HBT_NET, which covers both families. Use the v2 method with ipType 4 to leave IPv6 links alone.
// The node and via rules for new links are not applied, so a row that would not pass them today
// can still be named for removal.
int QZMDB_Heartbeats::delete_net_heartbeat(std::string dbName, std::string srcNode, std::string dstNode,
                                           std::string viaPath, std::string id)
{
    if (!enter("delete_net_heartbeat"))
        return CDB_UNSUPPORTEDDB;
    return sqlite_hbt.cli_hbt_action_v2(HBT_NET, HBT_REMOVE, false, dbName, id, srcNode, dstNode, viaPath, 0, 0,
                                        "");
}

int QZMDB_Heartbeats::delete_net_heartbeat_v2(std::string dbName, std::string srcNode, std::string dstNode,
                                              std::string viaPath, std::string id, int ipType)
{
    if (!enter("delete_net_heartbeat_v2"))
        return CDB_UNSUPPORTEDDB;
    // ipType is turned into the store's type here; the other arguments are the same as in
    // delete_net_heartbeat.
    return sqlite_hbt.cli_hbt_action_v2(net_type(ipType), HBT_REMOVE, false, dbName, id, srcNode, dstNode,
                                        viaPath, 0, 0, "");
}

int QZMDB_Heartbeats::delete_serial_heartbeat(std::string dbName, std::string srcNode, std::string dstNode,
                                              std::string viaPath, std::string id)
{
    if (!enter("delete_serial_heartbeat"))
        return CDB_UNSUPPORTEDDB;
    return sqlite_hbt.cli_hbt_action_v2(HBT_SERIAL, HBT_REMOVE, false, dbName, id, srcNode, dstNode, viaPath, 0,
                                        0, "");
}

// Takes the same details as the disc create, blocks and tag included, and hands them all to the
// store to find the link.
int QZMDB_Heartbeats::delete_disc_heartbeat(std::string dbName, std::string srcNode, std::string dstNode,
                                            std::string viaPath, int readBlock, int writeBlock,
                                            std::string svcTag, std::string id)
{
    if (!enter("delete_disc_heartbeat"))
        return CDB_UNSUPPORTEDDB;
    return sqlite_hbt.cli_hbt_action_v2(HBT_DISC, HBT_REMOVE, false, dbName, id, srcNode, dstNode, viaPath,
                                        readBlock, writeBlock, svcTag);
}

// Covers both address families, like delete_net_heartbeat, but with the pair flag set.
int QZMDB_Heartbeats::delete_net_heartbeat_pair(std::string dbName, std::string srcNode, std::string dstNode,
                                                std::string viaPath, std::string id)
{
    if (!enter("delete_net_heartbeat_pair"))
        return CDB_UNSUPPORTEDDB;
    return sqlite_hbt.cli_hbt_action_v2(HBT_NET, HBT_REMOVE, true, dbName, id, srcNode, dstNode, viaPath, 0, 0,
                                        "");
}

int QZMDB_Heartbeats::delete_net_heartbeat_pair_v2(std::string dbName, std::string srcNode, std::string dstNode,
                                                   std::string viaPath, std::string id, int ipType)
{
    if (!enter("delete_net_heartbeat_pair_v2"))
        return CDB_UNSUPPORTEDDB;
    // The family chosen by ipType holds for the whole pair, since the store gets one type per
    // call.
    return sqlite_hbt.cli_hbt_action_v2(net_type(ipType), HBT_REMOVE, true, dbName, id, srcNode, dstNode,
                                        viaPath, 0, 0, "");
}

int QZMDB_Heartbeats::delete_serial_heartbeat_pair(std::string dbName, std::string srcNode, std::string dstNode,
                                                   std::string viaPath, std::string id)
{
    if (!enter("delete_serial_heartbeat_pair"))
        return CDB_UNSUPPORTEDDB;
    return sqlite_hbt.cli_hbt_action_v2(HBT_SERIAL, HBT_REMOVE, true, dbName, id, srcNode, dstNode, viaPath, 0,
                                        0, "");
}

// Differs from delete_disc_heartbeat only in the pair flag.
int QZMDB_Heartbeats::delete_disc_heartbeat_pair(std::string dbName, std::string srcNode, std::string dstNode,
                                                 std::string viaPath, int readBlock, int writeBlock,
                                                 std::string svcTag, std::string id)
{
    if (!enter("delete_disc_heartbeat_pair"))
        return CDB_UNSUPPORTEDDB;
    return sqlite_hbt.cli_hbt_action_v2(HBT_DISC, HBT_REMOVE, true, dbName, id, srcNode, dstNode, viaPath,
                                        readBlock, writeBlock, svcTag);
}

// Common end of the three public list methods, which pass HBT_NET, HBT_SERIAL and HBT_DISC.
std::vector<std::vector<std::string>> QZMDB_Heartbeats::_list_heartbeats(std::string dbName, heartbeat_type type,
                                                                         std::string srcNode)
{
    if (!enter("_list_heartbeats"))
        return {};
    // The specific types HBT_NET4 and HBT_NET6 have no case of their own and give an empty list;
    // network links are listed together under HBT_NET.
    switch (type) {
    case HBT_NET: return sqlite_hbt.list_net_heartbeats_v2(dbName, srcNode);
    case HBT_SERIAL: return sqlite_hbt.list_serial_heartbeats(dbName, srcNode);
    case HBT_DISC: return sqlite_hbt.list_disc_heartbeats(dbName, srcNode);
    default: return {};
    }
}

// Leaves two trace lines, its own and that of _list_heartbeats, where the database type is
// checked.
std::vector<std::vector<std::string>> QZMDB_Heartbeats::list_net_heartbeats(std::string dbName, std::string srcNode)
{
    log_trace("QZMDB_Heartbeats::list_net_heartbeats() called");
    return _list_heartbeats(dbName, HBT_NET, srcNode);
}

std::vector<std::vector<std::string>> QZMDB_Heartbeats::list_serial_heartbeats(std::string dbName,
                                                                               std::string srcNode)
{
    log_trace("QZMDB_Heartbeats::list_serial_heartbeats() called");
    return _list_heartbeats(dbName, HBT_SERIAL, srcNode);
}

std::vector<std::vector<std::string>> QZMDB_Heartbeats::list_disc_heartbeats(std::string dbName, std::string srcNode)
{
    log_trace("QZMDB_Heartbeats::list_disc_heartbeats() called");
    return _list_heartbeats(dbName, HBT_DISC, srcNode);
}

// Takes no link type, unlike the lists above: the ids are asked for across the whole database.
std::vector<std::string> QZMDB_Heartbeats::list_heartbeat_link_ids(std::string dbName)
{
    if (!enter("list_heartbeat_link_ids"))
        return {};
    return sqlite_hbt.list_heartbeat_link_ids(dbName);
}

std::vector<std::vector<std::string>> QZMDB_Heartbeats::list_linked_heartbeats(std::string dbName, std::string id)
{
    if (!enter("list_linked_heartbeats"))
        return {};
    return sqlite_hbt.list_linked_heartbeats(dbName, id);
}

// The facade answers "" when the database type is unsupported, so an empty id may also mean that
// the store was never asked.
std::string QZMDB_Heartbeats::get_net_heartbeat_link_id(std::string dbName, std::string srcNode,
                                                        std::string dstNode, std::string viaPath)
{
    if (!enter("get_net_heartbeat_link_id"))
        return "";
    return sqlite_hbt.get_net_heartbeat_link_id(dbName, srcNode, dstNode, viaPath);
}

std::string QZMDB_Heartbeats::get_serial_heartbeat_link_id(std::string dbName, std::string srcNode,
                                                           std::string dstNode, std::string viaPath)
{
    if (!enter("get_serial_heartbeat_link_id"))
        return "";
    return sqlite_hbt.get_serial_heartbeat_link_id(dbName, srcNode, dstNode, viaPath);
}

// Blocks and tag are part of the question for disc links, so pass the values the link was created
// with.
std::string QZMDB_Heartbeats::get_disc_heartbeat_link_id(std::string dbName, std::string srcNode,
                                                         std::string dstNode, std::string viaPath, int readBlock,
                                                         int writeBlock, std::string svcTag)
{
    if (!enter("get_disc_heartbeat_link_id"))
        return "";
    return sqlite_hbt.get_disc_heartbeat_link_id(dbName, srcNode, dstNode, viaPath, readBlock, writeBlock, svcTag);
}

// Common end of the three bulk deletes by type. It does not use enter(), because the trace line
// here also carries the type and source node.
int QZMDB_Heartbeats::_delete_all_heartbeats(std::string dbName, heartbeat_type type, std::string srcNode)
{
    // The type is logged as its enum number, not as a word.
    log_trace("QZMDB_Heartbeats::_delete_all_heartbeats() called [type=" + std::to_string(type) +
              ",srcNode=" + srcNode + "]");
    // Returns the handler's own result, where the other int methods return CDB_UNSUPPORTEDDB
    // themselves.
    if (cli.getSelectedDB() != SQLITE3)
        return cli.handle_unsupported_db("QZMDB_Heartbeats::_delete_all_heartbeats()");
    switch (type) {
    case HBT_NET: return sqlite_hbt.bulk_delete_net_heartbeats(dbName, srcNode);
    case HBT_SERIAL: return sqlite_hbt.bulk_delete_serial_heartbeats(dbName, srcNode);
    case HBT_DISC: return sqlite_hbt.bulk_delete_disc_heartbeats(dbName, srcNode);
    // A type without a case returns 0 and deletes nothing, so 0 alone does not prove that the
    // store was called. The three callers below pass only types that have a case.
    default: return 0;
    }
}

// Removes by source node alone, whatever the destination or via; srcNode goes to the store
// unchanged, including the header's default "".
int QZMDB_Heartbeats::delete_net_heartbeats(std::string dbName, std::string srcNode)
{
    log_trace("QZMDB_Heartbeats::delete_net_heartbeats() called");
    return _delete_all_heartbeats(dbName, HBT_NET, srcNode);
}

int QZMDB_Heartbeats::delete_serial_heartbeats(std::string dbName, std::string srcNode)
{
    log_trace("QZMDB_Heartbeats::delete_serial_heartbeats() called");
    return _delete_all_heartbeats(dbName, HBT_SERIAL, srcNode);
}

int QZMDB_Heartbeats::delete_disc_heartbeats(std::string dbName, std::string srcNode)
{
    log_trace("QZMDB_Heartbeats::delete_disc_heartbeats() called");
    return _delete_all_heartbeats(dbName, HBT_DISC, srcNode);
}

// The service is matched as a tag and no link type is given. Of the creates above, only the disc
// ones hand the store a tag; net and serial links are sent with "".
int QZMDB_Heartbeats::delete_service_heartbeats(std::string dbName, std::string service)
{
    if (!enter("delete_service_heartbeats"))
        return CDB_UNSUPPORTEDDB;
    return sqlite_hbt.bulk_delete_tagged_heartbeats(dbName, service);
}

// Works by link id alone, so the caller needs neither the nodes nor the type; the id is the one
// optionally given at creation.
int QZMDB_Heartbeats::delete_linked_heartbeats(std::string dbName, std::string id)
{
    if (!enter("delete_linked_heartbeats"))
        return CDB_UNSUPPORTEDDB;
    return sqlite_hbt.delete_linked_heartbeats(dbName, id);
}

std::string QZMDB_Heartbeats::read_machine_name(std::string dbName)
{
    if (!enter("read_machine_name"))
        return "";
    return sqlite_hbt.read_machine_name(dbName);
}

// The node goes to the store as given; check_new_heartbeat and its node rules serve link creates
// only.
int QZMDB_Heartbeats::create_machine_name(std::string dbName, std::string node)
{
    if (!enter("create_machine_name"))
        return CDB_UNSUPPORTEDDB;
    return sqlite_hbt.create_machine_name(dbName, node);
}

int QZMDB_Heartbeats::update_machine_name(std::string dbName, std::string node)
{
    if (!enter("update_machine_name"))
        return CDB_UNSUPPORTEDDB;
    return sqlite_hbt.update_machine_name(dbName, node);
}

int QZMDB_Heartbeats::delete_machine_name(std::string dbName)
{
    if (!enter("delete_machine_name"))
        return CDB_UNSUPPORTEDDB;
    return sqlite_hbt.delete_machine_name(dbName);
}

}  // namespace qzmcdb
