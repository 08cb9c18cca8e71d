// The last check before any node is called: command lines that are
// incomplete or contradictory, names and values that every node's framework
// would refuse anyway.  Each refusal is a usage error (status 22), so a bad
// command line never changes some nodes and not others.
#include "lunward/cmd/front/front_end.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "lunward/lib/families.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/handle.h"
#include "lunward/lib/local/guid.h"
#include "lunward/lib/scsi_name.h"
#include "lunward/lib/utils.h"
#include "qzmlib/json_escape.h"

namespace {

// In this file this length and the digit count below only fill in the error text; the verdict on a
// member name comes from lunward_check_scsi_name_string. Changing them here changes the message,
// not the rule.
#define LUNWARD_IQN_MAX 223
#define LUNWARD_EUI_WWN_DIGITS 16
#define LUNWARD_TPG_NAME_MAX 255
#define LUNWARD_GROUP_NAME_MAX (STMF_GROUP_NAME_LENGTH - 1)

// Commands not in this table are refused when count is above 1, so a new command that takes a list
// of words has to be entered here. The order of the entries does not matter, since the search goes
// through them one by one.
const cmd_name_t multi_word_commands[] = {
    cmd_add_tg_member, cmd_add_hg_member, cmd_create_tpg,       cmd_get_lu,           cmd_get_zvol,
    cmd_list_hg,       cmd_list_initiator, cmd_list_lu,         cmd_list_target,      cmd_list_tg,
    cmd_list_tpg,      cmd_list_view,     cmd_remove_hg_member, cmd_remove_tg_member, cmd_remove_view,
    cmd_rsync,
};

bool takes_several_words(cmd_name_t command)
{
    for (cmd_name_t c : multi_word_commands)
        if (c == command)
            return true;
    return false;
}

// Looks at the first group only. A true result also tells the caller that group_list and its name
// can be dereferenced, which the strlen and strchr calls for portal groups depend on.
bool have_named_group(const lunward_rpc_outbound_data_t *request)
{
    return request->group_list != nullptr && request->group_list->group_name != nullptr &&
           request->group_list->group_name[0] != '\0';
}

// Tells whether an optional text was given. Callers ask this before they measure or compare the
// text, so it must come first in each condition.
bool set(const char *text)
{
    return !lunward_is_RPC_NULL_value(text);
}

// A GUID that is not 32 hex digits: the check has said why; the run ends
// at once.
void require_guid(lunward_handle_t *handle, const char *command)
{
    // Leaves through exit instead of lunward_user_command_line_error, so the message of the check
    // is not followed by a second one. Callers have tested lu_name with set() before.
    if (lunward_is_valid_str_guid(command, lunward_request_of(handle)->lu_name, "LU-Name") != 0)
        exit(EINVAL);
}

void check_first_member(lunward_handle_t *handle, const char *command)
{
    group_list_members_t *member = lunward_request_of(handle)->group_list->members;
    // devid is only there to receive the parsed name and is then dropped: the return value is what
    // counts.
    stmfDevid devid;
    if (member == nullptr || member->group_member_name == nullptr ||
        lunward_check_scsi_name_string(member->group_member_name, &devid) != 0)
        lunward_invalid_member_name_error(handle, command);
}

// A named group and at least one member, the first a valid SCSI name.  A
// removal without a member word is refused like an addition: there would be
// nothing to send.
void check_group_members(lunward_handle_t *handle, const char *command, const char *kind)
{
    // The tests build on one another: the group must exist before its member list is read, and the
    // list must have an entry before the name is checked. command is passed twice because the
    // usage text repeats it.
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    if (!have_named_group(request))
        lunward_user_command_line_error(handle,
                                        "%s: no %s group name provided - %s -g <group_name> <group-member>...\n",
                                        command, kind, command);
    if (request->group_list->members == nullptr)
        lunward_user_command_line_error(handle,
                                        "%s: no %s group member name provided - %s -g <group_name> <group-member>...\n",
                                        command, kind, command);
    check_first_member(handle, command);
}

// The framework keeps 255 characters of a group name: a longer name typed
// here would reach a different group than the one the user named (the
// delete's in-use check compares the whole name, the store the cut one).
void check_group_name_lengths(lunward_handle_t *handle, const char *command)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    // kind stays null for commands whose group list does not hold host or target groups, and then
    // the list is not measured here; portal groups have their own limit in
    // lunward_check_arg_sanity.
    const char *kind = nullptr;
    switch (request->command_enum) {
    case cmd_create_hg:
    case cmd_delete_hg:
    case cmd_add_hg_member:
    case cmd_remove_hg_member:
        kind = "host";
        break;
    case cmd_create_tg:
    case cmd_delete_tg:
    case cmd_add_tg_member:
    case cmd_remove_tg_member:
        kind = "target";
        break;
    default:
        break;
    }
    // The whole list is walked, not just its first group. With the limit of 255 a name of 255
    // characters passes and one of 256 is refused.
    if (kind != nullptr)
        for (const group_list_t *g = request->group_list; g != nullptr; g = g->next)
            if (g->group_name != nullptr && strlen(g->group_name) > LUNWARD_GROUP_NAME_MAX)
                lunward_user_command_line_error(handle, "%s: %s group name longer than %d characters\n", command,
                                                kind, LUNWARD_GROUP_NAME_MAX);
    // Independent of kind: view entries are measured for any command whose request holds them.
    // set() guards strlen, since an entry may name no host or target group.
    for (const stmf_view_entry_t *v = request->view_entry; v != nullptr; v = v->next) {
        if (set(v->host_group) && strlen(v->host_group) > LUNWARD_GROUP_NAME_MAX)
            lunward_user_command_line_error(handle, "%s: host group name longer than %d characters\n", command,
                                            LUNWARD_GROUP_NAME_MAX);
        if (set(v->target_group) && strlen(v->target_group) > LUNWARD_GROUP_NAME_MAX)
            lunward_user_command_line_error(handle, "%s: target group name longer than %d characters\n", command,
                                            LUNWARD_GROUP_NAME_MAX);
    }
}

