// The heartbeat link store: rows, pairs, link ids and bulk removals.
#include "qzmdb/CDB_SQLite_Heartbeat.h"

#include "qzmdb/CDB_Constants.h"
#include "qzmdb/CDB_Debug.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/CDB_Utils.h"
#include "qzmdb/QZMDB_InputRules.h"
#include "qzmdb/QZMDB_Props.h"
#include "cdb_log.h"

namespace qzmcdb {

// Stores heartbeat links as one row per direction and finds or removes them by type, nodes, path,
// tag or link id. The create and delete methods for net, serial and disc links shape their
// arguments and end in write_heartbeat() or delete_heartbeat(), which build the SQL; with pair set
// they repeat the call with the two ends swapped. Lookups of a link id read the rows through
// list_linked_heartbeats() and compare them in memory. An empty filter means "any" when deleting,
// but mostly not when looking up an id. The machine name is kept apart, as a root property.
SQLite_Heartbeat sqlite_hbt;

// Selects the three network types that HBT_NET stands for.
static const char *const NET_TYPES = "(type = 'NET' OR type = 'NET_4' OR type = 'NET_6')";

// The empty string marks an unknown type, and callers turn it into CDB_HBT_TYPE. HBT_ANY has a
// non-empty name so that it passes that test in the delete and lookup methods, which then treat it
// separately.
std::string SQLite_Heartbeat::get_type_str(heartbeat_type ht)
{
    switch (ht) {
    case HBT_NET: return "NET";
    case HBT_NET4: return "NET_4";
    case HBT_NET6: return "NET_6";
    case HBT_SERIAL: return "SERIAL";
    case HBT_DISC: return "DISC";
    case HBT_ANY: return "ANY";
    default: return "";
    }
}

// Gives the path as the other end of a disc link stores it, with the last two parts swapped: the
// parts dev, 1 and 2 become "dev:2:1". A path that does not split into exactly three parts gives
// an empty string.
std::string SQLite_Heartbeat::get_pair_via_str(std::string viaStr)
{
    std::vector<std::string> p = tokenize_disc_hb_path(viaStr);
    if (p.size() != 3)
        return "";
    return p[0] + ":" + p[2] + ":" + p[1];
}

// Offers two views of the outcome: the returned status, which delete_heartbeat() uses, and the
// code put in sqlRet, which write_heartbeat() needs to tell a constraint failure from others.
int SQLite_Heartbeat::perform_sql_cmd_heartbeat(std::string dbName, std::string sqlCmd, int *changes,
                                                int *sqlRet)
{
    int rc = qzmsql.perform_sql_cmd(dbName, TBL_HEARTBEATS, sqlCmd, changes, 0);
    return qzmsql.qzmcdb_return_status_handler(rc, sqlRet);
}

// Writes one direction only; pairs are made by the callers. All checks come before the SQL, so
// refused input leaves the table untouched.
int SQLite_Heartbeat::write_heartbeat(std::string dbName, heartbeat_type type, std::string srcNode,
                                      std::string dstNode, std::string viaStr, std::string tagStr,
                                      std::string idStr, bool force)
{
    std::string ts = get_type_str(type);
    if (ts.empty())
        return CDB_HBT_TYPE;
    if (viaStr.find_first_of("\"'") != std::string::npos) {
        log_error("SQLite_Heartbeat::write_heartbeat()", "Quotes are not allowed in the device path");
        return CDB_INVALIDCHAR;
    }
    // Either end becomes a machine of the configuration file, whose names
    // services share: a node named like a service would leave it out. A
    // disc heartbeat's tag names a service on its line.
    for (const std::string &node : {srcNode, dstNode})
        if (int rc = check_node_not_service(dbName, node, "SQLite_Heartbeat::write_heartbeat()"))
            return cdblog.set_err(rc);
    // Runs for each type, although the net and serial callers pass an empty tag.
    if (int rc = check_heartbeat_tag(tagStr, "SQLite_Heartbeat::write_heartbeat()"))
        return cdblog.set_err(rc);
    SQLiteDB &q = qzmsql;
    // With force, SQLite removes a row that has the same key and inserts the new one. Without it,
    // a taken key makes the statement fail with SQLITE_CONSTRAINT, which is sorted out below.
    std::string sql = std::string(force ? "INSERT OR REPLACE" : "INSERT OR ROLLBACK") +
                      " INTO heartbeats ( type, source_node, destination_node, via_path, service_tag, id ) "
                      "VALUES ('" + q.sql_escape_quotes(ts) + "', '" + q.sql_escape_quotes(srcNode) +
                      "', '" + q.sql_escape_quotes(dstNode) + "', '" + q.sql_escape_quotes(viaStr) +
                      "', '" + q.sql_escape_quotes(tagStr) + "', '" + q.sql_escape_quotes(idStr) + "');";
    int changes = 0, raw = 0;
    // The returned status is dropped on purpose, as the decisions below rest on raw and changes.
    perform_sql_cmd_heartbeat(dbName, sql, &changes, &raw);
    if (raw == 0)
        return CDB_OK;
    // "May already exist" only when the key is taken or the statement ran
    // and changed nothing; a statement that never completed (a busy or
    // unopenable database: changes stays -1) is a failed statement.
    if (raw == SQLITE_CONSTRAINT || changes == 0) {
        log_error("SQLite_Heartbeat::write_heartbeat()", "Failed to write " + ts + " heartbeat from " +
                                                             srcNode + " to " + dstNode +
                                                             " [The entry may already exist]");
        return CDB_SQL_WRITE;
    }
    return CDB_SQL_EXEC;
}

// Builds the condition from the type plus each filter that is not empty, so one call may remove
// many rows. Fewer filters mean a wider delete: with only a type given, all rows of that type go.
// At least one row must be removed, otherwise the result is CDB_SQL_DELETE.
int SQLite_Heartbeat::delete_heartbeat(std::string dbName, heartbeat_type type, std::string srcNode,
                                       std::string dstNode, std::string viaStr, std::string tagStr,
                                       std::string idStr)
{
    log_trace("SQLite_Heartbeat::delete_heartbeat(): called [dbName=" + dbName + ", type=" +
              std::to_string(type) + ", srcNode=" + srcNode + ", dstNode=" + dstNode + ", viaStr=" +
              viaStr + ", tagStr=" + tagStr + ", idStr=" + idStr + "]");
    std::string ts = get_type_str(type);
    if (ts.empty())
        return CDB_HBT_TYPE;
    SQLiteDB &q = qzmsql;
    std::string cond;
    // HBT_ANY accepts rows of differing types, and HBT_NET covers the three net names, while
    // HBT_NET4 matches NET_4 alone. The parentheses inside NET_TYPES matter: AND binds tighter
    // than OR, so without them the filters added below would apply to the last name only.
    if (type == HBT_ANY)
        cond = "type IS NOT NULL AND " + q.sql_literal("type", "", SQLiteValue::INVERSE);
    else if (type == HBT_NET)
        cond = NET_TYPES;
    else
        cond = "(" + q.sql_literal("type", ts) + ")";
    if (!srcNode.empty())
        cond += " AND " + q.sql_literal("source_node", srcNode, SQLiteValue::NOCASE);
    if (!dstNode.empty())
        cond += " AND " + q.sql_literal("destination_node", dstNode, SQLiteValue::NOCASE);
    // An empty argument already means "any path", so rows whose path is empty need their own
    // marker, CDB_NO_VIA_PATH, which is turned back into the empty string here.
    if (!viaStr.empty())
        cond += " AND " + q.sql_literal("via_path", viaStr == CDB_NO_VIA_PATH ? "" : viaStr, SQLiteValue::NOCASE);
    // A tag given with another type, HBT_ANY included, is ignored and does not narrow the delete.
    if (!tagStr.empty() && type == HBT_DISC)
        cond += " AND service_tag = " + q.sql_escape_quotes(tagStr);
    if (!idStr.empty())
        cond += " AND id = " + q.sql_escape_quotes(idStr);
    int changes = 0;
    int rc = perform_sql_cmd_heartbeat(dbName, "DELETE FROM heartbeats WHERE " + cond + ";", &changes, nullptr);
    if (rc != 0)
        return rc;
    if (changes <= 0) {
        log_error("SQLite_Heartbeat::delete_heartbeat()",
                  "Failed to delete heartbeat entry from database [The entry may not exist]");
        return CDB_SQL_DELETE;
    }
    return CDB_OK;
}

// Rows are written as NET_6 or NET_4, not as plain NET. Both directions of a pair carry the same
// path and link id. The second is written only after the first succeeded; if it fails, its code is
// returned and this method does not undo the first.
int SQLite_Heartbeat::create_net_heartbeat(std::string dbName, std::string srcNode, std::string dstNode,
                                           std::string viaStr, std::string idStr, bool pair, bool force,
                                           bool ipv6)
{
    heartbeat_type t = ipv6 ? HBT_NET6 : HBT_NET4;
    int rc = write_heartbeat(dbName, t, srcNode, dstNode, viaStr, "", idStr, force);
    if (rc == 0 && pair)
        rc = write_heartbeat(dbName, t, dstNode, srcNode, viaStr, "", idStr, force);
    return rc;
}

// The same path is used for both directions, as there are no block numbers to mirror.
int SQLite_Heartbeat::create_serial_heartbeat(std::string dbName, std::string srcNode, std::string dstNode,
                                              std::string viaStr, std::string idStr, bool pair, bool force)
{
    int rc = write_heartbeat(dbName, HBT_SERIAL, srcNode, dstNode, viaStr, "", idStr, force);
    if (rc == 0 && pair)
        rc = write_heartbeat(dbName, HBT_SERIAL, dstNode, srcNode, viaStr, "", idStr, force);
    return rc;
}

// Sets the stored form of a disc path, such as "dev:1:2" for blocks 1 and 2. Create, delete and
// lookup must all build it here, since they match on the whole string.
static std::string disc_via(const std::string &dev, int a, int b)
{
    return dev + ":" + std::to_string(a) + ":" + std::to_string(b);
}

int SQLite_Heartbeat::create_disc_heartbeat(std::string dbName, std::string srcNode, std::string dstNode,
                                            std::string viaStr, int readBlock, int writeBlock,
                                            std::string tagStr, std::string idStr, bool pair, bool force)
{
    // Only negative numbers are refused; block 0 is accepted.
    if (readBlock < 0 || writeBlock < 0) {
        log_error("SQLite_Heartbeat::create_disc_heartbeat()",
                  "Heartbeat read/write block value(s) must be a positive value");
        return CDB_VALOUTOFRANGE;
    }
    int rc = write_heartbeat(dbName, HBT_DISC, srcNode, dstNode, disc_via(viaStr, readBlock, writeBlock),
                             tagStr, idStr, force);
    // The peer reads where this node writes, so the blocks change places along with the nodes.
    // With read 1 and write 2, the first row holds "dev:1:2" and the second "dev:2:1".
    if (rc == 0 && pair)
        rc = write_heartbeat(dbName, HBT_DISC, dstNode, srcNode, disc_via(viaStr, writeBlock, readBlock),
                             tagStr, idStr, force);
    return rc;
}

int SQLite_Heartbeat::_delete_net_heartbeat(std::string dbName, std::string srcNode, std::string dstNode,
                                            std::string viaStr, std::string idStr, bool pair,
                                            heartbeat_type type)
{
    // Keeps a non-net type from reaching delete_heartbeat(), which would accept it and remove rows
    // of that type.
    if (type != HBT_NET && type != HBT_NET4 && type != HBT_NET6)
        return CDB_HBT_TYPE;
    int rc = delete_heartbeat(dbName, type, srcNode, dstNode, viaStr, "", idStr);
    // The reverse row is tried only if the forward delete removed something; a missing forward row
    // ends the call with an error.
    if (rc == 0 && pair)
        rc = delete_heartbeat(dbName, type, dstNode, srcNode, viaStr, "", idStr);
    return rc;
}

// Removes matching links whichever of the three net names they were stored under.
int SQLite_Heartbeat::delete_net_heartbeat(std::string dbName, std::string srcNode, std::string dstNode,
                                           std::string viaStr, std::string idStr, bool pair)
{
    return _delete_net_heartbeat(dbName, srcNode, dstNode, viaStr, idStr, pair, HBT_NET);
}

int SQLite_Heartbeat::delete_serial_heartbeat(std::string dbName, std::string srcNode, std::string dstNode,
                                              std::string viaStr, std::string idStr, bool pair)
{
    int rc = delete_heartbeat(dbName, HBT_SERIAL, srcNode, dstNode, viaStr, "", idStr);
    if (rc == 0 && pair)
        rc = delete_heartbeat(dbName, HBT_SERIAL, dstNode, srcNode, viaStr, "", idStr);
    return rc;
}

int SQLite_Heartbeat::delete_disc_heartbeat(std::string dbName, std::string srcNode, std::string dstNode,
                                            std::string viaStr, int readBlock, int writeBlock,
                                            std::string tagStr, std::string idStr, bool pair)
{
    if (readBlock < 0 || writeBlock < 0) {
        log_error("SQLite_Heartbeat::delete_disc_heartbeat()",
                  "Heartbeat read/write block value(s) must be a positive value");
        return CDB_VALOUTOFRANGE;
    }
    // The joined path is never empty, even for an empty device (":1:2"), so the path filter always
    // applies here. Removing disc rows regardless of path takes a direct call to
    // delete_heartbeat(), as the bulk methods do.
    int rc = delete_heartbeat(dbName, HBT_DISC, srcNode, dstNode, disc_via(viaStr, readBlock, writeBlock),
                              tagStr, idStr);
    if (rc == 0 && pair)
        rc = delete_heartbeat(dbName, HBT_DISC, dstNode, srcNode, disc_via(viaStr, writeBlock, readBlock),
                              tagStr, idStr);
    return rc;
}

// Maps one command to the create or delete method of its type. Other actions and types do nothing
// and return 0. Writes pass force as false, so an existing row is not replaced from here.
int SQLite_Heartbeat::cli_hbt_action_v2(heartbeat_type hbtType, int action, bool pair, std::string dbName,
                                        std::string id, std::string srcNode, std::string dstNode,
                                        std::string viaPath, int readBlock, int writeBlock,
                                        std::string svcTag)
{
    if (action != HBT_WRITE && action != HBT_REMOVE)
        return 0;
    bool write = action == HBT_WRITE;
    switch (hbtType) {
    case HBT_NET:
    case HBT_NET4:
    case HBT_NET6:
        // HBT_NET is written as NET_4, because only HBT_NET6 sets the ipv6 flag. On removal the
        // type is handed on as it is, so HBT_NET reaches all three net names.
        return write ? create_net_heartbeat(dbName, srcNode, dstNode, viaPath, id, pair, false, hbtType == HBT_NET6)
                     : _delete_net_heartbeat(dbName, srcNode, dstNode, viaPath, id, pair, hbtType);
    case HBT_SERIAL:
        return write ? create_serial_heartbeat(dbName, srcNode, dstNode, viaPath, id, pair, false)
                     : delete_serial_heartbeat(dbName, srcNode, dstNode, viaPath, id, pair);
    case HBT_DISC:
        return write ? create_disc_heartbeat(dbName, srcNode, dstNode, viaPath, readBlock, writeBlock, svcTag,
                                             id, pair, false)
                     : delete_disc_heartbeat(dbName, srcNode, dstNode, viaPath, readBlock, writeBlock, svcTag,
                                             id, pair);
    default:
        return 0;
    }
}

// Gives each link id once and leaves out rows without one. A failed select also gives an empty
// list.
std::vector<std::string> SQLite_Heartbeat::list_heartbeat_link_ids(std::string dbName)
{
    int status = 1;
    qzmSQLVec r = qzmsql.perform_sql_select(dbName, "DISTINCT id", TBL_HEARTBEATS, "id IS NOT NULL AND id != ''",
                                            "", &status, nullptr);
    if (status != 0)
        return {};
    return qzmsql.get_all_values(r, false, "");
}

// An empty id lists all rows. Each row comes back as its fields in the order of the select, from
// type at index 0 to id at index 5, and _get_heartbeat_link_id() depends on these positions.
std::vector<std::vector<std::string>> SQLite_Heartbeat::list_linked_heartbeats(std::string dbName, std::string id)
{
    int status = 1;
    qzmSQLVec r = qzmsql.perform_sql_select(dbName, "type, source_node, destination_node, via_path, service_tag, id",
                                            TBL_HEARTBEATS, id.empty() ? "" : "id = " + qzmsql.sql_escape_quotes(id), "",
                                            &status, nullptr);
    std::vector<std::vector<std::string>> out;
    if (status != 0)
        return out;
    for (const auto &row : r) {
        std::vector<std::string> fields;
        // Empty values become "-" and are not skipped, which keeps the later fields at their
        // index.
        for (const auto &pair : row)
            fields.push_back(pair.size() == 2 && !pair[1].empty() ? pair[1] : "-");
        out.push_back(fields);
    }
    return out;
}

// Returns the id of the matching row. No match gives an empty string, while a match that has no
// link id gives "-". If several rows match, the last one listed wins, as the loop does not stop
// early.
std::string SQLite_Heartbeat::_get_heartbeat_link_id(std::string dbName, heartbeat_type type,
                                                     std::string srcNode, std::string dstNode,
                                                     std::string viaPath, std::string svcTag)
{
    auto rows = list_linked_heartbeats(dbName, "");
    std::string ts = get_type_str(type);
    if (ts.empty()) {
        cdblog.set_err(CDB_HBT_TYPE);
        return "";
    }
    // The listed rows show empty fields as "-", so the wanted path and tag must take the same form
    // to compare equal. A disc lookup without a tag thus finds untagged rows only.
    std::string via = viaPath.empty() ? "-" : viaPath;
    std::string tag = "-";
    if ((type == HBT_DISC || type == HBT_ANY) && !svcTag.empty())
        tag = svcTag;
    std::string found;
    for (const auto &row : rows) {
        if (row.size() != 6)
            continue;
        bool typeOk = type == HBT_ANY || row[0] == ts ||
                      (type == HBT_NET && (row[0] == "NET_4" || row[0] == "NET_6"));
        // Leaving a node out works as a wildcard for disc links only; for other types it matches
        // no row. Names are compared with exact case, while delete_heartbeat() asks for NOCASE on
        // nodes.
        auto nodeOk = [&](const std::string &want, const std::string &have) {
            if (want.empty())
                return type == HBT_DISC;
            return want == have;
        };
        if (typeOk && nodeOk(srcNode, row[1]) && nodeOk(dstNode, row[2]) && row[3] == via && row[4] == tag)
            found = row[5];
    }
    return found;
}

std::string SQLite_Heartbeat::get_net_heartbeat_link_id(std::string dbName, std::string srcNode,
                                                        std::string dstNode, std::string viaPath)
{
    return _get_heartbeat_link_id(dbName, HBT_NET, srcNode, dstNode, viaPath, "");
}

std::string SQLite_Heartbeat::get_serial_heartbeat_link_id(std::string dbName, std::string srcNode,
                                                           std::string dstNode, std::string viaPath)
{
    return _get_heartbeat_link_id(dbName, HBT_SERIAL, srcNode, dstNode, viaPath, "");
}

// The block order counts: read 1 and write 2 find "dev:1:2" but not the mirrored row "dev:2:1" of
// the other end.
std::string SQLite_Heartbeat::get_disc_heartbeat_link_id(std::string dbName, std::string srcNode,
                                                         std::string dstNode, std::string viaPath,
                                                         int readBlock, int writeBlock, std::string svcTag)
{
    return _get_heartbeat_link_id(dbName, HBT_DISC, srcNode, dstNode, disc_via(viaPath, readBlock, writeBlock),
                                  svcTag);
}

int SQLite_Heartbeat::delete_linked_heartbeats(std::string dbName, std::string idStr)
{
    const std::string origin = "SQLite_Heartbeat::delete_linked_heartbeats()";
    // Must come first: with HBT_ANY and no other filter, an empty id would leave
    // delete_heartbeat() with a condition on the type alone, and links of all ids would go.
    if (idStr.empty()) {
        log_error(origin, "A heartbeat link ID must be provided");
        return CDB_EMPTY_STRING;
    }
    if (!vec_has_val(idStr, list_heartbeat_link_ids(dbName))) {
        log_error(origin, "Heartbeat link '" + idStr + "' was not found in database");
        return CDB_VALNOTFOUND;
    }
    return delete_heartbeat(dbName, HBT_ANY, "", "", "", "", idStr);
}

// Only rows with srcNode as their source are removed; rows that point to it stay. An empty srcNode
// sets no node filter. Finding nothing is reported as CDB_SQL_DELETE, here and in the other bulk
// methods.
int SQLite_Heartbeat::bulk_delete_net_heartbeats(std::string dbName, std::string srcNode)
{
    return delete_heartbeat(dbName, HBT_NET, srcNode, "", "", "", "");
}

int SQLite_Heartbeat::bulk_delete_serial_heartbeats(std::string dbName, std::string srcNode)
{
    return delete_heartbeat(dbName, HBT_SERIAL, srcNode, "", "", "", "");
}

int SQLite_Heartbeat::bulk_delete_disc_heartbeats(std::string dbName, std::string srcNode)
{
    return delete_heartbeat(dbName, HBT_DISC, srcNode, "", "", "", "");
}

// Uses HBT_DISC because the tag filter is applied for that type alone. An empty service adds no
// filter, so the call then covers all disc rows.
int SQLite_Heartbeat::bulk_delete_tagged_heartbeats(std::string dbName, std::string service)
{
    return delete_heartbeat(dbName, HBT_DISC, "", "", "", service, "");
}

std::string SQLite_Heartbeat::read_machine_name(std::string dbName)
{
    return qzmdb_prop.root_read(dbName, CDB_SINGLE_NODE_KEY, true);
}

// The name is checked before it is stored, and a refused one leaves the property as it was.
int SQLite_Heartbeat::create_machine_name(std::string dbName, std::string node)
{
    if (int rc = check_machine_node(dbName, node, "SQLite_Heartbeat::create_machine_name()"))
        return cdblog.set_err(rc);
    return qzmdb_prop.root_create(dbName, CDB_SINGLE_NODE_KEY, node, "", true);
}

int SQLite_Heartbeat::update_machine_name(std::string dbName, std::string node)
{
    // The check also receives the name now stored, so it has to be read before root_update()
    // replaces it.
    if (int rc = check_machine_node(dbName, node, "SQLite_Heartbeat::update_machine_name()",
                                    read_machine_name(dbName)))
        return cdblog.set_err(rc);
    return qzmdb_prop.root_update(dbName, CDB_SINGLE_NODE_KEY, node, "", true);
}

int SQLite_Heartbeat::delete_machine_name(std::string dbName)
{
    return qzmdb_prop.root_delete(dbName, CDB_SINGLE_NODE_KEY, true);
}

}  // namespace qzmcdb
