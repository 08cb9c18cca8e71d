// The check-sync report: text lines in colour per node, or one JSON
// document with a block per node and a block of conflicts.  Each operation
// is printed once (marked written).  Secret values never appear: a CHAP or
// RADIUS secret shows as a mask wherever a line would carry it.
#include "lunward/lib/sync/check_sync.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "lunward/lib/connections.h"
#include "lunward/lib/flog.h"
#include "lunward/lib/json_string.h"
#include "lunward/lib/utils.h"
#include "lunward/lib/version.h"

namespace {

// ANSI colour sequences for the text report. Each coloured span has to end with reset, or the
// colour runs on into whatever the terminal shows next.
const char *const red = "\033[31m";
const char *const green = "\033[32m";
const char *const blue = "\033[34m";
const char *const white = "\033[37m";
const char *const reset = "\033[0m";
// Both masks have a fixed length, so the output says nothing about how long a secret is. This one
// stands for secrets in changes, conflict_mask for CHAP secrets in the JSON conflicts block.
const char *const mask = "************";
const char *const conflict_mask = "********";

// Set where a text conflict line is printed, and read at the end of the text report to decide
// whether the note follows. It is shared by the whole process, so it describes the latest report
// or the latest explicit set.
bool conflict_occurred = false;

// JSON with one member per line, commas placed as members follow each other.
struct json_writer {
    FILE *out;
    // One flag per nesting level, true while that level has no member yet. The vector starts with
    // the root level, so its size minus one is the indent depth, at four blanks a step.
    std::vector<bool> first{true};
    bool after_block = false;   // a block written by someone else ended the line, comma included
    // Ends the previous member's line and indents the new one. Commas are written here, before a
    // member, so no caller has to know whether another one will follow.
    void start_member()
    {
        // The foreign block already wrote its comma and line end, so only the indent is due.
        // Clearing the level's flag makes the next member write its own comma and lets close() put
        // the bracket on a new line.
        if (after_block) {
            after_block = false;
            first.back() = false;
            fprintf(out, "%*s", static_cast<int>(first.size() - 1) * 4, "");
            return;
        }
        if (!first.back())
            fprintf(out, ",");
        // The outermost bracket is the one member at size 1 with its flag still true, so the
        // document starts without an empty line. Everything nested starts on a fresh line.
        if (first.size() > 1 || !first.back())
            fprintf(out, "\n");
        first.back() = false;
        fprintf(out, "%*s", static_cast<int>(first.size() - 1) * 4, "");
    }
    // A null key writes a bare bracket, as the root object needs. The new level is pushed after
    // the bracket, so its members are indented one step deeper; each open() needs a close() with
    // the matching bracket.
    void open(const char *key, char bracket = '{')
    {
        start_member();
        if (key != nullptr)
            fprintf(out, "\"%s\": %c", lunward_json_escape(key).c_str(), bracket);
        else
            fprintf(out, "%c", bracket);
        first.push_back(true);
    }
    void close(char bracket = '}')
    {
        // The flag is read before the level is popped, and the indent is taken after, which lines
        // the bracket up with the line that opened it. A level without members closes on the same
        // line, as {}.
        bool empty = first.back();
        first.pop_back();
        if (!empty)
            fprintf(out, "\n%*s", static_cast<int>(first.size() - 1) * 4, "");
        fprintf(out, "%c", bracket);
    }
    // blanks is the gap between colon and value, used to line values up in a column. The key
    // \"Alias\" with its quotes and colon takes 8 characters, so 8 blanks start the value at
    // column 16; \"RadiusSecret\" takes 15 and needs 1. extra_blank shifts the whole member right
    // by one.
    void value(const char *key, const char *text, int blanks = 1, bool extra_blank = false)
    {
        start_member();
        std::string quoted = "\"" + lunward_json_escape(key) + "\":";
        fprintf(out, "%s%s%*s\"%s\"", extra_blank ? " " : "", quoted.c_str(), blanks, "",
                lunward_json_escape(text).c_str());
    }
    void item(const char *text)
    {
        start_member();
        fprintf(out, "\"%s\"", lunward_json_escape(text).c_str());
    }
    // Call this after other code has written members into the current level and ended with a comma
    // and a line end. Another member must follow, since that comma is already out.
    void block_written() { after_block = true; }
};

// Passed by reference through all the print functions, so they share one writer and with it the
// current nesting level. w is used only when json is set.
struct report {
    lunward_handle_t *handle;
    sync_operations_t *list;
    FILE *out;
    bool json;
    json_writer w;
};

// Covers null and empty alike, so a missing value stays visible in the line and no null pointer
// reaches a %s or a std::string.
const char *or_none(const char *text)
{
    return text != nullptr && text[0] != '\0' ? text : "<none>";
}

const char *or_unknown(const char *text)
{
    return text != nullptr && text[0] != '\0' ? text : "unknown";
}

// A null node matches every record, which the conflicts pass relies on to collect defaults across
// all nodes.
bool for_node(const sync_operations_t *o, const char *node)
{
    return node == nullptr || lunward_equals(o->host_to_apply_sync, node);
}

bool kind_in(int kind, std::initializer_list<int> kinds)
{
    for (int k : kinds)
        if (k == kind)
            return true;
    return false;
}

// One row per default setting. The conflict format takes six strings in this order: colour, old
// host, old value, new host, new value, reset. A new row must keep that order, because
// output_defaults passes the arguments blindly.
struct default_kind {
    int kind;
    const char *label;        // text
    const char *key;          // JSON
    int blanks;
    const char *conflict;     // text conflict format
};

// The blanks bring every value to column 16: \"ISNS\" with quotes and colon is 7 characters plus 9
// blanks, \"AuthMethod\" is 13 plus 3. The radius secret has no conflict format, since
// output_defaults prints a fixed line for it before the format would be used.
const default_kind default_kinds[] = {
    {stmf_defaults_alias, "Default alias", "Alias", 8,
     "%sCONFLICT Default alias differs on nodes: (local)%s:'%s' VS (remote)%s:'%s'%s\n"},
    {stmf_defaults_auth, "Default auth", "AuthMethod", 3,
     "%sCONFLICT  Default auth differs on nodes: (local)%s:'%s' VS (remote)%s:'%s'%s\n"},
    {stmf_defaults_radius_secret, "Default radius secret", "RadiusSecret", 1, nullptr},
    {stmf_defaults_radius_server, "Default radius server", "RadiusServer", 1,
     "%sCONFLICT  Default radius server differs on nodes: %s(local):'%s' VS %s(remote):'%s'%s\n"},
    {stmf_defaults_isns, "Default ISNS", "ISNS", 9,
     "%sCONFLICT Default ISNS differs on nodes: %s(local):'%s' VS %s(remote):'%s'%s\n"},
    {stmf_defaults_isns_server, "Default ISNS server", "ISNSServer", 3,
     "%sCONFLICT Default ISNS server differs on nodes: %s(local):'%s' VS %s(remote):'%s'%s\n"},
};

const default_kind *default_of(int kind)
{
    for (const auto &d : default_kinds)
        if (d.kind == kind)
            return &d;
    return nullptr;
}

// Defaults of one node (or of all, node null); conflicts only in the
// conflicts pass in JSON.  Whether a member was printed.
bool output_defaults(report &r, const char *node, bool conflicts_pass)
{
    // set_open delays the \"Set\" object until there is a plain change to put in it, so a node
    // without changed defaults shows an empty \"Defaults\" object.
    bool printed = false, set_open = false;
    if (r.json)
        r.w.open("Defaults");
    for (sync_operations_t *o = r.list; o != nullptr; o = o->next) {
        const default_kind *d = default_of(o->object_type);
        if (o->written || d == nullptr || !for_node(o, node))
            continue;
        flog(FLOG_DEBUG, "processing object of type %s\n", lunward_sync_object_type_str(o->object_type));
        bool secret = o->object_type == stmf_defaults_radius_secret;
        if (r.json) {
            if (o->is_conflict_record) {
                // Skipped without being marked written, so the record is still there for the
                // conflicts pass that runs after all nodes.
                if (!conflicts_pass)
                    continue;
                std::string text = secret ? std::string("differs on nodes")
                                          : std::string(or_unknown(o->old_val_hostname)) + ":'" + or_none(o->OLD.old_val) +
                                                "' VS " + or_unknown(o->new_val_hostname) + ":'" +
                                                or_none(o->NEW.new_val) + "'";
                r.w.value(d->key, text.c_str(), d->blanks, true);
            } else {
                if (conflicts_pass)
                    continue;
                if (!set_open) {
                    r.w.open("Set");
                    set_open = true;
                }
                r.w.value(d->key, secret ? mask : (o->NEW.new_val != nullptr ? o->NEW.new_val : ""), d->blanks);
            }
            printed = true;
        } else if (o->is_conflict_record) {
            conflict_occurred = true;
            if (secret)
                fprintf(r.out, "%sCONFLICT Default radius secret differs on nodes...%s\n", red, reset);
            else
                fprintf(r.out, d->conflict, red, or_unknown(o->old_val_hostname), or_none(o->OLD.old_val),
                        or_unknown(o->new_val_hostname), or_none(o->NEW.new_val), reset);
        } else {
            fprintf(r.out, "MODIFY   %s from %s%s%s to %s%s%s on node %s%s%s\n", d->label, blue,
                    secret ? mask : or_none(o->OLD.old_val), reset, blue, secret ? mask : or_none(o->NEW.new_val), reset,
                    white, or_unknown(o->host_to_apply_sync), reset);
        }
        // Reached only for records that were printed; those left to the other pass took the
        // continue above. Later walks over the same list skip this one.
        o->written = B_TRUE;
    }
    if (set_open)
        r.w.close();
    if (r.json)
        r.w.close();
    return printed;
}

// Walks the list twice so that new groups come before members added to groups. kind_name serves
// both as JSON key and as the word in the text lines. In JSON, \"Create\" is an array of group
// names, while \"Add\" maps a group to the member it gains.
void group_print(report &r, const char *node, const char *kind_name, int create, int add)
{
    if (r.json)
        r.w.open(kind_name);
    bool open = false;
    for (sync_operations_t *o = r.list; o != nullptr; o = o->next) {
        if (o->written || o->object_type != create || !for_node(o, node))
            continue;
        if (r.json) {
            // Opened at the first match only, so a node with nothing to create gets no \"Create\"
            // array at all. \"Add\" below works the same way.
            if (!open)
                r.w.open("Create", '[');
            open = true;
            r.w.item(o->NEW.group_name != nullptr ? o->NEW.group_name : "");
        } else {
            fprintf(r.out, "CREATE   %s %s%s%s on node %s%s%s with all members.\n", kind_name, blue,
                    or_none(o->NEW.group_name), reset, white, or_unknown(o->host_to_apply_sync), reset);
        }
        o->written = B_TRUE;
    }
    if (open)
        r.w.close(']');
    open = false;
    for (sync_operations_t *o = r.list; o != nullptr; o = o->next) {
        if (o->written || o->object_type != add || !for_node(o, node))
            continue;
        if (r.json) {
            if (!open)
                r.w.open("Add");
            open = true;
            // For an added member the group name sits on the OLD side and the member on the NEW
            // side, whereas a created group has its name on the NEW side.
            r.w.value(o->OLD.group_name != nullptr ? o->OLD.group_name : "",
                      o->NEW.new_val != nullptr ? o->NEW.new_val : "");
        } else {
            fprintf(r.out, "ADD      %s member %s%s%s to group %s%s%s on node %s%s%s\n", kind_name, green,
                    or_none(o->NEW.new_val), reset, blue, or_none(o->OLD.group_name), reset, white,
                    or_unknown(o->host_to_apply_sync), reset);
        }
        o->written = B_TRUE;
    }
    if (open)
        r.w.close();
    if (r.json)
        r.w.close();
}

// One row per property of a target or initiator. secret makes the printing code put a mask in
// place of the value; a new kind that carries a secret must set it.
struct property_kind {
    int kind;
    const char *label;    // text
    const char *key;      // JSON
    int blanks;           // in "Set" and "Add"
    int conflict_blanks;  // in "Conflicts"
    bool secret;
};

// conflict_blanks brings the values in the conflicts block to column 15: \"Chapsecret\" with
// quotes and colon is 13 characters plus 2, \"Auth\" is 7 plus 8. CHAP user and secret have
// separate rows for targets and initiators because their kinds differ.
const property_kind property_kinds[] = {
    {stmf_target_mod_auth, "AUTH", "Auth", 8, 8, false},
    {stmf_target_mod_alias, "ALIAS", "Alias", 7, 7, false},
    {stmf_target_mod_chapuser, "CHAPUSER", "Chapuser", 4, 4, false},
    {stmf_target_mod_chapsecretp, "CHAPSECRET", "Chapsecret", 1, 2, true},
    {stmf_target_add_tpg, "TPG", "TPG", 9, 9, false},
    {stmf_initiator_mod_chapuser, "CHAPUSER", "Chapuser", 4, 4, false},
    {stmf_initiator_mod_chapsecretp, "CHAPSECRET", "Chapsecret", 1, 2, true},
};

const property_kind *property_of(int kind)
{
    for (const auto &p : property_kinds)
        if (p.kind == kind)
            return &p;
    return nullptr;
}

// The properties of one target or initiator for one node: every record
// not yet written; JSON leaves conflicts for their own block.
void properties(report &r, const char *node, const char *name, bool targets)
{
    const char *what = targets ? "Target" : "Initiator";
    // Starts at the head of the list, not at the caller's record, so the properties of one name
    // come out together wherever they stand in the list.
    for (sync_operations_t *o = r.list; o != nullptr; o = o->next) {
        if (o->written || !for_node(o, node) || !lunward_equals(o->initiator_or_target, name))
            continue;
        // The numbers are object_type values and must stay in step with that enumeration. The
        // caller's record that creates the target or initiator is printed by
        // target_initiator_print.
        bool ours = targets ? kind_in(o->object_type, {14, 15, 16, 17, 18, 19}) : kind_in(o->object_type, {21, 22, 23});
        if (!ours)
            continue;
        const property_kind *p = property_of(o->object_type);
        if (r.json) {
            if (o->is_conflict_record)
                continue;
            if (p != nullptr)
                r.w.value(p->key, p->secret ? mask : (o->NEW.new_val != nullptr ? o->NEW.new_val : ""), p->blanks);
        } else if (p != nullptr && o->is_conflict_record) {
            // Text mode prints conflicts in place, among the node's other lines, and notes that
            // one occurred so the explanation is added at the end. Here the new value is shown
            // first, as the local one.
            conflict_occurred = true;
            if (p->secret)
                fprintf(r.out, "%sCONFLICT %s %s CHAPSECRET differs on nodes...%s\n", red, what, name, reset);
            else
                fprintf(r.out, "%sCONFLICT %s %s %s differs on nodes: %s(local):'%s' VS %s(remote):'%s'%s\n", red, what,
                        name, p->label, or_unknown(o->new_val_hostname), or_none(o->NEW.new_val),
                        or_unknown(o->old_val_hostname), or_none(o->OLD.old_val), reset);
        } else if (p != nullptr && o->object_type == stmf_target_add_tpg) {
            fprintf(r.out, "MODIFY   Target %s%s%s to add %sTPG%s %s%s%s on node %s%s%s\n", green, name, reset, white,
                    reset, blue, or_none(o->NEW.group_name), reset, white, or_unknown(o->host_to_apply_sync), reset);
        } else if (p != nullptr) {
            fprintf(r.out, "MODIFY   %s %s%s%s %s%s%s from %s%s%s to %s%s%s on node %s%s%s\n", what, green, name, reset,
                    white, p->label, reset, blue, p->secret ? mask : or_none(o->OLD.old_val), reset, blue,
                    p->secret ? mask : or_none(o->NEW.new_val), reset, white, or_unknown(o->host_to_apply_sync),
                    reset);
        }
        // Also reached when the kind has no row in property_kinds: such a record prints nothing
        // but counts as done, so it is not visited again.
        o->written = B_TRUE;
    }
}

// The first walk takes new targets or initiators together with their properties, the second takes
// changes to existing ones. The order matters: properties() marks what it prints, so settings of a
// new target land under \"Add\" and are gone when \"Set\" is built.
void target_initiator_print(report &r, const char *node, bool targets)
{
    int add_kind = targets ? stmf_target_add : stmf_initiator_add;
    if (r.json)
        r.w.open(targets ? "Targets" : "Initiators");
    bool open = false;
    for (sync_operations_t *o = r.list; o != nullptr; o = o->next) {
        if (o->written || o->object_type != add_kind || !for_node(o, node))
            continue;
        const char *name = o->initiator_or_target != nullptr ? o->initiator_or_target : "";
        o->written = B_TRUE;
        if (r.json) {
            if (!open)
                r.w.open("Add");
            open = true;
            // The name becomes an object that holds its properties, and it stays empty when the
            // list has none for it.
            r.w.open(name);
            properties(r, node, name, targets);
            r.w.close();
        } else {
            fprintf(r.out, "CREATE   %s %s%s%s on host %s%s%s\n", targets ? "Target" : "Initiator", green, name, reset,
                    white, or_unknown(o->host_to_apply_sync), reset);
            properties(r, node, name, targets);
        }
    }
    if (open)
        r.w.close();
    open = false;
    for (sync_operations_t *o = r.list; o != nullptr; o = o->next) {
        bool ours = targets ? kind_in(o->object_type, {13, 14, 15, 16, 17, 18, 19})
                            : kind_in(o->object_type, {20, 21, 22, 23});
        // JSON conflicts are passed over here because properties() would skip them too, and a name
        // with nothing but conflicts would then show as an empty object under \"Set\".
        if (o->written || !ours || !for_node(o, node) || (r.json && o->is_conflict_record))
            continue;
        const char *name = o->initiator_or_target != nullptr ? o->initiator_or_target : "";
        if (r.json) {
            if (!open)
                r.w.open("Set");
            open = true;
            r.w.open(name);
            // Prints every pending property of this name for the node and marks it written. With
            // alias and auth changes for one target, the alias record opens the object and both go
            // in; the walk then finds the auth record already written.
            properties(r, node, name, targets);
            r.w.close();
        } else {
            properties(r, node, name, targets);
        }
    }
    if (open)
        r.w.close();
    if (r.json)
        r.w.close();
}

// JSON only: the conflicts of targets or initiators whose new value is
// this node's.
void conflict_print(report &r, const char *local, bool targets)
{
    // Must run after the node blocks: it takes whatever target or initiator records are still
    // unwritten, which is where the conflicts were left.
    r.w.open(targets ? "Targets" : "Initiators");
    for (sync_operations_t *o = r.list; o != nullptr; o = o->next) {
        bool ours = targets ? kind_in(o->object_type, {13, 14, 15, 16, 17, 18, 19})
                            : kind_in(o->object_type, {20, 21, 22, 23});
        if (o->written || !ours)
            continue;
        const char *name = o->initiator_or_target != nullptr ? o->initiator_or_target : "";
        r.w.open(name);
        // Starting at o is enough, because an earlier unwritten record of this name would already
        // have opened the block itself.
        for (sync_operations_t *c = o; c != nullptr; c = c->next) {
            bool kind = targets ? kind_in(c->object_type, {14, 15, 16, 18}) : kind_in(c->object_type, {21, 23});
            if (c->written || !kind || !c->is_conflict_record || !lunward_equals(c->initiator_or_target, name))
                continue;
            // The result is used without a null check, so every kind listed in the filter above
            // must have a row in property_kinds.
            const property_kind *p = property_of(c->object_type);
            // Shows a difference from this node's side only. If the list holds it in both
            // directions, the record whose new value belongs to the local host is printed as local
            // VS other, and the reverse one is just marked written.
            if (lunward_equals(c->new_val_hostname, local)) {
                std::string text = p->secret ? std::string(or_unknown(c->new_val_hostname)) + ":'" + conflict_mask +
                                                   "' VS " + or_unknown(c->old_val_hostname) + ":'" + conflict_mask + "'"
                                             : std::string(or_unknown(c->new_val_hostname)) + ":'" +
                                                   or_none(c->NEW.new_val) + "' VS " + or_unknown(c->old_val_hostname) +
                                                   ":'" + or_none(c->OLD.old_val) + "'";
                r.w.value(p->key, text.c_str(), p->conflict_blanks);
            }
            c->written = B_TRUE;
        }
        r.w.close();
        // Whatever of this name is left is no conflict of this report.
        for (sync_operations_t *c = o; c != nullptr; c = c->next)
            if (lunward_equals(c->initiator_or_target, name) &&
                (targets ? kind_in(c->object_type, {13, 14, 15, 16, 17, 18, 19}) : kind_in(c->object_type, {20, 21, 22, 23})))
                c->written = B_TRUE;
    }
    r.w.close();
}

// Follows the last node in the text report, and only if a conflict line was printed. The wording
// quotes the check-sync options, so it has to change along with them.
void print_conflict_note(FILE *out)
{
    fprintf(out, "\n%sNote:%s\n", white, reset);
    fprintf(out, "Conflicts highlighted in %sRED%s require  manual intervention as they have values\n", red, reset);
    fprintf(out, "set on both nodes that differ and therefore cannot automatically be adjusted.\n\n");
    fprintf(out, "You can specify which node should be used to apply changes to the other using\n"
                 "-L or -R flag of check-sync combined with the -m option. For example a target\n"
                 "that is common to both nodes, but  has a different alias set on each node can\n"
                 "be resolved by either using the local alias to be applied to the remote node,\n"
                 "option -L, or using the remote alias to  be applied to the local node, option\n"
                 "-R:\n\n");
    fprintf(out, "  Local  alias = sales-target\n  Remote alias = target-for-sales-group\n\n");
    fprintf(out, "Running \"%slunward check-sync -mL%s\" results in:\n\n", white, reset);
    fprintf(out, "  Local  alias = sales-target\n  Remote alias = sales-target\n\n");
    fprintf(out, "Whereas running \"%slunward check-sync -mR%s\" results in:\n\n", white, reset);
    fprintf(out, "  Local  alias = target-for-sales-group\n  Remote alias = target-for-sales-group\n");
}

}  // namespace

