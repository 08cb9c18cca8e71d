// The printers of the iSCSI defaults, targets and initiators: text in the
// administrator's familiar layouts, JSON, and the save form of the globals
// save files.  Secrets travel in the library's stored (base64) form; they
// are decoded for display only when the user asks with -X, and the save
// form keeps the stored form so a restore can hand it back unchanged.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "lunward/lib/base64.h"
#include "lunward/lib/families.h"
#include "lunward/lib/local/printer_frame.h"
#include "lunward/lib/local/printers.h"
#include "lunward/lib/utils.h"

using namespace lunward_printer;

namespace {

// Stands for an empty value in the text listing of the defaults and in the save form of the
// targets. It is ordinary text in the output, so whatever reads a save file has to take it as "no
// value" and not as an alias or a group name.
const char *const NONE = "<none>";

// Hands back either the caller's own pointer or the constant NONE, so the result lives as long as
// the argument does and must not be freed.
const char *or_none(const char *text)
{
    return lunward_is_RPC_NULL_value(text) ? NONE : text;
}

// The decoder's buffer is freed here, so its text is first copied into a string; a null result
// becomes an empty string. Callers get the plain secret by value, and those that take c_str() of
// the temporary must be done with it within the same full expression.
std::string decoded(const char *stored)
{
    char *plain = lunward_decode_base64_password(stored);
    std::string text = plain != nullptr ? plain : "";
    free(plain);
    return text;
}

// Both halves of the record must agree: the word is exactly "set" and a stored form is present.
// For targets, add_iscsi_data in iscsi_target.cpp fills the two from one property, so they read
// "set" with the stored text or "unset" with an empty one. A null word counts as not set.
bool secret_is_set(const char *word, const char *stored)
{
    return word != nullptr && strcmp(word, "set") == 0 && !lunward_is_RPC_NULL_value(stored);
}

// A fibre-channel target: a name of at least 5 characters beginning "wwn.".
bool is_fc_target(const char *name)
{
    // The prefix is compared without regard to case, so "WWN.2100" passes, while a bare "wwn." has
    // just 4 characters and fails. A null name gives false.
    return name != nullptr && strlen(name) >= 5 && strncasecmp(name, "wwn.", 4) == 0;
}

// Walks the session records, so each call costs one pass over the list. This is a different source
// from the sessions field, which add_iscsi_data sets separately and just for targets found in the
// iSCSI configuration.
int session_count(const target_list_t *target)
{
    int n = 0;
    for (const target_session_list_t *s = target->target_session_list; s != nullptr; s = s->next)
        n++;
    return n;
}

// The creation time up to its first line break, "unknown" when empty.
std::string logged_in_since(const char *when)
{
    if (lunward_is_RPC_NULL_value(when))
        return "unknown";
    std::string text = when;
    // Without a line break find gives npos, and substr then keeps the whole text. The cut keeps a
    // raw break out of the JSON value: "Tue Mar  5 09:07:01 2024\n" loses its last character.
    return text.substr(0, text.find('\n'));
}

// A name list that is not null means the request asked for particular entries. The target and
// initiator printers pair this with their printed count to tell "nothing matched" from "nothing
// exists".
bool filtered(const lunward_handle_t *handle)
{
    return handle->lunward_rpc_outbound_data->generic_print_name_list != nullptr;
}

// Walks a fixed table so that the keys come out in the same order each time. An empty value drops
// its whole line, unlike lunward_backup_targets, which writes the key with NONE. The RADIUS secret
// goes out as stored, without passing through decoded().
void backup_defaults(FILE *save, const defaults_t *d)
{
    const struct {
        const char *key;
        const char *value;
    } lines[] = {{"alias", d->alias},          {"auth", d->auth_method}, {"radiusserver", d->radius_server},
                 {"radiussecret", d->radius_secret}, {"isns", d->isns},       {"isnsserver", d->isns_server}};
    for (const auto &line : lines)
        if (!lunward_is_RPC_NULL_value(line.value))
            fprintf(save, "%s=%s\n", line.key, line.value);
}

// The group and its initiator line are written even for an empty name, but the chapu and chaps
// lines appear just when there is a value. The chaps line carries the stored form, and the word
// "set" by itself is not enough to produce it.
void backup_initiator(FILE *save, const initiator_list_t *i)
{
    fprintf(save, "#\n# Initiator [%s] details\n#\n", lunward_or_empty(i->initiator));
    fprintf(save, "BeginGroup\n");
    fprintf(save, "initiator=%s\n", lunward_or_empty(i->initiator));
    if (!lunward_is_RPC_NULL_value(i->chapuser))
        fprintf(save, "chapu=%s\n", i->chapuser);
    if (secret_is_set(i->chapsecret, i->chapsecretp))
        fprintf(save, "chaps=%s\n", i->chapsecretp);
    fprintf(save, "EndGroup\n#\n");
}

// Builds the verbose JSON entry of one target, keyed by the target's name. Text that C++ strings
// provide for a single member is passed as c_str() of a temporary, which lives until that
// push_back statement ends.
Node target_object(const lunward_handle_t *handle, const target_list_t *t)
{
    Node object = Node::container(Node::Object, lunward_or_empty(t->target));
    auto &c = object.children;
    c.push_back(Node::text("Name", 14, t->target));
    c.push_back(Node::text("OperationalStatus", 1, lunward_get_target_status(t->target_status, B_FALSE)));
    c.push_back(Node::text("ProviderName", 6, t->target_provider_name));
    c.push_back(Node::text("Alias", 13, t->target_alias));
    c.push_back(Node::text("Auth", 14, t->auth));
    c.push_back(Node::text("TargetChapUser", 4, t->chapuser));
    // The word "unset" is turned into an empty value here; another word, such as "set", passes
    // through unchanged, and null becomes empty.
    c.push_back(Node::text("TargetChapSecret", 2,
                           t->chapsecret != nullptr && strcmp(t->chapsecret, "unset") == 0 ? "" : lunward_or_empty(t->chapsecret)));
    // The member for the plain secret exists just when the user asked to see it. When asked for
    // but not set, it is present and empty, so its presence tells nothing about the secret.
    if (options(handle).show_secret)
        c.push_back(Node::text("TargetChapSecretV", 1,
                               secret_is_set(t->chapsecret, t->chapsecretp) ? decoded(t->chapsecretp).c_str() : ""));
    c.push_back(Node::text("Protocol", 10, lunward_get_target_protocol(t->target_protocol)));
    Node tags = Node::container(Node::Object, "TpgTags");
    // The group name is the key and the tag is the value, so a group named 3 bound with tag 3
    // becomes a member "3" with the value 3. A target without bindings gets an empty object.
    for (const group_list_t *g = t->tpg_list; g != nullptr; g = g->next)
        tags.children.push_back(Node::text(lunward_or_empty(g->group_name), 1, std::to_string(g->tpg_tag).c_str()));
    c.push_back(tags);
    c.push_back(Node::text("SessionCount", 6, std::to_string(session_count(t)).c_str()));
    Node sessions = Node::container(Node::Object, "Sessions");
    int n = 0;
    for (const target_session_list_t *s = t->target_session_list; s != nullptr; s = s->next) {
        // Sessions have no key of their own in the record, so they are numbered by position from
        // "0". The number depends on list order and does not identify a session from one listing
        // to the next.
        Node session = Node::container(Node::Object, std::to_string(n++));
        session.children.push_back(Node::text("Initiator", 1, s->initiator));
        session.children.push_back(Node::text("Alias", 1, s->alias));
        session.children.push_back(Node::text("LoggedInSince", 1, logged_in_since(s->creation_time).c_str()));
        sessions.children.push_back(session);
    }
    c.push_back(sessions);
    return object;
}

// Without verbose one line per target is the whole output. The verbose part counts the sessions
// first and then walks the same list again to print them, so the count and the entries below it
// agree.
void target_stmfadm_text(const lunward_handle_t *handle, const target_list_t *t)
{
    printf("Target: %s\n", lunward_or_empty(t->target));
    if (!options(handle).verbose)
        return;
    printf("    %-18s: %s\n", "Operational Status", lunward_get_target_status(t->target_status, B_FALSE));
    printf("    %-18s: %s\n", "Provider Name", lunward_or_empty(t->target_provider_name));
    printf("    %-18s: %s\n", "Alias", lunward_or_empty(t->target_alias));
    printf("    %-18s: %s\n", "Protocol", lunward_get_target_protocol(t->target_protocol));
    printf("    %-18s: %d\n", "Sessions", session_count(t));
    for (const target_session_list_t *s = t->target_session_list; s != nullptr; s = s->next) {
        printf("        %s%s\n", "Initiator: ", lunward_or_empty(s->initiator));
        printf("            %s%s\n", "Alias: ", lunward_or_empty(s->alias));
        // The format has no line break because a formatted creation time ends in its own; the
        // fallback word therefore brings one too. The JSON form strips that break through
        // logged_in_since instead.
        printf("            %s%s", "Logged in since: ",
               lunward_is_RPC_NULL_value(s->creation_time) ? "unknown\n" : s->creation_time);
    }
}

// One row per target, to which verbose adds the property lines. The row relies on the column
// widths of the heading that lunward_print_targets prints, 61, 9 and 9, so the two must change
// together.
void target_itadm_text(const lunward_handle_t *handle, const target_list_t *t)
{
    const char *name = lunward_or_empty(t->target);
    bool fc = is_fc_target(name);
    // A fibre-channel target takes its state from the numeric port status, in lower case to match
    // the column. The others use the online flag, which add_iscsi_data sets for targets in the
    // iSCSI configuration.
    const char *state = fc ? lunward_get_target_status(t->target_status, B_TRUE) : (t->online ? "online" : "offline");
    // A name of 61 or more characters fills the column and leaves no padding, so a tab separates
    // it from the state. At 60 characters the padding still gives one blank.
    printf("%-61s%s", name, strlen(name) >= 61 ? "\t" : "");
    printf("%-9s%-9d\n", state, t->sessions);
    if (!options(handle).verbose)
        return;
    // These properties belong to the iSCSI configuration, so a fibre-channel target gets the same
    // five labels with a fixed placeholder, which keeps the layout equal for both kinds.
    if (fc) {
        for (const char *label : {"alias:", "auth:", "targetchapuser:", "targetchapsecret:", "tpg-tags:"})
            printf("\t%-20s\t%s\n", label, "unset-for-fc-target");
        return;
    }
    // The target's own alias wins, then the default alias with a mark that it is inherited, then
    // "-". The two values are kept apart in the record so that this mark can be made.
    if (!lunward_is_RPC_NULL_value(t->alias))
        printf("\t%-20s\t%s\n", "alias:", t->alias);
    else if (!lunward_is_RPC_NULL_value(t->default_alias))
        printf("\t%-20s\t%s (defaults)\n", "alias:", t->default_alias);
    else
        printf("\t%-20s\t%s\n", "alias:", "-");
    if (!lunward_is_RPC_NULL_value(t->auth))
        printf("\t%-20s\t%s\n", "auth:", t->auth);
    else
        printf("\t%-20s\t%s %s\n", "auth:", lunward_or_empty(t->default_auth), "(defaults)");
    printf("\t%-20s\t%s\n", "targetchapuser:", lunward_is_RPC_NULL_value(t->chapuser) ? "-" : t->chapuser);
    // The decoded text is kept in a named string because it is used in the later printf. When it
    // is empty the line still ends in the blank that separates it from the word.
    std::string shown = options(handle).show_secret && !lunward_is_RPC_NULL_value(t->chapsecretp)
                            ? decoded(t->chapsecretp)
                            : "";
    printf("\t%-20s\t%s %s\n", "targetchapsecret:", lunward_or_empty(t->chapsecret), shown.c_str());
    printf("\t%-20s\t", "tpg-tags:");
    // No bindings of its own is shown as "default", the same word that create-target and
    // modify-target accept in a portal-group list for that state.
    if (t->tpg_list == nullptr) {
        printf("default\n");
        return;
    }
    // Testing for the head of the list puts commas between entries but not before the first:
    // groups 2 and 3 print as "2 = 2,3 = 3".
    for (const group_list_t *g = t->tpg_list; g != nullptr; g = g->next)
        printf("%s%s = %d", g == t->tpg_list ? "" : ",", lunward_or_empty(g->group_name), g->tpg_tag);
    printf("\n");
}

}  // namespace

