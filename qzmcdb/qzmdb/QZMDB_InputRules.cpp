// The input rules shared by every path that writes (see the header).
#include "qzmdb/QZMDB_InputRules.h"

#include "qzmdb/CDB_Debug.h"
#include "qzmdb/CDB_Utils.h"
#include "qzmdb/QZMDB_Services.h"
#include "cdb_config_lang.h"
#include "cdb_log.h"

namespace qzmcdb {

int check_setting_bounds(long long value, const SettingBounds &b, const std::string &word, const char *trace)
{
    if (value >= b.low && value <= b.high)
        return 0;
    log_error(trace, "'" + word + "' is not " + b.what + " between " + std::to_string(b.low) + " and " +
                         std::to_string(b.high));
    return CDB_STRTOINTFAIL;
}

int check_node_name(const std::string &node, const char *trace)
{
    std::string name = !node.empty() && node[0] == '%' ? node.substr(1) : node;
    if (!cfglang::is_percent_word(name) || name.find('%') != std::string::npos) {
        log_error(trace, "The node name '" + node + "' cannot be written to the configuration file: a machine name "
                                                    "holds no blank, tab, quote, apostrophe, parenthesis or '%'");
        return CDB_INVALIDCHAR;
    }
    bool tag = name.size() > 1 && name[0] == 'T' && name.find_first_not_of("0123456789", 1) == std::string::npos;
    if (tag || name == "TRUE" || name == "FALSE" || name == "_FCDEV_MONITOR" || name.compare(0, 5, "_NET_") == 0) {
        log_error(trace, "The node name '" + node + "' is taken by a monitor of the configuration file (TRUE, "
                                                    "FALSE, the interface tags T<number>, _FCDEV_MONITOR, _NET_...)");
        return CDB_INVALIDCHAR;
    }
    return 0;
}

int check_new_instance(const std::string &db, const std::string &service, const std::string &node,
                       const char *trace, const std::string &leaving)
{
    static const size_t MAX_INSTANCES = 2048;
    QZMDB_Services &s = qzmdb_services;
    std::string plain = strip_addr(node, true);
    std::string gone = strip_addr(leaving, true);
    std::string monitor = "_NET_" + plain + "_" + service;
    size_t instances = 0;
    for (const std::string &other : s.get_service_list(db)) {
        for (const std::string &server : s.get_server_list(db, other)) {
            std::string name = strip_addr(server, true);
            if (!gone.empty() && lowerStr(name) == lowerStr(gone))
                continue;
            if (other == service && lowerStr(name) == lowerStr(plain))
                return 0;  // not a new instance
            instances++;
            if ("_NET_" + name + "_" + other == monitor) {
                log_error(trace, "Service " + service + " on node " + plain + " would share the monitor name " +
                                     monitor + " with service " + other + " on node " + name);
                return CDB_VALOUTOFRANGE;
            }
        }
    }
    if (instances >= MAX_INSTANCES) {
        log_error(trace, "Too many service instances: a configuration holds " + std::to_string(MAX_INSTANCES) +
                             " at most");
        return CDB_VALOUTOFRANGE;
    }
    return 0;
}

int check_renamed_instances(const std::string &db, const std::string &oldNode, const std::string &newNode,
                            const char *trace)
{
    QZMDB_Services &s = qzmdb_services;
    std::string old = lowerStr(strip_addr(oldNode, true));
    for (const std::string &service : s.get_service_list(db))
        for (const std::string &server : s.get_server_list(db, service))
            if (lowerStr(strip_addr(server, true)) == old)
                if (int rc = check_new_instance(db, service, newNode, trace, oldNode))
                    return rc;
    return 0;
}

}  // namespace qzmcdb
