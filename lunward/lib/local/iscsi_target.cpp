// iSCSI targets: create, modify (bindings, rename, properties), delete and
// list, and the removal of them all.  Every node runs the same change on
// its own configuration; a portal group named by a number from 2 to 65535
// is bound with that number as its tag on every node, so the tags agree.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <strings.h>

#include "lunward/lib/families.h"
#include "lunward/lib/local/iscsi_internal.h"
#include "lunward/lib/scsi_name.h"
#include "lunward/lib/split.h"
#include "lunward/lib/utils.h"
#include "stmf.h"

using namespace lunward_iscsi;

namespace {

// The comparison respects case, so "IQN.1986" is refused. Just the prefix is tested here; the rest
// of the name is judged by it_tgt_create, whose EFAULT create-target reports as an invalid name.
bool valid_target_prefix(const char *name)
{
    return strncmp(name, "iqn.", 4) == 0 || strncmp(name, "eui.", 4) == 0;
}

// Splits and validates a portal-group list: 0, 12 or 22.
int portal_group_words(lunward_handle_t *handle, it_config_t *cfg, const char *text, char ***words)
{
    // The word array stays with the caller, also when validation fails after the split:
    // modify-target frees its remove list on both paths, while apply lists are stored in
    // guard.words. Callers test for an empty list before calling.
    int count = 0;
    int rc = lunward_list_to_array(handle, text, words, &count);
    if (rc != 0)
        return rc;
    return lunward_tpg_validate(handle, cfg, *words);
}

// Binds the target to a portal group with the tag its name gives.
int bind(lunward_handle_t *handle, it_config_t *cfg, it_tgt_t *tgt, const char *word, uint16_t *tag_out)
{
    // The lookup both proves that the group exists and yields the tag, so an unknown name ends in
    // EINVAL before the target is touched. This case is logged here, which is why create-target
    // does not log EINVAL a second time.
    uint16_t tag = 0;
    if (lunward_tpg_lookup(handle, cfg, word, &tag) == nullptr) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%sInvalid tpg-tag %s, tag not defined%s\n", LUNWARD_RED, word, LUNWARD_RESET);
        return EINVAL;
    }
    it_tpgt_t *tpgt = nullptr;
    // it_tpgt_create takes a writable char pointer, so the name is passed as a local copy.
    std::string name = word;
    int rc = it_tpgt_create(cfg, tgt, &tpgt, name.data(), tag);
    // The tag is read back from the new binding because libiscsit may choose another one than was
    // passed in. On failure there is no binding to read, so rc is tested first.
    if (rc == 0 && tag_out != nullptr)
        *tag_out = tpgt->tpgt_tag;
    return rc;
}