// Turns the numeric port status that list-target stores in target_status into a word. The flag
// changes just the capital letter, and a number outside 5 to 8 gives "unknown" in either form. The
// results are string literals and must not be freed.
const char *lunward_get_target_status(int status, boolean_t lower_case)
{
    switch (status) {
    case 5: return lower_case ? "offline" : "Offline";
    case 6: return lower_case ? "offlining" : "Offlining";
    case 7: return lower_case ? "online" : "Online";
    case 8: return lower_case ? "onlining" : "Onlining";
    default: return "unknown";
    }
}

// The numbers have a gap: 1 to 3 fall to "unknown", as does everything outside the listed cases.
// The result is a string literal.
const char *lunward_get_target_protocol(int protocol)
{
    switch (protocol) {
    case 0: return "Fibre Channel";
    case 4: return "SRP";
    case 5: return "iSCSI";
    case 6: return "SAS";
    default: return "unknown";
    }
}

// Writes one target as a group with all of its keys, putting NONE where there is no value, so a
// reader can count on finding each key. A secret whose word is not "set" is also saved as NONE,
// even if a stored form is present.
void lunward_backup_targets(FILE *save, const target_list_t *t)
{
    fprintf(save, "#\n# Target [%s] details\n#\n", lunward_or_empty(t->target));
    fprintf(save, "BeginGroup\n");
    fprintf(save, "target=%s\n", lunward_or_empty(t->target));
    fprintf(save, "alias=%s\n", or_none(t->alias));
    fprintf(save, "auth=%s\n", or_none(t->auth));
    fprintf(save, "chapu=%s\n", or_none(t->chapuser));
    fprintf(save, "chaps=%s\n", secret_is_set(t->chapsecret, t->chapsecretp) ? t->chapsecretp : NONE);
    // Just the group names are saved, for example "tpg=2,3", without their tags. On a later create
    // or modify, bind in iscsi_target.cpp looks the tag up again from the name.
    std::string tpgs;
    for (const group_list_t *g = t->tpg_list; g != nullptr; g = g->next)
        tpgs += (tpgs.empty() ? "" : ",") + std::string(lunward_or_empty(g->group_name));
    fprintf(save, "tpg=%s\n", tpgs.empty() ? NONE : tpgs.c_str());
    fprintf(save, "EndGroup\n");
}

