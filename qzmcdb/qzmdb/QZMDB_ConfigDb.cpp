// Whole-database changes of the configuration facade: the two resets, node
// rename and deletion, and the header comment the writer prints at the top
// of the configuration file.
#include "qzmdb/CDB_CLI.h"
#include "qzmdb/CDB_Constants.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/QZMDB_Config.h"
#include "qzmdb/QZMDB_InputRules.h"
#include "qzmdb/QZMDB_Props.h"
#include "cdb_log.h"

namespace qzmcdb {

// The call line and the database-type check of the database and node
// members; false after reporting an unsupported type.
static bool enter(const char *member)
{
    log_trace(std::string("QZMDB_Config::") + member + "() called");
    if (cli.getSelectedDB() == SQLITE3)
        return true;
    cli.handle_unsupported_db(std::string("QZMDB_Config::") + member + "()");
    return false;
}

int QZMDB_Config::reset_config_db(std::string dbName)
{
    if (!enter("reset_config_db"))
        return CDB_UNSUPPORTEDDB;
    return qzmsql.reset_config_db(dbName);
}

int QZMDB_Config::reset_qzm_cluster(std::string dbName)
{
    if (!enter("reset_qzm_cluster"))
        return CDB_UNSUPPORTEDDB;
    return qzmsql.reset_qzm_cluster(dbName);
}

// The store leaves the cause of a change that did not happen as the last
// result, so it never reads as 0 here.
int QZMDB_Config::rename_cluster_node(std::string dbName, std::string oldNode, std::string newNode,
                                      std::vector<std::vector<std::string>> privHbts)
{
    if (!enter("rename_cluster_node"))
        return CDB_UNSUPPORTEDDB;
    int rc = qzmsql.rename_cluster_node(dbName, oldNode, newNode, privHbts);
    int err = cdblog.get_err();
    return err != 0 || rc == 0 ? err : cdblog.set_err(CDB_SQL_UPDATE);
}

int QZMDB_Config::delete_cluster_node(std::string dbName, std::string node)
{
    if (!enter("delete_cluster_node"))
        return CDB_UNSUPPORTEDDB;
    int rc = qzmsql.delete_cluster_node(dbName, node);
    int err = cdblog.get_err();
    return err != 0 || rc == 0 ? err : cdblog.set_err(CDB_SQL_DELETE);
}

int QZMDB_Config::create_header_comment(std::string dbName, std::string comment)
{
    log_trace("QZMDB_Config::create_header_comment() : dbName=" + dbName + ", comment=" + comment);
    if (int rc = check_header_comment(comment, "QZMDB_Config::create_header_comment()"))
        return cdblog.set_err(rc);
    return qzmdb_prop.root_create(dbName, CDB_COMMENT_KEY, comment, "", true);
}

std::string QZMDB_Config::read_header_comment(std::string dbName)
{
    log_trace("QZMDB_Config::read_header_comment() : dbName=" + dbName);
    return qzmdb_prop.root_read(dbName, CDB_COMMENT_KEY, true);
}

int QZMDB_Config::update_header_comment(std::string dbName, std::string comment)
{
    log_trace("QZMDB_Config::update_header_comment() : dbName=" + dbName + ", comment=" + comment);
    if (int rc = check_header_comment(comment, "QZMDB_Config::update_header_comment()"))
        return cdblog.set_err(rc);
    return qzmdb_prop.root_update(dbName, CDB_COMMENT_KEY, comment, "", true);
}

int QZMDB_Config::delete_header_comment(std::string dbName)
{
    log_trace("QZMDB_Config::delete_header_comment() : dbName=" + dbName);
    return qzmdb_prop.root_delete(dbName, CDB_COMMENT_KEY, true);
}

}  // namespace qzmcdb
