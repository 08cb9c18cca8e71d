// Record families.  The release routines go through the free direction of
// the records' XDR filters, so what is released is exactly what the wire
// filters know of a record; the copies are written out field by field.
#include "lunward/lib/families.h"

#include <cstdlib>
#include <initializer_list>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "lunward/lib/flog.h"
#include "lunward/lib/version.h"

// Builds, links, deep-copies and releases the heap records that make up a request and its reply. A
// record starts zeroed, receives its own copies of text, and is hooked onto a singly linked list
// whose owner is then responsible for it. Copies are made bottom-up through the same allocators,
// so a copied reply shares no strings or lists with its source. Release hands the head record to
// its XDR filter, which frees what hangs below it, and then frees the record itself. Two fields of
// a request are exempt from that release and have to be dealt with before the request goes.
char *lunward_strdup(const char *text)
{
    return text != nullptr ? strdup(text) : nullptr;
}

namespace {

// Zero filling matters beyond tidiness: append_chain recognises an empty list by a null pointer,
// and copy_text leaves a field untouched when there is nothing to copy. Returns null when memory
// runs out, which the callers test before setting fields.
template <typename T>
T *zeroed()
{
    return static_cast<T *>(calloc(1, sizeof(T)));
}

// Appends a node (or chain) at the end of the list at *head.
template <typename T>
void append_chain(T **head, T *node)
{
    // Walks the address of the link rather than the node, so an empty list needs no special case.
    // With a list a, b the loop stops at the address of b's next field; with an empty list it
    // stops at once and the caller's own head is written. A null node leaves the list unchanged.
    while (*head != nullptr)
        head = &(*head)->next;
    *head = node;
}

// The end of a list being built front to back: a copy appends through it,
// so copying n entries stays linear where a walk from the head on every
// append made the copy of a large listing quadratic.
template <typename T>
class chain_tail {
public:
    // The list at *head must be empty, because the first add overwrites *head without looking at
    // it.
    explicit chain_tail(T **head) : end_(head) {}
    // Expects a single node whose next is null, as a fresh one from the allocators is. If a chain
    // were passed, the following add would overwrite the link to its second node.
    void add(T *node)
    {
        *end_ = node;
        // The slot now lives inside the node just added, so that node must not be freed while more
        // entries are still to be added.
        end_ = &node->next;
    }

private:
    // Address of the link to fill next: the caller's head before the first add, afterwards the
    // next field of the last node.
    T **end_;
};

// Releases a whole list through its filter (fields of the head and the chain
// behind it), then the head itself.
template <typename T>
void free_list(T *list, bool_t (*filter)(XDR *, T *))
{
    // The filter works on the fields of the record it is given, so a null list has to stop here.
    if (list == nullptr)
        return;
    // xdr_free runs the filter in its free direction, which releases what the record points to but
    // not the record. The order is therefore fixed: filter first, while the fields can still be
    // read, then free.
    xdr_free(reinterpret_cast<xdrproc_t>(filter), reinterpret_cast<char *>(list));
    free(list);
}

// Meant for a destination that is still null, since the old pointer is not released. A null source
// leaves the field null, so a missing text stays distinct from an empty one in the copy.
void copy_text(char **to, const char *from)
{
    if (from != nullptr)
        *to = strdup(from);
}

}  // namespace

// Returns null on failed allocation. The text fields in the loop start as separately allocated
// empty strings, not as literals or null, so each can be passed to free. Code that puts another
// string in one of them must release the empty one first.
lunward_rpc_outbound_data_t *lunward_malloc_lunward_rpc_outbound_data(void)
{
    LUNWARD_TRACE_ENTRY();
    auto *request = zeroed<lunward_rpc_outbound_data_t>();
    if (request != nullptr) {
        request->command_enum = cmd_undefined;
        for (char **text : {&request->checksum_file, &request->rsync_source_dir, &request->rsync_source_file,
                            &request->rsync_new_source_file, &request->rsync_patched_file,
                            &request->rsync_signature_file, &request->rsync_delta_file,
                            &request->rsync_read_filename, &request->originating_host,
                            &request->alua_config.masterNode, &request->alua_config.remoteNode})
            *text = strdup("");
        // This embedded config starts with 2, whereas one made by lunward_malloc_alua_config_t
        // starts with ~0u, so the two starting states are not interchangeable.
        request->alua_config.thisNodeId = 2;
        request->rpc_timeout.rpc_reduced_timeout = 5000;
        request->rpc_timeout.rpc_reduced_expire = 300;
    }
    LUNWARD_TRACE_EXIT();
    return request;
}

