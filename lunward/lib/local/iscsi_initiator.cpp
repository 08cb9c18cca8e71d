// Initiator records (the CHAP user and secret a target expects from a
// named initiator) and the node's global iSCSI defaults.  Lists hand on the
// secrets in the library's stored form only, so that a globals backup can
// re-create them; nothing here writes a secret to the log.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "lunward/lib/families.h"
#include "lunward/lib/local/iscsi_internal.h"
#include "lunward/lib/split.h"
#include "lunward/lib/utils.h"

using namespace lunward_iscsi;

namespace {

// Names are matched without regard to case. The record returned belongs to the loaded
// configuration and must not be used after that is freed. The with_colon flag affects only the log
// text.
it_ini_t *find_initiator(it_config_t *cfg, const char *name, const char *operation, bool with_colon)
{
    for (it_ini_t *i = cfg->config_ini_list; i != nullptr; i = i->ini_next) {
        flog(FLOG_DEBUG, with_colon ? "%s: read configured initiator '%s'\n" : "%s read configured initiator '%s'\n",
             operation, i->ini_name);
        if (strcasecmp(i->ini_name, name) == 0) {
            flog(FLOG_DEBUG,
                 with_colon ? "%s: located provided initiator name in configuration '%s'\n"
                            : "%s located provided initiator name in configuration '%s'\n",
                 operation, i->ini_name);
            return i;
        }
    }
    return nullptr;
}

}  // namespace

int lunward_local_create_initiator(lunward_handle_t *handle)
{
    flog(FLOG_WRITE | FLOG_DEBUG, "%sCMD: %s %s%s\n", LUNWARD_GREEN, "create-initiator",
         lunward_or_empty(lunward_request_of(handle)->initiator_node_name), LUNWARD_RESET);
    // Create and modify differ only in this flag, which decides whether an existing record is an
    // error or a requirement.
    return lunward_local_create_or_modify_initiator(handle, B_TRUE);
}

int lunward_local_modify_initiator(lunward_handle_t *handle)
{
    flog(FLOG_WRITE | FLOG_DEBUG, "%sCMD: %s %s%s\n", LUNWARD_GREEN, "modify-initiator",
         lunward_or_empty(lunward_request_of(handle)->initiator_node_name), LUNWARD_RESET);
    return lunward_local_create_or_modify_initiator(handle, B_FALSE);
}

int lunward_local_create_or_modify_initiator(lunward_handle_t *handle, boolean_t create)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    const char *op = create ? "create-initiator" : "modify-initiator";
    // A missing name becomes an empty string, which has neither prefix and is refused below before
    // the configuration is loaded. The copy also gives it_ini_create a writable buffer.
    std::string name = lunward_or_empty(request->initiator_node_name);
    if (!lunward_starts_with(name.c_str(), "iqn.") && !lunward_starts_with(name.c_str(), "eui.")) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%s%s invalid initiator name %s%s", LUNWARD_RED, op, name.c_str(), LUNWARD_RESET);
        return EINVAL;
    }
    // Declared before the load so that each return below frees the configuration and the property
    // list. Changes not yet committed are dropped with it.
    ConfigGuard guard;
    int rc = lunward_it_config_load(handle, &guard.cfg, op);
    if (rc != 0)
        return rc;
    it_ini_t *ini = find_initiator(guard.cfg, name.c_str(), op, false);
    if (create) {
        // The search ignores case, so creating a name that differs from an existing one only in
        // case also ends with EEXIST.
        if (ini != nullptr) {
            flog(FLOG_WRITE | FLOG_DEBUG, "%s initiator %s already exists\n", op, name.c_str());
            return EEXIST;
        }
        // On success ini points at the new record inside the loaded configuration, so the property
        // steps below serve create and modify alike.
        rc = it_ini_create(guard.cfg, &ini, name.data());
        if (rc != 0) {
            // EFAULT is how the library reports a name it does not accept, so it gets its own
            // message. The code itself is returned unchanged.
            if (rc == EFAULT)
                flog(FLOG_WRITE | FLOG_DEBUG, "%s invalid iSCSI name %s", op, name.c_str());
            else
                flog(FLOG_WRITE | FLOG_DEBUG, "%s error creating initiator: %s", op, lunward_strerror(rc));
            return rc;
        }
        queue_event(request, "initiator", "lunward_local_create_or_modify_initiator");
    } else if (ini == nullptr) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%s error, initiator %s not found", op, name.c_str());
        return ENOENT;
    }
    // A failure here, such as a CHAP secret of 11 characters, comes after the record was created
    // in memory, but returning without a commit keeps it out of the stored configuration.
    if ((rc = lunward_itadm_args_to_nvlist(handle, &guard.props, nullptr, CREATE_OR_MODIFY_INITIATOR_CMD)) != 0)
        return rc;
    // A null list with result 0 means that the request sets no CHAP user or secret. That is not an
    // error here, unlike in modify-defaults.
    if (guard.props != nullptr) {
        rc = lunward_set_initiator_properties(ini, guard.props);
        if (rc != 0) {
            flog(FLOG_WRITE | FLOG_DEBUG, "%s setting initiator properties returned %s\n", op, lunward_strerror(rc));
            return rc;
        }
        flog(FLOG_WRITE | FLOG_DEBUG, "%s setting initiator properties done\n", op);
    } else {
        flog(FLOG_WRITE | FLOG_DEBUG, "%s no properties to set\n", op);
    }
    // Reached with or without properties, because a new record must be stored even when it has
    // none.
    return lunward_it_config_commit(handle, guard.cfg);
}