// The save file takes precedence over JSON, and JSON over text. A null reply prints nothing, and
// null defaults print a message to stderr; both still return 0, so the result does not tell a
// caller whether anything was printed.
int lunward_print_defaults(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *save, int level,
                           boolean_t part_of_multi_block)
{
    if (reply == nullptr)
        return 0;
    const defaults_t *d = reply->defaults;
    if (d == nullptr) {
        fprintf(stderr, "defaults structure is NULL!\n");
        return 0;
    }
    if (save != nullptr) {
        backup_defaults(save, d);
        return 0;
    }
    // The defaults carry no "set" word as targets do, so the presence of the stored form decides
    // what is shown as set.
    const bool stored_secret = !lunward_is_RPC_NULL_value(d->radius_secret);
    const bool show = options(handle).show_secret;
    if (json(handle)) {
        Node member = Node::container(Node::Object, "Defaults");
        auto &c = member.children;
        c.push_back(Node::text("Alias", 9, d->alias));
        c.push_back(Node::text("Auth", 10, d->auth_method));
        c.push_back(Node::text("RadiusServer", 2, d->radius_server));
        c.push_back(Node::text("RadiusSecret", 2, stored_secret ? "set" : ""));
        // Unlike TargetChapSecretV in the target entry, this member is left out altogether when
        // there is no secret.
        if (show && stored_secret)
            c.push_back(Node::text("RadiusSecretV", 1, decoded(d->radius_secret).c_str()));
        c.push_back(Node::text("ISNS", 10, d->isns));
        c.push_back(Node::text("ISNSServer", 4, d->isns_server));
        emit(member, level, part_of_multi_block);
        return 0;
    }
    text_header(handle, reply);
    printf("%s:         %s\n", "alias", or_none(d->alias));
    printf("%s:          %s\n", "auth", or_none(d->auth_method));
    printf("%s:  %s\n", "radiusserver", or_none(d->radius_server));
    if (show && stored_secret)
        printf("%s:  %s [%s]\n", "radiussecret", "set", decoded(d->radius_secret).c_str());
    else
        printf("%s:  %s\n", "radiussecret", stored_secret ? "set" : "unset");
    printf("%s:          %s\n", "isns", lunward_or_empty(d->isns));
    printf("%s:    %s\n", "isnsserver", or_none(d->isns_server));
    return 0;
}