// Fills in the facts about this host and build. The reply must not be null, and the five fields
// must be null or own heap strings, because their old contents are freed. The log_message field is
// left alone.
void lunward_set_returned_data_variables(lunward_rpc_returned_data_t *reply)
{
    LUNWARD_TRACE_ENTRY();
    char host[256];
    // A failed lookup still yields a usable name, so local_hostname does not depend on the call
    // succeeding.
    if (gethostname(host, sizeof host) != 0)
        strcpy(host, "localhost");
    // POSIX does not promise a terminator when the name is cut to fit the buffer, and strdup below
    // would run past the end without one.
    host[sizeof host - 1] = '\0';
    for (char **text : {&reply->local_hostname, &reply->lunward_version, &reply->compile_date, &reply->patch,
                        &reply->checksum}) {
        // Releases the empty strings that lunward_malloc_rpc_returned_data may have placed here,
        // or the values of an earlier call. Fields that are still null pass through, as free
        // accepts null.
        free(*text);
        *text = nullptr;
    }
    reply->local_hostname = strdup(host);
    reply->lunward_version = strdup(lunward_get_version());
    reply->compile_date = strdup(lunward_get_compile_date());
    reply->patch = strdup(lunward_get_patch());
    reply->checksum = strdup("");
    LUNWARD_TRACE_EXIT();
}

// The two flags act separately. With set_NULL false, six text fields get empty strings; with it
// true they stay null. If set_info_fields is also true, five of the six are then replaced by real
// values and log_message keeps its starting value. For example, B_TRUE with B_TRUE gives a filled
// local_hostname and a null log_message. The created_guid, error, success and warning texts start
// null in every combination.
lunward_rpc_returned_data_t *lunward_malloc_rpc_returned_data(boolean_t set_info_fields, boolean_t set_NULL)
{
    LUNWARD_TRACE_ENTRY();
    auto *reply = zeroed<lunward_rpc_returned_data_t>();
    if (reply != nullptr) {
        reply->alua_sys_node_id = 2;
        reply->alua_cfg_node_id = 2;
        if (!set_NULL)
            for (char **text : {&reply->local_hostname, &reply->log_message, &reply->lunward_version,
                                &reply->compile_date, &reply->patch, &reply->checksum})
                *text = strdup("");
        // Has to follow the loop above, which would otherwise overwrite the filled-in pointers and
        // lose the strings behind them.
        if (set_info_fields)
            lunward_set_returned_data_variables(reply);
    }
    LUNWARD_TRACE_EXIT();
    return reply;
}

// The index starts at -1 so that an unnumbered wrapper cannot be mistaken for entry 0;
// lunward_append_rpc_returned_data_entry puts the real index in.
lunward_rpc_returned_data_list_t *lunward_malloc_returned_data_list(void)
{
    LUNWARD_TRACE_ENTRY();
    auto *node = zeroed<lunward_rpc_returned_data_list_t>();
    if (node != nullptr)
        node->entry_index = -1;
    LUNWARD_TRACE_EXIT();
    return node;
}

// As with the reply wrapper, -1 marks an index not yet assigned, since zero filling alone would
// look like view 0.
stmf_view_entry_t *lunward_malloc_view_entry(void)
{
    LUNWARD_TRACE_ENTRY();
    auto *view = zeroed<stmf_view_entry_t>();
    if (view != nullptr)
        view->view_entry_index = -1;
    LUNWARD_TRACE_EXIT();
    return view;
}

// Takes over guid instead of copying it, unlike the allocators below that take a const name. The
// argument must be a heap string or null, and the caller must not free it afterwards, whatever the
// result.
logical_unit_list_t *lunward_malloc_lu_list_entry(char *guid)
{
    LUNWARD_TRACE_ENTRY();
    auto *lu = zeroed<logical_unit_list_t>();
    if (lu == nullptr) {
        // Ownership passes even on failure, which lets lunward_dup_lu_list hand over a fresh
        // lunward_strdup result without keeping a pointer to clean up.
        free(guid);
    } else {
        lu->logical_unit = guid;
        // Zero could be read as a real status, instance or count, so these four start at -1 until
        // a caller sets them.
        lu->status = lu->data_file_status = lu->instance = lu->view_entry_count = -1;
    }
    LUNWARD_TRACE_EXIT();
    return lu;
}

// Both texts are copied, so the caller keeps its own strings. A null name or value is stored as
// null rather than as an empty string.
lu_props_list_t *lunward_malloc_lu_props_entry(const char *name, const char *value, int property_id)
{
    LUNWARD_TRACE_ENTRY();
    auto *property = zeroed<lu_props_list_t>();
    if (property != nullptr) {
        property->property_name = lunward_strdup(name);
        property->property_value = lunward_strdup(value);
        property->property_id = property_id;
    }
    LUNWARD_TRACE_EXIT();
    return property;
}