int lunward_local_delete_initiator(lunward_handle_t *handle)
{
    static const char *const op = "delete-initiator";
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    flog(FLOG_WRITE | FLOG_DEBUG, "%sCMD: %s%s\n", LUNWARD_GREEN, op, LUNWARD_RESET);
    // Only presence is checked. The iqn. and eui. prefixes that create asks for are not needed,
    // since the name must match an existing record anyway.
    if (lunward_is_RPC_NULL_value(request->initiator_node_name)) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%s%s: no initiator specified %s", LUNWARD_RED, op, LUNWARD_RESET);
        return EINVAL;
    }
    ConfigGuard guard;
    int rc = lunward_it_config_load(handle, &guard.cfg, op);
    if (rc != 0)
        return rc;
    // Deleting needs the record itself, so a name that is not configured ends with ENOENT and
    // nothing is committed.
    it_ini_t *ini = find_initiator(guard.cfg, request->initiator_node_name, op, true);
    if (ini == nullptr) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%s: initiator '%s' not found\n", op, request->initiator_node_name);
        return ENOENT;
    }
    // Removes the record from the loaded configuration only. The stored one changes with the
    // commit below, and ini must not be used after this call.
    it_ini_delete(guard.cfg, ini);
    queue_event(request, "initiator", "lunward_local_delete_initiator");
    return lunward_it_config_commit(handle, guard.cfg);
}

int lunward_local_list_initiator(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    const char *filter = lunward_or_empty(request->initiator_node_name);
    flog(FLOG_WRITE | FLOG_DEBUG, "%sCMD: %s - initiator node name '%s'%s\n", LUNWARD_GREEN, "list-initiator",
         filter[0] != '\0' ? filter : "unset", LUNWARD_RESET);
    ConfigGuard guard;
    int rc = lunward_it_config_load(handle, &guard.cfg, "list-initiator");
    if (rc != 0)
        return rc;
    for (it_ini_t *i = guard.cfg->config_ini_list; i != nullptr; i = i->ini_next) {
        // An empty filter lists each record. A filter that matches none gives an empty list and
        // result 0, not ENOENT.
        if (filter[0] != '\0' && strcasecmp(filter, i->ini_name) != 0)
            continue;
        initiator_list_t *entry = lunward_malloc_initiator_list_entry(i->ini_name);
        if (entry == nullptr) {
            LUNWARD_ISCSI_ALLOC_ERROR();
            // Entries appended before this failure stay in the reply, so a caller that gets ENOMEM
            // may hold a partial list.
            return ENOMEM;
        }
        set_text(&entry->chapuser, text_property(i->ini_properties, "chapuser"));
        std::string secret = text_property(i->ini_properties, "chapsecret");
        // Two fields describe the secret: chapsecret says just "set" or "unset", while chapsecretp
        // carries the stored form, which is empty when there is none.
        set_text(&entry->chapsecret, secret.empty() ? "unset" : "set");
        set_text(&entry->chapsecretp, secret);
        // The reply holds the entry from here on, so its fields are filled in beforehand.
        lunward_append_initiator_list_entry(reply, entry);
    }
    return rc;
}

int lunward_local_modify_defaults(lunward_handle_t *handle)
{
    static const char *const op = "modify-defaults";
    flog(FLOG_WRITE | FLOG_DEBUG, "%sCMD: %s %s\n", LUNWARD_GREEN, op, LUNWARD_RESET);
    ConfigGuard guard;
    // Built before the load, so a request that is invalid or empty is turned away without touching
    // the iSCSI store.
    int rc = lunward_itadm_args_to_nvlist(handle, &guard.props, nullptr, MODIFY_DEFAULTS_CMD);
    if (rc != 0)
        return rc;
    // A change of the defaults has no other effect than its properties, so an empty one is an
    // error here.
    if (guard.props == nullptr) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%s: error, no properties specified", op);
        return EINVAL;
    }
    if ((rc = lunward_it_config_load(handle, &guard.cfg, op)) != 0)
        return rc;
    // Changes only the properties named in the list, and only in memory. If the library refuses,
    // the return below skips the commit and the stored defaults stay as they were.
    rc = lunward_set_config_defaults_properties(guard.cfg, guard.props);
    if (rc != 0) {
        flog(FLOG_WRITE | FLOG_DEBUG, "%s: setting config properties returned %s", op, lunward_strerror(rc));
        return rc;
    }
    flog(FLOG_WRITE | FLOG_DEBUG, "%s: set properties for defaults OK\n", op);
    flog(FLOG_DEBUG, ": setting config properties done.\n");
    return lunward_it_config_commit(handle, guard.cfg);
}

