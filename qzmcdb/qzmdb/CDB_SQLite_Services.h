// SQLite_Services: the store of a clustered service's records in the
// tables services, servers, vips, setenv and mount_points.
//
// A `services` row exists while something names the service: every write
// that needs it inserts it first, and after every removal that changed a
// row the store drops it when no vips, servers, setenv or mount_points row
// names the service any more (a tagged heartbeat does not keep it). The
// statements of one operation are separate, each on its own connection.
//
// Results are cdb_error_enum codes unless a value is named; a read that
// finds nothing answers "" (or an empty list) and leaves the cause in the
// last result code. Every write refuses an empty service, node, key, pool
// or drive name with CDB_EMPTY_STRING (33), and a value that the daemon's
// configuration file would carry with a line feed, carriage return, NUL or
// double quote in it with CDB_INVALIDCHAR (35), before any statement.
// TEXT columns are always bound as text ("007" stays "007"), INTEGER
// columns as integers.
#ifndef QZMCDB_CDB_SQLITE_SERVICES_H
#define QZMCDB_CDB_SQLITE_SERVICES_H

#include <string>
#include <utility>
#include <vector>

#include "qzmdb/CDB_Enums.h"

namespace qzmcdb {

class SQLite_Services {
public:
    // --- statement runners: 0, or CDB_SQL_EXEC (29) with the raw status in
    // *sqlRet; rows changed into *changes (both may be null) -------------
    int _perform_sql_cmd_services(std::string dbName, std::string sqlCmd, int *changes, int *sqlRet);
    int _perform_sql_cmd_servers(std::string dbName, std::string sqlCmd, int *changes, int *sqlRet);
    int _perform_sql_cmd_vips(std::string dbName, std::string sqlCmd, int *changes, int *sqlRet);
    int _perform_sql_cmd_setenv(std::string dbName, std::string sqlCmd, int *changes, int *sqlRet);
    int _perform_sql_cmd_mountpoints(std::string dbName, std::string sqlCmd, int *changes, int *sqlRet);

    // --- service and server rows --------------------------------------
    // The service exists (exact name) and, when node is not "", the node is
    // one of its servers (exact name). False leaves CDB_NOSERVICE (47).
    bool _check_service_node_exists(std::string dbName, std::string service, std::string node,
                                    bool showErr);
    int _add_service_row(std::string dbName, std::string service);
    // Drops the services row when nothing names the service any more.
    int _handle_service_param_remove(std::string dbName, std::string service);
    int _handle_sql_cmd_services(std::string dbName, std::string sqlCmd, std::string service,
                                 std::string key, bool delMode);
    std::string _read_service_param(std::string dbName, std::string service, std::string key,
                                    bool showErr);
    // force false writes only while the column is NULL (else 28).
    int _write_service_param(std::string dbName, std::string service, std::string key,
                             std::string value, bool force);
    int _remove_service_param(std::string dbName, std::string service, std::string key, bool force);
    std::string _read_server_param(std::string dbName, std::string service, std::string server,
                                   std::string key, bool showErr);

    std::string read_service_description(std::string dbName, std::string service);
    int write_service_description(std::string dbName, std::string service, std::string desc);
    int update_service_description(std::string dbName, std::string service, std::string desc);
    int remove_service_description(std::string dbName, std::string service);
    std::string read_service_option(std::string dbName, std::string service);
    int write_service_option(std::string dbName, std::string service, std::string optStr);
    int update_service_option(std::string dbName, std::string service, std::string optStr);
    int remove_service_option(std::string dbName, std::string service);

    // --- virtual IPs and the primary address --------------------------
    int _create_vip(std::string dbName, std::string service, std::string vip, std::string ipdevice,
                    std::string netmask, std::string server, int serverPriority, bool ipv6Addr,
                    bool update);
    bool _process_service_priority(int priority);
    int _process_primary_status(std::string dbName, std::string service, std::string vip);
    // vip "" removes every address of the node (server "" every node). A
    // named vip that matches no row gives CDB_NOVIP (48) once the servers
    // clean-up has run. With netmask the rows stay and their netmask is
    // cleared; that never moves the primary status.
    int _delete_vip(std::string dbName, std::string service, std::string vip, std::string server,
                    std::string ipdevice, bool netmask);
    int _handle_remove_vip_primary_status(std::string dbName, std::string service, std::string vip,
                                          std::string server);
    int set_primary_vip(std::string dbName, std::string service, std::string vip);
    std::string _read_primary_param(std::string dbName, std::string service, std::string key,
                                    bool quiet);
    std::string read_primary_vip(std::string dbName, std::string service, bool quiet);
    std::string read_primary_netmask(std::string dbName, std::string service, bool quiet);
    std::vector<std::string> get_primary_vip_servers(std::string dbName, std::string service,
                                                     bool lowerCase);