// Copies the name but leaves member_count at zero and the member list empty; both are for the
// caller to fill.
group_list_t *lunward_malloc_group_list_entry(const char *name, int tpg_tag)
{
    LUNWARD_TRACE_ENTRY();
    auto *group = zeroed<group_list_t>();
    if (group != nullptr) {
        group->group_name = lunward_strdup(name);
        group->tpg_tag = tpg_tag;
    }
    LUNWARD_TRACE_EXIT();
    return group;
}

group_list_members_t *lunward_malloc_group_list_member_entry(const char *name)
{
    LUNWARD_TRACE_ENTRY();
    auto *member = zeroed<group_list_members_t>();
    if (member != nullptr)
        member->group_member_name = lunward_strdup(name);
    LUNWARD_TRACE_EXIT();
    return member;
}

// Sets the name alone; the remaining texts and both nested lists stay null until filled, which the
// appenders read as empty lists.
target_list_t *lunward_malloc_target_list_entry(const char *name)
{
    LUNWARD_TRACE_ENTRY();
    auto *target = zeroed<target_list_t>();
    if (target != nullptr)
        target->target = lunward_strdup(name);
    LUNWARD_TRACE_EXIT();
    return target;
}

target_session_list_t *lunward_malloc_target_session_list_entry(void)
{
    LUNWARD_TRACE_ENTRY();
    auto *session = zeroed<target_session_list_t>();
    LUNWARD_TRACE_EXIT();
    return session;
}

initiator_list_t *lunward_malloc_initiator_list_entry(const char *name)
{
    LUNWARD_TRACE_ENTRY();
    auto *initiator = zeroed<initiator_list_t>();
    if (initiator != nullptr)
        initiator->initiator = lunward_strdup(name);
    LUNWARD_TRACE_EXIT();
    return initiator;
}

defaults_t *lunward_malloc_defaults_list_entry(void)
{
    LUNWARD_TRACE_ENTRY();
    auto *defaults = zeroed<defaults_t>();
    LUNWARD_TRACE_EXIT();
    return defaults;
}

// A node of -1 keeps an unset state apart from one that belongs to node 0.
state_t *lunward_malloc_state_list_entry(void)
{
    LUNWARD_TRACE_ENTRY();
    auto *state = zeroed<state_t>();
    if (state != nullptr)
        state->node = -1;
    LUNWARD_TRACE_EXIT();
    return state;
}

isns_server_list_t *lunward_malloc_isns_server_entry(const char *name)
{
    LUNWARD_TRACE_ENTRY();
    auto *server = zeroed<isns_server_list_t>();
    if (server != nullptr)
        server->isns_server_member_name = lunward_strdup(name);
    LUNWARD_TRACE_EXIT();
    return server;
}

generic_print_name_list_t *lunward_malloc_generic_print_name_list_entry(const char *name)
{
    LUNWARD_TRACE_ENTRY();
    auto *entry = zeroed<generic_print_name_list_t>();
    if (entry != nullptr)
        entry->lookup_name = lunward_strdup(name);
    LUNWARD_TRACE_EXIT();
    return entry;
}

// The two node names are owned empty strings, and ~0u, the largest unsigned value, marks an id not
// yet set.
alua_config_t *lunward_malloc_alua_config_t(void)
{
    LUNWARD_TRACE_ENTRY();
    auto *config = zeroed<alua_config_t>();
    if (config != nullptr) {
        config->masterNode = strdup("");
        config->remoteNode = strdup("");
        config->thisNodeId = ~0u;
    }
    LUNWARD_TRACE_EXIT();
    return config;
}

// Gives either a complete entry with its view attached or null, so a caller that gets an entry
// need not check item->view.
lunward_import_queue_t *lunward_malloc_import_queue_entry(int entry_number)
{
    LUNWARD_TRACE_ENTRY();
    auto *item = zeroed<lunward_import_queue_t>();
    if (item != nullptr) {
        item->view = lunward_malloc_view_entry();
        if (item->view == nullptr) {
            // Plain free is enough here, because the failed view was the first thing to be
            // attached.
            free(item);
            item = nullptr;
        } else {
            item->entry_number = entry_number;
        }
    }
    LUNWARD_TRACE_EXIT();
    return item;
}

// ---- append ----

#define APPEND_TO(container, field, node)        \
    do {                                         \
        LUNWARD_TRACE_ENTRY();                   \
        append_chain(&(container)->field, node); \
        LUNWARD_TRACE_EXIT();                    \
    } while (0)

