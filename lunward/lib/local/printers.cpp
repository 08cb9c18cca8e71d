// COMSTAR list printers.  JSON is written line by line with four blanks per
// level and keys padded so values line up; each printer builds its member
// as a small tree first, so that the comma rule (every member and item but
// the last) holds without look-ahead.  Every string goes through the one
// JSON string writer: a name holding a quote must not break the document.
#include "lunward/lib/local/printers.h"
#include "lunward/lib/local/printer_frame.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

#include "lunward/lib/families.h"
#include "lunward/lib/json_string.h"
#include "lunward/lib/utils.h"

namespace lunward_printer {

// Turns list replies for groups, logical units, view entries and service state into text or JSON
// on standard output, and writes group save blocks to a file. The options in the handle's outbound
// request choose the form. For JSON, a printer builds a Node tree, render turns it into a string,
// and that string goes out in one write; for text, text_header comes first and printf lines
// follow. Filters also live in the request: selecting a group or view entry marks the request
// entry that named it, and the text forms read those marks afterwards to report what was not
// found, so selection has to run first.
std::string indent(int level)
{
    // The clamp matters because a negative level cast to size_t would ask for an enormous string.
    // Level 2 gives 8 blanks; level 0 and below give none.
    return std::string(static_cast<size_t>(level > 0 ? level : 0) * 4, ' ');
}

// Writes the node at the level; the last line ends with the closing bracket
// or value and the given tail (a comma or nothing), without a line break.
void render(std::string &out, const Node &node, int level)
{
    out += indent(level);
    // An empty key marks a list item, so neither a name nor a colon is written for it.
    if (!node.key.empty())
        out += "\"" + lunward_json_escape(node.key.c_str()) + "\":" + std::string(static_cast<size_t>(node.blanks), ' ');
    switch (node.kind) {
    case Node::String:
        out += "\"" + lunward_json_escape(node.value.c_str()) + "\"";
        return;
    // Bare text goes out without quotes or escaping, so the caller must supply a valid JSON token,
    // as bare_number and std::to_string do here.
    case Node::Bare:
        out += node.value;
        return;
    case Node::Object:
    case Node::List:
        out += node.kind == Node::Object ? "{" : "[";
        out += "\n";
        for (size_t i = 0; i < node.children.size(); i++) {
            // The child ends without a line break, which lets the next statement put the comma
            // directly behind its closing quote, digit or bracket.
            render(out, node.children[i], level + 1);
            // With three children, i = 0 and 1 get a comma and i = 2 gets only the line break. An
            // empty container skips the loop and closes on the line after its opening bracket.
            out += i + 1 < node.children.size() ? ",\n" : "\n";
        }
        out += indent(level) + (node.kind == Node::Object ? "}" : "]");
        return;
    }
}

// The printer's frame: a stand-alone document at level 0 or less, or a
// member of an enclosing object.
void emit(const Node &member, int level, bool comma_after)
{
    std::string out;
    // At level 0 the braces stand at the margin and the member is rendered at level 1. comma_after
    // has no effect in this branch, since a whole document has no following sibling.
    if (level <= 0) {
        out += indent(level) + "{\n";
        render(out, member, level + 1);
        out += "\n" + indent(level) + "}\n";
    } else {
        render(out, member, level);
        out += comma_after ? ",\n" : "\n";
    }
    fputs(out.c_str(), stdout);
}

// Like options, this dereferences the handle and its outbound data without a check, so both must
// be set before a printer is called.
bool json(const lunward_handle_t *handle)
{
    return handle->lunward_rpc_outbound_data->options_list.json_output;
}

// The reference points into the request itself; it is not a copy and is valid only as long as the
// request is.
const options_list_t &options(const lunward_handle_t *handle)
{
    return handle->lunward_rpc_outbound_data->options_list;
}

void text_header(const lunward_handle_t *handle, const lunward_rpc_returned_data_t *reply)
{
    if (!options(handle).legacy_output)
        printf("\n%s:\n", reply->local_hostname != nullptr ? reply->local_hostname : "");
}

}  // namespace lunward_printer