// The iSCSI configuration and a unit's properties are stored as given, as
// text that must be UTF-8: a name, alias or address that is not is refused
// here, with the field named, before any node is asked.  Secrets (stored
// encoded), paths and the group names of views (kept byte for byte) may
// hold any bytes and are not looked at.
void check_utf8_texts(lunward_handle_t *handle, const char *command)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    // A null text passes, so fields that were not given need no test of their own. The first bad
    // one ends the run, so one field is named at a time.
    auto require = [&](const char *text, const char *what) {
        if (text != nullptr && !qzm_is_utf8(text))
            lunward_user_command_line_error(handle, "%s: %s is not valid UTF-8\n", command, what);
    };
    require(request->alias, "alias");
    require(request->chap_user, "CHAP user name");
    require(request->target_node_name, "target name");
    require(request->new_target_node_name, "new target name");
    require(request->initiator_node_name, "initiator name");
    require(request->tpgs_to_apply, "portal group name");
    require(request->tpgs_to_remove, "portal group name");
    require(request->radius_server, "RADIUS server");
    require(request->isns, "iSNS setting");
    for (const isns_server_list_t *s = request->isns_server_list; s != nullptr; s = s->next)
        require(s->isns_server_member_name, "iSNS server");
    // The property's own name serves as the label, so the message tells which property is meant;
    // the general label stands in when there is no name.
    for (const lu_props_list_t *p = request->lu_props_list; p != nullptr; p = p->next)
        require(p->property_value, p->property_name != nullptr ? p->property_name : "property value");
    if (request->command_enum == cmd_create_tpg && request->group_list != nullptr) {
        require(request->group_list->group_name, "portal group name");
        for (const group_list_members_t *m = request->group_list->members; m != nullptr; m = m->next)
            require(m->group_member_name, "portal address");
    }
}