// The reply is used without a null check, here and in the other APPEND_TO functions. The group
// itself is linked, not a copy, so it must not sit in another list or be freed separately
// afterwards.
void lunward_append_hg_list_entry(lunward_rpc_returned_data_t *reply, group_list_t *group)
{
    APPEND_TO(reply, hg_list, group);
}

void lunward_append_tg_list_entry(lunward_rpc_returned_data_t *reply, group_list_t *group)
{
    APPEND_TO(reply, tg_list, group);
}

// The hg, tg and tpg lists share one node type, so the compiler cannot tell a group put on the
// wrong list from a right one.
void lunward_append_tpg_list_entry(lunward_rpc_returned_data_t *reply, group_list_t *group)
{
    APPEND_TO(reply, tpg_list, group);
}

void lunward_append_initiator_list_entry(lunward_rpc_returned_data_t *reply, initiator_list_t *initiator)
{
    APPEND_TO(reply, initiator_list, initiator);
}

void lunward_append_target_list_entry(lunward_rpc_returned_data_t *reply, target_list_t *target)
{
    APPEND_TO(reply, target_list, target);
}

void lunward_append_view_list_entry_to_ret_data(lunward_rpc_returned_data_t *reply, stmf_view_entry_t *view)
{
    APPEND_TO(reply, views_list, view);
}

// A reply carries one state rather than a chain, so the pointer is stored directly instead of
// going through append_chain.
void lunward_append_state_entry(lunward_rpc_returned_data_t *reply, state_t *state)
{
    LUNWARD_TRACE_ENTRY();
    reply->state = state;
    LUNWARD_TRACE_EXIT();
}

// Takes the address of the head pointer because the first append has to change the caller's
// variable.
void lunward_append_lu_list_entry(logical_unit_list_t **head, logical_unit_list_t *lu)
{
    LUNWARD_TRACE_ENTRY();
    append_chain(head, lu);
    LUNWARD_TRACE_EXIT();
}

// Takes over the reply in both outcomes, so the caller must not free it after the call. The index
// is stored as given and does not affect the position, which is the end of the list.
void lunward_append_rpc_returned_data_entry(lunward_rpc_returned_data_list_t **head,
                                            lunward_rpc_returned_data_t *reply, int index)
{
    LUNWARD_TRACE_ENTRY();
    lunward_rpc_returned_data_list_t *node = lunward_malloc_returned_data_list();
    if (node == nullptr) {
        // With no wrapper to hold it the reply would have no owner, so it is released here and the
        // list stays as it was.
        lunward_free_rpc_returned_data(reply);
    } else {
        node->rpc_returned_data = reply;
        node->entry_index = index;
        append_chain(head, node);
    }
    LUNWARD_TRACE_EXIT();
}

// Links the view without touching view_entry_count, which the caller has to keep in step itself.
void lunward_append_view_to_logical_unit_entry(logical_unit_list_t *lu, stmf_view_entry_t *view)
{
    APPEND_TO(lu, view_list, view);
}

void lunward_append_session_list_entry(target_list_t *target, target_session_list_t *session)
{
    APPEND_TO(target, target_session_list, session);
}

void lunward_append_tpg_target_list_entry(target_list_t *target, group_list_t *group)
{
    APPEND_TO(target, tpg_list, group);
}

// The group's member_count is not raised here; the caller maintains it alongside the list.
void lunward_append_group_list_member_entry(group_list_t *group, group_list_members_t *member)
{
    APPEND_TO(group, members, member);
}

// Unlike the other lists on a request, this one is not released by
// lunward_free_lunward_rpc_outbound_data, so whoever made the views still has to free them.
void lunward_append_view_entry_list_entry(lunward_rpc_outbound_data_t *request, stmf_view_entry_t *view)
{
    APPEND_TO(request, view_entry, view);
}

void lunward_append_lu_props_list_entry(lunward_rpc_outbound_data_t *request, lu_props_list_t *property)
{
    APPEND_TO(request, lu_props_list, property);
}

void lunward_append_isns_server_list_entry(lunward_rpc_outbound_data_t *request, isns_server_list_t *server)
{
    APPEND_TO(request, isns_server_list, server);
}

// With a null request the message is logged and the group is neither linked nor freed, so it
// remains the caller's.
void lunward_append_group_list_entry(lunward_rpc_outbound_data_t *request, group_list_t *group)
{
    LUNWARD_TRACE_ENTRY();
    if (request == nullptr)
        flog(FLOG_WRITE | FLOG_STDERR, "lunward_append_group_list_entry: panic - lunward_rpc_outbound_data is NULL\n");
    else
        append_chain(&request->group_list, group);
    LUNWARD_TRACE_EXIT();
}