// Chooses the output as lunward_print_defaults does: save form, then JSON, then text. Each branch
// applies the same name filter, but just the text branch can return ENOENT; saving or emitting
// JSON for names that match nothing returns 0.
int lunward_print_targets(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *save, int level,
                          boolean_t part_of_multi_block)
{
    if (reply == nullptr)
        return 0;
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    auto wanted = [&](const target_list_t *t) {
        return lunward_name_in_generic_print_name_list(request, lunward_or_empty(t->target));
    };
    if (save != nullptr) {
        for (const target_list_t *t = reply->target_list; t != nullptr; t = t->next)
            if (wanted(t))
                lunward_backup_targets(save, t);
        return 0;
    }
    const options_list_t &opts = options(handle);
    if (json(handle)) {
        // The container kind follows the children: verbose adds objects keyed by target name, the
        // short form adds bare names to a list.
        Node member = Node::container(opts.verbose ? Node::Object : Node::List, "Targets");
        for (const target_list_t *t = reply->target_list; t != nullptr; t = t->next) {
            if (!wanted(t))
                continue;
            if (opts.verbose)
                member.children.push_back(target_object(handle, t));
            else
                member.children.push_back(Node::text("", 0, t->target));
        }
        emit(member, level, part_of_multi_block);
        return 0;
    }
    text_header(handle, reply);
    int printed = 0;
    for (const target_list_t *t = reply->target_list; t != nullptr; t = t->next) {
        if (!wanted(t))
            continue;
        if (opts.stmfadm_output_style) {
            target_stmfadm_text(handle, t);
        } else {
            // The heading waits for the first match, so a filter that matches nothing prints no
            // column heading. The stmfadm style has none.
            if (printed == 0)
                printf("%-61s%-9s%-9s\n", "TARGET NAME", "STATE", "SESSIONS");
            target_itadm_text(handle, t);
        }
        printed++;
    }
    // An empty result is an error just when names were asked for; with no filter, having no
    // targets is a normal answer of 0.
    return filtered(handle) && printed == 0 ? ENOENT : 0;
}