// The 24-character time form with its line break, or "unknown".
std::string creation_time(time_t when)
{
    // In the C locale %e pads a one-digit day with a blank, which keeps the length fixed: "Tue Mar
    // 5 09:07:01 2024" is 24 characters, and with the line break and the terminator 26 of the 32
    // bytes are used.
    char text[32];
    struct tm parts;
    if (localtime_r(&when, &parts) == nullptr || strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y\n", &parts) == 0)
        return "unknown";
    return text;
}

// Copies the framework's sessions into records on the target's list. Failure to get the session
// list leaves the entry without records and is not reported, so the target is still listed.
void add_sessions(target_list_t *entry, stmfDevid &devid)
{
    stmfSessionList *sessions = nullptr;
    if (stmfGetSessionList(&devid, &sessions) != 0 || sessions == nullptr)
        return;
    for (uint32_t i = 0; i < sessions->cnt; i++) {
        target_session_list_t *s = lunward_malloc_target_session_list_entry();
        // Leaving the loop instead of returning keeps the records already appended and still
        // reaches stmfFreeMemory below.
        if (s == nullptr)
            break;
        const stmfSession &session = sessions->session[i];
        set_text(&s->initiator, lunward_devid_text(session.initiator));
        set_text(&s->creation_time, creation_time(session.creationTime));
        // An empty alias is stored as "-", so the printers need no case of their own for it.
        set_text(&s->alias, session.alias[0] != '\0' ? session.alias : "-");
        lunward_append_session_list_entry(entry, s);
    }
    stmfFreeMemory(sessions);
}

// The library's record of the target: defaults, its own properties, the
// secret's stored form, its bindings and, unless asked not to, whether its
// port is online and how many sessions it has.
void add_iscsi_data(const lunward_rpc_outbound_data_t *request, const it_config_t *cfg, target_list_t *entry,
                    const std::string &default_alias, const std::string &default_auth)
{
    for (const it_tgt_t *t = cfg->config_tgt_list; t != nullptr; t = t->tgt_next) {
        // Names are matched without regard to case. A target that is not in the iSCSI
        // configuration, such as a fibre-channel one, matches nothing and keeps the values it had
        // when it was allocated.
        if (strcasecmp(t->tgt_name, entry->target) != 0)
            continue;
        // The defaults are stored beside the target's own values and not merged into them, so the
        // printer can still mark an inherited value with "(defaults)".
        set_text(&entry->default_alias, default_alias);
        set_text(&entry->default_auth, default_auth);
        set_text(&entry->auth, text_property(t->tgt_properties, "auth"));
        set_text(&entry->alias, text_property(t->tgt_properties, "alias"));
        set_text(&entry->chapuser, text_property(t->tgt_properties, "targetchapuser"));
        std::string secret = text_property(t->tgt_properties, "targetchapsecret");
        // The word and the stored form come from the same property, which is the pairing that
        // secret_is_set in the printers checks. The secret is not decoded here.
        set_text(&entry->chapsecret, secret.empty() ? "unset" : "set");
        set_text(&entry->chapsecretp, secret);
        for (const it_tpgt_t *b = t->tgt_tpgt_list; b != nullptr; b = b->tpgt_next) {
            group_list_t *g = lunward_malloc_group_list_entry(b->tpgt_tpg_name, b->tpgt_tag);
            if (g != nullptr)
                lunward_append_tpg_target_list_entry(entry, g);
        }
        // The properties and bindings are already filled in at this point; the option skips just
        // the queries for the port state and the session count below.
        if (request->options_list.no_target_session_info)
            continue;
        stmfDevid devid{};
        std::string name = entry->target;
        if (stmfDevidFromIscsiName(name.data(), &devid) != 0)
            continue;
        stmfTargetProperties props;
        // The status is read just after a successful query, since props is not initialised; a
        // failed query counts as offline.
        entry->online = stmfGetTargetProperties(&devid, &props) == 0 && props.status == STMF_TARGET_PORT_ONLINE;
        stmfSessionList *sessions = nullptr;
        // This takes the count alone; the session records themselves come from add_sessions. The
        // list belongs to the caller and must be freed once the count is taken.
        if (stmfGetSessionList(&devid, &sessions) == 0 && sessions != nullptr) {
            entry->sessions = static_cast<int>(sessions->cnt);
            stmfFreeMemory(sessions);
        }
    }
}

}  // namespace