void lunward_append_generic_print_name_list_entry(lunward_rpc_outbound_data_t *request,
                                                  generic_print_name_list_t *name)
{
    LUNWARD_TRACE_ENTRY();
    if (request == nullptr)
        flog(FLOG_WRITE | FLOG_STDERR,
             "lunward_append_generic_print_name_list_entry: panic - lunward_rpc_outbound_data is NULL\n");
    else
        append_chain(&request->generic_print_name_list, name);
    LUNWARD_TRACE_EXIT();
}

// Replaces the whole list instead of extending it, and group may be the head of a chain. The
// previous pointer is not released, so an earlier list must already have been dealt with.
void lunward_assign_group_list_entry(lunward_rpc_outbound_data_t *request, group_list_t *group)
{
    LUNWARD_TRACE_ENTRY();
    if (request == nullptr)
        flog(FLOG_WRITE | FLOG_STDERR, "lunward_assign_group_list_entry: panic - lunward_rpc_outbound_data is NULL\n");
    else
        request->group_list = group;
    LUNWARD_TRACE_EXIT();
}

// ---- duplicate ----

defaults_t *lunward_dup_defaults(const defaults_t *defaults)
{
    LUNWARD_TRACE_ENTRY();
    // A null source and a failed allocation both give null.
    defaults_t *copy = defaults != nullptr ? lunward_malloc_defaults_list_entry() : nullptr;
    if (copy != nullptr) {
        copy_text(&copy->alias, defaults->alias);
        copy_text(&copy->auth_method, defaults->auth_method);
        copy_text(&copy->radius_secret, defaults->radius_secret);
        copy_text(&copy->radius_server, defaults->radius_server);
        copy_text(&copy->isns, defaults->isns);
        copy_text(&copy->isns_server, defaults->isns_server);
        copy->server_count = defaults->server_count;
    }
    LUNWARD_TRACE_EXIT();
    return copy;
}

state_t *lunward_dup_state(const state_t *state)
{
    LUNWARD_TRACE_ENTRY();
    state_t *copy = state != nullptr ? lunward_malloc_state_list_entry() : nullptr;
    if (copy != nullptr) {
        copy_text(&copy->operational, state->operational);
        copy_text(&copy->config, state->config);
        copy_text(&copy->alua, state->alua);
        copy->node = state->node;
    }
    LUNWARD_TRACE_EXIT();
    return copy;
}

group_list_t *lunward_dup_group_list(const group_list_t *list)
{
    LUNWARD_TRACE_ENTRY();
    group_list_t *copy = nullptr;
    chain_tail<group_list_t> tail(&copy);
    for (const group_list_t *group = list; group != nullptr; group = group->next) {
        // Passing null for %s is undefined in printf-style formatting, so a missing name is logged
        // as an empty string.
        flog(FLOG_DEBUG, "Duplicating group name '%s'\n", group->group_name ? group->group_name : "");
        group_list_t *made = lunward_malloc_group_list_entry(group->group_name, group->tpg_tag);
        if (made == nullptr) {
            // Releases the groups finished so far, together with their members. Resetting copy
            // then makes the function return null instead of the freed list. An empty source also
            // returns null.
            lunward_free_group_list(copy);
            copy = nullptr;
            break;
        }
        // Carried over from the source rather than counted from the copied members.
        made->member_count = group->member_count;
        // The group is linked before its members are copied, so that when a member fails, freeing
        // copy also reaches this half-filled group.
        tail.add(made);
        chain_tail<group_list_members_t> member_tail(&made->members);
        for (const group_list_members_t *member = group->members; member != nullptr; member = member->next) {
            flog(FLOG_DEBUG, " duplicating group member '%s'\n",
                 member->group_member_name ? member->group_member_name : "");
            group_list_members_t *m = lunward_malloc_group_list_member_entry(member->group_member_name);
            if (m == nullptr) {
                // A plain break would leave only the member loop and carry on with the next group
                // using freed memory, hence the direct return.
                lunward_free_group_list(copy);
                LUNWARD_TRACE_EXIT();
                return nullptr;
            }
            member_tail.add(m);
        }
    }
    LUNWARD_TRACE_EXIT();
    return copy;
}