    int write_service_vip(std::string dbName, std::string service, std::string vip,
                          std::string ipdevice, std::string server, std::string netmask,
                          int serverPriority, bool ipv6Addr);
    int update_service_vip(std::string dbName, std::string service, std::string vip,
                           std::string ipdevice, std::string server, std::string netmask,
                           int serverPriority, bool ipv6Addr);
    int delete_service_vip(std::string dbName, std::string service, std::string vip, std::string server);
    int delete_service_ipdevice(std::string dbName, std::string service, std::string vip,
                                std::string ipdevice, std::string server);
    int delete_service_vip_netmask(std::string dbName, std::string service, std::string vip,
                                   std::string server);
    // update false refuses to replace a set netmask (39); "" with update
    // true clears it.
    int set_primary_netmask(std::string dbName, std::string service, std::string mask, bool update);
    std::string get_service_vip_netmask(std::string dbName, std::string service, std::string vip,
                                        std::string server);
    std::string read_server_start_monitor_id(std::string dbName, std::string service,
                                             std::string server, std::string ipdevice);
    std::string read_service_ipdevice(std::string dbName, std::string service, std::string node);
    std::string read_service_ipdevice_netmask(std::string dbName, std::string service,
                                              std::string node, std::string ipdevice, std::string vip);
    std::string read_service_ipdevice_vip(std::string dbName, std::string service, std::string node,
                                          std::string ipdevice);
    std::string read_service_ipdevice_for_vip(std::string dbName, std::string service,
                                              std::string node, std::string vip);

    // --- service removal: every table, the additional pools' rows too;
    // 0, CDB_NOSERVICE (47) when nothing was removed, 29 on a failure ------
    int _delete_service(std::string dbName, std::string service);
    int delete_service(std::string dbName, std::string service);

    // --- node priorities and start monitors -----------------------------
    std::string _read_server_priority_param(std::string dbName, std::string service, std::string server);
    int _create_server_priority_param(std::string dbName, std::string service, std::string server, int pri);
    // 22 when the pair has no row.
    int _remove_server_priority_param(std::string dbName, std::string service, std::string server);
    std::vector<std::string> _get_validated_monitor_tokens(std::string tag);
    std::string _generate_custom_monitor_tag_value(std::string tag);
    std::string _parse_custom_monitor_value(std::string service, std::string server, std::string tag);
    std::string _read_server_start_monitor_param(std::string dbName, std::string service, std::string server);
    // A refused monitor gives 33 (empty) or 35 (invalid character) and
    // keeps the stored one.
    int _create_server_start_monitor_param(std::string dbName, std::string service, std::string server,
                                           std::string value);
    // 22 when the pair has no row.
    int _remove_server_start_monitor_param(std::string dbName, std::string service, std::string server);
    // Print "<server> : <priority>" / "<service> [<vip>] : <priority>" lines
    // on standard output.
    int list_server_priorities_cli(std::string dbName, std::string service);
    int list_service_priorities_cli(std::string dbName);

    // --- environment entries ------------------------------------------
    std::string _get_setenv_type_str(setenv_type t);
    std::string _read_service_env_param(std::string dbName, std::string service, std::string key,
                                        unsigned int envType, bool showErr);
    int _create_service_env_param(std::string dbName, setenv_type type, std::string service,
                                  std::string key, std::string value, bool force);
    int _delete_service_env_param(std::string dbName, std::string service, std::string key);
    std::vector<std::string> get_setenvs_of_type(std::string dbName, std::string service,
                                                 setenv_type type, bool listValues);
    int _handle_service_env_param(std::string dbName, std::string sqlCmd, std::string service, bool quiet);
    std::vector<std::string> get_additional_pools(std::string dbName, std::string service);

    // --- mount points --------------------------------------------------
    std::vector<std::string> _get_mountpoint_param_list(std::string dbName, std::string service,
                                                        std::string pool, bool showErr);
    std::string _read_mountpoint_param(std::string dbName, std::string service, std::string mount,
                                       std::string key, bool showErr);
    // pool "" adds an unlinked row; a second unlinked row of the same mount
    // point is refused with 28 (force: kept as it is, 0).
    int _create_mountpoint_param(std::string dbName, std::string service, std::string mount,
                                 std::string pool, bool force);
    int _delete_mountpoint_param(std::string dbName, std::string service, std::string mount,
                                 std::string pool);
    int _handle_sql_cmd_mountpoints(std::string dbName, std::string sqlCmd, std::string service,
                                    bool delMode);