// Works on a loaded copy of the configuration in a fixed order: create the target, bind its portal
// groups, set its properties, commit. An error at one of the earlier steps returns before the
// commit, so a half-built target is not written.
int lunward_local_create_target(lunward_handle_t *handle)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    const char *name = lunward_or_empty(request->target_node_name);
    // The prefix is checked just when a name was given; without one the empty text goes on to
    // it_tgt_create.
    if (name[0] != '\0') {
        flog(FLOG_WRITE | FLOG_DEBUG, "%sCMD: %s %s%s\n", LUNWARD_GREEN, "create-target", name, LUNWARD_RESET);
        if (!valid_target_prefix(name)) {
            flog(FLOG_WRITE | FLOG_DEBUG, "%sInvalid target name %s%s", LUNWARD_RED, name, LUNWARD_RESET);
            return EINVAL;
        }
    } else {
        flog(FLOG_WRITE | FLOG_DEBUG, "%sCMD: %s called%s\n", LUNWARD_GREEN, "create-target", LUNWARD_RESET);
    }
    ConfigGuard guard;
    int rc = lunward_it_config_load(handle, &guard.cfg, "create-target");
    if (rc != 0)
        return rc;
    it_tgt_t *tgt = nullptr;
    // it_tgt_create wants a writable name, so it gets a copy and the request's own text stays
    // untouched.
    std::string target_name = name;
    rc = it_tgt_create(guard.cfg, &tgt, target_name.data());
    const flog_t console = FLOG_WRITE | FLOG_DEBUG | FLOG_STDERR;
    // The known error codes get a message of their own, sent to stderr as well as the log, and
    // each is returned unchanged. Just the success case goes on to the bindings and properties.
    switch (rc) {
    case 0:
        flog(console, "%sCreated target %s in itcfg%s\n", LUNWARD_GREEN, name, LUNWARD_RESET);
        break;
    case EEXIST:
        flog(console, "%s *** iSCSI target %s already configured%s\n", LUNWARD_RED, name, LUNWARD_RESET);
        return rc;
    case E2BIG:
        flog(console, "%s *** Maximum of %d iSCSI targets%s\n", LUNWARD_RED, MAX_TARGETS, LUNWARD_RESET);
        return rc;
    case EFAULT:
        flog(console, "%s *** Invalid iSCSI name %s%s\n", LUNWARD_RED, name, LUNWARD_RESET);
        return rc;
    default:
        flog(console, "%s *** Target create failed: %s%s", LUNWARD_RED, lunward_strerror(rc), LUNWARD_RESET);
        return rc;
    }

    if (!lunward_is_RPC_NULL_value(request->tpgs_to_apply)) {
        if ((rc = portal_group_words(handle, guard.cfg, request->tpgs_to_apply, &guard.words)) != 0)
            return rc;
        // A first word of "default" means no explicit bindings, so the whole list is skipped,
        // including words after it. A new target has no bindings to remove, unlike in
        // modify-target.
        if (guard.words[0] != nullptr && strcmp(guard.words[0], "default") != 0) {
            for (char **w = guard.words; *w != nullptr; w++) {
                if ((rc = bind(handle, guard.cfg, tgt, *w, nullptr)) != 0) {
                    if (rc != EINVAL)
                        flog(FLOG_DEBUG, "%s failed creating target portal group tag for %s: %s (it_tpgt_create)%s",
                             LUNWARD_RED, name, lunward_strerror(rc), LUNWARD_RESET);
                    return rc;
                }
            }
        }
    }
    if ((rc = lunward_itadm_args_to_nvlist(handle, &guard.props, nullptr, CREATE_OR_MODIFY_TARGET_CMD)) != 0)
        return rc;
    // Null properties mean the request set none, and the target is then committed without them.
    if (guard.props != nullptr && (rc = lunward_set_target_properties(guard.cfg, tgt, guard.props)) != 0)
        return rc;
    rc = lunward_it_config_commit(handle, guard.cfg);
    queue_event(request, "target", "lunward_local_create_target");
    return rc;
}