// Follows the same branches and name filter as lunward_print_targets, but the text form is one
// line per initiator whether or not verbose is set. Verbose affects just the JSON shape here, and
// the JSON has no member for the plain secret.
int lunward_print_initiators(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply, FILE *save, int level,
                             boolean_t part_of_multi_block)
{
    if (reply == nullptr)
        return 0;
    lunward_rpc_outbound_data_t *request = handle->lunward_rpc_outbound_data;
    auto wanted = [&](const initiator_list_t *i) {
        return lunward_name_in_generic_print_name_list(request, lunward_or_empty(i->initiator));
    };
    if (save != nullptr) {
        for (const initiator_list_t *i = reply->initiator_list; i != nullptr; i = i->next)
            if (wanted(i))
                backup_initiator(save, i);
        return 0;
    }
    const options_list_t &opts = options(handle);
    if (json(handle)) {
        Node member = Node::container(opts.verbose ? Node::Object : Node::List, "Initiators");
        for (const initiator_list_t *i = reply->initiator_list; i != nullptr; i = i->next) {
            if (!wanted(i))
                continue;
            if (!opts.verbose) {
                member.children.push_back(Node::text("", 0, i->initiator));
                continue;
            }
            Node object = Node::container(Node::Object, lunward_or_empty(i->initiator));
            object.children.push_back(Node::text("Name", 7, i->initiator));
            object.children.push_back(Node::text("ChapUser", 3, i->chapuser));
            object.children.push_back(Node::text(
                "ChapSecret", 1, i->chapsecret != nullptr && strcmp(i->chapsecret, "unset") == 0 ? "" : i->chapsecret));
            member.children.push_back(object);
        }
        emit(member, level, part_of_multi_block);
        return 0;
    }
    text_header(handle, reply);
    int printed = 0;
    for (const initiator_list_t *i = reply->initiator_list; i != nullptr; i = i->next) {
        if (!wanted(i))
            continue;
        printf("Initiator: %s", lunward_or_empty(i->initiator));
        printf(", chapuser = %s, chapsecret = %s", lunward_or_empty(i->chapuser), lunward_or_empty(i->chapsecret));
        // The secret is decoded in the text form alone, after the check that both the word and the
        // stored form say it is set; the brackets are left out otherwise.
        if (opts.show_secret && secret_is_set(i->chapsecret, i->chapsecretp))
            printf(" [%s]", decoded(i->chapsecretp).c_str());
        printf("\n");
        printed++;
    }
    // The names come as the generic print names, as for list-target.
    return filtered(handle) && printed == 0 ? ENOENT : 0;
}
