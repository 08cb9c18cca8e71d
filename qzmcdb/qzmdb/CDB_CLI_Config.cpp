// The configuration-file commands: preview and write the daemon's
// configuration, read a file or a previous database in, the resets, the
// header comment and the node rename.
#include "qzmdb/CDB_CLI.h"

#include <iostream>

#include "qzmdb/CDB_Constants.h"
#include "qzmdb/CDB_Debug.h"
#include "qzmdb/CDB_Utils.h"
#include "qzmdb/QZMDB_Config.h"
#include "qzmdb/QZMDB_Services.h"
#include "cdb_config_writer.h"
#include "cdb_cli_internal.h"
#include "cdb_log.h"

namespace qzmcdb {

// Serves the commands of the configuration family against the database at dbPathStr.
// run_config_command picks a case by cmd_id, passes the words of the run to qzmdb_config and
// returns what that call gives as the code of the run. A form that lacks its word ends in
// cmd_handler, which prints the help and returns CDB_CLI_NOARG. The rename compares the node order
// of the services before and after the change, so its first reading must come before the call that
// renames.
int cdb_cli_make_config(const std::string &dbName, const std::string &cfgPath, bool bootstrap, bool monitorTags,
                        bool usePrimary)
{
    return qzmdb_config.make_config(dbName, cfgPath, bootstrap, monitorTags, usePrimary);
}

int CDB_CLI::run_config_command()
{
    QZMDB_Config &c = qzmdb_config;
    const std::string &db = dbPathStr;
    switch (cmd_id) {
    case cmd_rename_node: {
        if (!has_arg(2))
            return cmd_handler(argindStr);
        std::vector<std::vector<std::string>> privHbts;
        for (unsigned n = 3; has_arg(n); n++) {
            std::vector<std::string> pair = tokenizer(arg(n), ',');
            if (pair.size() != 2) {
                log_error("CDB_CLI::cmd_line()[su-node]", "Invalid number of tokens provided to private heartbeat list");
                return CDB_INVALIDTOKENS;
            }
            privHbts.push_back(pair);
        }
        // Only the new name is held to the name rule here; the old one, arg(1), goes on as typed.
        if (int rc = cdb_cli_node_name(arg(2)))
            return rc;
        // Nodes of equal priority are written in name order, so a new name
        // may move the node before or after another: say so, with the way
        // to keep the preference.
        QZMDB_Services &s = qzmdb_services;
        std::vector<std::pair<std::string, std::vector<std::string>>> before;
        for (const std::string &svc : s.get_service_list(db)) {
            std::vector<std::string> order = config_server_order(db, svc);
            // The saved order already carries the new name, so the later comparison sees moves and
            // not the rename itself. With nodes a, b and a renamed to c, the saved order is c, b;
            // if the database then gives b, c, the notice appears. Case is ignored in finding the
            // old name.
            for (std::string &node : order)
                if (lowerStr(node) == lowerStr(arg(1)))
                    node = arg(2);
            before.emplace_back(svc, order);
        }
        int rc = c.rename_cluster_node(db, arg(1), arg(2), privHbts);
        if (rc != 0)
            return rc;
        // The notice goes to the error stream and leaves the result at 0, since the rename has
        // already succeeded.
        for (const auto &[svc, order] : before)
            if (std::vector<std::string> now = config_server_order(db, svc); now != order)
                std::cerr << "Notice: service " << svc << " now prefers its nodes in the order "
                          << stringify_vector(now, ", ") << " (before the rename: " << stringify_vector(order, ", ")
                          << "): nodes of equal priority are written in name order; set each node's priority with "
                          << "pa-svr to keep the order" << std::endl;
        return 0;
    }
    case cmd_config_preview:
        return c.config_preview(std::cout, db, monTagsFlag, usePrimary != 0);
    case cmd_config_make:
        // Without a path word the default configuration path is used, and bootstrap is false for
        // this command.
        return cdb_cli_make_config(db, has_arg(1) ? arg(1) : CDB_DEFAULT_CFG_PATH, false, monTagsFlag, usePrimary != 0);
    case cmd_file_to_db:
        return has_arg(1) ? c.config_to_db(arg(1), db) : cmd_handler(argindStr);
    case cmd_import_db:
        return has_arg(1) ? c.import_sqlite_database(db, arg(1)) : cmd_handler(argindStr);
    case cmd_config_reset:
        return c.reset_config_db(db);
    case cmd_cluster_reset:
        return c.reset_qzm_cluster(db);
    case cmd_create_cmt:
        return has_arg(1) ? c.create_header_comment(db, arg(1)) : cmd_handler(argindStr);
    case cmd_read_cmt:
        return string_handler(c.read_header_comment(db));
    case cmd_update_cmt:
        return has_arg(1) ? c.update_header_comment(db, arg(1)) : cmd_handler(argindStr);
    case cmd_delete_cmt:
        return c.delete_header_comment(db);
    default:
        return CDB_CLI_NOCMD;
    }
}

}  // namespace qzmcdb