bool is_power_of_two_up_to_4096(const char *text)
{
    // The empty text is tested separately, so the result does not depend on how
    // lunward_is_numeric_str treats it.
    if (!lunward_is_numeric_str(text, B_FALSE) || text[0] == '\0')
        return false;
    long value = atol(text);
    // A power of two has a single bit set, so and-ing it with its predecessor gives 0: 512 & 511
    // is 0, but 520 & 519 is 512, so 520 is refused. The lower bound is needed because 0 would
    // pass the bit test.
    return value >= 1 && value <= 4096 && (value & (value - 1)) == 0;
}

bool is_true_or_false(const char *text)
{
    return strcasecmp(text, "true") == 0 || strcasecmp(text, "false") == 0;
}

}  // namespace

// Accepts a request without a group list or a member and prints an empty name then, since %s must
// not be given a null pointer. Only the first member is named.
void lunward_invalid_member_name_error(lunward_handle_t *handle, const char *command)
{
    const group_list_members_t *member = lunward_request_of(handle)->group_list != nullptr
                                             ? lunward_request_of(handle)->group_list->members
                                             : nullptr;
    lunward_user_command_line_error(
        handle,
        "%s: invalid group member name '%s', should begin with iqn., wwn. or eui.\n"
        "       - iqn. names must be no more than %d characters in length\n"
        "       - wwn. names must be %d characters in length after the wwn.\n"
        "       - eui. names must be %d characters in length after the eui.\n",
        command, member != nullptr && member->group_member_name != nullptr ? member->group_member_name : "",
        LUNWARD_IQN_MAX, LUNWARD_EUI_WWN_DIGITS, LUNWARD_EUI_WWN_DIGITS);
}

// Picks the test by the property's numeric id. A bad value ends the run in
// lunward_user_command_line_error, so 0 is the only value returned, and the callers in this file
// ignore it. Ids without a case, such as 4 or 15, pass unexamined.
int lunward_check_properties(lunward_handle_t *handle)
{
    const char *command = handle->request_cmd_line_arg;
    for (lu_props_list_t *p = lunward_request_of(handle)->lu_props_list; p != nullptr; p = p->next) {
        // A null value is treated as empty text. The literal must not be written to; the hex tests
        // below are reached only after an exact length test, so it never gets to
        // lunward_check_hex_upper.
        char *value = p->property_value != nullptr ? p->property_value : const_cast<char *>("");
        size_t length = strlen(value);
        switch (p->property_id) {
        case 1:
            if (length < 1 || length > 255)
                lunward_user_command_line_error(handle, "%s: alias length (%d) must be between 0 and 255!\n", command,
                                                static_cast<int>(length));
            break;
        case 2:
            if (!is_power_of_two_up_to_4096(value))
                lunward_user_command_line_error(handle, "%s: BLK size (%d) must be between 2 and 4096 bytes in 2^n!\n",
                                                command, atoi(value));
            break;
        // The length is tested before the digits: "12AB" is refused for its length, "12AB5G" for
        // the G.
        case 3:
            if (length != 6)
                lunward_user_command_line_error(handle, "%s: company ID (oui) property length must be 6 characters\n",
                                                command);
            if (lunward_check_hex_upper(value) != 0)
                lunward_user_command_line_error(handle, "%s: company ID (oui) must be HEX characters only!\n", command);
            break;
        case 5:
            if (length != 32)
                lunward_user_command_line_error(handle, "%s: GUID must be 32 characters only!\n", command);
            if (lunward_check_hex_upper(value) != 0)
                lunward_user_command_line_error(handle, "%s: GUID must be HEX characters only!\n", command);
            break;
        // Case is ignored, so "TRUE" passes, but "yes", "1" and an empty value do not.
        case 10:
            if (!is_true_or_false(value))
                lunward_user_command_line_error(
                    handle, "%s: write protect (wp) must be 'true' or 'false' only, value provided was '%s'\n", command,
                    value);
            break;
        case 11:
            if (!is_true_or_false(value))
                lunward_user_command_line_error(handle,
                                                "%s: write cache disabled (wcd) property must be 'true' or 'false' "
                                                "only, value provided was '%s'\n",
                                                command, value);
            break;
        // Ids 12, 13 and 14 have only an upper limit, so an empty value passes. A vendor ID of 8
        // characters is accepted, one of 9 is refused.
        case 12:
            if (length > 8)
                lunward_user_command_line_error(handle,
                                                "%s: vendor ID (vid) property maximum length is 8 characters\n", command);
            break;
        case 13:
            if (length > 16)
                lunward_user_command_line_error(
                    handle, "%s: product identifier (pid) property maximum length is 16 characters\n", command);
            break;
        case 14:
            if (length > 252)
                lunward_user_command_line_error(
                    handle, "%s: serial number (serial) property maximum length is 252 characters\n", command);
            break;
        // Exact length, then hex digits, as for ids 3 and 5: "0000ABCD" passes, while "ABCD" is
        // refused and not padded.
        case 16:
            if (length != 8)
                lunward_user_command_line_error(handle, "%s: host ID must be 8 characters only!\n", command);
            if (lunward_check_hex_upper(value) != 0)
                lunward_user_command_line_error(handle, "%s: host ID must be HEX characters only!\n", command);
            break;
        default:
            break;
        }
    }
    return 0;
}

