// QZMDB_Services: the one way into a service's records for everything above
// the store (configuration writer and reader, command line, Python module).
//
// Every operation writes "QZMDB_Services::<operation>() called" to the debug
// log, and unless SQLite is the selected database type answers through
// cli.handle_unsupported_db (11, or an empty text or list, with last result
// 10) without touching any file. Otherwise it hands its arguments to the
// service store (CDB_SQLite_Services.h), with the fixed values named here,
// and returns the store's answer unchanged: ints are cdb_error_enum codes,
// texts are "" when unset or unreadable, lists keep the database's order.
#ifndef QZMCDB_QZMDB_SERVICES_H
#define QZMCDB_QZMDB_SERVICES_H

#include <string>
#include <utility>
#include <vector>

namespace qzmcdb {

// The class declares no data members, so a call leaves nothing behind in the object and the next
// one starts from its arguments alone; that is why dbName leads every parameter list. Texts are
// taken by value, so the caller's own strings stay as they were. Most parameters share the type
// std::string, so the compiler can't notice two of them swapped: the order has to be checked by
// hand at each call.
class QZMDB_Services {
public:
    // Services and address summaries.
    std::vector<std::string> get_service_list(std::string dbName);
    // An empty list has more than one meaning: with a database type other than SQLite it comes
    // back as well, and then the last result is 10. A caller that must tell the cases apart has to
    // look at the last result too.
    std::vector<std::string> get_server_list(std::string dbName, std::string service);
    std::vector<std::string> get_vip_summary(std::string dbName, std::string service = "");
    // The flag sits right after two texts, and a string literal converts to bool without an error:
    // get_vips_server_summary(db, "svc", "node1") compiles, and hidePrimary is then true. A
    // std::string in that place is refused.
    std::vector<std::string> get_vips_server_summary(std::string dbName, std::string service = "",
                                                     bool hidePrimary = false);
    // useInet can be given only together with the arguments before it, as in
    // get_vips_server_summary_v2(db, "svc", false, true).
    std::vector<std::string> get_vips_server_summary_v2(std::string dbName, std::string service = "",
                                                        bool hidePrimary = false, bool useInet = false);

    // Service and node priorities, start monitors.
    std::string read_service_priority(std::string dbName, std::string service);
    // Written as an int but read back as text, because the reader needs a value for "unset": ""
    // means no priority, while "0" is a number. Convert only after testing for "", since std::stoi
    // throws on an empty text.
    int set_service_priority(std::string dbName, std::string service, int priority);
    int clear_service_priority(std::string dbName, std::string service);
    std::string read_server_priority(std::string dbName, std::string service, std::string server);
    int set_server_priority(std::string dbName, std::string service, std::string server, int priority);
    int clear_server_priority(std::string dbName, std::string service, std::string server);
    std::string read_server_start_monitor(std::string dbName, std::string service, std::string server);
    // Unlike the priorities, the value is text, so the signature puts no limit on what is passed;
    // a caller holding a number has to turn it into text first.
    int set_server_start_monitor(std::string dbName, std::string service, std::string server, std::string value);
    int clear_server_start_monitor(std::string dbName, std::string service, std::string server);

    // The primary address and its netmask; adding and removing vips.
    std::string read_service_netmask(std::string dbName, std::string service);
    int set_service_netmask(std::string dbName, std::string service, std::string mask);
    int clear_service_netmask(std::string dbName, std::string service);
    std::string read_service_vip(std::string dbName, std::string service);
    std::vector<std::string> get_service_vips(std::string dbName, std::string service);
    // The answer is an int, where the neighbouring reads return text, so there is no "" here to
    // show that nothing was found.
    int get_service_vip_inet_family(std::string dbName, std::string service, std::string vip);
    // The device comes before the server, while the reads further down take the node first;
    // swapping the two still compiles. To reach forceIPv6 the netmask must be written out:
    // add_vip_to_service(db, svc, vip, dev, srv, "", true).
    int add_vip_to_service(std::string dbName, std::string service, std::string vip, std::string ipdevice,
                           std::string server, std::string netmask = "", bool forceIPv6 = false);
    int set_primary_vip(std::string dbName, std::string service, std::string vip);
    // Leaving out the server compiles and is the same call as passing "", so a server forgotten by
    // mistake shows up neither at build time nor in the arguments the store receives.
    int remove_vip_from_service(std::string dbName, std::string service, std::string vip, std::string server = "");
    int remove_ipdevice_from_service(std::string dbName, std::string service, std::string vip, std::string ipdevice,
                                     std::string server = "");

