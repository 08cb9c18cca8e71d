// The comparison of the nodes' target configuration.  It only ever adds:
// what one node has and another lacks is to be made on the other, so both
// orders of every pair are visited.  A value that both hold differently is
// a conflict, settled only when the user names the side that wins.
#include "lunward/lib/sync/check_sync.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "lunward/lib/connections.h"
#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/utils.h"
#include "lunward/rpc/fanout.h"

namespace {

// Selects the list and the operation kinds for the three group families, which share one
// comparison routine.
typedef enum { HOST_GROUP_KIND = 0, TARGET_GROUP_KIND = 1, PORTAL_GROUP_KIND = 2 } group_kind_t;

// Carried through the helpers of one run: the caller's counter and list head, which add() fills,
// and a flag for a failed allocation. The helpers return nothing, so the flag is how that failure
// reaches lunward_check_sync_actual.
struct comparison {
    lunward_handle_t *handle;
    int *changes;
    sync_operations_t **list;
    bool out_of_memory = false;
};

// Appends one operation for host and counts it. For a property or default, old_value is what host
// holds and new_value what it is to get; for a group member, old_value carries the group's name
// and new_value the member. In a conflict the two are the rival values, and old_host and new_host
// tell which node holds which.
void add(comparison &c, stmf_object_type kind, const char *host, const char *old_value, const char *new_value,
         const char *name, boolean_t new_object, boolean_t conflict, const char *old_host = nullptr,
         const char *new_host = nullptr)
{
    sync_operations_t *op = lunward_sync_operations_malloc(kind, host, old_value, new_value, name, new_object, conflict);
    if (op != nullptr && conflict) {
        op->old_val_hostname = lunward_strdup(old_host);
        op->new_val_hostname = lunward_strdup(new_host);
    }
    // The lost operation is not counted, and the flag makes the run end with ENOMEM, since a list
    // with a gap must not pass for a full one.
    if (op == nullptr) {
        c.out_of_memory = true;
        return;
    }
    lunward_sync_operations_append(c.list, op);
    (*c.changes)++;
}

// A default also counts as unset when it reads "none", so "none" against a real value is filled in
// and is no conflict.
bool unset_default(const char *value)
{
    return value == nullptr || value[0] == '\0' || strcmp(value, "none") == 0;
}

// Target and initiator properties use this narrower test: there "none" is a value like any other
// and can conflict.
bool empty(const char *value)
{
    return value == nullptr || value[0] == '\0';
}

const options_list_t &options_of(const comparison &c)
{
    return c.handle->lunward_rpc_outbound_data->options_list;
}

// Settles one default between two nodes in a single call, in either direction. Local "a" against
// remote "" gives an operation on the remote host from "" to "a". Local "a" against remote "b"
// gives a conflict or, when the user chose a side, an operation on the losing host; with both
// choices set, local wins because it is tested first. Values that are equal, or unset on both
// sides, give nothing.
void compare_default(comparison &c, const char *local, const char *local_host, const char *remote,
                     const char *remote_host, stmf_object_type kind)
{
    const char *name = lunward_sync_object_type_str(kind);
    bool local_set = !unset_default(local), remote_set = !unset_default(remote);
    bool to_remote = local_set && !remote_set, to_local = remote_set && !local_set;
    if (local_set && remote_set && strcmp(local, remote) != 0) {
        if (options_of(c).local_for_merge_resolve) {
            to_remote = true;
        } else if (options_of(c).remote_for_merge_resolve) {
            to_local = true;
        } else {
            flog(FLOG_DEBUG, "Default value %s is in conflict '%s' vs '%s'\n", name,
                 lunward_sync_kind_is_secret(kind) ? "********" : local,
                 lunward_sync_kind_is_secret(kind) ? "********" : remote);
            // The conflict is listed under the remote host, with the local value as the old one
            // and the remote value as the new one. The log masks a secret, but the operation
            // carries it as it is.
            add(c, kind, remote_host, local, remote, nullptr, B_FALSE, B_TRUE, local_host, remote_host);
            return;
        }
    }
    if (to_remote) {
        flog(FLOG_DEBUG, "Remote default %s is NULL or none; setting remote to local value '%s' on '%s'\n", name,
             lunward_sync_kind_is_secret(kind) ? "********" : local, remote_host);
        add(c, kind, remote_host, remote, local, nullptr, B_FALSE, B_FALSE);
    } else if (to_local) {
        flog(FLOG_DEBUG, "Local default %s is NULL or none; setting local to remote value '%s' on '%s'\n", name,
             lunward_sync_kind_is_secret(kind) ? "********" : remote, local_host);
        add(c, kind, local_host, local, remote, nullptr, B_FALSE, B_FALSE);
    }
}

// A node without a defaults record is read as one with all values unset, so what the other node
// has is still offered to it.
void check_defaults(comparison &c, const defaults_t *local, const char *local_host,
                    const lunward_rpc_returned_data_t *other)
{
    static const defaults_t none = {};
    const defaults_t *l = local != nullptr ? local : &none;
    const defaults_t *r = other->defaults != nullptr ? other->defaults : &none;
    const char *remote_host = other->local_hostname;
    compare_default(c, l->alias, local_host, r->alias, remote_host, stmf_defaults_alias);
    compare_default(c, l->radius_server, local_host, r->radius_server, remote_host, stmf_defaults_radius_server);
    compare_default(c, l->radius_secret, local_host, r->radius_secret, remote_host, stmf_defaults_radius_secret);
    compare_default(c, l->isns_server, local_host, r->isns_server, remote_host, stmf_defaults_isns_server);
    compare_default(c, l->isns, local_host, r->isns, remote_host, stmf_defaults_isns);
    compare_default(c, l->auth_method, local_host, r->auth_method, remote_host, stmf_defaults_auth);
}

const group_list_t *groups_of(const lunward_rpc_returned_data_t *node, group_kind_t kind)
{
    return kind == HOST_GROUP_KIND ? node->hg_list : kind == TARGET_GROUP_KIND ? node->tg_list : node->tpg_list;
}

stmf_object_type create_kind(group_kind_t kind)
{
    return kind == HOST_GROUP_KIND ? stmf_create_hostgroup
           : kind == TARGET_GROUP_KIND ? stmf_create_targetgroup
                                       : stmf_create_targetportalgroup;
}

stmf_object_type member_kind(group_kind_t kind)
{
    return kind == HOST_GROUP_KIND ? stmf_add_hostgroup_member
           : kind == TARGET_GROUP_KIND ? stmf_add_targetgroup_member
                                       : stmf_add_targetportalgroup_member;
}

// Returns the first group of that name. An empty list gives null, so a node without groups needs
// no case of its own.
const group_list_t *find_group(const group_list_t *list, const char *name)
{
    for (; list != nullptr; list = list->next)
        if (lunward_null_strcmp(list->group_name, name) == 0)
            return list;
    return nullptr;
}

// Lists what x has and y lacks; the reverse comes when the caller swaps the two, and nothing is
// listed for removal. If x has group g with members a and b and y has g with a alone, the result
// is one operation adding b on y. If y lacks g, it is the creation of g followed by both members.
void compare_groups(comparison &c, group_kind_t kind, const lunward_rpc_returned_data_t *x,
                    const lunward_rpc_returned_data_t *y)
{
    for (const group_list_t *g = groups_of(x, kind); g != nullptr; g = g->next) {
        const group_list_t *theirs = find_group(groups_of(y, kind), g->group_name);
        if (theirs == nullptr)
            add(c, create_kind(kind), y->local_hostname, nullptr, g->group_name, nullptr, B_FALSE, B_FALSE);
        for (const group_list_members_t *m = g->members; m != nullptr; m = m->next) {
            bool present = false;
            if (theirs != nullptr) {
                flog(FLOG_DEBUG, "checking to see if member %s exists in the group on the other node.\n",
                     m->group_member_name != nullptr ? m->group_member_name : "");
                for (const group_list_members_t *t = theirs->members; t != nullptr && !present; t = t->next)
                    present = lunward_null_strcmp(t->group_member_name, m->group_member_name) == 0;
            }
            // The group's name travels in the old value's place and the member in the new value's;
            // the merge reads them from there.
            if (!present)
                add(c, member_kind(kind), y->local_hostname, g->group_name, m->group_member_name, nullptr, B_FALSE,
                    B_FALSE);
        }
    }
}

// One property of a target or initiator that both nodes have.
void compare_property(comparison &c, stmf_object_type kind, const char *mine, const char *theirs, const char *name,
                      const lunward_rpc_returned_data_t *x, const lunward_rpc_returned_data_t *y)
{
    // An empty value on x is not carried over; if y has a value, the swapped call, with y as x,
    // brings it here. Null and "" count as different in the first test, but an empty x stops at
    // the second.
    if (lunward_null_strcmp(mine, theirs) == 0 || empty(mine))
        return;
    bool secret = lunward_sync_kind_is_secret(kind);
    if (!empty(theirs)) {
        const options_list_t &options = options_of(c);
        // Both orders of a pair come through here, so a chosen side must let just one of them
        // pass. With local winning, that is the call whose x is this node: its "a" then replaces
        // y's "b".
        if (options.local_for_merge_resolve) {
            if (x->is_local)
                add(c, kind, y->local_hostname, theirs, mine, name, B_FALSE, B_FALSE);
        } else if (options.remote_for_merge_resolve) {
            // The value taken is x's, so x must be a node other than this one.
            if (!x->is_local)
                add(c, kind, y->local_hostname, theirs, mine, name, B_FALSE, B_FALSE);
        } else if (x->is_local || options.json_output) {
            // In text mode a conflict is recorded in the local node's turn, once for each node
            // that differs from it. JSON output records both orders, and also conflicts between
            // two other nodes.
            flog(FLOG_DEBUG, "%s%s: CONFLICT%s %s != %s\n", LUNWARD_RED, name, LUNWARD_RESET,
                 secret ? "********" : mine, secret ? "********" : theirs);
            // The old value is y's and the new one x's, so the host names are passed in that
            // order.
            add(c, kind, y->local_hostname, theirs, mine, name, B_FALSE, B_TRUE, y->local_hostname,
                x->local_hostname);
        }
        return;
    }
    // Only x has a value here, so it fills the gap whichever side the user chose.
    flog(FLOG_DEBUG, "%s: UPDATE %s on existing target from '%s' to '%s' on '%s'\n", name,
         lunward_sync_object_type_str(kind), secret ? "********" : (theirs != nullptr ? theirs : ""),
         secret ? "********" : mine, y->local_hostname);
    add(c, kind, y->local_hostname, theirs, mine, name, B_FALSE, B_FALSE);
}

// Compares one target of x with the target of the same name on y. If y lacks it, its creation is
// listed, then one operation for each property that is set and one for each portal group. If both
// have it, the properties are compared one by one and the portal groups missing on y are added.
void compare_target(comparison &c, const target_list_t *t, const lunward_rpc_returned_data_t *x,
                    const lunward_rpc_returned_data_t *y)
{
    // Targets with this prefix, in upper or lower case, take no part in the comparison, so no
    // operation is made for them.
    if (t->target != nullptr && strncasecmp(t->target, "wwn.", 4) == 0)
        return;
    const target_list_t *theirs = y->target_list;
    while (theirs != nullptr && lunward_null_strcmp(theirs->target, t->target) != 0)
        theirs = theirs->next;
    const char *host = y->local_hostname;
    if (theirs == nullptr) {
        add(c, stmf_target_add, host, nullptr, nullptr, t->target, B_FALSE, B_FALSE);
        // The operations up to the return carry the new_object mark, which tells them from changes
        // to a target that y already has.
        if (!empty(t->auth)) {
            flog(FLOG_DEBUG, "%s: update auth to '%s'\n", t->target, t->auth);
            add(c, stmf_target_mod_auth, host, nullptr, t->auth, t->target, B_TRUE, B_FALSE);
        }
        if (!empty(t->alias)) {
            flog(FLOG_DEBUG, "%s: update alias on new target to '%s'\n", t->target, t->alias);
            add(c, stmf_target_mod_alias, host, nullptr, t->alias, t->target, B_TRUE, B_FALSE);
        }
        if (!empty(t->chapuser)) {
            flog(FLOG_DEBUG, "%s: update chapuser to '%s'\n", t->target, t->chapuser);
            add(c, stmf_target_mod_chapuser, host, nullptr, t->chapuser, t->target, B_TRUE, B_FALSE);
        }
        // chapsecret only tells whether a secret is set, while the value itself is in chapsecretp.
        // The old value is given as "unset", and the secret is not logged.
        if (lunward_equals(t->chapsecret, "set"))
            add(c, stmf_target_mod_chapsecretp, host, "unset", t->chapsecretp, t->target, B_TRUE, B_FALSE);
        for (const group_list_t *g = t->tpg_list; g != nullptr; g = g->next) {
            flog(FLOG_DEBUG, "%s: add tpg '%s'\n", t->target, g->group_name != nullptr ? g->group_name : "");
            add(c, stmf_target_add_tpg, host, nullptr, g->group_name, t->target, B_TRUE, B_FALSE);
        }
        return;
    }
    compare_property(c, stmf_target_mod_alias, t->alias, theirs->alias, t->target, x, y);
    compare_property(c, stmf_target_mod_auth, t->auth, theirs->auth, t->target, x, y);
    compare_property(c, stmf_target_mod_chapuser, t->chapuser, theirs->chapuser, t->target, x, y);
    compare_property(c, stmf_target_mod_chapsecretp, t->chapsecretp, theirs->chapsecretp, t->target, x, y);
    // Groups that y alone has bound are left as they are here; they reach x in the swapped call.
    for (const group_list_t *g = t->tpg_list; g != nullptr; g = g->next)
        if (find_group(theirs->tpg_list, g->group_name) == nullptr)
            add(c, stmf_target_add_tpg, host, nullptr, g->group_name, t->target, B_FALSE, B_FALSE);
}

// The same scheme as for targets, with the CHAP user and secret as the only properties. No name is
// left out by its prefix.
void compare_initiator(comparison &c, const initiator_list_t *i, const lunward_rpc_returned_data_t *x,
                       const lunward_rpc_returned_data_t *y)
{
    const initiator_list_t *theirs = y->initiator_list;
    while (theirs != nullptr && lunward_null_strcmp(theirs->initiator, i->initiator) != 0)
        theirs = theirs->next;
    const char *host = y->local_hostname;
    if (theirs == nullptr) {
        add(c, stmf_initiator_add, host, nullptr, nullptr, i->initiator, B_FALSE, B_FALSE);
        if (!empty(i->chapuser)) {
            flog(FLOG_DEBUG, "%s: update chapuser to '%s'\n", i->initiator, i->chapuser);
            add(c, stmf_initiator_mod_chapuser, host, nullptr, i->chapuser, i->initiator, B_FALSE, B_FALSE);
        }
        if (lunward_equals(i->chapsecret, "set"))
            add(c, stmf_initiator_mod_chapsecretp, host, "unset", i->chapsecretp, i->initiator, B_FALSE, B_FALSE);
        return;
    }
    compare_property(c, stmf_initiator_mod_chapuser, i->chapuser, theirs->chapuser, i->initiator, x, y);
    compare_property(c, stmf_initiator_mod_chapsecretp, i->chapsecretp, theirs->chapsecretp, i->initiator, x, y);
}

// One row of the fetch table: the kinds that make the step wanted, the call to make and the texts
// for a failure. The kinds pointer is also the row's identity: the fetch loop compares it with the
// lunward_sync_kinds tables to narrow the request and to choose the field that takes the reply.
struct gather_step {
    const stmf_object_type *kinds;
    lunward_rpc_stub_t stub;
    const char *missing;    // message for a call without reply
    const char *refused;    // message for a reply code
};

}  // namespace

