// Applying a sync-operation list: each operation goes, as one procedure
// call, to the node it names; conflicts are never applied.  Every
// operation is tried once, in a fixed order per node (groups before their
// members, targets before their properties), and the worst reply is the
// merge's result.
#include "lunward/lib/sync/check_sync.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "lunward/lib/base64.h"
#include "lunward/lib/connections.h"
#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/split.h"
#include "lunward/lib/utils.h"
#include "lunward/rpc/fanout.h"

namespace {

// State of one merge run. The connection, the applied set and failure_named are set anew for each
// node, while worst is kept across all nodes and becomes the result.
struct merge {
    lunward_handle_t *handle;
    sync_operations_t *list;
    rpc_connections_t *connection;
    int worst = 0;
    // What this pass over the connection has applied.  With three nodes or
    // more the comparison finds an object missing here once for every node
    // that has it; the same call twice would fail (a target that now
    // exists) or double a value (a portal group binding).
    std::set<std::string> applied;
    bool failure_named = false;  // this pass's node has been named as failed
    lunward_rpc_outbound_data_t *request() { return handle->lunward_rpc_outbound_data; }
};

// Ends the process, so the helpers that use it need no failure path of their own for memory.
[[noreturn]] void out_of_memory(const char *function, int line)
{
    flog(FLOG_WRITE | FLOG_DEBUG, "%s*** ALLOCATION ERROR: out of memory at %s in %s() line %d%s\n", LUNWARD_RED,
         "merge", function, line, LUNWARD_RESET);
    exit(ENOMEM);
}

// Picks the operations that name this connection's host and are not yet consumed. Conflict records
// are not sorted out here; the passes over properties and defaults test for them.
bool pending(const merge &m, const sync_operations_t *o)
{
    return !o->written && lunward_equals(o->host_to_apply_sync, lunward_rpc_connection_get_hostname(m.connection));
}

// True, with the operation consumed, when this pass applied its equal.
bool repeated(merge &m, sync_operations_t *o)
{
    // Equal means the same kind, old value, new value and object name; the host is left out
    // because pending() has matched it already. A present field is led by \x1f and a null one is
    // written as \x1e, so null and "" give different keys, and "ab" with "c" differs from "a" with
    // "bc".
    std::string key = std::to_string(o->object_type);
    for (const char *field : {o->OLD.old_val, o->NEW.new_val, o->initiator_or_target})
        key += field != nullptr ? "\x1f" + std::string(field) : std::string("\x1e");
    // The key is entered before the call is made, so an equal operation is not sent again even
    // when the first one failed.
    if (m.applied.insert(key).second)
        return false;
    o->written = B_TRUE;
    return true;
}

// One call; its reply is kept when wanted (the caller frees it).
lunward_rpc_returned_data_t *call(merge &m, lunward_rpc_stub_t stub, bool keep = false)
{
    // A broken or refused call is named on the console once per node
    // (the rest of that node's calls fail alike), unless the run is quiet.
    const options_list_t &o = m.request()->options_list;
    bool report = !o.no_logging && !o.json_output && !m.failure_named;
    lunward_rpc_returned_data_t *reply = lunward_rpc_call(m.connection, m.request(), stub, report ? B_TRUE : B_FALSE);
    if (reply == nullptr)
        m.failure_named = true;
    // A reply counts with its own code. Without one, the connection's call_errno tells a refused
    // call from one that got no answer.
    int code = reply == nullptr ? (m.connection->call_errno == LUNWARD_ERR_CALL_REFUSED ? LUNWARD_ERR_CALL_REFUSED
                                                                                        : ETIMEDOUT)
                                : reply->return_code;
    // The largest code wins, not the first or last: 0, 22 and 5 in turn leave 22. No caller stops
    // on a bad code.
    if (code > m.worst)
        m.worst = code;
    // Without keep, null comes back for a successful call too, so null means a missing reply only
    // when keep was asked for.
    if (!keep) {
        lunward_rpc_returned_data_t_free(reply);
        return nullptr;
    }
    return reply;
}

// Replaces a text that the request owns with a copy of value; null leaves the field unset. The old
// text is freed before the copy is made, so value must not point into it.
void set_text(char **field, const char *value)
{
    free(*field);
    *field = nullptr;
    if (value != nullptr && (*field = lunward_strdup(value)) == nullptr)
        out_of_memory(__func__, __LINE__);
}

// Builds a group with one member, or with none when member is null. The result is handed to the
// request, and release_groups frees it from there after the call.
group_list_t *group_entry(const char *name, const char *member)
{
    group_list_t *group = lunward_malloc_group_list_entry(name, 0);
    if (group == nullptr)
        out_of_memory(__func__, __LINE__);
    if (member != nullptr) {
        group_list_members_t *entry = lunward_malloc_group_list_member_entry(member);
        if (entry == nullptr)
            out_of_memory(__func__, __LINE__);
        lunward_append_group_list_member_entry(group, entry);
    }
    return group;
}

// The pointer is cleared as well, so that the request does not keep a freed list for the next
// call.
void release_groups(merge &m)
{
    lunward_free_group_list(m.request()->group_list);
    m.request()->group_list = nullptr;
}

// Walks the list twice: this node's groups are created first and members are added afterwards, so
// the order of operations in the list does not matter.
void groups_apply(merge &m)
{
    // Printing a report marks its operations as written, and pending() passes over those. Without
    // this reset a list that was shown first would not be applied at all, so this has to be the
    // first step on a node.
    lunward_reset_written_flag(m.list);
    const char *host = lunward_rpc_connection_get_hostname(m.connection);
    for (sync_operations_t *o = m.list; o != nullptr; o = o->next) {
        int kind = o->object_type;
        if (!pending(m, o) || (kind != stmf_create_hostgroup && kind != stmf_create_targetgroup &&
                               kind != stmf_create_targetportalgroup))
            continue;
        if (repeated(m, o))
            continue;
        group_list_t *group = group_entry(o->NEW.group_name, nullptr);
        flog(FLOG_DEBUG, "Type '%s' for group '%s' on node '%s'\n", lunward_sync_object_type_str(kind),
             o->NEW.group_name != nullptr ? o->NEW.group_name : "", host);
        lunward_rpc_stub_t stub = lunward_rpc_create_hg_1;
        if (kind == stmf_create_targetgroup) {
            stub = lunward_rpc_create_tg_1;
        } else if (kind == stmf_create_targetportalgroup) {
            stub = lunward_rpc_create_tpg_1;
            // A portal group is made with all its portals at once; each
            // other node that has the group lists them again.
            std::set<std::string> portals;
            // Gathers the portals from the member operations of any host that name this group, and
            // the set drops repeats. If A has portals p1 and p2 and B has p2 and p3, a group new
            // on C is created with p1, p2 and p3, each once.
            for (const sync_operations_t *p = m.list; p != nullptr; p = p->next) {
                if (p->object_type != stmf_add_targetportalgroup_member || !lunward_equals(p->OLD.group_name, o->NEW.group_name))
                    continue;
                if (!portals.insert(p->NEW.new_val != nullptr ? p->NEW.new_val : "").second)
                    continue;
                flog(FLOG_DEBUG, "TPG %s adding member %s\n", o->NEW.group_name, p->NEW.new_val != nullptr ? p->NEW.new_val : "");
                group_list_members_t *member = lunward_malloc_group_list_member_entry(p->NEW.new_val);
                if (member == nullptr)
                    out_of_memory(__func__, __LINE__);
                lunward_append_group_list_member_entry(group, member);
            }
        }
        lunward_assign_group_list_entry(m.request(), group);
        call(m, stub);
        // Marked whatever the reply was; a failure shows only in worst.
        o->written = B_TRUE;
        release_groups(m);
    }
    for (sync_operations_t *o = m.list; o != nullptr; o = o->next) {
        int kind = o->object_type;
        if (!pending(m, o) || (kind != stmf_add_hostgroup_member && kind != stmf_add_targetgroup_member &&
                               kind != stmf_add_targetportalgroup_member))
            continue;
        if (repeated(m, o))
            continue;
        // In a member operation the old value holds the group's name and the new value the member.
        lunward_assign_group_list_entry(m.request(), group_entry(o->OLD.group_name, o->NEW.new_val));
        if (kind == stmf_add_hostgroup_member) {
            call(m, lunward_rpc_add_hg_members_1);
        } else if (kind == stmf_add_targetgroup_member) {
            // The option is switched on for this call alone, and the user's own setting is put
            // back for the calls that follow.
            bool_t saved = m.request()->options_list.tg_add_rem_offline_tgt;
            m.request()->options_list.tg_add_rem_offline_tgt = TRUE;
            call(m, lunward_rpc_add_tg_members_1);
            m.request()->options_list.tg_add_rem_offline_tgt = saved;
        }
        // Portals reach a node only with their group's creation.
        o->written = B_TRUE;
        flog(FLOG_DEBUG, "Type '%s' for group '%s' member '%s' on node '%s'\n", lunward_sync_object_type_str(kind),
             o->OLD.group_name != nullptr ? o->OLD.group_name : "", o->NEW.new_val != nullptr ? o->NEW.new_val : "",
             host);
        release_groups(m);
    }
}

// Creates targets and initiators by name alone. Their properties follow in the next two passes,
// which work on objects that must exist by then. A failed creation does not hold back the property
// calls.
void targets_initiators_apply(merge &m)
{
    const char *host = lunward_rpc_connection_get_hostname(m.connection);
    for (sync_operations_t *o = m.list; o != nullptr; o = o->next) {
        if (!pending(m, o) || (o->object_type != stmf_target_add && o->object_type != stmf_initiator_add))
            continue;
        if (repeated(m, o))
            continue;
        const char *name = o->initiator_or_target != nullptr ? o->initiator_or_target : "";
        if (o->object_type == stmf_target_add) {
            flog(FLOG_DEBUG, "Found target entry to add %s %s %s\n", lunward_sync_object_type_str(o->object_type), name, host);
            set_text(&m.request()->target_node_name, name);
            call(m, lunward_rpc_create_target_1);
            // Cleared at once, so that calls for other objects do not carry this name.
            set_text(&m.request()->target_node_name, nullptr);
        } else if (o->object_type == stmf_initiator_add) {
            flog(FLOG_DEBUG, "Found initiator entry to add for %s %s %s\n", lunward_sync_object_type_str(o->object_type),
                 name, host);
            set_text(&m.request()->initiator_node_name, name);
            call(m, lunward_rpc_create_initiator_1);
            set_text(&m.request()->initiator_node_name, nullptr);
        }
    }
}

// Sets a property field for one call and leaves it empty afterwards.
void modify_with(merge &m, char **field, const char *value, lunward_rpc_stub_t stub)
{
    // A null value leaves the field unset during the call.
    set_text(field, value);
    call(m, stub);
    set_text(field, "");
}

// The list carries secrets in base64 while the request takes the decoded text, hence a routine
// apart from modify_with. A null stored value is decoded as an empty text.
void secret_with(merge &m, char **field, const char *stored, lunward_rpc_stub_t stub)
{
    char *secret = lunward_decode_base64_password(stored != nullptr ? stored : "");
    if (secret == nullptr)
        out_of_memory(__func__, __LINE__);
    // The request takes over the decoded buffer itself, which avoids a second copy of the secret;
    // the set_text at the end frees it.
    free(*field);
    *field = secret;
    call(m, stub);
    memset(secret, 0, strlen(secret));
    set_text(field, "");
}

// Binding a portal group takes two calls: the target is listed, then modified with its present
// groups and the new one together. With p1 and p2 bound and p3 to add, the text sent is
// "p1,p2,p3"; with none bound it is "p3". The caller must have put the target's name into the
// request, because both calls are sent with it.
void add_portal_group(merge &m, sync_operations_t *o)
{
    const char *host = lunward_rpc_connection_get_hostname(m.connection);
    const char *name = o->initiator_or_target;
    flog(FLOG_DEBUG, "add tpg %s to target %s on node %s\n", o->NEW.group_name != nullptr ? o->NEW.group_name : "",
         name, host);
    // The reply is kept because the present groups are read from it, so this function has to free
    // it.
    lunward_rpc_returned_data_t *reply = call(m, lunward_rpc_list_target_1, true);
    if (reply == nullptr) {
        fprintf(stderr, "Error retrieving target information from %s - %s\n", host, strerror(4));
    } else if (reply->return_code != 0) {
        flog(FLOG_DEBUG, "Error retrieving target information from %s - %s\n", host,
             lunward_strerror(reply->return_code));
    } else {
        for (const target_list_t *t = reply->target_list; t != nullptr; t = t->next) {
            if (!lunward_equals(t->target, name))
                continue;
            std::string groups;
            for (const group_list_t *g = t->tpg_list; g != nullptr; g = g->next)
                groups += std::string(g->group_name != nullptr ? g->group_name : "") + ",";
            // Each present group was followed by a comma, so the new name closes the text with no
            // comma left over.
            groups += o->NEW.group_name != nullptr ? o->NEW.group_name : "";
            flog(FLOG_DEBUG, "applying to target %s on %s: %s\n", name, host, groups.c_str());
            set_text(&m.request()->tpgs_to_apply, groups.c_str());
            call(m, lunward_rpc_modify_target_1);
            set_text(&m.request()->tpgs_to_apply, nullptr);
        }
    }
    lunward_rpc_returned_data_t_free(reply);
    o->written = B_TRUE;
}

// Sends one modify call for each property operation, with the target's name and a single property
// filled in. Portal groups take the longer way through add_portal_group.
void target_props_apply(merge &m)
{
    // A group list left in the request from earlier use would go out with the property calls
    // below.
    set_text(&m.request()->tpgs_to_apply, nullptr);
    for (sync_operations_t *o = m.list; o != nullptr; o = o->next) {
        int kind = o->object_type;
        // The range test rests on the order of the enumerators: the five kinds handled below must
        // lie between these two. A further kind placed among them would pass the test and be sent
        // nowhere.
        if (!pending(m, o) || kind < stmf_target_mod_auth || kind > stmf_target_add_tpg)
            continue;
        // The conflict test must come first. repeated() enters the operation's key, and the key of
        // a conflict record would then keep an equal ordinary operation from being applied.
        if (o->is_conflict_record || repeated(m, o))
            continue;
        set_text(&m.request()->target_node_name, o->initiator_or_target);
        lunward_rpc_outbound_data_t *r = m.request();
        if (kind == stmf_target_mod_auth)
            modify_with(m, &r->auth_method, o->NEW.new_val, lunward_rpc_modify_target_1);
        else if (kind == stmf_target_mod_alias)
            modify_with(m, &r->alias, o->NEW.new_val, lunward_rpc_modify_target_1);
        else if (kind == stmf_target_mod_chapuser)
            modify_with(m, &r->chap_user, o->NEW.new_val, lunward_rpc_modify_target_1);
        else if (kind == stmf_target_mod_chapsecretp)
            secret_with(m, &r->chap_secret, o->NEW.new_val, lunward_rpc_modify_target_1);
        else if (kind == stmf_target_add_tpg)
            add_portal_group(m, o);
        set_text(&m.request()->target_node_name, nullptr);
    }
}

// Works like target_props_apply for the two initiator properties.
void initiator_props_apply(merge &m)
{
    for (sync_operations_t *o = m.list; o != nullptr; o = o->next) {
        int kind = o->object_type;
        // The tests run from left to right, and repeated() has to stay last because it records the
        // operation as applied; an operation of another kind recorded here would be lost to the
        // pass that handles it.
        if (!pending(m, o) || o->is_conflict_record || kind < stmf_initiator_mod_chapuser ||
            kind > stmf_initiator_mod_chapsecretp || repeated(m, o))
            continue;
        set_text(&m.request()->initiator_node_name, o->initiator_or_target);
        if (kind == stmf_initiator_mod_chapuser)
            modify_with(m, &m.request()->chap_user, o->NEW.new_val, lunward_rpc_modify_initiator_1);
        else if (kind == stmf_initiator_mod_chapsecretp)
            secret_with(m, &m.request()->chap_secret, o->NEW.new_val, lunward_rpc_modify_initiator_1);
        set_text(&m.request()->initiator_node_name, nullptr);
    }
}

// Defaults belong to the node, so no object name is set. Each operation fills one field, makes one
// call and sets the field back to null. modify_with is not used because it leaves "" behind, which
// the next call would carry as a value.
void defaults_apply(merge &m)
{
    lunward_rpc_outbound_data_t *r = m.request();
    for (sync_operations_t *o = m.list; o != nullptr; o = o->next) {
        int kind = o->object_type;
        if (!pending(m, o) || o->is_conflict_record || kind < stmf_defaults_alias || kind > stmf_defaults_isns_server ||
            repeated(m, o))
            continue;
        const char *value = o->NEW.new_val;
        if (kind == stmf_defaults_alias) {
            set_text(&r->alias, value);
            call(m, lunward_rpc_modify_defaults_1);
            set_text(&r->alias, nullptr);
        } else if (kind == stmf_defaults_auth) {
            set_text(&r->auth_method, value);
            call(m, lunward_rpc_modify_defaults_1);
            set_text(&r->auth_method, nullptr);
        } else if (kind == stmf_defaults_radius_secret) {
            secret_with(m, &r->radius_secret, value, lunward_rpc_modify_defaults_1);
            // secret_with leaves an empty text in the field; null makes it read as unset, as after
            // the other defaults.
            set_text(&r->radius_secret, nullptr);
        } else if (kind == stmf_defaults_radius_server) {
            set_text(&r->radius_server, value);
            call(m, lunward_rpc_modify_defaults_1);
            set_text(&r->radius_server, nullptr);
        } else if (kind == stmf_defaults_isns) {
            // The listed state and the request use different words: "enabled" goes out as
            // "enable", and any other text as "disable".
            set_text(&r->isns, lunward_equals(value, "enabled") ? "enable" : "disable");
            call(m, lunward_rpc_modify_defaults_1);
            set_text(&r->isns, nullptr);
        } else {
            // The servers come as one text and go out as separate entries: "s1, s2" gives s1 and
            // s2, the blank being stripped. An empty value still gives one entry, with an empty
            // name.
            char **servers = lunward_split_and_lstrip(value != nullptr ? value : "", ',', ' ');
            if (servers == nullptr)
                out_of_memory(__func__, __LINE__);
            for (char **s = servers; *s != nullptr; s++) {
                isns_server_list_t *entry = lunward_malloc_isns_server_entry(*s);
                if (entry == nullptr)
                    out_of_memory(__func__, __LINE__);
                lunward_append_isns_server_list_entry(r, entry);
            }
            lunward_free_split(servers);
            call(m, lunward_rpc_modify_defaults_1);
            // Servers are appended to the request, so these must be gone before another operation
            // adds its own.
            lunward_free_isns_server_list(r);
        }
    }
}

}  // namespace