using namespace lunward_printer;

namespace {

// Kind of group list a printer handles.
struct GroupKind {
    // json_key names the JSON member, label starts the text lines and the not-found message, and
    // portal_groups switches the member key to "Portals" and the text form to a table.
    const char *json_key;
    const char *label;
    bool portal_groups;
};

// Handles the three group listings in one of three exclusive forms, tested in this order: save
// file, JSON, text. A save file therefore wins even when JSON output is asked for. Every path
// returns 0, including the one that reports missing groups.
int print_group(lunward_handle_t *handle, const lunward_rpc_returned_data_t *reply, group_list_t *groups,
                FILE *save, int level, boolean_t part_of_multi_block, const GroupKind &kind)
{
    if (reply == nullptr)
        return 0;
    const options_list_t &opts = options(handle);
    if (save != nullptr) {
        // The save file holds every group: a restore must not lose those
        // a filter left out of a listing.
        for (const group_list_t *g = groups; g != nullptr; g = g->next)
            lunward_backup_group(save, g);
        return 0;
    }
    if (json(handle)) {
        // Verbose output is an object keyed by group name, such as "HostGroups": { "hg1": {
        // "Name": "hg1", "Members": [...] } }; otherwise it is a plain list of names,
        // "HostGroups": [ "hg1" ]. The children added below have to match this choice: keyed in
        // the object, keyless in the list.
        Node member = Node::container(opts.verbose ? Node::Object : Node::List, kind.json_key);
        for (group_list_t *g = groups; g != nullptr; g = g->next) {
            if (!lunward_group_name_in_list(handle, g->group_name))
                continue;
            if (!opts.verbose) {
                member.children.push_back(Node::text("", 0, g->group_name));
                continue;
            }
            Node group = Node::container(Node::Object, lunward_or_empty(g->group_name));
            group.children.push_back(Node::text("Name", 1, g->group_name));
            Node members = Node::container(Node::List, kind.portal_groups ? "Portals" : "Members");
            for (group_list_members_t *m = g->members; m != nullptr; m = m->next)
                members.children.push_back(Node::text("", 0, m->group_member_name));
            // push_back copies the node here, so the member list must be complete before it is
            // attached; anything added to members later would not reach the group. The same holds
            // for group on the next step.
            group.children.push_back(members);
            member.children.push_back(group);
        }
        emit(member, level, part_of_multi_block);
        return 0;
    }
    text_header(handle, reply);
    bool heading = false;
    for (group_list_t *g = groups; g != nullptr; g = g->next) {
        // Besides filtering, this call sets found_in_search on the matching request entries. The
        // closing loop depends on that: without it, every group named by the user would be
        // reported as not found.
        if (!lunward_group_name_in_list(handle, g->group_name))
            continue;
        const char *name = lunward_or_empty(g->group_name);
        if (!kind.portal_groups) {
            printf("%s: %s\n", kind.label, name);
            if (opts.verbose)
                for (group_list_members_t *m = g->members; m != nullptr; m = m->next)
                    printf("        Member: %s\n", lunward_or_empty(m->group_member_name));
            continue;
        }
        // The heading waits for the first portal group that passes the filter, so a listing with
        // no match prints no empty table.
        if (!heading) {
            printf("%-30s%-9s\n", "TARGET PORTAL GROUP", "PORTAL COUNT");
            heading = true;
        }
        // A name of 35 characters overruns the 30-wide column, so a tab is put between it and the
        // count.
        printf("%-30s%s%-9d\n", name, strlen(name) >= 31 ? "\t" : "", g->member_count);
        if (opts.verbose) {
            // Comparing with the list head picks out the first member, which gets the label; the
            // others get a leading comma. Members a and b print as "portals:", a tab, then "a,b".
            // A group without members leaves just an empty line.
            for (group_list_members_t *m = g->members; m != nullptr; m = m->next)
                printf(m == g->members ? "    portals:\t%s" : ",%s", lunward_or_empty(m->group_member_name));
            printf("\n");
        }
    }
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    // Entries holding the RPC null value name no group and are skipped. The mark is not cleared
    // here, so a match made by an earlier call on the same request still counts as found.
    for (group_list_t *asked = request->group_list; asked != nullptr; asked = asked->next)
        if (!lunward_is_RPC_NULL_value(asked->group_name) && !asked->found_in_search)
            printf("%s: %s: - not found\n", kind.label, asked->group_name);
    return 0;
}

// A size as a bare JSON number: -1 for anything that is not one.
std::string bare_number(const char *value)
{
    // The null and empty tests come first so that the later calls get real text. A lone "-" is
    // excluded by itself because it is not a JSON number. The result is written unquoted, so a
    // rejected value must still become a number, hence "-1".
    if (value == nullptr || value[0] == '\0' || !lunward_is_numeric_str(value, B_TRUE) ||
        strcmp(value, "-") == 0)
        return "-1";
    return value;
}

// Maps the literal text "not set" to an empty string for JSON. Null is tested before strcmp, which
// must not receive it, and is left to lunward_or_empty.
const char *unless_not_set(const char *value)
{
    return value != nullptr && strcmp(value, "not set") == 0 ? "" : lunward_or_empty(value);
}

std::string first_word(const char *value)
{
    std::string text = unless_not_set(value);
    // This message takes the place of a real value and contains blanks; without the exception it
    // would be cut down to "prop".
    if (strcasecmp(text.c_str(), "prop unavailable in standby") == 0)
        return text;
    // "ABC DISK" becomes "ABC". Without a blank, find returns npos and substr keeps the whole
    // text.
    return text.substr(0, text.find(' '));
}

// Returns one of its two arguments, not a copy. Callers choose the substitute: "all" for the LU
// listings, "All" or "unknown" for the view listing.
const char *all_if_empty(const char *value, const char *all)
{
    return lunward_is_RPC_NULL_value(value) ? all : value;
}

// Builds the verbose JSON form of one LU. In extended form the object has no key and carries its
// name as "GUID", because the caller puts it in a list; otherwise the LU name is the key. The
// blank counts bring each literal key to 18 characters: "Alias" is 5 + 13, "OperationalStatus" 17
// + 1. A new key should follow the same sum.
Node lu_object(lunward_handle_t *handle, const logical_unit_list_t *lu, bool extended)
{
    // Passes a key through the camel case conversion and keeps the result as its own string.
    // "GUID" and "LUN" are written as they stand, without it.
    auto key = [&](const char *k) { return std::string(lunward_convert_to_camel_case(handle, k)); };
    Node object = Node::container(Node::Object, extended ? "" : lunward_or_empty(lu->logical_unit));
    auto &c = object.children;
    if (extended)
        c.push_back(Node::text("GUID", 14, lu->logical_unit));
    c.push_back(Node::text(key("OperationalStatus"), 1, lunward_get_lu_operational_status(lu->status)));
    c.push_back(Node::text(key("ProviderName"), 6, lu->status == 4 ? "unregistered" : lunward_or_empty(lu->provider_name)));
    c.push_back(Node::text(key("Alias"), 13, lunward_or_empty(lu->alias)));
    // Extended output gives the count as a bare number, so an unknown count appears as -1; the
    // plain form writes a string and says "unknown". The temporary from std::to_string lives until
    // the full expression ends, by which time Node::text has copied it.
    if (extended)
        c.push_back(Node::bare(key("ViewEntryCount"), 4, std::to_string(lu->view_entry_count)));
    else
        c.push_back(Node::text(key("ViewEntryCount"), 4,
                               lu->view_entry_count == -1 ? "unknown" : std::to_string(lu->view_entry_count).c_str()));
    // The "ViewEntries" key is left out altogether when the count is 0 or -1 or there is no list,
    // rather than written as an empty list.
    if (extended && lu->view_entry_count > 0 && lu->view_list != nullptr) {
        Node views = Node::container(Node::List, key("ViewEntries"));
        for (const stmf_view_entry_t *v = lu->view_list; v != nullptr; v = v->next) {
            Node view = Node::container(Node::Object);
            // Keys inside a view entry line up at 12 characters, not 18: "Index" is 5 + 7 and
            // "TargetGroup" 11 + 1.
            view.children.push_back(Node::bare(key("Index"), 7, std::to_string(v->view_entry_index)));
            view.children.push_back(Node::text(key("HostGroup"), 3, all_if_empty(v->host_group, "all")));
            view.children.push_back(Node::text(key("TargetGroup"), 1, all_if_empty(v->target_group, "all")));
            view.children.push_back(Node::bare("LUN", 9, bare_number(v->lu_number)));
            views.children.push_back(view);
        }
        c.push_back(views);
    }
    c.push_back(Node::text(key("DataFile"), 10, unless_not_set(lu->data_file)));
    c.push_back(Node::text(key("MetaFile"), 10, unless_not_set(lu->meta_file)));
    // Sizes follow the same split as the view count: in extended form a value that is not numeric
    // turns into -1, in the plain form "not set" turns into an empty string.
    if (extended) {
        c.push_back(Node::bare(key("Size"), 14, bare_number(lu->size)));
        c.push_back(Node::bare(key("BlockSize"), 9, bare_number(lu->block_size)));
    } else {
        c.push_back(Node::text(key("Size"), 14, unless_not_set(lu->size)));
        c.push_back(Node::text(key("BlockSize"), 9, unless_not_set(lu->block_size)));
    }
    c.push_back(Node::text(key("ManagementURL"), 5, unless_not_set(lu->man_url)));
    c.push_back(Node::text(key("VendorID"), 10, first_word(lu->vendor).c_str()));
    c.push_back(Node::text(key("ProductID"), 9, first_word(lu->product).c_str()));
    c.push_back(Node::text(key("SerialNum"), 9, unless_not_set(lu->serial)));
    c.push_back(Node::text(key("WriteProtect"), 6, unless_not_set(lu->write_protect)));
    c.push_back(Node::text(key("WritebackCache"), 4, unless_not_set(lu->wb_cache)));
    c.push_back(Node::text(key("AccessState"), 7, unless_not_set(lu->access_state)));
    return object;
}

// Without verbose, only the name line is printed. Unlike the JSON form, values are shown as
// received: "not set" stays visible, and vendor and product are not cut to their first word.
void lu_text(const lunward_handle_t *handle, const logical_unit_list_t *lu)
{
    const options_list_t &opts = options(handle);
    printf("LU Name: %s\n", lunward_or_empty(lu->logical_unit));
    if (!opts.verbose)
        return;
    printf("    Operational Status : %s\n", lunward_get_lu_operational_status(lu->status));
    printf("    Provider Name      : %s\n", lu->status == 4 ? "unregistered" : lunward_or_empty(lu->provider_name));
    printf("    Alias              : %s\n", lunward_or_empty(lu->alias));
    printf("    View Entry Count   : ");
    if (lu->view_entry_count == -1)
        printf("unknown\n");
    else
        printf("%d\n", lu->view_entry_count);
    // The entry lines are left out of the legacy layout, and also when the count is -1, which
    // stands for unknown.
    if (!opts.legacy_output && lu->view_entry_count != -1) {
        for (const stmf_view_entry_t *v = lu->view_list; v != nullptr; v = v->next) {
            printf("     View-entry %d      : ", v->view_entry_index);
            printf("Host group '%s' ", all_if_empty(v->host_group, "all"));
            printf("Target group '%s' ", all_if_empty(v->target_group, "all"));
            printf("LUN '%s'", lunward_or_empty(v->lu_number));
            printf("\n");
        }
    }
    printf("    Data File          : %s\n", lunward_or_empty(lu->data_file));
    printf("    Meta File          : %s\n", lunward_or_empty(lu->meta_file));
    printf("    Size               : %s\n", lunward_or_empty(lu->size));
    printf("    Block Size         : %s\n", lunward_or_empty(lu->block_size));
    printf("    Management URL     : %s\n", lunward_or_empty(lu->man_url));
    printf("    Vendor ID          : %s\n", lunward_or_empty(lu->vendor));
    printf("    Product ID         : %s\n", lunward_or_empty(lu->product));
    printf("    Serial Num         : %s\n", lunward_or_empty(lu->serial));
    printf("    Write Protect      : %s\n", lunward_or_empty(lu->write_protect));
    printf("    Writeback Cache    : %s\n", lunward_or_empty(lu->wb_cache));
    printf("    Access State       : %s\n", lunward_or_empty(lu->access_state));
}

}  // namespace