    // Description and option.
    std::string read_service_desc(std::string dbName, std::string service);
    int create_service_desc(std::string dbName, std::string service, std::string desc);
    int update_service_desc(std::string dbName, std::string service, std::string desc);
    int delete_service_desc(std::string dbName, std::string service);
    std::string read_service_option(std::string dbName, std::string service);
    int create_service_option(std::string dbName, std::string service, std::string option);
    int update_service_option(std::string dbName, std::string service, std::string option);
    int delete_service_option(std::string dbName, std::string service);

    // Timeouts and storage type.
    std::string read_service_initimeout(std::string dbName, std::string service);
    // As with the priorities, the number goes in as an int and comes back as text, "" standing for
    // unset, so a timeout of 0 stays distinct from none.
    int create_service_initimeout(std::string dbName, std::string service, int ito);
    int update_service_initimeout(std::string dbName, std::string service, int ito);
    int delete_service_initimeout(std::string dbName, std::string service);
    std::string read_service_runtimeout(std::string dbName, std::string service);
    int create_service_runtimeout(std::string dbName, std::string service, int rto);
    int update_service_runtimeout(std::string dbName, std::string service, int rto);
    int delete_service_runtimeout(std::string dbName, std::string service);
    std::string read_service_storage_type(std::string dbName, std::string service);
    int set_service_storage_type(std::string dbName, std::string service, std::string type);
    int reset_service_storage_type(std::string dbName, std::string service);

    // Mount points, environment entries, the pool GUID, reservation drives,
    // additional pools.
    std::vector<std::string> get_service_mount_points(std::string dbName, std::string service, bool hideLinked = false);
    std::string read_service_mount_point_pool(std::string dbName, std::string service, std::string mp);
    int create_service_mount_point(std::string dbName, std::string service, std::string mp);
    // The mount point may be left out here but not when creating one. A call without it hands on
    // "", so a caller with a variable mp should make sure it isn't empty by accident.
    int delete_service_mount_point(std::string dbName, std::string service, std::string mp = "");
    std::vector<std::string> get_setenv_list(std::string dbName, std::string service);
    std::string read_service_setenv(std::string dbName, std::string service, std::string key);
    int create_service_setenv(std::string dbName, std::string service, std::string key, std::string value);
    int update_service_setenv(std::string dbName, std::string service, std::string key, std::string value);
    int delete_service_setenv(std::string dbName, std::string service, std::string key);
    std::string read_service_guid(std::string dbName, std::string service);
    int create_service_guid(std::string dbName, std::string service, std::string guid);
    int update_service_guid(std::string dbName, std::string service, std::string guid);
    int delete_service_guid(std::string dbName, std::string service);
    std::vector<std::string> get_reservation_drives(std::string dbName, std::string service);
    int create_reservation_drive(std::string dbName, std::string service, std::string drive);
    int delete_reservation_drive(std::string dbName, std::string service, std::string drive);
    std::string read_additional_pool_guid(std::string dbName, std::string service, std::string name);
    std::string read_additional_pool_mount_point(std::string dbName, std::string service, std::string name);
    std::vector<std::string> get_additional_pools(std::string dbName, std::string service);
    // The default GUID is "-", not "", so a call without one hands on a non-empty text. A mount
    // point can't be given alone: create_additional_pool(db, svc, "data", "-", "/mnt/data").
    int create_additional_pool(std::string dbName, std::string service, std::string name, std::string guid = "-",
                               std::string mount = "");
    int delete_additional_pool(std::string dbName, std::string service, std::string name);

