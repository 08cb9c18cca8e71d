// The itadm-style sub-commands.  Changes run on this node first, then on
// the others, and report per node; a node that fails shows in the report
// and raises the exit status while the others still change, which
// check-sync later reports.  Listings print each node's answer.
#include "lunward/cmd/itadm_commands.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lunward/cmd/stmfadm_commands.h"
#include "lunward/lib/connections.h"
#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/local/iscsi_ops.h"
#include "lunward/lib/local/printers.h"
#include "lunward/lib/utils.h"
#include "lunward/rpc/fanout.h"

namespace {

// A report built in place by a caller lives until the whole call has returned, so the c_str
// pointer stays valid while the nodes change and the results are printed.
int change(lunward_handle_t *handle, const char *command, lunward_rpc_stub_t stub, const std::string &report)
{
    return lunward_run_change_on_all_nodes(handle, command, stub, report.c_str());
}

// Builds the text from the request as it stands at the moment of the call: target_node_name T and
// what "created" give "Target T successfully created". The name passes through lunward_or_empty
// because adding a null pointer to a std::string is undefined.
std::string target_report(lunward_handle_t *handle, const char *what)
{
    return std::string("Target ") + lunward_or_empty(lunward_request_of(handle)->target_node_name) + " successfully " + what;
}

std::string initiator_report(lunward_handle_t *handle, const char *what)
{
    return std::string("Initiator ") + lunward_or_empty(lunward_request_of(handle)->initiator_node_name) + " successfully " + what;
}

// Names only the first group of the list: command "delete-tpg", group web and what "deleted" give
// "delete-tpg: web successfully deleted". A request without a group list still gets a text, with
// the name left blank.
std::string group_report(lunward_handle_t *handle, const char *command, const char *what)
{
    const group_list_t *g = lunward_request_of(handle)->group_list;
    return std::string(command) + ": " + (g != nullptr ? lunward_or_empty(g->group_name) : "") + " successfully " + what;
}

// A portal is a node's, not a group's: a group that asks for a portal that
// another group holds on some node would be made nowhere that node is
// concerned.  Each selected node is asked for its groups first, and such a
// request is refused, naming the group, the portal and the holder, before
// any node changes.  Nodes that cannot be asked are left to the change's
// own report.
int refuse_held_portals(lunward_handle_t *handle)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    const group_list_t *wanted = request->group_list;
    // Zero lets the change go ahead. It is also the answer when there is no group name to compare,
    // and when report_all_errors is set, which skips the whole check.
    if (wanted == nullptr || wanted->group_name == nullptr || request->options_list.report_all_errors)
        return 0;
    const options_list_t &options = request->options_list;
    // The listing goes out without the group filter: every group counts.
    lunward_rpc_outbound_data_t listing = *request;
    // The copy is shallow: clearing its pointer leaves the request's own list, which wanted still
    // walks, untouched. Its other pointers are shared with the request, so nothing reached through
    // the copy may be freed here.
    listing.group_list = nullptr;
    int refused = 0;
    for (rpc_connections_t *c = handle->rpc_connections; c != nullptr && refused == 0; c = c->next) {
        // With neither flag set, both kinds of node are selected, and likewise with both set;
        // local_only alone leaves just this node, remote_only alone just the others.
        bool selected = c->is_localhost ? (options.local_only || !options.remote_only)
                                        : (options.remote_only || !options.local_only);
        if (!selected || c->clnt_handle == nullptr)
            continue;
        // The reply is owned by this loop and freed at its end. holder and shown point into it, so
        // the messages must be written before that.
        lunward_rpc_returned_data_t *reply = lunward_rpc_call_quiet(c, &listing, lunward_rpc_list_tpg_1);
        if (reply == nullptr)
            continue;
        for (const group_list_members_t *m = wanted->members; m != nullptr && refused == 0; m = m->next) {
            if (m->group_member_name == nullptr)
                continue;
            const char *holder = nullptr;
            const char *shown = nullptr;
            bool named_group_seen = false;
            // The scan goes on after a match, since named_group_seen has to cover the whole list;
            // with several matches the last one is kept.
            for (const group_list_t *g = reply->tpg_list; g != nullptr; g = g->next) {
                bool same_group = g->group_name != nullptr && strcmp(g->group_name, wanted->group_name) == 0;
                named_group_seen = named_group_seen || same_group;
                for (const group_list_members_t *p = g->members; p != nullptr; p = p->next)
                    if (p->group_member_name != nullptr &&
                        lunward_same_portal(p->group_member_name, m->group_member_name)) {
                        holder = g->group_name;
                        shown = p->group_member_name;
                    }
            }
            // Suppose group web asks for portal P. If group db holds P, the request is refused
            // here; if web itself holds P, neither branch applies and the check moves on.
            if (holder != nullptr && strcmp(holder, wanted->group_name) != 0) {
                flog(FLOG_WRITE | FLOG_STDERR,
                     "create-tpg: portal %s is held by target portal group '%s' on %s - '%s' not created\n", shown,
                     holder, lunward_rpc_connection_get_hostname(c), wanted->group_name);
                refused = EEXIST;
            } else if (holder == nullptr && named_group_seen && m == wanted->members) {
                // The group is already on this node, yet no group there holds the first requested
                // portal. Later members do not take this branch.
                flog(FLOG_WRITE | FLOG_STDERR,
                     "create-tpg: target portal group '%s' exists on %s without portal %s - not changed\n",
                     wanted->group_name, lunward_rpc_connection_get_hostname(c), m->group_member_name);
                refused = EEXIST;
            }
        }
        lunward_rpc_returned_data_t_free(reply);
    }
    return refused;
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
        // The old value may be an empty string rather than null, so it is released. This waits
        // until the copy exists, so a failed allocation leaves the request as it was.
        free(request->target_node_name);
        request->target_node_name = copy;
        flog(FLOG_WRITE | FLOG_DEBUG, "Created IQN '%s' for use in cluster create-target command.\n", copy);
    }
    // target_report reads target_node_name, so it must be called after a generated name is in
    // place.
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
    if (int refused = refuse_held_portals(handle); refused != 0)
        return refused;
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

// The iterator gets the stub and the printer as a pair: the printer must read the list which that
// stub's reply carries. The same holds for the listings below.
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