// Group hg1 with member m1 gives the lines BeginGroup, name=hg1, member=m1, EndGroup and #. The
// caller owns the stream; it is neither checked for null nor closed here.
void lunward_backup_group(FILE *save, const group_list_t *group)
{
    fprintf(save, "BeginGroup\n");
    fprintf(save, "name=%s\n", lunward_or_empty(group->group_name));
    for (const group_list_members_t *m = group->members; m != nullptr; m = m->next)
        fprintf(save, "member=%s\n", lunward_or_empty(m->group_member_name));
    fprintf(save, "EndGroup\n#\n");
}

const char *lunward_get_lu_operational_status(int status)
{
    static const char *const texts[] = {"Offline", "Offlining", "Online", "Onlining", "unregistered"};
    // The range test keeps the index inside the five texts, so the bound must change together with
    // the table: 2 gives "Online", 5 or -1 gives "unknown". Entry 4 matches the status == 4 tests
    // that replace the provider name.
    return status >= 0 && status <= 4 ? texts[status] : "unknown";
}

boolean_t lunward_group_name_in_list(lunward_handle_t *handle, const char *name)
{
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    bool filtered = false;
    boolean_t found = B_FALSE;
    for (group_list_t *asked = request->group_list; asked != nullptr; asked = asked->next) {
        // Entries with the RPC null value do not count as a filter, so a list made up only of
        // these lets every group through.
        if (lunward_is_RPC_NULL_value(asked->group_name))
            continue;
        filtered = true;
        // There is no early exit after a match: if the user named the same group twice, both
        // entries must be marked, or the second would be reported as not found.
        if (name != nullptr && strcasecmp(asked->group_name, name) == 0) {
            asked->found_in_search = TRUE;
            found = B_TRUE;
        }
    }
    // A null name passes when nothing is filtered but never matches once a filter exists.
    return filtered ? found : B_TRUE;
}