    // --- IP devices and listings (read only) ---------------------------
    std::vector<std::string> get_service_ipdevices(std::string dbName, std::string service,
                                                   std::string node, bool primary);
    std::vector<std::string> get_service_ipdevices_v2(std::string dbName, std::string service,
                                                      std::string node, primary_vip_filter primary);
    std::vector<std::string> _get_service_ipdevices_list(std::string dbName, std::string service,
                                                         std::string node, primary_vip_filter primary);
    std::string _get_service_ipdevice_param(std::string dbName, std::string key, std::string service,
                                            std::string node, std::string ipdevice, std::string vip);
    std::vector<std::string> _list_service_vips(std::string dbName, std::string service,
                                                std::string ipdevice, std::string server, bool hidePrimary);
    std::vector<std::pair<std::string, std::string>> _list_service_vips_inet(
        std::string dbName, std::string service, std::string ipdevice, std::string server, bool hidePrimary);
    std::vector<std::string> get_service_vips(std::string dbName, std::string service, std::string server,
                                              bool hidePrimary);
    std::vector<std::string> get_ipdevice_vips(std::string dbName, std::string service,
                                               std::string ipdevice, std::string server, bool hidePrimary);
    std::vector<std::pair<std::string, std::string>> get_ipdevice_vips_inet(
        std::string dbName, std::string service, std::string ipdevice, std::string server, bool hidePrimary);
    // "<vip>#<m|s>#<4|6>#<netmask or ->" per distinct row.
    std::vector<std::string> get_vip_summary(std::string dbName, std::string service, bool hidePrimary);
    std::vector<std::string> get_vips_server_summary(std::string dbName, std::string service,
                                                     bool hidePrimary);
    // "<service>#<vip>#<family>" then "#<server>#<ipdevice>#<netmask>" per
    // row, primary rows first.
    std::vector<std::string> get_vips_server_summary_v2(std::string dbName, std::string service,
                                                        bool hidePrimary, bool useInet);
    std::vector<std::string> get_servers_for_service(std::string dbName, std::string service);
    std::vector<std::string> get_services_for_server(std::string dbName, std::string server);
    std::vector<std::string> get_service_list(std::string dbName);
    // CDB_INET_IPV4 (58), CDB_INET_IPV6 (59), CDB_NOVIP (48), 33 or 29.
    int get_service_vip_inet_family(std::string dbName, std::string service, std::string vip);

    // --- timeouts and storage type --------------------------------------
    // 0 for 0..10800 (initial) / 1..10800 (run); else 43 below, 42 above.
    int _check_initimeout_range(int ini);
    int _check_runtimeout_range(int run);
    std::string read_service_initimeout(std::string dbName, std::string service);
    int write_service_initimeout(std::string dbName, std::string service, int ini);
    int update_service_initimeout(std::string dbName, std::string service, int ini);
    int remove_service_initimeout(std::string dbName, std::string service);
    std::string read_service_runtimeout(std::string dbName, std::string service);
    int write_service_runtimeout(std::string dbName, std::string service, int run);
    int update_service_runtimeout(std::string dbName, std::string service, int run);
    int remove_service_runtimeout(std::string dbName, std::string service);
    std::string read_service_storage_type(std::string dbName, std::string service);
    int set_service_storage_type(std::string dbName, std::string service, std::string type);
    int reset_service_storage_type(std::string dbName, std::string service);