// Applies the changes to the loaded configuration in this order: remove bindings, replace
// bindings, rename, set properties. The flag "changed" records whether any step did something, and
// the single commit at the end writes them together; an error on the way returns without
// committing.
int lunward_local_modify_target(lunward_handle_t *handle)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    const char *name = lunward_or_empty(request->target_node_name);
    const char *new_name = lunward_or_empty(request->new_target_node_name);
    flog(FLOG_WRITE | FLOG_DEBUG | FLOG_STDERR | FLOG_STDOUT, "%sCMD: %s %s%s\n", LUNWARD_GREEN, "modify-target", name,
         LUNWARD_RESET);
    ConfigGuard guard;
    int rc = lunward_it_config_load(handle, &guard.cfg, "modify-target");
    if (rc != 0)
        return rc;
    it_tgt_t *tgt = nullptr;
    for (it_tgt_t *t = guard.cfg->config_tgt_list; t != nullptr; t = t->tgt_next) {
        // One pass finds the target and looks for a clash with the new name. The comparison
        // ignores case and includes the target itself, so a new name that differs from the old one
        // just in case is refused as existing.
        if (new_name[0] != '\0' && strcasecmp(t->tgt_name, new_name) == 0) {
            flog(FLOG_WRITE | FLOG_DEBUG | FLOG_STDOUT, "%sA target with name %s already exists%s", LUNWARD_RED,
                 new_name, LUNWARD_RESET);
            return EINVAL;
        }
        if (strcasecmp(t->tgt_name, name) == 0)
            tgt = t;
    }
    if (tgt == nullptr) {
        flog(FLOG_WRITE | FLOG_DEBUG | FLOG_STDOUT, "%sInvalid target specified for %s%s\n", LUNWARD_RED,
             "modify-target", LUNWARD_RESET);
        return EINVAL;
    }
    bool changed = false;

    if (!lunward_is_RPC_NULL_value(request->tpgs_to_remove)) {
        char **words = nullptr;
        rc = portal_group_words(handle, guard.cfg, request->tpgs_to_remove, &words);
        if (rc != 0) {
            lunward_free_split(words);
            return rc;
        }
        for (it_tpgt_t *b = tgt->tgt_tpgt_list; b != nullptr;) {
            // The next binding is fetched before the delete, because b must not be read once
            // it_tpgt_delete has removed it.
            it_tpgt_t *next = b->tpgt_next;
            for (char **w = words; *w != nullptr; w++) {
                // A matched word is blanked so that it removes one binding and is passed over
                // afterwards. The message is logged before the delete because it prints a name
                // held in b, and the break keeps the inner loop from comparing against b again.
                if ((*w)[0] != '\0' && strcmp(*w, b->tpgt_tpg_name) == 0) {
                    flog(FLOG_WRITE | FLOG_DEBUG, "TPG '%s' to be removed from target\n", b->tpgt_tpg_name);
                    (*w)[0] = '\0';
                    it_tpgt_delete(guard.cfg, tgt, b);
                    changed = true;
                    break;
                }
            }
            b = next;
        }
        lunward_free_split(words);
    }

    // The list states the full set of bindings wanted, not additions. With groups 2 and 3 bound
    // and "3,4" requested, 2 is deleted, 3 is kept and its word blanked, and the last loop binds
    // the remaining word 4.
    if (!lunward_is_RPC_NULL_value(request->tpgs_to_apply)) {
        if ((rc = portal_group_words(handle, guard.cfg, request->tpgs_to_apply, &guard.words)) != 0)
            return rc;
        if (guard.words[0] != nullptr && strcmp(guard.words[0], "default") == 0) {
            flog(FLOG_DEBUG, "Default entry detected - just deleting all TPG's\n");
            // Blanking the words makes both loops below do the right thing without a special case:
            // no binding finds a match, so all are deleted, and no word is left to add.
            for (char **w = guard.words; *w != nullptr; w++)
                (*w)[0] = '\0';
        } else {
            flog(FLOG_DEBUG, "Searching target TPG list for exiting members to keep.\n");
        }
        for (it_tpgt_t *b = tgt->tgt_tpgt_list; b != nullptr;) {
            it_tpgt_t *next = b->tpgt_next;
            bool keep = false;
            for (char **w = guard.words; *w != nullptr && !keep; w++) {
                if ((*w)[0] != '\0' && strcmp(*w, b->tpgt_tpg_name) == 0) {
                    // Keeping an existing binding leaves its tag as it is and does not set
                    // "changed", so asking for the set already in place causes no commit by
                    // itself.
                    flog(FLOG_DEBUG, "TPG '%s' is already bound to target: %s\n", b->tpgt_tpg_name, tgt->tgt_name);
                    (*w)[0] = '\0';
                    keep = true;
                }
            }
            if (!keep) {
                flog(FLOG_DEBUG, "TPG '%s' being removed from target: %s\n", b->tpgt_tpg_name, tgt->tgt_name);
                it_tpgt_delete(guard.cfg, tgt, b);
                changed = true;
            }
            b = next;
        }
        // Deletions come before additions, so the bindings dropped above are already gone when the
        // new ones are created.
        for (char **w = guard.words; *w != nullptr; w++) {
            if ((*w)[0] == '\0')
                continue;
            // This tag serves the log message alone; bind looks the tag up again for itself.
            uint16_t tag = 0;
            lunward_tag_name_to_num(handle, *w, &tag);
            flog(FLOG_DEBUG, "TPG '%s' being added to target: %s, with tag number %d\n", *w, tgt->tgt_name, tag);
            rc = bind(handle, guard.cfg, tgt, *w, nullptr);
            if (rc != 0) {
                if (rc == E2BIG)
                    flog(FLOG_WRITE | FLOG_DEBUG, "Error, no portal tag available\n");
                else
                    flog(FLOG_WRITE | FLOG_DEBUG, "Could not add target portal group tag %s: %s", *w,
                         lunward_strerror(rc));
                return rc;
            }
            changed = true;
        }
    }

    if (new_name[0] != '\0') {
        changed = true;
        // The old name is copied and handed over before the field is overwritten, since the
        // properties are built from the arguments while the target still bears that name.
        std::string old_name = tgt->tgt_name;
        if ((rc = lunward_itadm_args_to_nvlist(handle, &guard.props, old_name.c_str(), CREATE_OR_MODIFY_TARGET_CMD)) != 0)
            return rc;
        // strncpy writes at most one byte less than the field holds, and the zeroed last byte ends
        // the text. A name that does not fit is cut to that length.
        memset(tgt->tgt_name, 0, sizeof tgt->tgt_name);
        strncpy(tgt->tgt_name, new_name, sizeof tgt->tgt_name - 1);
    } else if ((rc = lunward_itadm_args_to_nvlist(handle, &guard.props, nullptr, CREATE_OR_MODIFY_TARGET_CMD)) != 0) {
        return rc;
    }
    if (guard.props != nullptr) {
        if ((rc = lunward_set_target_properties(guard.cfg, tgt, guard.props)) != 0)
            return rc;
        changed = true;
    }
    // A request that changes nothing returns success without writing the configuration or queueing
    // an event.
    if (!changed)
        return 0;
    queue_event(request, "target", "lunward_local_modify_target");
    return lunward_it_config_commit(handle, guard.cfg);
}