// Runs all passes on one node before turning to the next. A bad reply stops neither the pass nor
// the run, so a result other than 0 can stand beside changes that did go through.
int lunward_merge_sync_data(lunward_handle_t *handle, sync_operations_t *list)
{
    LUNWARD_TRACE_ENTRY();
    const options_list_t &options = handle->lunward_rpc_outbound_data->options_list;
    bool chatty = options.verbose && !options.json_output && !options.no_logging;
    if (chatty)
        printf("Merging changes...\n");
    merge m{handle, list, nullptr, 0, {}, false};
    for (rpc_connections_t *c = handle->rpc_connections; c != nullptr; c = c->next) {
        m.connection = c;
        // The keys do not name the host. Without clearing the set, a group created on the first
        // node would be taken for a repeat on the second and left out there.
        m.applied.clear();
        m.failure_named = false;
        const char *host = lunward_rpc_connection_get_hostname(c);
        flog(FLOG_DEBUG, "%s: applying group changes\n", host);
        groups_apply(m);
        flog(FLOG_DEBUG, "%s: applying target/initiator changes\n", host);
        targets_initiators_apply(m);
        flog(FLOG_DEBUG, "%s: applying target props changes\n", host);
        target_props_apply(m);
        flog(FLOG_DEBUG, "%s: applying initiator props changes\n", host);
        initiator_props_apply(m);
        // Leaving the defaults out affects this last pass alone; groups, targets and initiators
        // are merged all the same.
        if (!options.do_not_merge_defaults) {
            flog(FLOG_DEBUG, "%s: applying defaults changes\n", host);
            defaults_apply(m);
        } else if (chatty) {
            printf("Defaults not merged as requested (-d).\n");
        }
    }
    fflush(stdout);
    LUNWARD_TRACE_EXIT();
    return m.worst;
}