int lunward_print_hg(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *save, int level,
                     boolean_t part_of_multi_block)
{
    static const GroupKind kind = {"HostGroups", "Host Group", false};
    // The reply is tested here as well because its list is read before print_group can make its
    // own null check.
    return print_group(handle, reply, reply != nullptr ? reply->hg_list : nullptr, save, level, part_of_multi_block, kind);
}

int lunward_print_tg(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *save, int level,
                     boolean_t part_of_multi_block)
{
    static const GroupKind kind = {"TargetGroups", "Target Group", false};
    return print_group(handle, reply, reply != nullptr ? reply->tg_list : nullptr, save, level, part_of_multi_block, kind);
}

int lunward_print_tpgs(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *save, int level,
                       boolean_t part_of_multi_block)
{
    // The true flag selects the table with portal counts and the "Portals" key.
    static const GroupKind kind = {"TargetPortalGroups", "Target Portal Group", true};
    return print_group(handle, reply, reply != nullptr ? reply->tpg_list : nullptr, save, level, part_of_multi_block, kind);
}

// The stream parameter is unnamed because this printer has no save form. Only the text path can
// return ENOENT; in JSON an LU that was not found shows as an empty container with result 0.
int lunward_print_lu(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *, int level,
                     boolean_t part_of_multi_block)
{
    if (reply == nullptr)
        return 0;
    const options_list_t &opts = options(handle);
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    if (json(handle)) {
        bool extended = opts.extended_info;
        // Three shapes result: verbose gives an object keyed by LU name, verbose with extended
        // gives a list of keyless objects, and without verbose it is a list of names. lu_object is
        // told about extended so that its key matches the container.
        Node member = Node::container(opts.verbose && !extended ? Node::Object : Node::List,
                                      lunward_convert_to_camel_case(handle, "LogicalUnits"));
        for (const logical_unit_list_t *lu = reply->lu_list; lu != nullptr; lu = lu->next) {
            if (!lunward_name_in_generic_print_name_list(request, lunward_or_empty(lu->logical_unit)))
                continue;
            if (opts.verbose)
                member.children.push_back(lu_object(handle, lu, extended));
            else
                member.children.push_back(Node::text("", 0, lu->logical_unit));
        }
        emit(member, level, part_of_multi_block);
        return 0;
    }
    text_header(handle, reply);
    int printed = 0;
    for (const logical_unit_list_t *lu = reply->lu_list; lu != nullptr; lu = lu->next) {
        if (!lunward_name_in_generic_print_name_list(request, lunward_or_empty(lu->logical_unit)))
            continue;
        lu_text(handle, lu);
        printed++;
    }
    // ENOENT needs both a named LU and nothing printed. An empty listing without a named LU is a
    // normal result and returns 0.
    if (!lunward_is_RPC_NULL_value(request->lu_name) && printed == 0) {
        printf("Logical unit: not found\n");
        return ENOENT;
    }
    return 0;
}