// Good for equality only: with one side null the result is 1 whichever side that is, so it gives
// no order. Two nulls match, while null and "" differ.
int lunward_null_strcmp(const char *a, const char *b)
{
    if (a == nullptr && b == nullptr)
        return 0;
    if (a == nullptr || b == nullptr)
        return 1;
    return strcmp(a, b);
}

// Works in two phases. First each node's configuration is fetched and copied, one call for each
// wanted family; then each ordered pair of copies is compared. Comparing waits until all fetches
// went through, because a node whose answer is missing would look like one with nothing configured
// and draw additions for all the others have. The first failed fetch ends the run with no
// operation added.
int lunward_check_sync_actual(lunward_handle_t *handle, int *changes, boolean_t no_logging, checksum_t *checksum,
                              sync_operations_t **list, const sync_operations_t *filter, const char *caller)
{
    LUNWARD_TRACE_ENTRY();
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    *changes = 0;
    // The entry count tells a narrow check from a broad one. At 1, 2, 4 or 7 entries the matching
    // step below takes an object's name from the filter's first entry and puts it into the
    // request.
    int filter_entries = lunward_sizeof_sync_operations_queue(filter);
    bool_t saved_no_logging = request->options_list.no_logging;
    request->options_list.no_logging = no_logging;
    // Each return from here on goes through finish(), which puts the shared request's flags back,
    // frees the copies gathered so far and writes the trace exit. A return without it would leave
    // the caller's no_logging changed and leak the copies.
    auto finish = [&](int result, lunward_rpc_returned_data_list_t *copies) {
        request->options_list.no_logging = saved_no_logging;
        request->options_list.no_target_session_info = FALSE;
        lunward_free_rpc_returned_data_list(copies);
        LUNWARD_TRACE_EXIT();
        return result;
    };
    // Tested before the first call, so a known broken connection costs no partial fetch.
    if (lunward_rpc_connection_check_for_any_connection_errors(handle->rpc_connections)) {
        if (!no_logging)
            flog(FLOG_STDOUT, "Some servers are reported as down - cannot perform sync check (caller %s)!\n", caller);
        return finish(LUNWARD_SYNC_NODE_DOWN, nullptr);
    }

    const gather_step steps[] = {
        {lunward_sync_kinds_defaults, lunward_rpc_list_defaults_1, "Error retrieving defaults from %s - %s\n",
         "Error retrieving defaults from %s - %s\n"},
        {lunward_sync_kinds_host_groups, lunward_rpc_list_hg_1, "Error retrieving host group information from %s - %s\n",
         "Error retrieving host group information from %s - %s\n"},
        {lunward_sync_kinds_target_groups, lunward_rpc_list_tg_1,
         "Error retrieving target group information from %s - %s\n",
         "Error retrieving target group information from %s - %s\n"},
        {lunward_sync_kinds_portal_groups, lunward_rpc_list_tpg_1, "Error retrieving target portal group from %s - %s\n",
         "Error retrieving target portal group information from %s - %s\n"},
        {lunward_sync_kinds_targets, lunward_rpc_list_target_1, "Error retrieving target information from %s - %s\n",
         "Error retrieving target information from %s - %s\n"},
        {lunward_sync_kinds_initiators, lunward_rpc_list_initiator_1,
         "Error retrieving initiator information from %s - %s\n",
         "Error retrieving initiator information from %s - %s\n"},
    };
    lunward_rpc_returned_data_list_t *copies = nullptr;
    int index = 0;
    for (rpc_connections_t *conn = handle->rpc_connections; conn != nullptr; conn = conn->next) {
        lunward_rpc_returned_data_t *node = lunward_malloc_rpc_returned_data(B_FALSE, B_TRUE);
        if (node == nullptr)
            return finish(ENOMEM, copies);
        node->local_hostname = lunward_strdup(lunward_rpc_connection_get_hostname(conn));
        node->is_local = conn->is_localhost;
        // The node joins the list before its first call, so finish() frees it with the others when
        // a step fails.
        lunward_append_rpc_returned_data_entry(&copies, node, index++);
        for (const gather_step &step : steps) {
            // A family outside the filter is not fetched, and the comparison below skips it by the
            // same test. The two must agree, or an unfetched list would be compared as an empty
            // one.
            if (!lunward_sync_filter_contains(filter, step.kinds))
                continue;
            const char *narrow = nullptr;
            if (step.kinds == lunward_sync_kinds_host_groups || step.kinds == lunward_sync_kinds_target_groups) {
                // Host and target groups are named by the entry's old value, portal groups by its
                // new value.
                if (filter_entries == 1)
                    narrow = filter->OLD.old_val;
            } else if (step.kinds == lunward_sync_kinds_portal_groups) {
                if (filter_entries == 2)
                    narrow = filter->NEW.new_val;
            } else if (step.kinds == lunward_sync_kinds_targets) {
                request->options_list.no_target_session_info = TRUE;
                if (filter_entries == 7)
                    request->target_node_name = lunward_strdup(filter->initiator_or_target);
            } else if (step.kinds == lunward_sync_kinds_initiators) {
                if (filter_entries == 4)
                    request->initiator_node_name = lunward_strdup(filter->initiator_or_target);
            }
            if (narrow != nullptr)
                lunward_append_group_list_entry(request, lunward_malloc_group_list_entry(narrow, 0));
            lunward_rpc_returned_data_t *reply =
                lunward_rpc_call(conn, request, step.stub,
                                 !no_logging && !request->options_list.json_output ? B_TRUE : B_FALSE);
            // The narrowing fields serve this one call. Left in place, they would go out with the
            // next step and the next node as well.
            lunward_free_group_list(request->group_list);
            request->group_list = nullptr;
            free(request->target_node_name);
            request->target_node_name = nullptr;
            free(request->initiator_node_name);
            request->initiator_node_name = nullptr;
            request->options_list.no_target_session_info = FALSE;
            // A node that refused the caller is no node without an answer:
            // the refusal's code is the run's, as for every sub-command.
            bool refused = reply == nullptr && conn->call_errno == LUNWARD_ERR_CALL_REFUSED;
            int failed = refused ? LUNWARD_ERR_CALL_REFUSED : reply == nullptr ? LUNWARD_SYNC_NO_ANSWER : reply->return_code;
            if (failed != 0) {
                // A refused call has no reply, so it is logged with the missing text; the refused
                // text is for a reply with a non-zero code.
                if (!no_logging)
                    flog(FLOG_STDERR, reply == nullptr ? step.missing : step.refused, node->local_hostname,
                         strerror(failed));
                lunward_rpc_returned_data_t_free(reply);
                // A reply's own error code goes to the log only. The caller gets
                // LUNWARD_SYNC_NO_ANSWER for it, just as for a call without a reply, and a code of
                // its own only for a refused call.
                return finish(refused ? LUNWARD_ERR_CALL_REFUSED : LUNWARD_SYNC_NO_ANSWER, copies);
            }
            // The reply is freed right after this chain, so the node keeps duplicates. A new
            // family needs both a row in steps and a branch here, because the final else stores
            // whatever is left as initiators.
            if (step.kinds == lunward_sync_kinds_defaults)
                node->defaults = lunward_dup_defaults(reply->defaults);
            else if (step.kinds == lunward_sync_kinds_host_groups)
                node->hg_list = lunward_dup_group_list(reply->hg_list);
            else if (step.kinds == lunward_sync_kinds_target_groups)
                node->tg_list = lunward_dup_group_list(reply->tg_list);
            else if (step.kinds == lunward_sync_kinds_portal_groups)
                node->tpg_list = lunward_dup_group_list(reply->tpg_list);
            else if (step.kinds == lunward_sync_kinds_targets)
                node->target_list = lunward_dup_target_list(reply->target_list);
            else
                node->initiator_list = lunward_dup_initiator_list(reply->initiator_list);
            lunward_rpc_returned_data_t_free(reply);
        }
    }

    comparison c{handle, changes, list};
    // Nodes A and B give the pairs (A, B) and (B, A); three nodes give six. An object that A and B
    // have and C lacks is therefore listed twice for C, and the merge drops the repeat.
    for (lunward_rpc_returned_data_list_t *xe = copies; xe != nullptr; xe = xe->next) {
        const lunward_rpc_returned_data_t *x = xe->rpc_returned_data;
        for (lunward_rpc_returned_data_list_t *ye = copies; ye != nullptr; ye = ye->next) {
            if (ye == xe)
                continue;
            const lunward_rpc_returned_data_t *y = ye->rpc_returned_data;
            // compare_default works in both directions at once, so a second visit with the nodes
            // swapped would list each default twice. Defaults are thus compared between this node
            // and each other one, not among the others.
            if (x->is_local && lunward_sync_filter_contains(filter, lunward_sync_kinds_defaults))
                check_defaults(c, x->defaults, x->local_hostname, y);
            if (lunward_sync_filter_contains(filter, lunward_sync_kinds_host_groups))
                compare_groups(c, HOST_GROUP_KIND, x, y);
            if (lunward_sync_filter_contains(filter, lunward_sync_kinds_target_groups))
                compare_groups(c, TARGET_GROUP_KIND, x, y);
            if (lunward_sync_filter_contains(filter, lunward_sync_kinds_portal_groups))
                compare_groups(c, PORTAL_GROUP_KIND, x, y);
            if (lunward_sync_filter_contains(filter, lunward_sync_kinds_targets))
                for (const target_list_t *t = x->target_list; t != nullptr; t = t->next)
                    compare_target(c, t, x, y);
            if (lunward_sync_filter_contains(filter, lunward_sync_kinds_initiators))
                for (const initiator_list_t *i = x->initiator_list; i != nullptr; i = i->next)
                    compare_initiator(c, i, x, y);
        }
    }
    // Looked at once, after all pairs. The operations that could be made stay in the caller's
    // list, which remains the caller's to free.
    if (c.out_of_memory) {
        flog(FLOG_WRITE | FLOG_STDERR, "%s*** ALLOCATION ERROR: out of memory at %s in %s() line %d%s\n", LUNWARD_RED,
             "check_sync", __func__, __LINE__, LUNWARD_RESET);
        return finish(ENOMEM, copies);
    }
    // The sum covers the whole list, including entries it held before the call, while *changes
    // counts this call's alone. On an early return checksum is not written.
    if (checksum != nullptr)
        *checksum = lunward_checksum_sync_operations(*list);
    if (!no_logging) {
        if (!request->options_list.json_output)
            flog(FLOG_STDOUT, "Total of %d changes required.\n", *changes);
        lunward_sync_operations_print_data(handle, *list, stdout);
    }
    return finish(0, copies);
}