    // --- mount points, environment, GUIDs, pools and drives -------------
    // service "" lists every service's mount points; messages only in
    // command-line mode.
    std::vector<std::string> list_service_mount_points(std::string dbName, std::string service,
                                                       std::string pool, bool hideLinked);
    std::string read_service_mount_point_pool(std::string dbName, std::string service, std::string mp);
    int write_service_mount_point(std::string dbName, std::string service, std::string mp, std::string pool);
    int update_service_mount_point(std::string dbName, std::string service, std::string mp, std::string pool);
    int remove_service_mount_point(std::string dbName, std::string service, std::string mp, std::string pool);
    std::string read_service_setenv(std::string dbName, std::string service, std::string key);
    int write_service_setenv(std::string dbName, std::string service, std::string key, std::string value);
    int update_service_setenv(std::string dbName, std::string service, std::string key, std::string value);
    int remove_service_setenv(std::string dbName, std::string service, std::string key);
    std::string read_service_guid(std::string dbName, std::string service);
    int write_service_guid(std::string dbName, std::string service, std::string guid);
    int update_service_guid(std::string dbName, std::string service, std::string guid);
    int remove_service_guid(std::string dbName, std::string service);
    std::string read_additional_pool_guid(std::string dbName, std::string service, std::string name);
    std::string read_additional_pool_mount_point(std::string dbName, std::string service, std::string name);
    // 39 when mount is given and the pool already has a linked mount point.
    int write_additional_pool(std::string dbName, std::string service, std::string name, std::string guid,
                              std::string mount);
    // Its linked mount points first, then the entry.
    int remove_additional_pool(std::string dbName, std::string service, std::string name);
    std::vector<std::string> get_reservation_drives(std::string dbName, std::string service);
    int write_reservation_drive(std::string dbName, std::string service, std::string name);
    int remove_reservation_drive(std::string dbName, std::string service, std::string name);

    // --- service and node priorities, start monitors ----------------------
    int check_priority_range(int pri);
    std::string read_service_priority(std::string dbName, std::string service);
    int set_service_priority(std::string dbName, std::string service, int pri);
    int remove_service_priority(std::string dbName, std::string service);
    std::string read_server_priority(std::string dbName, std::string service, std::string server);
    int set_server_priority(std::string dbName, std::string service, std::string server, int pri);
    int remove_server_priority(std::string dbName, std::string service, std::string server);
    std::string read_server_start_monitor(std::string dbName, std::string service, std::string server);
    int set_server_start_monitor(std::string dbName, std::string service, std::string server, std::string value);
    int clear_server_start_monitor(std::string dbName, std::string service, std::string server);

    // --- interface and fibre-channel monitor operators ------------------
    // Operators are "OR", "AND", "XOR", "EOR", "NOT" exactly. Writes match
    // the node name exactly (27 when no row matches), reads fold its case.
    bool _is_valid_logical_operator(std::string logic);
    // interface "%_FCDEV_MONITOR" writes servers.fcdevice_logic, any other
    // vips.ipdevice_logic; bulkMode leaves empty conditions out.
    int _create_interface_logic_param(std::string dbName, std::string service, std::string server,
                                      std::string interface, std::string logicOperator, bool bulkMode);
    int set_ipdevice_logic(std::string dbName, std::string service, std::string server, std::string interface,
                           std::string logicOperator);
    int reset_ipdevice_logic(std::string dbName, std::string service, std::string server, std::string interface);
    int bulk_reset_ipdevice_logic(std::string dbName, std::string service, std::string server,
                                  std::string interface);
    std::string get_ipdevice_logic(std::string dbName, std::string service, std::string server,
                                   std::string interface);
    // The defaults (private properties IP_LOGIC, FC_LOGIC); "AND" when unset.
    std::string read_default_ipdevice_logic(std::string dbName);
    int update_default_ipdevice_logic(std::string dbName, std::string logic);
    int delete_default_ipdevice_logic(std::string dbName);
    int set_fcdevice_logic(std::string dbName, std::string service, std::string server, std::string logicOperator);
    // Writes the default FC operator.
    int reset_fcdevice_logic(std::string dbName, std::string service, std::string server);
    int bulk_reset_fcdevice_logic(std::string dbName, std::string service, std::string server);
    std::string get_fcdevice_logic(std::string dbName, std::string service, std::string server);
    std::string read_default_fcdevice_logic(std::string dbName);
    int update_default_fcdevice_logic(std::string dbName, std::string logic);
    int delete_default_fcdevice_logic(std::string dbName);
    std::string read_fcdevice_logic(std::string dbName);
    int update_fcdevice_logic(std::string dbName, std::string logic);
    int delete_fcdevice_logic(std::string dbName);
    // "<if1> <op2> <if2> ..." of the node's interfaces, "NONE" left out.
    std::string read_custom_monitor_tag(std::string dbName, std::string service, std::string server);
    // An odd count of at least three words; 55 otherwise.
    int set_custom_monitor_tag(std::string dbName, std::string service, std::string server, std::string tag);
    int reset_custom_monitor_tag(std::string dbName, std::string service, std::string server);
    // The custom tag, joined with the default FC operator and
    // "%_FCDEV_MONITOR" while the fibre-channel monitor is configured.
    std::string read_monitor_expression(std::string dbName, std::string service, std::string server);
};

extern SQLite_Services sqlite_svc;

}  // namespace qzmcdb

#endif