initiator_list_t *lunward_dup_initiator_list(const initiator_list_t *list)
{
    LUNWARD_TRACE_ENTRY();
    initiator_list_t *copy = nullptr;
    chain_tail<initiator_list_t> tail(&copy);
    for (const initiator_list_t *entry = list; entry != nullptr; entry = entry->next) {
        flog(FLOG_DEBUG, "Duplicating initiator name '%s'\n", entry->initiator ? entry->initiator : "");
        initiator_list_t *made = lunward_malloc_initiator_list_entry(entry->initiator);
        if (made == nullptr) {
            lunward_free_initiator_list(copy);
            copy = nullptr;
            break;
        }
        copy_text(&made->chapuser, entry->chapuser);
        copy_text(&made->chapsecret, entry->chapsecret);
        copy_text(&made->chapsecretp, entry->chapsecretp);
        // Nothing between the allocation and this line leaves the loop, so linking last cannot
        // strand the new entry.
        tail.add(made);
    }
    LUNWARD_TRACE_EXIT();
    return copy;
}

stmf_view_entry_t *lunward_dup_view_list(const stmf_view_entry_t *list)
{
    LUNWARD_TRACE_ENTRY();
    stmf_view_entry_t *copy = nullptr;
    chain_tail<stmf_view_entry_t> tail(&copy);
    for (const stmf_view_entry_t *view = list; view != nullptr; view = view->next) {
        stmf_view_entry_t *made = lunward_malloc_view_entry();
        if (made == nullptr) {
            lunward_free_view_list(copy);
            copy = nullptr;
            break;
        }
        copy_text(&made->stmf_guid_str, view->stmf_guid_str);
        copy_text(&made->host_group, view->host_group);
        copy_text(&made->target_group, view->target_group);
        copy_text(&made->lu_number, view->lu_number);
        // Overwrites the -1 set by the allocator, so the copy keeps the source's numbering rather
        // than being renumbered.
        made->view_entry_index = view->view_entry_index;
        made->view_from_cmd_line = view->view_from_cmd_line;
        made->found_for_list_view = view->found_for_list_view;
        tail.add(made);
    }
    LUNWARD_TRACE_EXIT();
    return copy;
}

logical_unit_list_t *lunward_dup_lu_list(const logical_unit_list_t *list)
{
    LUNWARD_TRACE_ENTRY();
    logical_unit_list_t *copy = nullptr;
    chain_tail<logical_unit_list_t> tail(&copy);
    for (const logical_unit_list_t *lu = list; lu != nullptr; lu = lu->next) {
        flog(FLOG_DEBUG, "Duplicating logical unit name '%s'\n", lu->logical_unit ? lu->logical_unit : "");
        // The duplicated name is owned by the allocator from here on, including when it returns
        // null, so the failure branch has only the earlier units to release.
        logical_unit_list_t *made = lunward_malloc_lu_list_entry(lunward_strdup(lu->logical_unit));
        if (made == nullptr) {
            lunward_free_lu_list(copy);
            copy = nullptr;
            break;
        }
        copy_text(&made->access_state, lu->access_state);
        copy_text(&made->alias, lu->alias);
        copy_text(&made->block_size, lu->block_size);
        copy_text(&made->data_file, lu->data_file);
        copy_text(&made->man_url, lu->man_url);
        copy_text(&made->meta_file, lu->meta_file);
        copy_text(&made->product, lu->product);
        copy_text(&made->provider_name, lu->provider_name);
        copy_text(&made->serial, lu->serial);
        copy_text(&made->short_data_file, lu->short_data_file);
        copy_text(&made->size, lu->size);
        copy_text(&made->vendor, lu->vendor);
        copy_text(&made->wb_cache, lu->wb_cache);
        copy_text(&made->write_protect, lu->write_protect);
        // These four replace the allocator's -1 values; a source still holding -1 passes it on
        // unchanged.
        made->data_file_status = lu->data_file_status;
        made->instance = lu->instance;
        made->status = lu->status;
        made->view_entry_count = lu->view_entry_count;
        // The views are copied as well, since sharing them would make releasing both unit lists
        // free the same views twice.
        made->view_list = lunward_dup_view_list(lu->view_list);
        tail.add(made);
    }
    LUNWARD_TRACE_EXIT();
    return copy;
}

target_session_list_t *lunward_dup_target_session_list(const target_session_list_t *list)
{
    LUNWARD_TRACE_ENTRY();
    target_session_list_t *copy = nullptr;
    chain_tail<target_session_list_t> tail(&copy);
    for (const target_session_list_t *session = list; session != nullptr; session = session->next) {
        target_session_list_t *made = lunward_malloc_target_session_list_entry();
        if (made == nullptr) {
            lunward_free_target_session_list(copy);
            copy = nullptr;
            break;
        }
        copy_text(&made->alias, session->alias);
        copy_text(&made->initiator, session->initiator);
        copy_text(&made->creation_time, session->creation_time);
        tail.add(made);
    }
    LUNWARD_TRACE_EXIT();
    return copy;
}