// Finds the target by name, deletes it and commits. A null name is refused before the
// configuration is loaded, and a name that is not found gives EINVAL without a commit.
int lunward_local_delete_target(lunward_handle_t *handle)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    if (request->target_node_name == nullptr) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%sdelete target called with NULL target name%s\n", LUNWARD_RED, LUNWARD_RESET);
        return EINVAL;
    }
    const char *name = request->target_node_name;
    flog(FLOG_WRITE | FLOG_DEBUG, "%sCMD: %s %s%s\n", LUNWARD_GREEN, "delete-target", name, LUNWARD_RESET);
    ConfigGuard guard;
    int rc = lunward_it_config_load(handle, &guard.cfg, "delete-target");
    if (rc != 0)
        return rc;
    for (it_tgt_t *t = guard.cfg->config_tgt_list; t != nullptr; t = t->tgt_next) {
        lunward_print_iscsi_tgt(handle, t);
        // Targets ahead of the match are just printed through lunward_print_iscsi_tgt. The match
        // ends the function on each path, so the loop does not step on from a deleted node.
        if (strcasecmp(t->tgt_name, name) != 0)
            continue;
        // Without force libiscsit refuses to delete a target that is still online; that error is
        // logged and returned, and nothing is committed.
        rc = it_tgt_delete(guard.cfg, t, request->options_list.force ? B_TRUE : B_FALSE);
        if (rc != 0) {
            flog(FLOG_WRITE | FLOG_DEBUG, "%sfailed deleting target %s: %s%s\n", LUNWARD_RED, name,
                 lunward_strerror(rc), LUNWARD_RESET);
            return rc;
        }
        rc = lunward_it_config_commit(handle, guard.cfg);
        queue_event(request, "target", "lunward_local_delete_target");
        return rc;
    }
    flog(FLOG_WRITE | FLOG_DEBUG, "%sunable to locate target %s%s\n", LUNWARD_RED, name, LUNWARD_RESET);
    return EINVAL;
}