// General tests come first, then those of the command, then name lengths, encoding and sleep time;
// the first fault found in this order is the one reported. The request may be changed on the way:
// a default timeout is filled in, and add-view may gain a view entry.
void lunward_check_arg_sanity(lunward_handle_t *handle, int count)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    const char *command = handle->request_cmd_line_arg;

    if (command == nullptr)
        lunward_user_command_line_error(handle,
                                        "missing command; use the -h flag for a summary of available commands.");
    // Applies to every command that carries a target name, not just the target commands. A wwn.
    // name is refused here, though a group member may start that way.
    if (set(request->target_node_name) && !lunward_starts_with(request->target_node_name, "iqn.") &&
        !lunward_starts_with(request->target_node_name, "eui."))
        lunward_user_command_line_error(handle, "invalid target name '%s'", request->target_node_name);
    if (request->options_list.local_for_merge_resolve && request->options_list.remote_for_merge_resolve)
        lunward_user_command_line_error(handle, "cannot specify flags -L and -R together");
    // Without a timeout from the user the default is 0 seconds plus 500000 microseconds, half a
    // second. Only the user_set flag decides, not the stored numbers.
    if (!request->rpc_timeout.user_set) {
        request->rpc_timeout.seconds = 0;
        request->rpc_timeout.useconds = 500000;
    }
    // With a count of 2, list-lu passes and delete-lu is refused. A count of 0 or 1 passes for
    // every command, and a missing word is left to the switch.
    if (count > 1 && !takes_several_words(request->command_enum))
        lunward_user_command_line_error(handle, "%s: too many arguments on command line", command);

    switch (request->command_enum) {
    case cmd_undefined:
        // There is no break, so this relies on lunward_user_command_line_error not returning. The
        // cases below rely on it too when they dereference what they have just tested.
        lunward_user_command_line_error(handle, "Unknown command!");
    case cmd_add_tg_member:
        check_group_members(handle, command, "target");
        break;
    case cmd_add_hg_member:
        check_group_members(handle, command, "host");
        break;
    case cmd_remove_hg_member:
        check_group_members(handle, command, "host");
        break;
    case cmd_remove_tg_member:
        check_group_members(handle, command, "target");
        break;
    case cmd_add_view:
        if (!set(request->lu_name))
            lunward_user_command_line_error(handle, "%s: missing <lu-name> name argument.", command);
        require_guid(handle, command);
        // A request without a view entry gets a new one, so that there is an entry to mark. It
        // stays in the request; only the first entry of the list is marked.
        if (request->view_entry == nullptr) {
            request->view_entry = lunward_malloc_view_entry();
            LUNWARD_CHECK_ALLOC(handle, request->view_entry);
        }
        request->view_entry->view_from_cmd_line = TRUE;
        break;
    case cmd_remove_view:
        if (!set(request->lu_name))
            lunward_user_command_line_error(handle, "%s: missing <lu-name> name argument.", command);
        // Either view entries or the option for all views must be given, so a unit name alone does
        // not remove anything.
        if (request->view_entry == nullptr && !request->options_list.all_views)
            lunward_user_command_line_error(handle, "%s: missing view entries.", command);
        require_guid(handle, command);
        break;
    case cmd_delete_lu:
        if (!set(request->lu_name))
            lunward_user_command_line_error(handle, "%s: missing <lu-name> argument.", command);
        require_guid(handle, command);
        break;
    case cmd_get_zvol:
        if (!set(request->lu_name))
            lunward_user_command_line_error(handle, "%s: missing <lu-name> argument.", command);
        // Unlike require_guid this adds a message of its own and leaves through the common error
        // function.
        if (lunward_is_valid_str_guid(command, request->lu_name, "LU-Name") != 0)
            lunward_user_command_line_error(handle, "%s: <lu-name> argument is invalid format", command);
        break;
    case cmd_list_view:
        if (set(request->lu_name) && lunward_is_valid_str_guid(command, request->lu_name, "LU-Name") != 0)
            lunward_user_command_line_error(handle, "%s: <lu-name> argument is invalid format", command);
        break;
    case cmd_create_lu:
        // Properties are tested before the file, so with both wrong the property is reported;
        // modify-lu tests in the opposite order.
        lunward_check_properties(handle);
        if (!set(request->lu_file))
            lunward_user_command_line_error(handle, "%s: missing <lu-file> name argument.", command);
        break;
    case cmd_import_lu:
        if (!set(request->lu_file))
            lunward_user_command_line_error(handle, "%s: missing <lu-file> argument.", command);
        break;
    case cmd_modify_lu:
        // One of the two is enough: a name alone or a file alone passes. The name is tested for
        // presence, not for its form.
        if (!set(request->lu_name) && !set(request->lu_file))
            lunward_user_command_line_error(handle, "%s: missing <lu-file|lu-name> argument.\n", command);
        lunward_check_properties(handle);
        break;
    case cmd_online_lu:
    case cmd_offline_lu:
        if (!set(request->lu_name) && !set(request->lu_file))
            lunward_user_command_line_error(handle, "%s: missing <lu-file|lu-name> argument.\n", command);
        break;
    case cmd_create_hg:
    case cmd_delete_hg:
        if (!have_named_group(request))
            lunward_user_command_line_error(handle, "%s: missing <host-group> argument.\n", command);
        break;
    case cmd_create_tg:
    case cmd_delete_tg:
        if (!have_named_group(request))
            lunward_user_command_line_error(handle, "%s: missing <target-group> argument.\n", command);
        break;
    case cmd_create_tpg:
        if (!have_named_group(request))
            lunward_user_command_line_error(handle, "%s: no target portal group name provided\n", command);
        if (strlen(request->group_list->group_name) > LUNWARD_TPG_NAME_MAX)
            lunward_user_command_line_error(handle, "%s: portal group name greater than max allowed characters\n",
                                            command);
        // create-target and modify-target take their portal groups as one
        // comma-separated word: a name with a comma could never be bound.
        if (strchr(request->group_list->group_name, ',') != nullptr)
            lunward_user_command_line_error(handle, "%s: portal group name must not contain ','\n", command);
        if (request->group_list->members == nullptr)
            lunward_user_command_line_error(handle, "%s: no portal addresses specified for group.\n", command);
        break;
    case cmd_delete_tpg:
        if (!have_named_group(request))
            lunward_user_command_line_error(handle, "delete-tpg: no target portal group name provided\n");
        // Same length limit as for create-tpg, but without the comma test, so a group that has a
        // comma in its name can still be named for deletion.
        if (strlen(request->group_list->group_name) > LUNWARD_TPG_NAME_MAX)
            lunward_user_command_line_error(handle,
                                            "delete-tpg: portal group name greater than max allowed characters\n");
        break;
    case cmd_create_initiator:
    case cmd_modify_initiator:
    case cmd_delete_initiator:
        if (!set(request->initiator_node_name))
            lunward_user_command_line_error(handle, "%s: missing <initiator-node-name> argument.", command);
        break;
    case cmd_modify_target:
    case cmd_delete_target:
        if (!set(request->target_node_name))
            lunward_user_command_line_error(handle, "%s: missing <target-node-name> argument.", command);
        break;
    case cmd_modify_defaults:
        if (set(request->auth_method)) {
            const char *method = request->auth_method;
            if (strcasecmp(method, "radius") != 0 && strcasecmp(method, "chap") != 0 &&
                strcasecmp(method, "none") != 0)
                lunward_user_command_line_error(handle, "%s: auth method must be one of \"radius | chap | none\"\n",
                                                command);
            // radius needs a server and one of the two sources for the secret. A server with a
            // secret file passes; a secret without a server, or a server alone, is refused. The
            // test looks at this command line only, not at values stored earlier.
            if (strcasecmp(method, "radius") == 0 &&
                ((!set(request->radius_secret) && !set(request->radius_secret_file)) || !set(request->radius_server)))
                lunward_user_command_line_error(handle,
                                                "%s: must specify radius sever and radius secret when setting radius "
                                                "as default auth method.\n",
                                                command);
        }
        break;
    case cmd_get_lu:
        // The argument is read from the handle, not from the request, as it is for backup, remove,
        // restore and update.
        if (!set(handle->zpool_cmd_line_arg))
            lunward_user_command_line_error(handle, "%s: missing <zpool/zvol> argument", command);
        break;
    case cmd_backup:
        if (!set(handle->zpool_cmd_line_arg))
            lunward_user_command_line_error(handle, "backup: missing <zpool> argument.");
        break;
    case cmd_backup_remove:
        if (!set(handle->zpool_cmd_line_arg))
            lunward_user_command_line_error(handle, "backup-remove: missing <zpool> argument.");
        break;
    case cmd_remove:
        if (!set(handle->zpool_cmd_line_arg))
            lunward_user_command_line_error(handle, "remove: missing <zpool> argument.");
        break;
    case cmd_restore:
        if (!set(handle->zpool_cmd_line_arg))
            lunward_user_command_line_error(handle, "restore: missing <zpool> argument.");
        break;
    case cmd_update:
        // The command is still carried on after the warning. It is logged before the argument is
        // tested, so it appears even when the argument is missing.
        flog(FLOG_WRITE | FLOG_DEBUG | FLOG_STDERR, "WARNING: The \"%s\" command is deprecated and will be removed in future",
             "update");
        if (!set(handle->zpool_cmd_line_arg))
            lunward_user_command_line_error(handle, "update: missing <zpool> argument.");
        break;
    case cmd_rsync:
        if (!set(handle->local_rsync_file))
            lunward_user_command_line_error(handle, "rsync: requires a file name argument");
        break;
    // Commands without a case have no requirement of their own here, but still go through the
    // tests after the switch.
    default:
        break;
    }

    // Placed after the switch, so a missing argument is reported before one that is too long or
    // badly encoded. It also covers the view entry that add-view may just have created.
    check_group_name_lengths(handle, command);
    check_utf8_texts(handle, command);
    // Tested for every command that gets this far; 1 passes, 0 is refused.
    if (handle->sleep_time < 1)
        lunward_user_command_line_error(handle, "sleep time is less than 1 second");
}