int lunward_local_list_defaults(lunward_handle_t *handle, lunward_rpc_returned_data_t *reply)
{
    flog(FLOG_WRITE | FLOG_DEBUG, "%sCMD: %s%s\n", LUNWARD_GREEN, "list-defaults", LUNWARD_RESET);
    ConfigGuard guard;
    int rc = lunward_it_config_load(handle, &guard.cfg, "list-defaults");
    if (rc != 0)
        return rc;
    // Borrowed from the loaded configuration, which guard keeps until return, so the values are
    // copied into the reply entry. It may be null, and then each text is empty and iSNS shows as
    // disabled.
    const nvlist_t *props = guard.cfg->config_global_properties;
    defaults_t *defaults = lunward_malloc_defaults_list_entry();
    if (defaults == nullptr) {
        LUNWARD_ISCSI_ALLOC_ERROR();
        return ENOMEM;
    }
    set_text(&defaults->alias, text_property(props, "alias"));
    set_text(&defaults->auth_method, text_property(props, "auth"));
    set_text(&defaults->radius_server, text_property(props, "radiusserver"));
    set_text(&defaults->radius_secret, text_property(props, "radiussecret"));
    boolean_t isns = B_FALSE;
    // A property that is missing or not a boolean reads as off.
    if (props == nullptr || nvlist_lookup_boolean_value(props, "isns", &isns) != 0)
        isns = B_FALSE;
    set_text(&defaults->isns, isns ? "enabled" : "disabled");
    char **servers = nullptr;
    uint_t count = 0;
    // The array found belongs to the property list and must not be freed here. When the lookup
    // fails, the count of 0 keeps the loop below away from a null array.
    if (props == nullptr || nvlist_lookup_string_array(props, "isnsserver", &servers, &count) != 0)
        count = 0;
    defaults->server_count = static_cast<int>(count);
    // Two servers "a" and "b" give a count of 2 and the text "a, b"; none gives 0 and an empty
    // text.
    std::string joined;
    for (uint_t i = 0; i < count; i++)
        joined += (i > 0 ? ", " : "") + std::string(servers[i] != nullptr ? servers[i] : "");
    set_text(&defaults->isns_server, joined);
    // The reply may hold defaults from an earlier call, so they are freed before being replaced.
    // This happens last, which means a failed load or allocation leaves the reply as it was.
    lunward_free_defaults(reply->defaults);
    reply->defaults = defaults;
    return rc;
}

int lunward_local_delete_all_initiators(lunward_handle_t *handle)
{
    ConfigGuard guard;
    int rc = lunward_it_config_load(handle, &guard.cfg, "delete-initiator");
    if (rc != 0)
        return rc;
    for (it_ini_t *i = guard.cfg->config_ini_list; i != nullptr;) {
        // The next pointer is read before the delete, because the record it is read from is gone
        // afterwards.
        it_ini_t *next = i->ini_next;
        flog(FLOG_DEBUG, "delete-all-initiators: read configured initiator '%s'\n", i->ini_name);
        it_ini_delete(guard.cfg, i);
        i = next;
    }
    // One commit covers all the deletions, so the stored configuration loses either all these
    // records or none. It also runs when there were no records to delete.
    return lunward_it_config_commit(handle, guard.cfg);
}

int lunward_local_delete_all_defaults(lunward_handle_t *handle)
{
    lunward_rpc_outbound_data_t *request = lunward_request_of(handle);
    // The reset is expressed as an ordinary modify-defaults request. These lines overwrite the
    // handle's own request, which keeps the new values after the return, so a later operation on
    // the same handle would see them.
    set_text(&request->alias, "none");
    set_text(&request->auth_method, "none");
    set_text(&request->radius_server, "none");
    // Becomes a boolean false in lunward_itadm_args_to_nvlist, since it is not "enable".
    set_text(&request->isns, "disable");
    // Servers are passed as a list, not as a text field, so the word "none" needs an entry of its
    // own. An empty list would add no isnsserver property and leave the stored servers in place.
    isns_server_list_t *none = lunward_malloc_isns_server_entry("none");
    if (none == nullptr) {
        LUNWARD_ISCSI_ALLOC_ERROR();
        return ENOMEM;
    }
    lunward_append_isns_server_list_entry(request, none);
    // The reset reports what the change did: destroy-globals must not claim
    // defaults it failed to clear.
    return lunward_local_modify_defaults(handle);
}
