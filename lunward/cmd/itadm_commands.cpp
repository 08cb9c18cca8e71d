// The itadm-style sub-commands.  Changes run on this node first, then on
// the others, and report per node; a node that fails shows in the report
// and raises the exit status while the others still change, which
// check-sync later reports.  Listings print each node's answer.
#include "lunward/cmd/itadm_commands.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "lunward/cmd/stmfadm_commands.h"
#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/local/iscsi_ops.h"
#include "lunward/lib/local/printers.h"
#include "lunward/lib/utils.h"
#include "lunward/rpc/fanout.h"

namespace {

int change(lunward_handle_t *handle, const char *command, lunward_rpc_stub_t stub, const std::string &report)
{
    return lunward_run_change_on_all_nodes(handle, command, stub, report.c_str());
}

std::string target_report(lunward_handle_t *handle, const char *what)
{
    return std::string("Target ") + lunward_or_empty(lunward_request_of(handle)->target_node_name) + " successfully " + what;
}

std::string initiator_report(lunward_handle_t *handle, const char *what)
{
    return std::string("Initiator ") + lunward_or_empty(lunward_request_of(handle)->initiator_node_name) + " successfully " + what;
}

std::string group_report(lunward_handle_t *handle, const char *command, const char *what)
{
    const group_list_t *g = lunward_request_of(handle)->group_list;
    return std::string(command) + ": " + (g != nullptr ? lunward_or_empty(g->group_name) : "") + " successfully " + what;
}

}  // namespace

int lunward_create_target(lunward_handle_t *handle)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    if (request->target_node_name == nullptr || request->target_node_name[0] == '\0') {
        char name[LUNWARD_IQN_BUFFER_SIZE];
        if (lunward_it_iqn_generate(handle, name, sizeof name) != 0)
            return ENOSPC;
        char *copy = lunward_strdup(name);
        if (copy == nullptr) {
            flog(FLOG_WRITE | FLOG_DEBUG, "%s*** ALLOCATION ERROR: out of memory at %s in %s() line %d%s\n",
                 LUNWARD_RED, __FILE_NAME__, __func__, __LINE__, LUNWARD_RESET);
            return ENOMEM;
        }
        free(request->target_node_name);
        request->target_node_name = copy;
        flog(FLOG_WRITE | FLOG_DEBUG, "Created IQN '%s' for use in cluster create-target command.\n", copy);
    }
    return change(handle, "create-target", lunward_rpc_create_target_1, target_report(handle, "created"));
}

int lunward_modify_target(lunward_handle_t *handle)
{
    return change(handle, "modify-target", lunward_rpc_modify_target_1, target_report(handle, "modified"));
}

int lunward_delete_target(lunward_handle_t *handle)
{
    return change(handle, "delete-target", lunward_rpc_delete_target_1, target_report(handle, "deleted"));
}

int lunward_create_tpg(lunward_handle_t *handle)
{
    return change(handle, "create-tpg", lunward_rpc_create_tpg_1, group_report(handle, "create-tpg", "created"));
}

int lunward_delete_tpg(lunward_handle_t *handle)
{
    return change(handle, "delete-tpg", lunward_rpc_delete_tpg_1, group_report(handle, "delete-tpg", "deleted"));
}

int lunward_create_initiator(lunward_handle_t *handle)
{
    return change(handle, "create-initiator", lunward_rpc_create_initiator_1, initiator_report(handle, "created"));
}

int lunward_modify_initiator(lunward_handle_t *handle)
{
    return change(handle, "modify-initiator", lunward_rpc_modify_initiator_1, initiator_report(handle, "modified"));
}

int lunward_delete_initiator(lunward_handle_t *handle)
{
    return change(handle, "delete-initiator", lunward_rpc_delete_initiator_1, initiator_report(handle, "deleted"));
}

int lunward_modify_defaults(lunward_handle_t *handle)
{
    return change(handle, "modify-defaults", lunward_rpc_modify_defaults_1, "Defaults successfully modified");
}

int lunward_list_target(lunward_handle_t *handle)
{
    return lunward_list_iterator(handle, "target", lunward_rpc_list_target_1, lunward_print_targets);
}

int lunward_list_tpg(lunward_handle_t *handle)
{
    return lunward_list_iterator(handle, "target portal group", lunward_rpc_list_tpg_1, lunward_print_tpgs);
}

int lunward_list_initiator(lunward_handle_t *handle)
{
    return lunward_list_iterator(handle, "initiator", lunward_rpc_list_initiator_1, lunward_print_initiators);
}

int lunward_list_defaults(lunward_handle_t *handle)
{
    return lunward_list_iterator(handle, "defaults", lunward_rpc_list_defaults_1, lunward_print_defaults);
}
