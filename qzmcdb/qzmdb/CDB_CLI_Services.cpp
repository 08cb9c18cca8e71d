// The service and priority commands: services with their virtual
// addresses, settings, pools, environment, monitor logic and priorities.
//
// Where a switch and a word can both name a node or an interface, the
// switch wins and the later words move up into the places it leaves free.
#include "qzmdb/CDB_CLI.h"

#include <algorithm>
#include <climits>
#include <iostream>

#include "qzmdb/CDB_Debug.h"
#include "qzmdb/CDB_SQLite.h"
#include "qzmdb/CDB_SQLite_Services.h"
#include "qzmdb/CDB_Utils.h"
#include "qzmdb/QZMDB_Services.h"
#include "cdb_cli_internal.h"
#include "cdb_log.h"

namespace qzmcdb {

// Carries out the service and priority commands: it checks words and switches, then calls the
// service store. run_service_command is the entry; its getters pass their result through
// string_handler or vector_handler, while its setters mostly return the store's code unchanged.
// print_configured_vips_cli and the two priority listings are reached from there and need no such
// handler. An empty list alone does not show that a read failed, so the address listing tests the
// last error in cdblog straight after each read, before another call can replace it.
int CDB_CLI::print_configured_vips_cli(std::string dbName, std::string service)
{
    const std::string trace = "CDB_CLI::print_configured_vips_cli()";
    QZMDB_Services &s = qzmdb_services;
    std::vector<std::string> services = s.get_service_list(dbName);
    if (SQLiteDB::is_read_failure(cdblog.get_err()))
        return read_outcome(CDB_CLI_EMPTY);
    if (!service.empty()) {
        // Keeps an unknown name apart from a service without addresses: the first gives
        // CDB_NOSERVICE, the second CDB_CLI_EMPTY further down.
        if (!vec_has_val(service, services)) {
            log_error(trace, "Unknown service " + service);
            return CDB_NOSERVICE;
        }
        // Narrowing the list to one name lets the loop below serve both the single and the full
        // listing.
        services = {service};
    }
    for (const std::string &name : services) {
        std::cout << name << ":" << std::endl;
        std::vector<std::string> entries = s.get_vip_summary(dbName, name);
        if (SQLiteDB::is_read_failure(cdblog.get_err()))
            return read_outcome(CDB_CLI_EMPTY);
        // The first service without entries ends the listing, with its name already printed and
        // the services after it not reached.
        if (entries.empty()) {
            log_error(trace, "No vips found for service " + name);
            return CDB_CLI_EMPTY;
        }
        for (const std::string &entry : entries) {
            // An entry holds four fields: address, role, family and a last one shown as it is. For
            // example vip1#m#4#x prints as vip1 [master] [IPv4] [x].
            std::vector<std::string> f = tokenizer(entry, '#');
            // Field f[3] is read below, so a shorter entry has to be skipped first.
            if (f.size() < 4)
                continue;
            std::cout << " " << (f[0].empty() ? "NONE" : f[0])
                      << (f[1] == "m" ? " [master]" : f[1] == "s" ? " [secondary]" : " [unknown]")
                      << (f[2] == "4" ? " [IPv4]" : f[2] == "6" ? " [IPv6]" : " [unknown]") << " [" << f[3] << "]"
                      << std::endl;
        }
    }
    return CDB_OK;
}

// The listing comes from sqlite_svc directly and not through qzmdb_services, so another database
// type has to be turned away before the call.
int CDB_CLI::print_service_priorities(std::string dbName)
{
    log_trace("CDB_CLI::print_service_priorities() called");
    if (getSelectedDB() != SQLITE3)
        return handle_unsupported_db("CDB_CLI::print_service_priorities()");
    return sqlite_svc.list_service_priorities_cli(dbName);
}

// Has the same guard as the service listing. Its log lines carry the name list_server_priorities,
// which is the text to search a log for.
int CDB_CLI::print_server_priorities(std::string dbName, std::string service)
{
    log_trace("CDB_CLI::list_server_priorities() called");
    if (getSelectedDB() != SQLITE3)
        return handle_unsupported_db("CDB_CLI::list_server_priorities()");
    return sqlite_svc.list_server_priorities_cli(dbName, service);
}


// Dispatches on cmd_id. The first word is taken as the service before it is known to be there, so
// a branch that requires it must call need(1) or more; the branches for which it is optional hand
// svc on unchecked.
int CDB_CLI::run_service_command()
{
    QZMDB_Services &s = qzmdb_services;
    const std::string &db = dbPathStr;
    const std::string svc = arg(1);
    const bool node = !nodeOpt.empty();
    const bool nic = !interfaceOpt.empty();
    auto help = [this]() { return cmd_handler(argindStr); };
    // The words a command needs: help and 4 when one is missing.
    auto need = [this](unsigned n) { return has_arg(n); };
    // A number word: whole and within an int, or 52; the stores judge the
    // range of each setting.
    int n = 0;
    // Gives 0 and fills *out on success, otherwise a code to return. Callers therefore use n only
    // after they have seen rc at 0.
    auto number = [this](unsigned i, int *out) { return cdb_cli_number(arg(i), INT_MIN, INT_MAX, "a number", out); };
    int rc = 0;

    switch (cmd_id) {
    case cmd_sg_svcs:
        return vector_handler(s.get_service_list(db));
    case cmd_sa_vip: {
        // Adding an address takes the service and the address as words, but node and interface
        // only as switches; without both switches the command ends in help.
        if (!need(2) || !node || !nic)
            return help();
        if (int rc = refuse_words_beyond(2))
            return rc;
        return s.add_vip_to_service(db, svc, arg(2), interfaceOpt, nodeOpt, netmaskOpt, inet6Flag != 0);
    }
    case cmd_sr_vip:
        if (!need(1))
            return help();
        // Stands before the test for a second word because removing all addresses needs only the
        // service; the empty texts stand for no particular address and node.
        if (allFlag)
            return s.remove_vip_from_service(db, svc, "", "");
        if (!need(2))
            return help();
        // An interface switch selects the removal by interface, where nodeOpt may still be empty;
        // without it only address and node are passed.
        if (nic)
            return s.remove_ipdevice_from_service(db, svc, arg(2), interfaceOpt, nodeOpt);
        return s.remove_vip_from_service(db, svc, arg(2), nodeOpt);
    case cmd_sg_vip:
        // The two switches go together: one without the other is refused. With neither, the
        // service's own address is read; with both, the addresses on that node and interface are
        // listed.
        if (!need(1) || node != nic)
            return help();
        if (!node)
            return string_handler(s.read_service_vip(db, svc));
        return vector_handler(s.get_ipdevice_vips(db, svc, nodeOpt, interfaceOpt, false));
    case cmd_sg_vips:
        return print_configured_vips_cli(db, svc);
    case cmd_sa_opt:
        return need(2) ? s.create_service_option(db, svc, arg(2)) : help();
    case cmd_sr_opt:
        return need(1) ? s.delete_service_option(db, svc) : help();
    case cmd_sg_opt:
        return need(1) ? string_handler(s.read_service_option(db, svc)) : help();
    case cmd_sa_mask:
        return need(2) ? s.set_service_netmask(db, svc, arg(2)) : help();
    case cmd_sr_mask:
        return need(1) ? s.clear_service_netmask(db, svc) : help();
    case cmd_sg_mask:
        if (!need(1))
            return help();
        // A single word, or a service and address without switches, reads the service's own mask.
        // Two words with both switches read the mask of one additional address, and two words with
        // just one switch end in help.
        if (!need(2) || (!node && !nic))
            return string_handler(s.read_service_netmask(db, svc));
        if (!node || !nic)
            return help();
        return string_handler(s.read_additional_vip_netmask(db, svc, nodeOpt, interfaceOpt, arg(2)));
    case cmd_sa_desc:
        return need(2) ? s.create_service_desc(db, svc, arg(2)) : help();
    case cmd_sr_desc:
        return need(1) ? s.delete_service_desc(db, svc) : help();
    case cmd_sg_desc:
        return need(1) ? string_handler(s.read_service_desc(db, svc)) : help();
    case cmd_sa_it:
    case cmd_sa_rt:
        // A timeout takes its word whole: "web 20 30" is no timeout.
        if (!need(2))
            return help();
        // The chain stops at the first failure and leaves its code in rc, so web 20 30 is refused
        // before 20 is even parsed and nothing is stored.
        if ((rc = refuse_words_beyond(2)) || (rc = number(2, &n)))
            return rc;
        rc = cmd_id == cmd_sa_it ? s.create_service_initimeout(db, svc, n) : s.create_service_runtimeout(db, svc, n);
        if (rc == CDB_SQL_WRITE) {
            // The add never replaces: say what does.
            bool init = cmd_id == cmd_sa_it;
            // This read only decides whether the hint is printed; rc stays CDB_SQL_WRITE either
            // way. An empty text means there is no earlier timeout to blame, so the hint is left
            // out.
            std::string held = init ? s.read_service_initimeout(db, svc) : s.read_service_runtimeout(db, svc);
            if (!held.empty())
                log_error("CDB_CLI::cmd_line()", "Service " + svc + " has " + (init ? "an initial" : "a run") +
                                                     " timeout already (" + held + "): remove it with " +
                                                     (init ? "sr-it" : "sr-rt") + " first, then add the new one");
        }
        return rc;
    case cmd_sr_it:
        return need(1) ? s.delete_service_initimeout(db, svc) : help();
    case cmd_sg_it:
        return need(1) ? string_handler(s.read_service_initimeout(db, svc)) : help();
    case cmd_sr_rt:
        return need(1) ? s.delete_service_runtimeout(db, svc) : help();
    case cmd_sg_rt:
        return need(1) ? string_handler(s.read_service_runtimeout(db, svc)) : help();
    case cmd_sa_mp: {
        if (!need(2))
            return help();
        if ((rc = s.create_service_mount_point(db, svc, arg(2))) != 0)
            return rc;
        // A further mount point is added beside the others, never in place
        // of one: the daemon mounts them all.
        std::vector<std::string> mounts = s.get_service_mount_points(db, svc, true);
        // The new mount point is already stored and counted here, so a service's first one gives 1
        // and no notice. The notice goes to stderr and the command still returns 0.
        if (mounts.size() > 1)
            std::cerr << "Notice: service " << svc << " now has " << mounts.size() << " mount points ("
                      << stringify_vector(mounts, ", ") << "), and the daemon mounts each: remove one with sr-mp "
                      << "if the new one replaces it" << std::endl;
        return 0;
    }
    case cmd_sr_mp:
        // The mount point word is optional here: need(1) asks only for the service, and arg(2) is
        // passed on whether or not it was given.
        return need(1) ? s.delete_service_mount_point(db, svc, arg(2)) : help();
    case cmd_sg_mp:
        return need(1) ? vector_handler(s.get_service_mount_points(db, svc, false)) : help();
    case cmd_sg_mp_pool:
        return need(2) ? string_handler(s.read_service_mount_point_pool(db, svc, arg(2))) : help();
    // Differs from cmd_sg_mp in two ways: the service may be left out, and the paths are sorted
    // instead of kept in the store's order.
    case cmd_sl_mp: {
        std::vector<std::string> points = s.get_service_mount_points(db, svc, false);
        std::sort(points.begin(), points.end());
        return vector_handler(points);
    }
    case cmd_sa_azp:
        // Only the service and the pool are required; the third and fourth words are handed on
        // without a check.
        return need(2) ? s.create_additional_pool(db, svc, arg(2), arg(3), arg(4)) : help();
    case cmd_sr_azp:
        return need(2) ? s.delete_additional_pool(db, svc, arg(2)) : help();
    case cmd_sl_azp:
        if (!need(1))
            return help();
        // A second word asks for the guid of that one pool instead of the list of pools.
        if (has_arg(2))
            return string_handler(s.read_additional_pool_guid(db, svc, arg(2)));
        return vector_handler(s.get_additional_pools(db, svc));
    case cmd_sa_env:
        return need(3) ? s.create_service_setenv(db, svc, arg(2), arg(3)) : help();
    case cmd_sr_env:
        return need(2) ? s.delete_service_setenv(db, svc, arg(2)) : help();
    case cmd_sg_env:
        return need(2) ? string_handler(s.read_service_setenv(db, svc, arg(2))) : help();
    case cmd_sa_guid:
        return need(2) ? s.create_service_guid(db, svc, arg(2)) : help();
    case cmd_sr_guid:
        return need(1) ? s.delete_service_guid(db, svc) : help();
    case cmd_sg_guid:
        return need(1) ? string_handler(s.read_service_guid(db, svc)) : help();
    case cmd_sg_ipd:
    case cmd_sg_eipd: {
        // The node comes from the switch or, failing that, from the second word. Both commands
        // share this rule and differ only in reading one interface or the list of extra ones.
        if (!need(1) || (!node && !has_arg(2)))
            return help();
        std::string server = node ? nodeOpt : arg(2);
        if (cmd_id == cmd_sg_ipd)
            return string_handler(s.read_service_ipdevice(db, svc, server));
        return vector_handler(s.get_extra_ipdevice_list(db, svc, server));
    }
    // Each switch given saves one word. With no switch the words are web n1 net0 AND, with the
    // node switch web net0 AND, with the interface switch web n1 AND, and with both web AND.
    case cmd_sa_ipdl: {
        if (!need(2))
            return help();
        // Without a node switch the second word is the node, which holds for the branch with no
        // switch and for the one with only the interface switch.
        std::string server = node ? nodeOpt : arg(2);
        std::string interface, logic;
        if (node && nic) {
            interface = interfaceOpt;
            logic = arg(2);
        } else if (!node && !nic && has_arg(4)) {
            interface = arg(3);
            logic = arg(4);
        } else if (node != nic && has_arg(3)) {
            // With one switch, the second word is whichever of the two the switch does not name.
            // If it is the node, server already holds it, so only the interface is chosen here.
            interface = nic ? interfaceOpt : arg(2);
            logic = arg(3);
        } else {
            return help();
        }
        return s.set_ipdevice_logic(db, svc, server, interface, logic);
    }
    // Follows the word rule of cmd_sa_ipdl without the logic word at the end, so each case needs
    // one word fewer: three, two or one.
    case cmd_sr_ipdl:
    case cmd_sg_ipdl: {
        if (!need(1))
            return help();
        std::string server, interface;
        if (node && nic) {
            server = nodeOpt;
            interface = interfaceOpt;
        } else if (!node && !nic && has_arg(3)) {
            server = arg(2);
            interface = arg(3);
        } else if (node != nic && has_arg(2)) {
            // Exactly one switch is set here, so arg(2) fills exactly one of these two and is
            // never used for both.
            server = node ? nodeOpt : arg(2);
            interface = nic ? interfaceOpt : arg(2);
        } else {
            return help();
        }
        if (cmd_id == cmd_sr_ipdl)
            return s.reset_ipdevice_logic(db, svc, server, interface);
        return string_handler(s.get_ipdevice_logic(db, svc, server, interface));
    }
    // The default logic belongs to no service, so the first word is the logic itself, although svc
    // holds the same text.
    case cmd_sa_dipdl:
        return need(1) ? s.update_default_ipdevice_logic(db, arg(1)) : help();
    case cmd_sr_dipdl:
        return s.delete_default_ipdevice_logic(db);
    case cmd_sg_dipdl:
        return string_handler(s.read_default_ipdevice_logic(db));
    case cmd_sa_fcdl:
        if (!need(2))
            return help();
        // With the node switch the logic moves up to the second word: web AND instead of web n1
        // AND.
        if (node)
            return s.set_fcdevice_logic(db, svc, nodeOpt, arg(2));
        return need(3) ? s.set_fcdevice_logic(db, svc, arg(2), arg(3)) : help();
    case cmd_sr_fcdl:
    case cmd_sg_fcdl: {
        if (!need(1) || (!node && !has_arg(2)))
            return help();
        std::string server = node ? nodeOpt : arg(2);
        if (cmd_id == cmd_sr_fcdl)
            return s.reset_fcdevice_logic(db, svc, server);
        return string_handler(s.get_fcdevice_logic(db, svc, server));
    }
    case cmd_sa_dfcdl:
        return need(1) ? s.update_default_fcdevice_logic(db, arg(1)) : help();
    case cmd_sr_dfcdl:
        return s.delete_default_fcdevice_logic(db);
    case cmd_sg_dfcdl:
        return string_handler(s.read_default_fcdevice_logic(db));
    case cmd_sa_stype:
        return need(2) ? s.set_service_storage_type(db, svc, arg(2)) : help();
    case cmd_sr_stype:
        return need(1) ? s.reset_service_storage_type(db, svc) : help();
    case cmd_sg_stype:
        return need(1) ? string_handler(s.read_service_storage_type(db, svc)) : help();
    case cmd_sr_serv:
        return need(1) ? s.delete_service(db, svc) : help();
    case cmd_pl_svc:
        return print_service_priorities(db);
    case cmd_pa_svc:
        // The number is parsed before the store is called: web 5 sets priority 5, while web x
        // returns the parser's code and changes nothing.
        return need(2) ? ((rc = number(2, &n)) ? rc : s.set_service_priority(db, svc, n)) : help();
    case cmd_pr_svc:
        return need(1) ? s.clear_service_priority(db, svc) : help();
    case cmd_pg_svc:
        return need(1) ? string_handler(s.read_service_priority(db, svc)) : help();
    case cmd_pl_svr:
        return need(1) ? print_server_priorities(db, svc) : help();
    case cmd_pa_svr:
        if (!need(3))
            return help();
        // The node name is checked ahead of the number, so when both are bad the code for the name
        // is the one returned.
        if (int rc = cdb_cli_node_name(arg(2)))
            return rc;
        return (rc = number(3, &n)) ? rc : s.set_server_priority(db, svc, arg(2), n);
    case cmd_pr_svr:
        return need(2) ? s.clear_server_priority(db, svc, arg(2)) : help();
    case cmd_pg_svr:
        return need(2) ? string_handler(s.read_server_priority(db, svc, arg(2))) : help();
    default:
        return CDB_CLI_NOCMD;
    }
}

}  // namespace qzmcdb