// Walks the targets known to the STMF framework rather than those in the iSCSI configuration,
// which is why fibre-channel ports are listed too. The configuration is loaded for the defaults
// and for the details that add_iscsi_data merges into matching entries.
int lunward_local_list_target(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    const char *filter = lunward_or_empty(request->target_node_name);
    flog(FLOG_WRITE | FLOG_DEBUG, "%sCMD: %s - target node name '%s'%s\n", LUNWARD_GREEN, "list-target",
         filter[0] != '\0' ? filter : "unset", LUNWARD_RESET);
    ConfigGuard guard;
    int rc = lunward_it_config_load(handle, &guard.cfg, "list-target");
    if (rc != 0)
        return rc;
    // Read once before the loop, since the same defaults are copied into each matching entry.
    const std::string default_alias = text_property(guard.cfg->config_global_properties, "alias");
    const std::string default_auth = text_property(guard.cfg->config_global_properties, "auth");

    stmfDevidList *targets = nullptr;
    // With no target list to walk, the reply is left as it came and the result is 0.
    if (stmfGetTargetList(&targets) != 0 || targets == nullptr)
        return 0;
    for (uint32_t i = 0; i < targets->cnt; i++) {
        std::string name = lunward_devid_text(targets->devid[i]);
        // The name is cut to the framework's identifier length before it is compared with the
        // filter, so the filter sees the same text that the entry will hold.
        if (name.size() > STMF_IDENT_LENGTH)
            name.resize(STMF_IDENT_LENGTH);
        if (filter[0] != '\0' && strcasecmp(filter, name.c_str()) != 0)
            continue;
        target_list_t *entry = lunward_malloc_target_list_entry(name.c_str());
        if (entry == nullptr) {
            LUNWARD_ISCSI_ALLOC_ERROR();
            // The break still reaches stmfFreeMemory below, and the entries appended so far remain
            // in the reply.
            break;
        }
        stmfTargetProperties props;
        // props is uninitialised until this call succeeds, so its fields are copied just then; a
        // failed query still leaves the target listed by name.
        if (stmfGetTargetProperties(&targets->devid[i], &props) == 0) {
            set_text(&entry->target_alias, props.alias);
            set_text(&entry->target_provider_name, props.providerName);
            entry->target_status = props.status;
            entry->target_protocol = props.protocol;
        }
        if (!request->options_list.no_target_session_info)
            add_sessions(entry, targets->devid[i]);
        // Runs after the framework's data and writes other fields of the entry, which is appended
        // to the reply once both are in.
        add_iscsi_data(request, guard.cfg, entry, default_alias, default_auth);
        lunward_append_target_list_entry(reply, entry);
    }
    stmfFreeMemory(targets);
    return rc;
}

// Deletes each configured target in memory and commits once at the end. A target that cannot be
// deleted is logged and the loop goes on to the next, so the returned code is that of the commit
// and not of the single deletes.
int lunward_local_delete_all_targets(lunward_handle_t *handle)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    ConfigGuard guard;
    int rc = lunward_it_config_load(handle, &guard.cfg, "delete-target");
    if (rc != 0)
        return rc;
    for (it_tgt_t *t = guard.cfg->config_tgt_list; t != nullptr;) {
        // Both the next node and the name are saved before the delete: after it t must not be
        // read, yet the loop and the error message still need them.
        it_tgt_t *next = t->tgt_next;
        flog(FLOG_DEBUG, "delete-all-targets(): target is %s\n", t->tgt_name);
        std::string name = t->tgt_name;
        rc = it_tgt_delete(guard.cfg, t, request->options_list.force ? B_TRUE : B_FALSE);
        if (rc != 0)
            flog(FLOG_WRITE | FLOG_DEBUG, "%sfailed deleting target %s: %s%s\n", LUNWARD_RED, name.c_str(),
                 lunward_strerror(rc), LUNWARD_RESET);
        t = next;
    }
    return lunward_it_config_commit(handle, guard.cfg);
}