    // IP devices and their vips. get_ipdevice_vips(_inet) take the node
    // before the IP device, the store the other way round.
    std::string read_service_ipdevice(std::string dbName, std::string service, std::string node);
    std::vector<std::string> get_extra_ipdevice_list(std::string dbName, std::string service, std::string node);
    // To hide the primary address for a node without naming a device, pass the empty text
    // explicitly: get_ipdevice_vips(db, svc, node, "", true).
    std::vector<std::string> get_ipdevice_vips(std::string dbName, std::string service, std::string node,
                                               std::string ipdevice = "", bool hidePrimary = false);
    std::vector<std::pair<std::string, std::string>> get_ipdevice_vips_inet(std::string dbName, std::string service,
                                                                            std::string node, std::string ipdevice = "",
                                                                            bool hidePrimary = false);
    std::string read_ipdevice_for_vip(std::string dbName, std::string service, std::string node, std::string vip);
    // The order runs node, device, vip, the reverse of add_vip_to_service, which takes vip,
    // device, server. Arguments copied from one call to the other need turning round.
    std::string read_additional_vip_netmask(std::string dbName, std::string service, std::string node,
                                            std::string ipdevice, std::string vip);
    std::string read_monitor_tag_id(std::string dbName, std::string service, std::string node, std::string ipdevice);

    // Monitor operators, custom monitor tags and the monitor expression.
    std::string read_default_ipdevice_logic(std::string dbName);
    // There is no service or node among the arguments, so the value belongs to the database as a
    // whole; set_ipdevice_logic is the one that takes a service, node and interface.
    int update_default_ipdevice_logic(std::string dbName, std::string logic);
    int delete_default_ipdevice_logic(std::string dbName);
    std::string get_ipdevice_logic(std::string dbName, std::string service, std::string node, std::string interface);
    int set_ipdevice_logic(std::string dbName, std::string service, std::string node, std::string interface,
                           std::string logicOperator);
    int reset_ipdevice_logic(std::string dbName, std::string service, std::string node, std::string interface);
    // Arguments can be dropped only from the right, so naming just a node takes
    // bulk_reset_ipdevice_logic(db, "", "node1"). With dbName alone, all three of the others go on
    // as "".
    int bulk_reset_ipdevice_logic(std::string dbName, std::string service = "", std::string node = "",
                                  std::string interface = "");
    std::string read_monitor_expression(std::string dbName, std::string service, std::string node);
    std::string read_custom_monitor_tag(std::string dbName, std::string service, std::string node);
    int set_custom_monitor_tag(std::string dbName, std::string service, std::string node, std::string tag);
    int reset_custom_monitor_tag(std::string dbName, std::string service, std::string node);
    std::string read_fcdevice_logic(std::string dbName);
    int update_fcdevice_logic(std::string dbName, std::string logic);
    int delete_fcdevice_logic(std::string dbName);
    std::string read_default_fcdevice_logic(std::string dbName);
    // The signature equals that of update_fcdevice_logic, and the names differ by one word, so the
    // compiler won't catch the wrong one being called.
    int update_default_fcdevice_logic(std::string dbName, std::string logic);
    int delete_default_fcdevice_logic(std::string dbName);
    std::string get_fcdevice_logic(std::string dbName, std::string service, std::string node);
    // No interface parameter, unlike set_ipdevice_logic: the operator is addressed by service and
    // node only.
    int set_fcdevice_logic(std::string dbName, std::string service, std::string node, std::string logicOperator);
    int reset_fcdevice_logic(std::string dbName, std::string service, std::string node);
    // Has no defaults, unlike its IP device counterpart, so an empty service or node must be
    // written out by the caller.
    int bulk_reset_fcdevice_logic(std::string dbName, std::string service, std::string node);

    // Every row of the service in every service table, its tagged heartbeats
    // too.
    int delete_service(std::string dbName, std::string service);
};

// Only a declaration: exactly one source file has to define the object, or a program using it
// fails to link.
extern QZMDB_Services qzmdb_services;

}  // namespace qzmcdb

#endif