// Works in two passes: the first applies all filters and collects the entries, the second prints
// them as JSON or text. Both forms therefore show the same selection.
int lunward_print_view(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *, int level,
                       boolean_t part_of_multi_block)
{
    if (reply == nullptr)
        return 0;
    const options_list_t &opts = options(handle);
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    bool specific = !lunward_is_RPC_NULL_value(request->lu_name);
    // Holds pointers into the reply's list without owning them, so the reply must stay alive until
    // printing is done.
    std::vector<const stmf_view_entry_t *> selected;
    for (const stmf_view_entry_t *v = reply->views_list; v != nullptr; v = v->next) {
        if (specific && !lunward_equals(v->stmf_guid_str, request->lu_name))
            continue;
        // The print name list is matched against GUID and index joined by an underscore; entry 3
        // of an LU is looked up as its GUID followed by "_3". The JSON branch builds the same name
        // again for its keys.
        std::string name = std::string(lunward_or_empty(v->stmf_guid_str)) + "_" + std::to_string(v->view_entry_index);
        if (!lunward_name_in_generic_print_name_list(request, name.c_str()))
            continue;
        if (request->view_entry != nullptr) {
            bool wanted = false;
            // Runs through all the requested indexes without stopping, so that repeated requests
            // for one index are all marked. An entry dropped by the earlier filters never gets
            // here and leaves its request unmarked.
            for (stmf_view_entry_t *asked = request->view_entry; asked != nullptr; asked = asked->next) {
                if (asked->view_entry_index == v->view_entry_index) {
                    asked->found_for_list_view = TRUE;
                    wanted = true;
                }
            }
            if (!wanted)
                continue;
        }
        selected.push_back(v);
    }
    if (json(handle)) {
        // With one LU named, entries are keyed by index alone, since they all share its GUID; a
        // verbose listing over several LUs needs the joined GUID and index as key. Otherwise the
        // container is a list of those joined names.
        Node member = Node::container(specific || opts.verbose ? Node::Object : Node::List, "Views");
        for (const stmf_view_entry_t *v : selected) {
            std::string name = std::string(lunward_or_empty(v->stmf_guid_str)) + "_" + std::to_string(v->view_entry_index);
            if (!specific && !opts.verbose) {
                member.children.push_back(Node::text("", 0, name.c_str()));
                continue;
            }
            Node entry = Node::container(Node::Object, specific ? std::to_string(v->view_entry_index) : name);
            // The keys of an entry line up at 17 characters: "LogicalUnit" is 11 + 6 and "LUN" 3 +
            // 14.
            entry.children.push_back(Node::text("LogicalUnit", 6, v->stmf_guid_str));
            entry.children.push_back(Node::text("ViewEntryIndex", 3, std::to_string(v->view_entry_index).c_str()));
            entry.children.push_back(Node::text("HostGroup", 8, all_if_empty(v->host_group, "All")));
            entry.children.push_back(Node::text("TargetGroup", 6, all_if_empty(v->target_group, "All")));
            entry.children.push_back(Node::text("LUN", 14, all_if_empty(v->lu_number, "unknown")));
            member.children.push_back(entry);
        }
        // Builds the same frame as emit but with an empty line before the closing brace, which
        // emit does not write.
        if (specific && level <= 0) {
            std::string out = indent(level) + "{\n";
            render(out, member, level + 1);
            out += "\n\n" + indent(level) + "}\n";
            fputs(out.c_str(), stdout);
        } else {
            // The listing for a single LU gets no trailing comma, even when part_of_multi_block is
            // set.
            emit(member, level, !specific && part_of_multi_block);
        }
        return 0;
    }
    text_header(handle, reply);
    for (const stmf_view_entry_t *v : selected) {
        printf("View Entry: %d\n", v->view_entry_index);
        if (!opts.legacy_output)
            printf("    Logical Unit : %s\n", lunward_or_empty(v->stmf_guid_str));
        printf("    Host group   : %s\n", all_if_empty(v->host_group, "All"));
        printf("    Target group : %s\n", all_if_empty(v->target_group, "All"));
        printf("    LUN          : %s\n", all_if_empty(v->lu_number, "unknown"));
    }
    int result = 0;
    // Reads the marks set during selection, so it must come after that pass. One missing index is
    // enough for ENOENT, although the entries that were found have already been printed. The JSON
    // branch returns earlier and does not report missing indexes.
    for (stmf_view_entry_t *asked = request->view_entry; asked != nullptr; asked = asked->next) {
        if (!asked->found_for_list_view) {
            printf("lunward: %s, %d: not found\n", lunward_or_empty(request->lu_name), asked->view_entry_index);
            result = ENOENT;
        }
    }
    return result;
}