target_list_t *lunward_dup_target_list(const target_list_t *list)
{
    LUNWARD_TRACE_ENTRY();
    target_list_t *copy = nullptr;
    chain_tail<target_list_t> tail(&copy);
    for (const target_list_t *target = list; target != nullptr; target = target->next) {
        flog(FLOG_DEBUG, "Duplicating target name '%s'\n", target->target ? target->target : "");
        target_list_t *made = lunward_malloc_target_list_entry(target->target);
        if (made == nullptr) {
            lunward_free_target_list(copy);
            copy = nullptr;
            break;
        }
        copy_text(&made->default_auth, target->default_auth);
        copy_text(&made->default_alias, target->default_alias);
        copy_text(&made->auth, target->auth);
        copy_text(&made->alias, target->alias);
        copy_text(&made->target_alias, target->target_alias);
        copy_text(&made->target_provider_name, target->target_provider_name);
        copy_text(&made->chapuser, target->chapuser);
        copy_text(&made->chapsecret, target->chapsecret);
        copy_text(&made->chapsecretp, target->chapsecretp);
        made->sessions = target->sessions;
        made->target_status = target->target_status;
        made->target_protocol = target->target_protocol;
        made->online = target->online;
        // Both nested lists get their own nodes, so the copied target can outlive its source. A
        // target with neither list simply receives two nulls.
        made->tpg_list = lunward_dup_group_list(target->tpg_list);
        made->target_session_list = lunward_dup_target_session_list(target->target_session_list);
        tail.add(made);
    }
    LUNWARD_TRACE_EXIT();
    return copy;
}

lunward_rpc_returned_data_t *lunward_dup_returned_data(const lunward_rpc_returned_data_t *reply)
{
    LUNWARD_TRACE_ENTRY();
    // B_TRUE asks for null text fields. With empty strings in place, copy_text would overwrite
    // their pointers and lose them. The source reply must not be null, unlike the arguments of the
    // list copiers.
    lunward_rpc_returned_data_t *copy = lunward_malloc_rpc_returned_data(B_FALSE, B_TRUE);
    if (copy != nullptr) {
        copy_text(&copy->checksum, reply->checksum);
        copy_text(&copy->compile_date, reply->compile_date);
        copy_text(&copy->local_hostname, reply->local_hostname);
        copy_text(&copy->log_message, reply->log_message);
        copy_text(&copy->patch, reply->patch);
        copy_text(&copy->lunward_version, reply->lunward_version);
        copy_text(&copy->created_guid, reply->created_guid);
        copy_text(&copy->error_message, reply->error_message);
        copy_text(&copy->success_message, reply->success_message);
        copy_text(&copy->warning_message, reply->warning_message);
        copy->is_local = reply->is_local;
        copy->return_code = reply->return_code;
        // The calls from here on accept null, so parts the source reply lacks come out null in the
        // copy without separate checks.
        copy->defaults = lunward_dup_defaults(reply->defaults);
        copy->hg_list = lunward_dup_group_list(reply->hg_list);
        copy->initiator_list = lunward_dup_initiator_list(reply->initiator_list);
        copy->lu_list = lunward_dup_lu_list(reply->lu_list);
        copy->state = lunward_dup_state(reply->state);
        copy->target_list = lunward_dup_target_list(reply->target_list);
        copy->tg_list = lunward_dup_group_list(reply->tg_list);
        copy->tpg_list = lunward_dup_group_list(reply->tpg_list);
        copy->views_list = lunward_dup_view_list(reply->views_list);
    }
    LUNWARD_TRACE_EXIT();
    return copy;
}

// ---- free ----

void lunward_free_lunward_rpc_outbound_data(lunward_rpc_outbound_data_t *request)
{
    LUNWARD_TRACE_ENTRY();
    if (request != nullptr) {
        // The view list and the data block belong to whoever made them.
        request->view_entry = nullptr;
        // Done before the filter runs, because the filter would otherwise release the block too.
        // Length and pointer are cleared together to describe an empty block. After this the
        // request no longer leads to the views or the data, so an owner that needs them must have
        // its own pointer or have freed them earlier.
        request->rsync_data_block.rsync_data_block_len = 0;
        request->rsync_data_block.rsync_data_block_val = nullptr;
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_lunward_rpc_outbound_data_t), reinterpret_cast<char *>(request));
        free(request);
    }
    LUNWARD_TRACE_EXIT();
}

void lunward_free_rpc_returned_data(lunward_rpc_returned_data_t *reply)
{
    LUNWARD_TRACE_ENTRY();
    if (reply != nullptr) {
        xdr_free(reinterpret_cast<xdrproc_t>(xdr_lunward_rpc_returned_data_t), reinterpret_cast<char *>(reply));
        free(reply);
    }
    LUNWARD_TRACE_EXIT();
}

