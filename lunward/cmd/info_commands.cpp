// The looking sub-commands.  dump strings the list sub-commands together
// with each node's answer wrapped in an object of its own; get-lu and
// get-zvol ride the LU listing with a printer that prints nothing and keeps
// the first match, so that the first node in connection order that knows
// the zvol or the GUID answers for the cluster.
#include "lunward/cmd/info_commands.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "lunward/cmd/itadm_commands.h"
#include "lunward/cmd/stmfadm_commands.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/local/printer_frame.h"
#include "lunward/lib/utils.h"
#include "lunward/lib/version.h"
#include "lunward/rpc/fanout.h"

namespace {

#define LUNWARD_ZVOL_DEVICE_PREFIX "/dev/zvol/rdsk/"
// What a node in ALUA standby reports for the data file of its LUs.
#define LUNWARD_STANDBY_DATA_FILE "prop unavailable in standby"

// The look-up's result: kept across the nodes of one walk, forgotten before
// the next walk.
bool lookup_found = false;
std::string lookup_value;

void forget_lookup()
{
    lookup_found = false;
    lookup_value.clear();
}

bool usable_data_file(const char *data_file)
{
    return data_file != nullptr && data_file[0] != '\0' && strcmp(data_file, LUNWARD_STANDBY_DATA_FILE) != 0;
}

// Runs the LU listing on the nodes with a look-up printer, then prints the
// key with what was found: "key: value", or in JSON the key with a list of
// the value (empty when nothing was found).
int lookup_on_nodes(lunward_handle_t *handle, const char *key, lunward_print_fn lookup)
{
    LUNWARD_TRACE_ENTRY();
    options_list_t &options = handle->lunward_rpc_outbound_data->options_list;
    // Per-node errors are reported by the listing as text lines; the answer
    // itself follows in the form asked for.
    bool_t json = options.json_output;
    options.json_output = FALSE;
    forget_lookup();
    // A node that could not be asked leaves "not found" uncertain: its code
    // is then the result, and a refusal's always; a key another node knew
    // is an answer.
    int result = lunward_list_iterator(handle, "list-lu", lunward_rpc_list_lu_1, lookup);
    options.json_output = json;
    if (lookup_found && result != LUNWARD_ERR_CALL_REFUSED)
        result = 0;

    if (json) {
        using lunward_printer::Node;
        Node member = Node::container(Node::List, key);
        if (lookup_found)
            member.children.push_back(Node::text("", 0, lookup_value.c_str()));
        lunward_printer::emit(member, 0, false);
    } else if (lookup_found) {
        printf("%s: %s\n", key, lookup_value.c_str());
    }
    fflush(stdout);
    forget_lookup();
    LUNWARD_TRACE_EXIT();
    return result;
}

}  // namespace

int lunward_lookup_lu(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *, int, boolean_t)
{
    if (lookup_found || reply == nullptr)
        return 0;
    std::string device = std::string(LUNWARD_ZVOL_DEVICE_PREFIX) + lunward_or_empty(handle->zpool_cmd_line_arg);
    for (const logical_unit_list_t *lu = reply->lu_list; lu != nullptr; lu = lu->next) {
        if (!usable_data_file(lu->data_file) || device != lu->data_file)
            continue;
        flog(FLOG_DEBUG, "get-lu: %s is backed by %s on %s\n", lunward_or_empty(lu->logical_unit), lu->data_file,
             lunward_or_empty(reply->local_hostname));
        lookup_found = true;
        lookup_value = lunward_or_empty(lu->logical_unit);
        break;
    }
    return 0;
}

int lunward_lookup_zvol(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *, int, boolean_t)
{
    if (lookup_found || reply == nullptr)
        return 0;
    const char *guid = lunward_or_empty(handle->lunward_rpc_outbound_data->lu_name);
    for (const logical_unit_list_t *lu = reply->lu_list; lu != nullptr; lu = lu->next) {
        if (!usable_data_file(lu->data_file) || lu->logical_unit == nullptr || strcmp(lu->logical_unit, guid) != 0)
            continue;
        flog(FLOG_DEBUG, "get-zvol: %s is backed by %s on %s\n", guid, lu->data_file,
             lunward_or_empty(reply->local_hostname));
        lookup_found = true;
        lookup_value = lu->data_file;
        break;
    }
    return 0;
}

int lunward_get_lu(lunward_handle_t *handle)
{
    return lookup_on_nodes(handle, lunward_or_empty(handle->zpool_cmd_line_arg), lunward_lookup_lu);
}

int lunward_get_zvol(lunward_handle_t *handle)
{
    return lookup_on_nodes(handle, lunward_or_empty(handle->lunward_rpc_outbound_data->lu_name), lunward_lookup_zvol);
}

int lunward_dump(lunward_handle_t *handle)
{
    LUNWARD_TRACE_ENTRY();
    static const struct {
        const char *name;
        int (*list)(lunward_handle_t *);
    } sections[] = {
        {"State", lunward_list_state},
        {"Defaults", lunward_list_defaults},
        {"HostGroups", lunward_list_hg},
        {"TargetGroups", lunward_list_tg},
        {"TargetPortalGroups", lunward_list_tpg},
        {"Targets", lunward_list_target},
        {"Initiators", lunward_list_initiator},
        {"LogicalUnits", lunward_list_lu},
    };
    const size_t count = sizeof sections / sizeof sections[0];
    options_list_t &options = handle->lunward_rpc_outbound_data->options_list;
    // Each node's answer becomes an object of its own inside the section's list.
    handle->tab_count = 0;
    bool_t part_of_block = options.json_output_is_part_of_block;
    options.json_output_is_part_of_block = TRUE;
    bool json = options.json_output;

    int result = 0;
    if (json)
        printf("{\n");
    for (size_t i = 0; i < count; i++) {
        if (json)
            printf("    \"%s\": [\n", sections[i].name);
        else
            printf(i == 0 ? "*** %s ***\n" : "\n*** %s ***\n", sections[i].name);
        fflush(stdout);
        // A node that cannot list a kind is reported inside the section;
        // the dump goes on with the next kind, and ends with the first
        // failure's code.
        int rc = sections[i].list(handle);
        if (result == 0)
            result = rc;
        if (json)
            printf(i + 1 < count ? "    ],\n" : "    ]\n");
    }
    if (json)
        printf("}\n");
    fflush(stdout);
    options.json_output_is_part_of_block = part_of_block;
    LUNWARD_TRACE_EXIT();
    return result;
}

int lunward_meta_data(lunward_handle_t *handle)
{
    int level = 0;
    if (handle->lunward_rpc_outbound_data->options_list.json_output) {
        printf("{\n");
        level = 1;
        lunward_output_meta_data(handle, &level, B_FALSE, B_FALSE);
        printf("}\n");
    } else {
        lunward_output_meta_data(handle, &level, B_FALSE, B_FALSE);
    }
    fflush(stdout);
    return 0;
}