// The last parameter is unnamed because this printer does not use it. A reply without a state
// prints nothing, not even the node header, and returns 0.
int lunward_print_state(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *, int level, boolean_t)
{
    if (reply == nullptr || reply->state == nullptr)
        return 0;
    const state_t *state = reply->state;
    if (json(handle)) {
        Node member = Node::container(Node::Object, "State");
        member.children.push_back(Node::text("OperationalStatus", 1, state->operational));
        member.children.push_back(Node::text("ConfigStatus", 6, state->config));
        member.children.push_back(Node::text("ALUAStatus", 8, state->alua));
        // The node number is written as a JSON string, so that "unknown" for -1 and a real number
        // have the same type.
        member.children.push_back(
            Node::text("ALUANode", 10, state->node == -1 ? "unknown" : std::to_string(state->node).c_str()));
        // Always the last member of its object: never a comma.
        emit(member, level, false);
        return 0;
    }
    text_header(handle, reply);
    printf("Operational Status : %s\n", lunward_or_empty(state->operational));
    printf("Config Status      : %s\n", lunward_or_empty(state->config));
    printf("ALUA Status        : %s\n", lunward_or_empty(state->alua));
    printf("ALUA Node          : ");
    if (state->node == -1)
        printf("unknown\n");
    else
        printf("%d\n", state->node);
    return 0;
}