// Lets other code preset or clear the flag. Printing a report resets it first, so a value set
// before that is lost.
void lunward_set_conflict_occurred(boolean_t occurred)
{
    conflict_occurred = occurred;
}

boolean_t lunward_get_conflict_occurred(void)
{
    return conflict_occurred ? B_TRUE : B_FALSE;
}

// Prints one block per connection in list order, taking the records whose host_to_apply_sync is
// that node, and in JSON adds the conflicts block afterwards. The written marks stay in the
// caller's list, so a second call with the same list skips what was already printed. handle and
// its lunward_rpc_outbound_data must be set, as both are dereferenced at once.
void lunward_sync_operations_print_data(lunward_handle_t *handle, sync_operations_t *list, FILE *out)
{
    LUNWARD_TRACE_ENTRY();
    conflict_occurred = false;
    report r{handle, list, out, handle->lunward_rpc_outbound_data->options_list.json_output != 0, json_writer{out}};
    if (r.json) {
        r.w.open(nullptr);
        r.w.open("Nodes");
    }
    for (rpc_connections_t *c = handle->rpc_connections; c != nullptr; c = c->next) {
        const char *node = lunward_rpc_connection_get_hostname(c);
        if (r.json) {
            r.w.open(node);
            // lunward_output_meta_data is given no stream, so its block is included only when the
            // report itself goes to stdout.
            if (out == stdout) {
                // Ends the line of the node's opening bracket, since the writer adds no line break
                // around a foreign block. The flushes on both sides keep the two writers' output
                // in order.
                fprintf(out, "\n");
                fflush(out);
                // Root, \"Nodes\" and the node are open here, so the vector holds four levels and
                // tab is 3, the depth at which the node's own members are indented.
                int tab = static_cast<int>(r.w.first.size() - 1);
                lunward_output_meta_data(handle, &tab, B_TRUE, B_FALSE);
                fflush(stdout);
                // The comma this stands for is always followed by a member, because
                // output_defaults opens \"Defaults\" in JSON even when there is nothing to put in
                // it.
                r.w.block_written();
            }
        }
        output_defaults(r, node, false);
        group_print(r, node, "HostGroup", stmf_create_hostgroup, stmf_add_hostgroup_member);
        group_print(r, node, "TargetGroup", stmf_create_targetgroup, stmf_add_targetgroup_member);
        group_print(r, node, "TargetPortalGroup", stmf_create_targetportalgroup, stmf_add_targetportalgroup_member);
        target_initiator_print(r, node, true);
        target_initiator_print(r, node, false);
        if (r.json)
            r.w.close();
    }
    if (r.json) {
        r.w.close();
        r.w.open("Conflicts");
        // With a null node and the conflicts pass on, this picks up the default conflicts that the
        // node blocks left unwritten.
        output_defaults(r, nullptr, true);
        const char *local = lunward_rpc_connection_get_localhost(handle->rpc_connections);
        conflict_print(r, local, true);
        conflict_print(r, local, false);
        // Closes \"Conflicts\", then the root object. The writer puts no line end after the last
        // bracket, so it is added by hand.
        r.w.close();
        r.w.close();
        fprintf(out, "\n");
    } else if (conflict_occurred) {
        print_conflict_note(out);
    }
    fflush(out);
    LUNWARD_TRACE_EXIT();
}
