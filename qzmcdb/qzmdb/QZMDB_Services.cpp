// The service facade: call line, database-type check, forward to the store.
#include "qzmdb/QZMDB_Services.h"

#include <filesystem>
#include <type_traits>

#include "qzmdb/CDB_CLI.h"
#include "qzmdb/CDB_SQLite_Services.h"
#include "qzmdb/CDB_Utils.h"
#include "qzmdb/QZMDB_InputRules.h"
#include "cdb_log.h"

namespace qzmcdb {

// Forwards service operations on the configuration database to the SQLite store. Reads and
// removals go through forward(), which logs the call and checks that the selected database type is
// SQLite before it runs the store call. Writes that could bring a service into being go through
// writing(), which wraps forward() and checks the service name, and where given the environment
// key or the node, before the store is reached. The methods here keep no state of their own; they
// share the selected database in cli and the last result code in cdblog. A refused write returns
// what cdblog.set_err() gives for the failing check's code, and a read on another database type
// returns an empty value.
QZMDB_Services qzmdb_services;

// The common steps of every operation; `store` runs the store call.
template <typename R, typename F>
static R forward(const char *method, F store)
{
    // The trace line comes before the type check, so a call on an unsupported database is still
    // logged. A method that calls other facade methods, such as set_service_netmask(), writes a
    // trace line for each of them too.
    log_trace(std::string("QZMDB_Services::") + method + "() called");
    // The callers' lambdas capture their parameters by reference. That holds only because store()
    // runs here, before forward() returns; keeping the lambda for later or running it on another
    // thread would leave it with dangling references.
    if (cli.getSelectedDB() == SQLITE3) return store();
    // Any database type other than SQLITE3 ends here without store() being run, so the checks that
    // writing() puts inside its lambda are skipped as well.
    int rc = cli.handle_unsupported_db(std::string("QZMDB_Services::") + method + "()");
    // The test is made at compile time because an int does not convert to a string or a vector, so
    // a plain if would not compile for those reads. An int operation returns the code itself,
    // while a string read gives "" and a list read an empty vector. The match is exact: a new
    // method with a result type such as long or bool would fall into the second branch and return
    // zero instead of the code.
    if constexpr (std::is_same_v<R, int>)
        return rc;
    else
        return R{};
}

// A write that brings a service into being or adds to one: a service the
// configuration writer would leave out is refused here, on every path that
// stores one (commands, file reader, import, the Python module), with the
// reason; and so is an environment key it could not write, and a node of
// the service (a row of its servers) that could never be its SERVER.
template <typename F>
static int writing(const char *method, const std::string &dbName, const std::string &service, F store,
                   const std::string *envKey = nullptr, const std::string *node = nullptr)
{
    // The checks run inside the lambda given to forward(), so they are made only for a supported
    // database, and the order is fixed: service name, environment key, node, store. The first
    // non-zero code ends the call, so when both the name and the key are bad, the caller hears of
    // the name.
    return forward<int>(method, [&] {
        std::string trace = std::string("QZMDB_Services::") + method + "()";
        // The checks take the trace text as a C string pointing into trace, which therefore has to
        // stay a named local that outlives them.
        if (int rc = check_service_name(dbName, service, trace.c_str()))
            return cdblog.set_err(rc);
        // A null pointer means the operation has no environment key to check. An empty key is
        // still a key: its pointer is not null, so it goes to check_env_key() like any other.
        if (envKey != nullptr)
            if (int rc = check_env_key(*envKey, trace.c_str()))
                return cdblog.set_err(rc);
        // As with the key, only a null pointer skips this check, and an empty node name is still
        // passed on. The pointer refers to the calling method's own by-value parameter, which
        // lives until the whole call is done.
        if (node != nullptr)
            if (int rc = check_service_node(dbName, service, *node, trace.c_str()))
                return cdblog.set_err(rc);
        // Reached only when each requested check gave 0, so a refused write leaves the store
        // uncalled. The lambda has no declared return type, so this result and those of set_err()
        // must have the same type, or the code will not compile.
        return store();
    });
}

// The only service read here that takes no service name. An empty list can also come from an
// unsupported database type, so emptiness alone does not show that the database holds no services.
std::vector<std::string> QZMDB_Services::get_service_list(std::string dbName)
{
    return forward<std::vector<std::string>>("get_service_list", [&] { return sqlite_svc.get_service_list(dbName); });
}

std::vector<std::string> QZMDB_Services::get_server_list(std::string dbName, std::string service)
{
    return forward<std::vector<std::string>>("get_server_list",
                                             [&] { return sqlite_svc.get_servers_for_service(dbName, service); });
}

// The store's third argument is fixed at false here, so callers of the facade cannot choose it,
// unlike hidePrimary in the two server summaries below.
std::vector<std::string> QZMDB_Services::get_vip_summary(std::string dbName, std::string service)
{
    return forward<std::vector<std::string>>("get_vip_summary",
                                             [&] { return sqlite_svc.get_vip_summary(dbName, service, false); });
}

std::vector<std::string> QZMDB_Services::get_vips_server_summary(std::string dbName, std::string service,
                                                                 bool hidePrimary)
{
    return forward<std::vector<std::string>>(
        "get_vips_server_summary", [&] { return sqlite_svc.get_vips_server_summary(dbName, service, hidePrimary); });
}

// Differs from get_vips_server_summary() in handing useInet to a separate store call. The two
// bools stand side by side, so swapping them would compile without complaint.
std::vector<std::string> QZMDB_Services::get_vips_server_summary_v2(std::string dbName, std::string service,
                                                                    bool hidePrimary, bool useInet)
{
    return forward<std::vector<std::string>>("get_vips_server_summary_v2", [&] {
        return sqlite_svc.get_vips_server_summary_v2(dbName, service, hidePrimary, useInet);
    });
}

// The priority is set as an int but read back as text, so an empty result stays distinct from a
// number such as 0.
std::string QZMDB_Services::read_service_priority(std::string dbName, std::string service)
{
    return forward<std::string>("read_service_priority",
                                [&] { return sqlite_svc.read_service_priority(dbName, service); });
}

// Checked as a write because setting a priority can be the first thing stored for a service. The
// number itself is not examined at this level; it goes to the store as given.
int QZMDB_Services::set_service_priority(std::string dbName, std::string service, int priority)
{
    return writing("set_service_priority", dbName, service,
                   [&] { return sqlite_svc.set_service_priority(dbName, service, priority); });
}

// Removals use forward() and not writing(), so the service name rules are not applied on this
// path. An entry whose name those rules refuse can thus still be asked to be removed.
int QZMDB_Services::clear_service_priority(std::string dbName, std::string service)
{
    return forward<int>("clear_service_priority", [&] { return sqlite_svc.remove_service_priority(dbName, service); });
}

std::string QZMDB_Services::read_server_priority(std::string dbName, std::string service, std::string server)
{
    return forward<std::string>("read_server_priority",
                                [&] { return sqlite_svc.read_server_priority(dbName, service, server); });
}

// The nullptr fills the environment key's place so that &server lands in the node parameter. Both
// parameters are pointers to const string, so leaving it out would compile and have the server
// checked as an environment key.
int QZMDB_Services::set_server_priority(std::string dbName, std::string service, std::string server, int priority)
{
    return writing(
        "set_server_priority", dbName, service,
        [&] { return sqlite_svc.set_server_priority(dbName, service, server, priority); }, nullptr, &server);
}

int QZMDB_Services::clear_server_priority(std::string dbName, std::string service, std::string server)
{
    return forward<int>("clear_server_priority",
                        [&] { return sqlite_svc.remove_server_priority(dbName, service, server); });
}

std::string QZMDB_Services::read_server_start_monitor(std::string dbName, std::string service, std::string server)
{
    return forward<std::string>("read_server_start_monitor",
                                [&] { return sqlite_svc.read_server_start_monitor(dbName, service, server); });
}

// The service name and then the server are checked before the store runs; value is handed over
// unexamined for the store to judge. As in set_server_priority(), the nullptr keeps &server out of
// the environment key's place.
int QZMDB_Services::set_server_start_monitor(std::string dbName, std::string service, std::string server,
                                             std::string value)
{
    return writing(
        "set_server_start_monitor", dbName, service,
        [&] { return sqlite_svc.set_server_start_monitor(dbName, service, server, value); }, nullptr, &server);
}

// Takes neither the name check nor the node check of the matching setter, so clearing does not
// depend on the server still being an acceptable node.
int QZMDB_Services::clear_server_start_monitor(std::string dbName, std::string service, std::string server)
{
    return forward<int>("clear_server_start_monitor",
                        [&] { return sqlite_svc.clear_server_start_monitor(dbName, service, server); });
}

std::string QZMDB_Services::read_service_netmask(std::string dbName, std::string service)
{
    return forward<std::string>("read_service_netmask",
                                [&] { return sqlite_svc.read_primary_netmask(dbName, service, false); });
}

// The mask is judged by the address family of the service's primary vip, so the steps must run in
// this order: read the vip, find its family, check the mask, store it. It uses forward(), so the
// service name is not checked on this path.
int QZMDB_Services::set_service_netmask(std::string dbName, std::string service, std::string mask)
{
    return forward<int>("set_service_netmask", [&] {
        // Both inner calls are facade methods with their own trace line and type check, and the
        // family lookup may also set the last error when it finds no vip in a missing or empty
        // database. An empty vip from the first call is passed on to the second as it is.
        int family = get_service_vip_inet_family(dbName, service, read_service_vip(dbName, service));
        // Only CDB_INET_IPV6 selects the IPv6 form. Any other result, CDB_NOVIP and error codes
        // included, makes the second argument false, so for a service with no primary vip the mask
        // is checked as a non-IPv6 one.
        if (int rc = check_netmask(mask, family == CDB_INET_IPV6, "QZMDB_Services::set_service_netmask()"))
            return cdblog.set_err(rc);
        return sqlite_svc.set_primary_netmask(dbName, service, mask, false);
    });
}

// Clearing shares the store call with set_service_netmask(): an empty mask with the last argument
// true, where setting passes the mask and false. No mask check is made, so the empty string is not
// refused here.
int QZMDB_Services::clear_service_netmask(std::string dbName, std::string service)
{
    return forward<int>("clear_service_netmask",
                        [&] { return sqlite_svc.set_primary_netmask(dbName, service, "", true); });
}

// Also used by set_service_netmask() to find the address whose family decides the form of the
// mask, so a change in what it returns changes which masks are accepted.
std::string QZMDB_Services::read_service_vip(std::string dbName, std::string service)
{
    return forward<std::string>("read_service_vip",
                                [&] { return sqlite_svc.read_primary_vip(dbName, service, false); });
}

std::vector<std::string> QZMDB_Services::get_service_vips(std::string dbName, std::string service)
{
    return forward<std::vector<std::string>>("get_service_vips",
                                             [&] { return sqlite_svc.get_service_vips(dbName, service, "", false); });
}

// The one int carries three kinds of answer: an address family, CDB_NOVIP, or the code for an
// unsupported database type. Callers should compare it with the family they want, as
// set_service_netmask() does, and not treat non-zero as failure.
int QZMDB_Services::get_service_vip_inet_family(std::string dbName, std::string service, std::string vip)
{
    int family = forward<int>("get_service_vip_inet_family",
                              [&] { return sqlite_svc.get_service_vip_inet_family(dbName, service, vip); });
    // "No such vip" from a database that is not there, or an empty file,
    // is no answer: the last error tells it from a vip that is unset, as
    // for every other read.
    if (family == CDB_NOVIP && cdblog.get_err() == CDB_OK) {
        // The error_code overload keeps file_size() from throwing if the file cannot be examined,
        // for instance because it vanished after file_exists(). In that case ec is set and the
        // last error is left alone. For a file of 0 bytes, the size test holds and the last error
        // becomes CDB_VALNOTFOUND.
        std::error_code ec;
        if (!file_exists(dbName))
            cdblog.set_err(CDB_FILE_NOTFOUND);
        else if (std::filesystem::file_size(dbName, ec) == 0 && !ec)
            cdblog.set_err(CDB_VALNOTFOUND);
    }
    // The return value is the same whichever branch ran above: a missing file still yields
    // CDB_NOVIP, with CDB_FILE_NOTFOUND to be found only through the last error. A caller that
    // needs the difference must read that error before its next database call.
    return family;
}

// Checks run from the general to the particular: service name and server in writing(), then
// address, netmask and device in the lambda. Nothing is stored until they have passed, so a bad
// device does not leave a half-added vip behind.
int QZMDB_Services::add_vip_to_service(std::string dbName, std::string service, std::string vip, std::string ipdevice,
                                       std::string server, std::string netmask, bool forceIPv6)
{
    return writing(
        "add_vip_to_service", dbName, service,
        [&] {
            // The trace text built in writing() is local to its lambda and out of reach here, so
            // the method name is spelled out again and must be kept in step with the one passed
            // above.
            const char *trace = "QZMDB_Services::add_vip_to_service()";
            // forceIPv6 comes from the caller and is used for the address, the netmask and the
            // stored row alike, so the three are held to the same address family. It is not worked
            // out from the vip here.
            if (int rc = check_vip_address(vip, forceIPv6, trace))
                return cdblog.set_err(rc);
            if (!netmask.empty() && netmask != "-")  // "-": none
                if (int rc = check_netmask(netmask, forceIPv6, trace))
                    return cdblog.set_err(rc);
            // Unlike the netmask, the device has no value that is let past here, so an empty
            // device name also goes to check_ipdevice().
            if (int rc = check_ipdevice(ipdevice, trace))
                return cdblog.set_err(rc);
            return sqlite_svc.write_service_vip(dbName, service, vip, ipdevice, server, netmask, 0, forceIPv6);
        },
        nullptr, &server);
}

// The vip is given to the store without the address check that add_vip_to_service() makes.
int QZMDB_Services::set_primary_vip(std::string dbName, std::string service, std::string vip)
{
    return forward<int>("set_primary_vip", [&] { return sqlite_svc.set_primary_vip(dbName, service, vip); });
}

int QZMDB_Services::remove_vip_from_service(std::string dbName, std::string service, std::string vip,
                                            std::string server)
{
    return forward<int>("remove_vip_from_service",
                        [&] { return sqlite_svc.delete_service_vip(dbName, service, vip, server); });
}

// Takes the device as well as the vip and server, and uses a different store call from
// remove_vip_from_service(). The five strings are told apart only by position, and the vip comes
// before the device.
int QZMDB_Services::remove_ipdevice_from_service(std::string dbName, std::string service, std::string vip,
                                                 std::string ipdevice, std::string server)
{
    return forward<int>("remove_ipdevice_from_service",
                        [&] { return sqlite_svc.delete_service_ipdevice(dbName, service, vip, ipdevice, server); });
}

std::string QZMDB_Services::read_service_desc(std::string dbName, std::string service)
{
    return forward<std::string>("read_service_desc",
                                [&] { return sqlite_svc.read_service_description(dbName, service); });
}

// The facade's create corresponds to the store's write_ call and its update to the store's update_
// call. The option, timeout and GUID methods below follow the same pattern.
int QZMDB_Services::create_service_desc(std::string dbName, std::string service, std::string desc)
{
    return writing("create_service_desc", dbName, service,
                   [&] { return sqlite_svc.write_service_description(dbName, service, desc); });
}

// An update passes the same name check as a create, so it cannot be used to get round the rule for
// names the configuration writer would leave out.
int QZMDB_Services::update_service_desc(std::string dbName, std::string service, std::string desc)
{
    return writing("update_service_desc", dbName, service,
                   [&] { return sqlite_svc.update_service_description(dbName, service, desc); });
}

int QZMDB_Services::delete_service_desc(std::string dbName, std::string service)
{
    return forward<int>("delete_service_desc", [&] { return sqlite_svc.remove_service_description(dbName, service); });
}

std::string QZMDB_Services::read_service_option(std::string dbName, std::string service)
{
    return forward<std::string>("read_service_option", [&] { return sqlite_svc.read_service_option(dbName, service); });
}

int QZMDB_Services::create_service_option(std::string dbName, std::string service, std::string option)
{
    return writing("create_service_option", dbName, service,
                   [&] { return sqlite_svc.write_service_option(dbName, service, option); });
}

int QZMDB_Services::update_service_option(std::string dbName, std::string service, std::string option)
{
    return writing("update_service_option", dbName, service,
                   [&] { return sqlite_svc.update_service_option(dbName, service, option); });
}

int QZMDB_Services::delete_service_option(std::string dbName, std::string service)
{
    return forward<int>("delete_service_option", [&] { return sqlite_svc.remove_service_option(dbName, service); });
}

// Timeouts are written as int but read as text, so on an unsupported database the read gives ""
// and not a number that could be mistaken for a timeout.
std::string QZMDB_Services::read_service_initimeout(std::string dbName, std::string service)
{
    return forward<std::string>("read_service_initimeout",
                                [&] { return sqlite_svc.read_service_initimeout(dbName, service); });
}

// Only the service name is checked at this level; the number of the timeout goes to the store as
// given, and the same holds for the update and for the two runtimeout writes below.
int QZMDB_Services::create_service_initimeout(std::string dbName, std::string service, int ito)
{
    return writing("create_service_initimeout", dbName, service,
                   [&] { return sqlite_svc.write_service_initimeout(dbName, service, ito); });
}

int QZMDB_Services::update_service_initimeout(std::string dbName, std::string service, int ito)
{
    return writing("update_service_initimeout", dbName, service,
                   [&] { return sqlite_svc.update_service_initimeout(dbName, service, ito); });
}

int QZMDB_Services::delete_service_initimeout(std::string dbName, std::string service)
{
    return forward<int>("delete_service_initimeout",
                        [&] { return sqlite_svc.remove_service_initimeout(dbName, service); });
}

std::string QZMDB_Services::read_service_runtimeout(std::string dbName, std::string service)
{
    return forward<std::string>("read_service_runtimeout",
                                [&] { return sqlite_svc.read_service_runtimeout(dbName, service); });
}

int QZMDB_Services::create_service_runtimeout(std::string dbName, std::string service, int rto)
{
    return writing("create_service_runtimeout", dbName, service,
                   [&] { return sqlite_svc.write_service_runtimeout(dbName, service, rto); });
}

int QZMDB_Services::update_service_runtimeout(std::string dbName, std::string service, int rto)
{
    return writing("update_service_runtimeout", dbName, service,
                   [&] { return sqlite_svc.update_service_runtimeout(dbName, service, rto); });
}

int QZMDB_Services::delete_service_runtimeout(std::string dbName, std::string service)
{
    return forward<int>("delete_service_runtimeout",
                        [&] { return sqlite_svc.remove_service_runtimeout(dbName, service); });
}

std::string QZMDB_Services::read_service_storage_type(std::string dbName, std::string service)
{
    return forward<std::string>("read_service_storage_type",
                                [&] { return sqlite_svc.read_service_storage_type(dbName, service); });
}

// The type string is not compared with a list of known types here; any refusal of it has to come
// from the store.
int QZMDB_Services::set_service_storage_type(std::string dbName, std::string service, std::string type)
{
    return writing("set_service_storage_type", dbName, service,
                   [&] { return sqlite_svc.set_service_storage_type(dbName, service, type); });
}

// Resetting has its own store call and does not write a default type from here, so what the
// storage type becomes is decided in the store alone.
int QZMDB_Services::reset_service_storage_type(std::string dbName, std::string service)
{
    return forward<int>("reset_service_storage_type",
                        [&] { return sqlite_svc.reset_service_storage_type(dbName, service); });
}

// The store takes a further string argument between service and hideLinked, which the facade fixes
// at "". Its callers therefore cannot select by it.
std::vector<std::string> QZMDB_Services::get_service_mount_points(std::string dbName, std::string service,
                                                                  bool hideLinked)
{
    return forward<std::vector<std::string>>("get_service_mount_points", [&] {
        return sqlite_svc.list_service_mount_points(dbName, service, "", hideLinked);
    });
}

std::string QZMDB_Services::read_service_mount_point_pool(std::string dbName, std::string service, std::string mp)
{
    return forward<std::string>("read_service_mount_point_pool",
                                [&] { return sqlite_svc.read_service_mount_point_pool(dbName, service, mp); });
}

// The last argument is fixed at "" both here and in delete_service_mount_point(), so the two
// address the store in the same way. A change to one needs the same change to the other.
int QZMDB_Services::create_service_mount_point(std::string dbName, std::string service, std::string mp)
{
    return writing("create_service_mount_point", dbName, service,
                   [&] { return sqlite_svc.write_service_mount_point(dbName, service, mp, ""); });
}

int QZMDB_Services::delete_service_mount_point(std::string dbName, std::string service, std::string mp)
{
    return forward<int>("delete_service_mount_point",
                        [&] { return sqlite_svc.remove_service_mount_point(dbName, service, mp, ""); });
}

// Only entries of type ENV_STANDARD are asked for, so an environment entry kept under another type
// does not come from this list.
std::vector<std::string> QZMDB_Services::get_setenv_list(std::string dbName, std::string service)
{
    return forward<std::vector<std::string>>(
        "get_setenv_list", [&] { return sqlite_svc.get_setenvs_of_type(dbName, service, ENV_STANDARD, false); });
}

std::string QZMDB_Services::read_service_setenv(std::string dbName, std::string service, std::string key)
{
    return forward<std::string>("read_service_setenv",
                                [&] { return sqlite_svc.read_service_setenv(dbName, service, key); });
}

// Passing &key makes writing() check the key after the service name and before the store. Only the
// key is checked there; the value goes on as given.
int QZMDB_Services::create_service_setenv(std::string dbName, std::string service, std::string key, std::string value)
{
    return writing(
        "create_service_setenv", dbName, service, [&] { return sqlite_svc.write_service_setenv(dbName, service, key, value); }, &key);
}

// The key is checked again on update, in the same way as on create, because the rule covers each
// path that stores one.
int QZMDB_Services::update_service_setenv(std::string dbName, std::string service, std::string key, std::string value)
{
    return writing(
        "update_service_setenv", dbName, service, [&] { return sqlite_svc.update_service_setenv(dbName, service, key, value); }, &key);
}

// The key is not checked on removal, so a stored key that create_service_setenv() would refuse can
// still be named here.
int QZMDB_Services::delete_service_setenv(std::string dbName, std::string service, std::string key)
{
    return forward<int>("delete_service_setenv",
                        [&] { return sqlite_svc.remove_service_setenv(dbName, service, key); });
}

std::string QZMDB_Services::read_service_guid(std::string dbName, std::string service)
{
    return forward<std::string>("read_service_guid", [&] { return sqlite_svc.read_service_guid(dbName, service); });
}

int QZMDB_Services::create_service_guid(std::string dbName, std::string service, std::string guid)
{
    return writing("create_service_guid", dbName, service, [&] { return sqlite_svc.write_service_guid(dbName, service, guid); });
}

int QZMDB_Services::update_service_guid(std::string dbName, std::string service, std::string guid)
{
    return writing("update_service_guid", dbName, service, [&] { return sqlite_svc.update_service_guid(dbName, service, guid); });
}

int QZMDB_Services::delete_service_guid(std::string dbName, std::string service)
{
    return forward<int>("delete_service_guid", [&] { return sqlite_svc.remove_service_guid(dbName, service); });
}

std::vector<std::string> QZMDB_Services::get_reservation_drives(std::string dbName, std::string service)
{
    return forward<std::vector<std::string>>("get_reservation_drives",
                                             [&] { return sqlite_svc.get_reservation_drives(dbName, service); });
}

// Drives are read as a list, so a service can have several. That is why removal below names the
// drive, while the GUID above is removed by service alone.
int QZMDB_Services::create_reservation_drive(std::string dbName, std::string service, std::string drive)
{
    return writing("create_reservation_drive", dbName, service,
                   [&] { return sqlite_svc.write_reservation_drive(dbName, service, drive); });
}

int QZMDB_Services::delete_reservation_drive(std::string dbName, std::string service, std::string drive)
{
    return forward<int>("delete_reservation_drive",
                        [&] { return sqlite_svc.remove_reservation_drive(dbName, service, drive); });
}

std::string QZMDB_Services::read_additional_pool_guid(std::string dbName, std::string service, std::string name)
{
    return forward<std::string>("read_additional_pool_guid",
                                [&] { return sqlite_svc.read_additional_pool_guid(dbName, service, name); });
}

std::string QZMDB_Services::read_additional_pool_mount_point(std::string dbName, std::string service, std::string name)
{
    return forward<std::string>("read_additional_pool_mount_point",
                                [&] { return sqlite_svc.read_additional_pool_mount_point(dbName, service, name); });
}

std::vector<std::string> QZMDB_Services::get_additional_pools(std::string dbName, std::string service)
{
    return forward<std::vector<std::string>>("get_additional_pools",
                                             [&] { return sqlite_svc.get_additional_pools(dbName, service); });
}

// The pool name is checked inside the lambda because writing() has extra parameters only for an
// environment key and a node. The service name is therefore checked first, and a bad one hides a
// bad pool name. The guid and mount go to the store without a check here.
int QZMDB_Services::create_additional_pool(std::string dbName, std::string service, std::string name, std::string guid,
                                           std::string mount)
{
    return writing("create_additional_pool", dbName, service, [&] {
        if (int rc = check_pool_name(name, "QZMDB_Services::create_additional_pool()"))
            return cdblog.set_err(rc);
        return sqlite_svc.write_additional_pool(dbName, service, name, guid, mount);
    });
}

int QZMDB_Services::delete_additional_pool(std::string dbName, std::string service, std::string name)
{
    return forward<int>("delete_additional_pool",
                        [&] { return sqlite_svc.remove_additional_pool(dbName, service, name); });
}

std::string QZMDB_Services::read_service_ipdevice(std::string dbName, std::string service, std::string node)
{
    return forward<std::string>("read_service_ipdevice",
                                [&] { return sqlite_svc.read_service_ipdevice(dbName, service, node); });
}

// Uses the store's plain device list with its last argument fixed at false; the word "extra"
// appears only in the facade's name, so what is left out depends on that argument.
std::vector<std::string> QZMDB_Services::get_extra_ipdevice_list(std::string dbName, std::string service,
                                                                 std::string node)
{
    return forward<std::vector<std::string>>(
        "get_extra_ipdevice_list", [&] { return sqlite_svc.get_service_ipdevices(dbName, service, node, false); });
}

// The facade takes node before ipdevice, but the store takes ipdevice before node. Both are
// strings, so putting them in the facade's order would compile and quietly look up the wrong pair.
std::vector<std::string> QZMDB_Services::get_ipdevice_vips(std::string dbName, std::string service, std::string node,
                                                           std::string ipdevice, bool hidePrimary)
{
    return forward<std::vector<std::string>>("get_ipdevice_vips", [&] {
        return sqlite_svc.get_ipdevice_vips(dbName, service, ipdevice, node, hidePrimary);
    });
}

// Needs the same swap of ipdevice and node as get_ipdevice_vips(). Each vip comes back as one half
// of a string pair, and an unsupported database type gives an empty list of pairs.
std::vector<std::pair<std::string, std::string>> QZMDB_Services::get_ipdevice_vips_inet(
    std::string dbName, std::string service, std::string node, std::string ipdevice, bool hidePrimary)
{
    return forward<std::vector<std::pair<std::string, std::string>>>("get_ipdevice_vips_inet", [&] {
        return sqlite_svc.get_ipdevice_vips_inet(dbName, service, ipdevice, node, hidePrimary);
    });
}

// Here the store keeps the facade's order, node and then vip, so the swap made in the two methods
// above must not be copied.
std::string QZMDB_Services::read_ipdevice_for_vip(std::string dbName, std::string service, std::string node,
                                                  std::string vip)
{
    return forward<std::string>("read_ipdevice_for_vip",
                                [&] { return sqlite_svc.read_service_ipdevice_for_vip(dbName, service, node, vip); });
}

std::string QZMDB_Services::read_additional_vip_netmask(std::string dbName, std::string service, std::string node,
                                                        std::string ipdevice, std::string vip)
{
    return forward<std::string>("read_additional_vip_netmask", [&] {
        return sqlite_svc.read_service_ipdevice_netmask(dbName, service, node, ipdevice, vip);
    });
}

// The monitor id is looked up by device as well as by service and node, so one node can have a
// different id for each device.
std::string QZMDB_Services::read_monitor_tag_id(std::string dbName, std::string service, std::string node,
                                                std::string ipdevice)
{
    return forward<std::string>("read_monitor_tag_id", [&] {
        return sqlite_svc.read_server_start_monitor_id(dbName, service, node, ipdevice);
    });
}

// The default belongs to the database as a whole: neither a service nor a node is given.
// get_ipdevice_logic() below is the narrower lookup, by service, node and interface.
std::string QZMDB_Services::read_default_ipdevice_logic(std::string dbName)
{
    return forward<std::string>("read_default_ipdevice_logic",
                                [&] { return sqlite_svc.read_default_ipdevice_logic(dbName); });
}

// With no service name to check, this write uses forward() directly, and the logic string is left
// for the store to accept or refuse.
int QZMDB_Services::update_default_ipdevice_logic(std::string dbName, std::string logic)
{
    return forward<int>("update_default_ipdevice_logic",
                        [&] { return sqlite_svc.update_default_ipdevice_logic(dbName, logic); });
}

int QZMDB_Services::delete_default_ipdevice_logic(std::string dbName)
{
    return forward<int>("delete_default_ipdevice_logic",
                        [&] { return sqlite_svc.delete_default_ipdevice_logic(dbName); });
}

std::string QZMDB_Services::get_ipdevice_logic(std::string dbName, std::string service, std::string node,
                                               std::string interface)
{
    return forward<std::string>("get_ipdevice_logic",
                                [&] { return sqlite_svc.get_ipdevice_logic(dbName, service, node, interface); });
}

// Uses forward(), so neither the service name nor the node is checked here, in contrast to
// set_server_priority(). The caller gets the store's own result code.
int QZMDB_Services::set_ipdevice_logic(std::string dbName, std::string service, std::string node, std::string interface,
                                       std::string logicOperator)
{
    return forward<int>("set_ipdevice_logic",
                        [&] { return sqlite_svc.set_ipdevice_logic(dbName, service, node, interface, logicOperator); });
}

int QZMDB_Services::reset_ipdevice_logic(std::string dbName, std::string service, std::string node,
                                         std::string interface)
{
    return forward<int>("reset_ipdevice_logic",
                        [&] { return sqlite_svc.reset_ipdevice_logic(dbName, service, node, interface); });
}

// Takes the same arguments as reset_ipdevice_logic() but a different store call. How far the reset
// reaches is settled there, so the two are not interchangeable.
int QZMDB_Services::bulk_reset_ipdevice_logic(std::string dbName, std::string service, std::string node,
                                              std::string interface)
{
    return forward<int>("bulk_reset_ipdevice_logic",
                        [&] { return sqlite_svc.bulk_reset_ipdevice_logic(dbName, service, node, interface); });
}

std::string QZMDB_Services::read_monitor_expression(std::string dbName, std::string service, std::string node)
{
    return forward<std::string>("read_monitor_expression",
                                [&] { return sqlite_svc.read_monitor_expression(dbName, service, node); });
}

std::string QZMDB_Services::read_custom_monitor_tag(std::string dbName, std::string service, std::string node)
{
    return forward<std::string>("read_custom_monitor_tag",
                                [&] { return sqlite_svc.read_custom_monitor_tag(dbName, service, node); });
}

// The tag is kept per service and node, with no device, unlike the id from read_monitor_tag_id().
// The text is passed on unexamined.
int QZMDB_Services::set_custom_monitor_tag(std::string dbName, std::string service, std::string node, std::string tag)
{
    return forward<int>("set_custom_monitor_tag",
                        [&] { return sqlite_svc.set_custom_monitor_tag(dbName, service, node, tag); });
}

int QZMDB_Services::reset_custom_monitor_tag(std::string dbName, std::string service, std::string node)
{
    return forward<int>("reset_custom_monitor_tag",
                        [&] { return sqlite_svc.reset_custom_monitor_tag(dbName, service, node); });
}

// This value and the default one further down have separate read, update and delete calls in the
// store, though both are chosen by database alone. Changing one through these methods does not
// call the other's store operation.
std::string QZMDB_Services::read_fcdevice_logic(std::string dbName)
{
    return forward<std::string>("read_fcdevice_logic", [&] { return sqlite_svc.read_fcdevice_logic(dbName); });
}

int QZMDB_Services::update_fcdevice_logic(std::string dbName, std::string logic)
{
    return forward<int>("update_fcdevice_logic", [&] { return sqlite_svc.update_fcdevice_logic(dbName, logic); });
}

int QZMDB_Services::delete_fcdevice_logic(std::string dbName)
{
    return forward<int>("delete_fcdevice_logic", [&] { return sqlite_svc.delete_fcdevice_logic(dbName); });
}

std::string QZMDB_Services::read_default_fcdevice_logic(std::string dbName)
{
    return forward<std::string>("read_default_fcdevice_logic",
                                [&] { return sqlite_svc.read_default_fcdevice_logic(dbName); });
}

int QZMDB_Services::update_default_fcdevice_logic(std::string dbName, std::string logic)
{
    return forward<int>("update_default_fcdevice_logic",
                        [&] { return sqlite_svc.update_default_fcdevice_logic(dbName, logic); });
}

int QZMDB_Services::delete_default_fcdevice_logic(std::string dbName)
{
    return forward<int>("delete_default_fcdevice_logic",
                        [&] { return sqlite_svc.delete_default_fcdevice_logic(dbName); });
}

// Chosen by service and node only; there is no interface argument as in get_ipdevice_logic(), so
// the setting covers the node and not a single device.
std::string QZMDB_Services::get_fcdevice_logic(std::string dbName, std::string service, std::string node)
{
    return forward<std::string>("get_fcdevice_logic",
                                [&] { return sqlite_svc.get_fcdevice_logic(dbName, service, node); });
}

int QZMDB_Services::set_fcdevice_logic(std::string dbName, std::string service, std::string node,
                                       std::string logicOperator)
{
    return forward<int>("set_fcdevice_logic",
                        [&] { return sqlite_svc.set_fcdevice_logic(dbName, service, node, logicOperator); });
}

int QZMDB_Services::reset_fcdevice_logic(std::string dbName, std::string service, std::string node)
{
    return forward<int>("reset_fcdevice_logic", [&] { return sqlite_svc.reset_fcdevice_logic(dbName, service, node); });
}

// Shares its arguments with reset_fcdevice_logic(), and as with the ipdevice pair only the store
// call sets the two apart.
int QZMDB_Services::bulk_reset_fcdevice_logic(std::string dbName, std::string service, std::string node)
{
    return forward<int>("bulk_reset_fcdevice_logic",
                        [&] { return sqlite_svc.bulk_reset_fcdevice_logic(dbName, service, node); });
}

// Goes straight to the store without the name check, so a service whose name writing() would
// refuse can still be deleted. The call is a single store operation; this layer does not clear
// vips, options or other parts one by one beforehand.
int QZMDB_Services::delete_service(std::string dbName, std::string service)
{
    return forward<int>("delete_service", [&] { return sqlite_svc.delete_service(dbName, service); });
}

}  // namespace qzmcdb