// Walks the wrappers in a loop instead of going through a filter, releasing each reply and then
// its wrapper. A wrapper with a null reply is accepted.
void lunward_free_rpc_returned_data_list(lunward_rpc_returned_data_list_t *list)
{
    LUNWARD_TRACE_ENTRY();
    while (list != nullptr) {
        // Read before the wrapper is freed, since its next field is gone afterwards.
        lunward_rpc_returned_data_list_t *next = list->next;
        lunward_free_rpc_returned_data(list->rpc_returned_data);
        free(list);
        list = next;
    }
    LUNWARD_TRACE_EXIT();
}

// Generates one public release function per record type. Each accepts null and must be given the
// head, because an earlier node would keep pointing at freed memory. The caller's own pointer is
// not cleared.
#define FREE_LIST(name, T, filter) \
    void name(T *list)             \
    {                              \
        LUNWARD_TRACE_ENTRY();     \
        free_list(list, filter);   \
        LUNWARD_TRACE_EXIT();      \
    }

FREE_LIST(lunward_free_lu_list, logical_unit_list_t, xdr_logical_unit_list_t)
FREE_LIST(lunward_free_view_list, stmf_view_entry_t, xdr_stmf_view_entry_t)
FREE_LIST(lunward_free_group_list, group_list_t, xdr_group_list_t)
FREE_LIST(lunward_free_target_list, target_list_t, xdr_target_list_t)
FREE_LIST(lunward_free_target_session_list, target_session_list_t, xdr_target_session_list_t)
FREE_LIST(lunward_free_initiator_list, initiator_list_t, xdr_initiator_list_t)
FREE_LIST(lunward_free_defaults, defaults_t, xdr_defaults_t)
FREE_LIST(lunward_free_state, state_t, xdr_state_t)
FREE_LIST(lunward_free_alua_config_t, alua_config_t, xdr_alua_config_t)

void lunward_free_lu_props_list(lunward_rpc_outbound_data_t *request)
{
    LUNWARD_TRACE_ENTRY();
    // The request itself must not be null, though its list may be.
    free_list(request->lu_props_list, xdr_lu_props_list_t);
    // Without this, releasing the request later would send its filter over the freed list a second
    // time.
    request->lu_props_list = nullptr;
    LUNWARD_TRACE_EXIT();
}

void lunward_free_isns_server_list(lunward_rpc_outbound_data_t *request)
{
    LUNWARD_TRACE_ENTRY();
    free_list(request->isns_server_list, xdr_isns_server_list_t);
    // Cleared for the same reason as the property list, and it leaves the request ready for new
    // appends.
    request->isns_server_list = nullptr;
    LUNWARD_TRACE_EXIT();
}

void lunward_free_generic_print_name_list(lunward_rpc_outbound_data_t *request)
{
    LUNWARD_TRACE_ENTRY();
    free_list(request->generic_print_name_list, xdr_generic_print_name_list_t);
    // An emptied name list also changes lookups: lunward_name_in_generic_print_name_list then
    // answers TRUE for any name.
    request->generic_print_name_list = nullptr;
    LUNWARD_TRACE_EXIT();
}

// Frees the view attached to the handle's request field by field, without following its next
// pointer. It must run before the request is released, because that release drops the pointer to
// the view.
void lunward_free_view_entry(lunward_handle_t *handle)
{
    if (handle == nullptr || handle->lunward_rpc_outbound_data == nullptr)
        return;
    stmf_view_entry_t *view = handle->lunward_rpc_outbound_data->view_entry;
    if (view == nullptr)
        return;
    free(view->stmf_guid_str);
    free(view->host_group);
    free(view->target_group);
    free(view->lu_number);
    free(view);
    // Makes a repeated call return at the null check above instead of freeing the view again.
    handle->lunward_rpc_outbound_data->view_entry = nullptr;
}

// Decides whether a name was asked for. With no request or an empty list there is no restriction,
// so the answer is TRUE even for a null name.
bool_t lunward_name_in_generic_print_name_list(const lunward_rpc_outbound_data_t *request, const char *name)
{
    if (request == nullptr || request->generic_print_name_list == nullptr)
        return TRUE;
    for (const generic_print_name_list_t *entry = request->generic_print_name_list; entry != nullptr;
         entry = entry->next)
        if (entry->lookup_name != nullptr && name != nullptr && strcasecmp(entry->lookup_name, name) == 0)
            return TRUE;
    return FALSE;
}
