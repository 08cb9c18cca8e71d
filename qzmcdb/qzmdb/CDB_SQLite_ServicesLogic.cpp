// The operators from which a node's start condition is built: one before
// each interface (vips.ipdevice_logic), one before the fibre-channel
// monitor (servers.fcdevice_logic), and a default of each kind kept as a
// private property. The configuration writer falls back to the default
// wherever a specific operator is empty, so the default reads never give "".
#include "qzmdb/CDB_Constants.h"
#include "qzmdb/CDB_Utils.h"
#include "qzmdb/QZMDB_Global.h"
#include "qzmdb/QZMDB_Props.h"
#include "qzmdb/QZMDB_Services.h"
#include "cdb_svc.h"

namespace qzmcdb {

using namespace svc;

// Both validation messages append this text. It must be kept in step with
// _is_valid_logical_operator, which does the actual check.
static const char *const LOGIC_OPERATORS_TEXT = "(valid values are: OR, AND, XOR, EOR)";

// The operator stands between two monitors in a START_MONITOR expression,
// so only the language's binary operators fit: NOT takes one operand, and
// "T1 NOT T3" is no expression the daemon reads.
bool SQLite_Services::_is_valid_logical_operator(std::string logic)
{
    // The comparison is exact, so lower-case "and" is refused too; callers must pass the operator
    // in capitals.
    return logic == "OR" || logic == "AND" || logic == "XOR" || logic == "EOR";
}

// Common writer behind the set, reset and bulk reset methods. The interface decides the target:
// CDB_FC_MONITOR_TAG updates servers.fcdevice_logic, other values update vips.ipdevice_logic.
// bulkMode decides whether an empty name is an error or means no limit on that column.
int SQLite_Services::_create_interface_logic_param(std::string dbName, std::string service, std::string server,
                                                   std::string interface, std::string logicOperator, bool bulkMode)
{
    const std::string origin = trace_of("_create_interface_logic_param");
    bool fc = interface == CDB_FC_MONITOR_TAG;
    if (logicOperator.empty()) {
        log_error(origin, "Empty logic operator provided");
        return cdblog.set_err(CDB_EMPTY_STRING);
    }
    if (!_is_valid_logical_operator(logicOperator)) {
        log_error(origin, "Invalid logic operator " + logicOperator + " provided " + LOGIC_OPERATORS_TEXT);
        return cdblog.set_err(CDB_VALIDFAIL);
    }
    std::vector<std::string> conds;
    bool empty = false;
    // A filled name becomes a condition. An empty one is skipped in bulk mode; otherwise it is
    // logged and remembered, so that all missing names are reported before the method returns.
    auto add = [&](const std::string &column, const std::string &value, const char *what) {
        if (!value.empty()) {
            conds.push_back(eq(column, value));
        } else if (!bulkMode) {
            log_error(origin, std::string("Empty ") + what + " provided");
            empty = true;
        }
    };
    add("service_name", service, "service");
    add("server_name", server, "server");
    // The fibre-channel operator belongs to the node's row in servers, so there is no device to
    // match on.
    if (!fc)
        add("ipdevice", interface, "interface");
    if (empty)
        return cdblog.set_err(CDB_EMPTY_STRING);

    const char *column = fc ? "fcdevice_logic" : "ipdevice_logic";
    // eq serves here as the assignment; further up the same helper builds the comparisons.
    std::string sql = std::string("UPDATE ") + (fc ? "servers" : "vips") + " SET " + eq(column, logicOperator);
    // In bulk mode with service web and the other two names empty, the update covers all vips rows
    // of web. With all three empty there is no WHERE, and the whole table is updated.
    if (!conds.empty())
        sql += " WHERE " + stringify_vector(conds, " AND ");
    sql += ";";
    int changes = 0, sqlRet = 0;
    if (fc)
        _perform_sql_cmd_servers(dbName, sql, &changes, &sqlRet);
    else
        _perform_sql_cmd_vips(dbName, sql, &changes, &sqlRet);
    // An update that runs but matches no row is a failure as well, in bulk mode too: it returns
    // CDB_SQL_UPDATE, while an SQL error returns CDB_SQL_EXEC.
    if (sqlRet == 0 && changes > 0)
        return 0;
    // The "all" wordings belong to bulk mode, since an empty name has already ended a normal call
    // above.
    std::string what = "Failed to update monitor logic for " +
                       (interface.empty() ? std::string("all interfaces") : "interface " + interface) + " in " +
                       (service.empty() ? std::string("all services") : "service " + service) + " on " +
                       (server.empty() ? std::string("all servers") : "server " + server);
    log_error(origin, what + " [" + (sqlRet != 0 ? errstr(sqlRet) : std::string("Entry might not exist")) + "]");
    return sqlRet != 0 ? CDB_SQL_EXEC : CDB_SQL_UPDATE;
}

int SQLite_Services::set_ipdevice_logic(std::string dbName, std::string service, std::string server,
                                        std::string interface, std::string logicOperator)
{
    return _create_interface_logic_param(dbName, service, server, interface, logicOperator, false);
}

// Goes through the normal setter, so service, server and interface must all be given;
// bulk_reset_ipdevice_logic is the one that accepts empty names.
int SQLite_Services::reset_ipdevice_logic(std::string dbName, std::string service, std::string server,
                                          std::string interface)
{
    return set_ipdevice_logic(dbName, service, server, interface, CDB_DEFAULT_IPD_LOGIC);
}

int SQLite_Services::bulk_reset_ipdevice_logic(std::string dbName, std::string service, std::string server,
                                               std::string interface)
{
    return _create_interface_logic_param(dbName, service, server, interface, CDB_DEFAULT_IPD_LOGIC, true);
}

// Passes no vip, so the device picks the row, and an empty interface is refused by the method
// called.
std::string SQLite_Services::get_ipdevice_logic(std::string dbName, std::string service, std::string server,
                                                std::string interface)
{
    return _get_service_ipdevice_param(dbName, "ipdevice_logic", service, server, interface, "");
}

// --- defaults ----------------------------------------------------------------

static std::string read_default(const std::string &dbName, const char *key, const char *fallback)
{
    // A property that reads back empty is replaced by the built-in operator, which is what lets
    // callers use the result without a check of their own.
    std::string v = qzmdb_prop.root_read(dbName, key, true);
    return v.empty() ? fallback : v;
}

// Checks the operator before it is stored, since read_default returns a stored value as it finds
// it. The method name is passed in so that the log and the property update carry the public
// method's name, not this helper's.
static int update_default(SQLite_Services &s, const std::string &dbName, const char *key, const std::string &logic,
                          const char *method)
{
    if (!s._is_valid_logical_operator(logic)) {
        log_error(trace_of(method), "Invalid logic operator " + logic + " provided " + LOGIC_OPERATORS_TEXT);
        return cdblog.set_err(CDB_VALIDFAIL);
    }
    return qzmdb_prop.root_update(dbName, key, logic, std::string(method) + "()", true);
}

std::string SQLite_Services::read_default_ipdevice_logic(std::string dbName)
{
    return read_default(dbName, CDB_IP_LOGIC_KEY, CDB_DEFAULT_IPD_LOGIC);
}

int SQLite_Services::update_default_ipdevice_logic(std::string dbName, std::string logic)
{
    return update_default(*this, dbName, CDB_IP_LOGIC_KEY, logic, "update_default_ipdevice_logic");
}

// Once the property is gone and reads as empty, read_default_ipdevice_logic answers with
// CDB_DEFAULT_IPD_LOGIC again.
int SQLite_Services::delete_default_ipdevice_logic(std::string dbName)
{
    return qzmdb_prop.root_delete(dbName, CDB_IP_LOGIC_KEY, true);
}

std::string SQLite_Services::read_default_fcdevice_logic(std::string dbName)
{
    return read_default(dbName, CDB_FC_LOGIC_KEY, CDB_DEFAULT_FCD_LOGIC);
}

int SQLite_Services::update_default_fcdevice_logic(std::string dbName, std::string logic)
{
    return update_default(*this, dbName, CDB_FC_LOGIC_KEY, logic, "update_default_fcdevice_logic");
}

int SQLite_Services::delete_default_fcdevice_logic(std::string dbName)
{
    return qzmdb_prop.root_delete(dbName, CDB_FC_LOGIC_KEY, true);
}

// Despite the similar name this is the default for the whole database, as are the update and
// delete below; the operator of a single node is handled by get_fcdevice_logic and
// set_fcdevice_logic, which take a service and a server.
std::string SQLite_Services::read_fcdevice_logic(std::string dbName)
{
    return read_default_fcdevice_logic(dbName);
}

int SQLite_Services::update_fcdevice_logic(std::string dbName, std::string logic)
{
    return update_default_fcdevice_logic(dbName, logic);
}

int SQLite_Services::delete_fcdevice_logic(std::string dbName)
{
    return delete_default_fcdevice_logic(dbName);
}

// --- the fibre-channel operator of a node --------------------------------------

int SQLite_Services::set_fcdevice_logic(std::string dbName, std::string service, std::string server,
                                        std::string logicOperator)
{
    // The monitor tag in place of an interface name is what steers the common writer to the
    // servers table.
    return _create_interface_logic_param(dbName, service, server, CDB_FC_MONITOR_TAG, logicOperator, false);
}

int SQLite_Services::reset_fcdevice_logic(std::string dbName, std::string service, std::string server)
{
    // The default is read at the time of the call and copied into the node's row, so a later
    // change of the default does not reach this node until it is reset again.
    return set_fcdevice_logic(dbName, service, server, read_default_fcdevice_logic(dbName));
}

// An empty service or server widens the reset: with just the service given, all its nodes receive
// the current default.
int SQLite_Services::bulk_reset_fcdevice_logic(std::string dbName, std::string service, std::string server)
{
    return _create_interface_logic_param(dbName, service, server, CDB_FC_MONITOR_TAG,
                                         read_default_fcdevice_logic(dbName), true);
}

std::string SQLite_Services::get_fcdevice_logic(std::string dbName, std::string service, std::string server)
{
    return _read_server_param(dbName, service, server, "fcdevice_logic", true);
}

// --- custom monitor tags and the expression ------------------------------------

std::string SQLite_Services::read_custom_monitor_tag(std::string dbName, std::string service, std::string server)
{
    // Builds the node's expression from its devices, putting each device's operator in front of
    // it. Devices eth0 and eth1, with AND stored for eth1, give "eth0 AND eth1". The first device
    // has nothing to its left, so its own operator is not read.
    std::string tag;
    for (const std::string &device : get_service_ipdevices_v2(dbName, service, server, VIP_ALL)) {
        if (device == CDB_DEFAULT_VIP)
            continue;
        // Testing the tag and not a loop index keeps this right when CDB_DEFAULT_VIP comes first
        // and is skipped: the next device still opens the expression without an operator.
        if (tag.empty()) {
            tag = device;
            continue;
        }
        std::string op = get_ipdevice_logic(dbName, service, server, device);
        if (op.empty()) {
            log_error(trace_of("read_custom_monitor_tag"), "Failed to obtain monitor logic for all required interfaces");
            break;
        }
        tag += " " + op + " " + device;
    }
    return tag;
}

// The reverse of read_custom_monitor_tag: splits the expression and stores each operator with the
// device to its right.
int SQLite_Services::set_custom_monitor_tag(std::string dbName, std::string service, std::string server,
                                            std::string tag)
{
    std::vector<std::string> words = tokenizer(tag, ' ');
    // Devices and operators alternate and a device stands at both ends, so the count must be odd.
    // "eth0 AND eth1" has 3 words and passes; "eth0 AND" has 2 and is refused, and a lone "eth0"
    // holds no operator to store.
    if (words.size() < 3 || words.size() % 2 == 0) {
        log_error(trace_of("set_custom_monitor_tag"), "Invalid number of tokens provided in monitor tag");
        return CDB_INVALIDTOKENS;
    }
    // For "eth0 AND eth1 OR eth2", i = 1 stores AND for eth1 and i = 3 stores OR for eth2. The
    // operator's validity is checked inside set_ipdevice_logic, so a bad one stops the loop there,
    // and pairs written before it are not undone here.
    for (size_t i = 1; i + 1 < words.size(); i += 2)
        if (int rc = set_ipdevice_logic(dbName, service, server, words[i + 1], words[i]))
            return rc;
    return 0;
}

int SQLite_Services::reset_custom_monitor_tag(std::string dbName, std::string service, std::string server)
{
    // The empty interface in bulk mode resets all devices of the node in one update. An empty
    // service or server would widen it further.
    return bulk_reset_ipdevice_logic(dbName, service, server, "");
}

std::string SQLite_Services::read_monitor_expression(std::string dbName, std::string service, std::string server)
{
    // A non-empty setting means the fibre-channel monitor is on; its value is not used beyond
    // that.
    bool fcOn = !qzmdb_global.read_fcdevice_monitor(dbName).empty();
    std::string expression = read_custom_monitor_tag(dbName, service, server);
    if (!fcOn)
        return expression;
    // The operator is needed only when there is something to its left. With "eth0 AND eth1" and OR
    // the result is "eth0 AND eth1 OR " followed by the monitor tag; with no devices it is the tag
    // alone.
    if (!expression.empty()) {
        std::string op = qzmdb_services.read_fcdevice_logic(dbName);
        expression += " " + (op.empty() ? std::string(CDB_DEFAULT_FCD_LOGIC) : op) + " ";
    }
    return expression + CDB_FC_MONITOR_TAG;
}

}  // namespace qzmcdb
